// Gauss-Jordan elimination with partial pivoting, shared by the fixed-size and the dynamic
// matrices so both invert with the same operations in the same order.
#pragma once

#include <cmath>
#include <utility>

namespace kx::detail {

// Reduces the n x n `w` to the identity while applying the same row operations to `x` (the
// identity on entry, the inverse on return). False, with `w` and `x` part-way, when a pivot
// column is all zero.
template <typename M>
bool GaussJordan(M& w, M& x, int n) {
  for (int k = 0; k < n; ++k) {
    int pivot = k;
    double best = std::fabs(w(k, k));
    for (int i = k + 1; i < n; ++i) {
      if (std::fabs(w(i, k)) > best) {
        best = std::fabs(w(i, k));
        pivot = i;
      }
    }
    if (best == 0.0) return false;
    if (pivot != k) {
      for (int c = 0; c < n; ++c) {
        std::swap(w(pivot, c), w(k, c));
        std::swap(x(pivot, c), x(k, c));
      }
    }
    const double inv = 1.0 / w(k, k);
    for (int c = 0; c < n; ++c) {
      w(k, c) *= inv;
      x(k, c) *= inv;
    }
    for (int r = 0; r < n; ++r) {
      if (r == k) continue;
      const double f = w(r, k);
      for (int c = 0; c < n; ++c) {
        w(r, c) -= f * w(k, c);
        x(r, c) -= f * x(k, c);
      }
    }
  }
  return true;
}

}  // namespace kx::detail
