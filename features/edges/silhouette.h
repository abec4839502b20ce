// Silhouette extraction: the outline of one object photographed against a white background.
//
// Order of work in ExtractSilhouette:
//  1. The input's luminance, scaled to 0-255.
//  2. The mask, a one-band float image (no colour format) of the input's size: 0.0 (object)
//     where the luminance is below 251, 1.0 (background) from 251 up.
//  3. The mask is saved as "<dir>/<prefix>binary.png" (0 black, 1 white).
//  4. MorphClose, then MorphOpen, of the mask in place with a 3 x 3 element of ones. The mask's
//     ones are the background, so closing (max, then min) removes dark specks of one pixel from
//     the background and opening (min, then max) fills white specks of one pixel inside the
//     object. Outside the image never erodes or dilates.
//  5. The cleaned mask is saved as "<dir>/<prefix>boutput.png".
//  6. DetectEdgelsDoG on the mask with SilhouetteEdgelParams() (two octaves, squared gradient at
//     least 4, margin 4; the detector sees the mask as 0 and 255).
//  7. LinkEdgels with useDoG and SilhouetteLinkingParams(): only chains of more than 200 edgels
//     become curves.
// The first failing step ends the call with its code and later steps do not run (a failed save
// stops the extraction). Both paths are checked before anything is done: one longer than
// kMaxSilhouettePathBytes bytes is E_PATH_TOO_LONG, and then no file is written.
//
// SelectSilhouette, run by the caller right after, picks the curve with the most edgels (the
// first of equally long ones) and decides whether it is closed: its first and last edgel index
// are the same, or the two edgels (x, y) lie less than 2 pixels apart, in which case the first
// index is appended to the curve once more to close it. Because the detector keeps a margin of 4
// pixels, the outline of a shape that touches the image border stays open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/image.h"
#include "core/result.h"
#include "features/edges/curve.h"
#include "features/edges/edgel.h"
#include "features/edges/edgel_params.h"

namespace kx {

// Longest path of a saved mask, in bytes of its UTF-8 form: what Linux accepts (PATH_MAX, 4096,
// counts the terminator).
constexpr size_t kMaxSilhouettePathBytes = 4095;
// A formatted path longer than kMaxSilhouettePathBytes (the code of a file name exceeding its
// range).
constexpr HRESULT E_PATH_TOO_LONG = static_cast<HRESULT>(0x800700CE);

// Luminance (0-255) from which a pixel counts as background.
constexpr float kSilhouetteBackgroundLevel = 251.0f;

// The fixed detector and linking settings of the silhouette (independent of the run's own).
EdgelParams SilhouetteEdgelParams();
LinkingParams SilhouetteLinkingParams();

// Clears `curves` and `edgels`, then runs the steps above on `input` (any image with pixels),
// saving the masks in `outputDir` (an existing directory) with names starting with `prefix`.
// Errors: E_PATH_TOO_LONG; an input without pixels E_IMG_BAD_INPUT; the codes of conversion,
// morphology, saving, detection and linking (the vectors then hold what the failed step left).
HRESULT ExtractSilhouette(std::vector<Curve>& curves, std::vector<Edgel>& edgels, const std::wstring& outputDir,
                          const std::wstring& prefix, const CImg& input);

struct Silhouette {
  int32_t curve = -1;   // index into the curves; -1 when there is no silhouette
  bool closed = false;  // the curve ends where it starts (its first index is also its last)
};

// Chooses the silhouette among `curves` (indices into `edgels`). No curves, or only empty ones:
// no silhouette (curve -1). The chosen curve may grow by one entry (see above). Errors: an end
// index outside the edgels E_INVALIDARG; E_OUTOFMEMORY when the curve cannot grow.
HRESULT SelectSilhouette(std::vector<Curve>& curves, const std::vector<Edgel>& edgels, Silhouette& silhouette);

}  // namespace kx
