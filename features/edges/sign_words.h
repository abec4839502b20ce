// The sign bits of a row of floats packed 64 to a word, for scans that only look further at the
// few places where signs change (the zero crossings of a difference of Gaussians).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx {

// Bit j of words[w] is the sign bit of row[64 w + j] (std::signbit: set for -0.0 and for NaNs
// with the bit set), for j < n; the bits past n in the last word are 0. Writes (n + 63) / 64
// words. The vector twin (kx::VectorKernelsEnabled()) writes the same bits.
void ScalarSignWords(const float* row, size_t n, uint64_t* words);
void VectorSignWords(const float* row, size_t n, uint64_t* words);
void SignWords(const float* row, size_t n, uint64_t* words);

}  // namespace kx
