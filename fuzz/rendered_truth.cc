/*
 * Turns a scene's ground truth into JSON values a request can carry. Each camera is taken in the
 * order of truth.cameras, so index i in every array of RenderedTruth is the same camera. The
 * board-to-image matrix becomes three rows and K becomes nine row-major numbers. R becomes its
 * Rodrigues vector, and t becomes three numbers; boardToImage maps a board point back through such
 * rows.
 */
#include "rendered_truth.h"

#include <opencv2/calib3d.hpp>

namespace tarv::fuzz {
namespace {

using json = nlohmann::json;

json rowsOf(const cv::Matx33d& m) {
  json rows = json::array();
  for (int r = 0; r < 3; ++r) rows.push_back({m(r, 0), m(r, 1), m(r, 2)});
  return rows;
}

json valuesOf(const cv::Matx33d& m) {
  json values = json::array();
  for (int i = 0; i < 9; ++i) values.push_back(m.val[i]);
  return values;
}

}  // namespace

json boardToImage(const json& rows, double x, double y) {
  const auto at = [&rows](int r, int c) { return rows[r][c].get<double>(); };
  // This is the homogeneous divide; a point where w is zero gives infinite pixel coordinates.
  const double w = at(2, 0) * x + at(2, 1) * y + at(2, 2);
  return {(at(0, 0) * x + at(0, 1) * y + at(0, 2)) / w, (at(1, 0) * x + at(1, 1) * y + at(1, 2)) / w};
}

RenderedTruth truthOf(const scene::GroundTruth& truth, cv::Size size) {
  RenderedTruth t;
  t.width = size.width;
  t.height = size.height;
  for (const scene::CameraTruth& camera : truth.cameras) {
    t.calibrations.push_back(rowsOf(camera.board_to_image));
    t.intrinsics.push_back(valuesOf(camera.K));
    cv::Vec3d rotation;
    cv::Rodrigues(camera.R, rotation);
    t.rotations.push_back({rotation[0], rotation[1], rotation[2]});
    t.translations.push_back({camera.t[0], camera.t[1], camera.t[2]});
  }
  return t;
}

}  // namespace tarv::fuzz
