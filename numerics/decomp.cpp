#include "numerics/decomp.h"

#include <cmath>
#include <utility>

namespace kx {
namespace {

// Step limits per active block: beyond them the iteration reports E_NOT_CONVERGED.
constexpr int kMaxSvdSteps = 1000;  // counter + 1 reaching this fails: 999 steps
constexpr int kMaxSchurSteps = 100;
// Relative sizes below which an off-diagonal (or, in the SVD, a diagonal) entry counts as zero.
constexpr double kSvdNegligible = 2.5e-16;
constexpr double kSchurNegligible = 1e-16;

// Rows p and q become (c p + s q, -s p + c q): G^T times them for G = [[c, -s], [s, c]].
void RotRows(CMtx<double>& m, int p, int q, double c, double s) {
  for (int j = 0; j < m.Cols(); ++j) {
    const double a = m(p, j), b = m(q, j);
    m(p, j) = c * a + s * b;
    m(q, j) = -s * a + c * b;
  }
}

// Columns p and q become (c p + s q, -s p + c q): they times G.
void RotCols(CMtx<double>& m, int p, int q, double c, double s) {
  for (int i = 0; i < m.Rows(); ++i) {
    const double a = m(i, p), b = m(i, q);
    m(i, p) = c * a + s * b;
    m(i, q) = -s * a + c * b;
  }
}

void SwapCols(CMtx<double>& m, int p, int q) {
  for (int i = 0; i < m.Rows(); ++i) std::swap(m(i, p), m(i, q));
}

// T <- G^T T G and Q <- Q G in the plane (p, q).
void Similarity2(CMtx<double>& t, CMtx<double>& q, int p, int r, double c, double s) {
  RotRows(t, p, r, c, s);
  RotCols(t, p, r, c, s);
  RotCols(q, p, r, c, s);
}

// T <- P^T T P and Q <- Q P for a 3 x 3 P acting on indices i0, i0+1, i0+2.
void Similarity3(CMtx<double>& t, CMtx<double>& q, int i0, const double p[3][3]) {
  for (int j = 0; j < t.Cols(); ++j) {
    const double r[3] = {t(i0, j), t(i0 + 1, j), t(i0 + 2, j)};
    for (int a = 0; a < 3; ++a) {
      double sum = 0.0;
      for (int b = 0; b < 3; ++b) sum += p[b][a] * r[b];
      t(i0 + a, j) = sum;
    }
  }
  for (CMtx<double>* m : {&t, &q}) {
    for (int i = 0; i < m->Rows(); ++i) {
      const double r[3] = {(*m)(i, i0), (*m)(i, i0 + 1), (*m)(i, i0 + 2)};
      for (int a = 0; a < 3; ++a) {
        double sum = 0.0;
        for (int b = 0; b < 3; ++b) sum += r[b] * p[b][a];
        (*m)(i, i0 + a) = sum;
      }
    }
  }
}

// y <- y - (2 (v.y) / (v.v)) v on rows first..m-1 of column c, v taken from column j of vs.
void Reflect(const CMtx<double>& vs, int j, int first, CMtx<double>& m, int c) {
  double vy = 0.0, vv = 0.0;
  for (int i = first; i < m.Rows(); ++i) {
    vy += vs(i, j) * m(i, c);
    vv += vs(i, j) * vs(i, j);
  }
  const double f = 2.0 * vy / vv;
  for (int i = first; i < m.Rows(); ++i) m(i, c) -= f * vs(i, j);
}

// ---------------------------------------------------------------------------------------------
// SVD

struct SvdWork {
  CMtx<double>& S;
  CMtx<double>& U;
  CMtx<double>& V;
};

// Zeroes every entry of S in [lo, hi] off the diagonal and the first superdiagonal.
void KeepBidiagonal(CMtx<double>& s, int lo, int hi) {
  for (int i = lo; i <= hi; ++i) {
    for (int j = lo; j <= hi; ++j) {
      if (j != i && j != i + 1) s(i, j) = 0.0;
    }
  }
}

// One implicit-shift QR step on the bidiagonal block [lo, hi] (Golub-Kahan), with the 2 x 2
// blocks that have a zero diagonal entry finished directly.
HRESULT ImplicitShiftStep(SvdWork& w, int lo, int hi) {
  CMtx<double>& S = w.S;
  if (hi == lo + 1) {
    const double e = S(lo, hi), dlo = S(lo, lo), dhi = S(hi, hi);
    if (e == 0.0) return S_OK;
    if (dlo == 0.0) {
      const double r = Hypot(e, dhi);
      S(lo, lo) = r;
      S(lo, hi) = 0.0;
      S(hi, hi) = 0.0;
      RotCols(w.U, lo, hi, e / r, dhi / r);
      SwapCols(w.V, lo, hi);
      return S_OK;
    }
    if (dhi == 0.0) {
      const double r = Hypot(dlo, e);
      S(lo, lo) = r;
      S(lo, hi) = 0.0;
      S(hi, hi) = 0.0;
      RotCols(w.V, lo, hi, dlo / r, e / r);
      return S_OK;
    }
  }

  // Wilkinson shift: the eigenvalue of the trailing 2 x 2 block [[t11, b], [b, t22]] of
  // S^T S nearer to t22, t22 + delta - sign(delta) sqrt(delta^2 + b^2) with
  // delta = (t11 - t22) / 2. (With the opposite sign of delta the shift lands as far on the
  // other side of t22; a 2 x 2 block of nearly equal singular values then swaps back and forth
  // without its off-diagonal entry ever falling below the deflation threshold.)
  const double dh = S(hi, hi), eh1 = S(hi - 1, hi), dh1 = S(hi - 1, hi - 1);
  const double t22 = dh * dh + eh1 * eh1;
  const double delta = (dh1 * dh1 - t22) / 2.0;
  const double b = dh1 * eh1;
  const double sigma = delta > 0 ? 1.0 : -1.0;
  const double mu = t22 + delta - sigma * std::sqrt(delta * delta + b * b);
  const double y = S(lo, lo) * S(lo, lo) - mu;
  const double z = S(lo, lo) * S(lo, lo + 1);
  const double r = Hypot(y, z);
  if (r > 0) {
    RotCols(S, lo, lo + 1, y / r, z / r);
    RotCols(w.V, lo, lo + 1, y / r, z / r);
    // Chase the bulge down the band: below the diagonal it is removed by a row rotation,
    // which puts it two places right of the diagonal, where a column rotation moves it below
    // the diagonal one row further down.
    int br = lo + 1, bc = lo;
    for (;;) {
      if (br == bc + 1) {
        const double a = S(br - 1, bc), bb = S(br, bc), h = Hypot(a, bb);
        if (h > 0) {
          RotRows(S, br - 1, br, a / h, bb / h);
          RotCols(w.U, br - 1, br, a / h, bb / h);
        }
        if (br >= hi) break;
        bc = br + 1;
        br = br - 1;
      } else if (bc == br + 2) {
        const double a = S(br, bc - 1), bb = S(br, bc), h = Hypot(a, bb);
        if (h > 0) {
          RotCols(S, bc - 1, bc, a / h, bb / h);
          RotCols(w.V, bc - 1, bc, a / h, bb / h);
        }
        br = bc;
        bc = bc - 1;
      } else {
        return E_FAIL;  // the bulge left the band: the chase lost track of it
      }
    }
  }
  KeepBidiagonal(S, lo, hi);
  return S_OK;
}

// Row i has a zero diagonal entry: rotate its superdiagonal entry along the row against the
// rows below until the row is zero, which splits the block at i.
void RotateAwayRow(SvdWork& w, int i, int hi) {
  CMtx<double>& S = w.S;
  for (int j = i + 1; j <= hi; ++j) {
    const double e = S(i, j);
    if (e == 0.0) continue;
    const double r = Hypot(S(j, j), -e);
    const double c = S(j, j) / r, s = e / r;
    RotRows(S, j, i, c, s);
    RotCols(w.U, j, i, c, s);
    // The rotation annihilates S(i, j); its rounding residue is set to zero rather than
    // rotated again: repeating the rotation on the residue can cycle for ever at the smallest
    // subnormal, where e / d * d rounds back to a value of the same size.
    S(i, j) = 0.0;
  }
}

HRESULT BidiagonalIterate(SvdWork& w, int lo, int hi) {
  CMtx<double>& S = w.S;
  if (lo >= hi) return S_OK;
  int steps = 0;
  for (;;) {
    if (steps + 1 >= kMaxSvdSteps) return E_NOT_CONVERGED;
    ++steps;
    KX_RETURN_IF_FAILED(ImplicitShiftStep(w, lo, hi));

    for (int i = lo; i < hi; ++i) {
      const double sum = std::fabs(S(i, i)) + std::fabs(S(i + 1, i + 1));
      if (sum > 0 && std::fabs(S(i, i + 1)) / sum < kSvdNegligible) S(i, i + 1) = 0.0;
    }
    for (int i = lo; i <= hi; ++i) {
      double t = 0.0;
      if (i > lo) t += std::fabs(S(i - 1, i));
      if (i < hi) t += std::fabs(S(i, i + 1));
      if (t > 0 && std::fabs(S(i, i)) / t < kSvdNegligible) S(i, i) = 0.0;
    }

    while (lo < hi && S(lo, lo + 1) == 0.0) ++lo;
    while (hi > lo && S(hi - 1, hi) == 0.0) --hi;

    for (int i = lo; i < hi; ++i) {
      if (S(i, i) == 0.0) RotateAwayRow(w, i, hi);
    }

    for (int i = lo + 1; i < hi; ++i) {
      if (S(i, i + 1) == 0.0) {
        KX_RETURN_IF_FAILED(BidiagonalIterate(w, lo, i));
        return BidiagonalIterate(w, i + 1, hi);
      }
    }
    if (lo >= hi) return S_OK;
  }
}

// The square stage: S (k x k) is brought to bidiagonal form and diagonalised while U and V
// absorb the rotations, keeping U S V^T unchanged.
HRESULT SvdSquare(CMtx<double>& S, CMtx<double>& U, CMtx<double>& V) {
  const int k = S.Rows();
  if (S.Cols() != k || U.Cols() != k || V.Cols() != k) return E_INVALIDARG;

  for (int kk = 0; kk < k; ++kk) {
    for (int i = kk + 1; i < k; ++i) {
      const double r = Hypot(S(kk, kk), S(i, kk));
      if (r > 0) {
        const double c = S(kk, kk) / r, s = S(i, kk) / r;
        RotRows(S, kk, i, c, s);
        RotCols(U, kk, i, c, s);
      }
    }
    for (int j = kk + 2; j < k; ++j) {
      const double r = Hypot(S(kk, kk + 1), S(kk, j));
      if (r > 0) {
        const double c = S(kk, kk + 1) / r, s = S(kk, j) / r;
        RotCols(S, kk + 1, j, c, s);
        RotCols(V, kk + 1, j, c, s);
      }
    }
  }
  KeepBidiagonal(S, 0, k - 1);

  SvdWork w{S, U, V};
  KX_RETURN_IF_FAILED(BidiagonalIterate(w, 0, k - 1));

  for (int i = 0; i < k; ++i) {
    if (S(i, i) < 0) {
      S(i, i) = -S(i, i);
      for (int r = 0; r < U.Rows(); ++r) U(r, i) = -U(r, i);
    }
  }

  // Largest value first; insertion sort keeps equal values in place and stays in bounds
  // whatever the values compare like.
  std::vector<int> order(k);
  std::vector<double> value(k);
  for (int i = 0; i < k; ++i) {
    order[i] = i;
    value[i] = S(i, i);
  }
  for (int i = 1; i < k; ++i) {
    for (int j = i; j > 0 && value[j] > value[j - 1]; --j) {
      std::swap(value[j], value[j - 1]);
      std::swap(order[j], order[j - 1]);
    }
  }
  U = U.SelectCols(order);
  V = V.SelectCols(order);
  S.SetZero();
  for (int i = 0; i < k; ++i) S(i, i) = value[i];
  if (U.IsFailed()) return U.Code();
  return V.Code();
}

// ---------------------------------------------------------------------------------------------
// Schur

// Brings T to upper Hessenberg form by Givens similarities, accumulated in Q. A rotation is
// applied whenever the pair is not all zero, so entries already zero below the subdiagonal
// only have their subdiagonal neighbour's sign normalised (c = +-1, s = 0: exact).
void HessenbergGivens(CMtx<double>& t, CMtx<double>& q) {
  const int n = t.Rows();
  for (int k = 0; k + 2 < n; ++k) {
    for (int i = n - 1; i >= k + 2; --i) {
      const double r = Hypot(t(k + 1, k), t(i, k));
      if (r > 0) Similarity2(t, q, k + 1, i, t(k + 1, k) / r, t(i, k) / r);
    }
  }
}

void ZeroBelowSubdiagonal(CMtx<double>& t, int lo, int hi) {
  for (int i = lo; i <= hi; ++i) {
    for (int j = lo; j + 1 < i; ++j) t(i, j) = 0.0;
  }
}

// Makes the 2 x 2 block [lo, hi] standard: equal diagonal entries first; then, for real
// eigenvalues, triangular.
void Standardise2x2(CMtx<double>& t, CMtx<double>& q, int lo, int hi) {
  const double theta = std::atan2(t(hi, hi) - t(lo, lo), t(hi, lo) + t(lo, hi));
  Similarity2(t, q, lo, hi, std::cos(theta / 2), std::sin(theta / 2));
  const double mean = (t(lo, lo) + t(hi, hi)) / 2;
  t(lo, lo) = mean;
  t(hi, hi) = mean;
  if (t(lo, hi) * t(hi, lo) >= 0) {
    const double phi = std::atan2(std::sqrt(std::fabs(t(hi, lo))), std::sqrt(std::fabs(t(lo, hi))));
    Similarity2(t, q, lo, hi, std::cos(phi), std::sin(phi));
    t(hi, lo) = 0.0;
  }
}

// One Francis double-shift step on [lo, hi] (at least 3 x 3): a Householder reflection built
// from the first column of (H - a)(H - b), a and b the eigenvalues of the trailing 2 x 2
// block, then the bulge is swept out by redoing the Hessenberg reduction.
HRESULT FrancisStep(CMtx<double>& t, CMtx<double>& q, int lo, int hi) {
  CMtx<double> tail(2, 2);
  KX_RETURN_IF_FAILED(tail.Code());
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) tail(i, j) = t(hi - 1 + i, hi - 1 + j);
  }
  const double s = Trace(tail);
  CQRDecomp qr;
  KX_RETURN_IF_FAILED(QRDecompose(tail, qr));
  const double det = Determinant(qr);

  auto h = [&](int i, int j) { return t(lo + i, lo + j); };
  const double x = h(0, 0) * h(0, 0) + h(0, 1) * h(1, 0) - s * h(0, 0) + det;
  const double y = h(1, 0) * (h(0, 0) + h(1, 1) - s);
  const double z = h(1, 0) * h(2, 1);
  const double rho = std::sqrt(x * x + y * y + z * z);
  const double v0 = x >= 0 ? x + rho : x - rho;
  const double nu = std::sqrt(v0 * v0 + y * y + z * z);
  double v[3] = {1.0, y, z};
  if (nu > 0) {
    v[0] = v0 / nu;
    v[1] = y / nu;
    v[2] = z / nu;
  }
  double p[3][3];
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 3; ++b) p[a][b] = (a == b ? 1.0 : 0.0) - 2.0 * v[a] * v[b];
  }
  Similarity3(t, q, lo, p);
  HessenbergGivens(t, q);
  return S_OK;
}

HRESULT SchurIterate(CMtx<double>& t, CMtx<double>& q, int lo, int hi) {
  if (lo >= hi) return S_OK;
  if (hi == lo + 1) {
    Standardise2x2(t, q, lo, hi);
    return S_OK;
  }
  int steps = 0;
  for (;;) {
    KX_RETURN_IF_FAILED(FrancisStep(t, q, lo, hi));
    ZeroBelowSubdiagonal(t, lo, hi);
    for (int i = lo; i < hi; ++i) {
      const double sum = std::fabs(t(i, i)) + std::fabs(t(i, i + 1)) + std::fabs(t(i + 1, i + 1));
      if (sum > 0 && std::fabs(t(i + 1, i)) / sum < kSchurNegligible) t(i + 1, i) = 0.0;
    }
    for (int i = lo; i < hi; ++i) {
      if (t(i + 1, i) == 0.0) {
        KX_RETURN_IF_FAILED(SchurIterate(t, q, lo, i));
        return SchurIterate(t, q, i + 1, hi);
      }
    }
    if (++steps >= kMaxSchurSteps) return E_NOT_CONVERGED;
  }
}

// ---------------------------------------------------------------------------------------------
// Eigenvectors

using Cx = Complex<double>;

// Solves (T - lambda) x = 0 for x(0..from) given the entries above `from`, bottom up; rows of
// a 2 x 2 block are solved together. A zero pivot gives a zero entry.
void BackSubstitute(const CMtx<double>& t, CVec<Cx>& x, int from, Cx lambda) {
  const int n = t.Rows();
  auto tail = [&](int row, int after) {
    Cx sum(0.0, 0.0);
    for (int j = after + 1; j < n; ++j) sum = sum + t(row, j) * x[j];
    return sum;
  };
  int i = from;
  while (i >= 0) {
    if (i >= 1 && t(i, i - 1) != 0.0) {
      const Cx b1 = -tail(i - 1, i), b2 = -tail(i, i);
      const Cx a11 = Cx(t(i - 1, i - 1)) - lambda, a12(t(i - 1, i));
      const Cx a21(t(i, i - 1)), a22 = Cx(t(i, i)) - lambda;
      const Cx det = a11 * a22 - a12 * a21;
      if (det == Cx(0.0, 0.0)) {
        x[i - 1] = Cx(0.0, 0.0);
        x[i] = Cx(0.0, 0.0);
      } else {
        x[i - 1] = (b1 * a22 - a12 * b2) / det;
        x[i] = (a11 * b2 - a21 * b1) / det;
      }
      i -= 2;
    } else {
      const Cx den = Cx(t(i, i)) - lambda;
      x[i] = den == Cx(0.0, 0.0) ? Cx(0.0, 0.0) : -tail(i, i) / den;
      i -= 1;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

HRESULT QRDecompose(const CMtx<double>& a, CQRDecomp& qr) {
  if (a.IsFailed()) return qr.code = a.Code();
  const int m = a.Rows(), n = a.Cols(), k = m < n ? m : n;
  qr.colOrder.resize(n);
  for (int c = 0; c < n; ++c) qr.colOrder[c] = c;
  qr.reflSign = 1;
  qr.orderSign = 1;

  CMtx<double> w = a;
  CMtx<double> vs(m, k);
  if (w.IsFailed()) return qr.code = w.Code();
  if (vs.IsFailed()) return qr.code = vs.Code();
  vs.SetZero();

  for (int j = 0; j < k; ++j) {
    double norm2 = 0.0;
    for (int i = j; i < m; ++i) norm2 += w(i, j) * w(i, j);
    const double norm = std::sqrt(norm2);
    for (int i = j; i < m; ++i) vs(i, j) = w(i, j);
    vs(j, j) += vs(j, j) >= 0 ? norm : -norm;
    if (m - j > 1) {
      double vn2 = 0.0;
      for (int i = j; i < m; ++i) vn2 += vs(i, j) * vs(i, j);
      const double vn = std::sqrt(vn2);
      if (vn > 0) {
        for (int i = j; i < m; ++i) vs(i, j) /= vn;
      } else {
        vs(j, j) = 1.0;
      }
    } else {
      vs(j, j) = 1.0;
    }
    for (int c = j; c < n; ++c) Reflect(vs, j, j, w, c);
    qr.reflSign = -qr.reflSign;
  }

  if (Failed(qr.Q.Create(m, k))) return qr.code = qr.Q.Code();
  qr.Q.MakeIdentity();
  for (int j = k - 1; j >= 0; --j) {
    for (int c = 0; c < k; ++c) Reflect(vs, j, j, qr.Q, c);
  }

  if (Failed(qr.R.Create(k, n))) return qr.code = qr.R.Code();
  for (int i = 0; i < k; ++i) {
    for (int c = 0; c < n; ++c) qr.R(i, c) = c >= i ? w(i, c) : 0.0;
  }
  return qr.code = S_OK;
}

double Determinant(const CQRDecomp& qr) {
  const int k = qr.R.Rows() < qr.R.Cols() ? qr.R.Rows() : qr.R.Cols();
  double det = 1.0;
  for (int i = 0; i < k; ++i) det *= qr.R(i, i);
  return det * qr.reflSign * qr.orderSign;
}

HRESULT SvdDecompose(const CMtx<double>& a, CSvdDecomp& svd) {
  if (a.IsFailed()) return svd.code = a.Code();
  const int m = a.Rows(), n = a.Cols();
  if (m == n) {
    svd.U.Create(m, m);
    svd.U.MakeIdentity();
    svd.V.Create(n, n);
    svd.V.MakeIdentity();
    svd.S = a;
  } else {
    CQRDecomp qr;
    CMtx<double> identity;
    if (m < n) {
      if (Failed(QRDecompose(Transpose(a), qr))) return svd.code = qr.code;
      identity.Create(m, m);
      identity.MakeIdentity();
      svd.U = identity.SelectCols(qr.colOrder);
      svd.S = Transpose(qr.R);
      svd.V = qr.Q;
    } else {
      if (Failed(QRDecompose(a, qr))) return svd.code = qr.code;
      identity.Create(n, n);
      identity.MakeIdentity();
      svd.U = qr.Q;
      svd.S = qr.R;
      svd.V = identity.SelectCols(qr.colOrder);
    }
  }
  for (const CMtx<double>* mtx : {&svd.U, &svd.S, &svd.V}) {
    if (mtx->IsFailed()) return svd.code = mtx->Code();
  }
  return svd.code = SvdSquare(svd.S, svd.U, svd.V);
}

CVec<double> SmallestSingularVector(const CSvdDecomp& svd) {
  if (Failed(svd.code)) {
    CVec<double> v;
    v.SetCode(svd.code);
    return v;
  }
  int best = 0;
  for (int i = 1; i < svd.S.Rows(); ++i) {
    if (svd.S(i, i) < svd.S(best, best)) best = i;
  }
  return svd.V.GetCol(best);
}

HRESULT SchurDecompose(const CMtx<double>& a, CSchurDecomp& schur) {
  if (a.IsFailed()) return schur.code = a.Code();
  const int n = a.Rows();
  if (n < 1 || a.Cols() != n) return schur.code = E_INVALIDARG;
  CMtx<double>& t = schur.T;
  CMtx<double>& q = schur.Q;
  if (Failed(q.Create(n, n))) return schur.code = q.Code();
  q.MakeIdentity();
  t = a;
  if (t.IsFailed()) return schur.code = t.Code();

  HessenbergGivens(t, q);
  ZeroBelowSubdiagonal(t, 0, n - 1);
  KX_RETURN_IF_FAILED(schur.code = SchurIterate(t, q, 0, n - 1));
  ZeroBelowSubdiagonal(t, 0, n - 1);
  return schur.code = S_OK;
}

HRESULT EigenDecompose(const CMtx<double>& a, CEigenDecomp& eig) {
  if (a.IsFailed()) return eig.code = a.Code();
  if (a.Rows() != a.Cols()) return eig.code = E_INVALIDARG;
  CSchurDecomp schur;
  if (Failed(SchurDecompose(a, schur))) return eig.code = schur.code;
  const CMtx<double>& t = schur.T;
  const int n = t.Rows();

  CMtx<Cx> x(n, n), d(n, n);
  CVec<Cx> v(n);
  for (const CErrorBase* obj :
       {static_cast<const CErrorBase*>(&x), static_cast<const CErrorBase*>(&d), static_cast<const CErrorBase*>(&v)}) {
    if (obj->IsFailed()) return eig.code = obj->Code();
  }
  x.SetZero();
  d.SetZero();

  auto store = [&](int col, Cx lambda, int from) {
    BackSubstitute(t, v, from, lambda);
    const Cx norm(std::sqrt(SquaredNorm(v).re), 0.0);
    const CVec<Cx> unit = v / norm;
    x.SetCol(col, unit);
    d(col, col) = lambda;
  };

  for (int k = 0; k < n;) {
    v.SetZero();
    if (k < n - 1 && t(k + 1, k) != 0.0) {
      const double aa = t(k, k), b = t(k, k + 1), c = t(k + 1, k);
      if (aa != t(k + 1, k + 1)) return eig.code = E_FAIL;
      const Cx w = Sqrt(Cx(-b * c, 0.0));
      const Cx iw(-w.im, w.re);
      const Cx sb = Sqrt(Cx(b, 0.0)), sc = Sqrt(Cx(c, 0.0));
      v[k] = sb;
      v[k + 1] = sc;
      store(k, Cx(aa) + iw, k - 1);
      v.SetZero();
      v[k] = sb;
      v[k + 1] = -sc;
      store(k + 1, Cx(aa) - iw, k - 1);
      k += 2;
    } else {
      v[k] = Cx(1.0, 0.0);
      store(k, Cx(t(k, k)), k - 1);
      k += 1;
    }
  }
  if (x.IsFailed()) return eig.code = x.Code();

  eig.X = schur.Q * x;
  eig.D = d;
  if (eig.X.IsFailed()) return eig.code = eig.X.Code();
  return eig.code = eig.D.Code();
}

}  // namespace kx
