// Row kernels of the separable filters, scalar reference and vector twins.
//
// Every kernel keeps one output per lane and the scalar order of accumulation, with separate
// multiplies and adds: acc = c[0] * x0, then acc = acc + c[i] * xi for i = 1 .. taps-1. So
// vector and scalar results are bit-identical. SelectSeparableRows() is the one selection point:
// it returns the vector kernels when kx::VectorKernelsEnabled(), else the scalar ones.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx {

struct SeparableRows {
  // out[e] = sum_i c[i] * rows[i][e], e < n.
  void (*verticalF32)(const float* const* rows, const float* c, int32_t taps, float* out, size_t n);
  void (*verticalU8)(const uint8_t* const* rows, const float* c, int32_t taps, float* out, size_t n);
  // out[e] = sum_i c[i] * in[e + i * step], e < n.
  void (*horizontal)(const float* in, size_t step, const float* c, int32_t taps, float* out, size_t n);
  // One band, decimation by 2: out[x] = sum_i c[i] * in[2x + i], x < n.
  void (*decimate2)(const float* in, const float* c, int32_t taps, float* out, size_t n);
  // One band, two phases advancing one input per pair (doubling): for m < pairs,
  // out[2m] = sum_i c0[i] * p0[m + i] and out[2m + 1] = sum_i c1[i] * p1[m + i].
  void (*upsample2)(const float* p0, const float* c0, int32_t t0, const float* p1, const float* c1, int32_t t1,
                    float* out, size_t pairs);
  // out[e] = round-to-nearest-even(clamp(in[e], 0, 255)); NaN gives 0.
  void (*storeU8)(const float* in, uint8_t* out, size_t n);
};

const SeparableRows& ScalarSeparableRows();
const SeparableRows& VectorSeparableRows();  // best target of this processor
const SeparableRows& SelectSeparableRows();

}  // namespace kx
