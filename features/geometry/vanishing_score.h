// Consensus scores of a batch of candidate vanishing points, scalar reference and vector twins.
//
// For each point k of the batch and each segment i of [begin, end), in segment order:
//   consistent = WithinAngle(X_k, Y_k, W_k, segment i) and not (W_k != 0 and Between(segment i, u_k, v_k))
//   scores[k] += consistent ? length_i : 0.0f
// with the expressions of vanishing_consistency.h and u_k = X_k / W_k, v_k = Y_k / W_k computed by
// the caller. Each point's float sum runs in segment order and adding +0.0f to a sum that started
// at +0.0f changes nothing, so scores[k] is, bit for bit, the sum of the consistent lengths in
// segment order; several calls over consecutive runs continue the same sums. The vector kernels
// put one point in each lane and keep these operations lane by lane (no fused multiply-add), so
// they match the scalar rule bit for bit. SelectVPScores() is the one selection point
// (kx::VectorKernelsEnabled()).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx {

struct VPSegmentArrays {
  const double *x1, *y1, *x2, *y2;  // end points
  const double *mx, *my;            // mid-point
  const double *sx, *sy, *ss;       // direction (first end minus second) and its squared norm
  const float* length;
};

struct VPPointArrays {
  const double *X, *Y, *W;  // homogeneous point
  const double *u, *v;      // X / W, Y / W where W != 0 (any value elsewhere)
};

// `count` must be a multiple of kVPBatchMultiple.
constexpr size_t kVPBatchMultiple = 32;

using VPScoreFn = void (*)(const VPSegmentArrays& segments, size_t begin, size_t end, const VPPointArrays& points,
                           size_t count, double sin2Threshold, float* scores);

void ScalarVPScores(const VPSegmentArrays& segments, size_t begin, size_t end, const VPPointArrays& points,
                    size_t count, double sin2Threshold, float* scores);
VPScoreFn VectorVPScores();
VPScoreFn SelectVPScores();
size_t VectorVPScoreLanes();
// Points per vector of the kernel SelectVPScores() picks (1 for the scalar rule).
size_t SelectedVPScoreLanes();

// One point against a run of segments, for the indexed scorer: writes order[i] (a whole number
// kept as a double, so that it moves in the tests' own lanes) for each place i
// of [begin, end) whose segment is consistent with the point (the same rule and expressions as
// above) to `out`, in place order, and returns how many. `out` needs room for end - begin +
// kVPMarkSlack values (a vector store may write whole vectors), and the segment arrays and
// `order` must be readable up to kVPMarkSlack places past `end` (a vector load may read whole
// vectors; those lanes are discarded). The vector twins keep the
// scalar rule's operations lane by lane, so they mark the very same segments; they form the
// mid-point and direction again from the end points, so those arrays must hold (x1 + x2) / 2,
// x1 - x2 and sx * sx + sy * sy exactly.
struct VPPoint {
  double X, Y, W;  // homogeneous point
  double u, v;     // X / W, Y / W where W != 0 (any value elsewhere)
};
constexpr size_t kVPMarkSlack = 64;
using VPMarkFn = size_t (*)(const VPSegmentArrays& segments, size_t begin, size_t end, const VPPoint& point,
                            double sin2Threshold, const double* order, double* out);
size_t ScalarVPMark(const VPSegmentArrays& segments, size_t begin, size_t end, const VPPoint& point,
                    double sin2Threshold, const double* order, double* out);
VPMarkFn VectorVPMark();
VPMarkFn SelectVPMark();

// The same test over a run, summing instead of listing: adds length[i] of each consistent place
// i of [begin, end) to `sum`, in place order, and returns how many there were. `length` must be
// readable as far as the segment arrays. The scalar rule of the run lists below.
size_t ScalarVPSum(const VPSegmentArrays& segments, size_t begin, size_t end, const VPPoint& point,
                   double sin2Threshold, const double* length, double& sum);

// The same sums from end points and lengths held as floats (where the doubles are floats, as
// a photograph's segments are: half the bytes to bring from memory, the very same doubles once
// widened, so the same tests and sums).
struct VPSegmentFloats {
  const float *x1, *y1, *x2, *y2, *length;
};
size_t ScalarVPSumFloats(const VPSegmentFloats& segments, size_t begin, size_t end, const VPPoint& point,
                         double sin2Threshold, double& sum);

// Runs of places summed in turn by the rules above, with a bound that gives the sample up: with
// `left` the masses of the runs not summed yet (added up in run order, then less each run's mass
// once summed), before each run and after the last the sum so far plus `left` times `factor`
// (0 when not positive) is compared with `beat` and `floor`; not above `beat` or below `floor`
// returns false. True once every run is summed. `total` and `count` go on from their values in,
// whichever way it ends. The vector twins add lane by lane and then across the lanes, so their
// sums are the scalar rule's whenever every partial sum is exact (the lengths whole multiples of
// a common unit, their total below 2^53 units), the only use made of them; they then give up at
// the same run. The counts are always the same.
struct VPRunList {
  const uint32_t *begin, *end;  // places [begin[r], end[r]) of run r
  const double* mass;           // an upper bound of the lengths that run r can sum
  size_t count;
};
using VPSumRunsFn = bool (*)(const VPSegmentArrays& segments, const double* length, const VPRunList& runs,
                             const VPPoint& point, double sin2Threshold, double factor, double beat, double floor,
                             double& total, size_t& count);
using VPSumRunsFloatsFn = bool (*)(const VPSegmentFloats& segments, const VPRunList& runs, const VPPoint& point,
                                   double sin2Threshold, double factor, double beat, double floor, double& total,
                                   size_t& count);
bool ScalarVPSumRuns(const VPSegmentArrays& segments, const double* length, const VPRunList& runs, const VPPoint& point,
                     double sin2Threshold, double factor, double beat, double floor, double& total, size_t& count);
bool ScalarVPSumRunsFloats(const VPSegmentFloats& segments, const VPRunList& runs, const VPPoint& point,
                           double sin2Threshold, double factor, double beat, double floor, double& total,
                           size_t& count);
VPSumRunsFn VectorVPSumRuns();
VPSumRunsFloatsFn VectorVPSumRunsFloats();
VPSumRunsFn SelectVPSumRuns();
VPSumRunsFloatsFn SelectVPSumRunsFloats();

// A cheaper upper bound of a point's sum over runs, in single precision, for the indexed scorer
// to give most samples up before their exact sums. The segments come as float sums of their end
// points and float unit directions (VPFilterSegmentOf). Place i may be consistent when, with
//   a = u2 - sumx, b = v2 - sumy (a = u2, b = v2 for a point at infinity),
//   cross = a ty - b tx, d2 = a a + b b
// formed in float in that order (no fused multiply-add), cross cross <= sin2 d2, or d2 < near2
// (u2, v2 twice the finite point, or the direction of the point at infinity, rounded to float;
// sin2 and near2 chosen by the caller so that every place the exact rule finds consistent
// passes; for the points and segments VPFilterFor serves, nothing here overflows or is NaN). The lengths of the places
// that pass are summed in double from `fixed` (a bound of what lies outside the runs) on, with the give-up rule of the
// run lists above; `bound` is the sum when it returns true. Where the lengths sum exactly (see VPSumRunsFn) the vector
// twins give the scalar rule's answers.
struct VPFilterSegments {
  const float *sumx, *sumy;  // x1 + x2, y1 + y2
  const float *tx, *ty;      // the unit direction from the second end point to the first
  const float* length;
};
// The filter's form of a segment with float end points and a direction of positive length.
void VPFilterSegmentOf(float x1, float y1, float x2, float y2, float& sumx, float& sumy, float& tx, float& ty);
struct VPFilter {
  float u2, v2;   // twice the finite point, or the direction of the point at infinity
  float sin2;     // the widened squared sine
  float near2;    // d2 below which a place passes whatever its angle
  bool infinite;  // a point at infinity
};
// The filter for a point (the cones of the indexed scorer serve it: a finite point with W and
// |u| + |v| within [1e-100, 1e100] and 1e9, or a point at infinity whose larger coordinate lies
// within [1e-100, 1e100]) over segments with float end points, every coordinate, mid-point and
// difference at most `largest` <= 1e8 in magnitude: then every place the exact rule finds
// consistent at `sin2Threshold` passes it. VPFilterSin2 once per threshold, VPFilterFor per point.
float VPFilterSin2(double sin2Threshold);
VPFilter VPFilterFor(const VPPoint& point, float filterSin2, double largest);
using VPBoundRunsFn = bool (*)(const VPFilterSegments& segments, const VPRunList& runs, double fixed,
                               const VPFilter& filter, double factor, double beat, double floor, double& bound);
bool ScalarVPBoundRuns(const VPFilterSegments& segments, const VPRunList& runs, double fixed, const VPFilter& filter,
                       double factor, double beat, double floor, double& bound);
VPBoundRunsFn VectorVPBoundRuns();
VPBoundRunsFn SelectVPBoundRuns();

// The places of the index's groups a finite point (u, v) must test (see the indexed scorer of
// vanishing_search.cpp): for each group g of `count`, with
//   along = ny[g] u - nx[g] v, centre = nx[g] u + ny[g] v,
//   half = max(|along - t0[g]|, |along - t1[g]|) tanPsi + slack,
// and the step of an offset x, floor((x - low[g]) scale[g]) clamped to [0, cuts - 1] (none when
// NaN), first[g] = g (cuts + 1) + the step of centre - half (0 without one) and last[g] =
// g (cuts + 1) + the step of centre + half plus one (cuts without one). The vector twins keep
// these operations lane by lane (no fused multiply-add), so their places are the scalar rule's.
// `count` must be a multiple of kVPGroupBatch.
struct VPGroupArrays {
  const double *nx, *ny;      // the group's central normal
  const double *t0, *t1;      // least and largest position of its mid-points along the direction
  const double *low, *scale;  // its first offset and steps per unit of offset
};
constexpr size_t kVPGroupBatch = 16;
using VPGroupRunsFn = void (*)(const VPGroupArrays& groups, size_t count, double u, double v, double tanPsi,
                               double slack, int32_t cuts, int32_t* first, int32_t* last);
void ScalarVPGroupRuns(const VPGroupArrays& groups, size_t count, double u, double v, double tanPsi, double slack,
                       int32_t cuts, int32_t* first, int32_t* last);
VPGroupRunsFn VectorVPGroupRuns();
VPGroupRunsFn SelectVPGroupRuns();

}  // namespace kx
