#include "core/format_fixed.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

namespace kx {
namespace {

std::string Fixed(double value, int decimals) {
  char buffer[kFixedTextCapacity];
  return std::string(buffer, FormatFixed(buffer, value, decimals));
}

std::string Printf(double value, int decimals) {
  char buffer[512];
  const int n = std::snprintf(buffer, sizeof(buffer), "%.*f", decimals, value);
  return std::string(buffer, static_cast<size_t>(n));
}

// Compares with the C library for every count of decimals.
void ExpectAsPrintf(double value) {
  for (int d = 0; d <= kMaxFixedDecimals; ++d) {
    ASSERT_EQ(Fixed(value, d), Printf(value, d)) << std::hexfloat << value << " with " << d << " decimals";
  }
}

// Texts worked out by hand from the exact binary value: ties go to the even digit, and values
// whose decimal spelling looks like a tie round by the side their binary value lies on. Rounding
// value * 10^N in floating point gets several of these wrong.
TEST(FormatFixed, RoundsTheExactBinaryValue) {
  struct Case {
    double value;
    int decimals;
    const char* text;
  };
  const Case cases[] = {
      {0.125, 2, "0.12"},  // exact tie, 2 is even (rounding half away gives 0.13)
      {0.375, 2, "0.38"},  // exact tie, 8 is even
      {2.5, 0, "2"},       // exact tie at no decimals
      {3.5, 0, "4"},       //
      {-2.5, 0, "-2"},     //
      {0.5, 0, "0"},       //
      {1.5, 0, "2"},       //
      {0.005, 2, "0.01"},  // 0.005 is 0.005000000000000000104... in binary: above the tie
      {0.015, 2, "0.01"},  // 0.01499999999999999944...: below (0.015 * 100 rounds to 1.5)
      {0.025, 2, "0.03"},  // 0.02500000000000000138...: above (0.025 * 100 is exactly 2.5)
      {0.075, 2, "0.07"},  // 0.07499999999999999722...: below
      {0.00025, 4, "0.0003"},
      {0.00035, 4, "0.0003"},
      {1.005, 2, "1.00"},                // 1.00499999999999989...
      {0.9999999999, 9, "1.000000000"},  // carry out of the decimals into the integer part
      {9.995, 2, "9.99"},                // 9.9949999999999992...
      {9.9951, 2, "10.00"},              //
      {-0.0, 2, "-0.00"},
      {0.0, 0, "0"},
      {-0.001, 2, "-0.00"},  // a negative that rounds to zero keeps its sign
      {-0.004, 0, "-0"},
      {-1e-300, 9, "-0.000000000"},
      {123456.789, 0, "123457"},
      {-179.99999, 2, "-180.00"},
      {1e15, 2, "1000000000000000.00"},
      {9007199254740992.0, 1, "9007199254740992.0"},           // 2^53
      {18446744073709549568.0, 0, "18446744073709549568"},     // largest double below 2^64
      {18446744073709551616.0, 2, "18446744073709551616.00"},  // 2^64: the C library's side
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hexfloat << c.value << " with " << c.decimals << " decimals");
    EXPECT_EQ(Fixed(c.value, c.decimals), c.text);
    EXPECT_EQ(Printf(c.value, c.decimals), c.text);
  }
}

TEST(FormatFixed, MatchesPrintfOnEdgeValues) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double cases[] = {
      0.0,
      -0.0,
      1.0,
      -1.0,
      0.5,
      0.05,
      0.005,
      0.0005,
      5e-10,
      4.9999999999e-10,
      5.0000000001e-10,
      1e-9,
      -1e-9,
      std::numeric_limits<double>::denorm_min(),
      -std::numeric_limits<double>::denorm_min(),
      std::numeric_limits<double>::min(),
      std::nextafter(std::numeric_limits<double>::min(), 0.0),
      1e15,
      1e15 + 0.5,
      0x1p53,
      0x1p53 + 2,
      0x1p63,
      0x1p64,
      std::nextafter(0x1p64, 0.0),
      -std::nextafter(0x1p64, 0.0),
      std::nextafter(0x1p64, inf),
      1e300,
      std::numeric_limits<double>::max(),
      -std::numeric_limits<double>::max(),
      inf,
      -inf,
      nan,
      -nan,
      std::bit_cast<double>(uint64_t{0x7ff0000000000001}),
      std::bit_cast<double>(uint64_t{0xfff8000000000123}),
      // float values as the tables hand them over
      static_cast<double>(0.125f),
      static_cast<double>(0.3f),
      static_cast<double>(-179.995f),
      static_cast<double>(std::numeric_limits<float>::max()),
      static_cast<double>(std::numeric_limits<float>::denorm_min()),
  };
  for (const double value : cases) ExpectAsPrintf(value);
  // Every tie k + 1/2 at a power-of-two step is exact: the rounding must pick the even side.
  for (int k = -40; k <= 40; ++k) {
    for (int p = 1; p <= 12; ++p) ExpectAsPrintf(k + std::ldexp(1.0, -p));
  }
}

TEST(FormatFixed, ClampsTheCountOfDecimals) {
  EXPECT_EQ(Fixed(1.25, -3), "1");
  EXPECT_EQ(Fixed(1.25, 12), "1.250000000");
}

// Random bit patterns over the exponents up to 2^77, so both sides of the 2^64 hand-over to the
// C library are crossed, and every 64th one wholly random (huge values, infinities, NaNs).
TEST(FormatFixed, MatchesPrintfOnRandomBitPatterns) {
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 1000000; ++i) {
    uint64_t bits = rng();
    if ((i & 63) != 0) bits = (bits & 0x800fffffffffffff) | (((bits >> 52) & 0x7ff) % 1100) << 52;
    const double value = std::bit_cast<double>(bits);
    const int d = i % 10;
    ASSERT_EQ(Fixed(value, d), Printf(value, d)) << std::hexfloat << value << " with " << d << " decimals";
  }
  for (int i = 0; i < 1000000; ++i) {
    const uint64_t r = rng();
    const double value = static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(r)));
    const int d = static_cast<int>((r >> 32) % 10);
    ASSERT_EQ(Fixed(value, d), Printf(value, d)) << std::hexfloat << value << " with " << d << " decimals";
  }
}

// Values like those of the tables: coordinates, unit components, angles, responses, as floats,
// with the decimals the tables use.
TEST(FormatFixed, MatchesPrintfOnTableValues) {
  std::mt19937_64 rng(77);
  std::uniform_real_distribution<float> coordinate(-10.0f, 8000.0f), unit(-1.0f, 1.0f), angle(-180.0f, 180.0f),
      response(0.0f, 1e7f);
  std::uniform_int_distribution<int> decimals(0, kMaxFixedDecimals);
  for (int i = 0; i < 500000; ++i) {
    for (const float value : {coordinate(rng), unit(rng), angle(rng), response(rng)}) {
      const int d = (i & 1) != 0 ? decimals(rng) : ((i & 2) != 0 ? 2 : 4);
      ASSERT_EQ(Fixed(value, d), Printf(value, d)) << std::hexfloat << value << " with " << d << " decimals";
    }
  }
  // Quarter, eighth and sixteenth pixels are exact ties at two decimals.
  for (int k = -4000; k <= 40000; ++k) ExpectAsPrintf(k / 16.0);
}

}  // namespace
}  // namespace kx
