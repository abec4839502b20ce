// Row samplers of the warps and the bilinear resize, scalar reference and vector twins.
//
// Coordinates are relative to the fetched source region (w x h pixels, row stride in elements).
// A sample whose neighbourhood leaves the region, or whose u is NaN, is zero. The float
// bilinear sample is ((w00 p00 + w10 p10) + w01 p01) + w11 p11 with w00 = (1 - fx)(1 - fy),
// w10 = fx (1 - fy), w01 = (1 - fx) fy, w11 = fx fy; the 8-bit one uses the integer weights of
// imageproc/warp.h. Vector kernels keep these operations lane by lane, so they match the scalar
// ones bit for bit. SelectWarpRows() is the one selection point (kx::VectorKernelsEnabled()).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace kx {

struct WarpRows {
  // One band of float.
  void (*bilinearF32)(const float* base, size_t stride, int32_t w, int32_t h, const float* u, const float* v, size_t n,
                      float* out);
  // 1 to 4 bands of 8-bit.
  void (*bilinearU8)(const uint8_t* base, size_t stride, int32_t w, int32_t h, uint32_t bands, const float* u,
                     const float* v, size_t n, uint8_t* out);
};

const WarpRows& ScalarWarpRows();
const WarpRows& VectorWarpRows();
const WarpRows& SelectWarpRows();

// The 8-bit coordinate rule: c rounded to the nearest 1/256 (ties to even), split into the
// integer part and the fraction in 1/256, for every coordinate of a region, however large.
// c must be finite and 0 <= c < 2^31.
inline void SplitCoordinate8(float c, int64_t* i, int32_t* f8) {
  if (c < 32768.0f) {
    // c + 32768 in single precision rounds c to 1/256 (to even); the sum's mantissa then holds
    // the integer part in bits 8-22 and the fraction in bits 0-7.
    const float s = c + 32768.0f;
    uint32_t bits;
    __builtin_memcpy(&bits, &s, 4);
    *i = static_cast<int64_t>((bits >> 8) & 0x7FFFu);
    *f8 = static_cast<int32_t>(bits & 0xFFu);
    return;
  }
  // The same rounding beyond: 256 c is exact in double, nearbyint rounds ties to even.
  const int64_t q = static_cast<int64_t>(std::nearbyint(static_cast<double>(c) * 256.0));
  *i = q >> 8;
  *f8 = static_cast<int32_t>(q & 0xFF);
}

}  // namespace kx
