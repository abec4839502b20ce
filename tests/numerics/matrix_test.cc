// CMtx, CVec, Complex, the scalar helpers and the fixed-size matrices.
//
// Copies, selections and sums and products of small integers are exact and compared with
// tolerance 0. Results that round are compared within a few ulps of their size, 1e-15 for
// values of order 1 (ulp(1) = 2.2e-16).
#include "numerics/matrix.h"

#include <climits>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "numerics/complex.h"
#include "numerics/fixed_matrix.h"
#include "tests/support/matchers.h"

namespace kx {
namespace {

using test::Mtx;
using test::MtxNear;
using test::Vec;
using Cx = Complex<double>;

// Builds a rows x cols matrix of zeros, the value the matrix code returns in place of a product or
// inverse it cannot form, so those cases compare exactly with tolerance 0.
CMtx<double> Zeros(int rows, int cols) {
  CMtx<double> m(rows, cols);
  m.SetZero();
  return m;
}

// The vector counterpart of Zeros, the expected result of GetCol on a column outside the matrix.
CVec<double> ZeroVec(int n) {
  CVec<double> v(n);
  v.SetZero();
  return v;
}

// ---------------------------------------------------------------------------------------------
// Sizing, wrapping and copying

TEST(CMtxCreate, NonPositiveSizesGiveAnEmptyMatrix) {
  // Each pair has a zero or negative dimension. Every one must give a 0 x 0 matrix with no buffer
  // and S_OK, never an error code.
  const int sizes[][2] = {{0, 5}, {-1, 3}, {4, 0}, {0, 0}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(testing::Message() << s[0] << " x " << s[1]);
    // Created inside the loop so each case starts from a live 2 x 2 buffer that Create has to
    // release.
    CMtx<double> m(2, 2);
    EXPECT_EQ(m.Create(s[0], s[1]), S_OK);
    EXPECT_EQ(m.Rows(), 0);
    EXPECT_EQ(m.Cols(), 0);
    EXPECT_EQ(m.Data(), nullptr);
    EXPECT_EQ(m.Code(), S_OK);
  }
  CVec<double> v(3);
  EXPECT_EQ(v.Create(-2), S_OK);
  EXPECT_EQ(v.Length(), 0);
  EXPECT_EQ(v.Data(), nullptr);
}

// 2 x 6 and 3 x 4 both hold twelve elements, so Create keeps the buffer and its values rather than
// allocating.
TEST(CMtxCreate, SameElementCountKeepsBufferAndValues) {
  CMtx<double> m(2, 6);
  for (int i = 0; i < 12; ++i) m.Data()[i] = i;
  const double* before = m.Data();
  ASSERT_EQ(m.Create(3, 4), S_OK);
  EXPECT_EQ(m.Data(), before);
  EXPECT_EQ(m.Rows(), 3);
  EXPECT_EQ(m.Cols(), 4);
  // Row-major in the new shape: m(1, 0) is index 1 * 4 + 0 = 4 and m(2, 3) is index 2 * 4 + 3 =
  // 11.
  EXPECT_EQ(m(1, 0), 4.0);  // the twelve values read in the new shape
  EXPECT_EQ(m(2, 3), 11.0);

  CVec<double> v(5);
  const double* vbefore = v.Data();
  ASSERT_EQ(v.Create(5), S_OK);
  EXPECT_EQ(v.Data(), vbefore);
}

// Create clears an earlier failure code, so a matrix that once failed can be sized again and
// reused.
TEST(CMtxCreate, ResetsAFailureCode) {
  CMtx<double> m(2, 2);
  m.SetCode(E_FAIL);
  EXPECT_EQ(m.Create(3, 3), S_OK);
  EXPECT_EQ(m.Code(), S_OK);
}

// A size that cannot be allocated leaves the matrix empty with a null buffer, and reports
// E_OUTOFMEMORY both as the return value and in Code().
TEST(CMtxCreate, ImpossibleSizeIsOutOfMemory) {
  CMtx<double> m(2, 2);
  EXPECT_EQ(m.Create(INT_MAX, INT_MAX), E_OUTOFMEMORY);
  EXPECT_EQ(m.Code(), E_OUTOFMEMORY);
  EXPECT_EQ(m.Rows(), 0);
  EXPECT_EQ(m.Cols(), 0);
  EXPECT_EQ(m.Data(), nullptr);
}

// A wrapped matrix never reuses caller memory on Create, even for the same element count. The
// later SetZero therefore leaves mem untouched, still holding the 10 written through the view.
TEST(CMtxWrap, CreateDetachesWithoutTouchingCallerMemory) {
  double mem[6] = {1, 2, 3, 4, 5, 6};
  CMtx<double> m;
  ASSERT_EQ(m.Wrap(mem, 2, 3), S_OK);
  EXPECT_TRUE(m.IsWrapped());
  EXPECT_EQ(m(1, 2), 6.0);
  m(0, 0) = 10;
  EXPECT_EQ(mem[0], 10.0);  // a view, not a copy

  ASSERT_EQ(m.Create(3, 2), S_OK);  // same count, but the memory is the caller's
  EXPECT_FALSE(m.IsWrapped());
  EXPECT_NE(m.Data(), mem);
  m.SetZero();
  const double expected[6] = {10, 2, 3, 4, 5, 6};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(mem[i], expected[i]);
}

// Assignment keeps the wrap only when the shapes match. A different shape detaches the matrix to
// its own storage, and the wrapped CVec<float> follows the same rule.
TEST(CMtxWrap, AssignmentWritesIntoWrappedMemoryOfTheSameShape) {
  double mem[4] = {0, 0, 0, 0};
  CMtx<double> m;
  m.Wrap(mem, 2, 2);
  m = Mtx({{1, 2}, {3, 4}});
  EXPECT_TRUE(m.IsWrapped());
  EXPECT_EQ(mem[3], 4.0);

  m = Mtx({{1, 2, 3}});  // another shape: fresh memory, the caller's stays as it was
  EXPECT_FALSE(m.IsWrapped());
  EXPECT_EQ(m.Cols(), 3);
  EXPECT_EQ(mem[0], 1.0);
  EXPECT_EQ(mem[3], 4.0);

  float fmem[3] = {1, 2, 3};
  CVec<float> v;
  v.Wrap(fmem, 3);
  CVec<float> src(3);
  src[0] = 7;
  src[1] = 8;
  src[2] = 9;
  v = src;
  EXPECT_EQ(fmem[2], 9.0f);
}

// Assigning a failed matrix copies only its code; dst keeps its old element 5. Copying a good
// matrix allocates a separate buffer.
TEST(CMtxCopy, PassesAFailureCodeAndCopiesNothing) {
  CMtx<double> bad = Mtx({{1, 2}});
  bad.SetCode(E_OUTOFMEMORY);
  CMtx<double> dst = Mtx({{5, 6}});
  dst = bad;
  EXPECT_EQ(dst.Code(), E_OUTOFMEMORY);
  EXPECT_EQ(dst(0, 0), 5.0);

  const CMtx<double> good = Mtx({{1, 2}, {3, 4}});
  CMtx<double> copy(good);
  EXPECT_NE(copy.Data(), good.Data());
  EXPECT_PRED_FORMAT2(MtxNear(0), good, copy);
}

// MakeIdentity sets 1 where row equals column and 0 elsewhere, for non-square shapes and for
// complex and unsigned char elements alike.
TEST(CMtx, MakeIdentityOnAnyShape) {
  CMtx<double> m(2, 3);
  m.MakeIdentity();
  EXPECT_PRED_FORMAT2(MtxNear(0), Mtx({{1, 0, 0}, {0, 1, 0}}), m);
  CMtx<Cx> c(2, 2);
  c.MakeIdentity();
  EXPECT_EQ(c(0, 0), Cx(1, 0));
  EXPECT_EQ(c(0, 1), Cx(0, 0));
  CMtx<unsigned char> b(3, 1);
  b.MakeIdentity();
  EXPECT_EQ(b(0, 0), 1);
  EXPECT_EQ(b(2, 0), 0);
}

// ---------------------------------------------------------------------------------------------
// Columns, segments, selections and blocks

class CMtxColumns : public testing::Test {
 protected:
  // The value at (r, c) is 3r + c + 1, so each expected result shows where its entries came from.
  CMtx<double> m_ = Mtx({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
};

TEST_F(CMtxColumns, GetCol) {
  EXPECT_PRED_FORMAT2(MtxNear(0), Vec({2, 5, 8}), m_.GetCol(1));
  // Columns -1 and 3 lie outside: the result is a zero vector of the row count with S_OK, not an
  // error.
  for (int c : {-1, 3}) {
    const CVec<double> v = m_.GetCol(c);
    EXPECT_EQ(v.Code(), S_OK);
    EXPECT_PRED_FORMAT2(MtxNear(0), ZeroVec(3), v);
  }
}

// SetCol writes min(rows, vector length) entries, and silently ignores a column outside the
// matrix.
TEST_F(CMtxColumns, SetColClipsAndIgnoresOutsideColumns) {
  m_.SetCol(0, Vec({-1, -2}));          // shorter: two rows written
  m_.SetCol(2, Vec({-3, -4, -5, -6}));  // longer: clipped to three
  m_.SetCol(3, Vec({0, 0, 0}));         // outside: nothing
  EXPECT_PRED_FORMAT2(MtxNear(0), Mtx({{-1, 2, -3}, {-2, 5, -4}, {7, 8, -5}}), m_);
  EXPECT_EQ(m_.Code(), S_OK);

  CVec<double> bad = Vec({0, 0, 0});
  bad.SetCode(E_OUTOFMEMORY);
  // A vector carrying a failure code passes that code to the matrix and writes nothing, so m_(0,
  // 1) stays 2.
  m_.SetCol(1, bad);
  EXPECT_EQ(m_.Code(), E_OUTOFMEMORY);
  EXPECT_EQ(m_(0, 1), 2.0);

  CMtx<Cx> c(2, 2);
  c.SetZero();
  CVec<Cx> cv(2);
  cv[0] = Cx(1, 2);
  cv[1] = Cx(3, 4);
  c.SetCol(1, cv);
  EXPECT_EQ(c(1, 1), Cx(3, 4));
}

TEST_F(CMtxColumns, Segments) {
  struct Case {
    int col, first, count, len;
    std::vector<double> expected;
  };
  // Unfilled entries keep the -1 marker. In the rows-limit case, first 2 of 3 rows leaves only row
  // 2 (value 8) to copy, however large count is.
  const Case cases[] = {
      {1, 1, 2, 3, {5, 8, -1}},   // count limits
      {1, 2, 5, 3, {8, -1, -1}},  // rows limit
      {2, 0, 3, 2, {3, 6}},       // vector length limits
      {5, 0, 3, 3, {0, 0, 0}},    // outside column: zeroed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "col " << c.col << " first " << c.first << " count " << c.count);
    CVec<double> v(c.len);
    for (int i = 0; i < c.len; ++i) v[i] = -1;
    m_.GetColSegment(c.col, c.first, c.count, v);
    for (int i = 0; i < c.len; ++i) EXPECT_EQ(v[i], c.expected[i]) << i;
  }

  // Starting at row 1 of three rows, only -4 and -7 fit; -10 is dropped.
  m_.SetColSegment(0, 1, 5, Vec({-4, -7, -10}));  // rows limit: two written
  m_.SetColSegment(2, 0, 1, Vec({-3, -6}));       // count limit: one written
  m_.SetColSegment(-1, 0, 3, Vec({0, 0, 0}));     // outside: nothing
  EXPECT_PRED_FORMAT2(MtxNear(0), Mtx({{1, 2, -3}, {-4, 5, 6}, {-7, 8, 9}}), m_);
}

TEST_F(CMtxColumns, SelectAndScatter) {
  EXPECT_PRED_FORMAT2(MtxNear(0), Mtx({{7, 8, 9}, {1, 2, 3}}), m_.SelectRows({2, 0}));
  EXPECT_PRED_FORMAT2(MtxNear(0), Mtx({{3, 1}, {6, 4}, {9, 7}}), m_.SelectCols({2, 0}));

  CMtx<double> rows = m_;
  // Entry 1 is outside and skipped; the third source row has no entry and is unused; each
  // copy is clipped to the two source columns.
  rows.ScatterRows({2, 7, 0}, Mtx({{-1, -2}, {-3, -4}}));
  EXPECT_PRED_FORMAT2(MtxNear(0), Mtx({{1, 2, 3}, {4, 5, 6}, {-1, -2, 9}}), rows);
  // The four source columns are clipped to three, and the third source row is unused because only
  // two indices are given.
  rows.ScatterRows({0, 1}, Mtx({{10, 11, 12, 13}, {14, 15, 16, 17}, {0, 0, 0, 0}}));
  EXPECT_PRED_FORMAT2(MtxNear(0), Mtx({{10, 11, 12}, {14, 15, 16}, {-1, -2, 9}}), rows);

  CMtx<double> cols = m_;
  // ScatterCols follows the same rules for columns: index -1 is skipped, so only source column 0
  // lands, in column 1.
  cols.ScatterCols({1, -1}, Mtx({{-1, -9}, {-2, -9}}));
  EXPECT_PRED_FORMAT2(MtxNear(0), Mtx({{1, -1, 3}, {4, -2, 6}, {7, 8, 9}}), cols);

  CMtx<double> bad = Mtx({{0, 0, 0}});
  bad.SetCode(E_FAIL);
  // A failed source passes its code to the destination and writes nothing, so cols(0, 0) stays 1.
  cols.ScatterRows({0}, bad);
  EXPECT_EQ(cols.Code(), E_FAIL);
  EXPECT_EQ(cols(0, 0), 1.0);
}

TEST_F(CMtxColumns, Blocks) {
  EXPECT_PRED_FORMAT2(MtxNear(0), Mtx({{5, 6}, {8, 9}}), m_.GetBlock(1, 1, 2));
  // Parts of a block that fall outside the source are zero-filled, not an error.
  EXPECT_PRED_FORMAT2(MtxNear(0), Mtx({{6, 0}, {9, 0}, {0, 0}}), m_.GetBlock(1, 2, 3));
  EXPECT_PRED_FORMAT2(MtxNear(0), Mtx({{4, 5}, {7, 8}}), m_.GetBlock(1, 0, -1));  // to the last row
  // A start row past the last row is E_INVALIDARG with an empty result, while a start equal to the
  // row count gives an empty block with S_OK.
  const CMtx<double> none = m_.GetBlock(5, 0, -1);
  EXPECT_EQ(none.Code(), E_INVALIDARG);
  EXPECT_EQ(none.Rows(), 0);
  EXPECT_EQ(m_.GetBlock(3, 0, -1).Code(), S_OK);  // zero rows left is not an error

  // The block is written with its top-left at column 2, and its second column, which would land in
  // column 3, is dropped.
  m_.SetBlock(2, Mtx({{-1, -2}, {-3, -4}}));  // column 3 is outside
  EXPECT_PRED_FORMAT2(MtxNear(0), Mtx({{1, 2, -1}, {4, 5, -3}, {7, 8, 9}}), m_);
}

// ---------------------------------------------------------------------------------------------
// Arithmetic

TEST(CMtxArithmetic, Products) {
  const CMtx<double> a = Mtx({{1, 2, 3}, {4, 5, 6}});
  const CMtx<double> b = Mtx({{1, 0}, {0, 1}, {2, -1}});
  // Row 0 times column 0: 1 * 1 + 2 * 0 + 3 * 2 = 7. Trace of the 2 x 3 matrix sums the min(rows,
  // cols) diagonal entries, 1 + 5 = 6.
  EXPECT_PRED_FORMAT2(MtxNear(0), Mtx({{7, -1}, {16, -1}}), a * b);
  EXPECT_PRED_FORMAT2(MtxNear(0), Vec({-2, -2}), a * Vec({1, 0, -1}));
  EXPECT_PRED_FORMAT2(MtxNear(0), Mtx({{1, 4}, {2, 5}, {3, 6}}), Transpose(a));
  EXPECT_PRED_FORMAT2(MtxNear(0), Vec({0, 3}), Vec({1, 5}) - Vec({1, 2}));
  EXPECT_EQ(Trace(a), 6.0);
  EXPECT_EQ(Trace(b), 2.0);
}

// The zeros take the shape the result would have had: left rows by right cols (3 x 2), the
// matrix's row count (2) for a matrix-vector product, the left length (3) for a difference.
TEST(CMtxArithmetic, ShapeMismatchGivesZerosOfTheWouldBeShape) {
  const CMtx<double> a32 = Mtx({{1, 2}, {3, 4}, {5, 6}});
  CMtx<double> p = a32 * a32;
  EXPECT_EQ(p.Code(), E_INVALIDARG);
  p.SetCode(S_OK);  // to compare the elements
  EXPECT_PRED_FORMAT2(MtxNear(0), Zeros(3, 2), p);

  const CVec<double> v = Mtx({{1, 2, 3}, {4, 5, 6}}) * Vec({1, 2});
  EXPECT_EQ(v.Code(), E_INVALIDARG);
  ASSERT_EQ(v.Length(), 2);
  EXPECT_EQ(v[0], 0.0);
  EXPECT_EQ(v[1], 0.0);

  const CVec<double> d = Vec({1, 2, 3}) - Vec({1, 2});
  EXPECT_EQ(d.Code(), E_INVALIDARG);
  ASSERT_EQ(d.Length(), 3);
  EXPECT_EQ(d[2], 0.0);
}

// When both operands have failed, the right operand's code is the one returned, whichever side the
// matrix product's left operand is.
TEST(CMtxArithmetic, FailedOperandsPassTheirCodeRightOperandFirst) {
  CMtx<double> left = Mtx({{1, 2}, {3, 4}});
  CMtx<double> right = Mtx({{1, 0}, {0, 1}});
  left.SetCode(E_OUTOFMEMORY);
  EXPECT_EQ((left * right).Code(), E_OUTOFMEMORY);
  EXPECT_EQ((right * left).Code(), E_OUTOFMEMORY);
  right.SetCode(E_FAIL);
  EXPECT_EQ((left * right).Code(), E_FAIL);  // the right operand is examined first
  EXPECT_EQ((right * left).Code(), E_OUTOFMEMORY);
  // A failure wins over a shape mismatch.
  EXPECT_EQ((left * Mtx({{1, 2, 3}})).Code(), E_OUTOFMEMORY);

  EXPECT_EQ(Transpose(left).Code(), E_OUTOFMEMORY);
  EXPECT_EQ(Inverse(left).Code(), E_OUTOFMEMORY);
  EXPECT_EQ((left * Vec({1, 1})).Code(), E_OUTOFMEMORY);
  CVec<double> badVec = Vec({1, 1});
  badVec.SetCode(E_NOT_CONVERGED);
  EXPECT_EQ((Vec({1, 1}) - badVec).Code(), E_NOT_CONVERGED);
  EXPECT_EQ(ToComplex(left).Code(), E_OUTOFMEMORY);
  EXPECT_EQ(left.GetCol(0).Code(), E_OUTOFMEMORY);
  EXPECT_EQ(left.SelectRows({0}).Code(), E_OUTOFMEMORY);
}

TEST(CMtxInverse, Cases) {
  struct Case {
    const char* name;
    CMtx<double> a, expected;
  };
  // Inverse returns zeros with S_OK, not an error code, for singular and non-square inputs,
  // including the one with an all-zero column.
  const Case cases[] = {
      {"row swap", Mtx({{0, 1}, {1, 0}}), Mtx({{0, 1}, {1, 0}})},
      {"singular", Mtx({{1, 2}, {2, 4}}), Zeros(2, 2)},
      {"non-square", Mtx({{1, 2, 3}, {4, 5, 6}}), Zeros(2, 3)},
      {"zero column", Mtx({{1, 0, 2}, {3, 0, 4}, {5, 0, 6}}), Zeros(3, 3)},
      {"diagonal", Mtx({{2, 0}, {0, -4}}), Mtx({{0.5, 0}, {0, -0.25}})},
      {"3 x 3", Mtx({{2, -1, 0}, {-1, 2, -1}, {0, -1, 2}}), Mtx({{0.75, 0.5, 0.25}, {0.5, 1, 0.5}, {0.25, 0.5, 0.75}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CMtx<double> inv = Inverse(c.a);
    EXPECT_EQ(inv.Code(), S_OK);
    EXPECT_PRED_FORMAT2(MtxNear(1e-15), c.expected, inv);  // a few roundings of O(1) values
  }
}

// Pivoting swaps row 2 (entry 2) to the top, so elimination divides by 2 rather than 1e-18.
TEST(CMtxInverse, PartialPivotingOnABadlyOrderedMatrix) {
  // A tiny leading pivot: without row exchanges the elimination loses every digit.
  const CMtx<double> a = Mtx({{1e-18, 1, 2}, {1, 1, 0}, {2, 0, 1}});
  CMtx<double> eye(3, 3);
  eye.MakeIdentity();
  EXPECT_PRED_FORMAT2(MtxNear(1e-15), eye, a * Inverse(a));  // condition number ~ 5
}

TEST(CMtxComplex, MixedProductAndParts) {
  CMtx<Cx> b(2, 1);
  b(0, 0) = Cx(1, 2);
  b(1, 0) = Cx(-1, 0.5);
  // Real times complex: row 0 gives 1 (1 + 2i) + 2 (-1 + 0.5i) = -1 + 3i, and row 1 gives -3 (-1 +
  // 0.5i) = 3 - 1.5i.
  const CMtx<Cx> p = Mtx({{1, 2}, {0, -3}}) * b;
  ASSERT_EQ(p.Code(), S_OK);
  EXPECT_EQ(p(0, 0), Cx(-1, 3));
  EXPECT_EQ(p(1, 0), Cx(3, -1.5));
  EXPECT_EQ((Mtx({{1, 2, 3}}) * b).Code(), E_INVALIDARG);

  const CMtx<Cx> c = ToComplex(Mtx({{1.5, -2}}));
  EXPECT_EQ(c(0, 1), Cx(-2, 0));
  EXPECT_PRED_FORMAT2(MtxNear(0), Mtx({{-1}, {3}}), RealPart(p));
}

TEST(CMtxComplex, VectorDivisionAndSquaredNorm) {
  CVec<Cx> v(2);
  v[0] = Cx(3, 4);
  v[1] = Cx(0, -2);
  // SquaredNorm returns the sum of |v_i|^2 as a complex value: 25 + 4 = 29.
  EXPECT_EQ(SquaredNorm(v), Cx(29, 0));
  const CVec<Cx> q = v / Cx(0, 2);
  ASSERT_EQ(q.Length(), 2);
  // (3 + 4i) / 2i = (3 + 4i)(-2i) / 4 = 2 - 1.5i, and -2i / 2i = -1.
  EXPECT_EQ(q[0], Cx(2, -1.5));
  EXPECT_EQ(q[1], Cx(-1, 0));
}

// ---------------------------------------------------------------------------------------------
// Scalars

TEST(Scalar, Hypot) {
  struct Case {
    double a, b, expected;
  };
  // The squares of 1e300 overflow and those of the subnormals 3e-320 underflow to zero, so a naive
  // sqrt(a^2 + b^2) fails both cases.
  const Case cases[] = {{0, 0, 0},
                        {3, -4, 5},
                        {-5, 12, 13},
                        {0, -2, 2},
                        {1e300, 1e300, 1e300 * std::sqrt(2.0)},
                        {3e-320, 4e-320, 5e-320}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << ", " << c.b);
    EXPECT_DOUBLE_EQ(Hypot(c.a, c.b), c.expected);  // no overflow or underflow of the squares
  }
  EXPECT_FLOAT_EQ(Hypot(3.0f, -4.0f), 5.0f);
  EXPECT_FLOAT_EQ(Hypot(3e30f, 4e30f), 5e30f);
  EXPECT_TRUE(std::isinf(Hypot(std::numeric_limits<double>::infinity(), 1.0)));
}

TEST(Scalar, PrincipalSquareRoot) {
  struct Case {
    Cx z, expected;
  };
  // The principal root has a non-negative real part: (2 + i)^2 = 3 + 4i, and (1 - 2i)^2 = -3 - 4i
  // gives the root of -3 - 4i.
  const Case cases[] = {
      {{4, 0}, {2, 0}}, {{-4, 0}, {0, 2}}, {{0, -2}, {1, -1}},  {{0, 2}, {1, 1}},
      {{3, 4}, {2, 1}}, {{-3, 4}, {1, 2}}, {{-3, -4}, {1, -2}}, {{0, 0}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "(" << c.z.re << ", " << c.z.im << ")");
    const Cx r = Sqrt(c.z);
    EXPECT_NEAR(r.re, c.expected.re, 1e-15);  // a few roundings of values of size 2
    EXPECT_NEAR(r.im, c.expected.im, 1e-15);
  }
}

TEST(Scalar, SmithDivision) {
  struct Case {
    Cx num, den, expected;
  };
  // With |c| and |d| the denominator's parts, (5 + 5i)(1 - 2i) / 5 = 3 - i and (5 + 5i)(2 - i) / 5
  // = 3 + i.
  const Case cases[] = {
      {{1, 0}, {0, 1}, {0, -1}},
      {{5, 5}, {1, 2}, {3, -1}},                 // |c| < |d|
      {{5, 5}, {2, 1}, {3, 1}},                  // |c| >= |d|
      {{1e300, 1e300}, {1e300, 1e300}, {1, 0}},  // the naive c^2 + d^2 would overflow
      {{-2, 4}, {-1, 0}, {2, -4}},
  };
  for (const Case& c : cases) {
    const Cx q = c.num / c.den;
    EXPECT_NEAR(q.re, c.expected.re, 1e-15);
    EXPECT_NEAR(q.im, c.expected.im, 1e-15);
  }
}

// ---------------------------------------------------------------------------------------------
// Fixed-size matrices

TEST(CMtx33, ProductInverseAndConversions) {
  CMtx33 a;
  const double va[9] = {2, 1, 0, 0, 1, 3, 1, 0, 1};
  for (int i = 0; i < 9; ++i) a.m[i] = va[i];
  const CMtx33 ai = Inverse(a);
  const CMtx<double> dyn = a;                                       // 3 x 3 with the nine values
  EXPECT_PRED_FORMAT2(MtxNear(0), Inverse(dyn), CMtx<double>(ai));  // same steps, same rounding
  EXPECT_PRED_FORMAT2(MtxNear(1e-15), CMtx<double>(CMtx33::Identity()), CMtx<double>(a * ai));

  // With column 2 all zero, the fixed-size Inverse returns the zero matrix for a singular input,
  // as CMtx does.
  CMtx33 singular;
  singular(0, 0) = 1;
  singular(1, 1) = 1;  // third pivot column all zero
  EXPECT_PRED_FORMAT2(MtxNear(0), Zeros(3, 3), CMtx<double>(Inverse(singular)));

  CMtx33 t = CMtx33::Identity();
  t(2, 2) = 9;
  // Assigning a smaller CMtx writes only the overlapping top-left block, and a larger one is
  // clipped to its top-left 3 x 3.
  t = Mtx({{5, 6}, {7, 8}});  // top-left 2 x 2 only, the rest kept
  EXPECT_PRED_FORMAT2(MtxNear(0), Mtx({{5, 6, 0}, {7, 8, 0}, {0, 0, 9}}), CMtx<double>(t));
  t = Mtx({{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}});
  EXPECT_PRED_FORMAT2(MtxNear(0), Mtx({{1, 2, 3}, {5, 6, 7}, {9, 10, 11}}), CMtx<double>(t));
}

TEST(CMtx44, Inverse) {
  CMtx44 a;
  const double va[16] = {0, 2, 0, 1, 1, 0, 0, 0, 0, 0, 3, 0, 0, 1, 0, 1};
  for (int i = 0; i < 16; ++i) a.m[i] = va[i];
  EXPECT_PRED_FORMAT2(MtxNear(1e-15), CMtx<double>(CMtx44::Identity()), CMtx<double>(a * Inverse(a)));
  EXPECT_PRED_FORMAT2(MtxNear(0), Inverse(CMtx<double>(a)), CMtx<double>(Inverse(a)));
  // A default CMtx44 is expected to invert to zeros, the same singular result as for the dynamic
  // matrix.
  EXPECT_PRED_FORMAT2(MtxNear(0), Zeros(4, 4), CMtx<double>(Inverse(CMtx44())));
}

}  // namespace
}  // namespace kx
