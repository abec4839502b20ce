// Pixel-type conversion throughput, scalar rules against vector kernels, with a row-by-row
// memcpy of the same image as the memory-bound baseline.
//
//   convert_bench --benchmark_counters_tabular=true
//
// Sizes: 868 x 600 (a typical input photograph, cache-resident) and 4000 x 3000 (12 MP, memory
// bound). items_per_second counts pixels.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>

#include "core/convert.h"
#include "core/image.h"
#include "core/simd.h"

namespace kx {
namespace {

// Writes a seed-1 byte stream into the pixel bytes of each row, so every run converts identical
// data; bytes past width times pixel size in a row are left as they are.
void FillRandom(CImg& img) {
  std::mt19937 rng(1);
  // Pixel bytes per row, e.g. 868 RGB U8 pixels at 3 bytes give 2604.
  const size_t rowBytes = static_cast<size_t>(img.PixelSize()) * img.Width();
  for (int32_t y = 0; y < img.Height(); ++y) {
    uint8_t* row = img.RowPtr(y);
    for (size_t i = 0; i < rowBytes; ++i) row[i] = static_cast<uint8_t>(rng());
  }
}

// Draws floats from [-0.1, 1.1] with seed 2, so one value in six lies outside [0, 1] and the
// float-to-8-bit conversion also sees out-of-range input.
void FillFloats(CImg& img) {
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> unit(-0.1f, 1.1f);
  // Elements per row, written as floats below; this filler is only called for the float luma
  // source of BM_F32ToU8.
  const size_t n = static_cast<size_t>(img.Bands()) * img.Width();
  for (int32_t y = 0; y < img.Height(); ++y) {
    float* row = reinterpret_cast<float*>(img.RowPtr(y));
    for (size_t i = 0; i < n; ++i) row[i] = unit(rng);
  }
}

// Converts a srcType image of the benchmark's size into a dstType image, row by row.
void RunConversion(benchmark::State& state, ImgType srcType, ImgType dstType, bool vector, bool floatSource) {
  const int32_t w = static_cast<int32_t>(state.range(0));
  const int32_t h = static_cast<int32_t>(state.range(1));
  CImg src, dst;
  // If either allocation fails, the run is marked skipped and returns before the timed loop, so no
  // iteration touches an empty image.
  if (Failed(src.Create(w, h, srcType)) || Failed(dst.Create(w, h, dstType))) {
    state.SkipWithError("allocation failed");
    return;
  }
  // The F16 source goes through FillRandom, so its elements are arbitrary 16-bit patterns rather
  // than values from a chosen range.
  floatSource ? FillFloats(src) : FillRandom(src);
  // Held until the function returns, so every ConvertImage call in the timed loop runs under this
  // variant's scalar or vector choice.
  ScopedVectorKernels mode(vector);
  for (auto _ : state) {
    // A failed conversion ends the benchmark at once, before items and bytes are set.
    if (Failed(ConvertImage(dst, src))) {
      state.SkipWithError("conversion failed");
      return;
    }
    // Together these stop the compiler from treating dst's writes as dead and dropping the
    // conversion.
    benchmark::DoNotOptimize(dst.Data());
    benchmark::ClobberMemory();
  }
  // Kept 64-bit for the products below: 4000 x 3000 is 12,000,000 pixels, and iterations times
  // bytes soon pass the int32 range.
  const int64_t pixels = static_cast<int64_t>(w) * h;
  state.SetItemsProcessed(state.iterations() * pixels);
  // Counts one read of the source and one write of the destination, e.g. RGB U8 to luma float is 3
  // + 4 = 7 bytes per pixel.
  state.SetBytesProcessed(state.iterations() * pixels * (TypePixelSize(srcType) + TypePixelSize(dstType)));
}

void BM_RgbU8ToLumaF32(benchmark::State& state, bool vector) {
  RunConversion(state, kTypeRGBU8, kTypeLumaF32, vector, false);
}
void BM_F32ToU8(benchmark::State& state, bool vector) { RunConversion(state, kTypeLumaF32, kTypeLumaU8, vector, true); }
void BM_F16ToF32(benchmark::State& state, bool vector) {
  RunConversion(state, MakeImgType(ElemF16, 1, PixLuma), kTypeLumaF32, vector, false);
}

// Row-by-row memcpy of an image with the given bytes per pixel.
void BM_Memcpy(benchmark::State& state) {
  const int32_t w = static_cast<int32_t>(state.range(0));
  const int32_t h = static_cast<int32_t>(state.range(1));
  const uint32_t bands = static_cast<uint32_t>(state.range(2));
  CImg src, dst;
  // A bands-band U8 type has bands bytes per pixel, so this image moves as many bytes per pixel as
  // the conversion it is compared with.
  const ImgType type = MakeImgType(ElemU8, bands);
  if (Failed(src.Create(w, h, type)) || Failed(dst.Create(w, h, type))) {
    state.SkipWithError("allocation failed");
    return;
  }
  FillRandom(src);
  // Copies only the pixel bytes of each row, not any padding between rows: the same span
  // FillRandom writes.
  const size_t rowBytes = static_cast<size_t>(bands) * w;
  for (auto _ : state) {
    for (int32_t y = 0; y < h; ++y) std::memcpy(dst.RowPtr(y), src.RowPtr(y), rowBytes);
    benchmark::DoNotOptimize(dst.Data());
    benchmark::ClobberMemory();
  }
  const int64_t pixels = static_cast<int64_t>(w) * h;
  state.SetItemsProcessed(state.iterations() * pixels);
  // Each pixel is read once and written once, e.g. 4 bands give 8 bytes, 96,000,000 per 4000 x
  // 3000 frame.
  state.SetBytesProcessed(state.iterations() * pixels * 2 * bands);
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Args({868, 600})->Args({4000, 3000})->Unit(benchmark::kMicrosecond);
}

// Each capture registers a named variant whose flag reaches RunConversion, so scalar and vector
// rows are listed side by side at both sizes.
BENCHMARK_CAPTURE(BM_RgbU8ToLumaF32, scalar, false)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_RgbU8ToLumaF32, vector, true)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_F32ToU8, scalar, false)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_F32ToU8, vector, true)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_F16ToF32, scalar, false)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_F16ToF32, vector, true)->Apply(Sizes);
// Baselines: 4 bytes per pixel (a float image), 3 (8-bit colour).
BENCHMARK(BM_Memcpy)
    ->Args({868, 600, 4})
    ->Args({4000, 3000, 4})
    ->Args({868, 600, 3})
    ->Args({4000, 3000, 3})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kx
