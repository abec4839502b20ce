// Edgel: one oriented edge element, the record every edge and curve stage shares.
//
// Both edgel detectors (steerable filters and Difference of Gaussians) fill it; linking
// rewrites the direction, the curvature and (with iterative smoothing) the position of the
// edgels that end up on a curve; breaking, line fitting, overlays and the geometry stages read
// it. Stages refer to edgels by their 32-bit index in the image's edgel vector.
//
// Layout: 15 fields of 4 bytes in a fixed order, 60 bytes in all. Tables and overlays rely on
// that order, so do not reorder, pad or widen the fields.
//
// Coordinates: x is the column, y the row, y grows downwards, pixel centres lie at integer
// coordinates. (n_x, n_y) is the unit direction ALONG the edge (the tangent), not the normal;
// which of the two tangent senses is kept encodes the edge's polarity.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/float_math.h"

namespace kx {

struct Edgel {
  float x = 0.0f;          // sub-pixel column of the edge point
  float y = 0.0f;          // sub-pixel row
  float n_x = 0.0f;        // x component of the unit tangent
  float n_y = 0.0f;        // y component of the unit tangent
  float theta = 0.0f;      // atan2(n_y, n_x) in degrees, in [-180, 180)
  float length = 0.0f;     // extent of the edgel along its tangent, pixels
  float strength = 0.0f;   // detector response (oriented energy or squared gradient)
  float phi = 0.0f;        // local phase in degrees (0 from the DoG detector)
  uint32_t aux0 = 0;       // opaque; copied with the record, otherwise untouched
  uint32_t aux1 = 0;       // opaque; as aux0
  float x1 = 0.0f;         // first end point, column
  float y1 = 0.0f;         // first end point, row
  float x2 = 0.0f;         // second end point, column
  float y2 = 0.0f;         // second end point, row
  float curvature = 0.0f;  // sine of the turning angle per step along the curve; 0 off curves
};

static_assert(sizeof(Edgel) == 60, "Edgel is 15 fields of 4 bytes");
static_assert(std::is_standard_layout_v<Edgel> && std::is_trivially_copyable_v<Edgel>);
static_assert(offsetof(Edgel, aux0) == 32 && offsetof(Edgel, x1) == 40 && offsetof(Edgel, curvature) == 56);

// Degrees per radian, as the records store it (single-precision literal of 180/pi).
inline constexpr double kEdgelDegreesPerRadian = 57.29578;

namespace edgel_detail {

// atan(k / 8) for k = 0 ... 8, to the nearest double.
inline constexpr double kAtanEighths[9] = {0.0,
                                           0.12435499454676144,
                                           0.24497866312686414,
                                           0.35877067027057225,
                                           0.4636476090008061,
                                           0.5585993153435624,
                                           0.6435011087932844,
                                           0.7188299996216245,
                                           0.7853981633974483};

// The fast angle's guard, shared by the scalar and vector paths: a float is taken only when the
// product's neighbours within a relative kThetaMargin round to it too, and only for coordinates
// whose size lies strictly between kThetaTiny and kThetaHuge.
inline constexpr double kThetaMargin = 1e-12;
inline constexpr double kThetaTiny = 1e-30, kThetaHuge = 1e30;

// atan2(y, x) for finite, non-zero x and y of moderate size, within a relative 1e-14 of the
// exact value: the ratio of the smaller to the larger coordinate is taken to the nearest eighth
// c, atan(a) = atan(c) + atan((a - c) / (1 + a c)) with the last argument below 1/16 in size,
// whose Taylor series is cut after the 13th power (the rest is below 1e-19).
inline double NearAtan2(double y, double x) {
  const double ax = std::fabs(x), ay = std::fabs(y);
  const bool steep = ay > ax;
  const double a = steep ? ax / ay : ay / ax;
  const int k = static_cast<int>(a * 8.0 + 0.5);
  const double c = k * 0.125;
  const double t = (a - c) / (1.0 + a * c), t2 = t * t;
  const double p =
      t + t * t2 * (-1.0 / 3 + t2 * (1.0 / 5 + t2 * (-1.0 / 7 + t2 * (1.0 / 9 + t2 * (-1.0 / 11 + t2 / 13)))));
  double r = kAtanEighths[k] + p;
  if (steep) r = 1.5707963267948966 - r;
  if (x < 0.0) r = 3.141592653589793 - r;
  return y < 0.0 ? -r : r;
}

}  // namespace edgel_detail

// theta = direction of (n_x, n_y) in degrees, wrapped to [-180, 180): the float nearest to
// std::atan2 (double) x kEdgelDegreesPerRadian. libm's atan2 costs about a hundred cycles and
// every detector and the linker call this once an edgel, so the angle is first formed by
// NearAtan2: when every value within a relative kThetaMargin of that product (a hundred times its
// error) rounds to the same float, that float is the one std::atan2 leads to; otherwise (a
// product near half-way between two floats, about 3 edgels in 100,000) and for zero, huge, tiny
// or non-finite coordinates, std::atan2 itself decides.
inline float EdgelThetaDegrees(float n_x, float n_y) {
  const double x = n_x, y = n_y;
  const double ax = std::fabs(x), ay = std::fabs(y);
  using edgel_detail::kThetaHuge, edgel_detail::kThetaMargin, edgel_detail::kThetaTiny;
  if (ax > kThetaTiny && ay > kThetaTiny && ax < kThetaHuge && ay < kThetaHuge) {
    const double p = edgel_detail::NearAtan2(y, x) * kEdgelDegreesPerRadian;
    const float f = static_cast<float>(p);
    if (static_cast<float>(p * (1.0 - kThetaMargin)) == f && static_cast<float>(p * (1.0 + kThetaMargin)) == f) {
      return f;
    }
  }
  return static_cast<float>(std::atan2(y, x) * kEdgelDegreesPerRadian);
}

inline void UpdateTheta(Edgel& e) {
  float t = EdgelThetaDegrees(e.n_x, e.n_y);
  if (t < -180.0f) t += 360.0f;
  if (t >= 180.0f) t -= 360.0f;
  e.theta = t;
}

// length = |(n_x, n_y)|, then (n_x, n_y) becomes a unit vector; a zero direction becomes (1, 0).
inline void NormaliseDirection(Edgel& e) {
  e.length = HypotF(e.n_x, e.n_y);
  if (e.length > 0.0f) {
    e.n_x /= e.length;
    e.n_y /= e.length;
  } else {
    e.n_x = 1.0f;
    e.n_y = 0.0f;
  }
}

}  // namespace kx
