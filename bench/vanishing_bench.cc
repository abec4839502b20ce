// Time of the vanishing-point stage per image, on examples/data/building.jpg (868 x 600), on the
// same photograph resampled to 640 x 480 (bilinear) and on bench/data/mosaic-12mp.jpg (4000 x
// 3000), with the batched scorer and with the exhaustive reference. The segments come from the
// program's default named-form chain (steerable edgels, curves without breaking, segments of at
// least 2 pixels) and are computed once; each iteration runs DetectVanishingPoints from a fresh
// generator, i.e. as for the first image of a run. Counters: segments, points found.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/image.h"
#include "core/parallel.h"
#include "core/random.h"
#include "features/edges/linesegments.h"
#include "features/edges/linking.h"
#include "features/edges/steerable.h"
#include "features/geometry/vanishing.h"
#include "features/geometry/vanishing_search.h"
#include "fileio/imagefile.h"
#include "imageproc/border.h"
#include "imageproc/warp.h"

#ifdef KX_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/ximgproc/fast_line_detector.hpp>
#endif

namespace kx {
namespace {

struct Scene {
  int32_t width = 0, height = 0;
  std::vector<LineSegment> segments;
  bool ok = false;
};

// Scenes: building.jpg as stored (0), building.jpg at 640 x 480 (640) and smaller (160, 320,
// 480: few segments, where the default scorer changes), the mosaic (1), board.jpg (2), the
// mosaic resized to 1000, 1200, 1600 and 2400 wide (sizes between the two photographs).
bool FromMosaic(int32_t which) { return which == 1 || which >= 1000; }
std::string ScenePath(int32_t which) {
  return std::string(KX_SOURCE_DIR) + (FromMosaic(which) ? "/bench/data/mosaic-12mp.jpg"
                                       : which == 2      ? "/examples/data/board.jpg"
                                                         : "/examples/data/building.jpg");
}

const Scene& SceneAt(int32_t which) {
  static std::map<int32_t, Scene> scenes;
  auto [it, added] = scenes.try_emplace(which);
  Scene& scene = it->second;
  if (!added) return scene;
  CRGBByteImg photo;
  const std::string path = ScenePath(which);
  const int32_t width = which == 1 || which == 2 ? 0 : which;
  if (Failed(LoadImage(std::wstring(path.begin(), path.end()), photo))) return scene;
  CRGBByteImg img;
  if (width == 0) {
    if (Failed(photo.Share(img))) return scene;
  } else {
    const int32_t height = width * 3 / 4;
    const float sx = static_cast<float>(photo.Width()) / static_cast<float>(width);
    const float sy = static_cast<float>(photo.Height()) / static_cast<float>(height);
    if (Failed(ResizeScaleTranslate(img, {0, 0, width, height}, photo, sx, 0.0f, sy, 0.0f, InterpBilinear,
                                    BorderExtend(ExtendReplicate)))) {
      return scene;
    }
  }
  LinkingParams linking;
  linking.minLineSegmentLength = 2;  // the named form's default
  std::vector<Edgel> edgels;
  std::vector<Curve> curves;
  if (Failed(DetectEdgelsSteerable(edgels, img, EdgelParams{})) ||
      Failed(LinkEdgels(curves, edgels, img.Width(), img.Height(), false, linking)) ||
      Failed(FitLineSegments(scene.segments, edgels, curves, linking))) {
    return scene;
  }
  scene.width = img.Width();
  scene.height = img.Height();
  scene.ok = true;
  return scene;
}

void BM_VanishingPoints(benchmark::State& state) {
  const Scene& scene = SceneAt(static_cast<int32_t>(state.range(0)));
  if (!scene.ok) {
    state.SkipWithError("the photograph could not be prepared");
    return;
  }
  static const VPScorer kScorers[] = {VPScorer::Batched, VPScorer::Exhaustive, VPScorer::Indexed};
  static const char* const kNames[] = {" batched", " exhaustive", " indexed"};
  const VPScorer scorer = kScorers[state.range(1)];
  const VPScorer previous = GetVPScorer();
  SetVPScorer(scorer);
  SetParallelThreads(static_cast<int32_t>(state.range(2)));
  VPParams params;
  InitCameraParams(params, scene.width, scene.height);
  std::vector<VanishingPoint> points;
  int found = 0;
  for (auto _ : state) {
    CRandom random;
    if (Failed(DetectVanishingPoints(points, scene.segments, params, random))) {
      state.SkipWithError("DetectVanishingPoints failed");
      return;
    }
    found = 0;
    for (const VanishingPoint& vp : points) found += vp.score > 0.0f;
  }
  SetVPScorer(previous);
  SetParallelThreads(1);
  state.SetLabel(std::to_string(scene.width) + "x" + std::to_string(scene.height) + kNames[state.range(1)]);
  state.counters["segments"] = static_cast<double>(scene.segments.size());
  state.counters["points"] = found;
}
// Scorer: 0 batched, 1 exhaustive, 2 indexed (the default picks 2 from VPIndexedFrom() segments
// on, 0 below: 15,000 with AVX-512, 5,000 with narrower vectors); threads of ParallelFor. The
// mosaic at 1000 and 1200 wide gives 6,500 and 8,900 segments, around the narrower crossing.
// The exhaustive scorer on the mosaic takes tens of seconds a run: one iteration.
BENCHMARK(BM_VanishingPoints)
    ->ArgNames({"scene", "scorer", "threads"})
    ->ArgsProduct({{0, 640, 2}, {0, 1, 2}, {1}})
    ->ArgsProduct({{160, 320, 480, 1000, 1200, 1600, 2400}, {0, 2}, {1}})
    ->Args({0, 0, 2})
    ->Args({2, 0, 2})
    ->Args({1, 0, 1})
    ->Args({1, 2, 1})
    ->Args({1, 0, 2})
    ->Args({1, 2, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_VanishingPoints)
    ->ArgNames({"scene", "scorer", "threads"})
    ->Args({1, 1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

#ifdef KX_BENCH_OPENCV
// The outside yardstick of the stage: OpenCV's FastLineDetector on the same photograph (one
// thread), scaled like the scene.
void BM_FastLineDetector(benchmark::State& state) {
  const int32_t which = static_cast<int32_t>(state.range(0));
  cv::setNumThreads(1);
  cv::Mat colour = cv::imread(ScenePath(which), cv::IMREAD_COLOR), grey;
  if (colour.empty()) {
    state.SkipWithError("the photograph could not be read");
    return;
  }
  if (which == 640) cv::resize(colour, colour, cv::Size(640, 480), 0, 0, cv::INTER_LINEAR);
  cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
  const cv::Ptr<cv::ximgproc::FastLineDetector> fld = cv::ximgproc::createFastLineDetector();
  std::vector<cv::Vec4f> lines;
  for (auto _ : state) fld->detect(grey, lines);
  state.counters["segments"] = static_cast<double>(lines.size());
}
BENCHMARK(BM_FastLineDetector)->ArgName("scene")->Arg(0)->Arg(640)->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
}  // namespace kx
