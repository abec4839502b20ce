#include "features/edges/edgel.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "core/simd.h"
#include "features/edges/edgel_theta.h"
#include "hwy/targets.h"

namespace kx {
namespace {

TEST(Edgel, FieldOrderIsFixed) {
  // Writing the 15 words in order must land in the named fields in order.
  float words[15];
  for (int i = 0; i < 15; ++i) words[i] = static_cast<float>(i + 1);
  Edgel e;
  std::memcpy(&e, words, sizeof(e));
  const float named[] = {e.x,   e.y,  e.n_x, e.n_y, e.theta, e.length,   e.strength,
                         e.phi, e.x1, e.y1,  e.x2,  e.y2,    e.curvature};
  const int slot[] = {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14};
  for (int i = 0; i < 13; ++i) EXPECT_EQ(named[i], words[slot[i]]) << "field " << i;
  uint32_t aux[2];
  std::memcpy(aux, &words[8], sizeof(aux));
  EXPECT_EQ(e.aux0, aux[0]);
  EXPECT_EQ(e.aux1, aux[1]);
}

TEST(Edgel, UpdateThetaWrapsToHalfOpenRange) {
  struct Case {
    float n_x, n_y, theta;
  };
  const Case cases[] = {
      {1, 0, 0.0f},         {0, 1, 90.0f}, {0, -1, -90.0f}, {-1, 0, -180.0f},  // +180 from atan2 wraps to -180
      {-1, -0.0f, -180.0f}, {1, 1, 45.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n_x << "," << c.n_y);
    Edgel e;
    e.n_x = c.n_x;
    e.n_y = c.n_y;
    UpdateTheta(e);
    EXPECT_NEAR(e.theta, c.theta, 1e-4f);
    EXPECT_GE(e.theta, -180.0f);
    EXPECT_LT(e.theta, 180.0f);
  }
}

// The angle as std::atan2 gives it, which the fast path must reproduce bit for bit.
float LibmTheta(float n_x, float n_y) {
  return static_cast<float>(std::atan2(static_cast<double>(n_y), static_cast<double>(n_x)) * kEdgelDegreesPerRadian);
}

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Every kind of direction an edgel can carry: unit tangents at random angles and next to the
// axes and diagonals (where the arctangent's reduction switches), coordinates of every size,
// exact zeros of both signs, subnormals, infinities and NaN; and directions whose angle in
// degrees sits near half-way between two floats.
std::vector<std::pair<float, float>> HardDirections(int randomEach) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> turn(-3.141592653589793, 3.141592653589793);
  std::uniform_int_distribution<int> exponent(-60, 60);
  std::uniform_int_distribution<uint32_t> bits;
  std::vector<std::pair<float, float>> dirs;
  for (int i = 0; i < randomEach; ++i) {
    const double a = turn(rng);
    dirs.emplace_back(static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)));
  }
  for (int i = 0; i < randomEach; ++i) {
    dirs.emplace_back(std::ldexp(turn(rng), exponent(rng)), std::ldexp(turn(rng), exponent(rng)));
  }
  for (int i = 0; i < randomEach; ++i) {  // any bit pattern at all
    float x, y;
    const uint32_t bx = bits(rng), by = bits(rng);
    std::memcpy(&x, &bx, 4);
    std::memcpy(&y, &by, 4);
    dirs.emplace_back(x, y);
  }
  for (const double centre : {0.0, 0.7853981633974483, 1.5707963267948966, 3.141592653589793}) {
    for (int i = -20000; i <= 20000; ++i) {
      const double a = centre + i * 1e-9;
      for (const double sign : {1.0, -1.0}) {
        dirs.emplace_back(static_cast<float>(sign * std::cos(a)), static_cast<float>(std::sin(a)));
      }
    }
  }
  const float special[] = {0.0f,
                           -0.0f,
                           1.0f,
                           -1.0f,
                           1e-38f,
                           -1e-45f,
                           3e38f,
                           std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN()};
  for (const float x : special) {
    for (const float y : special) dirs.emplace_back(x, y);
  }
  // Near ties: directions whose libm angle lies within a relative 1e-11 of half-way between
  // two floats.
  int ties = 0;
  for (int i = 0; ties < 2000 && i < 20000000; ++i) {
    const double a = turn(rng);
    const float x = static_cast<float>(std::cos(a)), y = static_cast<float>(std::sin(a));
    const double p = std::atan2(static_cast<double>(y), static_cast<double>(x)) * kEdgelDegreesPerRadian;
    const float f = static_cast<float>(p);
    if (static_cast<float>(p * (1.0 - 1e-11)) != f || static_cast<float>(p * (1.0 + 1e-11)) != f) {
      dirs.emplace_back(x, y);
      ++ties;
    }
  }
  EXPECT_GT(ties, 100);
  return dirs;
}

TEST(Edgel, ThetaEqualsTheLibmAngleBitForBit) {
  const std::vector<std::pair<float, float>> dirs = HardDirections(1000000);
  size_t differ = 0;
  for (const auto& [x, y] : dirs) {
    if (!SameBits(EdgelThetaDegrees(x, y), LibmTheta(x, y)) && ++differ <= 5) {
      ADD_FAILURE() << "direction (" << x << ", " << y << "): " << EdgelThetaDegrees(x, y) << " against "
                    << LibmTheta(x, y);
    }
  }
  EXPECT_EQ(differ, 0u) << "of " << dirs.size();
}

// The angles of a whole run set on every compiled target, and with the vector kernels off, as
// UpdateTheta sets them one at a time; runs of any length, so that tails are covered.
TEST(Edgel, UpdateThetasEqualsUpdateThetaOnEveryTarget) {
  const std::vector<std::pair<float, float>> dirs = HardDirections(100000);
  std::vector<Edgel> want(dirs.size());
  for (size_t i = 0; i < dirs.size(); ++i) {
    want[i].n_x = dirs[i].first;
    want[i].n_y = dirs[i].second;
    want[i].theta = -7.0f;
  }
  std::vector<Edgel> fresh = want;
  for (Edgel& e : want) UpdateTheta(e);
  const auto check = [&](const char* what) {
    std::vector<Edgel> got = fresh;
    size_t at = 0;
    for (size_t run = 0; at < got.size(); run = (run + 1) % 37) {
      const size_t n = std::min(run, got.size() - at);
      UpdateThetas(got.data() + at, n);
      at += n;
    }
    size_t differ = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      if (!SameBits(got[i].theta, want[i].theta) && ++differ <= 5) {
        ADD_FAILURE() << what << ": direction (" << got[i].n_x << ", " << got[i].n_y << ")";
      }
    }
    EXPECT_EQ(differ, 0u) << what;
  };
  for (const int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    check(hwy::TargetName(target));
  }
  hwy::SetSupportedTargetsForTest(0);
  ScopedVectorKernels scalar(false);
  check("scalar");
}

// The bound the fast path's margin rests on: the polynomial arctangent within a relative 1e-14
// of libm's (itself within an ulp of the exact value).
TEST(Edgel, NearArctangentIsWithinItsBound) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-30, 30);
  double worst = 0.0;
  for (int i = 0; i < 2000000; ++i) {
    const double x = std::ldexp(unit(rng), i % 2 ? 0 : exponent(rng));
    const double y = std::ldexp(unit(rng), i % 3 ? 0 : exponent(rng));
    if (x == 0.0 || y == 0.0) continue;
    const double want = std::atan2(y, x);
    worst = std::max(worst, std::fabs(edgel_detail::NearAtan2(y, x) - want) / std::fabs(want));
  }
  EXPECT_LT(worst, 1e-14);
}

TEST(Edgel, NormaliseDirectionKeepsMagnitudeInLength) {
  Edgel e;
  e.n_x = 3.0f;
  e.n_y = -4.0f;
  NormaliseDirection(e);
  EXPECT_FLOAT_EQ(e.length, 5.0f);
  EXPECT_FLOAT_EQ(e.n_x, 0.6f);
  EXPECT_FLOAT_EQ(e.n_y, -0.8f);
  Edgel z;
  NormaliseDirection(z);
  EXPECT_EQ(z.length, 0.0f);
  EXPECT_EQ(z.n_x, 1.0f);
  EXPECT_EQ(z.n_y, 0.0f);
}

}  // namespace
}  // namespace kx
