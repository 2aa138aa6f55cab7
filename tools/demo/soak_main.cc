// tarv_soak: the runtime of the loaded library on three looping camera videos of one round, for
// as long as asked, polled by a host loop; each round is judged when its darts are taken out.
// Run it beside load to see what a busy home PC or a small board computer makes of a game.
//
//   tarv_soak [--minutes M] [--folder DIR] [--size WxH] [--fps N] [--poll-hz N] [--no-hand]
//           [path/to/libtarv.so]
//
// The videos (rendered once into DIR): 2 s of the empty board, S8, S20 and S12 landing 2 s
// apart, the third held 2 s, a hand taking them out (or, with --no-hand, the darts gone from one
// frame to the next), the empty board again. File cameras loop
// them, so the game goes on round after round. A round ends with the engine's "EMPTY_RESET"
// (the darts' takeout finished). In it, each true dart is entered with its true field (right),
// entered with another field or as a second entry (wrong), left to the player (the round asked
// for a review) or lost; an entry that matches no true dart is wrong too. A round that ends
// without a takeout the host sees (all its darts lost) shows as a gap of two rounds' time.
// DIR/soak.jsonl gets every engine result the polls returned, DIR/rounds.jsonl every judged round.
//
// Exit status: 0 when no dart was wrong or lost, 2 otherwise, 1 on an error reply, 3 when the
// library cannot be loaded.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/reply_reading.h"
#include "host/resident_memory.h"
#include "runtime_demo.h"
#include "scene/round_video.h"
#include "symbol_binding.h"
#include "tarv/tarv.h"

#ifndef TARV_DEMO_LIBRARY
#define TARV_DEMO_LIBRARY "libtarv.so"
#endif

namespace sc = tarv::scene;
namespace host = tarv::host;
using json = nlohmann::json;

namespace {

struct Options {
  double minutes = 30.0;
  std::string folder = "tarv_soak_run";
  cv::Size size{1280, 720};
  int fps = 30;
  double pollHz = 30.0;
  bool hand = true;
  std::string library = TARV_DEMO_LIBRARY;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--minutes" && hasValue) {
      o.minutes = std::atof(argv[++i]);
    } else if (arg == "--folder" && hasValue) {
      o.folder = argv[++i];
    } else if (arg == "--size" && hasValue) {
      int w = 0, h = 0;
      if (std::sscanf(argv[++i], "%dx%d", &w, &h) != 2 || w < 64 || h < 48) return false;
      o.size = {w, h};
    } else if (arg == "--fps" && hasValue) {
      o.fps = std::atoi(argv[++i]);
    } else if (arg == "--no-hand") {
      o.hand = false;
    } else if (arg == "--poll-hz" && hasValue) {
      o.pollHz = std::atof(argv[++i]);
    } else if (arg.rfind("--", 0) == 0) {
      return false;
    } else {
      o.library = arg;
    }
  }
  return o.minutes > 0.0 && o.fps >= 5 && o.fps <= 60 && o.pollHz >= 1.0 && o.pollHz <= 200.0;
}

sc::RoundVideoScript soakScript(const Options& o) {
  sc::RoundVideoScript s;
  s.size = o.size;
  s.fps = o.fps;
  s.empty_seconds = 2.0;
  s.dart_seconds = 2.0;
  s.takeout_seconds = o.hand ? 0.8 : 0.0;
  const auto& colours = sc::flightColours();
  s.rounds.push_back({{{-122.0, 40.0}, sc::frontDirection(12.0, 200.0), colours[0], 15.0},   // S8
                      {{4.0, -62.0}, sc::frontDirection(10.0, 80.0), colours[1], 40.0},      // S20
                      {{-74.0, -104.0}, sc::frontDirection(15.0, 320.0), colours[2], 5.0}});  // S12
  return s;
}

double residentMb() { return static_cast<double>(host::residentBytes()) / 1048576.0; }

// What the host keeps of an engine result for the log: enough to see what was decided on which
// frames, without the per-camera records.
json logged(const json& reply, double t) {
  const json result = reply.value("result", json::object());
  json entries = json::array();
  for (const json& e : result.value("entries", json::array())) {
    const auto point = host::entryPoint(e);
    entries.push_back({{"field", host::entryField(e)},
                       {"point", point ? json{point->x, point->y} : json()},
                       {"method", e.value("method", json())},
                       {"bouncer", e.value("bouncer", false)}});
  }
  json out = {{"t", t},
              {"status", result.value("status", "")},
              {"reason", result.value("reason", json())},
              {"entries", entries},
              {"capture_times", reply.value("capture_times", json())},
              {"sequences", reply.value("sequences", json())},
              {"frame_age_ms", reply.value("frame_age_ms", json())}};
  for (const char* key : {"state", "transient_review", "runtime_timing", "decision_window"}) {
    if (result.contains(key)) out[key] = result[key];
  }
  return out;
}

struct Tally {
  int rounds = 0, right = 0, wrong = 0, leftToPlayer = 0, lost = 0, reviewRounds = 0;
};

// Judges the entries a round ended with against its true darts.
json judgeRound(const std::vector<sc::DartTruth>& truths, const json& entries, bool review, Tally& tally) {
  std::vector<cv::Point2d> tips;
  for (const sc::DartTruth& d : truths) tips.push_back(d.tip_mm);
  std::vector<bool> matched(tips.size(), false);
  std::vector<std::string> verdicts(tips.size(), "");
  json out = {{"entries", json::array()}};
  for (const json& e : entries) {
    const std::string field = host::entryField(e);
    const auto point = host::entryPoint(e);
    const DemoMatch m = point ? matchTrueDart(tips, matched, *point) : DemoMatch{};
    const bool right = m.index >= 0 && !m.repeated && truths[static_cast<size_t>(m.index)].field == field;
    if (m.index >= 0 && !m.repeated) verdicts[static_cast<size_t>(m.index)] = right ? "right" : "wrong";
    if (!right) ++tally.wrong;
    out["entries"].push_back({{"field", field}, {"verdict", right ? "right" : m.index < 0 ? "no dart" : m.repeated ? "twice" : "wrong"}});
  }
  for (size_t i = 0; i < truths.size(); ++i) {
    if (verdicts[i] == "right") ++tally.right;
    if (!verdicts[i].empty()) continue;
    verdicts[i] = review ? "left to the player" : "lost";
    ++(review ? tally.leftToPlayer : tally.lost);
  }
  ++tally.rounds;
  tally.reviewRounds += review;
  out["darts"] = verdicts;
  out["review"] = review;
  return out;
}

// Rounds that fit into the gaps between judged rounds beyond the one each gap holds, the round's
// length being the median gap.
int unseenRounds(const std::vector<double>& ends) {
  std::vector<double> gaps;
  for (size_t i = 1; i < ends.size(); ++i) gaps.push_back(ends[i] - ends[i - 1]);
  if (gaps.size() < 2) return 0;
  std::vector<double> sorted = gaps;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
  const double period = sorted[sorted.size() / 2];
  int unseen = 0;
  for (double gap : gaps) unseen += std::max(0, static_cast<int>(std::lround(gap / period)) - 1);
  return unseen;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr, "usage: tarv_soak [--minutes M] [--folder DIR] [--size WxH] [--fps 5-60] [--poll-hz N] "
                         "[--no-hand] [path/to/libtarv.so]\n");
    return 1;
  }
  void* library = dlopen(o.library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "tarv_soak: cannot load %s: %s\n", o.library.c_str(), dlerror());
    return 3;
  }
  decltype(&tarv_runtime_create) create = nullptr;
  decltype(&tarv_runtime_destroy) destroy = nullptr;
  decltype(&tarv_runtime_call) call = nullptr;
  if (!bindSymbol(library, "tarv_runtime_create", create) || !bindSymbol(library, "tarv_runtime_destroy", destroy) ||
      !bindSymbol(library, "tarv_runtime_call", call)) {
    return 3;
  }
  std::filesystem::create_directories(o.folder);
  const sc::RoundVideoScript script = soakScript(o);
  const sc::RoundVideos videos = sc::writeRoundVideos(o.folder, script);
  for (const sc::DartTruth& d : videos.truth.darts) std::printf("true dart %s at (%.1f, %.1f) mm\n", d.field.c_str(), d.tip_mm.x, d.tip_mm.y);
  std::printf("one round every %.1f s; soaking %.1f minutes at %d fps, %dx%d, polled %.0f times a second\n",
              sc::videoSeconds(script), o.minutes, o.fps, o.size.width, o.size.height, o.pollHz);

  void* runtime = create();
  if (!runtime) return 1;
  const json config = {{"width", o.size.width},       {"height", o.size.height},
                       {"fps", o.fps},                {"devices", videos.videos},
                       {"references", videos.references}, {"calibrations", videos.calibrations},
                       {"report_folder", o.folder + "/reports"}};
  const json started = host::parseReply(call(runtime, json({{"command", "start"}, {"config", config}}).dump().c_str()));
  if (host::replyError(started)) {
    std::fprintf(stderr, "tarv_soak: start: %s\n", started.dump().c_str());
    destroy(runtime);
    return 1;
  }
  std::ofstream log(o.folder + "/soak.jsonl"), roundLog(o.folder + "/rounds.jsonl");
  Tally tally;
  std::vector<double> roundTimes{0.0};  // when each judged round ended, from the start
  json roundEntries = json::array();
  bool review = false, errors = false;
  const auto begin = std::chrono::steady_clock::now();
  const auto end = begin + std::chrono::milliseconds(static_cast<int64_t>(o.minutes * 60000.0));
  const auto period = std::chrono::microseconds(static_cast<int64_t>(1e6 / o.pollHz));
  auto nextPoll = begin, nextMemory = begin + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_until(nextPoll);
    nextPoll = std::max(nextPoll + period, std::chrono::steady_clock::now());
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const json reply = host::parseReply(call(runtime, "{\"command\":\"poll\"}"));
    if (const auto error = host::replyError(reply)) {
      std::fprintf(stderr, "tarv_soak: poll at %.1f s: %s\n", t, error->c_str());
      errors = true;
      break;
    }
    if (reply.value("status", "") != "DETECTION") continue;
    log << logged(reply, t).dump() << '\n';
    const json result = reply.value("result", json::object());
    const std::string status = result.value("status", "");
    if (status == "DECISION_REVIEW_REQUIRED") review = true;
    const auto entries = host::replyEntries(result);
    if (entries && entries->size() >= roundEntries.size() && !entries->empty()) roundEntries = *entries;
    if (status != "EMPTY_RESET") continue;
    // The empty board proved again soon after a takeout: no round in between.
    if (roundEntries.empty() && !review && t - roundTimes.back() < 0.5 * sc::videoSeconds(script)) continue;
    json judged = judgeRound(videos.truth.darts, roundEntries, review, tally);
    judged["t"] = t;
    roundLog << judged.dump() << std::endl;
    roundTimes.push_back(t);
    std::string names;
    for (const json& e : judged["entries"]) names += " " + e["field"].get<std::string>();
    std::printf("round %d at %.0f s:%s%s\n", tally.rounds, t, names.c_str(),
                judged["darts"] == json({"right", "right", "right"}) ? "" : ("  " + judged["darts"].dump()).c_str());
    std::fflush(stdout);
    roundEntries = json::array();
    review = false;
    if (std::chrono::steady_clock::now() >= nextMemory) {
      std::printf("resident %.0f MB after %.1f minutes\n", residentMb(), t / 60.0);
      nextMemory += std::chrono::minutes(1);
    }
  }
  call(runtime, "{\"command\":\"stop\"}");
  destroy(runtime);
  // A round whose darts were all lost, with no review, ends without a takeout the host can see:
  // it shows as a gap of two rounds' time between two judged ones.
  const int unseen = unseenRounds(roundTimes);
  tally.rounds += unseen;
  tally.lost += unseen * static_cast<int>(videos.truth.darts.size());
  if (unseen > 0) std::printf("%d rounds ended without a takeout the host saw: their darts count as lost\n", unseen);
  std::printf("%d rounds: %d darts right, %d left to the player (%d rounds asked for a review), %d wrong, %d lost; "
              "resident %.0f MB\n",
              tally.rounds, tally.right, tally.leftToPlayer, tally.reviewRounds, tally.wrong, tally.lost, residentMb());
  if (errors) return 1;
  return tally.wrong == 0 && tally.lost == 0 ? 0 : 2;
}
