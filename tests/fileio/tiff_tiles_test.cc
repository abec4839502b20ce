// Tiled TIFF files of packed pixels whose tiles start or end inside a byte of the row.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <string>
#include <vector>

#include "core/image.h"
#include "fileio/imagefile.h"
#include "tests/support/files.h"
#include "tests/support/image_files.h"

namespace kx {
namespace {

using test::ScratchDir;
using test::W;

struct TileCase {
  const char* name;
  uint32_t width, height, tileWidth, tileHeight;
  uint16_t bps;
};

// The grey level (0 .. 2^bps - 1) of a pixel: the tile's left half dark, a ramp otherwise, so
// a tile placed at the wrong bit shows.
uint32_t Level(uint32_t x, uint32_t y, const TileCase& c) {
  const uint32_t max = (1u << c.bps) - 1;
  if ((x / c.tileWidth) % 2 == 0) return 0;
  return (x + y) % (max + 1) == 0 ? max : (x + y) % (max + 1);
}

// libtiff writes no tiles that are not a multiple of 16 wide (it reads them with a warning),
// so the file is laid out here: one little-endian IFD, uncompressed tiles after it.
bool WriteTiledGrey(const std::string& path, const TileCase& c) {
  const uint32_t across = (c.width + c.tileWidth - 1) / c.tileWidth;
  const uint32_t down = (c.height + c.tileHeight - 1) / c.tileHeight;
  const uint32_t tiles = across * down;
  const uint32_t tileRow = (c.tileWidth * c.bps + 7) / 8, tileSize = tileRow * c.tileHeight;
  std::vector<uint8_t> f;
  const auto u16 = [&](uint32_t v) {
    f.push_back(static_cast<uint8_t>(v));
    f.push_back(static_cast<uint8_t>(v >> 8));
  };
  const auto u32 = [&](uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  const uint32_t entries = 10;
  const uint32_t offsetsAt = 8 + 2 + entries * 12 + 4, countsAt = offsetsAt + 4 * tiles;
  const uint32_t dataAt = countsAt + 4 * tiles;
  u16('I' | 'I' << 8);
  u16(42);
  u32(8);
  u16(entries);
  const auto entry = [&](uint32_t tag, uint32_t type, uint32_t count, uint32_t value) {
    u16(tag);
    u16(type);
    u32(count);
    u32(value);  // a SHORT sits in the low half, little-endian
  };
  entry(256, 4, 1, c.width);
  entry(257, 4, 1, c.height);
  entry(258, 3, 1, c.bps);
  entry(259, 3, 1, 1);  // no compression
  entry(262, 3, 1, 1);  // black is zero
  entry(277, 3, 1, 1);
  entry(322, 4, 1, c.tileWidth);
  entry(323, 4, 1, c.tileHeight);
  entry(324, 4, tiles, tiles == 1 ? dataAt : offsetsAt);
  entry(325, 4, tiles, tiles == 1 ? tileSize : countsAt);
  u32(0);
  for (uint32_t i = 0; i < tiles; ++i) u32(dataAt + i * tileSize);
  for (uint32_t i = 0; i < tiles; ++i) u32(tileSize);
  for (uint32_t ty = 0; ty < down; ++ty) {
    for (uint32_t tx = 0; tx < across; ++tx) {
      std::vector<uint8_t> tile(tileSize, 0);
      for (uint32_t r = 0; r < c.tileHeight && ty * c.tileHeight + r < c.height; ++r) {
        for (uint32_t i = 0; i < c.tileWidth && tx * c.tileWidth + i < c.width; ++i) {
          const uint32_t bit = i * c.bps;
          tile[r * tileRow + bit / 8] |=
              static_cast<uint8_t>(Level(tx * c.tileWidth + i, ty * c.tileHeight + r, c) << (8 - c.bps - bit % 8));
        }
      }
      for (const uint8_t b : tile) f.push_back(b);
    }
  }
  return test::WriteBytes(path, f.data(), f.size());
}

TEST(TiffTiles, PackedTilesArePlacedByBitOffset) {
  TIFFSetWarningHandler(nullptr);  // tile sizes that are no multiple of 16 draw a warning
  const TileCase cases[] = {
      {"1-bit, 12-pixel tiles", 24, 4, 12, 4, 1}, {"1-bit, 12-pixel tiles, partial last tile", 30, 5, 12, 4, 1},
      {"1-bit, 20-pixel tiles", 50, 3, 20, 2, 1}, {"2-bit, 6-pixel tiles", 20, 3, 6, 2, 2},
      {"4-bit, 3-pixel tiles", 10, 2, 3, 2, 4},
  };
  ScratchDir dir;
  for (const TileCase& c : cases) {
    const std::string path = dir.Path("t.tif");
    ASSERT_TRUE(WriteTiledGrey(path, c)) << c.name;
    CImg img;
    ASSERT_EQ(LoadImage(W(path), img), S_OK) << c.name;
    ASSERT_EQ(img.Width(), static_cast<int32_t>(c.width));
    ASSERT_EQ(img.PixelSize(), 1u) << c.name;
    const uint32_t max = (1u << c.bps) - 1;
    for (uint32_t y = 0; y < c.height; ++y) {
      std::string got, want;
      for (uint32_t x = 0; x < c.width; ++x) {
        got += std::to_string(img.RowPtr(static_cast<int32_t>(y))[x]) + " ";
        want += std::to_string(Level(x, y, c) * 255 / max) + " ";
      }
      EXPECT_EQ(got, want) << c.name << ", row " << y;
    }
  }
}

}  // namespace
}  // namespace kx
