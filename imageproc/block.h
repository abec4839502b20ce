// The block-processing pattern of neighbourhood operations.
//
// An operation writes its destination rectangle block by block (rows of blocks top to bottom,
// each left to right, the last block of a row or column cut to the rectangle). For each block it
// asks CBlockSource for the source rectangle the block needs: a view of the source (no copy)
// when that rectangle lies inside the source and the source already has the type the kernel
// reads, otherwise a copy fetched with border extension into a scratch image that is recycled
// from block to block. The first failing step ends the operation; blocks written stay written.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <optional>
#include <vector>

#include "core/image.h"
#include "core/parallel.h"
#include "imageproc/border.h"

namespace kx {

template <typename Fn>
HRESULT ForEachBlock(const ImgRect& rect, int32_t blockWidth, int32_t blockHeight, Fn&& fn) {
  if (blockWidth <= 0 || blockHeight <= 0) return E_INVALIDARG;
  for (int32_t y = rect.top; y < rect.bottom; y += blockHeight) {
    for (int32_t x = rect.left; x < rect.right; x += blockWidth) {
      const ImgRect block{x, y, std::min(x + blockWidth, rect.right), std::min(y + blockHeight, rect.bottom)};
      KX_RETURN_IF_FAILED(fn(block));
    }
  }
  return S_OK;
}

// Calls fn(band, scratch) for the bands of `bandHeight` rows of `rect`, top to bottom, on the
// workers. Each thread that takes part makes one Scratch, from `args`, on its first band and
// keeps it for every band it takes: scratch images and buffers made a band at a time would be
// made and freed hundreds of times an image. Bands must write disjoint outputs; what each writes
// does not depend on which thread takes it. Returns the first failure in band order (running
// out of memory is E_OUTOFMEMORY), else S_OK.
template <typename Scratch, typename Fn, typename... Args>
HRESULT ForEachBandOnWorkers(const ImgRect& rect, int32_t bandHeight, Fn&& fn, Args&&... args) {
  if (bandHeight <= 0) return E_INVALIDARG;
  const int64_t bands = rect.IsEmpty() ? 0 : (static_cast<int64_t>(rect.Height()) + bandHeight - 1) / bandHeight;
  std::vector<HRESULT> codes;
  try {
    codes.assign(static_cast<size_t>(bands), S_OK);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  std::atomic<int64_t> next{0};
  ParallelFor(std::min<int64_t>(bands, ParallelThreads()), 1, [&](int64_t, int64_t) {
    std::optional<Scratch> scratch;
    for (int64_t b; (b = next.fetch_add(1, std::memory_order_relaxed)) < bands;) {
      const int32_t top = rect.top + static_cast<int32_t>(b) * bandHeight;
      const ImgRect band{rect.left, top, rect.right, std::min(rect.bottom, top + bandHeight)};
      try {
        if (!scratch) scratch.emplace(args...);
        codes[static_cast<size_t>(b)] = fn(band, *scratch);
      } catch (const std::bad_alloc&) {
        codes[static_cast<size_t>(b)] = E_OUTOFMEMORY;
      }
    }
  });
  for (const HRESULT hr : codes) KX_RETURN_IF_FAILED(hr);
  return S_OK;
}

class CBlockSource {
 public:
  // Makes Image() show `need` (source coordinates) of `src` as pixels of type `readType`.
  HRESULT Get(const CImg& src, const ImgRect& need, ImgType readType, const BorderExtend& ext);
  const CImg& Image() const { return usingView_ ? view_ : scratch_; }
  // True when the last Get made a view rather than a copy.
  bool IsView() const { return usingView_; }

 private:
  CImg view_;
  CImg scratch_;
  bool usingView_ = false;
};

}  // namespace kx
