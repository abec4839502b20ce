// The summary table of `make bench`: each stage of the program on examples/data/building.jpg
// (868 x 600) and on bench/data/mosaic-12mp.jpg (4000 x 3000), OpenCV's single-threaded peers
// measured in the same run (when the benchmark build found OpenCV), their ratios and the goal
// each ratio is held against.
//
// Times are medians of repeated runs, in thread CPU time, so that other work on a shared
// machine disturbs them less than wall time would; every figure of one column comes from the
// same minute. The stages run with the named form's defaults (steerable or DoG edgels, curves
// without breaking, segments of at least 2 pixels, three vanishing points from a fresh random
// sequence as for the first image of a run, the vanishing-point overlay written as PNG).
//
// Usage: stage_summary [repeats for building.jpg (default 7)] [repeats for the mosaic (3)]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/heap.h"
#include "core/image.h"
#include "core/random.h"
#include "features/edges/dog.h"
#include "features/edges/linesegments.h"
#include "features/edges/linking.h"
#include "features/edges/overlay.h"
#include "features/edges/steerable.h"
#include "features/geometry/vanishing.h"
#include "fileio/imagefile.h"

#ifdef KX_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/ximgproc/fast_line_detector.hpp>
#endif

namespace kx {
namespace {

double ThreadSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Median time of `repeats` runs of `run`; `prepare` runs untimed before each. NaN on failure.
double Median(
    int repeats, const std::function<bool()>& run, const std::function<void()>& prepare = [] {}) {
  std::vector<double> t;
  for (int i = 0; i < repeats; ++i) {
    prepare();
    const double start = ThreadSeconds();
    if (!run()) return std::nan("");
    t.push_back(ThreadSeconds() - start);
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

struct Column {
  std::string name;
  int width = 0, height = 0;
  // steerable: the whole detector; chained: as the program runs it before linking, which sets
  // every edgel's angle again (so the detector leaves them).
  double load = NAN, steerable = NAN, chained = NAN, dog = NAN, curves = NAN, lines = NAN, vp = NAN, png = NAN;
  double canny = NAN, fld = NAN, lsd = NAN;
  size_t edgels = 0, segments = 0;
};

Column Measure(const std::string& path, int repeats) {
  Column c;
  c.name = std::filesystem::path(path).filename().string();
  const std::wstring wpath(path.begin(), path.end());
  CRGBByteImg img;
  c.load = Median(repeats, [&] { return Succeeded(LoadImage(wpath, img)); });
  if (!img.HasPixels()) return c;
  c.width = img.Width();
  c.height = img.Height();
  const EdgelParams edge;
  LinkingParams linking;
  linking.minLineSegmentLength = 2;  // the named form's default
  std::vector<Edgel> edgels, dogEdgels, linked;
  std::vector<Curve> curves;
  std::vector<LineSegment> segments;
  c.steerable = Median(repeats, [&] { return Succeeded(DetectEdgelsSteerable(edgels, img, edge)); });
  c.chained = Median(repeats, [&] { return Succeeded(DetectEdgelsSteerableForLinking(linked, img, edge)); });
  c.dog = Median(repeats, [&] { return Succeeded(DetectEdgelsDoG(dogEdgels, img, edge)); });
  c.edgels = edgels.size();
  c.curves = Median(
      repeats, [&] { return Succeeded(LinkEdgels(curves, linked, img.Width(), img.Height(), false, linking)); },
      [&] { linked = edgels; });
  c.lines = Median(repeats, [&] {
    segments.clear();
    return Succeeded(FitLineSegments(segments, linked, curves, linking));
  });
  c.segments = segments.size();
  VPParams vp;
  InitCameraParams(vp, img.Width(), img.Height());
  std::vector<VanishingPoint> points;
  c.vp = Median(repeats, [&] {
    CRandom random;
    return Succeeded(DetectVanishingPoints(points, segments, vp, random));
  });
  CRGBByteImg canvas;
  int32_t drawn = 0;
  if (Succeeded(DrawVanishingPointOverlay(canvas, img, drawn, 0.25f, points, segments, 1.0f, false, true))) {
    const std::filesystem::path out = std::filesystem::temp_directory_path() / "kx-stage-summary.png";
    c.png = Median(repeats, [&] { return Succeeded(SaveImage(out.wstring(), canvas)); });
    std::filesystem::remove(out);
  }
#ifdef KX_BENCH_OPENCV
  cv::setNumThreads(1);
  const cv::Mat colour = cv::imread(path, cv::IMREAD_COLOR);
  cv::Mat grey, edges;
  cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
  c.canny = Median(repeats, [&] {
    cv::Canny(grey, edges, 50, 150);
    return true;
  });
  const cv::Ptr<cv::ximgproc::FastLineDetector> fld = cv::ximgproc::createFastLineDetector();
  std::vector<cv::Vec4f> fldLines;
  c.fld = Median(repeats, [&] {
    fld->detect(grey, fldLines);
    return true;
  });
  const cv::Ptr<cv::LineSegmentDetector> lsd = cv::createLineSegmentDetector();
  std::vector<cv::Vec4f> lsdLines;
  c.lsd = Median(repeats, [&] {
    lsd->detect(grey, lsdLines);
    return true;
  });
#endif
  return c;
}

std::string Ms(double s) {
  if (std::isnan(s)) return "-";
  char b[32];
  std::snprintf(b, sizeof b, "%.1f ms", s * 1e3);
  return b;
}

std::string Ratio(double a, double b) {
  if (std::isnan(a) || std::isnan(b) || b <= 0.0) return "-";
  char r[32];
  std::snprintf(r, sizeof r, "%.2fx", a / b);
  return r;
}

const char* Verdict(double value, double goal, bool strict) {
  if (std::isnan(value)) return "-";
  return (strict ? value < goal : value <= goal) ? "met" : "NOT met";
}

void Row(const char* what, const std::string& a, const std::string& b, const std::string& goal = "",
         const std::string& verdict = "") {
  std::printf("| %-40s | %-19s | %-19s | %-20s | %-7s |\n", what, a.c_str(), b.c_str(), goal.c_str(), verdict.c_str());
}

}  // namespace
}  // namespace kx

int main(int argc, char** argv) {
  using namespace kx;
  // The heap as orlix sets it: with glibc's defaults each call of a stage maps and clears its
  // large buffers afresh (on building.jpg that doubled the steerable time and quadrupled DoG's).
  KeepFreedMemoryInHeap();
  const int small = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const int large = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string root = KX_SOURCE_DIR;
  const Column b = Measure(root + "/examples/data/building.jpg", small);
  const Column m = Measure(root + "/bench/data/mosaic-12mp.jpg", large);
  // The absolute goal of the vanishing-point stage is set on a 640 x 480 photograph.
  const Column board = Measure(root + "/examples/data/board.jpg", small);

  std::printf("\nStage times (median thread CPU time; %d runs on building.jpg and board.jpg, %d on the mosaic)\n\n",
              small, large);
  const std::string hb = "building " + std::to_string(b.width) + "x" + std::to_string(b.height);
  const std::string hm = "mosaic " + std::to_string(m.width) + "x" + std::to_string(m.height);
  Row("stage", hb, hm, "goal", "status");
  std::printf("|%s|%s|%s|%s|%s|\n", std::string(42, '-').c_str(), std::string(21, '-').c_str(),
              std::string(21, '-').c_str(), std::string(22, '-').c_str(), std::string(9, '-').c_str());
  Row("JPEG load", Ms(b.load), Ms(m.load));
  Row("edgels steerable", Ms(b.steerable), Ms(m.steerable));
  Row("edgels steerable, angles left to linking", Ms(b.chained), Ms(m.chained));
  Row("edgels DoG", Ms(b.dog), Ms(m.dog));
  Row("curves (steerable edgels)", Ms(b.curves), Ms(m.curves));
  Row("lines", Ms(b.lines), Ms(m.lines));
  Row("vanishing points", Ms(b.vp), Ms(m.vp));
  Row("PNG overlay write (vanishing points)", Ms(b.png), Ms(m.png));
  // The chain and the run as the program makes them: the detector leaves the angles to linking.
  const auto chain = [](const Column& c) { return c.chained + c.curves + c.lines; };
  const auto run = [](const Column& c) { return c.load + c.chained + c.curves + c.lines + c.vp + c.png; };
  Row("default run (sum of the stages above)", Ms(run(b)), Ms(run(m)), "< 1 s (12 MP)", Verdict(run(m), 1.0, true));
#ifdef KX_BENCH_OPENCV
  Row("OpenCV Canny 50/150 (1 thread)", Ms(b.canny), Ms(m.canny));
  Row("OpenCV FastLineDetector (1 thread)", Ms(b.fld), Ms(m.fld));
  Row("OpenCV LSD (1 thread)", Ms(b.lsd), Ms(m.lsd));
  const auto both = [](double x, double y, double goal, bool strict) {
    const bool nan = std::isnan(x) || std::isnan(y);
    if (nan) return std::string("-");
    const bool ok = strict ? (x < goal && y < goal) : (x <= goal && y <= goal);
    return std::string(ok ? "met" : "NOT met");
  };
  Row("steerable edgels / Canny", Ratio(b.steerable, b.canny), Ratio(m.steerable, m.canny), "<= 3x",
      both(b.steerable / b.canny, m.steerable / m.canny, 3.0, false));
  Row("DoG edgels / Canny", Ratio(b.dog, b.canny), Ratio(m.dog, m.canny), "<= 1.5x",
      both(b.dog / b.canny, m.dog / m.canny, 1.5, false));
  Row("edgels+curves+lines / FastLineDetector", Ratio(chain(b), b.fld), Ratio(chain(m), m.fld), "< 1x",
      both(chain(b) / b.fld, chain(m) / m.fld, 1.0, true));
  Row("edgels+curves+lines / LSD", Ratio(chain(b), b.lsd), Ratio(chain(m), m.lsd), "(for reference)");
  Row("vanishing points / FastLineDetector", Ratio(b.vp, b.fld), Ratio(m.vp, m.fld), "<= 1x (12 MP)",
      Verdict(m.vp / m.fld, 1.0, false));
#else
  Row("OpenCV peers", "not built", "not built", "(install libopencv-dev)");
#endif
  char vp640[64];
  std::snprintf(vp640, sizeof vp640, "%s (%dx%d)", Ms(board.vp).c_str(), board.width, board.height);
  Row("vanishing points on board.jpg", vp640, "", "<= 10 ms (640x480)", Verdict(board.vp, 0.010, false));
  std::printf("\nbuilding.jpg: %zu edgels, %zu segments; mosaic: %zu edgels, %zu segments\n", b.edgels, b.segments,
              m.edgels, m.segments);
  return 0;
}
