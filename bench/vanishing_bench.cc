// Time of the vanishing-point stage per image, on examples/data/building.jpg (868 x 600) and on
// the same photograph resampled to 4000 x 3000 (bilinear). The segments come from the program's
// default named-form chain (steerable edgels, curves without breaking, segments of at least 2
// pixels) and are computed once; each iteration runs DetectVanishingPoints from a fresh generator,
// i.e. as for the first image of a run. Counters: segments, samples-worth of segment tests.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/image.h"
#include "core/random.h"
#include "features/edges/linesegments.h"
#include "features/edges/linking.h"
#include "features/edges/steerable.h"
#include "features/geometry/vanishing.h"
#include "fileio/imagefile.h"
#include "imageproc/border.h"
#include "imageproc/warp.h"


namespace kx {
namespace {

struct Scene {
  int32_t width = 0, height = 0;
  std::vector<LineSegment> segments;
  bool ok = false;
};

// The photograph at the requested width (0: as stored), with its segments.
const Scene& SceneAt(int32_t width) {
  static std::map<int32_t, Scene> scenes;
  auto [it, added] = scenes.try_emplace(width);
  Scene& scene = it->second;
  if (!added) return scene;
  CRGBByteImg photo;
  const std::string path = std::string(KX_SOURCE_DIR) + "/examples/data/building.jpg";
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
    state.SkipWithError("building.jpg could not be prepared");
    return;
  }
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
  state.SetLabel(std::to_string(scene.width) + "x" + std::to_string(scene.height));
  state.counters["segments"] = static_cast<double>(scene.segments.size());
  state.counters["points"] = found;
}
BENCHMARK(BM_VanishingPoints)->Arg(0)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kx
