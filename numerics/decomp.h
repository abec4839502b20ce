// Matrix factorizations of small dense matrices: Householder QR, thin SVD, real Schur form and
// the eigen decomposition of a general real matrix.
//
// Each decomposition fills a record whose `code` is 0 on success; on failure the matrices in it
// are unspecified. A failed input matrix makes the decomposition return the input's code.
// Records can be reused: their matrices are re-created with Create() and keep their buffers
// when the shape's element count is unchanged.
//
// All rotations are Givens rotations G = [[c, -s], [s, c]] acting on two indices; a similarity
// replaces the rows by G^T times them and the columns by them times G. Iterations work on an
// active diagonal block and split it recursively where an off-diagonal entry vanishes.
//
// QR:     A (m x n) = Q (m x k) * R (k x n), k = min(m, n); no column pivoting. R's diagonal
//         comes out as -sign(x0) * |x| of each reflected column segment.
// SVD:    A = U * S * V^T, U m x k, S k x k diagonal, non-negative, non-increasing, V n x k.
//         Rectangular inputs are first reduced to a square k x k problem by QR, then brought to
//         bidiagonal form by Givens rotations and diagonalised by implicit-shift QR steps
//         (at most 999 per active block, else E_NOT_CONVERGED).
// Schur:  A = Q * T * Q^T, Q orthogonal, T upper quasi-triangular. Hessenberg form by Givens
//         rotations, then Francis double-shift steps (at most 100 per active block, else
//         E_NOT_CONVERGED). Each 2 x 2 diagonal block that is left is standardised: a block with
//         real eigenvalues is made triangular, a complex pair stays [[a, b], [c, a]] with
//         b * c < 0 and two exactly equal diagonal entries.
// Eigen:  eigenvalues read off T in the order of its diagonal (a complex pair with the positive
//         imaginary part first), eigenvectors by back substitution in T, normalised to unit
//         length and mapped back with Q.
#pragma once

#include <vector>

#include "core/result.h"
#include "numerics/matrix.h"

namespace kx {

struct CQRDecomp {
  HRESULT code = S_OK;
  CMtx<double> Q;             // m x k, orthonormal columns
  CMtx<double> R;             // k x n, zero below the diagonal
  std::vector<int> colOrder;  // always 0, 1, ..., n-1
  int reflSign = 1;           // determinant of the product of the reflections applied
  int orderSign = 1;          // sign of the column order, always +1
};

struct CSvdDecomp {
  HRESULT code = S_OK;
  CMtx<double> U;  // m x k
  CMtx<double> S;  // k x k diagonal
  CMtx<double> V;  // n x k
};

struct CSchurDecomp {
  HRESULT code = S_OK;
  CMtx<double> Q;  // n x n orthogonal
  CMtx<double> T;  // n x n upper quasi-triangular
};

struct CEigenDecomp {
  HRESULT code = S_OK;
  CMtx<Complex<double>> X;  // column j: unit eigenvector of eigenvalue j
  CMtx<Complex<double>> D;  // eigenvalue j at (j, j), zeros elsewhere
};

HRESULT QRDecompose(const CMtx<double>& a, CQRDecomp& qr);
// Product of R's diagonal times both signs: det(A) for a square A.
double Determinant(const CQRDecomp& qr);

HRESULT SvdDecompose(const CMtx<double>& a, CSvdDecomp& svd);
// The column of V at the smallest diagonal entry of S (the first one on ties): the unit vector
// x minimising |A x|, e.g. the least-squares null vector of a set of homogeneous lines.
CVec<double> SmallestSingularVector(const CSvdDecomp& svd);

// Square input with at least one row, else E_INVALIDARG.
HRESULT SchurDecompose(const CMtx<double>& a, CSchurDecomp& schur);

// Square input, else E_INVALIDARG. E_FAIL when a 2 x 2 block of the Schur form does not have
// equal diagonal entries.
HRESULT EigenDecompose(const CMtx<double>& a, CEigenDecomp& eig);

}  // namespace kx
