// Row kernel of the PNG writer: the Sub filter of 8-bit colour rows held blue first (BGR or
// BGRA), written in PNG's red-first order. A scalar reference and a vector twin with the same
// bytes; SelectPngSubRow() is the one selection point (kx::VectorKernelsEnabled()).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx {

// For each of `width` pixels of `pixelBytes` (3 or 4) bytes at `src`, blue, green, red (and
// alpha): out gets red, green, blue (and alpha), each less the same sample of the pixel to its
// left (0 left of the first), modulo 256.
using PngSubRowFn = void (*)(const uint8_t* src, size_t width, size_t pixelBytes, uint8_t* out);
void PngSubRowScalar(const uint8_t* src, size_t width, size_t pixelBytes, uint8_t* out);
void PngSubRowVector(const uint8_t* src, size_t width, size_t pixelBytes, uint8_t* out);
PngSubRowFn SelectPngSubRow();

}  // namespace kx
