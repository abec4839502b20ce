// Edgels, curves and line segments on real photographs: examples/data/building.jpg (868 x 600)
// and the 12-megapixel mosaic (bench/data/mosaic-12mp.jpg, else the shared samples folder next
// to the project), with OpenCV's Canny (thresholds 50/150) and FastLineDetector on the same
// pixels as peers when OpenCV is installed, one thread. Compare CPU times of one run:
//
//   edges_bench --benchmark_filter=Mosaic
//
// Items are image pixels (items_per_second = pixels/s); counters give what each stage found.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/heap.h"
#include "core/image.h"
#include "core/parallel.h"
#include "core/simd.h"
#include "features/edges/dog.h"
#include "features/edges/linesegments.h"
#include "features/edges/linking.h"
#include "features/edges/steerable.h"
#include "fileio/imagefile.h"

#ifdef KX_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/ximgproc/fast_line_detector.hpp>
#endif

namespace kx {
namespace {

enum Photo { kBuilding = 0, kMosaic = 1 };

// The program's heap settings, before the benchmark main allocates: with glibc's defaults each
// iteration's large buffers are fresh pages again, a tenth of the time in the kernel, which no
// run of the program pays.
const bool kHeapKept = (KeepFreedMemoryInHeap(), true);

const CRGBByteImg& PhotoImage(int64_t which) {
  static CRGBByteImg photos[2];
  static bool tried[2] = {false, false};
  CRGBByteImg& img = photos[which];
  if (tried[which]) return img;
  tried[which] = true;
  const std::string root(KX_SOURCE_DIR);
  const std::vector<std::string> paths =
      which == kBuilding ? std::vector<std::string>{root + "/examples/data/building.jpg"}
                         : std::vector<std::string>{root + "/bench/data/mosaic-12mp.jpg",
                                                    root + "/../shared/samples/large/mosaic-12mp.jpg"};
  for (const std::string& p : paths) {
    if (Succeeded(LoadImage(std::wstring(p.begin(), p.end()), img))) break;
  }
  return img;
}

// The named form's defaults: steerable edgels, curves without breaking, segments of 2 px or more.
LinkingParams NamedFormLinking() {
  LinkingParams p;
  p.minLineSegmentLength = 2;
  return p;
}

void SetPixels(benchmark::State& state, const CImg& img) {
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(img.Width()) * img.Height());
}

void SteerableEdgels(benchmark::State& state) {
  const CRGBByteImg& img = PhotoImage(state.range(0));
  if (!img.HasPixels()) return state.SkipWithError("photograph not found");
  ScopedVectorKernels vec(state.range(1) != 0);
  std::vector<Edgel> edgels;
  for (auto _ : state) {
    if (Failed(DetectEdgelsSteerable(edgels, img, EdgelParams{}))) return state.SkipWithError("failed");
  }
  state.counters["edgels"] = static_cast<double>(edgels.size());
  SetPixels(state, img);
  state.SetLabel(state.range(1) ? "vector" : "scalar");
}

void DoGEdgels(benchmark::State& state) {
  const CRGBByteImg& img = PhotoImage(state.range(0));
  if (!img.HasPixels()) return state.SkipWithError("photograph not found");
  std::vector<Edgel> edgels;
  for (auto _ : state) {
    if (Failed(DetectEdgelsDoG(edgels, img, EdgelParams{}))) return state.SkipWithError("failed");
  }
  state.counters["edgels"] = static_cast<double>(edgels.size());
  SetPixels(state, img);
}

// Either detector on the mosaic with its row bands split over 1, 2, ... threads (the program's
// -threads): wall time, since the work is spread over cores.
void EdgelsOnThreads(benchmark::State& state) {
  const CRGBByteImg& img = PhotoImage(kMosaic);
  if (!img.HasPixels()) return state.SkipWithError("photograph not found");
  SetParallelThreads(static_cast<int32_t>(state.range(1)));
  const auto detect = state.range(0) != 0 ? DetectEdgelsDoG : DetectEdgelsSteerable;
  std::vector<Edgel> edgels;
  for (auto _ : state) {
    if (Failed(detect(edgels, img, EdgelParams{}))) return state.SkipWithError("failed");
  }
  SetParallelThreads(1);
  state.counters["edgels"] = static_cast<double>(edgels.size());
  SetPixels(state, img);
  state.SetLabel(state.range(0) != 0 ? "DoG" : "steerable");
}

// Curves and segments from the steerable edgels (found once; linking rewrites directions, so
// each iteration starts from a copy, made outside the timing).
void CurvesAndLines(benchmark::State& state) {
  const CRGBByteImg& img = PhotoImage(state.range(0));
  if (!img.HasPixels()) return state.SkipWithError("photograph not found");
  std::vector<Edgel> found, edgels;
  if (Failed(DetectEdgelsSteerable(found, img, EdgelParams{}))) return state.SkipWithError("failed");
  const LinkingParams linking = NamedFormLinking();
  CEdgelLinker linker;
  std::vector<Curve> curves;
  std::vector<LineSegment> segments;
  for (auto _ : state) {
    state.PauseTiming();
    edgels = found;
    state.ResumeTiming();
    if (Failed(linker.LinkEdgels(curves, edgels, img.Width(), img.Height(), false, linking)) ||
        Failed(FitLineSegments(segments, edgels, curves, linking))) {
      return state.SkipWithError("failed");
    }
  }
  state.counters["curves"] = static_cast<double>(curves.size());
  state.counters["segments"] = static_cast<double>(segments.size());
  SetPixels(state, img);
}

// Segments alone, from curves linked once (the edgels as linking leaves them).
void Lines(benchmark::State& state) {
  const CRGBByteImg& img = PhotoImage(state.range(0));
  if (!img.HasPixels()) return state.SkipWithError("photograph not found");
  std::vector<Edgel> edgels;
  std::vector<Curve> curves;
  std::vector<LineSegment> segments;
  const LinkingParams linking = NamedFormLinking();
  if (Failed(DetectEdgelsSteerable(edgels, img, EdgelParams{})) ||
      Failed(LinkEdgels(curves, edgels, img.Width(), img.Height(), false, linking))) {
    return state.SkipWithError("failed");
  }
  for (auto _ : state) {
    if (Failed(FitLineSegments(segments, edgels, curves, linking))) return state.SkipWithError("failed");
  }
  state.counters["segments"] = static_cast<double>(segments.size());
  SetPixels(state, img);
}

// Photograph to segments, as the program runs it for each image.
void EdgelsCurvesLines(benchmark::State& state) {
  const CRGBByteImg& img = PhotoImage(state.range(0));
  if (!img.HasPixels()) return state.SkipWithError("photograph not found");
  const LinkingParams linking = NamedFormLinking();
  std::vector<Edgel> edgels;
  std::vector<Curve> curves;
  std::vector<LineSegment> segments;
  for (auto _ : state) {
    // Linking sets every edgel's angle again: the detector leaves them, as in the program.
    if (Failed(DetectEdgelsSteerableForLinking(edgels, img, EdgelParams{})) ||
        Failed(LinkEdgels(curves, edgels, img.Width(), img.Height(), false, linking)) ||
        Failed(FitLineSegments(segments, edgels, curves, linking))) {
      return state.SkipWithError("failed");
    }
  }
  state.counters["segments"] = static_cast<double>(segments.size());
  SetPixels(state, img);
}

void PhotoArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"mosaic"})->Arg(kBuilding)->Arg(kMosaic)->Unit(benchmark::kMillisecond);
}

BENCHMARK(SteerableEdgels)
    ->ArgNames({"mosaic", "vector"})
    ->Args({kBuilding, 0})
    ->Args({kBuilding, 1})
    ->Args({kMosaic, 0})
    ->Args({kMosaic, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(DoGEdgels)->Apply(PhotoArgs);
BENCHMARK(EdgelsOnThreads)
    ->ArgNames({"dog", "threads"})
    ->ArgsProduct({{0, 1}, {1, 2}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(CurvesAndLines)->Apply(PhotoArgs);
BENCHMARK(Lines)->Apply(PhotoArgs);
BENCHMARK(EdgelsCurvesLines)->Apply(PhotoArgs);

#ifdef KX_BENCH_OPENCV
// The photograph as OpenCV's 8-bit grey, converted outside the timing.
cv::Mat Grey(const CRGBByteImg& img) {
  cv::Mat bgr(img.Height(), img.Width(), CV_8UC3, const_cast<uint8_t*>(img.RowPtr(0)),
              static_cast<size_t>(img.Stride()));
  cv::Mat grey;
  cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
  return grey;
}

void OpenCV_Canny(benchmark::State& state) {
  cv::setNumThreads(1);
  const CRGBByteImg& img = PhotoImage(state.range(0));
  if (!img.HasPixels()) return state.SkipWithError("photograph not found");
  const cv::Mat grey = Grey(img);
  cv::Mat edges;
  for (auto _ : state) cv::Canny(grey, edges, 50, 150);
  state.counters["edge_pixels"] = cv::countNonZero(edges);
  SetPixels(state, img);
}

void OpenCV_FastLineDetector(benchmark::State& state) {
  cv::setNumThreads(1);
  const CRGBByteImg& img = PhotoImage(state.range(0));
  if (!img.HasPixels()) return state.SkipWithError("photograph not found");
  const cv::Mat grey = Grey(img);
  cv::Ptr<cv::ximgproc::FastLineDetector> fld = cv::ximgproc::createFastLineDetector();
  std::vector<cv::Vec4f> lines;
  for (auto _ : state) {
    lines.clear();
    fld->detect(grey, lines);
  }
  state.counters["segments"] = static_cast<double>(lines.size());
  SetPixels(state, img);
}

BENCHMARK(OpenCV_Canny)->Apply(PhotoArgs);
BENCHMARK(OpenCV_FastLineDetector)->Apply(PhotoArgs);
#endif

}  // namespace
}  // namespace kx
