// Synthetic curved-line tests: the orlix program measuring its own edgel detector.
//
// With a non-empty "testStats" the program renders a grid of S x S test images instead of
// reading input images. Each shows one circular arc (a straight edge at curvature 0) through
// the image centre, tangent there to a known direction, either as a step edge (grey 192 on the
// side of the circle's centre, 64 on the other) or, with "testBar", as a bright one-pixel bar
// on 64, plus Gaussian noise of a known standard deviation. Every image goes through
// ProcessImage like a photograph (its outputs carry the test's parameters in their names), and
// the edgels found within distThresh pixels of the true curve are scored: mean and standard
// deviation of their signed distance, orientation error and curvature error, one row per image.
//
// The noise is drawn from ProcessRandom(), never reseeded, so a run produces the same images
// and the same table as any other run with the same settings.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/image.h"
#include "core/result.h"
#include "examples/edgedetection/run_params.h"
#include "features/edges/edgel.h"

namespace kx {

// Fills tp.testTable with angle_n x curve_n x noise_n entries, angle index outermost, noise
// innermost: entry (a, c, k) has angle a * angle_incr, curvature c * curve_incr and noise
// k * noise_incr. A count below 1 gives an empty table. E_OUTOFMEMORY when it cannot grow.
HRESULT BuildTestGrid(TestParams& tp);

// Signed distance of (x, y) from the entry's curve in an S x S image: the circle of radius
// 1/|curvature| through the image centre (S / 2, S / 2), tangent there to the direction `angle`
// (degrees, y down), or the straight line through the centre at curvature 0. Negative on the
// side of the circle's centre (for a line: on the left of the direction). `orientation`, when
// given, receives the direction of the curve's tangent at the point nearest (x, y), in degrees.
float CurveDistance(const TestEntry& entry, int32_t size, float x, float y, float* orientation = nullptr);

// Renders the entry's test image into `img` (made S x S 8-bit RGB when its size differs):
// profile 0.5 - d for a step edge, 1 - |d| for a bar, clamped to [0, 1], mapped to 64 ... 192,
// plus noise_stddev times a Box-Muller deviate from two draws of ProcessRandom() per pixel
// (rows outer, columns inner). Values beyond 0 ... 255 saturate. The code of Create on failure.
HRESULT GenerateTestImage(const TestEntry& entry, CRGBByteImg& img, int32_t size, bool bar);

// "test-a%.2f-c%.2f-n%.2f.png" with the entry's angle, curvature and noise.
std::wstring TestImageName(const TestEntry& entry);

// Scores the edgels against the entry's curve: edgels farther than distThresh are skipped; for
// the others the position error is the signed distance, the orientation error theta minus the
// curve's direction taken modulo 180 into [-90, 90) (the tangent sense an edgel keeps is its
// polarity), the curvature error the edgel's curvature minus the entry's. An edgel's curvature
// is signed along its own tangent, and the arcs turn by -|curvature| along the curve's direction,
// so the curvature of an edgel whose tangent follows that direction (the modulo folded an even
// number of half turns) is negated first: the error does not depend on the polarity. Each
// error's mean and standard deviation go into the entry; with no edgel counted all six are NaN.
void ScoreTestEntry(TestEntry& entry, const std::vector<Edgel>& edgels, int32_t size, float distThresh);

// The table's header line and one entry's row.
void WriteTestHeader(std::FILE* table);
void WriteTestRow(const TestEntry& entry, std::FILE* table);

// Runs every entry of tp.testTable: renders it, saves it in the current directory under
// TestImageName when dumpTests is set, prints "Processing <name>" on `out`, runs ProcessImage
// with the image number i (0-based), scores rp.edgels and writes the row. The table goes to
// `out` when testStats is one character long, else to the file it names (created anew).
// Ends at the first failure of the generator, a save or the pipeline and returns its code
// (rows written so far stay); a table file that cannot be created is reported on `out` and
// gives E_FAIL before any test runs.
HRESULT RunSyntheticTests(TestParams& tp, RunParams& rp, std::FILE* out);

}  // namespace kx
