// Parameters of the ellipse and bitangent stages.
//
// The run configuration holds these values as one block of 4-byte fields, in this order, and
// hands the block over unchanged: the ellipse stage reads min_extent ... max_aspect, the
// bitangent stage the three values after them. Lengths are in pixels; a size limit of 0 is off.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx {

struct EllipseParams {
  // A point set is fitted only when its bounding box is at least this wide and this high on
  // each side of its centre (half-width and half-height).
  float min_extent = 2.0f;
  // Fewest points a conic is fitted to.
  int32_t min_points = 8;
  // An edgel supports an ellipse when it lies at most this far from it ...
  float max_dist = 0.5f;
  // ... and the sine of the angle between its tangent and the ellipse's is at most this.
  float max_angle = 0.2f;
  // Fit / re-selection rounds per curve; below 1 no curve yields an ellipse.
  int32_t n_ellipse_iter = 2;
  // Two ellipses are tried as one when an end of one support lies this close to an end of the
  // other.
  float max_endpoint_dist = 8.0f;
  // The best-scoring ellipses considered by merging, and the most that leave the stage while
  // merging is on; 0 switches merging off.
  int32_t max_merge_candidates = 12;
  // A merged fit must be supported by this fraction of both supports together.
  float min_merge_frac = 0.9f;
  // Polarity filter: keep ellipses with polarity / min_polarity >= 1 (a negative value asks for
  // negative polarity of at least its magnitude); 0 is off.
  float min_polarity = 0.0f;
  // Size limits on the longer (major) and the shorter (minor) semi-axis, and on major / minor.
  float min_major = 0.0f;
  float max_major = 0.0f;
  float min_minor = 0.0f;
  float max_minor = 0.0f;
  float max_aspect = 0.0f;
  // Read by the bitangent stage.
  float BTD_ratio = 11.0f;
  float BTD_var = 4.0f;
  float centreLineAngleLimit = 45.0f;  // degrees; not a user parameter
};

static_assert(offsetof(EllipseParams, min_extent) == 0);
static_assert(offsetof(EllipseParams, min_polarity) == 32);
static_assert(offsetof(EllipseParams, max_aspect) == 52);
static_assert(offsetof(EllipseParams, BTD_var) == 60);
static_assert(offsetof(EllipseParams, centreLineAngleLimit) == 64);
static_assert(sizeof(EllipseParams) == 17 * 4);

}  // namespace kx
