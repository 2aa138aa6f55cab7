/*
 * Sends camera-2 calibrations that are nonsense to the engine's "arm" and the runtime's "start",
 * recording each reply and how long it took. runRefusalBench renders the default empty board,
 * writes its frames as the runtime's reference images, and builds a start config that reuses the
 * arm request's calibrations. For each Nonsense entry it swaps calibration 1 in both requests.
 * timed reduces a reply to one label. refusalsHold then checks that every row was refused in time.
 */
#include "bench/refusal_bench.h"

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "host/host_protocol.h"
#include "scene/scene.h"
#include "tarv/tarv.h"

namespace tarv::bench {
namespace {

using json = nlohmann::json;

struct Nonsense {
  const char* name;
  const char* matrix;
};

// Centred on the 1280x720 image, as a host's garbage usually is.
const Nonsense kNonsense[] = {
    {"squashed_to_a_line", "[[1,0,640],[0,-2779751220095932893,360],[0,0,1]]"},
    {"squashed_1e6", "[[1,0,640],[0,-1e6,360],[0,0,1]]"},
    {"stretched_1e9", "[[1e9,0,640],[0,1,360],[0,0,1]]"},
    {"squashed_to_a_point", "[[1e-6,0,640],[0,1e-6,360],[0,0,1]]"},
    {"across_the_horizon", "[[1,0,640],[0,1,360],[0.01,0,1]]"},
    {"behind_the_camera", "[[1,0,640],[0,1,360],[-0.02,0,1]]"},
    {"off_the_image", "[[1,0,640],[0,1,5000],[0,0,1]]"},
    {"magnified_1000", "[[1000,0,640],[0,1000,360],[0,0,1]]"},
    {"four_in_a_row", "[[1,0,640],[0,1,360,1],[0,0,1]]"},
    {"singular", "[[1,0,0],[0,1,0],[0,0,0]]"},
};

template <typename Call>
std::pair<std::string, double> timed(Call call) {
  const auto start = std::chrono::steady_clock::now();
  // Parsing without exceptions gives a discarded value for malformed text, which fails is_object
  // below, so a garbled reply becomes "NOT_JSON" instead of throwing.
  const json reply = json::parse(call(), nullptr, false);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!reply.is_object()) return {"NOT_JSON", ms};
  // A reply without "error" becomes "armed" when "armed" is true, else its "status" (the runtime's
  // "CAPTURE_STARTED", say), else "?".
  if (!reply.contains("error")) return {reply.value("armed", false) ? "armed" : reply.value("status", "?"), ms};
  std::string text = reply["error"].is_string() ? reply["error"].get<std::string>() : reply["error"].dump();
  if (reply.contains("detail")) text += " (" + reply["detail"].get<std::string>() + ")";
  return {text, ms};
}

}  // namespace

std::vector<RefusalRow> runRefusalBench(const std::string& folder) {
  const scene::SceneImages& shot = scene::defaultEmptyBoard();
  const json arm = host::armRequest(shot.truth, shot.frames);
  std::filesystem::create_directories(folder);
  json config = {{"width", shot.frames[0].cols}, {"height", shot.frames[0].rows}, {"fps", 30},
                 {"devices", {"refusal-1", "refusal-2", "refusal-3"}}, {"calibrations", arm["calibrations"]}};
  // Writes frames 0..2 as reference-1.png..reference-3.png, one per configured device.
  for (size_t i = 0; i < 3; ++i) {
    const std::string path = folder + "/reference-" + std::to_string(i + 1) + ".png";
    cv::imwrite(path, shot.frames[i]);
    config["references"].push_back(path);
  }

  std::vector<RefusalRow> rows;
  void* engine = tarv_create();
  void* runtime = tarv_runtime_create();
  for (const Nonsense& n : kNonsense) {
    RefusalRow row;
    row.calibration = n.name;
    json request = arm;
    // Index 1 is camera 2; the other two calibrations stay true.
    request["calibrations"][1] = json::parse(n.matrix);
    const std::string armText = request.dump();
    std::tie(row.arm_error, row.arm_ms) = timed([&] { return tarv_call(engine, armText.c_str()); });
    json start = {{"command", "start"}, {"config", config}};
    start["config"]["calibrations"][1] = json::parse(n.matrix);
    const std::string startText = start.dump();
    std::tie(row.start_error, row.start_ms) = timed([&] { return tarv_runtime_call(runtime, startText.c_str()); });
    // Stops whatever this start began before the next row's start.
    tarv_runtime_call(runtime, R"({"command":"stop"})");
    rows.push_back(row);
  }
  tarv_runtime_destroy(runtime);
  tarv_destroy(engine);
  return rows;
}

bool refusalsHold(const std::vector<RefusalRow>& rows, double limitMs) {
  for (const RefusalRow& r : rows) {
    // "NOT_JSON" counts as not refused, so a garbled answer fails the bench like a success does.
    const auto refused = [](const std::string& e) { return e != "armed" && e != "CAPTURE_STARTED" && e != "NOT_JSON"; };
    // Written as !(ms <= limit) so that a NaN time also fails.
    if (!refused(r.arm_error) || !refused(r.start_error) || !(r.arm_ms <= limitMs) || !(r.start_ms <= limitMs)) {
      return false;
    }
  }
  // No rows at all also pass.
  return true;
}

}  // namespace tarv::bench
