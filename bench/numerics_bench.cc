// Timings of the linear algebra at the sizes the feature stages use: n x 3 SVDs of line sets
// (vanishing points), 3 x 3 eigen decompositions (conic fit), 6 x 6 Schur forms and the small
// inverses and products of the camera algebra.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "numerics/decomp.h"
#include "numerics/fixed_matrix.h"
#include "numerics/matrix.h"

namespace kx {
namespace {

// Entries are uniform in [-1, 1): the top 53 bits of a 64-bit draw times 2^-53 lie in [0, 1), e.g.
// an all-zero draw gives -1.0; a fixed seed per benchmark keeps every run on the same matrix.
CMtx<double> RandomMatrix(int rows, int cols, uint64_t seed) {
  std::mt19937_64 eng(seed);
  CMtx<double> m(rows, cols);
  for (int i = 0; i < rows * cols; ++i) {
    m.Data()[i] = -1.0 + 2.0 * static_cast<double>(eng() >> 11) * 0x1.0p-53;
  }
  return m;
}

void BM_SvdLineSet(benchmark::State& state) {
  // An n x 3 matrix of n line rows, at 8, 64 and 512 rows.
  const CMtx<double> a = RandomMatrix(static_cast<int>(state.range(0)), 3, 1);
  CSvdDecomp svd;
  for (auto _ : state) {
    // Both results go through DoNotOptimize, so neither the decomposition nor the singular-vector
    // extraction is dropped as unused.
    benchmark::DoNotOptimize(SvdDecompose(a, svd));
    benchmark::DoNotOptimize(SmallestSingularVector(svd));
  }
  // One item is one decomposition, so items_per_second reads as decompositions per second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SvdLineSet)->Arg(8)->Arg(64)->Arg(512);

void BM_SvdSquare(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const CMtx<double> a = RandomMatrix(n, n, 2);
  CSvdDecomp svd;
  for (auto _ : state) benchmark::DoNotOptimize(SvdDecompose(a, svd));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SvdSquare)->Arg(3)->Arg(6)->Arg(8);

void BM_Eigen(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const CMtx<double> a = RandomMatrix(n, n, 3);
  CEigenDecomp eig;
  for (auto _ : state) benchmark::DoNotOptimize(EigenDecompose(a, eig));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Eigen)->Arg(3)->Arg(6);

void BM_Schur(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const CMtx<double> a = RandomMatrix(n, n, 4);
  CSchurDecomp schur;
  for (auto _ : state) benchmark::DoNotOptimize(SchurDecompose(a, schur));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Schur)->Arg(3)->Arg(6);

void BM_InverseDynamic3(benchmark::State& state) {
  const CMtx<double> a = RandomMatrix(3, 3, 5);
  for (auto _ : state) benchmark::DoNotOptimize(Inverse(a));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InverseDynamic3);

void BM_InverseFixed33(benchmark::State& state) {
  CMtx33 a;
  // Takes the same seed-5 matrix as BM_InverseDynamic3, so the dynamic and fixed inverses time
  // identical values.
  a = RandomMatrix(3, 3, 5);
  for (auto _ : state) {
    // Passing a through DoNotOptimize on each iteration makes its value opaque, so the compiler
    // cannot compute the inverse once and reuse it.
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(Inverse(a));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InverseFixed33);

void BM_ProductDynamic3(benchmark::State& state) {
  const CMtx<double> a = RandomMatrix(3, 3, 6), b = RandomMatrix(3, 3, 7);
  for (auto _ : state) benchmark::DoNotOptimize(a * b);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProductDynamic3);

void BM_ProductFixed33(benchmark::State& state) {
  CMtx33 a, b;
  // Seeds 6 and 7 match BM_ProductDynamic3, so both products multiply the same pair.
  a = RandomMatrix(3, 3, 6);
  b = RandomMatrix(3, 3, 7);
  for (auto _ : state) {
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(a * b);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProductFixed33);

}  // namespace
}  // namespace kx
