/*
 * Decides whether a dart seen only in motion should be entered as a MISS: it appears in three
 * transient views but is gone from the board in three later current frames. reviewMotionBouncer
 * first rejects on round state, pending decisions and the timing of the two frame sets. It then
 * checks each current frame with checkCurrentFrame and each transient view with searchView, and
 * crosses the strokes found in at least two views to place the bounce. Every rejection returns the
 * review record with a reason. The entries, event number, state and review time change only in
 * acceptBouncer, after every check has passed, and the review time stored there makes later
 * reviews of the same bounce answer ALREADY_COUNTED.
 */
#include "tarv/engine/motion_bouncer.h"
#include "tarv/core/json_fields.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "tarv/core/board_geometry.h"
#include "tarv/core/board_projection.h"
#include "tarv/detector/throw_evaluation.h"
#include "tarv/detector/transient_stroke.h"
#include "tarv/engine/decision_window.h"
#include "tarv/engine/request_intake.h"
#include "tarv/board/host_event.h"
#include "tarv/engine/transient_probe.h"
#include "tarv/views/board_features.h"
#include "tarv/views/components.h"
#include "tarv/views/image_ops.h"
#include "tarv/views/surround_motion.h"

namespace tarv {
namespace {

// Status of every rejection; the cause is given in its reason.
constexpr const char* kRejected = "MOTION_BOUNCER_REJECTED";
// Used when the request has no finite frame_interval: 30 frames a second.
constexpr double kDefaultFrameInterval = 1.0 / 30.0;
// A round that already holds three entries can take no bounce.
constexpr size_t kRoundEntries = 3;
// The current frames must follow the transient closely, or they may show a later throw.
constexpr double kStaleAfterSeconds = 1.5;
// Known dart masks with fewer pixels than this are not checked by keepsEnteredDarts.
constexpr int kDartMaskMinPixels = 80;
// At least 80% of a known dart's pixels must still differ from the empty board: a 200-pixel mask
// needs 160 overlapping pixels.
constexpr double kDartRetainedFraction = 0.8;
// Two of the three cameras must show a settled board.
constexpr int kSettledCamerasNeeded = 2;
// Transient views must be 160 to 1280 pixels wide and at least 100 pixels high; there is no upper
// limit on height.
constexpr int kMinViewWidth = 160;
constexpr int kMaxViewWidth = 1280;
constexpr int kMinViewHeight = 100;
// The horizontal and vertical factors from background to view must agree within 0.01. A 640x374
// view of a 1280x720 background gives 0.5 and about 0.519, so it is refused.
constexpr double kScaleTolerance = 0.01;
// A transient view with more of its pixels changed shows a hand or a change of light.
constexpr double kGlobalChangeFraction = 0.08;

// A missing, non-numeric, infinite or NaN value falls back to the default.
double frameIntervalOf(const json& request) {
  const auto it = request.find("frame_interval");
  if (it != request.end() && it->is_number() && std::isfinite(it->get<double>())) {
    return it->get<double>();
  }
  return kDefaultFrameInterval;
}

// A time far ahead of the clock (milliseconds, say) is refused before the review keeps it.
std::array<double, 3> threeTimes(const json& request, const char* key) {
  // at() throws when the key is missing or holds fewer than three items, and get<double>() throws
  // when an item isn't a number. Each time is then checked against the clock, and any throw
  // becomes an error reply.
  const json& times = request.at(key);
  const std::array<double, 3> read{times.at(0).get<double>(), times.at(1).get<double>(),
                                   times.at(2).get<double>()};
  for (double t : read) refuseFutureCaptureTime(t);
  return read;
}

bool allFinite(const std::array<double, 3>& times) {
  return std::all_of(times.begin(), times.end(), [](double t) { return std::isfinite(t); });
}

// Only meaningful once allFinite holds; reviewMotionBouncer tests finiteness before it relies on
// the result.
double newestOf(const std::array<double, 3>& times) {
  return *std::max_element(times.begin(), times.end());
}

cv::Mat resized(const cv::Mat& image, cv::Size size, int interpolation) {
  // Returns the input header, sharing its pixels, when the size already matches; callers only read
  // the result.
  if (image.size() == size) return image;
  cv::Mat out;
  cv::resize(image, out, size, 0, 0, interpolation);
  return out;
}

// Counts pixels set in both masks; for bitwise_and, both masks must have the same size and type.
int overlapCount(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat both;
  cv::bitwise_and(a, b, both);
  return cv::countNonZero(both);
}

// Any one of these makes the round ineligible: recovery, takeout, a required review, three
// entries, or a hand reported by the host.
bool roundNotEligible(const Round& round, const json& request) {
  return round.recovery || round.takeout || round.reviewRequired ||
         round.entries.size() >= kRoundEntries || flagOf(request, "hand_seen");
}

// Another decision path is in progress if any of these records is held. A window start of 0 or
// more marks an open window, while -1 does not.
bool decisionPending(const Round& round) {
  return !round.frameHistory.empty() || !round.pendingCandidate.is_null() ||
         !round.heldEventRecord.is_null() || !round.pendingConfirmation.is_null() ||
         round.decisionWindowStart >= 0.0;
}

// Every dart the round holds still differs from the empty board where it lay, in a grey
// frame of camera i at any scale.
bool keepsEnteredDarts(const Round& round, int i, const cv::Mat& grey) {
  if (round.knownDartMasks.empty()) return true;
  const Camera& camera = round.cameras[i];
  // The empty reference is shrunk with area averaging to the frame's size, so the same test serves
  // full-size current frames and half-size views. The difference is dilated to give each dart a
  // margin.
  const cv::Mat empty = resized(camera.emptyReference, grey.size(), cv::INTER_AREA);
  const cv::Mat around = dilateMask(nativeDifferenceMask(empty, grey), 7, false);
  for (const ImageTriple& set : round.knownDartMasks) {
    if (set[i].empty()) continue;
    // Nearest-neighbour resizing keeps the mask binary.
    const cv::Mat dart = resized(set[i], around.size(), cv::INTER_NEAREST);
    const int pixels = cv::countNonZero(dart);
    // Masks added by acceptBouncer are all zero and are always skipped here, since a bounced dart
    // left nothing behind to keep.
    if (pixels < kDartMaskMinPixels) continue;
    // A 500-pixel mask with 390 pixels inside the dilated difference fails, since 0.8 * 500 = 400
    // > 390.
    if (kDartRetainedFraction * pixels > overlapCount(dart, around)) return false;
  }
  return true;
}

// The checks of one current frame: a rejection reason, else nothing; fills its "after".
std::optional<const char*> checkCurrentFrame(const Round& round, int i, const cv::Mat& frame,
                                             double regionRadiusMm, json& after, bool& settled) {
  const Camera& camera = round.cameras[i];
  const cv::Mat grey = toGray(frame);
  // Current frames must match the reference size exactly; no resizing is done for them.
  if (grey.size() != camera.emptyReference.size()) return "RESOLUTION_CHANGED";
  if (!flagOf(checkFixedCameraToneMatched(camera.features, grey), "ok")) return "CAMERA_GUARD";

  const DetectionScale scale(projectedBoardHeight(camera.boardToImage));
  // Takes the differences from the board with its entered darts, keeping only components within
  // regionRadiusMm of the board.
  cv::Mat remaining = keepComponentsInBoardRegion(nativeDifferenceMask(camera.dartReference, grey),
                                                  camera.boardToImage, cv::Mat(), regionRadiusMm);
  // Pixels at or near changes already in the reference (the entered darts) are removed, so they
  // don't count as a new object.
  cv::bitwise_and(remaining, ~dilateMask(camera.referenceChangeMask, 7, false), remaining);
  const int remainingPixels = cv::countNonZero(remaining);
  const int limit = remainingPixelLimit(scale);
  // Written before the limit test so that a rejection still shows the failing camera's counts.
  after[cameraIds[i]] = {{"remaining_pixels", remainingPixels}, {"limit", limit}};
  if (remainingPixels >= limit) return "NEW_OBJECT_REMAINS";

  // Tested after the new-object check, so an object left on the board is reported as such first.
  if (!keepsEnteredDarts(round, i, grey)) return "EXISTING_DART_CHANGED";
  // A camera with fewer pixels than the limit but at least scale.minPixels() passes without
  // counting as settled.
  settled = remainingPixels < scale.minPixels();
  return std::nullopt;
}

// The checks of one transient view and its stroke search: a rejection reason, else nothing.
std::optional<const char*> searchView(const Round& round, int i, const cv::Mat& frame,
                                      std::optional<TransientStroke>& stroke) {
  const Camera& camera = round.cameras[i];
  const int w = frame.cols;
  const int h = frame.rows;
  if (w < kMinViewWidth || w > kMaxViewWidth || h < kMinViewHeight) return "INVALID_TRANSIENT_SIZE";
  // Computes the scale from background to view on each axis; a 640x360 view of a 1280x720
  // background gives 0.5 on both. With no background frame both factors are 0, and the view is
  // refused.
  const double sx =
      camera.backgroundFrame.empty() ? 0.0 : static_cast<double>(w) / camera.backgroundFrame.cols;
  const double sy =
      camera.backgroundFrame.empty() ? 0.0 : static_cast<double>(h) / camera.backgroundFrame.rows;
  // Written negated so that a NaN difference is refused as well.
  if (!(std::abs(sx - sy) <= kScaleTolerance) || sx <= 0.0) return "INVALID_TRANSIENT_SCALE";
  const Homography view = scaleHomography(camera.boardToImage, sx, sy);

  const cv::Mat grey = toGray(frame);
  // A view without a dart the round holds shows the board before that dart landed: what it
  // holds beyond the board of now is no bounce after it, whatever its time says.
  if (!keepsEnteredDarts(round, i, grey)) return "VIEW_BEFORE_ENTERED_DART";
  // The dart reference is shrunk to the view so that both are compared at the view's scale.
  const cv::Mat reference = resized(camera.dartReference, frame.size(), cv::INTER_AREA);
  const cv::Mat change = nativeDifferenceMask(reference, grey);
  // A view with more than 8% of all pixels changed is refused: for 640x360 that means above 18432
  // pixels.
  if (cv::countNonZero(change) > kGlobalChangeFraction * static_cast<double>(change.total())) {
    return "GLOBAL_CHANGE";
  }
  // The stroke search keeps components within the board radius whatever the scope, while the
  // current-frame checks use regionRadius, which depends on the scope.
  const cv::Mat onBoard = keepComponentsInBoardRegion(change, view, cv::Mat(), round.boardRadiusMm);
  const DetectionScale scale(projectedBoardHeight(view));
  // An empty result is not a rejection here; the caller counts the views that found a stroke.
  stroke = findTransientStroke(onBoard, strokeExcludedPixels(camera, frame.size(), view), view, scale.value());
  return std::nullopt;
}

// Id and event number are one past the round's counts, matching the increment acceptBouncer makes;
// the point is rounded to thousandths.
json missEntry(const Round& round, const StrokeCrossing& crossing) {
  return json{{"id", round.entries.size() + 1},
              {"event", round.eventNumber + 1},
              {"round", round.roundNumber},
              {"board_xy_nominal_mm",
               {roundToThousandths(crossing.point.x), roundToThousandths(crossing.point.y)}},
              {"score", nullptr},
              {"status", "EXPERIMENTAL_DART_CANDIDATE"},
              {"field",
               {{"nominal_field", "MISS"},
                {"selected_field", "MISS"},
                {"label", "MISS"},
                {"candidates", json::array({"MISS"})}}},
              {"method", "MOTION_BOUNCER"},
              {"uncertainty_mm", nullptr},
              {"bouncer", true},
              {"bouncer_views", {cameraIds[crossing.first], cameraIds[crossing.second]}}};
}

// Enters the bounce: everything is computed before the round changes.
json acceptBouncer(Round& round, json review, const StrokeCrossing& crossing, double countedUntil) {
  // The entry, the new entries list, the masks, the reply, the host event and the flags are all
  // built while the round is unchanged, so a throw among them leaves the round as it was.
  const json entry = missEntry(round, crossing);
  json entries = round.entries;
  entries.push_back(entry);
  ImageTriple emptyMasks;
  // Adds one all-zero, full-size mask per camera for the new entry.
  for (int i = 0; i < 3; ++i) {
    emptyMasks[i] = freshZeroMask(round.cameras[i].emptyReference.size());
  }

  const char* reason = "DART_TRANSIENT_WITHOUT_REMAINING_SUPPORT";
  review["status"] = "DART_CANDIDATE";
  json reply = {
      {"status", "DART_CANDIDATE"},
      {"reason", reason},
      {"entry", entry},
      {"entries", entries},
      {"motion_bouncer", setReplyReason(review, reason)},
      {"transient_geometry",
       {{"point", entry["board_xy_nominal_mm"]},
        {"cameras", entry["bouncer_views"]},
        {"sine", roundToThousandths(crossing.sine)}}},
      {"decision_window",
       {{"active", false}, {"started", -1.0}, {"deadline", -1.0}, {"review_required", false}}}};
  // The event is compared with the stored state; a null or identical event isn't treated as new.
  json event = buildHostEvent(reply);
  const bool newEvent = !event.is_null() && event != round.state;
  // Built before the changes below, so the flags describe the round as it stood before this entry.
  json flags = buildEngineFlags(round);

  // Any later review whose newest transient time is at or before this current time answers
  // ALREADY_COUNTED: a view at 200.2 after counted frames at 200.4 is refused.
  round.bouncerReviewTime = countedUntil;
  round.eventNumber += 1;
  round.entries = std::move(entries);
  round.knownDartMasks.push_back(std::move(emptyMasks));
  // Clearing the pending transient leaves a confirmation of the same bounce nothing to enter.
  round.pendingTransient = nullptr;
  if (newEvent) round.state = event;

  // state is null when the event brought no change, while snapshot always carries the round's
  // state.
  reply["state"] = newEvent ? event : json();
  reply["snapshot"] = round.state;
  reply["round"] = round.roundNumber;
  reply["engine_flags"] = std::move(flags);
  return reply;
}

}  // namespace

// Writes the reason into the caller's record and returns a copy; changing the returned record
// leaves the caller's record untouched.
json setReplyReason(json& reply, const std::string& reason) {
  reply["reason"] = reason;
  return reply;
}

// Allows 160 pixels per 400 of the scale value, truncated and then raised to at least 1. So 400
// gives 160, 399.9 gives 159, and 1.0 gives 0.4, raised to 1. Values at or above the int range,
// and NaN, give the int maximum.
int remainingPixelLimit(const DetectionScale& scale) {
  const double limit = std::trunc(scale.value() * 160.0 / 400.0);
  if (!(limit < 2147483647.0)) return 2147483647;
  return std::max(1, static_cast<int>(limit));
}

// Frames 0 to 2 are the transient views and frames 3 to 5 the current frames, one per camera in
// the same order.
json reviewMotionBouncer(Round& round, const json& request, const std::vector<cv::Mat>& images) {
  const std::vector<cv::Mat> frames = intakeFrames(round, images);
  json review = {{"status", kRejected}};
  if (!round.armed || frames.size() != 6) return setReplyReason(review, "INVALID_INPUT");
  if (roundNotEligible(round, request)) return setReplyReason(review, "STATE_NOT_ELIGIBLE");
  if (decisionPending(round)) return setReplyReason(review, "DECISION_PENDING");

  const std::array<double, 3> transientTimes = threeTimes(request, "times");
  const double transientTime = newestOf(transientTimes);
  const double oldest = *std::min_element(transientTimes.begin(), transientTimes.end());
  // allFinite is tested first, so a NaN never reaches the comparisons. The views may spread by 1.1
  // frame intervals but never less than 0.06 s. At the default 1/30 s, 1.1 intervals are about
  // 0.037 s, so 0.06 applies and views 0.07 s apart are refused.
  if (!allFinite(transientTimes) ||
      transientTime - oldest > std::max(1.1 * frameIntervalOf(request), 0.06)) {
    return setReplyReason(review, "TRANSIENT_UNSYNCED");
  }
  // A bounce is reviewed only if its newest view is later than the current frames of the last
  // bounce counted.
  if (round.bouncerReviewTime >= transientTime) return setReplyReason(review, "ALREADY_COUNTED");
  const std::array<double, 3> currentTimes = threeTimes(request, "current_times");
  const double currentTime = newestOf(currentTimes);
  // Current frames must be strictly later than the transient and at most 1.5 s later, so equal
  // times and a 2 s gap are both refused.
  if (!allFinite(currentTimes) || !(currentTime > transientTime) ||
      currentTime - transientTime > kStaleAfterSeconds) {
    return setReplyReason(review, "STALE_TRANSIENT");
  }

  // In board-only scope the remaining-object check covers the board radius; otherwise it covers
  // missRadiusMm().
  const double regionRadius = round.boardOnlyScope ? round.boardRadiusMm : missRadiusMm();
  json after = json::object();
  int settledCameras = 0;
  for (int i = 0; i < 3; ++i) {
    bool settled = false;
    const std::optional<const char*> failure =
        checkCurrentFrame(round, i, frames[3 + i], regionRadius, after, settled);
    // Updated on each pass so that a rejection carries the counts of every camera checked so far.
    review["after"] = after;
    if (failure) return setReplyReason(review, *failure);
    settledCameras += settled ? 1 : 0;
  }
  // Reached when every camera passed but fewer than two were settled.
  if (settledCameras < kSettledCamerasNeeded) return setReplyReason(review, "BOARD_NOT_SETTLED");

  std::array<std::optional<TransientStroke>, 3> strokes;
  json views = json::object();
  for (int i = 0; i < 3; ++i) {
    const std::optional<const char*> failure = searchView(round, i, frames[i], strokes[i]);
    if (failure) return setReplyReason(review, *failure);
    // A view without a stroke is recorded as null, and the record is kept current so that a
    // rejection shows the views searched so far.
    views[cameraIds[i]] = strokes[i] ? strokes[i]->record : json();
    review["transient_views"] = views;
  }
  const long found = std::count_if(strokes.begin(), strokes.end(),
                                   [](const std::optional<TransientStroke>& s) { return s.has_value(); });
  // A single stroke cannot be placed; two are needed to cross.
  if (found < 2) return setReplyReason(review, "TRANSIENT_NOT_IN_TWO_VIEWS");

  // When there is no crossing, as with nearly parallel strokes, the bounce is refused.
  const std::optional<StrokeCrossing> crossing = crossTransientStrokes(strokes, round.boardRadiusMm);
  if (!crossing) return setReplyReason(review, "TRANSIENT_GEOMETRY_INCONSISTENT");
  // The current frames show the board settled after the bounce, so every view of it was
  // taken before them: later reviews of the same bounce find it already counted.
  return acceptBouncer(round, review, *crossing, currentTime);
}

}  // namespace tarv
