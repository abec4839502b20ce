// The decompositions against an independent implementation (Eigen) and against their defining
// identities, on a few hundred random, ill-conditioned, rank-deficient, repeated-eigenvalue and
// near-zero matrices from 1 x 1 to 8 x 8.
//
// Tolerances, with n <= 8 and unit roundoff u = 1.1e-16:
// - Reconstructions (U S V^T, Q T Q^T) and orthonormality: a few hundred rotations, each
//   backward stable, give errors of order n^2 u |A| ~ 1e-14 |A|; 1e-12 leaves a factor of
//   about 100.
// - Singular values: backward stability makes the absolute error of every singular value
//   about u |A| (Weyl), whatever its own size, so they are compared with a bound relative to
//   |A| = sigma_max, 1e-10 |A|: tiny singular values of rank-deficient matrices cannot be
//   relatively accurate in any backward-stable algorithm.
// - Eigenpairs: |A x - lambda x| is a backward error, ~n u |A| for a unit x; 1e-10 |A| allows
//   for the growth of back substitution in badly separated eigenvalues.
// - Eigenvalues against Eigen: an eigenvalue's error is its condition number times the backward
//   error; for symmetric matrices the condition number is 1 (1e-10 |A|); for the general sets
//   the condition numbers stay below 1e4, so 1e-8 |A| holds.
// Defective matrices (a repeated eigenvalue with a single eigenvector) are left out of the
// eigenpair check: they have fewer eigenvectors than columns of X, and the back substitution
// gives the extra columns zero entries where the pivot T(i, i) - lambda is exactly zero.
#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "numerics/decomp.h"
#include "numerics/matrix.h"
#include "tests/support/matchers.h"

namespace kx {
namespace {

using test::MtxNear;
using EMat = Eigen::MatrixXd;

// Platform-independent uniform numbers from a fixed-seed engine.
class Rng {
 public:
  explicit Rng(uint64_t seed) : eng_(seed) {}
  double Uniform(double lo, double hi) { return lo + (hi - lo) * static_cast<double>(eng_() >> 11) * 0x1.0p-53; }
  EMat Matrix(int m, int n) {
    EMat a(m, n);
    for (int i = 0; i < m; ++i) {
      for (int j = 0; j < n; ++j) a(i, j) = Uniform(-1, 1);
    }
    return a;
  }
  EMat Orthogonal(int n) { return Eigen::HouseholderQR<EMat>(Matrix(n, n)).householderQ(); }

 private:
  std::mt19937_64 eng_;
};

CMtx<double> FromEigen(const EMat& a) {
  CMtx<double> m(static_cast<int>(a.rows()), static_cast<int>(a.cols()));
  for (int i = 0; i < a.rows(); ++i) {
    for (int j = 0; j < a.cols(); ++j) m(i, j) = a(i, j);
  }
  return m;
}

EMat ToEigen(const CMtx<double>& m) {
  EMat a(m.Rows(), m.Cols());
  for (int i = 0; i < m.Rows(); ++i) {
    for (int j = 0; j < m.Cols(); ++j) a(i, j) = m(i, j);
  }
  return a;
}

double TwoNorm(const EMat& a) {
  if (a.size() == 0) return 0.0;
  return Eigen::JacobiSVD<EMat>(a).singularValues()(0);
}

struct Case {
  std::string name;
  EMat a;
};

// Matrices with singular values spread over `decades` decades: U diag V^T.
EMat WithSingularValues(Rng& rng, int m, int n, const std::vector<double>& s) {
  const int k = std::min(m, n);
  EMat d = EMat::Zero(m, n);
  for (int i = 0; i < k; ++i) d(i, i) = s[i];
  return rng.Orthogonal(m) * d * rng.Orthogonal(n).transpose();
}

std::vector<Case> SvdCases() {
  std::vector<Case> cases;
  Rng rng(20240611);
  for (int m = 1; m <= 8; ++m) {
    for (int n = 1; n <= 8; ++n) {
      const std::string shape = std::to_string(m) + "x" + std::to_string(n);
      const int k = std::min(m, n);
      for (int rep = 0; rep < 3; ++rep) {
        cases.push_back({"random " + shape + " #" + std::to_string(rep), rng.Matrix(m, n)});
      }
      std::vector<double> graded(k);
      for (int i = 0; i < k; ++i) graded[i] = std::pow(10.0, k > 1 ? -12.0 * i / (k - 1) : 0.0);
      cases.push_back({"cond 1e12 " + shape, WithSingularValues(rng, m, n, graded)});
      if (k > 1) {
        const int r = rng.Uniform(0, 1) < 0.5 ? 1 : k - 1;
        cases.push_back({"rank " + std::to_string(r) + " " + shape, rng.Matrix(m, r) * rng.Matrix(r, n)});
        std::vector<double> repeated(k, 1.0);
        repeated[0] = 3.0;
        cases.push_back({"repeated singular values " + shape, WithSingularValues(rng, m, n, repeated)});
      }
      cases.push_back({"scaled 1e-30 " + shape, 1e-30 * rng.Matrix(m, n)});
      EMat tiny = rng.Matrix(m, n);
      for (int i = 0; i < m; ++i) tiny.row(i) *= std::pow(10.0, -6.0 * i);
      cases.push_back({"graded rows " + shape, tiny});
    }
  }
  cases.push_back({"zero 3x3", EMat::Zero(3, 3)});
  cases.push_back({"zero 2x5", EMat::Zero(2, 5)});
  cases.push_back({"identity 6x6", EMat::Identity(6, 6)});
  EMat diagZeros = EMat::Zero(5, 5);
  diagZeros(0, 1) = 1;
  diagZeros(1, 2) = 2;
  diagZeros(3, 4) = 1e-20;
  diagZeros(4, 4) = 5;
  cases.push_back({"bidiagonal with zero diagonal", diagZeros});
  return cases;
}

TEST(SvdOracle, MatchesEigenAndRebuildsA) {
  double worstSigma = 0, worstRebuild = 0, worstOrtho = 0;
  for (const Case& c : SvdCases()) {
    SCOPED_TRACE(c.name);
    const int m = static_cast<int>(c.a.rows()), n = static_cast<int>(c.a.cols()), k = std::min(m, n);
    const CMtx<double> a = FromEigen(c.a);
    CSvdDecomp svd;
    ASSERT_EQ(SvdDecompose(a, svd), S_OK) << test::ToString(a);
    ASSERT_EQ(svd.U.Rows(), m);
    ASSERT_EQ(svd.U.Cols(), k);
    ASSERT_EQ(svd.S.Rows(), k);
    ASSERT_EQ(svd.S.Cols(), k);
    ASSERT_EQ(svd.V.Rows(), n);
    ASSERT_EQ(svd.V.Cols(), k);

    const Eigen::VectorXd ref = Eigen::JacobiSVD<EMat>(c.a).singularValues();
    const double norm = ref(0);
    for (int i = 0; i < k; ++i) {
      for (int j = 0; j < k; ++j) {
        if (i != j) {
          EXPECT_EQ(svd.S(i, j), 0.0);
        }
      }
      EXPECT_GE(svd.S(i, i), 0.0);
      if (i > 0) {
        EXPECT_LE(svd.S(i, i), svd.S(i - 1, i - 1));
      }
      const double err = std::fabs(svd.S(i, i) - ref(i));
      worstSigma = std::max(worstSigma, norm > 0 ? err / norm : err);
      EXPECT_LE(err, 1e-10 * norm) << "singular value " << i;
    }

    const CMtx<double> rebuilt = svd.U * svd.S * Transpose(svd.V);
    EXPECT_PRED_FORMAT2(MtxNear(1e-12 * norm), a, rebuilt);
    worstRebuild = std::max(worstRebuild, (ToEigen(rebuilt) - c.a).cwiseAbs().maxCoeff() / (norm > 0 ? norm : 1));

    CMtx<double> eye(k, k);
    eye.MakeIdentity();
    const CMtx<double> utu = Transpose(svd.U) * svd.U, vtv = Transpose(svd.V) * svd.V;
    EXPECT_PRED_FORMAT2(MtxNear(1e-12), eye, utu);
    EXPECT_PRED_FORMAT2(MtxNear(1e-12), eye, vtv);
    worstOrtho = std::max({worstOrtho, (ToEigen(utu) - ToEigen(eye)).cwiseAbs().maxCoeff(),
                           (ToEigen(vtv) - ToEigen(eye)).cwiseAbs().maxCoeff()});
  }
  std::printf(
      "[ measured ] SVD: worst |sigma - sigma_ref| / |A| = %.3g, worst |U S V^T - A| / |A| "
      "= %.3g, worst |U^T U - I|, |V^T V - I| = %.3g\n",
      worstSigma, worstRebuild, worstOrtho);
}

std::vector<Case> SquareCases() {
  std::vector<Case> cases;
  Rng rng(7081994);
  for (int n = 1; n <= 8; ++n) {
    const std::string size = std::to_string(n) + "x" + std::to_string(n);
    for (int rep = 0; rep < 12; ++rep) {
      cases.push_back({"random " + size + " #" + std::to_string(rep), rng.Matrix(n, n)});
    }
    for (int rep = 0; rep < 4; ++rep) {
      const EMat b = rng.Matrix(n, n);
      cases.push_back({"symmetric " + size + " #" + std::to_string(rep), b + b.transpose()});
    }
    if (n > 1) {
      // Repeated eigenvalues, diagonalisable: orthogonal and general similarity.
      Eigen::VectorXd d(n);
      for (int i = 0; i < n; ++i) d(i) = 1.0 + (i / 2);
      const EMat q = rng.Orthogonal(n);
      cases.push_back({"symmetric repeated " + size, q * d.asDiagonal() * q.transpose()});
      const EMat s = EMat::Identity(n, n) + 0.3 * rng.Matrix(n, n);
      cases.push_back({"similar to repeated " + size, s * d.asDiagonal() * s.inverse()});
      // Complex pairs: rotation blocks mixed by a similarity.
      EMat blocks = EMat::Zero(n, n);
      for (int i = 0; i + 1 < n; i += 2) {
        const double th = rng.Uniform(0.2, 3.0), r = rng.Uniform(0.5, 2.0);
        blocks(i, i) = blocks(i + 1, i + 1) = r * std::cos(th);
        blocks(i, i + 1) = -r * std::sin(th);
        blocks(i + 1, i) = r * std::sin(th);
      }
      if (n % 2) blocks(n - 1, n - 1) = rng.Uniform(-1, 1);
      cases.push_back({"rotation blocks " + size, s * blocks * s.inverse()});
      // Rank deficient.
      cases.push_back({"rank 1 " + size, rng.Matrix(n, 1) * rng.Matrix(1, n)});
      // Upper triangular, already in Schur form.
      EMat tri = rng.Matrix(n, n);
      tri = tri.triangularView<Eigen::Upper>();
      cases.push_back({"triangular " + size, tri});
      // Badly scaled: D A D^-1 with D spanning 6 decades.
      Eigen::VectorXd scale(n);
      for (int i = 0; i < n; ++i) scale(i) = std::pow(10.0, 6.0 * i / (n - 1));
      cases.push_back(
          {"graded similarity " + size, scale.asDiagonal() * rng.Matrix(n, n) * scale.cwiseInverse().asDiagonal()});
    }
    cases.push_back({"scaled 1e-30 " + size, 1e-30 * rng.Matrix(n, n)});
    EMat nearZero = rng.Matrix(n, n);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        if ((i + j) % 3 == 0) nearZero(i, j) *= 1e-14;
      }
    }
    cases.push_back({"entries near zero " + size, nearZero});
    cases.push_back({"zero " + size, EMat::Zero(n, n)});
    cases.push_back({"identity " + size, EMat::Identity(n, n)});
  }
  return cases;
}

bool IsSymmetricCase(const std::string& name) { return name.rfind("symmetric", 0) == 0; }

TEST(SchurOracle, RebuildsAAndIsQuasiTriangular) {
  double worstRebuild = 0, worstOrtho = 0;
  for (const Case& c : SquareCases()) {
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(c.a.rows());
    const CMtx<double> a = FromEigen(c.a);
    const double norm = TwoNorm(c.a);
    CSchurDecomp schur;
    ASSERT_EQ(SchurDecompose(a, schur), S_OK) << test::ToString(a);
    const CMtx<double>& t = schur.T;

    const CMtx<double> rebuilt = schur.Q * t * Transpose(schur.Q);
    EXPECT_PRED_FORMAT2(MtxNear(1e-12 * norm), a, rebuilt);
    worstRebuild = std::max(worstRebuild, (ToEigen(rebuilt) - c.a).cwiseAbs().maxCoeff() / (norm > 0 ? norm : 1));
    CMtx<double> eye(n, n);
    eye.MakeIdentity();
    const CMtx<double> qtq = Transpose(schur.Q) * schur.Q;
    EXPECT_PRED_FORMAT2(MtxNear(1e-12), eye, qtq);
    worstOrtho = std::max(worstOrtho, (ToEigen(qtq) - ToEigen(eye)).cwiseAbs().maxCoeff());

    for (int i = 0; i < n; ++i) {
      for (int j = 0; j + 1 < i; ++j) {
        EXPECT_EQ(t(i, j), 0.0) << "below the subdiagonal at " << i << "," << j;
      }
    }
    for (int i = 0; i + 1 < n; ++i) {
      if (t(i + 1, i) == 0.0) continue;
      SCOPED_TRACE("2 x 2 block at " + std::to_string(i) + "\n" + test::ToString(t));
      EXPECT_EQ(t(i, i), t(i + 1, i + 1));
      EXPECT_LT(t(i, i + 1) * t(i + 1, i), 0.0);
      if (i + 2 < n) {
        EXPECT_EQ(t(i + 2, i + 1), 0.0) << "two blocks overlap";
      }
    }
  }
  std::printf("[ measured ] Schur: worst |Q T Q^T - A| / |A| = %.3g, worst |Q^T Q - I| = %.3g\n", worstRebuild,
              worstOrtho);
}

TEST(EigenOracle, EigenpairsSatisfyAxEqualsLambdaX) {
  double worstResidual = 0, worstValueSym = 0, worstValueGen = 0;
  for (const Case& c : SquareCases()) {
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(c.a.rows());
    const CMtx<double> a = FromEigen(c.a);
    const double norm = TwoNorm(c.a);
    CEigenDecomp eig;
    ASSERT_EQ(EigenDecompose(a, eig), S_OK) << test::ToString(a);
    ASSERT_EQ(eig.X.Rows(), n);
    ASSERT_EQ(eig.X.Cols(), n);
    ASSERT_EQ(eig.D.Rows(), n);
    ASSERT_EQ(eig.D.Cols(), n);

    Eigen::MatrixXcd x(n, n);
    std::vector<std::complex<double>> values;
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        x(i, j) = {eig.X(i, j).re, eig.X(i, j).im};
        if (i != j) {
          EXPECT_EQ(eig.D(i, j), Complex<double>(0.0, 0.0));
        }
      }
      values.emplace_back(eig.D(i, i).re, eig.D(i, i).im);
    }
    for (int j = 0; j < n; ++j) {
      EXPECT_NEAR(x.col(j).norm(), 1.0, 1e-12) << "column " << j;
      const double residual = (c.a * x.col(j) - values[j] * x.col(j)).norm();
      worstResidual = std::max(worstResidual, norm > 0 ? residual / norm : residual);
      EXPECT_LE(residual, 1e-10 * norm) << "eigenpair " << j << ": lambda = " << values[j];
      if (values[j].imag() != 0) {
        // Complex pairs are consecutive, the positive imaginary part first.
        const bool first = j + 1 < n && values[j + 1] == std::conj(values[j]);
        const bool second = j > 0 && values[j - 1] == std::conj(values[j]);
        EXPECT_TRUE((first && values[j].imag() > 0) || (second && values[j].imag() < 0))
            << "eigenvalue " << j << " = " << values[j];
      }
    }

    // Same eigenvalues as Eigen's: match each reference value to its nearest unused one.
    const Eigen::VectorXcd ref = Eigen::EigenSolver<EMat>(c.a, false).eigenvalues();
    std::vector<bool> used(n, false);
    const bool sym = IsSymmetricCase(c.name);
    for (int i = 0; i < n; ++i) {
      int best = -1;
      for (int j = 0; j < n; ++j) {
        if (!used[j] && (best < 0 || std::abs(values[j] - ref(i)) < std::abs(values[best] - ref(i)))) {
          best = j;
        }
      }
      used[best] = true;
      const double err = std::abs(values[best] - ref(i));
      double& worst = sym ? worstValueSym : worstValueGen;
      worst = std::max(worst, norm > 0 ? err / norm : err);
      EXPECT_LE(err, (sym ? 1e-10 : 1e-8) * norm) << "reference eigenvalue " << ref(i);
    }
  }
  std::printf(
      "[ measured ] Eigen: worst |A x - lambda x| / |A| = %.3g, worst eigenvalue error / "
      "|A|: symmetric %.3g, general %.3g\n",
      worstResidual, worstValueSym, worstValueGen);
}

}  // namespace
}  // namespace kx
