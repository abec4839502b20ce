/*
 * Implements the block storage over POSIX file descriptors. Each BlockFile record carries the
 * descriptor, the name, the block count the storage tracks, a growth cap and whether direct I/O is
 * on. CreateFile and OpenFile build records through NewRecord, and Extend grows files with
 * ftruncate. ReadBlocks and WriteBlocks first check range and alignment in CheckTransfer, move
 * bytes with Transfer, and hand the result to Finish, which routes it to a callback if one is
 * given. Direct I/O is tried per file and dropped for good at the first transfer refused with
 * EINVAL. BlockBuffer supplies the zeroed, block-aligned memory that transfers need.
 */
#include "fileio/kxi_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

#include "fileio/fileutil.h"

namespace kx {

struct BlockFile {
  int fd = -1;
  std::string name;
  // Tracked here rather than queried from the file: Extend adds to it and CheckTransfer bounds
  // every range by it.
  uint64_t blocks = 0;
  uint64_t maxBlocks = 0;  // 0: no limit
  bool direct = false;
};

namespace {

// The file layer's numbers where it has one (missing file, access, full disk), otherwise the
// error number itself under 0x8007.
HRESULT SystemError(int err) {
  // A call that failed with errno still 0 is reported as a plain failure, never as success.
  if (err == 0) return E_FAIL;
  const HRESULT hr = HResultFromFileErrno(err);
  return hr == E_FAIL ? HResultFromErrno(err) : hr;
}

// A read that meets the end of the file before the range is complete (the file shrank).
constexpr HRESULT E_HANDLE_EOF = static_cast<HRESULT>(0x80070026);

// Switches direct I/O on for an open file; false where the file system refuses it.
bool EnableDirect(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_DIRECT) == 0;
}
void DisableDirect(BlockFile* f) {
  const int flags = fcntl(f->fd, F_GETFL);
  if (flags >= 0) (void)fcntl(f->fd, F_SETFL, flags & ~O_DIRECT);
  f->direct = false;
}

// Moves all `bytes` with pread or pwrite, retrying interrupted and partial transfers. A file
// system that accepted direct I/O at open but refuses the transfer itself (EINVAL) is switched
// to buffered I/O and the transfer repeated.
template <bool kWrite>
HRESULT Transfer(BlockFile* f, uint64_t offset, uint64_t bytes, uint8_t* buffer) {
  uint64_t done = 0;
  while (done < bytes) {
    // Each system call moves at most 1 GiB, so the count fits size_t and the ssize_t result; a 3
    // GiB read takes three full chunks.
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(bytes - done, uint64_t{1} << 30));
    const off_t at = static_cast<off_t>(offset + done);
    const ssize_t n = kWrite ? pwrite(f->fd, buffer + done, chunk, at) : pread(f->fd, buffer + done, chunk, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      // `done` is unchanged, so the same chunk is retried at the same offset, now buffered.
      if (errno == EINVAL && f->direct) {
        DisableDirect(f);
        continue;
      }
      return SystemError(errno);
    }
    // A write that moves no bytes counts as a full disk; a read that gets none has reached the end
    // of the file.
    if (n == 0) return kWrite ? E_DISK_FULL : E_HANDLE_EOF;
    done += static_cast<uint64_t>(n);
  }
  return S_OK;
}

HRESULT NewRecord(BlockFile** out, int fd, std::string name, uint64_t blocks, uint64_t maxBlocks, bool allowDirect) {
  BlockFile* f = new (std::nothrow) BlockFile;
  if (f == nullptr) {
    close(fd);
    return E_OUTOFMEMORY;
  }
  f->fd = fd;
  f->name = std::move(name);
  f->blocks = blocks;
  f->maxBlocks = maxBlocks;
  // Direct I/O is on only when the storage allows it and fcntl accepts O_DIRECT.
  f->direct = allowDirect && EnableDirect(fd);
  *out = f;
  return S_OK;
}

}  // namespace

BlockFileStorage::BlockFileStorage(bool allowDirect) : allowDirect_(allowDirect) {
  const long page = sysconf(_SC_PAGESIZE);
  // sysconf returns -1 when the page size is unknown; 4096 is then used.
  blockSize_ = page > 0 ? static_cast<uint32_t>(page) : 4096u;
}

bool BlockFileStorage::IsDirect(const BlockFile* file) { return file != nullptr && file->direct; }

HRESULT BlockFileStorage::CreateFile(BlockFile** file, const wchar_t* path, uint64_t maxBlocks) {
  if (file == nullptr) return E_POINTER;
  *file = nullptr;
  if (path != nullptr) {
    std::string name = WideToUtf8(path);
    // O_TRUNC empties an existing file, which matches the record starting at 0 blocks.
    const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return SystemError(errno);
    return NewRecord(file, fd, std::move(name), 0, maxBlocks, allowDirect_);
  }
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  // If the temporary directory cannot be found, "/tmp" is used; mkostemp replaces the six X
  // characters in place.
  std::string name = ((ec ? std::filesystem::path("/tmp") : dir) / "IMGXXXXXX").string();
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return SystemError(errno);
  // Removed now: the open descriptor keeps the file alive until it is closed.
  unlink(name.c_str());
  return NewRecord(file, fd, std::move(name), 0, maxBlocks, allowDirect_);
}

uint64_t BlockFileStorage::BlockCount(const BlockFile* file) const { return file != nullptr ? file->blocks : 0; }

HRESULT BlockFileStorage::Extend(BlockFile* file, uint64_t blocks) {
  if (file == nullptr) return E_IMG_EMPTY;
  if (blocks == 0) return E_INVALIDARG;
  // Ensures (file->blocks + blocks) * blockSize_ cannot overflow 64 bits; with 4096-byte blocks
  // the total may not pass UINT64_MAX / 4096 blocks.
  if (blocks > UINT64_MAX / blockSize_ - file->blocks) return E_ACCESSDENIED;
  const uint64_t total = file->blocks + blocks;
  if (file->maxBlocks != 0 && total > file->maxBlocks) return E_ACCESSDENIED;
  // The limit is compared with the bytes being added, not with the file's total size.
  if (freeSpaceLimit_ != 0 && blocks * blockSize_ > freeSpaceLimit_) return E_DISK_FULL;
  // off_t is signed, so the new size must stay within INT64_MAX.
  if (total * blockSize_ > static_cast<uint64_t>(INT64_MAX)) return E_ACCESSDENIED;
  // The new blocks read as zero, and the count changes only after ftruncate succeeds.
  if (ftruncate(file->fd, static_cast<off_t>(total * blockSize_)) != 0) return SystemError(errno);
  file->blocks = total;
  return S_OK;
}

HRESULT BlockFileStorage::OpenFile(BlockFile** file, uint64_t* blockCount, const wchar_t* path, bool readOnly) {
  if (file == nullptr) return E_POINTER;
  *file = nullptr;
  if (blockCount) *blockCount = 0;
  if (path == nullptr) return E_INVALIDARG;
  std::string name = WideToUtf8(path);
  // Without O_NONBLOCK a FIFO under the name would block here until a writer came.
  const int fd = open(name.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return SystemError(errno);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    return SystemError(err);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return E_ACCESSDENIED;
  }
  // Now that the file is known to be regular, blocking mode is restored for the transfers.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // A partial last block is dropped: 10000 bytes with 4096-byte blocks count as 2 blocks.
  const uint64_t blocks = static_cast<uint64_t>(st.st_size) / blockSize_;
  KX_RETURN_IF_FAILED(NewRecord(file, fd, std::move(name), blocks, 0, allowDirect_));
  if (blockCount) *blockCount = blocks;
  return S_OK;
}

HRESULT BlockFileStorage::CheckTransfer(const BlockFile* file, uint64_t first, uint64_t count,
                                        const void* buffer) const {
  if (file == nullptr) return E_IMG_EMPTY;
  // Comparing count with blocks - first, after first <= blocks holds, avoids overflowing first +
  // count. With 8 blocks, first 6 and count 3, 3 > 2 is rejected.
  if (count == 0 || buffer == nullptr || first > file->blocks || count > file->blocks - first) return E_INVALIDARG;
  // The buffer address must be a multiple of the block size, as direct I/O requires.
  if (reinterpret_cast<uintptr_t>(buffer) % blockSize_ != 0) return E_POINTER;
  return S_OK;
}

HRESULT BlockFileStorage::Finish(HRESULT hr, const BlockCallback* callback) const {
  // Without a callback the transfer result is returned; with one, the callback gets the result and
  // the call returns S_OK.
  if (callback == nullptr || callback->done == nullptr) return hr;
  callback->done(callback->context, hr);
  return S_OK;
}

HRESULT BlockFileStorage::ReadBlocks(BlockFile* file, uint64_t first, uint64_t count, void* buffer,
                                     const BlockCallback* callback) {
  KX_RETURN_IF_FAILED(CheckTransfer(file, first, count, buffer));
  return Finish(Transfer<false>(file, first * blockSize_, count * blockSize_, static_cast<uint8_t*>(buffer)), callback);
}

HRESULT BlockFileStorage::WriteBlocks(BlockFile* file, uint64_t first, uint64_t count, const void* buffer,
                                      const BlockCallback* callback) {
  KX_RETURN_IF_FAILED(CheckTransfer(file, first, count, buffer));
  // pwrite does not write through the pointer; the cast only serves the shared loop.
  return Finish(Transfer<true>(file, first * blockSize_, count * blockSize_,
                               const_cast<uint8_t*>(static_cast<const uint8_t*>(buffer))),
                callback);
}

HRESULT BlockFileStorage::CloseFile(BlockFile* file) {
  if (file == nullptr) return S_OK;
  const int rc = close(file->fd);
  // errno is saved before delete, which could change it.
  const int err = errno;
  delete file;
  return rc == 0 ? S_OK : SystemError(err);
}

HRESULT BlockFileStorage::DeleteFile(const wchar_t* path) {
  if (path == nullptr) return E_INVALIDARG;
  if (unlink(WideToUtf8(path).c_str()) != 0) return SystemError(errno);
  return S_OK;
}

// ---------------------------------------------------------------------------------------------

BlockBuffer::~BlockBuffer() { std::free(data_); }

HRESULT BlockBuffer::Allocate(uint64_t bytes, uint32_t blockSize) {
  if (blockSize == 0) return E_INVALIDARG;
  // Rounds up to whole blocks: 5000 bytes with 4096-byte blocks gives 2 blocks, 8192 bytes. Zero
  // bytes still get one block.
  const uint64_t blocks = bytes / blockSize + (bytes % blockSize != 0);
  const uint64_t size = std::max<uint64_t>(blocks, 1) * blockSize;
  if (size > SIZE_MAX / 2) return E_OUTOFMEMORY;
  // The existing buffer is reused if it is big enough and aligned to this block size. size_ keeps
  // the larger old size, and Zero clears all of it.
  if (data_ != nullptr && size <= size_ && reinterpret_cast<uintptr_t>(data_) % blockSize == 0) {
    Zero();
    return S_OK;
  }
  // aligned_alloc needs the size to be a multiple of the alignment, which whole blocks guarantee.
  // The old buffer is freed only after the new one exists, so a failure leaves it in place.
  void* p = std::aligned_alloc(blockSize, static_cast<size_t>(size));
  if (p == nullptr) return E_OUTOFMEMORY;
  std::free(data_);
  data_ = static_cast<uint8_t*>(p);
  size_ = size;
  Zero();
  return S_OK;
}

void BlockBuffer::Zero() {
  if (data_) std::memset(data_, 0, static_cast<size_t>(size_));
}

}  // namespace kx
