// Feeds command sequences to tarv_runtime_call, a fresh runtime for every input, so that a
// finding reproduces from its input alone (as far as the cameras' timing allows). An input is
// one request or a JSON array of up to sixteen, sent in order and followed by "stop"; text
// that is not JSON is sent once as it is. {"fuzz_sleep_ms": n} lets the file cameras deliver
// frames between requests (at most 1 s in all for an input).
//
// Everything runs inside a scratch folder holding rendered file cameras (three 320x240 videos
// of one dart, their references and calibrations: cam-N.avi, reference-N.png,
// calibrations.json). Every string of a request is confined to that folder: a string with a
// path separator keeps only its last part, "." and ".." become "x" and digits alone (a camera
// index) get a letter before them, so no request reaches a real device or a file outside.
// What a request writes there is removed after the input, and the cameras' files are put back
// where one overwrote them. TARV_FUZZ_PRINT=1 prints each request, the time of its call and
// the start of its reply.
//
// Built twice: tarv_runtime_fuzzer mutates bytes, tarv_runtime_structured_fuzzer links the
// structure-aware mutator (tarv_runtime_mutator.cc) that keeps inputs sequences of requests.
// Every reply must be JSON, and an "error" must be one of the library's own (reply_check.h).
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "call_watch.h"
#include "last_words.h"
#include "library_errors.h"
#include "process_values.h"
#include "rendered_truth.h"
#include "reply_check.h"
#include "scene/round_video.h"
#include "tarv/tarv.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr size_t kMostRequests = 16;
constexpr int kLongestSleepMs = 1000;

struct Scratch {
  fs::path folder;
  fs::path pristine;                       // the cameras' files as written
  std::map<std::string, uintmax_t> sizes;  // name -> size of each such file
  tarv::fuzz::RenderedTruth truth;         // of the cameras in the videos
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

std::string confined(const std::string& text) {
  const size_t cut = text.find_last_of("/\\");
  std::string last = cut == std::string::npos ? text : text.substr(cut + 1);
  if (last == "." || last == ".." || (cut != std::string::npos && last.empty())) last = "x";
  // A device named by digits alone is a camera index.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string::npos) last = "d" + last;
  return last;
}

void confine(json& value) {
  if (value.is_string()) {
    value = confined(value.get<std::string>());
  } else if (value.is_structured()) {
    for (json& item : value) confine(item);
  }
}

// Removes what the input wrote and restores any camera file it replaced.
void tidy() {
  const Scratch& s = scratch();
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(s.folder, error)) {
    const std::string name = entry.path().filename().string();
    const auto kept = s.sizes.find(name);
    if (kept == s.sizes.end()) {
      fs::remove_all(entry.path(), error);
    } else if (!entry.is_regular_file(error) || entry.file_size(error) != kept->second) {
      fs::remove_all(entry.path(), error);
      fs::copy_file(s.pristine / name, entry.path(), error);
    }
  }
  for (const auto& [name, size] : s.sizes) {
    if (!fs::exists(s.folder / name, error)) fs::copy_file(s.pristine / name, s.folder / name, error);
  }
}

// Scratch folders of fuzzers that are gone (one that crashed leaves its folder behind).
void removeStaleScratch() {
  std::error_code error;
  const std::string prefix = "tarv-runtime-fuzz-";
  for (const fs::directory_entry& entry : fs::directory_iterator(fs::temp_directory_path(), error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) fs::remove_all(entry.path(), error);
  }
}

void prepare() {
  removeStaleScratch();
  Scratch& s = scratch();
  s.folder = fs::temp_directory_path() / ("tarv-runtime-fuzz-" + std::to_string(getpid()));
  s.pristine = s.folder.string() + "-pristine";
  fs::remove_all(s.folder);
  fs::remove_all(s.pristine);
  fs::create_directories(s.pristine);
  tarv::scene::RoundVideoScript script;
  script.size = {320, 240};
  script.empty_seconds = 1.0;
  script.dart_seconds = 1.5;
  script.rounds.push_back({tarv::scene::demoScript().rounds[0][0]});
  const tarv::scene::RoundVideos videos = tarv::scene::writeRoundVideos(s.pristine.string(), script);
  std::ofstream(s.pristine / "calibrations.json") << videos.calibrations.dump();
  s.truth = tarv::fuzz::truthOf(videos.truth, script.size);
  fs::copy(s.pristine, s.folder);
  for (const fs::directory_entry& entry : fs::directory_iterator(s.pristine)) {
    s.sizes[entry.path().filename().string()] = entry.file_size();
  }
  if (chdir(s.folder.c_str()) != 0) std::abort();
  std::atexit([] {
    std::error_code error;
    fs::remove_all(scratch().folder, error);
    fs::remove_all(scratch().pristine, error);
  });
}

// Prepared with the first input, not at start-up: a process that only oversees the fuzzing
// jobs (-jobs) keeps its own working folder, where their logs go.
void prepareOnce() {
  static const bool prepared = (prepare(), true);
  (void)prepared;
}

// How many inputs parsed and how many started a run (some reply "CAPTURE_STARTED"), with the
// slowest call so far; printed every 256 inputs, at a normal exit and before a finding ends
// the run.
tarv::fuzz::CallWatch watch;

struct Counts {
  Counts() { tarv::fuzz::setLastWords(&Counts::printLast); }
  static void printLast();
  uint64_t inputs = 0;
  uint64_t parsed = 0;
  uint64_t reachedStartedRun = 0;
  void print() const {
    std::fprintf(stderr, "%s: %llu inputs, %llu parsed, %llu reached a started run; %s\n",
                 program_invocation_short_name, static_cast<unsigned long long>(inputs),
                 static_cast<unsigned long long>(parsed), static_cast<unsigned long long>(reachedStartedRun),
                 watch.slowest().c_str());
  }
  ~Counts() {
    tarv::fuzz::setLastWords(nullptr);
    print();
  }
};
Counts counts;
void Counts::printLast() { counts.print(); }

bool isSleep(const json& request) {
  return request.is_object() && request.size() == 1 && request.contains("fuzz_sleep_ms") &&
         request["fuzz_sleep_ms"].is_number_integer();
}

// Sends one request, timed; true when it started a run.
bool send(void* runtime, const std::string& request) {
  const char* reply = watch.timed(request, [&] { return tarv_runtime_call(runtime, request.c_str()); });
  if (std::getenv("TARV_FUZZ_PRINT")) {
    std::fprintf(stderr, "%.60s -> (%.1f ms) %.300s\n", request.c_str(), watch.lastMs(), reply ? reply : "(null)");
  }
  const json parsed = tarv::fuzz::parsedReply(reply, request);
  tarv::fuzz::checkError(parsed, request, tarv::fuzz::isRuntimeErrorText);
  return parsed.is_object() && parsed.value("status", json()) == "CAPTURE_STARTED";
}

// The requests of an input in order, with their pauses; true when one started a run.
bool sendAll(void* runtime, json& input) {
  if (!input.is_array()) input = json::array({input});
  size_t sent = 0;
  int slept = 0;
  bool started = false;
  for (json& request : input) {
    if (isSleep(request)) {
      const int ms = std::clamp(request["fuzz_sleep_ms"].get<int>(), 0, kLongestSleepMs - slept);
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      slept += ms;
      continue;
    }
    if (sent++ == kMostRequests) break;
    confine(request);
    started = send(runtime, tarv::fuzz::dumped(request)) || started;
  }
  return started;
}

// A path libFuzzer was given, made absolute: it reads and writes by them while the harness
// works in its scratch folder. Flags keep their names; only those that name files change.
std::string absoluteArgument(const std::string& argument) {
  static const char* const kPathFlags[] = {"-artifact_prefix=", "-exact_artifact_path=", "-dict=",
                                           "-features_dir=", "-merge_control_file="};
  if (argument.empty()) return argument;
  if (argument[0] != '-') return fs::absolute(argument).string();
  for (const std::string flag : kPathFlags) {
    if (argument.rfind(flag, 0) == 0 && argument.size() > flag.size()) {
      return flag + fs::absolute(argument.substr(flag.size())).string();
    }
  }
  return argument;
}

}  // namespace

// Before libFuzzer reads its arguments: seed folders, the corpus and the findings stay where
// the user named them (by default findings go to the folder the run starts in), though every
// input runs in the scratch folder. The library looks for its landmark network beside the
// binary, by the program path the process was started with: that one becomes absolute too
// (libFuzzer keeps its own copy as given).
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<std::string> arguments;
  static std::vector<char*> pointers;
  static std::string program;
  bool prefixed = false;
  for (int i = 0; i < *argc; ++i) {
    const std::string argument = (*argv)[i];
    prefixed = prefixed || argument.rfind("-artifact_prefix=", 0) == 0;
    arguments.push_back(i == 0 ? argument : absoluteArgument(argument));
  }
  if (!prefixed) arguments.push_back("-artifact_prefix=" + (fs::current_path() / "").string());
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  std::error_code error;
  program = fs::canonical("/proc/self/exe", error).string();
  if (!error) (*argv)[0] = program.data();
  *argc = static_cast<int>(arguments.size());
  *argv = pointers.data();
  return 0;
}

const tarv::fuzz::RenderedTruth& tarv::fuzz::renderedTruth() {
  prepareOnce();
  return scratch().truth;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  prepareOnce();
  ++counts.inputs;
  tarv::fuzz::resetProcessValues();
  const std::string text(reinterpret_cast<const char*>(data), size);
  json input = json::parse(text, nullptr, false);
  void* runtime = tarv_runtime_create();
  if (runtime == nullptr) std::abort();
  bool started = false;
  if (input.is_discarded()) {
    // Not JSON: it cannot name a file, and the runtime must refuse it whole.
    send(runtime, text);
  } else {
    ++counts.parsed;
    started = sendAll(runtime, input);
  }
  send(runtime, R"({"command":"stop"})");
  tarv_runtime_destroy(runtime);
  tidy();
  if (started) ++counts.reachedStartedRun;
  watch.finishInput(data, size);
  if (counts.inputs % 256 == 0) counts.print();
  return 0;
}
