// Per-target helper for Highway kernels (include it after hwy/highway.h, inside a file compiled
// once per target by foreach_target.h): CompressStoreU, hn::CompressStore with the same result.
//
// On AVX2 and the SSE targets the library builds its compress from a lane table declared
// constexpr inside the function, and GCC copies that table (up to a kilobyte) onto the stack at
// every call: in a loop that compresses one vector a step the copy was nine tenths of the time.
// Here the tables are static, built once at compile time. AVX-512 has its own compress
// instruction and other targets keep the library's.
#if defined(KX_CORE_COMPRESS_KERNELS_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef KX_CORE_COMPRESS_KERNELS_H_
#undef KX_CORE_COMPRESS_KERNELS_H_
#else
#define KX_CORE_COMPRESS_KERNELS_H_
#endif

#include <bit>
#include <cstddef>
#include <cstdint>

#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace kx {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

namespace compress_detail {
// For each mask of N lanes: the indices of its set lanes in order, then those of the others.
template <size_t N, typename TI>
struct LaneTable {
  alignas(64) TI index[size_t{1} << N][N] = {};
  constexpr LaneTable() {
    for (size_t m = 0; m < (size_t{1} << N); ++m) {
      size_t k = 0;
      for (size_t l = 0; l < N; ++l) {
        if ((m >> l) & 1) index[m][k++] = static_cast<TI>(l);
      }
      for (size_t l = 0; l < N; ++l) {
        if (!((m >> l) & 1)) index[m][k++] = static_cast<TI>(l);
      }
    }
  }
};
template <size_t N, typename TI>
inline constexpr LaneTable<N, TI> kLaneTable{};
}  // namespace compress_detail

// Stores the lanes of v whose mask is set to out, in lane order, and returns how many; like
// hn::CompressStore it may write a whole vector, so out needs room for one.
template <class D>
HWY_INLINE size_t CompressStoreU(hn::Vec<D> v, hn::Mask<D> m, D d, hn::TFromD<D>* HWY_RESTRICT out) {
#if HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_SSE4 || HWY_TARGET == HWY_SSSE3
  constexpr size_t N = hn::MaxLanes(D());
  using T = hn::TFromD<D>;
  if constexpr (N >= 2 && N <= 8 && N * sizeof(T) >= 16 && (sizeof(T) == 4 || sizeof(T) == 8)) {
    using TI = hwy::MakeSigned<T>;
    uint8_t bits[8] = {};
    hn::StoreMaskBits(d, m, bits);
    const TI* index = compress_detail::kLaneTable<N, TI>.index[bits[0]];
    hn::StoreU(hn::TableLookupLanes(v, hn::SetTableIndices(d, index)), d, out);
    return static_cast<size_t>(std::popcount(static_cast<unsigned>(bits[0])));
  }
#endif
  return hn::CompressStore(v, m, d, out);
}

}  // namespace HWY_NAMESPACE
}  // namespace kx
HWY_AFTER_NAMESPACE();

#endif  // KX_CORE_COMPRESS_KERNELS_H_
