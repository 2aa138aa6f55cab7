// Arming through the exported functions, with references rendered by the scene renderer.
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "host/host_protocol.h"
#include "scene/scene.h"
#include "tarv/board/board_layout.h"
#include "tarv/core/engine_values.h"
#include "tarv/engine/engine.h"
#include "tarv/tarv.h"

namespace tarv {
namespace {

using json = nlohmann::json;

// The renderer and the empty-board shot are shared by the whole suite and set once. Each test gets
// a fresh engine from tarv_create, which TearDown destroys.
class Arming : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    renderer_ = &scene::defaultRenderer();
    shot_ = &scene::defaultEmptyBoard();
  }
  void SetUp() override { engine_ = tarv_create(); }
  void TearDown() override { tarv_destroy(engine_); }

  // Each request goes through the C export as JSON text, and the reply text is parsed back.
  json call(const json& request) { return json::parse(tarv_call(engine_, request.dump().c_str())); }
  // Casts the opaque handle to Engine so tests can inspect and plant round state directly.
  Round& round() { return static_cast<Engine*>(engine_)->round; }

  static const scene::Renderer* renderer_;
  static const scene::SceneImages* shot_;
  void* engine_ = nullptr;
};
const scene::Renderer* Arming::renderer_ = nullptr;
const scene::SceneImages* Arming::shot_ = nullptr;

TEST_F(Arming, ArmsWithThreeReferencesAndFindsEachBoardNormal) {
  const json reply = call(host::armRequest(shot_->truth, shot_->frames));
  ASSERT_EQ(reply.value("status", ""), "READY") << reply.dump();
  EXPECT_EQ(reply["armed"], true);
  EXPECT_EQ(reply["state"]["data"]["event"], "Started");
  EXPECT_EQ(reply["executionBackend"], "CPP_WINDOWS_OPENCV_4.6");
  for (int i = 0; i < 3; ++i) {
    const json& geometry = reply["tip_geometry"][std::string("CAM_") + std::to_string(i + 1)];
    ASSERT_TRUE(geometry["active"].get<bool>());
    // The normal arrives in homogeneous form; dividing by w gives its pixel position. The
    // tolerance is 1% of its distance from (640, 360), the centre of a 1280x720 frame.
    const double w = geometry["image_normal"][2];
    const cv::Point2d found(geometry["image_normal"][0].get<double>() / w,
                            geometry["image_normal"][1].get<double>() / w);
    const cv::Point2d truth = shot_->truth.cameras[i].image_normal;
    // Estimated from the homography alone: within a small fraction of its distance.
    EXPECT_LT(cv::norm(found - truth), 0.01 * cv::norm(truth - cv::Point2d(640, 360))) << i;
  }
  EXPECT_TRUE(round().armed);
  EXPECT_NE(round().cameras[0].surroundMotion, nullptr);
}

// The host's frames are cloned, armed on, then blacked out. The engine's copy of camera 1's
// reference must still equal the original, and the requested mask, prefilled with 1s, must come
// back all zeros.
TEST_F(Arming, KeepsPrivateReferencesAfterTheHostReusesItsBuffers) {
  std::vector<cv::Mat> frames;
  for (const cv::Mat& f : shot_->frames) frames.push_back(f.clone());
  ASSERT_EQ(call(host::armRequest(shot_->truth, frames)).value("status", ""), "READY");
  for (cv::Mat& f : frames) f.setTo(cv::Scalar(0, 0, 0));

  const cv::Mat& expected = shot_->frames[1];
  std::vector<uint8_t> copy(expected.total() * 3);
  ASSERT_EQ(tarv_copy(engine_, 1, 0, copy.data(), copy.size()), 0);
  EXPECT_EQ(std::memcmp(copy.data(), expected.data, copy.size()), 0);
  std::vector<uint8_t> mask(expected.total(), 1);
  ASSERT_EQ(tarv_copy(engine_, 1, 2, mask.data(), mask.size()), 0);
  EXPECT_EQ(std::count(mask.begin(), mask.end(), 0), static_cast<long>(mask.size()));
}

TEST_F(Arming, RefusesBadConfigurations) {
  json request = host::armRequest(shot_->truth, shot_->frames);
  json twoFrames = request;
  twoFrames["images"].erase(2);
  twoFrames["calibrations"].erase(2);
  // Two images go to the two-camera engine, so the three-camera refusal is seen with four.
  json four = request;
  // Four images match neither the two-camera engine nor 3 or 6, so the count check refuses them.
  four["images"].push_back(four["images"][0]);
  EXPECT_EQ(call(four)["error"], "THREE_CAMERAS_REQUIRED");

  // Below the range, above it, and not a number.
  for (const json& radius : {json(169.9), json(301.0), json("wide")}) {
    json bad = request;
    bad["board_radius_mm"] = radius;
    EXPECT_EQ(call(bad)["error"], "INVALID_BOARD_RADIUS") << radius;
  }

  // A flat grey frame gives the feature guard nothing, so CAM_3 is refused and the round stays
  // unarmed.
  const cv::Mat flat(720, 1280, CV_8UC3, cv::Scalar(90, 90, 90));
  std::vector<cv::Mat> frames = shot_->frames;
  frames[2] = flat;
  EXPECT_EQ(call(host::armRequest(shot_->truth, frames))["error"],
            "CAMERA_REFERENCE_FEATURES_INSUFFICIENT: CAM_3");
  EXPECT_FALSE(round().armed);
}

// A calibration in which the camera cannot see the board is a host's mistake: refused at
// once, with the camera and the reason, whichever engine variant is armed, and never armed on.
TEST_F(Arming, RefusesCalibrationsInWhichTheCameraSeesNoBoard) {
  const json request = host::armRequest(shot_->truth, shot_->frames);
  // Worked: in [[1,0,640],[0,1,360],[0.01,0,1]] the scale is 640, so centre is 1/640 and spread is
  // 170·0.01/640 = 1.7/640; centre minus spread is negative, meaning behind the camera. In
  // [[1000,0,640],[0,1000,360],[0,0,1]] the 1280x720 frame covers 1.28 x 0.72 mm of the 170 mm
  // disc, far below a quarter. In [[1e9,0,640],...] the ring is 340 px tall but 3.4e11 px wide, so
  // the ratio falls below 0.04. In the last entry h22 is 0, putting the board centre on the
  // horizon.
  const std::pair<json, const char*> refused[] = {
      {json::parse("[[1,0,640],[0,-2779751220095932893,360],[0,0,1]]"), "BOARD_SQUASHED"},  // to a line
      {json::parse("[[1e9,0,640],[0,1,360],[0,0,1]]"), "BOARD_SQUASHED"},
      {json::parse("[[1e-6,0,640],[0,1e-6,360],[0,0,1]]"), "BOARD_SQUASHED"},  // to a point
      {json::parse("[[1,0,640],[0,1,360],[0.01,0,1]]"), "BOARD_BEHIND_CAMERA"},  // across the horizon
      {json::parse("[[1,0,640],[0,1,5000],[0,0,1]]"), "BOARD_OFF_IMAGE"},
      {json::parse("[[1000,0,640],[0,1000,360],[0,0,1]]"), "BOARD_OFF_IMAGE"},  // 1 mm of it fills the image
      {json::parse("[[1,0,640],[0,1,360,1],[0,0,1]]"), "MALFORMED"},
      {json::parse("[[1,0,640],[0,1],[0,0,1]]"), "MALFORMED"},
      {json::parse("[[1,0,640],[0,1,\"360\"],[0,0,1]]"), "MALFORMED"},
      {json::parse("[[1,0,0],[0,1,0],[0,0,0]]"), "MALFORMED"},  // singular
      // A true calibration with its last row broken (a fuzzer's): once 10 s of filling masks.
      {json::parse("[[0.0629,0.1088,154.78],[10.0259,0.3844,92.83],[-7.53e-10,0.000682,0.0]]"),
       "BOARD_BEHIND_CAMERA"},
  };
  // Each calibration goes into the second camera's slot of a three-camera request and of a
  // two-camera request; a single-camera request under "calibration" should name CAM_1.
  for (const auto& [calibration, reason] : refused) {
    json three = request;
    three["calibrations"][1] = calibration;
    EXPECT_EQ(call(three), json({{"error", "INVALID_DETECTION_SCALE: CAM_2"}, {"detail", reason}})) << calibration;
    EXPECT_FALSE(round().armed);

    json two = request;
    two["images"].erase(2);
    two["calibrations"].erase(2);
    two["calibrations"][1] = calibration;
    EXPECT_EQ(call(two).value("error", ""), "INVALID_DETECTION_SCALE: CAM_2") << calibration;
    json one = {{"command", "arm"}, {"images", {request["images"][0]}}, {"calibration", calibration}};
    EXPECT_EQ(call(one).value("error", ""), "INVALID_DETECTION_SCALE: CAM_1") << calibration;
  }
  // A number beyond a double's range never reaches a calibration: the request is refused whole.
  std::string infinite = request.dump();
  const std::string first = request["calibrations"][0][0].dump();
  // 1e999 overflows a double, so parsing the request fails whole. The valid request after it shows
  // the refusals left the engine able to arm.
  infinite.replace(infinite.find(first), first.size(), "1e999");
  EXPECT_EQ(json::parse(tarv_call(engine_, infinite.c_str())).value("error", ""), "INVALID_REQUEST");
  EXPECT_EQ(call(request).value("status", ""), "READY");
  // Frames of another size than the references: the code, not the message of the image work.
  std::vector<uint8_t> small(4 * 3 * 3, 0);
  const json image = {{"width", 4}, {"height", 3}, {"length", small.size()},
                      {"pointer", reinterpret_cast<uintptr_t>(small.data())}};
  EXPECT_EQ(call({{"command", "detect"}, {"images", {image, image, image}}, {"times", {1.0, 1.0, 1.0}}}),
            json({{"error", "CAMERA_RESOLUTION_CHANGED"}}));
}

TEST_F(Arming, RingRadiiThatAreNoListOfNumbersAreRefused) {
  json custom = host::armRequest(shot_->truth, shot_->frames);
  custom["ring_radii"] = {6.5, 16.5, 97.5, 107.5, 160.5, 170.5};
  ASSERT_EQ(call(custom).value("status", ""), "READY");
  // A string, an empty array, strings, a nested array and an object; none of them may change the
  // 6.5 stored by the first arm.
  const json malformed[] = {json("7,17,97,107,160,170"), json::array(),
                            json::array({"7", "17", "97", "107", "160", "170"}),
                            json::array({json::array({7, 17, 97, 107, 160, 170})}), json::object()};
  for (const json& value : malformed) {
    json request = host::armRequest(shot_->truth, shot_->frames);
    request["ring_radii"] = value;
    EXPECT_EQ(call(request).value("error", ""), "INVALID_RING_RADII") << value.dump();
    EXPECT_EQ(ringRadii()[0], 6.5) << value.dump();
  }
}

// After a custom arm sets radii 6.5 and 300, both a guard failure and a ring-radii refusal must
// leave them alone. A successful arm that names neither then restores the default rings and the
// 240 mm miss radius.
TEST_F(Arming, AFailedArmLeavesTheProcessWideValuesAlone) {
  json custom = host::armRequest(shot_->truth, shot_->frames);
  custom["ring_radii"] = {6.5, 16.5, 97.5, 107.5, 160.5, 170.5};
  custom["miss_radius_mm"] = 300.0;
  ASSERT_EQ(call(custom).value("status", ""), "READY");

  std::vector<cv::Mat> frames = shot_->frames;
  frames[1] = cv::Mat(720, 1280, CV_8UC3, cv::Scalar(90, 90, 90));
  json failing = host::armRequest(shot_->truth, frames);  // default radii asked for
  ASSERT_EQ(call(failing)["error"], "CAMERA_REFERENCE_FEATURES_INSUFFICIENT: CAM_2");
  failing["ring_radii"] = {1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
  ASSERT_EQ(call(failing)["error"], "INVALID_RING_RADII");
  EXPECT_EQ(ringRadii()[0], 6.5);
  EXPECT_EQ(missRadiusMm(), 300.0);

  ASSERT_EQ(call(host::armRequest(shot_->truth, shot_->frames)).value("status", ""), "READY");
  EXPECT_EQ(ringRadii(), BoardLayout::kDefaultRingRadii);
  EXPECT_EQ(missRadiusMm(), 240.0);
}

TEST_F(Arming, ReArmingStartsAFreshRound) {
  ASSERT_EQ(call(host::armRequest(shot_->truth, shot_->frames)).value("status", ""), "READY");
  // Planted values that a fresh Round must not inherit; surroundMotion is replaced by buildCamera,
  // so its time also returns to -1.
  round().lastCaptureTimes = {1e30, 1e30, 1e30};
  round().decisionWindowStart = 5.0;
  round().entries.push_back({{"id", 1}});
  round().roundNumber = 4;
  round().frameHistory.push_back(cv::Mat(2, 2, CV_8UC1));
  round().cameras[0].surroundMotion->time = 9.0;

  ASSERT_EQ(call(host::armRequest(shot_->truth, shot_->frames)).value("status", ""), "READY");
  EXPECT_EQ(round().lastCaptureTimes[0], -1.0);
  EXPECT_EQ(round().decisionWindowStart, -1.0);
  EXPECT_TRUE(round().entries.empty());
  EXPECT_EQ(round().roundNumber, 1);
  EXPECT_TRUE(round().frameHistory.empty());
  EXPECT_EQ(round().cameras[0].surroundMotion->time, -1.0);
}

}  // namespace
}  // namespace tarv
