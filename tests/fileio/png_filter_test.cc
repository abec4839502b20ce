#include "fileio/png_filter_rows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "hwy/targets.h"

namespace kx {
namespace {

// Two blue-first pixels by hand: red first, each sample less the one to its left.
TEST(PngSubRow, ScalarRuleByHand) {
  const uint8_t bgr[6] = {10, 20, 30, 5, 25, 200};
  uint8_t out[6];
  PngSubRowScalar(bgr, 2, 3, out);
  const uint8_t want[6] = {30, 20, 10, 170, 5, 251};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], want[i]) << i;
  const uint8_t bgra[8] = {1, 2, 3, 4, 0, 0, 0, 0};
  uint8_t out4[8];
  PngSubRowScalar(bgra, 2, 4, out4);
  const uint8_t want4[8] = {3, 2, 1, 4, 253, 254, 255, 252};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out4[i], want4[i]) << i;
}

// Every target gives the scalar rule's bytes, at every width around the vector lengths, and
// writes nothing past the row.
TEST(PngSubRow, EveryTargetMatchesTheScalarRule) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> byte(0, 255);
  for (const size_t pixelBytes : {size_t{3}, size_t{4}}) {
    for (size_t width = 0; width <= 200; width += width < 80 ? 1 : 37) {
      std::vector<uint8_t> src(width * pixelBytes + 1);
      for (uint8_t& b : src) b = static_cast<uint8_t>(byte(rng));
      std::vector<uint8_t> want(width * pixelBytes + 8, 0xAB);
      PngSubRowScalar(src.data(), width, pixelBytes, want.data());
      for (const int64_t target : hwy::SupportedAndGeneratedTargets()) {
        hwy::SetSupportedTargetsForTest(target);
        std::vector<uint8_t> got(want.size(), 0xAB);
        PngSubRowVector(src.data(), width, pixelBytes, got.data());
        EXPECT_EQ(got, want) << hwy::TargetName(target) << " width " << width << " bytes " << pixelBytes;
      }
      hwy::SetSupportedTargetsForTest(0);
    }
  }
}

}  // namespace
}  // namespace kx
