// Difference-of-Gaussians edgel detector.
//
// The detector looks for the zero crossings of a band-pass image
//
//   D = T - EXPAND^L(REDUCE^L(T))
//
// where T is the luminance (0-255) blurred once with the binomial [1, 4, 6, 4, 1] / 16 on both
// axes, REDUCE is a binomial pyramid step (CCompositePyramid, reduce kind 4: filter and keep
// every second sample, odd sizes halving downwards) and EXPAND doubles a level back to the size
// of the finer one with the polyphase pair
//
//   out(2m)     = 1/8 in(m - 1) + 3/4 in(m) + 1/8 in(m + 1)
//   out(2m + 1) = 1/2 in(m) + 1/2 in(m + 1)
//
// on both axes, replicated borders throughout. Each expansion overwrites the pyramid level it
// lands on (all levels are reduced before the first one is overwritten), the last one lands in
// D, and D = T - D. The level count comes from numLevelsForDoG = n:
//
//   n >= 1   T is the blurred luminance and L = n (the default n = 2 compares the image with a
//            copy blurred by two octaves);
//   n <= -1  T is the luminance itself (no blur) and L = -n;
//   n = 0    no band at all: the coarse image is T itself, so D = 0 everywhere and the detector
//            finds nothing;
//   an image too small to have L levels above its base (fewer than L + 1 pyramid levels) is
//   compared with its coarsest level instead: L becomes (level count - 1), so a 1 x 1 image has
//   D = 0. The result is always the band-pass of as many octaves as the image holds.
//
// Every 2 x 2 cell with top-left pixel (x, y), corners a = D(x, y), b = D(x+1, y),
// c = D(x, y+1), d = D(x+1, y+1), is examined (CellEdgel):
//  - a corner is negative when its IEEE sign bit is set (so -0.0 is negative, +0.0 is not); a
//    side crosses when its two corners differ in sign; only cells with exactly two crossing
//    sides count (four crossing sides, a saddle, yield nothing);
//  - gradient: for opposite crossing sides gx = ((b - a) + (d - c)) / 2,
//    gy = ((c - a) + (d - b)) / 2; for adjacent ones gx = b - a if the top side crosses, else
//    d - c, and gy = c - a if the left side crosses, else d - b;
//  - strength = gx^2 + gy^2 (squared 0-255 units); a cell is kept when it reaches
//    gradientMagnitudeThreshold;
//  - the crossings are interpolated linearly on their sides, in the order top, bottom, left,
//    right: top (a / (a - b), 0), bottom (c / (c - d), 1), left (0, a / (a - c)),
//    right (1, b / (b - d)), in cell coordinates; P0 is the first, P1 the second. A side whose
//    corners are +0.0 and -0.0 crosses but has no interpolation (0 / 0): its crossing is put at
//    the side's middle;
//  - the edgel lies at the cell origin plus (P0 + P1) / 2, its end points (x1, y1) and (x2, y2)
//    are the cell origin plus P0 and P1, and its tangent is P0 - P1, negated when
//    (P0y - P1y) gx - (P0x - P1x) gy < 0 (so the tangent is the gradient turned by +90 degrees
//    in image coordinates, and its sense encodes the polarity). length = |P0 - P1|: between 0
//    and sqrt(2), at least 1 when the crossings are on opposite sides. phi, aux0, aux1 and
//    curvature are 0.
// Neighbouring cells that cross the same side compute that crossing from the same two values, so
// their end points are identical; linking (LinkEdgels with useDoG) joins edgels through them.
//
// Parameters (EdgelParams): numLevelsForDoG (default 2), gradientMagnitudeThreshold (squared
// gradient, default 4) and margin (default 4): cells are taken for margin <= y < height - margin - 1
// and margin <= x < width - margin - 1, in raster order; a negative margin counts as 0, so no cell
// ever reaches outside the image.
//
// Units: positions in pixels, pixel centres at integer coordinates, values in 0-255 luminance.
#pragma once

#include <cstdint>
#include <vector>

#include "core/image.h"
#include "core/result.h"
#include "features/edges/edgel.h"
#include "features/edges/edgel_params.h"

namespace kx {

// D of the one-band float working image `working` (0-255 values) with n = numLevels, as above.
// `dog` is prepared at the working image's size (one-band float). Errors: a working image
// without pixels E_IMG_BAD_INPUT, one that is not one-band float E_INVALIDARG, and the codes of
// the filters, the pyramid and the subtraction.
HRESULT BuildDoGImage(CImg& dog, const CImg& working, int32_t numLevels);

// The edgel of the cell with top-left pixel (x, y) and corners a, b (top), c, d (bottom), when
// the cell yields one (true); `edgel` is left alone otherwise.
bool CellEdgel(int32_t x, int32_t y, float a, float b, float c, float d, float threshold, Edgel& edgel);

// Finds the edgels of `input` (any image with pixels; its luminance is used) into `edgels`,
// cleared first and reserved for width * height / 20 records. Errors: an input without pixels
// E_IMG_BAD_INPUT; the code of a failed conversion, filter, pyramid or subtraction, with no
// edgels; E_OUTOFMEMORY when the reservation fails (no edgels) or an append fails (the edgels
// found so far stay).
HRESULT DetectEdgelsDoG(std::vector<Edgel>& edgels, const CImg& input, const EdgelParams& params);

}  // namespace kx
