// The motion-bouncer review on rendered boards: half-size transient views of a dart that is
// gone again from the current full-size frames, as the runtime sends them.
#include "tarv/engine/motion_bouncer.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "host/host_protocol.h"
#include "scene/scene.h"
#include "tarv/core/board_geometry.h"
#include "tarv/engine/arming.h"
#include "tarv/engine/transient_confirmation.h"
#include "tarv/engine/transient_probe.h"
#include "tarv/tarv.h"
#include "tarv/views/image_ops.h"

namespace tarv {
namespace {

using Frames = std::vector<cv::Mat>;
// reviewRequest puts one view 0.01 s before this time and the current frames 0.4 s after it.
constexpr double kT = 200.0;  // newest transient time
// Current frames are full size and transient views half size, so searchView scales the board
// mapping by 0.5.
const cv::Size kFullSize(1280, 720);
const cv::Size kViewSize(640, 360);

// Returns area-averaged copies; the inputs are never changed.
Frames resized(const Frames& frames, cv::Size size) {
  Frames out;
  for (const cv::Mat& f : frames) {
    out.emplace_back();
    cv::resize(f, out.back(), size, 0, 0, cv::INTER_AREA);
  }
  return out;
}

// Rendered once: the empty board, the bounce dart at (40, -60), the existing dart at (-70, 40),
// half-size views of the bounce and of the empty board, and a round armed on the empty board.
struct Boards {
  scene::SceneImages empty;
  Frames bounce, existing, views, plainViews;
  Round armed;
  Frames viewsBesideExisting;  // the bounce beside the existing dart
};

// Built on first use by a function-local static and shared by every test; tests copy the round or
// clone frames before changing them.
const Boards& boards() {
  static const Boards b = [] {
    const scene::Renderer renderer(scene::defaultRig(kFullSize));
    const auto dart = [](cv::Point2d tip, double azimuth) {
      return scene::Dart{tip, scene::frontDirection(12.0, azimuth), scene::flightColours()[0], 15.0};
    };
    const auto frames = [&](cv::Point2d tip, double azimuth) {
      scene::Scene s;
      s.darts.push_back(dart(tip, azimuth));
      return renderer.render(s).frames;
    };
    // The initialisers follow the field order; the empty placeholders are filled below.
    Boards b{renderer.render(scene::Scene{}),
             frames({40.0, -60.0}, 200.0),
             frames({-70.0, 40.0}, 120.0),
             {},
             {},
             Round{},
             {}};
    b.views = resized(b.bounce, kViewSize);
    b.plainViews = resized(b.empty.frames, kViewSize);
    scene::Scene both;
    both.darts = {dart({-70.0, 40.0}, 120.0), dart({40.0, -60.0}, 200.0)};
    b.viewsBesideExisting = resized(renderer.render(both).frames, kViewSize);
    // The armed round has the empty board as its reference, with no entries and no known dart
    // masks.
    armRound(b.armed, host::armRequest(b.empty.truth, b.empty.frames), b.empty.frames);
    return b;
  }();
  return b;
}

// Three half-size views with the bounce dart, followed by the three full-size empty frames, so the
// dart is gone from the current frames.
Frames bounceImages() {
  Frames images = boards().views;
  images.insert(images.end(), boards().empty.frames.begin(), boards().empty.frames.end());
  return images;
}

// Views spread by 0.01 s stay under the 0.06 s limit, and current frames 0.4 s later stay inside
// 1.5 s.
json reviewRequest(double transient = kT, double current = kT + 0.4) {
  return {{"times", {transient - 0.01, transient, transient}},
          {"current_times", {current, current, current}}};
}

// Matches the 0.5 factor that searchView derives for a 640x360 view.
Homography viewHomography(int i) {
  return scaleHomography(boards().armed.cameras[i].boardToImage, 0.5, 0.5);
}

// Pixels under the mask set to the contrary brightness, so that they always differ.
void markContrary(cv::Mat& frame, const cv::Mat& mask) {
  // Both thresholds use the grey taken before either write, so the second setTo doesn't catch
  // pixels the first set to 255. Grey 127 becomes 255 and 128 becomes 0, so every marked pixel
  // moves by at least 128 levels.
  const cv::Mat grey = toGray(frame);
  frame.setTo(cv::Scalar::all(255), mask & (grey < 128));
  frame.setTo(cv::Scalar::all(0), mask & (grey >= 128));
}

// A thin mark along a board segment.
void drawStroke(cv::Mat& view, const Homography& h, Point2 from, Point2 to) {
  // Endpoints given in board millimetres are mapped to view pixels, and the line is drawn 4 pixels
  // thick.
  const Point2 a = applyHomography(h, from);
  const Point2 b = applyHomography(h, to);
  cv::Mat mask = cv::Mat::zeros(view.size(), CV_8UC1);
  cv::line(mask, cv::Point2d(a.x, a.y), cv::Point2d(b.x, b.y), cv::Scalar(255), 4);
  markContrary(view, mask);
}

TEST(MotionBouncer, EntersABounceSeenInTwoViewsAsAMissOnce) {
  Round round = boards().armed;
  // A pending transient that the review must clear on success.
  round.pendingTransient = {{"confirmed", false}};
  round.cameras[0].surroundMotion = nullptr;  // no motion record: no motion
  // The review still enters the bounce when camera 1 has a surround-motion record whose image 4 is
  // all white.
  round.cameras[1].surroundMotion = std::make_shared<SurroundMotion>();
  round.cameras[1].surroundMotion->images[4] = cv::Mat(kFullSize, CV_8UC1, cv::Scalar(255));
  const json reply = reviewMotionBouncer(round, reviewRequest(), bounceImages());

  ASSERT_EQ(reply["status"], "DART_CANDIDATE") << reply.dump();
  EXPECT_EQ(reply["reason"], "DART_TRANSIENT_WITHOUT_REMAINING_SUPPORT");
  const json& entry = reply["entry"];
  EXPECT_EQ(entry["id"], 1u);
  EXPECT_EQ(entry["event"], 1);
  EXPECT_EQ(entry["method"], "MOTION_BOUNCER");
  EXPECT_EQ(entry["field"]["label"], "MISS");
  EXPECT_EQ(entry["bouncer"], true);
  EXPECT_TRUE(entry["score"].is_null() && entry["uncertainty_mm"].is_null());
  const Point2 point = pointFromJson(entry["board_xy_nominal_mm"]);
  // Within 3 mm of the rendered tip.
  EXPECT_NEAR(point.x, 40.0, 3.0);
  EXPECT_NEAR(point.y, -60.0, 3.0);
  EXPECT_EQ(reply["transient_geometry"]["cameras"], entry["bouncer_views"]);
  EXPECT_EQ(reply["entries"], json::array({entry}));
  EXPECT_EQ(reply["decision_window"]["active"], false);
  // A success is never reported through a nested rejection.
  EXPECT_EQ(reply["motion_bouncer"]["status"], "DART_CANDIDATE");
  EXPECT_EQ(reply["motion_bouncer"]["transient_views"].size(), 3u);
  EXPECT_EQ(reply["state"]["data"]["event"], "Throw detected");
  EXPECT_EQ(reply["state"]["data"]["throws"][0]["segment"]["name"], "M18");
  EXPECT_EQ(reply["snapshot"], reply["state"]);

  EXPECT_EQ(round.entries, reply["entries"]);
  EXPECT_EQ(round.eventNumber, 1);
  EXPECT_EQ(round.state, reply["state"]);
  EXPECT_TRUE(round.pendingTransient.is_null());
  ASSERT_EQ(round.knownDartMasks.size(), 1u);
  // The new entry's masks are full size and empty.
  EXPECT_EQ(round.knownDartMasks[0][0].size(), kFullSize);
  EXPECT_EQ(cv::countNonZero(round.knownDartMasks[0][0]), 0);

  // The same request again, and a later view of the same bounce before the settled frames.
  for (const json& request : {reviewRequest(), reviewRequest(kT + 0.2, kT + 0.5)}) {
    // The first request repeats the counted one; the second has its newest view at 200.2, before
    // the 200.4 current frames already counted.
    EXPECT_EQ(reviewMotionBouncer(round, request, bounceImages())["reason"], "ALREADY_COUNTED");
  }
  EXPECT_EQ(round.entries.size(), 1u);
}

TEST(MotionBouncer, RejectsWithAReasonAndLeavesTheRoundAlone) {
  using Change = std::function<void(Round&, json&, Frames&)>;
  // Each case changes a fresh copy of the round, request or images, then expects its reason and an
  // unchanged set of entries, state, review time and masks.
  const std::tuple<const char*, Change, const char*> cases[] = {
      {"five images", [](Round&, json&, Frames& f) { f.pop_back(); }, "INVALID_INPUT"},
      {"not armed", [](Round& r, json&, Frames&) { r.armed = false; }, "INVALID_INPUT"},
      {"round full",
       [](Round& r, json&, Frames&) {
         // Three entries fill the round.
         r.entries = {{}, {}, {}};
       },
       "STATE_NOT_ELIGIBLE"},
      {"hand seen", [](Round&, json& q, Frames&) { q["hand_seen"] = true; }, "STATE_NOT_ELIGIBLE"},
      {"takeout", [](Round& r, json&, Frames&) { r.takeout = true; }, "STATE_NOT_ELIGIBLE"},
      {"review required", [](Round& r, json&, Frames&) { r.reviewRequired = true; },
       "STATE_NOT_ELIGIBLE"},
      {"frame history",
       [](Round& r, json&, Frames&) { r.frameHistory.emplace_back(2, 2, CV_8UC1); },
       "DECISION_PENDING"},
      {"carried record",
       [](Round& r, json&, Frames&) {
         // A held event record counts as a decision in progress.
         r.heldEventRecord = {{"n", 1}};
       },
       "DECISION_PENDING"},
      {"window open", [](Round& r, json&, Frames&) { r.decisionWindowStart = 0.0; },
       "DECISION_PENDING"},
      {"views 0.07 s apart", [](Round&, json& q, Frames&) { q["times"][0] = kT - 0.07; },
       "TRANSIENT_UNSYNCED"},
      {"counted already", [](Round& r, json&, Frames&) { r.bouncerReviewTime = kT; },
       "ALREADY_COUNTED"},
      {"current 2 s later", [](Round&, json& q, Frames&) { q = reviewRequest(kT, kT + 2); },
       "STALE_TRANSIENT"},
      {"current not after", [](Round&, json& q, Frames&) { q = reviewRequest(kT, kT); },
       "STALE_TRANSIENT"},
      {"current at half size",
       [](Round&, json&, Frames& f) { f[4] = resized({f[4]}, kViewSize)[0]; },
       "RESOLUTION_CHANGED"},
      {"camera moved",
       [](Round&, json&, Frames& f) {
         cv::Mat moved;
         // Shifts camera 1's current frame by 6 pixels across and 4 pixels down.
         cv::warpAffine(f[3], moved, cv::Matx23d(1, 0, 6, 0, 1, 4), f[3].size(), cv::INTER_LINEAR,
                        cv::BORDER_REPLICATE);
         f[3] = moved;
       },
       "CAMERA_GUARD"},
      {"dart still there", [](Round&, json&, Frames& f) { f[5] = boards().bounce[2]; },
       "NEW_OBJECT_REMAINS"},
      {"about 100 px left in two cameras",  // under the new-object limit, over the settled one
       [](Round&, json&, Frames& f) {
         // Marks an 11 by 11 square, 121 pixels, at board point (-30, 100) in cameras 1 and 2,
         // which leaves only camera 3 settled.
         for (int i : {0, 1}) {
           const Point2 c = applyHomography(boards().armed.cameras[i].boardToImage, {-30.0, 100.0});
           cv::Mat mask = cv::Mat::zeros(kFullSize, CV_8UC1);
           mask(cv::Rect(static_cast<int>(c.x) - 5, static_cast<int>(c.y) - 5, 11, 11)) = 255;
           f[3 + i] = f[3 + i].clone();
           markContrary(f[3 + i], mask);
         }
       },
       "BOARD_NOT_SETTLED"},
      {"a view 1920 px wide",
       [](Round&, json&, Frames& f) {
         // 1920 pixels wide, above the 1280 limit.
         f[1] = resized({f[1]}, {1920, 1080})[0];
       },
       "INVALID_TRANSIENT_SIZE"},
      {"a view scaled 0.5 x 0.52",
       [](Round&, json&, Frames& f) {
         // Factors of 0.5 and about 0.519 differ by more than 0.01.
         f[0] = resized({f[0]}, {640, 374})[0];
       },
       "INVALID_TRANSIENT_SCALE"},
      {"a view darkened", [](Round&, json&, Frames& f) { f[2] = cv::Mat(f[2] * 0.5); },
       "GLOBAL_CHANGE"},
      {"a stroke in one view",
       [](Round&, json&, Frames& f) {
         // Only view CAM_1 keeps the bounce.
         f[1] = boards().plainViews[1], f[2] = boards().plainViews[2];
       },
       "TRANSIENT_NOT_IN_TWO_VIEWS"},
      {"nearly parallel strokes",
       [](Round&, json&, Frames& f) {
         // Strokes at y = -50 and from -58 to -56 in two views are nearly parallel; the third view
         // stays plain.
         for (int i = 0; i < 3; ++i) f[i] = boards().plainViews[i].clone();
         drawStroke(f[0], viewHomography(0), {20.0, -50.0}, {60.0, -50.0});
         drawStroke(f[1], viewHomography(1), {20.0, -58.0}, {60.0, -56.0});
       },
       "TRANSIENT_GEOMETRY_INCONSISTENT"},
  };
  for (const auto& [name, change, reason] : cases) {
    Round round = boards().armed;
    // The timing cases move one view to 0.07 s before, set the review time equal to the newest
    // view, or put the current frames at the same time or 2 s later.
    json request = reviewRequest();
    Frames images = bounceImages();
    change(round, request, images);
    // Taken after the change, so only the review's own effect is compared.
    const Round before = round;
    const json reply = reviewMotionBouncer(round, request, images);
    EXPECT_EQ(reply["status"], "MOTION_BOUNCER_REJECTED") << name;
    EXPECT_EQ(reply.value("reason", ""), reason) << name << " " << reply.dump();
    EXPECT_EQ(round.entries, before.entries) << name;
    EXPECT_EQ(round.state, before.state) << name;
    EXPECT_EQ(round.bouncerReviewTime, before.bouncerReviewTime) << name;
    EXPECT_TRUE(round.knownDartMasks.empty()) << name;
    // The rejection still carries the view records and the current-frame counts of all three
    // cameras.
    if (std::string(reason) == "TRANSIENT_NOT_IN_TWO_VIEWS") {
      EXPECT_TRUE(reply["transient_views"]["CAM_1"].is_object());
      EXPECT_TRUE(reply["transient_views"]["CAM_2"].is_null());
      EXPECT_EQ(reply["after"]["CAM_3"]["remaining_pixels"], 0);
    }
  }
}

// The armed round with the existing dart entered and taken into its references.
Round roundWithExistingDart() {
  // Backgrounds and dart references show the existing dart, and its difference from the empty
  // board becomes the reference change mask. One placeholder entry with that mask set stands for
  // the dart.
  Round round = boards().armed;
  ImageTriple masks;
  for (int i = 0; i < 3; ++i) {
    Camera& c = round.cameras[i];
    c.backgroundFrame = boards().existing[i].clone();
    c.dartReference = toGray(c.backgroundFrame);
    c.referenceChangeMask = nativeDifferenceMask(c.emptyReference, c.dartReference);
    masks[i] = c.referenceChangeMask.clone();
  }
  round.knownDartMasks.push_back(masks);
  round.entries.push_back({{"id", 1}});
  return round;
}

// The existing dart's region is masked out by referenceChangeMask, so the current frames pass the
// new-object check. They then fail keepsEnteredDarts, since that area no longer differs from the
// empty board.
TEST(MotionBouncer, ADartAlreadyInTheBoardMustStayPut) {
  Round round = roundWithExistingDart();
  // The current frames have lost the dart as well as the bounce.
  EXPECT_EQ(reviewMotionBouncer(round, reviewRequest(), bounceImages())["reason"],
            "EXISTING_DART_CHANGED");
}

// A view in which a dart the round holds is missing shows the board before that dart landed
// (a history that lagged behind its time stamps): what it holds is no bounce after it. The same
// bounce seen beside that dart is one.
TEST(MotionBouncer, AViewWithoutADartTheRoundHoldsIsNoBounceAfterIt) {
  // The current frames show the existing dart and pass, but the views lack it and fail
  // keepsEnteredDarts.
  Frames images = boards().views;
  images.insert(images.end(), boards().existing.begin(), boards().existing.end());
  Round round = roundWithExistingDart();
  const json reply = reviewMotionBouncer(round, reviewRequest(), images);
  EXPECT_EQ(reply["reason"], "VIEW_BEFORE_ENTERED_DART") << reply.dump().substr(0, 600);
  EXPECT_EQ(round.entries.size(), 1u);

  // The first three images become views that show both darts.
  std::copy(boards().viewsBesideExisting.begin(), boards().viewsBesideExisting.end(), images.begin());
  round = roundWithExistingDart();
  // Entered beside the existing dart, which gives two entries.
  EXPECT_EQ(reviewMotionBouncer(round, reviewRequest(), images)["status"], "DART_CANDIDATE");
  EXPECT_EQ(round.entries.size(), 2u);
}

// Goes through the C interface with six image descriptors; a second identical call answers
// ALREADY_COUNTED.
TEST(MotionBouncer, IsTheEngineCommandForSixImages) {
  void* engine = tarv_create();
  const auto call = [engine](const json& request) {
    return json::parse(tarv_call(engine, request.dump().c_str()));
  };
  ASSERT_EQ(call(host::armRequest(boards().empty.truth, boards().empty.frames))["status"], "READY");
  json request = reviewRequest();
  request["command"] = "motion_bouncer";
  request["images"] = host::imageDescriptors(bounceImages());
  EXPECT_EQ(call(request)["status"], "DART_CANDIDATE");
  EXPECT_EQ(call(request)["reason"], "ALREADY_COUNTED");
  tarv_destroy(engine);
}

TEST(MotionBouncer, ATimeFarAheadOfTheClockIsRefusedBeforeTheReviewKeepsIt) {
  void* engine = tarv_create();
  const auto call = [engine](const json& request) {
    return json::parse(tarv_call(engine, request.dump().c_str()));
  };
  ASSERT_EQ(call(host::armRequest(boards().empty.truth, boards().empty.frames))["status"], "READY");
  const double milliseconds = tarv_monotonic_seconds() * 1000.0;
  // Millisecond timestamps lie far ahead of the seconds clock.
  json request = reviewRequest(milliseconds, milliseconds + 0.4);
  request["command"] = "motion_bouncer";
  request["images"] = host::imageDescriptors(bounceImages());
  EXPECT_EQ(call(request), json({{"error", "INVALID_CAPTURE_TIME"}}));
  // The same images with times in seconds are entered. Had the refused call stored its review
  // time, this one would answer ALREADY_COUNTED.
  request.update(reviewRequest());
  EXPECT_EQ(call(request)["status"], "DART_CANDIDATE");
  tarv_destroy(engine);
}

TEST(MotionBouncer, RemainingPixelLimitAndReplyReason) {
  // 399.9 gives 159.96, which truncates to 159; 1.0 gives 0.4, which is raised to 1.
  EXPECT_EQ(remainingPixelLimit(DetectionScale(400.0)), 160);
  EXPECT_EQ(remainingPixelLimit(DetectionScale(399.9)), 159);
  EXPECT_EQ(remainingPixelLimit(DetectionScale(1.0)), 1);
  json reply = {{"status", "MOTION_BOUNCER_REJECTED"}};
  json copy = setReplyReason(reply, "GLOBAL_CHANGE");
  copy["reason"] = "OTHER";
  EXPECT_EQ(reply["reason"], "GLOBAL_CHANGE");
}

// One bounce that both the transient confirmation and the review see gives one entry,
// whichever of the two comes first.
Round probedBounce(Round round, double seen = kT) {
  // Builds change masks of the bounce views against the empty views, plus a confirmed pending
  // transient at (40, -60) for the round's current event, seen at the given time.
  for (int i = 0; i < 3; ++i) {
    round.probeChangeMasks[i] =
        nativeDifferenceMask(toGray(boards().plainViews[i]), toGray(boards().views[i]));
  }
  round.pendingTransient = {{"epoch", 0},
                            {"event", round.eventNumber},
                            {"round", round.roundNumber},
                            {"captured", seen},
                            {"times", {seen, seen, seen}},
                            {"entry", {{"board_xy_nominal_mm", {40.0, -60.0}}}},
                            {"verified_cameras", {0, 1, 2}},
                            {"confirmed", true}};
  return round;
}

json confirmRequest(double t) {
  return {{"times", {t, t, t}}, {"epoch", 0}, {"confirm_transient", true}};
}

TEST(OneBounceOneEntry, TheReviewRefusesABounceTheConfirmationEntered) {
  Round round = probedBounce(boards().armed);
  // The confirmation enters the bounce, so reviews with views at 200 and 200.05 are then counted
  // already.
  ASSERT_FALSE(confirmTransient(round, confirmRequest(kT + 0.1), boards().empty.frames).is_null());
  for (const double seen : {kT, kT + 0.05}) {  // views up to the last frame that showed it
    EXPECT_EQ(reviewMotionBouncer(round, reviewRequest(seen), bounceImages())["reason"],
              "ALREADY_COUNTED");
  }
  EXPECT_EQ(round.entries.size(), 1u);
}

TEST(OneBounceOneEntry, TheConfirmationRefusesABounceTheReviewEntered) {
  Round round = probedBounce(boards().armed);
  ASSERT_EQ(reviewMotionBouncer(round, reviewRequest(), bounceImages())["status"],
            "DART_CANDIDATE");
  EXPECT_TRUE(round.pendingTransient.is_null());
  // After the review the pending transient is gone, so the confirmation has nothing to enter.
  EXPECT_TRUE(confirmTransient(round, confirmRequest(kT + 0.5), boards().empty.frames).is_null());
  // A probe of the same bounce recorded after the review carries the new event number.
  round = probedBounce(round, kT + 0.1);
  EXPECT_TRUE(confirmTransient(round, confirmRequest(kT + 0.5), boards().empty.frames).is_null());
  EXPECT_EQ(round.entries.size(), 1u);
}

}  // namespace
}  // namespace tarv
