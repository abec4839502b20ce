/*
 * Checks FetchRegionExtended, which fills a result the size of a rectangle that may reach past the
 * source. Each outside pixel follows the BorderExtend rule of its axis, and pixels are converted
 * to the layout's type. Each mode is compared with a formula written here. Also covers PixelValue,
 * BorderExtend::IsUniform, the tiling order of ForEachBlock, and when CBlockSource gives a view
 * instead of a copy.
 */
#include "imageproc/border.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>

#include "imageproc/block.h"

namespace kx {
namespace {

// A W x H one-band 8-bit source whose pixel (x, y) is 10 * y + x + 1 (never zero).
CImg Ramp(int32_t w, int32_t h) {
  CImg img;
  EXPECT_EQ(img.Create(w, h, kTypeLumaU8), S_OK);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) *img.PixelAddress(x, y) = static_cast<uint8_t>(10 * y + x + 1);
  return img;
}

// Mod keeps the wrap index in 0..n-1 for negative v, because C++ % keeps the dividend's sign:
// Mod(-9, 4) is (-1 + 4) % 4 = 3.
int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }
int32_t Mod(int32_t v, int32_t n) { return ((v % n) + n) % n; }

// Every mode that reads the source, checked pixel by pixel against its net-effect formula.
TEST(FetchRegionExtended, NetEffectPerMode) {
  const CImg src = Ramp(4, 3);
  struct Case {
    uint32_t mode;
    ImgRect rect;
  };
  // Rectangles are left, top, right, bottom, with right and bottom exclusive, so {-2, -2, 3, 3}
  // gives 5 x 5. The wrap case {-9, -7, 11, 10} spans several source periods. In the last case
  // replicate takes the corner (3, 2) everywhere, which holds 10 * 2 + 3 + 1 = 24.
  const Case cases[] = {
      {ExtendReplicate, {-2, -2, 3, 3}}, {ExtendReplicate, {-5, -4, 9, 8}}, {ExtendWrap, {-1, -1, 1, 1}},
      {ExtendWrap, {-9, -7, 11, 10}},    {ExtendZero, {-2, -2, 3, 3}},      {ExtendZero, {1, 1, 3, 2}},
      {ExtendReplicate, {5, 5, 8, 7}},  // wholly outside, below right
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " rect " << c.rect.left << "," << c.rect.top << ","
                                    << c.rect.right << "," << c.rect.bottom);
    CImg dst;
    ASSERT_EQ(FetchRegionExtended(dst, c.rect, SourceLayout::Of(src), src, BorderExtend(c.mode)), S_OK);
    ASSERT_EQ(dst.Width(), c.rect.Width());
    ASSERT_EQ(dst.Height(), c.rect.Height());
    for (int32_t y = 0; y < dst.Height(); ++y) {
      for (int32_t x = 0; x < dst.Width(); ++x) {
        const int32_t sx = c.rect.left + x, sy = c.rect.top + y;
        uint8_t want = 0;
        if (c.mode == ExtendReplicate) {
          want = *src.PixelAddress(Clamp(sx, 0, 3), Clamp(sy, 0, 2));
        } else if (c.mode == ExtendWrap) {
          want = *src.PixelAddress(Mod(sx, 4), Mod(sy, 3));
        } else if (sx >= 0 && sx < 4 && sy >= 0 && sy < 3) {
          want = *src.PixelAddress(sx, sy);
        }
        ASSERT_EQ(*dst.PixelAddress(x, y), want) << "at " << x << "," << y;
      }
    }
  }
}

TEST(FetchRegionExtended, WrapTopLeftIsSourceBottomRight) {
  // On a 4 x 4 source, the pixel one up and one left of the origin wraps to (3, 3).
  const CImg src = Ramp(4, 4);
  CImg dst;
  const ImgRect r{-1, -1, 1, 1};
  ASSERT_EQ(FetchRegionExtended(dst, r, SourceLayout::Of(src), src, BorderExtend(ExtendWrap)), S_OK);
  EXPECT_EQ(*dst.PixelAddress(0, 0), *src.PixelAddress(3, 3));
}

TEST(FetchRegionExtended, ConstantValueIsConvertedAndRepeated) {
  const CImg src = Ramp(4, 4);
  CImg srcRgb;
  ASSERT_EQ(srcRgb.Create(4, 4, kTypeRGBU8), S_OK);
  const uint8_t grey[3] = {9, 9, 9};
  ASSERT_EQ(srcRgb.Fill(grey), S_OK);
  BorderExtend ext(ExtendConstant);
  const float half = 0.5f;
  ASSERT_EQ(ext.valueX.Set(kTypeLumaF32, &half), S_OK);
  ASSERT_EQ(ext.valueY.Set(kTypeLumaF32, &half), S_OK);
  CImg dst;
  // The 3 x 3 result starts one pixel up and left of the source. So (0, 0), (1, 0) and (0, 2) fall
  // outside and take the float constant in all three bytes, while (1, 1) is the source's (0, 0)
  // grey of 9.
  const ImgRect r{-1, -1, 2, 2};
  ASSERT_EQ(FetchRegionExtended(dst, r, SourceLayout::Of(srcRgb), srcRgb, ext), S_OK);
  for (const auto& [x, y] : {std::pair{0, 0}, {1, 0}, {0, 2}}) {
    const uint8_t* p = dst.PixelAddress(x, y);
    EXPECT_EQ(p[0], 128);  // 0.5 * 255 = 127.5 rounds to even
    EXPECT_EQ(p[1], 128);
    EXPECT_EQ(p[2], 128);
  }
  EXPECT_EQ(dst.PixelAddress(1, 1)[0], 9);
}

TEST(FetchRegionExtended, MaxAndMinValues) {
  CImg src;
  ASSERT_EQ(src.Create(2, 2, kTypeLumaF32), S_OK);
  const float zero = 0.0f;
  ASSERT_EQ(src.Fill(&zero), S_OK);
  // This is a 2 x 1 result: (0, 0) is the column left of the source and takes the type's extreme,
  // and (1, 0) is the source's own 0.
  const ImgRect r{-1, 0, 1, 1};
  CImg dst;
  ASSERT_EQ(FetchRegionExtended(dst, r, SourceLayout::Of(src), src, BorderExtend(ExtendMax)), S_OK);
  EXPECT_EQ(*reinterpret_cast<float*>(dst.PixelAddress(0, 0)), 3.4028235e38f);
  EXPECT_EQ(*reinterpret_cast<float*>(dst.PixelAddress(1, 0)), 0.0f);
  ASSERT_EQ(FetchRegionExtended(dst, r, SourceLayout::Of(src), src, BorderExtend(ExtendMin)), S_OK);
  EXPECT_EQ(*reinterpret_cast<float*>(dst.PixelAddress(0, 0)), -FLT_MAX);

  CImg bytes;
  ASSERT_EQ(bytes.Create(2, 2, MakeImgType(ElemU16, 1)), S_OK);
  ASSERT_EQ(bytes.Clear(), S_OK);
  CImg d16;
  ASSERT_EQ(FetchRegionExtended(d16, r, SourceLayout::Of(bytes), bytes, BorderExtend(ExtendMax)), S_OK);
  EXPECT_EQ(*reinterpret_cast<uint16_t*>(d16.PixelAddress(0, 0)), 65535);
}

TEST(FetchRegionExtended, ReplicateTransparentZeroesOutsideAlphaOnly) {
  CImg src;
  ASSERT_EQ(src.Create(3, 3, kTypeRGBAU8), S_OK);
  const uint8_t px[4] = {10, 20, 30, 200};
  ASSERT_EQ(src.Fill(px), S_OK);
  CImg dst;
  // A 6 x 5 result around a 3 x 3 source, so the inside test shifts back by the rectangle's
  // origin. Colour is replicated everywhere; only alpha drops to 0 outside.
  const ImgRect r{-2, -1, 4, 4};
  ASSERT_EQ(FetchRegionExtended(dst, r, SourceLayout::Of(src), src, BorderExtend(ExtendReplicateTransparent)), S_OK);
  for (int32_t y = 0; y < dst.Height(); ++y) {
    for (int32_t x = 0; x < dst.Width(); ++x) {
      const uint8_t* p = dst.PixelAddress(x, y);
      const bool inside = x + r.left >= 0 && x + r.left < 3 && y + r.top >= 0 && y + r.top < 3;
      EXPECT_EQ(p[0], 10);
      EXPECT_EQ(p[2], 30);
      EXPECT_EQ(p[3], inside ? 200 : 0) << x << "," << y;
    }
  }
}

// One axis replicates, the other fills: rows outside take modeY over source columns, and the
// corners take the horizontal rule.
TEST(FetchRegionExtended, MixedModesCornersTakeHorizontalRule) {
  const CImg src = Ramp(3, 3);
  BorderExtend ext(ExtendConstant, ExtendReplicate);
  const uint8_t seven = 7;
  ASSERT_EQ(ext.valueX.Set(kTypeLumaU8, &seven), S_OK);
  CImg dst;
  // The result reaches one pixel past each side of the 3 x 3 source. Only valueX is set, because
  // the vertical rule replicates.
  const ImgRect r{-1, -1, 4, 4};
  ASSERT_EQ(FetchRegionExtended(dst, r, SourceLayout::Of(src), src, ext), S_OK);
  EXPECT_EQ(*dst.PixelAddress(0, 0), 7);                        // corner: constant column
  EXPECT_EQ(*dst.PixelAddress(1, 0), *src.PixelAddress(0, 0));  // replicated row
  // (4, 2) is one column past the right edge, in source row 1, so it takes the constant column
  // again.
  EXPECT_EQ(*dst.PixelAddress(4, 2), 7);

  BorderExtend ext2(ExtendReplicate, ExtendZero);
  // With a zero vertical rule the corners replicate that zero row sideways. (0, 1), left of source
  // row 0, replicates the source's (0, 0).
  ASSERT_EQ(FetchRegionExtended(dst, r, SourceLayout::Of(src), src, ext2), S_OK);
  EXPECT_EQ(*dst.PixelAddress(0, 0), 0);  // the zero row, replicated across
  EXPECT_EQ(*dst.PixelAddress(0, 1), *src.PixelAddress(0, 0));
}

TEST(FetchRegionExtended, InsideWithSameTypeIsExactCopy) {
  const CImg src = Ramp(6, 5);
  CImg dst;
  // Wholly inside and of the same type, so the 4 x 3 result must equal the source shifted by (1,
  // 2).
  const ImgRect r{1, 2, 5, 5};
  ASSERT_EQ(FetchRegionExtended(dst, r, SourceLayout::Of(src), src, BorderExtend(ExtendZero)), S_OK);
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 4; ++x) EXPECT_EQ(*dst.PixelAddress(x, y), *src.PixelAddress(x + 1, y + 2));
}

TEST(FetchRegionExtended, ConvertsToLayoutType) {
  const CImg src = Ramp(3, 2);
  SourceLayout layout = SourceLayout::Of(src);
  // Overriding the layout's type makes the result float. (0, 1) replicates the 11 at source (0,
  // 1), and (3, 0) is the 3 at source (2, 0), each times the test's scale factor.
  layout.type = kTypeLumaF32;
  CImg dst;
  ASSERT_EQ(FetchRegionExtended(dst, {-1, 0, 3, 2}, layout, src, BorderExtend(ExtendReplicate)), S_OK);
  EXPECT_EQ(TypeElem(dst.Type()), ElemF32);
  EXPECT_EQ(*reinterpret_cast<float*>(dst.PixelAddress(0, 1)), 11.0f * 0.003921569f);
  EXPECT_EQ(*reinterpret_cast<float*>(dst.PixelAddress(3, 0)), 3.0f * 0.003921569f);
}

TEST(FetchRegionExtended, EmptySourceAndEmptyRect) {
  CImg empty;
  CImg dst;
  SourceLayout layout;
  layout.type = kTypeLumaU8;
  // With no source pixels even replicate has nothing to copy, so the 3 x 2 result is all zero. A
  // zero-width rectangle then succeeds and leaves its destination without pixels.
  ASSERT_EQ(FetchRegionExtended(dst, {0, 0, 3, 2}, layout, empty, BorderExtend(ExtendReplicate)), S_OK);
  for (int32_t y = 0; y < 2; ++y)
    for (int32_t x = 0; x < 3; ++x) EXPECT_EQ(*dst.PixelAddress(x, y), 0);
  CImg untouched;
  EXPECT_EQ(FetchRegionExtended(untouched, {2, 2, 2, 5}, layout, empty, BorderExtend()), S_OK);
  EXPECT_FALSE(untouched.HasPixels());
}

TEST(PixelValue, SetCompareCopyAndHeapStorage) {
  PixelValue a, b;
  const double big[3] = {1.0, 2.0, 3.0};  // 24 bytes: heap storage
  ASSERT_EQ(a.Set(MakeImgType(ElemF64, 3), big), S_OK);
  // Assignment must copy the heap bytes, so setting b afterwards leaves a unequal to it.
  b = a;
  EXPECT_TRUE(a == b);
  EXPECT_EQ(std::memcmp(b.Bytes(), big, sizeof(big)), 0);
  const double other[3] = {1.0, 2.0, 4.0};
  ASSERT_EQ(b.Set(MakeImgType(ElemF64, 3), other), S_OK);
  EXPECT_FALSE(a == b);
  ASSERT_EQ(b.Set(0, nullptr), S_OK);
  EXPECT_FALSE(b.IsSet());
  EXPECT_EQ(b.Type(), kTypeUndefined);
}

// Uniform needs the same mode on both axes and, for constant, equal values on both.
TEST(BorderExtend, UniformTest) {
  EXPECT_TRUE(BorderExtend(ExtendReplicate).IsUniform());
  EXPECT_FALSE(BorderExtend(ExtendReplicate, ExtendZero).IsUniform());
  BorderExtend c(ExtendConstant);
  const uint8_t one = 1, two = 2;
  ASSERT_EQ(c.valueX.Set(kTypeLumaU8, &one), S_OK);
  ASSERT_EQ(c.valueY.Set(kTypeLumaU8, &one), S_OK);
  EXPECT_TRUE(c.IsUniform());
  ASSERT_EQ(c.valueY.Set(kTypeLumaU8, &two), S_OK);
  EXPECT_FALSE(c.IsUniform());
}

TEST(BlockProcessing, BlocksCoverRectInOrder) {
  std::vector<ImgRect> seen;
  ASSERT_EQ(ForEachBlock({1, 2, 300, 140}, 128, 128,
                         [&](const ImgRect& b) {
                           seen.push_back(b);
                           return S_OK;
                         }),
            S_OK);
  // Blocks run row by row from the rectangle's own corner and are 128 wide and high, with the last
  // ones clipped. Width 299 splits into 1..129, 129..257 and 257..300; height 138 splits into
  // 2..130 and 130..140.
  const std::vector<ImgRect> want = {{1, 2, 129, 130},   {129, 2, 257, 130},   {257, 2, 300, 130},
                                     {1, 130, 129, 140}, {129, 130, 257, 140}, {257, 130, 300, 140}};
  EXPECT_EQ(seen, want);
  int calls = 0;
  // The walk stops at the first failing callback and returns its code, so there are only 2 calls.
  EXPECT_EQ(ForEachBlock({0, 0, 10, 10}, 4, 4, [&](const ImgRect&) { return ++calls == 2 ? E_FAIL : S_OK; }), E_FAIL);
  EXPECT_EQ(calls, 2);
}

TEST(BlockProcessing, SourceIsViewInsideAndCopyAtBorder) {
  const CImg src = Ramp(8, 8);
  CBlockSource bs;
  // Inside the source and in its own type, the block is a view whose data starts at the source's
  // (2, 2). Past the border it becomes a separate buffer filled by the fetch.
  ASSERT_EQ(bs.Get(src, {2, 2, 6, 6}, kTypeLumaU8, BorderExtend(ExtendReplicate)), S_OK);
  EXPECT_TRUE(bs.IsView());
  EXPECT_EQ(bs.Image().Data(), src.PixelAddress(2, 2));
  ASSERT_EQ(bs.Get(src, {-2, -2, 6, 6}, kTypeLumaU8, BorderExtend(ExtendReplicate)), S_OK);
  EXPECT_FALSE(bs.IsView());
  EXPECT_FALSE(bs.Image().SharesMemory(src));
  EXPECT_EQ(*bs.Image().PixelAddress(0, 0), *src.PixelAddress(0, 0));
  // A view must never become the target of a fetch: the source stays untouched.
  ASSERT_EQ(bs.Get(src, {0, 0, 8, 8}, kTypeLumaU8, BorderExtend(ExtendReplicate)), S_OK);
  // The type change right after a view needs a fetch. The source's (0, 0) still holding 1 shows
  // that fetch wrote into a new buffer.
  ASSERT_EQ(bs.Get(src, {0, 0, 8, 8}, kTypeLumaF32, BorderExtend(ExtendReplicate)), S_OK);
  EXPECT_EQ(*src.PixelAddress(0, 0), 1);
  EXPECT_EQ(TypeElem(bs.Image().Type()), ElemF32);
}

}  // namespace
}  // namespace kx
