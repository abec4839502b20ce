// Fixed 3 x 3 and 4 x 4 matrices of doubles for camera and conic algebra: row-major, no heap,
// no result code. They start as zero matrices.
#pragma once

#include "numerics/matrix.h"

namespace kx {

template <int N>
struct CMtxFixed {
  double m[N * N] = {};

  static constexpr int kSize = N;
  static CMtxFixed Identity() {
    CMtxFixed r;
    for (int i = 0; i < N; ++i) r(i, i) = 1.0;
    return r;
  }

  double& operator()(int r, int c) { return m[r * N + c]; }
  double operator()(int r, int c) const { return m[r * N + c]; }

  // Becomes an N x N CMtx<double> with the same values.
  operator CMtx<double>() const {
    CMtx<double> out;
    if (Succeeded(out.Create(N, N))) {
      for (int i = 0; i < N * N; ++i) out.Data()[i] = m[i];
    }
    return out;
  }

  // Takes the top-left min(rows, N) x min(cols, N) block of `a` and keeps the other entries.
  // A failed matrix leaves this one unchanged.
  CMtxFixed& operator=(const CMtx<double>& a) {
    if (a.IsFailed()) return *this;
    for (int r = 0; r < (a.Rows() < N ? a.Rows() : N); ++r) {
      for (int c = 0; c < (a.Cols() < N ? a.Cols() : N); ++c) (*this)(r, c) = a(r, c);
    }
    return *this;
  }
};

using CMtx33 = CMtxFixed<3>;
using CMtx44 = CMtxFixed<4>;

CMtx33 operator*(const CMtx33& a, const CMtx33& b);
CMtx44 operator*(const CMtx44& a, const CMtx44& b);
// Gauss-Jordan with partial pivoting, as for CMtx; the zero matrix when a pivot column is all
// zero.
CMtx33 Inverse(const CMtx33& a);
CMtx44 Inverse(const CMtx44& a);

}  // namespace kx
