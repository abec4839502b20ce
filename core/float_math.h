// Single-precision functions of the C library in inline form, with the library's very results.
#pragma once

#include <cmath>

namespace kx {

// std::hypot(x, y) for floats, bit for bit as glibc (2.35 and later) forms it: for finite
// arguments the square root, in double, of the sum of the squares in double (each square exact,
// the sum and the root rounded once each), rounded to float. Inline, without the library's call
// and its checks: the detectors take the length of every edgel's direction.
inline float HypotF(float x, float y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return std::hypot(x, y);
  const double dx = x, dy = y;
  return static_cast<float>(std::sqrt(dx * dx + dy * dy));
}

}  // namespace kx
