/*
 * Scalar row kernels for separable filtering, gathered into a SeparableRows table of function
 * pointers, plus the choice between that table and the vector one. Each kernel starts its
 * accumulator from the first tap's product and then adds one tap at a time. The vector kernels
 * must follow that same order to give identical results.
 */
#include "imageproc/separable_rows.h"

#include <cmath>

#include "core/simd.h"

namespace kx {

namespace {

template <typename T>
void VerticalScalar(const T* const* rows, const float* c, int32_t taps, float* out, size_t n) {
  // rows[0] and c[0] are read whatever taps is, so taps must be at least 1. The first row
  // initialises out, so out need not be cleared beforehand.
  const T* r0 = rows[0];
  for (size_t e = 0; e < n; ++e) out[e] = c[0] * static_cast<float>(r0[e]);
  for (int32_t i = 1; i < taps; ++i) {
    const T* r = rows[i];
    const float ci = c[i];
    for (size_t e = 0; e < n; ++e) out[e] = out[e] + ci * static_cast<float>(r[e]);
  }
}

// Tap i of output e reads in[e + i * step], so the input must extend (taps - 1) * step past the
// last output.
void HorizontalScalar(const float* in, size_t step, const float* c, int32_t taps, float* out, size_t n) {
  for (size_t e = 0; e < n; ++e) {
    float acc = c[0] * in[e];
    for (int32_t i = 1; i < taps; ++i) acc = acc + c[i] * in[e + static_cast<size_t>(i) * step];
    out[e] = acc;
  }
}

// Reads in[0] through in[2(n-1) + taps - 1]; for example, n = 3 and taps = 4 read in[0..7].
void Decimate2Scalar(const float* in, const float* c, int32_t taps, float* out, size_t n) {
  for (size_t x = 0; x < n; ++x) {
    const float* p = in + 2 * x;
    float acc = c[0] * p[0];
    for (int32_t i = 1; i < taps; ++i) acc = acc + c[i] * p[i];
    out[x] = acc;
  }
}

// Both phases read from index m, so p0 needs pairs + t0 - 1 values and p1 needs pairs + t1 - 1.
void Upsample2Scalar(const float* p0, const float* c0, int32_t t0, const float* p1, const float* c1, int32_t t1,
                     float* out, size_t pairs) {
  for (size_t m = 0; m < pairs; ++m) {
    float e = c0[0] * p0[m];
    for (int32_t i = 1; i < t0; ++i) e = e + c0[i] * p0[m + i];
    float o = c1[0] * p1[m];
    for (int32_t i = 1; i < t1; ++i) o = o + c1[i] * p1[m + i];
    out[2 * m] = e;
    out[2 * m + 1] = o;
  }
}

void StoreU8Scalar(const float* in, uint8_t* out, size_t n) {
  for (size_t e = 0; e < n; ++e) {
    const float v = in[e];
    // Written so that NaN fails both tests and lands on 0.
    out[e] = v >= 255.0f ? uint8_t{255} : v > 0.0f ? static_cast<uint8_t>(std::nearbyint(v)) : uint8_t{0};
  }
}

}  // namespace

const SeparableRows& ScalarSeparableRows() {
  // Built once on first call. The entries must stay in SeparableRows' field order.
  static const SeparableRows rows = {VerticalScalar<float>, VerticalScalar<uint8_t>, HorizontalScalar,
                                     Decimate2Scalar,       Upsample2Scalar,         StoreU8Scalar};
  return rows;
}

const SeparableRows& SelectSeparableRows() {
  // Asks the flag on every call, so the returned table follows VectorKernelsEnabled() at that
  // moment.
  return VectorKernelsEnabled() ? VectorSeparableRows() : ScalarSeparableRows();
}

}  // namespace kx
