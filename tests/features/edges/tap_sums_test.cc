#include "features/edges/tap_sums.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "hwy/targets.h"

namespace kx {
namespace {

// A hand-worked case: the sum starts from +0, so an output whose every product is -0 is +0.
TEST(TapSums, AddsTheTapsInOrderFromPlusZero) {
  const float k[3] = {0.5f, -1.0f, 2.0f};
  std::vector<float> in = {2.0f, 1.0f, 0.25f, -0.0f, -0.0f, 0.0f};
  in.resize(in.size() + kTapSumsPad, 0.0f);
  float out[4];
  ScalarTapSums(in.data(), 4, k, 3, out);
  EXPECT_EQ(out[0], 0.5f * 2.0f - 1.0f + 0.5f);  // 1 - 1 + 0.5
  EXPECT_EQ(out[1], 0.5f - 0.25f + -0.0f);
  EXPECT_EQ(out[2], 0.125f + 0.0f + -0.0f);
  EXPECT_EQ(out[3], 0.0f);
  EXPECT_FALSE(std::signbit(out[3]));  // 0 + (-0) + (+0) + (-0)
}

// Every compiled target gives the scalar rule's bits, for every length (full and partial
// vectors), short and long kernels, at any start, with signed zeros, subnormals, infinities and
// NaNs among the inputs; nothing is written past the n outputs.
TEST(TapSums, EveryTargetGivesTheScalarBits) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> pick(0, 15);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  const auto draw = [&] {
    switch (pick(rng)) {
      case 0:
        return -0.0f;
      case 1:
        return 0.0f;
      case 2:
        return std::numeric_limits<float>::denorm_min();
      case 3:
        return pick(rng) == 0 ? std::numeric_limits<float>::infinity() : value(rng);
      case 4:
        return pick(rng) == 0 ? std::numeric_limits<float>::quiet_NaN() : value(rng);
      default:
        return value(rng);
    }
  };
  std::vector<float> in(200 + kTapSumsPad);
  for (float& v : in) v = draw();
  for (const size_t taps : {size_t{1}, size_t{3}, size_t{13}, size_t{31}}) {
    std::vector<float> k(taps);
    for (float& v : k) v = value(rng);
    for (size_t start = 0; start < 2; ++start) {
      for (size_t n = 0; n + taps - 1 + start + kTapSumsPad <= in.size(); n += n < 70 ? 1 : 29) {
        std::vector<float> want(n + 1, 7.0f), got(n + 1, 7.0f);
        ScalarTapSums(in.data() + start, n, k.data(), taps, want.data());
        for (const int64_t target : hwy::SupportedAndGeneratedTargets()) {
          hwy::SetSupportedTargetsForTest(target);
          std::fill(got.begin(), got.end(), 7.0f);
          VectorTapSums(in.data() + start, n, k.data(), taps, got.data());
          ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0)
              << hwy::TargetName(target) << " n " << n << " taps " << taps << " start " << start;
        }
        hwy::SetSupportedTargetsForTest(0);
      }
    }
  }
}

}  // namespace
}  // namespace kx
