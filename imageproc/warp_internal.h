// Shared machinery of the warps and the bilinear resize (not part of the public interface).
#pragma once

#include <cstdint>
#include <functional>

#include "core/image.h"
#include "imageproc/border.h"

namespace kx::warp_detail {

// Fills the source coordinates of the destination pixels of `block` (rectangle coordinates),
// row by row: u[y * width + x], v[...]; NaN u where a pixel has no source position.
using BlockCoords = std::function<void(const ImgRect& block, float* u, float* v)>;

// Samples the source at the coordinates of every destination pixel of `rect`, block by block
// (blockSize squares): the source region the block's coordinates cover is read in place or
// fetched with border extension, then sampled with `mode` (0, 1, 2 or 7; 1 with integer weights
// for 8-bit images). `dst` must be prepared and convertible.
HRESULT SampleBlocks(CImg& dst, const ImgRect& rect, const CImg& src, int32_t mode, const BorderExtend& ext,
                     int32_t blockSize, const BlockCoords& coords);

}  // namespace kx::warp_detail
