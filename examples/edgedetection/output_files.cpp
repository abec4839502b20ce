#include "examples/edgedetection/output_files.h"

#include "fileio/fileutil.h"
#include "fileio/imagefile.h"
#include "examples/edgedetection/text_util.h"

namespace kx {

namespace {

std::wstring Within(const std::wstring& dir, const RunParams& rp, const wchar_t* name) {
  std::wstring path = JoinPath(dir, rp.imagePrefix + name);
  return PathFits(path) ? path : std::wstring();
}

void SaveOverlay(const RunParams& rp, const wchar_t* name, const CRGBByteImg& canvas) {
  const std::wstring path = OutputPath(rp, name);
  if (!path.empty() && canvas.HasPixels()) SaveImage(path, canvas);
}

UniqueFile CreateTable(const RunParams& rp, const wchar_t* name) {
  UniqueFile f;
  const std::wstring path = TextPath(rp, name);
  if (!path.empty()) OpenForWrite(path, f);
  return f;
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

std::wstring OutputPath(const RunParams& rp, const wchar_t* name) { return Within(rp.outputDir, rp, name); }
std::wstring TextPath(const RunParams& rp, const wchar_t* name) { return Within(rp.textDir, rp, name); }

void WriteEdgelTable(std::FILE* f, const std::vector<Edgel>& edgels) {
  std::fprintf(f, "x\ty\tn_x\tn_y\tlength\tstrength\ttheta%s\n", "");
  for (const Edgel& e : edgels) {
    std::fprintf(f, "%s%.2f\t%.2f\t%.4f\t%.4f\t%.2f\t%.2f\t%.2f", "", e.x, e.y, e.n_x, e.n_y, e.length,
                 e.strength, e.theta);
    std::fprintf(f, "%s\n", "");
  }
}

void WriteCurveTable(std::FILE* f, const std::vector<Edgel>& edgels, const std::vector<Curve>& curves) {
  std::fprintf(f, "x\ty\tn_x\tn_y\tlength\tstrength\ttheta\tphi\tcurvature\n");
  for (const Curve& curve : curves) {
    for (const int32_t index : curve) {
      if (index < 0 || static_cast<size_t>(index) >= edgels.size()) continue;
      const Edgel& e = edgels[static_cast<size_t>(index)];
      std::fprintf(f, "%s%.2f\t%.2f\t%.4f\t%.4f\t%.2f\t%.2f\t%.2f\t%.2f\t%.4f%s\n", "", e.x, e.y, e.n_x, e.n_y,
                   e.length, e.strength, e.theta, e.phi, e.curvature, "");
    }
    std::fprintf(f, "\n");
  }
}

void WriteLineTable(std::FILE* f, const std::vector<LineSegment>& lines) {
  std::fprintf(f, "x\ty\tlength\n");
  for (const LineSegment& s : lines) {
    std::fprintf(f, "%s%.2f\t%.2f\t%.2f%s\n", "", s.x1, s.y1, s.length, "");
    std::fprintf(f, "%s%.2f\t%.2f\t%.2f%s\n", "", s.x2, s.y2, s.length, "");
    std::fprintf(f, "\n");
  }
}

void WriteVanishingPointTable(std::FILE* f, const std::vector<VanishingPoint>& points,
                              const std::vector<LineSegment>& lines, bool listLines) {
  // Points of score 0 are empty slots (not found, or dropped for too few segments); a dropped
  // point can sit before a kept one, so the drawn points are picked by score, not by position.
  std::fprintf(f, "vx\tvy\tvz\tscore\tnumLines\n");
  for (const VanishingPoint& vp : points) {
    if (!(vp.score > 0.0f)) continue;
    std::fprintf(f, "%.8f\t%.8f\t%.8f\t%.2f\t%d\n", vp.vx, vp.vy, vp.vz, vp.score,
                 static_cast<int>(vp.lines.size()));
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

void WriteEllipseTable(std::FILE* f, const std::vector<Ellipse>& ellipses) {
  std::fprintf(f, "cx\tcy\tax\tay\ttheta\tmin_t\tmax_t\tdiff_t\tstrength\tdensity\tscore\tn_points\tpolarity\n");
  for (const Ellipse& e : ellipses) {
    if (e.n_points <= 0) continue;
    std::fprintf(f, "%s%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%d\t%.4f%s\n", "", e.cx, e.cy,
                 e.ax, e.ay, e.theta, e.min_t, e.max_t, e.max_t - e.min_t, e.strength, e.density, e.score,
                 e.n_points, e.polarity, "");
  }
}

void WriteEdgelFiles(const RunParams& rp, const CImg& input, const std::vector<Edgel>& edgels) {
  if ((rp.outFlags & 1) == 0) return;
  CRGBByteImg canvas;
  if (Succeeded(DrawEdgelOverlay(canvas, input, 0.25f, edgels, rp.useDoG != 0, OverlayStyleOf(rp)))) {
    SaveOverlay(rp, L"edgels.png", canvas);
  }
  if (UniqueFile f = CreateTable(rp, L"edgels.txt")) WriteEdgelTable(f.get(), edgels);
}

void WriteCurveFiles(const RunParams& rp, const CImg& input, const std::vector<Edgel>& edgels,
                     const std::vector<Curve>& curves, const wchar_t* name) {
  CRGBByteImg canvas;
  const std::wstring base(name);
  if (Succeeded(DrawCurveOverlay(canvas, input, 0.25f, curves, edgels, rp.useDoG != 0, OverlayStyleOf(rp)))) {
    SaveOverlay(rp, (base + L".png").c_str(), canvas);
  }
  if (UniqueFile f = CreateTable(rp, (base + L".txt").c_str())) WriteCurveTable(f.get(), edgels, curves);
}

void WriteLineFiles(const RunParams& rp, const CImg& input, const std::vector<LineSegment>& lines) {
  CRGBByteImg canvas;
  if (Succeeded(DrawLineOverlay(canvas, input, 0.5f, lines, OverlayStyleOf(rp)))) {
    SaveOverlay(rp, L"lines.png", canvas);
  }
  if (UniqueFile f = CreateTable(rp, L"lines.txt")) WriteLineTable(f.get(), lines);
}

int32_t WriteVanishingPointFiles(const RunParams& rp, const CImg& input, int32_t& count,
                                 const std::vector<VanishingPoint>& points, const std::vector<LineSegment>& lines,
                                 bool listLines) {
  CRGBByteImg canvas;
  count = 0;
  const HRESULT drawn = DrawVanishingPointOverlay(canvas, input, count, 0.25f, points, lines, rp.magnification,
                                                  rp.invertBackground != 0, rp.antiAlias != 0);
  if (Failed(drawn) || canvas.Width() == 0) return -1;
  SaveOverlay(rp, L"vanishingpoints.png", canvas);
  UniqueFile f = CreateTable(rp, L"vanishingpoints.txt");
  if (!f) return 0;
  WriteVanishingPointTable(f.get(), points, lines, listLines);
  return 1;
}

void WriteSilhouetteFiles(const RunParams& rp, const CImg& input, const std::vector<Curve>& outline,
                          const std::vector<Edgel>& edgels) {
  const OverlayStyle style = OverlayStyleOf(rp);
  CRGBByteImg canvas;
  if (Succeeded(DrawCurveOverlay(canvas, input, 0.25f, outline, edgels, true, style))) {
    SaveOverlay(rp, L"outlines.png", canvas);
  }
  // The edgel overlay prepares the canvas afresh, so the edges image shows the contour edgels.
  if (Succeeded(DrawEdgelOverlay(canvas, input, 0.25f, edgels, true, style))) SaveOverlay(rp, L"edges.png", canvas);
  if (UniqueFile f = CreateTable(rp, L"curves.txt")) WriteCurveTable(f.get(), edgels, outline);
}

void SaveEllipseOverlay(const RunParams& rp, const CRGBByteImg& canvas) { SaveOverlay(rp, L"ellipses.png", canvas); }

void WriteEllipseFiles(const RunParams& rp, const CRGBByteImg& canvas, const std::vector<Ellipse>& ellipses) {
  if (UniqueFile f = CreateTable(rp, L"ellipses.txt")) WriteEllipseTable(f.get(), ellipses);
  SaveEllipseOverlay(rp, canvas);
}

}  // namespace kx
