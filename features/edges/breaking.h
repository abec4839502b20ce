// Curve breaking: cuts linked curves into pieces using the curvature that linking estimated.
//
// BreakCurves(broken, edgels, curves, threshold, minCount), with T = |threshold| and
// M = minCount, walks each curve keeping a reference curvature kR (starting at the first
// edgel's) and a current piece P:
//  - curvature mode (threshold >= 0): an edgel with |k| > T breaks the curve when |kR| > T and k
//    bends the other way (sign bits differ): S-bends are cut where the second arc starts;
//  - flatness mode (threshold < 0): every edgel with |k| > T breaks the curve, so only nearly
//    straight runs survive.
// The breaking edgel belongs to no piece. A piece closed by a break is emitted when it has at
// least M edgels; the last piece of a curve only when it has more than M. kR follows every edgel
// with |k| > T. Curves with fewer than M edgels give nothing, and no piece is ever empty (with
// M <= 0, runs of breaking edgels and the ends of curves would otherwise emit empty curves).
//
// The pieces are appended to `broken` (which is not cleared) as curves over the same edgel
// vector; edgels are not modified. Curvature is dimensionless (sine of the turn per step).
// The program passes curvatureThreshold (0.4) or -flatnessThreshold (-0.02) and
// minLineSegmentLength as the minimum count.
#pragma once

#include <cstdint>
#include <vector>

#include "core/result.h"
#include "features/edges/curve.h"
#include "features/edges/edgel.h"

namespace kx {

// E_INVALIDARG when a curve indexes outside `edgels` (pieces emitted before stay);
// E_OUTOFMEMORY when a piece cannot be collected or emitted (pieces emitted so far stay).
HRESULT BreakCurves(std::vector<Curve>& broken, const std::vector<Edgel>& edgels, const std::vector<Curve>& curves,
                    float threshold, int32_t minCount);

}  // namespace kx
