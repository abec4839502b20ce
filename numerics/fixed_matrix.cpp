/*
 * Both fixed sizes multiply and invert through one template each over N; inversion runs the shared
 * Gauss-Jordan routine on a copy of the input against an identity.
 */
#include "numerics/fixed_matrix.h"

#include "numerics/gauss_jordan.h"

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
  // On a zero pivot column x is left part-way, so a default (all-zero) matrix is returned.
  if (!detail::GaussJordan(w, x, N)) return CMtxFixed<N>();
  return x;
}

}  // namespace

CMtx33 operator*(const CMtx33& a, const CMtx33& b) { return Product(a, b); }
CMtx44 operator*(const CMtx44& a, const CMtx44& b) { return Product(a, b); }
CMtx33 Inverse(const CMtx33& a) { return GaussJordan(a); }
CMtx44 Inverse(const CMtx44& a) { return GaussJordan(a); }

}  // namespace kx
