// BMP, read and written here (no library needed): uncompressed 1, 4, 8 (palette), 16 (5-5-5,
// 5-6-5 or bit fields), 24 and 32 bits per pixel, bottom-up or top-down; OS/2 core headers and
// Windows headers of 40, 52, 56, 108 and 124 bytes. Run-length compressed files give E_NOTIMPL.
// Written: 8-bit grey with a grey palette, 24-bit BGR, 32-bit BGRA with a version-4 header
// that names the alpha mask.
#include <cmath>
#include <cstring>

#include "fileio/codec.h"
#include "fileio/imagefile.h"

namespace kx {
namespace {

// Little-endian reads, the byte order of every BMP field; p must have 2 (Le16) or 4 (Le32)
// readable bytes.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
// Little-endian writes of the low 16 or 32 bits of v into the header being built.
void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Extracts the field of `mask` from v, scaled to 8 bits.
struct MaskField {
  uint32_t mask = 0;
  int shift = 0;
  uint32_t max = 0;
  // The field's position is the mask's lowest set bit, and max is the mask shifted down to it:
  // 0x07E0 gives shift 5, max 0x3F.
  void Set(uint32_t m) {
    mask = m;
    shift = 0;
    max = 0;
    // A zero mask has no set bit, so without this return the loop below would not end; it also
    // leaves max 0, and Get then returns its default.
    if (!m) return;
    while (!((m >> shift) & 1)) ++shift;
    max = m >> shift;
  }
  // Rescales the field from 0..max to 0..255 with rounding: max 31, f 16 gives (4080 + 15) / 31 =
  // 132. The 64-bit product keeps a full 32-bit field times 255 from overflowing.
  uint8_t Get(uint32_t v, uint8_t none) const {
    if (!mask) return none;
    const uint64_t f = (v & mask) >> shift;
    return static_cast<uint8_t>((f * 255 + max / 2) / max);
  }
};

// ---------------------------------------------------------------------------------------------
class BmpDecoder final : public ImageDecoder {
 public:
  HRESULT Open(FILE* file) override {
    file_ = file;
    uint8_t fh[14];
    if (fread(fh, 1, 14, file) != 14 || fh[0] != 'B' || fh[1] != 'M') return E_IMG_FILE_BAD_HEADER;
    // Offset of the pixel data from the start of the file; ReadRows seeks there.
    dataOffset_ = Le32(fh + 10);
    // Zero-filled, so fields past the end of a shorter header read as 0.
    uint8_t hdr[124] = {};
    if (fread(hdr, 1, 4, file) != 4) return E_IMG_FILE_BAD_HEADER;
    const uint32_t size = Le32(hdr);
    if (size != 12 && size != 40 && size != 52 && size != 56 && size != 64 && size != 108 && size != 124) {
      return E_IMG_FILE_BAD_HEADER;
    }
    // The size test above bounds size - 4 to at most 120, which fits in hdr.
    if (fread(hdr + 4, 1, size - 4, file) != size - 4) return E_IMG_FILE_BAD_HEADER;
    int64_t width = 0, height = 0;
    uint32_t compression = 0, colours = 0;
    if (size == 12) {
      width = Le16(hdr + 4);
      // Read as signed, so a negative (top-down) height keeps its sign.
      height = static_cast<int16_t>(Le16(hdr + 6));
      bpp_ = Le16(hdr + 10);
    } else {
      width = static_cast<int32_t>(Le32(hdr + 4));
      height = static_cast<int32_t>(Le32(hdr + 8));
      bpp_ = Le16(hdr + 14);
      compression = Le32(hdr + 16);
      colours = Le32(hdr + 32);
    }
    // INT32_MIN is refused because its negation does not fit the int32_t that info_.height holds.
    if (width <= 0 || height == 0 || height == INT32_MIN) return E_IMG_FILE_BAD_HEADER;
    topDown_ = height < 0;
    info_.width = static_cast<int32_t>(width);
    info_.height = static_cast<int32_t>(topDown_ ? -height : height);

    enum : uint32_t { kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3, kAlphaBitfields = 6 };
    if (compression == kRle8 || compression == kRle4) return E_NOTIMPL;
    if (compression != kRgb && compression != kBitfields && compression != kAlphaBitfields) {
      return E_NOTIMPL;
    }
    const bool fields = compression == kBitfields || compression == kAlphaBitfields;
    if (fields && bpp_ != 16 && bpp_ != 32) return E_IMG_FILE_BAD_HEADER;
    uint32_t masks[4] = {0, 0, 0, 0};
    if (fields) {
      // Headers of 52 bytes or more carry the red, green and blue masks at offset 40; 56 or more
      // also carry the alpha mask.
      if (size >= 52) {
        for (int i = 0; i < 3; ++i) masks[i] = Le32(hdr + 40 + 4 * i);
        if (size >= 56) masks[3] = Le32(hdr + 52);
      } else {
        // The masks follow a 40-byte header.
        uint8_t m[16] = {};
        // Alpha bit fields add a fourth mask: 16 bytes instead of 12.
        const size_t n = compression == kAlphaBitfields ? 16 : 12;
        if (fread(m, 1, n, file) != n) return E_IMG_FILE_BAD_HEADER;
        for (size_t i = 0; i < n / 4; ++i) masks[i] = Le32(m + 4 * i);
      }
    } else if (size >= 56 && bpp_ == 32) {
      masks[3] = 0;  // BI_RGB: the fourth byte is unused whatever the header says
    }

    switch (bpp_) {
      case 1:
      case 4:
      case 8: {
        // A colour count of 0, or one above 2^bpp, means the full palette: 8 bpp with 0 gives 256
        // entries.
        const uint32_t max = 1u << bpp_;
        if (colours == 0 || colours > max) colours = max;
        // OS/2 palette entries are 3 bytes, Windows ones 4; only the first three bytes of each are
        // kept.
        const size_t entry = size == 12 ? 3 : 4;
        uint8_t pal[256 * 4];
        if (fread(pal, 1, entry * colours, file) != entry * colours) return E_IMG_FILE_BAD_HEADER;
        // Cleared so pixel indices beyond `colours` decode as black.
        memset(palette_, 0, sizeof(palette_));
        for (uint32_t i = 0; i < colours; ++i) memcpy(palette_ + 3 * i, pal + entry * i, 3);
        info_.layout = bpp_ == 1 ? PF_1bppIndexed : bpp_ == 4 ? PF_4bppIndexed : PF_8bppIndexed;
        // Indexed pixels are expanded through the palette, so ReadRows serves them only as 24-bit
        // BGR.
        out_ = PF_24bppBGR;
        break;
      }
      case 16:
        if (!fields) {
          // Without bit fields, 16-bit pixels are 5-5-5 with red in the highest bits.
          masks[0] = 0x7C00;
          masks[1] = 0x03E0;
          masks[2] = 0x001F;
        }
        // A 6-bit green mask is reported as 5-6-5 and anything else as 5-5-5; decoding itself
        // follows the masks.
        info_.layout = masks[1] == 0x07E0 ? PF_16bppBGR565 : PF_16bppBGR555;
        out_ = PF_24bppBGR;
        break;
      case 24:
        info_.layout = out_ = PF_24bppBGR;
        break;
      case 32:
        if (!fields) {
          masks[0] = 0x00FF0000;
          masks[1] = 0x0000FF00;
          masks[2] = 0x000000FF;
        }
        // Alpha is reported only when an alpha mask is set; for BI_RGB it was cleared above.
        info_.layout = out_ = masks[3] ? PF_32bppBGRA : PF_32bppBGR;
        break;
      default:
        return E_IMG_FILE_BAD_HEADER;
    }
    for (int i = 0; i < 4; ++i) fields_[i].Set(masks[i]);
    if (bpp_ == 16 || bpp_ == 32) {
      // 16- and 32-bit pixels are decoded through the masks, so a missing colour mask makes the
      // header unusable.
      if (!masks[0] || !masks[1] || !masks[2]) return E_IMG_FILE_BAD_HEADER;
    }
    return S_OK;
  }

  // Serves only the layout Open chose. Each stored row is read into raw_, converted into line_ and
  // handed to the sink, in file order.
  HRESULT ReadRows(PixelFormatId out, RowSink& sink) override {
    if (out != out_) return E_NOTIMPL;
    const uint64_t w = static_cast<uint64_t>(info_.width);
    // Stored rows are padded to whole 32-bit words: width 10 at 24 bpp is 240 bits, giving (240 +
    // 31) / 32 = 8 words, or 32 bytes.
    const uint64_t stride = ((w * bpp_ + 31) / 32) * 4;
    HRESULT hr = raw_.Allocate(stride);
    if (Failed(hr)) return hr;
    const PixelFormatRow* row = FindPixelFormat(out_);
    hr = line_.Allocate(w, TypePixelSize(row->direct));
    if (Failed(hr)) return hr;
    // Seeks to the offset from the file header, since the pixel data need not follow the palette
    // or masks directly.
    if (fseeko(file_, static_cast<off_t>(dataOffset_), SEEK_SET) != 0) return E_IMG_FILE_BAD_IMAGE;
    for (int32_t i = 0; i < info_.height; ++i) {
      if (fread(raw_.Data(), 1, stride, file_) != stride) return E_IMG_FILE_BAD_IMAGE;
      const uint8_t* p = raw_.Data();
      uint8_t* q = line_.Data();
      switch (bpp_) {
        case 1:
        case 4:
        case 8: {
          const uint32_t mask = (1u << bpp_) - 1;
          for (uint64_t x = 0; x < w; ++x) {
            const uint64_t bit = x * bpp_;
            // Pixels are packed from the most significant bit: at 4 bpp, x = 3 is bit 12, in byte
            // 1 with shift 8 - 4 - 4 = 0, the low nibble.
            const uint32_t v = (p[bit >> 3] >> (8 - bpp_ - (bit & 7))) & mask;
            memcpy(q + 3 * x, palette_ + 3 * v, 3);
          }
          break;
        }
        case 16:
          for (uint64_t x = 0; x < w; ++x) {
            const uint32_t v = Le16(p + 2 * x);
            // Output is stored blue, green, red, so the blue field (fields_[2]) goes first.
            q[3 * x + 0] = fields_[2].Get(v, 0);
            q[3 * x + 1] = fields_[1].Get(v, 0);
            q[3 * x + 2] = fields_[0].Get(v, 0);
          }
          break;
        case 24:
          memcpy(q, p, w * 3);
          break;
        // Only 32 bpp reaches here, since Open refuses every other depth.
        default:
          for (uint64_t x = 0; x < w; ++x) {
            const uint32_t v = Le32(p + 4 * x);
            q[4 * x + 0] = fields_[2].Get(v, 0);
            q[4 * x + 1] = fields_[1].Get(v, 0);
            q[4 * x + 2] = fields_[0].Get(v, 0);
            // Without an alpha mask, pixels come out opaque.
            q[4 * x + 3] = fields_[3].Get(v, 255);
          }
          break;
      }
      // Bottom-up files store the image's last row first, so file row i is image row height - 1 -
      // i.
      hr = sink.PutRow(topDown_ ? i : info_.height - 1 - i, line_.Data());
      if (Failed(hr)) return hr;
    }
    return S_OK;
  }

 private:
  FILE* file_ = nullptr;
  uint32_t dataOffset_ = 0;
  uint32_t bpp_ = 0;
  bool topDown_ = false;
  PixelFormatId out_ = PF_None;
  uint8_t palette_[256 * 3] = {};
  MaskField fields_[4];
  ScratchBuffer raw_, line_;
};

// ---------------------------------------------------------------------------------------------
class BmpEncoder final : public ImageEncoder {
 public:
  // Maps by band count: one band to grey, three to BGR, four to BGRA; other counts, and layouts
  // without a direct type, get PF_None.
  PixelFormatId Substitute(PixelFormatId requested) const override {
    const PixelFormatRow* row = FindPixelFormat(requested);
    if (!row || row->direct == kTypeUndefined) return PF_None;
    switch (TypeBands(row->direct)) {
      case 1:
        return PF_8bppGray;
      case 3:
        return PF_24bppBGR;
      case 4:
        return PF_32bppBGRA;
      default:
        return PF_None;
    }
  }

  HRESULT Write(FILE* file, int32_t width, int32_t height, PixelFormatId layout, const EncodeOptions& options,
                RowSource& rows) override {
    uint32_t bpp = 0;
    switch (layout) {
      case PF_8bppGray:
        bpp = 8;
        break;
      case PF_24bppBGR:
        bpp = 24;
        break;
      case PF_32bppBGRA:
        bpp = 32;
        break;
      default:
        return E_NOTIMPL;
    }
    const uint64_t stride = ((static_cast<uint64_t>(width) * bpp + 31) / 32) * 4;
    // 32-bit files take the 108-byte header so the alpha mask can be stated; the others use the
    // 40-byte one.
    const uint32_t headerSize = bpp == 32 ? 108 : 40;
    const uint32_t paletteSize = bpp == 8 ? 256 * 4 : 0;
    const uint64_t offset = 14 + headerSize + paletteSize;
    const uint64_t fileSize = offset + stride * static_cast<uint64_t>(height);
    // The file and image sizes are 32-bit header fields, so larger files are refused.
    if (fileSize > 0xFFFFFFFFu) return E_INVALIDARG;
    // Sized for the largest case (file header, 108-byte header and 1024-byte palette) and
    // zero-filled, so unset fields are written as 0.
    uint8_t head[14 + 108 + 1024] = {};
    head[0] = 'B';
    head[1] = 'M';
    Put32(head + 2, static_cast<uint32_t>(fileSize));
    Put32(head + 10, static_cast<uint32_t>(offset));
    uint8_t* h = head + 14;
    Put32(h, headerSize);
    Put32(h + 4, static_cast<uint32_t>(width));
    Put32(h + 8, static_cast<uint32_t>(height));  // bottom-up
    Put16(h + 12, 1);
    Put16(h + 14, bpp);
    // Compression 3 (bit fields) for 32-bit, whose masks follow, and 0 (uncompressed) otherwise.
    Put32(h + 16, bpp == 32 ? 3 : 0);
    Put32(h + 20, static_cast<uint32_t>(stride * static_cast<uint64_t>(height)));
    if (options.dpiX > 0 && options.dpiY > 0) {
      // Dots per inch to pixels per metre: 300 / 0.0254 = 11811.02, rounded to 11811.
      Put32(h + 24, static_cast<uint32_t>(std::lround(options.dpiX / 0.0254)));
      Put32(h + 28, static_cast<uint32_t>(std::lround(options.dpiY / 0.0254)));
    }
    if (bpp == 8) {
      Put32(h + 32, 256);
      for (int i = 0; i < 256; ++i) {
        uint8_t* e = head + 14 + headerSize + 4 * i;
        // Entry i holds i in blue, green and red, so each stored byte is its own grey level.
        e[0] = e[1] = e[2] = static_cast<uint8_t>(i);
      }
    }
    if (bpp == 32) {
      Put32(h + 40, 0x00FF0000);
      Put32(h + 44, 0x0000FF00);
      Put32(h + 48, 0x000000FF);
      Put32(h + 52, 0xFF000000);
      memcpy(h + 56, "BGRs", 4);  // LCS_sRGB
    }
    if (fwrite(head, 1, offset, file) != offset) return E_IMG_FILE_WRITE;
    HRESULT hr = line_.Allocate(stride);
    if (Failed(hr)) return hr;
    // Cleared once; each row overwrites only its first `bytes`, so the padding up to stride is
    // written as zeros.
    memset(line_.Data(), 0, stride);
    const size_t bytes = static_cast<size_t>(width) * (bpp / 8);
    // Rows are written last first, matching the positive (bottom-up) height in the header.
    for (int32_t y = height - 1; y >= 0; --y) {
      const uint8_t* row = rows.Row(y);
      if (!row) return E_FAIL;
      memcpy(line_.Data(), row, bytes);
      if (fwrite(line_.Data(), 1, stride, file) != stride) return E_IMG_FILE_WRITE;
    }
    // Flushing here makes write errors held in stdio's buffer show up as a result code.
    if (fflush(file) != 0) return E_IMG_FILE_WRITE;
    return S_OK;
  }

 private:
  ScratchBuffer line_;
};

}  // namespace

std::unique_ptr<ImageDecoder> MakeBmpDecoder() { return std::make_unique<BmpDecoder>(); }
std::unique_ptr<ImageEncoder> MakeBmpEncoder() { return std::make_unique<BmpEncoder>(); }

}  // namespace kx
