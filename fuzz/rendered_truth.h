// The true geometry of the cameras a harness renders, for mutators that put a correct
// calibration back where a request lost it. Each harness defines renderedTruth() for its rig.
#pragma once

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "scene/scene.h"

namespace tarv::fuzz {

struct RenderedTruth {
  int width = 0;
  int height = 0;
  nlohmann::json calibrations = nlohmann::json::array();  // per camera, board-to-image 3x3 rows
  nlohmann::json intrinsics = nlohmann::json::array();    // per camera, K as nine numbers
  nlohmann::json rotations = nlohmann::json::array();     // per camera, Rodrigues vector of R
  nlohmann::json translations = nlohmann::json::array();  // per camera, t in millimetres
};

const RenderedTruth& renderedTruth();

RenderedTruth truthOf(const scene::GroundTruth& truth, cv::Size size);

// A board point in millimetres (y up towards the 20 is negative) in a camera's pixels, through
// its board-to-image rows.
nlohmann::json boardToImage(const nlohmann::json& rows, double x, double y);

}  // namespace tarv::fuzz
