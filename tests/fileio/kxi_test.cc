/*
 * Tests the KXI block-file image format end to end: a header block followed by tile blocks,
 * written by SaveImage or KxiSave and read back through LoadImage, KxiLoad or a KxiReader opened
 * on a BlockFileStorage. The fixture gives each test a fresh scratch directory and a storage whose
 * BlockSize is the page size the writer uses for file blocks, so offsets are computed from it. Two
 * helpers read and patch little-endian words, letting tests check header fields or corrupt them by
 * offset. Further tests cover storage argument checks, a link swapped in during save, direct
 * against buffered I/O, and registry naming in a child process.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/convert.h"
#include "core/registry.h"
#include "fileio/imagefile.h"
#include "fileio/kxi_format.h"
#include "fileio/kxi_storage.h"
#include "tests/support/files.h"
#include "tests/support/image_files.h"
#include "tests/support/images.h"

namespace kx {
namespace {

using test::DataPath;
using test::ReadBytes;
using test::ScratchDir;
using test::W;
using test::WriteBytes;

// The top byte is cast to uint32_t before the 24-bit shift so a byte of 0x80 or more is not
// shifted into the sign bit of the promoted int. Example: bytes 00 10 00 00 give 4096.
uint32_t Le32(const std::vector<uint8_t>& b, size_t off) {
  return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
}
// Low byte first, the mirror of Le32; the caller keeps off + 3 inside b, since operator[] does no
// bounds check.
void PutLe32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Every byte of every pixel from a small generator; any bit pattern is fine because the format
// stores bytes, not values.
void FillPattern(CImg& img, uint32_t seed) {
  // Mixing the seed and adding 1 keeps seed 0 from starting at state 0; each byte then takes bits
  // 16 to 23 of the next state, as the low bits of this kind of generator repeat with short
  // periods.
  uint32_t s = seed * 2654435761u + 1;
  // Only Width * PixelSize bytes per row are written, reached through RowPtr, so any stride
  // between rows is respected and bytes past the row are left as they are.
  const size_t rowBytes = static_cast<size_t>(img.Width()) * img.PixelSize();
  for (int32_t y = 0; y < img.Height(); ++y) {
    uint8_t* row = img.RowPtr(y);
    for (size_t i = 0; i < rowBytes; ++i) {
      s = s * 1103515245u + 12345u;
      row[i] = static_cast<uint8_t>(s >> 16);
    }
  }
}

// Each test gets its own scratch directory and storage, so files written by one test never reach
// another.
class KxiTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.Path(name); }
  // A small valid file: one 10 x 10 8-bit image in one tile, so a header block and a tile block.
  std::vector<uint8_t> SmallFile() {
    CImg img;
    EXPECT_EQ(img.Create(10, 10, kTypeLumaU8), S_OK);
    FillPattern(img, 7);
    // The file stays in the scratch directory as small.kxi; MalformedFilesGiveTheirCodes opens it
    // again by that name.
    EXPECT_EQ(SaveImage(W(Path("small.kxi")), img), S_OK);
    return ReadBytes(Path("small.kxi"));
  }
  // The writer's file block size equals this value, which is why tests assert sizes such as 2 *
  // Page().
  uint32_t Page() const { return storage_.BlockSize(); }

  ScratchDir dir_;
  BlockFileStorage storage_;
};

// The example layout: a 300 x 200 one-band image takes two tiles after a one-block header.
TEST_F(KxiTest, FileLayoutOfTwoTiles) {
  // With a different page size the tile block numbers and the 18-block total below would change.
  if (Page() != 4096) GTEST_SKIP() << "the block numbers below assume 4096-byte pages";
  CImg img;
  ASSERT_EQ(img.Create(300, 200, kTypeLumaU8), S_OK);
  FillPattern(img, 1);
  ASSERT_EQ(SaveImage(W(Path("two.kxi")), img), S_OK);
  const std::vector<uint8_t> b = ReadBytes(Path("two.kxi"));
  // 1 header block, then tile 1 at 256 * 200 = 51200 bytes, which is 12.5 pages rounded to 13
  // blocks, then tile 2 at 64 * 200 = 12800 bytes, rounded to 4 blocks: 1 + 13 + 4 = 18.
  ASSERT_EQ(b.size(), 18u * 4096u);
  // Magic, then the block size at offset 4 and the image count at offset 8.
  EXPECT_EQ(std::memcmp(b.data(), "KXI\0", 4), 0);
  EXPECT_EQ(Le32(b, 4), 4096u);
  EXPECT_EQ(Le32(b, 8), 1u);
  // Eleven descriptor words from offset 12; the type, width, height, level count and tile size at
  // offsets 12, 16, 20, 44, 48 and 52 are the ones the malformed cases edit.
  const uint32_t words[11] = {0x10000, 300, 200, 300, 200, 0, 0, 0, 1, 256, 256};
  for (int k = 0; k < 11; ++k) EXPECT_EQ(Le32(b, 12 + 4 * k), words[k]) << "word " << k;
  // Everything past the descriptor in the header block must be zero.
  for (size_t i = 12 + 44; i < 4096; ++i) ASSERT_EQ(b[i], 0) << "header padding at " << i;
  for (int32_t y = 0; y < 200; ++y) {
    // First tile: 256 columns, pitch 256, from block 1.
    ASSERT_EQ(std::memcmp(&b[4096 + y * 256], img.RowPtr(y), 256), 0) << "row " << y;
    // Second tile: 44 columns, pitch 64, from block 14.
    ASSERT_EQ(std::memcmp(&b[14 * 4096 + y * 64], img.RowPtr(y) + 256, 44), 0) << "row " << y;
  }

  KxiReader reader;
  ASSERT_EQ(reader.Open(&storage_, W(Path("two.kxi"))), S_OK);
  // Arguments are image index then level, as the E_INVALIDARG checks below show.
  const std::vector<KxiTile>& tiles = reader.Tiles(0, 0);
  ASSERT_EQ(tiles.size(), 2u);
  EXPECT_EQ(tiles[0].firstBlock, 1u);
  EXPECT_EQ(tiles[0].blockCount, 13u);
  EXPECT_EQ(tiles[1].firstBlock, 14u);
  EXPECT_EQ(tiles[1].blockCount, 4u);
  EXPECT_EQ(tiles[1].pitch, 64u);
  // A rectangle across both tiles.
  CImg part;
  // Columns 250 to 299 cross the tile boundary at 256, so the read has to join pieces of both
  // tiles.
  ASSERT_EQ(reader.ReadRect(0, 0, {250, 190, 300, 200}, part), S_OK);
  CImg expected;
  const ImgRect r{250, 190, 300, 200};
  ASSERT_EQ(img.CopyTo(expected, &r), S_OK);
  EXPECT_TRUE(test::SameBytes(part, expected));
  // Right edge 301 is one past the width of 300.
  EXPECT_EQ(reader.ReadRect(0, 0, {250, 190, 301, 200}, part), E_INVALIDARG);
  // There is only level 0 here.
  EXPECT_EQ(reader.ReadRect(0, 1, {0, 0, 1, 1}, part), E_INVALIDARG);
  // And only image 0.
  EXPECT_EQ(reader.ReadRect(1, 0, {0, 0, 1, 1}, part), E_INVALIDARG);
}

// Widths and heights just over multiples of 256 (257, 513, 300) and single rows or columns
// exercise partial edge tiles for each element type and band count.
TEST_F(KxiTest, RoundTripsKeepTypeSizeAndBytes) {
  const struct {
    ImgType type;
    int32_t width, height;
  } cases[] = {
      {kTypeRGBU8, 300, 200},
      {kTypeLumaF32, 257, 3},
      {MakeImgType(ElemU16, 1), 1, 300},
      {MakeImgType(ElemU16, 3, PixRGB), 513, 17},
      {kTypeRGBAU8, 256, 256},
      {MakeImgType(ElemF64, 5), 70, 260},
      {MakeImgType(ElemS32, 2), 33, 1},
      {MakeImgType(ElemF16, 1, PixLuma), 600, 5},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The type is printed in hex so a mismatch shows its packed fields.
    SCOPED_TRACE(::testing::Message() << std::hex << c.type << std::dec << " " << c.width << "x" << c.height);
    CImg img;
    ASSERT_EQ(img.Create(c.width, c.height, c.type), S_OK);
    FillPattern(img, static_cast<uint32_t>(++n));
    // Alternating .kxi and .KXI requires the extension to be matched without regard to case.
    const std::wstring path = W(Path("rt" + std::to_string(n) + (n % 2 ? ".kxi" : ".KXI")));
    ASSERT_EQ(SaveImage(path, img), S_OK);
    CImg back;
    ASSERT_EQ(LoadImage(path, back), S_OK);
    EXPECT_TRUE(test::SameBytes(back, img));
    EXPECT_EQ(back.Type(), c.type);
  }
}

// A destination with a fixed type receives the stored image converted the same way ConvertImage
// converts it.
TEST_F(KxiTest, FixedTypeDestinationReceivesConvertedPixels) {
  CImg img;
  ASSERT_EQ(img.Create(40, 30, kTypeRGBU8), S_OK);
  FillPattern(img, 3);
  ASSERT_EQ(SaveImage(W(Path("rgb.kxi")), img), S_OK);
  CLumaFloatImg luma;
  ASSERT_EQ(LoadImage(W(Path("rgb.kxi")), luma), S_OK);
  CLumaFloatImg expected;
  ASSERT_EQ(ConvertImage(expected, img), S_OK);
  EXPECT_TRUE(test::SameBytes(luma, expected));

  CImg wide;
  ASSERT_EQ(wide.Create(4, 4, MakeImgType(ElemF64, 5)), S_OK);
  FillPattern(wide, 4);
  ASSERT_EQ(SaveImage(W(Path("wide.kxi")), wide), S_OK);
  CRGBByteImg rgb;
  // Five 64-bit float bands cannot become an RGB byte image, so the load reports a bad output
  // instead of converting.
  EXPECT_EQ(LoadImage(W(Path("wide.kxi")), rgb), E_IMG_BAD_OUTPUT);
}

// A refused empty image must leave no file behind, and a save into a missing folder must fail.
TEST_F(KxiTest, SavingAnEmptyImageWritesNothing) {
  CImg empty;
  EXPECT_EQ(SaveImage(W(Path("empty.kxi")), empty), E_IMG_EMPTY);
  EXPECT_NE(access(Path("empty.kxi").c_str(), F_OK), 0);
  CImg img;
  ASSERT_EQ(img.Create(2, 2, kTypeLumaU8), S_OK);
  EXPECT_TRUE(Failed(SaveImage(W(Path("no/such/dir.kxi")), img)));
}

// Malformed files never crash and give the format's codes.
TEST_F(KxiTest, MalformedFilesGiveTheirCodes) {
  const std::vector<uint8_t> good = SmallFile();
  const size_t P = Page();
  // One header block and one tile block.
  ASSERT_EQ(good.size(), 2 * P);
  // Each case edits a copy of the good file with the page size passed in and gives the code
  // LoadImage must return.
  const struct {
    const char* what;
    void (*edit)(std::vector<uint8_t>& b, size_t page);
    HRESULT expected;
  } cases[] = {
      {"unchanged", [](std::vector<uint8_t>&, size_t) {}, S_OK},
      {"first word 0", [](std::vector<uint8_t>& b, size_t) { PutLe32(b, 0, 0); }, S_OK},
      {"bad magic", [](std::vector<uint8_t>& b, size_t) { b[2] = 'J'; }, E_UNEXPECTED},
      {"empty file", [](std::vector<uint8_t>& b, size_t) { b.clear(); }, E_UNEXPECTED},
      {"shorter than a block", [](std::vector<uint8_t>& b, size_t) { b.resize(100); }, E_UNEXPECTED},
      {"tile cut off", [](std::vector<uint8_t>& b, size_t p) { b.resize(p); }, E_UNEXPECTED},
      {"tile cut short", [](std::vector<uint8_t>& b, size_t p) { b.resize(2 * p - 1); }, E_UNEXPECTED},
      {"one block too many", [](std::vector<uint8_t>& b, size_t p) { b.resize(3 * p); }, E_UNEXPECTED},
      {"partial block at the end", [](std::vector<uint8_t>& b, size_t p) { b.resize(2 * p + 10); }, S_OK},
      {"block size 0", [](std::vector<uint8_t>& b, size_t) { PutLe32(b, 4, 0); }, E_UNEXPECTED},
      {"block size 100", [](std::vector<uint8_t>& b, size_t) { PutLe32(b, 4, 100); }, E_UNEXPECTED},
      {"block size of two pages",
       [](std::vector<uint8_t>& b, size_t p) { PutLe32(b, 4, static_cast<uint32_t>(2 * p)); }, E_UNEXPECTED},
      {"image count huge", [](std::vector<uint8_t>& b, size_t) { PutLe32(b, 8, 0xFFFFFFFF); }, E_UNEXPECTED},
      {"image count 2", [](std::vector<uint8_t>& b, size_t) { PutLe32(b, 8, 2); }, E_INVALIDARG},
      {"no images",
       [](std::vector<uint8_t>& b, size_t p) {
         // No images, and the file cut to its header block.
         PutLe32(b, 8, 0);
         b.resize(p);
       },
       E_UNEXPECTED},
      {"type undefined", [](std::vector<uint8_t>& b, size_t) { PutLe32(b, 12, 0x3F0000); }, E_INVALIDARG},
      {"width 0", [](std::vector<uint8_t>& b, size_t) { PutLe32(b, 16, 0); }, E_INVALIDARG},
      {"height 0", [](std::vector<uint8_t>& b, size_t) { PutLe32(b, 20, 0); }, E_INVALIDARG},
      {"levels 0", [](std::vector<uint8_t>& b, size_t) { PutLe32(b, 44, 0); }, E_INVALIDARG},
      {"tile width 0", [](std::vector<uint8_t>& b, size_t) { PutLe32(b, 48, 0); }, E_INVALIDARG},
      {"tile height 0", [](std::vector<uint8_t>& b, size_t) { PutLe32(b, 52, 0); }, E_INVALIDARG},
      {"absurd size",
       [](std::vector<uint8_t>& b, size_t) {
         // Width and height 0xFFFFFFFF.
         PutLe32(b, 16, 0xFFFFFFFF);
         PutLe32(b, 20, 0xFFFFFFFF);
       },
       E_UNEXPECTED},
      {"absurd size and tiles",
       [](std::vector<uint8_t>& b, size_t) {
         PutLe32(b, 16, 0xFFFFFFFF);
         PutLe32(b, 20, 0xFFFFFFFF);
         PutLe32(b, 48, 0xFFFFFFFF);
         PutLe32(b, 52, 0xFFFFFFFF);
         // The same type word as the "512 bands" case, added to the huge size and tiles.
         PutLe32(b, 12, (511u << 3) | ElemF64);
       },
       E_UNEXPECTED},
      {"one-pixel tiles",
       [](std::vector<uint8_t>& b, size_t) {
         // A 10 x 10 image in 1 x 1 tiles needs 100 tiles, while the file holds one tile block.
         PutLe32(b, 48, 1);
         PutLe32(b, 52, 1);
       },
       E_UNEXPECTED},
      {"512 bands", [](std::vector<uint8_t>& b, size_t) { PutLe32(b, 12, (511u << 3) | ElemF64); }, E_UNEXPECTED},
      {"all levels", [](std::vector<uint8_t>& b, size_t) { PutLe32(b, 44, 0xFFFFFFFF); }, E_UNEXPECTED},
  };
  // Every case overwrites the same bad.kxi from a fresh copy of good, so no edit carries over to
  // the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = good;
    c.edit(b, P);
    const std::string path = Path("bad.kxi");
    ASSERT_TRUE(WriteBytes(path, b.data(), b.size()));
    CImg img;
    EXPECT_EQ(LoadImage(W(path), img), c.expected);
  }
  CImg img;
  // A missing file has its own code, apart from the format errors above.
  EXPECT_EQ(LoadImage(W(Path("missing.kxi")), img), E_FILE_NOT_FOUND);
  KxiReader reader;
  // A null storage is refused before the path is used.
  EXPECT_EQ(reader.Open(nullptr, W(Path("small.kxi"))), E_POINTER);
}

// Files this writer never makes, built by hand: a larger file block size and a second level.
TEST_F(KxiTest, ReadsLargerFileBlocksAndFurtherLevels) {
  // File blocks of two pages, which the writer never produces.
  const size_t P = Page();
  const size_t B = 2 * P;
  // 10 x 10 8-bit image with 8 x 8 tiles and two levels. Level 0: tiles of 8x8, 2x8, 8x2, 2x2
  // (pitch 64, one block each); level 1 covers 5 x 5 pixels in one tile.
  std::vector<uint8_t> b(6 * B, 0);
  // Four bytes copy the literal with its terminating NUL, completing the magic.
  std::memcpy(b.data(), "KXI", 4);
  PutLe32(b, 4, static_cast<uint32_t>(B));
  PutLe32(b, 8, 1);
  // Two levels and 8 x 8 tiles; the other words match what the writer stores for a 10 x 10 image.
  const uint32_t words[11] = {0x10000, 10, 10, 10, 10, 0, 0, 0, 2, 8, 8};
  for (int k = 0; k < 11; ++k) PutLe32(b, 12 + 4 * k, words[k]);
  // Level 0 values run up to 9 + 16 * 9 = 153 and level 1 values from 200 to 224, so every pixel
  // is distinct and a read from the wrong level shows.
  auto level0 = [](int x, int y) { return static_cast<uint8_t>(x + 16 * y); };
  auto level1 = [](int x, int y) { return static_cast<uint8_t>(200 + x + 5 * y); };
  // Tile t sits at file block 1 + t with rows 64 bytes apart; level 1's single tile follows in
  // block 5.
  const struct { int x, y, cols, rows; } tiles[] = {{0, 0, 8, 8}, {8, 0, 2, 8}, {0, 8, 8, 2}, {8, 8, 2, 2}};
  for (int t = 0; t < 4; ++t)
    for (int y = 0; y < tiles[t].rows; ++y)
      for (int x = 0; x < tiles[t].cols; ++x) b[(1 + t) * B + y * 64 + x] = level0(tiles[t].x + x, tiles[t].y + y);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x) b[5 * B + y * 64 + x] = level1(x, y);
  ASSERT_TRUE(WriteBytes(Path("hand.kxi"), b.data(), b.size()));

  KxiReader reader;
  ASSERT_EQ(reader.Open(&storage_, W(Path("hand.kxi"))), S_OK);
  // The reader takes its block size from the header, not from the storage.
  EXPECT_EQ(reader.FileBlockSize(), B);
  CImg img;
  ASSERT_EQ(reader.ReadRect(0, 0, {0, 0, 10, 10}, img), S_OK);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) ASSERT_EQ(*img.PixelAddress(x, y), level0(x, y)) << x << "," << y;
  // The rectangle {1, 2, 5, 4} yields 4 x 2 pixels, and pixel (x, y) of the result is level-1
  // pixel (x + 1, y + 2).
  ASSERT_EQ(reader.ReadRect(0, 1, {1, 2, 5, 4}, img), S_OK);
  ASSERT_EQ(img.Width(), 4);
  ASSERT_EQ(img.Height(), 2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(*img.PixelAddress(x, y), level1(x + 1, y + 2));
  // Level 1 is 5 pixels wide, so right edge 6 is out of range.
  EXPECT_EQ(reader.ReadRect(0, 1, {0, 0, 6, 5}, img), E_INVALIDARG);
}

// Each row gives origin, size, period and level, then the expected first coordinate, width and
// period; size 10 shrinks to 10, 5, 3, 2, 1, then 0 at level 5.
TEST(KxiLevelTest, LevelGeometry) {
  const struct {
    int32_t origin;
    uint32_t size, period, level;
    int64_t x0;
    uint32_t width, levelPeriod;
  } cases[] = {
      {0, 10, 10, 0, 0, 10, 10}, {0, 10, 10, 1, 0, 5, 5}, {0, 10, 10, 2, 0, 3, 3},
      {0, 10, 10, 3, 0, 2, 2},   {0, 10, 10, 4, 0, 1, 1}, {0, 10, 10, 5, 0, 0, 0},
      {3, 10, 0, 1, 2, 5, 0},    {-3, 4, 1, 1, -1, 2, 0}, {-3, 4, 1, 2, 0, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.origin << " " << c.size << " L" << c.level);
    KxiDescriptor d;
    d.width = d.height = c.size;
    d.periodX = d.periodY = c.period;
    // Negative origins go in as their 32-bit pattern; the expected x0 of -1 shows the geometry
    // reads them back as signed.
    d.originX = d.originY = static_cast<uint32_t>(c.origin);
    const KxiLevel g = KxiLevelGeometry(d, c.level);
    // Where the level is empty, x0 is not checked.
    EXPECT_EQ(g.x0, c.width ? c.x0 : g.x0);
    EXPECT_EQ(g.width, c.width);
    EXPECT_EQ(g.height, c.width);
    EXPECT_EQ(g.periodX, c.levelPeriod);
  }
}

TEST_F(KxiTest, StorageArgumentsAndLimits) {
  const uint32_t P = Page();
  BlockFile* f = nullptr;
  // A limit of 10 blocks.
  ASSERT_EQ(storage_.CreateFile(&f, nullptr, 10), S_OK);  // temporary, removed on close
  EXPECT_EQ(storage_.BlockCount(f), 0u);
  // Growing by zero blocks is an argument error; growing past the 10-block limit is refused with
  // E_ACCESSDENIED.
  EXPECT_EQ(storage_.Extend(f, 0), E_INVALIDARG);
  EXPECT_EQ(storage_.Extend(f, 11), E_ACCESSDENIED);
  ASSERT_EQ(storage_.Extend(f, 2), S_OK);
  EXPECT_EQ(storage_.BlockCount(f), 2u);
  // A free-space limit of one page makes a two-block extension report a full disk; the limit is
  // put back to 0 before the file is used further.
  storage_.SetFreeSpaceLimit(P);
  EXPECT_EQ(storage_.Extend(f, 2), E_DISK_FULL);
  storage_.SetFreeSpaceLimit(0);

  BlockBuffer buf;
  ASSERT_EQ(buf.Allocate(2 * P, P), S_OK);
  for (uint32_t i = 0; i < 2 * P; ++i) buf.Data()[i] = static_cast<uint8_t>(i * 13);
  // A null file gives E_IMG_EMPTY; zero blocks, blocks 1 to 2 past the file's two, and a null
  // buffer give E_INVALIDARG.
  EXPECT_EQ(storage_.WriteBlocks(nullptr, 0, 1, buf.Data(), nullptr), E_IMG_EMPTY);
  EXPECT_EQ(storage_.WriteBlocks(f, 0, 0, buf.Data(), nullptr), E_INVALIDARG);
  EXPECT_EQ(storage_.WriteBlocks(f, 1, 2, buf.Data(), nullptr), E_INVALIDARG);
  EXPECT_EQ(storage_.WriteBlocks(f, 0, 1, nullptr, nullptr), E_INVALIDARG);
  // An address one byte past the buffer's start is refused with E_POINTER, while the start itself
  // is accepted below.
  EXPECT_EQ(storage_.ReadBlocks(f, 0, 1, buf.Data() + 1, nullptr), E_POINTER);

  // A transfer with a callback reports through it.
  struct Done {
    int calls = 0;
    HRESULT result = E_FAIL;
  } done;
  BlockCallback cb;
  cb.done = [](void* ctx, HRESULT hr) {
    auto* d = static_cast<Done*>(ctx);
    ++d->calls;
    d->result = hr;
  };
  cb.context = &done;
  // By the time WriteBlocks returns, the callback has run exactly once with the result.
  ASSERT_EQ(storage_.WriteBlocks(f, 0, 2, buf.Data(), &cb), S_OK);
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(done.result, S_OK);
  // A transfer refused on its arguments returns the error directly and never calls the callback.
  EXPECT_EQ(storage_.ReadBlocks(f, 2, 1, buf.Data(), &cb), E_INVALIDARG);
  EXPECT_EQ(done.calls, 1);

  BlockBuffer back;
  ASSERT_EQ(back.Allocate(P, P), S_OK);
  // Block 1 must read back as the second page written above.
  ASSERT_EQ(storage_.ReadBlocks(f, 1, 1, back.Data(), nullptr), S_OK);
  EXPECT_EQ(std::memcmp(back.Data(), buf.Data() + P, P), 0);
  EXPECT_EQ(storage_.CloseFile(f), S_OK);

  uint64_t count = 0;
  // A null path cannot be opened, unlike CreateFile, where null means a temporary file.
  EXPECT_EQ(storage_.OpenFile(&f, &count, nullptr, true), E_INVALIDARG);
  EXPECT_EQ(storage_.OpenFile(&f, &count, W(Path("missing")).c_str(), true), E_FILE_NOT_FOUND);
  EXPECT_EQ(storage_.DeleteFile(nullptr), E_INVALIDARG);
}

// Someone who may write the output folder swaps the save's temporary file for a link to a file
// of theirs between its creation and the storage opening it: the save must not write through.
class SwappingStorage : public BlockStorage {
 public:
  SwappingStorage(std::string dir, std::string target) : dir_(std::move(dir)), target_(std::move(target)) {}
  uint32_t BlockSize() const override { return files_.BlockSize(); }
  HRESULT CreateFile(BlockFile** file, const wchar_t* path, uint64_t maxBlocks) override {
    if (DIR* d = opendir(dir_.c_str())) {
      while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > 1 && name[0] == '.' && name != "..") {
          const std::string temp = dir_ + "/" + name;
          // The flag reflects the last dot entry handled.
          swapped_ = unlink(temp.c_str()) == 0 && symlink(target_.c_str(), temp.c_str()) == 0;
        }
      }
      closedir(d);
    }
    return files_.CreateFile(file, path, maxBlocks);
  }
  uint64_t BlockCount(const BlockFile* file) const override { return files_.BlockCount(file); }
  HRESULT Extend(BlockFile* file, uint64_t blocks) override { return files_.Extend(file, blocks); }
  HRESULT OpenFile(BlockFile** file, uint64_t* count, const wchar_t* path, bool readOnly) override {
    return files_.OpenFile(file, count, path, readOnly);
  }
  HRESULT ReadBlocks(BlockFile* file, uint64_t first, uint64_t count, void* buffer,
                     const BlockCallback* callback) override {
    return files_.ReadBlocks(file, first, count, buffer, callback);
  }
  HRESULT WriteBlocks(BlockFile* file, uint64_t first, uint64_t count, const void* buffer,
                      const BlockCallback* callback) override {
    return files_.WriteBlocks(file, first, count, buffer, callback);
  }
  HRESULT CloseFile(BlockFile* file) override { return files_.CloseFile(file); }
  HRESULT DeleteFile(const wchar_t* path) override { return files_.DeleteFile(path); }

  bool swapped_ = false;

 private:
  BlockFileStorage files_;
  std::string dir_, target_;
};

TEST_F(KxiTest, SaveNeverWritesThroughALinkSwappedForItsTemporaryFile) {
  const std::string outside = Path("outside.txt");
  test::WriteFile(outside, "keep");
  const std::string folder = Path("out");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  CImg img;
  ASSERT_EQ(img.Create(40, 30, kTypeRGBU8), S_OK);
  FillPattern(img, 3);
  SwappingStorage storage(folder, outside);
  (void)KxiSave(W(folder + "/pic.kxi"), img, &storage);
  // Without a swap the check below would prove nothing.
  ASSERT_TRUE(storage.swapped_);
  EXPECT_EQ(ReadBytes(outside), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
}

// Direct and buffered transfers leave the same bytes on disk and read the same pixels back, on a
// disk file system and on tmpfs (where direct I/O may be refused).
TEST_F(KxiTest, DirectAndBufferedIoAgree) {
  CImg img;
  ASSERT_EQ(img.Create(301, 77, kTypeRGBU8), S_OK);
  FillPattern(img, 9);
  // Buffered storage, whose output is the byte-for-byte reference.
  BlockFileStorage buffered(false);
  ASSERT_EQ(KxiSave(W(Path("buffered.kxi")), img, &buffered), S_OK);
  const std::vector<uint8_t> reference = ReadBytes(Path("buffered.kxi"));
  ASSERT_FALSE(reference.empty());

  // The scratch directory, then a directory under /dev/shm when one can be made.
  std::vector<std::string> dirs = {dir_.Path("")};
  char shm[] = "/dev/shm/kxi-XXXXXX";
  const bool haveShm = mkdtemp(shm) != nullptr;
  if (haveShm) dirs.push_back(std::string(shm) + "/");
  bool sawDirect = false;
  for (const std::string& d : dirs) {
    SCOPED_TRACE(d);
    const std::string path = d + "direct.kxi";
    ASSERT_EQ(KxiSave(W(path), img, &storage_), S_OK);
    EXPECT_EQ(ReadBytes(path), reference);
    BlockFile* f = nullptr;
    uint64_t count = 0;
    ASSERT_EQ(storage_.OpenFile(&f, &count, W(path).c_str(), true), S_OK);
    // Records whether any file system here actually opened the file for direct I/O.
    sawDirect |= BlockFileStorage::IsDirect(f);
    storage_.CloseFile(f);
    // Each file is read back through both the direct and the buffered storage.
    for (BlockStorage* s : {static_cast<BlockStorage*>(&storage_), static_cast<BlockStorage*>(&buffered)}) {
      CImg back;
      ASSERT_EQ(KxiLoad(W(path), back, s), S_OK);
      EXPECT_TRUE(test::SameBytes(back, img));
    }
    unlink(path.c_str());
  }
  if (haveShm) rmdir(shm);
  // When direct I/O was never used, the comparisons above ran buffered against buffered only.
  if (!sawDirect) GTEST_SKIP() << "no file system here accepted direct I/O; only buffered I/O was compared";
}

// A loaded image is listed in the live-image registry under its file name. Run in a child
// process so that the registry's hooks stay out of the other tests.
TEST_F(KxiTest, LoadedImagesAreNamedInTheRegistry) {
  CImg img;
  ASSERT_EQ(img.Create(5, 4, kTypeRGBU8), S_OK);
  FillPattern(img, 5);
  ASSERT_EQ(SaveImage(W(Path("named.kxi")), img), S_OK);
  const std::string kxi = Path("named.kxi");
  const std::string png = DataPath("box.png");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int failures = 0;
    failures += RegistryInit() != S_OK;
    // The registry section is named from the child's pid and mapped read-only so the test sees the
    // entries as written.
    const int fd = shm_open(RegistrySectionName(static_cast<uint32_t>(getpid())).c_str(), O_RDONLY, 0);
    const uint8_t* v =
        fd >= 0 ? static_cast<const uint8_t*>(mmap(nullptr, kRegistrySectionSize, PROT_READ, MAP_SHARED, fd, 0))
                : nullptr;
    // Exit code 2 marks a mapping failure, apart from counted check failures.
    if (v == nullptr || v == MAP_FAILED) _exit(2);
    // Scans the listed entries for one whose address matches the object and returns its name.
    auto nameOf = [v](const CImg& image) -> std::string {
      uint32_t count;
      std::memcpy(&count, v + kRegistryOffCount, 4);
      for (uint32_t e = 0; e < count; ++e) {
        const uint8_t* entry = v + kRegistryHeaderSize + e * kRegistryEntrySize;
        uint64_t addr;
        std::memcpy(&addr, entry + kRegistryEntryOffAddress, 8);
        if (addr == reinterpret_cast<uintptr_t>(&image))
          return reinterpret_cast<const char*>(entry + kRegistryEntryOffName);
      }
      return "<unlisted>";
    };
    CRGBByteImg a, b;
    failures += LoadImage(W(kxi), a) != S_OK;
    failures += nameOf(a) != "named.kxi";
    failures += LoadImage(W(png), b) != S_OK;
    failures += nameOf(b) != "box.png";
    CImg c;
    failures += LoadImage(W(Path("missing.kxi")), c) == S_OK;
    // The failed load must leave c listed with an empty name; "<unlisted>" would count as a
    // failure.
    failures += nameOf(c) != "";
    // The exit status is the failure count, so 0 means every check passed.
    std::exit(failures);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kx
