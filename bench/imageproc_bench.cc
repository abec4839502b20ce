// Separable filtering, pyramids and warps: scalar and vector kernels of the library, and OpenCV
// on the same images as an outside baseline when it is installed (single-threaded).
//
//   imageproc_bench --benchmark_filter=SepFilter9
//
// Items are destination pixels (items_per_second = pixels/s).
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <random>
#include <utility>

#include "core/image.h"
#include "core/simd.h"
#include "imageproc/pyramid.h"
#include "imageproc/separable.h"
#include "imageproc/warp.h"

#ifdef KX_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using namespace kx;

// Random images, made once per size and type.
const CImg& Image(int32_t w, int32_t h, ImgType type) {
  // Keyed by width, height and type; std::map never moves its nodes, so references handed out stay
  // valid as later sizes are added, and each image is filled only the first time it is asked for.
  static std::map<std::tuple<int32_t, int32_t, ImgType>, CImg> cache;
  CImg& img = cache[{w, h, type}];
  if (!img.HasPixels()) {
    img.Create(w, h, type);
    // Seed 1 for every entry, so a given size and type get the same pixels in every benchmark and
    // run.
    std::mt19937 rng(1);
    for (int32_t y = 0; y < h; ++y) {
      uint8_t* row = img.RowPtr(y);
      if (TypeElem(type) == ElemF32) {
        float* f = reinterpret_cast<float*>(row);
        // Floats take the low 10 bits of a draw over 1023, so they lie in [0, 1] in steps of
        // 1/1023, e.g. 1023 gives 1.0.
        for (int32_t x = 0; x < w * static_cast<int32_t>(img.Bands()); ++x) f[x] = (rng() & 1023) / 1023.0f;
      } else {
        // Other element types get one random byte per element, width times bands of them per row.
        for (int32_t x = 0; x < w * static_cast<int32_t>(img.Bands()); ++x) row[x] = static_cast<uint8_t>(rng());
      }
    }
  }
  return img;
}

// Nine symmetric taps that sum to 1.0000, so flat regions keep their value; the same array feeds
// the library's kernel and OpenCV's.
const float kTaps9[9] = {0.0276f, 0.0663f, 0.1238f, 0.1802f, 0.2042f, 0.1802f, 0.1238f, 0.0663f, 0.0276f};

// A 10-degree rotation about the centre with a slight zoom (destination to source).
void WarpMatrix(int32_t w, int32_t h, float M[9]) {
  const double a = 10.0 * M_PI / 180.0, s = 1.1;
  const double c = std::cos(a) / s, n = std::sin(a) / s, cx = w / 2.0, cy = h / 2.0;
  // Row-major: source x = c(x - cx) - n(y - cy) + cx and source y = n(x - cx) + c(y - cy) + cy, so
  // the centre maps to itself; on 868 x 600 a point 110 px right of (434, 300) reads the source
  // about (98.5, 17.4) px off centre, magnifying the content by 1.1.
  const double m[9] = {c, -n, cx - c * cx + n * cy, n, c, cy - n * cx - c * cy, 0, 0, 1};
  for (int i = 0; i < 9; ++i) M[i] = static_cast<float>(m[i]);
}

void SepFilter9(benchmark::State& state) {
  const CImg& src = Image(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)), kTypeLumaF32);
  // Keeps the third argument's scalar or vector choice for the whole timed loop.
  ScopedVectorKernels vec(state.range(2) != 0);
  CKernel1D k;
  k.Create(9, 4, kTaps9);
  CImg dst;
  for (auto _ : state) {
    // Filters the whole source rectangle with the same kernel across and down, replicating edge
    // pixels past the border.
    if (Failed(SeparableFilter(dst, src.Rect(), src, k, k, BorderExtend(ExtendReplicate))))
      state.SkipWithError("failed");
    benchmark::DoNotOptimize(dst.Data());
  }
  // Items are destination pixels, here the full source size.
  state.SetItemsProcessed(state.iterations() * src.Width() * src.Height());
  state.SetLabel(state.range(2) ? "vector" : "scalar");
}
BENCHMARK(SepFilter9)
    ->Args({868, 600, 0})
    ->Args({868, 600, 1})
    ->Args({4000, 3000, 0})
    ->Args({4000, 3000, 1})
    ->Unit(benchmark::kMillisecond);

// Reduce twice through a pyramid, then expand twice back to full size.
void PyramidReduceExpand(benchmark::State& state) {
  const CImg& src = Image(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)), kTypeLumaF32);
  ScopedVectorKernels vec(state.range(2) != 0);
  CKernelSet1D expand;
  CKernel1D k0, k1;
  // Each expansion kernel's taps sum to 1 (0.125 + 0.75 + 0.125, 0.5 + 0.5), so a constant image
  // stays constant through both expansions.
  const float c0[3] = {0.125f, 0.75f, 0.125f}, c1[2] = {0.5f, 0.5f};
  k0.Create(3, 1, c0);
  k1.Create(2, 0, c1);
  expand.Resize(2);
  expand.SetKernel(0, k0, -1);
  expand.SetKernel(1, k1, 0);
  CImg mid, full;
  for (auto _ : state) {
    // The pyramid is built inside the timed loop, so its allocation and reductions count in every
    // iteration.
    CCompositePyramid<CLumaFloatImg> pyr;
    pyr.Create(src);
    const CImg& l1 = pyr.GetLevel(1);
    const CImg& l2 = pyr.GetLevel(2);
    // Level 2 is expanded over level 1's rectangle, then mid over the source's, so full ends at
    // the source's size.
    SeparableFilterSet(mid, l1.Rect(), l2, expand, expand, BorderExtend(ExtendReplicate));
    SeparableFilterSet(full, src.Rect(), mid, expand, expand, BorderExtend(ExtendReplicate));
    benchmark::DoNotOptimize(full.Data());
  }
  // Items count full-size pixels, although the work spans every level.
  state.SetItemsProcessed(state.iterations() * src.Width() * src.Height());
  state.SetLabel(state.range(2) ? "vector" : "scalar");
}
BENCHMARK(PyramidReduceExpand)
    ->Args({868, 600, 0})
    ->Args({868, 600, 1})
    ->Args({4000, 3000, 0})
    ->Args({4000, 3000, 1})
    ->Unit(benchmark::kMillisecond);

void WarpBilinearRgb(benchmark::State& state) {
  const int32_t w = static_cast<int32_t>(state.range(0)), h = static_cast<int32_t>(state.range(1));
  const CImg& src = Image(w, h, kTypeRGBU8);
  ScopedVectorKernels vec(state.range(2) != 0);
  float M[9];
  WarpMatrix(w, h, M);
  CImg dst;
  for (auto _ : state) {
    // Bilinear samples of the source through M, with zero outside it; dst covers the source
    // rectangle.
    if (Failed(WarpImage(dst, src.Rect(), src, M, InterpBilinear, BorderExtend(ExtendZero))))
      state.SkipWithError("failed");
    benchmark::DoNotOptimize(dst.Data());
  }
  state.SetItemsProcessed(state.iterations() * w * h);
  state.SetLabel(state.range(2) ? "vector" : "scalar");
}
BENCHMARK(WarpBilinearRgb)
    ->Args({868, 600, 0})
    ->Args({868, 600, 1})
    ->Args({4000, 3000, 0})
    ->Args({4000, 3000, 1})
    ->Unit(benchmark::kMillisecond);

void WarpBilinearRgba(benchmark::State& state) {
  const int32_t w = static_cast<int32_t>(state.range(0)), h = static_cast<int32_t>(state.range(1));
  const CImg& src = Image(w, h, kTypeRGBAU8);
  ScopedVectorKernels vec(state.range(2) != 0);
  float M[9];
  WarpMatrix(w, h, M);
  CImg dst;
  for (auto _ : state) {
    if (Failed(WarpImage(dst, src.Rect(), src, M, InterpBilinear, BorderExtend(ExtendZero))))
      state.SkipWithError("failed");
    benchmark::DoNotOptimize(dst.Data());
  }
  state.SetItemsProcessed(state.iterations() * w * h);
  state.SetLabel(state.range(2) ? "vector" : "scalar");
}
// RGBA is timed at the small size only.
BENCHMARK(WarpBilinearRgba)->Args({868, 600, 0})->Args({868, 600, 1})->Unit(benchmark::kMillisecond);

#ifdef KX_BENCH_OPENCV

// OpenCV on the same pixels (wrapping the library's rows), one thread.
cv::Mat Wrap(const CImg& img, int cvType) {
  // The Mat points at the library's pixels with its row stride, so OpenCV reads the same bytes
  // without a copy or conversion.
  return cv::Mat(img.Height(), img.Width(), cvType, img.Data(), static_cast<size_t>(img.Stride()));
}

void OpenCV_SepFilter2D(benchmark::State& state) {
  // One OpenCV thread, matching the single thread of the library's kernels here.
  cv::setNumThreads(1);
  const CImg& src = Image(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)), kTypeLumaF32);
  const cv::Mat in = Wrap(src, CV_32FC1);
  const cv::Mat k(1, 9, CV_32F, const_cast<float*>(kTaps9));
  cv::Mat out;
  for (auto _ : state) {
    // Anchor (-1, -1) centres the nine taps, delta is 0 and the border is replicated, as in
    // SepFilter9.
    cv::sepFilter2D(in, out, CV_32F, k, k, cv::Point(-1, -1), 0.0, cv::BORDER_REPLICATE);
    benchmark::DoNotOptimize(out.data);
  }
  state.SetItemsProcessed(state.iterations() * src.Width() * src.Height());
}
BENCHMARK(OpenCV_SepFilter2D)->Args({868, 600})->Args({4000, 3000})->Unit(benchmark::kMillisecond);

void OpenCV_PyrDownUp(benchmark::State& state) {
  cv::setNumThreads(1);
  const CImg& src = Image(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)), kTypeLumaF32);
  const cv::Mat in = Wrap(src, CV_32FC1);
  cv::Mat l1, l2, mid, full;
  for (auto _ : state) {
    // Integer halving: 868 x 600 becomes 434 x 300, then 217 x 150 (4000 x 3000 gives 2000 x 1500,
    // then 1000 x 750); the pyrUp calls get these sizes back, so full ends at the input size.
    cv::pyrDown(in, l1, cv::Size(in.cols / 2, in.rows / 2), cv::BORDER_REPLICATE);
    cv::pyrDown(l1, l2, cv::Size(l1.cols / 2, l1.rows / 2), cv::BORDER_REPLICATE);
    cv::pyrUp(l2, mid, cv::Size(l1.cols, l1.rows), cv::BORDER_DEFAULT);
    cv::pyrUp(mid, full, cv::Size(in.cols, in.rows), cv::BORDER_DEFAULT);
    benchmark::DoNotOptimize(full.data);
  }
  state.SetItemsProcessed(state.iterations() * src.Width() * src.Height());
}
BENCHMARK(OpenCV_PyrDownUp)->Args({868, 600})->Args({4000, 3000})->Unit(benchmark::kMillisecond);

void OpenCV_WarpPerspectiveRgb(benchmark::State& state) {
  cv::setNumThreads(1);
  const int32_t w = static_cast<int32_t>(state.range(0)), h = static_cast<int32_t>(state.range(1));
  const CImg& src = Image(w, h, kTypeRGBU8);
  const cv::Mat in = Wrap(src, CV_8UC3);
  float M[9];
  WarpMatrix(w, h, M);
  const cv::Mat m(3, 3, CV_32F, M);
  cv::Mat out;
  for (auto _ : state) {
    // WARP_INVERSE_MAP makes OpenCV read M as destination to source, as WarpMatrix builds it;
    // BORDER_CONSTANT with its default value 0 matches ExtendZero.
    cv::warpPerspective(in, out, m, in.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT);
    benchmark::DoNotOptimize(out.data);
  }
  state.SetItemsProcessed(state.iterations() * w * h);
}
BENCHMARK(OpenCV_WarpPerspectiveRgb)->Args({868, 600})->Args({4000, 3000})->Unit(benchmark::kMillisecond);

#endif  // KX_BENCH_OPENCV

}  // namespace
