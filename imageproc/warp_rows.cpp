/*
 * Scalar reference samplers for float and 8-bit bilinear rows, gathered into a WarpRows table of
 * function pointers. SelectWarpRows returns either this table or the vector one, depending on
 * VectorKernelsEnabled(). The vector kernels call these samplers for tail pixels and awkward
 * lanes, so any change here has to keep matching them bit for bit.
 */
#include "imageproc/warp_rows.h"

#include <cmath>

#include "core/simd.h"

namespace kx {

namespace {

void BilinearF32Scalar(const float* base, size_t stride, int32_t w, int32_t h, const float* u, const float* v, size_t n,
                       float* out) {
  for (size_t k = 0; k < n; ++k) {
    const float uk = u[k], vk = v[k];
    // NaN fails every comparison and lands in the zero branch.
    if (!(uk >= 0.0f && vk >= 0.0f && uk < static_cast<float>(w - 1) + 1.0f && vk < static_cast<float>(h - 1) + 1.0f)) {
      out[k] = 0.0f;
      continue;
    }
    // uk is at least 0 here, so truncation equals floor: uk = 2.75 gives i = 2 and fx = 0.75.
    const int32_t i = static_cast<int32_t>(uk), j = static_cast<int32_t>(vk);
    // The last column or row has no right or lower neighbour: with w = 5 and uk = 4.2, i = 4 and
    // the sample is zero.
    if (i + 1 >= w || j + 1 >= h) {
      out[k] = 0.0f;
      continue;
    }
    const float fx = uk - static_cast<float>(i), fy = vk - static_cast<float>(j);
    const float gx = 1.0f - fx, gy = 1.0f - fy;
    const float* p = base + static_cast<size_t>(j) * stride + i;
    const float* q = p + stride;
    // The grouping of this sum is the order the vector lanes use, which is what makes the results
    // equal.
    out[k] = ((gx * gy * p[0] + fx * gy * p[1]) + gx * fy * q[0]) + fx * fy * q[1];
  }
}

void BilinearU8Scalar(const uint8_t* base, size_t stride, int32_t w, int32_t h, uint32_t bands, const float* u,
                      const float* v, size_t n, uint8_t* out) {
  for (size_t k = 0; k < n; ++k) {
    uint8_t* o = out + k * bands;
    const float uk = u[k], vk = v[k];
    // Starting at -1 sends NaN and out-of-range coordinates into the zero branch below.
    int64_t i = -1, j = -1;
    int32_t fx = 0, fy = 0;
    // NaN fails every comparison; the bound keeps 256 c far inside 64 bits.
    if (uk >= 0.0f && vk >= 0.0f && uk < static_cast<float>(w) && vk < static_cast<float>(h)) {
      SplitCoordinate8(uk, &i, &fx);
      SplitCoordinate8(vk, &j, &fy);
    }
    if (i < 0 || j < 0 || i + 1 >= w || j + 1 >= h) {
      for (uint32_t b = 0; b < bands; ++b) o[b] = 0;
      continue;
    }
    // w11 is fx fy / 256 rounded, and the other weights are derived from it so that all four sum
    // to exactly 256; fx = 128, fy = 64 gives w11 = 32, w01 = 32, w10 = 96, w00 = 96.
    const int32_t w11 = (fx * fy + 128) >> 8;
    const int32_t w01 = fy - w11, w10 = fx - w11, w00 = 256 - fx - fy + w11;
    const uint8_t* p = base + static_cast<size_t>(j) * stride + static_cast<size_t>(i) * bands;
    const uint8_t* q = p + stride;
    for (uint32_t b = 0; b < bands; ++b) {
      // The weights sum to 256, so adding 128 and shifting by 8 rounds a value that cannot exceed
      // 255.
      o[b] = static_cast<uint8_t>((w00 * p[b] + w10 * p[b + bands] + w01 * q[b] + w11 * q[b + bands] + 128) >> 8);
    }
  }
}

}  // namespace

const WarpRows& ScalarWarpRows() {
  static const WarpRows rows = {BilinearF32Scalar, BilinearU8Scalar};
  return rows;
}

const WarpRows& SelectWarpRows() { return VectorKernelsEnabled() ? VectorWarpRows() : ScalarWarpRows(); }

}  // namespace kx
