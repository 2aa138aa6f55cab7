/*
 * Keeps a bounded, time-ordered deque of three-frame samples under one mutex, fed by a background
 * thread that polls a producer roughly every 8 ms. pushMotionSample checks each sample against the
 * newest one, shrinks wide frames, and evicts the oldest samples until the count, byte and
 * time-span limits hold. clearMotionHistory increments a generation counter, so a sample produced
 * before a clear is dropped. The worker holds a reference to the history, so stopMotionHistory
 * must finish before the history goes away.
 */
#include "tarv/runtime/motion_history.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

#include <opencv2/imgproc.hpp>

#include "tarv/core/thread_name.h"

namespace tarv {

namespace {

constexpr size_t kMaxSamples = 96;
constexpr double kMaxSpanSeconds = 1.25;

void runMotionHistory(MotionHistory& history, const MotionProducer& producer) {
  setThreadName("tarv-bewegungsverlauf");
  for (;;) {
    // The generation is read before the producer runs unlocked. A clear during that call changes
    // it, so the finished sample is discarded.
    uint64_t generation = 0;
    {
      std::lock_guard<std::mutex> lock(history.mutex);
      if (history.stop) return;
      generation = history.generation;
    }
    try {
      MotionSample sample;
      if (!history.producerHeld.load() && producer(sample)) {
        std::lock_guard<std::mutex> lock(history.mutex);
        if (!history.stop && history.generation == generation) {
          pushMotionSample(history, std::move(sample));
        }
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(history.mutex);
      ++history.producerErrors;
    }
    std::unique_lock<std::mutex> lock(history.mutex);
    // Sleeps up to 8 ms but wakes at once when stop is set and notified.
    history.wake.wait_for(lock, std::chrono::milliseconds(8), [&] { return history.stop; });
    if (history.stop) return;
  }
}

}  // namespace

double sampleStart(const MotionSample& s) {
  return std::min({s.captureTimes[0], s.captureTimes[1], s.captureTimes[2]});
}

double sampleEnd(const MotionSample& s) {
  return std::max({s.captureTimes[0], s.captureTimes[1], s.captureTimes[2]});
}

std::thread startPlainThread(std::function<void()> body) { return std::thread(std::move(body)); }

void startMotionHistory(MotionHistory& history, MotionProducer producer,
                        const ThreadStarter& starter) {
  // Any earlier worker is stopped and joined first, so stop can then be cleared without reviving
  // it.
  stopMotionHistory(history);
  {
    std::lock_guard<std::mutex> lock(history.mutex);
    history.stop = false;
    history.producerErrors = 0;
  }
  history.thread = starter([&history, p = std::move(producer)] { runMotionHistory(history, p); });
}

void stopMotionHistory(MotionHistory& history) noexcept {
  {
    std::lock_guard<std::mutex> lock(history.mutex);
    history.stop = true;
  }
  history.wake.notify_all();
  // Joining from the worker itself would throw, which this noexcept function would turn into
  // termination.
  if (history.thread.joinable() && history.thread.get_id() != std::this_thread::get_id()) {
    history.thread.join();
  }
}

bool pushMotionSample(MotionHistory& history, MotionSample sample) {
  // The negated test also rejects a NaN spread. With times 1.00, 1.02 and 1.05, the spread is
  // 0.05.
  if (!(sampleEnd(sample) - sampleStart(sample) <= history.spreadLimit)) return false;
  const MotionSample* newest = history.samples.empty() ? nullptr : &history.samples.back();
  for (size_t i = 0; i < 3; ++i) {
    if (!std::isfinite(sample.captureTimes[i]) || sample.sequences[i] < 0) return false;
    cv::Mat& frame = sample.frames[i];
    if (frame.empty() || frame.type() != CV_8UC3) return false;
    // Equal times or sequences fail, so a repeated frame from any camera rejects the whole sample.
    if (newest && !(sample.captureTimes[i] > newest->captureTimes[i] &&
                    sample.sequences[i] > newest->sequences[i])) {
      return false;
    }
    // A copy keeps the stored frame from sharing the producer's buffer. A 1280x720 frame becomes
    // 640x360.
    if (frame.cols <= 640) {
      frame = frame.clone();
    } else {
      cv::Mat reduced;
      cv::resize(frame, reduced,
                 cv::Size(640, static_cast<int>(std::lround(frame.rows * 640.0 / frame.cols))), 0, 0,
                 cv::INTER_AREA);
      frame = reduced;
    }
  }
  const uint64_t bytes = motionSampleBytes(sample);
  // A sample larger than the whole cap is refused rather than evicting everything else.
  if (bytes > history.byteCap) return false;
  history.bytes += bytes;
  history.samples.push_back(std::move(sample));
  // The newest sample always stays, even if it alone exceeds the span.
  while (history.samples.size() > 1 &&
         (history.samples.size() > kMaxSamples || history.bytes > history.byteCap ||
          sampleEnd(history.samples.back()) - sampleStart(history.samples.front()) > kMaxSpanSeconds)) {
    history.bytes -= motionSampleBytes(history.samples.front());
    history.samples.pop_front();
  }
  return true;
}

bool pushMotionSampleLocked(MotionHistory& history, MotionSample sample) {
  std::lock_guard<std::mutex> lock(history.mutex);
  return pushMotionSample(history, std::move(sample));
}

void clearMotionHistory(MotionHistory& history) {
  std::lock_guard<std::mutex> lock(history.mutex);
  ++history.generation;
  history.samples.clear();
  history.bytes = 0;
}

void setMotionHistoryInterval(MotionHistory& history, double seconds) {
  std::lock_guard<std::mutex> lock(history.mutex);
  history.spreadLimit = seconds;
}

nlohmann::json motionHistoryStats(MotionHistory& history) {
  std::lock_guard<std::mutex> lock(history.mutex);
  return {{"samples", history.samples.size()},
          {"bytes", history.bytes},
          {"producer_errors", history.producerErrors}};
}

std::vector<MotionSample> queryMotionHistory(MotionHistory& history, double anchor, double floor,
                                             double cutOff) {
  std::vector<MotionSample> out;
  std::lock_guard<std::mutex> lock(history.mutex);
  const auto& samples = history.samples;
  // k ends at the last sample ending at or before anchor. With ends 1.0, 1.1 and 1.2 and anchor
  // 1.15, k is 1.
  size_t k = samples.size();
  for (size_t i = 0; i < samples.size(); ++i) {
    if (sampleEnd(samples[i]) <= anchor) k = i;
  }
  if (k == samples.size()) return out;
  for (size_t j = k; j < samples.size(); ++j) {
    // One sample from k onward starting at or before floor empties the entire result.
    if (sampleStart(samples[j]) <= floor) return {};
    if (sampleEnd(samples[j]) <= cutOff) out.push_back(samples[j]);
  }
  return out;
}

}  // namespace tarv
