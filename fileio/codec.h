// The codec layer under LoadImage / SaveImage: one decoder and one encoder per container,
// each over a well-kept codec library (libpng, libjpeg-turbo, libtiff, giflib) or, for BMP,
// a reader and writer of our own.
//
// A decoder reads frame 0's header (Open), says which pixel layout it stores
// (FrameInfo::layout, a row of WicFormatTable) and then hands over every row exactly once, in
// any order (interlaced files), in the requested layout: the frame's own layout when that has
// a direct type, otherwise the converter row of the read-as type (ConverterRowFor). Rows come
// in the layout's own element order; the caller exchanges red and blue for rows flagged
// rgbOrder.
//
// An encoder takes the layout it is asked for or the nearest one it can store (Substitute),
// then pulls rows in that layout from a RowSource, in any order and as often as it needs
// (Adam7 interlacing reads every row once per pass).
//
// Every codec reports failures as result codes: E_IMG_FILE_BAD_HEADER for an impossible
// header, E_IMG_FILE_BAD_IMAGE for corrupt or truncated data, E_NOTIMPL for a layout outside
// the table. Library error handlers never print and never let an error escape as a crash.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/result.h"
#include "fileio/pixelformats.h"

namespace kx {

struct FrameInfo {
  int32_t width = 0;
  int32_t height = 0;
  PixelFormatId layout = PF_None;
  bool paletteHasAlpha = false;  // indexed layouts: some palette entry is not opaque
  std::vector<uint8_t> icc;      // embedded colour profile, empty when none
  // JPEG quantisation tables (natural order, 64 entries each), empty for other containers.
  std::vector<uint16_t> luminanceTable;
  std::vector<uint16_t> chrominanceTable;
};

class RowSink {
 public:
  virtual ~RowSink() = default;
  // Receives row y. The bytes may be modified by the sink (they are the codec's scratch row).
  virtual HRESULT PutRow(int32_t y, uint8_t* row) = 0;
};

class ImageDecoder {
 public:
  virtual ~ImageDecoder() = default;
  // Reads the header of frame 0; `file` is positioned at the start of the file.
  virtual HRESULT Open(FILE* file) = 0;
  // Decodes every row of frame 0 in layout `out` (see above) and hands it to `sink`. The
  // first failing PutRow stops decoding and its code is returned.
  virtual HRESULT ReadRows(PixelFormatId out, RowSink& sink) = 0;
  const FrameInfo& Info() const { return info_; }

 protected:
  FrameInfo info_;
};

class RowSource {
 public:
  virtual ~RowSource() = default;
  // Row y in the encoder's layout; null on failure (the code is kept by the source). Valid until
  // the same thread asks for another row.
  virtual const uint8_t* Row(int32_t y) = 0;
  // Whether several threads may ask for rows at once.
  virtual bool ConcurrentRows() const { return false; }
};

struct EncodeOptions {
  float quality = 0.9f;           // JPEG, 0..1
  bool interlace = false;         // PNG Adam7
  int tiffCompression = 0;        // see kPropTiffCompressionMethod
  double dpiX = 0, dpiY = 0;      // 0: no resolution written
  std::vector<uint8_t> icc;       // written when non-empty (PNG, JPEG, TIFF)
  std::vector<uint8_t> exifApp1;  // JPEG: the TIFF-structured EXIF block, without "Exif\0\0"
};

class ImageEncoder {
 public:
  virtual ~ImageEncoder() = default;
  // The layout the container stores for a requested one (itself, or the nearest); PF_None
  // when it stores nothing close.
  virtual PixelFormatId Substitute(PixelFormatId requested) const = 0;
  // Writes the whole frame to `file`.
  virtual HRESULT Write(FILE* file, int32_t width, int32_t height, PixelFormatId layout, const EncodeOptions& options,
                        RowSource& rows) = 0;
};

enum class Container { None, Png, Jpeg, Tiff, Gif, Bmp, JpegXr, Native };

// Container of a file from its first bytes; None when no decoder recognises them.
Container SniffContainer(const uint8_t* head, size_t size);

std::unique_ptr<ImageDecoder> MakePngDecoder();
std::unique_ptr<ImageDecoder> MakeJpegDecoder();
std::unique_ptr<ImageDecoder> MakeTiffDecoder();
std::unique_ptr<ImageDecoder> MakeGifDecoder();
std::unique_ptr<ImageDecoder> MakeBmpDecoder();

std::unique_ptr<ImageEncoder> MakePngEncoder();
std::unique_ptr<ImageEncoder> MakeJpegEncoder();
std::unique_ptr<ImageEncoder> MakeTiffEncoder();
std::unique_ptr<ImageEncoder> MakeGifEncoder();
std::unique_ptr<ImageEncoder> MakeBmpEncoder();

// Uninitialised scratch bytes owned by RAII. Headers of corrupt files may claim any size, so
// requests are checked: above kMaxBytes (or when the size computation overflows) Allocate gives
// E_IMG_FILE_BAD_HEADER, a failed allocation E_OUTOFMEMORY.
class ScratchBuffer {
 public:
  static constexpr uint64_t kMaxBytes = uint64_t{1} << 32;
  // bytes = a * b * c, checked for overflow.
  HRESULT Allocate(uint64_t a, uint64_t b = 1, uint64_t c = 1);
  uint8_t* Data() const { return data_.get(); }
  size_t Size() const { return size_; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

}  // namespace kx
