#include "tarv/core/board_projection.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "tarv/core/engine_values.h"
#include "tarv/core/error_reply.h"

namespace tarv {

namespace {

constexpr double kDoubleRingMm = 170.0;
constexpr int kOutlinePoints = 360;
// The nearest point of the ring may be this much closer to the camera than the farthest
// (a camera just beyond the rim); beyond, the ring reaches the camera's horizon.
constexpr double kMinDepthRatio = 1e-3;
// The ring seen about 2.3 degrees above the board, or 4 pixels across, is no view to score
// from; real rigs sit well above 5 degrees.
constexpr double kMinAxisRatio = 0.04;
constexpr double kMinRingPixels = 4.0;
constexpr double kMinVisibleShare = 0.25;

double polygonArea(const std::vector<cv::Point2d>& polygon) {
  double twice = 0.0;
  for (std::size_t i = 0; i < polygon.size(); ++i) twice += polygon[i].cross(polygon[(i + 1) % polygon.size()]);
  return std::abs(twice) / 2.0;
}

// Smallest and largest width of a convex polygon over the directions of its edges.
std::pair<double, double> widths(const std::vector<cv::Point2d>& polygon) {
  double narrowest = std::numeric_limits<double>::infinity(), widest = 0.0;
  for (std::size_t i = 0; i < polygon.size(); ++i) {
    const cv::Point2d edge = polygon[(i + 1) % polygon.size()] - polygon[i];
    const double length = std::hypot(edge.x, edge.y);
    if (!(length > 0.0)) continue;
    const cv::Point2d normal(-edge.y / length, edge.x / length);
    double low = std::numeric_limits<double>::infinity(), high = -low;
    for (const cv::Point2d& p : polygon) {
      low = std::min(low, normal.dot(p));
      high = std::max(high, normal.dot(p));
    }
    narrowest = std::min(narrowest, high - low);
    widest = std::max(widest, high - low);
  }
  return {narrowest, widest};
}

cv::Point2d mapped(const cv::Matx33d& h, cv::Point2d p) {
  const cv::Vec3d q = h * cv::Vec3d(p.x, p.y, 1.0);
  return {q[0] / q[2], q[1] / q[2]};
}

}  // namespace

double projectedBoardHeight(const Homography& boardToImage) {
  double top = std::numeric_limits<double>::infinity();
  double bottom = -std::numeric_limits<double>::infinity();
  for (const Point2& p : circlePoints(170.0, 360)) {
    const double y = applyHomography(boardToImage, p).y;
    top = std::min(top, y);
    bottom = std::max(bottom, y);
  }
  return bottom - top;
}

std::string boardViewFault(const Homography& boardToImage, cv::Size imageSize) {
  // Only the entries' ratios mean anything; scaled to at most 1 no product overflows.
  double largest = 0.0;
  for (double v : boardToImage) largest = std::max(largest, std::abs(v));
  if (!std::isfinite(largest) || !(largest > 0.0)) return "BOARD_BEHIND_CAMERA";
  cv::Matx33d h(boardToImage.data());
  h *= 1.0 / largest;

  // w is affine on the board: over the ring's disc it spans w(0) ± R·|grad w|.
  const double centre = std::abs(h(2, 2));
  const double spread = kDoubleRingMm * std::hypot(h(2, 0), h(2, 1));
  if (!(centre - spread > kMinDepthRatio * (centre + spread))) return "BOARD_BEHIND_CAMERA";

  std::vector<cv::Point2d> ring;
  for (const Point2& p : circlePoints(kDoubleRingMm, kOutlinePoints)) {
    const cv::Point2d q = mapped(h, {p.x, p.y});
    if (!std::isfinite(q.x) || !std::isfinite(q.y)) return "BOARD_OFF_IMAGE";
    ring.push_back(q);
  }
  const auto [narrowest, widest] = widths(ring);
  if (!(narrowest >= kMinRingPixels) || !(narrowest >= kMinAxisRatio * widest)) return "BOARD_SQUASHED";

  // The share of the board's face that the image holds, measured on the board: an image
  // inside a board magnified far beyond it holds as little as an image beside it.
  const std::vector<cv::Point2d> seen =
      clipPolygon(ring, cv::Rect2d(0.0, 0.0, imageSize.width, imageSize.height));
  std::vector<cv::Point2d> seenOnBoard;
  const cv::Matx33d back = h.inv();
  for (const cv::Point2d& p : seen) seenOnBoard.push_back(mapped(back, p));
  std::vector<cv::Point2d> face;
  for (const Point2& p : circlePoints(kDoubleRingMm, kOutlinePoints)) face.emplace_back(p.x, p.y);
  const double share = seenOnBoard.size() < 3 ? 0.0 : polygonArea(seenOnBoard) / polygonArea(face);
  if (!(share >= kMinVisibleShare)) return "BOARD_OFF_IMAGE";
  return "";
}

Homography armCalibration(const json& value, cv::Size imageSize, const std::string& cameraId) {
  const std::optional<Homography> h = calibrationFromJson(value);
  const std::string fault = h ? boardViewFault(*h, imageSize) : "MALFORMED";
  if (!fault.empty()) throw CodedError("INVALID_DETECTION_SCALE: " + cameraId, fault);
  return *h;
}

}  // namespace tarv
