#include "core/format_fixed.h"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace kx {

namespace {

constexpr uint64_t kPow10[kMaxFixedDecimals + 1] = {1,      10,      100,      1000,      10000,
                                                    100000, 1000000, 10000000, 100000000, 1000000000};

// "00" to "99", two digits at a time.
constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the decimal digits of v to out; returns the count.
size_t WriteUnsigned(char* out, uint64_t v) {
  char digits[20];
  char* const end = digits + sizeof(digits);
  char* p = end;
  while (v >= 100) {
    p -= 2;
    std::memcpy(p, kPairs + 2 * (v % 100), 2);
    v /= 100;
  }
  if (v >= 10) {
    p -= 2;
    std::memcpy(p, kPairs + 2 * v, 2);
  } else {
    *--p = static_cast<char>('0' + v);
  }
  const size_t n = static_cast<size_t>(end - p);
  std::memcpy(out, p, n);
  return n;
}

// Writes v (< 10^count) as exactly `count` digits, zero-padded on the left.
void WritePadded(char* out, uint64_t v, int count) {
  char* p = out + count;
  for (; count >= 2; count -= 2) {
    p -= 2;
    std::memcpy(p, kPairs + 2 * (v % 100), 2);
    v /= 100;
  }
  if (count != 0) *--p = static_cast<char>('0' + v);
}

size_t Copy(char* out, const char* text) {
  const size_t n = std::strlen(text);
  std::memcpy(out, text, n);
  return n;
}

}  // namespace

size_t FormatFixed(char* out, double value, int decimals) {
  if (decimals < 0) decimals = 0;
  if (decimals > kMaxFixedDecimals) decimals = kMaxFixedDecimals;
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  const bool negative = (bits >> 63) != 0;
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);

  if (biased == 0x7ff) {
    if (fraction != 0) return Copy(out, negative ? "-nan" : "nan");
    return Copy(out, negative ? "-inf" : "inf");
  }
  // value = m * 2^e exactly, m < 2^53.
  const uint64_t m = biased == 0 ? fraction : fraction | (uint64_t{1} << 52);
  const int e = (biased == 0 ? 1 : biased) - 1075;
  if (e > 11) {
    // 2^64 and up: rare enough to leave to the C library.
    const int n = std::snprintf(out, kFixedTextCapacity, "%.*f", decimals, value);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }

  const uint64_t scale = kPow10[decimals];
  uint64_t whole = 0;  // integer part of |value|
  uint64_t part = 0;   // the N decimals, < 10^N
  if (e >= 0) {
    whole = m << e;
  } else {
    const int s = -e;
    // Bits below the point, times 10^N, then split at the point again: the quotient is the
    // decimals, the remainder decides the rounding. m * 10^N < 2^83, so once s > 84 the
    // scaled fraction is below half a unit and everything rounds to zero.
    if (s <= 84) {
      const uint64_t below = s >= 64 ? m : m & ((uint64_t{1} << s) - 1);
      whole = s >= 64 ? 0 : m >> s;
      const unsigned __int128 scaled = static_cast<unsigned __int128>(below) * scale;
      const unsigned __int128 one = static_cast<unsigned __int128>(1) << s;
      part = static_cast<uint64_t>(scaled >> s);
      const unsigned __int128 rest = scaled & (one - 1), half = one >> 1;
      const bool lastOdd = decimals > 0 ? (part & 1) != 0 : (whole & 1) != 0;
      if (rest > half || (rest == half && lastOdd)) {
        if (decimals > 0 && ++part == scale) {
          part = 0;
          ++whole;
        } else if (decimals == 0) {
          ++whole;
        }
      }
    }
  }

  size_t n = 0;
  if (negative) out[n++] = '-';
  n += WriteUnsigned(out + n, whole);
  if (decimals > 0) {
    out[n++] = '.';
    WritePadded(out + n, part, decimals);
    n += static_cast<size_t>(decimals);
  }
  return n;
}

}  // namespace kx
