/*
 * Runs the PNG Sub filter on blue-first 8-bit rows: each pixel is reordered to red first and its
 * left neighbour's samples are subtracted, with zero left of the first pixel. SelectPngSubRow
 * picks this scalar loop or its vector twin.
 */
#include "fileio/png_filter_rows.h"

#include "core/simd.h"

namespace kx {

void PngSubRowScalar(const uint8_t* src, size_t width, size_t pixelBytes, uint8_t* out) {
  for (size_t x = 0; x < width; ++x) {
    const uint8_t* p = src + x * pixelBytes;
    uint8_t* o = out + x * pixelBytes;
    uint8_t left[4] = {0, 0, 0, 0};
    if (x > 0) {
      for (size_t c = 0; c < pixelBytes; ++c) left[c] = p[c - pixelBytes];
    }
    o[0] = static_cast<uint8_t>(p[2] - left[2]);
    o[1] = static_cast<uint8_t>(p[1] - left[1]);
    o[2] = static_cast<uint8_t>(p[0] - left[0]);
    if (pixelBytes == 4) o[3] = static_cast<uint8_t>(p[3] - left[3]);
  }
}

PngSubRowFn SelectPngSubRow() { return VectorKernelsEnabled() ? PngSubRowVector : PngSubRowScalar; }

}  // namespace kx
