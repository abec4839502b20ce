// Resampling and warping.
//
// Coordinates: integer coordinates are pixel centres; no half-pixel offsets are added anywhere.
// A warp's matrix maps destination coordinates to source coordinates (to warp forward by a
// transform, pass its inverse): destination pixel (x, y) of the rectangle's coordinate space
// takes the source value at (u'/w', v'/w') with (u', v', w') = M (x, y, 1). A point with w' <= 0
// has no source position and gives a zero pixel.
//
// WarpImage(dst, rect, src, M, mode, ext)
//   When M is a scale and a translation over the rectangle (checked at its four corners), the
//   call becomes ResizeScaleTranslate (modes other than nearest and bicubic); otherwise every
//   destination pixel is sampled through M: nearest (the pixel whose centre is closest, i.e.
//   (floor(u + 0.5), floor(v + 0.5))), bilinear, bicubic (a = -0.5, weights from a
//   257-entry table at 1/256 steps) or cubic B-spline (mode 7: the source holds B-spline
//   coefficients; mode 8 first turns samples into coefficients). Affine matrices generate the
//   coordinates of a row by addition. 8-bit sources and destinations with bilinear sampling use
//   integer weights, whatever the source's size: each coordinate is rounded to the nearest 1/256
//   (ties to even) and
//     w11 = (fx * fy + 128) >> 8, w01 = fy - w11, w10 = fx - w11, w00 = 256 - fx - fy + w11,
//     out = (w00 p00 + w10 p10 + w01 p01 + w11 p11 + 128) >> 8
//   (on a pixel it returns that pixel; halfway between 10 and 20 it returns 15).
// ResizeScaleTranslate(dst, rect, src, sx, tx, sy, ty, mode, ext)
//   Destination pixel (x, y) samples (sx (left + x) + tx, sy (top + y) + ty). Bilinear has its
//   own blockwise kernel; nearest and bicubic go through the general warp; the other modes
//   become ResizeRational with S = round(width * sx), D = width (likewise vertically).
// ResizeRational(dst, rect, src, Sx, Dx, phaseX, Sy, Dy, phaseY, mode, ext)
//   Kernel-set resize (imageproc/kernel.h shapes): output j samples input j * S / D + phase.
//   Lanczos modes 3 to 5 first halve the source floor(log2(S / D) + 0.2) - 2 times when that is
//   positive, so that the kernels stay short.
//
// The destination is prepared at the rectangle's size with the source's type; conversions as
// in IsConvertible(source, destination). Pixels outside the source come from the border rule;
// positions more than 3 pixels outside are first brought to that distance (or, for wrap, into
// the source's first period), which reads the same border pixels.
// Warps use 128 x 128 destination blocks, the bilinear resize 256 x 256.
// Errors: source without pixels E_IMG_BAD_INPUT; destination sharing memory with the source,
// types not convertible, B-spline modes on a source that is not one-band float (type 0x5),
// unknown resize modes E_INVALIDARG; warp modes without a per-pixel sampler (3 to 6, 9 to 11)
// E_NOTIMPL; E_OUTOFMEMORY. Blocks written before a failure stay written.
#pragma once

#include <cstdint>

#include "core/image.h"
#include "imageproc/border.h"

namespace kx {

enum InterpMode : int32_t {
  InterpNearest = 0,
  InterpBilinear = 1,
  InterpBicubic = 2,
  InterpLanczos2 = 3,
  InterpLanczos3 = 4,
  InterpLanczos4 = 5,
  InterpWindowedSinc = 6,
  InterpBSpline = 7,
  InterpBSplinePrefiltered = 8,
  InterpLanczos2Direct = 9,
  InterpLanczos3Direct = 10,
  InterpLanczos4Direct = 11,
};

HRESULT WarpImage(CImg& dst, const ImgRect& rect, const CImg& src, const float M[9], int32_t mode,
                  const BorderExtend& ext);

HRESULT ResizeScaleTranslate(CImg& dst, const ImgRect& rect, const CImg& src, float sx, float tx, float sy, float ty,
                             int32_t mode, const BorderExtend& ext);

HRESULT ResizeRational(CImg& dst, const ImgRect& rect, const CImg& src, int32_t Sx, int32_t Dx, float phaseX,
                       int32_t Sy, int32_t Dy, float phaseY, int32_t mode, const BorderExtend& ext);

// Turns the samples of a float image into cubic B-spline coefficients in place (rows, then
// columns; recursive filter with pole sqrt(3) - 2 and mirrored ends), so that sampling them
// with InterpBSpline interpolates the original samples.
HRESULT BSplinePrefilter(CImg& img);

// True when M, normalised by m22, is a scale and translation at the four corners of `rect`
// (|P - A|^2 <= 1e-8 |A|^2 between the projective image P and A = (m00 x + m02, m11 y + m12)).
bool IsScaleTranslate(const float M[9], const ImgRect& rect, float* sx, float* tx, float* sy, float* ty);

// Source coordinates of destination pixels through a 3 x 3 matrix.
class CWarpAddressGenerator {
 public:
  virtual ~CWarpAddressGenerator() = default;
  // Whether each user needs its own copy (no generator here keeps per-call state).
  virtual bool NeedsClone() const { return false; }
  virtual CWarpAddressGenerator* Clone() const = 0;
  // Bounding rectangle (exclusive right and bottom) of the source positions of the pixel
  // centres of `dstRect`; false when none of them has a source position.
  virtual bool MapToSource(const ImgRect& dstRect, ImgRect* srcRect) const = 0;
  // Bounding rectangle of the destination positions of the pixel centres of `srcRect`.
  virtual bool MapToDestination(const ImgRect& srcRect, ImgRect* dstRect) const = 0;
  // Source coordinates of destination pixels (x0 + i, y), i < n; u is NaN where there is none.
  virtual void FillRow(int32_t x0, int32_t y, int32_t n, float* u, float* v) const = 0;
  // Maps n points (x, y pairs) in place; points without a position become NaN.
  virtual void TransformPoints(float* xy, int32_t n) const = 0;
};

class CProjectiveAddressGenerator : public CWarpAddressGenerator {
 public:
  // M maps destination to source; the affine test uses the destination rectangle's corners.
  CProjectiveAddressGenerator(const float M[9], const ImgRect& srcRect, const ImgRect& dstRect);
  CWarpAddressGenerator* Clone() const override;
  bool MapToSource(const ImgRect& dstRect, ImgRect* srcRect) const override;
  bool MapToDestination(const ImgRect& srcRect, ImgRect* dstRect) const override;
  void FillRow(int32_t x0, int32_t y, int32_t n, float* u, float* v) const override;
  void TransformPoints(float* xy, int32_t n) const override;
  bool IsAffine() const { return affine_; }
  const float* Matrix() const { return m_; }

 private:
  float m_[9];
  float inv_[9];
  bool affine_ = false;
  bool invertible_ = false;
  ImgRect src_, dst_;
};

}  // namespace kx
