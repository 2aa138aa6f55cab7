// The dispatcher, start validation and the run-state commands with a scripted engine in place
// of the real one, on file cameras that play the still reference images.
#include <atomic>
#include <chrono>
#include <memory>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tarv/runtime/runtime.h"
#include "tarv/runtime/runtime_test_support.h"
#include "tarv/tarv.h"

namespace tarv {
namespace {

using json = nlohmann::json;

// The engine every test here talks to: it records the commands and answers with `answer`.
struct ScriptedEngine {
  // Taken by the three engine functions, by SetUp and by commandsSent around their reads and
  // writes of the fields below.
  std::mutex mutex;
  // Each request the runtime sent, parsed, in the order it arrived; SetUp empties it, and tests
  // clear it again to look only at what is sent after a given point.
  std::vector<json> requests;
  // When empty, scriptedCall answers {"status":"READY"} alone; SetUp sets it to ready, and tests
  // replace it to script one command's reply.
  std::function<json(const json&)> answer;
  // Tests compare created with destroyed to check that each engine made was also destroyed, and
  // check created is 0 to prove a refused start never made one.
  int created = 0;
  int destroyed = 0;
  // Backing store for the text scriptedCall returns: the pointer stays valid only until the next
  // call overwrites it.
  std::string reply;
};

// A function-local static, so every Runtime built from kScriptedTable shares this one engine and
// its counters, including the second runtime and the busy runtime in later tests.
ScriptedEngine& scripted() {
  static ScriptedEngine engine;
  return engine;
}

// Every create hands back the same address, so the handle never tells two engines apart; only the
// counter does.
void* scriptedCreate() {
  std::lock_guard<std::mutex> lock(scripted().mutex);
  ++scripted().created;
  return &scripted();
}

// The handle is ignored. json::parse throws on text that is not JSON, so the runtime must send
// well-formed requests.
const char* scriptedCall(void*, const char* text) {
  ScriptedEngine& e = scripted();
  std::lock_guard<std::mutex> lock(e.mutex);
  const json request = json::parse(text);
  e.requests.push_back(request);
  e.reply = (e.answer ? e.answer(request) : json{{"status", "READY"}}).dump();
  return e.reply.c_str();
}

// Nothing is freed, since the engine is a static; destroying only counts.
void scriptedDestroy(void*) {
  std::lock_guard<std::mutex> lock(scripted().mutex);
  ++scripted().destroyed;
}

// A Runtime built from this table reaches its engine only through these three functions.
const EngineTable kScriptedTable{&scriptedCreate, &scriptedCall, &scriptedDestroy};

// The default script: both empty checks report STARTUP_READY, and any other command (arm, detect,
// confirm_empty, ...) reports READY with an empty entries list.
json ready(const json& request) {
  const std::string c = request.value("command", "");
  if (c == "startup_check" || c == "restart_empty_check") return {{"status", "STARTUP_READY"}};
  return {{"status", "READY"}, {"entries", json::array()}};
}

class RuntimeCommands : public ::testing::Test {
 protected:
  // The engine outlives each test, so its requests, script and counters are reset before every
  // one.
  void SetUp() override {
    std::lock_guard<std::mutex> lock(scripted().mutex);
    scripted().requests.clear();
    scripted().answer = ready;
    scripted().created = scripted().destroyed = 0;
  }

  // Still cameras: each reference image alone in a folder, played looped as a sequence of one.
  json stillConfig() const {
    // Runs its lambda once per process: the three copies are made on the first call and reused by
    // every later stillConfig.
    const auto& videos = testing::oneDartVideos();
    static const json stills = [&videos] {
      json names = json::array();
      for (const char* letter : {"a", "b", "c"}) {
        const std::string name = testing::scratchFolder(std::string("still-") + letter) + "/still-1.png";
        // names.size() counts the copies so far, so letter a gets reference 0, b reference 1 and c
        // reference 2.
        std::filesystem::copy_file(videos.references[names.size()], name);
        names.push_back(name);
      }
      return names;
    }();
    // The calibrations and references of the video configuration are kept; only the devices become
    // the three still files.
    json config = testing::startConfig(videos);
    config["devices"] = stills;
    return config;
  }

  // Goes to runtimeCall on the Runtime object itself, not through the exported C functions, so
  // tests can also inspect its fields.
  json call(const json& request) { return json::parse(runtimeCall(rt, request.dump().c_str())); }

  // Copied under the lock so the caller can search the list afterwards without holding it.
  std::vector<std::string> commandsSent() {
    std::lock_guard<std::mutex> lock(scripted().mutex);
    std::vector<std::string> out;
    for (const json& r : scripted().requests) out.push_back(r.value("command", ""));
    return out;
  }

  bool sent(const std::string& command) {
    const auto c = commandsSent();
    return std::find(c.begin(), c.end(), command) != c.end();
  }

  // Polls until the engine has been sent `command`, for at most seconds.
  bool pollUntilSent(const std::string& command, double seconds) {
    // Each round sends a poll, which is what drives the runtime forward; 6 s at 15 ms sleeps
    // allows roughly 400 rounds.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      call({{"command", "poll"}});
      if (sent(command)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    return false;
  }

  // Confirms the board empty into a fresh folder, polling until the cameras have new frames.
  json confirmEmpty(const std::string& name) {
    // The folder is new for each name, so an earlier test's files never sit in it.
    const std::string folder = testing::scratchFolder(name);
    json confirmed = json::object();
    // At most 150 rounds with 20 ms sleeps, about 3 s; the loop stops at the first reply other
    // than WAIT_CAMERA_FRAMES, so a caller may still get that status back and must check it.
    for (int i = 0; i < 150; ++i) {
      call({{"command", "poll"}});
      confirmed = call({{"command", "confirm_empty"}, {"empty_confirmed", true}, {"folder", folder}});
      if (confirmed.value("status", "") != "WAIT_CAMERA_FRAMES") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return confirmed;
  }

  // Declared before rt, which binds to it; the order matters because members are initialised in
  // declaration order.
  Runtime runtime{kScriptedTable};
  Runtime& rt = runtime;
};

TEST_F(RuntimeCommands, MalformedRequestsAndUnknownNames) {
  // A null runtime and, below, null request text both get the same fixed reply; destroying null is
  // accepted.
  EXPECT_STREQ(tarv_runtime_call(nullptr, "{}"), "{\"error\":\"INVALID_RUNTIME\"}");
  void* real = tarv_runtime_create();
  EXPECT_STREQ(tarv_runtime_call(real, nullptr), "{\"error\":\"INVALID_RUNTIME\"}");
  tarv_runtime_destroy(real);
  tarv_runtime_destroy(nullptr);
  // The JSON library's messages are details of one code, never the code.
  EXPECT_EQ(json::parse(runtimeCall(rt, "[1,2]"))["error"], "INVALID_REQUEST");
  // The detail carries the JSON library's error id: 304 for an array where an object is expected,
  // 403 for the missing command key in an empty object.
  EXPECT_NE(json::parse(runtimeCall(rt, "[1,2]"))["detail"].get<std::string>().find("304"), std::string::npos);
  EXPECT_NE(json::parse(runtimeCall(rt, "{}"))["detail"].get<std::string>().find("403"), std::string::npos);
  EXPECT_EQ(json::parse(runtimeCall(rt, "{"))["error"], "INVALID_REQUEST");
  // Command names are matched exactly, so a capitalised name is unknown.
  EXPECT_EQ(call({{"command", "Poll"}}), json({{"error", "UNKNOWN_COMMAND"}}));
  EXPECT_EQ(call({{"command", "calibration_prepare_start"}}), json({{"error", "CALIBRATION_PREVIEW_REQUIRED"}}));
  // One slot per camera, each null while nothing runs.
  EXPECT_EQ(call({{"command", "media_frames"}}), json({nullptr, nullptr, nullptr}));
  // Stopping or polling an idle runtime is not an error; both report STOPPED.
  EXPECT_EQ(call({{"command", "stop"}}), json({{"status", "STOPPED"}}));
  EXPECT_EQ(call({{"command", "poll"}}), json({{"status", "STOPPED"}}));
}

TEST_F(RuntimeCommands, OptionsBeforeAStartAndRefusedSettleTimes) {
  // Before any start an options request without keys fails, and its detail carries library error
  // 306.
  EXPECT_NE(call({{"command", "options"}}).value("detail", "").find("306"), std::string::npos);
  EXPECT_EQ(call({{"command", "options"}, {"settle_ms", 150}}), json({{"error", "INVALID_SETTLE_MS"}}));
  // The refused settle time left the stored options untouched.
  EXPECT_TRUE(rt.options.is_null());
  // Here 100.7 ms is accepted and cut to 100, whereas start refuses 100.5 outright.
  EXPECT_EQ(call({{"command", "options"}, {"dart_3d", false}, {"settle_ms", 100.7}}),
            json({{"dart_3d", false}, {"settle_ms", 100}}));
  EXPECT_DOUBLE_EQ(rt.settleSeconds.load(), 0.1);
  // A wrongly typed dart_3d changes nothing and raises no error: the reply equals the previous
  // one.
  EXPECT_EQ(call({{"command", "options"}, {"dart_3d", "yes"}}), json({{"dart_3d", false}, {"settle_ms", 100}}));
}

TEST_F(RuntimeCommands, RefusedStartsOpenAndCreateNothing) {
  const json good = stillConfig();
  // After each refusal nothing may be left behind: not running, no engine, no camera opened.
  const auto refused = [&](json config, const std::string& code) {
    EXPECT_EQ(call({{"command", "start"}, {"config", config}}).value("error", ""), code) << config.dump();
    EXPECT_FALSE(rt.running);
    EXPECT_EQ(rt.engine, nullptr);
    EXPECT_EQ(rt.cameraOpened, (std::array<bool, 3>{}));
  };
  json c = good;
  c["width"] = 802;
  refused(c, "INVALID_CAPTURE_MODE");
  c = good;
  c["fps"] = 121;
  refused(c, "INVALID_CAPTURE_MODE");
  c = good;
  c["devices"].erase(2);
  refused(c, "THREE_CAMERAS_REQUIRED");
  c = good;
  // Choosing this lens pipeline requires camera_models, and three nulls do not count as models.
  c["lens_pipeline"] = "OPENCV_PINHOLE_V1";
  refused(c, "THREE_CAMERA_MODELS_REQUIRED");
  c["camera_models"] = {nullptr, nullptr, nullptr};
  refused(c, "INVALID_CAMERA_MODEL");
  c = good;
  c["board_radius_mm"] = 169.9;
  refused(c, "INVALID_BOARD_RADIUS");
  c = good;
  c["devices"][2] = c["devices"][0];
  refused(c, "DUPLICATE_CAMERA");
  c = good;
  // An unreadable reference is reported as a size mismatch, not as a missing file.
  c["references"][1] = "/nonexistent.png";
  refused(c, "REFERENCE_SIZE_MISMATCH");
  c = good;
  // A last row of zeros is refused as much as the 2x2 matrix below.
  c["calibrations"][2] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 0}};
  refused(c, "INVALID_CALIBRATION");
  c = good;
  c["calibrations"][0] = {{1, 0}, {0, 1}};
  refused(c, "INVALID_CALIBRATION");
  // None of these refusals reached the point of making an engine.
  EXPECT_EQ(scripted().created, 0);
}

// The capture mode and the settle time are whole numbers: nothing wraps, truncates or
// converts out of range on its way in.
TEST_F(RuntimeCommands, NumbersThatAreNoWholeNumbersInRangeAreRefused) {
  const json good = stillConfig();
  const auto refused = [&](const char* key, const json& value, const std::string& code) {
    json c = good;
    c[key] = value;
    EXPECT_EQ(call({{"command", "start"}, {"config", c}}).value("error", ""), code) << key << " " << value;
    EXPECT_FALSE(rt.running);
    EXPECT_EQ(rt.engine, nullptr);
    EXPECT_EQ(rt.cameraOpened, (std::array<bool, 3>{}));
  };
  // Both would pass as 800 and 20 if cut to 32 bits, so a refusal shows no truncation happens.
  refused("width", 4294968096ULL, "INVALID_CAPTURE_MODE");  // 800 + 2^32
  refused("fps", 4294967316ULL, "INVALID_CAPTURE_MODE");    // 20 + 2^32
  refused("width", 1e300, "INVALID_CAPTURE_MODE");
  refused("width", 800.7, "INVALID_CAPTURE_MODE");
  refused("height", -600, "INVALID_CAPTURE_MODE");
  // A boolean is not taken as 1 frame per second.
  refused("fps", true, "INVALID_CAPTURE_MODE");
  refused("backend", 1e300, "INVALID_CAPTURE_MODE");
  refused("settle_ms", 1e300, "INVALID_SETTLE_MS");
  refused("settle_ms", 100.5, "INVALID_SETTLE_MS");
  EXPECT_EQ(scripted().created, 0);

  // 800.0 is a whole number and is accepted, stored as the integer 800; 100 ms becomes 0.1 s.
  json whole = good;
  whole["width"] = 800.0;
  whole["settle_ms"] = 100;
  ASSERT_EQ(call({{"command", "start"}, {"config", whole}}).value("status", ""), "CAPTURE_STARTED");
  EXPECT_EQ(rt.width, 800);
  EXPECT_DOUBLE_EQ(rt.settleSeconds.load(), 0.1);
  call({{"command", "stop"}});
}

// Every key of the configuration is read before the engine is made or a camera opened: a
// badly typed one fails the start with the runtime idle, and the next start is not blocked.
TEST_F(RuntimeCommands, ABadlyTypedKeyFailsTheStartBeforeAnythingRuns) {
  const json good = stillConfig();
  // Each key is given a wrong type: surround_enabled a string, the others the number 7.
  for (const char* key : {"report_folder", "surround_enabled", "lock_camera", "media_foundation", "fourcc"}) {
    json c = good;
    c[key] = key == std::string("surround_enabled") ? json("no") : json(7);
    const json refused = call({{"command", "start"}, {"config", c}});
    EXPECT_EQ(refused.value("error", ""), "INVALID_REQUEST") << key;
    // type_error.302 is the JSON library's wrong-type error, passed on as the detail of
    // INVALID_REQUEST.
    EXPECT_NE(refused.value("detail", "").find("type_error.302"), std::string::npos) << key << ": " << refused;
    EXPECT_FALSE(rt.running);
    EXPECT_EQ(rt.engine, nullptr);
    EXPECT_EQ(rt.cameraOpened, (std::array<bool, 3>{}));
    EXPECT_EQ(scripted().created, 0) << key;
  }
  // A good start right after the refusals shows none of them left the runtime half-started.
  ASSERT_EQ(call({{"command", "start"}, {"config", good}}).value("status", ""), "CAPTURE_STARTED");
  call({{"command", "stop"}});

  // preview_start reads the same keys with the same checks.
  json preview = good;
  preview["lock_camera"] = "yes";
  EXPECT_NE(call({{"command", "preview_start"}, {"config", preview}}).value("detail", "").find("302"), std::string::npos);
  EXPECT_FALSE(rt.running);
  EXPECT_EQ(rt.cameraOpened, (std::array<bool, 3>{}));
}

TEST_F(RuntimeCommands, EngineErrorsAtArmingLeaveTheRuntimeIdle) {
  // Warming succeeds but arming fails, so an engine exists when the start is abandoned.
  scripted().answer = [](const json& r) {
    return r.value("command", "") == "arm" ? json{{"error", "INVALID_RING_RADII"}} : json{{"status", "WARM"}};
  };
  const json reply = call({{"command", "start"}, {"config", stillConfig()}});
  // The engine's error code is passed through unchanged as the reply.
  EXPECT_EQ(reply, json({{"error", "INVALID_RING_RADII"}}));
  EXPECT_FALSE(rt.running);
  // The engine made for the failed start was destroyed again.
  EXPECT_EQ(scripted().created, scripted().destroyed);
}

TEST_F(RuntimeCommands, StartArmsTheEngineWithTheConfigurationAndStopsCleanly) {
  json config = stillConfig();
  // Sent as 200 mm, it reaches the engine's arm as 225.5, and the surround reply below reports the
  // same radius.
  config["miss_radius_mm"] = 200.0;
  const json started = call({{"command", "start"}, {"config", config}});
  ASSERT_EQ(started.value("status", ""), "CAPTURE_STARTED") << started.dump();
  EXPECT_EQ(started.size(), 4u);
  // A second start while running is refused, not treated as a restart.
  EXPECT_EQ(call({{"command", "start"}, {"config", config}}).value("error", ""),
            "ALREADY_RUNNING_STOP_EXPLICITLY");
  // The engine's second request is the arm, carrying the three reference images and the six ring
  // radii.
  const json arm = scripted().requests.at(1);
  EXPECT_EQ(arm.value("command", ""), "arm");
  EXPECT_EQ(arm["images"].size(), 3u);
  EXPECT_DOUBLE_EQ(arm.value("miss_radius_mm", 0.0), 225.5);
  EXPECT_EQ(arm["ring_radii"].size(), 6u);
  // Detection requests begin within 6 s once cameras deliver frames.
  EXPECT_TRUE(pollUntilSent("detect", 6.0));
  const json status = call({{"command", "status"}});
  EXPECT_TRUE(status.value("running", false));
  EXPECT_FALSE(status.value("startup_pending", true));
  EXPECT_EQ(status["cameras"].size(), 3u);
  EXPECT_GE(status["perf"].value("core_calls", 0), 1);
  const json frames = call({{"command", "media_frames"}});
  ASSERT_EQ(frames.size(), 3u);
  for (const json& frame : frames) {
    if (frame.is_object()) {
      EXPECT_GT(frame.value("number", 0), 0);  // null once 0.5 s old
    }
  }

  // Turning the surround off narrows the scope to the board and sends ignore_surround to the
  // engine as its latest request.
  const json scope = call({{"command", "surround"}, {"enabled", false}});
  EXPECT_EQ(scope.value("scoring_scope", ""), "BOARD_ONLY");
  EXPECT_DOUBLE_EQ(scope.value("radius", 0.0), 225.5);
  EXPECT_TRUE(scripted().requests.back().value("ignore_surround", false));
  // A string for enabled is a type error, not a false.
  EXPECT_NE(call({{"command", "surround"}, {"enabled", "yes"}}).value("detail", "").find("302"), std::string::npos);

  EXPECT_EQ(call({{"command", "stop"}}), json({{"status", "STOPPED"}}));
  EXPECT_EQ(scripted().created, scripted().destroyed);
  EXPECT_EQ(call({{"command", "stop"}}), json({{"status", "STOPPED"}}));
}

// A user reset scores nothing until the user confirms the empty board; that confirmation
// ends it, and the status says so.
TEST_F(RuntimeCommands, AUserResetScoresAgainOnceTheUserConfirmsTheEmptyBoard) {
  ASSERT_EQ(call({{"command", "start"}, {"config", stillConfig()}}).value("status", ""), "CAPTURE_STARTED");
  // Without empty_confirmed the reset is refused and the runtime keeps running.
  EXPECT_EQ(call({{"command", "reset_begin"}, {"config", stillConfig()}}).value("error", ""),
            "EMPTY_BOARD_CONFIRMATION_REQUIRED");
  EXPECT_TRUE(rt.running);
  const json reset = call({{"command", "reset_begin"}, {"empty_confirmed", true}, {"config", stillConfig()}});
  ASSERT_EQ(reset, json({{"status", "RESETTING"}, {"calibration_preserved", true}}));
  json status = call({{"command", "status"}});
  EXPECT_TRUE(status.value("reset_pending", false));
  EXPECT_FALSE(status.value("startup_pending", true));
  EXPECT_EQ(status["last_result"].value("status", ""), "RESETTING");
  // Cleared so that only commands sent while the reset waits are seen below.
  scripted().requests.clear();
  json polled = json::object();
  // Up to 200 polls, 15 ms apart, until a poll reports RESETTING.
  for (int i = 0; i < 200 && polled.value("status", "") != "RESETTING"; ++i) {
    polled = call({{"command", "poll"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  EXPECT_EQ(polled, json({{"status", "RESETTING"}}));
  // Ten more polls while resetting must send the engine nothing at all.
  for (int i = 0; i < 10; ++i) call({{"command", "poll"}});
  EXPECT_TRUE(commandsSent().empty());

  const json confirmed = confirmEmpty("reset-confirm");
  ASSERT_EQ(confirmed.value("status", ""), "EMPTY_CONFIRMED") << confirmed.dump();
  status = call({{"command", "status"}});
  EXPECT_FALSE(status.value("reset_pending", true));
  EXPECT_TRUE(status.value("running", false));
  EXPECT_TRUE(pollUntilSent("detect", 6.0));
  // After the user's confirmation detection resumes directly; no startup_check is sent.
  EXPECT_FALSE(sent("startup_check"));
  call({{"command", "stop"}});
}

// An evidence folder of the given size (a sparse camera image), with or without its manifest.
std::filesystem::path evidenceFolder(const std::filesystem::path& root, const std::string& name, uint64_t bytes,
                                     bool manifest) {
  // Files go into root/name, creating any missing folders.
  const std::filesystem::path folder = root / name;
  std::filesystem::create_directories(folder);
  // The manifest with this schema is what marks a folder as evidence; a folder without it is left
  // alone below.
  if (manifest) std::ofstream(folder / "manifest.json") << R"({"schema": "tarvenlox-round-evidence-v1"})";
  std::ofstream(folder / "event-1-cam-1.png").close();
  // Enlarging the empty file gives it the requested size without writing the bytes.
  std::filesystem::resize_file(folder / "event-1-cam-1.png", bytes);
  return folder;
}

// A report root the user also keeps other things in: a run over the storage limit deletes
// the old evidence folder and nothing else, even what is named like evidence.
TEST_F(RuntimeCommands, TheStorageLimitDeletesOnlyEvidenceFolders) {
  namespace fs = std::filesystem;
  const fs::path reports = testing::scratchFolder("limit-root");
  // 400 MiB of marked evidence, enough to push the root over the limit.
  const fs::path old = evidenceFolder(reports, "tarv-1-1-1", 400ULL << 20, true);
  // Named like evidence but empty and unmarked.
  const fs::path empty = reports / "tarv-0-0-1";
  fs::create_directories(empty);
  // 300 MiB named like evidence but without a manifest.
  const fs::path unmarked = evidenceFolder(reports, "tarv-0-0-2", 300ULL << 20, false);
  fs::create_directories(reports / "holiday");
  std::ofstream(reports / "holiday" / "notes.txt") << "ours";

  json config = stillConfig();
  config["report_folder"] = reports.string();
  ASSERT_EQ(call({{"command", "start"}, {"config", config}}).value("status", ""), "CAPTURE_STARTED");
  ASSERT_TRUE(pollUntilSent("detect", 6.0));
  call({{"command", "stop"}});
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(empty));
  EXPECT_TRUE(fs::exists(unmarked / "event-1-cam-1.png"));
  EXPECT_TRUE(fs::exists(reports / "holiday" / "notes.txt"));
  size_t written = 0;
  // fs::exists gives a bool, added as 0 or 1; the run must have written its own event-1.json
  // somewhere under the root.
  for (const auto& entry : fs::directory_iterator(reports)) written += fs::exists(entry.path() / "event-1.json");
  EXPECT_GE(written, 1u);
}

TEST_F(RuntimeCommands, AResetWithABadConfigurationEndsIdle) {
  ASSERT_EQ(call({{"command", "start"}, {"config", stillConfig()}}).value("status", ""), "CAPTURE_STARTED");
  json bad = stillConfig();
  // A reset whose new configuration fails validation stops the running board rather than keeping
  // the old one.
  bad["fps"] = 4;
  EXPECT_EQ(call({{"command", "reset_begin"}, {"empty_confirmed", true}, {"config", bad}}).value("error", ""),
            "INVALID_CAPTURE_MODE");
  EXPECT_FALSE(rt.running);
  EXPECT_EQ(scripted().created, scripted().destroyed);
}

TEST_F(RuntimeCommands, OnlyThreeValidCalibrationsFromTheStartCheckReplaceTheConfigured) {
  const json config = stillConfig();
  // The start check answers with three entries: a 2x3 matrix, a valid 3x3 and the number 7.
  scripted().answer = [](const json& r) {
    if (r.value("command", "") == "startup_check") {
      return json{{"status", "STARTUP_READY"},
                  {"calibrations", {{{1, 0, 0}, {0, 1, 0}}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 7}}};
    }
    return ready(r);
  };
  ASSERT_EQ(call({{"command", "start"}, {"config", config}}).value("status", ""), "CAPTURE_STARTED");
  ASSERT_TRUE(pollUntilSent("detect", 6.0));
  // One bad entry is enough for all three configured calibrations to stay.
  EXPECT_EQ(rt.options["calibrations"], config["calibrations"]);
  call({{"command", "stop"}});

  json moved = config["calibrations"];
  // Three valid matrices, the first shifted by 3.0 in its top-right element, replace the
  // configured ones whole.
  moved[0][0][2] = moved[0][0][2].get<double>() + 3.0;
  scripted().answer = [moved](const json& r) {
    if (r.value("command", "") == "startup_check") return json{{"status", "STARTUP_READY"}, {"calibrations", moved}};
    return ready(r);
  };
  scripted().requests.clear();
  ASSERT_EQ(call({{"command", "start"}, {"config", config}}).value("status", ""), "CAPTURE_STARTED");
  ASSERT_TRUE(pollUntilSent("detect", 6.0));
  EXPECT_EQ(rt.options["calibrations"], moved);
  call({{"command", "stop"}});
}

// Re-arming on the confirmed empty board may carry a calibration onto the new references: the
// runtime then draws and reports what the engine scores with, not its start copy.
TEST_F(RuntimeCommands, ACalibrationCarriedByTheEmptyConfirmationReplacesTheRuntimesCopy) {
  const json config = stillConfig();
  json moved = config["calibrations"];
  moved[2][1][2] = moved[2][1][2].get<double>() - 4.0;
  // Only confirm_empty carries new calibrations, the third one's second-row value moved down by
  // 4.0.
  scripted().answer = [moved](const json& r) {
    if (r.value("command", "") == "confirm_empty") {
      return json{{"status", "STARTUP_READY"}, {"calibrations", moved}, {"calibration_preserved", false}};
    }
    return ready(r);
  };
  ASSERT_EQ(call({{"command", "start"}, {"config", config}}).value("status", ""), "CAPTURE_STARTED");
  ASSERT_TRUE(pollUntilSent("detect", 6.0));
  const json confirmed = confirmEmpty("carried-confirm");
  ASSERT_EQ(confirmed.value("status", ""), "EMPTY_CONFIRMED") << confirmed.dump();
  EXPECT_FALSE(confirmed.value("calibration_preserved", true));
  EXPECT_EQ(rt.options["calibrations"], moved);
  {
    // published is read under previewMutex, the lock it is guarded by here.
    std::lock_guard<std::mutex> lock(rt.previewMutex);
    EXPECT_EQ(rt.published.calibrations, moved);
  }
  call({{"command", "stop"}});
}

TEST_F(RuntimeCommands, ACameraThreadThatCannotBeMadeFailsTheStartWithoutAbort) {
  int made = 0;
  // Thread creation goes through this hook; the second thread requested throws as the system would
  // when out of resources.
  rt.startThread = [&made](std::function<void()> body) {
    if (++made == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  // The failure is named with camera index 1 and returned as a reply, not thrown out of the call.
  EXPECT_EQ(call({{"command", "start"}, {"config", stillConfig()}}).value("error", ""), "CAMERA_OPEN_FAILED_1");
  EXPECT_FALSE(rt.running);
  EXPECT_EQ(rt.cameraOpened, (std::array<bool, 3>{}));
  EXPECT_EQ(scripted().created, scripted().destroyed);
  // With the plain thread maker restored, the next start succeeds.
  rt.startThread = startPlainThread;
  EXPECT_EQ(call({{"command", "start"}, {"config", stillConfig()}}).value("status", ""), "CAPTURE_STARTED");
  call({{"command", "stop"}});
}

TEST_F(RuntimeCommands, AMotionHistoryThatCannotStartFailsTheStartAndLeavesNothingRunning) {
  int made = 0;
  rt.startThread = [&made](std::function<void()> body) {
    // The first three threads succeed; the fourth, which the reply names as the motion history,
    // fails.
    if (++made == 4) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  EXPECT_EQ(call({{"command", "start"}, {"config", stillConfig()}}).value("error", ""), "MOTION_HISTORY_UNAVAILABLE");
  EXPECT_FALSE(call({{"command", "status"}}).value("running", true));
  EXPECT_EQ(scripted().created, scripted().destroyed);
  EXPECT_EQ(rt.cameraOpened, (std::array<bool, 3>{}));
}

TEST_F(RuntimeCommands, ASecondRuntimeCannotTakeTheCamerasOfARunningOne) {
  const json config = stillConfig();
  ASSERT_EQ(call({{"command", "start"}, {"config", config}}).value("status", ""), "CAPTURE_STARTED");
  {
    // Shares the scripted engine and the same camera files as the running runtime.
    Runtime second(kScriptedTable);
    const json reply = json::parse(runtimeCall(second, json({{"command", "start"}, {"config", config}}).dump().c_str()));
    // The first camera already held by the other runtime, index 0, is named.
    EXPECT_EQ(reply.value("error", ""), "CAMERA_IN_USE_0");
    EXPECT_FALSE(second.running);
  }  // its destruction must not close the first runtime's cameras either
  // Requests are cleared so a fresh detect proves the first runtime still runs after the second is
  // gone.
  scripted().requests.clear();
  EXPECT_TRUE(pollUntilSent("detect", 6.0));
  // Camera 0 reports running through the exported health call.
  const json health = json::parse(tarv_capture_health(0));
  EXPECT_TRUE(health.value("running", false)) << health.dump();
  call({{"command", "stop"}});
}

TEST_F(RuntimeCommands, PreviewStartAndRestart) {
  json preview = stillConfig();
  preview.erase("calibrations");
  // A preview with two devices is refused as an invalid capture mode.
  preview["devices"].erase(1);
  EXPECT_EQ(call({{"command", "preview_start"}, {"config", preview}}).value("error", ""), "INVALID_CAPTURE_MODE");
  preview = stillConfig();
  preview.erase("calibrations");
  ASSERT_EQ(call({{"command", "preview_start"}, {"config", preview}}),
            json({{"status", "PREVIEW_STARTED"}, {"scoring", false}}));
  // Restart needs a scoring board, which a preview is not.
  EXPECT_EQ(call({{"command", "restart"}}).value("error", ""), "ACTIVE_BOARD_REQUIRED_FOR_RESTART");
  json reply = json::object();
  for (int i = 0; i < 200 && reply.value("status", "") != "PREVIEW_ONLY"; ++i) {
    reply = call({{"command", "poll"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  EXPECT_EQ(reply.value("status", ""), "PREVIEW_ONLY");
  std::vector<uint8_t> board(240 * 240 * 3);
  // A board view needs a scoring board, so a preview returns -2.
  EXPECT_EQ(tarv_runtime_board_preview(&rt, 0, 240, board.data(), board.size()), -2);
  call({{"command", "stop"}});
  // A preview never makes an engine.
  EXPECT_EQ(scripted().created, 0);

  ASSERT_EQ(call({{"command", "start"}, {"config", stillConfig()}}).value("status", ""), "CAPTURE_STARTED");
  ASSERT_TRUE(pollUntilSent("detect", 6.0));
  const json restarted = call({{"command", "restart"}});
  EXPECT_EQ(restarted.value("status", ""), "CAPTURE_RESTARTED") << restarted.dump();
  scripted().requests.clear();
  // After a restart the engine is asked for the empty-board check.
  EXPECT_TRUE(pollUntilSent("restart_empty_check", 6.0));
  call({{"command", "stop"}});
}

}  // namespace
}  // namespace tarv

namespace tarv {
namespace {

TEST_F(RuntimeCommands, PreviewsOfARunningBoard) {
  std::vector<uint8_t> quarter(200 * 150 * 3), full(800 * 600 * 3), board(240 * 240 * 3);
  // Before any start there is no frame, so the call returns -2.
  EXPECT_EQ(tarv_runtime_preview(&rt, 0, quarter.data(), quarter.size()), -2);
  ASSERT_EQ(call({{"command", "start"}, {"config", stillConfig()}}).value("status", ""), "CAPTURE_STARTED");
  ASSERT_TRUE(pollUntilSent("detect", 6.0));
  call({{"command", "poll"}});
  // Camera 3 is out of range and gets -1; a buffer 3 bytes short gets -2; success is 1.
  EXPECT_EQ(tarv_runtime_preview(&rt, 3, quarter.data(), quarter.size()), -1);
  EXPECT_EQ(tarv_runtime_preview(&rt, 0, quarter.data(), quarter.size() - 3), -2);
  // 200x150 is a quarter of the 800x600 frame in each dimension.
  EXPECT_EQ(tarv_runtime_preview(&rt, 0, quarter.data(), quarter.size()), 1);
  EXPECT_EQ(tarv_runtime_full_preview(&rt, 1, full.data(), full.size()), 1);
  // The full preview is the camera's frame in R, G, B order.
  const cv::Mat reference = cv::imread(testing::oneDartVideos().references[1]);
  cv::Mat rgb;
  cv::cvtColor(reference, rgb, cv::COLOR_BGR2RGB);
  // NORM_INF of 0 means every byte of the delivered frame equals the reference converted to RGB.
  EXPECT_EQ(cv::norm(rgb, cv::Mat(600, 800, CV_8UC3, full.data()), cv::NORM_INF), 0.0);
  // A width of 1281 is refused with -1 and 801 with -2; 400x300 succeeds.
  EXPECT_EQ(tarv_runtime_scaled_preview(&rt, 0, 1281, 10, full.data(), 1281 * 10 * 3), -1);
  EXPECT_EQ(tarv_runtime_scaled_preview(&rt, 0, 801, 10, full.data(), 801 * 10 * 3), -2);
  EXPECT_EQ(tarv_runtime_scaled_preview(&rt, 0, 400, 300, full.data(), 400 * 300 * 3), 1);
  // A board side of 119 is refused with -1, while 240 succeeds.
  EXPECT_EQ(tarv_runtime_board_preview(&rt, 0, 119, board.data(), 119 * 119 * 3), -1);
  ASSERT_EQ(tarv_runtime_board_preview(&rt, 2, 240, board.data(), board.size()), 1);
  // Seen from the front: the bull (red inside green) lies at the centre of the view.
  const cv::Vec3b bull = cv::Mat(240, 240, CV_8UC3, board.data()).at<cv::Vec3b>(120, 120);
  // Channel 0 is red, since the board view is in R, G, B order.
  EXPECT_GT(bull[0], 120);  // red first
  EXPECT_LT(bull[1], 100);
  call({{"command", "stop"}});
  // Once stopped, previews return -2 again.
  EXPECT_EQ(tarv_runtime_full_preview(&rt, 1, full.data(), full.size()), -2);
}

}  // namespace
}  // namespace tarv

namespace tarv {
namespace {

size_t threadCount() {
  size_t n = 0;
  // On Linux each thread of the process has one entry under /proc/self/task.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Threads end a little after the calls that stop them return (a camera worker leaves its
// device on its own time), and a loaded machine stretches that: wait a bounded while.
size_t threadCountSettledTo(size_t baseline) {
  // Up to 10 s, checked every 50 ms; returns the count at the end, which may still be above the
  // baseline.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  size_t n = threadCount();
  while (n > baseline && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    n = threadCount();
  }
  return n;
}

TEST_F(RuntimeCommands, CyclesWithPreviewReadersOnOtherThreadsEndWithTheThreadsTheyBegan) {
  const json config = stillConfig();
  // A first start and stop before the baseline, so threads that stay after first use are already
  // counted.
  ASSERT_EQ(call({{"command", "start"}, {"config", config}}).value("status", ""), "CAPTURE_STARTED");
  call({{"command", "stop"}});
  const size_t baseline = threadCount();

  std::atomic<bool> done{false};
  std::atomic<int> delivered{0};
  // Runs all four preview functions against one camera until done is set; only quarter previews
  // are counted as delivered.
  const auto reader = [&](uint32_t camera) {
    std::vector<uint8_t> quarter(200 * 150 * 3), scaled(320 * 240 * 3), board(160 * 160 * 3),
        full(800 * 600 * 3);
    while (!done.load()) {
      delivered += tarv_runtime_preview(&rt, camera, quarter.data(), quarter.size()) == 1;
      tarv_runtime_scaled_preview(&rt, camera, 320, 240, scaled.data(), scaled.size());
      tarv_runtime_board_preview(&rt, camera, 160, board.data(), board.size());
      tarv_runtime_full_preview(&rt, camera, full.data(), full.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  // Readers on cameras 0 and 2 run through every start and stop below.
  std::thread first(reader, 0), second(reader, 2);
  const std::string reports = testing::scratchFolder("cycles");
  json withReports = config;
  withReports["report_folder"] = reports;
  // Each fifth cycle (0, 5, 10, 15) also writes reports and sets the surround on, off, on, off.
  for (int cycle = 0; cycle < 20; ++cycle) {
    ASSERT_EQ(call({{"command", "start"}, {"config", cycle % 5 == 0 ? withReports : config}}).value("status", ""), "CAPTURE_STARTED");
    for (int i = 0; i < 6; ++i) {
      call({{"command", "poll"}});
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (cycle % 5 == 0) call({{"command", "surround"}, {"enabled", cycle % 2 == 0}});
    ASSERT_EQ(call({{"command", "stop"}}).value("status", ""), "STOPPED");
  }
  done = true;
  first.join();
  second.join();
  // At least one preview succeeded while the board was running.
  EXPECT_GT(delivered.load(), 0);
  EXPECT_EQ(scripted().created, scripted().destroyed);
  EXPECT_EQ(threadCountSettledTo(baseline), baseline);
}

TEST_F(RuntimeCommands, DestroyedWhileTheRecorderIsWriting) {
  json config = stillConfig();
  // The image library starts its own worker threads on first use and keeps them.
  ASSERT_EQ(call({{"command", "start"}, {"config", config}}).value("status", ""), "CAPTURE_STARTED");
  call({{"command", "stop"}});
  // Waits for threads from that first start and stop to end before the baseline is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const size_t baseline = threadCount();
  const std::string reports = testing::scratchFolder("busy");
  config["report_folder"] = reports;
  // A runtime of its own, so it can be destroyed while running rather than stopped.
  auto busy = std::make_unique<Runtime>(kScriptedTable);
  ASSERT_EQ(json::parse(runtimeCall(*busy, json({{"command", "start"}, {"config", config}}).dump().c_str()))
                .value("status", ""),
            "CAPTURE_STARTED");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  // Polls until the engine has been called at least three times, for at most 6 s.
  while (busy->coreCalls < 3 && std::chrono::steady_clock::now() < end) {
    runtimeCall(*busy, "{\"command\":\"poll\"}");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(busy->coreCalls, 3);
  // The runtime is destroyed while still running and writing its reports.
  busy.reset();
  EXPECT_EQ(threadCountSettledTo(baseline), baseline);
  EXPECT_EQ(scripted().created, scripted().destroyed);
  size_t events = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(reports)) {
    // Counts files whose names begin with event-, searched through every folder under the root.
    events += entry.path().filename().string().rfind("event-", 0) == 0;
  }
  EXPECT_GE(events, 4u);  // the start and the detections, all written before the end
}

}  // namespace
}  // namespace tarv
