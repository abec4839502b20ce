/*
 * Gives the orlix program its text and path helpers: UTF-8 conversion and printing go through
 * Utf8ToWide and WideToUtf8, path joining and length checks work on that UTF-8 form, and number
 * scanning wraps wcstoll and wcstof.
 */
#include "examples/edgedetection/text_util.h"

#include <climits>
#include <cwchar>
#include <cwctype>

namespace kx {

std::wstring FromUtf8(std::string_view bytes) { return Utf8ToWide(std::string(bytes)); }

std::string ToUtf8(std::wstring_view text) { return WideToUtf8(std::wstring(text)); }

void PrintText(std::FILE* out, std::wstring_view text) {
  const std::string bytes = ToUtf8(text);
  // Writes only the encoded bytes; no terminator or newline is added.
  std::fwrite(bytes.data(), 1, bytes.size(), out);
}

std::wstring JoinPath(std::wstring_view dir, std::wstring_view name) {
  // No directory means the current one, never the root.
  if (dir.empty()) return std::wstring(name);
  std::wstring path(dir);
  path += L'/';
  path += name;
  return path;
}

// Bytes, not characters, are counted: 1500 three-byte characters make 4500 bytes and fail.
bool PathFits(std::wstring_view path) { return ToUtf8(path).size() <= kMaxPathBytes; }

std::wstring StripExtension(std::wstring_view name) {
  // Only the last dot counts: "a.tar.gz" gives "a.tar", and ".bashrc" gives an empty name.
  const size_t dot = name.rfind(L'.');
  return std::wstring(dot == std::wstring_view::npos ? name : name.substr(0, dot));
}

bool ScanInt(const std::wstring& word, int32_t* value) {
  const wchar_t* begin = word.c_str();
  wchar_t* end = nullptr;
  const long long v = std::wcstoll(begin, &end, 10);
  // No characters consumed means no number; *value stays untouched.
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
  // A failed scan leaves the 0 set above.
  ScanInt(text, &value);
  return value;
}

}  // namespace kx
