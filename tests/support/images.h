// Test images: random and constant images, element access as float, and byte comparison of
// images.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

#include "core/image.h"

namespace kx::test {

// Stored number of element (x, y, band) as float (8-bit 200 reads 200, not 200/255).
inline float Elem(const CImg& img, int32_t x, int32_t y, uint32_t b) {
  // ElementAddress gives the first byte of the element, and the switch reads those bytes as the
  // image's element type, so the stored number comes back without scaling; an element type not
  // listed reads as NaN.
  const uint8_t* p = img.ElementAddress(x, y, b);
  switch (img.Elem()) {
    case ElemU8:
      return *p;
    case ElemS8:
      // The int8_t view matters: read through the uint8_t pointer, a stored -1 would come back as
      // 255.
      return static_cast<float>(*reinterpret_cast<const int8_t*>(p));
    case ElemU16:
      return *reinterpret_cast<const uint16_t*>(p);
    case ElemS16:
      return *reinterpret_cast<const int16_t*>(p);
    case ElemS32:
      // Converting to float can round: an int32 of 16777217 reads as 16777216, and doubles lose
      // digits past float precision.
      return static_cast<float>(*reinterpret_cast<const int32_t*>(p));
    case ElemF32:
      return *reinterpret_cast<const float*>(p);
    case ElemF64:
      return static_cast<float>(*reinterpret_cast<const double*>(p));
    default:
      return NAN;
  }
}

// Only U8, U16, S16 and F32 elements are written; any other type records a nonfatal test failure
// and leaves the element unchanged. The static_cast truncates toward zero, so 3.7 stores 3 in an
// 8-bit image.
inline void SetElem(CImg& img, int32_t x, int32_t y, uint32_t b, double v) {
  uint8_t* p = img.ElementAddress(x, y, b);
  switch (img.Elem()) {
    case ElemU8:
      *p = static_cast<uint8_t>(v);
      break;
    case ElemU16:
      *reinterpret_cast<uint16_t*>(p) = static_cast<uint16_t>(v);
      break;
    case ElemS16:
      *reinterpret_cast<int16_t*>(p) = static_cast<int16_t>(v);
      break;
    case ElemF32:
      *reinterpret_cast<float*>(p) = static_cast<float>(v);
      break;
    default:
      ADD_FAILURE() << "unsupported element type in test";
  }
}

// Uniform random elements: 0..255 for 8-bit, 0..65535 for 16-bit, [0, 1) for float.
inline CImg RandomImage(int32_t w, int32_t h, ImgType type, uint32_t seed) {
  CImg img;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
  // void; a failed Create is recorded and the function still goes on.
  EXPECT_EQ(img.Create(w, h, type), S_OK);
  // A fixed seed gives the same mt19937 sequence, so one seed, size and type give the same image
  // on every run. There is one draw per element, row by row with the band innermost, so a change
  // of size shifts every later value.
  std::mt19937 rng(seed);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      for (uint32_t b = 0; b < img.Bands(); ++b) {
        switch (img.Elem()) {
          case ElemU8:
            SetElem(img, x, y, b, rng() & 255u);
            break;
          case ElemU16:
            SetElem(img, x, y, b, rng() & 65535u);
            break;
          case ElemS16:
            // The low 16 bits are read as a signed number, so 0xFFFF becomes -1 and the range
            // covers -32768..32767.
            SetElem(img, x, y, b, static_cast<int16_t>(rng() & 65535u));
            break;
          default:
            // All other types draw a float in [0, 1); SetElem stores it only for F32 and records a
            // failure for the rest.
            SetElem(img, x, y, b, std::uniform_real_distribution<float>(0.0f, 1.0f)(rng));
            break;
        }
      }
    }
  }
  return img;
}

// Every band of every pixel gets v, with SetElem's conversion and its limits on element types.
inline CImg ConstantImage(int32_t w, int32_t h, ImgType type, double v) {
  CImg img;
  EXPECT_EQ(img.Create(w, h, type), S_OK);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x)
      for (uint32_t b = 0; b < img.Bands(); ++b) SetElem(img, x, y, b, v);
  return img;
}

// Same size, type and pixel bytes (row by row; padding ignored).
inline ::testing::AssertionResult SameBytes(const CImg& a, const CImg& b) {
  // Size and type are checked first, so the row loop below never compares rows of different
  // lengths.
  if (a.Width() != b.Width() || a.Height() != b.Height() || !SameType(a.Type(), b.Type())) {
    return ::testing::AssertionFailure() << "size or type differs: " << a.Width() << "x" << a.Height() << " "
                                         << std::hex << a.Type() << " vs " << std::dec << b.Width() << "x" << b.Height()
                                         << " " << std::hex << b.Type();
  }
  // Only Width times PixelSize bytes are compared per row, so row padding may differ freely.
  const size_t rowBytes = static_cast<size_t>(a.Width()) * a.PixelSize();
  for (int32_t y = 0; y < a.Height(); ++y) {
    // Whole rows are compared first; only a row that differs is scanned pixel by pixel to find the
    // first differing x.
    if (std::memcmp(a.RowPtr(y), b.RowPtr(y), rowBytes) != 0) {
      for (int32_t x = 0; x < a.Width(); ++x) {
        if (std::memcmp(a.PixelAddress(x, y), b.PixelAddress(x, y), a.PixelSize()) != 0) {
          // The message prints band 0 only, so a difference in another band can show two
          // equal-looking numbers.
          return ::testing::AssertionFailure() << "first difference at (" << x << ", " << y << "): " << Elem(a, x, y, 0)
                                               << " vs " << Elem(b, x, y, 0);
        }
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// With lo 0 and hi 9: -3 gives 0, 12 gives 9, and 5 is kept.
inline int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

}  // namespace kx::test
