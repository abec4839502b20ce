// The per-image output files: overlays (PNG) in the output directory, tab-separated tables in
// its "text" directory, every name starting with the image's prefix ("<base>-").
//
//   edgels      <prefix>edgels.png, <prefix>edgels.txt           outFlags bit 0
//   curves      <prefix>curves.png, <prefix>curves.txt           outFlags bit 1
//   broken      <prefix>brokencurves.png / .txt                  outFlags bit 1 with breaking
//   lines       <prefix>lines.png, <prefix>lines.txt             outFlags bit 2
//   ellipses    <prefix>ellipses.png, <prefix>ellipses.txt       outFlags bit 3
//               (<prefix>Wellipses.png: the overlay with the first bitangent, rectified)
//   bitangents  <prefix>bitangents.txt and a row of the angles table  outFlags bit 4
//   projection  text/projection_<model>_<prefix>.txt                a model and a bitangent
//   model       <prefix>model-<model>-<i>.png                        a model and a bitangent
//   vanishing   <prefix>vanishingpoints.png / .txt               outFlags bit 5
//   silhouette  <prefix>outlines.png, <prefix>edges.png, <prefix>curves.txt   silhouette mode
//               (the masks <prefix>binary.png and <prefix>boutput.png come from the extraction)
//
// Tables are plain 8-bit text with "." as the decimal point, one header line, then one line per
// feature; a curve's (or segment's) block ends with an empty line. Every file is written under
// a temporary name and renamed when whole; one that cannot be written whole leaves nothing
// under its name, is reported on the run's error stream and counted in rp.outputFailures.
// Nothing here stops the pipeline. Paths longer than the program's limit are skipped silently.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "core/image.h"
#include "examples/edgedetection/run_params.h"
#include "features/edges/curve.h"
#include "features/edges/edgel.h"
#include "features/edges/linesegments.h"
#include "features/edges/overlay.h"
#include "features/geometry/bitangent.h"
#include "features/geometry/ellipse.h"
#include "features/geometry/vanishing.h"

namespace kx {

OverlayStyle OverlayStyleOf(const RunParams& rp);
// The factor the overlay canvases are enlarged by: the magnification when it is above 1, else 1
// (smaller values leave the canvas at the input's size).
float OverlayScale(const RunParams& rp);

// True for a successful write; otherwise reports `path` with the code and counts the failure.
bool CheckOutput(const RunParams& rp, const std::wstring& path, HRESULT hr);
// SaveImage through CheckOutput.
bool SaveOutputImage(const RunParams& rp, const std::wstring& path, const CImg& img);

// Full paths of a per-image file in the output and text directories; empty when too long.
std::wstring OutputPath(const RunParams& rp, const wchar_t* name);
std::wstring TextPath(const RunParams& rp, const wchar_t* name);

// The tables alone, on an open stream (exposed for the tests).
void WriteEdgelTable(std::FILE* f, const std::vector<Edgel>& edgels);
void WriteCurveTable(std::FILE* f, const std::vector<Edgel>& edgels, const std::vector<Curve>& curves);
void WriteLineTable(std::FILE* f, const std::vector<LineSegment>& lines);
// One line per ellipse with supporting edgels (n_points > 0), in list order.
void WriteEllipseTable(std::FILE* f, const std::vector<Ellipse>& ellipses);
// One line per vanishing point of positive score (the points the overlay draws), in list order;
// with `listLines` a second part gives each of those points' segment count and segments.
void WriteVanishingPointTable(std::FILE* f, const std::vector<VanishingPoint>& points,
                              const std::vector<LineSegment>& lines, bool listLines);

void WriteEdgelFiles(const RunParams& rp, const CImg& input, const std::vector<Edgel>& edgels);
// `name` is "curves" or "brokencurves".
void WriteCurveFiles(const RunParams& rp, const CImg& input, const std::vector<Edgel>& edgels,
                     const std::vector<Curve>& curves, const wchar_t* name);
void WriteLineFiles(const RunParams& rp, const CImg& input, const std::vector<LineSegment>& lines);
// The ellipse overlay, drawn by the pipeline on a canvas it keeps for the later stages, and the
// ellipse table.
void SaveEllipseOverlay(const RunParams& rp, const CRGBByteImg& canvas);
// The ellipse overlay seen through the first bitangent's rectifying homography: <prefix>Wellipses.png.
void SaveRectifiedEllipseOverlay(const RunParams& rp, const CRGBByteImg& canvas);
void WriteEllipseTableFile(const RunParams& rp, const std::vector<Ellipse>& ellipses);
void WriteEllipseFiles(const RunParams& rp, const CRGBByteImg& canvas, const std::vector<Ellipse>& ellipses);

// Bitangent table: per bitangent twelve lines: "px\tpy" and the tangent points T1 ... T4; the
// header "vx\tvy\tvz\tellipseID\tscore" and the two vanishing points (unit vectors) with
// ellipse A and B and the score; "r00\tr01\tr02\tf" and the rows of R, each with f.
void WriteBitangentTable(std::FILE* f, const std::vector<Bitangent>& bitangents);
// One row of the angles table from the best bitangent: prefix, size, the turntable angle
// (imageNumber - 2) * 10 degrees, the horizontal vanishing point (unit, vz >= 0), roll and tilt
// of the vertical one; when the camera is level and the vanishing point lies in the band around
// the horizon, also u = vx / vz, v = vy / vz (pixels from the principal point: the vanishing
// point is stored relative to it), f = |u / tan(angle)| and the same f as a spreadsheet formula
// on the u and angle cells of `sheetRow`, the spreadsheet row this line becomes (the header is
// row 1).
void WriteAnglesRow(std::FILE* f, const std::wstring& prefix, int32_t width, int32_t height, int32_t imageNumber,
                    int32_t sheetRow, const Bitangent& first);
// The closing line of the angles table: medians of the v, f and f-formula columns (K, L, M) over
// the `dataRows` rows below the header. Without data rows the cells stay empty: a median of
// nothing is a spreadsheet error.
void WriteAnglesMedians(std::FILE* f, int32_t dataRows);
// Draws the first bitangent on the canvas, writes the bitangent table and, when rp.anglesFile is
// open, an angles row (counted in rp.anglesRows). Nothing for an empty list.
void WriteBitangentFiles(RunParams& rp, CRGBByteImg& canvas, int32_t width, int32_t height, int32_t imageNumber,
                         const std::vector<Bitangent>& bitangents);
// K, A and t of the first `count` bitangents: seven lines of three values each.
void WriteProjectionTable(std::FILE* f, const std::vector<Bitangent>& bitangents, int32_t count);
void WriteProjectionFile(const RunParams& rp, const std::wstring& path, const std::vector<Bitangent>& bitangents,
                         int32_t count);
// text/projection_<modelName>_<prefix>.txt and <outputDir>/<prefix>model-<modelName>-<index>.png;
// empty when too long.
std::wstring ProjectionPath(const RunParams& rp);
std::wstring ModelOverlayPath(const RunParams& rp, int32_t index);
// The overlay (dim 0.25; each point's segments in its own colour) and the table. `count`
// receives the number of points drawn. Returns 1 when both were written, 0 when the table could
// not be created, -1 when the overlay could not be drawn (nothing is written then).
int32_t WriteVanishingPointFiles(const RunParams& rp, const CImg& input, int32_t& count,
                                 const std::vector<VanishingPoint>& points, const std::vector<LineSegment>& lines,
                                 bool listLines);
// The outline curve over the dimmed image ("outlines"), then the contour edgels added on the same
// canvas ("edges"), and the curve table.
void WriteSilhouetteFiles(const RunParams& rp, const CImg& input, const std::vector<Curve>& outline,
                          const std::vector<Edgel>& edgels);

}  // namespace kx
