/*
 * Test helpers that build each scripted landmark camera once per `numbers` flag and reuse it for
 * the whole test run. They write that camera's network bytes to a per-process temporary file,
 * which is deleted at exit, and keep one automatic calibration record per flag made from that file
 * and image. They also turn a scene camera into the JSON camera model the records carry, and
 * supply true pixels, manual points, caught error messages and pixel distances.
 */
#include "tarv/camera/calibration_test_fixture.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <opencv2/calib3d.hpp>

namespace tarv::testing {
namespace {

ScriptOptions optionsFor(bool numbers) {
  ScriptOptions o;
  o.numbers = numbers;
  return o;
}

}  // namespace

// Function statics make each camera once, on first use, so every test sees the same image and
// network.
const ScriptedCamera& landmarkCamera(bool numbers) {
  if (numbers) {
    static const ScriptedCamera with = scriptedCamera(landmarkTestCameraSpec(), optionsFor(true));
    return with;
  }
  static const ScriptedCamera without = scriptedCamera(landmarkTestCameraSpec(), optionsFor(false));
  return without;
}

std::string landmarkModelFile(bool numbers) {
  static std::map<bool, std::string> files;
  auto it = files.find(numbers);
  if (it != files.end()) return it->second;
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
      ("tarv-landmarks-" + std::to_string(::getpid()) + (numbers ? "-numbers" : "-plain") + ".onnx");
  const Bytes& onnx = landmarkCamera(numbers).onnx;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(onnx.data()), static_cast<std::streamsize>(onnx.size()));
  // The exit handler is registered once and removes every path in `files` that exists at exit.
  static bool registered = false;
  if (!registered) {
    registered = true;
    std::atexit([] {
      for (const auto& [k, p] : files) std::filesystem::remove(p);
    });
  }
  return files[numbers] = path.string();
}

const CalibrationRecord& automaticRecord(bool numbers) {
  static std::map<bool, CalibrationRecord> records;
  auto it = records.find(numbers);
  if (it != records.end()) return it->second;
  std::unique_ptr<LandmarkModel> holder;
  // Built on first request per flag and then returned by reference, so callers that change a
  // record must copy it first.
  return records[numbers] = calibrateFromImage(holder, landmarkModelFile(numbers), landmarkCamera(numbers).image);
}

nlohmann::json truthReport(const scene::Camera& camera) {
  // Landmark frame = engine frame with y and z negated.
  const cv::Matx33d R = camera.R() * cv::Matx33d(1, 0, 0, 0, -1, 0, 0, 0, -1);
  cv::Vec3d rvec;
  cv::Rodrigues(R, rvec);
  const cv::Matx33d& K = camera.K();
  return {{"ok", true},
          {"breite", camera.imageSize().width},
          {"hoehe", camera.imageSize().height},
          {"K", {K(0, 0), K(0, 1), K(0, 2), K(1, 0), K(1, 1), K(1, 2), K(2, 0), K(2, 1), K(2, 2)}},
          {"dist", {camera.cameraSpec().k1, camera.cameraSpec().k2, 0.0, 0.0, camera.cameraSpec().k3}},
          {"rvec", {rvec[0], rvec[1], rvec[2]}},
          {"tvec", {camera.t()[0], camera.t()[1], camera.t()[2]}},
          {"ampel", "gruen"}};
}

Point2 truthPixel(const scene::Camera& camera, double x, double y) {
  const cv::Point2d p = camera.project(cv::Point2d(x, y));
  return {p.x, p.y};
}

nlohmann::json trueManualPoints(const scene::Camera& camera) {
  nlohmann::json points = nlohmann::json::array();
  // Four points a quarter turn apart on the 170 mm ring. At 9° the point is (26.6, -167.9), on the
  // 20's side, since the engine frame puts the 20 at negative y.
  for (double deg : {9.0, 99.0, 189.0, 279.0}) {
    const double a = deg * 3.14159265358979323846 / 180.0;
    const Point2 p = truthPixel(camera, 170.0 * std::sin(a), -170.0 * std::cos(a));
    points.push_back({p.x, p.y});
  }
  return points;
}

// Returns "" when the call does not throw, so a test comparing against "" asserts that nothing was
// thrown. Exceptions that are not `std::exception` are not caught.
std::string errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

double distance(Point2 a, Point2 b) { return std::hypot(a.x - b.x, a.y - b.y); }

}  // namespace tarv::testing
