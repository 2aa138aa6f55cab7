// Feeds arbitrary text to tarv_call on an engine armed with a rendered board (320x180, three
// cameras), a fresh one for every input that parses, so that a finding reproduces from its
// input alone. Arming is done once; every input gets a new engine holding a private copy of
// that armed round. Text that is not JSON changes no engine and goes to the armed one as is.
//
// Image descriptors that pass the size checks get a real buffer of the size they claim, so
// no wild pointer reaches the engine (which no host may do). A descriptor of the rendered size
// gets a copy of one of the rendered frames instead, chosen by its pointer value: 0..2 the
// empty board, 3..5 one dart, 6..8 two darts, 9..11 a hand; so a mutated detect reaches the
// whole round with real pictures (a pointer of 0 only stays null for other sizes, where the
// library's own check refuses it). Every request that parses is sent as the harness re-wrote
// it, whatever its text looked like (escaped keys included). TARV_FUZZ_PRINT=1 prints the start
// of each input, the time of its call and the start of its reply.
//
// Built twice: tarv_call_fuzzer mutates bytes, tarv_call_structured_fuzzer links the
// structure-aware mutator (tarv_call_mutator.cc) that keeps inputs requests. Every reply must be
// JSON, and an "error" must be one of the library's own (reply_check.h).
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "call_watch.h"
#include "host/host_protocol.h"
#include "last_words.h"
#include "library_errors.h"
#include "process_values.h"
#include "rendered_truth.h"
#include "reply_check.h"
#include "scene/camera_rig.h"
#include "scene/scene.h"
#include "tarv/core/json_fields.h"
#include "tarv/engine/engine.h"
#include "tarv/tarv.h"

namespace {

using json = nlohmann::json;

constexpr uint64_t kLargestBuffer = 4u << 20;
constexpr int kWidth = 320;
constexpr int kHeight = 180;
constexpr uint64_t kFrameBytes = uint64_t{kWidth} * kHeight * 3;

struct Rendered {
  std::vector<cv::Mat> frames;
  tarv::fuzz::RenderedTruth truth;
  std::string arm;
  void* armed = nullptr;  // the engine armed once with frames 0..2
  // The one- and two-camera engines armed on the first camera's and the first two cameras'
  // empty frames, sent to a fresh engine before a request of one or two images.
  std::string monoArm;
  std::string duoArm;
};

void addScene(const tarv::scene::Renderer& renderer, const tarv::scene::Scene& scene,
              std::vector<cv::Mat>& frames) {
  for (const cv::Mat& frame : renderer.render(scene).frames) frames.push_back(frame.clone());
}

Rendered render() {
  using namespace tarv::scene;
  const Renderer renderer(defaultRig({kWidth, kHeight}));
  Rendered r;
  const SceneImages empty = renderer.render(Scene{});
  for (const cv::Mat& frame : empty.frames) r.frames.push_back(frame.clone());
  Scene one;
  one.darts.push_back({{0.0, -103.0}, frontDirection(10, 200)});
  addScene(renderer, one, r.frames);
  Scene two = one;
  two.darts.push_back({{40.0, 60.0}, frontDirection(-20, 190)});
  addScene(renderer, two, r.frames);
  Scene hand = two;
  hand.hand = Hand{};
  addScene(renderer, hand, r.frames);
  r.truth = tarv::fuzz::truthOf(empty.truth, {kWidth, kHeight});
  // The arm request points at the kept copies, which live as long as the process.
  const std::vector<cv::Mat> references(r.frames.begin(), r.frames.begin() + 3);
  r.arm = tarv::host::armRequest(empty.truth, references).dump();
  r.monoArm = tarv::host::armRequestFor(empty.truth, references, {0}).dump();
  r.duoArm = tarv::host::armRequestFor(empty.truth, references, {0, 1}).dump();
  r.armed = tarv_create();
  const json reply = json::parse(tarv_call(r.armed, r.arm.c_str()), nullptr, false);
  if (reply.value("status", "") != "READY") std::abort();
  return r;
}

// The armed round with pixels of its own: the engine writes into its images in place.
tarv::Round privateCopy(const tarv::Round& armed) {
  tarv::Round r = armed;
  for (tarv::Camera& c : r.cameras) {
    const bool backgroundShared = c.backgroundFrame.data == c.emptyReferenceColour.data;
    const bool dartShared = c.dartReference.data == c.emptyReference.data;
    c.emptyReferenceColour = c.emptyReferenceColour.clone();
    c.backgroundFrame = backgroundShared ? c.emptyReferenceColour : c.backgroundFrame.clone();
    c.emptyReference = c.emptyReference.clone();
    c.dartReference = dartShared ? c.emptyReference : c.dartReference.clone();
    c.referenceChangeMask = c.referenceChangeMask.clone();
    c.residualMask = c.residualMask.clone();
    c.features.grey = c.features.grey.clone();
    auto motion = std::make_shared<tarv::SurroundMotion>(*c.surroundMotion);
    for (cv::Mat& image : motion->images) image = image.clone();
    c.surroundMotion = motion;
    c.reducedReferences = {};
  }
  return r;
}

const Rendered& rendered() {
  static const Rendered r = render();
  return r;
}

bool hasRenderedSize(const json& image) {
  const auto number = [&image](const char* key, uint64_t expected) {
    const auto it = image.find(key);
    return it != image.end() && it->is_number_unsigned() && it->get<uint64_t>() == expected;
  };
  return number("width", kWidth) && number("height", kHeight) && number("length", kFrameBytes);
}

void giveImagesRealBuffers(json& request, std::vector<std::vector<uint8_t>>& buffers) {
  if (!request.is_object()) return;
  auto images = request.find("images");
  if (images == request.end() || !images->is_array()) return;
  buffers.reserve(images->size());
  for (json& image : *images) {
    if (!image.is_object()) continue;
    auto pointer = image.find("pointer");
    if (pointer == image.end() || !pointer->is_number()) continue;
    if (hasRenderedSize(image)) {
      const std::vector<cv::Mat>& frames = rendered().frames;
      const uint64_t choice = pointer->is_number_unsigned() ? pointer->get<uint64_t>() : 0;
      const cv::Mat& frame = frames[choice % frames.size()];
      buffers.emplace_back(frame.data, frame.data + kFrameBytes);
    } else {
      if (*pointer == 0) continue;  // the library's own null check
      const auto length = image.find("length");
      uint64_t size = 0;
      if (length != image.end() && length->is_number_unsigned()) size = length->get<uint64_t>();
      if (size == 0 || size > kLargestBuffer) {
        *pointer = 0;  // rejected by the checks before any pixel is read
        continue;
      }
      buffers.emplace_back(size, static_cast<uint8_t>(size));
    }
    *pointer = reinterpret_cast<uintptr_t>(buffers.back().data());
  }
}

size_t imageCount(const json& request) {
  if (!request.is_object()) return 0;
  const auto it = request.find("images");
  return it != request.end() && it->is_array() ? it->size() : 0;
}

// A command answered by an armed round (a frame, a probe, a review, an empty-board check, the
// decision window), not one that arms, calibrates or sets the engine up.
bool servedByArmedRound(const std::string& command, const json& reply) {
  for (const char* setUp : {"warm", "scope", "calibrate", "arm"}) {
    if (command == setUp) return false;
  }
  return reply.is_object() && !reply.contains("error");
}

// How many inputs parsed, how many were answered without an error and how many reached the
// armed round (answered by it without an error: servedByArmedRound), with the slowest
// call so far; printed every 2^16 inputs, at a normal exit and before a finding ends the run.
tarv::fuzz::CallWatch watch;

struct Counts {
  Counts() { tarv::fuzz::setLastWords(&Counts::printLast); }
  static void printLast();
  uint64_t inputs = 0;
  uint64_t parsed = 0;
  uint64_t answered = 0;
  uint64_t reachedArmedRound = 0;
  void print() const {
    std::fprintf(stderr,
                 "%s: %llu inputs, %llu parsed, %llu answered without an error, %llu reached the armed round; %s\n",
                 program_invocation_short_name, static_cast<unsigned long long>(inputs),
                 static_cast<unsigned long long>(parsed), static_cast<unsigned long long>(answered),
                 static_cast<unsigned long long>(reachedArmedRound), watch.slowest().c_str());
  }
  ~Counts() {
    tarv::fuzz::setLastWords(nullptr);
    print();
  }
};
Counts counts;
void Counts::printLast() { counts.print(); }

}  // namespace

const tarv::fuzz::RenderedTruth& tarv::fuzz::renderedTruth() { return rendered().truth; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ++counts.inputs;
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string text = input;
  std::vector<std::vector<uint8_t>> buffers;
  json request = json::parse(text, nullptr, false);
  if (!request.is_discarded()) {
    ++counts.parsed;
    giveImagesRealBuffers(request, buffers);
    text = request.dump();
  }

  tarv::fuzz::resetProcessValues();
  const Rendered& r = rendered();
  void* engine = r.armed;
  if (!request.is_discarded()) {
    engine = tarv_create();
    if (engine == nullptr) std::abort();
    static_cast<tarv::Engine*>(engine)->round =
        privateCopy(static_cast<const tarv::Engine*>(r.armed)->round);
    // One or two images go to the engines of fewer cameras: armed first, as a host would.
    const size_t n = imageCount(request);
    if ((n == 1 || n == 2) && tarv::textOf(request, "command") != "arm") {
      const json armed = json::parse(tarv_call(engine, (n == 1 ? r.monoArm : r.duoArm).c_str()), nullptr, false);
      if (armed.value("status", "") != "READY") std::abort();
    }
  }
  const char* reply = watch.timed(input, [&] { return tarv_call(engine, text.c_str()); });
  if (std::getenv("TARV_FUZZ_PRINT")) {
    std::fprintf(stderr, "%.100s -> (%.1f ms) %.200s\n", input.c_str(), watch.lastMs(), reply ? reply : "(null)");
  }
  const json parsedReply = tarv::fuzz::parsedReply(reply, input);
  tarv::fuzz::checkError(parsedReply, input, tarv::fuzz::isEngineErrorText);
  if (parsedReply.is_object() && !parsedReply.contains("error")) ++counts.answered;
  if (servedByArmedRound(tarv::textOf(request, "command"), parsedReply)) ++counts.reachedArmedRound;
  if (engine != r.armed) tarv_destroy(engine);
  watch.finishInput(data, size);
  if (counts.inputs % 65536 == 0) counts.print();
  return 0;
}
