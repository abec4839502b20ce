// Element value rules of the pixel-type conversions.
//
// Integer elements are fractions of their full range: an 8-bit x is x/255, a 16-bit x is
// x/65535 (the signed types use the same factors). Float elements hold the value itself. The
// factors are the 32-bit floats nearest 1/255 and 1/65535, and conversion to float is a single
// multiplication by them. Float to integer multiplies by 255 or 65535, clamps (a NaN gives 0),
// then rounds to nearest with ties to even.
//
// Binary16 elements use the IEEE layout (1 sign, 5 exponent, 10 fraction bits, bias 15) but read
// exponent 31 as an ordinary exponent: there are no infinities or NaNs, 0x7C00 is 65536 and
// 0x7FFF is 131008, the largest magnitude. Encoding clamps to +-131008 and rounds to nearest even.
//
// These inline functions are the scalar reference: the vector kernels (convert_hwy.cc) compute
// exactly the same operations in the same order, lane by lane, and must match them bit for bit.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace kx {

constexpr float kInv255 = 0.003921569f;             // 1/255 as a 32-bit float (0x3B808081)
constexpr float kInv65535 = 1.5259022e-5f;          // 1/65535 as a 32-bit float (0x37800080)
constexpr float kHalfMax = 131008.0f;               // 0x7FFF
constexpr float kHalfMinNormal = 6.103515625e-05f;  // 2^-14, 0x0400
constexpr uint16_t kHalfOne = 0x3C00;

// Luminance weights, applied to the float values and summed red, green, blue.
constexpr float kLumR = 0.299f;
constexpr float kLumG = 0.587f;
constexpr float kLumB = 0.114f;

namespace rules {

inline uint32_t BitsOf(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
inline float FloatOf(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// 1.5 * 2^23: adding it to a float of magnitude at most 2^22 leaves the value rounded to an
// integer (ties to even, the default rounding mode) in the low mantissa bits.
constexpr float kRoundMagic = 12582912.0f;
constexpr uint32_t kRoundMagicBits = 0x4B400000u;

// Rounds v (|v| <= 2^22) to the nearest integer, ties to even.
inline int32_t RoundSmall(float v) {
  const float t = v + kRoundMagic;
  return static_cast<int32_t>(BitsOf(t) - kRoundMagicBits);
}

// Integer to value.
inline float ValueU8(uint8_t x) { return static_cast<float>(x) * kInv255; }
inline float ValueS8(int8_t x) { return static_cast<float>(x) * kInv255; }
inline float ValueU16(uint16_t x) { return static_cast<float>(x) * kInv65535; }
inline float ValueS16(int16_t x) { return static_cast<float>(x) * kInv65535; }

// Value to integer: scale, clamp (NaN to 0), round to nearest even.
inline uint8_t U8FromValue(float f) {
  float v = f * 255.0f;
  if (!(v > 0.0f)) v = 0.0f;
  if (v > 255.0f) v = 255.0f;
  return static_cast<uint8_t>(RoundSmall(v));
}
inline uint16_t U16FromValue(float f) {
  float v = f * 65535.0f;
  if (!(v > 0.0f)) v = 0.0f;
  if (v > 65535.0f) v = 65535.0f;
  return static_cast<uint16_t>(RoundSmall(v));
}
inline int8_t S8FromValue(float f) {
  float v = f * 255.0f;
  if (v != v) return 0;
  if (v < -128.0f) v = -128.0f;
  if (v > 127.0f) v = 127.0f;
  return static_cast<int8_t>(RoundSmall(v));
}
inline int16_t S16FromValue(float f) {
  float v = f * 65535.0f;
  if (v != v) return 0;
  if (v < -32768.0f) v = -32768.0f;
  if (v > 32767.0f) v = 32767.0f;
  return static_cast<int16_t>(RoundSmall(v));
}

// Plain numeric float to 32-bit integer: nearest, ties to even; NaN gives 0 and values beyond
// the range saturate.
inline int32_t S32FromFloat(float f) {
  if (f != f) return 0;
  if (f >= 2147483648.0f) return INT32_MAX;
  if (f <= -2147483648.0f) return INT32_MIN;
  if (f > 4194304.0f || f < -4194304.0f) return static_cast<int32_t>(std::nearbyint(f));
  return RoundSmall(f);
}

// Direct integer rules.
inline uint16_t U16FromU8(uint8_t x) { return static_cast<uint16_t>(x * 257u); }
inline uint8_t U8FromU16(uint16_t x) { return x >= 65152u ? uint8_t{255} : static_cast<uint8_t>((x + 128u) >> 8); }

// Binary16 with exponent 31 as an ordinary exponent.
inline float HalfToFloat(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t mag = h & 0x7FFFu;
  float f;
  if (mag < 0x400u) {
    f = static_cast<float>(static_cast<int32_t>(mag)) * 5.9604645e-08f;  // 2^-24, exact
  } else {
    f = FloatOf((mag << 13) + (112u << 23));  // rebias the exponent from 15 to 127
  }
  return FloatOf(BitsOf(f) | sign);
}

inline uint16_t FloatToHalf(float f) {
  if (f != f) return 0;
  const uint32_t bits = BitsOf(f);
  const uint32_t sign = (bits >> 16) & 0x8000u;
  float a = FloatOf(bits & 0x7FFFFFFFu);
  if (a > kHalfMax) a = kHalfMax;
  uint32_t mag;
  if (a < kHalfMinNormal) {
    // Subnormal range: the fraction counts units of 2^-24; rounding up to 1024 yields the
    // smallest normal, whose bit pattern is the same number.
    mag = static_cast<uint32_t>(RoundSmall(a * 16777216.0f));
  } else {
    // Drop 13 fraction bits rounding to nearest even; a carry moves into the exponent.
    const uint32_t b = BitsOf(a);
    mag = ((b + 0xFFFu + ((b >> 13) & 1u)) >> 13) - (112u << 10);
  }
  return static_cast<uint16_t>(sign | mag);
}

inline float Luminance(float r, float g, float b) {
  const float sr = kLumR * r;
  const float sg = kLumG * g;
  const float sb = kLumB * b;
  return (sr + sg) + sb;
}

}  // namespace rules
}  // namespace kx
