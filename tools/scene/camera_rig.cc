/*
 * Builds pinhole cameras that look at a dartboard from in front of it. The constructor checks a
 * CameraSpec, puts the camera centre at distance_mm from the bull along frontDirection, and turns
 * it either toward aim_mm or, by a few passes, until the board's projected outline is centred. It
 * then fits the focal length when none is given. Each Camera maps board points to pixels through
 * R, t, K and optional radial distortion, and maps pixels back through the board homography. The
 * rig helpers fill in three-camera specs, and uprightRoll picks a roll by trying every whole
 * degree.
 */
#include "scene/camera_rig.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "scene/board_texture.h"

namespace tarv::scene {
namespace {

constexpr double kPi = 3.14159265358979323846;
// The double-ring samples in rimExtent are lifted this far off the face (z = -120 mm, toward the
// thrower), so a fitted view also keeps room for darts standing out of that ring.
constexpr double kDartRoomMm = 120.0;
double rad(double deg) { return deg * kPi / 180.0; }

cv::Vec3d normalised(const cv::Vec3d& v) {
  const double n = cv::norm(v);
  // Written as !(n > eps) so that a NaN length is rejected along with a zero one.
  if (!(n > 1e-12)) throw std::runtime_error("DEGENERATE_CAMERA_POSE");
  return v / n;
}

// focal_px of 0 means the focal length is fitted later; elevation below 85° keeps the camera off
// the board plane; aim_mm is only checked when present.
void checkSpec(const CameraSpec& cameraSpec) {
  const bool ok = cameraSpec.image_size.width > 0 && cameraSpec.image_size.height > 0 &&
                  cameraSpec.image_size.width <= 16384 && cameraSpec.image_size.height <= 16384 &&
                  std::isfinite(cameraSpec.focal_px) && cameraSpec.focal_px >= 0.0 &&
                  cameraSpec.board_fill > 0.0 && cameraSpec.board_fill <= 4.0 &&
                  cameraSpec.elevation_deg >= 0.0 && cameraSpec.elevation_deg < 85.0 &&
                  cameraSpec.distance_mm > 1.0 && std::isfinite(cameraSpec.distance_mm) &&
                  std::isfinite(cameraSpec.azimuth_deg) && std::isfinite(cameraSpec.roll_deg) &&
                  std::isfinite(cameraSpec.k1) && std::isfinite(cameraSpec.k2) && std::isfinite(cameraSpec.k3) &&
                  (!cameraSpec.aim_mm || (std::isfinite(cameraSpec.aim_mm->x) && std::isfinite(cameraSpec.aim_mm->y)));
  if (!ok) throw std::runtime_error("INVALID_CAMERA_SPEC");
}

// Starts inverted, so the first sample sets all four bounds.
struct RimExtent {
  double min_x = 1e18, max_x = -1e18, min_y = 1e18, max_y = -1e18;
};

// What a camera must see, in normalised image coordinates (unit focal length, no
// distortion): the board's rim, and the room where darts in the double ring stand out.
RimExtent rimExtent(const cv::Matx33d& R, const cv::Vec3d& t) {
  RimExtent e;
  // Even i sample the board rim and odd i the lifted double ring, each at every second degree; i
  // from 360 to 719 repeats the angles of the first turn, which leaves the extremes unchanged.
  for (int i = 0; i < 720; ++i) {
    const double a = rad(i);
    const bool dart_room = i % 2 == 1;
    const double r = dart_room ? kRingRadii[5] : kBoardRadius;
    // Angle 0 lies at -y, above the bull, and the angle runs clockwise as seen from the front; a
    // negative z is in front of the face because board z points into the board.
    const cv::Vec3d p(r * std::sin(a), -r * std::cos(a), dart_room ? -kDartRoomMm : 0.0);
    const cv::Vec3d c = R * p + t;
    // Any sample less than 1 mm in front of the camera aborts, because dividing by c[2] would
    // otherwise flip or blow up the extent.
    if (c[2] <= 1.0) throw std::runtime_error("BOARD_BEHIND_CAMERA");
    e.min_x = std::min(e.min_x, c[0] / c[2]);
    e.max_x = std::max(e.max_x, c[0] / c[2]);
    e.min_y = std::min(e.min_y, c[1] / c[2]);
    e.max_y = std::max(e.max_y, c[1] / c[2]);
  }
  return e;
}

// The focal length that makes the board rim reach `fill` of the way from the principal
// point to the nearest image edge.
double fittedFocal(const CameraSpec& cameraSpec, const cv::Matx33d& R, const cv::Vec3d& t, double cx,
                   double cy) {
  const RimExtent e = rimExtent(R, t);
  // The principal point stays at the image centre, so the larger side of a lopsided outline
  // decides the fit.
  const double half_x = std::max(std::abs(e.min_x), std::abs(e.max_x));
  const double half_y = std::max(std::abs(e.min_y), std::abs(e.max_y));
  // Example: cx 639.5, cy 359.5, half_x 0.5, half_y 0.4 give min(1279, 898.75) = 898.75, times
  // 0.92 = 826.85 px.
  return cameraSpec.board_fill * std::min(cx / half_x, cy / half_y);
}

// Board -> camera rotation looking along `axis`: image "down" follows the board's +y
// (gravity for a board on a wall), so no camera sees the board upside down or mirrored;
// then turned by roll about the axis.
cv::Matx33d lookRotation(const cv::Vec3d& axis, double roll_deg) {
  // The returned rows are the camera's x, y and z axes written in board coordinates.
  const cv::Vec3d z = normalised(axis);
  const cv::Vec3d down(0.0, 1.0, 0.0);
  // Gram-Schmidt: removes from board +y its part along the axis, leaving image "down".
  cv::Vec3d y = down - down.dot(z) * z;
  // When the axis runs along board y, board z is used instead so the basis does not collapse.
  if (cv::norm(y) < 1e-6) y = cv::Vec3d(0.0, 0.0, 1.0) - z[2] * z;
  y = normalised(y);
  // y × z gives the x that makes (x, y, z) right-handed, so the matrix is a proper rotation and
  // not a mirror.
  const cv::Vec3d x = y.cross(z);
  const double c = std::cos(rad(roll_deg)), s = std::sin(rad(roll_deg));
  // Roll turns x and y within the image plane and leaves the optical axis untouched.
  const cv::Vec3d xr = c * x + s * y;
  const cv::Vec3d yr = -s * x + c * y;
  return {xr[0], xr[1], xr[2], yr[0], yr[1], yr[2], z[0], z[1], z[2]};
}

}  // namespace

// Tilt 0 gives (0, 0, -1), straight out of the face. Azimuth 0 leans toward -y, and azimuth 90
// leans toward +x; for example, tilt 90 with azimuth 90 gives (1, 0, 0).
cv::Vec3d frontDirection(double tilt_deg, double azimuth_deg) {
  const double s = std::sin(rad(tilt_deg));
  return {s * std::sin(rad(azimuth_deg)), -s * std::cos(rad(azimuth_deg)),
          -std::cos(rad(tilt_deg))};
}

Camera::Camera(const CameraSpec& cameraSpec) : spec_(cameraSpec) {
  checkSpec(cameraSpec);
  // Example with the default spec (elevation 45, azimuth 180, distance 520): the direction is (0,
  // 0.707, -0.707) and the centre is (0, 367.7, -367.7) mm, below the bull and in front of the
  // face.
  const cv::Vec3d centre = cameraSpec.distance_mm * frontDirection(cameraSpec.elevation_deg, cameraSpec.azimuth_deg);
  centre_ = cv::Point3d(centre[0], centre[1], centre[2]);
  if (cameraSpec.aim_mm) {
    // The aim point lies on the face plane, z = 0.
    R_ = lookRotation(cv::Vec3d(cameraSpec.aim_mm->x, cameraSpec.aim_mm->y, 0.0) - centre, cameraSpec.roll_deg);
  } else {
    // Turn toward the middle of the board's projected outline until it sits on the axis.
    cv::Vec3d axis = -centre;
    // A fixed six passes with no convergence test. Each pass measures the outline's middle in
    // normalised image coordinates and turns the axis toward it.
    for (int i = 0; i < 6; ++i) {
      R_ = lookRotation(axis, cameraSpec.roll_deg);
      // The translation that belongs to this trial rotation, so the outline is measured from the
      // real camera position.
      const RimExtent e = rimExtent(R_, -(R_ * centre));
      const cv::Vec3d middle(0.5 * (e.min_x + e.max_x), 0.5 * (e.min_y + e.max_y), 1.0);
      // Rotates the camera-frame ray toward the outline's middle back into board coordinates,
      // giving the next optical axis.
      axis = R_.t() * middle;
    }
    R_ = lookRotation(axis, cameraSpec.roll_deg);
  }
  // Chosen so that the board point centre maps to the camera origin, which keeps centre_ and t_
  // consistent.
  t_ = -(R_ * centre);

  // Pixel centres sit at integer coordinates, so the middle of a 1280-wide image is 639.5.
  const double cx = (cameraSpec.image_size.width - 1) / 2.0;
  const double cy = (cameraSpec.image_size.height - 1) / 2.0;
  // The fit uses only the pinhole projection; lens distortion plays no part in it.
  const double f = cameraSpec.focal_px > 0.0 ? cameraSpec.focal_px : fittedFocal(cameraSpec, R_, t_, cx, cy);
  // Stores the focal length actually used, so cameraSpec() reports the fitted value and not the 0
  // that requested it.
  spec_.focal_px = f;
  K_ = cv::Matx33d(f, 0.0, cx, 0.0, f, cy, 0.0, 0.0, 1.0);

  // The z = 0 homography is cached because imageToBoard and the renderers use it often.
  H_ = planeToImage(0.0);
}

cv::Matx33d Camera::planeToImage(double height_mm) const {
  // A point (x, y, -h) maps to x·r1 + y·r2 + (t - h·r3), so only the translation column changes
  // with height.
  const cv::Vec3d t = t_ - height_mm * cv::Vec3d(R_(0, 2), R_(1, 2), R_(2, 2));
  cv::Matx33d h = K_ * cv::Matx33d(R_(0, 0), R_(0, 1), t[0], R_(1, 0), R_(1, 1), t[1], R_(2, 0), R_(2, 1), t[2]);
  // The overall scale of a homography does not change its mapping, so dividing by h33 only fixes a
  // convention.
  h *= 1.0 / h(2, 2);
  return h;
}

cv::Point2d Camera::project(const cv::Point3d& point) const {
  const cv::Vec3d c = R_ * cv::Vec3d(point.x, point.y, point.z) + t_;
  // The pinhole pixel is formed with K's focal lengths and principal point, and distortion is then
  // added in distortPixel.
  return distortPixel({K_(0, 0) * c[0] / c[2] + K_(0, 2), K_(1, 1) * c[1] / c[2] + K_(1, 2)});
}

cv::Point2d Camera::distortPixel(const cv::Point2d& ideal) const {
  if (!spec_.distorted()) return ideal;
  const double f = K_(0, 0);
  // Distortion works in normalised coordinates and uses one focal length for both axes, since K_
  // is built with fx = fy.
  const double xn = (ideal.x - K_(0, 2)) / f, yn = (ideal.y - K_(1, 2)) / f;
  const double g = spec_.radialGain(xn * xn + yn * yn);
  return {f * xn * g + K_(0, 2), f * yn * g + K_(1, 2)};
}

cv::Point2d Camera::undistortPixel(const cv::Point2d& pixel) const {
  if (!spec_.distorted()) return pixel;
  const double f = K_(0, 0);
  const double xd = (pixel.x - K_(0, 2)) / f, yd = (pixel.y - K_(1, 2)) / f;
  double xn = xd, yn = yd;
  // Fixed-point iteration x = xd / g(|x|²), started from the distorted point and run a fixed 20
  // times with no convergence check.
  for (int i = 0; i < 20; ++i) {
    const double g = spec_.radialGain(xn * xn + yn * yn);
    xn = xd / g;
    yn = yd / g;
  }
  return {f * xn + K_(0, 2), f * yn + K_(1, 2)};
}

cv::Point2d Camera::imageToBoard(const cv::Point2d& pixel) const {
  const cv::Point2d ideal = undistortPixel(pixel);
  // The homography is inverted on every call. The division by b[2] gives board millimetres on z =
  // 0.
  const cv::Vec3d b = H_.inv() * cv::Vec3d(ideal.x, ideal.y, 1.0);
  return {b[0] / b[2], b[1] / b[2]};
}

cv::Point2d Camera::imageNormal() const {
  // K times the third column of R: the board normal's direction seen in camera coordinates,
  // projected to its vanishing point.
  const cv::Vec3d v = K_ * cv::Vec3d(R_(0, 2), R_(1, 2), R_(2, 2));
  return {v[0] / v[2], v[1] / v[2]};
}

double Camera::depth(const cv::Point3d& point) const {
  return (R_ * cv::Vec3d(point.x, point.y, point.z) + t_)[2];
}

bool Camera::inImage(const cv::Point2d& pixel) const {
  // The pixel edges lie half a pixel either side of the integer centres.
  return pixel.x >= -0.5 && pixel.y >= -0.5 && pixel.x < spec_.image_size.width - 0.5 &&
         pixel.y < spec_.image_size.height - 0.5;
}

std::vector<CameraSpec> rigAtElevation(cv::Size image_size, double elevation_deg) {
  std::vector<CameraSpec> rig(3);
  // Below 0, 180 is under the bull, so -60 and 60 are the upper-left and upper-right places.
  const double azimuths[3] = {-60.0, 60.0, 180.0};
  for (int i = 0; i < 3; ++i) {
    rig[i].id = "CAM_" + std::to_string(i + 1);
    rig[i].image_size = image_size;
    rig[i].azimuth_deg = azimuths[i];
    rig[i].elevation_deg = elevation_deg;
  }
  return rig;
}

// Takes the spec by value so that roll_deg can be overwritten. It builds a full Camera, focal fit
// included, for each of the 360 rolls.
double uprightRoll(CameraSpec camera) {
  const double a = camera.azimuth_deg * CV_PI / 180.0;
  // The board point 170 mm from the bull in the camera's own azimuth direction, which is the side
  // of the board nearest the camera.
  const cv::Point2d nearEdge(170.0 * std::sin(a), -170.0 * std::cos(a));
  double best = 0.0, bestOff = 1e300;
  for (int roll = 0; roll < 360; ++roll) {
    camera.roll_deg = roll;
    const Camera c(camera);
    const cv::Point2d d = c.project(nearEdge) - c.project(cv::Point2d(0.0, 0.0));
    // The horizontal lean per unit of downward run. A point that projects upward gets 1e300, so it
    // loses to any roll that shows it below the bull; the strict < keeps the lowest roll on a tie.
    const double off = d.y > 0.0 ? std::abs(d.x) / d.y : 1e300;
    if (off < bestOff) {
      bestOff = off;
      best = roll;
    }
  }
  return best;
}

std::vector<CameraSpec> rigCloseToPlane(cv::Size image_size, double distance_mm, double turn_deg) {
  // An elevation of 75° off the normal is 15° above the board plane.
  std::vector<CameraSpec> rig = rigAtElevation(image_size, 75.0);
  for (CameraSpec& camera : rig) {
    camera.distance_mm = distance_mm;
    camera.azimuth_deg += turn_deg;
    // Run after distance and azimuth are set, because the upright roll depends on both.
    camera.roll_deg = uprightRoll(camera);
  }
  return rig;
}

std::vector<CameraSpec> defaultRig(cv::Size image_size) {
  std::vector<CameraSpec> rig = rigAtElevation(image_size, 48.0);
  // Only the camera below the board differs, at 45° instead of 48°.
  rig[2].elevation_deg = 45.0;
  return rig;
}

}  // namespace tarv::scene
