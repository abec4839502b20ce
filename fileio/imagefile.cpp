/*
 * Routes image loads and saves to codecs or to the native tiled format. Loading picks a decoder
 * from the file's first bytes and sends .kxi names to KxiLoad. Each decoded row passes through
 * ImageRowSink, which may swap channels and converts it into the prepared destination. Metadata is
 * gathered separately and attached only after every row has arrived. Saving picks an encoder from
 * the lower-cased extension, builds EncodeOptions from the image's properties, and lets the
 * encoder pull converted rows from ImageRowSource, possibly from several threads. The result is
 * written to an AtomicFile that is committed only when everything succeeded.
 */
#include "fileio/imagefile.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/convert.h"
#include "core/metadata.h"
#include "core/registry.h"
#include "fileio/codec.h"
#include "fileio/fileutil.h"
#include "fileio/kxi_format.h"
#include "fileio/metadataio.h"
#include "fileio/pixelformats.h"

namespace kx {
namespace {

// Returns null for containers with no decoder here (JpegXr, Native, None); LoadImage turns that
// into E_IMG_FILE_UNKNOWN_FORMAT, after it has already answered JpegXr with E_NOTIMPL.
std::unique_ptr<ImageDecoder> DecoderFor(Container c) {
  switch (c) {
    case Container::Png:
      return MakePngDecoder();
    case Container::Jpeg:
      return MakeJpegDecoder();
    case Container::Tiff:
      return MakeTiffDecoder();
    case Container::Gif:
      return MakeGifDecoder();
    case Container::Bmp:
      return MakeBmpDecoder();
    default:
      return nullptr;
  }
}

// A null result makes SaveImage return E_NOTIMPL before any file is created.
std::unique_ptr<ImageEncoder> EncoderFor(Container c) {
  switch (c) {
    case Container::Png:
      return MakePngEncoder();
    case Container::Jpeg:
      return MakeJpegEncoder();
    case Container::Tiff:
      return MakeTiffEncoder();
    case Container::Gif:
      return MakeGifEncoder();
    case Container::Bmp:
      return MakeBmpEncoder();
    default:
      return nullptr;
  }
}

// The container a file name asks for when writing.
Container ContainerOfExtension(const std::wstring& lowerExt) {
  // Only exact lower-case strings match, so callers must pass the extension through LowerAscii
  // first; ".JPG" matches only after lowering.
  if (lowerExt == L".jpg" || lowerExt == L".jpeg") return Container::Jpeg;
  if (lowerExt == L".gif") return Container::Gif;
  if (lowerExt == L".tif" || lowerExt == L".tiff") return Container::Tiff;
  if (lowerExt == L".png") return Container::Png;
  if (lowerExt == L".bmp") return Container::Bmp;
  if (lowerExt == L".hdp" || lowerExt == L".wdp" || lowerExt == L".jxr") return Container::JpegXr;
  if (lowerExt == L".kxi") return Container::Native;
  return Container::None;
}

// Exchanges the first and third element of each pixel of a row.
void SwapFirstThird(uint8_t* row, int32_t width, ImgType type) {
  // Bytes are moved one element at a time, so wider elements stay intact: with 2-byte elements and
  // 6-byte pixels, bytes 0-1 are exchanged with bytes 4-5 of each pixel.
  const uint32_t eb = ElemSize(TypeElem(type));
  const uint32_t px = TypePixelSize(type);
  uint8_t tmp[8];
  for (int32_t x = 0; x < width; ++x) {
    uint8_t* p = row + static_cast<size_t>(x) * px;
    memcpy(tmp, p, eb);
    memcpy(p, p + 2 * eb, eb);
    memcpy(p + 2 * eb, tmp, eb);
  }
}

// Converts each decoded row into the destination image.
class ImageRowSink final : public RowSink {
 public:
  ImageRowSink(CImg& dst, const PixelFormatRow& row) : dst_(dst), row_(row) {}

  // Rejects rows outside the destination, swaps channels in the decoder's own buffer when needed,
  // converts width*bands elements, and counts the row (a 100-pixel 3-band row is 300 elements);
  // LoadImage compares the count with the height.
  HRESULT PutRow(int32_t y, uint8_t* row) override {
    if (y < 0 || y >= dst_.Height()) return E_IMG_FILE_BAD_IMAGE;
    if (row_.rgbOrder) SwapFirstThird(row, dst_.Width(), row_.direct);
    const size_t elements = static_cast<size_t>(dst_.Width()) * TypeBands(row_.direct);
    KX_RETURN_IF_FAILED(ConvertSpan(dst_.RowPtr(y), dst_.Type(), row, row_.direct, elements));
    ++rows_;
    return S_OK;
  }
  int64_t Rows() const { return rows_; }

 private:
  // Both members are references, so the sink must not outlive LoadImage's destination or the
  // pixel-format row it was given.
  CImg& dst_;
  const PixelFormatRow& row_;
  int64_t rows_ = 0;
};

// Converts image rows into the encoder's layout on demand.
class ImageRowSource final : public RowSource {
 public:
  ImageRowSource(const CImg& img, const PixelFormatRow& row) : img_(img), row_(row) {}
  HRESULT Init() { return S_OK; }
  // Each thread converts into a line of its own, kept for its next row (and image).
  const uint8_t* Row(int32_t y) override {
    // Row can only report failure by returning null, so the reason is recorded first and SaveImage
    // reads it through Error().
    if (y < 0 || y >= img_.Height()) {
      Fail(E_INVALIDARG);
      return nullptr;
    }
    // The buffer belongs to the calling thread and only grows, so it is reused across rows and
    // images. The returned pointer stays valid until the same thread's next call.
    thread_local std::vector<uint8_t> line;
    // Conversion counts elements of the image's bands, while the buffer is sized in bytes of the
    // encoder's layout.
    const size_t elements = static_cast<size_t>(img_.Width()) * img_.Bands();
    try {
      const size_t bytes = static_cast<size_t>(img_.Width()) * TypePixelSize(row_.direct);
      if (line.size() < bytes) line.resize(bytes);
    } catch (const std::bad_alloc&) {
      Fail(E_OUTOFMEMORY);
      return nullptr;
    }
    const HRESULT hr = ConvertSpan(line.data(), row_.direct, img_.RowPtr(y), img_.Type(), elements);
    if (Failed(hr)) {
      Fail(hr);
      return nullptr;
    }
    // The swap is done after converting because it applies to the encoder's layout, not the
    // image's.
    if (row_.rgbOrder) SwapFirstThird(line.data(), img_.Width(), row_.direct);
    return line.data();
  }
  // The encoder may request rows from several threads; that is why each thread has its own line
  // and the error is atomic.
  bool ConcurrentRows() const override { return true; }
  HRESULT Error() const { return hr_.load(); }

 private:
  void Fail(HRESULT hr) {
    HRESULT ok = S_OK;
    hr_.compare_exchange_strong(ok, hr);  // the first failure is the one reported
  }

  const CImg& img_;
  const PixelFormatRow& row_;
  std::atomic<HRESULT> hr_{S_OK};
};

// The length includes the terminating NUL that c_str guarantees, so "abc" is stored as 4 bytes.
HRESULT AddText(ImgMetadata& meta, const wchar_t* name, const std::string& text) {
  return meta.SetValue(0, name, MetaText, text.c_str(), text.size() + 1);
}

// False when there is no metadata set, no such group-0 property, or MetaNumber cannot read a
// number from it.
bool FindNumber(const ImgMetadata* meta, uint32_t id, double* out) {
  if (!meta) return false;
  const std::optional<ImgMetadata::Value> v = meta->Find(0, id);
  return v && MetaNumber(*v, out);
}

bool FindNumber(const ImgMetadata* meta, const wchar_t* name, double* out) {
  if (!meta) return false;
  const std::optional<ImgMetadata::Value> v = meta->Find(0, name);
  return v && MetaNumber(*v, out);
}

// Encoder options, resolution and profile from the image's properties.
EncodeOptions OptionsFrom(const ImgMetadata* meta) {
  // Options not found in the metadata keep EncodeOptions' defaults.
  EncodeOptions o;
  double v = 0;
  if (FindNumber(meta, kPropImageQuality, &v)) o.quality = static_cast<float>(v);
  if (FindNumber(meta, kPropInterlaceOption, &v)) o.interlace = v != 0;
  if (FindNumber(meta, kPropTiffCompressionMethod, &v)) o.tiffCompression = static_cast<int>(v);
  double x = 0, y = 0, unit = 0;
  FindNumber(meta, kPropXResolution, &x);
  FindNumber(meta, kPropYResolution, &y);
  // Unit 3 is centimetre, so dots per centimetre are turned into dots per inch: 118.11 × 2.54 ≈
  // 300.
  if (FindNumber(meta, kPropResolutionUnit, &unit) && unit == 3) {
    x *= 2.54;
    y *= 2.54;
  }
  // If one axis is missing it takes the other's value, so x=300, y=0 becomes 300×300; if both are
  // missing, the dpi options are left unset.
  if (x == 0) x = y;
  if (y == 0) y = x;
  if (x > 0 && y > 0) {
    o.dpiX = x;
    o.dpiY = y;
  }
  if (meta) {
    const std::optional<ImgMetadata::Value> icc = meta->Find(0, kPropIccProfile);
    // The profile is copied only when it has both bytes and a non-zero length.
    if (icc && icc->byteLength > 0 && icc->bytes) {
      const uint8_t* b = static_cast<const uint8_t*>(icc->bytes);
      o.icc.assign(b, b + icc->byteLength);
    }
  }
  return o;
}

// A loaded image is listed under its file's name (without the directory) for an outside viewer.
void NameInRegistry(const CImg& img, const std::wstring& fileName) {
  if (RegistryInitialized()) RegistrySetName(&img, WideToUtf8(fileName).c_str());
}

}  // namespace

// UINT64_MAX means there is no pixel limit.
HRESULT LoadImage(const std::wstring& path, CImg& img) { return LoadImage(path, img, UINT64_MAX); }

HRESULT LoadImage(const std::wstring& path, CImg& img, uint64_t maxPixels) {
  std::wstring name, ext;
  if (!SplitPath(path, &name, &ext)) return E_FAIL;
  // Native files are chosen by name; every other format is chosen by its content.
  if (LowerAscii(ext) == L".kxi") {
    KX_RETURN_IF_FAILED(KxiLoad(path, img, nullptr, maxPixels));
    NameInRegistry(img, name + ext);
    return S_OK;
  }

  UniqueFile file;
  KX_RETURN_IF_FAILED(OpenForRead(path, file));
  // A file may be shorter than 16 bytes, so only the bytes actually read are passed to the
  // sniffer. Rewinding lets the decoder start from offset 0.
  uint8_t head[16] = {};
  const size_t got = fread(head, 1, sizeof(head), file.get());
  if (fseeko(file.get(), 0, SEEK_SET) != 0) return E_FAIL;
  const Container container = SniffContainer(head, got);
  if (container == Container::JpegXr) return E_NOTIMPL;
  std::unique_ptr<ImageDecoder> decoder = DecoderFor(container);
  if (!decoder) return E_IMG_FILE_UNKNOWN_FORMAT;
  KX_RETURN_IF_FAILED(decoder->Open(file.get()));
  const FrameInfo& info = decoder->Info();
  // Each dimension widened to 64 bits cannot overflow the product. The check comes before
  // PrepareOutput, so a refused image allocates no pixels.
  if (static_cast<uint64_t>(info.width) * static_cast<uint64_t>(info.height) > maxPixels) return E_IMG_TOO_LARGE;
  const PixelFormatRow* frameRow = FindPixelFormat(info.layout);
  if (!frameRow) return E_NOTIMPL;
  const ImgType readAs = ReadAsType(*frameRow, info.paletteHasAlpha);
  // If the file's layout has no direct image type, the row for the read-as type is used, and the
  // decoder is asked to deliver that row's layout instead.
  const PixelFormatRow* outRow = frameRow->direct != kTypeUndefined ? frameRow : ConverterRowFor(readAs);
  if (!outRow) return E_NOTIMPL;

  const std::string utf8 = WideToUtf8(path);
  ImgMetadata meta;
  // Metadata is read from the path by a separate reader, independent of the open decoder.
  KX_RETURN_IF_FAILED(ReadFileMetadata(utf8, container, meta));
  if (!info.icc.empty()) {
    KX_RETURN_IF_FAILED(meta.SetValue(0, kPropIccProfile, MetaBytes, info.icc.data(), info.icc.size()));
  }
  // Only complete 64-entry tables are stored: 64 16-bit values, 128 bytes.
  if (info.luminanceTable.size() == 64) {
    KX_RETURN_IF_FAILED(meta.SetValue(0, kPropLuminanceTable, MetaUInt16, info.luminanceTable.data(), 128));
  }
  if (info.chrominanceTable.size() == 64) {
    KX_RETURN_IF_FAILED(meta.SetValue(0, kPropChrominanceTable, MetaUInt16, info.chrominanceTable.data(), 128));
  }
  KX_RETURN_IF_FAILED(AddText(meta, kPropFilename, utf8));

  KX_RETURN_IF_FAILED(PrepareOutput(img, info.width, info.height, readAs));
  // The destination may have a fixed type that differs from readAs, so convertibility is checked
  // after preparing it.
  if (!IsConvertible(outRow->direct, img.Type())) return E_IMG_BAD_OUTPUT;
  ImageRowSink sink(img, *outRow);
  // The decoder gets the requested layout id; the JPEG decoder refuses anything other than its own
  // layout, with CMYK files delivered as 24bppBGR.
  KX_RETURN_IF_FAILED(decoder->ReadRows(outRow->id, sink));
  // Every row must have arrived; anything less would leave pixels unset.
  if (sink.Rows() != img.Height()) return E_IMG_FILE_BAD_IMAGE;
  // Metadata and the registry name are attached only after all rows have arrived.
  KX_RETURN_IF_FAILED(img.SetMetadata(&meta));
  NameInRegistry(img, name + ext);
  return S_OK;
}

HRESULT SaveImage(const std::wstring& path, const CImg& img) {
  std::wstring name, ext;
  if (!SplitPath(path, &name, &ext)) return E_FAIL;
  const Container container = ContainerOfExtension(LowerAscii(ext));
  // The native format stores any pixel type and needs no encoder or metadata options.
  if (container == Container::Native) return KxiSave(path, img);
  std::unique_ptr<ImageEncoder> encoder = EncoderFor(container);
  if (!encoder) return E_NOTIMPL;  // no extension, an unknown one, JPEG XR, native files
  if (img.IsEmpty()) return E_IMG_EMPTY;
  const PixelFormatRow* imageRow = RowForImageType(img.Type());
  if (!imageRow) return E_NOTIMPL;
  // The encoder maps the image's layout onto one it can write; for example, the JPEG encoder maps
  // 3- or 4-band types to 24bppBGR and 1-band types to 8bppGray.
  const PixelFormatRow* frameRow = FindPixelFormat(encoder->Substitute(imageRow->id));
  if (!frameRow || frameRow->direct == kTypeUndefined) return E_NOTIMPL;
  if (!IsConvertible(img.Type(), frameRow->direct)) return E_NOTIMPL;

  const ImgMetadata* meta = img.Metadata();
  EncodeOptions options = OptionsFrom(meta);
  // EXIF is built only for JPEG; TIFF metadata is written after the pixels, as the path below
  // shows.
  if (container == Container::Jpeg && meta) {
    KX_RETURN_IF_FAILED(BuildJpegExif(*meta, options.exifApp1));
  }
  ImageRowSource source(img, *frameRow);
  KX_RETURN_IF_FAILED(source.Init());

  // Written under a temporary name and renamed once whole: a failed save leaves nothing under
  // `path`, and a link there is replaced rather than written through.
  AtomicFile file;
  KX_RETURN_IF_FAILED(file.Create(path));
  HRESULT hr = encoder->Write(file.get(), img.Width(), img.Height(), frameRow->id, options, source);
  // A failing row source makes the encoder fail generically, so the source's first recorded error
  // replaces that result.
  if (Failed(source.Error())) hr = source.Error();
  encoder.reset();  // releases the codec's hold on the file before it is closed
  if (Succeeded(hr)) hr = file.Close();
  // TIFF metadata is added by path to the closed temporary file, before the rename makes it
  // visible.
  if (Succeeded(hr) && container == Container::Tiff && meta) hr = WriteTiffMetadata(file.TempPath(), *meta);
  if (Succeeded(hr)) hr = file.Commit();
  if (Failed(hr)) file.Discard();
  return hr;
}

}  // namespace kx
