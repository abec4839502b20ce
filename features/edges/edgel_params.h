// Parameters of the edgel detectors: the first run of the run configuration's edge block,
// field for field in its order (every field 4 bytes, no padding), so the program can hand its
// block over unchanged. Defaults are the configuration's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx {

// Steerable filter sets (EdgelParams::filterType).
enum SteerableFilterType : int32_t {
  kOddFilters = 1,         // H2 only
  kEvenFilters = 2,        // G2 only
  kOddAndEvenFilters = 3,  // both: the quadrature pair
};

struct EdgelParams {
  // Steerable: a pixel is a candidate only when its oriented energy reaches this.
  float orientationEnergyThreshold = 400.0f;
  // DoG: a zero crossing is kept only when its squared gradient reaches this.
  float gradientMagnitudeThreshold = 4.0f;
  // Steerable: filter scale s (>= 1); kernels have 2 * ceil(4 s) + 1 taps.
  float steerableFilterScale = 1.0f;
  // DoG: pyramid levels between the image and the blurred image it is compared with.
  int32_t numLevelsForDoG = 2;
  // Steerable: pixels closer than this to the border are not examined.
  int32_t margin = 4;
  // Read by the curve stages, carried here so the block keeps its layout.
  float curvatureThreshold = 0.4f;
  float flatnessThreshold = 0.02f;
  // Steerable: non-zero adds the colour bands to the energy of the luminance.
  int32_t useColorChannels = 0;
  // Steerable: a SteerableFilterType.
  int32_t filterType = kOddAndEvenFilters;
};

static_assert(sizeof(EdgelParams) == 9 * 4);
static_assert(offsetof(EdgelParams, filterType) == 32);

}  // namespace kx
