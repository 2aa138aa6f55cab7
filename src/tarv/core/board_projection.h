// Where the board lies in a camera image.
#pragma once

#include <string>

#include <opencv2/core.hpp>

#include "tarv/core/board_geometry.h"

namespace tarv {

// Vertical extent in pixels of the 170 mm board circle (360 samples) through the homography;
// fails with "Projection at infinity" like applyHomography.
double projectedBoardHeight(const Homography& boardToImage);

// Why a board-to-image homography cannot be a camera's view of the board in an image of the
// size, or "" when it can be: "BOARD_BEHIND_CAMERA" (part of the double ring lies behind the
// camera or on its horizon), "BOARD_SQUASHED" (the ring's image is nearly a line or a point)
// or "BOARD_OFF_IMAGE" (the image holds less than a quarter of the board's face). Takes a few
// hundred microseconds whatever the numbers, so a host's nonsense is refused before any image
// work sized by it.
std::string boardViewFault(const Homography& boardToImage, cv::Size imageSize);

// The calibration an arm request holds for a camera, checked as a host's input must be: a
// value that is no calibration (calibrationFromJson) or no view of the board in the camera's
// image (boardViewFault) fails with "INVALID_DETECTION_SCALE: " and the camera's id, the
// engine's code for a camera whose calibration gives it no board to measure, with the reason
// ("MALFORMED" or the fault) as its detail.
Homography armCalibration(const json& value, cv::Size imageSize, const std::string& cameraId);

}  // namespace tarv
