/*
 * Keeps the values the whole process shares: the camera and view-kind name tables, switches read
 * from the environment while the library loads, the pixel limit derived from a board's projected
 * height, 3x3 matrices to and from JSON, a steady clock, and the miss radius. A namespace-scope
 * initialiser fills the switches during static initialisation, so later calls find them already
 * set. The miss radius is an atomic global read by every engine. Arming writes it only after all
 * its cameras are built.
 */
#include "tarv/core/engine_values.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include <opencv2/core.hpp>

#include "tarv/core/board_projection.h"
#include "tarv/core/process_switches.h"
#include "tarv/core/round.h"

namespace tarv {

const std::array<std::string, 3> cameraIds{"CAM_1", "CAM_2", "CAM_3"};
const std::array<std::string, 4> viewKinds{"normal", "front", "detail", "detail_front"};
const std::array<std::string, 2> duoCameraIds{"CAM_1", "CAM_2"};

bool adaptiveThresholdFromEnvironment(const char* value) {
  // Only the exact text "1" turns the switch on; "10", "true", "" and an unset variable all leave
  // it off. value[1] is read only after value[0] was '1', so a one-character text is read no
  // further than its terminator.
  return value != nullptr && value[0] == '1' && value[1] == '\0';
}

ProcessSwitches& processSwitches() {
  // Constructed at load (see the initialiser below), before any export can run.
  static ProcessSwitches switches;
  return switches;
}

namespace {
// Runs once during static initialisation; the bool only exists to give the lambda a place to run.
// A change to TARV_ADAPTIVE_THRESHOLD after load has no effect.
const bool kSwitchesReadAtLoad = [] {
  processSwitches().adaptiveThreshold =
      adaptiveThresholdFromEnvironment(std::getenv("TARV_ADAPTIVE_THRESHOLD"));
  return true;
}();

// Worked: scale 720 gives trunc(80) = 80; 1440 gives 160; 360 gives 40, raised to the floor of 80.
int limitForScale(double scale) {
  const double limit = std::trunc(scale * 80.0 / 720.0);
  // Compare in double first: a huge scale must not overflow the integer conversion.
  if (!(limit < 2147483647.0)) return 2147483647;
  return std::max(80, static_cast<int>(limit));
}
}  // namespace

DetectionScale::DetectionScale(double value) : value_(value) {
  // NaN and infinities fail isfinite, and zero and negatives fail the second test.
  if (!std::isfinite(value) || !(value > 0.0)) throw std::runtime_error("INVALID_DETECTION_SCALE");
}

int DetectionScale::minPixels() const { return limitForScale(value_); }

int minPixelsForCamera(const Camera& camera) {
  // projectedBoardHeight can throw; a zero or non-finite height is refused with the constructor's
  // code.
  const double h = projectedBoardHeight(camera.boardToImage);
  if (!std::isfinite(h) || !(h > 0.0)) throw std::runtime_error("INVALID_DETECTION_SCALE");
  return limitForScale(h);
}

json matrix3x3ToJson(const Homography& m) {
  json rows = json::array();
  // Row-major: entry r*3+c becomes element c of row r.
  for (int r = 0; r < 3; ++r) rows.push_back(json::array({m[r * 3], m[r * 3 + 1], m[r * 3 + 2]}));
  return rows;
}

// No finiteness or determinant check here; arming parses each calibration with this only after
// calibrationFromJson and boardViewFault have accepted the same value.
Homography matrix3x3FromJson(const json& value) {
  Homography m{};
  for (int r = 0; r < 3; ++r) {
    const json& row = value.at(r);
    for (int c = 0; c < 3; ++c) m[r * 3 + c] = row.at(c).get<double>();
  }
  return m;
}

std::optional<Homography> calibrationFromJson(const json& value) {
  if (!value.is_array() || value.size() != 3) return std::nullopt;
  Homography m{};
  for (std::size_t r = 0; r < 3; ++r) {
    const json& row = value[r];
    if (!row.is_array() || row.size() != 3) return std::nullopt;
    for (std::size_t c = 0; c < 3; ++c) {
      if (!row[c].is_number()) return std::nullopt;
      m[r * 3 + c] = row[c].get<double>();
      if (!std::isfinite(m[r * 3 + c])) return std::nullopt;
    }
  }
  // Written as a negated >= so that a NaN determinant is refused as well;
  // [[1,0,0],[0,1,0],[0,0,0]] has determinant 0 and gives nullopt.
  if (!(std::abs(cv::determinant(cv::Matx33d(m.data()))) >= 1e-12)) return std::nullopt;
  return m;
}

double monotonicMilliseconds() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  // Nanosecond count over 1e6 keeps the sub-millisecond fraction.
  return static_cast<double>(ns) / 1e6;
}

double monotonicSeconds() { return monotonicMilliseconds() / 1000.0; }

namespace {
// Starts at the same 240 mm that missRadiusFrom falls back to.
std::atomic<double> gMissRadiusMm{240.0};
}  // namespace

double missRadiusFrom(const json& request) {
  if (request.is_object()) {
    const auto it = request.find("miss_radius_mm");
    if (it != request.end() && it->is_number()) {
      const double value = it->get<double>();
      // Bounds are inclusive: 170 and 600 are kept, while 169.9, 601 or a string fall back to 240.
      if (std::isfinite(value) && value >= 170.0 && value <= 600.0) return value;
    }
  }
  return 240.0;
}

// Stores without a range check; setMissRadius goes through missRadiusFrom first.
void storeMissRadius(double radius) { gMissRadiusMm = radius; }

void setMissRadius(const json& request) { storeMissRadius(missRadiusFrom(request)); }

double missRadiusMm() { return gMissRadiusMm; }

}  // namespace tarv
