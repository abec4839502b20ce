/*
 * Scalar kernels of the vanishing-point scorers, plus selectors that return either them or their
 * vector twins depending on VectorKernelsEnabled() at each call. The exact kernels apply the
 * consistency test of vanishing_consistency.h to batches of points or runs of segments: they add
 * lengths to scores, list the consistent places, or sum them. SumRunsBounded wraps the run sums
 * with an early give-up bound. A cheaper single-precision filter, set up once per threshold by
 * VPFilterSin2 and per point by VPFilterFor, gives upper bounds through ScalarVPBoundRuns.
 * ScalarVPGroupRuns turns a point into the index places each group must test.
 */
#include "features/geometry/vanishing_score.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/simd.h"
#include "features/geometry/vanishing_consistency.h"

namespace kx {

void ScalarVPScores(const VPSegmentArrays& s, size_t begin, size_t end, const VPPointArrays& p, size_t count,
                    double sin2Threshold, float* scores) {
  for (size_t k = 0; k < count; ++k) {
    const double X = p.X[k], Y = p.Y[k], W = p.W[k], u = p.u[k], v = p.v[k];
    // Between is evaluated only for a finite point, so the caller's arbitrary u, v for W = 0 never
    // matter.
    const bool finite = W != 0.0;
    // Starting from the stored score lets consecutive calls over later segment runs continue one
    // sum.
    float score = scores[k];
    for (size_t i = begin; i < end; ++i) {
      const bool within = vp_detail::WithinAngle(X, Y, W, s.mx[i], s.my[i], s.sx[i], s.sy[i], s.ss[i], sin2Threshold);
      const bool between = finite && vp_detail::Between(s.x1[i], s.y1[i], s.x2[i], s.y2[i], u, v);
      score += within && !between ? s.length[i] : 0.0f;
    }
    scores[k] = score;
  }
}

namespace {

// Segment i against one point, the rule above.
inline bool ConsistentAt(const VPSegmentArrays& s, size_t i, const VPPoint& p, double sin2Threshold) {
  const bool within = vp_detail::WithinAngle(p.X, p.Y, p.W, s.mx[i], s.my[i], s.sx[i], s.sy[i], s.ss[i], sin2Threshold);
  const bool between = p.W != 0.0 && vp_detail::Between(s.x1[i], s.y1[i], s.x2[i], s.y2[i], p.u, p.v);
  return within && !between;
}

}  // namespace

size_t ScalarVPMark(const VPSegmentArrays& s, size_t begin, size_t end, const VPPoint& p, double sin2Threshold,
                    const double* order, double* out) {
  size_t count = 0;
  for (size_t i = begin; i < end; ++i) {
    // Written always, counted when consistent: no branch on an unpredictable outcome.
    out[count] = order[i];
    // A bool adds as 0 or 1. A slot written for an inconsistent place is overwritten by the next
    // write, so only out[0, count) holds results.
    count += ConsistentAt(s, i, p, sin2Threshold);
  }
  return count;
}

size_t ScalarVPSum(const VPSegmentArrays& s, size_t begin, size_t end, const VPPoint& p, double sin2Threshold,
                   const double* length, double& sum) {
  size_t count = 0;
  for (size_t i = begin; i < end; ++i) {
    const bool consistent = ConsistentAt(s, i, p, sin2Threshold);
    sum += consistent ? length[i] : 0.0;
    count += consistent;
  }
  return count;
}

size_t ScalarVPSumFloats(const VPSegmentFloats& s, size_t begin, size_t end, const VPPoint& p, double sin2Threshold,
                         double& sum) {
  size_t count = 0;
  for (size_t i = begin; i < end; ++i) {
    const double x1 = s.x1[i], y1 = s.y1[i], x2 = s.x2[i], y2 = s.y2[i];
    const double sx = x1 - x2, sy = y1 - y2;
    // Mid-point, direction and squared length are rebuilt in double from the widened floats with
    // the same expressions the double arrays hold.
    const bool within = vp_detail::WithinAngle(p.X, p.Y, p.W, (x1 + x2) / 2.0, (y1 + y2) / 2.0, sx, sy,
                                               sx * sx + sy * sy, sin2Threshold);
    const bool consistent = within && !(p.W != 0.0 && vp_detail::Between(x1, y1, x2, y2, p.u, p.v));
    sum += consistent ? static_cast<double>(s.length[i]) : 0.0;
    count += consistent;
  }
  return count;
}

namespace {

template <class SumRun>
bool SumRunsBounded(const VPRunList& runs, double factor, double beat, double floor, double& total, size_t& count,
                    SumRun&& sumRun) {
  double left = 0.0;
  // left starts as every run's mass and drops by each run's mass once that run is summed, so total
  // + left bounds the final total.
  for (size_t r = 0; r < runs.count; ++r) left += runs.mass[r];
  for (size_t r = 0;; ++r) {
    const double most = total + left;
    const double hi = most > 0.0 ? most * factor : 0.0;
    // Example: total 30, left 60, factor 1 and beat 100 give hi = 90, which is not above beat, so
    // the sample is given up. The !(hi > beat) form also gives up on NaN.
    if (!(hi > beat) || hi < floor) return false;
    // The bound is checked before the end test, so the finished total is compared once more after
    // the last run.
    if (r == runs.count) return true;
    count += sumRun(runs.begin[r], runs.end[r]);
    left -= runs.mass[r];
  }
}

}  // namespace

bool ScalarVPSumRuns(const VPSegmentArrays& s, const double* length, const VPRunList& runs, const VPPoint& p,
                     double sin2Threshold, double factor, double beat, double floor, double& total, size_t& count) {
  return SumRunsBounded(runs, factor, beat, floor, total, count,
                        [&](size_t b, size_t e) { return ScalarVPSum(s, b, e, p, sin2Threshold, length, total); });
}

bool ScalarVPSumRunsFloats(const VPSegmentFloats& s, const VPRunList& runs, const VPPoint& p, double sin2Threshold,
                           double factor, double beat, double floor, double& total, size_t& count) {
  return SumRunsBounded(runs, factor, beat, floor, total, count,
                        [&](size_t b, size_t e) { return ScalarVPSumFloats(s, b, e, p, sin2Threshold, total); });
}

// Each call reads VectorKernelsEnabled() again before choosing the function pointer.
VPSumRunsFn SelectVPSumRuns() { return VectorKernelsEnabled() ? VectorVPSumRuns() : ScalarVPSumRuns; }
VPSumRunsFloatsFn SelectVPSumRunsFloats() {
  return VectorKernelsEnabled() ? VectorVPSumRunsFloats() : ScalarVPSumRunsFloats;
}

namespace {

inline bool MayPass(const VPFilterSegments& s, size_t i, const VPFilter& f) {
  // For a finite point, a and b are 2u - (x1 + x2) and 2v - (y1 + y2), twice the vector from the
  // mid-point to the point. Doubling scales cross^2 and d2 alike, so the angle test is unchanged.
  const float a = f.infinite ? f.u2 : f.u2 - s.sumx[i], b = f.infinite ? f.v2 : f.v2 - s.sumy[i];
  const float cross = a * s.ty[i] - b * s.tx[i];
  const float d2 = a * a + b * b;
  // Unlike WithinAngle, a zero d2 passes and the comparison is <=, so ties pass. The near2 test
  // passes places whose short direction float rounding could turn too far.
  return cross * cross <= f.sin2 * d2 || d2 < f.near2;
}

}  // namespace

namespace {

// The widening of the filter's angle: far more than its float arithmetic turns a direction
// (below 1e-3 rad; see VPFilterFor).
constexpr double kFilterAngle = 2e-3;
// A finite point's a, b lie within 2e of twice the real ones, e = 3 2^-24 (|u| + |v| + largest);
// a direction at least kFilterNear e long is turned by at most sqrt(2) / kFilterNear by that.
constexpr double kFilterNear = 2000.0;

}  // namespace

void VPFilterSegmentOf(float x1, float y1, float x2, float y2, float& sumx, float& sumy, float& tx, float& ty) {
  sumx = x1 + x2;
  sumy = y1 + y2;
  // Differences of floats are exact in double; the direction is rounded once to float.
  const double sx = static_cast<double>(x1) - x2, sy = static_cast<double>(y1) - y2;
  // Normalising makes |t| about 1, so MayPass can compare cross^2 with sin2 d2 without the
  // segment's squared length.
  const double len = std::hypot(sx, sy);
  tx = static_cast<float>(sx / len);
  ty = static_cast<float>(sy / len);
}

float VPFilterSin2(double sin2Threshold) {
  // The clamp keeps sqrt and asin within their domains for any input.
  const double theta = std::asin(std::sqrt(std::clamp(sin2Threshold, 0.0, 1.0)));
  // Widens by 2e-3 rad, capped at 90 degrees. For a 2 degree threshold, sin^2 goes from about
  // 0.00122 to about 0.00136.
  const double s = std::sin(std::min(theta + kFilterAngle, std::numbers::pi / 2));
  // The relative 1e-5 and the step up to the next float keep rounding to float from lowering the
  // squared sine.
  return std::nextafter(static_cast<float>(s * s * (1.0 + 1e-5)), 2.0f);
}

VPFilter VPFilterFor(const VPPoint& p, float filterSin2, double largest) {
  if (p.W == 0.0) {
    // The direction itself, its larger coordinate 1: no place is near.
    const double h = std::max(std::fabs(p.X), std::fabs(p.Y));
    return {static_cast<float>(p.X / h), static_cast<float>(p.Y / h), filterSin2, 0.0f, true};
  }
  // e bounds the float error of the doubled coordinates, and near2 is (2 kFilterNear e)^2 widened
  // by 1 percent. Longer directions turn by at most sqrt(2) / 2000, about 7.1e-4 rad, within the
  // 2e-3 widening.
  const double e = 3 * 0x1p-24 * (std::fabs(p.u) + std::fabs(p.v) + largest);
  const double r = 2 * kFilterNear * e;
  return {2 * static_cast<float>(p.u), 2 * static_cast<float>(p.v), filterSin2, static_cast<float>(r * r * 1.01),
          false};
}

bool ScalarVPBoundRuns(const VPFilterSegments& s, const VPRunList& runs, double fixed, const VPFilter& f, double factor,
                       double beat, double floor, double& bound) {
  double sum = fixed;
  size_t unused = 0;
  // Passing lengths go straight into sum, and no counts are reported, since only the bound is
  // wanted.
  const bool done = SumRunsBounded(runs, factor, beat, floor, sum, unused, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) sum += MayPass(s, i, f) ? static_cast<double>(s.length[i]) : 0.0;
    return size_t{0};
  });
  // bound is written whichever way the call ends; it is the full bound only when done is true.
  bound = sum;
  return done;
}

VPBoundRunsFn SelectVPBoundRuns() { return VectorKernelsEnabled() ? VectorVPBoundRuns() : ScalarVPBoundRuns; }

void ScalarVPGroupRuns(const VPGroupArrays& g, size_t count, double u, double v, double tanPsi, double slack,
                       int32_t cuts, int32_t* first, int32_t* last) {
  for (size_t k = 0; k < count; ++k) {
    // along is the point's position along the group's direction (ny, -nx), and centre its offset
    // along the normal.
    const double along = g.ny[k] * u - g.nx[k] * v;
    const double centre = g.nx[k] * u + g.ny[k] * v;
    // The allowed offset grows with the distance from the point to the farther end of the group's
    // mid-point span, times tanPsi, plus a fixed slack.
    const double half = std::max(std::fabs(along - g.t0[k]), std::fabs(along - g.t1[k])) * tanPsi + slack;
    const double q0 = std::floor((centre - half - g.low[k]) * g.scale[k]);
    const double q1 = std::floor((centre + half - g.low[k]) * g.scale[k]);
    const double top = cuts - 1.0;
    // Each group owns cuts + 1 places, so its range never reaches the next group's first place.
    const int32_t base = static_cast<int32_t>(k) * (cuts + 1);
    // q == q is false only for NaN, which opens the group's whole range. Example: cuts 8 and group
    // 2 give base 18; q0 = -3 clamps to 0 and q1 = 20 clamps to 7, so places [18, 26) are tested.
    first[k] = base + (q0 == q0 ? static_cast<int32_t>(std::clamp(q0, 0.0, top)) : 0);
    last[k] = base + (q1 == q1 ? static_cast<int32_t>(std::clamp(q1, 0.0, top)) + 1 : cuts);
  }
}

VPGroupRunsFn SelectVPGroupRuns() { return VectorKernelsEnabled() ? VectorVPGroupRuns() : ScalarVPGroupRuns; }

VPMarkFn SelectVPMark() { return VectorKernelsEnabled() ? VectorVPMark() : ScalarVPMark; }

VPScoreFn SelectVPScores() { return VectorKernelsEnabled() ? VectorVPScores() : ScalarVPScores; }

// The scalar rule handles one point at a time, hence 1.
size_t SelectedVPScoreLanes() { return VectorKernelsEnabled() ? VectorVPScoreLanes() : 1; }

}  // namespace kx
