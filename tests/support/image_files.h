// Helpers of the image-file tests: their data files, wide paths, and reference decoders that
// read files through the plainest interface of each codec library, independent of the layout
// handling in fileio/. Only for test binaries that link the codec libraries.
#pragma once

#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "core/image.h"
#include "fileio/fileutil.h"

namespace kx::test {

inline std::string DataPath(const std::string& name) { return std::string(KX_TEST_DATA_DIR) + "/fileio/data/" + name; }
inline std::wstring W(const std::string& s) { return Utf8ToWide(s); }

// Decoded reference pixels: `channels` bytes per pixel, blue first.
struct RefImage {
  int width = 0, height = 0, channels = 0;
  std::vector<uint8_t> px;
  const uint8_t* At(int x, int y) const { return px.data() + (static_cast<size_t>(y) * width + x) * channels; }
};

// libpng's simplified reader, 8-bit blue-green-red(-alpha).
inline bool PngReference(const std::string& path, bool alpha, RefImage& ref) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return false;
  img.format = alpha ? PNG_FORMAT_BGRA : PNG_FORMAT_BGR;
  ref.width = static_cast<int>(img.width);
  ref.height = static_cast<int>(img.height);
  ref.channels = alpha ? 4 : 3;
  ref.px.resize(PNG_IMAGE_SIZE(img));
  const bool ok = png_image_finish_read(&img, nullptr, ref.px.data(), 0, nullptr) != 0;
  png_image_free(&img);
  return ok;
}

// libjpeg with its default decoding settings, converted to blue-green-red.
inline bool JpegReference(const std::string& path, RefImage& ref) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, f);
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  ref.width = static_cast<int>(cinfo.output_width);
  ref.height = static_cast<int>(cinfo.output_height);
  ref.channels = 3;
  ref.px.resize(static_cast<size_t>(ref.width) * ref.height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = ref.px.data() + static_cast<size_t>(cinfo.output_scanline) * ref.width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  fclose(f);
  for (size_t i = 0; i < ref.px.size(); i += 3) std::swap(ref.px[i], ref.px[i + 2]);
  return true;
}

// libtiff's RGBA reader (8-bit layouts), blue-green-red.
inline bool TiffRgbaReference(const std::string& path, RefImage& ref) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return false;
  uint32_t w = 0, h = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  std::vector<uint32_t> raster(static_cast<size_t>(w) * h);
  const bool ok = TIFFReadRGBAImageOriented(t, w, h, raster.data(), ORIENTATION_TOPLEFT, 0) != 0;
  TIFFClose(t);
  ref.width = static_cast<int>(w);
  ref.height = static_cast<int>(h);
  ref.channels = 3;
  ref.px.resize(raster.size() * 3);
  for (size_t i = 0; i < raster.size(); ++i) {
    ref.px[3 * i + 0] = static_cast<uint8_t>(TIFFGetB(raster[i]));
    ref.px[3 * i + 1] = static_cast<uint8_t>(TIFFGetG(raster[i]));
    ref.px[3 * i + 2] = static_cast<uint8_t>(TIFFGetR(raster[i]));
  }
  return ok;
}

// Largest difference between the first three channels of `ref` and an 8-bit colour image,
// and how many elements differ at all.
struct Diff {
  int maxDiff = 0;
  size_t count = 0;
};
inline Diff Compare(const CImg& img, const RefImage& ref) {
  Diff d;
  for (int y = 0; y < ref.height; ++y) {
    const uint8_t* row = img.RowPtr(y);
    for (int x = 0; x < ref.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        const int diff = std::abs(int{row[3 * x + c]} - int{ref.At(x, y)[c]});
        if (diff) ++d.count;
        d.maxDiff = std::max(d.maxDiff, diff);
      }
    }
  }
  return d;
}

}  // namespace kx::test
