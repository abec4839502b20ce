// Dense matrices and vectors that carry a result code instead of throwing.
//
// CMtx<T> is row-major: element (i, j) lives at Data()[i * Cols() + j]. CVec<T> is a plain
// array. Both derive from CErrorBase, whose code is 0 on success and negative on failure.
//
// Rules shared by every operation here:
// - A failed object (negative code) used as an operand passes its code to the result and no
//   element work is done; the result's elements are then unspecified. For a matrix product the
//   right operand is examined before the left one.
// - A result is first created at the shape the operation would have; a shape mismatch in a
//   product or difference leaves that shape filled with zeros and the code E_INVALIDARG.
// - Create() reuses the buffer when the element count is unchanged (the old values stay and
//   are read in the new shape), so work matrices can be re-shaped without allocating.
// - Wrap() shows caller memory that is never freed. Copying into a wrapped object of the same
//   shape writes into the caller's memory; any other shape detaches it first.
// - Dot products accumulate in increasing index order starting from 0.0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/result.h"
#include "numerics/complex.h"

namespace kx {

class CErrorBase {
 public:
  HRESULT Code() const { return hr_; }
  void SetCode(HRESULT hr) { hr_ = hr; }
  bool IsFailed() const { return Failed(hr_); }

 protected:
  HRESULT hr_ = S_OK;
};

template <typename T>
class CVec;

namespace detail {

// The element buffer of CMtx and CVec: owned memory, or caller memory shown by Wrap(). Shapes
// stay with the classes; this keeps the lifetime rules in one place.
template <typename T>
class ElementStorage : public CErrorBase {
 public:
  bool IsEmpty() const { return data_ == nullptr; }
  bool IsWrapped() const { return wrapped_; }
  T* Data() { return data_; }
  const T* Data() const { return data_; }

 protected:
  ElementStorage() = default;
  ElementStorage(const ElementStorage&) = delete;
  ElementStorage& operator=(const ElementStorage&) = delete;
  ~ElementStorage() { ReleaseElements(); }

  // `count` elements, none when below 1. Resets the code; detaches wrapped memory without
  // touching it; an owned buffer of the same count is kept with its values. E_OUTOFMEMORY
  // leaves no elements.
  HRESULT SizeElements(int64_t count);
  // Shows caller memory; none when `data` is null or `count` below 1. Resets the code.
  void WrapElements(T* data, int64_t count);
  void ReleaseElements();
  // Takes the owned buffer of `other`, which must not be wrapped; `other` is left empty.
  void TakeElements(ElementStorage& other);
  // Copies Count() elements from `other` (at least as many) unless this one failed.
  void CopyElementsFrom(const ElementStorage& other);

  T* data_ = nullptr;
  int64_t count_ = 0;
  bool wrapped_ = false;
};

}  // namespace detail

template <typename T>
class CMtx : public detail::ElementStorage<T> {
 public:
  using detail::ElementStorage<T>::IsFailed;

  CMtx() = default;
  CMtx(int rows, int cols) { Create(rows, cols); }
  CMtx(const CMtx& other) { *this = other; }
  CMtx(CMtx&& other) noexcept;
  CMtx& operator=(const CMtx& other);
  CMtx& operator=(CMtx&& other) noexcept;
  virtual ~CMtx() = default;

  // Sizes the matrix; rows or cols below 1 make it empty (and succeed). Resets the code, and
  // detaches wrapped memory without touching it. New elements are uninitialised.
  HRESULT Create(int rows, int cols);
  // Shows `rows` x `cols` elements of caller memory; the caller keeps ownership.
  HRESULT Wrap(T* data, int rows, int cols);

  int Rows() const { return rows_; }
  int Cols() const { return cols_; }
  T& operator()(int r, int c) { return data_[static_cast<size_t>(r) * cols_ + c]; }
  const T& operator()(int r, int c) const { return data_[static_cast<size_t>(r) * cols_ + c]; }

  void SetZero();
  // 1 on the diagonal, 0 elsewhere; any shape.
  void MakeIdentity();

  // Column c as a vector of length Rows(); zeros when c is outside the matrix.
  CVec<T> GetCol(int c) const;
  // Writes min(Rows(), v.Length()) elements into column c; nothing when c is outside. A failed
  // vector passes its code to the matrix instead.
  void SetCol(int c, const CVec<T>& v);
  // Copies min(count, Rows() - firstRow, v.Length()) elements of column c, from firstRow on,
  // to the start of v; v is zeroed when c is outside the matrix.
  void GetColSegment(int c, int firstRow, int count, CVec<T>& v) const;
  // The reverse of GetColSegment, clipped the same way.
  void SetColSegment(int c, int firstRow, int count, const CVec<T>& v);

  // The listed rows (columns) in list order; an index outside the matrix gives zeros.
  CMtx SelectRows(const std::vector<int>& rows) const;
  CMtx SelectCols(const std::vector<int>& cols) const;
  // Row (column) k of `src` goes to the row (column) named by entry k; entries outside the
  // matrix are skipped, at most min(list length, src rows (cols)) entries are used and each
  // copy is clipped to the shorter side.
  void ScatterRows(const std::vector<int>& rows, const CMtx& src);
  void ScatterCols(const std::vector<int>& cols, const CMtx& src);

  // rowCount x 2 elements from (firstRow, firstCol); a negative rowCount takes every row from
  // firstRow down. Positions outside the matrix read as 0. A negative count that leaves fewer
  // than zero rows gives an empty matrix with E_INVALIDARG.
  CMtx GetBlock(int firstRow, int firstCol, int rowCount) const;
  // Writes `block` at row 0, column colOffset, skipping positions outside the matrix.
  void SetBlock(int colOffset, const CMtx& block);

 private:
  using detail::ElementStorage<T>::hr_;
  using detail::ElementStorage<T>::data_;
  using detail::ElementStorage<T>::count_;
  using detail::ElementStorage<T>::wrapped_;

  int rows_ = 0;
  int cols_ = 0;
};

template <typename T>
class CVec : public detail::ElementStorage<T> {
 public:
  using detail::ElementStorage<T>::IsFailed;

  CVec() = default;
  explicit CVec(int length) { Create(length); }
  CVec(const CVec& other) { *this = other; }
  CVec(CVec&& other) noexcept;
  CVec& operator=(const CVec& other);
  CVec& operator=(CVec&& other) noexcept;
  virtual ~CVec() = default;

  // Same rules as CMtx::Create with one dimension.
  HRESULT Create(int length);
  HRESULT Wrap(T* data, int length);

  int Length() const { return static_cast<int>(count_); }
  T& operator[](int i) { return data_[i]; }
  const T& operator[](int i) const { return data_[i]; }
  T& operator()(int i) { return data_[i]; }
  const T& operator()(int i) const { return data_[i]; }

  void SetZero();

 private:
  using detail::ElementStorage<T>::hr_;
  using detail::ElementStorage<T>::data_;
  using detail::ElementStorage<T>::count_;
  using detail::ElementStorage<T>::wrapped_;
};

using CMtxD = CMtx<double>;
using CMtxC = CMtx<Complex<double>>;
using CVecD = CVec<double>;
using CVecC = CVec<Complex<double>>;

// cols x rows.
CMtx<double> Transpose(const CMtx<double>& a);
// rows(A) x cols(B); E_INVALIDARG and zeros when cols(A) != rows(B).
CMtx<double> operator*(const CMtx<double>& a, const CMtx<double>& b);
// Length rows(A); E_INVALIDARG and zeros when the length differs from cols(A).
CVec<double> operator*(const CMtx<double>& a, const CVec<double>& v);
// Length of `a`; E_INVALIDARG and zeros when the lengths differ.
CVec<double> operator-(const CVec<double>& a, const CVec<double>& b);
// Gauss-Jordan elimination with partial pivoting. A singular matrix gives the zero matrix and
// a non-square one a zero matrix of its own shape, both with code 0: test for them if it
// matters.
CMtx<double> Inverse(const CMtx<double>& a);
// Sum of the diagonal over min(rows, cols); 0 for a failed matrix.
double Trace(const CMtx<double>& a);

CMtx<Complex<double>> operator*(const CMtx<double>& a, const CMtx<Complex<double>>& b);
CMtx<double> RealPart(const CMtx<Complex<double>>& a);
CMtx<Complex<double>> ToComplex(const CMtx<double>& a);
CVec<Complex<double>> operator/(const CVec<Complex<double>>& v, const Complex<double>& z);
// Sum of re^2 + im^2 over the vector, as a complex number with zero imaginary part.
Complex<double> SquaredNorm(const CVec<Complex<double>>& v);

extern template class detail::ElementStorage<double>;
extern template class detail::ElementStorage<Complex<double>>;
extern template class detail::ElementStorage<unsigned char>;
extern template class detail::ElementStorage<float>;
extern template class CMtx<double>;
extern template class CMtx<Complex<double>>;
extern template class CMtx<unsigned char>;
extern template class CVec<double>;
extern template class CVec<Complex<double>>;
extern template class CVec<float>;

}  // namespace kx
