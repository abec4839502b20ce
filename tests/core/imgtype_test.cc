/*
 * Checks the image type word helpers: each field accessor against known words, MakeImgType
 * rebuilding a word, the colour rule, and result codes that test success by sign.
 */
#include "core/imgtype.h"
#include "core/result.h"

#include <gtest/gtest.h>

namespace kx {
namespace {

TEST(ImgType, FieldsOfKnownWords) {
  struct Case {
    ImgType word;
    ElemType elem;
    uint32_t bands;
    PixFormat fmt;
    uint32_t pixelSize;
  };
  const Case cases[] = {
      {0xC30010, ElemU8, 3, PixRGB, 3},        {0xC10005, ElemF32, 1, PixLuma, 4},
      {0xC40018, ElemU8, 4, PixRGBA, 4},       {0x3F0000, ElemU8, 1, PixUndefined, 1},
      {0x000FFE, ElemF64, 512, PixNone, 4096}, {0x00000F, ElemF16, 2, PixNone, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.word);
    EXPECT_EQ(TypeElem(c.word), c.elem);
    EXPECT_EQ(TypeBands(c.word), c.bands);
    EXPECT_EQ(TypeFormat(c.word), c.fmt);
    EXPECT_EQ(TypePixelSize(c.word), c.pixelSize);
    // MakeImgType is compared only under kTypeMask, so a word in the table may carry bits outside
    // the mask that the accessors ignore and MakeImgType never sets.
    EXPECT_EQ(MakeImgType(c.elem, c.bands, c.fmt), c.word & kTypeMask);
  }
}

TEST(ImgType, ColourRule) {
  EXPECT_TRUE(TypeIsColour(MakeImgType(ElemU8, 3, PixRGB)));
  EXPECT_TRUE(TypeIsColour(MakeImgType(ElemF32, 4, PixRGBA)));
  // Three or four bands count as colour even with PixNone; the format plays no part in the rule.
  EXPECT_TRUE(TypeIsColour(MakeImgType(ElemU16, 3, PixNone)));
  EXPECT_TRUE(TypeIsColour(MakeImgType(ElemU16, 4, PixNone)));
  EXPECT_FALSE(TypeIsColour(MakeImgType(ElemU8, 1, PixLuma)));
  EXPECT_FALSE(TypeIsColour(MakeImgType(ElemU8, 2, PixNone)));
}

TEST(Result, CodesTestBySign) {
  EXPECT_TRUE(Failed(E_IMG_EMPTY));
  EXPECT_TRUE(Succeeded(S_FALSE));
  // errno 5 lands in the low bits of a failure code, while zero maps to S_OK.
  EXPECT_EQ(static_cast<uint32_t>(HResultFromErrno(5)), 0x80070005u);
  EXPECT_EQ(HResultFromErrno(0), S_OK);
}

}  // namespace
}  // namespace kx
