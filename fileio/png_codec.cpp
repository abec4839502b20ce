// PNG through libpng.
//
// libpng reports errors by longjmp to the setjmp in the function that called it. The functions
// that call setjmp here create no C++ object with a destructor after it, so the jump skips
// nothing; buffers live in the decoder and encoder objects.
#include <png.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <new>
#include <vector>

#include "core/parallel.h"
#include "fileio/codec.h"
#include "fileio/deflate_literals.h"
#include "fileio/imagefile.h"
#include "fileio/png_filter_rows.h"

namespace kx {
namespace {

struct PngErrorState {
  HRESULT code = E_IMG_FILE_BAD_IMAGE;  // what a longjmp reports
};

void PngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngWarning(png_structp, png_const_charp) {}

// Checks that every chunk before the first IDAT (the ones png_read_info reads) lies inside the
// file. libpng takes and clears a buffer of the size a chunk's length field claims before it
// reads the chunk, even one it then reports too large and skips, so a few bytes claiming a
// gigabyte would cost that much memory and time only to end in a read error. The file is left
// at its start.
HRESULT CheckHeaderChunks(FILE* file) {
  struct stat st {};
  if (fstat(fileno(file), &st) != 0) return E_FAIL;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t at = 8;  // after the signature
  HRESULT hr = S_OK;
  for (;;) {
    uint8_t header[8];
    if (at + 8 > size || fseeko(file, static_cast<off_t>(at), SEEK_SET) != 0 || fread(header, 1, 8, file) != 8) {
      hr = E_IMG_FILE_BAD_HEADER;  // the file ends before its image data
      break;
    }
    const uint64_t length =
        uint64_t{header[0]} << 24 | uint64_t{header[1]} << 16 | uint64_t{header[2]} << 8 | header[3];
    if (std::memcmp(header + 4, "IDAT", 4) == 0) break;
    if (length > size - at - 8 || size - at - 8 - length < 4) {  // data and CRC past the end
      hr = E_IMG_FILE_BAD_HEADER;
      break;
    }
    at += 8 + length + 4;
  }
  if (fseeko(file, 0, SEEK_SET) != 0) return E_FAIL;
  return hr;
}

// ---------------------------------------------------------------------------------------------
class PngDecoder final : public ImageDecoder {
 public:
  ~PngDecoder() override {
    if (png_) png_destroy_read_struct(&png_, info_ptr_ ? &info_ptr_ : nullptr, nullptr);
  }

  HRESULT Open(FILE* file) override {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state_, PngError, PngWarning);
    if (!png_) return E_OUTOFMEMORY;
    info_ptr_ = png_create_info_struct(png_);
    if (!info_ptr_) return E_OUTOFMEMORY;
    KX_RETURN_IF_FAILED(CheckHeaderChunks(file));
    return OpenImpl(file);
  }

  HRESULT ReadRows(PixelFormatId out, RowSink& sink) override {
    if (out != outLayout_) return E_NOTIMPL;
    return ReadImpl(sink);
  }

 private:
  HRESULT OpenImpl(FILE* file) {
    state_.code = E_IMG_FILE_BAD_HEADER;
    if (setjmp(png_jmpbuf(png_))) return state_.code;
    png_init_io(png_, file);
    png_set_benign_errors(png_, 1);
    png_read_info(png_, info_ptr_);
    png_uint_32 w = 0, h = 0;
    int depth = 0, colour = 0, interlace = 0;
    png_get_IHDR(png_, info_ptr_, &w, &h, &depth, &colour, &interlace, nullptr, nullptr);
    if (w == 0 || h == 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF) return E_IMG_FILE_BAD_HEADER;
    info_.width = static_cast<int32_t>(w);
    info_.height = static_cast<int32_t>(h);
    interlaced_ = interlace != PNG_INTERLACE_NONE;
    const bool trns = png_get_valid(png_, info_ptr_, PNG_INFO_tRNS) != 0;

    switch (colour) {
      case PNG_COLOR_TYPE_GRAY:
        if (trns) {
          // A transparent grey level makes the image grey with alpha.
          info_.layout = outLayout_ = depth == 16 ? PF_64bppRGBA : PF_32bppBGRA;
        } else if (depth < 8) {
          info_.layout = depth == 1 ? PF_BlackWhite : depth == 2 ? PF_2bppGray : PF_4bppGray;
          outLayout_ = PF_8bppGray;
        } else {
          info_.layout = outLayout_ = depth == 16 ? PF_16bppGray : PF_8bppGray;
        }
        break;
      case PNG_COLOR_TYPE_GRAY_ALPHA:
        info_.layout = outLayout_ = depth == 16 ? PF_64bppRGBA : PF_32bppBGRA;
        break;
      case PNG_COLOR_TYPE_RGB:
        if (trns) {
          info_.layout = outLayout_ = depth == 16 ? PF_64bppRGBA : PF_32bppBGRA;
        } else {
          info_.layout = outLayout_ = depth == 16 ? PF_48bppRGB : PF_24bppBGR;
        }
        break;
      case PNG_COLOR_TYPE_RGB_ALPHA:
        info_.layout = outLayout_ = depth == 16 ? PF_64bppRGBA : PF_32bppBGRA;
        break;
      case PNG_COLOR_TYPE_PALETTE: {
        info_.layout = depth == 1   ? PF_1bppIndexed
                       : depth == 2 ? PF_2bppIndexed
                       : depth == 4 ? PF_4bppIndexed
                                    : PF_8bppIndexed;
        if (trns) {
          png_bytep alpha = nullptr;
          int count = 0;
          png_get_tRNS(png_, info_ptr_, &alpha, &count, nullptr);
          for (int i = 0; i < count && alpha; ++i) {
            if (alpha[i] != 255) info_.paletteHasAlpha = true;
          }
        }
        outLayout_ = info_.paletteHasAlpha ? PF_32bppBGRA : PF_24bppBGR;
        break;
      }
      default:
        return E_NOTIMPL;
    }

    png_charp name = nullptr;
    png_bytep profile = nullptr;
    png_uint_32 profileLen = 0;
    int compression = 0;
    if (png_get_iCCP(png_, info_ptr_, &name, &compression, &profile, &profileLen) != 0 && profile && profileLen > 0) {
      info_.icc.assign(profile, profile + profileLen);
    }
    return S_OK;
  }

  HRESULT ReadImpl(RowSink& sink) {
    state_.code = E_IMG_FILE_BAD_IMAGE;
    if (setjmp(png_jmpbuf(png_))) return state_.code;
    int depth = png_get_bit_depth(png_, info_ptr_);
    const int colour = png_get_color_type(png_, info_ptr_);
    if (colour == PNG_COLOR_TYPE_PALETTE && !info_.paletteHasAlpha) {
      // Expanding the palette would add an alpha band for a tRNS chunk of opaque entries.
      png_set_invalid(png_, info_ptr_, PNG_INFO_tRNS);
    }
    if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png_);
    if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png_);
    if (png_get_valid(png_, info_ptr_, PNG_INFO_tRNS)) {
      if (colour != PNG_COLOR_TYPE_PALETTE || info_.paletteHasAlpha) png_set_tRNS_to_alpha(png_);
    }
    if (outLayout_ == PF_32bppBGRA || outLayout_ == PF_64bppRGBA) {
      if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) {
        png_set_gray_to_rgb(png_);
      }
    }
    if (outLayout_ == PF_24bppBGR || outLayout_ == PF_32bppBGRA) png_set_bgr(png_);
    if (depth == 16) png_set_swap(png_);
    const int passes = png_set_interlace_handling(png_);
    png_read_update_info(png_, info_ptr_);
    const size_t rowBytes = png_get_rowbytes(png_, info_ptr_);
    const FormatRowSize expected = RowSizeOf(outLayout_);
    if (rowBytes != static_cast<size_t>(info_.width) * expected.bytesPerPixel) {
      return E_IMG_FILE_BAD_IMAGE;
    }
    HRESULT hr = S_OK;
    if (passes > 1 || interlaced_) {
      // Adam7 fills every row over seven passes: the whole image is needed at once.
      hr = buffer_.Allocate(rowBytes, static_cast<uint64_t>(info_.height));
      if (Failed(hr)) return hr;
      hr = rowPointers_.Allocate(sizeof(png_bytep), static_cast<uint64_t>(info_.height));
      if (Failed(hr)) return hr;
      png_bytepp rows = reinterpret_cast<png_bytepp>(rowPointers_.Data());
      for (int32_t y = 0; y < info_.height; ++y) rows[y] = buffer_.Data() + y * rowBytes;
      png_read_image(png_, rows);
      for (int32_t y = 0; y < info_.height; ++y) {
        hr = sink.PutRow(y, rows[y]);
        if (Failed(hr)) return hr;
      }
      return S_OK;
    }
    hr = buffer_.Allocate(rowBytes);
    if (Failed(hr)) return hr;
    for (int32_t y = 0; y < info_.height; ++y) {
      png_read_row(png_, buffer_.Data(), nullptr);
      hr = sink.PutRow(y, buffer_.Data());
      if (Failed(hr)) return hr;
    }
    return S_OK;
  }

  struct FormatRowSize {
    size_t bytesPerPixel;
  };
  static FormatRowSize RowSizeOf(PixelFormatId id) {
    const PixelFormatRow* row = FindPixelFormat(id);
    return {row ? TypePixelSize(row->direct) : 0};
  }

  png_structp png_ = nullptr;
  png_infop info_ptr_ = nullptr;
  PngErrorState state_;
  PixelFormatId outLayout_ = PF_None;
  bool interlaced_ = false;
  ScratchBuffer buffer_;
  ScratchBuffer rowPointers_;
};

// ---------------------------------------------------------------------------------------------
// The image data of a non-interlaced PNG, deflated in bands of rows on the workers.
//
// The rows are Sub-filtered here and cut into bands of about kBandBytes, a size fixed by the
// image's geometry alone; each band is deflated on its own (raw deflate without matches across
// bands, ended by a sync flush so the bands join into one stream) and written as
// one IDAT chunk, in order, between the zlib header and the Adler-32 of all rows. The file is
// the same for any number of cores; a decoder sees one ordinary zlib stream.
class BandedImageData {
 public:
  static constexpr size_t kBandBytes = 512 * 1024;
  static constexpr size_t kGroup = 8;  // bands held at once

  BandedImageData(std::FILE* file, int32_t width, int32_t height, PixelFormatId layout)
      : file_(file), height_(height), layout_(layout) {
    switch (layout) {
      case PF_8bppGray:
        channels_ = 1;
        break;
      case PF_16bppGray:
        channels_ = 1;
        sample_ = 2;
        break;
      case PF_24bppBGR:
        channels_ = 3;
        break;
      case PF_32bppBGRA:
        channels_ = 4;
        break;
      case PF_48bppRGB:
        channels_ = 3;
        sample_ = 2;
        break;
      default:
        channels_ = 4;
        sample_ = 2;
        break;
    }
    pixelBytes_ = static_cast<size_t>(channels_) * sample_;
    lineBytes_ = static_cast<size_t>(width) * pixelBytes_ + 1;
    rowsPerBand_ = static_cast<int32_t>(std::max<size_t>(1, kBandBytes / lineBytes_));
  }

  HRESULT Write(RowSource& rows) {
    const int32_t bands = (height_ + rowsPerBand_ - 1) / rowsPerBand_;
    if (bands < 1) return E_INVALIDARG;
    std::vector<Band> group(std::min<size_t>(kGroup, static_cast<size_t>(bands)));
    static const uint8_t kZlibHeader[2] = {0x78, 0x01};  // deflate, 32 KiB window, fastest
    KX_RETURN_IF_FAILED(Chunk("IDAT", kZlibHeader, 2));
    uLong adler = adler32(0, nullptr, 0);
    for (int32_t first = 0; first < bands; first += static_cast<int32_t>(kGroup)) {
      const int32_t count = std::min<int32_t>(static_cast<int32_t>(kGroup), bands - first);
      // The rows are filtered on the workers too when the source can give rows to several at once.
      const bool together = rows.ConcurrentRows();
      for (int32_t b = 0; b < count && !together; ++b) {
        Band& band = group[static_cast<size_t>(b)];
        band.filtered = Filter(rows, first + b, band.in);
        if (Failed(band.filtered)) return band.filtered;
      }
      ParallelFor(count, 1, [&](int64_t begin, int64_t end) {
        for (int64_t b = begin; b < end; ++b) {
          Band& band = group[static_cast<size_t>(b)];
          if (together) band.filtered = Filter(rows, first + static_cast<int32_t>(b), band.in);
          band.ok = false;
          try {
            if (Succeeded(band.filtered)) Deflate(band, first + static_cast<int32_t>(b) == bands - 1);
          } catch (const std::bad_alloc&) {
            band.filtered = E_OUTOFMEMORY;
          }
        }
      });
      for (int32_t b = 0; b < count; ++b) {
        const Band& band = group[static_cast<size_t>(b)];
        if (Failed(band.filtered)) return band.filtered;
        if (!band.ok) return E_IMG_FILE_WRITE;
        adler = adler32_combine(adler, band.adler, static_cast<z_off_t>(band.in.size()));
        KX_RETURN_IF_FAILED(Chunk("IDAT", band.out.data(), band.out.size(), &band.crc));
      }
    }
    const uint8_t trailer[4] = {static_cast<uint8_t>(adler >> 24), static_cast<uint8_t>(adler >> 16),
                                static_cast<uint8_t>(adler >> 8), static_cast<uint8_t>(adler)};
    KX_RETURN_IF_FAILED(Chunk("IDAT", trailer, 4));
    return Chunk("IEND", nullptr, 0);
  }

 private:
  struct Band {
    std::vector<uint8_t> in, out, spare;
    uLong adler = 0;
    uLong crc = 0;  // of the band's IDAT chunk, formed on the worker
    HRESULT filtered = S_OK;
    bool ok = false;
  };

  // Band `band`'s rows, in PNG byte order (RGB, big-endian samples), each after its Sub filter
  // byte and filtered.
  HRESULT Filter(RowSource& rows, int32_t band, std::vector<uint8_t>& in) const {
    const int32_t y0 = band * rowsPerBand_, y1 = std::min(height_, y0 + rowsPerBand_);
    try {
      in.resize(static_cast<size_t>(y1 - y0) * lineBytes_);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    const bool bgr = layout_ == PF_24bppBGR || layout_ == PF_32bppBGRA;
    const size_t rowBytes = lineBytes_ - 1;
    const PngSubRowFn subRow = SelectPngSubRow();
    for (int32_t y = y0; y < y1; ++y) {
      const uint8_t* src = rows.Row(y);
      if (src == nullptr) return E_FAIL;
      uint8_t* line = in.data() + static_cast<size_t>(y - y0) * lineBytes_;
      line[0] = PNG_FILTER_VALUE_SUB;
      uint8_t* out = line + 1;
      if (bgr) {
        subRow(src, rowBytes / pixelBytes_, pixelBytes_, out);
        continue;
      }
      std::memcpy(out, src, rowBytes);
      if (sample_ == 2) {
        for (size_t i = 0; i < rowBytes; i += 2) std::swap(out[i], out[i + 1]);
      }
      for (size_t i = rowBytes; i-- > pixelBytes_;) out[i] = static_cast<uint8_t>(out[i] - out[i - pixelBytes_]);
    }
    return S_OK;
  }

  // Huffman codes alone first (our own coder: zlib's took 8 ns a byte): on the Sub-filtered rows
  // of a photograph, string matching (even of runs only) finds little and took about as long
  // again as the coding, for 2 % of the size.
  // A band that codes to under a quarter of its bytes is mostly runs (flat backgrounds, drawings
  // on black) and is deflated again with run matching, which can shrink it a hundredfold; the
  // smaller result is kept. Without matches across bands, a band needs nothing of the one
  // before it.
  static void Deflate(Band& band, bool last) {
    band.ok = false;
    band.adler = adler32_z(adler32(0, nullptr, 0), band.in.data(), band.in.size());
    DeflateLiterals(band.in.data(), band.in.size(), last, band.out);
    band.ok = true;
    if (band.out.size() < band.in.size() / 4 && DeflateWith(Z_RLE, band.in, last, band.spare) &&
        band.spare.size() < band.out.size()) {
      band.out.swap(band.spare);
    }
    band.crc = crc32_z(crc32(0, reinterpret_cast<const Bytef*>("IDAT"), 4), band.out.data(), band.out.size());
  }

  static bool DeflateWith(int strategy, const std::vector<uint8_t>& in, bool last, std::vector<uint8_t>& out) {
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, strategy) != Z_OK) return false;
    out.resize(deflateBound(&z, static_cast<uLong>(in.size())) + 64);
    z.next_in = const_cast<uint8_t*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    const bool ok = z.avail_in == 0 && (last ? rc == Z_STREAM_END : rc == Z_OK);
    out.resize(z.total_out);
    deflateEnd(&z);
    return ok;
  }

  // `crc`, when given, is the chunk's CRC already formed.
  HRESULT Chunk(const char* type, const uint8_t* data, size_t size, const uLong* crcGiven = nullptr) {
    const uint8_t length[4] = {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                               static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    uLong crc = 0;
    if (crcGiven != nullptr) {
      crc = *crcGiven;
    } else {
      crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
      if (size > 0) crc = crc32_z(crc, data, size);
    }
    const uint8_t check[4] = {static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                              static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
    if (std::fwrite(length, 1, 4, file_) != 4 || std::fwrite(type, 1, 4, file_) != 4 ||
        (size > 0 && std::fwrite(data, 1, size, file_) != size) || std::fwrite(check, 1, 4, file_) != 4) {
      return E_IMG_FILE_WRITE;
    }
    return S_OK;
  }

  std::FILE* file_;
  int32_t height_;
  PixelFormatId layout_;
  int32_t channels_ = 1;
  size_t sample_ = 1;
  size_t pixelBytes_ = 1;
  size_t lineBytes_ = 1;
  int32_t rowsPerBand_ = 1;
};

class PngEncoder final : public ImageEncoder {
 public:
  ~PngEncoder() override {
    if (png_) png_destroy_write_struct(&png_, info_ptr_ ? &info_ptr_ : nullptr);
  }

  PixelFormatId Substitute(PixelFormatId requested) const override {
    switch (requested) {
      case PF_8bppGray:
      case PF_16bppGray:
      case PF_24bppBGR:
      case PF_32bppBGRA:
      case PF_48bppRGB:
      case PF_64bppRGBA:
        return requested;
      case PF_32bppGrayFloat:
      case PF_16bppGrayHalf:
      case PF_16bppGrayPlain:
        return PF_16bppGray;
      case PF_128bppRGBFloat:
      case PF_48bppRGBHalf:
        return PF_48bppRGB;
      case PF_128bppRGBAFloat:
      case PF_128bppPRGBAFloat:
      case PF_64bppRGBAHalf:
        return PF_64bppRGBA;
      default:
        return PF_None;
    }
  }

  HRESULT Write(FILE* file, int32_t width, int32_t height, PixelFormatId layout, const EncodeOptions& options,
                RowSource& rows) override {
    if (Substitute(layout) != layout) return E_NOTIMPL;
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state_, PngError, PngWarning);
    if (!png_) return E_OUTOFMEMORY;
    info_ptr_ = png_create_info_struct(png_);
    if (!info_ptr_) return E_OUTOFMEMORY;
    return WriteImpl(file, width, height, layout, options, rows);
  }

 private:
  HRESULT WriteImpl(FILE* file, int32_t width, int32_t height, PixelFormatId layout, const EncodeOptions& options,
                    RowSource& rows) {
    state_.code = E_IMG_FILE_WRITE;
    volatile HRESULT rowFailure = S_OK;
    if (setjmp(png_jmpbuf(png_))) return Failed(rowFailure) ? rowFailure : state_.code;
    png_init_io(png_, file);
    png_set_benign_errors(png_, 1);
    int colour = PNG_COLOR_TYPE_GRAY, depth = 8;
    switch (layout) {
      case PF_8bppGray:
        colour = PNG_COLOR_TYPE_GRAY;
        depth = 8;
        break;
      case PF_16bppGray:
        colour = PNG_COLOR_TYPE_GRAY;
        depth = 16;
        break;
      case PF_24bppBGR:
        colour = PNG_COLOR_TYPE_RGB;
        depth = 8;
        break;
      case PF_32bppBGRA:
        colour = PNG_COLOR_TYPE_RGB_ALPHA;
        depth = 8;
        break;
      case PF_48bppRGB:
        colour = PNG_COLOR_TYPE_RGB;
        depth = 16;
        break;
      default:
        colour = PNG_COLOR_TYPE_RGB_ALPHA;
        depth = 16;
        break;
    }
    png_set_IHDR(png_, info_ptr_, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), depth, colour,
                 options.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!options.icc.empty()) {
      // libpng checks the profile and drops one it finds invalid (a benign error).
      png_set_iCCP(png_, info_ptr_, "ICC Profile", PNG_COMPRESSION_TYPE_BASE, options.icc.data(),
                   static_cast<png_uint_32>(options.icc.size()));
    }
    if (options.dpiX > 0 && options.dpiY > 0) {
      const double x = std::round(options.dpiX / 0.0254), y = std::round(options.dpiY / 0.0254);
      if (x < 4294967295.0 && y < 4294967295.0) {
        png_set_pHYs(png_, info_ptr_, static_cast<png_uint_32>(x), static_cast<png_uint_32>(y), PNG_RESOLUTION_METER);
      }
    }
    // Overlays are large and written once per stage: the fastest deflate level with run-length
    // matching, and the Sub filter (cheap, and it shrinks photographic rows the most of the
    // single filters), cost a few per cent of file size for several times the speed of the
    // default adaptive filtering at level 6. (Non-interlaced image data is deflated below.)
    png_set_compression_level(png_, 1);
    png_set_compression_strategy(png_, Z_RLE);
    png_set_filter(png_, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_write_info(png_, info_ptr_);
    // The image data of a non-interlaced file is deflated on the workers; libpng writes the
    // chunks before it and nothing after.
    if (!options.interlace) return WriteBanded(file, width, height, layout, rows, &rowFailure);
    if (layout == PF_24bppBGR || layout == PF_32bppBGRA) png_set_bgr(png_);
    if (depth == 16) png_set_swap(png_);
    const int passes = png_set_interlace_handling(png_);
    for (int pass = 0; pass < passes; ++pass) {
      for (int32_t y = 0; y < height; ++y) {
        const uint8_t* row = rows.Row(y);
        if (!row) {
          rowFailure = E_FAIL;
          return E_FAIL;
        }
        png_write_row(png_, row);
      }
    }
    png_write_end(png_, info_ptr_);
    if (fflush(file) != 0) return E_IMG_FILE_WRITE;
    return S_OK;
  }

  // Called past every libpng call that can jump: it may hold objects with destructors.
  static HRESULT WriteBanded(FILE* file, int32_t width, int32_t height, PixelFormatId layout, RowSource& rows,
                             volatile HRESULT* rowFailure) {
    if (std::fflush(file) != 0) return E_IMG_FILE_WRITE;
    BandedImageData data(file, width, height, layout);
    const HRESULT hr = data.Write(rows);
    if (hr == E_FAIL) *rowFailure = E_FAIL;
    if (Failed(hr)) return hr;
    return std::fflush(file) != 0 ? E_IMG_FILE_WRITE : S_OK;
  }

  png_structp png_ = nullptr;
  png_infop info_ptr_ = nullptr;
  PngErrorState state_;
};

}  // namespace

std::unique_ptr<ImageDecoder> MakePngDecoder() { return std::make_unique<PngDecoder>(); }
std::unique_ptr<ImageEncoder> MakePngEncoder() { return std::make_unique<PngEncoder>(); }

}  // namespace kx
