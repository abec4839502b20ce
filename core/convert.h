// Pixel-type conversion and per-pixel arithmetic.
//
// Value convention of the whole library: an integer element is a fraction of its full range
// (8-bit x is x/255, 16-bit x is x/65535, signed types with the same factors), a float or
// binary16 element holds the value itself. Converting between element types maps values:
//   to float:      x * (1/255 or 1/65535 as a 32-bit float)
//   from float:    f * 255 or 65535, clamped to the type's range (NaN gives 0), rounded to
//                  nearest with ties to even
//   8 to 16 bit:   x * 257;  16 to 8 bit: (x + 128) >> 8, 255 from 65152 up
//   binary16:      exponent 31 is an ordinary exponent (no inf or NaN; 0x7FFF is 131008),
//                  encoding clamps to +-131008 and rounds to nearest even
//   32-bit int:    plain numbers, no scaling, to and from float and double
// The exact element rules are in core/convert_rules.h.
//
// Band layouts 1, 3 and 4 convert into each other for the pixel element types (8-bit, 16-bit,
// float and binary16): gray is copied to blue, green and red; colour becomes luminance
// 0.299 R + 0.587 G + 0.114 B, computed in float on the element values and summed red, green,
// blue; a fourth band added is alpha at its full value (255, 65535, 1.0); alpha is dropped.
// Colour pixels are blue, green, red (, alpha) in memory.
//
// All operations return a result code (test it by sign). Conversions run with vector kernels
// when VectorKernelsEnabled() (core/simd.h); the results are identical either way.
#pragma once

#include <cstddef>

#include "core/image.h"
#include "core/imgtype.h"
#include "core/result.h"

namespace kx {

// True when pixels of type src can be converted to type dst:
// - src is a defined type equal to dst (under kTypeMask);
// - both element types are among 32-bit int, float and double, with equal band counts;
// - signed 8-bit to signed 8-bit, signed 16-bit or float; signed 16-bit to signed 16-bit or
//   float; float to signed 8-bit or signed 16-bit; all with equal band counts;
// - both among 8-bit, 16-bit, float and binary16, with equal band counts or both band counts
//   among 1, 3 and 4.
bool IsConvertible(ImgType src, ImgType dst);

// Converts one run of pixels: elementCount source elements (a whole number of source pixels).
// Identical pixel types are copied, with non-temporal stores when `streaming` is set.
// E_INVALIDARG: count not a multiple of the source bands, or a pair IsConvertible refuses.
// E_NOTIMPL: a pair of element types with no conversion.
HRESULT ConvertSpan(void* dst, ImgType dstType, const void* src, ImgType srcType, size_t elementCount,
                    bool streaming = false);

// Prepares dst from src (PrepareOutputFor: a typed destination keeps its fixed element type or
// layout and receives the pixels converted to it), then converts row by row. A destination that
// shows the same pixels as src with the same type and size is left alone; any other overlap of
// the two is E_INVALIDARG. A failing row stops the conversion and its code is returned.
HRESULT ConvertImage(CImg& dst, const CImg& src, bool streaming = false);

// Per-element arithmetic on the float values of the elements; the destination is prepared from
// the (first) source and receives the results converted to its own type and band layout.
// Sources and destinations must be 8-bit, 16-bit, float or binary16 (else E_NOTIMPL).
//   Scale:       dst = a[0] * src
//   ScaleOffset: dst = ab[0] * src + b', b' = ab[1] in the source element's units, i.e. the
//                value an element ab[1] reads as (ab[1] * 1/255 for 8-bit sources,
//                ab[1] * 1/65535 for 16-bit ones, ab[1] itself for float and binary16)
//   Subtract:    dst = a - b; a and b must have the same size, element type and bands
//                (else E_IMG_BAD_INPUT)
HRESULT Scale(const CImg& src, CImg& dst, const float* a);
HRESULT ScaleOffset(const CImg& src, CImg& dst, const float* ab);
HRESULT Subtract(const CImg& a, const CImg& b, CImg& dst);

// Exchanges the first and third element of every pixel of a colour image (RGB, RGBA, or 3 or 4
// plain bands), in place. E_IMG_BAD_INPUT for other images and images without pixels.
HRESULT SwapRedBlue(CImg& img);

}  // namespace kx
