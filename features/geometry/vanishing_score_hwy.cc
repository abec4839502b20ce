// Vector consensus scores, compiled once per target and dispatched at run time: one candidate
// point per lane, two vectors of points per pass over the segments so that each segment's
// broadcasts serve both, the scalar rule's operations in the same order lane by lane. The
// consistent length is selected in double and narrowed to float, which is exact (it is a float).

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "features/geometry/vanishing_score_hwy.cc"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include <cmath>

#include "core/compress_kernels.h"

#include "features/geometry/vanishing_score.h"

HWY_BEFORE_NAMESPACE();
namespace kx {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<double>;
using DF = hn::Rebind<float, D>;

void VPScores(const VPSegmentArrays& s, size_t begin, size_t end, const VPPointArrays& p, size_t count,
              double sin2Threshold, float* scores) {
  const D d;
  const DF df;
  const size_t N = hn::Lanes(d);
  const auto zero = hn::Zero(d);
  const auto sin2 = hn::Set(d, sin2Threshold);
  size_t k = 0;
  for (; k + 2 * N <= count; k += 2 * N) {
    const auto X0 = hn::LoadU(d, p.X + k), X1 = hn::LoadU(d, p.X + k + N);
    const auto Y0 = hn::LoadU(d, p.Y + k), Y1 = hn::LoadU(d, p.Y + k + N);
    const auto W0 = hn::LoadU(d, p.W + k), W1 = hn::LoadU(d, p.W + k + N);
    const auto u0 = hn::LoadU(d, p.u + k), u1 = hn::LoadU(d, p.u + k + N);
    const auto v0 = hn::LoadU(d, p.v + k), v1 = hn::LoadU(d, p.v + k + N);
    const auto finite0 = hn::Ne(W0, zero), finite1 = hn::Ne(W1, zero);
    auto acc0 = hn::LoadU(df, scores + k), acc1 = hn::LoadU(df, scores + k + N);
    for (size_t i = begin; i < end; ++i) {
      const auto mx = hn::Set(d, s.mx[i]), my = hn::Set(d, s.my[i]);
      const auto sx = hn::Set(d, s.sx[i]), sy = hn::Set(d, s.sy[i]), ss = hn::Set(d, s.ss[i]);
      const auto x1 = hn::Set(d, s.x1[i]), y1 = hn::Set(d, s.y1[i]);
      const auto x2 = hn::Set(d, s.x2[i]), y2 = hn::Set(d, s.y2[i]);
      const auto len = hn::Set(d, static_cast<double>(s.length[i]));
      const auto lane = [&](const auto X, const auto Y, const auto W, const auto u, const auto v, const auto finite) {
        const auto dx = hn::Sub(X, hn::Mul(W, mx));
        const auto dy = hn::Sub(Y, hn::Mul(W, my));
        const auto cross = hn::Sub(hn::Mul(dx, sy), hn::Mul(dy, sx));
        const auto norms = hn::Mul(hn::Add(hn::Mul(dx, dx), hn::Mul(dy, dy)), ss);
        const auto within = hn::AndNot(hn::Gt(hn::Mul(cross, cross), hn::Mul(sin2, norms)), hn::Gt(norms, zero));
        const auto side = hn::Add(hn::Mul(hn::Sub(x2, u), hn::Sub(x1, u)), hn::Mul(hn::Sub(y2, v), hn::Sub(y1, v)));
        const auto between = hn::And(finite, hn::Lt(side, zero));
        return hn::DemoteTo(df, hn::IfThenElseZero(hn::AndNot(between, within), len));
      };
      acc0 = hn::Add(acc0, lane(X0, Y0, W0, u0, v0, finite0));
      acc1 = hn::Add(acc1, lane(X1, Y1, W1, u1, v1, finite1));
    }
    hn::StoreU(acc0, df, scores + k);
    hn::StoreU(acc1, df, scores + k + N);
  }
  if (k < count) {
    const VPPointArrays rest = {p.X + k, p.Y + k, p.W + k, p.u + k, p.v + k};
    ScalarVPScores(s, begin, end, rest, count - k, sin2Threshold, scores + k);
  }
}

size_t VPScoreLanes() { return hn::Lanes(D()); }

// The run kernels: one point broadcast, a vector of consecutive segments a step. The runs tested
// are scattered over arrays far larger than the cache, so the mid-point and direction are
// formed again from the end points (the very expressions that made the stored ones: (a + b) / 2
// and a * 0.5 round alike) rather than loaded: less than half the bytes a segment.
// The test of one point against the segments of places [i, i + N), lanes past `end` off.
// N values at p, widened from floats where they are held as floats.
HWY_INLINE hn::Vec<D> LoadWide(D d, const double* p) { return hn::LoadU(d, p); }
HWY_INLINE hn::Vec<D> LoadWide(D d, const float* p) { return hn::PromoteTo(d, hn::LoadU(hn::Rebind<float, D>(), p)); }

// The test of places [i, i + N), every lane, with W * mx formed as (x1 + x2) * (W / 2) where kHalfW
// is set: the same product of the same real numbers (x1 + x2 and W halve exactly: floats' sums and
// a W that is 0 or at least 2^-1021 in magnitude), so the same double, one multiplication less.
template <bool kFinite, bool kHalfW = false, class Segments>
HWY_INLINE hn::Mask<D> ConsistentAll(const Segments& s, size_t i, const VPPoint& p, double sin2Threshold) {
  const D d;
  const auto zero = hn::Zero(d);
  const auto half = hn::Set(d, 0.5);
  const auto sin2 = hn::Set(d, sin2Threshold);
  const auto X = hn::Set(d, p.X), Y = hn::Set(d, p.Y), W = hn::Set(d, p.W);
  const auto x1 = LoadWide(d, s.x1 + i), y1 = LoadWide(d, s.y1 + i);
  const auto x2 = LoadWide(d, s.x2 + i), y2 = LoadWide(d, s.y2 + i);
  const auto sx = hn::Sub(x1, x2), sy = hn::Sub(y1, y2);
  const auto ss = hn::Add(hn::Mul(sx, sx), hn::Mul(sy, sy));
  hn::Vec<D> dx, dy;
  if constexpr (kHalfW) {
    const auto halfW = hn::Set(d, p.W * 0.5);
    dx = hn::Sub(X, hn::Mul(hn::Add(x1, x2), halfW));
    dy = hn::Sub(Y, hn::Mul(hn::Add(y1, y2), halfW));
  } else {
    const auto mx = hn::Mul(hn::Add(x1, x2), half), my = hn::Mul(hn::Add(y1, y2), half);
    dx = hn::Sub(X, hn::Mul(W, mx));
    dy = hn::Sub(Y, hn::Mul(W, my));
  }
  const auto cross = hn::Sub(hn::Mul(dx, sy), hn::Mul(dy, sx));
  const auto norms = hn::Mul(hn::Add(hn::Mul(dx, dx), hn::Mul(dy, dy)), ss);
  auto ok = hn::AndNot(hn::Gt(hn::Mul(cross, cross), hn::Mul(sin2, norms)), hn::Gt(norms, zero));
  if constexpr (kFinite) {
    const auto u = hn::Set(d, p.u), v = hn::Set(d, p.v);
    const auto side = hn::Add(hn::Mul(hn::Sub(x2, u), hn::Sub(x1, u)), hn::Mul(hn::Sub(y2, v), hn::Sub(y1, v)));
    ok = hn::AndNot(hn::Lt(side, zero), ok);
  }
  return ok;
}

// The same for the places of [i, end) only: the last step's lanes past the run read the arrays'
// padding or the next run, masked off.
template <bool kFinite, bool kHalfW = false, class Segments>
HWY_INLINE hn::Mask<D> Consistent(const Segments& s, size_t i, size_t end, const VPPoint& p, double sin2Threshold) {
  const D d;
  return hn::And(ConsistentAll<kFinite, kHalfW>(s, i, p, sin2Threshold), hn::FirstN(d, end - i));
}

// The consistent places' order numbers compressed into `out`.
template <bool kFinite>
size_t MarkRun(const VPSegmentArrays& s, size_t begin, size_t end, const VPPoint& p, double sin2Threshold,
               const double* order, double* out) {
  const D d;
  const size_t N = hn::Lanes(d);
  size_t count = 0;
  for (size_t i = begin; i < end; i += N) {
    const auto ok = Consistent<kFinite>(s, i, end, p, sin2Threshold);
    count += kx::HWY_NAMESPACE::CompressStoreU(hn::LoadU(d, order + i), ok, d, out + count);
  }
  return count;
}

// The runs in one accumulator: its lanes are added up only when the bound may give the sample up
// (with `left` alone above both limits, the sum so far cannot make it) and at the end.
template <bool kFinite, bool kHalfW, class Segments, typename T>
bool SumRuns(const Segments& s, const T* length, const VPRunList& runs, const VPPoint& p, double sin2Threshold,
             double factor, double beat, double floor, double& total, size_t& count) {
  const D d;
  const size_t N = hn::Lanes(d);
  double left = 0.0;
  for (size_t r = 0; r < runs.count; ++r) left += runs.mass[r];
  auto acc = hn::Zero(d);
  const double base = total;
  size_t found = count;
  for (size_t r = 0;; ++r) {
    const double least = left * factor;
    if (!(least > beat) || least < floor) {
      const double sum = base + hn::GetLane(hn::SumOfLanes(d, acc));
      const double most = sum + left;
      const double hi = most > 0.0 ? most * factor : 0.0;
      if (!(hi > beat) || hi < floor) {
        total = sum;
        count = found;
        return false;
      }
    }
    if (r == runs.count) break;
    if (r + 1 < runs.count) {
      // The next run starts elsewhere in the arrays: its first lines asked for ahead.
      const size_t next = runs.begin[r + 1];
      for (const auto* a : {s.x1, s.y1, s.x2, s.y2}) __builtin_prefetch(a + next);
      __builtin_prefetch(length + next);
    }
    size_t i = runs.begin[r];
    const size_t end = runs.end[r];
    for (; i + N <= end; i += N) {
      const auto ok = ConsistentAll<kFinite, kHalfW>(s, i, p, sin2Threshold);
      acc = hn::Add(acc, hn::IfThenElseZero(ok, LoadWide(d, length + i)));
      found += hn::CountTrue(d, ok);
    }
    if (i < end) {
      const auto ok = Consistent<kFinite, kHalfW>(s, i, end, p, sin2Threshold);
      acc = hn::Add(acc, hn::IfThenElseZero(ok, LoadWide(d, length + i)));
      found += hn::CountTrue(d, ok);
    }
    left -= runs.mass[r];
  }
  total = base + hn::GetLane(hn::SumOfLanes(d, acc));
  count = found;
  return true;
}

bool VPSumRuns(const VPSegmentArrays& s, const double* length, const VPRunList& runs, const VPPoint& p,
               double sin2Threshold, double factor, double beat, double floor, double& total, size_t& count) {
  return p.W != 0.0 ? SumRuns<true, false>(s, length, runs, p, sin2Threshold, factor, beat, floor, total, count)
                    : SumRuns<false, false>(s, length, runs, p, sin2Threshold, factor, beat, floor, total, count);
}

bool VPSumRunsFloats(const VPSegmentFloats& s, const VPRunList& runs, const VPPoint& p, double sin2Threshold,
                     double factor, double beat, double floor, double& total, size_t& count) {
  // The sum of two floats is 0 or at least 2^-149 in magnitude: it halves exactly in double.
  if (p.W == 0.0) return SumRuns<false, true>(s, s.length, runs, p, sin2Threshold, factor, beat, floor, total, count);
  if (std::fabs(p.W) >= 0x1p-1021) {
    return SumRuns<true, true>(s, s.length, runs, p, sin2Threshold, factor, beat, floor, total, count);
  }
  return SumRuns<true, false>(s, s.length, runs, p, sin2Threshold, factor, beat, floor, total, count);
}

size_t VPMark(const VPSegmentArrays& s, size_t begin, size_t end, const VPPoint& p, double sin2Threshold,
              const double* order, double* out) {
  return p.W != 0.0 ? MarkRun<true>(s, begin, end, p, sin2Threshold, order, out)
                    : MarkRun<false>(s, begin, end, p, sin2Threshold, order, out);
}

#if HWY_TARGET != HWY_SCALAR
// The filter in float lanes, twice as many as the double lanes of the exact sums; the lengths
// that pass are widened and added in two double accumulators.
template <bool kInfinite, bool kNear>
bool BoundRuns(const VPFilterSegments& s, const VPRunList& runs, double fixed, const VPFilter& f, double factor,
               double beat, double floor, double& bound) {
  const D d;
  const hn::Repartition<float, D> df;
  const hn::Half<decltype(df)> dh;
  const size_t N = hn::Lanes(df);
  const auto u2 = hn::Set(df, f.u2), v2 = hn::Set(df, f.v2);
  const auto sin2 = hn::Set(df, f.sin2), near2 = hn::Set(df, f.near2);
  const auto pass = [&](size_t i) {
    const auto a = kInfinite ? u2 : hn::Sub(u2, hn::LoadU(df, s.sumx + i));
    const auto b = kInfinite ? v2 : hn::Sub(v2, hn::LoadU(df, s.sumy + i));
    const auto cross = hn::Sub(hn::Mul(a, hn::LoadU(df, s.ty + i)), hn::Mul(b, hn::LoadU(df, s.tx + i)));
    const auto d2 = hn::Add(hn::Mul(a, a), hn::Mul(b, b));
    const auto within = hn::Le(hn::Mul(cross, cross), hn::Mul(sin2, d2));
    // With near2 not positive no d2 is below it (nor is NaN): the test is left out.
    return kNear ? hn::Or(within, hn::Lt(d2, near2)) : within;
  };
  double left = 0.0;
  for (size_t r = 0; r < runs.count; ++r) left += runs.mass[r];
  auto lo = hn::Zero(d), hi = hn::Zero(d);
  const auto add = [&](hn::Vec<decltype(df)> len) {
    lo = hn::Add(lo, hn::PromoteTo(d, hn::LowerHalf(dh, len)));
    hi = hn::Add(hi, hn::PromoteTo(d, hn::UpperHalf(dh, len)));
  };
  for (size_t r = 0;; ++r) {
    const double least = left * factor;
    if (!(least > beat) || least < floor) {
      const double sum = fixed + hn::GetLane(hn::SumOfLanes(d, hn::Add(lo, hi)));
      const double most = sum + left;
      const double top = most > 0.0 ? most * factor : 0.0;
      if (!(top > beat) || top < floor) {
        bound = sum;
        return false;
      }
    }
    if (r == runs.count) break;
    if (r + 1 < runs.count) {
      const size_t next = runs.begin[r + 1];
      for (const float* a : {s.sumx, s.sumy, s.tx, s.ty, s.length}) __builtin_prefetch(a + next);
    }
    size_t i = runs.begin[r];
    const size_t end = runs.end[r];
    for (; i + N <= end; i += N) add(hn::IfThenElseZero(pass(i), hn::LoadU(df, s.length + i)));
    if (i < end) add(hn::IfThenElseZero(hn::And(pass(i), hn::FirstN(df, end - i)), hn::LoadU(df, s.length + i)));
    left -= runs.mass[r];
  }
  bound = fixed + hn::GetLane(hn::SumOfLanes(d, hn::Add(lo, hi)));
  return true;
}
#endif

bool VPBoundRuns(const VPFilterSegments& s, const VPRunList& runs, double fixed, const VPFilter& f, double factor,
                 double beat, double floor, double& bound) {
#if HWY_TARGET == HWY_SCALAR
  // One lane has no halves to widen: the scalar rule itself.
  return ScalarVPBoundRuns(s, runs, fixed, f, factor, beat, floor, bound);
#else
  if (f.infinite) return BoundRuns<true, false>(s, runs, fixed, f, factor, beat, floor, bound);
  return f.near2 > 0.0f ? BoundRuns<false, true>(s, runs, fixed, f, factor, beat, floor, bound)
                        : BoundRuns<false, false>(s, runs, fixed, f, factor, beat, floor, bound);
#endif
}

void VPGroupRuns(const VPGroupArrays& g, size_t count, double u, double v, double tanPsi, double slack, int32_t cuts,
                 int32_t* first, int32_t* last) {
  const D d;
  const hn::Rebind<int32_t, D> di;
  const size_t N = hn::Lanes(d);
  const auto U = hn::Set(d, u), V = hn::Set(d, v);
  const auto tan = hn::Set(d, tanPsi), extra = hn::Set(d, slack);
  const auto zero = hn::Zero(d), top = hn::Set(d, cuts - 1.0), all = hn::Set(d, static_cast<double>(cuts));
  const auto one = hn::Set(d, 1.0), stride = hn::Set(d, cuts + 1.0);
  auto index = hn::Iota(d, 0.0);
  const auto step = hn::Set(d, static_cast<double>(N));
  for (size_t k = 0; k < count; k += N) {
    const auto nx = hn::LoadU(d, g.nx + k), ny = hn::LoadU(d, g.ny + k);
    const auto along = hn::Sub(hn::Mul(ny, U), hn::Mul(nx, V));
    const auto centre = hn::Add(hn::Mul(nx, U), hn::Mul(ny, V));
    const auto a = hn::Abs(hn::Sub(along, hn::LoadU(d, g.t0 + k)));
    const auto b = hn::Abs(hn::Sub(along, hn::LoadU(d, g.t1 + k)));
    const auto far = hn::IfThenElse(hn::Lt(a, b), b, a);  // std::max's choice, NaN included
    const auto half = hn::Add(hn::Mul(far, tan), extra);
    const auto low = hn::LoadU(d, g.low + k), scale = hn::LoadU(d, g.scale + k);
    const auto q0 = hn::Floor(hn::Mul(hn::Sub(hn::Sub(centre, half), low), scale));
    const auto q1 = hn::Floor(hn::Mul(hn::Sub(hn::Add(centre, half), low), scale));
    // Whole numbers below 2^31 from here on: exact in double, and so once narrowed.
    const auto base = hn::Mul(index, stride);
    const auto s0 = hn::IfThenElse(hn::IsNaN(q0), zero, hn::Min(hn::Max(q0, zero), top));
    const auto s1 = hn::IfThenElse(hn::IsNaN(q1), all, hn::Add(hn::Min(hn::Max(q1, zero), top), one));
    hn::StoreU(hn::DemoteTo(di, hn::Add(base, s0)), di, first + k);
    hn::StoreU(hn::DemoteTo(di, hn::Add(base, s1)), di, last + k);
    index = hn::Add(index, step);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace kx
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace kx {

HWY_EXPORT(VPScores);
HWY_EXPORT(VPMark);
HWY_EXPORT(VPScoreLanes);
HWY_EXPORT(VPGroupRuns);
HWY_EXPORT(VPBoundRuns);
HWY_EXPORT(VPSumRuns);
HWY_EXPORT(VPSumRunsFloats);

namespace {

void VecVPScores(const VPSegmentArrays& s, size_t begin, size_t end, const VPPointArrays& p, size_t count,
                 double sin2Threshold, float* scores) {
  HWY_DYNAMIC_DISPATCH(VPScores)(s, begin, end, p, count, sin2Threshold, scores);
}

size_t VecVPMark(const VPSegmentArrays& s, size_t begin, size_t end, const VPPoint& p, double sin2Threshold,
                 const double* order, double* out) {
  return HWY_DYNAMIC_DISPATCH(VPMark)(s, begin, end, p, sin2Threshold, order, out);
}

bool VecVPSumRuns(const VPSegmentArrays& s, const double* length, const VPRunList& runs, const VPPoint& p,
                  double sin2Threshold, double factor, double beat, double floor, double& total, size_t& count) {
  return HWY_DYNAMIC_DISPATCH(VPSumRuns)(s, length, runs, p, sin2Threshold, factor, beat, floor, total, count);
}

bool VecVPSumRunsFloats(const VPSegmentFloats& s, const VPRunList& runs, const VPPoint& p, double sin2Threshold,
                        double factor, double beat, double floor, double& total, size_t& count) {
  return HWY_DYNAMIC_DISPATCH(VPSumRunsFloats)(s, runs, p, sin2Threshold, factor, beat, floor, total, count);
}

void VecVPGroupRuns(const VPGroupArrays& g, size_t count, double u, double v, double tanPsi, double slack, int32_t cuts,
                    int32_t* first, int32_t* last) {
  HWY_DYNAMIC_DISPATCH(VPGroupRuns)(g, count, u, v, tanPsi, slack, cuts, first, last);
}

bool VecVPBoundRuns(const VPFilterSegments& s, const VPRunList& runs, double fixed, const VPFilter& f, double factor,
                    double beat, double floor, double& bound) {
  return HWY_DYNAMIC_DISPATCH(VPBoundRuns)(s, runs, fixed, f, factor, beat, floor, bound);
}

}  // namespace

VPBoundRunsFn VectorVPBoundRuns() { return VecVPBoundRuns; }
VPSumRunsFn VectorVPSumRuns() { return VecVPSumRuns; }
VPSumRunsFloatsFn VectorVPSumRunsFloats() { return VecVPSumRunsFloats; }
VPGroupRunsFn VectorVPGroupRuns() { return VecVPGroupRuns; }
VPScoreFn VectorVPScores() { return VecVPScores; }
VPMarkFn VectorVPMark() { return VecVPMark; }
size_t VectorVPScoreLanes() { return HWY_DYNAMIC_DISPATCH(VPScoreLanes)(); }

}  // namespace kx
#endif  // HWY_ONCE
