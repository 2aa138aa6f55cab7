// Times each exported call of a fuzzing run: the slowest one so far goes into the counters and,
// with TARV_FUZZ_SLOW_DIR set, every input that held a call slower than TARV_FUZZ_SLOW_MS
// (1000 by default) milliseconds is kept there as slow-<ms>-<pid>-<n>.json. The folder is
// taken relative to the working folder the process starts in, so a harness that changes its
// working folder later keeps writing to the one the user named.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tarv::fuzz {

class CallWatch {
 public:
  CallWatch();

  // Runs call() and times it alone; request names it should it be the slowest.
  template <typename Call>
  const char* timed(const std::string& request, Call&& call) {
    const auto start = std::chrono::steady_clock::now();
    const char* reply = call();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    lastMs_ = took.count();
    note(lastMs_, request);
    return reply;
  }

  double lastMs() const { return lastMs_; }

  // Keeps the input if one of its calls was slow, and starts the next input.
  void finishInput(const uint8_t* data, size_t size);

  // "slowest call 12.3 ms: <its request>" (the request's first 200 characters).
  std::string slowest() const;

 private:
  void note(double ms, const std::string& request);

  std::string folder_;
  double thresholdMs_ = 1000.0;
  double slowestMs_ = 0.0;
  std::string slowestRequest_;
  double inputMs_ = 0.0;  // the slowest call of the current input
  double lastMs_ = 0.0;
  uint64_t saved_ = 0;
};

}  // namespace tarv::fuzz
