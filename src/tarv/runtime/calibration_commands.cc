/*
 * Runs the calibration commands a host sends while the runtime is in set-up: automatic or
 * click-on-the-20 calibration of one camera from its frozen reference, a four-point editor that
 * proposes, previews and commits a record, and the assembly of all records into a start
 * configuration. All of them read and write the shared CalibrationWorkflow in rt.calibration,
 * where frozen holds the references, records holds the per-camera results, editorCamera,
 * editorBase and editorPending hold the open editor, and overlaysWritten lists the overlay images
 * this runtime wrote. writeOverlay writes each overlay and then prunes older ones of the same
 * kind, unless a record, the editor or a handed-out result still names them. A saved calibration
 * can also be loaded for editing without cameras, and a saved configuration can be checked and
 * confirmed so that a later start skips the startup board check.
 */
#include "tarv/runtime/calibration_commands.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tarv/camera/calibration_overlay.h"
#include "tarv/camera/calibration_record.h"
#include "tarv/camera/camera_model.h"
#include "tarv/camera/manual_calibration.h"
#include "tarv/core/json_fields.h"
#include "tarv/runtime/reference_capture.h"
#include "tarv/tarv.h"

namespace tarv {

namespace fs = std::filesystem;

namespace {

// True only for a real JSON true under key. A missing key, a non-object, or a value such as 1 or
// "true" all give false.
bool isTrue(const json& object, const char* key) {
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// An exact string comparison with the record's "overlay". A null record, or one without an
// overlay, never matches.
bool namesOverlay(const json& record, const std::string& path) {
  if (!record.is_object()) return false;
  const auto it = record.find("overlay");
  return it != record.end() && it->is_string() && it->get<std::string>() == path;
}

// An overlay a record still points to stays on disk whatever its age.
bool overlayInUse(const CalibrationWorkflow& w, const std::string& path) {
  // Every stored record and both editor slots are checked. This protects an uncommitted preview
  // and also the record the editor started from.
  for (const json& record : w.records) {
    if (namesOverlay(record, path)) return true;
  }
  return namesOverlay(w.editorBase, path) || namesOverlay(w.editorPending, path);
}

// Older overlays of this kind and camera in this folder, among those this workflow wrote,
// beyond what is kept (the list is in writing order, so newest last).
void pruneOverlays(CalibrationWorkflow& w, const fs::path& folder, const std::string& stem) {
  // seen counts only same-kind entries while walking from newest to oldest. The first
  // kOverlaysKept matches survive, and each older one is removed unless overlayInUse holds.
  size_t seen = 0;
  std::vector<std::string> kept;
  for (auto it = w.overlaysWritten.rbegin(); it != w.overlaysWritten.rend(); ++it) {
    const fs::path path = fs::u8path(*it);
    // Same kind means the same folder and a filename that starts with stem. For example,
    // "overlay-0-" matches overlay-0-17.png but not manual-0-17.png, and not a file of that name
    // in another folder.
    const bool sameKind = path.parent_path() == folder && path.filename().u8string().rfind(stem, 0) == 0;
    // An old overlay that is still in use stays listed, so it can be pruned once its record is
    // replaced. Removal errors are ignored, and the path leaves the list anyway.
    if (sameKind && ++seen > kOverlaysKept && !overlayInUse(w, *it)) {
      std::error_code ignored;
      fs::remove(path, ignored);
      continue;
    }
    kept.push_back(*it);
  }
  // kept was filled newest first. Reversing it restores writing order, which the next prune relies
  // on.
  w.overlaysWritten.assign(kept.rbegin(), kept.rend());
}

// The camera index of a request; -1 for any number outside 0..2 (a huge one included), the
// JSON library's errors for a missing key or a value that is no number.
int cameraOf(const json& request) {
  // at() throws for a missing key and get<double> throws for a non-number. For example, 1.0 gives
  // 1, while 2.5, 3 and 1e30 each give -1.
  const double camera = request.at("camera").get<double>();
  return camera >= 0.0 && camera < 3.0 && camera == std::floor(camera) ? static_cast<int>(camera) : -1;
}

// The record is taken by value, so if writing the overlay throws, the caller's stored record is
// left as it was.
json overlaidRecord(Runtime& rt, const std::string& prefix, int camera, CalibrationRecord record) {
  const cv::Mat overlay = drawCalibrationOverlay(rt.calibration.frozen[camera], record);
  record["overlay"] = writeOverlay(rt.calibration, prefix, camera, overlay);
  return record;
}

json editorBegin(Runtime& rt, const json& request) {
  CalibrationWorkflow& w = rt.calibration;
  const int camera = cameraOf(request);
  // Every refusal here, an editor that is already open included, gives the same message. cameraOf
  // returns -1 outside 0..2, so the bounds checks also guard the frozen index.
  if (w.editorCamera != -1 || !rt.running || !rt.setupOnly || camera < 0 || camera >= 3 || w.frozen[camera].empty()) {
    throw std::runtime_error("Zuerst leere Kalibrierbilder aufnehmen");
  }
  w.editorCamera = camera;
  // The editor works on a copy of the stored record, so a cancel leaves records unchanged.
  w.editorBase = w.records[camera];
  w.editorPending = nullptr;
  const json& base = w.editorBase;
  // lens_preserved is true only when the base record has geometry_valid true and a camera_model
  // that is an object.
  return {{"points", proposeManualPoints(base, rt.width, rt.height)},
          {"raw", referencePath(w.folder, camera)},
          {"width", rt.width},
          {"height", rt.height},
          {"lens_preserved", isTrue(base, "geometry_valid") && base.contains("camera_model") &&
                                 base["camera_model"].is_object()}};
}

}  // namespace

std::string writeOverlay(CalibrationWorkflow& w, const std::string& prefix, int camera, const cv::Mat& image) {
  // A steady-clock nanosecond count makes file names that grow in writing order, such as
  // overlay-1-<count>.png in the workflow folder.
  const auto t = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now().time_since_epoch())
                     .count();
  const std::string stem = prefix + std::to_string(camera) + "-";
  const fs::path folder = fs::u8path(w.folder);
  const fs::path path = folder / (stem + std::to_string(t) + ".png");
  bool written = false;
  // OpenCV may either return false or throw. Both end in the same error, and nothing is added to
  // overlaysWritten.
  try {
    written = cv::imwrite(path.string(), image);
  } catch (const cv::Exception&) {
  }
  if (!written) throw std::runtime_error("CALIBRATION_OVERLAY_SAVE_FAILED");
  w.overlaysWritten.push_back(path.u8string());
  // The path is pushed before pruning, so the new file is the newest of its kind and counts among
  // those kept.
  pruneOverlays(w, folder, stem);
  return path.u8string();
}

json calibrateFromClick(Runtime& rt, const json& request) {
  CalibrationWorkflow& w = rt.calibration;
  const int camera = cameraOf(request);
  // The editor check comes first, so an open editor gets its own message even when no snapshot
  // exists.
  if (w.editorCamera != -1) throw std::runtime_error("Manuellen Editor zuerst schließen");
  if (!rt.running || !rt.setupOnly || camera < 0 || camera >= 3 || w.frozen[camera].empty()) {
    throw std::runtime_error("CALIBRATION_SNAPSHOT_REQUIRED");
  }
  CalibrationRecord result;
  const json& stored = w.records[camera];
  // The click path needs an "x" and a stored record with valid geometry. Otherwise the automatic
  // calibration runs, even when x is given. With x present, a missing "y" raises the JSON
  // library's error.
  if (request.is_object() && request.contains("x") && isTrue(stored, "geometry_valid")) {
    const double x = request.at("x").get<double>();
    const double y = request.at("y").get<double>();
    // Coordinates are fractions of the image. For example, x=0.5 on an 800-pixel-wide frame gives
    // pixel 400, and 1.0001 is refused here.
    if (!std::isfinite(x) || !std::isfinite(y) || x < 0.0 || x > 1.0 || y < 0.0 || y > 1.0) {
      throw std::runtime_error("INVALID_CALIBRATION_CLICK");
    }
    result = clickOnTwenty(stored, w.frozen[camera], {x * rt.width, y * rt.height});
  } else {
    // OpenCV's thread setting stays the library's: changing it here would race the
    // capture workers and engine calls running OpenCV at the same time.
    result = calibrateFromImage(w.landmarkModel, w.modelPath, w.frozen[camera]);
  }
  // Only geometry-valid results get an overlay. A failed result is stored and returned as it is,
  // with its reason inside the record.
  if (isTrue(result, "geometry_valid")) result = overlaidRecord(rt, "overlay-", camera, std::move(result));
  // Replacing the record frees its old overlay, which can then be pruned at the next write of that
  // kind.
  w.records[camera] = result;
  return {{"calibration", result}, {"camera", camera}};
}

json editManualCalibration(Runtime& rt, const json& request) {
  CalibrationWorkflow& w = rt.calibration;
  // "begin" is handled before the open-editor check. So any other action with no editor open, an
  // unknown one included, gets the open-first error rather than UNKNOWN_MANUAL_ACTION.
  const std::string action = request.at("action").get<std::string>();
  if (action == "begin") return editorBegin(rt, request);
  if (w.editorCamera == -1) throw std::runtime_error("Manuellen Editor zuerst öffnen");
  const int camera = w.editorCamera;
  if (action == "cancel") {
    closeCalibrationEditor(w);
    return {{"cancelled", true}};
  }
  if (action == "preview") {
    // Cleared first, so a preview that throws leaves nothing for a commit to take.
    w.editorPending = nullptr;
    CalibrationRecord result = calibrateFromFourPoints(w.frozen[camera], w.editorBase, request.at("points"));
    w.editorPending = overlaidRecord(rt, "manual-", camera, std::move(result));
    return {{"calibration", w.editorPending}, {"camera", camera}};
  }
  if (action == "commit") {
    // A commit needs both an accepted preview and the host's "reviewed": true.
    if (!isTrue(w.editorPending, "accepted") || !request.value("reviewed", false)) {
      throw std::runtime_error("Spinne zuerst prüfen und bestätigen");
    }
    w.records[camera] = std::move(w.editorPending);
    closeCalibrationEditor(w);
    // Any manual commit marks the set as not safe for automatic use.
    w.automaticSafe = false;
    return {{"calibration", w.records[camera]}, {"camera", camera}};
  }
  throw std::runtime_error("UNKNOWN_MANUAL_ACTION");
}

json buildCalibrationResult(const Runtime& rt) {
  const CalibrationWorkflow& w = rt.calibration;
  if (w.editorCamera != -1) throw std::runtime_error("Manuelle Änderungen zuerst übernehmen oder verwerfen");
  if (!rt.running || !rt.setupOnly) throw std::runtime_error("CALIBRATION_PREVIEW_REQUIRED");
  json matrices = json::array();
  json models = json::array();
  bool manual = false;
  // Every record is checked before any output is built, so a refusal returns nothing partial.
  for (const json& record : w.records) {
    if (!isTrue(record, "accepted")) throw std::runtime_error("THREE_ACCEPTED_CALIBRATIONS_REQUIRED");
  }
  bool planeOnly = false;
  for (const json& record : w.records) {
    matrices.push_back(record.at("board_to_image"));
    models.push_back(record.at("camera_model"));
    const std::string method = record.value("method", std::string());
    manual = manual || method == "MANUAL_FOUR_POINTS";
    // The engine's fit taken with the click is a homography on the image as taken, no camera.
    planeOnly = planeOnly || method == "BOARD_FIT_HOMOGRAPHY";
  }
  // Three automatic pinhole records give OPENCV_PINHOLE_V1, and automatic_safe is reported as
  // stored. A single MANUAL_FOUR_POINTS record switches to OPENCV_LENS_HOMOGRAPHY_V1 and forces
  // automatic_safe to false.
  return {{"calibrations", matrices},
          {"camera_models", models},
          {"lens_pipeline", manual || planeOnly ? "OPENCV_LENS_HOMOGRAPHY_V1" : "OPENCV_PINHOLE_V1"},
          {"reports", w.records},
          {"folder", w.folder},
          {"automatic_safe", w.automaticSafe && !manual}};
}

json handOutCalibrationResult(Runtime& rt) {
  json result = buildCalibrationResult(rt);
  std::vector<std::string>& owned = rt.calibration.overlaysWritten;
  // Each overlay named in the returned reports leaves overlaysWritten, so no later prune deletes a
  // file the host may still show.
  for (const json& record : result["reports"]) {
    if (!record.is_object() || !record.contains("overlay") || !record["overlay"].is_string()) continue;
    owned.erase(std::remove(owned.begin(), owned.end(), record["overlay"].get<std::string>()), owned.end());
  }
  return result;
}

json editSavedCalibration(Runtime& rt, const json& request) {
  // Allowed only for a runtime with no capture running.
  if (rt.running) throw std::runtime_error("SAVED_EDITOR_REQUIRES_SEPARATE_RUNTIME");
  const json& config = request.at("config");
  // A size that is no whole number in range is refused like one out of range, never wrapped.
  const auto sizeOf = [&config](const char* key) {
    const json& value = config.at(key);
    // A non-number goes to get<int32_t>, which raises the JSON library's type error.
    if (!value.is_number()) return value.get<int32_t>();
    // For example, 600.5, 1e300 and 4294967896 all fail here. The last would otherwise wrap to 600
    // in 32 bits.
    const std::optional<int64_t> n = wholeNumberOf(value, 0, 1 << 20);
    if (!n) throw std::runtime_error("INVALID_SAVED_IMAGE_SIZE");
    return static_cast<int32_t>(*n);
  };
  rt.width = sizeOf("width");
  rt.height = sizeOf("height");
  // The size checks come before the folder is created, so a refused size creates nothing on disk.
  if (rt.width < 160 || rt.width > 4096 || rt.height < 120 || rt.height > 3072) {
    throw std::runtime_error("INVALID_SAVED_IMAGE_SIZE");
  }
  const std::string folder = request.at("folder").get<std::string>();
  rt.calibration.folder = folder;
  fs::create_directories(folder);
  // A missing lens_pipeline counts as RAW. A RAW pipeline stores null camera models, whatever the
  // config lists.
  const bool raw = config.value("lens_pipeline", std::string("RAW")) == "RAW";
  std::array<cv::Mat, 3> references;
  json records = json::array();
  // For each camera, the board matrix is checked against the references' size. The reference must
  // then load in colour at exactly width × height, and a non-null camera model must parse to that
  // same size.
  for (size_t i = 0; i < 3; ++i) {
    (void)startCalibration(config.at("calibrations").at(i), cv::Size(rt.width, rt.height), i);
    references[i] = cv::imread(config.at("references").at(i).get<std::string>(), cv::IMREAD_COLOR);
    if (references[i].empty() || references[i].cols != rt.width || references[i].rows != rt.height) {
      throw std::runtime_error("REFERENCE_SIZE_MISMATCH");
    }
    const json model = raw ? json() : config.at("camera_models").at(i);
    if (model.is_object()) {
      const CameraModel parsed = parseCameraModel(model);
      if (parsed.width != rt.width || parsed.height != rt.height) throw std::runtime_error("INVALID_CAMERA_MODEL");
    }
    // Each camera becomes an accepted MANUAL_FOUR_POINTS record. A result built from these records
    // therefore uses the lens homography pipeline and is never automatic_safe.
    records.push_back({{"method", "MANUAL_FOUR_POINTS"},
                       {"accepted", true},
                       {"geometry_valid", true},
                       {"camera_model", model},
                       {"board_to_image", config["calibrations"][i]}});
  }
  // The set is written only after all three cameras passed. The frozen references, records and
  // flags change only if this write succeeds.
  writeReferenceSet(folder, references);
  rt.calibration.frozen = references;
  rt.calibration.records = std::move(records);
  // running and setupOnly let the set-up commands work on these records without cameras.
  // savedCalibrationEditing makes prepareSavedCalibrationStart refuse.
  rt.savedCalibrationEditing = true;
  rt.setupOnly = true;
  rt.running = true;
  rt.calibration.automaticSafe = false;
  return {{"status", "SAVED_CALIBRATION_EDITING"}, {"scoring", false}};
}

namespace {

// Two path texts name the same path when their elements agree, a backslash counting as a
// slash (a saved configuration may come from a host that writes either).
bool samePath(std::string a, std::string b) {
  // For example, "C:\cal\CAM_1.png" and "C:/cal/CAM_1.png" compare as the same path.
  std::replace(a.begin(), a.end(), '\\', '/');
  std::replace(b.begin(), b.end(), '\\', '/');
  return fs::path(a).compare(fs::path(b)) == 0;
}

}  // namespace

json prepareSavedCalibrationStart(Runtime& rt, const json& config) {
  if (rt.savedCalibrationEditing) throw std::runtime_error("SAVED_EDIT_REQUIRES_NORMAL_START_CHECK");
  // The old confirmation is cleared first, so any refusal below leaves nothing confirmed.
  rt.confirmedCalibration = json::object();
  rt.confirmedUntil = -1.0;
  const json result = buildCalibrationResult(rt);
  // The config must match, key by key, what this set-up would hand out now. The thrown text names
  // the first key that differs.
  for (const char* key : {"calibrations", "camera_models", "lens_pipeline"}) {
    if (config.at(key) != result.at(key)) throw std::runtime_error(std::string("SAVED_CALIBRATION_MISMATCH: ") + key);
  }
  // The camera options must be the ones this set-up ran with.
  for (const char* key : {"width", "height", "fps", "devices"}) {
    if (config.at(key) != rt.options.at(key)) throw std::runtime_error("SAVED_CAMERAS_MISMATCH");
  }
  const CalibrationWorkflow& w = rt.calibration;
  for (int i = 0; i < 3; ++i) {
    const json& path = config.at("references").at(i);
    if (!path.is_string() || !samePath(path.get<std::string>(), referencePath(w.folder, i))) {
      throw std::runtime_error("SAVED_REFERENCE_MISMATCH");
    }
    // The folder's own file, which the path was just found to name, whichever separators
    // the host wrote.
    if (!sameImage(cv::imread(referencePath(w.folder, i), cv::IMREAD_COLOR), w.frozen[i])) {
      throw std::runtime_error("SAVED_REFERENCE_CHANGED");
    }
  }
  // The confirmation is tied to this config's signature and lasts kConfirmedStartSeconds from now.
  rt.confirmedCalibration = startConfigSignature(config);
  rt.confirmedUntil = tarv_monotonic_seconds() + kConfirmedStartSeconds;
  return {{"status", "CONFIRMED_CALIBRATION_START_PREPARED"}};
}

json checkCalibrationModel(Runtime& rt) {
  // An all-black 640×640 image holds no board, so a model that accepts it is refused. Errors from
  // loading the model pass through unchanged.
  const cv::Mat black(640, 640, CV_8UC3, cv::Scalar::all(0));
  const CalibrationRecord result = calibrateFromImage(rt.calibration.landmarkModel, rt.calibration.modelPath, black);
  if (isTrue(result, "accepted")) throw std::runtime_error("EMPTY_IMAGE_ACCEPTED_AS_BOARD");
  return {{"model_loaded", true}, {"empty_image_rejected", true}};
}

}  // namespace tarv
