/*
 * Takes one frame from each of the three cameras as calibration references and writes them as PNG
 * files, so that a new set replaces the earlier one whole or not at all.
 * captureCalibrationReferences (setup mode, enough quiet frames, fresh frames) and quickCalibrate
 * (a scoring run, a user-confirmed empty board, close and newer timestamps) both copy the newest
 * frames with copyFrames and pass them to adoptReferences. adoptReferences writes the set and
 * installs the frames as the frozen calibration with emptied records. applyCalibrationSeed may
 * then fill those records from a request's seed.
 */
#include "tarv/runtime/reference_capture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <opencv2/imgcodecs.hpp>

#include "tarv/camera/camera_model.h"
#include "tarv/core/board_projection.h"
#include "tarv/tarv.h"

namespace tarv {

namespace fs = std::filesystem;

namespace {

// The oldest a frame may be is 2.5 frame intervals, but never under 0.5 s: at 30 fps 2.5/30 is
// about 0.083, so 0.5 applies; at 2 fps it is 1.25 s; a rate below 1 counts as 1, giving 2.5 s.
double freshLimit(const Runtime& rt) { return std::max(2.5 / std::max(rt.frameRate.load(), 1.0), 0.5); }

// A throw from imwrite counts as a failure just like a false return, so writeReferenceSet has one
// failure path for both.
bool writePng(const fs::path& path, const cv::Mat& image) {
  try {
    return cv::imwrite(path.string(), image);
  } catch (const cv::Exception&) {
    return false;
  }
}

// The newest delivered frame of each camera; false as soon as one is no longer held.
bool copyFrames(const Runtime& rt, std::array<cv::Mat, 3>& out) {
  for (uint32_t i = 0; i < 3; ++i) {
    out[i].create(rt.height, rt.width, CV_8UC3);
    // The buffer holds a full-size 3-channel frame, width * height * 3 bytes; a result other than
    // 1 means the capture no longer holds that sequence number.
    if (tarv_capture_copy(i, rt.frameNumbers[i], out[i].data, out[i].total() * 3) != 1) return false;
  }
  return true;
}

// The files are written first, and writeReferenceSet throws on failure, so the frozen frames,
// records and folder change only once the new set is on disk. The records become three nulls: any
// earlier per-camera calibration is dropped along with the old references.
json adoptReferences(Runtime& rt, const std::string& folder, std::array<cv::Mat, 3>& frames) {
  const json paths = writeReferenceSet(folder, frames);
  rt.calibration.frozen = frames;
  rt.calibration.records = json::array({nullptr, nullptr, nullptr});
  rt.calibration.folder = folder;
  return {{"status", "CALIBRATION_FROZEN"}, {"references", paths}, {"width", rt.width}, {"height", rt.height}};
}

}  // namespace

// Camera indices start at 0 but file names start at 1, so camera 0 gives folder/CAM_1.png.
std::string referencePath(const std::string& folder, int camera) {
  return (fs::path(folder) / ("CAM_" + std::to_string(camera + 1) + ".png")).u8string();
}

// Works in three phases: write temporaries, give each existing reference a second name, then
// rename the temporaries over the targets. Any failure throws CALIBRATION_SAVE_FAILED after
// removing the temporaries and the second names still held.
json writeReferenceSet(const std::string& folder, const std::array<cv::Mat, 3>& images) {
  fs::create_directories(folder);
  std::array<fs::path, 3> written;   // the new images under temporary names
  std::array<fs::path, 3> previous;  // a second name of each earlier reference, empty when none
  std::error_code ignored;
  const auto discard = [&](std::array<fs::path, 3>& names) {
    for (fs::path& name : names) {
      if (!name.empty()) fs::remove(name, ignored);
      name.clear();
    }
  };
  const auto fail = [&] {
    discard(written);
    discard(previous);
    throw std::runtime_error("CALIBRATION_SAVE_FAILED");
  };
  for (int i = 0; i < 3; ++i) {
    // The temporaries sit in the target folder itself, so the later rename stays within one
    // directory.
    written[i] = fs::path(folder) / (".CAM_" + std::to_string(i + 1) + ".writing.png");
    if (!writePng(written[i], images[i])) fail();
  }
  // The earlier set keeps a second name until the new one is wholly in place, so that a
  // rename failing part way can put back what it already replaced.
  for (int i = 0; i < 3; ++i) {
    const fs::path target = fs::u8path(referencePath(folder, i));
    // A camera with no earlier reference keeps an empty second name; the rollback below reads that
    // as "remove the new file".
    if (!fs::is_regular_file(target, ignored)) continue;
    previous[i] = fs::path(folder) / (".CAM_" + std::to_string(i + 1) + ".previous.png");
    fs::remove(previous[i], ignored);
    std::error_code error;
    // A hard link gives the old file a second name without copying it; where linking fails, a copy
    // serves the same purpose.
    fs::create_hard_link(target, previous[i], error);
    if (error) fs::copy_file(target, previous[i], fs::copy_options::overwrite_existing, error);
    if (error) fail();
  }
  json paths = json::array();
  for (int i = 0; i < 3; ++i) {
    const fs::path target = fs::u8path(referencePath(folder, i));
    std::error_code error;
    // The rename replaces any existing reference under the target name.
    fs::rename(written[i], target, error);
    if (error) {
      // Only cameras before i have been renamed already, so only those are undone.
      for (int k = 0; k < i; ++k) {
        const fs::path replaced = fs::u8path(referencePath(folder, k));
        if (previous[k].empty()) {
          fs::remove(replaced, ignored);
        } else {
          // Restored or not, the earlier image stays on disk under one of its names.
          fs::rename(previous[k], replaced, ignored);
          previous[k].clear();
        }
      }
      // The restored second names were cleared above, so fail does not delete them; it removes the
      // temporaries still unrenamed from i on.
      fail();
    }
    written[i].clear();
    paths.push_back(target.u8string());
  }
  // Only once all three new images are in place are the second names dropped, which leaves the new
  // set as the only references.
  discard(previous);
  return paths;
}

std::string formatQuietFramesWait(const Runtime& rt) {
  char text[200];
  // Spread is truncated to whole milliseconds and fractions are shown per mille with one decimal:
  // a spread of 0.0237 and a fraction of 0.0042 give spread_ms=23 and 4.2.
  std::snprintf(text, sizeof text, "WAIT_FOR_THREE_QUIET_CAMERA_FRAMES spread_ms=%d motion_permille=%.1f,%.1f,%.1f",
                static_cast<int>(std::trunc(rt.spread * 1000.0)), rt.motionFractions[0] * 1000.0,
                rt.motionFractions[1] * 1000.0, rt.motionFractions[2] * 1000.0);
  return text;
}

json captureCalibrationReferences(Runtime& rt, const std::string& folder) {
  // These are cleared and the editor closed before any check, so even a refused snapshot leaves
  // them that way.
  rt.calibration.automaticSafe = false;
  closeCalibrationEditor(rt.calibration);
  if (!rt.running || !rt.setupOnly) throw std::runtime_error("WAIT_FOR_THREE_QUIET_CAMERA_FRAMES");
  // Either 3 quiet frames or 8 relaxed ones is enough: quietFrames 2 with relaxedQuietFrames 8
  // passes.
  if (rt.quietFrames < 3 && rt.relaxedQuietFrames < 8) throw std::runtime_error(formatQuietFramesWait(rt));
  const double now = tarv_monotonic_seconds();
  for (double t : rt.frameTimes) {
    // The test !(t > 0.0) also refuses NaN and a time that was never set.
    if (!(t > 0.0) || now - t > freshLimit(rt)) throw std::runtime_error("STALE_CALIBRATION_FRAME");
  }
  std::array<cv::Mat, 3> frames;
  if (!copyFrames(rt, frames)) throw std::runtime_error("CALIBRATION_FRAME_EVICTED");
  return adoptReferences(rt, folder, frames);
}

// Frames that are not yet usable give a WAIT_CAMERA_FRAMES reply instead of an error, so the
// caller can simply ask again.
json quickCalibrate(Runtime& rt, const std::string& folder, bool emptyConfirmed) {
  if (!emptyConfirmed) throw std::runtime_error("EMPTY_BOARD_CONFIRMATION_REQUIRED");
  if (!rt.running || rt.setupOnly || !rt.engine) {
    throw std::runtime_error("Schnellkalibrierung benötigt ein gestartetes Board");
  }
  const json wait = {{"status", "WAIT_CAMERA_FRAMES"}};
  const double now = tarv_monotonic_seconds();
  const auto [oldest, newest] = std::minmax_element(rt.frameTimes.begin(), rt.frameTimes.end());
  for (double t : rt.frameTimes) {
    if (!std::isfinite(t) || t <= 0.0 || t > now || now - t > freshLimit(rt)) return wait;
  }
  // The three timestamps may differ by 1.25 frame intervals, but by at least 0.1 s: at 30 fps the
  // limit is 0.1, at 5 fps 0.25.
  if (*newest - *oldest > std::max(1.25 / std::max(rt.frameRate.load(), 1.0), 0.1)) return wait;
  for (size_t i = 0; i < 3; ++i) {
    // Each camera needs a frame newer than the one the last quick snapshot used, so the same
    // triplet is never taken twice. The times are stored before the copy, so a copy that fails
    // still uses them up.
    if (!(rt.frameTimes[i] > rt.calibration.lastQuickTimes[i])) return wait;
  }
  rt.calibration.lastQuickTimes = rt.frameTimes;
  std::array<cv::Mat, 3> frames;
  if (!copyFrames(rt, frames)) return wait;
  json reply = adoptReferences(rt, folder, frames);
  // Success switches the runtime into setup mode, so a second quickCalibrate fails the setupOnly
  // check until a new start.
  rt.setupOnly = true;
  rt.calibration.automaticSafe = true;
  reply["empty_confirmation"] = "USER";
  return reply;
}

void applyCalibrationSeed(Runtime& rt, const json& request) {
  // A seed entry is kept only if its matrix is valid, views the board at the runtime's image size,
  // and its camera model, when one is given, has the same size. Any missing index or wrong type
  // throws and skips just that camera. Records are stored with accepted false.
  if (!request.is_object() || !request.contains("seed")) return;
  const json& seed = request["seed"];
  for (size_t i = 0; i < 3; ++i) {
    try {
      const json& matrix = seed.at("calibrations").at(i);
      Homography h;
      if (!readCalibration(matrix, h) || !boardViewFault(h, cv::Size(rt.width, rt.height)).empty()) continue;
      json model = seed.contains("camera_models") ? seed["camera_models"].at(i) : json();
      if (model.is_object()) {
        const CameraModel parsed = parseCameraModel(model);
        if (parsed.width != rt.width || parsed.height != rt.height) continue;
      }
      rt.calibration.records[i] = {{"method", "MANUAL_FOUR_POINTS"}, {"accepted", false},
                                   {"geometry_valid", true},         {"camera_model", model},
                                   {"board_to_image", matrix}};
    } catch (const std::exception&) {
      // a seed entry that does not fit leaves this camera without a record
    }
  }
}

}  // namespace tarv
