// Curves and the parameters of the curve stages.
//
// A Curve is an ordered chain of indices into the image's edgel vector: consecutive entries are
// neighbouring edgels along one edge. Linking makes curves, breaking cuts them into pieces over
// the same edgel vector, line fitting and the ellipse stage read them.
//
// LinkingParams is the run of the run configuration that the linking and line-fitting stages
// receive as a unit, field for field in the configuration's order (all fields 4 bytes, no
// padding), so the program can hand its block over unchanged. Defaults are the configuration's.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kx {

using Curve = std::vector<int32_t>;

struct LinkingParams {
  // Linking stores a traced chain only when it has MORE than this many edgels; line fitting
  // never splits a piece of at most this many edgels.
  int32_t minEdgelCount = 4;
  // Shortest line segment kept, in pixels; breaking also uses it as its minimum piece size.
  // The program's named form lowers it to 2.
  int32_t minLineSegmentLength = 10;
  // Not read by linking or line fitting; carried so the block keeps its layout.
  float lineSegmentMergingDistThreshold = 4.0f;
  float lineSegmentMergingAngleThreshold = std::bit_cast<float>(0x3F7F064Fu);  // cos(5 deg)
  float lineEqnFitThreshold = 0.75f;
  // Steerable edgels link only when |t_a . t_b| exceeds this (t the unit tangents).
  float edgeOrientationThreshold = 0.7f;
  // > 0: Gaussian smoothing of the tangents along each curve with this sigma (in edgels).
  // <= 0: trunc(|value|) iterations of position-and-direction smoothing instead.
  float curveSmoothingSigma = 5.0f;
  // Pieces whose edgels all lie closer than this (pixels) to their chord become one segment.
  float lineSimplificationThreshold = 2.0f;
};

static_assert(sizeof(LinkingParams) == 8 * 4);
static_assert(offsetof(LinkingParams, edgeOrientationThreshold) == 20 &&
              offsetof(LinkingParams, lineSimplificationThreshold) == 28);

}  // namespace kx
