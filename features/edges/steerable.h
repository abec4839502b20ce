// Steerable-filter edgel detector.
//
// The image is filtered with a quadrature pair of second-order steerable filters (Freeman and
// Adelson's separable G2/H2 basis: the second derivative of a Gaussian and its Hilbert-transform
// approximation). With s the filter scale, r = ceil(4 s) and u = i * 0.67 / s for the tap
// i = -r..r, e = exp(-u^2) / s, the six separable kernels are
//
//   k0 = 0.9213 (2u^2 - 1) e    k1 = e    k2 = -sqrt(1.843) u e
//   k3 = -0.978 u (u^2 - 2.254) e    k4 = -u e    k5 = 0.978 (u^2 - 0.7515) e
//
// and the seven basis responses (horizontal kernel, vertical kernel) are Ga = (k0, k1),
// Gb = (k2, k2), Gc = (k1, k0), Ha = (k3, k1), Hb = (k5, k4), Hc = (k4, k5), Hd = (k1, k3),
// with replicated borders. Steered to the angle a (c = cos a, s = sin a) they give
//
//   G(a) = c^2 Ga - 2cs Gb + s^2 Gc
//   H(a) = c^3 Ha - 3c^2 s Hb + 3c s^2 Hc - s^3 Hd
//
// The orientation of maximal energy G^2 + H^2 is theta = atan2(C3, C2) / 2 with the band means
//
//   C2 = mean_b [0.5 (Ga^2 - Gc^2) + 0.46875 (Ha^2 - Hd^2) + 0.28125 (Hb^2 - Hc^2)
//                + 0.1875 (Ha Hc - Hb Hd)]
//   C3 = -mean_b [Ga Gb + Gb Gc + 0.9375 (Hc Hd + Ha Hb) + 1.6875 Hb Hc + 0.1875 Ha Hd]
//
// and the energy E is the sum over the bands of G^2 + H^2 steered to theta, with coefficients
// from a 4096-entry table (no trigonometry per pixel beyond the one atan2).
//
// A pixel whose energy reaches orientationEnergyThreshold and is (nearly) a maximum across the
// edge, sampled one pixel either side along the normal with 4 x 4 cubic interpolation, becomes
// an edgel: a parabola through the three energies places it to sub-pixel precision, its
// tangent is (-sin theta, -cos theta), its phase phi = atan2(H, G) in degrees is made
// non-negative by flipping the tangent (so the tangent's sense encodes the edge's polarity).
// Candidates that lie within 0.6 px along and 0.8 px across an already found edgel of a
// neighbouring pixel, with nearly parallel tangents, are merged into it.
//
// Units: positions in pixels (pixel centres at integers), energies in squared 0-255 units (the
// luminance is scaled by 255), angles in degrees in the records.
#pragma once

#include <cstdint>
#include <vector>

#include "core/image.h"
#include "features/edges/edgel.h"
#include "features/edges/edgel_params.h"
#include "imageproc/kernel.h"

namespace kx {

class CSteerableFilterBank {
 public:
  static constexpr int32_t kTableSize = 4096;
  // Largest filter scale: kernels of 2 * ceil(4 * 256) + 1 = 2049 taps. Beyond that the radius
  // soon overflows its index type and the filtering runs for minutes on any image.
  static constexpr float kMaxScale = 256.0f;
  static constexpr int32_t kCoefficients = 11;

  // E_INVALIDARG when scale is outside 1..kMaxScale (or NaN) or bands is outside 1..512.
  HRESULT Initialize(int32_t width, int32_t height, int32_t filterType, float scale, int32_t bands);
  // Filters the working image (float, `bands` bands, the initialised size) into the responses.
  HRESULT Apply(const CImg& working);
  // Filters only the rows [top, bottom) of the working image: the responses then hold those
  // rows (values equal to Apply's), and SteeredG/SteeredH take rows inside that band. The
  // response images keep their memory from band to band.
  HRESULT ApplyRows(const CImg& working, int32_t top, int32_t bottom);
  // The same from `rows`, which holds the working image's rows [rowsTop, rowsTop +
  // rows.Height()): at least every row the filters read, [max(0, top - Radius()),
  // min(height, bottom + Radius())), and none past the image's last. Values equal to Apply's.
  HRESULT ApplyRows(const CImg& rows, int32_t rowsTop, int32_t top, int32_t bottom);
  // The filters' radius: the rows either side of a row that its responses read.
  int32_t Radius() const { return radius_; }
  // Energy and angle of the image rows [top, bottom), which the responses must hold, into rows
  // [top, bottom) of `energy` and `angle` (one-band float images of the initialised size).
  HRESULT OrientationRows(int32_t top, int32_t bottom, CImg& energy, CImg& angle);
  // The same values for a buffer that holds only a band: image row `top` goes to row
  // `firstRow` of `energy` and `angle`, which need the image's width and at least
  // firstRow + bottom - top rows.
  HRESULT OrientationRowsAt(int32_t top, int32_t bottom, CImg& energy, CImg& angle, int32_t firstRow);
  // Energy and angle (radians, in (-pi/2, pi/2]) of every pixel; both one-band float images.
  HRESULT ComputeOrientation(CImg& energy, CImg& angle);
  // The responses steered to `angle` at (x, y), band 0, with directly computed coefficients.
  float SteeredG(int32_t x, int32_t y, float angle) const;
  float SteeredH(int32_t x, int32_t y, float angle) const;
  // Both, the same bits, for c = cos(angle) and s = sin(angle) computed by the caller.
  void SteeredPair(int32_t x, int32_t y, float c, float s, float* g, float* h) const;
  // The rows of the seven responses (Ga Gb Gc Ha Hb Hc Hd) at image row y, which must lie in the
  // rows last filtered; null for a filter set not computed.
  void ResponsesAt(int32_t y, const float* rows[7]) const;
  int32_t Bands() const { return bands_; }
  // Steering coefficients of `angle`: [0..2] for G, [5..8] for H; 3, 4, 9, 10 unused.
  const float* Coefficients(float angle);

  int32_t FilterType() const { return filterType_; }
  bool HasEven() const { return filterType_ == kEvenFilters || filterType_ == kOddAndEvenFilters; }
  bool HasOdd() const { return filterType_ == kOddFilters || filterType_ == kOddAndEvenFilters; }
  const CKernel1D& Kernel(int32_t i) const { return kernels_[i]; }
  // Ga Gb Gc Ha Hb Hc Hd; after ApplyRows, only the rows of that band.
  const CImg& Response(int32_t i) const { return responses_[i]; }
  const float* Table() const { return table_.data(); }
  // The cosine and sine each table entry's coefficients are made of.
  const float* TableCosines() const { return cosines_.data(); }
  const float* TableSines() const { return sines_.data(); }

 private:
  // The responses of `rows` of `source` (its coordinates), image rows from `top` on.
  HRESULT FilterRows(const CImg& source, const ImgRect& rows, int32_t top);
  static void FillCoefficients(float angle, float* w);
  static void FillCoefficients(float c, float s, float* w);

  int32_t filterType_ = 0;
  int32_t width_ = 0, height_ = 0, bands_ = 0, radius_ = 0;
  float invBands_ = 1.0f;
  CKernel1D kernels_[6];
  CImg responses_[7];
  int32_t responseTop_ = 0;  // image row of the responses' first row
  std::vector<float> table_, cosines_, sines_;
  std::vector<float> zeros_, rowScratch_;
  float scratch_[kCoefficients] = {};
};

// Finds the edgels of `input` (any image with pixels) into `edgels` (cleared first).
// Errors: E_IMG_BAD_INPUT for an input without pixels, E_INVALIDARG for a filter scale below 1,
// the code of a failed conversion or filter, E_OUTOFMEMORY (edgels found so far stay).
HRESULT DetectEdgelsSteerable(std::vector<Edgel>& edgels, const CImg& input, const EdgelParams& params);
// The same edgels with every theta left 0, for a caller that sets the angles again before any is
// read (linking with Gaussian smoothing sets every edgel's): they are a twentieth of the work.
HRESULT DetectEdgelsSteerableForLinking(std::vector<Edgel>& edgels, const CImg& input, const EdgelParams& params);

// 4 x 4 cubic (four-point Lagrange) interpolation of band 0 of a one-band float image; 0
// outside [0, width - 1] x [0, height - 1]. Exposed for the tests.
float CubicInterpolate(const CImg& img, float fx, float fy);

}  // namespace kx
