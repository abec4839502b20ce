// UpdateThetas, compiled once per target and dispatched at run time: one edgel per double lane.
// The arctangent is NearAtan2's (edgel.h) in vector form; it need not round as the scalar one
// does, since a lane's float is kept only when every value within a relative 1e-12 of its
// product rounds to it, which makes it the float std::atan2 leads to.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "features/edges/edgel_theta_hwy.cc"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include "core/simd.h"
#include "features/edges/edgel_theta.h"

HWY_BEFORE_NAMESPACE();
namespace kx {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<double>;
using DF = hn::Rebind<float, D>;
using DI = hn::RebindToSigned<D>;

void UpdateThetasVector(Edgel* edgels, size_t count) {
  const D d;
  const DF df;
  const DI di;
  const size_t N = hn::Lanes(d);
  constexpr size_t kMaxLanes = HWY_MAX_BYTES / sizeof(double);
  HWY_ALIGN double xs[kMaxLanes], ys[kMaxLanes];
  HWY_ALIGN float fs[kMaxLanes];
  uint8_t okBits[(kMaxLanes + 7) / 8 + 8];
  const auto zero = hn::Zero(d), one = hn::Set(d, 1.0), half = hn::Set(d, 0.5);
  const auto eighth = hn::Set(d, 0.125), eight = hn::Set(d, 8.0);
  const auto halfPi = hn::Set(d, 1.5707963267948966), pi = hn::Set(d, 3.141592653589793);
  const auto degrees = hn::Set(d, kEdgelDegreesPerRadian);
  const auto below = hn::Set(d, 1.0 - edgel_detail::kThetaMargin), above = hn::Set(d, 1.0 + edgel_detail::kThetaMargin);
  const auto tiny = hn::Set(d, edgel_detail::kThetaTiny), huge = hn::Set(d, edgel_detail::kThetaHuge);
  const auto c3 = hn::Set(d, -1.0 / 3), c5 = hn::Set(d, 1.0 / 5), c7 = hn::Set(d, -1.0 / 7);
  const auto c9 = hn::Set(d, 1.0 / 9), c11 = hn::Set(d, -1.0 / 11), c13 = hn::Set(d, 1.0 / 13);
  size_t i = 0;
  for (; i + N <= count; i += N) {
    for (size_t j = 0; j < N; ++j) {
      xs[j] = edgels[i + j].n_x;
      ys[j] = edgels[i + j].n_y;
    }
    const auto x = hn::Load(d, xs), y = hn::Load(d, ys);
    const auto ax = hn::Abs(x), ay = hn::Abs(y);
    const auto steep = hn::Gt(ay, ax);
    const auto a = hn::Div(hn::IfThenElse(steep, ax, ay), hn::IfThenElse(steep, ay, ax));
    // The nearest eighth; NaN lanes (a zero direction) are masked below, so any index will do.
    const auto kf = hn::Floor(hn::Add(hn::Mul(a, eight), half));
    const auto k = hn::IfThenElseZero(hn::Ge(kf, zero), hn::Min(kf, eight));
    const auto c = hn::Mul(k, eighth);
    const auto t = hn::Div(hn::Sub(a, c), hn::Add(one, hn::Mul(a, c)));
    const auto t2 = hn::Mul(t, t);
    auto poly = hn::Add(c11, hn::Mul(t2, c13));
    poly = hn::Add(c9, hn::Mul(t2, poly));
    poly = hn::Add(c7, hn::Mul(t2, poly));
    poly = hn::Add(c5, hn::Mul(t2, poly));
    poly = hn::Add(c3, hn::Mul(t2, poly));
    const auto p = hn::Add(t, hn::Mul(hn::Mul(t, t2), poly));
    auto r = hn::Add(hn::GatherIndex(d, edgel_detail::kAtanEighths, hn::ConvertTo(di, k)), p);
    r = hn::IfThenElse(steep, hn::Sub(halfPi, r), r);
    r = hn::IfThenElse(hn::Lt(x, zero), hn::Sub(pi, r), r);
    r = hn::IfThenElse(hn::Lt(y, zero), hn::Neg(r), r);
    const auto product = hn::Mul(r, degrees);
    const auto f = hn::DemoteTo(df, product);
    const auto fd = hn::PromoteTo(d, f);
    const auto lo = hn::PromoteTo(d, hn::DemoteTo(df, hn::Mul(product, below)));
    const auto hi = hn::PromoteTo(d, hn::DemoteTo(df, hn::Mul(product, above)));
    auto ok = hn::And(hn::Eq(lo, fd), hn::Eq(hi, fd));
    ok = hn::And(ok, hn::And(hn::And(hn::Gt(ax, tiny), hn::Gt(ay, tiny)), hn::And(hn::Lt(ax, huge), hn::Lt(ay, huge))));
    hn::StoreU(f, df, fs);
    hn::StoreMaskBits(d, ok, okBits);
    for (size_t j = 0; j < N; ++j) {
      Edgel& e = edgels[i + j];
      if (((okBits[j / 8] >> (j % 8)) & 1) == 0) {
        UpdateTheta(e);
        continue;
      }
      float v = fs[j];
      if (v < -180.0f) v += 360.0f;
      if (v >= 180.0f) v -= 360.0f;
      e.theta = v;
    }
  }
  for (; i < count; ++i) UpdateTheta(edgels[i]);
}

}  // namespace HWY_NAMESPACE
}  // namespace kx
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace kx {

HWY_EXPORT(UpdateThetasVector);

void UpdateThetas(Edgel* edgels, size_t count) {
  if (!VectorKernelsEnabled()) {
    for (size_t i = 0; i < count; ++i) UpdateTheta(edgels[i]);
    return;
  }
  HWY_DYNAMIC_DISPATCH(UpdateThetasVector)(edgels, count);
}

}  // namespace kx
#endif  // HWY_ONCE
