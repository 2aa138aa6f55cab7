// The one edge judgement that grades every candidate camera of the board fit road: the camera
// refined on the image's own ring and wire edges (refineCameraByEdges, as the landmark road's),
// the wires holding a camera seen low, and the landmark network's crossings gainsaying a camera
// that places too few of them.
#pragma once

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "tarv/autocal/camera_estimate.h"
#include "tarv/autocal/landmark_detection.h"

namespace tarv {

struct CameraJudgement {
  // The camera the edges refined where they hold it; refused, the start, or the refinement
  // where the image explains that one clearly better (explainedShare).
  CameraEstimate camera;
  bool confirmed = false;  // the edges confirm it and the crossings do not gainsay it
  double rmsPx = 99.0;     // the edges' rms about the refined camera
};

// grey: 8-bit single channel. report receives the edges' statistics ("edges",
// "edges_confirm", "wires_hold", and "wires_beside" or "crossings_matched" where they decided).
CameraJudgement judgeCameraOnEdges(const cv::Mat& grey, const CameraEstimate& start, const LandmarkSolution& landmark,
                                   nlohmann::json& report);

// How much of the image a camera explains, one measure for every candidate however it was
// found: of its ring and wire edge points in view and the network's crossings, the share whose
// edge is found within kStartAgreePx of where the camera puts it or that it places. Where no
// candidate is accepted, the camera the image explains best is the one a user sees and edits.
double explainedShare(const cv::Mat& grey, const CameraEstimate& camera, const LandmarkSolution& landmark);
// How much more of the image another camera must explain to replace the one that would stand:
// on the public frames, cameras within a pixel or two of each other differ by up to 0.03 either
// way (the real boards' edges scatter that much about every camera), while cameras several
// pixels apart differ by 0.07 and more (0.13 on a light-ring webcam, its fit against its
// landmark camera).
constexpr double kExplainedMargin = 0.05;
// b explains the image clearly better than a.
inline bool explainsBetter(double b, double a) { return b > a + kExplainedMargin; }

}  // namespace tarv
