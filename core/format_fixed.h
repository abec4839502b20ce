// Fixed-point text of a double, the text of printf's "%.Nf" (N = 0..9) in the C locale, made
// with integer arithmetic instead of the C library's arbitrary-precision path.
//
// The value printed is the exact binary value m * 2^e of the double rounded to N decimals, ties
// to even (the C library rounds in the current rounding mode; the program never leaves
// round-to-nearest). A set sign bit always prints '-', also for -0.0 and for negatives that
// round to zero ("-0.00"); non-finite values print "inf", "-inf", "nan" or "-nan".
//
// Values below 2^64 in magnitude are done exactly here: m * 10^N * 2^e fits in 128 bits, so the
// digits are the quotient of one shift and the rounding follows from its remainder. Larger values
// go to snprintf; they are far outside any coordinate or response a table holds.
#pragma once

#include <cstddef>
#include <string>

namespace kx {

// Most decimals FormatFixed writes; more are clamped to this.
inline constexpr int kMaxFixedDecimals = 9;
// Room FormatFixed may need: sign, 309 integer digits of DBL_MAX, point, 9 decimals.
inline constexpr size_t kFixedTextCapacity = 328;

// Writes the text of `value` with `decimals` (0..kMaxFixedDecimals) digits after the point to
// `out`, which has room for kFixedTextCapacity bytes, and returns its length. No terminator.
size_t FormatFixed(char* out, double value, int decimals);

// Appends the same text to `text`.
inline void AppendFixed(std::string& text, double value, int decimals) {
  char buffer[kFixedTextCapacity];
  text.append(buffer, FormatFixed(buffer, value, decimals));
}

}  // namespace kx
