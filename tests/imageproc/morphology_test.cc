/*
 * Checks Erode, Dilate, MorphOpen and MorphClose with 3 x 3 elements on binary masks drawn as
 * strings. Cases cover in-place use, an empty element, float and binary16 pixels, several bands
 * over a sub-rectangle, and the refusal of unsupported input.
 */
#include "imageproc/morphology.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>

#include "core/convert.h"

namespace kx {
namespace {

CMtx<unsigned char> Ones3() {
  CMtx<unsigned char> e(3, 3);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) e(r, c) = 1;
  return e;
}

// A binary 8-bit image from rows of '#' (255) and '.' (0).
CImg Mask(const std::vector<std::string>& rows) {
  CImg img;
  EXPECT_EQ(img.Create(static_cast<int32_t>(rows[0].size()), static_cast<int32_t>(rows.size()), kTypeLumaU8), S_OK);
  for (size_t y = 0; y < rows.size(); ++y)
    for (size_t x = 0; x < rows[y].size(); ++x)
      *img.PixelAddress(static_cast<int32_t>(x), static_cast<int32_t>(y)) = rows[y][x] == '#' ? 255 : 0;
  return img;
}

// '?' marks any value other than 0 and 255, so a result that is no longer binary shows up.
std::vector<std::string> Rows(const CImg& img) {
  std::vector<std::string> out;
  for (int32_t y = 0; y < img.Height(); ++y) {
    std::string row;
    for (int32_t x = 0; x < img.Width(); ++x)
      row += *img.PixelAddress(x, y) == 255 ? '#' : (*img.PixelAddress(x, y) ? '?' : '.');
    out.push_back(row);
  }
  return out;
}

TEST(Morphology, BinaryCases) {
  using Op = HRESULT (*)(CImg&, const ImgRect&, const CImg&, const SourceLayout*, const CMtx<unsigned char>&);
  struct Case {
    const char* name;
    Op op;
    std::vector<std::string> in, out;
  };
  // For erode, (0, 0) keeps 255 because its outside neighbours do not count as 0, while (2, 0)
  // sees the 0 at (3, 0). For dilate, the pixel at (2, 2) spreads over (1..3, 1..3), and the
  // corner pixel at (0, 4) spreads over (0..1, 3..4).
  const Case cases[] = {
      {"erode removes specks, the border does not erode",
       Erode,
       {"###...", "###.#.", "###...", "......"},
       {"##....", "##....", "......", "......"}},
      {"dilate grows a pixel to 3x3, the outside counts as 0",
       Dilate,
       {".....", ".....", "..#..", ".....", "#...."},
       {".....", ".###.", ".###.", "####.", "##..."}},
      {"open removes a speck, keeps a block",
       MorphOpen,
       {"#.....", "...###", "...###", "...###"},
       {"......", "...###", "...###", "...###"}},
      {"close fills a hole", MorphClose, {"#####", "##.##", "#####"}, {"#####", "#####", "#####"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CImg src = Mask(c.in);
    CImg dst;
    ASSERT_EQ(c.op(dst, src.Rect(), src, nullptr, Ones3()), S_OK);
    EXPECT_EQ(Rows(dst), c.out);
  }
}

TEST(Morphology, InPlaceCloseThenOpenCleansMask) {
  // Shapes two pixels from the border: closing next to it would keep what it grew there, since
  // the outside never erodes.
  CImg img = Mask({"............", "............", "..#######...", "..##.####...", "..#######...", "..#######...",
                   "............", ".........#..", "............", "............"});
  // Closing fills the hole at (4, 3). Opening then removes the speck at (9, 7) and keeps the
  // block.
  ASSERT_EQ(MorphClose(img, img.Rect(), img, nullptr, Ones3()), S_OK);
  ASSERT_EQ(MorphOpen(img, img.Rect(), img, nullptr, Ones3()), S_OK);
  EXPECT_EQ(Rows(img),
            (std::vector<std::string>{"............", "............", "..#######...", "..#######...", "..#######...",
                                      "..#######...", "............", "............", "............", "............"}));
}

TEST(Morphology, EmptyElementGivesTypeExtremes) {
  const CImg src = Mask({"#.#", "..."});
  // With no element cell set, a pixel has no neighbours, so erode yields the type's maximum and
  // dilate its minimum.
  CMtx<unsigned char> none(3, 3);
  none.SetZero();
  CImg dst;
  ASSERT_EQ(Erode(dst, src.Rect(), src, nullptr, none), S_OK);
  EXPECT_EQ(Rows(dst), (std::vector<std::string>{"###", "###"}));
  ASSERT_EQ(Dilate(dst, src.Rect(), src, nullptr, none), S_OK);
  EXPECT_EQ(Rows(dst), (std::vector<std::string>{"...", "..."}));
}

TEST(Morphology, FloatNegativeAndHalfFloat) {
  CImg f;
  ASSERT_EQ(f.Create(5, 4, kTypeLumaF32), S_OK);
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 5; ++x) *reinterpret_cast<float*>(f.PixelAddress(x, y)) = -1.0f - x - 10.0f * y;
  CImg d;
  ASSERT_EQ(Dilate(d, f.Rect(), f, nullptr, Ones3()), S_OK);
  // All values are negative. (0, 0) being -1, the largest of -1, -2, -11 and -12, shows the
  // outside did not enter as 0.
  EXPECT_EQ(*reinterpret_cast<float*>(d.PixelAddress(0, 0)), -1.0f);
  EXPECT_EQ(*reinterpret_cast<float*>(d.PixelAddress(4, 3)), -24.0f);  // the neighbour (3, 2)

  // The same values as binary16 give the same results.
  CImg h;
  ASSERT_EQ(h.Create(5, 4, MakeImgType(ElemF16, 1)), S_OK);
  ASSERT_EQ(ConvertImage(h, f), S_OK);
  // The values are small integers that binary16 holds exactly, so the half-float result converted
  // back must equal the float result exactly.
  for (const bool erode : {false, true}) {
    CImg hd, fd, back;
    ASSERT_EQ((erode ? Erode : Dilate)(hd, h.Rect(), h, nullptr, Ones3()), S_OK);
    ASSERT_EQ((erode ? Erode : Dilate)(fd, f.Rect(), f, nullptr, Ones3()), S_OK);
    EXPECT_EQ(TypeElem(hd.Type()), ElemF16);
    ASSERT_EQ(back.Create(5, 4, kTypeLumaF32), S_OK);
    ASSERT_EQ(ConvertImage(back, hd), S_OK);
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 5; ++x)
        EXPECT_EQ(*reinterpret_cast<float*>(back.PixelAddress(x, y)), *reinterpret_cast<float*>(fd.PixelAddress(x, y)));
  }
}

TEST(Morphology, MultiBandSubRectAndErrors) {
  CImg rgb;
  ASSERT_EQ(rgb.Create(4, 3, kTypeRGBU8), S_OK);
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 4; ++x) {
      uint8_t* p = rgb.PixelAddress(x, y);
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(10 * y);
      p[2] = 7;
    }
  CImg d;
  const ImgRect r{1, 1, 3, 3};
  // The result is 2 x 2 with its (0, 0) at source (1, 1). Neighbours outside the rectangle but
  // inside the image still count.
  ASSERT_EQ(Erode(d, r, rgb, nullptr, Ones3()), S_OK);
  ASSERT_EQ(d.Width(), 2);
  EXPECT_EQ(d.PixelAddress(0, 0)[0], 0);   // min x over columns 0..2
  EXPECT_EQ(d.PixelAddress(1, 1)[1], 10);  // min 10 y over rows 1..2 (row 3 is outside: max)
  EXPECT_EQ(d.PixelAddress(1, 1)[2], 7);

  CImg empty, dbl;
  // An empty source is bad input. 64-bit float and signed 8-bit elements are refused as invalid
  // arguments.
  EXPECT_EQ(Erode(d, r, empty, nullptr, Ones3()), E_IMG_BAD_INPUT);
  ASSERT_EQ(dbl.Create(3, 3, MakeImgType(ElemF64, 1)), S_OK);
  EXPECT_EQ(Dilate(d, dbl.Rect(), dbl, nullptr, Ones3()), E_INVALIDARG);
  CImg s8;
  ASSERT_EQ(s8.Create(3, 3, MakeImgType(ElemS8, 1)), S_OK);
  EXPECT_EQ(Erode(d, s8.Rect(), s8, nullptr, Ones3()), E_INVALIDARG);
}

}  // namespace
}  // namespace kx
