/*
 * Writes each image's output files: overlay PNGs in the output directory and tab-separated tables
 * in its text subdirectory, every name starting with rp.imagePrefix. A path that does not fit the
 * system's limit comes back empty, and an empty path makes that output quietly skipped. Tables go
 * through AtomicFile: CreateTable opens one, the caller writes it, and FinishTable commits it and
 * notes it in the run report. Every write failure passes through CheckOutput, which counts it in
 * rp.outputFailures and prints it. Bitangent results also append a row to the shared angles table,
 * counted by rp.anglesRows, which WriteAnglesMedians later closes with median formulas.
 */
#include "examples/edgedetection/output_files.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "core/format_fixed.h"
#include "core/parallel.h"

#include "examples/edgedetection/run_report.h"
#include "examples/edgedetection/text_util.h"
#include "fileio/fileutil.h"
#include "fileio/imagefile.h"

namespace kx {

namespace {

// Appends one row of fixed-point fields ("%.Nf", N = decimals[i]) separated by tabs and ended by
// a newline: the text snprintf would give, at a fraction of its cost on the big tables.
template <size_t N>
void AppendFixedRow(std::string& text, const double (&values)[N], const int (&decimals)[N]) {
  // Sized for N fields of up to kFixedTextCapacity characters each, plus one separator after each
  // field.
  char row[N * (kFixedTextCapacity + 1)];
  size_t n = 0;
  for (size_t i = 0; i < N; ++i) {
    n += FormatFixed(row + n, values[i], decimals[i]);
    // The last field gets the newline instead of a tab: for N = 3 the row reads "a\tb\tc\n".
    row[n++] = i + 1 < N ? '\t' : '\n';
  }
  text.append(row, n);
}

// Writes the rows of items [0, count) through `formatItem`, which appends item i's text to a
// string. Chunks of `chunk` items are formatted on the workers a group at a time and written in
// order, so the file is the same on any number of cores and the text held at once stays bounded.
// Callers size chunks to about 100 KB of text: a group then holds a few megabytes, reused from
// group to group. (Chunks of a megabyte held 32 MB of text for a 12 MP photo's edgel table, all
// of it fresh pages: a fifth of the run's page faults.)
template <typename FormatItem>
void WriteInChunks(std::FILE* f, size_t count, size_t chunk, const FormatItem& formatItem) {
  constexpr size_t kGroup = 32;
  // Ceiling division, e.g. 5000 items in chunks of 2048 give 3 chunks (2048, 2048, 904); 0 items
  // give 0 chunks, and nothing is written.
  const size_t chunks = (count + chunk - 1) / chunk;
  // One buffer per chunk slot of a group, reused across groups; clear() keeps each buffer's
  // capacity.
  std::vector<std::string> text(std::min(chunks, kGroup));
  for (size_t first = 0; first < chunks; first += kGroup) {
    const size_t inGroup = std::min(kGroup, chunks - first);
    // Grain 1: each chunk of the group can go to a different worker, and each chunk writes only
    // its own buffer.
    ParallelFor(static_cast<int64_t>(inGroup), 1, [&](int64_t begin, int64_t end) {
      for (int64_t c = begin; c < end; ++c) {
        std::string& out = text[static_cast<size_t>(c)];
        out.clear();
        // Chunk c of the group starting at `first` covers items from (first + c) * chunk, clipped
        // to count: first = 32, c = 1, chunk = 64 gives items 2112 to 2175.
        const size_t from = (first + static_cast<size_t>(c)) * chunk, to = std::min(count, from + chunk);
        for (size_t i = from; i < to; ++i) formatItem(out, i);
      }
    });
    // Written one after another in chunk order once the group is formatted, which keeps the file's
    // row order.
    for (size_t c = 0; c < inGroup; ++c) std::fwrite(text[c].data(), 1, text[c].size(), f);
  }
}

// Joins dir with the prefixed name; the empty result for an over-long path is what every caller
// tests to skip the output.
std::wstring Within(const std::wstring& dir, const RunParams& rp, const wchar_t* name) {
  std::wstring path = JoinPath(dir, rp.imagePrefix + name);
  return PathFits(path) ? path : std::wstring();
}

// Skips the save when the path is empty or the drawing left the canvas without pixels.
void SaveOverlay(const RunParams& rp, const wchar_t* name, const CRGBByteImg& canvas) {
  const std::wstring path = OutputPath(rp, name);
  if (!path.empty() && canvas.HasPixels()) SaveOutputImage(rp, path, canvas);
}

// Hands back an unopened file when the path is empty or Create fails (the failure is reported);
// callers test it as a bool.
AtomicFile CreateTable(const RunParams& rp, const wchar_t* name) {
  AtomicFile f;
  const std::wstring path = TextPath(rp, name);
  if (!path.empty()) CheckOutput(rp, path, f.Create(path));
  return f;
}

// Renames a table written through CreateTable to its name, or reports why it could not be.
void FinishTable(const RunParams& rp, const wchar_t* name, AtomicFile& f) {
  // An unopened table has nothing to commit; the path is rebuilt the same way CreateTable built
  // it.
  if (!f) return;
  const std::wstring path = TextPath(rp, name);
  if (CheckOutput(rp, path, f.Commit())) NoteTable(rp, path);
}

}  // namespace

OverlayStyle OverlayStyleOf(const RunParams& rp) {
  OverlayStyle s;
  s.pseudoColor = rp.pseudoColor;
  s.magnification = rp.magnification;
  s.invertBackground = rp.invertBackground;
  s.antiAlias = rp.antiAlias;
  return s;
}

float OverlayScale(const RunParams& rp) { return rp.magnification > 1.0f ? rp.magnification : 1.0f; }

// True on success. Otherwise the failure is counted on rp even though rp is const here, and stdout
// is flushed first so the error line follows earlier console output.
bool CheckOutput(const RunParams& rp, const std::wstring& path, HRESULT hr) {
  if (Succeeded(hr)) return true;
  ++rp.outputFailures;
  char code[16];
  // Eight hex digits, e.g. 0x80070005.
  std::snprintf(code, sizeof(code), "0x%08X", static_cast<unsigned>(hr));
  std::FILE* err = rp.errors != nullptr ? rp.errors : stderr;
  std::fflush(stdout);
  PrintText(err, L"Error: could not write " + path + L": " + FromUtf8(code) + L"\n");
  std::fflush(err);
  return false;
}

bool SaveOutputImage(const RunParams& rp, const std::wstring& path, const CImg& img) {
  if (!CheckOutput(rp, path, SaveImage(path, img))) return false;
  NoteOverlay(rp, path, img);
  return true;
}

std::wstring OutputPath(const RunParams& rp, const wchar_t* name) { return Within(rp.outputDir, rp, name); }
std::wstring TextPath(const RunParams& rp, const wchar_t* name) { return Within(rp.textDir, rp, name); }

// Chunks of 2048 edgels keep each chunk near the size WriteInChunks is tuned for.
void WriteEdgelTable(std::FILE* f, const std::vector<Edgel>& edgels) {
  std::fprintf(f, "x\ty\tn_x\tn_y\tlength\tstrength\ttheta\n");
  WriteInChunks(f, edgels.size(), 2048, [&](std::string& text, size_t i) {
    const Edgel& e = edgels[i];
    static constexpr int kDecimals[] = {2, 2, 4, 4, 2, 2, 2};
    AppendFixedRow(text, {e.x, e.y, e.n_x, e.n_y, e.length, e.strength, e.theta}, kDecimals);
  });
}

// Each curve is a block of its edgels' rows followed by a blank line; indices outside edgels are
// skipped. Chunks hold only 64 curves because a curve spans many rows.
void WriteCurveTable(std::FILE* f, const std::vector<Edgel>& edgels, const std::vector<Curve>& curves) {
  std::fprintf(f, "x\ty\tn_x\tn_y\tlength\tstrength\ttheta\tphi\tcurvature\n");
  WriteInChunks(f, curves.size(), 64, [&](std::string& text, size_t c) {
    for (const int32_t index : curves[c]) {
      if (index < 0 || static_cast<size_t>(index) >= edgels.size()) continue;
      const Edgel& e = edgels[static_cast<size_t>(index)];
      static constexpr int kDecimals[] = {2, 2, 4, 4, 2, 2, 2, 2, 4};
      AppendFixedRow(text, {e.x, e.y, e.n_x, e.n_y, e.length, e.strength, e.theta, e.phi, e.curvature}, kDecimals);
    }
    text += '\n';
  });
}

// Each segment becomes two rows, one per endpoint, both carrying its length, then a blank line.
void WriteLineTable(std::FILE* f, const std::vector<LineSegment>& lines) {
  std::fprintf(f, "x\ty\tlength\n");
  WriteInChunks(f, lines.size(), 1024, [&](std::string& text, size_t i) {
    static constexpr int kDecimals[] = {2, 2, 2};
    const LineSegment& s = lines[i];
    AppendFixedRow(text, {s.x1, s.y1, s.length}, kDecimals);
    AppendFixedRow(text, {s.x2, s.y2, s.length}, kDecimals);
    text += '\n';
  });
}

void WriteVanishingPointTable(std::FILE* f, const std::vector<VanishingPoint>& points,
                              const std::vector<LineSegment>& lines, bool listLines) {
  // Points of score 0 are empty slots (not found, or dropped for too few segments); a dropped
  // point can sit before a kept one, so the drawn points are picked by score, not by position.
  std::fprintf(f, "vx\tvy\tvz\tscore\tnumLines\n");
  for (const VanishingPoint& vp : points) {
    // The negated test also skips NaN scores.
    if (!(vp.score > 0.0f)) continue;
    std::fprintf(f, "%.8f\t%.8f\t%.8f\t%.2f\t%d\n", vp.vx, vp.vy, vp.vz, vp.score, static_cast<int>(vp.lines.size()));
  }
  if (!listLines) return;
  std::fprintf(f, "\nnLines\tx1\ty1\tx2\ty2\tlength\n");
  for (const VanishingPoint& vp : points) {
    if (!(vp.score > 0.0f)) continue;
    std::fprintf(f, "%d\n", static_cast<int>(vp.lines.size()));
    for (const int32_t k : vp.lines) {
      if (k < 0 || static_cast<size_t>(k) >= lines.size()) continue;
      const LineSegment& s = lines[static_cast<size_t>(k)];
      std::fprintf(f, "\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\n", s.x1, s.y1, s.x2, s.y2, s.length);
    }
  }
}

// Ellipses without points are left out; diff_t is computed here as max_t - min_t.
void WriteEllipseTable(std::FILE* f, const std::vector<Ellipse>& ellipses) {
  std::fprintf(f, "cx\tcy\tax\tay\ttheta\tmin_t\tmax_t\tdiff_t\tstrength\tdensity\tscore\tn_points\tpolarity\n");
  for (const Ellipse& e : ellipses) {
    if (e.n_points <= 0) continue;
    std::fprintf(f, "%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%d\t%.4f\n", e.cx, e.cy, e.ax,
                 e.ay, e.theta, e.min_t, e.max_t, e.max_t - e.min_t, e.strength, e.density, e.score, e.n_points,
                 e.polarity);
  }
}

// Only when outFlags asks for edgels. The overlay and the table are independent: a failed drawing
// still lets the table be written.
void WriteEdgelFiles(const RunParams& rp, const CImg& input, const std::vector<Edgel>& edgels) {
  if ((rp.outFlags & kOutEdgels) == 0) return;
  CRGBByteImg canvas;
  if (Succeeded(DrawEdgelOverlay(canvas, input, 0.25f, edgels, rp.useDoG != 0, OverlayStyleOf(rp)))) {
    SaveOverlay(rp, L"edgels.png", canvas);
  }
  if (AtomicFile f = CreateTable(rp, L"edgels.txt")) {
    WriteEdgelTable(f.get(), edgels);
    FinishTable(rp, L"edgels.txt", f);
  }
}

// `name` is the base name shared by the .png overlay and the .txt table.
void WriteCurveFiles(const RunParams& rp, const CImg& input, const std::vector<Edgel>& edgels,
                     const std::vector<Curve>& curves, const wchar_t* name) {
  CRGBByteImg canvas;
  const std::wstring base(name);
  if (Succeeded(DrawCurveOverlay(canvas, input, 0.25f, curves, edgels, rp.useDoG != 0, OverlayStyleOf(rp)))) {
    SaveOverlay(rp, (base + L".png").c_str(), canvas);
  }
  if (AtomicFile f = CreateTable(rp, (base + L".txt").c_str())) {
    WriteCurveTable(f.get(), edgels, curves);
    FinishTable(rp, (base + L".txt").c_str(), f);
  }
}

void WriteLineFiles(const RunParams& rp, const CImg& input, const std::vector<LineSegment>& lines) {
  CRGBByteImg canvas;
  if (Succeeded(DrawLineOverlay(canvas, input, 0.5f, lines, OverlayStyleOf(rp)))) {
    SaveOverlay(rp, L"lines.png", canvas);
  }
  if (AtomicFile f = CreateTable(rp, L"lines.txt")) {
    WriteLineTable(f.get(), lines);
    FinishTable(rp, L"lines.txt", f);
  }
}

// Returns -1 when drawing failed or left an empty canvas (nothing saved), 0 when the table could
// not be created, 1 when it was written; count is reset before the drawing sets it.
int32_t WriteVanishingPointFiles(const RunParams& rp, const CImg& input, int32_t& count,
                                 const std::vector<VanishingPoint>& points, const std::vector<LineSegment>& lines,
                                 bool listLines) {
  CRGBByteImg canvas;
  count = 0;
  const HRESULT drawn = DrawVanishingPointOverlay(canvas, input, count, 0.25f, points, lines, rp.magnification,
                                                  rp.invertBackground != 0, rp.antiAlias != 0);
  if (Failed(drawn) || canvas.Width() == 0) return -1;
  SaveOverlay(rp, L"vanishingpoints.png", canvas);
  AtomicFile f = CreateTable(rp, L"vanishingpoints.txt");
  if (!f) return 0;
  WriteVanishingPointTable(f.get(), points, lines, listLines);
  FinishTable(rp, L"vanishingpoints.txt", f);
  return 1;
}

// The outline curves are drawn with the DoG flag set to true, whatever rp.useDoG holds, and the
// table is named curves.txt.
void WriteSilhouetteFiles(const RunParams& rp, const CImg& input, const std::vector<Curve>& outline,
                          const std::vector<Edgel>& edgels) {
  const OverlayStyle style = OverlayStyleOf(rp);
  CRGBByteImg canvas;
  if (Succeeded(DrawCurveOverlay(canvas, input, 0.25f, outline, edgels, true, style))) {
    SaveOverlay(rp, L"outlines.png", canvas);
  }
  // The edgel overlay prepares the canvas afresh, so the edges image shows the contour edgels.
  if (Succeeded(DrawEdgelOverlay(canvas, input, 0.25f, edgels, true, style))) SaveOverlay(rp, L"edges.png", canvas);
  if (AtomicFile f = CreateTable(rp, L"curves.txt")) {
    WriteCurveTable(f.get(), edgels, outline);
    FinishTable(rp, L"curves.txt", f);
  }
}

void SaveEllipseOverlay(const RunParams& rp, const CRGBByteImg& canvas) { SaveOverlay(rp, L"ellipses.png", canvas); }

void SaveRectifiedEllipseOverlay(const RunParams& rp, const CRGBByteImg& canvas) {
  SaveOverlay(rp, L"Wellipses.png", canvas);
}

void WriteEllipseTableFile(const RunParams& rp, const std::vector<Ellipse>& ellipses) {
  if (AtomicFile f = CreateTable(rp, L"ellipses.txt")) {
    WriteEllipseTable(f.get(), ellipses);
    FinishTable(rp, L"ellipses.txt", f);
  }
}

// The table is written before the overlay is saved; neither depends on the other succeeding.
void WriteEllipseFiles(const RunParams& rp, const CRGBByteImg& canvas, const std::vector<Ellipse>& ellipses) {
  WriteEllipseTableFile(rp, ellipses);
  SaveEllipseOverlay(rp, canvas);
}

namespace {

// A homogeneous vector scaled to unit length; the zero vector stays zero.
Vec3 Unit(const Vec3& v) {
  // !(n > 0) also catches a NaN norm, giving the zero vector.
  const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (!(n > 0.0)) return {0.0, 0.0, 0.0};
  return {v[0] / n, v[1] / n, v[2] / n};
}

// atan(num / den) in radians; 0 for 0 / 0, where the ratio has no value.
double AtanOfRatio(double num, double den) { return num == 0.0 && den == 0.0 ? 0.0 : std::atan(num / den); }

}  // namespace

// Each bitangent gives one block: the four endpoints of its two lines, both vanishing points
// scaled to unit length with their ellipse ids and the shared score, then the three rows of R,
// each followed by f. Blocks follow each other with no blank line.
void WriteBitangentTable(std::FILE* f, const std::vector<Bitangent>& bitangents) {
  for (const Bitangent& b : bitangents) {
    std::fprintf(f, "px\tpy\n");
    std::fprintf(f, "%.2f\t%.2f\n", b.line1.x1, b.line1.y1);
    std::fprintf(f, "%.2f\t%.2f\n", b.line1.x2, b.line1.y2);
    std::fprintf(f, "%.2f\t%.2f\n", b.line2.x1, b.line2.y1);
    std::fprintf(f, "%.2f\t%.2f\n", b.line2.x2, b.line2.y2);
    std::fprintf(f, "vx\tvy\tvz\tellipseID\tscore\n");
    const Vec3 h = Unit(b.vpH), v = Unit(b.vpV);
    std::fprintf(f, "%.6f\t%.6f\t%.6f\t%d\t%.2f\n", h[0], h[1], h[2], b.ellipseA, static_cast<double>(b.sc));
    std::fprintf(f, "%.6f\t%.6f\t%.6f\t%d\t%.2f\n", v[0], v[1], v[2], b.ellipseB, static_cast<double>(b.sc));
    std::fprintf(f, "r00\tr01\tr02\tf\n");
    for (int i = 0; i < 3; ++i) {
      std::fprintf(f, "%.6f\t%.6f\t%.6f\t%.2f\n", b.R(i, 0), b.R(i, 1), b.R(i, 2), static_cast<double>(b.f));
    }
  }
}

void WriteAnglesRow(std::FILE* f, const std::wstring& prefix, int32_t width, int32_t height, int32_t imageNumber,
                    int32_t sheetRow, const Bitangent& first) {
  // A homogeneous point and its negation are the same point, so the sign is chosen to make h[2]
  // non-negative.
  Vec3 h = Unit(first.vpH);
  // Negated zeros would print as "-0.000000"; adding 0.0 makes them plain zeros.
  if (h[2] < 0.0) h = {-h[0] + 0.0, -h[1] + 0.0, -h[2]};
  // Roll and tilt come from ratios of the unnormalised vpV: vpV = (0, 1, 0) gives 0 for both.
  const double roll = AtanOfRatio(first.vpV[0], first.vpV[1]);
  const double tilt = AtanOfRatio(first.vpV[2], first.vpV[1]);
  // Image 2 gives 0, image 5 gives 30, image 1 gives -10.
  const int32_t angle = (imageNumber - 2) * 10;
  // vpH is relative to the principal point already: no further centring.
  const double u = h[0] / h[2], v = h[1] / h[2];
  std::fprintf(f, "%s\t%d\t%d\t%d\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t", ToUtf8(prefix).c_str(), width, height, angle, h[0],
               h[1], h[2], roll, tilt);
  // A vanishing point at infinity (vz = 0) gives no u, v: the band test fails for it.
  if (std::fabs(roll) < 0.07 && std::fabs(tilt) < 0.0003 && v > -0.9 * height && v < 0.1 * height) {
    // |u / tan(angle in radians)|, with tan floored at 1e-10 so that angle 0 does not divide by
    // zero: u = 500 at 30 degrees gives 500 / 0.5774 = 866.03. The formula after it recomputes the
    // same value in the sheet from column J (u) and column D (angle).
    const double focal = std::fabs(u / std::max(std::fabs(std::tan(angle * std::numbers::pi / 180.0)), 1e-10));
    std::fprintf(f, "%.2f\t%.2f\t%.2f\t=ABS(J%d/TAN(RADIANS(D%d)))", u, v, focal, sheetRow, sheetRow);
  }
  std::fprintf(f, "\n");
}

void WriteAnglesMedians(std::FILE* f, int32_t dataRows) {
  // Ten tabs move to column K, so the medians sit under v, focal and the formula column. Data
  // starts in row 2: three rows give K2:K4.
  std::fputs("\t\t\t\t\t\t\t\t\t\t", f);
  if (dataRows < 1) {
    std::fputs("\t\t\n", f);
    return;
  }
  const int32_t last = dataRows + 1;
  std::fprintf(f, "=MEDIAN(K2:K%d)\t=MEDIAN(L2:L%d)\t=MEDIAN(M2:M%d)\n", last, last, last);
}

// Only the first bitangent is drawn and sent to the angles table; anglesStream takes precedence
// over anglesFile.
void WriteBitangentFiles(RunParams& rp, CRGBByteImg& canvas, int32_t width, int32_t height, int32_t imageNumber,
                         const std::vector<Bitangent>& bitangents) {
  if (bitangents.empty()) return;
  DrawBitangentOverlay(canvas, bitangents[0], OverlayScale(rp));
  if (AtomicFile f = CreateTable(rp, L"bitangents.txt")) {
    WriteBitangentTable(f.get(), bitangents);
    FinishTable(rp, L"bitangents.txt", f);
  }
  if (std::FILE* angles = rp.anglesStream != nullptr ? rp.anglesStream : rp.anglesFile.get()) {
    // Row 1 of the sheet is the header, so the first data row is 2, matching the row numbers in
    // the formulas.
    WriteAnglesRow(angles, rp.imagePrefix, width, height, imageNumber, rp.anglesRows + 2, bitangents[0]);
    ++rp.anglesRows;
  }
}

// At most count blocks; a count of 0 or less writes nothing. Each block is seven lines: K and A as
// three rows of three values each, then t.
void WriteProjectionTable(std::FILE* f, const std::vector<Bitangent>& bitangents, int32_t count) {
  const int32_t n = std::min(count, static_cast<int32_t>(bitangents.size()));
  const auto group = [f](const double* values, int32_t size) {
    for (int32_t i = 0; i < size; ++i) std::fprintf(f, "%.6f%c", values[i], i % 3 == 2 ? '\n' : ' ');
  };
  for (int32_t k = 0; k < n; ++k) {
    const Bitangent& b = bitangents[static_cast<size_t>(k)];
    group(b.K.m, 9);
    group(b.A.m, 9);
    group(b.t.data(), 3);
  }
}

void WriteProjectionFile(const RunParams& rp, const std::wstring& path, const std::vector<Bitangent>& bitangents,
                         int32_t count) {
  AtomicFile f;
  // An empty path (too long) skips the file without a report; a failed Create is reported.
  if (path.empty() || !CheckOutput(rp, path, f.Create(path))) return;
  WriteProjectionTable(f.get(), bitangents, count);
  if (CheckOutput(rp, path, f.Commit())) NoteTable(rp, path);
}

std::wstring ProjectionPath(const RunParams& rp) {
  // Unlike Within, the image prefix comes after the model name here:
  // projection_<modelName>_<prefix>.txt in the text directory.
  std::wstring path = JoinPath(rp.textDir, L"projection_" + rp.modelName + L"_" + rp.imagePrefix + L".txt");
  return PathFits(path) ? path : std::wstring();
}

std::wstring ModelOverlayPath(const RunParams& rp, int32_t index) {
  // One overlay per index, e.g. <prefix>model-<modelName>-0.png, in the output directory rather
  // than the text directory.
  std::wstring path =
      JoinPath(rp.outputDir, rp.imagePrefix + L"model-" + rp.modelName + L"-" + std::to_wstring(index) + L".png");
  return PathFits(path) ? path : std::wstring();
}

}  // namespace kx
