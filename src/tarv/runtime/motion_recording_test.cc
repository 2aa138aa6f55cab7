// The motion history on a machine that starves its thread: the transient review takes each
// sample for the board at the moment the sample is stamped with, so no sample may show an
// earlier moment than that.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "tarv/runtime/runtime.h"
#include "tarv/runtime/runtime_test_support.h"
#include "tarv/tarv.h"

namespace tarv {
namespace {

using json = nlohmann::json;

// An empty board for a second, then one dart (T20) that stays long past what the test watches,
// however slow the build (its going at the loop's end looks like a dart falling out).
const scene::RoundVideos& lateDartVideos() {
  static const scene::RoundVideos videos = [] {
    scene::RoundVideoScript script;
    script.empty_seconds = 1.0;
    script.dart_seconds = 8.0;
    script.takeout_seconds = 0.0;
    script.rounds.push_back({scene::demoScript().rounds[0][0]});
    return scene::writeRoundVideos(testing::scratchFolder("late-dart-videos"), script);
  }();
  return videos;
}

struct SampleCheck {
  int compared = 0;
  int earlier = 0;  // frames that show another board than the frame of their sequence number
};

// Each sample's frames against the capture's own reduced frames of the sequences it names, for
// the frames capture still holds. Frames of one still board differ only by the codec's noise;
// a dart there or not differs by far more, over more than a few pixels.
void checkSamples(Runtime& rt, SampleCheck& check) {
  std::lock_guard<std::mutex> lock(rt.history.mutex);
  for (const MotionSample& sample : rt.history.samples) {
    for (uint32_t i = 0; i < 3; ++i) {
      const cv::Mat& kept = sample.frames[i];
      cv::Mat own(kept.size(), CV_8UC3);
      if (tarv_capture_copy_reduced(i, sample.sequences[i], 2, own.data, own.total() * 3) != 1) continue;
      ++check.compared;
      cv::Mat difference;
      cv::absdiff(own, kept, difference);
      if (cv::countNonZero(difference.reshape(1) > 100) > 20) ++check.earlier;
    }
  }
}

// The history thread is starved from before the dart lands until the poll has entered it: it
// never sees the frame in which the dart appeared, and every later frame of its cameras is quiet.
TEST(MotionRecording, AStarvedHistoryThreadNeverStampsAnEarlierBoardWithALaterMoment) {
  void* handle = tarv_runtime_create();
  ASSERT_NE(handle, nullptr);
  Runtime& rt = *static_cast<Runtime*>(handle);
  const json started = json::parse(tarv_runtime_call(
      handle, json({{"command", "start"}, {"config", testing::startConfig(lateDartVideos())}}).dump().c_str()));
  ASSERT_EQ(started.value("status", ""), "CAPTURE_STARTED") << started.dump();
  ASSERT_EQ(testing::pollUntil(handle, "STARTUP_READY", 6.0)["result"].value("status", ""), "STARTUP_READY");

  rt.history.producerHeld = true;
  const json thrown = testing::pollUntil(handle, "DART_CANDIDATE", 8.0);
  rt.history.producerHeld = false;
  ASSERT_EQ(thrown["result"].value("status", ""), "DART_CANDIDATE") << thrown.dump().substr(0, 2000);

  SampleCheck check;
  json seen = json::array();  // every entry the host was shown
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < end) {
    const json reply = json::parse(tarv_runtime_call(handle, R"({"command":"poll"})"));
    if (reply.value("status", "") == "DETECTION") {
      for (const json& entry : reply["result"].value("entries", json::array())) seen.push_back(entry);
    }
    checkSamples(rt, check);
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  EXPECT_GT(check.compared, 0);
  EXPECT_EQ(check.earlier, 0) << "of " << check.compared << " frames compared";
  // What the host sees: the one dart, never a bounce-out of it.
  for (const json& entry : seen) {
    EXPECT_EQ(entry["field"].value("selected_field", ""), "T20") << entry.dump();
    EXPECT_EQ(entry.value("id", 0), 1) << entry.dump();
  }
  tarv_runtime_destroy(handle);
}

}  // namespace
}  // namespace tarv
