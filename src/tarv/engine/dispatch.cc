// tarv_call's body: request intake, image checks, process-wide switches and the dispatch of
// commands to the engine variants.
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/version.hpp>
#include <opencv2/imgproc.hpp>

#include "tarv/autocal/board_fit.h"
#include "tarv/core/engine_values.h"
#include "tarv/core/error_reply.h"
#include "tarv/core/opencv_threads.h"
#include "tarv/core/request_depth.h"
#include "tarv/core/process_switches.h"
#include "tarv/engine/arming.h"
#include "tarv/engine/decision_window.h"
#include "tarv/engine/empty_commands.h"
#include "tarv/engine/engine.h"
#include "tarv/engine/frame_handler.h"
#include "tarv/engine/motion_bouncer.h"
#include "tarv/engine/request_intake.h"
#include "tarv/engine/transient_probe.h"
#include "tarv/engine/warmup.h"

namespace tarv {
namespace {

// Reported unchanged as searchAudit.availablePaths in each reply that handleRequest completes.
constexpr int kAvailablePaths = 18;

// Wraps each host buffer as a 3-channel 8-bit cv::Mat without copying. A Mat built on an external
// pointer does not own it, so the pixels stay the host's and must outlive every Mat made here. The
// row stride is width * 3 bytes, so rows must be packed: a 1280-wide buffer gives a 3840-byte
// step.
std::vector<cv::Mat> wrapImages(const std::vector<ImageBuffer>& buffers) {
  std::vector<cv::Mat> images;
  images.reserve(buffers.size());
  for (const ImageBuffer& b : buffers) {
    images.emplace_back(b.height, b.width, CV_8UC3, reinterpret_cast<void*>(b.pointer),
                        static_cast<size_t>(b.width) * 3);
  }
  return images;
}

// Only a key present with a JSON boolean value changes its switch. A missing key or a value of
// another type leaves the switch as an earlier request set it, so settings persist across calls.
void applySwitches(const json& request) {
  ProcessSwitches& s = processSwitches();
  const auto apply = [&request](const char* key, std::atomic<bool>& target) {
    const auto it = request.find(key);
    if (it != request.end() && it->is_boolean()) target = it->get<bool>();
  };
  apply("dart_3d", s.dart3d);
  apply("auto_realign", s.autoRealign);
  apply("plant_mode", s.plantMode);
  apply("adaptive_threshold", s.adaptiveThreshold);
}

// Applies the scope to the live round and to every stored round: the calibration check, the
// pending round, and the restart snapshot with its pending round. Whichever round is used later
// then sees the same scope.
void setScopeEverywhere(Engine& engine, bool boardOnly) {
  setBoardOnlyScope(boardOnly, engine.round);
  if (engine.calibrationCheckRound) setBoardOnlyScope(boardOnly, *engine.calibrationCheckRound);
  if (engine.pendingRound) setBoardOnlyScope(boardOnly, *engine.pendingRound);
  if (engine.restartSnapshot) {
    setBoardOnlyScope(boardOnly, engine.restartSnapshot->round);
    if (engine.restartSnapshot->pendingRound) {
      setBoardOnlyScope(boardOnly, *engine.restartSnapshot->pendingRound);
    }
  }
}

// Runs only on a three-camera arm. It clears the check times, the registration time and record,
// and every stored round, so the new round starts with no calibration-check, pending or restart
// state from before.
void resetCheckState(Engine& engine) {
  engine.lastCheckTimes = {-1.0, -1.0, -1.0};
  engine.lastRegistrationTime = -1e30;
  engine.registrationRecord = nullptr;
  engine.calibrationCheckRound.reset();
  engine.pendingRound.reset();
  engine.restartSnapshot.reset();
}

// These five commands are routed by name alone, before the image count is looked at.
bool isEmptyBoardCommand(const std::string& command) {
  return command == "confirm_empty" || command == "restart_empty_begin" ||
         command == "restart_empty_check" || command == "startup_check" ||
         command == "calibration_empty_check";
}

// The probe and the bouncer review return at once and so never clear the calibration-check round;
// only arm and ordinary frame processing reach the check below.
json runThreeCameraPath(Engine& engine, const std::string& command, const json& request,
                        const std::vector<cv::Mat>& images) {
  if (command == "transient_probe") return probeTransient(engine.round, request, images);
  if (command == "motion_bouncer") return reviewMotionBouncer(engine.round, request, images);
  json reply;
  if (command == "arm") {
    resetCheckState(engine);
    reply = armRound(engine.round, request, images);
  } else {
    reply = processRoundFrames(engine.round, request, images);
  }
  // Once the live round holds any entry, or the request reports a hand, the stored
  // calibration-check round is dropped.
  if (!engine.round.entries.empty() || request.value("hand_seen", false)) {
    engine.calibrationCheckRound.reset();
  }
  return reply;
}

// Frames wrapped round a host's buffers belong to the call that brought them.
void forgetHostFrames(Engine& engine) {
  // Walks the same round slots as setScopeEverywhere; a slot left out would keep Mat headers over
  // host memory after the call has returned.
  forgetIncomingFrames(engine.round);
  if (engine.calibrationCheckRound) forgetIncomingFrames(*engine.calibrationCheckRound);
  if (engine.pendingRound) forgetIncomingFrames(*engine.pendingRound);
  if (engine.restartSnapshot) {
    forgetIncomingFrames(engine.restartSnapshot->round);
    if (engine.restartSnapshot->pendingRound) forgetIncomingFrames(*engine.restartSnapshot->pendingRound);
  }
}

// The one- and two-camera engines read "time" (or the first of "times"): a time far ahead of
// the clock is refused before either engine keeps it as its newest.
void refuseFutureVariantTime(const json& request) {
  const auto time = request.find("time");
  if (time != request.end() && time->is_number()) refuseFutureCaptureTime(time->get<double>());
  const auto times = request.find("times");
  // Only the first element of "times" is checked, and only when it is a number; a time of any
  // other type is left to the engine that reads it.
  if (times != request.end() && times->is_array() && !times->empty() && times->front().is_number()) {
    refuseFutureCaptureTime(times->front().get<double>());
  }
}

// The order of the tests decides the route. Warm, scope, decision_timeout, calibrate with an image
// and the empty-board commands go by name; everything else goes by image count: 1 to the mono
// engine, 2 to the duo engine, 3 or 6 to the three-camera path. Any other count, 0, 4 or 5
// included, throws THREE_CAMERAS_REQUIRED. So does calibrate with no image, since it falls through
// to n == 0.
json dispatch(Engine& engine, const std::string& command, const json& request,
              std::vector<cv::Mat>& images) {
  const size_t n = images.size();
  if (command == "warm") return json{{"status", "WARM"}, {"warmupMs", warmEngine()}};
  if (command == "scope") {
    // at() throws when the key is missing, and get<bool>() throws when it isn't a boolean;
    // callEngine turns either into an error reply before any round changes.
    const bool boardOnly = request.at("ignore_surround").get<bool>();
    setScopeEverywhere(engine, boardOnly);
    return json{{"status", "CONFIG_UPDATED"}, {"references_preserved", true},
                {"ignore_surround", boardOnly}};
  }
  if (command == "decision_timeout") {
    // Refused unless the three-camera round is armed.
    if (!engine.round.armed) throw std::runtime_error("ENGINE_NOT_ARMED");
    return checkDecisionWindow(engine.round, request.at("captured").get<double>());
  }
  if (command == "calibrate" && n >= 1) return fitReducedBoardGeometry(images[0], request, engine.workingScale);
  if (isEmptyBoardCommand(command)) return runEmptyBoardCommand(engine, command, request, images);
  // Arm requests skip the clock check, and only one- and two-camera commands are checked here.
  if ((n == 1 || n == 2) && command != "arm") refuseFutureVariantTime(request);
  if (n == 1) {
    json reply = command == "arm" ? armMonoEngine(engine.monoEngine, request, images[0])
                                  : processMonoFrame(engine.monoEngine, request, images[0]);
    reply["executionBackend"] = executionBackendName("_MONO");
    return reply;
  }
  if (n == 2) {
    json reply = command == "arm" ? armDuoEngine(engine.duoEngine, request, images)
                                  : processDuoFrames(engine.duoEngine, request, images);
    reply["executionBackend"] = executionBackendName("_DUO");
    return reply;
  }
  if (n == 3 || n == 6) {
    // While a restart snapshot exists, every three-camera command but arm is refused, the probe
    // and the bouncer review included.
    if (command != "arm" && engine.restartSnapshot) {
      throw std::runtime_error("RESTART_PROOF_PENDING");
    }
    json reply = runThreeCameraPath(engine, command, request, images);
    reply["executionBackend"] = executionBackendName("");
    return reply;
  }
  throw std::runtime_error("THREE_CAMERAS_REQUIRED");
}

// Steps run in a fixed order: null check, depth check on the raw text, parse, image wrapping,
// command and option checks, calibration scaling, switch updates, dispatch, frame release, then
// the audit and the unscaling of a calibration reply.
json handleRequest(Engine& engine, const char* requestText) {
  if (requestText == nullptr) throw std::runtime_error("INVALID_REQUEST");
  // Before parsing: every later copy, comparison or dump of the request recurses per level.
  if (nestedDeeperThan(requestText, kMaxRequestDepth)) throw std::runtime_error("REQUEST_TOO_DEEP");
  useLibraryOpenCvThreads();
  // json::parse throws on malformed text; that, like every throw in this function, reaches
  // callEngine and becomes an error reply.
  json request = json::parse(requestText);
  std::vector<cv::Mat> images = wrapImages(readImageBuffers(request));
  const std::string command = request.at("command").get<std::string>();
  checkOptionTypes(request, command);

  // A calibrate request with no images is not scaled and falls to the THREE_CAMERAS_REQUIRED throw
  // in dispatch.
  const bool calibrating = command == "calibrate" && !images.empty();
  if (calibrating) {
    // The scale stays on the engine for fitReducedBoardGeometry; at 1.0 or above, images and
    // request stay as sent. At 0.5, say, images and request are reduced, and the reply is scaled
    // back and carries working_scale 0.5.
    engine.workingScale = calibrationScale(images);
    if (engine.workingScale < 1.0) {
      images = reduceImages(images, engine.workingScale);
      scaleCalibrationRequest(request, engine.workingScale);
    }
  }
  // Zeroed before dispatch so that the audit's measuredSearches counts the searches recorded
  // during this call.
  processSwitches().measuredSearches = 0;
  applySwitches(request);

  json reply;
  try {
    reply = dispatch(engine, command, request, images);
  } catch (...) {
    forgetHostFrames(engine);
    throw;
  }
  forgetHostFrames(engine);

  // cameraThreads is always reported as 3, whatever the image count.
  reply["searchAudit"] = {{"availablePaths", kAvailablePaths},
                          {"cameraThreads", 3},
                          {"measuredSearches", processSwitches().measuredSearches.load()}};
  if (calibrating && engine.workingScale < 1.0) {
    unscaleCalibrationReply(reply, engine.workingScale);
    reply["working_scale"] = engine.workingScale;
  }
  return reply;
}

// Writes compact output on one line; with ensure_ascii off, valid non-ASCII text is written as
// UTF-8 rather than escaped.
std::string dumpReply(const json& reply) {
  // Replace, never throw: a message may quote the request's invalid bytes.
  return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// The pending transient is dropped only when the scope really changes; setting the same value
// again keeps it.
void setBoardOnlyScope(bool boardOnly, Round& round) {
  if (round.boardOnlyScope != boardOnly) round.pendingTransient = nullptr;
  round.boardOnlyScope = boardOnly;
}

// Joins the OpenCV major and minor version of the build with the suffix: version M.m with "_MONO"
// gives "CPP_WINDOWS_OPENCV_M.m_MONO", and the three-camera path passes an empty suffix.
std::string executionBackendName(const std::string& suffix) {
  return "CPP_WINDOWS_OPENCV_" + std::to_string(CV_VERSION_MAJOR) + "." +
         std::to_string(CV_VERSION_MINOR) + suffix;
}

// Each thread has its own reply string on the engine. The returned pointer reads that string, and
// its text is replaced by the same thread's next call on this engine.
const char* callEngine(Engine& engine, const char* request) {
  // A literal needs no allocation, so it can still be returned when creating the thread's entry or
  // dumping a reply throws.
  static const char* const kOutOfMemory = "{\"error\":\"OUT_OF_MEMORY\"}";
  try {
    std::string& reply = engine.replyText[std::this_thread::get_id()];
    try {
      reply = dumpReply(handleRequest(engine, request));
    } catch (const std::exception& e) {
      reply = dumpReply(errorReply(e, ErrorStyle::kEngine));
    } catch (...) {
      reply = dumpReply(json{{"error", "INTERNAL_ERROR"}});
    }
    return reply.c_str();
  } catch (...) {
    return kOutOfMemory;
  }
}

}  // namespace tarv
