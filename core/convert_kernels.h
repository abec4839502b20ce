// Vector kernels of the pixel-type conversions (convert_hwy.cc), chosen at run time from the
// processor's features. Each converts a whole span, finishing a partial tail with the scalar
// rules of convert_rules.h, and gives exactly the results of those rules. Callers select between
// these and the scalar loops in one place (convert.cpp), honouring VectorKernelsEnabled().
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx::detail {

// Element by element, n elements.
void VecU8ToF32(const uint8_t* src, float* dst, size_t n);
void VecF32ToU8(const float* src, uint8_t* dst, size_t n);
void VecU16ToF32(const uint16_t* src, float* dst, size_t n);
void VecF32ToU16(const float* src, uint16_t* dst, size_t n);
void VecF16ToF32(const uint16_t* src, float* dst, size_t n);
void VecF32ToF16(const float* src, uint16_t* dst, size_t n);
void VecU8ToU16(const uint8_t* src, uint16_t* dst, size_t n);
void VecU16ToU8(const uint16_t* src, uint8_t* dst, size_t n);

// Luminance of n colour pixels (bands 3 or 4: blue, green, red[, alpha]) into n floats.
void VecLumU8ToF32(const uint8_t* src, uint32_t bands, float* dst, size_t n);
void VecLumF32ToF32(const float* src, uint32_t bands, float* dst, size_t n);

// Gray to colour without changing the element: n one-band pixels of elemSize bytes (1, 2 or 4)
// to dstBands (3 or 4) bands; the fourth band gets the bit pattern `alpha`.
void VecExpandGray(const void* src, void* dst, size_t n, uint32_t elemSize, uint32_t dstBands, uint32_t alpha);

// Byte copy with non-temporal stores (the destination is aligned first).
void VecStreamCopy(void* dst, const void* src, size_t bytes);

}  // namespace kx::detail
