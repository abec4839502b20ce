// Grey-level morphology with a rectangular structuring element.
//
//   Erode:  dst(x, y) = min over set elements (r, c) of src(left + x + c - cw, top + y + r - rh)
//   Dilate: the same with the maximum
//   MorphOpen = Dilate(Erode(src)),  MorphClose = Erode(Dilate(src))
//
// The element is a CMtx<unsigned char>: an entry is part of the structure when it is non-zero;
// its centre is (rh, cw) = ((rows - 1) / 2, (cols - 1) / 2). The minimum starts at the type's
// largest value and the maximum at its lowest, so an element without set entries yields those,
// and pixels outside the source count as the largest value for erosion and the lowest for
// dilation: the border never erodes or dilates anything. Every band is processed on its own.
//
// The destination rectangle is in source coordinates; the destination is prepared at its size
// with the source's type. Destination and source may be the same image (in place): the source
// pixels needed are copied before anything is written. Element types: 8-bit and 16-bit
// unsigned, 32-bit signed and float directly, binary16 through a float copy; others
// E_INVALIDARG. A source without pixels is E_IMG_BAD_INPUT. The source layout argument is
// accepted for symmetry with the other neighbourhood operations and may be null.
#pragma once

#include "core/image.h"
#include "imageproc/border.h"
#include "numerics/matrix.h"

namespace kx {

HRESULT Erode(CImg& dst, const ImgRect& rect, const CImg& src, const SourceLayout* layout,
              const CMtx<unsigned char>& element);
HRESULT Dilate(CImg& dst, const ImgRect& rect, const CImg& src, const SourceLayout* layout,
               const CMtx<unsigned char>& element);
HRESULT MorphOpen(CImg& dst, const ImgRect& rect, const CImg& src, const SourceLayout* layout,
                  const CMtx<unsigned char>& element);
HRESULT MorphClose(CImg& dst, const ImgRect& rect, const CImg& src, const SourceLayout* layout,
                   const CMtx<unsigned char>& element);

}  // namespace kx
