/*
 * Converts between wide strings and UTF-8 with an escape for stray bytes, maps errno values to
 * result codes, opens regular files for reading, and writes files under a temporary name before
 * renaming them into place. Utf8ToWide and WideToUtf8 pair through kEscapeBase, so a byte that
 * fails ValidSequence comes back unchanged on the way out, and each path this file hands to the
 * system goes through WideToUtf8 first. AtomicFile keeps its stream, the temporary and final names
 * and a closed flag. Create must come before Close or Commit, and Discard is the common exit for
 * failures, resetting all four members.
 */
#include "fileio/fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string_view>

#include "fileio/imagefile.h"

namespace kx {

namespace {

// Adding byte - 0x80 maps 0x80 to U+DC80 and 0xFF to U+DCFF; bytes below 0x80 are always valid
// UTF-8 on their own, so they never need escaping.
constexpr uint32_t kEscapeBase = 0xDC80;  // U+DC80..U+DCFF carry undecodable bytes 0x80..0xFF

// Length of the valid UTF-8 sequence at s[i], 0 when it is not one (overlong forms, surrogates
// and values above U+10FFFF are not valid).
size_t ValidSequence(std::string_view s, size_t i, uint32_t* cp) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b0 = byte(i);
  size_t len;
  uint32_t value;
  // Lead bytes 0xC0 and 0xC1 are left out because they could only start an overlong two-byte form,
  // 0xF5 and above because they would start values beyond U+10FFFF, and continuation bytes used as
  // leads fall to the last branch.
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    value = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    value = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the string is invalid, so its lead byte is escaped alone
  // and decoding resumes at the next byte.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    value = (value << 6) | (b & 0x3F);
  }
  // Overlong three- and four-byte forms are caught here by value (E0 80 80 decodes to 0, below
  // 0x800); two-byte overlongs were already excluded by the 0xC2 lower bound.
  if ((len == 3 && value < 0x800) || (len == 4 && value < 0x10000) || value > 0x10FFFF ||
      (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  *cp = value;
  return len;
}

// Writes cp in its shortest UTF-8 form; WideToUtf8 passes only scalar values up to U+10FFFF, so
// the last branch takes every value from 0x10000.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::wstring Utf8ToWide(const std::string& bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    uint32_t cp = 0;
    const size_t len = ValidSequence(bytes, i, &cp);
    if (len == 0) {
      // Only the lead byte is escaped: C3 28 gives U+DCC3, then '(' because 0x28 is read next as
      // its own one-byte sequence.
      out += static_cast<wchar_t>(kEscapeBase + (static_cast<uint8_t>(bytes[i]) - 0x80));
      ++i;
    } else {
      out += static_cast<wchar_t>(cp);
      i += len;
    }
  }
  return out;
}

std::string WideToUtf8(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (const wchar_t wc : text) {
    const uint32_t cp = static_cast<uint32_t>(wc);
    // The escape range is tested before the surrogate range that contains it, so escaped bytes are
    // restored instead of becoming U+FFFD.
    if (cp >= kEscapeBase && cp <= kEscapeBase + 0x7F) {
      out += static_cast<char>(cp - kEscapeBase + 0x80);
    } else if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      AppendUtf8(out, 0xFFFD);
    } else {
      AppendUtf8(out, cp);
    }
  }
  return out;
}

HRESULT HResultFromFileErrno(int err) {
  switch (err) {
    case 0:
      return S_OK;
    case ENOENT:
      return E_FILE_NOT_FOUND;
    case ENOTDIR:
      return E_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
      return E_ACCESSDENIED;
    case ENOMEM:
      return E_OUTOFMEMORY;
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
      return E_DISK_FULL;
    default:
      return E_FAIL;
  }
}

HRESULT OpenForRead(const std::wstring& path, UniqueFile& file) {
  const std::string p = WideToUtf8(path);
  // O_NONBLOCK: a FIFO (or a device) under an image's name must not hold the caller until
  // someone writes to it; such files are refused below anyway.
  const int fd = open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return HResultFromFileErrno(errno);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    return HResultFromFileErrno(err);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return E_ACCESSDENIED;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // From here the FILE owns the descriptor; only when fdopen fails is it closed by hand.
  FILE* f = fdopen(fd, "rb");
  if (!f) {
    const int err = errno;
    close(fd);
    return HResultFromFileErrno(err);
  }
  file.reset(f);
  return S_OK;
}

// The source is left with a null stream and empty names, so its destructor's Discard removes no
// file.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : file_(other.file_), temp_(std::move(other.temp_)), final_(std::move(other.final_)), closed_(other.closed_) {
  other.file_ = nullptr;
  other.temp_.clear();
  other.final_.clear();
  other.closed_ = false;
}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    // Whatever this object was writing is discarded before taking over, which also removes its
    // final name.
    Discard();
    file_ = other.file_;
    temp_ = std::move(other.temp_);
    final_ = std::move(other.final_);
    closed_ = other.closed_;
    other.file_ = nullptr;
    other.temp_.clear();
    other.final_.clear();
    other.closed_ = false;
  }
  return *this;
}

HRESULT AtomicFile::Create(const std::wstring& path) {
  Discard();
  final_ = WideToUtf8(path);
  // For /tmp/picture.png, dir is /tmp/ and name is picture.png (11 bytes); keep is 1, giving
  // /tmp/.p~ plus eight hex digits, 11 bytes like the final name.
  const size_t slash = final_.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : final_.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? final_ : final_.substr(slash + 1);
  // A hidden name of the same folder (so the rename stays on one file system), random per try;
  // O_EXCL makes a name someone else holds fail instead of being shared. The name is no longer
  // than the final one (from 10 bytes on), so a path that fits the system's limits still fits
  // while it is being written.
  thread_local std::minstd_rand random(
      static_cast<uint32_t>(getpid()) * 2654435761u ^
      static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  int fd = -1;
  int err = EEXIST;
  // Retries only while the chosen name already exists, up to 100 times; any other error ends the
  // loop at once.
  for (int attempt = 0; attempt < 100 && fd < 0 && err == EEXIST; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof(suffix), "~%08x", static_cast<unsigned>(random()));
    const size_t keep = name.size() > 10 ? name.size() - 10 : 0;
    temp_ = dir + "." + name.substr(0, keep) + suffix;
    fd = open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    err = fd < 0 ? errno : 0;
  }
  if (fd < 0) {
    // temp_ is cleared first so Discard does not unlink a name this call never created; final_ is
    // still set, so the final name is removed.
    temp_.clear();
    Discard();
    return HResultFromFileErrno(err == 0 ? EEXIST : err);
  }
  file_ = fdopen(fd, "wb");
  if (file_ == nullptr) {
    err = errno;
    close(fd);
    Discard();
    return HResultFromFileErrno(err);
  }
  closed_ = false;
  return S_OK;
}

HRESULT AtomicFile::Close() {
  // A second Close after a successful one does nothing and succeeds; Commit relies on this after
  // an explicit Close.
  if (closed_) return S_OK;
  if (file_ == nullptr) return E_FAIL;
  // Output is buffered: a write that failed may show only in the error flag or at the close.
  const bool writeFailed = std::ferror(file_) != 0;
  // errno is zeroed before each call so a failure that sets no errno is reported as
  // E_IMG_FILE_WRITE.
  errno = 0;
  const int flushed = std::fflush(file_);
  const int flushErr = errno;
  errno = 0;
  const int closed = std::fclose(file_);
  const int closeErr = errno;
  file_ = nullptr;
  if (writeFailed || flushed != 0 || closed != 0) {
    // The flush error wins over the close error; codes that map only to E_FAIL are reported as a
    // write failure instead.
    const int err = flushed != 0 ? flushErr : closed != 0 ? closeErr : 0;
    Discard();
    return err == 0                              ? E_IMG_FILE_WRITE
           : HResultFromFileErrno(err) == E_FAIL ? E_IMG_FILE_WRITE
                                                 : HResultFromFileErrno(err);
  }
  closed_ = true;
  return S_OK;
}

HRESULT AtomicFile::Commit() {
  // No temporary name means Create did not succeed or the file was already committed.
  if (temp_.empty()) {
    Discard();
    return E_FAIL;
  }
  KX_RETURN_IF_FAILED(Close());
  if (rename(temp_.c_str(), final_.c_str()) != 0) {
    const int err = errno;
    Discard();
    return HResultFromFileErrno(err);
  }
  // Clearing the names keeps the destructor's Discard from unlinking the committed file.
  temp_.clear();
  final_.clear();
  closed_ = false;
  return S_OK;
}

void AtomicFile::Discard() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  if (!temp_.empty()) unlink(temp_.c_str());
  // unlink removes a link itself, never what it points to.
  if (!final_.empty()) unlink(final_.c_str());
  temp_.clear();
  final_.clear();
  closed_ = false;
}

// Only '/' separates components: for a.b/c the extension is empty, and for .profile the name is
// empty and the extension is the whole component.
bool SplitPath(const std::wstring& path, std::wstring* name, std::wstring* ext) {
  const size_t slash = path.find_last_of(L'/');
  const size_t start = slash == std::wstring::npos ? 0 : slash + 1;
  const std::wstring last = path.substr(start);
  const size_t dot = last.find_last_of(L'.');
  std::wstring n = dot == std::wstring::npos ? last : last.substr(0, dot);
  std::wstring e = dot == std::wstring::npos ? std::wstring() : last.substr(dot);
  // The check comes before any output is written, so on false both name and ext are left
  // untouched.
  if (n.size() > 260 || e.size() > 260) return false;
  if (name) *name = std::move(n);
  if (ext) *ext = std::move(e);
  return true;
}

std::wstring LowerAscii(std::wstring s) {
  for (wchar_t& c : s) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return s;
}

}  // namespace kx
