#include "examples/edgedetection/text_util.h"

#include <climits>
#include <cwchar>
#include <cwctype>

namespace kx {
namespace {

constexpr uint32_t kEscapeBase = 0xDC80;  // U+DC80..U+DCFF carry undecodable bytes 0x80..0xFF

// Length of the valid UTF-8 sequence at s[i], 0 when it is not one (overlong forms, surrogates
// and values above U+10FFFF are not valid).
size_t ValidSequence(std::string_view s, size_t i, uint32_t* cp) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b0 = byte(i);
  size_t len;
  uint32_t value;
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
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    value = (value << 6) | (b & 0x3F);
  }
  if ((len == 3 && value < 0x800) || (len == 4 && value < 0x10000) || value > 0x10FFFF ||
      (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  *cp = value;
  return len;
}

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

std::wstring FromUtf8(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    uint32_t cp = 0;
    const size_t len = ValidSequence(bytes, i, &cp);
    if (len == 0) {
      out += static_cast<wchar_t>(kEscapeBase + (static_cast<uint8_t>(bytes[i]) - 0x80));
      ++i;
    } else {
      out += static_cast<wchar_t>(cp);
      i += len;
    }
  }
  return out;
}

std::string ToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (const wchar_t wc : text) {
    const uint32_t cp = static_cast<uint32_t>(wc);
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

void PrintText(std::FILE* out, std::wstring_view text) {
  const std::string bytes = ToUtf8(text);
  std::fwrite(bytes.data(), 1, bytes.size(), out);
}

std::wstring JoinPath(std::wstring_view dir, std::wstring_view name) {
  std::wstring path(dir);
  path += L'/';
  path += name;
  return path;
}

bool PathFits(std::wstring_view path) { return path.size() <= kMaxPathChars; }

std::wstring StripExtension(std::wstring_view name) {
  const size_t dot = name.rfind(L'.');
  return std::wstring(dot == std::wstring_view::npos ? name : name.substr(0, dot));
}

bool ScanInt(const std::wstring& word, int32_t* value) {
  const wchar_t* begin = word.c_str();
  wchar_t* end = nullptr;
  const long long v = std::wcstoll(begin, &end, 10);
  if (end == begin) return false;
  // Out-of-range input saturates instead of wrapping into an unrelated value.
  *value = static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : (v > INT32_MAX ? INT32_MAX : v));
  return true;
}

bool ScanFloat(const std::wstring& word, float* value) {
  const wchar_t* begin = word.c_str();
  wchar_t* end = nullptr;
  const float v = std::wcstof(begin, &end);
  if (end == begin) return false;
  *value = v;
  return true;
}

int32_t LeadingInt(const std::wstring& text) {
  int32_t value = 0;
  ScanInt(text, &value);
  return value;
}

}  // namespace kx
