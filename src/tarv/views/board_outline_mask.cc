/*
 * Fills, with 255, the image region inside the outline that the board points from circlePoints at
 * the given radius take when mapped through the 3x3 homography with projective division, in an
 * 8-bit mask of the image size. Only the points nearImage returns are rounded and filled. Fewer
 * than three points, or an empty image, give an all-zero mask.
 */
#include "tarv/views/board_outline_mask.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <vector>

namespace tarv {

cv::Mat buildBoardRegionMask(cv::Size size, const Homography& h, double radiusMm,
                             int pointCount) {
  cv::Mat mask = cv::Mat::zeros(std::max(size.height, 0), std::max(size.width, 0), CV_8UC1);
  if (pointCount < 3) return mask;

  std::vector<cv::Point2d> projected;
  projected.reserve(static_cast<std::size_t>(pointCount));
  for (const Point2& p : circlePoints(radiusMm, pointCount)) {
    const double X = h[0] * p.x + h[1] * p.y + h[2];
    const double Y = h[3] * p.x + h[4] * p.y + h[5];
    const double w = h[6] * p.x + h[7] * p.y + h[8];
    // Projection throws on a w that is near zero or not finite, and on a quotient that is not
    // finite; this comes before the empty-mask return, so even a zero-sized image reports such a
    // homography.
    if (!std::isfinite(w) || std::abs(w) < 1e-10) throw std::runtime_error("Projection at infinity");
    if (!std::isfinite(X / w) || !std::isfinite(Y / w)) throw std::runtime_error("Projection at infinity");
    projected.emplace_back(X / w, Y / w);
  }
  if (mask.empty()) return mask;
  // nearbyint keeps the default rounding mode: halves go to the even neighbour.
  std::vector<cv::Point> polygon;
  for (const cv::Point2d& q : nearImage(projected, mask.size())) {
    polygon.emplace_back(static_cast<int>(std::nearbyint(q.x)), static_cast<int>(std::nearbyint(q.y)));
  }
  if (polygon.empty()) return mask;  // wholly beyond the margin
  const std::vector<std::vector<cv::Point>> contours{polygon};
  cv::fillPoly(mask, contours, cv::Scalar(255), cv::LINE_8, 0);
  return mask;
}

}  // namespace tarv
