// A kernel's taps summed over a sequence, each output adding its taps in order: the correlation
// the linker smooths curve directions with, computed for many outputs side by side.
#pragma once

#include <cstddef>

namespace kx {

// How many floats past the n + taps - 1 it uses a call may read; their values do not matter.
inline constexpr size_t kTapSumsPad = 32;

// out[j] = (((0 + k[0] in[j]) + k[1] in[j + 1]) + ...) + k[taps - 1] in[j + taps - 1] for j < n,
// every product and sum rounded to float in that order. `in` must be readable to
// n + taps - 1 + kTapSumsPad. The vector twin (kx::VectorKernelsEnabled()) gives the same bits:
// one lane per output, the taps in the same order.
void ScalarTapSums(const float* in, size_t n, const float* k, size_t taps, float* out);
void VectorTapSums(const float* in, size_t n, const float* k, size_t taps, float* out);
void TapSums(const float* in, size_t n, const float* k, size_t taps, float* out);

}  // namespace kx
