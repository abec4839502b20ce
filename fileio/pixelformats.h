// The pixel layouts image files store, and the image type each is read into.
//
// A file's frame has one of the layouts below, named after the imaging component whose table
// this is (the id is the last byte of its pixel-format GUID
// {6FDDC324-4E03-4BFE-B185-3D77768DC9xx}). Each row gives:
//   direct  the type word that holds the layout as it is (0x3F0000 when none does: packed
//           bits, palettes, 5-6-5, CMYK, fixed point), so rows are copied unchanged;
//   readAs  the type word a frame of this layout is read into;
//   rgb     the layout stores red first; the library stores blue first, so such pixels have
//           their first and third elements exchanged on the way in and out.
// A layout without a direct type is first turned by its codec into the layout of the first
// row whose direct type equals the read-as type (ConverterRowFor).
#pragma once

#include <cstdint>

#include "core/imgtype.h"

namespace kx {

enum PixelFormatId : uint8_t {
  PF_1bppIndexed = 0x01,
  PF_2bppIndexed = 0x02,
  PF_4bppIndexed = 0x03,
  PF_8bppIndexed = 0x04,
  PF_BlackWhite = 0x05,
  PF_2bppGray = 0x06,
  PF_4bppGray = 0x07,
  PF_8bppGray = 0x08,
  PF_16bppBGR555 = 0x09,
  PF_16bppBGR565 = 0x0A,
  PF_16bppGray = 0x0B,
  PF_24bppBGR = 0x0C,
  PF_24bppRGB = 0x0D,
  PF_32bppBGR = 0x0E,
  PF_32bppBGRA = 0x0F,
  PF_32bppPBGRA = 0x10,
  PF_32bppGrayFloat = 0x11,
  PF_48bppRGBFixedPoint = 0x12,
  PF_16bppGrayFixedPoint = 0x13,
  PF_32bppBGR101010 = 0x14,
  PF_48bppRGB = 0x15,
  PF_64bppRGBA = 0x16,
  PF_64bppPRGBA = 0x17,
  PF_96bppRGBFixedPoint = 0x18,
  PF_128bppRGBAFloat = 0x19,
  PF_128bppPRGBAFloat = 0x1A,
  PF_128bppRGBFloat = 0x1B,
  PF_32bppCMYK = 0x1C,
  PF_64bppRGBAFixedPoint = 0x1D,
  PF_64bppRGBFixedPoint = 0x1E,
  PF_16bppGrayPlain = 0x28,
  PF_64bppRGBAHalf = 0x3A,
  PF_48bppRGBHalf = 0x3B,
  PF_32bppRGBE = 0x3D,
  PF_16bppGrayHalf = 0x3E,
  PF_32bppGrayFixedPoint = 0x3F,
  PF_64bppRGBHalf = 0x40,
  PF_128bppRGBAFixedPoint = 0x41,
  PF_64bppRGBHalfExt = 0x42,
  PF_None = 0x00,
};

struct PixelFormatRow {
  PixelFormatId id;
  const char* name;  // empty where the layout has no common name
  ImgType direct;
  ImgType readAs;
  bool rgbOrder;
};

// The 39 rows, in order.
extern const PixelFormatRow WicFormatTable[39];

// The row of a layout; null when the layout is not in the table.
const PixelFormatRow* FindPixelFormat(PixelFormatId id);

// The row a layout without a direct type is converted to before reading: the first row whose
// direct type equals `readAs` (a 3-band float read-as type uses the 128bppRGBFloat row).
// Null when no row fits.
const PixelFormatRow* ConverterRowFor(ImgType readAs);

// The row an image of type `type` is written from: the first row whose direct type has the
// same element type and band count (the low 12 bits); 3-band float selects 128bppRGBFloat.
// Null when no row fits.
const PixelFormatRow* RowForImageType(ImgType type);

// The read-as type of a frame: the row's read-as word, except that an indexed layout whose
// palette has no alpha is read as 3-band 8-bit and 128bppRGBFloat as 3-band float.
ImgType ReadAsType(const PixelFormatRow& row, bool paletteHasAlpha);

}  // namespace kx
