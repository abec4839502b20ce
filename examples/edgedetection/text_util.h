// Text helpers of the orlix program: wide strings in memory, UTF-8 on the console, in files
// and in file names.
//
// Linux hands the program bytes (arguments, directory entries, file contents). They are decoded
// as UTF-8 into std::wstring; a byte that is not part of valid UTF-8 becomes the lone surrogate
// U+DC80 + byte, and encoding turns such a surrogate back into its byte, so a name read from a
// directory or the command line reaches the file system unchanged whatever its encoding.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fileio/fileutil.h"  // UniqueFile

namespace kx {

std::wstring FromUtf8(std::string_view bytes);
std::string ToUtf8(std::wstring_view text);

// Writes the text to the stream as UTF-8.
void PrintText(std::FILE* out, std::wstring_view text);

// Longest path the program hands to the system, in bytes of its UTF-8 form: what Linux accepts
// (PATH_MAX, 4096, counts the terminator). Longer paths are reported, never cut.
constexpr size_t kMaxPathBytes = 4095;

// Joins a directory and a name with "/"; an empty directory gives the name alone.
std::wstring JoinPath(std::wstring_view dir, std::wstring_view name);
// True when the path's UTF-8 form has at most kMaxPathBytes bytes.
bool PathFits(std::wstring_view path);
// The name up to (not including) its last '.', or the whole name when it has none.
std::wstring StripExtension(std::wstring_view name);

// The C scanning rules of "%d" and "%f" applied to a word: leading white space, an optional
// sign, the longest number that follows. False when the word does not start with a number; the
// value is then left unchanged.
bool ScanInt(const std::wstring& word, int32_t* value);
bool ScanFloat(const std::wstring& word, float* value);
// Decimal integer at the start of the text, 0 when there is none (the rule of atoi).
int32_t LeadingInt(const std::wstring& text);

}  // namespace kx
