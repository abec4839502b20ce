/*
 * Holds the table of file pixel layouts and three lookups that find a row by layout id, by read-as
 * type or by image type. Each lookup scans the table in order and returns the first match, so row
 * order decides between rows that share a type word. ReadAsType then adjusts the chosen row's
 * read-as word for palettes and 3-band float.
 */
#include "fileio/pixelformats.h"

namespace kx {

// Order matters: 24bppBGR comes before 24bppRGB and 32bppBGRA before 32bppPBGRA with the same
// direct word, so a lookup by type picks the blue-first layout. The first 19 rows have a direct
// word.
const PixelFormatRow WicFormatTable[39] = {
    {PF_8bppGray, "8bppGray", 0x10000, 0x10000, false},
    {PF_16bppGray, "16bppGray", 0x10002, 0x10002, false},
    {PF_24bppBGR, "24bppBGR", 0x30010, 0x30010, false},
    {PF_32bppBGRA, "32bppBGRA", 0x40018, 0x40018, false},
    {PF_32bppGrayFloat, "32bppGrayFloat", 0x10005, 0x10005, false},
    {PF_48bppRGB, "48bppRGB", 0x30012, 0x30012, true},
    {PF_64bppRGBA, "64bppRGBA", 0x4001A, 0x4001A, true},
    {PF_16bppGrayPlain, "", 0x2, 0x2, false},
    {PF_128bppRGBAFloat, "128bppRGBAFloat", 0x4001D, 0x4001D, true},
    {PF_128bppRGBFloat, "128bppRGBFloat", 0x4001D, 0x30015, true},
    {PF_64bppRGBAHalf, "", 0x4001F, 0x4001F, true},
    {PF_64bppRGBHalfExt, "", 0x4001F, 0x30017, true},
    {PF_48bppRGBHalf, "", 0x30017, 0x30017, true},
    {PF_16bppGrayHalf, "", 0x10007, 0x10007, false},
    {PF_24bppRGB, "24bppRGB", 0x30010, 0x30010, true},
    {PF_32bppBGR, "32bppBGR", 0x40018, 0x30010, false},
    {PF_32bppPBGRA, "32bppPBGRA", 0x40018, 0x40018, false},
    {PF_64bppPRGBA, "64bppPRGBA", 0x4001A, 0x4001A, true},
    {PF_128bppPRGBAFloat, "128bppPRGBAFloat", 0x4001D, 0x4001D, true},
    {PF_1bppIndexed, "1bppIndexed", kTypeUndefined, 0x40018, false},
    {PF_2bppIndexed, "2bppIndexed", kTypeUndefined, 0x40018, false},
    {PF_4bppIndexed, "4bppIndexed", kTypeUndefined, 0x40018, false},
    {PF_8bppIndexed, "8bppIndexed", kTypeUndefined, 0x40018, false},
    {PF_BlackWhite, "BlackWhite", kTypeUndefined, 0x10000, false},
    {PF_2bppGray, "2bppGray", kTypeUndefined, 0x10000, false},
    {PF_4bppGray, "4bppGray", kTypeUndefined, 0x10000, false},
    {PF_16bppBGR555, "16bppBGR555", kTypeUndefined, 0x30010, false},
    {PF_16bppBGR565, "16bppBGR565", kTypeUndefined, 0x30010, false},
    {PF_32bppCMYK, "32bppCMYK", kTypeUndefined, 0x30010, false},
    {PF_16bppGrayFixedPoint, "16bppGrayFixedPoint", kTypeUndefined, 0x10002, false},
    {PF_32bppBGR101010, "32bppBGR101010", kTypeUndefined, 0x30012, false},
    {PF_48bppRGBFixedPoint, "48bppRGBFixedPoint", kTypeUndefined, 0x30012, true},
    {PF_64bppRGBAFixedPoint, "64bppRGBAFixedPoint", kTypeUndefined, 0x4001A, true},
    {PF_64bppRGBHalf, "", kTypeUndefined, 0x4001A, true},
    {PF_96bppRGBFixedPoint, "96bppRGBFixedPoint", kTypeUndefined, 0x4001D, true},
    {PF_64bppRGBFixedPoint, "", kTypeUndefined, 0x4001D, true},
    {PF_128bppRGBAFixedPoint, "", kTypeUndefined, 0x4001D, true},
    {PF_32bppRGBE, "", kTypeUndefined, 0x30015, false},
    {PF_32bppGrayFixedPoint, "", kTypeUndefined, 0x10005, false},
};

const PixelFormatRow* FindPixelFormat(PixelFormatId id) {
  for (const PixelFormatRow& row : WicFormatTable) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

const PixelFormatRow* ConverterRowFor(ImgType readAs) {
  // Bits outside kTypeMask are cleared before the exact comparison with each row's direct word.
  readAs &= kTypeMask;
  // The 128bppRGBFloat row shares its direct word with 128bppRGBAFloat, which comes first, so a
  // scan alone could not select it for a 3-band float type.
  if ((readAs & 0xFFF) == (MakeImgType(ElemF32, 3) & 0xFFF)) return FindPixelFormat(PF_128bppRGBFloat);
  for (const PixelFormatRow& row : WicFormatTable) {
    if (row.direct == readAs) return &row;
  }
  return nullptr;
}

const PixelFormatRow* RowForImageType(ImgType type) {
  const ImgType low = type & 0xFFF;
  if (low == (MakeImgType(ElemF32, 3) & 0xFFF)) return FindPixelFormat(PF_128bppRGBFloat);
  for (const PixelFormatRow& row : WicFormatTable) {
    // Rows without a direct word are skipped, and the first row whose low 12 bits match is
    // returned.
    if (row.direct != kTypeUndefined && (row.direct & 0xFFF) == low) return &row;
  }
  return nullptr;
}

ImgType ReadAsType(const PixelFormatRow& row, bool paletteHasAlpha) {
  switch (row.id) {
    case PF_1bppIndexed:
    case PF_2bppIndexed:
    case PF_4bppIndexed:
    case PF_8bppIndexed:
      // An indexed frame whose palette has alpha is read as the row's word, which is the same as
      // 32bppBGRA's.
      return paletteHasAlpha ? row.readAs : kTypeRGBU8;
    case PF_128bppRGBFloat:
      // The row's read-as word is replaced by a 3-band float type built with PixRGB.
      return MakeImgType(ElemF32, 3, PixRGB);
    default:
      return row.readAs;
  }
}

}  // namespace kx
