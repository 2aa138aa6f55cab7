/*
 * Holds the timing state behind CallWatch. The constructor reads the save folder and the threshold
 * from the environment. timed() passes each call's milliseconds to note(), which keeps both the
 * run's slowest call and the current input's slowest call. finishInput() must be called once after
 * each input: it saves the input when its slowest call passed the threshold, then resets the
 * per-input maximum.
 */
#include "call_watch.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tarv::fuzz {

namespace fs = std::filesystem;

CallWatch::CallWatch() {
  if (const char* folder = std::getenv("TARV_FUZZ_SLOW_DIR"); folder != nullptr && *folder != '\0') {
    std::error_code error;
    folder_ = fs::absolute(folder, error).string();
    fs::create_directories(folder_, error);
  }
  if (const char* ms = std::getenv("TARV_FUZZ_SLOW_MS"); ms != nullptr && *ms != '\0') {
    // strtod reads text that is not a number as 0, and then any input with a call over 0 ms is
    // kept.
    thresholdMs_ = std::strtod(ms, nullptr);
  }
}

void CallWatch::note(double ms, const std::string& request) {
  if (ms > inputMs_) inputMs_ = ms;
  if (ms <= slowestMs_) return;
  slowestMs_ = ms;
  slowestRequest_ = request.substr(0, 200);
}

void CallWatch::finishInput(const uint8_t* data, size_t size) {
  const double ms = inputMs_;
  inputMs_ = 0.0;
  if (folder_.empty() || !(ms > thresholdMs_)) return;
  const std::string name = "slow-" + std::to_string(std::lround(ms)) + "-" + std::to_string(getpid()) + "-" +
                           std::to_string(++saved_) + ".json";
  std::ofstream(fs::path(folder_) / name, std::ios::binary).write(reinterpret_cast<const char*>(data), size);
}

std::string CallWatch::slowest() const {
  char ms[32];
  std::snprintf(ms, sizeof ms, "%.1f", slowestMs_);
  return std::string("slowest call ") + ms + " ms: " + slowestRequest_;
}

}  // namespace tarv::fuzz
