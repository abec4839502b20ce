// SignWords' vector twin, compiled once per target and dispatched at run time: a vector's sign
// bits are its lanes' mask of negative integers, stored as bits and shifted into the word.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "features/edges/sign_words_hwy.cc"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include <cstring>

#include "core/simd.h"
#include "features/edges/sign_words.h"

HWY_BEFORE_NAMESPACE();
namespace kx {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void SignWordsVector(const float* row, size_t n, uint64_t* words) {
  const hn::ScalableTag<int32_t> d;
  const hn::RebindToFloat<decltype(d)> df;
  const size_t N = hn::Lanes(d);
  const size_t full = n / 64;
  if (N > 64 || 64 % N != 0) {
    ScalarSignWords(row, n, words);
    return;
  }
  const auto zero = hn::Zero(d);
  for (size_t w = 0; w < full; ++w) {
    const float* at = row + 64 * w;
    uint64_t word = 0;
    for (size_t j = 0; j < 64; j += N) {
      uint8_t packed[8] = {};
      hn::StoreMaskBits(d, hn::Lt(hn::BitCast(d, hn::LoadU(df, at + j)), zero), packed);
      uint64_t part;
      std::memcpy(&part, packed, sizeof part);
      word |= part << j;
    }
    words[w] = word;
  }
  if (full * 64 < n) ScalarSignWords(row + 64 * full, n - 64 * full, words + full);
}

}  // namespace HWY_NAMESPACE
}  // namespace kx
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace kx {

HWY_EXPORT(SignWordsVector);

void ScalarSignWords(const float* row, size_t n, uint64_t* words) {
  for (size_t w = 0; w * 64 < n; ++w) {
    uint64_t word = 0;
    for (size_t j = 0; j < 64 && 64 * w + j < n; ++j) {
      uint32_t bits;
      std::memcpy(&bits, row + 64 * w + j, sizeof bits);
      word |= static_cast<uint64_t>(bits >> 31) << j;
    }
    words[w] = word;
  }
}

void VectorSignWords(const float* row, size_t n, uint64_t* words) {
  HWY_DYNAMIC_DISPATCH(SignWordsVector)(row, n, words);
}

void SignWords(const float* row, size_t n, uint64_t* words) {
  if (VectorKernelsEnabled()) {
    VectorSignWords(row, n, words);
  } else {
    ScalarSignWords(row, n, words);
  }
}

}  // namespace kx
#endif  // HWY_ONCE
