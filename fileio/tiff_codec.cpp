// TIFF through libtiff: the first page (IFD 0).
//
// Grey (1, 2, 4, 8, 16 bits, 16- and 32-bit float), palette, RGB and RGBA (8, 16 bits, 16- and
// 32-bit float) and 8-bit CMYK are read sample by sample from strips or tiles, contiguous or
// planar. Anything else libtiff can render as 8-bit RGBA (YCbCr with subsampling, grey with
// alpha, LAB, ...) goes through its RGBA reader. libtiff's messages go to handlers that drop
// them; its failures come back as return values.
#include <sys/stat.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>

#include "fileio/codec.h"
#include "fileio/imagefile.h"

namespace kx {
namespace {

// Client I/O callbacks over a stdio FILE: libtiff reads, writes, seeks and asks the size through
// these rather than opening the file itself.
tmsize_t ReadProc(thandle_t h, void* buf, tmsize_t n) {
  return static_cast<tmsize_t>(fread(buf, 1, static_cast<size_t>(n), static_cast<FILE*>(h)));
}
tmsize_t WriteProc(thandle_t h, void* buf, tmsize_t n) {
  return static_cast<tmsize_t>(fwrite(buf, 1, static_cast<size_t>(n), static_cast<FILE*>(h)));
}
// Returns the new position after the seek, or toff_t(-1) when fseeko fails.
toff_t SeekProc(thandle_t h, toff_t off, int whence) {
  FILE* f = static_cast<FILE*>(h);
  if (fseeko(f, static_cast<off_t>(off), whence) != 0) return static_cast<toff_t>(-1);
  return static_cast<toff_t>(ftello(f));
}
// Leaves the FILE open: TIFFClose ends the libtiff handle but the FILE is not closed here.
int CloseProc(thandle_t) { return 0; }
// Reports a size of 0 when fstat fails.
toff_t SizeProc(thandle_t h) {
  struct stat st;
  if (fstat(fileno(static_cast<FILE*>(h)), &st) != 0) return 0;
  return static_cast<toff_t>(st.st_size);
}
// Returning 0 declines memory mapping, so all data comes through ReadProc.
int MapProc(thandle_t, void**, toff_t*) { return 0; }
void UnmapProc(thandle_t, void*, toff_t) {}
// Drops every error and warning; returning nonzero keeps libtiff from passing the message on to
// its global handlers.
int QuietHandler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* t) const {
    if (t) TIFFClose(t);
  }
};
struct OptionsFree {
  void operator()(TIFFOpenOptions* o) const {
    if (o) TIFFOpenOptionsFree(o);
  }
};

// Opens a TIFF over `file` with the quiet handlers set; the options object is freed on return
// either way. Returns null if allocating the options or the open fails.
TIFF* OpenTiff(FILE* file, const char* mode) {
  std::unique_ptr<TIFFOpenOptions, OptionsFree> opts(TIFFOpenOptionsAlloc());
  if (!opts) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), QuietHandler, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), QuietHandler, nullptr);
  return TIFFClientOpenExt("image", mode, static_cast<thandle_t>(file), ReadProc, WriteProc, SeekProc, CloseProc,
                           SizeProc, MapProc, UnmapProc, opts.get());
}

// ---------------------------------------------------------------------------------------------
class TiffDecoder final : public ImageDecoder {
 public:
  // Reads directory 0 and chooses how ReadRows decodes it: info_.layout gets the stored layout,
  // out_ the layout rows are delivered in, and mode_ the decoding path. The branches below are
  // tried in order; anything they miss goes to libtiff's RGBA reader if TIFFRGBAImageOK accepts
  // it, else E_NOTIMPL.
  HRESULT Open(FILE* file) override {
    tif_.reset(OpenTiff(file, "rm"));
    if (!tif_) return E_IMG_FILE_BAD_HEADER;
    TIFF* t = tif_.get();
    uint32_t w = 0, h = 0;
    // Both dimensions must be present, nonzero and fit a positive int32, which later casts to
    // int32_t rely on.
    if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h) || w == 0 || h == 0 ||
        w > 0x7FFFFFFF || h > 0x7FFFFFFF) {
      return E_IMG_FILE_BAD_HEADER;
    }
    info_.width = static_cast<int32_t>(w);
    info_.height = static_cast<int32_t>(h);
    // Defaulted reads give libtiff's default for an absent tag, such as 1 bit per sample, 1 sample
    // per pixel, unsigned integers and contiguous planes.
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps_);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp_);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format_);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar_);
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
    // Without a Photometric tag, three or more samples are taken as RGB and fewer as min-is-black
    // grey.
    if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric_)) {
      photometric_ = spp_ >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    }
    uint16_t extraCount = 0;
    uint16_t* extra = nullptr;
    TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
    if (spp_ == 0 || bps_ == 0) return E_IMG_FILE_BAD_HEADER;
    if (photometric_ == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG) {
      // libtiff's JPEG codec turns YCbCr into RGB itself.
      TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
      photometric_ = PHOTOMETRIC_RGB;
    }
    void* icc = nullptr;
    uint32_t iccLen = 0;
    // The profile is kept only when the tag is present and nonempty.
    if (TIFFGetField(t, TIFFTAG_ICCPROFILE, &iccLen, &icc) && icc && iccLen > 0) {
      const uint8_t* p = static_cast<const uint8_t*>(icc);
      info_.icc.assign(p, p + iccLen);
    }

    const bool uintFmt = format_ == SAMPLEFORMAT_UINT;
    const bool floatFmt = format_ == SAMPLEFORMAT_IEEEFP;
    const bool grey = photometric_ == PHOTOMETRIC_MINISBLACK || photometric_ == PHOTOMETRIC_MINISWHITE;
    const bool alphaExtra =
        extraCount > 0 && extra && (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA);
    const bool premultiplied = alphaExtra && extra[0] == EXTRASAMPLE_ASSOCALPHA;
    // Planar data is accepted only with whole-byte samples, because PlaceRows spreads planes
    // sample by sample; packed bits must be contiguous.
    const bool planarOk = planar_ == PLANARCONFIG_CONTIG || bps_ % 8 == 0;
    // Min-is-white grey is inverted in ConvertRow; the float grey and RGB branches clear this
    // again.
    invert_ = photometric_ == PHOTOMETRIC_MINISWHITE;

    // Packed grey is scaled to 8 bits in ConvertRow, e.g. 4-bit value 9 becomes 9*255/15 = 153.
    if (planarOk && grey && spp_ == 1 && uintFmt && (bps_ == 1 || bps_ == 2 || bps_ == 4)) {
      info_.layout = bps_ == 1 ? PF_BlackWhite : bps_ == 2 ? PF_2bppGray : PF_4bppGray;
      out_ = PF_8bppGray;
      mode_ = Mode::ExpandGrey;
    } else if (planarOk && grey && spp_ == 1 && uintFmt && (bps_ == 8 || bps_ == 16)) {
      info_.layout = out_ = bps_ == 8 ? PF_8bppGray : PF_16bppGray;
      mode_ = Mode::Samples;
    } else if (planarOk && grey && spp_ == 1 && floatFmt && (bps_ == 64 || bps_ == 32 || bps_ == 16)) {
      // 64-bit samples have no layout of their own: they are delivered as 32-bit floats.
      info_.layout = out_ = bps_ == 16 ? PF_16bppGrayHalf : PF_32bppGrayFloat;
      invert_ = false;
      mode_ = Mode::Samples;
    } else if (planarOk && photometric_ == PHOTOMETRIC_PALETTE && spp_ == 1 && uintFmt &&
               (bps_ == 1 || bps_ == 2 || bps_ == 4 || bps_ == 8)) {
      uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
      if (!TIFFGetField(t, TIFFTAG_COLORMAP, &r, &g, &b) || !r || !g || !b) {
        return E_IMG_FILE_BAD_HEADER;
      }
      // The colormap has 2^bps entries (16 for 4 bits); the high byte of each 16-bit entry is
      // kept, stored blue first to match the PF_24bppBGR output.
      const size_t n = size_t{1} << bps_;
      palette_.resize(n * 3);
      for (size_t i = 0; i < n; ++i) {
        palette_[3 * i + 0] = static_cast<uint8_t>(b[i] >> 8);
        palette_[3 * i + 1] = static_cast<uint8_t>(g[i] >> 8);
        palette_[3 * i + 2] = static_cast<uint8_t>(r[i] >> 8);
      }
      info_.layout = bps_ == 1   ? PF_1bppIndexed
                     : bps_ == 2 ? PF_2bppIndexed
                     : bps_ == 4 ? PF_4bppIndexed
                                 : PF_8bppIndexed;
      out_ = PF_24bppBGR;
      mode_ = Mode::Palette;
    } else if (planarOk && photometric_ == PHOTOMETRIC_RGB && spp_ >= 3 &&
               ((uintFmt && (bps_ == 8 || bps_ == 16)) || (floatFmt && (bps_ == 16 || bps_ == 32 || bps_ == 64)))) {
      // Alpha is used only when the first extra sample is alpha; other extra samples are skipped
      // by ConvertRow's stride of spp_ samples.
      const bool alpha = spp_ >= 4 && alphaExtra;
      outSamples_ = alpha ? 4 : 3;
      if (bps_ == 8) {
        info_.layout = out_ = alpha ? (premultiplied ? PF_32bppPBGRA : PF_32bppBGRA) : PF_24bppRGB;
        swapToBgr_ = alpha;  // no red-first 32-bit layout exists: deliver blue first
      } else if (uintFmt) {
        info_.layout = out_ = alpha ? (premultiplied ? PF_64bppPRGBA : PF_64bppRGBA) : PF_48bppRGB;
      } else if (bps_ >= 32) {
        info_.layout = out_ = alpha ? (premultiplied ? PF_128bppPRGBAFloat : PF_128bppRGBAFloat) : PF_128bppRGBFloat;
        padFloatAlpha_ = !alpha;
      } else {
        info_.layout = out_ = alpha ? PF_64bppRGBAHalf : PF_48bppRGBHalf;
      }
      invert_ = false;
      mode_ = Mode::Samples;
    } else if (planarOk && photometric_ == PHOTOMETRIC_SEPARATED && spp_ >= 4 && uintFmt && bps_ == 8) {
      // Only an InkSet of CMYK is converted; other ink sets are refused.
      uint16_t inkset = INKSET_CMYK;
      TIFFGetFieldDefaulted(t, TIFFTAG_INKSET, &inkset);
      if (inkset != INKSET_CMYK) return E_NOTIMPL;
      info_.layout = PF_32bppCMYK;
      out_ = PF_24bppBGR;
      mode_ = Mode::Cmyk;
    } else {
      char message[1024] = {};
      // TIFFRGBAImageOK tells whether libtiff's RGBA renderer can handle this image; its message
      // is dropped. Grey with a second sample is treated as grey with alpha.
      if (!TIFFRGBAImageOK(t, message)) return E_NOTIMPL;
      const bool alpha = alphaExtra || (grey && spp_ == 2);
      info_.layout = out_ = alpha ? PF_32bppBGRA : PF_32bppBGR;
      mode_ = Mode::Rgba;
    }
    return S_OK;
  }

  // Open must have succeeded, and the caller must ask for exactly out_; any other layout gives
  // E_NOTIMPL.
  HRESULT ReadRows(PixelFormatId out, RowSink& sink) override {
    if (out != out_) return E_NOTIMPL;
    return mode_ == Mode::Rgba ? ReadRgba(sink) : ReadSamples(sink);
  }

 private:
  // Samples copies stored samples, ExpandGrey scales packed grey, Palette looks up colours, Cmyk
  // converts to BGR, and Rgba uses libtiff's renderer.
  enum class Mode { Samples, ExpandGrey, Palette, Cmyk, Rgba };
  static constexpr uint64_t kScratchFloor = uint64_t{64} << 20;

  // Decodes one band at a time, a band being one strip or one row of tiles. Every plane of the
  // band is spread into band_ as contiguous interleaved rows, then each row is converted and
  // handed to the sink, top to bottom.
  HRESULT ReadSamples(RowSink& sink) {
    TIFF* t = tif_.get();
    const uint64_t w = static_cast<uint64_t>(info_.width);
    const uint32_t planes = planar_ == PLANARCONFIG_SEPARATE ? spp_ : 1;
    // Planar reading relies on whole-byte samples, which planarOk in Open guarantees.
    const uint32_t sampleBytes = bps_ / 8;  // 0 for packed bits, which are never planar
    // One row of interleaved samples, as stored for contiguous data.
    const uint64_t rowBytes = (w * spp_ * bps_ + 7) / 8;
    // For planar data one plane's row holds one sample per pixel: 100 pixels of 16-bit samples
    // give 200 bytes, against rowBytes of 600 for three planes.
    const uint64_t planeRowBytes = planes > 1 ? w * sampleBytes : rowBytes;

    uint32_t bandHeight = 0, tileWidth = 0;
    const bool tiled = TIFFIsTiled(t) != 0;
    if (tiled) {
      if (!TIFFGetField(t, TIFFTAG_TILEWIDTH, &tileWidth) || !TIFFGetField(t, TIFFTAG_TILELENGTH, &bandHeight) ||
          tileWidth == 0 || bandHeight == 0) {
        return E_IMG_FILE_BAD_HEADER;
      }
    } else {
      // For strips the band height is the rows per strip; for tiles it is the tile length.
      TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &bandHeight);
      if (bandHeight == 0) return E_IMG_FILE_BAD_HEADER;
    }
    // Clamped so a default or oversized RowsPerStrip never sizes the band beyond the image.
    bandHeight = std::min<uint32_t>(bandHeight, static_cast<uint32_t>(info_.height));
    const tmsize_t chunkSize = tiled ? TIFFTileSize(t) : TIFFStripSize(t);
    if (chunkSize <= 0) return E_IMG_FILE_BAD_HEADER;
    const PixelFormatRow* outRow = FindPixelFormat(out_);
    // The caller bounds an image by its pixels, but one stored pixel may carry thousands of
    // samples we never use: a few hundred bytes of header could then ask for gigabytes of
    // scratch. A strip or tile and its band may take a few times the decoded image (a single
    // strip of 64-bit samples takes four), or a fixed floor for small images with large tiles.
    const uint64_t pixels = w * static_cast<uint64_t>(info_.height);  // < 2^62
    // Above 2^56 pixels the product could overflow, so no limit is set. Example: 1000x1000 8-bit
    // grey gives 8 * 1,000,000 = 8,000,000 bytes, under the floor, so the budget is 64 MiB.
    const uint64_t budget = pixels >= (uint64_t{1} << 56)
                                ? UINT64_MAX
                                : std::max(kScratchFloor, 8 * pixels * TypePixelSize(outRow->direct));
    // Checked by division and subtraction so nothing overflows: the first test proves
    // rowBytes*bandHeight fits the budget before the second subtracts it.
    if (rowBytes > budget / bandHeight || static_cast<uint64_t>(chunkSize) > budget - rowBytes * bandHeight) {
      return E_NOTIMPL;
    }
    HRESULT hr = band_.Allocate(rowBytes, bandHeight);
    if (Failed(hr)) return hr;
    hr = chunk_.Allocate(static_cast<uint64_t>(chunkSize));
    if (Failed(hr)) return hr;
    hr = outLine_.Allocate(w, TypePixelSize(outRow->direct));
    if (Failed(hr)) return hr;

    // The last band may be shorter than bandHeight; `rows` is what is left of the image.
    for (uint32_t y0 = 0; y0 < static_cast<uint32_t>(info_.height); y0 += bandHeight) {
      const uint32_t rows = std::min<uint32_t>(bandHeight, static_cast<uint32_t>(info_.height) - y0);
      // Planar data stores each plane as its own strips or tiles, so the band is complete only
      // after every plane has been placed.
      for (uint32_t plane = 0; plane < planes; ++plane) {
        if (!tiled) {
          const uint32_t strip = TIFFComputeStrip(t, y0, static_cast<uint16_t>(plane));
          const tmsize_t got = TIFFReadEncodedStrip(t, strip, chunk_.Data(), chunkSize);
          // The last strip may hold only the remaining rows, so the decoded size is checked
          // against `rows`, not bandHeight.
          if (got < 0 || static_cast<uint64_t>(got) < planeRowBytes * rows) return E_IMG_FILE_BAD_IMAGE;
          PlaceRows(chunk_.Data(), planeRowBytes, 0, planeRowBytes, rows, plane, planes, sampleBytes, rowBytes);
        } else {
          // Bytes of one row of a decoded tile, e.g. 16 pixels of three 8-bit samples take 48.
          const uint64_t tileRowBytes =
              planes > 1 ? uint64_t{tileWidth} * sampleBytes : (uint64_t{tileWidth} * spp_ * bps_ + 7) / 8;
          // Edge tiles are decoded at full width; only their first `cols` columns land in the
          // band, e.g. width 100 with 64-wide tiles gives cols = 36 for the tile at x0 = 64.
          for (uint32_t x0 = 0; x0 < w; x0 += tileWidth) {
            const uint32_t tile = TIFFComputeTile(t, x0, y0, 0, static_cast<uint16_t>(plane));
            const tmsize_t got = TIFFReadEncodedTile(t, tile, chunk_.Data(), chunkSize);
            if (got < 0 || static_cast<uint64_t>(got) < tileRowBytes * rows) return E_IMG_FILE_BAD_IMAGE;
            const uint64_t cols = std::min<uint64_t>(tileWidth, w - x0);
            // Byte position of the tile's first column in a band row; packed rows round down, and
            // PlaceBits handles any start inside a byte.
            const uint64_t offset = planes > 1 ? uint64_t{x0} * sampleBytes : (uint64_t{x0} * spp_ * bps_) / 8;
            const uint64_t bytes = planes > 1 ? cols * sampleBytes : (cols * spp_ * bps_ + 7) / 8;
            // Packed pixels of a tile whose width is no multiple of a byte start or end inside
            // a byte of the row: those go bit by bit.
            const uint64_t firstBit = uint64_t{x0} * spp_ * bps_, bits = cols * spp_ * bps_;
            // A tile starting mid-byte, or ending mid-byte before the last tile, would overwrite
            // its neighbour's bits with a whole-byte copy. Example: 12-pixel tiles of 1-bit grey,
            // the second starts at bit 12.
            if (planes == 1 && (firstBit % 8 != 0 || (bits % 8 != 0 && x0 + cols < w))) {
              PlaceBits(chunk_.Data(), tileRowBytes, firstBit, bits, rows, rowBytes);
              continue;
            }
            PlaceRows(chunk_.Data(), tileRowBytes, offset, bytes, rows, plane, planes, sampleBytes, rowBytes);
          }
        }
      }
      // Each assembled row is converted into outLine_ and sent; a sink failure ends the read with
      // its result.
      for (uint32_t r = 0; r < rows; ++r) {
        uint8_t* native = band_.Data() + r * rowBytes;
        ConvertRow(native, outLine_.Data());
        hr = sink.PutRow(static_cast<int32_t>(y0 + r), outLine_.Data());
        if (Failed(hr)) return hr;
      }
    }
    return S_OK;
  }

  // Copies `rows` rows of `bits` packed bits (most significant first) of a tile into the band,
  // starting at bit `firstBit` of each row.
  void PlaceBits(const uint8_t* src, uint64_t srcStride, uint64_t firstBit, uint64_t bits, uint32_t rows,
                 uint64_t rowBytes) {
    // Source bit i of a tile row lands at band bit firstBit+i, most significant first: bit 12 is
    // byte 1 with mask 0x08.
    for (uint32_t r = 0; r < rows; ++r) {
      const uint8_t* s = src + r * srcStride;
      uint8_t* d = band_.Data() + r * rowBytes;
      for (uint64_t i = 0; i < bits; ++i) {
        const uint64_t to = firstBit + i;
        const uint8_t mask = static_cast<uint8_t>(0x80u >> (to & 7));
        // Setting or clearing single bits keeps the other bits of a shared byte, which belong to
        // the neighbouring tile.
        if ((s[i >> 3] >> (7 - (i & 7))) & 1) {
          d[to >> 3] = static_cast<uint8_t>(d[to >> 3] | mask);
        } else {
          d[to >> 3] = static_cast<uint8_t>(d[to >> 3] & ~mask);
        }
      }
    }
  }

  // Copies `rows` rows of one strip or tile into the band: contiguous data byte for byte at
  // `offset`, planar data sample by sample into its place among the interleaved samples.
  void PlaceRows(const uint8_t* src, uint64_t srcStride, uint64_t offset, uint64_t bytes, uint32_t rows, uint32_t plane,
                 uint32_t planes, uint32_t sampleBytes, uint64_t rowBytes) {
    for (uint32_t r = 0; r < rows; ++r) {
      const uint8_t* s = src + r * srcStride;
      uint8_t* d = band_.Data() + r * rowBytes;
      // Contiguous data is copied whole at `offset`; planar data goes sample by sample.
      if (planes == 1) {
        memcpy(d + offset, s, bytes);
      } else {
        // Each sample of this plane goes to its slot: with three 16-bit planes a pixel takes 6
        // bytes and plane 1 goes at byte 2 of it. In planar data offset is x0*sampleBytes, so
        // `first` is the first column.
        const uint64_t pixelBytes = uint64_t{sampleBytes} * planes;
        const uint64_t first = offset / sampleBytes, count = bytes / sampleBytes;
        for (uint64_t i = 0; i < count; ++i) {
          memcpy(d + (first + i) * pixelBytes + plane * sampleBytes, s + i * sampleBytes, sampleBytes);
        }
      }
    }
  }

  // Turns one row of stored samples into the output layout.
  void ConvertRow(const uint8_t* in, uint8_t* out) const {
    const int32_t w = info_.width;
    switch (mode_) {
      // Sample x starts at bit x*bps, most significant first; the shift brings it to the low bits.
      // Example bps 2, x 3: bit 6, shift 8-2-6 = 0, and value 2 scales to 2*255/3 = 170.
      case Mode::ExpandGrey: {
        const uint32_t max = (1u << bps_) - 1;
        for (int32_t x = 0; x < w; ++x) {
          const uint32_t bit = static_cast<uint32_t>(x) * bps_;
          uint32_t v = (in[bit >> 3] >> (8 - bps_ - (bit & 7))) & max;
          if (invert_) v = max - v;
          out[x] = static_cast<uint8_t>(v * 255 / max);
        }
        return;
      }
      case Mode::Palette: {
        const uint32_t max = (1u << bps_) - 1;
        for (int32_t x = 0; x < w; ++x) {
          const uint32_t bit = static_cast<uint32_t>(x) * bps_;
          // An index below 2^bps always falls inside palette_, which has 2^bps entries.
          const uint32_t v = bps_ == 8 ? in[x] : (in[bit >> 3] >> (8 - bps_ - (bit & 7))) & max;
          memcpy(out + 3 * x, &palette_[3 * v], 3);
        }
        return;
      }
      case Mode::Cmyk: {
        // Converts without a profile: each colour is (255-ink)*(255-K)/255, rounded, written blue
        // first from yellow. C=0, M=0, Y=255, K=0 gives blue 0, green 255, red 255.
        for (int32_t x = 0; x < w; ++x) {
          const uint8_t* p = in + static_cast<size_t>(x) * spp_;
          const unsigned k = 255u - p[3];
          out[3 * x + 0] = static_cast<uint8_t>(((255u - p[2]) * k + 127) / 255);
          out[3 * x + 1] = static_cast<uint8_t>(((255u - p[1]) * k + 127) / 255);
          out[3 * x + 2] = static_cast<uint8_t>(((255u - p[0]) * k + 127) / 255);
        }
        return;
      }
      default:
        break;
    }
    // Stored pixels may carry extra samples that are skipped: 16-bit RGBA with five samples has
    // inPixel 10 and outPixel 8. Doubles shrink to 4-byte floats.
    const uint32_t eb = bps_ == 64 ? 4 : bps_ / 8;  // element bytes out
    const uint32_t outPixel = padFloatAlpha_ ? 16 : outSamples_ * eb;
    const uint32_t inPixel = spp_ * (bps_ / 8);
    for (int32_t x = 0; x < w; ++x) {
      const uint8_t* p = in + static_cast<size_t>(x) * inPixel;
      uint8_t* q = out + static_cast<size_t>(x) * outPixel;
      if (bps_ == 64) {
        for (uint32_t s = 0; s < outSamples_; ++s) {
          double d;
          memcpy(&d, p + 8 * s, 8);
          const float f = static_cast<float>(d);
          memcpy(q + 4 * s, &f, 4);
        }
      } else {
        memcpy(q, p, outSamples_ * eb);
      }
      // Only 8-bit RGBA sets this, turning red-first samples into the blue-first layout.
      if (swapToBgr_) std::swap(q[0], q[2]);
      if (padFloatAlpha_) {
        const float one = 1.0f;
        memcpy(q + 12, &one, 4);
      }
    }
    // Only grey min-is-white keeps invert_ set here, so eb is 1 for 8-bit or 2 for 16-bit samples,
    // one per pixel.
    if (invert_) {
      if (eb == 1) {
        for (int32_t x = 0; x < w; ++x) out[x] = static_cast<uint8_t>(255 - out[x]);
      } else {
        uint16_t* o = reinterpret_cast<uint16_t*>(out);
        for (int32_t x = 0; x < w; ++x) o[x] = static_cast<uint16_t>(65535 - o[x]);
      }
    }
  }

  // Renders through libtiff's RGBA reader 16 rows at a time into chunk_ as packed 32-bit words,
  // then unpacks each pixel to blue, green, red, alpha. Begin is asked to stop at the first error.
  HRESULT ReadRgba(RowSink& sink) {
    TIFF* t = tif_.get();
    char message[1024] = {};
    TIFFRGBAImage img;
    if (!TIFFRGBAImageBegin(&img, t, 1, message)) return E_NOTIMPL;
    // Ends the renderer on every return after Begin has succeeded.
    struct EndImage {
      TIFFRGBAImage* img;
      ~EndImage() { TIFFRGBAImageEnd(img); }
    } end{&img};
    // Top-left orientation puts raster row r at image row y0+r, matching the order rows reach the
    // sink.
    img.req_orientation = ORIENTATION_TOPLEFT;
    constexpr uint32_t kStrip = 16;
    const uint64_t w = static_cast<uint64_t>(info_.width);
    HRESULT hr = chunk_.Allocate(w, kStrip, 4);
    if (Failed(hr)) return hr;
    hr = outLine_.Allocate(w, 4);
    if (Failed(hr)) return hr;
    const uint32_t h = static_cast<uint32_t>(info_.height);
    for (uint32_t y0 = 0; y0 < h; y0 += kStrip) {
      const uint32_t rows = std::min(kStrip, h - y0);
      // row_offset picks the rows of the image that TIFFRGBAImageGet renders next.
      img.row_offset = static_cast<int>(y0);
      img.col_offset = 0;
      uint32_t* raster = reinterpret_cast<uint32_t*>(chunk_.Data());
      if (!TIFFRGBAImageGet(&img, raster, static_cast<uint32_t>(w), rows)) return E_IMG_FILE_BAD_IMAGE;
      for (uint32_t r = 0; r < rows; ++r) {
        const uint32_t* p = raster + r * w;
        uint8_t* q = outLine_.Data();
        for (uint64_t x = 0; x < w; ++x, q += 4) {
          q[0] = static_cast<uint8_t>(TIFFGetB(p[x]));
          q[1] = static_cast<uint8_t>(TIFFGetG(p[x]));
          q[2] = static_cast<uint8_t>(TIFFGetR(p[x]));
          q[3] = static_cast<uint8_t>(TIFFGetA(p[x]));
        }
        hr = sink.PutRow(static_cast<int32_t>(y0 + r), outLine_.Data());
        if (Failed(hr)) return hr;
      }
    }
    return S_OK;
  }

  std::unique_ptr<TIFF, TiffCloser> tif_;
  // Start at libtiff's defaults and are overwritten by Open.
  uint16_t bps_ = 1, spp_ = 1, format_ = SAMPLEFORMAT_UINT, planar_ = PLANARCONFIG_CONTIG;
  uint16_t photometric_ = PHOTOMETRIC_MINISBLACK;
  Mode mode_ = Mode::Samples;
  PixelFormatId out_ = PF_None;
  uint32_t outSamples_ = 1;
  // Set by Open and read by ConvertRow to invert min-is-white grey, swap red and blue, or pad
  // float alpha.
  bool invert_ = false, swapToBgr_ = false, padFloatAlpha_ = false;
  std::vector<uint8_t> palette_;
  // Reused per read: band_ holds a band of stored rows, chunk_ one decoded strip, tile or RGBA
  // raster, outLine_ one output row.
  ScratchBuffer band_, chunk_, outLine_;
};

// ---------------------------------------------------------------------------------------------
class TiffEncoder final : public ImageEncoder {
 public:
  // Layouts in the list are written as they are; 16-bit plain grey maps to 16-bit grey; everything
  // else gives PF_None.
  PixelFormatId Substitute(PixelFormatId requested) const override {
    switch (requested) {
      case PF_8bppGray:
      case PF_16bppGray:
      case PF_32bppGrayFloat:
      case PF_16bppGrayHalf:
      case PF_24bppBGR:
      case PF_32bppBGRA:
      case PF_32bppPBGRA:
      case PF_48bppRGB:
      case PF_64bppRGBA:
      case PF_64bppPRGBA:
      case PF_128bppRGBAFloat:
      case PF_128bppPRGBAFloat:
      case PF_128bppRGBFloat:
      case PF_48bppRGBHalf:
      case PF_64bppRGBAHalf:
        return requested;
      case PF_16bppGrayPlain:
        return PF_16bppGray;
      default:
        return PF_None;
    }
  }

  // Writes one contiguous, strip-organised, top-left image. Only layouts Substitute keeps
  // unchanged are accepted, so PF_16bppGrayPlain is refused here and must be turned into
  // PF_16bppGray first.
  HRESULT Write(FILE* file, int32_t width, int32_t height, PixelFormatId layout, const EncodeOptions& options,
                RowSource& rows) override {
    if (Substitute(layout) != layout) return E_NOTIMPL;
    uint16_t compression = COMPRESSION_LZW, predictor = PREDICTOR_NONE;
    // Codes 0 and 4 both give LZW; 7 gives LZW with the horizontal predictor.
    switch (options.tiffCompression) {
      case 0:
      case 4:
        compression = COMPRESSION_LZW;
        break;
      case 1:
        compression = COMPRESSION_NONE;
        break;
      case 5:
        compression = COMPRESSION_PACKBITS;
        break;
      case 6:
        compression = COMPRESSION_ADOBE_DEFLATE;
        break;
      case 7:
        compression = COMPRESSION_LZW;
        predictor = PREDICTOR_HORIZONTAL;
        break;
      default:
        return E_NOTIMPL;  // CCITT codes are for bilevel images, which are not written
    }
    uint16_t spp = 1, bps = 8, fmt = SAMPLEFORMAT_UINT, photometric = PHOTOMETRIC_MINISBLACK;
    uint16_t extra = 0;
    bool swap = false;
    // Stays 0 except for PF_128bppRGBFloat, where 16 bytes come in and three 4-byte floats go out,
    // dropping the fourth.
    size_t inPixel = 0;  // bytes per pixel of the rows handed in
    switch (layout) {
      case PF_8bppGray:
        break;
      case PF_16bppGray:
        bps = 16;
        break;
      case PF_32bppGrayFloat:
        bps = 32;
        fmt = SAMPLEFORMAT_IEEEFP;
        break;
      case PF_16bppGrayHalf:
        bps = 16;
        fmt = SAMPLEFORMAT_IEEEFP;
        break;
      case PF_24bppBGR:
        spp = 3;
        // 8-bit blue-first layouts are swapped to red first while copying each row.
        swap = true;
        break;
      case PF_32bppBGRA:
        spp = 4;
        swap = true;
        extra = EXTRASAMPLE_UNASSALPHA;
        break;
      case PF_32bppPBGRA:
        spp = 4;
        swap = true;
        extra = EXTRASAMPLE_ASSOCALPHA;
        break;
      case PF_48bppRGB:
        spp = 3;
        bps = 16;
        break;
      case PF_64bppRGBA:
        spp = 4;
        bps = 16;
        extra = EXTRASAMPLE_UNASSALPHA;
        break;
      case PF_64bppPRGBA:
        spp = 4;
        bps = 16;
        extra = EXTRASAMPLE_ASSOCALPHA;
        break;
      case PF_128bppRGBAFloat:
        spp = 4;
        bps = 32;
        fmt = SAMPLEFORMAT_IEEEFP;
        extra = EXTRASAMPLE_UNASSALPHA;
        break;
      case PF_128bppPRGBAFloat:
        spp = 4;
        bps = 32;
        fmt = SAMPLEFORMAT_IEEEFP;
        extra = EXTRASAMPLE_ASSOCALPHA;
        break;
      case PF_128bppRGBFloat:
        spp = 3;
        bps = 32;
        fmt = SAMPLEFORMAT_IEEEFP;
        inPixel = 16;
        break;
      case PF_48bppRGBHalf:
        spp = 3;
        bps = 16;
        fmt = SAMPLEFORMAT_IEEEFP;
        break;
      case PF_64bppRGBAHalf:
        spp = 4;
        bps = 16;
        fmt = SAMPLEFORMAT_IEEEFP;
        extra = EXTRASAMPLE_UNASSALPHA;
        break;
      default:
        return E_NOTIMPL;
    }
    if (spp >= 3) photometric = PHOTOMETRIC_RGB;
    // Bytes per written pixel, e.g. 4 samples of 16 bits take 8.
    const size_t outPixel = static_cast<size_t>(spp) * bps / 8;
    if (inPixel == 0) inPixel = outPixel;

    // Held in tif_, so any early return closes the TIFF through TiffCloser.
    tif_.reset(OpenTiff(file, "w"));
    if (!tif_) return E_IMG_FILE_WRITE;
    TIFF* t = tif_.get();
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bps);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, fmt);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    if (predictor != PREDICTOR_NONE) TIFFSetField(t, TIFFTAG_PREDICTOR, predictor);
    if (extra) TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
    // TIFFDefaultStripSize with 0 lets libtiff choose the rows per strip.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
    // Resolution is written only when both values are positive.
    if (options.dpiX > 0 && options.dpiY > 0) {
      TIFFSetField(t, TIFFTAG_XRESOLUTION, options.dpiX);
      TIFFSetField(t, TIFFTAG_YRESOLUTION, options.dpiY);
      TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    }
    if (!options.icc.empty()) {
      TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(options.icc.size()), options.icc.data());
    }
    HRESULT hr = line_.Allocate(static_cast<uint64_t>(width), outPixel);
    if (Failed(hr)) return hr;
    for (int32_t y = 0; y < height; ++y) {
      const uint8_t* row = rows.Row(y);
      if (!row) return E_FAIL;
      uint8_t* q = line_.Data();
      // Rows already in the written layout are copied whole; others are copied pixel by pixel,
      // trimming or swapping.
      if (inPixel == outPixel && !swap) {
        memcpy(q, row, static_cast<size_t>(width) * outPixel);
      } else {
        for (int32_t x = 0; x < width; ++x) {
          memcpy(q + x * outPixel, row + x * inPixel, outPixel);
          if (swap) std::swap(q[x * outPixel], q[x * outPixel + 2]);
        }
      }
      // Rows are written in ascending order, which scanline writing with strips needs.
      if (TIFFWriteScanline(t, q, static_cast<uint32_t>(y), 0) < 0) return E_IMG_FILE_WRITE;
    }
    // The directory is written and the handle closed before fflush, so everything libtiff wrote is
    // in the FILE before it is flushed.
    if (!TIFFWriteDirectory(t)) return E_IMG_FILE_WRITE;
    tif_.reset();
    if (fflush(file) != 0) return E_IMG_FILE_WRITE;
    return S_OK;
  }

 private:
  std::unique_ptr<TIFF, TiffCloser> tif_;
  ScratchBuffer line_;
};

}  // namespace

std::unique_ptr<ImageDecoder> MakeTiffDecoder() { return std::make_unique<TiffDecoder>(); }
std::unique_ptr<ImageEncoder> MakeTiffEncoder() { return std::make_unique<TiffEncoder>(); }

}  // namespace kx
