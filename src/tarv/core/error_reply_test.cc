/*
 * Tests errorReply and passedOnErrorReply by raising real failures (a JSON parse error, a JSON
 * type error, an OpenCV size mismatch) and plain runtime errors, then comparing whole reply
 * objects. The first test covers how the kind and message of a failure become a code. The second
 * covers the two ErrorStyle spellings of a code that names a camera, and the runtime's rewriting
 * of replies its engine produced.
 */
#include "tarv/core/error_reply.h"

#include <new>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

namespace tarv {
namespace {

// Defaults to the runtime style, so tests that give no style see a code split from its tail.
json replyFor(const std::exception& e, ErrorStyle style = ErrorStyle::kRuntime) { return errorReply(e, style); }

TEST(ErrorReply, EveryFailureBecomesACodeAHostCanSwitchOn) {
  EXPECT_EQ(replyFor(std::runtime_error("ENGINE_NOT_ARMED")), json({{"error", "ENGINE_NOT_ARMED"}}));
  EXPECT_EQ(replyFor(std::bad_alloc()), json({{"error", "OUT_OF_MEMORY"}}));

  try {
    (void)json::parse("{").get<int>();
  } catch (const json::exception& e) {
    const json r = replyFor(e);
    EXPECT_EQ(r["error"], "INVALID_REQUEST");
    EXPECT_NE(r["detail"].get<std::string>().find("parse_error"), std::string::npos);
  }
  try {
    (void)json("text").get<double>();
  } catch (const json::exception& e) {
    EXPECT_EQ(replyFor(e, ErrorStyle::kEngine)["error"], "INVALID_REQUEST");
  }
  try {
    // Adding matrices of different sizes makes OpenCV throw; its message starts with no code, so
    // it becomes INTERNAL_ERROR with the message as detail.
    cv::Mat a(2, 2, CV_8UC1), b(3, 3, CV_8UC1), c;
    cv::add(a, b, c);
  } catch (const cv::Exception& e) {
    const json r = replyFor(e);
    EXPECT_EQ(r["error"], "INTERNAL_ERROR");
    EXPECT_NE(r["detail"].get<std::string>().find("OpenCV"), std::string::npos);
  }
  EXPECT_EQ(replyFor(std::runtime_error("Projection at infinity")), json({{"error", "PROJECTION_AT_INFINITY"}}));
  EXPECT_EQ(replyFor(std::runtime_error("Camera resolution changed")),
            json({{"error", "CAMERA_RESOLUTION_CHANGED"}}));
  // Starts lower-case, so no code is read, and it is no user sentence either.
  EXPECT_EQ(replyFor(std::invalid_argument("invalid stoi argument")),
            json({{"error", "INTERNAL_ERROR"}, {"detail", "invalid stoi argument"}}));
  // The user's sentences are the library's own texts, shown as they are.
  EXPECT_EQ(replyFor(std::runtime_error("Bitte in das 20er-Feld klicken")),
            json({{"error", "Bitte in das 20er-Feld klicken"}}));
  // The ü is encoded in UTF-8 as bytes of 0x80 and above, which alone marks the text as a user
  // sentence.
  EXPECT_EQ(replyFor(std::runtime_error("Ungültiger Kalibrierpunkt"))["error"], "Ungültiger Kalibrierpunkt");
}

TEST(ErrorReply, TheEngineNamesItsCameraInTheCodeTheRuntimeBesideIt) {
  const CodedError coded("INVALID_DETECTION_SCALE: CAM_2", "BOARD_OFF_IMAGE");
  // Engine style keeps ": CAM_2" inside the code; runtime style moves the camera into the detail,
  // joined to the existing detail by ": ".
  EXPECT_EQ(replyFor(coded, ErrorStyle::kEngine),
            json({{"error", "INVALID_DETECTION_SCALE: CAM_2"}, {"detail", "BOARD_OFF_IMAGE"}}));
  EXPECT_EQ(replyFor(coded, ErrorStyle::kRuntime),
            json({{"error", "INVALID_DETECTION_SCALE"}, {"detail", "CAM_2: BOARD_OFF_IMAGE"}}));
  // With no detail given, the tail after the code, with its ": " stripped, becomes the detail.
  EXPECT_EQ(replyFor(std::runtime_error("SAVED_CALIBRATION_MISMATCH: ring_radii")),
            json({{"error", "SAVED_CALIBRATION_MISMATCH"}, {"detail", "ring_radii"}}));
  // A space also ends a code.
  EXPECT_EQ(replyFor(std::runtime_error("WAIT_FOR_THREE_QUIET_CAMERA_FRAMES spread_ms=40")),
            json({{"error", "WAIT_FOR_THREE_QUIET_CAMERA_FRAMES"}, {"detail", "spread_ms=40"}}));

  // What the runtime passes on from its engine is the runtime's code, never the engine's text.
  EXPECT_EQ(passedOnErrorReply({{"error", "CAMERA_REFERENCE_FEATURES_INSUFFICIENT: CAM_3"}}),
            json({{"error", "CAMERA_REFERENCE_FEATURES_INSUFFICIENT"}, {"detail", "CAM_3"}}));
  // A bare code is kept as it is, together with the detail it came with.
  EXPECT_EQ(passedOnErrorReply({{"error", "INVALID_REQUEST"}, {"detail", "[json.exception.type_error.302]"}}),
            json({{"error", "INVALID_REQUEST"}, {"detail", "[json.exception.type_error.302]"}}));
  // A non-string error is dumped to "5", which starts with a digit, so no code is read.
  EXPECT_EQ(passedOnErrorReply({{"error", 5}})["error"], "INTERNAL_ERROR");
}

}  // namespace
}  // namespace tarv
