// The structure-aware mutator of tarv_runtime_structured_fuzzer. An input is a sequence of the
// runtime's requests with {"fuzz_sleep_ms": n} pauses (tarv_runtime_fuzzer.cc); mutations edit
// the sequence (requests and pauses added, dropped, repeated, reordered) or one request, with
// the runtime's commands, the keys each reads and its start configuration's keys, so that most
// inputs still start a run or open the calibration workflow and go on from there.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "json_mutator.h"
#include "rendered_truth.h"
#include "tarv/core/json_fields.h"

namespace tarv::fuzz {
namespace {

// Items of an input, requests and pauses alike; mutate() drops random items above this count and
// cross() drops them from the end. Because pauses count too, a sequence of 28 items can hold more
// than sixteen requests, and the harness then sends only its first sixteen.
constexpr size_t kMostItems = 28;  // requests and pauses; the harness sends sixteen requests
// Pause lengths in milliseconds. The harness allows at most 1000 ms of sleep for a whole input, so
// after two pauses of 500 every later pause sleeps 0 ms.
const std::vector<int> kPauses = {0, 20, 50, 100, 150, 300, 500};

// The four points of the manual editor, in its order: the wires 20/1, 6/10, 3/19 and 11/14 on
// the outer edge of the double ring.
std::vector<json> manualPoints(const RenderedTruth& truth) {
  // One list of four image points per camera calibration. Each point lies at radius 170 mm and
  // angle a, at board coordinates (170 sin a, -170 cos a). At 9 degrees that is about (26.6,
  // -167.9), so a negative y points towards the 20 at the top.
  std::vector<json> lists;
  for (const json& h : truth.calibrations) {
    json points = json::array();
    for (double degrees : {9.0, 99.0, 189.0, 279.0}) {
      const double a = degrees * M_PI / 180.0;
      points.push_back(boardToImage(h, 170.0 * std::sin(a), -170.0 * std::cos(a)));
    }
    lists.push_back(points);
  }
  return lists;
}

// A tap on the treble 20, in parts of the image's width and height.
json twentyTap(const RenderedTruth& truth, int camera) {
  // Board point (0, -103) mm lies straight up, between the 99 and 107 ring radii used in
  // configs(). It is mapped through that camera's calibration and then divided by the image size,
  // so both parts usually fall in 0..1.
  const json p = boardToImage(truth.calibrations[camera], 0.0, -103.0);
  return {p[0].get<double>() / truth.width, p[1].get<double>() / truth.height};
}

// One model per entry of truth.intrinsics, taken together with the rotation and translation at the
// same index and with zero distortion.
json cameraModels(const RenderedTruth& truth) {
  json models = json::array();
  for (size_t i = 0; i < truth.intrinsics.size(); ++i) {
    models.push_back({{"ok", true},
                      {"breite", truth.width},
                      {"hoehe", truth.height},
                      {"K", truth.intrinsics[i]},
                      {"dist", {0, 0, 0, 0, 0}},
                      {"rvec", truth.rotations[i]},
                      {"tvec", truth.translations[i]}});
  }
  return models;
}

// Only the camera settings, naming the three rendered videos in order; preview_start gets this
// config without references or calibrations.
json cameraConfig(const RenderedTruth& truth) {
  return {{"width", truth.width},
          {"height", truth.height},
          {"fps", 20},
          {"devices", {"cam-1.avi", "cam-2.avi", "cam-3.avi"}}};
}

// The camera config plus the reference images, the rendered calibrations and a report folder: the
// full config a start request carries.
json startConfig(const RenderedTruth& truth) {
  json config = cameraConfig(truth);
  config["references"] = {"reference-1.png", "reference-2.png", "reference-3.png"};
  config["calibrations"] = truth.calibrations;
  config["report_folder"] = "reports";
  return config;
}

// Four configs: plain start, start with ring and timing options, start with the OPENCV_PINHOLE_V1
// pipeline and the rendered camera models, and the camera settings alone. requests() and
// sequences() use index 1 for the options variant.
std::vector<json> configs(const RenderedTruth& truth) {
  json options = startConfig(truth);
  options.update({{"ring_radii", {6.35, 15.9, 99, 107, 162, 170}},
                  {"miss_radius_mm", 200},
                  {"surround_enabled", true},
                  {"settle_ms", 200}});
  json pinhole = startConfig(truth);
  pinhole["lens_pipeline"] = "OPENCV_PINHOLE_V1";
  pinhole["camera_models"] = cameraModels(truth);
  return {startConfig(truth), options, pinhole, cameraConfig(truth)};
}

// Keys of a top-level request. Each entry holds a kind, candidate values and a scope name, either
// empty or one of the scopes that runtimeVocabulary registers ("config", "seed", "record",
// "camera_model") for the keys inside that value.
Scope requestKeys(const RenderedTruth& truth) {
  const std::vector<json> homographies(truth.calibrations.begin(), truth.calibrations.end());
  std::vector<json> calibrations = homographies;
  // The three bare homographies, plus a record that wraps camera 0's homography as a saved
  // calibration.
  calibrations.push_back({{"method", "SAVED"}, {"geometry_valid", true}, {"board_to_image", homographies[0]}});
  std::vector<json> points = manualPoints(truth);
  // A fourth point list in fixed pixel coordinates, which does not depend on the rendered truth.
  points.push_back({{176, 42}, {211, 117}, {157, 193}, {120, 118}});
  Scope s;
  // Only five names are candidates here; runtimeVocabulary keeps the full command list separately
  // in v.commands.
  s["command"] = {Kind::kText, {"poll", "start", "preview_start", "calibrate", "manual_calibration"}, ""};
  s["config"] = {Kind::kObject, configs(truth), "config"};
  s["empty_confirmed"] = {Kind::kBool, {true, false}, ""};
  s["folder"] = {Kind::kText, {"cal", "quick", "empty", "saved", "reports", ""}, ""};
  s["seed"] = {Kind::kObject,
               {{{"calibrations", truth.calibrations}},
                {{"calibrations", truth.calibrations}, {"camera_models", cameraModels(truth)}}},
               "seed"};
  // Besides the three cameras 0..2, this offers index 3, -1 and the fraction 0.5.
  s["camera"] = {Kind::kNumber, {0, 1, 2, 3, -1, 0.5}, ""};
  // The tap candidates include camera 1's treble 20 and the edges 0 and 1, plus 1.1, which lies
  // outside 0..1; the y list below uses -0.1 instead.
  s["x"] = {Kind::kNumber, {0.5, twentyTap(truth, 1)[0], 0.0, 1.0, 1.1}, ""};
  s["y"] = {Kind::kNumber, {0.5, twentyTap(truth, 1)[1], 0.0, 1.0, -0.1}, ""};
  s["action"] = {Kind::kText, {"begin", "preview", "commit", "cancel", "close"}, ""};
  s["points"] = {Kind::kPoints, points, ""};
  s["reviewed"] = {Kind::kBool, {true, false}, ""};
  s["reference"] = {
      Kind::kText, {"reference-1.png", "reference-2.png", "reference-3.png", "cam-1.avi", "none.png"}, ""};
  s["calibration"] = {Kind::kHomography, calibrations, "record"};
  // The output names vary the extension: none, .jpg, and a name that is nothing but ".png".
  s["output"] = {Kind::kText, {"view.png", "view3.png", "view.jpg", "view", ".png"}, ""};
  s["camera_model"] = {Kind::kObject, {cameraModels(truth)[0]}, "camera_model"};
  // Each of these flags takes only true or false.
  for (const char* flag :
       {"preserve_confirmed_calibration", "enabled", "dart_3d", "auto_realign", "plant_mode", "adaptive_threshold"}) {
    s[flag] = {Kind::kBool, {true, false}, ""};
  }
  s["settle_ms"] = {Kind::kNumber, {100, 200, 150, 0}, ""};
  return s;
}

// With the rendered 320x240 cameras, the width candidates are 320, 160, 4096, 324, 322 and 640.
// The height candidates follow the same pattern from 240.
Scope configKeys(const RenderedTruth& truth) {
  Scope s;
  s["width"] = {Kind::kInteger, {truth.width, 160, 4096, truth.width + 4, truth.width + 2, 2 * truth.width}, ""};
  s["height"] = {Kind::kInteger, {truth.height, 120, 3072, truth.height + 4, truth.height + 2, 2 * truth.height}, ""};
  s["fps"] = {Kind::kInteger, {20, 5, 120, 30, 4, 121}, ""};
  s["settle_ms"] = {Kind::kInteger, {200, 100, 150}, ""};
  s["fourcc"] = {Kind::kText, {"MJPG", "YUYV", ""}, ""};
  s["backend"] = {Kind::kInteger, {700, 0, 200}, ""};
  s["lock_camera"] = {Kind::kBool, {true, false}, ""};
  s["media_foundation"] = {Kind::kBool, {true, false}, ""};
  // The device lists are the three videos in order, a rotation of them, one with a video repeated,
  // and one with a PNG in place of a video.
  s["devices"] = {Kind::kTexts,
                  {{"cam-1.avi", "cam-2.avi", "cam-3.avi"},
                   {"cam-2.avi", "cam-3.avi", "cam-1.avi"},
                   {"cam-1.avi", "cam-1.avi", "cam-3.avi"},
                   {"cam-1.avi", "cam-2.avi", "reference-3.png"}},
                  ""};
  s["references"] = {Kind::kTexts,
                     {{"reference-1.png", "reference-2.png", "reference-3.png"},
                      {"CAM_1.png", "CAM_2.png", "CAM_3.png"},
                      {"reference-1.png", "reference-1.png", "reference-1.png"}},
                     ""};
  s["reference_sha256"] = {Kind::kTexts, {{"", "", ""}}, ""};
  s["calibrations"] = {Kind::kHomographies, {truth.calibrations}, ""};
  // The second candidate gives every camera a null model, as the saved config in sequences() does.
  s["camera_models"] = {Kind::kObjects, {cameraModels(truth), {nullptr, nullptr, nullptr}}, "camera_model"};
  s["lens_pipeline"] = {Kind::kText, {"RAW", "OPENCV_PINHOLE_V1", "OPENCV_LENS_HOMOGRAPHY_V1"}, ""};
  s["ring_radii"] = {Kind::kNumbers, {{6.35, 15.9, 99, 107, 162, 170}, {6, 16, 96, 106, 159, 169}}, ""};
  s["miss_radius_mm"] = {Kind::kNumber, {300, 200, 170, 600}, ""};
  s["board_radius_mm"] = {Kind::kNumber, {225.5, 170, 300, 169}, ""};
  s["surround_enabled"] = {Kind::kBool, {true, false}, ""};
  s["report_folder"] = {Kind::kText, {"reports", "", "quick"}, ""};
  return s;
}

Scope seedKeys(const RenderedTruth& truth) {
  Scope s;
  s["calibrations"] = {Kind::kHomographies, {truth.calibrations}, ""};
  s["camera_models"] = {Kind::kObjects, {cameraModels(truth)}, "camera_model"};
  return s;
}

Scope cameraModelKeys(const RenderedTruth& truth) {
  Scope s;
  s["ok"] = {Kind::kBool, {true, false}, ""};
  // The width and height candidates include the two values swapped, 0 for width and 16385 for
  // height.
  s["breite"] = {Kind::kInteger, {truth.width, truth.height, 0}, ""};
  s["hoehe"] = {Kind::kInteger, {truth.height, truth.width, 16385}, ""};
  s["K"] = {Kind::kNumbers, std::vector<json>(truth.intrinsics.begin(), truth.intrinsics.end()), ""};
  s["dist"] = {Kind::kNumbers, {{0, 0, 0, 0, 0}, {0.1, -0.05, 0, 0, 0.01}, {0}}, ""};
  s["rvec"] = {Kind::kNumbers, std::vector<json>(truth.rotations.begin(), truth.rotations.end()), ""};
  s["tvec"] = {Kind::kNumbers, std::vector<json>(truth.translations.begin(), truth.translations.end()), ""};
  return s;
}

// Keys inside a saved calibration record, the scope named by the "calibration" request key.
Scope recordKeys(const RenderedTruth& truth) {
  Scope s;
  s["method"] = {Kind::kText, {"SAVED", "MANUAL_FOUR_POINTS", "BOARD_FIT_HOMOGRAPHY"}, ""};
  s["geometry_valid"] = {Kind::kBool, {true, false}, ""};
  s["accepted"] = {Kind::kBool, {true, false}, ""};
  s["board_to_image"] = {Kind::kHomography, std::vector<json>(truth.calibrations.begin(), truth.calibrations.end()),
                         ""};
  s["camera_model"] = {Kind::kObject, {cameraModels(truth)[0]}, "camera_model"};
  s["overlay"] = {Kind::kText, {"view.png"}, ""};
  return s;
}

// Two key lists for each command. The "stop" and "options" entries keep keys only in their second
// list.
std::map<std::string, CommandKeys> commandKeys() {
  return {
      {"start", {{"config"}, {}}},
      {"preview_start", {{"config"}, {}}},
      {"reset_begin", {{"empty_confirmed", "config"}, {}}},
      {"calibration_snapshot", {{"folder"}, {"seed"}}},
      {"quick_snapshot", {{"folder", "empty_confirmed"}, {}}},
      {"confirm_empty", {{"empty_confirmed", "folder"}, {}}},
      {"calibration_prepare_start", {{"config"}, {}}},
      {"calibrate", {{"camera"}, {"x", "y"}}},
      {"manual_calibration", {{"action", "camera"}, {"points", "reviewed"}}},
      {"calibration_view", {{"reference", "calibration", "output"}, {"camera_model"}}},
      {"calibration_edit_saved", {{"config", "folder"}, {}}},
      {"stop", {{}, {"preserve_confirmed_calibration"}}},
      {"surround", {{"enabled"}, {}}},
      {"options", {{}, {"settle_ms", "dart_3d", "auto_realign", "plant_mode", "adaptive_threshold"}}},
  };
}

// The name is written last, so it overrides any "command" member the caller passed in.
json command(const char* name, json members = json::object()) {
  members["command"] = name;
  return members;
}

// A single integer key, which is exactly what the harness's isSleep accepts as a pause rather than
// a request.
json pause(int ms) { return {{"fuzz_sleep_ms", ms}}; }

// Single requests, each as a host sends it in its place of the workflow.
std::vector<json> requests(const RenderedTruth& truth) {
  // start appears three times (twice plain, once with options) and poll three times, so picking
  // uniformly from the list favours them.
  const json start = startConfig(truth);
  const json tap = twentyTap(truth, 1);
  // A run's start and its polls come up three times as often as the rest.
  return {command("start", {{"config", start}}),
          command("start", {{"config", start}}),
          command("start", {{"config", configs(truth)[1]}}),
          command("preview_start", {{"config", cameraConfig(truth)}}),
          command("poll"),
          command("poll"),
          command("poll"),
          command("status"),
          command("media_frames"),
          command("restart"),
          command("options", {{"settle_ms", 100}, {"dart_3d", false}}),
          command("surround", {{"enabled", false}}),
          command("reset_begin", {{"empty_confirmed", true}, {"config", start}}),
          command("confirm_empty", {{"empty_confirmed", true}, {"folder", "empty"}}),
          command("quick_snapshot", {{"folder", "quick"}, {"empty_confirmed", true}}),
          command("calibration_snapshot", {{"folder", "cal"}}),
          command("calibration_snapshot", {{"folder", "cal"}, {"seed", {{"calibrations", truth.calibrations}}}}),
          command("calibrate", {{"camera", 0}}),
          command("calibrate", {{"camera", 1}, {"x", tap[0]}, {"y", tap[1]}}),
          command("manual_calibration", {{"action", "begin"}, {"camera", 2}}),
          command("manual_calibration", {{"action", "preview"}, {"points", manualPoints(truth)[2]}}),
          command("manual_calibration", {{"action", "commit"}, {"reviewed", true}}),
          command("manual_calibration", {{"action", "cancel"}}),
          command("calibration_result"),
          command("calibration_model_check"),
          command("calibration_edit_saved", {{"config", start}, {"folder", "saved"}}),
          command("calibration_view",
                  {{"reference", "reference-1.png"}, {"calibration", truth.calibrations[0]}, {"output", "view.png"}}),
          command("stop", {{"preserve_confirmed_calibration", true}})};
}

// For example, polls(5, 150) gives ten items, each pause followed by a poll, with 750 ms of sleep
// in all.
std::vector<json> polls(int count, int ms) {
  std::vector<json> items;
  for (int i = 0; i < count; ++i) {
    items.push_back(pause(ms));
    items.push_back(command("poll"));
  }
  return items;
}

// head is taken by value, so the caller's vector is left unchanged.
std::vector<json> joined(std::vector<json> head, const std::vector<json>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Whole inputs like the seeds: a run, a reset, the calibration workflow, a saved calibration.
std::vector<json> sequences(const RenderedTruth& truth) {
  // The sequences hold 14, 5, 8, 18, 6, 7 and 1 items, all within kMostItems. The fourth sends 13
  // requests with 750 ms of pauses.
  const json start = command("start", {{"config", startConfig(truth)}});
  const json options = command("start", {{"config", configs(truth)[1]}});
  const json preview = command("preview_start", {{"config", cameraConfig(truth)}});
  const json tap = twentyTap(truth, 1);
  const std::vector<json> calibrating = {
      command("calibration_snapshot", {{"folder", "cal"}}),
      command("calibrate", {{"camera", 0}}),
      command("calibrate", {{"camera", 1}, {"x", tap[0]}, {"y", tap[1]}}),
      command("manual_calibration", {{"action", "begin"}, {"camera", 2}}),
      command("manual_calibration", {{"action", "preview"}, {"points", manualPoints(truth)[2]}}),
      command("manual_calibration", {{"action", "commit"}, {"reviewed", true}}),
      command("calibration_result")};
  // A saved-calibration config: CAM_N references, a null camera model for every camera and the
  // lens-homography pipeline. Both calibration_prepare_start and start receive it.
  json saved = startConfig(truth);
  saved["references"] = {"CAM_1.png", "CAM_2.png", "CAM_3.png"};
  saved["camera_models"] = {nullptr, nullptr, nullptr};
  saved["lens_pipeline"] = "OPENCV_LENS_HOMOGRAPHY_V1";
  return {
      json(joined(joined({start}, polls(5, 150)),
                  {command("status"), command("surround", {{"enabled", false}}), command("media_frames")})),
      json({start, pause(500), command("quick_snapshot", {{"folder", "quick"}, {"empty_confirmed", true}}),
            command("poll"), command("stop", {{"preserve_confirmed_calibration", true}})}),
      json({start, pause(500), command("reset_begin", {{"empty_confirmed", true}, {"config", startConfig(truth)}}),
            pause(100), command("poll"), command("confirm_empty", {{"empty_confirmed", true}, {"folder", "empty"}}),
            pause(150), command("confirm_empty", {{"empty_confirmed", true}, {"folder", "empty"}})}),
      json(joined(joined({preview}, polls(5, 150)), calibrating)),
      json({command("calibration_edit_saved", {{"config", startConfig(truth)}, {"folder", ""}}),
            command("calibration_result"), command("calibration_prepare_start", {{"config", saved}}),
            command("start", {{"config", saved}}), pause(300), command("poll")}),
      json({options, pause(500), command("options", {{"settle_ms", 100}}), pause(150), command("poll"),
            command("restart"), command("poll")}),
      json({command(
          "calibration_view",
          {{"reference", "reference-3.png"}, {"calibration", truth.calibrations[2]}, {"output", "view.png"}})}),
  };
}

// renderedTruth() prepares the scratch folder on first use, so building this vocabulary renders
// the cameras' videos when no input has run yet.
Vocabulary runtimeVocabulary() {
  const RenderedTruth& truth = renderedTruth();
  Vocabulary v;
  v.commands = {"start",
                "preview_start",
                "restart",
                "reset_begin",
                "calibration_snapshot",
                "media_frames",
                "quick_snapshot",
                "confirm_empty",
                "calibration_prepare_start",
                "calibrate",
                "manual_calibration",
                "calibration_view",
                "calibration_edit_saved",
                "calibration_result",
                "calibration_model_check",
                "stop",
                "poll",
                "status",
                "surround",
                "options"};
  // The empty scope holds top-level request keys; the other scopes are reached through the scope
  // name stored in a key's entry.
  v.scopes[""] = requestKeys(truth);
  v.scopes["config"] = configKeys(truth);
  v.scopes["seed"] = seedKeys(truth);
  v.scopes["camera_model"] = cameraModelKeys(truth);
  v.scopes["record"] = recordKeys(truth);
  v.commandKeys = commandKeys();
  // These are the file and folder names that exist in the scratch folder or that requests name,
  // plus "" and "x", the name the harness gives to "." and "..".
  v.texts = {"cam-1.avi",
             "cam-2.avi",
             "cam-3.avi",
             "reference-1.png",
             "reference-2.png",
             "reference-3.png",
             "calibrations.json",
             "CAM_1.png",
             "cal",
             "reports",
             "",
             "x"};
  // All three rendered homographies, copied from truth.
  v.homographies.assign(truth.calibrations.begin(), truth.calibrations.end());
  // These single requests are what step() inserts at random positions.
  v.templates = requests(truth);
  return v;
}

// The members initialise in declaration order, and each one calls renderedTruth(), which prepares
// the folder only once.
struct Vocabularies {
  Vocabulary requests = runtimeVocabulary();
  std::vector<json> sequences = tarv::fuzz::sequences(renderedTruth());
  json start = command("start", {{"config", startConfig(renderedTruth())}});
};

// Built on the first mutator or cross-over call, then reused for every later input.
const Vocabularies& vocabularies() {
  static const Vocabularies v;
  return v;
}

// Weaker than the harness's isSleep, which also needs a single key holding an integer. An object
// that carries this key beside others counts as a pause here, yet the harness still sends it as a
// request.
bool isPause(const json& item) { return item.is_object() && item.contains("fuzz_sleep_ms"); }

// Edits of a sequence of requests; a request itself is changed by the JSON mutator.
class SequenceMutator {
 public:
  // Both are held by reference, so the JsonMutator and the Random must outlive this object. The
  // entry points below keep all three on the stack for one call.
  SequenceMutator(JsonMutator& requests, Random& random) : requests_(requests), random_(random) {}

  // A scalar, an object or an empty array becomes a one-item array; an object is kept as that
  // item, while anything else is replaced by a fresh request. This keeps n at 1 or more in step().
  // The first chance gives one step, a second gives two, otherwise there are three.
  void mutate(json& input) {
    if (!input.is_array() || input.empty()) input = json::array({input.is_object() ? input : requests_.freshRequest()});
    const int steps = chance(random_, 60) ? 1 : chance(random_, 60) ? 2 : 3;
    for (int i = 0; i < steps; ++i) step(input);
    while (input.size() > kMostItems) input.erase(input.begin() + static_cast<long>(below(random_, input.size())));
  }

  // Starts from one of the whole sequences, and a chance of 50 decides whether it is mutated once
  // before being returned.
  json fresh() {
    json input = pick(random_, vocabularies().sequences);
    if (chance(random_, 50)) mutate(input);
    return input;
  }

  // The child is the first `cut` items of the first input followed by the second input from `from`
  // on. For example, with 4 and 3 items, cut 2 and from 1 give first[0..1] and then second[1..2],
  // four items in all. Both cut points can reach the end, so the child may come out empty and then
  // gets a fresh request.
  json cross(const json& firstInput, const json& secondInput) {
    const json first = firstInput.is_array() ? firstInput : json::array({firstInput});
    const json second = secondInput.is_array() ? secondInput : json::array({secondInput});
    json child = json::array();
    const size_t cut = below(random_, first.size() + 1);
    const size_t from = below(random_, second.size() + 1);
    child.insert(child.end(), first.begin(), first.begin() + static_cast<long>(cut));
    child.insert(child.end(), second.begin() + static_cast<long>(from), second.end());
    if (child.empty()) child.push_back(requests_.freshRequest());
    while (child.size() > kMostItems) child.erase(child.end() - 1);
    return child;
  }

  // More than one item: one random item is dropped. A lone item, or an input that is not an array,
  // is handed to the JSON mutator's shrink, and its result is returned.
  bool shrink(json& input) {
    if (input.is_array() && input.size() > 1) {
      input.erase(input.begin() + static_cast<long>(below(random_, input.size())));
      return true;
    }
    return input.is_array() && input.size() == 1 ? requests_.shrink(input[0]) : requests_.shrink(input);
  }

 private:
  // n is at least 1 here, because mutate() never leaves the array empty, the erase branch needs n
  // > 1, and truncation keeps the first item; so `at` is always a valid index. The roll picks
  // among bands: 42 mutate a request, 10 insert a template, 6 erase, 6 duplicate, 6 swap, 8 insert
  // a pause, 8 change a pause, 4 truncate, and the rest begin with a run.
  void step(json& items) {
    const size_t n = items.size();
    const size_t at = below(random_, n);
    const long where = static_cast<long>(below(random_, n + 1));
    const int roll = static_cast<int>(random_() % 100);
    if (roll < 42) {
      mutateRequest(items);
    } else if (roll < 52) {
      items.insert(items.begin() + where, pick(random_, vocabularies().requests.templates));
    } else if (roll < 58 && n > 1) {
      items.erase(items.begin() + static_cast<long>(at));
    } else if (roll < 64) {
      const json copy = items[at];
      items.insert(items.begin() + where, copy);
    } else if (roll < 70) {
      // Both indices may be equal, and then nothing changes.
      std::swap(items[at], items[below(random_, n)]);
    } else if (roll < 78) {
      items.insert(items.begin() + where, pause(pick(random_, kPauses)));
    } else if (roll < 86) {
      mutatePause(items);
    } else if (roll < 90 && n > 1) {
      // The kept length is 1 + below(n - 1), so between 1 and n - 1. For example, n = 5 keeps 1 to
      // 4 items.
      items.erase(items.begin() + static_cast<long>(1 + below(random_, n - 1)), items.end());
    } else {
      // With n = 1, rolls 86 to 89 also land here, because the truncate band needs n > 1.
      beginWithRun(items);
    }
  }

  // A sequence that never starts a run gets a start before it: the calibration workflow and
  // the commands of a run then meet a runtime that is running.
  void beginWithRun(json& items) {
    // A sequence containing a start or a reset_begin is left unchanged. Pauses and other items
    // count as neither.
    for (const json& item : items) {
      const std::string name = textOf(item, "command");
      if (name == "start" || name == "reset_begin") return;
    }
    // Adds two items at the front, which is why mutate() trims to kMostItems afterwards.
    items.insert(items.begin(), {vocabularies().start, pause(pick(random_, kPauses))});
  }

  // Only non-pause items are candidates. When every item is a pause, a fresh request is appended
  // rather than a pause being changed.
  void mutateRequest(json& items) {
    std::vector<size_t> requests;
    for (size_t i = 0; i < items.size(); ++i) {
      if (!isPause(items[i])) requests.push_back(i);
    }
    if (requests.empty()) {
      items.push_back(requests_.freshRequest());
    } else {
      requests_.mutateOnce(items[pick(random_, requests)]);
    }
  }

  // A pause longer or shorter: the frames the cameras deliver before the next request.
  void mutatePause(json& items) {
    // Without any pause, one is inserted at a random position, the end included.
    std::vector<size_t> pauses;
    for (size_t i = 0; i < items.size(); ++i) {
      if (isPause(items[i])) pauses.push_back(i);
    }
    if (pauses.empty()) {
      items.insert(items.begin() + static_cast<long>(below(random_, items.size() + 1)), pause(pick(random_, kPauses)));
      return;
    }
    // A value that is not an integer counts as 0. Half the time the new value is drawn from
    // kPauses; otherwise it moves by 50 ms and is floored at 0, so 20 minus 50 gives 0.
    json& ms = items[pick(random_, pauses)]["fuzz_sleep_ms"];
    const int now = ms.is_number_integer() ? ms.get<int>() : 0;
    ms = chance(random_, 50) ? pick(random_, kPauses) : std::max(0, now + (chance(random_, 50) ? 50 : -50));
  }

  // Shared with the entry point that built this object; neither reference is owned.
  JsonMutator& requests_;
  Random& random_;
};

}  // namespace
}  // namespace tarv::fuzz

using tarv::fuzz::json;

// A new Random is seeded from libFuzzer's seed on each call, and the mutator objects live only for
// that call. mutateInput receives the sequence mutator's mutate, fresh and shrink as callbacks.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
  tarv::fuzz::Random random(seed);
  tarv::fuzz::JsonMutator requests(tarv::fuzz::vocabularies().requests, random);
  tarv::fuzz::SequenceMutator sequences(requests, random);
  return tarv::fuzz::mutateInput(
      data, size, maxSize, random,
      {[&sequences](json& input) { sequences.mutate(input); }, [&sequences] { return sequences.fresh(); },
       [&sequences](json& input) { return sequences.shrink(input); }});
}

// Built the same way as for mutation; crossInputs receives only the sequence cross of the two
// inputs.
extern "C" size_t LLVMFuzzerCustomCrossOver(const uint8_t* data1, size_t size1, const uint8_t* data2, size_t size2,
                                            uint8_t* out, size_t maxOutSize, unsigned int seed) {
  tarv::fuzz::Random random(seed);
  tarv::fuzz::JsonMutator requests(tarv::fuzz::vocabularies().requests, random);
  tarv::fuzz::SequenceMutator sequences(requests, random);
  return tarv::fuzz::crossInputs(
      data1, size1, data2, size2, out, maxOutSize,
      [&sequences](json& first, const json& second) { return sequences.cross(first, second); });
}
