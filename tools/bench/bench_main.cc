// tarv_bench: scores rendered throws with the library and prints one table of outcomes plus
// call times against an absdiff floor and the engine's resident memory.
//
//   tarv_bench [--sets clean,noise_blur,...] [--darts N] [--seed S] [--quick]
//              [--memory-calls N] [--calibration-boards N] [--verbose] [--trace]
//              [--rounds a,b,...] [--dump DIR] [--calibration-labels DIR]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "bench/bench_runner.h"
#include "bench/calibration_bench.h"
#include "bench/game_runner.h"
#include "bench/refusal_bench.h"
#include "bench/scenarios.h"
#include "bench/scoring.h"
#include "tarv/tarv.h"

namespace tb = tarv::bench;

namespace {

// Settings from the command line: parse fills it, applies the --quick caps and fills an empty set
// list with every scenario set before main reads it. A count of 0 for the memory, game or
// calibration runs skips that table.
struct Options {
  std::vector<std::string> sets;
  int darts = 0;  // 0: each set's default
  unsigned long long seed = 20240601;
  int memory_calls = 1000;
  int game_rounds = 10;
  int calibration_boards = 12;  // per condition
  bool quick = false;
  bool verbose = false;
  bool fewer_cameras = true;  // the clean set again with two cameras and with one, the noisy one with two
  bool trace = false;
  bool fewer_only = false;  // only the rows with fewer cameras
  // parse rejects any item that is not a positive number, since atoi gives 0 for text.
  std::vector<int> rounds;  // only these rounds of each set (1-based)
  std::string dump;         // folder for the chosen rounds' frames
  std::string calibration_labels;  // folder for the calibration boards and their labels
  // -1 arms no camera; parse turns the 1-based digit 1 to 3 into 0 to 2.
  int off_camera = -1;      // the rig's camera (0-based) armed with a shifted homography
  // The pixel shift for that camera when --off-px is not given.
  cv::Point2d off_px{11.0, 10.0};
  // Camera pairs (indices into the rig) for the two-camera rows; with any, every chosen set
  // gets a two-camera row per pair and a one-camera row.
  std::vector<std::vector<size_t>> pairs;
};

// Under --quick: the darts per set when --darts is not given, and the most memory calls whatever
// was asked.
constexpr int kQuickDarts = 6;
constexpr int kQuickMemoryCalls = 100;

// Prints the flags and then every known scenario set's name to stderr; main calls it when parse
// fails.
void usage() {
  std::fprintf(stderr,
               "usage: tarv_bench [--sets a,b,...] [--darts N] [--seed S] [--quick]\n"
               "                  [--memory-calls N] [--calibration-boards N] [--verbose]\n"
               "                  [--calibration-labels DIR] (the calibration boards and their labels, for\n"
               "                  landmark_real calibrate)\n"
               "                  [--no-fewer-cameras] [--fewer-cameras-only]\n"
               "                  [--pairs 12,13,23] (two-camera rows with these cameras of the rig, one\n"
               "                  row per pair and chosen set, plus a one-camera row per chosen set)\n"
               "                  [--rounds a,b,...] (only these rounds of each set; --verbose lists each dart,\n"
               "                  --trace every reply) [--dump DIR] (the sent frames of those rounds as PNG)\n"
               "                  [--off-camera N] [--off-px DX,DY] (camera N of the rig, 1-3, armed with its\n"
               "                  homography shifted by DX,DY pixels, 11,10 unless given; scenes render true)\n"
               "  sets:");
  for (const auto& set : tb::scenarioSets()) std::fprintf(stderr, " %s", set.name.c_str());
  std::fprintf(stderr, "\n");
}

// Splits on commas and drops empty items: "a,,b," gives {a, b} and an empty text gives none, so
// --sets with only commas falls back to every set.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream stream(text);
  std::string item;
  while (std::getline(stream, item, ',')) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

// Reads flags left to right. A later flag overrides an earlier one, except --rounds and --pairs,
// which append. Any unknown flag, missing value or malformed value returns false, and main then
// prints usage and exits with 2.
bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Consumes the next argument by advancing i, so the loop does not read it as a flag; nullptr
    // when the flag is the last argument.
    const auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--quick") {
      o.quick = true;
    } else if (arg == "--no-fewer-cameras") {
      o.fewer_cameras = false;
    } else if (arg == "--fewer-cameras-only") {
      o.fewer_only = true;
    } else if (arg == "--verbose") {
      o.verbose = true;
    } else if (arg == "--trace") {
      o.trace = true;
    } else if (arg == "--rounds") {
      const char* v = value();
      if (v == nullptr) return false;
      for (const std::string& item : splitList(v)) {
        // A non-numeric item becomes 0 through atoi and so is rejected below along with zero and
        // negatives.
        const int n = std::atoi(item.c_str());
        if (n <= 0) return false;
        o.rounds.push_back(n);
      }
    } else if (arg == "--pairs") {
      const char* v = value();
      if (v == nullptr) return false;
      for (const std::string& item : splitList(v)) {
        // Each pair is two different digits 1 to 3, the rig's cameras counted from 1, stored
        // 0-based in the order given: "13" becomes {0, 2} and "31" becomes {2, 0}.
        if (item.size() != 2 || item[0] < '1' || item[0] > '3' || item[1] < '1' || item[1] > '3' ||
            item[0] == item[1]) {
          return false;
        }
        o.pairs.push_back({static_cast<size_t>(item[0] - '1'), static_cast<size_t>(item[1] - '1')});
      }
    } else if (arg == "--off-camera") {
      const char* v = value();
      // Only a single digit 1 to 3 is accepted; "3" arms camera index 2.
      if (v == nullptr || std::strlen(v) != 1 || v[0] < '1' || v[0] > '3') return false;
      o.off_camera = v[0] - '1';
    } else if (arg == "--off-px") {
      const char* v = value();
      if (v == nullptr) return false;
      const std::vector<std::string> items = splitList(v);
      if (items.size() != 2) return false;
      char* end = nullptr;
      // strtod must consume each item whole: "11,10" gives {11, 10}, while "11px,10" stops at "p"
      // and is rejected.
      const double dx = std::strtod(items[0].c_str(), &end);
      if (*end != '\0') return false;
      const double dy = std::strtod(items[1].c_str(), &end);
      if (*end != '\0' || !std::isfinite(dx) || !std::isfinite(dy)) return false;
      o.off_px = {dx, dy};
    } else if (arg == "--dump") {
      const char* v = value();
      if (v == nullptr) return false;
      o.dump = v;
    } else if (arg == "--calibration-labels") {
      const char* v = value();
      if (v == nullptr) return false;
      o.calibration_labels = v;
    } else if (arg == "--sets") {
      const char* v = value();
      if (v == nullptr) return false;
      o.sets = splitList(v);
    } else if (arg == "--darts" || arg == "--seed" || arg == "--memory-calls" || arg == "--game-rounds" ||
               arg == "--calibration-boards") {
      const char* v = value();
      if (v == nullptr) return false;
      char* end = nullptr;
      const unsigned long long n = std::strtoull(v, &end, 10);
      // An empty value, trailing characters or a value over 1e9 are rejected, which keeps the
      // casts to int in range. A leading minus wraps to a huge value in strtoull and so fails the
      // bound too.
      if (*v == '\0' || *end != '\0' || n > 1000000000ULL) return false;
      if (arg == "--darts") o.darts = static_cast<int>(n);
      if (arg == "--seed") o.seed = n;
      if (arg == "--memory-calls") o.memory_calls = static_cast<int>(n);
      if (arg == "--game-rounds") o.game_rounds = static_cast<int>(n);
      if (arg == "--calibration-boards") o.calibration_boards = static_cast<int>(n);
    } else {
      return false;
    }
  }
  // An explicit --darts wins over the quick default, but the memory, game and calibration counts
  // are capped even when given: --memory-calls 500 becomes 100.
  if (o.quick) {
    if (o.darts == 0) o.darts = kQuickDarts;
    if (o.memory_calls > kQuickMemoryCalls) o.memory_calls = kQuickMemoryCalls;
    o.game_rounds = std::min(o.game_rounds, 2);
    o.calibration_boards = std::min(o.calibration_boards, 4);
  }
  // No --sets means every scenario set, in the order scenarioSets lists them.
  if (o.sets.empty()) {
    for (const auto& set : tb::scenarioSets()) o.sets.push_back(set.name);
  }
  // Each named set must exist; the unknown name is reported before usage is shown.
  for (const std::string& name : o.sets) {
    if (!tb::findScenarioSet(name)) {
      std::fprintf(stderr, "unknown set: %s\n", name.c_str());
      return false;
    }
  }
  return true;
}

// Formats a value with the given printf format, or "-" when it is NaN or infinite; the 32-byte
// buffer truncates longer output.
std::string number(double value, const char* format) {
  if (!std::isfinite(value)) return "-";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// One results row in the header's column order. The fallen column reads scored/fallen, such as
// "2/3", or "-" when nothing fell. The temporary string's c_str stays valid until the printf
// returns.
void printRow(const std::string& name, const tb::SetTally& t) {
  std::printf("%-18s %6d %9s %7d %10d %6d %6d %7d %8s %8s %8s %8d %7s\n", name.c_str(), t.darts,
              number(t.correctPercent(), "%.1f").c_str(), t.missed, t.unresolved, t.extra, t.wrong_field,
              t.error_replies, number(tb::median(t.tip_errors_mm), "%.2f").c_str(),
              number(tb::mean(t.tip_errors_mm), "%.3f").c_str(),
              number(tb::quantile(t.tip_errors_mm, 0.95), "%.2f").c_str(), t.rounds_waiting,
              t.fallen > 0 ? (std::to_string(t.fallen_scored) + "/" + std::to_string(t.fallen)).c_str() : "-");
}

// Deciding replies per decision path with their share of the set's darts: 3 of 12 darts prints
// 25.0%, and a set with no darts shows 0.0%.
void printPaths(const std::string& name, const tb::SetTally& t) {
  std::printf("%-18s", name.c_str());
  for (const auto& [path, n] : t.paths) {
    std::printf(" %s %d (%.1f%%)", path.c_str(), n, t.darts > 0 ? 100.0 * n / t.darts : 0.0);
  }
  std::printf("  foreign methods %d\n", t.foreign_methods);
}

// A timing row gives the image size, the absdiff floor and, for each call kind, the median call
// time, its ratio to the floor and the number of calls. A kind with no calls prints a padded dash,
// and a floor of 0 or less prints "-" for the ratio through the NaN given to number.
void printTiming(const std::string& name, const tb::SetRun& run) {
  const auto cell = [&run](tb::CallKind kind) {
    const auto it = run.tally.call_ms.find(kind);
    if (it == run.tally.call_ms.end() || it->second.empty()) return std::string("      -                ");
    const double ms = tb::median(it->second);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%7.2f %7s %5zu", ms,
                  number(run.floor_ms > 0.0 ? ms / run.floor_ms : NAN, "%.1fx").c_str(),
                  it->second.size());
    return std::string(buffer);
  };
  std::printf("%-18s %9s %8.3f  %s  %s  %s  %s\n", name.c_str(),
              (std::to_string(run.image_size.width) + "x" + std::to_string(run.image_size.height)).c_str(),
              run.floor_ms, cell(tb::CallKind::kUnchanged).c_str(), cell(tb::CallKind::kDeciding).c_str(),
              cell(tb::CallKind::kOther).c_str(), cell(tb::CallKind::kArm).c_str());
}

}  // namespace

// Exits with 2 on bad arguments and 3 when a std::exception escapes a run. It exits with 1 when a
// refused calibration failed to hold or any run logged error codes, and with 0 otherwise.
int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    usage();
    return 2;
  }
  try {
    // These bench-wide settings are made before any run, so the memory, scenario and game runs all
    // see them.
    tb::setRenderThreads(cv::getNumThreads());
    tb::setTrace(options.trace);
    tb::setOffCamera(options.off_camera, options.off_px);
    tb::setOnlyRounds(options.rounds);
    tb::setDumpFolder(options.dump);
    std::printf("tarv_bench  abi %s  seed %llu%s\n", tarv_abi_info(), options.seed,
                options.quick ? "  (quick)" : "");

    // First, while the process is fresh, so other sets' allocations do not blur it.
    std::vector<tb::MemoryRun> memory;
    if (options.memory_calls > 0) {
      // Two sets are measured for memory, each with the same call count and seed.
      for (const char* set : {"res_1920x1080", "clean"}) {
        memory.push_back(tb::measureMemory(set, options.memory_calls, options.seed));
      }
    }

    std::vector<std::pair<std::string, tb::SetRun>> runs;
    for (const std::string& name : options.sets) {
      // With --fewer-cameras-only no full-rig row runs, and the combined total below is then never
      // printed.
      if (options.fewer_only) break;
      const tb::ScenarioSet set = *tb::findScenarioSet(name);
      // --darts overrides each set's own default for every row.
      const int darts = options.darts > 0 ? options.darts : set.default_darts;
      std::fprintf(stderr, "running %s (%d darts)...\n", name.c_str(), darts);
      runs.emplace_back(name, tb::runScenarioSet(set, darts, options.seed));
      if (options.verbose) {
        std::printf("%s\n", runs.back().first.c_str());
        for (const std::string& line : runs.back().second.lines) std::printf("%s\n", line.c_str());
      }
    }
    // The one- and two-camera engines on the clean set: two cameras are the rig's first two,
    // one camera its most frontal; the noisy set again with two cameras.
    const auto chosen = [&options](const char* set) {
      return std::find(options.sets.begin(), options.sets.end(), set) != options.sets.end();
    };
    struct FewerRow {
      std::string set;
      int cameras;
      std::vector<size_t> pair;
    };
    std::vector<FewerRow> fewer;
    // Without --pairs the rows are fixed: clean with two cameras and with one, and noise_blur with
    // two. With --pairs, every chosen set gets one row per pair and one with a single camera.
    if (options.pairs.empty()) {
      fewer = {{"clean", 2, {}}, {"clean", 1, {}}, {"noise_blur", 2, {}}};
    } else {
      for (const std::string& setName : options.sets) {
        for (const std::vector<size_t>& pair : options.pairs) fewer.push_back({setName, 2, pair});
        fewer.push_back({setName, 1, {}});
      }
    }
    for (const FewerRow& row : fewer) {
      // Rows run only when the fewer-camera rows are on and their set was chosen, so the fixed
      // rows drop out when --sets leaves clean or noise_blur out.
      if (!options.fewer_cameras || !chosen(row.set.c_str())) continue;
      const tb::ScenarioSet set = *tb::findScenarioSet(row.set);
      const int darts = options.darts > 0 ? options.darts : set.default_darts;
      // Names read set_Ncam, plus the 1-based pair when one is given: set clean with pair {0, 2}
      // is clean_2cam_13.
      std::string name = row.set + "_" + std::to_string(row.cameras) + "cam";
      if (!row.pair.empty()) name += "_" + std::to_string(row.pair[0] + 1) + std::to_string(row.pair[1] + 1);
      std::fprintf(stderr, "running %s (%d darts)...\n", name.c_str(), darts);
      runs.emplace_back(name, tb::runScenarioSet(set, darts, options.seed, row.cameras, row.pair));
      if (options.verbose) {
        std::printf("%s\n", runs.back().first.c_str());
        for (const std::string& line : runs.back().second.lines) std::printf("%s\n", line.c_str());
      }
    }

    std::printf("\n%-18s %6s %9s %7s %10s %6s %6s %7s %8s %8s %8s %8s %7s\n", "set", "darts", "correct%", "missed",
                "unresolved", "extra", "wrong", "errors", "tip_med", "tip_mean", "tip_p95", "waiting", "fallen");
    tb::SetTally total;
    int totalParts = 0;
    // Only the full-rig rows named exactly clean and noise_blur join the total; the fewer-camera
    // rows carry a suffix and stay out.
    for (const auto& [name, run] : runs) {
      printRow(name, run.tally);
      if (name == "clean" || name == "noise_blur") {
        total.merge(run.tally);
        ++totalParts;
      }
    }
    // The combined row appears only when both of those sets ran.
    if (totalParts == 2) printRow("clean+noise_blur", total);
    std::printf("(correct: exactly one new entry with the true field; missed: no new entry; extra: "
                "entries beyond one per dart or on unchanged frames; wrong: one entry, wrong field; "
                "errors: error replies; tip error in mm over darts with one new entry; unresolved: no entry, "
                "the engine said it could not decide: the player types it in; waiting: rounds whose last "
                "reply still waits; fallen: fall-outs that scored a field / fall-outs)\n");

    std::printf("\ndecision paths: deciding replies per path (share of the set's darts); entries whose "
                "method the tip solver does not name\n");
    for (const auto& [name, run] : runs) printPaths(name, run.tally);

    std::printf("\ntiming: median tarv_call ms, ratio to the floor (median of 50 runs of cv::absdiff "
                "of the frames sent (three, or the row's cameras) against their references, one thread), "
                "calls\n");
    std::printf("%-18s %9s %8s  %-23s  %-23s  %-23s  %-23s\n", "set", "size", "floor_ms",
                "unchanged", "deciding", "other", "arm");
    for (const auto& [name, run] : runs) printTiming(name, run);

    // A game round count of 0 skips the game table.
    if (options.game_rounds > 0) {
      std::printf("\ngames on one armed engine (a hand takes the darts out, the board is proven empty, the "
                  "next round starts; bumped: before every round one camera moves 3 px more)\n");
      std::printf("%-18s %7s %10s %6s %9s %7s %6s %14s\n", "game", "rounds", "completed", "darts",
                  "correct%", "missed", "wrong", "false_entries");
      // Each game runs twice, first steady and then with a camera bumped before each round. The
      // false_entries column adds the game's own false entries to the tally's extra entries.
      for (const bool bumped : {false, true}) {
        std::fprintf(stderr, "running game %s...\n", bumped ? "bumped_camera" : "takeout_next_round");
        const tb::GameRun game = tb::runGame(bumped, options.game_rounds, options.seed);
        const tb::SetTally& t = game.tally;
        std::printf("%-18s %7d %10d %6d %9.1f %7d %6d %14d\n", bumped ? "bumped_camera" : "takeout_next_round",
                    game.rounds, game.rounds_completed, t.darts,
                    t.darts > 0 ? 100.0 * t.correct / t.darts : 0.0, t.missed, t.wrong_field,
                    game.false_entries + t.extra);
      }
    }

    // A board count of 0 skips calibration, which is given every OpenCV thread and the labels
    // folder, empty unless --calibration-labels was given.
    if (options.calibration_boards > 0) {
      std::fprintf(stderr, "running calibration...\n");
      const auto rows = tb::runCalibrationBench(options.calibration_boards, options.seed, cv::getNumThreads(),
                                                 options.calibration_labels);
      std::printf("\ncalibrate: one rendered camera per board, 960x720 and 1920x1080 in turn, 0 to 55 degrees off "
                  "the normal, a click on the 20; ring: the fitted 170 mm ring against the camera's own view of "
                  "it where the camera sees it, px of the full image (wrong: accepted with the ring over 2.5 px or "
                  "the bull over 1 px off)\n");
      std::printf("%-18s %7s %9s %6s %10s %13s %12s %12s %11s\n", "calibrate", "boards", "accepted", "wrong",
                  "within_1px", "ring_mean_px", "ring_max_px", "bull_max_px", "ms_per_fit");
      for (const tb::CalibrationRow& r : rows) {
        std::printf("%-18s %7d %9d %6d %10d %13.2f %12.2f %12.2f %11.1f\n", r.condition.c_str(), r.boards,
                    r.accepted, r.wrong_accepted, r.within_1px, r.ring_mean_px, r.ring_max_px, r.bull_max_px,
                    r.ms_per_fit);
      }
    }

    std::fprintf(stderr, "running refused calibrations...\n");
    // The refusal bench runs on every invocation and writes under the system temp folder.
    const std::vector<tb::RefusalRow> refusals =
        tb::runRefusalBench((std::filesystem::temp_directory_path() / "tarv_bench_refusals").string());
    std::printf("\nrefused calibrations: camera 2 of the default rig given a calibration in which it sees no "
                "board; the engine's \"arm\" and the runtime's \"start\", answer and ms (each must refuse within "
                "1000 ms)\n");
    std::printf("%-20s %-52s %8s  %-52s %8s\n", "calibration", "arm", "arm_ms", "start", "start_ms");
    for (const tb::RefusalRow& r : refusals) {
      std::printf("%-20s %-52s %8.2f  %-52s %8.2f\n", r.calibration.c_str(), r.arm_error.c_str(), r.arm_ms,
                  r.start_error.c_str(), r.start_ms);
    }
    // Every refusal must hold within 1000 ms; otherwise the run is marked and the exit code
    // becomes 1.
    const bool refusalsHeld = tb::refusalsHold(refusals, 1000.0);
    if (!refusalsHeld) std::printf("refused calibrations: NOT HELD\n");

    bool anyErrors = !refusalsHeld;
    // Each run with error codes prints them as "code xN" and forces exit code 1.
    for (const auto& [name, run] : runs) {
      if (run.tally.error_codes.empty()) continue;
      anyErrors = true;
      std::printf("errors in %s:", name.c_str());
      for (const auto& [code, n] : run.tally.error_codes) std::printf(" %s x%d", code.c_str(), n);
      std::printf("\n");
    }

    // The memory table is printed last, though it was measured first.
    if (!memory.empty()) {
      std::printf("\nmemory: resident size minus before tarv_create, MB (rounds re-armed each)\n");
      std::printf("%-18s %9s %10s %12s %12s %8s\n", "set", "size", "after_arm", "after_round1",
                  "after_calls", "calls");
      for (const tb::MemoryRun& m : memory) {
        std::printf("%-18s %9s %10.1f %12.1f %12.1f %8d%s\n", m.set.c_str(), m.size.c_str(), m.after_arm_mb,
                    m.after_first_round_mb, m.after_calls_mb, m.calls,
                    m.error_replies > 0 ? (" [" + std::to_string(m.error_replies) + " error replies]").c_str()
                                        : "");
      }
    }
    return anyErrors ? 1 : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarv_bench: %s\n", e.what());
    return 3;
  }
}
