// TapSums' vector twin, compiled once per target and dispatched at run time: two vectors of
// outputs at a time, their sums kept in registers over all taps (two chains of additions in
// flight where one would wait on every addition).

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "features/edges/tap_sums_hwy.cc"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include <algorithm>

#include "core/simd.h"
#include "features/edges/tap_sums.h"

HWY_BEFORE_NAMESPACE();
namespace kx {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void TapSumsVector(const float* in, size_t n, const float* k, size_t taps, float* out) {
  const hn::ScalableTag<float> d;
  const size_t N = hn::Lanes(d);
  // The last pair of vectors reads up to 2N - 2 floats past the inputs used.
  if (2 * N - 2 > kTapSumsPad) {
    ScalarTapSums(in, n, k, taps, out);
    return;
  }
  for (size_t j = 0; j < n; j += 2 * N) {
    auto a = hn::Zero(d), b = hn::Zero(d);
    for (size_t i = 0; i < taps; ++i) {
      const auto ki = hn::Set(d, k[i]);
      a = hn::Add(a, hn::Mul(ki, hn::LoadU(d, in + j + i)));
      b = hn::Add(b, hn::Mul(ki, hn::LoadU(d, in + j + N + i)));
    }
    if (j + 2 * N <= n) {
      hn::StoreU(a, d, out + j);
      hn::StoreU(b, d, out + j + N);
    } else {
      HWY_ALIGN float last[2 * HWY_MAX_BYTES / sizeof(float)];
      hn::Store(a, d, last);
      hn::Store(b, d, last + N);
      std::copy(last, last + (n - j), out + j);
    }
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace kx
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace kx {

HWY_EXPORT(TapSumsVector);

void ScalarTapSums(const float* in, size_t n, const float* k, size_t taps, float* out) {
  for (size_t j = 0; j < n; ++j) {
    float sum = 0.0f;
    for (size_t i = 0; i < taps; ++i) sum += k[i] * in[j + i];
    out[j] = sum;
  }
}

void VectorTapSums(const float* in, size_t n, const float* k, size_t taps, float* out) {
  HWY_DYNAMIC_DISPATCH(TapSumsVector)(in, n, k, taps, out);
}

void TapSums(const float* in, size_t n, const float* k, size_t taps, float* out) {
  if (VectorKernelsEnabled()) {
    VectorTapSums(in, n, k, taps, out);
  } else {
    ScalarTapSums(in, n, k, taps, out);
  }
}

}  // namespace kx
#endif  // HWY_ONCE
