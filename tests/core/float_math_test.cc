#include "core/float_math.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace kx {
namespace {

// HypotF against the C library's hypotf, bit for bit: specials (zeros of either sign,
// subnormals, the largest float and sums that overflow, infinities against NaN), and many
// random pairs of directions and of any bits at all.
TEST(HypotF, MatchesTheLibrary) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const float big = std::numeric_limits<float>::max();
  const std::vector<float> special = {
      0.0f, -0.0f, 1e-45f, -1e-40f, 1.17549435e-38f, 1.0f, -0.6f, 0.8f, 3e19f, 1.8e19f, big, -big, inf, -inf, nan};
  const auto check = [](float x, float y) {
    ASSERT_EQ(std::bit_cast<uint32_t>(HypotF(x, y)), std::bit_cast<uint32_t>(std::hypot(x, y)))
        << "hypot(" << x << ", " << y << ")";
  };
  for (const float x : special) {
    for (const float y : special) check(x, y);
  }
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> turn(-3.2f, 3.2f), scale(-40.0f, 40.0f);
  for (int i = 0; i < 1000000; ++i) {
    const float r = std::exp(scale(rng)), a = turn(rng);
    check(r * std::cos(a), r * std::sin(a));
    check(std::bit_cast<float>(static_cast<uint32_t>(rng())), std::bit_cast<float>(static_cast<uint32_t>(rng())));
  }
}

}  // namespace
}  // namespace kx
