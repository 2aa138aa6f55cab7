// The structure-aware mutator of tarv_call_structured_fuzzer: the engine's commands and the keys
// each reads, with the kinds of their values and what a host sends, so that mutated requests
// stay requests and reach the armed round of the harness (tarv_call_fuzzer.cc).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "json_mutator.h"
#include "rendered_truth.h"

namespace tarv::fuzz {
namespace {

// This matches the twelve frames the harness renders, so pointers 0..11 name distinct frames.
constexpr int kRenderedFrames = 12;  // four scenes of three cameras

json descriptor(int width, int height, uint64_t length, uint64_t pointer) {
  return {{"width", width}, {"height", height}, {"length", length}, {"pointer", pointer}};
}

json renderedImages(const RenderedTruth& truth, int scene, size_t count) {
  const uint64_t length = uint64_t{3} * truth.width * truth.height;
  json images = json::array();
  // The pointer scene * 3 + i % 3 picks the harness frame of that scene and camera. For example,
  // scene 1 with three images gives 3, 4, 5, the one-dart frames. A count above three wraps back
  // to cameras 0, 1, 2.
  for (size_t i = 0; i < count; ++i) images.push_back(descriptor(truth.width, truth.height, length, scene * 3 + i % 3));
  return images;
}

// Where a host taps "the 20": the treble of the 20, straight up from the bull.
std::vector<json> twentyClicks(const RenderedTruth& truth) {
  std::vector<json> clicks;
  // There is one click per camera, in the order of truth.calibrations.
  for (const json& h : truth.calibrations) clicks.push_back(boardToImage(h, 0.0, -103.0));
  return clicks;
}

// Points round the double ring, as a landmark network reports them.
std::vector<json> ringLandmarks(const RenderedTruth& truth) {
  std::vector<json> lists;
  for (const json& h : truth.calibrations) {
    json points = json::array();
    for (int k = 0; k < 8; ++k)
      points.push_back(boardToImage(h, 170.0 * std::sin(k * M_PI / 4), -170.0 * std::cos(k * M_PI / 4)));
    lists.push_back(points);
  }
  return lists;
}

std::vector<json> cameraModels(const RenderedTruth& truth) {
  json models = json::array();
  for (const json& k : truth.intrinsics) models.push_back({{"K", k}});
  // There are two choices for the whole list: the true K of every camera, and a one-element list
  // whose K is the identity.
  return {models, json::array({{{"K", {1, 0, 0, 0, 1, 0, 0, 0, 1}}}})};
}

ImageChoices imageChoices(const RenderedTruth& truth) {
  ImageChoices choices;
  // This descriptor has the size hasRenderedSize accepts in the harness, so its pointer picks one
  // of the frames counted here.
  choices.rendered = descriptor(truth.width, truth.height, uint64_t{3} * truth.width * truth.height, 0);
  choices.frames = kRenderedFrames;
  // None of these has the rendered size: small frames, swapped width and height, a length one byte
  // too long, an 8193-pixel row, and larger frames. Every length is nonzero and at most 4 MiB, so
  // pointer 1 gets each a real buffer of that length from the harness.
  choices.others = {descriptor(4, 3, 36, 1),
                    descriptor(2, 2, 12, 1),
                    descriptor(16, 900, 43200, 1),
                    descriptor(640, 360, 691200, 1),
                    descriptor(truth.height, truth.width, uint64_t{3} * truth.width * truth.height, 1),
                    descriptor(truth.width, truth.height, uint64_t{3} * truth.width * truth.height + 1, 1),
                    descriptor(8193, 1, 24579, 1),
                    descriptor(1280, 720, 2764800, 1)};
  return choices;
}

Scope requestKeys(const RenderedTruth& truth) {
  const std::vector<json> homographies(truth.calibrations.begin(), truth.calibrations.end());
  // These are six radii in millimetres; the second list below differs from this one in every
  // value.
  const json rings = {6.35, 15.9, 99.0, 107.0, 162.0, 170.0};
  Scope s;
  // An entry gives the key's kind, the values a host sends, and the name of the scope whose keys
  // its nested objects take (empty when none).
  s["command"] = {Kind::kText, {"detect", "arm", "transient_probe", "motion_bouncer"}, ""};
  s["images"] = {
      Kind::kImages, {renderedImages(truth, 1, 3), renderedImages(truth, 0, 3), renderedImages(truth, 2, 3)}, "image"};
  s["times"] = {Kind::kTimes, {{1, 1, 1}, {1, 1.02, 1}, {2, 2, 2}, {100.5, 100.5, 100.5}}, ""};
  s["current_times"] = {Kind::kTimes, {{1.5, 1.5, 1.5}, {1, 1, 1}}, ""};
  s["time"] = {Kind::kNumber, {1, 1.5, 100.5}, ""};
  s["epoch"] = {Kind::kInteger, {0, 1, 2, -1}, ""};
  for (const char* flag :
       {"hand_seen", "early", "empty_confirmed", "confirm_transient", "single_observation", "ignore_surround",
        "dart_3d", "auto_realign", "plant_mode", "adaptive_threshold", "miss_requires_strong"}) {
    // Every flag gets both booleans.
    s[flag] = {Kind::kBool, {true, false}, ""};
  }
  // Besides plain values, 169.9 and 600.1 sit just past 170 and 600, which are also listed.
  s["miss_radius_mm"] = {Kind::kNumber, {240, 300, 170, 600, 169.9, 600.1}, ""};
  // The value 169 sits beside 170, and 301 beside 300.
  s["board_radius_mm"] = {Kind::kNumber, {170, 225.5, 300, 169, 301}, ""};
  s["ring_radii"] = {Kind::kNumbers, {rings, {6, 16, 96, 106, 159, 169}}, ""};
  // calibrations has one choice, the true matrices of all cameras. calibration, initial and prior
  // each pick one camera's matrix.
  s["calibrations"] = {Kind::kHomographies, {json(homographies)}, ""};
  s["calibration"] = {Kind::kHomography, homographies, ""};
  s["camera_models"] = {Kind::kObjects, cameraModels(truth), "camera_model"};
  s["captured"] = {Kind::kNumber, {5.0, 12.5, 1, 0}, ""};
  s["frame_interval"] = {Kind::kNumber, {0.033, 0.05, 0.0}, ""};
  s["tip_mode"] = {Kind::kInteger, {0, 1, 2}, ""};
  s["shaft_min_mm"] = {Kind::kNumber, {0.0, 5.0, 20.0}, ""};
  s["initial"] = {Kind::kHomography, homographies, ""};
  s["prior"] = {Kind::kHomography, homographies, ""};
  // Each camera's point for the 20 is a choice, together with that camera's ring landmarks below.
  s["click_px"] = {Kind::kPoint, twentyClicks(truth), ""};
  s["landmarks"] = {Kind::kPoints, ringLandmarks(truth), ""};
  return s;
}

Scope imageKeys(const RenderedTruth& truth) {
  Scope s;
  // The rendered value comes first in each key. 4x3 with 36 bytes and 16x900 with 43200 match
  // descriptors in imageChoices, so a mutated descriptor can land on a consistent size.
  s["width"] = {Kind::kInteger, {truth.width, 4, 16}, ""};
  s["height"] = {Kind::kInteger, {truth.height, 3, 900}, ""};
  s["length"] = {Kind::kInteger, {3 * truth.width * truth.height, 36, 43200}, ""};
  // These are exactly the frame choices a rendered-size descriptor has in the harness.
  s["pointer"] = {Kind::kInteger, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, ""};
  return s;
}

Scope cameraModelKeys(const RenderedTruth& truth) {
  std::vector<json> intrinsics(truth.intrinsics.begin(), truth.intrinsics.end());
  // The identity is added after the cameras' true K values.
  intrinsics.push_back({1, 0, 0, 0, 1, 0, 0, 0, 1});
  Scope s;
  s["K"] = {Kind::kNumbers, intrinsics, ""};
  return s;
}

std::map<std::string, CommandKeys> commandKeys() {
  const std::vector<std::string> frameOptions = {
      "epoch",   "hand_seen",    "early",      "confirm_transient",  "miss_radius_mm",
      "dart_3d", "auto_realign", "plant_mode", "adaptive_threshold", "time"};
  const std::vector<std::string> checks = {"hand_seen", "epoch", "dart_3d"};
  // Each command lists the keys it needs, then optional ones. Where a number is given, it is 3 for
  // the per-frame commands and 1 for calibrate, matching the image counts of their templates.
  // Commands that take no frames list "images" as optional.
  return {
      {"detect", {{"images", "times"}, frameOptions, 3}},
      {"arm",
       {{"images", "calibrations"},
        {"ring_radii", "board_radius_mm", "miss_radius_mm", "ignore_surround", "camera_models", "calibration",
         "tip_mode", "shaft_min_mm", "miss_requires_strong", "dart_3d"}}},
      {"transient_probe", {{"images", "times"}, {"epoch", "frame_interval", "hand_seen", "single_observation"}, 3}},
      {"motion_bouncer", {{"images", "times", "current_times"}, {"frame_interval", "hand_seen", "epoch"}, 3}},
      {"confirm_empty", {{"images", "times", "empty_confirmed"}, checks, 3}},
      {"startup_check", {{"images", "times"}, checks, 3}},
      {"calibration_empty_check", {{"images", "times"}, checks, 3}},
      {"restart_empty_check", {{"images", "times"}, checks, 3}},
      {"restart_empty_begin", {{}, {"images"}}},
      {"decision_timeout", {{"captured"}, {"images"}}},
      {"scope", {{"ignore_surround"}, {"images"}}},
      {"warm", {{}, {"images"}}},
      {"calibrate", {{"images", "click_px"}, {"prior", "initial", "landmarks", "calibrations", "camera_models"}, 1}},
  };
}

json request(const char* command, json images) { return {{"command", command}, {"images", std::move(images)}}; }

std::vector<json> templates(const RenderedTruth& truth) {
  const json& h = truth.calibrations;
  const std::vector<json> clicks = twentyClicks(truth);
  std::vector<json> t;
  // The first template arms three cameras on empty frames 0..2 with their true calibrations, the
  // same frames the harness arms with.
  json arm = request("arm", renderedImages(truth, 0, 3));
  arm["calibrations"] = h;
  t.push_back(arm);
  // One detect is made per scene: empty, one dart, two darts, hand. hand_seen is true only for
  // scene 3, the hand.
  for (int scene = 0; scene < kRenderedFrames / 3; ++scene) {
    json detect = request("detect", renderedImages(truth, scene, 3));
    detect["times"] = {1, 1.02, 1};
    detect["epoch"] = 0;
    detect["hand_seen"] = scene == 3;
    t.push_back(detect);
  }
  json probe = request("transient_probe", renderedImages(truth, 1, 3));
  probe["times"] = {1, 1, 1};
  probe["frame_interval"] = 0.033;
  t.push_back(probe);
  json bouncer = request("motion_bouncer", renderedImages(truth, 1, 6));
  // Six images of scene 1 get pointers 3, 4, 5, 3, 4, 5. The last three are then set to 0, 1, 2,
  // the empty frames.
  for (size_t i = 3; i < 6; ++i) bouncer["images"][i]["pointer"] = i - 3;
  bouncer["times"] = {1, 1, 1};
  bouncer["current_times"] = {1.5, 1.5, 1.5};
  t.push_back(bouncer);
  for (const char* check : {"confirm_empty", "startup_check", "calibration_empty_check", "restart_empty_check"}) {
    json r = request(check, renderedImages(truth, 0, 3));
    r["times"] = {1, 1, 1};
    r["empty_confirmed"] = true;
    t.push_back(r);
  }
  // Commands that read no frames still send an empty images array.
  t.push_back({{"command", "decision_timeout"}, {"images", json::array()}, {"captured", 5.0}});
  t.push_back({{"command", "scope"}, {"images", json::array()}, {"ignore_surround", true}});
  t.push_back(request("warm", json::array()));
  t.push_back(request("restart_empty_begin", json::array()));
  json click = request("calibrate", renderedImages(truth, 0, 1));
  // Camera 0's empty board is clicked at camera 0's own point for the 20.
  click["click_px"] = clicks[0];
  t.push_back(click);
  // The second camera's empty board, turned by its own calibration.
  json prior = request("calibrate", json::array({renderedImages(truth, 0, 2)[1]}));
  // The second descriptor has pointer 1, camera 1's empty frame, so it pairs with h[1].
  prior["prior"] = h[1];
  t.push_back(prior);
  // These have the shapes of the harness's one- and two-camera arms: calibration for one image,
  // calibrations for two.
  json mono = request("arm", renderedImages(truth, 0, 1));
  mono["calibration"] = h[0];
  t.push_back(mono);
  json duo = request("arm", renderedImages(truth, 0, 2));
  duo["calibrations"] = {h[0], h[1]};
  t.push_back(duo);
  return t;
}

Vocabulary callVocabulary() {
  const RenderedTruth& truth = renderedTruth();
  // v.commands has 22 entries, seven of them detect. "frame" appears there but has no entry in
  // commandKeys.
  Vocabulary v;
  // The per-frame commands reach the armed round; they come up more often.
  v.commands = {"detect",
                "detect",
                "detect",
                "detect",
                "detect",
                "detect",
                "detect",
                "transient_probe",
                "transient_probe",
                "motion_bouncer",
                "motion_bouncer",
                "arm",
                "confirm_empty",
                "startup_check",
                "calibration_empty_check",
                "restart_empty_check",
                "restart_empty_begin",
                "decision_timeout",
                "scope",
                "warm",
                "calibrate",
                "frame"};
  // The scope names here are the ones requestKeys points to with "image" and "camera_model".
  v.scopes[""] = requestKeys(truth);
  v.scopes["image"] = imageKeys(truth);
  v.scopes["camera_model"] = cameraModelKeys(truth);
  v.commandKeys = commandKeys();
  // These are text values for mutations, including an empty one and a camera name.
  v.texts = {"detect", "arm", "calibrate", "", "CAM_1", "x"};
  v.homographies.assign(truth.calibrations.begin(), truth.calibrations.end());
  v.images = imageChoices(truth);
  v.templates = templates(truth);
  return v;
}

// Built on the first call. It calls renderedTruth(), which in the harness renders the scenes and
// arms the engine if that has not happened yet.
const Vocabulary& vocabulary() {
  static const Vocabulary v = callVocabulary();
  return v;
}

}  // namespace
}  // namespace tarv::fuzz

using tarv::fuzz::json;

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
  // Each call seeds its own random source from libFuzzer's seed and builds a mutator over the
  // shared vocabulary.
  tarv::fuzz::Random random(seed);
  tarv::fuzz::JsonMutator mutator(tarv::fuzz::vocabulary(), random);
  // mutateInput gets three callbacks from the mutator: mutateRequest for a parsed request,
  // freshRequest for a new one, and shrink.
  return tarv::fuzz::mutateInput(
      data, size, maxSize, random,
      {[&mutator](json& request) { mutator.mutateRequest(request); }, [&mutator] { return mutator.freshRequest(); },
       [&mutator](json& request) { return mutator.shrink(request); }});
}

extern "C" size_t LLVMFuzzerCustomCrossOver(const uint8_t* data1, size_t size1, const uint8_t* data2, size_t size2,
                                            uint8_t* out, size_t maxOutSize, unsigned int seed) {
  tarv::fuzz::Random random(seed);
  tarv::fuzz::JsonMutator mutator(tarv::fuzz::vocabulary(), random);
  // crossRequest changes first in place with parts of second, and the changed first is returned as
  // the crossed request.
  return tarv::fuzz::crossInputs(data1, size1, data2, size2, out, maxOutSize,
                                 [&mutator](json& first, const json& second) {
                                   mutator.crossRequest(first, second);
                                   return first;
                                 });
}
