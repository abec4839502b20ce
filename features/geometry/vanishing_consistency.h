// The per-segment consistency test of the vanishing-point search, shared by the exhaustive
// scorer and the indexed one: both must take the very same decision for every segment, so both
// evaluate these expressions on the same doubles (the build keeps a*b+c unfused).
#pragma once

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kx::vp_detail {

constexpr double kDegrees = 180.0 / std::numbers::pi;

// A finite point (u, v) strictly between the end points sees them in opposite directions.
inline bool Between(double x1, double y1, double x2, double y2, double u, double v) {
  return (x2 - u) * (x1 - u) + (y2 - v) * (y1 - v) < 0.0;
}

// The angle part of the test: sin^2 = cross^2 / (|d|^2 |s|^2) within the threshold, compared
// without the division; a zero direction has no angle and is never consistent.
inline bool WithinAngle(double X, double Y, double W, double mx, double my, double sx, double sy, double ss,
                        double sin2Threshold) {
  const double dx = X - W * mx;
  const double dy = Y - W * my;
  const double cross = dx * sy - dy * sx;
  const double norms = (dx * dx + dy * dy) * ss;
  return (norms > 0.0) & !(cross * cross > sin2Threshold * norms);  // no branch: vectorisable
}

// atan2(y, x) in (-pi, pi] to within 1e-5 rad (Abramowitz and Stegun 4.4.47 on [0, 1]),
// without branches the compiler cannot turn into selects.
inline double FastAtan2(double y, double x) {
  const double ax = std::fabs(x), ay = std::fabs(y);
  const double hi = std::max(ax, ay), lo = std::min(ax, ay);
  const double a = hi > 0.0 ? lo / hi : 0.0;
  const double s = a * a;
  double r = a * (0.9998660 + s * (-0.3302995 + s * (0.1801410 + s * (-0.0851330 + s * 0.0208351))));
  r = ay > ax ? std::numbers::pi / 2 - r : r;
  r = x < 0.0 ? std::numbers::pi - r : r;
  return y < 0.0 ? -r : r;
}

inline double Sin2(float degrees) {
  const double s = std::sin(static_cast<double>(degrees) / kDegrees);
  return s * s;
}

}  // namespace kx::vp_detail
