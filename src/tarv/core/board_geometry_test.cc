/*
 * Unit tests for the board-plane helpers: JSON points and the library's error ids, homography
 * division and its threshold on w, circle sampling, percentiles checked against a sort-based
 * reference, rounding of halves, sector keys, and the board region mask. The mask tests check the
 * filled circle by probes and by area, and the clipping of vertices projected far off. They also
 * check that getBoardRegionMask returns a private copy while sharedBoardRegionMask returns the
 * cached buffer, and that the per-thread cache stays bounded and unchanged by failed projections.
 * Cache counts are taken on a fresh thread, since the main thread's cache may already hold masks
 * from other tests.
 */
#include "tarv/core/board_geometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <thread>

namespace tarv {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// 1 px per mm, bull at pixel (100, 100).
const Homography kShifted{1, 0, 100, 0, 1, 100, 0, 0, 1};

// A dump of "3.0" shows the elements stay floating point rather than turning into integers.
TEST(PointJson, RoundTripKeepsFloatingElements) {
  const json j = pointToJson({3.0, -4.0});
  ASSERT_EQ(j.size(), 2u);
  EXPECT_TRUE(j[0].is_number_float());
  EXPECT_TRUE(j[1].is_number_float());
  EXPECT_EQ(j.dump(), "[3.0,-4.0]");

  // Signed and unsigned integer elements read as doubles.
  const Point2 p = pointFromJson(json::array({1, 2u, 7.5}));  // extra elements are ignored
  EXPECT_EQ(p.x, 1.0);
  EXPECT_EQ(p.y, 2.0);
}

TEST(PointJson, MalformedValuesFailWithTheLibraryErrors) {
  struct Case {
    json value;
    int id;
  };
  // An object or null fails before any element is read, a one-element array fails at index 1, and
  // a string or boolean element fails on conversion, each with its own library id.
  const Case cases[] = {
      {json::object(), 304},           {json(nullptr), 304},
      {json::array({1.0}), 401},       {json::array({1.0, "2"}), 302},
      {json::array({true, 1.0}), 302},
  };
  for (const Case& c : cases) {
    try {
      pointFromJson(c.value);
      ADD_FAILURE() << c.value.dump() << " was accepted";
    } catch (const json::exception& e) {
      EXPECT_EQ(e.id, c.id) << c.value.dump() << ": " << e.what();
    }
  }
}

TEST(ApplyHomography, DividesByWAndRejectsPointsAtInfinity) {
  // X = 2·1 + 10 = 12, Y = 3·2 + 20 = 26, w = 2, so the point lands at (6, 13).
  const Point2 q = applyHomography({2, 0, 10, 0, 3, 20, 0, 0, 2}, {1.0, 2.0});
  EXPECT_DOUBLE_EQ(q.x, 6.0);
  EXPECT_DOUBLE_EQ(q.y, 13.0);

  // w = x here, so the x of the point chooses w directly.
  const Homography wIsX{1, 0, 0, 0, 1, 0, 1, 0, 0};
  // 1e-10 itself passes because the rule is |w| < 1e-10; 9.9e-11, just below it, fails.
  EXPECT_NO_THROW(applyHomography(wIsX, {1e-10, 1.0}));
  EXPECT_NO_THROW(applyHomography(wIsX, {-1e-10, 1.0}));
  for (const double x : {0.0, 9.9e-11, -9.9e-11, kNaN, kInf}) {
    try {
      applyHomography(wIsX, {x, 1.0});
      ADD_FAILURE() << "w = " << x << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Projection at infinity");
    }
  }
}

TEST(CirclePoints, StartOnPlusXAndTurnTowardsPlusY) {
  EXPECT_TRUE(circlePoints(5.0, 0).empty());
  EXPECT_TRUE(circlePoints(5.0, -3).empty());
  const auto points = circlePoints(2.0, 4);
  const Point2 expected[] = {{2, 0}, {0, 2}, {-2, 0}, {0, -2}};
  ASSERT_EQ(points.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(points[i].x, expected[i].x, 1e-12) << i;
    EXPECT_NEAR(points[i].y, expected[i].y, 1e-12) << i;
  }
}

TEST(Percentile, InterpolatesAndClampsP) {
  struct Case {
    std::vector<double> values;
    double p;
    double expected;
  };
  // {4, 1, 3, 2} at 50 gives q 1.5, halfway between 2 and 3, so 2.5; infinity clamps to 100, and
  // NaN counts as 0.
  const Case cases[] = {
      {{}, 50, 0.0},
      {{4.0}, 95, 4.0},
      {{3, 1, 2}, 50, 2.0},
      {{4, 1, 3, 2}, 50, 2.5},
      {{50, 10, 40, 20, 30}, 80, 42.0},
      {{50, 10, 40, 20, 30}, 0, 10.0},
      {{50, 10, 40, 20, 30}, 100, 50.0},
      {{50, 10, 40, 20, 30}, -5, 10.0},
      {{50, 10, 40, 20, 30}, 150, 50.0},
      {{50, 10, 40, 20, 30}, kNaN, 10.0},
      {{50, 10, 40, 20, 30}, kInf, 50.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(percentile(c.values, c.p), c.expected) << "p = " << c.p;
  }
}

// Against the plain definition: sort, then interpolate between neighbours, over lists with
// repeated values and every whole percent.
TEST(Percentile, MatchesSortingTheWholeList) {
  cv::RNG rng(7);
  for (int trial = 0; trial < 50; ++trial) {
    // Values are halves from 0 to 5.5, so ties are frequent; exact equality holds because both
    // sides do the same arithmetic on the same two neighbours.
    std::vector<double> values(static_cast<size_t>(1 + rng.uniform(0, 40)));
    for (double& v : values) v = rng.uniform(0, 12) * 0.5;
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    for (int p = 0; p <= 100; ++p) {
      const double q = static_cast<double>(sorted.size() - 1) * p / 100.0;
      const size_t i = static_cast<size_t>(q);
      const size_t j = std::min(i + 1, sorted.size() - 1);
      const double expected = sorted[i] + (sorted[j] - sorted[i]) * (q - static_cast<double>(i));
      EXPECT_EQ(percentile(values, p), expected) << "trial " << trial << " p " << p;
    }
  }
}

TEST(Rounding, HalvesGoAwayFromZero) {
  struct Case {
    double value;
    int decimals;
    double expected;
  };
  // 0.0625 and 0.125 are exact in binary, so they are true halves at the scale used; 1e300 scaled
  // by 1000 is still finite but above 2^52, so it returns unchanged.
  const Case cases[] = {
      {0.0625, 3, 0.063}, {-0.0625, 3, -0.063}, {1.2344, 3, 1.234}, {2.5, 0, 3.0},
      {-2.5, 0, -3.0},    {0.125, 2, 0.13},     {-0.125, 2, -0.13}, {1234.5, -1, 1230.0},
      {1e300, 3, 1e300},  {-1e300, 3, -1e300},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(roundTo(c.value, c.decimals), c.expected) << c.value << " @ " << c.decimals;
  }
  EXPECT_DOUBLE_EQ(roundToThousandths(-0.0625), -0.063);
  EXPECT_TRUE(std::isnan(roundToThousandths(kNaN)));
  EXPECT_EQ(roundToThousandths(kInf), kInf);
}

TEST(FieldSectorKey, BullsShareAKeyAndMissHasNone) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},      {"MISS", ""}, {"BULL", "bull"}, {"25", "bull"},
      {"T20", "20"}, {"S5", "5"},  {"D12", "12"},    {"S1", "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(fieldSectorKey(c.first), c.second) << c.first;
}

TEST(BoardRegionMask, FillsTheProjectedCircle) {
  // kShifted with radius 50 centres the circle on (100, 100), so its rim runs through x 50..150
  // and y 50..150.
  const cv::Mat mask = getBoardRegionMask({200, 150}, kShifted, 50.0);
  ASSERT_EQ(mask.type(), CV_8UC1);
  ASSERT_EQ(mask.cols, 200);
  ASSERT_EQ(mask.rows, 150);
  struct Probe {
    int x, y, value;
  };
  // (150, 100) is the projected vertex at angle 0 itself, and fillPoly fills the outline's own
  // pixels.
  const Probe probes[] = {{100, 100, 255}, {145, 100, 255}, {100, 55, 255}, {155, 100, 0},
                          {100, 44, 0},    {0, 0, 0},       {199, 149, 0},  {150, 100, 255}};
  for (const Probe& p : probes) EXPECT_EQ(mask.at<uchar>(p.y, p.x), p.value) << p.x << "," << p.y;
  const double disc = std::acos(-1.0) * 50 * 50;
  // Rounded vertices and the filled outline keep the area within 3% of π·50², about 7854 pixels.
  EXPECT_NEAR(cv::countNonZero(mask), disc, 0.03 * disc);
}

// A board seen nearly edge-on projects vertices billions of pixels away: the mask is still the
// circle's (here a band over the whole image), the clipped vertices lie exactly on the margin
// whatever the distance, and an outline wholly beyond the margin fills nothing.
TEST(BoardRegionMask, FarOffVerticesFillAsTheCircleDoes) {
  // The y scale throws nearly every vertex far beyond the 1e5 margin above and below, while x
  // spans −10..330; the clipped outline therefore covers all 320×180 pixels.
  const Homography squashed{1.0, 0.0, 160.0, 0.0, 2.78e18, 90.0, 0.0, 0.0, 1.0};
  EXPECT_EQ(cv::countNonZero(getBoardRegionMask({320, 180}, squashed, 170.0)), 320 * 180);
  // A y offset of 3e6 puts the whole 170 px circle beyond the margin below, so clipping leaves no
  // vertex at all.
  const Homography beside{1.0, 0.0, 160.0, 0.0, 1.0, 3e6, 0.0, 0.0, 1.0};
  EXPECT_EQ(cv::countNonZero(getBoardRegionMask({320, 180}, beside, 170.0)), 0);

  const std::vector<cv::Point2d> triangle{{10.0, 10.0}, {20.0, 10.0}, {15.0, 1e20}};
  const std::vector<cv::Point2d> clipped = clipPolygon(triangle, cv::Rect2d(0.0, 0.0, 100.0, 50.0));
  // Walking the triangle, the two base corners are kept and the apex is replaced by the two
  // crossings of its legs, in order, first near x 20 and then near x 10.
  ASSERT_EQ(clipped.size(), 4u);
  EXPECT_EQ(clipped[2].y, 50.0);
  EXPECT_EQ(clipped[3].y, 50.0);
  EXPECT_NEAR(clipped[2].x, 20.0, 1e-9);
  EXPECT_NEAR(clipped[3].x, 10.0, 1e-9);
  // The apex at 1e20 lies outside the margin, so nearImage clips; the clipped outline lies inside
  // it and comes back as it is.
  EXPECT_EQ(nearImage(triangle, {100, 50}).size(), 4u);
  EXPECT_EQ(nearImage(clipped, {100, 50}), clipped);
}

TEST(BoardRegionMask, CallerOwnsItsCopy) {
  cv::Mat first = getBoardRegionMask({200, 200}, kShifted, 40.0);
  // Clearing the caller's copy must not reach the cache.
  first.setTo(0);
  const cv::Mat second = getBoardRegionMask({200, 200}, kShifted, 40.0);
  EXPECT_EQ(second.at<uchar>(100, 100), 255);
  EXPECT_NE(first.data, second.data);
}

// Readers of the shared mask get the cached pixels themselves, the same as a caller's copy.
TEST(BoardRegionMask, SharedMaskIsTheCachedOneWithoutACopy) {
  const cv::Mat shared = sharedBoardRegionMask({200, 200}, kShifted, 35.0);
  const cv::Mat again = sharedBoardRegionMask({200, 200}, kShifted, 35.0);
  EXPECT_EQ(shared.data, again.data);
  const cv::Mat copy = getBoardRegionMask({200, 200}, kShifted, 35.0);
  EXPECT_NE(copy.data, shared.data);
  // copy != shared marks the pixels that differ, so a count of zero means the two masks have the
  // same content.
  EXPECT_EQ(cv::countNonZero(copy != shared), 0);
  EXPECT_EQ(shared.at<uchar>(100, 100), 255);
}

TEST(BoardRegionMask, CacheIsPerThreadBoundedAndUntouchedByFailures) {
  // A fresh thread starts with an empty cache of its own.
  std::thread([] {
    EXPECT_EQ(boardRegionMaskCacheSize(), 0u);
    getBoardRegionMask({64, 64}, kShifted, 10.0);
    // The repeated key is a hit, so the count stays at one.
    getBoardRegionMask({64, 64}, kShifted, 10.0);
    EXPECT_EQ(boardRegionMaskCacheSize(), 1u);
    // A radius one bit larger and a width one pixel wider each make a new key.
    getBoardRegionMask({64, 64}, kShifted, std::nextafter(10.0, 11.0));
    getBoardRegionMask({65, 64}, kShifted, 10.0);
    EXPECT_EQ(boardRegionMaskCacheSize(), 3u);

    // Twenty different radii: the oldest entries give way, the count stops at twelve.
    for (int i = 0; i < 20; ++i) getBoardRegionMask({64, 64}, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 5.0 + i);
    EXPECT_EQ(boardRegionMaskCacheSize(), 12u);

    try {
      // |w| falls below 1e-10 at the vertex a quarter turn round, where x is cos(π/2)·10.
      getBoardRegionMask({64, 64}, {1, 0, 0, 0, 1, 0, 1, 0, 0}, 10.0);  // w = x reaches 0
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Projection at infinity");
    }
    EXPECT_EQ(boardRegionMaskCacheSize(), 12u);

    Homography withNaN = kShifted;
    withNaN[1] = kNaN;
    // w stays 1, but 0·NaN makes X NaN, so the throw comes from the finiteness check on the
    // projected vertex, not from applyHomography.
    EXPECT_THROW(getBoardRegionMask({64, 64}, withNaN, 10.0), std::runtime_error);
    EXPECT_EQ(boardRegionMaskCacheSize(), 12u);
  }).join();
}

}  // namespace
}  // namespace tarv

namespace tarv {
namespace {

TEST(HomographyViews, ResizedAndCroppedViewsSeeTheSamePoint) {
  // The last row is not (0, 0, 1), so both views are checked with a w that varies from point to
  // point.
  const Homography h{1.5, 0.2, 640, -0.1, 1.7, 360, 1e-4, 2e-4, 1};
  const Point2 board{30.0, -80.0};
  const Point2 seen = applyHomography(h, board);
  const Point2 half = applyHomography(scaleHomography(h, 0.5, 0.25), board);
  EXPECT_NEAR(half.x, seen.x * 0.5, 1e-9);
  EXPECT_NEAR(half.y, seen.y * 0.25, 1e-9);
  const Point2 crop = applyHomography(cropHomography(h, {100.0, 40.0}), board);
  EXPECT_NEAR(crop.x, seen.x - 100.0, 1e-9);
  EXPECT_NEAR(crop.y, seen.y - 40.0, 1e-9);
}

}  // namespace
}  // namespace tarv
