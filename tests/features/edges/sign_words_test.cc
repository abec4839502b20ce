/*
 * Checks that the SIMD sign-bit packer matches the scalar one bit for bit. A fixed-seed row mixes
 * special floats with ordinary values. For each start and length, the scalar result is checked
 * against std::signbit, then every compiled target is forced in turn and its output compared with
 * it.
 */
#include "features/edges/sign_words.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "hwy/targets.h"

namespace kx {
namespace {

// Every compiled target packs the very bits of the scalar rule: signed zeros, NaNs of either
// sign, infinities, subnormals, for every length (a last word cut anywhere) and start.
TEST(SignWords, EveryTargetPacksTheSignBits) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> pick(0, 9);
  std::uniform_real_distribution<float> value(-3.0f, 3.0f);
  std::vector<float> row(300);
  for (float& v : row) {
    switch (pick(rng)) {
      case 0:
        v = 0.0f;
        break;
      case 1:
        v = -0.0f;
        break;
      case 2:
        v = std::numeric_limits<float>::quiet_NaN();
        break;
      case 3:
        v = -std::numeric_limits<float>::quiet_NaN();
        break;
      case 4:
        v = -std::numeric_limits<float>::infinity();
        break;
      case 5:
        v = -std::numeric_limits<float>::denorm_min();
        break;
      default:
        v = value(rng);
    }
  }
  for (size_t start = 0; start < 3; ++start) {
    // Every length up to 139 is tried, then steps of 37, so cuts at and around word boundaries are
    // covered without testing all 300 lengths.
    for (size_t n = 0; n + start <= row.size(); n += n < 140 ? 1 : 37) {
      const size_t words = (n + 63) / 64;
      // The spare word, seeded with 7, shows any write past the needed words.
      std::vector<uint64_t> want(words + 1, 7), got(words + 1, 7);
      ScalarSignWords(row.data() + start, n, want.data());
      for (size_t j = 0; j < n; ++j) {
        ASSERT_EQ((want[j / 64] >> (j % 64)) & 1, std::signbit(row[start + j]) ? 1u : 0u) << n << " " << j;
      }
      if (n % 64 != 0) {
        // Bits above n in a partial last word must be zero.
        EXPECT_EQ(want[words - 1] >> (n % 64), 0u) << n;
      }
      EXPECT_EQ(want[words], 7u);  // nothing written past the words
      for (const int64_t target : hwy::SupportedAndGeneratedTargets()) {
        hwy::SetSupportedTargetsForTest(target);
        std::fill(got.begin(), got.end(), 7);
        VectorSignWords(row.data() + start, n, got.data());
        ASSERT_EQ(got, want) << hwy::TargetName(target) << " n " << n << " start " << start;
      }
      // Target 0 lifts the override so later dispatch is normal.
      hwy::SetSupportedTargetsForTest(0);
    }
  }
}

}  // namespace
}  // namespace kx
