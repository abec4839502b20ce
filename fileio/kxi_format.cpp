/*
 * Reads and writes the native tiled format. The file starts with a header of little-endian 32-bit
 * words: magic, file block size and image count, then one 11-word descriptor per image. After the
 * header come the tiles of each image's levels; each tile is a run of whole file blocks, and its
 * rows are padded to 64 bytes. KxiReader opens a file through a BlockStorage and requires the
 * header and tiles to account for exactly the file's blocks. It then precomputes every tile's
 * position so ReadRect can copy or convert any rectangle. KxiWriter fixes the layout and header in
 * Create; WriteImage then fills tiles in place, and Close releases the file. KxiLoad and KxiSave
 * wrap these for a single image.
 */
#include "fileio/kxi_format.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "core/convert.h"
#include "fileio/fileutil.h"
#include "fileio/imagefile.h"

namespace kx {

namespace {

// Assembles the value from bytes, so the result does not depend on the host's byte order or
// alignment.
uint32_t GetLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void PutLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// 64-bit arithmetic that remembers an overflow instead of wrapping: header fields come from the
// file and may be anything.
struct Checked {
  bool overflow = false;
  // The wrapped result is still returned; callers must look at `overflow` before trusting any
  // value built from it.
  uint64_t Mul(uint64_t a, uint64_t b) {
    uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) overflow = true;
    return r;
  }
  uint64_t Add(uint64_t a, uint64_t b) {
    uint64_t r;
    if (__builtin_add_overflow(a, b, &r)) overflow = true;
    return r;
  }
};

// For example, CeilDiv(262144, 4096) = 64 and CeilDiv(262145, 4096) = 65.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

uint64_t RowPitch(uint64_t cols, uint64_t pixelSize, Checked& c) {
  const uint64_t bytes = c.Mul(cols, pixelSize);
  // Rounds each row up to a multiple of 64 bytes: 100 columns of 3 bytes give 300 bytes, stored as
  // 320.
  return c.Add(bytes, 63) & ~uint64_t{63};
}

// File blocks of one tile.
uint64_t TileBlocks(uint64_t cols, uint64_t rows, uint64_t pixelSize, uint64_t blockSize, Checked& c) {
  // Pitch times rows, rounded up to whole blocks: a 256×256 tile of 4-byte pixels has a pitch of
  // 1024 and 262144 bytes, which is 64 blocks of 4096.
  return CeilDiv(c.Mul(RowPitch(cols, pixelSize, c), rows), blockSize);
}

// Level geometry without the rules for the smallest levels.
KxiLevel RawLevel(const KxiDescriptor& d, uint32_t level) {
  // Each level halves the previous one, rounding up. The shift is capped at 62 so huge level
  // numbers stay defined.
  const int s = static_cast<int>(std::min<uint32_t>(level, 62));
  const int64_t ox = static_cast<int32_t>(d.originX), oy = static_cast<int32_t>(d.originY);
  KxiLevel g;
  // Origins are read as signed and shifted arithmetically: with origin 0 and width 5, level 1
  // gives x0 = ((-1)>>1)+1 = 0 and width ((4>>1)+1)-0 = 3, level 2 gives width 2, and level 3
  // gives width 1.
  g.x0 = ((ox - 1) >> s) + 1;
  g.y0 = ((oy - 1) >> s) + 1;
  g.width = static_cast<uint32_t>((((ox - 1 + static_cast<int64_t>(d.width)) >> s) + 1) - g.x0);
  g.height = static_cast<uint32_t>((((oy - 1 + static_cast<int64_t>(d.height)) >> s) + 1) - g.y0);
  // Periods shrink the same way: 5 becomes 3, then 2, then 1.
  g.periodX = static_cast<uint32_t>(((static_cast<int64_t>(d.periodX) - 1) >> s) + 1);
  g.periodY = static_cast<uint32_t>(((static_cast<int64_t>(d.periodY) - 1) >> s) + 1);
  return g;
}

// Blocks of all tiles of a level, in file blocks.
uint64_t LevelBlocks(const KxiDescriptor& d, const KxiLevel& g, uint64_t blockSize, Checked& c) {
  if (g.width == 0 || g.height == 0) return 0;
  const uint64_t ps = TypePixelSize(d.type);
  // The level splits into fx×fy full tiles, a right column of fy tiles rx wide, a bottom row of fx
  // tiles ry high, and one corner tile. A 600-pixel width with 256-pixel tiles gives fx=2, rx=88.
  const uint64_t fx = g.width / d.tileWidth, rx = g.width % d.tileWidth;
  const uint64_t fy = g.height / d.tileHeight, ry = g.height % d.tileHeight;
  uint64_t total = c.Mul(c.Mul(fx, fy), TileBlocks(d.tileWidth, d.tileHeight, ps, blockSize, c));
  if (rx) total = c.Add(total, c.Mul(fy, TileBlocks(rx, d.tileHeight, ps, blockSize, c)));
  if (ry) total = c.Add(total, c.Mul(fx, TileBlocks(d.tileWidth, ry, ps, blockSize, c)));
  if (rx && ry) total = c.Add(total, TileBlocks(rx, ry, ps, blockSize, c));
  return total;
}

// The tiles of a level in storage order, from block `next` on (advanced past them). Only called
// once the whole file's block count is known to add up, so every product fits.
void PlaceTiles(const KxiDescriptor& d, const KxiLevel& g, uint64_t blockSize, uint64_t& next,
                std::vector<KxiTile>& tiles) {
  const uint64_t ps = TypePixelSize(d.type);
  // Tiles are laid out row by row, left to right, and each begins where the previous one ended.
  // This order must match what LevelBlocks counted.
  for (uint64_t y = 0; y < g.height; y += d.tileHeight) {
    for (uint64_t x = 0; x < g.width; x += d.tileWidth) {
      KxiTile t;
      t.x = static_cast<uint32_t>(x);
      t.y = static_cast<uint32_t>(y);
      t.cols = static_cast<uint32_t>(std::min<uint64_t>(d.tileWidth, g.width - x));
      t.rows = static_cast<uint32_t>(std::min<uint64_t>(d.tileHeight, g.height - y));
      Checked c;
      // Any overflow was already ruled out by the caller's check on the total, so this Checked is
      // not consulted.
      t.pitch = static_cast<uint32_t>(RowPitch(t.cols, ps, c));
      t.blockCount = TileBlocks(t.cols, t.rows, ps, blockSize, c);
      t.firstBlock = next;
      next += t.blockCount;
      tiles.push_back(t);
    }
  }
}

uint64_t HeaderBlocks(uint64_t imageCount, uint64_t blockSize) {
  // Computed in 64 bits, so even a count of 2^32-1 descriptors does not overflow before rounding
  // up to blocks.
  return CeilDiv(4 * kKxiHeaderWords + kKxiDescriptorBytes * imageCount, blockSize);
}

// Zero sizes, zero levels or zero tile sizes are rejected here, before LevelBlocks divides by the
// tile size.
bool ValidDescriptor(const KxiDescriptor& d) {
  return d.width != 0 && d.height != 0 && d.levels != 0 && d.tileWidth != 0 && d.tileHeight != 0 &&
         (d.type & kTypeMask) != kTypeUndefined;
}

// A shared empty vector, so Tiles can return a reference even for an unknown image or level.
const std::vector<KxiTile>& NoTiles() {
  static const std::vector<KxiTile> none;
  return none;
}

}  // namespace

KxiLevel KxiLevelGeometry(const KxiDescriptor& d, uint32_t level) {
  KxiLevel g = RawLevel(d, level);
  if (level > 0) {
    const KxiLevel parent = RawLevel(d, level - 1);
    // The first level that is 1×1 is kept; the level after it, whose parent is also below 2 in
    // both directions, becomes empty. Width 5 × height 1 gives 3×1, 2×1, 1×1, then 0×0.
    if (g.width < 2 && g.height < 2 && parent.width < 2 && parent.height < 2) g.width = g.height = 0;
    // The period follows the same rule independently of the size.
    if (g.periodX < 2 && g.periodY < 2 && parent.periodX < 2 && parent.periodY < 2) g.periodX = g.periodY = 0;
  }
  return g;
}

KxiLayout KxiLayoutOf(const CImg& img) {
  KxiLayout l;
  // Period equals the image size; every other layout field keeps its default.
  l.type = img.Type() & kTypeMask;
  l.width = static_cast<uint32_t>(std::max(img.Width(), 0));
  l.height = static_cast<uint32_t>(std::max(img.Height(), 0));
  l.periodX = l.width;
  l.periodY = l.height;
  return l;
}

// ---------------------------------------------------------------------------------------------
// Reading

void KxiReader::Close() {
  // Close can run on a half-opened reader, and the file is released only if one was opened.
  if (storage_ != nullptr && file_ != nullptr) storage_->CloseFile(file_);
  file_ = nullptr;
  storage_ = nullptr;
  descriptors_.clear();
  tiles_.clear();
}

const std::vector<KxiTile>& KxiReader::Tiles(uint32_t image, uint32_t level) const {
  // Levels past the first empty one have no tile list, and they get the empty vector here.
  if (image >= tiles_.size() || level >= tiles_[image].size()) return NoTiles();
  return tiles_[image][level];
}

HRESULT KxiReader::Open(BlockStorage* storage, const std::wstring& path) {
  Close();
  if (storage == nullptr) return E_POINTER;
  uint64_t fileBlocks = 0;
  // Close runs first and a failed layout closes again, so a reader is either fully opened or holds
  // nothing.
  KX_RETURN_IF_FAILED(storage->OpenFile(&file_, &fileBlocks, path.c_str(), true));
  storage_ = storage;
  const HRESULT hr = ReadLayout(fileBlocks);
  if (Failed(hr)) Close();
  return hr;
}

HRESULT KxiReader::ReadLayout(uint64_t fileBlocks) {
  // S is the storage's block size; B, read from the file, is the file's own block size, which must
  // be a whole multiple of S.
  const uint32_t S = storage_->BlockSize();
  // Too short to hold even the first block of a header.
  if (fileBlocks == 0) return E_UNEXPECTED;
  KX_RETURN_IF_FAILED(buffer_.Allocate(S, S));
  // Reads just one storage block first: enough to learn B and the count before deciding how much
  // header to read.
  KX_RETURN_IF_FAILED(storage_->ReadBlocks(file_, 0, 1, buffer_.Data(), nullptr));
  const uint32_t magic = GetLE32(buffer_.Data());
  const uint32_t B = GetLE32(buffer_.Data() + 4);
  const uint32_t count = GetLE32(buffer_.Data() + 8);
  // A magic of 0 is accepted as well as kKxiMagic.
  if ((magic != kKxiMagic && magic != 0) || B == 0 || B % S != 0) return E_UNEXPECTED;
  const uint64_t ratio = B / S;
  const uint64_t headerBytes = 4 * kKxiHeaderWords + uint64_t{kKxiDescriptorBytes} * count;
  const uint64_t headerBlocks = HeaderBlocks(count, B);
  // A header reaching past the end of the file: the file is cut short.
  if (headerBlocks > fileBlocks / ratio) return E_UNEXPECTED;
  if (headerBytes > S) {
    KX_RETURN_IF_FAILED(buffer_.Allocate(headerBlocks * B, S));
    KX_RETURN_IF_FAILED(storage_->ReadBlocks(file_, 0, headerBlocks * ratio, buffer_.Data(), nullptr));
  }

  std::vector<KxiDescriptor> descriptors(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* p = buffer_.Data() + 4 * kKxiHeaderWords + uint64_t{kKxiDescriptorBytes} * i;
    uint32_t w[11];
    // Words 0 to 10 are type, width, height, periodX, periodY, originX, originY, flags, levels,
    // tileWidth and tileHeight, in the same order as the writer.
    for (int k = 0; k < 11; ++k) w[k] = GetLE32(p + 4 * k);
    KxiDescriptor& d = descriptors[i];
    d = {w[0] & kTypeMask, w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10]};
    // A single invalid descriptor rejects the whole file.
    if (!ValidDescriptor(d)) return E_INVALIDARG;
  }

  // The tiles must account for exactly the blocks of the file.
  Checked c;
  uint64_t total = headerBlocks;
  for (const KxiDescriptor& d : descriptors) {
    for (uint32_t level = 0; level < d.levels && !c.overflow; ++level) {
      const KxiLevel g = KxiLevelGeometry(d, level);
      if (g.width == 0 || g.height == 0) break;  // every smaller level is empty as well
      total = c.Add(total, LevelBlocks(d, g, B, c));
    }
  }
  // `total > fileBlocks / ratio` is tested first so that `total * ratio` cannot overflow. With
  // ratio 2 and 10 storage blocks, exactly 5 file blocks must be used.
  if (c.overflow || total > fileBlocks / ratio || total * ratio != fileBlocks) return E_UNEXPECTED;

  // Tile lists are built only once the total is known to fit, so PlaceTiles' unchecked arithmetic
  // is safe from wraparound. Its order matches the counting loop, including the break at the first
  // empty level.
  std::vector<std::vector<std::vector<KxiTile>>> tiles(count);
  uint64_t next = headerBlocks;
  for (uint32_t i = 0; i < count; ++i) {
    const KxiDescriptor& d = descriptors[i];
    for (uint32_t level = 0; level < d.levels; ++level) {
      const KxiLevel g = KxiLevelGeometry(d, level);
      if (g.width == 0 || g.height == 0) break;
      tiles[i].emplace_back();
      PlaceTiles(d, g, B, next, tiles[i].back());
    }
  }
  // Members change only on success; a failure leaves the reader as Open's earlier Close left it.
  fileBlockSize_ = B;
  ratio_ = ratio;
  descriptors_ = std::move(descriptors);
  tiles_ = std::move(tiles);
  return S_OK;
}

HRESULT KxiReader::ReadRect(uint32_t image, uint32_t level, const ImgRect& rect, CImg& dst) {
  if (file_ == nullptr) return E_IMG_EMPTY;
  if (image >= descriptors_.size() || level >= descriptors_[image].levels) return E_INVALIDARG;
  const KxiDescriptor& d = descriptors_[image];
  const KxiLevel g = KxiLevelGeometry(d, level);
  // The rectangle must lie inside the level's current geometry; on an empty level any non-empty
  // rectangle is rejected.
  if (rect.IsEmpty() || rect.left < 0 || rect.top < 0 || static_cast<uint64_t>(rect.right) > g.width ||
      static_cast<uint64_t>(rect.bottom) > g.height)
    return E_INVALIDARG;
  const ImgType type = d.type & kTypeMask;
  // A fixed-type destination keeps its type and is filled by conversion; otherwise it takes the
  // file's type and rows are copied as they are.
  KX_RETURN_IF_FAILED(PrepareOutput(dst, rect.Width(), rect.Height(), type));
  const bool same = SameType(dst.Type(), type);
  if (!same && !IsConvertible(type, dst.Type())) return E_IMG_BAD_OUTPUT;
  const uint32_t ps = TypePixelSize(type);
  const uint32_t bands = TypeBands(type);

  for (const KxiTile& t : Tiles(image, level)) {
    // Intersects the rectangle with each tile and skips tiles it misses. A tile at x=256 with 256
    // columns and a rect from 100 to 300 copies columns 256 to 299.
    const int64_t l = std::max<int64_t>(rect.left, t.x), r = std::min<int64_t>(rect.right, int64_t{t.x} + t.cols);
    const int64_t top = std::max<int64_t>(rect.top, t.y), b = std::min<int64_t>(rect.bottom, int64_t{t.y} + t.rows);
    if (l >= r || top >= b) continue;
    // The whole tile is read even when only part of it is needed. File-block indices are scaled by
    // ratio_ into storage blocks.
    KX_RETURN_IF_FAILED(buffer_.Allocate(t.blockCount * fileBlockSize_, storage_->BlockSize()));
    KX_RETURN_IF_FAILED(
        storage_->ReadBlocks(file_, t.firstBlock * ratio_, t.blockCount * ratio_, buffer_.Data(), nullptr));
    const size_t cols = static_cast<size_t>(r - l);
    for (int64_t y = top; y < b; ++y) {
      // Rows are found by the tile's padded pitch, not by cols*ps.
      const uint8_t* src = buffer_.Data() + static_cast<size_t>(y - t.y) * t.pitch + static_cast<size_t>(l - t.x) * ps;
      uint8_t* out = dst.PixelAddress(static_cast<int32_t>(l - rect.left), static_cast<int32_t>(y - rect.top));
      if (same) {
        std::memcpy(out, src, cols * ps);
      } else {
        // Conversion counts elements, which is pixels times bands.
        KX_RETURN_IF_FAILED(ConvertSpan(out, dst.Type(), src, type, cols * bands));
      }
    }
  }
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Writing

HRESULT KxiWriter::Create(BlockStorage* storage, const std::wstring& path, const std::vector<KxiLayout>& layouts) {
  Close();
  if (storage == nullptr) return E_POINTER;
  // The file block size written to the header is the storage's own, so written files always have a
  // ratio of 1.
  const uint32_t S = storage->BlockSize();
  std::vector<KxiDescriptor> descriptors;
  for (const KxiLayout& l : layouts) {
    if (l.width == 0 || l.height == 0 || (l.type & kTypeMask) == kTypeUndefined) return E_INVALIDARG;
    KxiDescriptor d;
    d.type = l.type & kTypeMask;
    d.width = l.width;
    d.height = l.height;
    d.periodX = l.periodX;
    d.periodY = l.periodY;
    d.originX = static_cast<uint32_t>(l.originX);
    d.originY = static_cast<uint32_t>(l.originY);
    d.flags = l.flags;
    d.levels = 1;
    // 256 x 256 tiles, grown only when the page holds more than twice such a tile.
    const uint64_t ps = TypePixelSize(d.type), half = S / 2;
    uint64_t tw = 256, th = 256;
    // Tiles grow only when a 256×256 tile fits in half a block. Width and height are doubled
    // alternately until the tile exceeds half a block. With 1-byte pixels and S = 1 MiB this ends
    // at 1024×1024.
    if (ps * 65536 <= half) {
      for (;;) {
        tw *= 2;
        if (tw * th * ps <= half) th *= 2;
        if (tw * th * ps > half) break;
      }
    }
    d.tileWidth = static_cast<uint32_t>(tw);
    d.tileHeight = static_cast<uint32_t>(th);
    descriptors.push_back(d);
  }
  // The header stores the count as a 32-bit word.
  if (descriptors.size() > UINT32_MAX) return E_INVALIDARG;

  const uint64_t headerBlocks = HeaderBlocks(descriptors.size(), S);
  std::vector<std::vector<KxiTile>> tiles(descriptors.size());
  uint64_t next = headerBlocks;
  for (size_t i = 0; i < descriptors.size(); ++i)
    PlaceTiles(descriptors[i], KxiLevelGeometry(descriptors[i], 0), S, next, tiles[i]);

  // The buffer is assumed zeroed, as WriteImage's comment states, so header bytes past the last
  // descriptor are written as zeros.
  KX_RETURN_IF_FAILED(buffer_.Allocate(headerBlocks * S, S));
  uint8_t* h = buffer_.Data();
  PutLE32(h, kKxiMagic);
  PutLE32(h + 4, S);
  PutLE32(h + 8, static_cast<uint32_t>(descriptors.size()));
  for (size_t i = 0; i < descriptors.size(); ++i) {
    const KxiDescriptor& d = descriptors[i];
    const uint32_t w[11] = {d.type,    d.width, d.height, d.periodX,   d.periodY,   d.originX,
                            d.originY, d.flags, d.levels, d.tileWidth, d.tileHeight};
    for (int k = 0; k < 11; ++k) PutLE32(h + 12 + kKxiDescriptorBytes * i + 4 * k, w[k]);
  }

  // The file is extended to its full final size before any tile is written, so WriteImage can
  // write tiles in any order at fixed block positions.
  KX_RETURN_IF_FAILED(storage->CreateFile(&file_, path.c_str(), next));
  storage_ = storage;
  HRESULT hr = storage->Extend(file_, next);
  if (Succeeded(hr)) hr = storage->WriteBlocks(file_, 0, headerBlocks, buffer_.Data(), nullptr);
  if (Failed(hr)) {
    Close();
    // On failure the new file is both closed and deleted, so a failed Create leaves no partial
    // file at `path`.
    storage->DeleteFile(path.c_str());
    return hr;
  }
  blockSize_ = S;
  descriptors_ = std::move(descriptors);
  tiles_ = std::move(tiles);
  return S_OK;
}

HRESULT KxiWriter::WriteImage(uint32_t index, const CImg& img) {
  if (file_ == nullptr) return E_IMG_EMPTY;
  if (index >= descriptors_.size()) return E_INVALIDARG;
  if (img.IsEmpty()) return E_IMG_EMPTY;
  const KxiDescriptor& d = descriptors_[index];
  // The image must match the descriptor fixed in Create exactly; no conversion is done on writing.
  if ((img.Type() & kTypeMask) != d.type || static_cast<uint32_t>(img.Width()) != d.width ||
      static_cast<uint32_t>(img.Height()) != d.height)
    return E_INVALIDARG;
  const uint32_t ps = TypePixelSize(d.type);
  for (const KxiTile& t : tiles_[index]) {
    // Zeroed each time, so that padding and the tail of the last block are always zero.
    KX_RETURN_IF_FAILED(buffer_.Allocate(t.blockCount * blockSize_, blockSize_));
    // Only cols*ps bytes per row are copied; the rest of each pitch stays zero from the
    // allocation.
    for (uint32_t y = 0; y < t.rows; ++y) {
      std::memcpy(buffer_.Data() + static_cast<size_t>(y) * t.pitch,
                  img.PixelAddress(static_cast<int32_t>(t.x), static_cast<int32_t>(t.y + y)),
                  static_cast<size_t>(t.cols) * ps);
    }
    // firstBlock is used directly as a storage block because the writer's file block equals the
    // storage block.
    KX_RETURN_IF_FAILED(storage_->WriteBlocks(file_, t.firstBlock, t.blockCount, buffer_.Data(), nullptr));
  }
  return S_OK;
}

HRESULT KxiWriter::Close() {
  HRESULT hr = S_OK;
  // Close's result is returned because closing can be the step that fails to write; KxiSave treats
  // it as the save's result.
  if (storage_ != nullptr && file_ != nullptr) hr = storage_->CloseFile(file_);
  file_ = nullptr;
  storage_ = nullptr;
  descriptors_.clear();
  tiles_.clear();
  return hr;
}

// ---------------------------------------------------------------------------------------------

HRESULT KxiLoad(const std::wstring& path, CImg& img, BlockStorage* storage, uint64_t maxPixels) {
  // Without a caller-supplied storage, a file-based one local to this call is used.
  BlockFileStorage own;
  if (storage == nullptr) storage = &own;
  KxiReader reader;
  KX_RETURN_IF_FAILED(reader.Open(storage, path));
  // A file without images has nothing to load.
  if (reader.ImageCount() == 0) return E_UNEXPECTED;
  const KxiDescriptor& d = reader.Descriptor(0);
  // Sizes above INT32_MAX cannot be represented in an image, so they are refused before ReadRect,
  // along with anything above maxPixels.
  if (d.width > INT32_MAX || d.height > INT32_MAX) return E_OUTOFMEMORY;
  if (uint64_t{d.width} * uint64_t{d.height} > maxPixels) return E_IMG_TOO_LARGE;
  const ImgRect whole{0, 0, static_cast<int32_t>(d.width), static_cast<int32_t>(d.height)};
  return reader.ReadRect(0, 0, whole, img);
}

HRESULT KxiSave(const std::wstring& path, const CImg& img, BlockStorage* storage) {
  if (img.IsEmpty()) return E_IMG_EMPTY;
  BlockFileStorage own;
  if (storage == nullptr) storage = &own;
  // The tiles are written in place through the storage, so the file is written under a
  // temporary name of the same folder (created exclusively, never through a link) and renamed
  // once whole: a failed save leaves nothing under `path`, and a link there is replaced rather
  // than written through.
  AtomicFile file;
  KX_RETURN_IF_FAILED(file.Create(path));
  // The storage opens the file again by name. It is given the file this save created, through
  // the descriptor still open on it, not the temporary name: whoever may write the folder could
  // put a link under that name in the meantime, and the tiles would be written through it.
  std::string reopen = file.TempPath();
  // When /proc/self/fd is usable, the storage reopens the descriptor's own file; otherwise it
  // falls back to the temporary name.
  if (access("/proc/self/fd", X_OK) == 0) reopen = "/proc/self/fd/" + std::to_string(fileno(file.get()));
  HRESULT hr;
  {
    KxiWriter writer;
    hr = writer.Create(storage, Utf8ToWide(reopen), {KxiLayoutOf(img)});
    if (Succeeded(hr)) hr = writer.WriteImage(0, img);
    const HRESULT closed = writer.Close();
    // The writer is closed in its own scope before the AtomicFile is closed and committed, and its
    // close error counts only when everything before it succeeded.
    if (Succeeded(hr)) hr = closed;
  }
  if (Succeeded(hr)) hr = file.Close();
  if (Succeeded(hr)) hr = file.Commit();
  if (Failed(hr)) file.Discard();
  return hr;
}

}  // namespace kx
