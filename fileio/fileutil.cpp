#include "fileio/fileutil.h"

#include <sys/stat.h>

#include <cerrno>

#include "fileio/imagefile.h"

namespace kx {

std::string WideToUtf8(const std::wstring& s) {
  std::string out;
  out.reserve(s.size());
  for (wchar_t wc : s) {
    uint32_t c = static_cast<uint32_t>(wc);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::wstring Utf8ToWide(const std::string& s) {
  std::wstring out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t b = static_cast<uint8_t>(s[i]);
    uint32_t c = 0xFFFD;
    size_t len = 1;
    if (b < 0x80) {
      c = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
    }
    if (len > 1) {
      if (i + len > s.size()) {
        len = 1;
      } else {
        uint32_t v = b & (0x7F >> len);
        bool ok = true;
        for (size_t k = 1; k < len; ++k) {
          const uint8_t t = static_cast<uint8_t>(s[i + k]);
          if ((t & 0xC0) != 0x80) ok = false;
          v = (v << 6) | (t & 0x3F);
        }
        if (ok) c = v; else len = 1;
      }
    }
    out += static_cast<wchar_t>(c);
    i += len;
  }
  return out;
}

HRESULT HResultFromFileErrno(int err) {
  switch (err) {
    case 0: return S_OK;
    case ENOENT: return E_FILE_NOT_FOUND;
    case ENOTDIR: return E_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return E_ACCESSDENIED;
    case ENOMEM: return E_OUTOFMEMORY;
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
      return E_DISK_FULL;
    default: return E_FAIL;
  }
}

HRESULT OpenForRead(const std::wstring& path, UniqueFile& file) {
  const std::string p = WideToUtf8(path);
  errno = 0;
  FILE* f = fopen(p.c_str(), "rb");
  if (!f) return HResultFromFileErrno(errno ? errno : ENOENT);
  UniqueFile owned(f);
  struct stat st;
  if (fstat(fileno(f), &st) != 0) return HResultFromFileErrno(errno);
  if (S_ISDIR(st.st_mode)) return E_ACCESSDENIED;
  file = std::move(owned);
  return S_OK;
}

HRESULT OpenForWrite(const std::wstring& path, UniqueFile& file) {
  const std::string p = WideToUtf8(path);
  errno = 0;
  FILE* f = fopen(p.c_str(), "wb");
  if (!f) return HResultFromFileErrno(errno ? errno : EACCES);
  file.reset(f);
  return S_OK;
}

bool SplitPath(const std::wstring& path, std::wstring* name, std::wstring* ext) {
  const size_t slash = path.find_last_of(L'/');
  const size_t start = slash == std::wstring::npos ? 0 : slash + 1;
  const std::wstring last = path.substr(start);
  const size_t dot = last.find_last_of(L'.');
  std::wstring n = dot == std::wstring::npos ? last : last.substr(0, dot);
  std::wstring e = dot == std::wstring::npos ? std::wstring() : last.substr(dot);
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
