// Separable filtering: a one-dimensional kernel (or kernel set) down the columns, then one
// along the rows.
//
// SeparableFilter(dst, rect, src, kx, ky, ext)
//   rect is in source coordinates: destination pixel (x, y) is centred on source pixel
//   (rect.left + x, rect.top + y); out = sum_j ky[j] * sum_i kx[i] * src(x - cx + i, y - cy + j)
//   with the vertical sum taken first, each sum in tap order, in 32-bit float.
// SeparableFilterSet(dst, rect, src, setX, setY, ext)
//   rect is in output coordinates of the two kernel sets (see imageproc/kernel.h).
// HalveImage(dst, rect, src)
//   [0.25, 0.5, 0.25] on both axes keeping every second sample (output i centred on input 2i),
//   replicate borders.
//
// Pixels outside the source come from the border rule `ext` (imageproc/border.h). The
// destination is prepared with the rectangle's size and the source's type (a typed destination
// keeps its fixed element type or format); any pair IsConvertible(source, destination) accepts
// works, and min(source bands, destination bands) bands are filtered:
// - source and destination of the same element type and band count (8/16-bit, signed or not,
//   or float): the filter runs on the stored numbers and the result is rounded to nearest (ties
//   to even) and clamped to the type's range, e.g. 8-bit gives round(sum k * x) in [0, 255];
// - otherwise on the float values of the conversion rules (8-bit x is x/255), converted to the
//   destination by ConvertSpan.
// Work goes in 128 x 128 destination blocks. When the source already has the type the filter
// reads, a block reads it in place and applies replicate, constant-like and (vertically) wrap
// rules on the fly; otherwise it filters a copy made by the region fetch with border extension.
// Both give the values of filtering the extended region.
//
// Errors: source without pixels E_IMG_BAD_INPUT; destination sharing memory with the source
// E_IMG_BAD_OUTPUT; invalid kernels or sets, types not convertible E_INVALIDARG; the code of
// PrepareOutput; E_OUTOFMEMORY. An empty rectangle does nothing. Blocks written before a
// failure stay written.
#pragma once

#include "core/image.h"
#include "imageproc/border.h"
#include "imageproc/kernel.h"

namespace kx {

HRESULT SeparableFilter(CImg& dst, const ImgRect& rect, const CImg& src, const CKernel1D& kernelX,
                        const CKernel1D& kernelY, const BorderExtend& ext);

// SeparableFilter(dstA, rect, src, kernelXA, kernelY, ext) and the same with dstB and kernelXB,
// in one: where the source is a float image the vertical pass is made once for both (the bytes
// are those of the two calls). dstA and dstB must be different images.
HRESULT SeparableFilterPair(CImg& dstA, CImg& dstB, const ImgRect& rect, const CImg& src, const CKernel1D& kernelXA,
                            const CKernel1D& kernelXB, const CKernel1D& kernelY, const BorderExtend& ext);

HRESULT SeparableFilterSet(CImg& dst, const ImgRect& rect, const CImg& src, const CKernelSet1D& setX,
                           const CKernelSet1D& setY, const BorderExtend& ext);

HRESULT HalveImage(CImg& dst, const ImgRect& rect, const CImg& src);

// The set HalveImage applies on each axis: [0.25, 0.5, 0.25], cycle 2, offset -1.
HRESULT MakeHalvingKernelSet(CKernelSet1D& set);
// The 5-tap binomial reduction: [1/16, 1/4, 3/8, 1/4, 1/16], cycle 2, offset -2.
HRESULT MakeBinomialReduceKernelSet(CKernelSet1D& set);

}  // namespace kx
