// Vector row kernels of the separable filters, compiled once per target and dispatched at run
// time. One lane per output element, the scalar order of accumulation, separate Mul and Add:
// results equal the scalar kernels of separable_rows.cpp bit for bit. Loads are unaligned (rows
// of views start anywhere); tails shorter than a vector use the scalar formula.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "imageproc/separable_hwy.cc"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include <cmath>

#include "imageproc/separable_rows.h"

HWY_BEFORE_NAMESPACE();
namespace kx {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using DI = hn::Rebind<int32_t, DF>;
using D8 = hn::Rebind<uint8_t, DF>;

// K vectors of outputs from out on: out[j] = sum_i c[i] * tap(i)[j], tap(i) the first input of
// tap i. K independent chains of additions keep the adders busy (fewer leave them waiting on
// the additions' latency) and each tap is loaded once a step; each lane still adds its taps in
// order.
template <size_t K, class Tap>
HWY_INLINE void SumTaps(const Tap& tap, const float* c, int32_t taps, float* out) {
  const DF df;
  const size_t N = hn::Lanes(df);
  hn::Vec<DF> a[K];
  const auto c0 = hn::Set(df, c[0]);
  const float* p = tap(0);
  for (size_t k = 0; k < K; ++k) a[k] = hn::Mul(c0, hn::LoadU(df, p + k * N));
  for (int32_t i = 1; i < taps; ++i) {
    const auto ci = hn::Set(df, c[i]);
    p = tap(i);
    for (size_t k = 0; k < K; ++k) a[k] = hn::Add(a[k], hn::Mul(ci, hn::LoadU(df, p + k * N)));
  }
  for (size_t k = 0; k < K; ++k) hn::StoreU(a[k], df, out + k * N);
}

// out[e] = sum_i c[i] * tap(i)[e], e < n: eight vectors a step, then four, then one, the last
// one moved back to end at n (elements it repeats get the same values again), then element by
// element when n is below a vector.
template <class Tap>
HWY_INLINE void SumTapsRow(const Tap& tap, const float* c, int32_t taps, float* out, size_t n) {
  const DF df;
  const size_t N = hn::Lanes(df);
  size_t e = 0;
  for (; e + 8 * N <= n; e += 8 * N) {
    SumTaps<8>([&](int32_t i) { return tap(i) + e; }, c, taps, out + e);
  }
  for (; e + 4 * N <= n; e += 4 * N) {
    SumTaps<4>([&](int32_t i) { return tap(i) + e; }, c, taps, out + e);
  }
  if (e < n && n >= N) {
    for (;; e += N) {
      if (e + N > n) e = n - N;
      SumTaps<1>([&](int32_t i) { return tap(i) + e; }, c, taps, out + e);
      if (e + N == n) return;
    }
  }
  for (; e < n; ++e) {
    float acc = c[0] * tap(0)[e];
    for (int32_t i = 1; i < taps; ++i) acc = acc + c[i] * tap(i)[e];
    out[e] = acc;
  }
}

void VerticalF32(const float* const* rows, const float* c, int32_t taps, float* out, size_t n) {
  SumTapsRow([rows](int32_t i) { return rows[i]; }, c, taps, out, n);
}

HWY_INLINE hn::Vec<DF> LoadU8AsF32(const uint8_t* p) {
  const DF df;
  const DI di;
  const D8 d8;
  return hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(d8, p)));
}

void VerticalU8(const uint8_t* const* rows, const float* c, int32_t taps, float* out, size_t n) {
  const DF df;
  const size_t N = hn::Lanes(df);
  size_t e = 0;
  for (; e + N <= n; e += N) {
    auto a = hn::Mul(hn::Set(df, c[0]), LoadU8AsF32(rows[0] + e));
    for (int32_t i = 1; i < taps; ++i) a = hn::Add(a, hn::Mul(hn::Set(df, c[i]), LoadU8AsF32(rows[i] + e)));
    hn::StoreU(a, df, out + e);
  }
  for (; e < n; ++e) {
    float acc = c[0] * static_cast<float>(rows[0][e]);
    for (int32_t i = 1; i < taps; ++i) acc = acc + c[i] * static_cast<float>(rows[i][e]);
    out[e] = acc;
  }
}

void Horizontal(const float* in, size_t step, const float* c, int32_t taps, float* out, size_t n) {
  SumTapsRow([in, step](int32_t i) { return in + static_cast<size_t>(i) * step; }, c, taps, out, n);
}

// Even-indexed elements p[0], p[2], ..., p[2N-2].
HWY_INLINE hn::Vec<DF> LoadEven(const float* p) {
  const DF df;
#if HWY_TARGET == HWY_SCALAR
  return hn::LoadU(df, p);
#else
  const size_t N = hn::Lanes(df);
  return hn::ConcatEven(df, hn::LoadU(df, p + N), hn::LoadU(df, p));
#endif
}

void Decimate2(const float* in, const float* c, int32_t taps, float* out, size_t n) {
  const DF df;
  const size_t N = hn::Lanes(df);
  size_t x = 0;
  // LoadEven reads one element past the last even one it returns: keep one output in reserve
  // for the scalar tail so no load leaves the row.
  for (; x + N < n; x += N) {
    const float* p = in + 2 * x;
    auto a = hn::Mul(hn::Set(df, c[0]), LoadEven(p));
    for (int32_t i = 1; i < taps; ++i) a = hn::Add(a, hn::Mul(hn::Set(df, c[i]), LoadEven(p + i)));
    hn::StoreU(a, df, out + x);
  }
  for (; x < n; ++x) {
    const float* p = in + 2 * x;
    float acc = c[0] * p[0];
    for (int32_t i = 1; i < taps; ++i) acc = acc + c[i] * p[i];
    out[x] = acc;
  }
}

void Upsample2(const float* p0, const float* c0, int32_t t0, const float* p1, const float* c1, int32_t t1, float* out,
               size_t pairs) {
  size_t m = 0;
#if HWY_TARGET != HWY_SCALAR
  const DF df;
  const size_t N = hn::Lanes(df);
  for (; m + N <= pairs; m += N) {
    auto e = hn::Mul(hn::Set(df, c0[0]), hn::LoadU(df, p0 + m));
    for (int32_t i = 1; i < t0; ++i) e = hn::Add(e, hn::Mul(hn::Set(df, c0[i]), hn::LoadU(df, p0 + m + i)));
    auto o = hn::Mul(hn::Set(df, c1[0]), hn::LoadU(df, p1 + m));
    for (int32_t i = 1; i < t1; ++i) o = hn::Add(o, hn::Mul(hn::Set(df, c1[i]), hn::LoadU(df, p1 + m + i)));
    hn::StoreInterleaved2(e, o, df, out + 2 * m);
  }
#endif
  for (; m < pairs; ++m) {
    float e = c0[0] * p0[m];
    for (int32_t i = 1; i < t0; ++i) e = e + c0[i] * p0[m + i];
    float o = c1[0] * p1[m];
    for (int32_t i = 1; i < t1; ++i) o = o + c1[i] * p1[m + i];
    out[2 * m] = e;
    out[2 * m + 1] = o;
  }
}

void StoreU8(const float* in, uint8_t* out, size_t n) {
  const DF df;
  const D8 d8;
  const size_t N = hn::Lanes(df);
  const auto vmax = hn::Set(df, 255.0f);
  size_t e = 0;
  for (; e + N <= n; e += N) {
    auto v = hn::LoadU(df, in + e);
    v = hn::IfThenElseZero(hn::Gt(v, hn::Zero(df)), v);  // NaN and negatives to 0
    v = hn::Min(v, vmax);
    hn::StoreU(hn::DemoteTo(d8, hn::NearestInt(v)), d8, out + e);
  }
  for (; e < n; ++e) {
    const float v = in[e];
    out[e] = v >= 255.0f ? uint8_t{255} : v > 0.0f ? static_cast<uint8_t>(std::nearbyint(v)) : uint8_t{0};
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace kx
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace kx {

HWY_EXPORT(VerticalF32);
HWY_EXPORT(VerticalU8);
HWY_EXPORT(Horizontal);
HWY_EXPORT(Decimate2);
HWY_EXPORT(Upsample2);
HWY_EXPORT(StoreU8);

namespace {

void VecVerticalF32(const float* const* rows, const float* c, int32_t taps, float* out, size_t n) {
  HWY_DYNAMIC_DISPATCH(VerticalF32)(rows, c, taps, out, n);
}
void VecVerticalU8(const uint8_t* const* rows, const float* c, int32_t taps, float* out, size_t n) {
  HWY_DYNAMIC_DISPATCH(VerticalU8)(rows, c, taps, out, n);
}
void VecHorizontal(const float* in, size_t step, const float* c, int32_t taps, float* out, size_t n) {
  HWY_DYNAMIC_DISPATCH(Horizontal)(in, step, c, taps, out, n);
}
void VecDecimate2(const float* in, const float* c, int32_t taps, float* out, size_t n) {
  HWY_DYNAMIC_DISPATCH(Decimate2)(in, c, taps, out, n);
}
void VecUpsample2(const float* p0, const float* c0, int32_t t0, const float* p1, const float* c1, int32_t t1,
                  float* out, size_t pairs) {
  HWY_DYNAMIC_DISPATCH(Upsample2)(p0, c0, t0, p1, c1, t1, out, pairs);
}
void VecStoreU8(const float* in, uint8_t* out, size_t n) { HWY_DYNAMIC_DISPATCH(StoreU8)(in, out, n); }

}  // namespace

const SeparableRows& VectorSeparableRows() {
  static const SeparableRows rows = {VecVerticalF32, VecVerticalU8, VecHorizontal,
                                     VecDecimate2,   VecUpsample2,  VecStoreU8};
  return rows;
}

}  // namespace kx
#endif  // HWY_ONCE
