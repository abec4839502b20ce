// Pixel layouts of each container, written with the codec libraries directly (or byte by byte
// for BMP), read back through LoadImage: the read-as type of the layout table and exact pixel
// values. Then round trips through SaveImage, the rules for file names and the error codes.
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/convert.h"
#include "core/image.h"
#include "core/metadata.h"
#include "core/parallel.h"
#include "fileio/fileutil.h"
#include "fileio/imagefile.h"
#include "tests/support/files.h"
#include "tests/support/image_files.h"
#include "tests/support/images.h"

namespace kx {
namespace {

using test::ScratchDir;
using test::W;

// Sample c of pixel (x, y) of the synthetic images, below `levels`.
uint32_t Sample(int x, int y, int c, uint32_t levels) {
  // Adds weighted terms of x, y, band and x*y, then takes the remainder, so neighbouring pixels
  // and bands differ and the result is always below `levels`; `levels` must not be zero. Example:
  // Sample(1, 2, 0, 256) = 37 + 182 + 0 + 14 = 233, and with 16 levels the same pixel gives 233 %
  // 16 = 9.
  return (static_cast<uint32_t>(x) * 37u + static_cast<uint32_t>(y) * 91u + static_cast<uint32_t>(c) * 53u +
          static_cast<uint32_t>(x * y) * 7u) %
         levels;
}

// Element b of pixel (x, y) of an image, as an unsigned integer (8 or 16 bits) or float bits.
uint32_t Elem(const CImg& img, int x, int y, int b) {
  // The width of the element comes from the image's element kind, so one helper serves 8-bit,
  // 16-bit and 4-byte images. Any kind that is not 1 or 2 bytes falls to the 4-byte branch, which
  // for float images returns the raw bits rather than a value.
  const uint8_t* p = img.ElementAddress(x, y, static_cast<uint32_t>(b));
  switch (ElemSize(img.Elem())) {
    case 1:
      return *p;
    // memcpy reads the 16-bit element without assuming the element address is aligned.
    case 2: {
      uint16_t v;
      memcpy(&v, p, 2);
      return v;
    }
    default: {
      uint32_t v;
      memcpy(&v, p, 4);
      return v;
    }
  }
}
// Reinterprets the 4 bytes of element b as a float, so it only gives values for float images; the
// float TIFF checks compare these exactly.
float ElemF(const CImg& img, int x, int y, int b) {
  float v;
  memcpy(&v, img.ElementAddress(x, y, static_cast<uint32_t>(b)), 4);
  return v;
}

// Expected elements of pixel (x, y) in the loaded image's band order.
using Expect = std::function<std::vector<uint32_t>(int x, int y)>;

// Size and type are asserted before any pixel, so a wrong type fails once with the type printed in
// hex instead of failing on every element. Only as many bands as `expect` returns are compared: a
// one-value vector checks band 0 alone. An ASSERT here ends this helper only; the calling test
// keeps running.
void CheckPixels(const CImg& img, int w, int h, ImgType type, const Expect& expect) {
  ASSERT_EQ(img.Width(), w);
  ASSERT_EQ(img.Height(), h);
  ASSERT_EQ(img.Type(), type) << std::hex << img.Type();
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::vector<uint32_t> e = expect(x, y);
      for (size_t b = 0; b < e.size(); ++b) {
        ASSERT_EQ(Elem(img, x, y, static_cast<int>(b)), e[b]) << "x " << x << " y " << y << " band " << b;
      }
    }
  }
}

// ------------------------------------------------------------------------------------------- PNG
struct PngLayout {
  // Used both as the file name stem and as the SCOPED_TRACE label.
  const char* name;
  int colour;  // PNG colour type
  // Bits per sample; also sets the range of Sample() values, 2^depth.
  int depth;
  // True writes Adam7 interlacing, which changes the row order in the file but not the pixels read
  // back.
  bool interlace;
  bool trns;  // palette: entries with alpha; grey and RGB: one transparent value
  // Type that LoadImage must give an untyped CImg for this layout.
  ImgType expectType;
};

// Writes a w x h PNG of the layout with the Sample() values (palette: index values).
bool WritePng(const std::string& path, const PngLayout& s, int w, int h) {
  // The file handle is closed on every return path, including the libpng error path below.
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng jumps back here on any error after this point; the structs are destroyed and the file
  // closed so a failed layout leaves nothing open.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    fclose(f);
    return false;
  }
  png_init_io(png, f);
  // The header must be set before the palette and tRNS chunks and before png_write_info.
  png_set_IHDR(png, info, w, h, s.depth, s.colour, s.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Palette and grey both store one sample per pixel; only the two alpha types and RGB have more.
  const int channels = s.colour == PNG_COLOR_TYPE_RGB          ? 3
                       : s.colour == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                       : s.colour == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                               : 1;
  // For 16-bit layouts this is 65536, so samples fill the whole 16-bit range; for palettes it is
  // the number of palette entries written.
  const uint32_t levels = 1u << s.depth;
  png_color palette[256];
  png_byte alpha[256];
  png_color_16 trans{};
  if (s.colour == PNG_COLOR_TYPE_PALETTE) {
    // Entry i gets colour (i*7, 255-i, i*3+1), wrapped to a byte by the casts: i = 40 gives red
    // 280 - 256 = 24. Alpha is 255 for indices divisible by 3 and i otherwise, so index 4 has
    // alpha 4 and index 0 is opaque.
    for (uint32_t i = 0; i < levels; ++i) {
      palette[i] = {static_cast<png_byte>(i * 7), static_cast<png_byte>(255 - i), static_cast<png_byte>(i * 3 + 1)};
      alpha[i] = static_cast<png_byte>(i % 3 == 0 ? 255 : i);
    }
    png_set_PLTE(png, info, palette, static_cast<int>(levels));
    if (s.trns) png_set_tRNS(png, info, alpha, static_cast<int>(levels), nullptr);
  } else if (s.trns) {
    trans.gray = static_cast<png_uint_16>(Sample(0, 0, 0, levels));
    trans.red = static_cast<png_uint_16>(Sample(0, 0, 0, levels));
    trans.green = static_cast<png_uint_16>(Sample(0, 0, 1, levels));
    trans.blue = static_cast<png_uint_16>(Sample(0, 0, 2, levels));
    png_set_tRNS(png, info, nullptr, 0, &trans);
  }
  png_write_info(png, info);
  // Rows are built with one sample per byte; packing makes libpng squeeze 1, 2 and 4-bit samples
  // into bytes itself.
  if (s.depth < 8) png_set_packing(png);
  // Swap tells libpng the 16-bit samples arrive low byte first, which is how memcpy lays them out
  // on a little-endian host.
  if (s.depth == 16) png_set_swap(png);
  // Returns 7 for Adam7 and 1 otherwise; with interlacing every full row is handed over on each
  // pass and libpng takes the pixels belonging to that pass.
  const int passes = png_set_interlace_handling(png);
  // Sized for two bytes per sample so the 16-bit layouts fit; depths of 8 and below use only the
  // first w*channels bytes.
  std::vector<uint8_t> row(static_cast<size_t>(w) * channels * 2);
  for (int pass = 0; pass < passes; ++pass) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        for (int c = 0; c < channels; ++c) {
          const uint32_t v = Sample(x, y, c, levels);
          if (s.depth == 16) {
            const uint16_t v16 = static_cast<uint16_t>(v);
            memcpy(&row[(static_cast<size_t>(x) * channels + c) * 2], &v16, 2);
          } else {
            row[static_cast<size_t>(x) * channels + c] = static_cast<uint8_t>(v);
          }
        }
      }
      png_write_row(png, row.data());
    }
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  // The result of fclose is returned so a failed final flush fails the write.
  return fclose(f) == 0;
}

// Each layout is written by libpng itself, then read back untyped for exact values and type, and
// typed as 8-bit RGB to compare with the conversion.
TEST(ImageFileFormats, PngLayoutsReadAsTheirTableType) {
  // All grey depths up to 8 read as the same type; grey with tRNS reads like grey-alpha8, RGB with
  // tRNS and the alpha palettes like rgba8, and plain palettes like rgb8.
  const PngLayout layouts[] = {
      {"grey1", PNG_COLOR_TYPE_GRAY, 1, false, false, 0x10000},
      {"grey2", PNG_COLOR_TYPE_GRAY, 2, false, false, 0x10000},
      {"grey4", PNG_COLOR_TYPE_GRAY, 4, true, false, 0x10000},
      {"grey8", PNG_COLOR_TYPE_GRAY, 8, false, false, 0x10000},
      {"grey16", PNG_COLOR_TYPE_GRAY, 16, false, false, 0x10002},
      {"grey8-trns", PNG_COLOR_TYPE_GRAY, 8, false, true, 0x40018},
      {"grey-alpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false, 0x40018},
      {"grey-alpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, true, false, 0x4001A},
      {"rgb8", PNG_COLOR_TYPE_RGB, 8, false, false, 0x30010},
      {"rgb8-interlaced", PNG_COLOR_TYPE_RGB, 8, true, false, 0x30010},
      {"rgb8-trns", PNG_COLOR_TYPE_RGB, 8, false, true, 0x40018},
      {"rgb16", PNG_COLOR_TYPE_RGB, 16, false, false, 0x30012},
      {"rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8, true, false, 0x40018},
      {"rgba16", PNG_COLOR_TYPE_RGB_ALPHA, 16, false, false, 0x4001A},
      {"palette1", PNG_COLOR_TYPE_PALETTE, 1, false, false, 0x30010},
      {"palette4", PNG_COLOR_TYPE_PALETTE, 4, false, false, 0x30010},
      {"palette8", PNG_COLOR_TYPE_PALETTE, 8, true, false, 0x30010},
      {"palette4-alpha", PNG_COLOR_TYPE_PALETTE, 4, false, true, 0x40018},
      {"palette8-alpha", PNG_COLOR_TYPE_PALETTE, 8, false, true, 0x40018},
  };
  ScratchDir dir;
  // 23 is not a multiple of 8, so 1, 2 and 4-bit rows end partway through a byte, and the Adam7
  // passes cover uneven column counts.
  const int w = 23, h = 17;
  for (const PngLayout& s : layouts) {
    SCOPED_TRACE(s.name);
    const std::string path = dir.Path(std::string(s.name) + ".png");
    ASSERT_TRUE(WritePng(path, s, w, h));
    const uint32_t levels = 1u << s.depth;
    // Opaque alpha at the layout's depth, used for the pixels that do not match the tRNS colour.
    const uint32_t full = s.depth == 16 ? 65535 : 255;
    // Grey levels below 8 bits scale to the full 8-bit range.
    auto grey = [&](uint32_t v) { return s.depth < 8 ? v * 255 / (levels - 1) : v; };
    Expect expect = [&](int x, int y) -> std::vector<uint32_t> {
      auto S = [&](int c) { return Sample(x, y, c, levels); };
      switch (s.colour) {
        case PNG_COLOR_TYPE_GRAY:
          if (s.trns) {
            const uint32_t g = grey(S(0));
            // Grey with tRNS is expected as four bands: the grey three times, then alpha 0 where
            // the sample equals pixel (0, 0)'s and full elsewhere.
            return {g, g, g, S(0) == Sample(0, 0, 0, levels) ? 0u : full};
          }
          return {grey(S(0))};
        case PNG_COLOR_TYPE_GRAY_ALPHA:
          // Grey-alpha is expected unscaled, the grey repeated into three bands and the alpha
          // last; only depths 8 and 16 occur in the table.
          return {S(0), S(0), S(0), S(1)};
        case PNG_COLOR_TYPE_RGB:
          if (s.trns) {
            const bool t =
                S(0) == Sample(0, 0, 0, levels) && S(1) == Sample(0, 0, 1, levels) && S(2) == Sample(0, 0, 2, levels);
            // Loaded colour is in blue, green, red order, so the stored samples come back reversed
            // with alpha after them.
            return {S(2), S(1), S(0), t ? 0u : full};
          }
          return {S(2), S(1), S(0)};
        case PNG_COLOR_TYPE_RGB_ALPHA:
          return {S(2), S(1), S(0), S(3)};
        default: {
          // Palette pixels are expected as the palette entry in blue, green, red order, masked to
          // a byte as the write casts did. Example i = 5: {16, 250, 35}, and with tRNS the alpha 5
          // is added.
          const uint32_t i = S(0);
          std::vector<uint32_t> e = {(i * 3 + 1) & 255, 255 - i, (i * 7) & 255};
          if (s.trns) e.push_back(i % 3 == 0 ? 255 : i);
          return e;
        }
      }
    };
    CImg img;
    // An untyped CImg takes its type from the file, which CheckPixels compares with the table.
    ASSERT_EQ(LoadImage(W(path), img), S_OK);
    CheckPixels(img, w, h, s.expectType, expect);
    // The same file into a fixed 8-bit RGB image is the conversion of the untyped load.
    CRGBByteImg rgb, converted;
    ASSERT_EQ(LoadImage(W(path), rgb), S_OK);
    // Converts the untyped load into the 8-bit RGB type, the reference for the typed load above.
    ASSERT_EQ(ConvertImage(converted, img), S_OK);
    // Only w*3 bytes of each row are compared, so any row padding past the pixels is ignored.
    for (int y = 0; y < h; ++y) ASSERT_EQ(memcmp(rgb.RowPtr(y), converted.RowPtr(y), w * 3), 0);
  }
}

// ------------------------------------------------------------------------------------------ TIFF
struct TiffLayout {
  // File name stem and SCOPED_TRACE label.
  const char* name;
  // TIFF photometric, samples per pixel, bits per sample and sample format, stored as the tag
  // values.
  uint16_t photometric, spp, bps, format;
  // Separate planar configuration writes each sample as its own plane.
  uint16_t planar = PLANARCONFIG_CONTIG;
  // True writes 16x16 tiles instead of strips.
  bool tiled = false;
  uint16_t compression = COMPRESSION_NONE;
  uint16_t extra = 0;  // extra-sample kind of the last sample, 0 for none
  // Type that LoadImage must give an untyped CImg; 0 only until the table sets it.
  ImgType expectType = 0;
};

bool WriteTiff(const std::string& path, const TiffLayout& s, int w, int h) {
  // Mode "w" creates or truncates the file; no tag is written until TIFFClose.
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (!t) return false;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.spp);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, s.bps);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, s.format);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, s.planar);
  TIFFSetField(t, TIFFTAG_COMPRESSION, s.compression);
  // The tag takes a count and a pointer to that many kinds; one kind covers the last sample only.
  if (s.extra) TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &s.extra);
  // Separated photometric is marked as CMYK ink so the four samples read as cyan, magenta, yellow
  // and black.
  if (s.photometric == PHOTOMETRIC_SEPARATED) TIFFSetField(t, TIFFTAG_INKSET, INKSET_CMYK);
  std::vector<uint16_t> map[3];
  if (s.photometric == PHOTOMETRIC_PALETTE) {
    for (int c = 0; c < 3; ++c) {
      map[c].resize(size_t{1} << s.bps);
      // Entry i of channel c is i*(c+3)*257 kept to 16 bits. Example with 4 bits, i = 2, channel
      // 0: 2 * 3 * 257 = 1542, whose top byte 6 is what the test expects back.
      for (size_t i = 0; i < map[c].size(); ++i) map[c][i] = static_cast<uint16_t>((i * (c + 3) * 257) & 0xFFFF);
    }
    TIFFSetField(t, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
  }
  // For 32-bit floats this is also 65536, so float samples are Sample()/65535, from 0 to 1.
  const uint32_t levels = s.bps >= 16 ? 65536 : 1u << s.bps;
  // Separate planes hold one sample per pixel each; contiguous data is one plane holding all
  // samples.
  const int planes = s.planar == PLANARCONFIG_SEPARATE ? s.spp : 1;
  const int perPlane = planes > 1 ? 1 : s.spp;
  // One plane row of samples, packed MSB first below 8 bits.
  // Row buffers hold a whole row of the widest layout: 4 samples of 4 bytes.
  const size_t lineBytes = static_cast<size_t>(w) * 16 + 64;
  // Fills `cols` pixels starting at column x0 of row y; the memset is needed because sub-byte
  // samples are ORed into place.
  auto fillRow = [&](int y, int plane, uint8_t* out, int x0, int cols) {
    memset(out, 0, lineBytes);
    for (int x = 0; x < cols; ++x) {
      for (int k = 0; k < perPlane; ++k) {
        const int c = planes > 1 ? plane : k;
        const uint32_t v = Sample(x0 + x, y, c, levels);
        const size_t i = static_cast<size_t>(x) * perPlane + k;
        if (s.format == SAMPLEFORMAT_IEEEFP) {
          // Floats carry the 16-bit sample divided by 65535, the value the float check rebuilds
          // exactly.
          const float f = static_cast<float>(v) / 65535.0f;
          memcpy(out + 4 * i, &f, 4);
        } else if (s.bps == 16) {
          const uint16_t v16 = static_cast<uint16_t>(v);
          memcpy(out + 2 * i, &v16, 2);
        } else if (s.bps == 8) {
          out[i] = static_cast<uint8_t>(v);
        } else {
          const size_t bit = i * s.bps;
          // Packs MSB first. Example at 4 bits: sample 0 starts at bit 0 and shifts by 4 into the
          // high nibble; sample 1 starts at bit 4 and shifts by 0 into the low nibble.
          out[bit / 8] |= static_cast<uint8_t>(v << (8 - s.bps - bit % 8));
        }
      }
    }
  };
  bool ok = true;
  if (s.tiled) {
    // A 37x21 image in 16x16 tiles gives 3 tile columns and 2 tile rows, so the right and bottom
    // tiles are partial.
    const uint32_t tw = 16, th = 16;
    TIFFSetField(t, TIFFTAG_TILEWIDTH, tw);
    TIFFSetField(t, TIFFTAG_TILELENGTH, th);
    // Tile width and length must be set before TIFFTileSize and TIFFTileRowSize, which derive
    // sizes from them.
    std::vector<uint8_t> tile(static_cast<size_t>(TIFFTileSize(t)), 0);
    const size_t tileRow = static_cast<size_t>(TIFFTileRowSize(t));
    for (int plane = 0; plane < planes; ++plane) {
      for (uint32_t y0 = 0; y0 < static_cast<uint32_t>(h); y0 += th) {
        for (uint32_t x0 = 0; x0 < static_cast<uint32_t>(w); x0 += tw) {
          // Parts of an edge tile outside the image stay zero.
          std::fill(tile.begin(), tile.end(), 0);
          for (uint32_t r = 0; r < th && y0 + r < static_cast<uint32_t>(h); ++r) {
            // The last tile column holds 37 - 32 = 5 pixels.
            const int cols = static_cast<int>(std::min<uint32_t>(tw, w - x0));
            std::vector<uint8_t> line(lineBytes);
            fillRow(static_cast<int>(y0 + r), plane, line.data(), static_cast<int>(x0), cols);
            // Copies at most one tile row, so pixels beyond the tile width are never written into
            // it.
            memcpy(tile.data() + r * tileRow, line.data(), std::min(tileRow, line.size()));
          }
          // Once a write fails `ok` stays false and the && skips further writes.
          ok = ok && TIFFWriteTile(t, tile.data(), x0, y0, 0, static_cast<uint16_t>(plane)) >= 0;
        }
      }
    }
  } else {
    // Five rows per strip: 21 rows make five strips, the last holding one row.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 5);
    std::vector<uint8_t> line(lineBytes);
    for (int plane = 0; plane < planes; ++plane) {
      for (int y = 0; y < h; ++y) {
        fillRow(y, plane, line.data(), 0, w);
        // For separate planes all rows of plane 0 are written, then all of plane 1, and so on.
        ok = ok && TIFFWriteScanline(t, line.data(), static_cast<uint32_t>(y), static_cast<uint16_t>(plane)) >= 0;
      }
    }
  }
  TIFFClose(t);
  return ok;
}

TEST(ImageFileFormats, TiffLayoutsReadAsTheirTableType) {
  // Short names that keep the layout table within the line width.
  const uint16_t kFloat = SAMPLEFORMAT_IEEEFP, kUint = SAMPLEFORMAT_UINT;
  // Both white-is-zero layouts, including 1-bit, read as the same type as 8-bit grey.
  const TiffLayout layouts[] = {
      {"grey1-white", PHOTOMETRIC_MINISWHITE, 1, 1, kUint, PLANARCONFIG_CONTIG, false, COMPRESSION_NONE, 0, 0x10000},
      {"grey4", PHOTOMETRIC_MINISBLACK, 1, 4, kUint, PLANARCONFIG_CONTIG, true, COMPRESSION_NONE, 0, 0x10000},
      {"grey8", PHOTOMETRIC_MINISBLACK, 1, 8, kUint, PLANARCONFIG_CONTIG, false, COMPRESSION_LZW, 0, 0x10000},
      {"grey8-white", PHOTOMETRIC_MINISWHITE, 1, 8, kUint, PLANARCONFIG_CONTIG, false, COMPRESSION_NONE, 0, 0x10000},
      {"grey16", PHOTOMETRIC_MINISBLACK, 1, 16, kUint, PLANARCONFIG_CONTIG, true, COMPRESSION_ADOBE_DEFLATE, 0,
       0x10002},
      {"grey-float", PHOTOMETRIC_MINISBLACK, 1, 32, kFloat, PLANARCONFIG_CONTIG, false, COMPRESSION_NONE, 0, 0x10005},
      {"rgb8", PHOTOMETRIC_RGB, 3, 8, kUint, PLANARCONFIG_CONTIG, false, COMPRESSION_PACKBITS, 0, 0x30010},
      {"rgb8-tiled-planar", PHOTOMETRIC_RGB, 3, 8, kUint, PLANARCONFIG_SEPARATE, true, COMPRESSION_NONE, 0, 0x30010},
      {"rgb16-planar", PHOTOMETRIC_RGB, 3, 16, kUint, PLANARCONFIG_SEPARATE, false, COMPRESSION_LZW, 0, 0x30012},
      {"rgba8", PHOTOMETRIC_RGB, 4, 8, kUint, PLANARCONFIG_CONTIG, false, COMPRESSION_NONE, EXTRASAMPLE_UNASSALPHA,
       0x40018},
      {"rgba16", PHOTOMETRIC_RGB, 4, 16, kUint, PLANARCONFIG_CONTIG, true, COMPRESSION_NONE, EXTRASAMPLE_UNASSALPHA,
       0x4001A},
      {"rgb-float", PHOTOMETRIC_RGB, 3, 32, kFloat, PLANARCONFIG_CONTIG, false, COMPRESSION_NONE, 0, 0x30015},
      {"rgba-float", PHOTOMETRIC_RGB, 4, 32, kFloat, PLANARCONFIG_SEPARATE, false, COMPRESSION_NONE,
       EXTRASAMPLE_UNASSALPHA, 0x4001D},
      {"palette4", PHOTOMETRIC_PALETTE, 1, 4, kUint, PLANARCONFIG_CONTIG, false, COMPRESSION_NONE, 0, 0x30010},
      {"palette8", PHOTOMETRIC_PALETTE, 1, 8, kUint, PLANARCONFIG_CONTIG, true, COMPRESSION_NONE, 0, 0x30010},
      {"cmyk8", PHOTOMETRIC_SEPARATED, 4, 8, kUint, PLANARCONFIG_CONTIG, false, COMPRESSION_NONE, 0, 0x30010},
      {"grey-alpha8", PHOTOMETRIC_MINISBLACK, 2, 8, kUint, PLANARCONFIG_CONTIG, false, COMPRESSION_NONE,
       EXTRASAMPLE_UNASSALPHA, 0x40018},
  };
  ScratchDir dir;
  // 37 is not a multiple of 8 or 16, so packed rows end mid-byte and the tiled layouts have
  // partial tiles.
  const int w = 37, h = 21;
  for (const TiffLayout& s : layouts) {
    SCOPED_TRACE(s.name);
    const std::string path = dir.Path(std::string(s.name) + ".tif");
    ASSERT_TRUE(WriteTiff(path, s, w, h));
    const uint32_t levels = s.bps >= 16 ? 65536 : 1u << s.bps;
    CImg img;
    ASSERT_EQ(LoadImage(W(path), img), S_OK);
    // Float samples are compared for exact equality: the float written must reach the image
    // unchanged.
    if (s.format == kFloat) {
      ASSERT_EQ(img.Type(), s.expectType);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          for (int c = 0; c < s.spp; ++c) {
            // With three or more samples, stored red comes back in band 2 and stored blue in band
            // 0; alpha and a single grey sample keep their index.
            const int band = c < 3 && s.spp >= 3 ? 2 - c : c;  // stored red first
            ASSERT_EQ(ElemF(img, x, y, band), static_cast<float>(Sample(x, y, c, levels)) / 65535.0f);
          }
        }
      }
      continue;
    }
    Expect expect = [&](int x, int y) -> std::vector<uint32_t> {
      auto S = [&](int c) { return Sample(x, y, c, levels); };
      // Largest sample value; used to scale sub-8-bit and white-is-zero grey to 8 bits.
      const uint32_t max = levels - 1;
      switch (s.photometric) {
        case PHOTOMETRIC_MINISWHITE:
          // White-is-zero is inverted and scaled to 8 bits. At 1 bit, sample 0 gives 255 and
          // sample 1 gives 0; at 8 bits a sample v gives 255 - v.
          return {(max - S(0)) * 255 / max};
        case PHOTOMETRIC_MINISBLACK:
          // Grey with one extra sample reads as four bands: the grey three times, then the alpha.
          if (s.spp == 2) return {S(0), S(0), S(0), S(1)};
          // Grey below 8 bits is scaled to 8 bits; 8 and 16-bit grey keep their values.
          return {s.bps < 8 ? S(0) * 255 / max : S(0)};
        case PHOTOMETRIC_RGB:
          if (s.spp == 4) return {S(2), S(1), S(0), S(3)};
          return {S(2), S(1), S(0)};
        case PHOTOMETRIC_PALETTE: {
          const uint32_t i = S(0);
          // Each colormap entry is expected as its top byte, i.e. the 16-bit value shifted down by
          // 8.
          auto m = [&](int c) { return ((i * (c + 3) * 257) & 0xFFFF) >> 8; };
          return {m(2), m(1), m(0)};
        }
        default: {  // CMYK: each colour is (255 - ink) * (255 - black) / 255, rounded
          // k is 255 minus black, so full black gives 0 in every colour.
          const uint32_t k = 255 - S(3);
          return {((255 - S(2)) * k + 127) / 255, ((255 - S(1)) * k + 127) / 255, ((255 - S(0)) * k + 127) / 255};
        }
      }
    };
    CheckPixels(img, w, h, s.expectType, expect);
  }
}

// ------------------------------------------------------------------------------------------ JPEG
void MakeImage(CImg& img, int w, int h, ImgType type);

// A CMYK JPEG as Adobe applications write it (libjpeg adds the Adobe marker): samples are
// stored inverted, 255 meaning no ink.
bool WriteCmykJpeg(const std::string& path, int w, int h) {
  // The file is closed on the success path only after libjpeg is done with it.
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  // Uses libjpeg's standard error handler on a local error manager.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, f);
  cinfo.image_width = static_cast<JDIMENSION>(w);
  cinfo.image_height = static_cast<JDIMENSION>(h);
  // in_color_space must be set before jpeg_set_defaults, which chooses its settings from it.
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&cinfo);
  // Quality 100, forcing baseline-compatible quantisation tables.
  jpeg_set_quality(&cinfo, 100, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(w) * 4);
  for (int y = 0; y < h; ++y) {
    // Smooth ramps, so that the lossy coding changes them little.
    for (int x = 0; x < w; ++x) {
      // No value wraps: at x = 47, y = 31 the samples are 67, 190, 138 and 209.
      row[4 * x + 0] = static_cast<uint8_t>(255 - x * 4);
      row[4 * x + 1] = static_cast<uint8_t>(128 + y * 2);
      row[4 * x + 2] = static_cast<uint8_t>(60 + x + y);
      row[4 * x + 3] = static_cast<uint8_t>(240 - y);
    }
    JSAMPROW p = row.data();
    // Hands one scanline at a time through a row pointer.
    jpeg_write_scanlines(&cinfo, &p, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return fclose(f) == 0;
}

// Grey saved through SaveImage must load as one band; a CMYK JPEG from libjpeg must load as 8-bit
// RGB near the expected values.
TEST(ImageFileFormats, JpegGreyAndCmyk) {
  ScratchDir dir;
  // Grey is read as one 8-bit band.
  CImg grey;
  // MakeImage is declared above and filled from Sample(), scaled to the element size.
  MakeImage(grey, 40, 24, 0x10000);
  ASSERT_EQ(SaveImage(W(dir.Path("g.jpg")), grey), S_OK);
  CImg back;
  ASSERT_EQ(LoadImage(W(dir.Path("g.jpg")), back), S_OK);
  EXPECT_EQ(back.Type(), 0x10000u);
  // CMYK is read as 8-bit RGB: each colour is (stored ink) * (stored black) / 255.
  const int w = 48, h = 32;
  ASSERT_TRUE(WriteCmykJpeg(dir.Path("cmyk.jpg"), w, h));
  CImg rgb;
  ASSERT_EQ(LoadImage(W(dir.Path("cmyk.jpg")), rgb), S_OK);
  ASSERT_EQ(rgb.Type(), 0x30010u);
  ASSERT_EQ(rgb.Width(), w);
  int maxDiff = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Same ramps as WriteCmykJpeg; the stored samples are used as they are, without inversion.
      const int c = 255 - x * 4, m = 128 + y * 2, ye = 60 + x + y, k = 240 - y;
      // Expected in blue, green, red order from yellow, magenta and cyan. Example x = 0, y = 0: c
      // 255, m 128, ye 60, k 240 give {56, 120, 240}.
      const int expect[3] = {(ye * k + 127) / 255, (m * k + 127) / 255, (c * k + 127) / 255};
      for (int b = 0; b < 3; ++b) {
        // Only the largest difference over all pixels and bands is kept and checked after the
        // loops.
        maxDiff = std::max(maxDiff, std::abs(static_cast<int>(Elem(rgb, x, y, b)) - expect[b]));
      }
    }
  }
  // Quality 100 still rounds the DCT coefficients: a few levels at most.
  EXPECT_LE(maxDiff, 4);
}

// ------------------------------------------------------------------------------------------- GIF
bool WriteGif(const std::string& path, int w, int h, int transparent, bool interlace) {
  int err = 0;
  // false turns off the existence test, so the file used by an earlier case is overwritten.
  GifFileType* g = EGifOpenFileName(path.c_str(), false, &err);
  if (!g) return false;
  // A 16-entry global map; entry i is (i*16, 255-i*9, i*5), so entry 15 is (240, 120, 75).
  ColorMapObject* map = GifMakeMapObject(16, nullptr);
  for (int i = 0; i < 16; ++i) {
    map->Colors[i] = {static_cast<GifByteType>(i * 16), static_cast<GifByteType>(255 - i * 9),
                      static_cast<GifByteType>(i * 5)};
  }
  // Screen size w x h, colour resolution 4, background index 0, and the global map.
  bool ok = EGifPutScreenDesc(g, w, h, 4, 0, map) != GIF_ERROR;
  if (transparent >= 0) {
    // Only the transparent index is set; disposal and delay stay zero.
    GraphicsControlBlock gcb{};
    gcb.TransparentColor = transparent;
    GifByteType ext[4];
    // Encodes the block into the 4 bytes of a graphic control extension.
    EGifGCBToExtension(&gcb, ext);
    ok = ok && EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, ext) != GIF_ERROR;
  }
  // The frame covers the whole screen with no local map, so indices refer to the global map.
  ok = ok && EGifPutImageDesc(g, 0, 0, w, h, interlace, nullptr) != GIF_ERROR;
  std::vector<GifByteType> line(static_cast<size_t>(w));
  // The four interlace passes: rows 0, 8, 16, ...; then 4, 12, ...; then 2, 6, 10, ...; then the
  // odd rows.
  static const int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < (interlace ? 4 : 1); ++pass) {
    // Lines go out in the order they are stored. For h = 13 the passes send rows 0, 8; 4, 12; 2,
    // 6, 10; and 1, 3, 5, 7, 9, 11, thirteen rows in all.
    for (int y = interlace ? kStart[pass] : 0; y < h; y += interlace ? kStep[pass] : 1) {
      for (int x = 0; x < w; ++x) line[x] = static_cast<GifByteType>(Sample(x, y, 0, 16));
      ok = ok && EGifPutLine(g, line.data(), w) != GIF_ERROR;
    }
  }
  // A second frame of other pixels, which the reader must not take.
  ok = ok && EGifPutImageDesc(g, 0, 0, w, h, false, nullptr) != GIF_ERROR;
  for (int y = 0; y < h; ++y) {
    // Each index is shifted by one, mod 16, so every pixel of this frame differs from the first.
    for (int x = 0; x < w; ++x) line[x] = static_cast<GifByteType>((Sample(x, y, 0, 16) + 1) % 16);
    ok = ok && EGifPutLine(g, line.data(), w) != GIF_ERROR;
  }
  GifFreeMapObject(map);
  // Closing also frees `g`, and its result is combined with the writes.
  return EGifCloseFile(g, &err) != GIF_ERROR && ok;
}

// No transparency (-1) and transparent index 5, each plain and interlaced; all four cases reuse
// one file name.
TEST(ImageFileFormats, GifFirstFrameWithAndWithoutTransparency) {
  ScratchDir dir;
  const int w = 19, h = 13;
  for (const int transparent : {-1, 5}) {
    for (const bool interlace : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "transparent " << transparent << " interlace " << interlace);
      const std::string path = dir.Path("g.gif");
      ASSERT_TRUE(WriteGif(path, w, h, transparent, interlace));
      CImg img;
      ASSERT_EQ(LoadImage(W(path), img), S_OK);
      // A transparent index adds an alpha band and changes the loaded type.
      CheckPixels(img, w, h, transparent >= 0 ? 0x40018 : 0x30010, [&](int x, int y) {
        const uint32_t i = Sample(x, y, 0, 16);
        // Expected in blue, green, red order from the global map entry.
        std::vector<uint32_t> e = {i * 5, 255 - i * 9, i * 16};
        // Only pixels with index 5 become transparent; all others are opaque.
        if (transparent >= 0) e.push_back(static_cast<int>(i) == transparent ? 0 : 255);
        return e;
      });
    }
  }
}

// ------------------------------------------------------------------------------------------- BMP
void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  // Writes the low byte first, the byte order of BMP header fields.
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
// Writes four bytes, low byte first.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

struct BmpLayout {
  const char* name;
  // Bits per pixel: 1, 4, 8, 16, 24 or 32 in the table.
  int bpp;
  uint32_t compression;  // 0 plain, 3 bit fields
  // Size of the info header: 40, 108 or 124 bytes in the table.
  uint32_t headerSize;
  // True writes a negative height, which stores row 0 first.
  bool topDown;
  // Red, green, blue and alpha masks, used only with bit fields.
  uint32_t masks[4];
  // Type that LoadImage must give an untyped CImg for this layout.
  ImgType expectType;
};

// A BMP with the Sample() values: indices for palettes, raw 16/32-bit words otherwise.
std::vector<uint8_t> MakeBmp(const BmpLayout& s, int w, int h) {
  // Rows round up to whole 32-bit words. With 13 pixels at 4 bits, 52 bits become 2 words or 8
  // bytes; at 24 bits, 312 bits become 10 words, 40 bytes for 39 bytes of pixels.
  const size_t stride = ((static_cast<size_t>(w) * s.bpp + 31) / 32) * 4;
  const size_t colours = s.bpp <= 8 ? size_t{1} << s.bpp : 0;
  // After a 40-byte header the three masks follow as 12 separate bytes; larger headers hold them
  // inside.
  const size_t maskBytes = s.compression == 3 && s.headerSize == 40 ? 12 : 0;
  // Pixel data starts after both headers, the masks and the palette. Example pal8: 14 + 40 + 0 +
  // 256 * 4 = 1078.
  const size_t offset = 14 + s.headerSize + maskBytes + colours * 4;
  std::vector<uint8_t> b(offset + stride * h, 0);
  b[0] = 'B';
  b[1] = 'M';
  Put32(b, 2, static_cast<uint32_t>(b.size()));
  Put32(b, 10, static_cast<uint32_t>(offset));
  Put32(b, 14, s.headerSize);
  Put32(b, 18, static_cast<uint32_t>(w));
  // A top-down image has a negative height; the cast stores -h in two's complement.
  Put32(b, 22, static_cast<uint32_t>(s.topDown ? -h : h));
  Put16(b, 26, 1);
  Put16(b, 28, static_cast<uint32_t>(s.bpp));
  Put32(b, 30, s.compression);
  // Both choices give byte 54: just past a 40-byte header, or the mask fields inside a larger
  // header.
  const size_t maskAt = s.headerSize == 40 ? 54 : 14 + 40;
  if (s.compression == 3) {
    // The alpha mask is written only when the header is at least 56 bytes.
    for (int i = 0; i < (s.headerSize >= 56 ? 4 : 3); ++i) Put32(b, maskAt + 4 * i, s.masks[i]);
  }
  for (size_t i = 0; i < colours; ++i) {
    const size_t at = 14 + s.headerSize + maskBytes + 4 * i;
    // Palette entries are blue, green, red, reserved: blue i*11, green i*3, red 255-i, wrapped to
    // a byte.
    b[at] = static_cast<uint8_t>(i * 11);
    b[at + 1] = static_cast<uint8_t>(i * 3);
    b[at + 2] = static_cast<uint8_t>(255 - i);
  }
  for (int y = 0; y < h; ++y) {
    // Bottom-up files store the last row first, so image row y sits at file row h - 1 - y.
    const size_t row = offset + stride * static_cast<size_t>(s.topDown ? y : h - 1 - y);
    for (int x = 0; x < w; ++x) {
      if (s.bpp <= 8) {
        const size_t bit = static_cast<size_t>(x) * s.bpp;
        // Indices are packed MSB first into zeroed bytes, as in the TIFF writer.
        b[row + bit / 8] |= static_cast<uint8_t>(Sample(x, y, 0, 1u << s.bpp) << (8 - s.bpp - bit % 8));
      } else if (s.bpp == 16) {
        // 16-bit pixels use all 65536 Sample() levels, so every bit of the word varies.
        Put16(b, row + 2 * x, Sample(x, y, 0, 65536));
      } else if (s.bpp == 24) {
        for (int c = 0; c < 3; ++c) b[row + 3 * x + c] = static_cast<uint8_t>(Sample(x, y, c, 256));
      } else {
        // Multiplying by 65537 repeats the 16-bit value in both halves: 0x1234 becomes 0x12341234,
        // stored as bytes 34 12 34 12, read as blue, green, red and alpha or unused.
        Put32(b, row + 4 * x, Sample(x, y, 0, 65536) * 65537u);
      }
    }
  }
  return b;
}

TEST(ImageFileFormats, BmpLayouts) {
  // Only the 32-bit bit-field layout with an alpha mask reads with alpha; every other layout reads
  // as the same colour type.
  const BmpLayout layouts[] = {
      {"pal1", 1, 0, 40, false, {}, 0x30010},
      {"pal4", 4, 0, 40, true, {}, 0x30010},
      {"pal8", 8, 0, 40, false, {}, 0x30010},
      {"rgb555", 16, 0, 40, false, {}, 0x30010},
      {"rgb565", 16, 3, 40, true, {0xF800, 0x07E0, 0x001F, 0}, 0x30010},
      {"bgr24", 24, 0, 40, false, {}, 0x30010},
      {"bgr24-v5", 24, 0, 124, true, {}, 0x30010},
      {"bgrx32", 32, 0, 40, false, {}, 0x30010},
      {"bgra32-v4", 32, 3, 108, false, {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000}, 0x40018},
  };
  ScratchDir dir;
  const int w = 13, h = 7;
  for (const BmpLayout& s : layouts) {
    SCOPED_TRACE(s.name);
    const std::vector<uint8_t> bytes = MakeBmp(s, w, h);
    const std::string path = dir.Path(std::string(s.name) + ".bmp");
    ASSERT_TRUE(test::WriteBytes(path, bytes.data(), bytes.size()));
    CImg img;
    ASSERT_EQ(LoadImage(W(path), img), S_OK);
    CheckPixels(img, w, h, s.expectType, [&](int x, int y) -> std::vector<uint32_t> {
      // n-bit fields scale to 8 bits as round(v * 255 / (2^n - 1)).
      auto scale = [](uint32_t v, uint32_t max) { return (v * 255 + max / 2) / max; };
      if (s.bpp <= 8) {
        const uint32_t i = Sample(x, y, 0, 1u << s.bpp);
        // Palette entries are expected in their stored blue, green, red order, with the same byte
        // wrapping.
        return {(i * 11) & 255, (i * 3) & 255, 255 - i};
      }
      if (s.bpp == 24) return {Sample(x, y, 0, 256), Sample(x, y, 1, 256), Sample(x, y, 2, 256)};
      const uint32_t v = s.bpp == 16 ? Sample(x, y, 0, 65536) : Sample(x, y, 0, 65536) * 65537u;
      // Plain 16-bit pixels are 5-5-5: blue in the low 5 bits, then green, then red, with the top
      // bit unused.
      if (s.bpp == 16 && s.compression == 0) {
        return {scale(v & 31, 31), scale((v >> 5) & 31, 31), scale((v >> 10) & 31, 31)};
      }
      // The bit-field 16-bit layout is 5-6-5: blue 5 bits, green 6 bits, red 5 bits.
      if (s.bpp == 16) return {scale(v & 31, 31), scale((v >> 5) & 63, 63), scale((v >> 11) & 31, 31)};
      // The bytes of a 32-bit word in the order blue, green, red; the top byte becomes alpha only
      // with bit fields.
      std::vector<uint32_t> e = {v & 255, (v >> 8) & 255, (v >> 16) & 255};
      if (s.compression == 3) e.push_back(v >> 24);
      return e;
    });
  }
}

// ------------------------------------------------------------------------------------ Round trips
// An image of `type` filled with the Sample() values scaled to its elements.
void MakeImage(CImg& img, int w, int h, ImgType type) {
  // An ASSERT here ends only this helper, so callers go on to use the image.
  ASSERT_EQ(img.Create(w, h, type), S_OK);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (uint32_t b = 0; b < img.Bands(); ++b) {
        uint8_t* p = img.ElementAddress(x, y, b);
        // Samples are drawn at 16 bits and reduced per element: 8-bit gets the top byte, 16-bit
        // the whole value, anything else a float of v/65535.
        const uint32_t v = Sample(x, y, static_cast<int>(b), 65536);
        switch (img.Elem()) {
          case ElemU8:
            *p = static_cast<uint8_t>(v >> 8);
            break;
          case ElemU16: {
            const uint16_t v16 = static_cast<uint16_t>(v);
            memcpy(p, &v16, 2);
            break;
          }
          default: {
            const float f = static_cast<float>(v) / 65535.0f;
            memcpy(p, &f, 4);
            break;
          }
        }
      }
    }
  }
}

// The bytes of `src` saved as PNG with each of `threads` workers, each file read back exactly.
std::vector<std::string> PngOnThreads(const ScratchDir& dir, const CImg& src, std::initializer_list<int32_t> threads) {
  std::vector<std::string> bytes;
  for (const int32_t t : threads) {
    // The thread count is global, so it is set before each save and reset to 1 afterwards,
    // including after an early break.
    SetParallelThreads(t);
    const std::string path = dir.Path("threads" + std::to_string(t) + ".png");
    // A failed save ends the loop, so the vector is shorter than `threads` and callers check its
    // size.
    if (SaveImage(W(path), src) != S_OK) break;
    // File contents are kept as strings so whole files can be compared for equality.
    bytes.push_back(test::ReadFile(path));
    CImg back;
    EXPECT_EQ(LoadImage(W(path), back), S_OK);
    // Each file must load back byte for byte equal to `src`, whatever the thread count.
    EXPECT_TRUE(test::SameBytes(src, back));
  }
  SetParallelThreads(1);
  return bytes;
}

// PNG image data is deflated in bands of about half a megabyte on the workers: images of several
// bands, in every layout PNG stores, read back exactly, and the file is the same whatever the
// number of threads.
TEST(ImageFileFormats, PngInBandsRoundTripsAndIsTheSameOnAnyThreadCount) {
  // Each type is saved on 1, 2 and 3 threads and the three files must be identical.
  ScratchDir dir;
  for (const ImgType type : {0x10000u, 0x10002u, 0x30010u, 0x40018u, 0x30012u, 0x4001Au}) {
    SCOPED_TRACE(::testing::Message() << "0x" << std::hex << type);
    CImg src;
    // 333 x 3001 is almost a million pixels, so even the smallest type spans several deflate
    // bands.
    MakeImage(src, 333, 3001, type);  // 2 to 16 bands
    const std::vector<std::string> bytes = PngOnThreads(dir, src, {1, 2, 3});
    ASSERT_EQ(bytes.size(), 3u);
    EXPECT_EQ(bytes[1], bytes[0]);
    EXPECT_EQ(bytes[2], bytes[0]);
  }
}

// Flat bands (a black background) are deflated with run matching, photographic ones without:
// half black, half noise comes out close to the size of the noise alone, reads back exactly and
// is the same on any number of threads.
TEST(ImageFileFormats, PngFlatBandsStaySmall) {
  // The top half is black and the bottom half noise, so the file size shows whether the flat half
  // costs almost nothing.
  ScratchDir dir;
  CImg src;
  ASSERT_EQ(src.Create(600, 1200, 0x30010), S_OK);
  uint32_t state = 12345;
  for (int32_t y = 0; y < src.Height(); ++y) {
    uint8_t* row = src.RowPtr(y);
    for (int32_t i = 0; i < src.Width() * 3; ++i) {
      // A linear congruential step from a fixed seed, so the noise is the same on every run; its
      // top byte is taken as the sample.
      state = state * 1103515245u + 12345u;
      row[i] = y < 600 ? 0 : static_cast<uint8_t>(state >> 24);
    }
  }
  const std::vector<std::string> bytes = PngOnThreads(dir, src, {1, 2});
  ASSERT_EQ(bytes.size(), 2u);
  EXPECT_EQ(bytes[1], bytes[0]);
  // The raw noise half is 600 * 600 * 3 = 1,080,000 bytes; the file must stay under that plus 2%,
  // 1,101,600 bytes.
  const size_t noise = 600u * 600u * 3u;
  EXPECT_LT(bytes[0].size(), noise + noise / 50);
}

TEST(ImageFileFormats, LosslessRoundTrips) {
  struct Case {
    const char* ext;
    ImgType type;
    ImgType readBack;  // type of an untyped image loaded from the file
  };
  // Every lossless case reads back as the type it was saved as.
  const Case cases[] = {
      {".png", 0x10000, 0x10000}, {".png", 0x10002, 0x10002}, {".png", 0x30010, 0x30010}, {".png", 0x40018, 0x40018},
      {".png", 0x30012, 0x30012}, {".png", 0x4001A, 0x4001A}, {".tif", 0x10000, 0x10000}, {".tif", 0x10002, 0x10002},
      {".tif", 0x10005, 0x10005}, {".tif", 0x30010, 0x30010}, {".tif", 0x40018, 0x40018}, {".tif", 0x30012, 0x30012},
      {".tif", 0x4001A, 0x4001A}, {".tif", 0x30015, 0x30015}, {".tif", 0x4001D, 0x4001D}, {".bmp", 0x30010, 0x30010},
      {".bmp", 0x40018, 0x40018},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ext << " 0x" << std::hex << c.type);
    CImg src;
    // 29 x 11 keeps rows off any power-of-two width.
    MakeImage(src, 29, 11, c.type);
    const std::string path = dir.Path(std::string("rt") + c.ext);
    ASSERT_EQ(SaveImage(W(path), src), S_OK);
    CImg back;
    ASSERT_EQ(LoadImage(W(path), back), S_OK);
    EXPECT_EQ(back.Type(), c.readBack);
    // Pixels must match byte for byte, not only the type.
    EXPECT_TRUE(test::SameBytes(src, back));
  }
  // Grey through an 8-bit grey palette (BMP, GIF) reads as colour, with grey in every band.
  for (const char* ext : {".bmp", ".gif"}) {
    SCOPED_TRACE(ext);
    CImg src;
    MakeImage(src, 29, 11, 0x10000);
    const std::string path = dir.Path(std::string("grey") + ext);
    ASSERT_EQ(SaveImage(W(path), src), S_OK);
    CImg back;
    ASSERT_EQ(LoadImage(W(path), back), S_OK);
    EXPECT_EQ(back.Type(), 0x30010u);
    // Each loaded band must hold the 8-bit grey that was saved.
    CheckPixels(back, 29, 11, 0x30010, [&](int x, int y) {
      const uint32_t g = Elem(src, x, y, 0);
      return std::vector<uint32_t>{g, g, g};
    });
  }
  // Float grey goes to PNG as 16-bit grey: the float-to-16-bit rule.
  CImg f;
  MakeImage(f, 29, 11, 0x10005);
  // Float grey saved as PNG must match ConvertSpan's float-to-16-bit conversion byte for byte when
  // read back.
  ASSERT_EQ(SaveImage(W(dir.Path("f.png")), f), S_OK);
  CImg back;
  ASSERT_EQ(LoadImage(W(dir.Path("f.png")), back), S_OK);
  CImg expected;
  ASSERT_EQ(expected.Create(29, 11, 0x10002), S_OK);
  // The expected image is built row by row with the same converter.
  for (int y = 0; y < 11; ++y) ASSERT_EQ(ConvertSpan(expected.RowPtr(y), 0x10002, f.RowPtr(y), 0x10005, 29), S_OK);
  EXPECT_TRUE(test::SameBytes(expected, back));
}

TEST(ImageFileFormats, LossyRoundTrips) {
  ScratchDir dir;
  CRGBByteImg photo;
  // A photograph is loaded as 8-bit RGB so both lossy formats are measured on natural content.
  ASSERT_EQ(LoadImage(W(test::DataPath("pic1.png")), photo), S_OK);
  // Removes the metadata attached by the load before saving.
  photo.SetMetadata(nullptr);
  // JPEG at the default quality, and GIF with its 256-colour palette, stay close.
  struct Case {
    const char* name;
    double minPsnr;
  };
  for (const Case& c : {Case{"photo.jpg", 30.0}, Case{"photo.gif", 25.0}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(SaveImage(W(dir.Path(c.name)), photo), S_OK);
    CRGBByteImg back;
    ASSERT_EQ(LoadImage(W(dir.Path(c.name)), back), S_OK);
    ASSERT_EQ(back.Width(), photo.Width());
    ASSERT_EQ(back.Height(), photo.Height());
    // Sum of squared differences over every sample of every row.
    double se = 0;
    for (int y = 0; y < photo.Height(); ++y) {
      for (int x = 0; x < photo.Width() * 3; ++x) {
        const double d = static_cast<double>(photo.RowPtr(y)[x]) - back.RowPtr(y)[x];
        se += d * d;
      }
    }
    // Mean over 3 * width * height samples.
    const double mse = se / (3.0 * photo.Width() * photo.Height());
    // PSNR is 10 log10(255^2 / mse); an mse of 65.025 gives exactly 30 dB, the JPEG bound.
    EXPECT_GT(10.0 * std::log10(255.0 * 255.0 / mse), c.minPsnr);
  }
}

// ---------------------------------------------------------------------------------- Names, codes
TEST(ImageFileNames, ExtensionChoosesTheContainer) {
  // An 8x6 cleared 8-bit RGB image is saved under each name.
  ScratchDir dir;
  CRGBByteImg img;
  ASSERT_EQ(img.Create(8, 6), S_OK);
  img.Clear();
  struct Case {
    const char* name;
    HRESULT hr;
    const char* magic;  // first bytes of the file written, null when none is
  };
  // Extension case does not matter; jp2, jxr, wdp, a name without extension and a path under a
  // directory that does not exist named like a PNG all give E_NOTIMPL and no file.
  const Case cases[] = {
      {"a.JPG", S_OK, "\xFF\xD8\xFF"},   {"b.Jpeg", S_OK, "\xFF\xD8\xFF"}, {"c.PnG", S_OK, "\x89PNG"},
      {"d.TIFF", S_OK, "II*"},           {"e.tif", S_OK, "II*"},           {"f.bmp", S_OK, "BM"},
      {"g.gif", S_OK, "GIF8"},           {"h.jp2", E_NOTIMPL, nullptr},    {"noextension", E_NOTIMPL, nullptr},
      {"i.jxr", E_NOTIMPL, nullptr},     {"j.wdp", E_NOTIMPL, nullptr},    {"k.KXI", S_OK, "KXI"},
      {"dir.png/l", E_NOTIMPL, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Path(c.name);
    EXPECT_EQ(SaveImage(W(path), img), c.hr);
    const std::vector<uint8_t> bytes = test::ReadBytes(path);
    if (!c.magic) {
      // access with F_OK returns nonzero when no file exists at the path.
      EXPECT_NE(access(path.c_str(), F_OK), 0) << "a file was written";
      continue;
    }
    // Checks the length first so memcmp never reads past the bytes read.
    ASSERT_GE(bytes.size(), strlen(c.magic));
    EXPECT_EQ(memcmp(bytes.data(), c.magic, strlen(c.magic)), 0);
  }
  // Types no container row holds, and images without pixels, write nothing either.
  CIntImg ints;
  // A one-band 32-bit integer image has no PNG form and gives E_NOTIMPL.
  ASSERT_EQ(ints.Create(4, 4, MakeImgType(ElemS32, 1)), S_OK);
  EXPECT_EQ(SaveImage(W(dir.Path("ints.png")), ints), E_NOTIMPL);
  CImg twoBands;
  // A two-band 8-bit image is refused by TIFF with E_NOTIMPL.
  ASSERT_EQ(twoBands.Create(4, 4, MakeImgType(ElemU8, 2)), S_OK);
  EXPECT_EQ(SaveImage(W(dir.Path("two.tif")), twoBands), E_NOTIMPL);
  CImg empty;
  // An image never created has no pixels and gives E_IMG_EMPTY, not E_NOTIMPL.
  EXPECT_EQ(SaveImage(W(dir.Path("empty.png")), empty), E_IMG_EMPTY);
  for (const char* name : {"ints.png", "two.tif", "empty.png"}) {
    EXPECT_NE(access(dir.Path(name).c_str(), F_OK), 0) << name;
  }
  // A long name cannot be split.
  EXPECT_EQ(SaveImage(W(dir.Path(std::string(300, 'n') + ".png")), img), E_FAIL);
  CImg loaded;
  EXPECT_EQ(LoadImage(W(dir.Path(std::string(300, 'n') + ".png")), loaded), E_FAIL);
}

TEST(ImageFileErrors, CodesOfMissingUnreadableAndForeignFiles) {
  ScratchDir dir;
  // Text with a PNG name, so the format is recognised by content, not extension.
  const std::string text = dir.Path("notes.png");
  const char kText[] = "not an image at all";
  ASSERT_TRUE(test::WriteBytes(text, reinterpret_cast<const uint8_t*>(kText), sizeof(kText)));
  // A zero-byte JPEG is reported as an unknown format, like the text file.
  ASSERT_TRUE(test::WriteBytes(dir.Path("empty.jpg"), nullptr, 0));
  const std::vector<uint8_t> png = test::ReadBytes(test::DataPath("pic1.png"));
  // The first 40 bytes of a real PNG give E_IMG_FILE_BAD_HEADER; half the file gives
  // E_IMG_FILE_BAD_IMAGE.
  ASSERT_TRUE(test::WriteBytes(dir.Path("short.png"), png.data(), 40));
  ASSERT_TRUE(test::WriteBytes(dir.Path("cut.png"), png.data(), png.size() / 2));
  // A directory named like a PNG is loaded below and gives the same code that EACCES maps to.
  ASSERT_EQ(mkdir(dir.Path("folder.png").c_str(), 0755), 0);
  struct Case {
    std::string path;
    HRESULT hr;
  };
  // A missing file and a missing directory give the same code; a path through a regular file gives
  // another.
  const Case cases[] = {
      {dir.Path("missing.png"), static_cast<HRESULT>(0x80070002)},
      {dir.Path("nodir/missing.png"), static_cast<HRESULT>(0x80070002)},
      {text + "/inside.png", static_cast<HRESULT>(0x80070003)},
      {dir.Path("folder.png"), static_cast<HRESULT>(0x80070005)},
      {text, E_IMG_FILE_UNKNOWN_FORMAT},
      {dir.Path("empty.jpg"), E_IMG_FILE_UNKNOWN_FORMAT},
      {dir.Path("short.png"), E_IMG_FILE_BAD_HEADER},
      {dir.Path("cut.png"), E_IMG_FILE_BAD_IMAGE},
      {dir.Path("image.kxi"), static_cast<HRESULT>(0x80070002)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A fresh image for each case, so no case depends on what an earlier load left.
    CRGBByteImg img;
    EXPECT_EQ(LoadImage(W(c.path), img), c.hr);
  }
  // Saving where the directory does not exist.
  CRGBByteImg img;
  ASSERT_EQ(img.Create(4, 4), S_OK);
  // Saving into a missing directory gives the same code as loading a missing file.
  EXPECT_EQ(SaveImage(W(dir.Path("nodir/out.png")), img), static_cast<HRESULT>(0x80070002));
  // Permissions: root reads everything, so the errno rule is checked directly as well.
  EXPECT_EQ(HResultFromFileErrno(EACCES), static_cast<HRESULT>(0x80070005));
  EXPECT_EQ(HResultFromFileErrno(EPERM), static_cast<HRESULT>(0x80070005));
  EXPECT_EQ(HResultFromFileErrno(ENOSPC), static_cast<HRESULT>(0x80070070));
  if (geteuid() != 0) {
    const std::string locked = dir.Path("locked.png");
    ASSERT_TRUE(test::WriteBytes(locked, png.data(), png.size()));
    // Mode 0 removes every permission, so a process that is not root cannot open the file.
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    EXPECT_EQ(LoadImage(W(locked), img), static_cast<HRESULT>(0x80070005));
  }
}

}  // namespace
}  // namespace kx
