// The 32-bit image type word.
//
//   bits 0-2    element type (ElemType)
//   bits 3-11   bands - 1 (1 to 512 bands)
//   bits 16-21  pixel format (PixFormat)
//   bit 22      TypeFixedElem: the image's class fixes its element type
//   bit 23      TypeFixedFormat: the image's class fixes bands and format
//
// Two images have the same pixel type when their words agree under kTypeMask. 0x3F0000 means
// "no type set yet"; it is what a fresh, empty image holds.
#pragma once

#include <cstdint>

namespace kx {

using ImgType = uint32_t;

enum ElemType : uint32_t {
  ElemU8 = 0,
  ElemS8 = 1,
  ElemU16 = 2,
  ElemS16 = 3,
  ElemS32 = 4,
  ElemF32 = 5,
  ElemF64 = 6,
  ElemF16 = 7,
};

enum PixFormat : uint32_t {
  PixNone = 0,
  PixLuma = 1,
  PixRGB = 3,
  PixRGBA = 4,
  PixUndefined = 63,
};

constexpr ImgType TypeFixedElem = 1u << 22;
constexpr ImgType TypeFixedFormat = 1u << 23;
constexpr ImgType kTypeMask = 0x3F0FFF;   // element type, bands, format
constexpr ImgType kFixedMask = 0xC00000;  // the two fixed flags
constexpr ImgType kTypeUndefined = 0x3F0000;
constexpr uint32_t kMaxBands = 512;

constexpr ElemType TypeElem(ImgType t) { return static_cast<ElemType>(t & 7u); }
constexpr uint32_t TypeBands(ImgType t) { return ((t >> 3) & 0x1FFu) + 1; }
constexpr PixFormat TypeFormat(ImgType t) { return static_cast<PixFormat>((t >> 16) & 0x3Fu); }
constexpr bool TypeIsUndefined(ImgType t) { return (t & kTypeMask) == kTypeUndefined; }

constexpr uint32_t ElemSize(ElemType e) { return e == ElemF16 ? 2u : 1u << ((e >> 1) & 3u); }
constexpr uint32_t TypePixelSize(ImgType t) { return TypeBands(t) * ElemSize(TypeElem(t)); }

// Composes a type word. bands must be 1..512.
constexpr ImgType MakeImgType(ElemType e, uint32_t bands, PixFormat f = PixNone) {
  return (static_cast<uint32_t>(e) & 7u) | (((bands - 1) & 0x1FFu) << 3) | ((static_cast<uint32_t>(f) & 0x3Fu) << 16);
}

constexpr bool TypeIsColour(ImgType t) {
  const PixFormat f = TypeFormat(t);
  const uint32_t b = TypeBands(t);
  return f == PixRGB || f == PixRGBA || (f == PixNone && (b == 3 || b == 4));
}

constexpr bool SameType(ImgType a, ImgType b) { return (a & kTypeMask) == (b & kTypeMask); }

// Type words of the common pixel types (without the fixed flags).
constexpr ImgType kTypeLumaU8 = MakeImgType(ElemU8, 1, PixLuma);    // 0x010000
constexpr ImgType kTypeLumaF32 = MakeImgType(ElemF32, 1, PixLuma);  // 0x010005
constexpr ImgType kTypeRGBU8 = MakeImgType(ElemU8, 3, PixRGB);      // 0x030010
constexpr ImgType kTypeRGBAU8 = MakeImgType(ElemU8, 4, PixRGBA);    // 0x040018

static_assert(kTypeRGBU8 == 0x030010);
static_assert(kTypeRGBAU8 == 0x040018);
static_assert(ElemSize(ElemF64) == 8 && ElemSize(ElemS32) == 4 && ElemSize(ElemF16) == 2);

}  // namespace kx
