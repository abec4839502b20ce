#include "numerics/fixed_matrix.h"

#include <cmath>
#include <utility>

namespace kx {
namespace {

template <int N>
CMtxFixed<N> Product(const CMtxFixed<N>& a, const CMtxFixed<N>& b) {
  CMtxFixed<N> out;
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j < N; ++j) {
      double sum = 0.0;
      for (int k = 0; k < N; ++k) sum += a(i, k) * b(k, j);
      out(i, j) = sum;
    }
  }
  return out;
}

template <int N>
CMtxFixed<N> GaussJordan(const CMtxFixed<N>& a) {
  CMtxFixed<N> w = a;
  CMtxFixed<N> x = CMtxFixed<N>::Identity();
  for (int k = 0; k < N; ++k) {
    int pivot = k;
    double best = std::fabs(w(k, k));
    for (int i = k + 1; i < N; ++i) {
      if (std::fabs(w(i, k)) > best) {
        best = std::fabs(w(i, k));
        pivot = i;
      }
    }
    if (best == 0.0) return CMtxFixed<N>();
    if (pivot != k) {
      for (int c = 0; c < N; ++c) {
        std::swap(w(pivot, c), w(k, c));
        std::swap(x(pivot, c), x(k, c));
      }
    }
    const double inv = 1.0 / w(k, k);
    for (int c = 0; c < N; ++c) {
      w(k, c) *= inv;
      x(k, c) *= inv;
    }
    for (int r = 0; r < N; ++r) {
      if (r == k) continue;
      const double f = w(r, k);
      for (int c = 0; c < N; ++c) {
        w(r, c) -= f * w(k, c);
        x(r, c) -= f * x(k, c);
      }
    }
  }
  return x;
}

}  // namespace

CMtx33 operator*(const CMtx33& a, const CMtx33& b) { return Product(a, b); }
CMtx44 operator*(const CMtx44& a, const CMtx44& b) { return Product(a, b); }
CMtx33 Inverse(const CMtx33& a) { return GaussJordan(a); }
CMtx44 Inverse(const CMtx44& a) { return GaussJordan(a); }

}  // namespace kx
