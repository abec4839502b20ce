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

// theta = direction of (n_x, n_y) in degrees, wrapped to [-180, 180).
inline void UpdateTheta(Edgel& e) {
  float t =
      static_cast<float>(std::atan2(static_cast<double>(e.n_y), static_cast<double>(e.n_x)) * kEdgelDegreesPerRadian);
  if (t < -180.0f) t += 360.0f;
  if (t >= 180.0f) t -= 360.0f;
  e.theta = t;
}

// length = |(n_x, n_y)|, then (n_x, n_y) becomes a unit vector; a zero direction becomes (1, 0).
inline void NormaliseDirection(Edgel& e) {
  e.length = std::hypot(e.n_x, e.n_y);
  if (e.length > 0.0f) {
    e.n_x /= e.length;
    e.n_y /= e.length;
  } else {
    e.n_x = 1.0f;
    e.n_y = 0.0f;
  }
}

}  // namespace kx
