// Hand-computed cases of the decompositions, their failure codes and their iteration limits.
// The oracle comparisons on random matrices are in decomp_oracle_test.cc.
#include "numerics/decomp.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "numerics/matrix.h"
#include "tests/support/matchers.h"

namespace kx {
namespace {

using test::Mtx;
using test::MtxNear;
using test::Vec;
using Cx = Complex<double>;

// Tolerances (unit roundoff u = 1.1e-16; the matrices here have entries no larger than 10):
// - a handful of roundings on values no larger than 10 (ulp(10) = 1.8e-15);
constexpr double kFewRoundings = 1e-14;
// - a whole decomposition of a matrix up to 5 x 5: up to a few hundred rotations or
//   reflections, each backward stable, ~100 u |A| with |A| <= 10.
constexpr double kDecomposition = 1e-13;
// Results built from sign changes and swaps only, and copies, are compared exactly (0).

TEST(QRDecompose, TallColumn) {
  CQRDecomp qr;
  ASSERT_EQ(QRDecompose(Mtx({{3}, {4}}), qr), S_OK);
  EXPECT_PRED_FORMAT2(MtxNear(kFewRoundings), Mtx({{-5}}), qr.R);
  EXPECT_PRED_FORMAT2(MtxNear(kFewRoundings), Mtx({{-0.6}, {-0.8}}), qr.Q);
  EXPECT_EQ(qr.reflSign, -1);
  EXPECT_EQ(qr.orderSign, 1);
  EXPECT_EQ(qr.colOrder, std::vector<int>{0});
}

TEST(QRDecompose, OneByOneIsReflectedToo) {
  CQRDecomp qr;
  ASSERT_EQ(QRDecompose(Mtx({{2}}), qr), S_OK);
  EXPECT_PRED_FORMAT2(MtxNear(0), Mtx({{-2}}), qr.R);
  EXPECT_PRED_FORMAT2(MtxNear(0), Mtx({{-1}}), qr.Q);
  EXPECT_EQ(qr.reflSign, -1);
}

TEST(QRDecompose, DeterminantOfTwoByTwo) {
  CQRDecomp qr;
  ASSERT_EQ(QRDecompose(Mtx({{1, 2}, {3, 4}}), qr), S_OK);
  EXPECT_EQ(qr.reflSign, 1);
  EXPECT_NEAR(Determinant(qr), -2.0, 1e-14);  // product of two O(5) values, a few roundings
  ASSERT_EQ(QRDecompose(Mtx({{0, 1}, {1, 0}}), qr), S_OK);
  EXPECT_NEAR(Determinant(qr), -1.0, kFewRoundings);
}

TEST(QRDecompose, RectangularShapesAndIdentities) {
  const CMtx<double> cases[] = {
      Mtx({{1, -2, 3, 0.5}, {4, 5, -6, 2}}), Mtx({{2, -1, 0}, {-1, 2, -1}, {0, -1, 2}, {1, 1, 1}, {-3, 0.25, 4}}),
      Mtx({{0, 1}, {0, 2}, {0, 3}}),  // zero first column: the reflector falls back to e1
  };
  for (const CMtx<double>& a : cases) {
    SCOPED_TRACE(test::ToString(a));
    const int m = a.Rows(), n = a.Cols(), k = std::min(m, n);
    CQRDecomp qr;
    ASSERT_EQ(QRDecompose(a, qr), S_OK);
    ASSERT_EQ(qr.Q.Rows(), m);
    ASSERT_EQ(qr.Q.Cols(), k);
    ASSERT_EQ(qr.R.Rows(), k);
    ASSERT_EQ(qr.R.Cols(), n);
    EXPECT_EQ(qr.reflSign, k % 2 ? -1 : 1);
    ASSERT_EQ(static_cast<int>(qr.colOrder.size()), n);
    for (int c = 0; c < n; ++c) EXPECT_EQ(qr.colOrder[c], c);
    for (int i = 0; i < k; ++i) {
      for (int c = 0; c < i; ++c) EXPECT_EQ(qr.R(i, c), 0.0);
    }
    // The first diagonal entry is -sign(a00) |column 0|.
    double norm0 = 0;
    for (int i = 0; i < m; ++i) norm0 += a(i, 0) * a(i, 0);
    EXPECT_NEAR(qr.R(0, 0), (a(0, 0) >= 0 ? -1 : 1) * std::sqrt(norm0), kFewRoundings);
    EXPECT_PRED_FORMAT2(MtxNear(kDecomposition), a, qr.Q * qr.R);
    CMtx<double> eye(k, k);
    eye.MakeIdentity();
    EXPECT_PRED_FORMAT2(MtxNear(kDecomposition), eye, Transpose(qr.Q) * qr.Q);
  }
}

TEST(SvdDecompose, ThinShapes) {
  struct Case {
    CMtx<double> a;
    int uRows, k, vRows;
  };
  const Case cases[] = {
      {Mtx({{1, 2}, {3, 4}, {5, 6}}), 3, 2, 2},
      {Mtx({{1, 2, 3}, {4, 5, 6}}), 2, 2, 3},
      {Mtx({{7}}), 1, 1, 1},
      {Mtx({{1, -1, 2, 0}}), 1, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(test::ToString(c.a));
    CSvdDecomp svd;
    ASSERT_EQ(SvdDecompose(c.a, svd), S_OK);
    EXPECT_EQ(svd.U.Rows(), c.uRows);
    EXPECT_EQ(svd.U.Cols(), c.k);
    EXPECT_EQ(svd.S.Rows(), c.k);
    EXPECT_EQ(svd.S.Cols(), c.k);
    EXPECT_EQ(svd.V.Rows(), c.vRows);
    EXPECT_EQ(svd.V.Cols(), c.k);
    for (int i = 0; i < c.k; ++i) {
      EXPECT_GE(svd.S(i, i), 0.0);
      if (i > 0) {
        EXPECT_LE(svd.S(i, i), svd.S(i - 1, i - 1));
      }
    }
    EXPECT_PRED_FORMAT2(MtxNear(kDecomposition), c.a, svd.U * svd.S * Transpose(svd.V));
  }
}

TEST(SvdDecompose, NegativeDiagonalIsFlippedIntoUAndSorted) {
  CSvdDecomp svd;
  ASSERT_EQ(SvdDecompose(Mtx({{-2, 0}, {0, 5}}), svd), S_OK);
  EXPECT_PRED_FORMAT2(MtxNear(0), Mtx({{0, -1}, {1, 0}}), svd.U);
  EXPECT_PRED_FORMAT2(MtxNear(0), Mtx({{5, 0}, {0, 2}}), svd.S);
  EXPECT_PRED_FORMAT2(MtxNear(0), Mtx({{0, 1}, {1, 0}}), svd.V);
}

TEST(SvdDecompose, NullVectorOfThreeConcurrentLines) {
  // x = 1, y = 1 and x + y = 2 all pass through (1, 1).
  CSvdDecomp svd;
  ASSERT_EQ(SvdDecompose(Mtx({{1, 0, -1}, {0, 1, -1}, {1, 1, -2}}), svd), S_OK);
  CVec<double> x = SmallestSingularVector(svd);
  ASSERT_EQ(x.Code(), S_OK);
  ASSERT_EQ(x.Length(), 3);
  if (x[0] < 0) {
    for (int i = 0; i < 3; ++i) x[i] = -x[i];
  }
  const double r = 1 / std::sqrt(3.0);
  EXPECT_PRED_FORMAT2(MtxNear(kDecomposition), Vec({r, r, r}), x);
}

TEST(SvdDecompose, SmallestSingularVectorTakesTheFirstOfEqualValues) {
  CSvdDecomp svd;
  ASSERT_EQ(SvdDecompose(Mtx({{0, 3, 0}, {1, 0, 0}, {0, 0, 1}}), svd), S_OK);
  ASSERT_EQ(svd.S(1, 1), svd.S(2, 2));
  EXPECT_PRED_FORMAT2(MtxNear(0), svd.V.GetCol(1), SmallestSingularVector(svd));

  CSvdDecomp failed;
  failed.code = E_NOT_CONVERGED;
  EXPECT_EQ(SmallestSingularVector(failed).Code(), E_NOT_CONVERGED);
}

TEST(SvdDecompose, EqualSingularValuesConverge) {
  // Orthogonal matrices (all singular values 1, or 2 when scaled): equal values leave 2 x 2
  // blocks whose off-diagonal entry is at the rounding level and must still deflate. The
  // second matrix is one on which a shift taken on the wrong side of t22 swaps the block back
  // and forth until the step limit.
  const double c = std::cos(0.7), s = std::sin(0.7);
  const CMtx<double> cases[] = {
      Mtx({{c, -s, 0}, {s, c, 0}, {0, 0, 1}}),
      Mtx({{0.43122377937435818, -0.62703466734666846, 0.64874769983988978},
           {0.78133172085104441, 0.61909333090529584, 0.079020184893043688},
           {-0.45118376975910868, 0.47281177393761875, 0.75688984160967654}}),
      Mtx({{2 * c, -2 * s, 0, 0}, {2 * s, 2 * c, 0, 0}, {0, 0, 2, 0}, {0, 0, 0, -2}}),
  };
  for (const CMtx<double>& a : cases) {
    SCOPED_TRACE(test::ToString(a));
    CSvdDecomp svd;
    ASSERT_EQ(SvdDecompose(a, svd), S_OK);
    EXPECT_PRED_FORMAT2(MtxNear(kDecomposition), a, svd.U * svd.S * Transpose(svd.V));
    for (int i = 1; i < svd.S.Rows(); ++i) EXPECT_NEAR(svd.S(i, i), svd.S(0, 0), kDecomposition);
  }
}

TEST(SvdDecompose, ZeroDiagonalRowIsClearedInOnePass) {
  // Rank 1: after the QR pre-step the bidiagonal has a negligible leading diagonal entry, whose
  // superdiagonal entry is rotated away. Rotating the rounding residue again would cycle at
  // the smallest subnormal (e / d * d rounds back up) instead of reaching zero.
  const CMtx<double> a = Mtx({{0.26203084329541193, 0.4686922150846986},
                              {0.55190365522765972, 0.98718510931313275},
                              {0.35590404138650328, 0.63660236107005364},
                              {-0.15344046138420794, -0.27445757463255777},
                              {-0.46867301551655732, -0.83831121187986801}});
  CSvdDecomp svd;
  ASSERT_EQ(SvdDecompose(a, svd), S_OK);
  EXPECT_PRED_FORMAT2(MtxNear(kDecomposition), a, svd.U * svd.S * Transpose(svd.V));
  EXPECT_LT(svd.S(1, 1), 1e-15);  // rank 1 up to the rounding of the entries
}

TEST(SvdDecompose, RecordsAreReusedAcrossShapes) {
  CSvdDecomp svd;
  ASSERT_EQ(SvdDecompose(Mtx({{1, 2}, {3, 4}, {5, 6}}), svd), S_OK);
  const CMtx<double> wide = Mtx({{1, 0, 2, 1}, {0, 3, 0, 1}});
  ASSERT_EQ(SvdDecompose(wide, svd), S_OK);
  EXPECT_EQ(svd.U.Rows(), 2);
  EXPECT_EQ(svd.V.Rows(), 4);
  EXPECT_PRED_FORMAT2(MtxNear(kDecomposition), wide, svd.U * svd.S * Transpose(svd.V));
}

TEST(EigenDecompose, RotationByNinetyDegrees) {
  const CMtx<double> a = Mtx({{0, -1}, {1, 0}});
  CEigenDecomp eig;
  ASSERT_EQ(EigenDecompose(a, eig), S_OK);
  EXPECT_EQ(eig.D(0, 0), Cx(0, 1));
  EXPECT_EQ(eig.D(1, 1), Cx(0, -1));
  EXPECT_EQ(eig.D(0, 1), Cx(0, 0));
  EXPECT_EQ(eig.D(1, 0), Cx(0, 0));
  for (int j = 0; j < 2; ++j) {
    SCOPED_TRACE(j);
    CMtx<Cx> x(2, 1);
    x(0, 0) = eig.X(0, j);
    x(1, 0) = eig.X(1, j);
    EXPECT_NEAR(Norm2(x(0, 0)) + Norm2(x(1, 0)), 1.0, kFewRoundings);
    CMtx<Cx> lx(2, 1);
    lx(0, 0) = eig.D(j, j) * x(0, 0);
    lx(1, 0) = eig.D(j, j) * x(1, 0);
    EXPECT_PRED_FORMAT2(MtxNear(kFewRoundings), lx, a * x);
  }
}

TEST(EigenDecompose, OneByOne) {
  CEigenDecomp eig;
  ASSERT_EQ(EigenDecompose(Mtx({{5}}), eig), S_OK);
  EXPECT_EQ(eig.D(0, 0), Cx(5, 0));
  EXPECT_EQ(eig.X(0, 0), Cx(1, 0));
}

TEST(EigenDecompose, OrderFollowsTheSchurDiagonal) {
  CEigenDecomp eig;
  ASSERT_EQ(EigenDecompose(Mtx({{3, 0, 0}, {0, 1, 0}, {0, 0, 2}}), eig), S_OK);
  // Eigenvalues of a diagonal matrix come out to a few roundings of the exact ones.
  EXPECT_NEAR(eig.D(0, 0).re, 3, kFewRoundings);
  EXPECT_NEAR(eig.D(1, 1).re, 2, kFewRoundings);
  EXPECT_NEAR(eig.D(2, 2).re, 1, kFewRoundings);
  for (int j = 0; j < 3; ++j) EXPECT_EQ(eig.D(j, j).im, 0.0);
  // Column 1 belongs to eigenvalue 2: +-e3.
  EXPECT_NEAR(std::fabs(eig.X(2, 1).re), 1.0, kFewRoundings);
}

TEST(EigenDecompose, RealPartsForTheConicFit) {
  // A symmetric matrix has real eigenvalues and real eigenvectors: RealPart loses nothing.
  const CMtx<double> a = Mtx({{2, 1, 0}, {1, 3, 1}, {0, 1, 4}});
  CEigenDecomp eig;
  ASSERT_EQ(EigenDecompose(a, eig), S_OK);
  const CMtx<double> x = RealPart(eig.X), d = RealPart(eig.D);
  EXPECT_PRED_FORMAT2(MtxNear(kDecomposition), a * x, x * d);
}

TEST(Decompositions, ShapeErrors) {
  const CMtx<double> wide = Mtx({{1, 2, 3}, {4, 5, 6}});
  CSchurDecomp schur;
  EXPECT_EQ(SchurDecompose(wide, schur), E_INVALIDARG);
  EXPECT_EQ(schur.code, E_INVALIDARG);
  EXPECT_EQ(SchurDecompose(CMtx<double>(), schur), E_INVALIDARG);
  CEigenDecomp eig;
  EXPECT_EQ(EigenDecompose(wide, eig), E_INVALIDARG);
  EXPECT_EQ(eig.code, E_INVALIDARG);
}

TEST(Decompositions, FailedInputPassesItsCode) {
  CMtx<double> bad = Mtx({{1, 2}, {3, 4}});
  bad.SetCode(E_OUTOFMEMORY);
  CQRDecomp qr;
  CSvdDecomp svd;
  CSchurDecomp schur;
  CEigenDecomp eig;
  EXPECT_EQ(QRDecompose(bad, qr), E_OUTOFMEMORY);
  EXPECT_EQ(qr.code, E_OUTOFMEMORY);
  EXPECT_EQ(SvdDecompose(bad, svd), E_OUTOFMEMORY);
  EXPECT_EQ(svd.code, E_OUTOFMEMORY);
  EXPECT_EQ(SchurDecompose(bad, schur), E_OUTOFMEMORY);
  EXPECT_EQ(schur.code, E_OUTOFMEMORY);
  EXPECT_EQ(EigenDecompose(bad, eig), E_OUTOFMEMORY);
  EXPECT_EQ(eig.code, E_OUTOFMEMORY);
}

CMtx<double> CyclicShift(int n) {
  CMtx<double> p(n, n);
  p.SetZero();
  for (int i = 0; i < n; ++i) p((i + 1) % n, i) = 1;
  return p;
}

TEST(Decompositions, IterationLimitsEndInNotConverged) {
  // The Francis step makes no progress on these cyclic shifts: the shifts from the trailing
  // block are symmetric about the eigenvalues on the unit circle.
  for (int n : {6, 8}) {
    SCOPED_TRACE(n);
    CSchurDecomp schur;
    EXPECT_EQ(SchurDecompose(CyclicShift(n), schur), E_NOT_CONVERGED);
    CEigenDecomp eig;
    EXPECT_EQ(EigenDecompose(CyclicShift(n), eig), E_NOT_CONVERGED);
  }
  // A NaN never compares as negligible, so no block ever deflates.
  CMtx<double> a = Mtx({{1, 2, 3}, {4, 5, 6}, {7, 8, 10}});
  a(1, 1) = std::numeric_limits<double>::quiet_NaN();
  CSvdDecomp svd;
  EXPECT_EQ(SvdDecompose(a, svd), E_NOT_CONVERGED);
  CSchurDecomp schur;
  EXPECT_EQ(SchurDecompose(a, schur), E_NOT_CONVERGED);
}

TEST(SchurDecompose, TwoByTwoBlocksAreStandardised) {
  struct Case {
    CMtx<double> a;
    bool complexPair;
  };
  const Case cases[] = {
      {Mtx({{1, 2}, {3, 4}}), false},
      {Mtx({{1, -2}, {3, 1.5}}), true},
      {Mtx({{4, 1}, {0, 4}}), false},  // defective, already triangular
      {Mtx({{0, 1}, {-1, 0}}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(test::ToString(c.a));
    CSchurDecomp schur;
    ASSERT_EQ(SchurDecompose(c.a, schur), S_OK);
    const CMtx<double>& t = schur.T;
    if (c.complexPair) {
      EXPECT_EQ(t(0, 0), t(1, 1));
      EXPECT_LT(t(0, 1) * t(1, 0), 0.0);
    } else {
      EXPECT_EQ(t(1, 0), 0.0);
    }
    EXPECT_PRED_FORMAT2(MtxNear(kDecomposition), c.a, schur.Q * t * Transpose(schur.Q));
  }
}

}  // namespace
}  // namespace kx
