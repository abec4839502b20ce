// Files for the codecs: paths as wide strings, FILE handles owned by RAII, system errors as
// result codes.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "core/result.h"

namespace kx {

// Closes the FILE when it goes out of scope.
struct FileCloser {
  void operator()(FILE* f) const {
    if (f) fclose(f);
  }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

// Wide strings in memory, UTF-8 bytes in files, names and on the console. Linux hands out bytes
// that need not be UTF-8: a byte that is not part of valid UTF-8 decodes to the lone surrogate
// U+DC80 + (byte - 0x80), and encoding turns such a surrogate back into its byte, so any name
// read from a directory or the command line reaches the file system unchanged. Other lone
// surrogates and values above U+10FFFF encode as U+FFFD.
std::string WideToUtf8(const std::wstring& s);
std::wstring Utf8ToWide(const std::string& s);

// An errno value as a result code, with the numbers the rest of the library uses:
// ENOENT 0x80070002, ENOTDIR 0x80070003, EACCES / EPERM / EISDIR / EROFS 0x80070005,
// ENOMEM E_OUTOFMEMORY, ENOSPC / EDQUOT 0x80070070, anything else E_FAIL.
HRESULT HResultFromFileErrno(int err);

// Opens a regular file for reading; anything else (a directory, a FIFO, a device) is refused
// with E_ACCESSDENIED, without waiting on it.
HRESULT OpenForRead(const std::wstring& path, UniqueFile& file);

// A file that appears under its name only once it is whole. It is written under a fresh name
// in the same folder (created exclusively, never through a symbolic link, with the mode a new
// file gets), then renamed over the final name, which replaces a link there rather than
// writing to its target. Every failure (a write, the close, the rename) removes the temporary
// file and whatever had the final name before, so no earlier or partial file passes for this
// one. Destroyed without Commit, it is discarded the same way.
class AtomicFile {
 public:
  AtomicFile() = default;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  ~AtomicFile() { Discard(); }

  // Starts the file `path`; any file being written before is discarded first.
  HRESULT Create(const std::wstring& path);
  // The stream to write to; null before Create, after Commit and after a failure.
  FILE* get() const { return file_; }
  explicit operator bool() const { return file_ != nullptr; }
  // The name being written, for steps that reopen the file by name before it is committed.
  const std::string& TempPath() const { return temp_; }
  // Closes the stream, checking its error flag and the close itself; the file stays under its
  // temporary name. On failure the file is discarded.
  HRESULT Close();
  // Closes (unless closed) and renames the file to its final name.
  HRESULT Commit();
  // Drops the temporary file and removes the final name.
  void Discard();

 private:
  FILE* file_ = nullptr;
  std::string temp_;
  std::string final_;
  bool closed_ = false;
};

// Splits the last path component into name and extension (the text from its last ".",
// including the dot; empty when there is none). False when either part is longer than
// 260 characters.
bool SplitPath(const std::wstring& path, std::wstring* name, std::wstring* ext);

// ASCII lower case.
std::wstring LowerAscii(std::wstring s);

}  // namespace kx
