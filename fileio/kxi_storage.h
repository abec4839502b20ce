// Block storage: files read and written in whole blocks of the memory page size, the way the
// native image format (fileio/kxi_format.h) lays out its tiles.
//
// Every transfer is a whole number of blocks at a block-aligned file offset, from or into a
// buffer aligned to the block size (BlockBuffer gives one). Files are opened for direct I/O
// (O_DIRECT) so that tiles do not pass through the page cache; where the file system refuses
// direct I/O (tmpfs, some network and FUSE file systems) the storage quietly uses buffered I/O.
// The bytes on disk and the result codes are the same either way.
//
// A transfer given a completion callback reports its result through the callback, which has run
// by the time the call returns; the call itself then returns S_OK once its arguments are valid.
//
// Result codes:
//   missing file handle                     E_IMG_EMPTY
//   block range outside the file, 0 blocks,
//   null buffer or path                      E_INVALIDARG
//   buffer not aligned to the block size     E_POINTER
//   growing past the file's maximum          E_ACCESSDENIED (0x80070005)
//   growing past the free-space limit        E_DISK_FULL (0x80070070)
//   a failing system call                    0x80070000 | error (the usual Windows numbers for
//                                            missing files, access and a full disk)
// A storage object and its files are used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/result.h"

namespace kx {

// An open file of a block storage. Owned by the storage: CloseFile frees it.
struct BlockFile;

// Completion of a transfer: `done` is called with `context` and the transfer's result.
struct BlockCallback {
  void (*done)(void* context, HRESULT result) = nullptr;
  void* context = nullptr;
};

class BlockStorage {
 public:
  virtual ~BlockStorage() = default;
  // Block size in bytes.
  virtual uint32_t BlockSize() const = 0;
  // With a path: opens or creates that file for reading and writing and empties it. Without
  // (null): a uniquely named temporary file "IMG..." in the temporary directory, removed when
  // closed. The file starts with 0 blocks; `maxBlocks` limits its growth (0: no limit).
  virtual HRESULT CreateFile(BlockFile** file, const wchar_t* path, uint64_t maxBlocks) = 0;
  // The file's current block count; 0 for no file.
  virtual uint64_t BlockCount(const BlockFile* file) const = 0;
  // Grows the file by `blocks` blocks (their contents are zero).
  virtual HRESULT Extend(BlockFile* file, uint64_t blocks) = 0;
  // Opens an existing file: read-only, or for reading and writing. Its block count is its size
  // divided by the block size (a partial last block is not part of it).
  virtual HRESULT OpenFile(BlockFile** file, uint64_t* blockCount, const wchar_t* path, bool readOnly) = 0;
  virtual HRESULT ReadBlocks(BlockFile* file, uint64_t first, uint64_t count, void* buffer,
                             const BlockCallback* callback) = 0;
  virtual HRESULT WriteBlocks(BlockFile* file, uint64_t first, uint64_t count, const void* buffer,
                              const BlockCallback* callback) = 0;
  // Closes the file and frees its record; null is accepted.
  virtual HRESULT CloseFile(BlockFile* file) = 0;
  virtual HRESULT DeleteFile(const wchar_t* path) = 0;
};

// Block storage on the local file system; the block size is the page size.
class BlockFileStorage final : public BlockStorage {
 public:
  // allowDirect false: always buffered I/O (for comparison and for file systems where direct I/O
  // is accepted but slow).
  explicit BlockFileStorage(bool allowDirect = true);
  ~BlockFileStorage() override = default;

  uint32_t BlockSize() const override { return blockSize_; }
  HRESULT CreateFile(BlockFile** file, const wchar_t* path, uint64_t maxBlocks) override;
  uint64_t BlockCount(const BlockFile* file) const override;
  HRESULT Extend(BlockFile* file, uint64_t blocks) override;
  HRESULT OpenFile(BlockFile** file, uint64_t* blockCount, const wchar_t* path, bool readOnly) override;
  HRESULT ReadBlocks(BlockFile* file, uint64_t first, uint64_t count, void* buffer,
                     const BlockCallback* callback) override;
  HRESULT WriteBlocks(BlockFile* file, uint64_t first, uint64_t count, const void* buffer,
                      const BlockCallback* callback) override;
  HRESULT CloseFile(BlockFile* file) override;
  HRESULT DeleteFile(const wchar_t* path) override;

  // Bytes the storage may still add to its files (0: unknown, no limit).
  void SetFreeSpaceLimit(uint64_t bytes) { freeSpaceLimit_ = bytes; }
  // Whether an open file currently transfers with direct I/O.
  static bool IsDirect(const BlockFile* file);

 private:
  HRESULT CheckTransfer(const BlockFile* file, uint64_t first, uint64_t count, const void* buffer) const;
  HRESULT Finish(HRESULT hr, const BlockCallback* callback) const;

  uint32_t blockSize_;
  bool allowDirect_;
  uint64_t freeSpaceLimit_ = 0;
};

// A zeroed buffer aligned to (and a whole number of) blocks of a storage.
class BlockBuffer {
 public:
  BlockBuffer() = default;
  ~BlockBuffer();
  BlockBuffer(const BlockBuffer&) = delete;
  BlockBuffer& operator=(const BlockBuffer&) = delete;
  // Makes room for at least `bytes`, rounded up to whole blocks, all zero. E_OUTOFMEMORY.
  HRESULT Allocate(uint64_t bytes, uint32_t blockSize);
  uint8_t* Data() const { return data_; }
  uint64_t Size() const { return size_; }
  void Zero();

 private:
  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace kx
