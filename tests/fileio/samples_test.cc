// Every sample file loads into 8-bit RGB with the pixels the codec libraries' own plain
// readers give; the one truncated file fails cleanly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/convert.h"
#include "core/image.h"
#include "core/metadata.h"
#include "fileio/imagefile.h"
#include "tests/support/files.h"
#include "tests/support/image_files.h"

namespace kx {
namespace {

using test::DataPath;
using test::RefImage;
using test::W;

enum class Ref { Png, PngAlpha, Jpeg, TiffRgba, TiffGrey16, TiffFloat64 };

struct SampleCase {
  const char* file;
  int width, height;
  Ref ref;
};

const SampleCase kSamples[] = {
    {"astronaut.png", 512, 512, Ref::Png},
    {"box.png", 324, 223, Ref::Png},
    {"camera.png", 512, 512, Ref::Png},
    {"chessboard.png", 3595, 3723, Ref::PngAlpha},
    {"coins.png", 384, 303, Ref::Png},
    {"pic1.png", 400, 300, Ref::Png},
    {"smarties.png", 413, 356, Ref::Png},
    {"foo3x5x4indexed.png", 5, 3, Ref::PngAlpha},
    {"green_palette.png", 320, 240, Ref::Png},
    {"palette_color.png", 10, 10, Ref::Png},
    {"palette_gray.png", 10, 10, Ref::Png},
    {"board.jpg", 640, 480, Ref::Jpeg},
    {"building.jpg", 868, 600, Ref::Jpeg},
    {"ela_original.jpg", 902, 770, Ref::Jpeg},
    {"multipage.tif", 10, 15, Ref::TiffRgba},
    {"chessboard_GRAY_U16.tif", 200, 200, Ref::TiffGrey16},
    {"chessboard_GRAY_U16B.tif", 200, 200, Ref::TiffGrey16},
    {"multipage_rgb.tif", 10, 10, Ref::TiffFloat64},
};

// 16-bit grey read sample by sample with libtiff, reduced by the 16-to-8-bit rule
// ((x + 128) >> 8, 255 from 65152 up) and replicated into three bands.
bool Grey16Reference(const std::string& path, RefImage& ref) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return false;
  uint32_t w = 0, h = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  ref.width = static_cast<int>(w);
  ref.height = static_cast<int>(h);
  ref.channels = 3;
  ref.px.assign(static_cast<size_t>(w) * h * 3, 0);
  std::vector<uint16_t> line(w);
  bool ok = true;
  for (uint32_t y = 0; y < h; ++y) {
    ok = ok && TIFFReadScanline(t, line.data(), y, 0) == 1;
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t v = line[x] >= 65152 ? 255 : static_cast<uint8_t>((line[x] + 128) >> 8);
      uint8_t* p = &ref.px[(static_cast<size_t>(y) * w + x) * 3];
      p[0] = p[1] = p[2] = v;
    }
  }
  TIFFClose(t);
  return ok;
}

// The first page of multipage_rgb.tif: 64-bit float RGB in three planes, read with libtiff and
// converted by the float-to-8-bit rule (x 255, round to nearest even, clamp).
bool Float64Reference(const std::string& path, RefImage& ref) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return false;
  uint32_t w = 0, h = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  ref.width = static_cast<int>(w);
  ref.height = static_cast<int>(h);
  ref.channels = 3;
  ref.px.assign(static_cast<size_t>(w) * h * 3, 0);
  std::vector<double> plane(static_cast<size_t>(w) * h);
  bool ok = true;
  for (int c = 0; c < 3; ++c) {  // planes red, green, blue
    const tmsize_t n = TIFFReadEncodedStrip(t, TIFFComputeStrip(t, 0, static_cast<uint16_t>(c)), plane.data(),
                                            static_cast<tmsize_t>(plane.size() * 8));
    ok = ok && n == static_cast<tmsize_t>(plane.size() * 8);
    for (size_t i = 0; i < plane.size(); ++i) {
      const float v = std::min(255.0f, std::max(0.0f, static_cast<float>(plane[i]) * 255.0f));
      ref.px[3 * i + (2 - c)] = static_cast<uint8_t>(std::nearbyint(v));
    }
  }
  TIFFClose(t);
  return ok;
}

TEST(ImageFileSamples, EveryFileLoadsAsRgbWithReferencePixels) {
  for (const SampleCase& c : kSamples) {
    SCOPED_TRACE(c.file);
    const std::string path = DataPath(c.file);
    CRGBByteImg img;
    ASSERT_EQ(LoadImage(W(path), img), S_OK);
    EXPECT_EQ(img.Width(), c.width);
    EXPECT_EQ(img.Height(), c.height);
    EXPECT_EQ(img.Type(), 0xC30010u);
    RefImage ref;
    switch (c.ref) {
      case Ref::Png:
        ASSERT_TRUE(test::PngReference(path, false, ref));
        break;
      case Ref::PngAlpha:
        ASSERT_TRUE(test::PngReference(path, true, ref));
        break;
      case Ref::Jpeg:
        ASSERT_TRUE(test::JpegReference(path, ref));
        break;
      case Ref::TiffRgba:
        ASSERT_TRUE(test::TiffRgbaReference(path, ref));
        break;
      case Ref::TiffGrey16:
        ASSERT_TRUE(Grey16Reference(path, ref));
        break;
      case Ref::TiffFloat64:
        ASSERT_TRUE(Float64Reference(path, ref));
        break;
    }
    ASSERT_EQ(ref.width, img.Width());
    ASSERT_EQ(ref.height, img.Height());
    const test::Diff d = test::Compare(img, ref);
    EXPECT_EQ(d.maxDiff, 0) << d.count << " elements differ";
  }
}

TEST(ImageFileSamples, TruncatedJpegFailsCleanly) {
  // The file ends inside its tables, before any scan.
  CRGBByteImg img;
  EXPECT_EQ(LoadImage(W(DataPath("truncated.jpg")), img), E_IMG_FILE_BAD_HEADER);
  // Cut inside the scan data: the decoder's premature-end warning is a failure, not an image
  // padded with grey. A baseline and a progressive file.
  test::ScratchDir dir;
  for (const char* file : {"board.jpg", "ela_original.jpg"}) {
    SCOPED_TRACE(file);
    const std::vector<uint8_t> bytes = test::ReadBytes(DataPath(file));
    const std::string cut = dir.Path("cut.jpg");
    ASSERT_TRUE(test::WriteBytes(cut, bytes.data(), bytes.size() * 3 / 4));
    EXPECT_EQ(LoadImage(W(cut), img), E_IMG_FILE_BAD_IMAGE);
  }
}

// A JPEG that lacks only its end-of-image marker holds the whole image: it loads with the
// pixels of the complete file (baseline and progressive). A progressive file that ends after a
// complete scan but before its last one would decode without a short scan: it is still refused.
TEST(ImageFileSamples, JpegWithoutEndMarkerLoads) {
  test::ScratchDir dir;
  const std::string cut = dir.Path("cut.jpg");
  for (const char* file : {"board.jpg", "building.jpg", "ela_original.jpg"}) {
    SCOPED_TRACE(file);
    const std::vector<uint8_t> bytes = test::ReadBytes(DataPath(file));
    ASSERT_GE(bytes.size(), 4u);
    ASSERT_EQ(bytes[bytes.size() - 2], 0xFF);
    ASSERT_EQ(bytes[bytes.size() - 1], 0xD9);
    CRGBByteImg whole, img;
    ASSERT_EQ(LoadImage(W(DataPath(file)), whole), S_OK);
    ASSERT_TRUE(test::WriteBytes(cut, bytes.data(), bytes.size() - 2));
    ASSERT_EQ(LoadImage(W(cut), img), S_OK);
    ASSERT_EQ(img.Width(), whole.Width());
    ASSERT_EQ(img.Height(), whole.Height());
    for (int32_t y = 0; y < img.Height(); ++y) {
      ASSERT_EQ(memcmp(img.RowPtr(y), whole.RowPtr(y), static_cast<size_t>(img.Width()) * 3), 0) << "row " << y;
    }
    // Cut right before each scan (at its SOS marker; the first ones may lie in an embedded
    // thumbnail or be the image's first scan, which ends the file in its header): every
    // earlier scan is complete, the image is not.
    for (size_t at = 4; at + 1 < bytes.size() - 2; ++at) {
      if (bytes[at] != 0xFF || bytes[at + 1] != 0xDA) continue;
      SCOPED_TRACE(::testing::Message() << "cut at " << at);
      ASSERT_TRUE(test::WriteBytes(cut, bytes.data(), at));
      const HRESULT hr = LoadImage(W(cut), img);
      EXPECT_TRUE(hr == E_IMG_FILE_BAD_IMAGE || hr == E_IMG_FILE_BAD_HEADER) << std::hex << hr;
    }
  }
}

// Known pixels, checked by hand against the files' palettes and samples.
TEST(ImageFileSamples, KnownPixels) {
  {
    // 16-bit grey chessboard: squares of 0 and 65535, identical in both byte orders.
    CImg le, be;
    ASSERT_EQ(LoadImage(W(DataPath("chessboard_GRAY_U16.tif")), le), S_OK);
    ASSERT_EQ(LoadImage(W(DataPath("chessboard_GRAY_U16B.tif")), be), S_OK);
    EXPECT_EQ(le.Type(), 0x10002u);
    EXPECT_EQ(be.Type(), 0x10002u);
    for (int y = 0; y < le.Height(); ++y) {
      ASSERT_EQ(memcmp(le.RowPtr(y), be.RowPtr(y), static_cast<size_t>(le.Width()) * 2), 0) << y;
    }
  }
  {
    // A palette with transparency keeps its alpha in an untyped image.
    CImg img;
    ASSERT_EQ(LoadImage(W(DataPath("foo3x5x4indexed.png")), img), S_OK);
    EXPECT_EQ(img.Type(), 0x40018u);
    CImg opaque;
    ASSERT_EQ(LoadImage(W(DataPath("palette_color.png")), opaque), S_OK);
    EXPECT_EQ(opaque.Type(), 0x30010u);
    CImg grey;
    ASSERT_EQ(LoadImage(W(DataPath("box.png")), grey), S_OK);
    EXPECT_EQ(grey.Type(), 0x10000u);
    CImg jpeg;
    ASSERT_EQ(LoadImage(W(DataPath("board.jpg")), jpeg), S_OK);
    EXPECT_EQ(jpeg.Type(), 0x30010u);
    CImg f64;
    ASSERT_EQ(LoadImage(W(DataPath("multipage_rgb.tif")), f64), S_OK);
    EXPECT_EQ(f64.Type(), 0x30015u);
    // First sample of each plane of the first page, in single precision.
    const float* p = reinterpret_cast<const float*>(f64.RowPtr(0));
    EXPECT_FLOAT_EQ(p[2], 0.12229198755231552f);  // red
  }
  {
    // Grey PNG into RGB: the grey value replicated in all three bands.
    CLumaByteImg grey;
    CRGBByteImg rgb;
    ASSERT_EQ(LoadImage(W(DataPath("coins.png")), grey), S_OK);
    ASSERT_EQ(LoadImage(W(DataPath("coins.png")), rgb), S_OK);
    for (int y = 0; y < grey.Height(); y += 7) {
      for (int x = 0; x < grey.Width(); x += 5) {
        const uint8_t g = grey.Pix(x, y)->y;
        ASSERT_EQ(rgb.Pix(x, y)->r, g);
        ASSERT_EQ(rgb.Pix(x, y)->g, g);
        ASSERT_EQ(rgb.Pix(x, y)->b, g);
      }
    }
  }
}

TEST(ImageFileSamples, FixedTypeDestinationsKeepTheirType) {
  // Colour JPEG into float luminance: the conversion rules of the library.
  CLumaFloatImg luma;
  CRGBByteImg rgb;
  ASSERT_EQ(LoadImage(W(DataPath("building.jpg")), luma), S_OK);
  ASSERT_EQ(LoadImage(W(DataPath("building.jpg")), rgb), S_OK);
  EXPECT_EQ(luma.Type(), 0xC10005u);
  CLumaFloatImg expected;
  ASSERT_EQ(ConvertImage(expected, rgb), S_OK);
  for (int y = 0; y < luma.Height(); ++y) {
    ASSERT_EQ(memcmp(luma.RowPtr(y), expected.RowPtr(y), static_cast<size_t>(luma.Width()) * 4), 0);
  }
  // A destination whose element type cannot take pixels is refused.
  CIntImg ints;
  EXPECT_EQ(LoadImage(W(DataPath("box.png")), ints), E_IMG_BAD_OUTPUT);
}

TEST(ImageFileSamples, LoadingTwiceGivesIdenticalPixelsAndMetadata) {
  for (const char* file : {"board.jpg", "astronaut.png", "multipage.tif"}) {
    SCOPED_TRACE(file);
    CImg a, b;
    ASSERT_EQ(LoadImage(W(DataPath(file)), a), S_OK);
    ASSERT_EQ(LoadImage(W(DataPath(file)), b), S_OK);
    ASSERT_EQ(a.Type(), b.Type());
    for (int y = 0; y < a.Height(); ++y) {
      ASSERT_EQ(memcmp(a.RowPtr(y), b.RowPtr(y), static_cast<size_t>(a.Width()) * a.PixelSize()), 0);
    }
    ASSERT_NE(a.Metadata(), nullptr);
    ASSERT_NE(b.Metadata(), nullptr);
    ASSERT_EQ(a.Metadata()->Count(), b.Metadata()->Count());
    auto ib = b.Metadata()->begin();
    for (const ImgMetadata::Property& pa : *a.Metadata()) {
      const ImgMetadata::Property pb = *ib;
      ++ib;
      EXPECT_EQ(pa.id, pb.id);
      EXPECT_EQ(pa.value.type, pb.value.type);
      ASSERT_EQ(pa.value.byteLength, pb.value.byteLength);
      if (pa.value.byteLength) {
        EXPECT_EQ(memcmp(pa.value.bytes, pb.value.bytes, pa.value.byteLength), 0);
      }
    }
  }
}

}  // namespace
}  // namespace kx
