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
#include <cstdint>

#include "core/image.h"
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
