// The native image file (".kxi"): one or more images cut into tiles, stored in fixed-size blocks
// through a block storage (fileio/kxi_storage.h).
//
// Layout (all words little-endian, unsigned 32-bit). B is the file block size, the block size
// of the storage that wrote the file (the page size).
//   Header, blocks 0 .. h-1, h = ceil((12 + 44 n) / B), zero-padded:
//     0  magic "KXI\0" (a first word of 0 is accepted as well)
//     4  B, nonzero and a multiple of the reading storage's block size
//     8  n, the number of images
//     12 n descriptors of eleven words: type (ImgType under 0x3F0FFF), width, height, period x,
//        period y, origin x, origin y, flags (bit 0 periodic in x, bit 1 in y), levels, tile
//        width, tile height.
//   Tiles follow, each starting at the next free block: images in descriptor order, levels from
//   0 up, tile rows top to bottom, tiles left to right. A tile holds its rows, each padded to a
//   multiple of 64 bytes (pitch), and takes ceil(pitch * rows / B) blocks; the last tile column
//   and row are cut to the level's size.
//   Level L covers columns ((origin x - 1) >> L) + 1 to ((origin x - 1 + width) >> L) + 1
//   (exclusive, arithmetic shifts), and likewise rows; its periods are ((period - 1) >> L) + 1.
//   A level L > 0 whose size and whose parent's size are both below 2 in both directions is
//   empty; when both periods of a level and of its parent are below 2 its periods are 0.
//
// The writer stores one level, origin (0, 0), no periodicity, and tiles of 256 x 256 pixels
// (larger only on machines whose page exceeds 128 KiB per tile).
//
// Result codes: a malformed header (magic, block size), a file whose length does not match its
// tiles, or a header longer than the file: E_UNEXPECTED (0x8000FFFF); a descriptor with zero
// size, levels or tile size, or no type: E_INVALIDARG; a missing storage: E_POINTER; the
// storage's codes for the transfers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/image.h"
#include "core/result.h"
#include "fileio/kxi_storage.h"

namespace kx {

constexpr uint32_t kKxiMagic = 0x0049584B;  // "KXI\0" read as a little-endian word
constexpr uint32_t kKxiHeaderWords = 3;
constexpr uint32_t kKxiDescriptorBytes = 44;

struct KxiDescriptor {
  uint32_t type = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t periodX = 0;
  uint32_t periodY = 0;
  uint32_t originX = 0;  // a signed coordinate stored as its 32-bit pattern
  uint32_t originY = 0;
  uint32_t flags = 0;
  uint32_t levels = 0;
  uint32_t tileWidth = 0;
  uint32_t tileHeight = 0;
};
static_assert(sizeof(KxiDescriptor) == kKxiDescriptorBytes);

// Position, size and periods of one resolution level.
struct KxiLevel {
  int64_t x0 = 0, y0 = 0;  // coordinates of the first column and row
  uint32_t width = 0, height = 0;
  uint32_t periodX = 0, periodY = 0;
};
KxiLevel KxiLevelGeometry(const KxiDescriptor& d, uint32_t level);

// One stored tile: its place in the level and its blocks (in file blocks of B bytes).
struct KxiTile {
  uint32_t x = 0, y = 0;  // top-left pixel, relative to the level's first column and row
  uint32_t cols = 0, rows = 0;
  uint32_t pitch = 0;  // bytes per stored row
  uint64_t firstBlock = 0;
  uint64_t blockCount = 0;
};

// What an image to be written looks like.
struct KxiLayout {
  ImgType type = kTypeUndefined;
  uint32_t width = 0, height = 0;
  uint32_t periodX = 0, periodY = 0;
  int32_t originX = 0, originY = 0;
  uint32_t flags = 0;
};
// The layout of an image being saved: its type, size, its size again as periods, origin (0, 0).
KxiLayout KxiLayoutOf(const CImg& img);

class KxiReader {
 public:
  KxiReader() = default;
  ~KxiReader() { Close(); }
  KxiReader(const KxiReader&) = delete;
  KxiReader& operator=(const KxiReader&) = delete;

  // Opens the file read-only, validates the header and places every tile. A failed open closes
  // the file again.
  HRESULT Open(BlockStorage* storage, const std::wstring& path);
  void Close();

  uint32_t FileBlockSize() const { return fileBlockSize_; }
  uint32_t ImageCount() const { return static_cast<uint32_t>(descriptors_.size()); }
  const KxiDescriptor& Descriptor(uint32_t image) const { return descriptors_[image]; }
  // The tiles of a level in storage order; empty for an index out of range.
  const std::vector<KxiTile>& Tiles(uint32_t image, uint32_t level) const;

  // Reads a rectangle of a level (in coordinates relative to the level's first column and row,
  // inside the level) into `dst`, prepared with the level's type and the rectangle's size; a
  // fixed-type destination receives the pixels converted to its own type.
  // E_INVALIDARG: image or level out of range, or a rectangle that is empty or leaves the level.
  HRESULT ReadRect(uint32_t image, uint32_t level, const ImgRect& rect, CImg& dst);

 private:
  HRESULT ReadLayout(uint64_t fileBlocks);

  BlockStorage* storage_ = nullptr;
  BlockFile* file_ = nullptr;
  uint32_t fileBlockSize_ = 0;
  uint64_t ratio_ = 1;  // storage blocks per file block
  std::vector<KxiDescriptor> descriptors_;
  std::vector<std::vector<std::vector<KxiTile>>> tiles_;  // [image][level][tile]
  BlockBuffer buffer_;
};

class KxiWriter {
 public:
  KxiWriter() = default;
  ~KxiWriter() { Close(); }
  KxiWriter(const KxiWriter&) = delete;
  KxiWriter& operator=(const KxiWriter&) = delete;

  // Creates (or empties) the file, sized for all tiles, and writes the header.
  // E_INVALIDARG: a layout with zero width or height, or no type.
  HRESULT Create(BlockStorage* storage, const std::wstring& path, const std::vector<KxiLayout>& layouts);
  // Writes the pixels of image `index`, which must have the layout's type and size.
  HRESULT WriteImage(uint32_t index, const CImg& img);
  HRESULT Close();

  const KxiDescriptor& Descriptor(uint32_t image) const { return descriptors_[image]; }
  const std::vector<KxiTile>& Tiles(uint32_t image) const { return tiles_[image]; }

 private:
  BlockStorage* storage_ = nullptr;
  BlockFile* file_ = nullptr;
  uint32_t blockSize_ = 0;
  std::vector<KxiDescriptor> descriptors_;
  std::vector<std::vector<KxiTile>> tiles_;  // level 0 of each image
  BlockBuffer buffer_;
};

// LoadImage and SaveImage of ".kxi" files: level 0 of image 0 into `img` (prepared with its
// width, height and type), and one image saved as the only one of a new file. The file is
// written under a temporary name and renamed (fileio/fileutil.h, AtomicFile): a failed save
// leaves nothing under the name, and a link there is replaced, its target untouched. `storage`
// null: a BlockFileStorage made for the call.
// An image of more than `maxPixels` pixels is refused with E_IMG_TOO_LARGE before it is read.
HRESULT KxiLoad(const std::wstring& path, CImg& img, BlockStorage* storage = nullptr, uint64_t maxPixels = UINT64_MAX);
HRESULT KxiSave(const std::wstring& path, const CImg& img, BlockStorage* storage = nullptr);

}  // namespace kx
