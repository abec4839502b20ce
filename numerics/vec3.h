// Three-vectors of doubles for homogeneous points, lines and directions, and the few
// operations the camera, conic and vanishing-point code share. Plain arrays: no heap, no result
// code; a division by a zero third coordinate gives infinities as IEEE arithmetic does.
#pragma once

#include <array>

#include "numerics/fixed_matrix.h"

namespace kx {

using Vec3 = std::array<double, 3>;

struct Point2d {
  double x = 0.0;
  double y = 0.0;
};

inline Vec3 Cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

inline double Dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

inline Vec3 operator*(const CMtx33& m, const Vec3& v) {
  Vec3 r{};
  for (int i = 0; i < 3; ++i) r[i] = m(i, 0) * v[0] + m(i, 1) * v[1] + m(i, 2) * v[2];
  return r;
}

inline CMtx33 Transpose(const CMtx33& m) {
  CMtx33 t;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) t(i, j) = m(j, i);
  }
  return t;
}

// The image point of a homogeneous point.
inline Point2d Dehomogenise(const Vec3& v) { return {v[0] / v[2], v[1] / v[2]}; }

}  // namespace kx
