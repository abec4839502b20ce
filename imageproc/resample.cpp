// ResizeScaleTranslate and ResizeRational (declared in imageproc/warp.h).
#include <algorithm>
#include <cmath>

#include "core/convert.h"
#include "imageproc/kernel.h"
#include "imageproc/separable.h"
#include "imageproc/warp.h"
#include "imageproc/warp_internal.h"

namespace kx {

namespace {

// Block size handed to SampleBlocks for bilinear resizing.
constexpr int32_t kResizeBlock = 256;

}  // namespace

HRESULT ResizeScaleTranslate(CImg& dst, const ImgRect& rect, const CImg& src, float sx, float tx, float sy, float ty,
                             int32_t mode, const BorderExtend& ext) {
  if (!src.HasPixels()) return E_IMG_BAD_INPUT;
  // Output written while the source is still read is refused when the two share memory.
  if (dst.SharesMemory(src)) return E_INVALIDARG;
  if (rect.IsEmpty()) return S_OK;
  if (mode == InterpNearest || mode == InterpBicubic) {
    // Row-major 3x3 affine map: u = sx * x + tx, v = sy * y + ty.
    const float M[9] = {sx, 0.0f, tx, 0.0f, sy, ty, 0.0f, 0.0f, 1.0f};
    return WarpImage(dst, rect, src, M, mode, ext);  // not a resize mode: WarpImage samples per pixel
  }
  if (mode != InterpBilinear) {
    // The scale becomes a rational ratio over the rectangle: width 100 with sx 0.5 gives Sx 50 and
    // Dx 100, so output j lands on input j * 50 / 100 + tx, matching u = sx * x + tx.
    const int32_t Sx = static_cast<int32_t>(std::lround(static_cast<double>(rect.Width()) * sx));
    const int32_t Sy = static_cast<int32_t>(std::lround(static_cast<double>(rect.Height()) * sy));
    return ResizeRational(dst, rect, src, Sx, rect.Width(), tx, Sy, rect.Height(), ty, mode, ext);
  }
  KX_RETURN_IF_FAILED(PrepareOutput(dst, rect.Width(), rect.Height(), src.Type() & kTypeMask));
  // dst may already hold another type; it is accepted only when the source converts to it.
  KX_CHECK_ARG(IsConvertible(src.Type() & kTypeMask, dst.Type() & kTypeMask));
  // Positions by multiplication from the rectangle's own coordinates: each row and column of a
  // block shares one coordinate.
  return warp_detail::SampleBlocks(dst, rect, src, InterpBilinear, ext, kResizeBlock,
                                   [sx, tx, sy, ty](const ImgRect& b, float* u, float* v) {
                                     const int32_t w = b.Width();
                                     for (int32_t y = b.top; y < b.bottom; ++y) {
                                       // v depends only on the row, so it is computed once per
                                       // row.
                                       const float vy = sy * static_cast<float>(y) + ty;
                                       float* ur = u + static_cast<size_t>(y - b.top) * w;
                                       float* vr = v + static_cast<size_t>(y - b.top) * w;
                                       for (int32_t x = 0; x < w; ++x) {
                                         // x counts from the block's left edge, so b.left + x is
                                         // the absolute destination column.
                                         ur[x] = sx * static_cast<float>(b.left + x) + tx;
                                         vr[x] = vy;
                                       }
                                     }
                                   });
}

HRESULT ResizeRational(CImg& dst, const ImgRect& rect, const CImg& src, int32_t Sx, int32_t Dx, float phaseX,
                       int32_t Sy, int32_t Dy, float phaseY, int32_t mode, const BorderExtend& ext) {
  if (!src.HasPixels()) return E_IMG_BAD_INPUT;
  if (dst.SharesMemory(src)) return E_INVALIDARG;
  const bool bspline = mode == InterpBSpline || mode == InterpBSplinePrefiltered;
  // Both B-spline modes accept only single-band float sources.
  if (bspline && (src.Type() & kTypeMask) != MakeImgType(ElemF32, 1)) return E_INVALIDARG;
  KernelShape shape;
  float param = 0.0f;
  switch (mode) {
    case InterpBilinear:
      shape = KernelShape::Tent;
      break;
    case InterpBicubic:
      shape = KernelShape::KeysCubic;
      break;
    case InterpLanczos2:
    case InterpLanczos2Direct:
      // The comma operator sets both the shape and its lobe count in one statement.
      shape = KernelShape::Lanczos, param = 2;
      break;
    case InterpLanczos3:
    case InterpLanczos3Direct:
      shape = KernelShape::Lanczos, param = 3;
      break;
    case InterpLanczos4:
    case InterpLanczos4Direct:
      shape = KernelShape::Lanczos, param = 4;
      break;
    case InterpWindowedSinc:
      shape = KernelShape::WindowedSinc;
      break;
    case InterpBSpline:
    case InterpBSplinePrefiltered:
      shape = KernelShape::CubicBSpline;
      break;
    default:
      return E_INVALIDARG;
  }
  KX_CHECK_ARG(Sx >= 1 && Dx >= 1 && Sy >= 1 && Dy >= 1);

  // Strong Lanczos reductions first halve the source with the cheap 3-tap filter.
  const CImg* from = &src;
  CImg reduced[2];
  // Only the non-Direct Lanczos modes halve first. The axis with the larger source size decides
  // how many halvings there are, and both axes are halved.
  if (mode == InterpLanczos2 || mode == InterpLanczos3 || mode == InterpLanczos4) {
    const bool xMajor = Sx >= Sy;
    const double S = xMajor ? Sx : Sy, D = xMajor ? Dx : Dy;
    // Halving starts once the ratio reaches about 2^2.8. With S 1600 and D 100, floor(4 + 0.2) - 2
    // gives 2 halvings, which leaves a ratio of 4 for the Lanczos pass.
    const int32_t levels = static_cast<int32_t>(std::floor(std::log2(S) - std::log2(D) + 0.2)) - 2;
    for (int32_t l = 0; l < levels; ++l) {
      // Two buffers alternate, so the image being read is never the one being released.
      CImg& next = reduced[l & 1];
      next.Release();
      const ImgRect half{0, 0, std::max(from->Width() / 2, 1), std::max(from->Height() / 2, 1)};
      KX_RETURN_IF_FAILED(HalveImage(next, half, *from));
      from = &next;
      // Doubling D keeps S / D right for the halved source: 1600 / 100 becomes 1600 / 200.
      Dx *= 2;
      Dy *= 2;
      // Positions in the halved image are half the positions in the one before.
      phaseX *= 0.5f;
      phaseY *= 0.5f;
    }
  }
  CKernelSet1D setX, setY;
  // Each axis gets its own set from its own ratio and phase.
  KX_RETURN_IF_FAILED(BuildShapedKernelSet(setX, Sx, Dx, phaseX, shape, param));
  KX_RETURN_IF_FAILED(BuildShapedKernelSet(setY, Sy, Dy, phaseY, shape, param));
  KX_RETURN_IF_FAILED(SeparableFilterSet(dst, rect, *from, setX, setY, ext));
  // The prefilter runs on dst after the separable pass, and only when something was written.
  if (mode == InterpBSplinePrefiltered && !rect.IsEmpty()) return BSplinePrefilter(dst);
  return S_OK;
}

}  // namespace kx
