/*
 * Arms a three-camera round from a host's config and reference images. armRound checks the image
 * count, the board radius and every calibration before any image work. It then builds each camera
 * with buildCamera through the camera workers, and only after that writes the process-wide ring
 * and miss radii. A failure therefore leaves those values and the old round's cameras in place,
 * with round.armed cleared. buildCamera copies the reference and, on a re-arm that resends the
 * same matrix, carries the calibration onto the new reference. It also estimates the board normal
 * and refuses a camera whose board features fail the guard.
 */
#include "tarv/engine/arming.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "tarv/board/board_layout.h"
#include "tarv/camera/board_normal.h"
#include "tarv/core/board_projection.h"
#include "tarv/core/camera_worker_pool.h"
#include "tarv/core/engine_values.h"
#include "tarv/board/host_event.h"
#include "tarv/engine/warmup.h"
#include "tarv/recovery/calibration_transfer.h"
#include "tarv/views/board_features.h"
#include "tarv/views/image_ops.h"

namespace tarv {
namespace {

// Absent or null means 170 mm. Anything else must be a finite number within 170..300 inclusive, so
// 169.9, 301 and "wide" are refused.
double readBoardRadius(const json& config) {
  const auto it = config.find("board_radius_mm");
  if (it == config.end() || it->is_null()) return 170.0;
  if (!it->is_number()) throw std::runtime_error("INVALID_BOARD_RADIUS");
  const double radius = it->get<double>();
  if (!std::isfinite(radius) || radius < 170.0 || radius > 300.0) {
    throw std::runtime_error("INVALID_BOARD_RADIUS");
  }
  return radius;
}

// Returns null when there is no array or it is too short; otherwise the entry is returned as it
// is, of any JSON type, for modelValues to sort out.
json cameraModelOf(const json& config, int camera) {
  const auto models = config.find("camera_models");
  if (models == config.end() || !models->is_array() || models->size() <= static_cast<size_t>(camera)) {
    return nullptr;
  }
  return (*models)[camera];
}

// All nine values are zero unless "K" is an array of exactly nine; each non-number entry becomes 0
// on its own.
std::array<double, 9> modelValues(const json& model) {
  std::array<double, 9> values{};
  if (!model.is_object()) return values;
  const auto k = model.find("K");
  if (k == model.end() || !k->is_array() || k->size() != 9) return values;
  for (int i = 0; i < 9; ++i) values[i] = (*k)[i].is_number() ? (*k)[i].get<double>() : 0.0;
  return values;
}

json tipGeometry(const Camera& camera) {
  const auto& p = camera.imageNormal;
  // Active only when all three components are finite and not all zero; the vector is reported
  // either way.
  const bool active = std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]) &&
                      std::hypot(p[0], p[1], p[2]) > 0.0;
  return {{"active", active}, {"image_normal", {p[0], p[1], p[2]}}};
}

bool sameHomography(const Homography& a, const Homography& b) {
  for (int i = 0; i < 9; ++i) {
    // Relative tolerance with a floor of 1: an entry of 640 may differ by up to 6.4e-7, while
    // entries below 1 are compared against 1e-9 absolute.
    if (std::abs(a[i] - b[i]) > 1e-9 * std::max(1.0, std::abs(a[i]))) return false;
  }
  return true;
}

}  // namespace

// The calibration is carried only when there is a previous camera with a colour reference, the new
// reference is non-empty and the host resent the previous matrix. Otherwise report is null and the
// given matrix is used. shift_px is how far the board origin (0,0) moved in pixels, rounded to 3
// places. Only runtime_error is caught here; any other exception leaves the function.
Homography carryCalibration(const Camera* previous, const Homography& given, const cv::Mat& newReference,
                            json& report) {
  report = nullptr;
  if (previous == nullptr || previous->emptyReferenceColour.empty() || newReference.empty() ||
      !sameHomography(previous->boardToImage, given)) {
    return given;
  }
  try {
    const Homography moved = transferCalibrationToReference(previous->emptyReferenceColour, newReference, given);
    const Point2 before = applyHomography(given, {0.0, 0.0});
    const Point2 after = applyHomography(moved, {0.0, 0.0});
    report = {{"accepted", true}, {"shift_px", {roundTo(after.x - before.x, 3), roundTo(after.y - before.y, 3)}}};
    return moved;
  } catch (const std::runtime_error& e) {
    // The calibration stays as the host sent it; the host hears why it was not carried.
    report = {{"accepted", false}, {"reason", e.what()}};
    return given;
  }
}

Camera buildCamera(const json& config, const std::vector<cv::Mat>& images, double boardRadiusMm,
                   int camera, const Camera* previous) {
  const cv::Mat& reference = images.at(camera);
  Camera c;
  // The clone gives the engine its own pixels, so the host may reuse its buffers afterwards.
  // backgroundFrame and dartReference share data with the colour and grey references respectively.
  c.emptyReferenceColour = reference.clone();
  c.backgroundFrame = c.emptyReferenceColour;
  c.emptyReference = toGray(c.emptyReferenceColour);
  // When toGray hands back the colour buffer itself, the copy keeps the grey reference from
  // sharing pixels with it.
  if (c.emptyReference.data == c.emptyReferenceColour.data) c.emptyReference = c.emptyReference.clone();
  c.dartReference = c.emptyReference;
  c.referenceChangeMask = freshZeroMask(reference.size());
  c.surroundMotion = std::make_shared<SurroundMotion>();
  json transfer;
  // Parsed without checks; armRound has already accepted this calibration through armCalibration.
  c.boardToImage =
      carryCalibration(previous, matrix3x3FromJson(config.at("calibrations").at(camera)), reference, transfer);
  const json model = cameraModelOf(config, camera);
  c.cameraModel = modelValues(model);
  // When no normal is found, imageNormal keeps the value the Camera was constructed with.
  if (auto normal = boardNormalImagePoint(c.boardToImage, model, reference.size())) {
    c.imageNormal = *normal;
  }
  c.boardRadiusMm = boardRadiusMm;
  c.features = collectBoardFeatures(c.emptyReference, c.boardToImage);
  const json guard = checkFixedCameraToneMatched(c.features, c.emptyReference);
  // A guard with no "ok" member counts as a failure.
  if (!guard.value("ok", false)) {
    throw std::runtime_error("CAMERA_REFERENCE_FEATURES_INSUFFICIENT: " + cameraIds[camera]);
  }
  c.record = {{"camera_guard", guard}};
  if (!transfer.is_null()) c.record["calibration_transfer"] = transfer;
  return c;
}

json armRound(Round& round, const json& config, const std::vector<cv::Mat>& images) {
  // A round armed before holds the references its calibrations were made on.
  const bool rearming = round.armed;
  round.armed = false;
  // Only the first three images and calibrations are used below.
  if (images.size() != 3 && images.size() != 6) throw std::runtime_error("THREE_CAMERAS_REQUIRED");
  const double boardRadius = readBoardRadius(config);
  // Every calibration is checked before any camera work: a host's nonsense costs nothing, and
  // image work sized by it could stall the call for seconds.
  for (int i = 0; i < 3; ++i) (void)armCalibration(config.at("calibrations").at(i), images[i].size(), cameraIds[i]);
  const auto scope = config.find("ignore_surround");
  // A boolean "ignore_surround" overrides the scope; otherwise the previous round's scope carries
  // over.
  const bool boardOnly = scope != config.end() && scope->is_boolean() ? scope->get<bool>()
                                                                      : round.boardOnlyScope;
  const std::array<double, 6> rings =
      ringRadiiFrom(config.contains("ring_radii") ? config["ring_radii"] : json());

  auto build = [&](int camera) {
    return buildCamera(config, images, boardRadius, camera, rearming ? &round.cameras[camera] : nullptr);
  };
  // An exception from any camera's build leaves armRound here, before the shared radii are
  // written.
  std::array<Camera, 3> cameras = runOnCameraWorkers(build);
  // Shared by every engine in the process: changed only once this arming cannot fail.
  storeRingRadii(rings);
  storeMissRadius(missRadiusFrom(config));

  // A new round: nothing of the previous arming's control state may survive.
  Round armed;
  armed.cameras = std::move(cameras);
  armed.boardOnlyScope = boardOnly;
  armed.boardRadiusMm = boardRadius;
  armed.armed = true;

  runWarmupOnce(armed.cameras);
  json reply = {{"status", "READY"}, {"armed", true}};
  for (int i = 0; i < 3; ++i) reply["tip_geometry"][cameraIds[i]] = tipGeometry(armed.cameras[i]);
  reply["board_rings"] = json(std::vector<double>(rings.begin(), rings.end()));
  for (int i = 0; i < 3; ++i) {
    // value() returns a temporary; binding it to a const reference extends its life for the loop
    // body.
    const json& transfer = armed.cameras[i].record.value("calibration_transfer", json());
    if (!transfer.is_null()) reply["calibration_transfer"][cameraIds[i]] = transfer;
  }
  armed.state = buildHostEvent(reply);
  reply["state"] = armed.state;
  // Moved in last, so the caller's round changes only once the reply is complete.
  round = std::move(armed);
  return reply;
}

}  // namespace tarv
