/*
 * Implements the board-plane helpers: JSON points, applying a 3×3 homography with a guard against
 * points at infinity, rewriting a homography for a resized or cropped view, sampling circles,
 * clipping polygons, interpolated percentiles, rounding and sector keys. The board region mask
 * draws on several of them: it samples the board circle at 180 points, projects each through
 * applyHomography, clips far-off vertices through nearImage and clipPolygon, rounds them to pixels
 * and fills the polygon. Each result is kept in a small thread_local cache keyed on the exact
 * size, homography and radius; getBoardRegionMask clones the cached mask, while
 * sharedBoardRegionMask returns the cached buffer itself.
 */
#include "tarv/core/board_geometry.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <deque>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

namespace tarv {

namespace {
constexpr double kPi = 3.14159265358979323846;
}  // namespace

json pointToJson(Point2 point) { return json::array({point.x, point.y}); }

Point2 pointFromJson(const json& value) {
  return Point2{value.at(0).get<double>(), value.at(1).get<double>()};
}

Point2 applyHomography(const Homography& h, Point2 point) {
  const double X = point.x * h[0] + point.y * h[1] + h[2];
  const double Y = point.x * h[3] + point.y * h[4] + h[5];
  const double w = point.x * h[6] + point.y * h[7] + h[8];
  if (!std::isfinite(w) || std::abs(w) < 1e-10) throw std::runtime_error("Projection at infinity");
  return Point2{X / w, Y / w};
}

// Scaling rows 0 and 1 scales X and Y but leaves w alone, so the divided pixel moves by exactly sx
// and sy; with sx 0.5, a pixel at x 640 lands at 320.
Homography scaleHomography(const Homography& h, double sx, double sy) {
  Homography out = h;
  for (int c = 0; c < 3; ++c) {
    out[c] *= sx;
    out[3 + c] *= sy;
  }
  return out;
}

// Subtracting offset·w from X and Y shifts the divided pixel by exactly −offset, even under
// perspective: a point seen at (700, 400), cropped at (100, 40), lands at (600, 360).
Homography cropHomography(const Homography& h, cv::Point2d offset) {
  Homography out = h;
  for (int c = 0; c < 3; ++c) {
    out[c] -= offset.x * h[6 + c];
    out[3 + c] -= offset.y * h[6 + c];
  }
  return out;
}

// Angles step by 1/count of a full turn, and the last point stops one step short of the first, so
// the polygon closes by wrapping round; count 4 gives 0, 90, 180 and 270 degrees.
std::vector<Point2> circlePoints(double radius, int count) {
  std::vector<Point2> points;
  if (count < 1) return points;
  points.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const double t = 2.0 * kPi * i / count;
    points.push_back(Point2{radius * std::cos(t), radius * std::sin(t)});
  }
  return points;
}

std::vector<cv::Point2d> clipPolygon(const std::vector<cv::Point2d>& polygon, const cv::Rect2d& box) {
  // A member pointer names the coordinate each side tests, so one loop clips against all four
  // sides of the box.
  struct Edge {
    double cv::Point2d::*axis;
    double bound;
    double side;  // +1 keeps coordinates above the bound, -1 below
  };
  const std::array<Edge, 4> edges{{{&cv::Point2d::x, box.x, 1.0},
                                   {&cv::Point2d::x, box.x + box.width, -1.0},
                                   {&cv::Point2d::y, box.y, 1.0},
                                   {&cv::Point2d::y, box.y + box.height, -1.0}}};
  std::vector<cv::Point2d> out = polygon;
  for (const Edge& e : edges) {
    // Once nothing is left, the remaining sides cannot add points back.
    if (out.empty()) break;
    std::vector<cv::Point2d> kept;
    kept.reserve(out.size() + 4);
    for (std::size_t i = 0; i < out.size(); ++i) {
      const cv::Point2d& a = out[i];
      const cv::Point2d& b = out[(i + 1) % out.size()];
      // da and db are the signed distances of the segment's ends past the bound, positive on the
      // kept side; a point exactly on the bound counts as kept.
      const double da = e.side * (a.*e.axis - e.bound);
      const double db = e.side * (b.*e.axis - e.bound);
      if (da >= 0.0) kept.push_back(a);
      // A segment that crosses the bound adds its crossing at fraction da/(da−db) from a: with a
      // at x −10, b at x 30 and the bound at 0, the fraction is 0.25 and q lies at x 0.
      if ((da >= 0.0) != (db >= 0.0)) {
        cv::Point2d q = a + (b - a) * (da / (da - db));
        // Set, not computed: with a far-off vertex the product loses the bound's digits.
        q.*e.axis = e.bound;
        kept.push_back(q);
      }
    }
    out = std::move(kept);
  }
  return out;
}

std::vector<cv::Point2d> nearImage(const std::vector<cv::Point2d>& polygon, cv::Size size) {
  // A single vertex outside the widened box clips the whole polygon; otherwise the input comes
  // back as it is.
  constexpr double kMargin = 1e5;
  const cv::Rect2d box(-kMargin, -kMargin, size.width + 2.0 * kMargin, size.height + 2.0 * kMargin);
  for (const cv::Point2d& p : polygon) {
    if (!box.contains(p)) return clipPolygon(polygon, box);
  }
  return polygon;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  // Outside 0..100 the interpolation index would leave the list.
  if (std::isnan(p)) p = 0.0;
  p = std::clamp(p, 0.0, 100.0);
  const std::size_t n = values.size();
  // q is the fractional rank: five values at p 80 give q = 3.2, so i 3, j 4, and {10..50} gives 40
  // + 0.2·10 = 42. The min on i covers p 100, where q is exactly n−1.
  const double q = static_cast<double>(n - 1) * p / 100.0;
  const std::size_t i = std::min(static_cast<std::size_t>(q), n - 1);
  const std::size_t j = std::min(i + 1, n - 1);
  // Only the i-th and j-th smallest are read: a partial order finds them without sorting.
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(i), values.end());
  const double low = values[i];
  // After nth_element, no value from i+1 onwards is smaller than values[i], so the j-th smallest
  // is the least value in that tail.
  const double high =
      j == i ? low : *std::min_element(values.begin() + static_cast<std::ptrdiff_t>(j), values.end());
  return low + (high - low) * (q - static_cast<double>(i));
}

namespace {

// Key and mask together; keys compare exactly, so a homography that differs in its last bit makes
// a new entry.
struct BoardMaskCacheEntry {
  int width = 0;
  int height = 0;
  Homography h{};
  double radiusMm = 0.0;
  cv::Mat mask;
};

// When the cache is full, each new mask evicts the oldest entry. A hit does not move its entry, so
// eviction follows insertion order, not use.
constexpr std::size_t kMaskCacheCapacity = 12;

std::deque<BoardMaskCacheEntry>& maskCache() {
  thread_local std::deque<BoardMaskCacheEntry> cache;
  return cache;
}

bool sameKey(const BoardMaskCacheEntry& e, cv::Size size, const Homography& h, double radiusMm) {
  // Plain == so that a NaN anywhere in the key never matches.
  if (e.width != size.width || e.height != size.height || !(e.radiusMm == radiusMm)) return false;
  for (std::size_t k = 0; k < h.size(); ++k) {
    if (!(e.h[k] == h[k])) return false;
  }
  return true;
}

// Halves round away from zero.
int pixelCoordinate(double v) { return static_cast<int>(std::round(v)); }

}  // namespace

cv::Mat getBoardRegionMask(cv::Size size, const Homography& h, double radiusMm) {
  return sharedBoardRegionMask(size, h, radiusMm).clone();
}

cv::Mat sharedBoardRegionMask(cv::Size size, const Homography& h, double radiusMm) {
  auto& cache = maskCache();
  for (const BoardMaskCacheEntry& e : cache) {
    // Copying a cv::Mat shares its pixels, so this hands out the cached buffer itself.
    if (sameKey(e, size, h, radiusMm)) return e.mask;
  }

  // Project every vertex before touching the cache, so a failure leaves it as it was.
  std::vector<cv::Point2d> projected;
  // 180 vertices, one every 2 degrees.
  for (const Point2& p : circlePoints(radiusMm, 180)) {
    const Point2 q = applyHomography(h, p);
    if (!std::isfinite(q.x) || !std::isfinite(q.y)) throw std::runtime_error("Projection at infinity");
    projected.emplace_back(q.x, q.y);
  }
  std::vector<cv::Point> polygon;
  for (const cv::Point2d& q : nearImage(projected, size)) {
    polygon.emplace_back(pixelCoordinate(q.x), pixelCoordinate(q.y));
  }
  // An empty size gives an empty mask, which is cached and returned unfilled.
  cv::Mat mask = cv::Mat::zeros(size, CV_8UC1);
  // A circle wholly beyond the margin leaves nothing to fill.
  if (!mask.empty() && !polygon.empty()) {
    const std::vector<std::vector<cv::Point>> contours{polygon};
    cv::fillPoly(mask, contours, cv::Scalar(255), cv::LINE_8, 0);
  }

  if (cache.size() >= kMaskCacheCapacity) cache.pop_front();
  cache.push_back(BoardMaskCacheEntry{size.width, size.height, h, radiusMm, mask});
  return mask;
}

std::size_t boardRegionMaskCacheSize() { return maskCache().size(); }

double roundTo(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  // For negative decimals large enough, pow underflows to 0; finite values then round to 0, while
  // NaN and infinities pass through unchanged.
  if (!(scale > 0.0)) return std::isfinite(value) ? 0.0 : value;
  const double scaled = value * scale;
  // Beyond 2^52 a double has no fraction left at this scale, and the product may overflow.
  if (!std::isfinite(scaled) || std::abs(scaled) >= 4503599627370496.0) return value;
  // Negative decimals round to tens and beyond: 1234.5 at −1 gives 123.45, then 123, then 1230.
  return std::round(scaled) / scale;
}

double roundToThousandths(double value) { return roundTo(value, 3); }

// Other labels keep only their digits, so a ring prefix drops away: "T20" and "S20" both give
// "20", and a label with no digits gives "".
std::string fieldSectorKey(const std::string& label) {
  if (label.empty() || label == "MISS") return "";
  if (label == "BULL" || label == "25") return "bull";
  std::string digits;
  for (const char c : label) {
    if (std::isdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  return digits;
}

}  // namespace tarv
