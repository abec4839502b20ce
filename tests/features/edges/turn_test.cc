// The linker's curvature without libm's arcsine and sine: within its bound, and bit for bit the
// curvature the libm turns give.
#include "features/edges/turn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace kx::turn_detail {
namespace {

// Sines of every kind: uniform, next to -1, 0 and 1 (where acos is steep and the half-angle
// forms cancel), the ends themselves, and pairs that are equal or one ulp apart.
std::vector<double> Sines(std::mt19937& rng, size_t count) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-52, -1);
  std::vector<double> s;
  for (size_t i = 0; i < count; ++i) {
    switch (i % 6) {
      case 0:
      case 1:
        s.push_back(unit(rng));
        break;
      case 2:
        s.push_back(1.0 - std::ldexp(std::fabs(unit(rng)), exponent(rng)));
        break;
      case 3:
        s.push_back(-1.0 + std::ldexp(std::fabs(unit(rng)), exponent(rng)));
        break;
      case 4:
        s.push_back(std::ldexp(unit(rng), exponent(rng)));
        break;
      default:
        s.push_back(i % 12 == 5 ? 1.0 : -1.0);
    }
  }
  return s;
}

TEST(Turn, NearTurnIsWithinItsBound) {
  std::mt19937 rng(3);
  const std::vector<double> a = Sines(rng, 600000), b = Sines(rng, 600000);
  double worst = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    for (const double bi : {b[i], a[i], std::nextafter(a[i], 2.0)}) {
      if (bi > 1.0) continue;
      worst = std::max(worst, std::fabs(TurnNear(a[i], bi) - TurnLibm(a[i], bi)));
    }
  }
  // A quarter of the bound the rounding decisions rest on.
  EXPECT_LT(worst, kTurnError / 4);
}

// The curvatures as the libm turns give them, the reference.
std::vector<float> LibmCurvatures(const std::vector<double>& a, const std::vector<double>& b,
                                  const std::vector<uint8_t>& moved) {
  const size_t steps = a.size();
  std::vector<float> out(steps + 1);
  double kPrev = 0.0;
  for (size_t i = 0; i < steps; ++i) {
    const double k = moved[i] ? TurnLibm(a[i], b[i]) : 0.0;
    out[i] = static_cast<float>(i == 0 ? k : 0.5 * (kPrev + k));
    kPrev = k;
  }
  out[steps] = static_cast<float>(kPrev);
  return out;
}

// Curves of every length from one step on, with steps that did not move, equal sines, sines
// near the ends and near each other (turns near zero, whose floats are finely spaced), and NaN.
TEST(Turn, CurvaturesEqualTheLibmOnesBitForBit) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const std::vector<double> pool = Sines(rng, 300000);
  std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
  size_t values = 0, differ = 0;
  for (int curve = 0; curve < 60000; ++curve) {
    const size_t steps = 1 + static_cast<size_t>(curve % 23);
    std::vector<double> a(steps), b(steps);
    std::vector<uint8_t> moved(steps);
    for (size_t i = 0; i < steps; ++i) {
      a[i] = pool[pick(rng)];
      const int kind = static_cast<int>((curve + i) % 5);
      b[i] = kind == 0   ? a[i]
             : kind == 1 ? std::clamp(a[i] + 1e-9 * unit(rng), -1.0, 1.0)
             : kind == 2 ? std::clamp(a[i] + 1e-4 * unit(rng), -1.0, 1.0)
                         : pool[pick(rng)];
      moved[i] = (curve + i) % 17 != 3;
      if (curve % 5000 == 7 && i == 0) a[i] = NAN;
    }
    const std::vector<float> want = LibmCurvatures(a, b, moved);
    std::vector<float> got(steps + 1, -9.0f);
    CurvaturesFromTurns(a.data(), b.data(), moved.data(), steps, got.data());
    for (size_t i = 0; i <= steps; ++i) {
      ++values;
      if (std::memcmp(&got[i], &want[i], sizeof(float)) != 0 && ++differ <= 5) {
        ADD_FAILURE() << "curve " << curve << " value " << i << ": " << got[i] << " against " << want[i];
      }
    }
  }
  EXPECT_EQ(differ, 0u) << "of " << values;
}

}  // namespace
}  // namespace kx::turn_detail
