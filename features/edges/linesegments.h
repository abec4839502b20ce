// Line segments: each curve approximated by a polyline of straight pieces.
//
// SplitCurve on a piece of n edgels with end positions p1 (first edgel) and p2 (last edgel):
//  1. D = the largest perpendicular distance of the piece's edgels to the line through p1 and p2,
//     s = the first index reaching it (D = 0, s = 0 when none is off the line, and when p1 = p2).
//  2. D < lineSimplificationThreshold, n <= minEdgelCount, or s = 0: the piece is straight
//     enough and becomes the segment (p1, p2, |p1 - p2|), dropped when its single-precision
//     length is below minLineSegmentLength.
//  3. Otherwise the piece splits into edgels [0, s) and [s, n), fitted in that order, so the
//     farthest edgel starts the second part and consecutive segments share no end point.
// FitLineSegments clears `segments` and appends every curve's segments, curve by curve, each
// curve's from its start to its end. Distances and lengths are in pixels.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"
#include "features/edges/curve.h"
#include "features/edges/edgel.h"

namespace kx {

struct LineSegment {
  double x1 = 0.0;  // first end point: the position of the piece's first edgel
  double y1 = 0.0;
  double x2 = 0.0;  // second end point: the piece's last edgel
  double y2 = 0.0;
  float length = 0.0f;  // |p1 - p2| computed in single precision
};

// Appends the segments of one piece (a run of edgel indices), in the order a depth-first split
// that fits the first part before the second gives; the pending parts are kept on a heap stack,
// so however unevenly a long curve splits, the call stack does not grow.
// E_INVALIDARG for an index outside `edgels`; E_OUTOFMEMORY. Segments appended before stay.
HRESULT SplitCurve(std::vector<LineSegment>& segments, std::span<const int32_t> piece, const std::vector<Edgel>& edgels,
                   const LinkingParams& params);

HRESULT FitLineSegments(std::vector<LineSegment>& segments, const std::vector<Edgel>& edgels,
                        const std::vector<Curve>& curves, const LinkingParams& params);

}  // namespace kx
