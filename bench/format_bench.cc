// Fixed-point text of the big tables: an edgel row ("%.2f\t%.2f\t%.4f\t%.4f\t%.2f\t%.2f\t%.2f")
// through snprintf against FormatFixed, on values in the ranges a photograph's edgels have.
//
//   format_bench
//
// items_per_second counts rows.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/format_fixed.h"

namespace kx {
namespace {

// One edgel row's seven values, in the column order both formatters print.
struct Row {
  float x, y, n_x, n_y, length, strength, theta;
};

// Uses seed 3 and a fixed count, so both benchmarks format the same 16,384 rows (1 << 14) and
// their items_per_second compare directly.
std::vector<Row> MakeRows() {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> coordinate(0.0f, 4000.0f), unit(-1.0f, 1.0f), angle(-180.0f, 180.0f),
      response(0.0f, 50000.0f), length(0.5f, 2.0f);
  std::vector<Row> rows(1 << 14);
  for (Row& r : rows)
    r = {coordinate(rng), coordinate(rng), unit(rng), unit(rng), length(rng), response(rng), angle(rng)};
  return rows;
}

void BM_EdgelRowsSnprintf(benchmark::State& state) {
  const std::vector<Row> rows = MakeRows();
  std::string text;
  for (auto _ : state) {
    text.clear();
    // 512 bytes is well above the widest row these ranges give, about 60 characters; n is the
    // length snprintf reports, appended without the terminator.
    char row[512];
    for (const Row& r : rows) {
      const int n = std::snprintf(row, sizeof(row), "%.2f\t%.2f\t%.4f\t%.4f\t%.2f\t%.2f\t%.2f\n", r.x, r.y, r.n_x,
                                  r.n_y, r.length, r.strength, r.theta);
      text.append(row, static_cast<size_t>(n));
    }
    benchmark::DoNotOptimize(text.data());
  }
  // One item per formatted row.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(rows.size()));
}
BENCHMARK(BM_EdgelRowsSnprintf);

void BM_EdgelRowsFormatFixed(benchmark::State& state) {
  const std::vector<Row> rows = MakeRows();
  std::string text;
  for (auto _ : state) {
    text.clear();
    // Room for seven fields of at most kFixedTextCapacity characters, each followed by one
    // separator.
    char row[7 * (kFixedTextCapacity + 1)];
    for (const Row& r : rows) {
      const double values[] = {r.x, r.y, r.n_x, r.n_y, r.length, r.strength, r.theta};
      // Decimals per column, matching the snprintf format field by field.
      static constexpr int kDecimals[] = {2, 2, 4, 4, 2, 2, 2};
      size_t n = 0;
      for (int i = 0; i < 7; ++i) {
        // The returned count moves n to the end of the field just written, where the separator
        // goes.
        n += FormatFixed(row + n, values[i], kDecimals[i]);
        // A tab after the first six fields and a newline after the seventh, as the snprintf format
        // ends each row.
        row[n++] = i < 6 ? '\t' : '\n';
      }
      text.append(row, n);
    }
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(rows.size()));
}
BENCHMARK(BM_EdgelRowsFormatFixed);

}  // namespace
}  // namespace kx
