// GIF through giflib: the first frame, as 8-bit indexed pixels. Writing stores grey images with
// a grey palette and colour images with a median-cut palette of 256 colours.
#include <gif_lib.h>

#include <cstring>

#include "fileio/codec.h"
#include "fileio/imagefile.h"

namespace kx {
namespace {

// Callback for giflib; UserData holds the FILE given to DGifOpen, and the count fread delivered is
// returned.
int ReadFromFile(GifFileType* gif, GifByteType* buf, int n) {
  return static_cast<int>(fread(buf, 1, static_cast<size_t>(n), static_cast<FILE*>(gif->UserData)));
}
int WriteToFile(GifFileType* gif, const GifByteType* buf, int n) {
  return static_cast<int>(fwrite(buf, 1, static_cast<size_t>(n), static_cast<FILE*>(gif->UserData)));
}

// Deleters so that every early return closes the giflib handle; the error code they receive is
// ignored.
struct GifReadCloser {
  void operator()(GifFileType* g) const {
    int err = 0;
    if (g) DGifCloseFile(g, &err);
  }
};
struct GifWriteCloser {
  void operator()(GifFileType* g) const {
    int err = 0;
    if (g) EGifCloseFile(g, &err);
  }
};
struct MapFree {
  void operator()(ColorMapObject* m) const {
    if (m) GifFreeMapObject(m);
  }
};

// ---------------------------------------------------------------------------------------------
class GifDecoder final : public ImageDecoder {
 public:
  // Reads records up to the first image descriptor, taking the transparent index from extensions
  // on the way, and fills info_ and the BGRA palette; ReadRows then decodes that frame.
  HRESULT Open(FILE* file) override {
    int err = 0;
    gif_.reset(DGifOpen(file, ReadFromFile, &err));
    if (!gif_) return err == D_GIF_ERR_NOT_ENOUGH_MEM ? E_OUTOFMEMORY : E_IMG_FILE_BAD_HEADER;
    GifFileType* g = gif_.get();
    for (;;) {
      GifRecordType type = UNDEFINED_RECORD_TYPE;
      if (DGifGetRecordType(g, &type) == GIF_ERROR) return E_IMG_FILE_BAD_HEADER;
      if (type == EXTENSION_RECORD_TYPE) {
        int code = 0;
        GifByteType* ext = nullptr;
        if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) return E_IMG_FILE_BAD_HEADER;
        // ext[0] is the block length; bit 0 of byte 1 marks a transparent colour whose index is
        // byte 4, and a later control block overrides an earlier one.
        if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
          transparent_ = (ext[1] & 1) ? ext[4] : -1;
        }
        // The remaining sub-blocks are read until ext comes back null, so the next record type is
        // read from the right place.
        while (ext) {
          if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) return E_IMG_FILE_BAD_HEADER;
        }
      } else if (type == IMAGE_DESC_RECORD_TYPE) {
        if (DGifGetImageDesc(g) == GIF_ERROR) return E_IMG_FILE_BAD_HEADER;
        break;
      } else if (type == TERMINATE_RECORD_TYPE) {
        return E_IMG_FILE_BAD_IMAGE;  // no frame at all
      }
    }
    const GifImageDesc& d = g->Image;
    if (d.Width <= 0 || d.Height <= 0) return E_IMG_FILE_BAD_HEADER;
    // A local colour table takes precedence over the global one.
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : g->SColorMap;
    if (!map || !map->Colors || map->ColorCount <= 0) return E_IMG_FILE_BAD_HEADER;
    // Indices beyond the colour table read as opaque black.
    memset(palette_, 0, sizeof(palette_));
    for (int i = 0; i < 256; ++i) palette_[4 * i + 3] = 255;
    // Entries are stored as B, G, R, A to match the output formats; colours past 256 are ignored.
    for (int i = 0; i < map->ColorCount && i < 256; ++i) {
      palette_[4 * i + 0] = map->Colors[i].Blue;
      palette_[4 * i + 1] = map->Colors[i].Green;
      palette_[4 * i + 2] = map->Colors[i].Red;
    }
    if (transparent_ >= 0) {
      // transparent_ came from one byte, so this entry lies inside the 1024-byte palette even
      // beyond the colour table.
      palette_[4 * transparent_ + 3] = 0;
      info_.paletteHasAlpha = true;
    }
    interlaced_ = d.Interlace;
    info_.width = d.Width;
    info_.height = d.Height;
    info_.layout = PF_8bppIndexed;
    return S_OK;
  }

  HRESULT ReadRows(PixelFormatId out, RowSink& sink) override {
    const bool alpha = info_.paletteHasAlpha;
    // Only the layout matching the palette is served: BGRA when an index is transparent, BGR
    // otherwise.
    if (out != (alpha ? PF_32bppBGRA : PF_24bppBGR)) return E_NOTIMPL;
    const uint64_t w = static_cast<uint64_t>(info_.width);
    HRESULT hr = indices_.Allocate(w);
    if (Failed(hr)) return hr;
    hr = line_.Allocate(w, alpha ? 4 : 3);
    if (Failed(hr)) return hr;
    // Interlaced rows come in four passes; with height 5 they arrive as 0, 4, 2, 1, 3, and each
    // goes to the sink under its true y.
    static const int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
    const int passes = interlaced_ ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      const int start = interlaced_ ? kStart[pass] : 0, step = interlaced_ ? kStep[pass] : 1;
      for (int32_t y = start; y < info_.height; y += step) {
        if (DGifGetLine(gif_.get(), indices_.Data(), info_.width) == GIF_ERROR) {
          return E_IMG_FILE_BAD_IMAGE;
        }
        uint8_t* q = line_.Data();
        const uint8_t* idx = indices_.Data();
        for (uint64_t x = 0; x < w; ++x) {
          // An index is at most 255, so every lookup stays within the 256-entry palette.
          const uint8_t* p = palette_ + 4 * idx[x];
          if (alpha) {
            memcpy(q + 4 * x, p, 4);
          } else {
            memcpy(q + 3 * x, p, 3);
          }
        }
        hr = sink.PutRow(y, line_.Data());
        if (Failed(hr)) return hr;
      }
    }
    return S_OK;
  }

 private:
  std::unique_ptr<GifFileType, GifReadCloser> gif_;
  int transparent_ = -1;
  bool interlaced_ = false;
  uint8_t palette_[256 * 4];
  ScratchBuffer indices_, line_;
};

// ---------------------------------------------------------------------------------------------
class GifEncoder final : public ImageEncoder {
 public:
  // Grey stays one band; three- or four-band images go to 24-bit BGR, dropping any alpha; other
  // band counts cannot be written.
  PixelFormatId Substitute(PixelFormatId requested) const override {
    const PixelFormatRow* row = FindPixelFormat(requested);
    if (!row || row->direct == kTypeUndefined) return PF_None;
    const uint32_t bands = TypeBands(row->direct);
    if (bands == 1) return PF_8bppGray;
    if (bands == 3 || bands == 4) return PF_24bppBGR;
    return PF_None;
  }

  HRESULT Write(FILE* file, int32_t width, int32_t height, PixelFormatId layout, const EncodeOptions&,
                RowSource& rows) override {
    if (layout != PF_8bppGray && layout != PF_24bppBGR) return E_NOTIMPL;
    // GIF stores width and height in 16 bits.
    if (width > 65535 || height > 65535) return E_INVALIDARG;
    const uint64_t w = static_cast<uint64_t>(width), h = static_cast<uint64_t>(height);
    // The whole image is held because the colour path needs every pixel before the palette exists.
    HRESULT hr = indices_.Allocate(w, h);
    if (Failed(hr)) return hr;
    std::unique_ptr<ColorMapObject, MapFree> map(GifMakeMapObject(256, nullptr));
    if (!map) return E_OUTOFMEMORY;
    if (layout == PF_8bppGray) {
      for (int i = 0; i < 256; ++i) {
        map->Colors[i].Red = map->Colors[i].Green = map->Colors[i].Blue = static_cast<GifByteType>(i);
      }
      for (uint64_t y = 0; y < h; ++y) {
        // Grey values serve directly as indices into the identity grey ramp built above.
        const uint8_t* row = rows.Row(static_cast<int32_t>(y));
        if (!row) return E_FAIL;
        memcpy(indices_.Data() + y * w, row, w);
      }
    } else {
      // The quantiser wants three separate planes of the whole image.
      hr = planes_.Allocate(w * h, 3);
      if (Failed(hr)) return hr;
      uint8_t* r = planes_.Data();
      uint8_t* g = r + w * h;
      uint8_t* b = g + w * h;
      for (uint64_t y = 0; y < h; ++y) {
        const uint8_t* row = rows.Row(static_cast<int32_t>(y));
        if (!row) return E_FAIL;
        for (uint64_t x = 0; x < w; ++x) {
          b[y * w + x] = row[3 * x + 0];
          g[y * w + x] = row[3 * x + 1];
          r[y * w + x] = row[3 * x + 2];
        }
      }
      // size asks the quantiser for up to 256 colours, written into map's entries.
      int size = 256;
      if (GifQuantizeBuffer(static_cast<unsigned>(w), static_cast<unsigned>(h), &size, r, g, b, indices_.Data(),
                            map->Colors) == GIF_ERROR) {
        return E_OUTOFMEMORY;
      }
    }
    int err = 0;
    std::unique_ptr<GifFileType, GifWriteCloser> gif(EGifOpen(file, WriteToFile, &err));
    if (!gif) return E_IMG_FILE_WRITE;
    GifFileType* gf = gif.get();
    // false selects the GIF87a header, enough since no extension blocks are written.
    EGifSetGifVersion(gf, false);
    // Colour resolution 8 and background index 0; the image covers the whole screen, with no local
    // colour table and no interlacing.
    if (EGifPutScreenDesc(gf, width, height, 8, 0, map.get()) == GIF_ERROR ||
        EGifPutImageDesc(gf, 0, 0, width, height, false, nullptr) == GIF_ERROR) {
      return E_IMG_FILE_WRITE;
    }
    for (uint64_t y = 0; y < h; ++y) {
      if (EGifPutLine(gf, indices_.Data() + y * w, width) == GIF_ERROR) return E_IMG_FILE_WRITE;
    }
    // Released before the explicit close so the deleter does not close it a second time and the
    // close's result can be checked.
    GifFileType* raw = gif.release();
    if (EGifCloseFile(raw, &err) == GIF_ERROR) return E_IMG_FILE_WRITE;
    // Data left in the FILE buffer is pushed out so a write failure is reported here.
    if (fflush(file) != 0) return E_IMG_FILE_WRITE;
    return S_OK;
  }

 private:
  ScratchBuffer indices_, planes_;
};

}  // namespace

std::unique_ptr<ImageDecoder> MakeGifDecoder() { return std::make_unique<GifDecoder>(); }
std::unique_ptr<ImageEncoder> MakeGifEncoder() { return std::make_unique<GifEncoder>(); }

}  // namespace kx
