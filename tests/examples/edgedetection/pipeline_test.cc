/*
 * Checks that ProcessImage blacks out every pixel outside the region of interest, in place, and
 * leaves the whole image alone when the region is empty or inverted, or when bit 0 of
 * ignoreROIorModel is set. MakeImage gives each pixel values tied to its position, and Mask turns
 * the result into one string, so a single comparison covers both kept and blacked-out pixels.
 */
#include "examples/edgedetection/pipeline.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kx {
namespace {

// A 6 x 4 image whose pixel (x, y) is (b, g, r) = (x + 1, y + 1, 200).
void MakeImage(CRGBByteImg& img) {
  // An ASSERT in a void helper returns only from the helper, and the caller goes on.
  ASSERT_EQ(img.Create(6, 4), S_OK);
  for (int32_t y = 0; y < 4; ++y) {
    for (int32_t x = 0; x < 6; ++x) {
      *img.Pix(x, y) = {static_cast<uint8_t>(x + 1), static_cast<uint8_t>(y + 1), 200};
    }
  }
}

// Which pixels survived: '#' unchanged, '.' black, '?' anything else; rows joined by '/'.
std::string Mask(const CRGBByteImg& img) {
  std::string mask;
  for (int32_t y = 0; y < img.Height(); ++y) {
    if (y > 0) mask += '/';
    for (int32_t x = 0; x < img.Width(); ++x) {
      const RGBType<uint8_t> p = *img.Pix(x, y);
      // Blue and green are at least 1 in every pixel, so no unchanged pixel can be mistaken for
      // black.
      if (p.b == x + 1 && p.g == y + 1 && p.r == 200) {
        mask += '#';
      } else {
        mask += (p.b == 0 && p.g == 0 && p.r == 0) ? '.' : '?';
      }
    }
  }
  return mask;
}

TEST(ProcessImageTest, RegionOfInterestBlacksOutTheRest) {
  const struct {
    const char* what;
    ImgRect roi;
    int32_t ignore;
    const char* mask;
  } cases[] = {
      {"no region", {0, 0, 0, 0}, 0, "######/######/######/######"},
      {"right equal to left", {3, 1, 3, 3}, 0, "######/######/######/######"},
      {"right below left", {4, 1, 2, 3}, 0, "######/######/######/######"},
      {"inner region", {1, 1, 4, 3}, 0, "....../.###../.###../......"},
      {"whole image", {0, 0, 6, 4}, 0, "######/######/######/######"},
      {"region reaching outside", {-2, 2, 3, 9}, 0, "....../....../###.../###..."},
      {"region wholly outside", {10, 0, 20, 4}, 0, "....../....../....../......"},
      {"region without height", {1, 2, 4, 2}, 0, "....../....../....../......"},
      // Widths beyond 32 bits: computed without overflow.
      {"corners at the ends of int", {-5, -5, INT32_MAX, INT32_MAX}, 0, "######/######/######/######"},
      {"left at the lowest int", {INT32_MIN, 0, 2, 4}, 0, "##..../##..../##..../##...."},
      {"right at the lowest int", {0, 0, INT32_MIN, 4}, 0, "######/######/######/######"},
      {"bit 0 ignores the region", {1, 1, 4, 3}, 1, "######/######/######/######"},
      {"other bits do not", {1, 1, 4, 3}, 10, "....../.###../.###../......"},
  };
  // The region is read as left, top, right, bottom, with right and bottom excluded: {1, 1, 4, 3}
  // keeps columns 1 to 3 of rows 1 and 2. A right at or below left leaves every pixel, while a
  // right above left with no height blacks out every pixel.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunParams rp;
    rp.outFlags = 0;  // edgels and curves only: nothing is written
    rp.roi = c.roi;
    // 10 has bit 0 clear, so the region still applies.
    rp.ignoreROIorModel = c.ignore;
    CRGBByteImg img;
    MakeImage(img);
    const uint8_t* pixels = img.Data();
    EXPECT_EQ(ProcessImage(rp, img, 1), 1);
    EXPECT_EQ(Mask(img), c.mask);
    // The image is changed in place: same size, same memory.
    EXPECT_EQ(img.Width(), 6);
    EXPECT_EQ(img.Height(), 4);
    EXPECT_EQ(img.Data(), pixels);
  }
}

}  // namespace
}  // namespace kx
