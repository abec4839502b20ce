// Metadata through files: tags read into ImgMetadata, written back where the path tables put
// them, the resolution rule, colour profiles and encoder options.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/image.h"
#include "core/metadata.h"
#include "fileio/imagefile.h"
#include "fileio/metadataio.h"
#include "tests/support/files.h"
#include "tests/support/image_files.h"

namespace kx {
namespace {

using test::DataPath;
using test::ScratchDir;
using test::W;

// Copies exactly byteLength bytes starting at v.bytes. A null pointer gives an empty vector, so a
// value without storage compares equal to any other empty value.
std::vector<uint8_t> Bytes(const ImgMetadata::Value& v) {
  const uint8_t* b = static_cast<const uint8_t*>(v.bytes);
  return b ? std::vector<uint8_t>(b, b + v.byteLength) : std::vector<uint8_t>();
}

std::string Text(const ImgMetadata& m, uint32_t id) {
  const std::optional<ImgMetadata::Value> v = m.Find(0, id);
  if (!v || v->type != MetaText || !v->bytes) return "<none>";
  return std::string(static_cast<const char*>(v->bytes));
}

TEST(ImageFileMetadata, PathTables) {
  struct Case {
    Container c;
    uint32_t id;
    const char* path;
  };
  // An empty path means the container does not write that id. Some ids place differently by
  // container: 274 has a path for TIFF and JPEG XR but none for JPEG. 50000 goes under /ifd for
  // TIFF but under /ifd/exif for JPEG XR. For JPEG, ids 0 and 30 land in the gps directory while
  // 31 lands in exif.
  const Case cases[] = {
      {Container::Jpeg, 0, "/app1/ifd/gps/{ushort=0}"},
      {Container::Jpeg, 30, "/app1/ifd/gps/{ushort=30}"},
      {Container::Jpeg, 31, "/app1/ifd/exif/{ushort=31}"},
      {Container::Jpeg, 271, "/app1/ifd/{ushort=271}"},
      {Container::Jpeg, 274, ""},
      {Container::Jpeg, 339, ""},
      {Container::Jpeg, 20624, ""},
      {Container::Jpeg, 33432, "/app1/ifd/{ushort=33432}"},
      {Container::Jpeg, 33434, "/app1/ifd/exif/{ushort=33434}"},
      {Container::Jpeg, 40095, "/app1/ifd/{ushort=40095}"},
      {Container::Jpeg, 34675, "/app1/ifd/exif/{ushort=34675}"},
      {Container::Tiff, 7, "/ifd/gps/{ushort=7}"},
      {Container::Tiff, 274, "/ifd/{ushort=274}"},
      {Container::Tiff, 339, "/ifd/{ushort=339}"},
      {Container::Tiff, 33434, "/ifd/exif/{ushort=33434}"},
      {Container::Tiff, 41996, "/ifd/exif/{ushort=41996}"},
      {Container::Tiff, 50000, "/ifd/{ushort=50000}"},
      {Container::Tiff, 20000, ""},
      {Container::JpegXr, 50000, "/ifd/exif/{ushort=50000}"},
      {Container::JpegXr, 274, "/ifd/{ushort=274}"},
      {Container::Png, 271, ""},
      {Container::Bmp, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(MetadataPath(c.c, c.id), c.path);
  }
  // Rows of the tables among the ids that are otherwise skipped (201..32767).
  int tiff = 0, jpeg = 0;
  // Counts the non-empty paths in 201..32767. Adding or dropping a table row in that range changes
  // 21 or 17 and fails here, even without a row of its own above.
  for (uint32_t id = 201; id < 32768; ++id) {
    tiff += !MetadataPath(Container::Tiff, id).empty();
    jpeg += !MetadataPath(Container::Jpeg, id).empty();
  }
  EXPECT_EQ(tiff, 21);
  EXPECT_EQ(jpeg, 17);
}

TEST(ImageFileMetadata, ExifOfTheSamples) {
  CRGBByteImg board, ela;
  ASSERT_EQ(LoadImage(W(DataPath("board.jpg")), board), S_OK);
  ASSERT_EQ(LoadImage(W(DataPath("ela_original.jpg")), ela), S_OK);
  const ImgMetadata& b = *board.Metadata();
  EXPECT_EQ(Text(b, 271), "OLYMPUS OPTICAL CO.,LTD");
  EXPECT_EQ(Text(b, 272), "C2000Z");
  EXPECT_EQ(Text(b, 305), "Adobe Photoshop 7.0");
  double v = 0;
  // MetaNumber converts a numeric value of any stored type to double and returns false when it
  // cannot.
  ASSERT_TRUE(MetaNumber(*b.Find(0, 282u), &v));
  EXPECT_EQ(v, 72.0);
  ASSERT_TRUE(MetaNumber(*b.Find(0, 296u), &v));
  EXPECT_EQ(v, 2.0);
  ASSERT_TRUE(MetaNumber(*b.Find(0, 274u), &v));
  EXPECT_EQ(v, 1.0);
  // Besides the tags, the load records the embedded ICC profile (3144 bytes here) and two 128-byte
  // tables under fixed property ids.
  ASSERT_TRUE(b.Find(0, kPropIccProfile).has_value());
  EXPECT_EQ(b.Find(0, kPropIccProfile)->byteLength, 3144u);
  EXPECT_EQ(b.Find(0, kPropLuminanceTable)->byteLength, 128u);
  EXPECT_EQ(b.Find(0, kPropChrominanceTable)->byteLength, 128u);
  // The directory pointers are structure, not properties.
  EXPECT_FALSE(b.Find(0, 34665u).has_value());
  EXPECT_EQ(Text(b, kMetaNoId), "<none>");
  // The filename property holds the narrow path given to LoadImage, before W converts it. That is
  // why it is compared with DataPath directly.
  const std::optional<ImgMetadata::Value> name = b.Find(0, kPropFilename);
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(std::string(static_cast<const char*>(name->bytes)), DataPath("board.jpg"));

  const ImgMetadata& e = *ela.Metadata();
  EXPECT_EQ(Text(e, 271), "motorola");
  EXPECT_EQ(Text(e, 1), "S");  // GPS latitude reference
  EXPECT_EQ(Text(e, 3), "W");
  const std::optional<ImgMetadata::Value> lat = e.Find(0, 2u);
  ASSERT_TRUE(lat.has_value());
  EXPECT_EQ(lat->type, MetaRational);
  EXPECT_EQ(lat->Count(), 3u);  // degrees, minutes, seconds
  // The thumbnail of IFD 1 under its mapped ids.
  ASSERT_TRUE(e.Find(0, kPropThumbnailOffset).has_value());
  EXPECT_EQ(Bytes(*e.Find(0, kPropThumbnailOffset))[0], 0xFF);
  ASSERT_TRUE(MetaNumber(*e.Find(0, kPropThumbnailCompression), &v));
  EXPECT_EQ(v, 6.0);
}

// Saves `src` as `ext`, reloads, and checks each property against the container's table.
void CheckRoundTrip(const CImg& src, Container container, const char* ext, const ScratchDir& dir,
                    const std::vector<uint32_t>& regenerated) {
  // Every call writes copy<ext> in the same scratch directory, so a later call overwrites the
  // earlier file.
  const std::string path = dir.Path(std::string("copy") + ext);
  ASSERT_EQ(SaveImage(W(path), src), S_OK);
  CRGBByteImg back;
  ASSERT_EQ(LoadImage(W(path), back), S_OK);
  ASSERT_NE(back.Metadata(), nullptr);
  const ImgMetadata& m = *back.Metadata();
  int kept = 0;
  // Properties with a name are skipped. Only numbered ids go through the path tables, so only
  // those can be checked against MetadataPath.
  for (const ImgMetadata::Property& p : *src.Metadata()) {
    if (p.name) continue;
    SCOPED_TRACE(::testing::Message() << ext << " id " << p.id);
    // Ids the writer produces itself carry values of the new file, so comparing them with the
    // source would fail for reasons unrelated to the tables.
    if (std::find(regenerated.begin(), regenerated.end(), p.id) != regenerated.end()) continue;
    const std::optional<ImgMetadata::Value> v = m.Find(0, p.id);
    // An id with no path for this container must be dropped on save. Reappearing after reload
    // counts as a failure.
    if (MetadataPath(container, p.id).empty()) {
      EXPECT_FALSE(v.has_value()) << "skipped id was written";
      continue;
    }
    // Ids with a path must come back with the same type and byte-for-byte value. Any conversion on
    // the way fails here.
    ASSERT_TRUE(v.has_value()) << "lost";
    EXPECT_EQ(v->type, p.value.type);
    EXPECT_EQ(Bytes(*v), Bytes(p.value));
    ++kept;
  }
  // Guards against a vacuous pass in which nearly every property was skipped or regenerated and
  // nothing was compared.
  EXPECT_GT(kept, 10);
}

// The first photos with XMP packets of a process, loaded side by side: the XMP toolkit's
// start-up once raced here (a crash now and then; ThreadSanitizer reports it every time).
TEST(ImageFileMetadata, PhotosWithXmpLoadOnSeveralThreadsAtOnce) {
  // A start barrier. Each thread decrements the counter, then spins until all four have arrived,
  // so the four LoadImage calls begin as close together as possible.
  std::atomic<int> waiting{4};
  // Slots start at E_FAIL, so a thread that never stored its result shows up as a failure.
  std::vector<HRESULT> results(4, E_FAIL);
  std::vector<std::string> makers(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 4; ++t) {
    // t is captured by value, and each thread writes only its own slot. The vectors therefore need
    // no lock; the joins order those writes before the checks below.
    threads.emplace_back([&, t] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) {
      }
      CRGBByteImg img;
      results[t] = LoadImage(W(DataPath("board.jpg")), img);
      if (Succeeded(results[t])) makers[t] = Text(*img.Metadata(), 271);
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t t = 0; t < 4; ++t) {
    EXPECT_EQ(results[t], S_OK);
    EXPECT_EQ(makers[t], "OLYMPUS OPTICAL CO.,LTD");
  }
}

TEST(ImageFileMetadata, ExifAndGpsSurviveJpegRoundTrips) {
  ScratchDir dir;
  for (const char* file : {"board.jpg", "ela_original.jpg"}) {
    SCOPED_TRACE(file);
    CRGBByteImg img;
    ASSERT_EQ(LoadImage(W(DataPath(file)), img), S_OK);
    // The quantisation tables describe the file written, not the one read.
    CheckRoundTrip(img, Container::Jpeg, ".jpg", dir, {kPropLuminanceTable, kPropChrominanceTable});
  }
  // Orientation is not in the JPEG table: lost through JPEG, kept through TIFF.
  CRGBByteImg board;
  ASSERT_EQ(LoadImage(W(DataPath("board.jpg")), board), S_OK);
  // The same loaded image is saved once per container, so any difference after reload comes from
  // the container's path table alone.
  ASSERT_EQ(SaveImage(W(dir.Path("o.jpg")), board), S_OK);
  ASSERT_EQ(SaveImage(W(dir.Path("o.tif")), board), S_OK);
  CRGBByteImg fromJpeg, fromTiff;
  ASSERT_EQ(LoadImage(W(dir.Path("o.jpg")), fromJpeg), S_OK);
  ASSERT_EQ(LoadImage(W(dir.Path("o.tif")), fromTiff), S_OK);
  EXPECT_FALSE(fromJpeg.Metadata()->Find(0, kPropOrientation).has_value());
  double v = 0;
  ASSERT_TRUE(fromTiff.Metadata()->Find(0, kPropOrientation).has_value());
  // Through TIFF the value survives as 1.
  ASSERT_TRUE(MetaNumber(*fromTiff.Metadata()->Find(0, kPropOrientation), &v));
  EXPECT_EQ(v, 1.0);
}

TEST(ImageFileMetadata, ExifAndGpsSurviveTiffRoundTrips) {
  ScratchDir dir;
  CRGBByteImg img;
  ASSERT_EQ(LoadImage(W(DataPath("ela_original.jpg")), img), S_OK);
  // The TIFF writer sets resolution, profile and layout tags itself; the JPEG tables and the
  // structure tags of the new file are its own.
  CheckRoundTrip(img, Container::Tiff, ".tif", dir,
                 {kPropXResolution, kPropYResolution, kPropResolutionUnit, kPropIccProfile, kPropLuminanceTable,
                  kPropChrominanceTable});
}

TEST(ImageFileMetadata, IccProfileTravelsToPngJpegAndTiff) {
  ScratchDir dir;
  CRGBByteImg board;
  ASSERT_EQ(LoadImage(W(DataPath("board.jpg")), board), S_OK);
  // The reference bytes come from the source file, so each container must carry all 3144 bytes
  // unchanged.
  const std::vector<uint8_t> icc = Bytes(*board.Metadata()->Find(0, kPropIccProfile));
  ASSERT_EQ(icc.size(), 3144u);
  for (const char* name : {"p.png", "p.jpg", "p.tif"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(SaveImage(W(dir.Path(name)), board), S_OK);
    CRGBByteImg back;
    ASSERT_EQ(LoadImage(W(dir.Path(name)), back), S_OK);
    const std::optional<ImgMetadata::Value> v = back.Metadata()->Find(0, kPropIccProfile);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(Bytes(*v), icc);
  }
}

// Reads the resolution libtiff sees in a TIFF file.
void TiffResolution(const std::string& path, float* x, float* y, uint16_t* unit) {
  // The outputs are zeroed after opening because TIFFGetField leaves its argument untouched when a
  // tag is absent. A file without resolution thus reads as x = 0. If the open fails, the ASSERT
  // returns from this helper only, and the caller continues with its own zeroed values.
  TIFF* t = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(t, nullptr);
  *x = *y = 0;
  *unit = 0;
  TIFFGetField(t, TIFFTAG_XRESOLUTION, x);
  TIFFGetField(t, TIFFTAG_YRESOLUTION, y);
  TIFFGetField(t, TIFFTAG_RESOLUTIONUNIT, unit);
  TIFFClose(t);
}

TEST(ImageFileMetadata, ResolutionRule) {
  ScratchDir dir;
  struct Case {
    uint32_t x[2], y[2];
    uint16_t unit;
    double dpiX, dpiY;  // 0: no resolution written
  };
  // Each row gives x and y as numerator/denominator, plus a unit (2 inch, 3 centimetre in TIFF
  // terms). A zero side takes the other side's value: 72/1 and 0/1 give 72 and 72; 0/1 and 300/2
  // give 150 and 150. Unit 3 is converted to inches: 72 × 2.54 = 182.88. When both sides are zero,
  // no resolution is written at all.
  const Case cases[] = {
      {{72, 1}, {0, 1}, 2, 72.0, 72.0},  {{72, 1}, {0, 1}, 3, 182.88, 182.88}, {{0, 1}, {300, 2}, 2, 150.0, 150.0},
      {{96, 1}, {48, 1}, 2, 96.0, 48.0}, {{0, 1}, {0, 1}, 2, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x[0] << "/" << c.x[1] << " " << c.y[0] << "/" << c.y[1] << " unit "
                                      << c.unit);
    CRGBByteImg img;
    ASSERT_EQ(img.Create(6, 4), S_OK);
    ASSERT_EQ(img.Clear(), S_OK);
    ImgMetadata meta;
    // 8 bytes hold one rational, two uint32 values.
    ASSERT_EQ(meta.SetValue(0, kPropXResolution, MetaRational, c.x, 8), S_OK);
    ASSERT_EQ(meta.SetValue(0, kPropYResolution, MetaRational, c.y, 8), S_OK);
    ASSERT_EQ(meta.SetValue(0, kPropResolutionUnit, MetaUInt16, &c.unit, 2), S_OK);
    ASSERT_EQ(img.SetMetadata(&meta), S_OK);

    const std::string tif = dir.Path("r.tif");
    ASSERT_EQ(SaveImage(W(tif), img), S_OK);
    float x = 0, y = 0;
    uint16_t unit = 0;
    TiffResolution(tif, &x, &y, &unit);
    if (c.dpiX == 0) {
      EXPECT_EQ(x, 0.0f);
    } else {
      EXPECT_FLOAT_EQ(x, static_cast<float>(c.dpiX));
      EXPECT_FLOAT_EQ(y, static_cast<float>(c.dpiY));
      // Whatever unit came in, the file stores inches.
      EXPECT_EQ(unit, RESUNIT_INCH);
    }

    // PNG stores pixels per metre.
    const std::string png = dir.Path("r.png");
    ASSERT_EQ(SaveImage(W(png), img), S_OK);
    png_image pi{};
    FILE* f = fopen(png.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    png_structp pr = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(pr);
    png_init_io(pr, f);
    png_read_info(pr, info);
    png_uint_32 px = 0, py = 0;
    int u = 0;
    // png_get_pHYs returns nonzero only when the pHYs chunk is present. Its absence must match the
    // rows with dpiX 0.
    const bool has = png_get_pHYs(pr, info, &px, &py, &u) != 0;
    png_destroy_read_struct(&pr, &info, nullptr);
    fclose(f);
    (void)pi;
    EXPECT_EQ(has, c.dpiX != 0);
    if (has) {
      // dpi / 0.0254 gives pixels per metre, rounded half away from zero. For example, 72 gives
      // 2834.6 → 2835, 182.88 gives 7200, 150 gives 5905.5 → 5906, 96 gives 3779.5 → 3780, and 48
      // gives 1889.8 → 1890.
      EXPECT_EQ(px, static_cast<png_uint_32>(std::lround(c.dpiX / 0.0254)));
      EXPECT_EQ(py, static_cast<png_uint_32>(std::lround(c.dpiY / 0.0254)));
    }
  }
}

TEST(ImageFileMetadata, EncoderOptionsTravelAsNamedProperties) {
  ScratchDir dir;
  CRGBByteImg photo;
  ASSERT_EQ(LoadImage(W(DataPath("pic1.png")), photo), S_OK);
  // JPEG quality: lower quality, smaller file.
  size_t sizes[2] = {0, 0};
  const float qualities[2] = {0.2f, 0.95f};
  for (int i = 0; i < 2; ++i) {
    ImgMetadata meta;
    // Quality is a 4-byte float in 0..1. Setting new metadata replaces the previous options, so
    // each save uses only its own quality.
    ASSERT_EQ(meta.SetValue(0, kPropImageQuality, MetaFloat, &qualities[i], 4), S_OK);
    ASSERT_EQ(photo.SetMetadata(&meta), S_OK);
    ASSERT_EQ(SaveImage(W(dir.Path("q.jpg")), photo), S_OK);
    sizes[i] = test::ReadBytes(dir.Path("q.jpg")).size();
  }
  // The 0.2 file must be under half the size of the 0.95 file, a margin wide enough not to depend
  // on the picture.
  EXPECT_LT(sizes[0] * 2, sizes[1]);

  // PNG interlacing: the IHDR flag, and the same pixels.
  const uint8_t on = 1;
  ImgMetadata meta;
  ASSERT_EQ(meta.SetValue(0, kPropInterlaceOption, MetaUInt8, &on, 1), S_OK);
  ASSERT_EQ(photo.SetMetadata(&meta), S_OK);
  ASSERT_EQ(SaveImage(W(dir.Path("i.png")), photo), S_OK);
  const std::vector<uint8_t> png = test::ReadBytes(dir.Path("i.png"));
  // Byte 28 is the interlace field of IHDR. It follows the 8-byte signature, the chunk length and
  // type (8 bytes), width and height (8 bytes), and the bit depth, colour type, compression and
  // filter bytes.
  ASSERT_GT(png.size(), 29u);
  EXPECT_EQ(png[28], 1);  // IHDR interlace method: Adam7
  CRGBByteImg back;
  ASSERT_EQ(LoadImage(W(dir.Path("i.png")), back), S_OK);
  // Interlacing changes only the order of the stored rows, so the reloaded rows must equal the
  // source, 3 bytes per pixel.
  for (int y = 0; y < photo.Height(); ++y) {
    ASSERT_EQ(memcmp(back.RowPtr(y), photo.RowPtr(y), static_cast<size_t>(photo.Width()) * 3), 0);
  }

  // TIFF compression.
  struct Case {
    uint8_t method;
    uint16_t compression;
  };
  // Methods 0 and 7 both yield LZW, 1 none, 5 PackBits and 6 Deflate. The written tag is read back
  // through libtiff rather than through this library.
  for (const Case& c : {Case{0, COMPRESSION_LZW}, Case{1, COMPRESSION_NONE}, Case{5, COMPRESSION_PACKBITS},
                        Case{6, COMPRESSION_ADOBE_DEFLATE}, Case{7, COMPRESSION_LZW}}) {
    SCOPED_TRACE(int{c.method});
    ImgMetadata m;
    ASSERT_EQ(m.SetValue(0, kPropTiffCompressionMethod, MetaUInt8, &c.method, 1), S_OK);
    ASSERT_EQ(photo.SetMetadata(&m), S_OK);
    ASSERT_EQ(SaveImage(W(dir.Path("c.tif")), photo), S_OK);
    TIFF* t = TIFFOpen(dir.Path("c.tif").c_str(), "r");
    ASSERT_NE(t, nullptr);
    uint16_t comp = 0;
    TIFFGetField(t, TIFFTAG_COMPRESSION, &comp);
    TIFFClose(t);
    EXPECT_EQ(comp, c.compression);
    CRGBByteImg tb;
    ASSERT_EQ(LoadImage(W(dir.Path("c.tif")), tb), S_OK);
    // Every method listed is lossless, so each file must reload to the exact source pixels.
    for (int y = 0; y < photo.Height(); ++y) {
      ASSERT_EQ(memcmp(tb.RowPtr(y), photo.RowPtr(y), static_cast<size_t>(photo.Width()) * 3), 0);
    }
  }
}

}  // namespace
}  // namespace kx
