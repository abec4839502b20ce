/*
 * Checks the pixel conversion code in four groups. ConvertSpan's element, luminance and band rules
 * are checked against hand-computed values in both scalar and vector modes. The scalar rules in
 * the rules namespace are checked exhaustively against independent formulas. The vector kernels
 * are checked against the scalar ones on each Highway target this processor offers. ConvertImage,
 * Scale, ScaleOffset, Subtract and SwapRedBlue are checked on a small fixture image. Byte buffers
 * packed from doubles feed ConvertSpan, and outputs are compared byte for byte, with filler bytes
 * around them that must stay untouched.
 */
#include "core/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/convert_rules.h"
#include "core/image.h"
#include "core/simd.h"
#include "hwy/tests/hwy_gtest.h"

namespace kx {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Elements of any type written from doubles (binary16 elements are given as their bit patterns).
std::vector<uint8_t> Pack(ElemType e, const std::vector<double>& values) {
  // Each value is written at its own element size, so a case's element count and its packed byte
  // length always agree.
  std::vector<uint8_t> out(values.size() * ElemSize(e));
  for (size_t i = 0; i < values.size(); ++i) {
    uint8_t* p = out.data() + i * ElemSize(e);
    const double v = values[i];
    switch (e) {
      case ElemU8:
        *p = static_cast<uint8_t>(v);
        break;
      case ElemS8:
        *reinterpret_cast<int8_t*>(p) = static_cast<int8_t>(v);
        break;
      case ElemU16:
      // Binary16 shares the 16-bit integer path: the double holds the bit pattern, such as 0x3C00
      // for 1.0, not the numeric value.
      case ElemF16: {
        const uint16_t x = static_cast<uint16_t>(v);
        std::memcpy(p, &x, 2);
        break;
      }
      case ElemS16: {
        const int16_t x = static_cast<int16_t>(v);
        std::memcpy(p, &x, 2);
        break;
      }
      case ElemS32: {
        const int32_t x = static_cast<int32_t>(v);
        std::memcpy(p, &x, 4);
        break;
      }
      case ElemF32: {
        const float x = static_cast<float>(v);
        std::memcpy(p, &x, 4);
        break;
      }
      case ElemF64:
        std::memcpy(p, &v, 8);
        break;
    }
  }
  return out;
}

// Shorthand for an image type built from element type, band count and format word; the format
// defaults to PixNone.
constexpr ImgType T(ElemType e, uint32_t bands, PixFormat f = PixNone) { return MakeImgType(e, bands, f); }

// ---------------------------------------------------------------------------------------------
// Value rules, hand-computed.

TEST(ConvertSpan, ValueRules) {
  // One conversion: in is packed as src elements and out as dst elements, and the count passed is
  // in.size() elements, so the src band count must divide it.
  struct Case {
    const char* what;
    ImgType src;
    std::vector<double> in;
    ImgType dst;
    std::vector<double> out;
  };
  // Worked traces: 8-bit 128 becomes 128/255 = 0.50196; float 0.5 scales to 127.5 and ties to even
  // 128; the 16-bit to 8-bit expectations agree with (x + 128) >> 8, so 32896 gives 129 and 65151
  // gives 254; 8-bit to 16-bit multiplies by 257. In binary16 the exponent-31 patterns are plain
  // numbers: 0x7C00 reads as 65536 and 0x7FFF as the largest, 131008. So infinity clamps to 0x7FFF
  // and NaN becomes 0, and 100000 / 64 = 1562.5 ties to even mantissa 1562, giving 0x7E1A, which
  // reads back as 99968.
  const Case cases[] = {
      {"8-bit 128 to float", T(ElemU8, 1), {0, 128, 255}, T(ElemF32, 1), {0, 0.501960814, 1.0}},
      {"float to 8-bit, clamp, tie to even, NaN",
       T(ElemF32, 1),
       {0.5, 1.2, -0.1, kNaN, kInf, -kInf, 1e30, 1.4e-45, -0.0},
       T(ElemU8, 1),
       {128, 255, 0, 0, 255, 0, 255, 0, 0}},
      {"float to 16-bit", T(ElemF32, 1), {0.5, 1.0, 2.0, -1.0, kNaN}, T(ElemU16, 1), {32768, 65535, 65535, 0, 0}},
      {"16-bit to 8-bit",
       T(ElemU16, 1),
       {65535, 32896, 65151, 65152, 127, 128, 0},
       T(ElemU8, 1),
       {255, 129, 254, 255, 0, 1, 0}},
      {"8-bit to 16-bit", T(ElemU8, 1), {1, 255, 0}, T(ElemU16, 1), {257, 65535, 0}},
      {"float to binary16, exponent 31 ordinary",
       T(ElemF32, 1),
       {100000.0, 65520.0, 131008.0, 131009.0, 1e9, kInf, -kInf, kNaN, 1.0, -2.0},
       T(ElemF16, 1),
       {0x7E1A, 0x7C00, 0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF, 0xFFFF, 0, 0x3C00, 0xC000}},
      {"float to binary16, ties to even and subnormals",
       T(ElemF32, 1),
       {1.0 + 0x1p-11, 1.0 + 3 * 0x1p-11, 0x1p-25, 3 * 0x1p-25, 0x1p-24, 1023.5 * 0x1p-24, 0x1p-14, -0.0, 1e-30},
       T(ElemF16, 1),
       {0x3C00, 0x3C02, 0, 2, 1, 0x0400, 0x0400, 0x8000, 0}},
      {"binary16 to float",
       T(ElemF16, 1),
       {0x7E1A, 0x7C00, 0x7FFF, 0xFFFF, 0x0001, 0x03FF, 0x8000},
       T(ElemF32, 1),
       {99968.0, 65536.0, 131008.0, -131008.0, 0x1p-24, 1023 * 0x1p-24, -0.0}},
      {"signed clamps", T(ElemF32, 1), {1.0, -1.0, 0.5, kNaN}, T(ElemS8, 1), {127, -128, 127, 0}},
      {"signed 16 clamps", T(ElemF32, 1), {1.0, -1.0, 0.25, kNaN}, T(ElemS16, 1), {32767, -32768, 16384, 0}},
      {"signed 8 to 16 keeps the number", T(ElemS8, 1), {-5, 127, -128}, T(ElemS16, 1), {-5, 127, -128}},
      {"signed 8 to float", T(ElemS8, 1), {-128}, T(ElemF32, 1), {-128.0f * 0.003921569f}},
      {"int to float and back, nearest even",
       T(ElemF32, 1),
       {2.5, 3.5, -2.5, 4194304.5, 4194305.5, 3e9, -3e9, kNaN},
       T(ElemS32, 1),
       {2, 4, -2, 4194304, 4194306, 2147483647, -2147483648.0, 0}},
      {"int to float", T(ElemS32, 1), {16777217, -7}, T(ElemF32, 1), {16777216.0, -7.0}},
      {"double to int through single precision", T(ElemF64, 1), {16777217.0, 2.5}, T(ElemS32, 1), {16777216, 2}},
      {"colour to gray 8-bit",
       T(ElemU8, 3, PixRGB),
       {0, 0, 255, 255, 0, 0, 0, 255, 0},
       T(ElemU8, 1, PixLuma),
       {76, 29, 150}},
      {"colour to float luminance, red first", T(ElemU8, 3, PixRGB), {0, 0, 255}, T(ElemF32, 1), {0.299f * 1.0f}},
      {"alpha ignored", T(ElemU8, 4, PixRGBA), {0, 0, 255, 0}, T(ElemU8, 1), {76}},
      {"gray to colour with alpha",
       T(ElemU8, 1),
       {7},
       T(ElemF32, 4, PixRGBA),
       {7 * 0.003921569f, 7 * 0.003921569f, 7 * 0.003921569f, 1.0}},
      {"gray to colour binary16 alpha", T(ElemF32, 1), {1.0}, T(ElemF16, 4), {0x3C00, 0x3C00, 0x3C00, 0x3C00}},
      {"gray 8-bit to 16-bit colour uses the direct rule", T(ElemU8, 1), {1}, T(ElemU16, 4), {257, 257, 257, 65535}},
      {"colour 3 to 4 and 4 to 3", T(ElemU8, 3), {1, 2, 3}, T(ElemU8, 4), {1, 2, 3, 255}},
      {"alpha dropped", T(ElemU16, 4), {1, 2, 3, 4}, T(ElemU8, 3), {0, 0, 0}},
      {"same element, other format word", T(ElemS32, 2), {5, -6}, T(ElemS32, 2, PixUndefined), {5, -6}},
  };
  // Signed targets scale by the same factors and clamp: 0.5 * 255 = 127.5 rounds to 128 and clamps
  // to 127 in 8 bits, and 0.25 * 65535 = 16383.75 gives 16384. Colour to gray weighs the third
  // byte 0.299, the second 0.587 and the first 0.114, so 255 in each gives 76, 150 and 29, and
  // alpha takes no part. Added alpha is full scale (255, 65535, 1.0 or 0x3C00). Double sources
  // pass through single precision, so 16777217 lands on 16777216.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case runs once with scalar and once with vector kernels, so both paths must reach the
    // same hand-computed bytes.
    for (bool vector : {false, true}) {
      SCOPED_TRACE(vector ? "vector" : "scalar");
      // The kernel choice is tied to this scope object, one per pass.
      ScopedVectorKernels scope(vector);
      const std::vector<uint8_t> in = Pack(TypeElem(c.src), c.in);
      const std::vector<uint8_t> expected = Pack(TypeElem(c.dst), c.out);
      // Filled with 0xCD so that any element ConvertSpan leaves unwritten shows up as a mismatch
      // instead of matching a zero expectation.
      std::vector<uint8_t> out(expected.size(), 0xCD);
      ASSERT_EQ(ConvertSpan(out.data(), c.dst, in.data(), c.src, c.in.size()), S_OK);
      EXPECT_EQ(out, expected);
    }
  }
}

// Refused requests, each returning E_INVALIDARG: a count that is not a whole number of pixels (7
// elements of 3 bands), unsigned 8-bit to 32-bit integer, a 2-to-3 band change, band changes on
// signed or integer elements, and unsigned to signed.
TEST(ConvertSpan, Errors) {
  struct Case {
    const char* what;
    ImgType src, dst;
    size_t count;
    HRESULT hr;
  };
  const Case cases[] = {
      {"7 elements of 3 bands", T(ElemU8, 3), T(ElemU8, 1), 7, E_INVALIDARG},
      {"8-bit to int", T(ElemU8, 1), T(ElemS32, 1), 4, E_INVALIDARG},
      {"2 bands to 3", T(ElemU8, 2), T(ElemU8, 3), 4, E_INVALIDARG},
      {"signed with band change", T(ElemS8, 1), T(ElemS8, 3), 4, E_INVALIDARG},
      {"unsigned to signed", T(ElemU8, 1), T(ElemS8, 1), 4, E_INVALIDARG},
      {"int with band change", T(ElemS32, 1), T(ElemF32, 3), 4, E_INVALIDARG},
  };
  // Buffers are larger than any case needs, since ConvertSpan takes no buffer sizes; only the
  // types and count decide the result.
  std::vector<uint8_t> in(64), out(256);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ConvertSpan(out.data(), c.dst, in.data(), c.src, c.count), c.hr);
  }
}

// An undefined source is refused. Signed 8-bit may widen to 16-bit or float but may not become
// unsigned, and signed 16-bit may not narrow to 8-bit. A plain 5-band type converts to the same
// band count with PixRGB added.
TEST(ConvertSpan, IsConvertibleRules) {
  struct Case {
    ImgType src, dst;
    bool convertible;
  };
  const Case cases[] = {
      {T(ElemS8, 3), T(ElemS8, 3), true},         {kTypeUndefined, T(ElemF64, 1), false},
      {T(ElemS32, 2), T(ElemF64, 2), true},       {T(ElemF64, 2), T(ElemS32, 3), false},
      {T(ElemS8, 1), T(ElemS16, 1), true},        {T(ElemS8, 1), T(ElemF32, 1), true},
      {T(ElemS8, 1), T(ElemU8, 1), false},        {T(ElemS16, 1), T(ElemS8, 1), false},
      {T(ElemS16, 2), T(ElemF32, 2), true},       {T(ElemF32, 2), T(ElemS8, 2), true},
      {T(ElemF32, 1), T(ElemS16, 3), false},      {T(ElemF16, 4), T(ElemU16, 1), true},
      {T(ElemU8, 2), T(ElemF32, 2), true},        {T(ElemU8, 2), T(ElemF32, 1), false},
      {T(ElemU8, 5), T(ElemU8, 5, PixRGB), true}, {T(ElemU8, 1), T(ElemF64, 1), false},
      {T(ElemU16, 3), T(ElemS32, 3), false},      {T(ElemF32, 4), T(ElemF16, 3), true},
  };
  for (const Case& c : cases) {
    // Types are printed in hex so a failing pair shows its packed type words.
    SCOPED_TRACE(testing::Message() << std::hex << c.src << " -> " << c.dst);
    EXPECT_EQ(IsConvertible(c.src, c.dst), c.convertible);
  }
}

// ---------------------------------------------------------------------------------------------
// Exhaustive round trips and an independent rounding oracle.

TEST(ConvertRules, EveryBinary16ThroughFloatAndBack) {
  // Walks every binary16 pattern, including the exponent-31 patterns that this format reads as
  // finite numbers.
  for (uint32_t h = 0; h < 65536; ++h) {
    const float f = rules::HalfToFloat(static_cast<uint16_t>(h));
    const uint32_t mag = h & 0x7FFF;
    // Independent decoding: magnitudes under 0x400 are subnormal, mag * 2^-24; others are (1024 +
    // mantissa) * 2^(exponent - 25). For 0x3C00, exponent 15 gives 1024 * 2^-10 = 1.0, and 0x7FFF
    // gives 2047 * 2^6 = 131008.
    const double magnitude = mag < 0x400 ? std::ldexp(mag, -24) : std::ldexp(1024 + (mag & 0x3FF), int(mag >> 10) - 25);
    const double expected = (h & 0x8000) ? -magnitude : magnitude;
    ASSERT_EQ(static_cast<double>(f), expected) << std::hex << h;
    // The sign is checked separately because 0x8000 must become -0.0, which compares equal to 0.0.
    ASSERT_EQ(std::signbit(f), (h & 0x8000) != 0) << std::hex << h;
    // Every pattern must come back unchanged, so FloatToHalf is exact on each value HalfToFloat
    // produces.
    ASSERT_EQ(rules::FloatToHalf(f), h) << std::hex << h;
  }
}

TEST(ConvertRules, EveryIntegerThroughFloat) {
  // Every 8-bit and 16-bit integer must survive the trip through its float value.
  for (uint32_t x = 0; x < 256; ++x) {
    ASSERT_EQ(rules::U8FromValue(rules::ValueU8(static_cast<uint8_t>(x))), x);
  }
  for (uint32_t x = 0; x < 65536; ++x) {
    ASSERT_EQ(rules::U16FromValue(rules::ValueU16(static_cast<uint16_t>(x))), x);
    ASSERT_EQ(rules::FloatToHalf(rules::HalfToFloat(static_cast<uint16_t>(x))), x);
  }
}

TEST(ConvertRules, RoundingMatchesNearbyint) {
  // The fixed seed keeps the 200000 samples reproducible.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-0.3f, 1.3f);
  for (int i = 0; i < 200000; ++i) {
    // The first 256 samples are (i + 0.5) / 255, values on or near 8-bit ties; the rest reach past
    // both ends of [0, 1] to hit the clamps.
    const float f = i < 256 ? (static_cast<float>(i) + 0.5f) / 255.0f : dist(rng);
    // The oracle clamps in float and rounds with nearbyint, which rounds to nearest even under the
    // default rounding mode, so a tie such as 127.5 must give 128.
    const float v8 = std::fmin(std::fmax(f * 255.0f, 0.0f), 255.0f);
    ASSERT_EQ(rules::U8FromValue(f), static_cast<uint8_t>(std::nearbyint(v8))) << f;
    const float v16 = std::fmin(std::fmax(f * 65535.0f, 0.0f), 65535.0f);
    ASSERT_EQ(rules::U16FromValue(f), static_cast<uint16_t>(std::nearbyint(v16))) << f;
    // The signed 16-bit oracle scales by 65535 like the unsigned one and clamps to [-32768,
    // 32767].
    const float s16 = std::fmin(std::fmax(f * 65535.0f, -32768.0f), 32767.0f);
    ASSERT_EQ(rules::S16FromValue(f), static_cast<int16_t>(std::nearbyint(s16))) << f;
  }
}

// ---------------------------------------------------------------------------------------------
// Vector kernels against the scalar rules, on every target this processor has.

class ConvertVectorTest : public hwy::TestWithParamTarget {};
// Instantiates the suite once for each Highway target compiled in and supported at run time.
HWY_TARGET_INSTANTIATE_TEST_SUITE_P(ConvertVectorTest);

// Source elements: random values mixed with the edge values of the type.
std::vector<uint8_t> SourceData(ElemType e, size_t count, std::mt19937& rng) {
  // Edge values: NaNs of both signs, infinities, huge and subnormal numbers, signed zeros, 8-bit
  // ties such as 127.5/255, and binary16 boundaries 131008, 131009, 65520, 2^-14 and 2^-25.
  static const float kEdges[] = {
      kNaN,           -kNaN,          kInf,           -kInf,     1e30f,           -1e30f,        1e-40f,
      -1e-40f,        0.0f,           -0.0f,          0.5f,      127.5f / 255.0f, 2.5f / 255.0f, 1.0f,
      1.2f,           -0.1f,          131008.0f,      131009.0f, 65520.0f,        100000.0f,     0.5f / 65535.0f,
      6.1035156e-05f, 2.9802322e-08f, 1.0f + 0x1p-11f};
  std::vector<uint8_t> out(count * ElemSize(e));
  std::uniform_int_distribution<uint32_t> bits(0, 0xFFFFFFFFu);
  std::uniform_real_distribution<float> unit(-0.25f, 1.25f);
  if (e == ElemF32) {
    for (size_t i = 0; i < count; ++i) {
      // About a quarter of the floats are edge values, a quarter are scaled by 140000 to overshoot
      // the binary16 and 16-bit ranges, and half fall in [-0.25, 1.25] around the clamps.
      const uint32_t pick = bits(rng) % 4;
      float f = pick == 0 ? kEdges[bits(rng) % std::size(kEdges)] : unit(rng);
      if (pick == 1) f *= 140000.0f;
      std::memcpy(out.data() + 4 * i, &f, 4);
    }
  } else {
    // Other element types take raw random bytes, which for binary16 means arbitrary bit patterns,
    // exponent 31 included.
    for (auto& b : out) b = static_cast<uint8_t>(bits(rng));
  }
  return out;
}

// Byte-exact equality of two outputs, except that any two float NaNs count as equal: a NaN's
// sign and payload depend on which operand the processor propagates, which the rules leave open.
testing::AssertionResult SameOutput(ElemType e, const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  if (got.size() != want.size()) return testing::AssertionFailure() << "sizes differ";
  const size_t es = ElemSize(e);
  // Elements are compared whole; a mismatch inside a float element is excused only when both sides
  // decode to NaN.
  for (size_t i = 0; i + es <= got.size(); i += es) {
    if (std::memcmp(&got[i], &want[i], es) == 0) continue;
    if (e == ElemF32) {
      float a, b;
      std::memcpy(&a, &got[i], 4);
      std::memcpy(&b, &want[i], 4);
      if (std::isnan(a) && std::isnan(b)) continue;
      return testing::AssertionFailure() << "element " << i / es << ": " << a << " vs " << b;
    }
    // For non-float elements the reported byte is the first byte of the mismatching element.
    return testing::AssertionFailure() << "byte " << i << ": " << int(got[i]) << " vs " << int(want[i]);
  }
  return testing::AssertionSuccess();
}

TEST_P(ConvertVectorTest, MatchesScalarOnAllLengthsAndOffsets) {
  struct Pair {
    ImgType src, dst;
  };
  // Pairs cover element-only conversions, colour to one-band luminance, and gray or colour to 3 or
  // 4 bands, each checked against the scalar result.
  const Pair pairs[] = {
      // Element rules.
      {T(ElemU8, 1), T(ElemF32, 1)},
      {T(ElemF32, 1), T(ElemU8, 1)},
      {T(ElemU16, 1), T(ElemF32, 1)},
      {T(ElemF32, 1), T(ElemU16, 1)},
      {T(ElemF16, 1), T(ElemF32, 1)},
      {T(ElemF32, 1), T(ElemF16, 1)},
      {T(ElemU8, 1), T(ElemU16, 1)},
      {T(ElemU16, 1), T(ElemU8, 1)},
      {T(ElemU8, 3), T(ElemF32, 3)},
      {T(ElemF16, 1), T(ElemU8, 1)},
      // Luminance.
      {T(ElemU8, 3), T(ElemF32, 1)},
      {T(ElemU8, 4), T(ElemF32, 1)},
      {T(ElemF32, 3), T(ElemF32, 1)},
      {T(ElemF32, 4), T(ElemF32, 1)},
      {T(ElemU8, 3), T(ElemU8, 1)},
      {T(ElemU16, 3), T(ElemF32, 1)},
      {T(ElemF16, 4), T(ElemU16, 1)},
      {T(ElemF32, 3), T(ElemF16, 1)},
      // Gray to colour, colour to colour.
      {T(ElemU8, 1), T(ElemU8, 3)},
      {T(ElemU8, 1), T(ElemU8, 4)},
      {T(ElemF32, 1), T(ElemU8, 3)},
      {T(ElemF32, 1), T(ElemF32, 4)},
      {T(ElemU16, 1), T(ElemU16, 4)},
      {T(ElemF16, 1), T(ElemF16, 3)},
      {T(ElemU8, 1), T(ElemF16, 4)},
      {T(ElemU8, 3), T(ElemF32, 4)},
      {T(ElemF32, 4), T(ElemU8, 3)},
  };
  std::vector<size_t> lengths;
  // Every length up to 70 exercises short spans and partial-vector tails; the longer ones add many
  // full vectors.
  for (size_t n = 0; n <= 70; ++n) lengths.push_back(n);
  for (size_t n : {255, 320, 333, 1000, 2100}) lengths.push_back(n);
  std::mt19937 rng(12345);
  // Bytes past the expected output, all 0xA5, which no kernel may touch.
  constexpr size_t kGuard = 64;
  for (const Pair& pair : pairs) {
    const uint32_t sb = TypeBands(pair.src), db = TypeBands(pair.dst);
    const size_t se = ElemSize(TypeElem(pair.src)), de = ElemSize(TypeElem(pair.dst));
    for (size_t n : lengths) {
      // Offsets of 0 to 3 pixels shift source and destination by whole pixels, so the kernels see
      // unaligned addresses.
      for (size_t offset = 0; offset < 4; ++offset) {
        SCOPED_TRACE(testing::Message() << std::hex << pair.src << " -> " << pair.dst << std::dec << " pixels " << n
                                        << " offset " << offset);
        // The source has offset extra pixels in front, which s skips.
        const std::vector<uint8_t> src = SourceData(TypeElem(pair.src), (n + offset) * sb, rng);
        // Sized for offset + n pixels plus the filler; vectorOut starts as an identical copy so
        // the two buffers can be compared whole.
        std::vector<uint8_t> scalarOut((n + offset) * db * de + kGuard, 0xA5);
        std::vector<uint8_t> vectorOut = scalarOut;
        const uint8_t* s = src.data() + offset * sb * se;
        {
          ScopedVectorKernels off(false);
          // The count is in source elements: n pixels times sb bands.
          ASSERT_EQ(ConvertSpan(scalarOut.data() + offset * db * de, pair.dst, s, pair.src, n * sb), S_OK);
        }
        {
          ScopedVectorKernels on(true);
          ASSERT_EQ(ConvertSpan(vectorOut.data() + offset * db * de, pair.dst, s, pair.src, n * sb), S_OK);
        }
        ASSERT_TRUE(SameOutput(TypeElem(pair.dst), vectorOut, scalarOut));
        // Bytes before the written span and after it must still hold 0xA5; for n = 0 nothing at
        // all may be written.
        for (size_t i = 0; i < offset * db * de; ++i) ASSERT_EQ(vectorOut[i], 0xA5);
        for (size_t i = (n + offset) * db * de; i < vectorOut.size(); ++i) {
          ASSERT_EQ(vectorOut[i], 0xA5);
        }
      }
    }
  }
}

TEST_P(ConvertVectorTest, EveryBinary16AndIntegerValueMatchesScalar) {
  // All 65536 16-bit patterns, read either as integers or as binary16.
  std::vector<uint16_t> all(65536);
  for (uint32_t i = 0; i < 65536; ++i) all[i] = static_cast<uint16_t>(i);
  struct Pair {
    ElemType src, dst;
  };
  for (const Pair p : {Pair{ElemF16, ElemF32}, Pair{ElemU16, ElemF32}, Pair{ElemU16, ElemU8}, Pair{ElemF16, ElemU8}}) {
    SCOPED_TRACE(testing::Message() << p.src << " -> " << p.dst);
    std::vector<uint8_t> scalarOut(all.size() * ElemSize(p.dst)), vectorOut(scalarOut.size());
    {
      ScopedVectorKernels off(false);
      ASSERT_EQ(ConvertSpan(scalarOut.data(), T(p.dst, 1), all.data(), T(p.src, 1), all.size()), S_OK);
    }
    // This run uses whatever kernel choice holds outside a ScopedVectorKernels scope.
    ASSERT_EQ(ConvertSpan(vectorOut.data(), T(p.dst, 1), all.data(), T(p.src, 1), all.size()), S_OK);
    // Exact comparison suffices: none of these pairs yields NaN, since exponent-31 binary16
    // patterns read as finite numbers.
    ASSERT_EQ(vectorOut, scalarOut);
    if (p.dst == ElemF32) {
      // Back again: every 16-bit value and every binary16 survives the trip.
      std::vector<uint16_t> back(all.size());
      // Converting the floats back with the source type must restore every pattern.
      ASSERT_EQ(ConvertSpan(back.data(), T(p.src, 1), vectorOut.data(), T(ElemF32, 1), all.size()), S_OK);
      ASSERT_EQ(back, all);
    }
  }
  std::vector<uint8_t> bytes(256), back(256);
  std::vector<float> floats(256);
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(ConvertSpan(floats.data(), T(ElemF32, 1), bytes.data(), T(ElemU8, 1), 256), S_OK);
  ASSERT_EQ(ConvertSpan(back.data(), T(ElemU8, 1), floats.data(), T(ElemF32, 1), 256), S_OK);
  EXPECT_EQ(back, bytes);
  // The float values must also equal the scalar ValueU8 rule exactly, not only round-trip.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(floats[i], rules::ValueU8(static_cast<uint8_t>(i)));
}

TEST_P(ConvertVectorTest, StreamingCopyIsACopy) {
  std::mt19937 rng(3);
  // n / 3 * 3 trims each size to whole RGB pixels, so 64 copies 63 bytes and 4099 copies 4098.
  for (size_t n : {0, 1, 63, 64, 65, 1000, 4099}) {
    for (size_t offset : {0, 1, 5, 33}) {
      SCOPED_TRACE(testing::Message() << n << " bytes at offset " << offset);
      const std::vector<uint8_t> src = SourceData(ElemU8, n, rng);
      // Destination offsets of 1, 5 and 33 bytes misalign the writes; 8 spare bytes follow the
      // copy.
      std::vector<uint8_t> dst(n + offset + 8, 0xA5);
      // The source type carries TypeFixedElem on top of kTypeRGBU8 and the final argument is set,
      // yet the output must be an exact copy.
      ASSERT_EQ(ConvertSpan(dst.data() + offset, kTypeRGBU8, src.data(), kTypeRGBU8 | TypeFixedElem, n / 3 * 3, true),
                S_OK);
      EXPECT_TRUE(std::equal(src.begin(), src.begin() + n / 3 * 3, dst.begin() + offset));
      // The first byte past the copy must be untouched; for n = 0 that is dst[offset].
      EXPECT_EQ(dst[offset + n / 3 * 3], 0xA5);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Images.

class ConvertImageTest : public testing::Test {
 protected:
  // A 5 x 3 RGB image with pixel (x, y) = (b, g, r) = (x, 10 y, 255 - x).
  void SetUp() override {
    ASSERT_EQ(rgb_.Create(5, 3), S_OK);
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 5; ++x) {
        *rgb_.Pix(x, y) = {static_cast<uint8_t>(x), static_cast<uint8_t>(10 * y), static_cast<uint8_t>(255 - x)};
      }
    }
  }
  // Each TEST_F gets a fresh fixture, since SetUp runs before every test; SwapRedBlue changes it
  // in place.
  CRGBByteImg rgb_;
};

TEST_F(ConvertImageTest, ColourToFloatLuminance) {
  CLumaFloatImg luma;
  // The destination starts empty and takes its 5 x 3 size from the source.
  ASSERT_EQ(ConvertImage(luma, rgb_), S_OK);
  ASSERT_EQ(luma.Width(), 5);
  ASSERT_EQ(luma.Height(), 3);
  EXPECT_EQ(luma.Type(), 0xC10005u);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 5; ++x) {
      const RGBType<uint8_t> p = *rgb_.Pix(x, y);
      // Each value must equal the scalar luminance of the pixel's three 8-bit values exactly.
      EXPECT_EQ(luma.Pix(x, y)->y, rules::Luminance(rules::ValueU8(p.r), rules::ValueU8(p.g), rules::ValueU8(p.b)));
    }
  }
  // And back to 8-bit colour for drawing: gray in all three bands.
  CRGBByteImg back;
  ASSERT_EQ(ConvertImage(back, luma), S_OK);
  // Pixel (0, 0) is b = 0, g = 0, r = 255, so luminance 0.299 * 255 = 76.2 rounds to 76 in each
  // band.
  EXPECT_EQ(back.Pix(0, 0)->r, 76);
  EXPECT_EQ(back.Pix(0, 0)->g, 76);
  EXPECT_EQ(back.Pix(0, 0)->b, 76);
}

TEST_F(ConvertImageTest, GrayToFourBandFloatHasFullAlpha) {
  CLumaByteImg gray;
  ASSERT_EQ(gray.Create(3, 2), S_OK);
  const uint8_t v = 128;
  ASSERT_EQ(gray.Fill(&v), S_OK);
  CImg rgba;
  // The destination already has its four-band float type, which the conversion must keep.
  ASSERT_EQ(rgba.Create(3, 2, T(ElemF32, 4, PixRGBA)), S_OK);
  ASSERT_EQ(ConvertImage(rgba, gray), S_OK);
  ASSERT_EQ(rgba.Type() & kTypeMask, T(ElemF32, 4, PixRGBA));
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      const float* p = reinterpret_cast<const float*>(rgba.PixelAddress(x, y));
      // 128 / 255 = 0.50196 in the colour bands, and alpha is 1.0.
      EXPECT_EQ(p[0], 0.501960814f);
      EXPECT_EQ(p[2], 0.501960814f);
      EXPECT_EQ(p[3], 1.0f);
    }
  }
}

TEST_F(ConvertImageTest, SameTypeCopiesRowsAndOverlapIsRefused) {
  CImg copy;
  // A copy into an empty CImg takes the source's RGB 8-bit type; row 2 is 5 pixels of 3 bytes,
  // hence 15 bytes.
  ASSERT_EQ(ConvertImage(copy, rgb_, /*streaming=*/true), S_OK);
  EXPECT_EQ(copy.Type() & kTypeMask, kTypeRGBU8);
  EXPECT_EQ(std::memcmp(copy.RowPtr(2), rgb_.RowPtr(2), 15), 0);

  CImg view;
  // view shares rgb_'s pixels, so converting onto itself is accepted with nothing to do.
  ASSERT_EQ(rgb_.Share(view), S_OK);
  EXPECT_EQ(ConvertImage(view, rgb_), S_OK);  // the same pixels: nothing to do
  CImg shifted;
  // A view starting one pixel in overlaps the source at a shifted address and must be refused.
  const ImgRect rect{1, 0, 5, 3};
  ASSERT_EQ(rgb_.Share(shifted, &rect), S_OK);
  EXPECT_EQ(ConvertImage(shifted, rgb_), E_INVALIDARG);
  CLumaFloatImg luma;
  // An empty source is reported as bad input rather than as an argument error.
  EXPECT_EQ(ConvertImage(luma, CImg()), E_IMG_BAD_INPUT);
}

TEST_F(ConvertImageTest, Arithmetic) {
  const float two = 2.0f;
  CByteImg scaled;
  // Pixel (1, 1) is b = 1, g = 10, r = 254; doubling gives 2, 20 and 508, which clamps to 255, and
  // the 8-bit RGB type is kept.
  ASSERT_EQ(Scale(rgb_, scaled, &two), S_OK);
  EXPECT_EQ(scaled.Type() & kTypeMask, kTypeRGBU8);
  EXPECT_EQ(scaled.Ptr(1, 1)[0], 2);    // blue 1
  EXPECT_EQ(scaled.Ptr(1, 1)[1], 20);   // green 10
  EXPECT_EQ(scaled.Ptr(1, 1)[2], 255);  // red 254, clamped

  // 8-bit offset in 8-bit units; float destination of one band takes the luminance.
  const float ab[2] = {0.5f, 10.0f};
  CLumaFloatImg shifted;
  ASSERT_EQ(ScaleOffset(rgb_, shifted, ab), S_OK);
  // The offset 10 is in 8-bit units, so it enters float values as 10 / 255; pixel (4, 2) holds b =
  // 4, g = 20, r = 251.
  const float off = 10.0f * kInv255;
  const auto v = [&](uint8_t x) { return 0.5f * rules::ValueU8(x) + off; };
  EXPECT_EQ(shifted.Pix(4, 2)->y, rules::Luminance(v(251), v(20), v(4)));

  CFloatImg diff;
  // Differences are in float value units: green 20 - 10, and red 255 - 254 because scaled red was
  // clamped.
  ASSERT_EQ(Subtract(scaled, rgb_, diff), S_OK);
  EXPECT_EQ(diff.Ptr(1, 1)[1], rules::ValueU8(20) - rules::ValueU8(10));
  EXPECT_EQ(diff.Ptr(1, 1)[2], rules::ValueU8(255) - rules::ValueU8(254));

  CRGBByteImg small;
  ASSERT_EQ(small.Create(4, 3), S_OK);
  // Sizes 5 x 3 and 4 x 3 differ, so Subtract refuses.
  EXPECT_EQ(Subtract(rgb_, small, diff), E_IMG_BAD_INPUT);
  CIntImg ints;
  ASSERT_EQ(ints.Create(2, 2, T(ElemS32, 1)), S_OK);
  CImg out;
  // A 32-bit integer image has no scaling path, and the error leaves out untouched.
  EXPECT_EQ(Scale(ints, out, &two), E_NOTIMPL);
  EXPECT_EQ(out.Type(), kTypeUndefined);  // left as it was
  EXPECT_EQ(Scale(CImg(), out, &two), E_IMG_BAD_INPUT);
}

TEST_F(ConvertImageTest, SwapRedBlue) {
  // Pixel (3, 2) held b = 3, g = 20, r = 252; afterwards its first and third bytes are exchanged.
  ASSERT_EQ(SwapRedBlue(rgb_), S_OK);
  EXPECT_EQ(rgb_.Pix(3, 2)->b, 252);
  EXPECT_EQ(rgb_.Pix(3, 2)->g, 20);
  EXPECT_EQ(rgb_.Pix(3, 2)->r, 3);

  CImg rgbaF;
  ASSERT_EQ(rgbaF.Create(2, 1, T(ElemF32, 4, PixRGBA)), S_OK);
  // In the float RGBA image bands 0 and 2 swap, giving 3, 2, 1, 4, and alpha stays 4.
  const float px[4] = {1.0f, 2.0f, 3.0f, 4.0f};
  ASSERT_EQ(rgbaF.Fill(px), S_OK);
  ASSERT_EQ(SwapRedBlue(rgbaF), S_OK);
  const float* p = reinterpret_cast<const float*>(rgbaF.PixelAddress(1, 0));
  EXPECT_EQ(p[0], 3.0f);
  EXPECT_EQ(p[2], 1.0f);
  EXPECT_EQ(p[3], 4.0f);

  CLumaByteImg gray;
  ASSERT_EQ(gray.Create(2, 2), S_OK);
  // One-band and empty images have no red and blue to swap.
  EXPECT_EQ(SwapRedBlue(gray), E_IMG_BAD_INPUT);
  CImg empty;
  EXPECT_EQ(SwapRedBlue(empty), E_IMG_BAD_INPUT);
}

}  // namespace
}  // namespace kx
