// Assertion helpers for kx matrices: compare element-wise within an absolute tolerance and, on
// failure, print both matrices, the worst entry and its error.
//
//   EXPECT_PRED_FORMAT2(MtxNear(1e-12), expected, actual);
#pragma once

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "numerics/complex.h"
#include "numerics/matrix.h"

namespace kx::test {

inline double AbsDiff(double a, double b) { return std::fabs(a - b); }
// The complex error is the distance in the plane, so (0, 0) against (3, 4) differs by 5.
inline double AbsDiff(const Complex<double>& a, const Complex<double>& b) { return Hypot(a.re - b.re, a.im - b.im); }
inline bool IsNan(double a) { return std::isnan(a); }
// A complex value counts as NaN when either of its parts is NaN.
inline bool IsNan(const Complex<double>& a) { return std::isnan(a.re) || std::isnan(a.im); }

inline void PrintElem(std::ostream& os, double v) {
  char buf[32];
  // The fixed width of 13 keeps the columns of real matrices aligned when ToString prints them row
  // by row.
  std::snprintf(buf, sizeof buf, "%13.6g", v);
  os << buf;
}
inline void PrintElem(std::ostream& os, const Complex<double>& v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, " (%.6g, %.6g)", v.re, v.im);
  os << buf;
}

template <typename T>
std::string ToString(const CMtx<T>& m) {
  std::ostringstream os;
  // The first line gives the shape and Code() in hex, then the stream goes back to decimal for the
  // elements.
  os << m.Rows() << " x " << m.Cols() << ", code 0x" << std::hex << static_cast<uint32_t>(m.Code()) << std::dec << "\n";
  for (int r = 0; r < m.Rows(); ++r) {
    os << "  [";
    for (int c = 0; c < m.Cols(); ++c) PrintElem(os, m(r, c));
    os << " ]\n";
  }
  return os.str();
}

template <typename T>
std::string ToString(const CVec<T>& v) {
  std::ostringstream os;
  os << "length " << v.Length() << ", code 0x" << std::hex << static_cast<uint32_t>(v.Code()) << std::dec << "\n  [";
  for (int i = 0; i < v.Length(); ++i) PrintElem(os, v[i]);
  os << " ]\n";
  return os.str();
}

// gtest calls this predicate-formatter with the two expression texts and then the two values, in
// the order expected, actual.
struct MtxNearFormat {
  double tol;

  template <typename T>
  ::testing::AssertionResult operator()(const char* expectedExpr, const char* actualExpr, const CMtx<T>& expected,
                                        const CMtx<T>& actual) const {
    auto fail = [&](const std::string& why) {
      return ::testing::AssertionFailure()
             << actualExpr << " is not within " << tol << " of " << expectedExpr << ": " << why << "\nexpected "
             << ToString(expected) << "actual   " << ToString(actual);
    };
    // A failure code on actual fails the check at once, whatever its elements hold.
    if (actual.IsFailed()) return fail("the actual matrix carries a failure code");
    if (expected.Rows() != actual.Rows() || expected.Cols() != actual.Cols()) {
      return fail("shapes differ");
    }
    double worst = 0.0;
    // wr and wc stay -1 when no entry differs, that is when the matrices are equal.
    int wr = -1, wc = -1;
    for (int r = 0; r < actual.Rows(); ++r) {
      for (int c = 0; c < actual.Cols(); ++c) {
        const double d = AbsDiff(expected(r, c), actual(r, c));
        // NaN on both sides counts as equal: d is NaN, d > worst is false and the NaN flags match.
        // NaN in actual alone sets worst to infinity, which fails any tolerance.
        if (IsNan(actual(r, c)) != IsNan(expected(r, c)) || d > worst) {
          worst = IsNan(actual(r, c)) ? INFINITY : d;
          wr = r;
          wc = c;
        }
      }
    }
    // The test is strict, so an error exactly equal to tol passes.
    if (worst > tol) {
      std::ostringstream os;
      os << "largest error " << worst << " at (" << wr << ", " << wc << ")";
      return fail(os.str());
    }
    return ::testing::AssertionSuccess();
  }

  template <typename T>
  ::testing::AssertionResult operator()(const char* expectedExpr, const char* actualExpr, const CVec<T>& expected,
                                        const CVec<T>& actual) const {
    auto fail = [&](const std::string& why) {
      return ::testing::AssertionFailure()
             << actualExpr << " is not within " << tol << " of " << expectedExpr << ": " << why << "\nexpected "
             << ToString(expected) << "actual   " << ToString(actual);
    };
    if (actual.IsFailed()) return fail("the actual vector carries a failure code");
    if (expected.Length() != actual.Length()) return fail("lengths differ");
    for (int i = 0; i < actual.Length(); ++i) {
      // Written as !(<=) so that a NaN error fails; unlike the matrix check, NaN on both sides
      // fails here, and the report names the first index out of tolerance, not the worst one.
      if (!(AbsDiff(expected[i], actual[i]) <= tol)) {
        std::ostringstream os;
        os << "error " << AbsDiff(expected[i], actual[i]) << " at " << i;
        return fail(os.str());
      }
    }
    return ::testing::AssertionSuccess();
  }
};

// This is the formatter passed to EXPECT_PRED_FORMAT2, with the expected value given before the
// actual one.
inline MtxNearFormat MtxNear(double tol) { return {tol}; }

// Builds a matrix from rows of values: Mtx({{1, 2}, {3, 4}}).
inline CMtx<double> Mtx(std::initializer_list<std::initializer_list<double>> rows) {
  const int r = static_cast<int>(rows.size());
  // The column count is taken from the first row; an empty list gives a 0 x 0 matrix.
  const int c = r ? static_cast<int>(rows.begin()->size()) : 0;
  CMtx<double> m(r, c);
  int i = 0;
  for (const auto& row : rows) {
    int j = 0;
    for (double v : row) m(i, j++) = v;
    ++i;
  }
  return m;
}

inline CVec<double> Vec(std::initializer_list<double> values) {
  // Vec({1, 2, 3}) gives a vector of length 3 with its values in list order.
  CVec<double> v(static_cast<int>(values.size()));
  int i = 0;
  for (double x : values) v[i++] = x;
  return v;
}

}  // namespace kx::test
