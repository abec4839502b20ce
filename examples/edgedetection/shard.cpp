/*
 * Parses "K/N" shard specs and cuts an input list down to slice K. ParseShard checks both numbers
 * with ParseCount, then N >= 1 and K < N. ShardRange maps a slice to a half-open index range by
 * integer division, and TakeShard erases everything outside that range.
 */
#include "examples/edgedetection/shard.h"

namespace kx {
namespace {

// Far above any array size a cluster allows; it keeps K * n within 64 bits for any list that
// fits in memory.
constexpr uint32_t kMaxShards = 1000000;

// Rejects an empty string or any non-digit; checking the bound after each digit keeps v far from
// overflowing even for long digit strings.
bool ParseCount(std::wstring_view digits, uint32_t* value) {
  if (digits.empty()) return false;
  uint64_t v = 0;
  for (const wchar_t c : digits) {
    if (c < L'0' || c > L'9') return false;
    v = v * 10 + static_cast<uint64_t>(c - L'0');
    if (v > kMaxShards) return false;
  }
  *value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

// The result goes to spec only after every check passes.
bool ParseShard(std::wstring_view text, ShardSpec* spec, std::wstring* why) {
  const size_t slash = text.find(L'/');
  ShardSpec parsed;
  // Splits at the first slash, so "1/2/3" fails because "2/3" is not all digits.
  if (slash == std::wstring_view::npos || !ParseCount(text.substr(0, slash), &parsed.index) ||
      !ParseCount(text.substr(slash + 1), &parsed.count)) {
    *why = L"it must be K/N, two whole numbers of at most 1000000 written with digits only";
    return false;
  }
  if (parsed.count == 0) {
    *why = L"N, the number of parts, must be at least 1";
    return false;
  }
  if (parsed.index >= parsed.count) {
    *why = L"K counts the parts from 0, so it must be less than N";
    return false;
  }
  *spec = parsed;
  return true;
}

void ShardRange(const ShardSpec& spec, size_t n, size_t* first, size_t* last) {
  // In 64 bits so total * (index + 1) cannot overflow where size_t is 32 bits. For n 10, N 3: K 0
  // takes [0,3), K 1 [3,6), K 2 [6,10).
  const uint64_t total = n;
  *first = static_cast<size_t>(total * spec.index / spec.count);
  *last = static_cast<size_t>(total * (spec.index + 1) / spec.count);
}

void TakeShard(const ShardSpec& spec, std::vector<std::wstring>* names) {
  size_t first = 0, last = 0;
  ShardRange(spec, names->size(), &first, &last);
  // The tail goes first, so first stays a valid position for the second erase.
  names->erase(names->begin() + static_cast<std::ptrdiff_t>(last), names->end());
  names->erase(names->begin(), names->begin() + static_cast<std::ptrdiff_t>(first));
}

}  // namespace kx
