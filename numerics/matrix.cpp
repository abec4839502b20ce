/*
 * Implements the buffer rules, the CMtx and CVec members and the free arithmetic. ElementStorage
 * owns or wraps the buffer and holds the code; CMtx and CVec add the shape and resize only through
 * SizeElements or WrapElements. Every result-building operation starts with PrepareResult, which
 * sizes the result before checking operand codes. Moves transfer an owned buffer but fall back to
 * copying when either side wraps caller memory.
 */
#include "numerics/matrix.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>

#include "numerics/gauss_jordan.h"

namespace kx {
namespace {

// Allocates n elements, uninitialised; null on failure or when n does not fit in memory.
template <typename T>
T* AllocElements(int64_t n) {
  // Zero is rejected too; the second test keeps n * sizeof(T) within size_t, e.g. for doubles any
  // n above SIZE_MAX / 8 gives null.
  if (n <= 0 || static_cast<uint64_t>(n) > std::numeric_limits<size_t>::max() / sizeof(T)) {
    return nullptr;
  }
  return new (std::nothrow) T[static_cast<size_t>(n)];
}

// Creates `out` at its result shape and gives it the first failure among the operands' codes
// (in the order given) and its own allocation's. Returns true when element work may proceed.
template <typename Out, typename... Dims>
bool PrepareResult(Out& out, std::initializer_list<HRESULT> operandCodes, Dims... dims) {
  // Create runs before the codes are checked and resets the code, so a failed operand still leaves
  // `out` at the result shape, carrying that operand's code.
  const HRESULT hrAlloc = out.Create(dims...);
  for (HRESULT hr : operandCodes) {
    if (Failed(hr)) {
      out.SetCode(hr);
      return false;
    }
  }
  // An empty shape counts as success; the caller's loops then run zero times.
  return Succeeded(hrAlloc);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Element storage

namespace detail {

template <typename T>
HRESULT ElementStorage<T>::SizeElements(int64_t count) {
  hr_ = S_OK;
  // Wrapped memory is dropped without being freed or reused, even at the same count.
  if (wrapped_) {
    data_ = nullptr;
    wrapped_ = false;
    count_ = 0;
  }
  if (count < 1) {
    ReleaseElements();
    return hr_;
  }
  // Same count keeps the buffer and its values, e.g. 2 x 6 re-created as 3 x 4 reads the same 12
  // values.
  if (data_ != nullptr && count == count_) return hr_;
  ReleaseElements();
  data_ = AllocElements<T>(count);
  // ReleaseElements already cleared data_ and count_, so failure leaves an empty object with
  // E_OUTOFMEMORY.
  if (data_ == nullptr) {
    hr_ = E_OUTOFMEMORY;
    return hr_;
  }
  count_ = count;
  return hr_;
}

template <typename T>
void ElementStorage<T>::WrapElements(T* data, int64_t count) {
  // An owned buffer is freed before caller memory is shown.
  ReleaseElements();
  hr_ = S_OK;
  if (data == nullptr || count < 1) return;
  data_ = data;
  count_ = count;
  wrapped_ = true;
}

template <typename T>
void ElementStorage<T>::ReleaseElements() {
  // Only owned buffers are deleted.
  if (!wrapped_) delete[] data_;
  data_ = nullptr;
  wrapped_ = false;
  count_ = 0;
}

template <typename T>
void ElementStorage<T>::TakeElements(ElementStorage& other) {
  ReleaseElements();
  data_ = std::exchange(other.data_, nullptr);
  count_ = std::exchange(other.count_, 0);
}

template <typename T>
void ElementStorage<T>::CopyElementsFrom(const ElementStorage& other) {
  // Copies this object's count_ elements, so the caller must size it to other's count first;
  // skipped when this one failed or either buffer is missing.
  if (Succeeded(hr_) && data_ != nullptr && other.data_ != nullptr) {
    std::copy(other.data_, other.data_ + count_, data_);
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// CMtx

template <typename T>
CMtx<T>::CMtx(CMtx&& other) noexcept {
  // A wrapped source is copied into an owned buffer rather than moved, so caller memory never
  // changes owner.
  if (other.wrapped_) {
    *this = other;
    return;
  }
  hr_ = other.hr_;
  rows_ = std::exchange(other.rows_, 0);
  cols_ = std::exchange(other.cols_, 0);
  this->TakeElements(other);
}

template <typename T>
CMtx<T>& CMtx<T>::operator=(const CMtx& other) {
  if (this == &other) return *this;
  // A wrapped destination of the same shape is written in place; otherwise Create sizes an owned
  // buffer, and on allocation failure nothing is copied.
  if (!wrapped_ || rows_ != other.rows_ || cols_ != other.cols_) {
    if (Failed(Create(other.rows_, other.cols_))) return *this;
  }
  // Only a failed source's code is carried over, and it also makes CopyElementsFrom skip the
  // elements.
  if (Failed(other.hr_)) hr_ = other.hr_;
  this->CopyElementsFrom(other);
  return *this;
}

template <typename T>
CMtx<T>& CMtx<T>::operator=(CMtx&& other) noexcept {
  if (this == &other) return *this;
  // Wrapped memory on either side keeps the copy semantics: the caller's memory is either the
  // destination of the elements or must not change owner.
  if (wrapped_ || other.wrapped_) return *this = static_cast<const CMtx&>(other);
  // Any non-failing code becomes S_OK.
  hr_ = Failed(other.hr_) ? other.hr_ : S_OK;
  rows_ = std::exchange(other.rows_, 0);
  cols_ = std::exchange(other.cols_, 0);
  this->TakeElements(other);
  return *this;
}

template <typename T>
HRESULT CMtx<T>::Create(int rows, int cols) {
  const bool empty = rows < 1 || cols < 1;
  // The count is formed in 64 bits so e.g. 50000 x 50000 = 2.5e9 does not overflow int.
  this->SizeElements(empty ? 0 : static_cast<int64_t>(rows) * cols);
  // Without a buffer (empty or out of memory) the shape is 0 x 0, so loops over Rows() and Cols()
  // never reach data_.
  rows_ = data_ != nullptr ? rows : 0;
  cols_ = data_ != nullptr ? cols : 0;
  return hr_;
}

template <typename T>
HRESULT CMtx<T>::Wrap(T* data, int rows, int cols) {
  const bool empty = rows < 1 || cols < 1;
  this->WrapElements(data, empty ? 0 : static_cast<int64_t>(rows) * cols);
  rows_ = data_ != nullptr ? rows : 0;
  cols_ = data_ != nullptr ? cols : 0;
  return hr_;
}

template <typename T>
void CMtx<T>::SetZero() {
  if (data_ != nullptr) std::fill(data_, data_ + static_cast<size_t>(rows_) * cols_, T(0));
}

template <typename T>
void CMtx<T>::MakeIdentity() {
  SetZero();
  // e.g. a 2 x 3 matrix gets ones at (0, 0) and (1, 1).
  for (int i = 0; i < std::min(rows_, cols_); ++i) (*this)(i, i) = T(1);
}

template <typename T>
CVec<T> CMtx<T>::GetCol(int c) const {
  CVec<T> v;
  if (!PrepareResult(v, {hr_}, rows_)) return v;
  for (int r = 0; r < rows_; ++r) v[r] = (c >= 0 && c < cols_) ? (*this)(r, c) : T(0);
  return v;
}

template <typename T>
void CMtx<T>::SetCol(int c, const CVec<T>& v) {
  if (v.IsFailed()) {
    hr_ = v.Code();
    return;
  }
  if (IsFailed() || c < 0 || c >= cols_) return;
  const int n = std::min(rows_, v.Length());
  for (int r = 0; r < n; ++r) (*this)(r, c) = v[r];
}

template <typename T>
void CMtx<T>::GetColSegment(int c, int firstRow, int count, CVec<T>& v) const {
  // A failed matrix passes its code to v; a failed v is left untouched, as is any v when c is
  // inside but firstRow is negative.
  if (IsFailed()) {
    v.SetCode(hr_);
    return;
  }
  if (v.IsFailed()) return;
  if (c < 0 || c >= cols_) {
    v.SetZero();
    return;
  }
  if (firstRow < 0) return;
  // n is zero or negative when firstRow is past the end or count is below 1; v's elements beyond n
  // keep their values.
  const int n = std::min({count, rows_ - firstRow, v.Length()});
  for (int k = 0; k < n; ++k) v[k] = (*this)(firstRow + k, c);
}

template <typename T>
void CMtx<T>::SetColSegment(int c, int firstRow, int count, const CVec<T>& v) {
  if (v.IsFailed()) {
    hr_ = v.Code();
    return;
  }
  if (IsFailed() || c < 0 || c >= cols_ || firstRow < 0) return;
  const int n = std::min({count, rows_ - firstRow, v.Length()});
  for (int k = 0; k < n; ++k) (*this)(firstRow + k, c) = v[k];
}

template <typename T>
CMtx<T> CMtx<T>::SelectRows(const std::vector<int>& rows) const {
  CMtx out;
  // One row per list entry, so an empty list gives an empty matrix with code 0.
  if (!PrepareResult(out, {hr_}, static_cast<int>(rows.size()), cols_)) return out;
  for (int k = 0; k < out.rows_; ++k) {
    const int r = rows[k];
    for (int c = 0; c < cols_; ++c) out(k, c) = (r >= 0 && r < rows_) ? (*this)(r, c) : T(0);
  }
  return out;
}

template <typename T>
CMtx<T> CMtx<T>::SelectCols(const std::vector<int>& cols) const {
  CMtx out;
  if (!PrepareResult(out, {hr_}, rows_, static_cast<int>(cols.size()))) return out;
  for (int r = 0; r < out.rows_; ++r) {
    for (int k = 0; k < out.cols_; ++k) {
      const int c = cols[k];
      out(r, k) = (c >= 0 && c < cols_) ? (*this)(r, c) : T(0);
    }
  }
  return out;
}

template <typename T>
void CMtx<T>::ScatterRows(const std::vector<int>& rows, const CMtx& src) {
  if (src.IsFailed()) {
    hr_ = src.Code();
    return;
  }
  if (IsFailed()) return;
  // With duplicate indices the later row of src overwrites the earlier one.
  const int used = std::min(static_cast<int>(rows.size()), src.rows_);
  const int width = std::min(cols_, src.cols_);
  for (int k = 0; k < used; ++k) {
    const int r = rows[k];
    if (r < 0 || r >= rows_) continue;
    for (int c = 0; c < width; ++c) (*this)(r, c) = src(k, c);
  }
}

template <typename T>
void CMtx<T>::ScatterCols(const std::vector<int>& cols, const CMtx& src) {
  if (src.IsFailed()) {
    hr_ = src.Code();
    return;
  }
  if (IsFailed()) return;
  const int used = std::min(static_cast<int>(cols.size()), src.cols_);
  const int height = std::min(rows_, src.rows_);
  for (int k = 0; k < used; ++k) {
    const int c = cols[k];
    if (c < 0 || c >= cols_) continue;
    for (int r = 0; r < height; ++r) (*this)(r, c) = src(r, k);
  }
}

template <typename T>
CMtx<T> CMtx<T>::GetBlock(int firstRow, int firstCol, int rowCount) const {
  CMtx out;
  // e.g. 5 rows with firstRow 2 give 3 rows; firstRow 7 gives -2 and an empty result carrying the
  // matrix's code if failed, else E_INVALIDARG.
  if (rowCount < 0) {
    rowCount = rows_ - firstRow;
    if (rowCount < 0) {
      out.SetCode(IsFailed() ? hr_ : E_INVALIDARG);
      return out;
    }
  }
  // Always two columns; a non-negative rowCount is used as given, with rows past the end reading
  // as 0.
  if (!PrepareResult(out, {hr_}, rowCount, 2)) return out;
  for (int k = 0; k < out.rows_; ++k) {
    for (int j = 0; j < 2; ++j) {
      const int r = firstRow + k, c = firstCol + j;
      out(k, j) = (r >= 0 && r < rows_ && c >= 0 && c < cols_) ? (*this)(r, c) : T(0);
    }
  }
  return out;
}

template <typename T>
void CMtx<T>::SetBlock(int colOffset, const CMtx& block) {
  if (block.IsFailed()) {
    hr_ = block.Code();
    return;
  }
  if (IsFailed()) return;
  // Rows clip to the shorter matrix; each column is tested against the bounds, so a negative
  // colOffset writes only the block columns landing inside.
  for (int r = 0; r < std::min(rows_, block.rows_); ++r) {
    for (int j = 0; j < block.cols_; ++j) {
      const int c = colOffset + j;
      if (c >= 0 && c < cols_) (*this)(r, c) = block(r, j);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// CVec

template <typename T>
CVec<T>::CVec(CVec&& other) noexcept {
  // As in CMtx, a wrapped source is copied instead of moved.
  if (other.wrapped_) {
    *this = other;
    return;
  }
  hr_ = other.hr_;
  this->TakeElements(other);
}

template <typename T>
CVec<T>& CVec<T>::operator=(const CVec& other) {
  if (this == &other) return *this;
  // Same rule as CMtx: written in place only for a wrapped destination of equal length.
  if (!wrapped_ || count_ != other.count_) {
    if (Failed(Create(other.Length()))) return *this;
  }
  if (Failed(other.hr_)) hr_ = other.hr_;
  this->CopyElementsFrom(other);
  return *this;
}

template <typename T>
CVec<T>& CVec<T>::operator=(CVec&& other) noexcept {
  if (this == &other) return *this;
  if (wrapped_ || other.wrapped_) return *this = static_cast<const CVec&>(other);
  hr_ = Failed(other.hr_) ? other.hr_ : S_OK;
  this->TakeElements(other);
  return *this;
}

template <typename T>
HRESULT CVec<T>::Create(int length) {
  // A negative length gives an empty vector with code 0.
  return this->SizeElements(length);
}

template <typename T>
HRESULT CVec<T>::Wrap(T* data, int length) {
  this->WrapElements(data, length);
  return hr_;
}

template <typename T>
void CVec<T>::SetZero() {
  if (data_ != nullptr) std::fill(data_, data_ + count_, T(0));
}

// The member definitions live here, so only these element types, matching the header's extern
// declarations, are available.
template class detail::ElementStorage<double>;
template class detail::ElementStorage<Complex<double>>;
template class detail::ElementStorage<unsigned char>;
template class detail::ElementStorage<float>;
template class CMtx<double>;
template class CMtx<Complex<double>>;
template class CMtx<unsigned char>;
template class CVec<double>;
template class CVec<Complex<double>>;
template class CVec<float>;

// ---------------------------------------------------------------------------------------------
// Arithmetic

CMtx<double> Transpose(const CMtx<double>& a) {
  CMtx<double> out;
  // e.g. 2 x 3 becomes 3 x 2 with out(c, r) = a(r, c).
  if (!PrepareResult(out, {a.Code()}, a.Cols(), a.Rows())) return out;
  for (int r = 0; r < a.Rows(); ++r) {
    for (int c = 0; c < a.Cols(); ++c) out(c, r) = a(r, c);
  }
  return out;
}

CMtx<double> operator*(const CMtx<double>& a, const CMtx<double>& b) {
  CMtx<double> out;
  // Right operand first, so when both failed the result carries b's code.
  if (!PrepareResult(out, {b.Code(), a.Code()}, a.Rows(), b.Cols())) return out;
  // Zeroed before the shape test so a mismatch leaves zeros, not uninitialised values.
  out.SetZero();
  if (a.Cols() != b.Rows()) {
    out.SetCode(E_INVALIDARG);
    return out;
  }
  for (int i = 0; i < a.Rows(); ++i) {
    for (int j = 0; j < b.Cols(); ++j) {
      double sum = 0.0;
      for (int k = 0; k < a.Cols(); ++k) sum += a(i, k) * b(k, j);
      out(i, j) = sum;
    }
  }
  return out;
}

CVec<double> operator*(const CMtx<double>& a, const CVec<double>& v) {
  CVec<double> out;
  if (!PrepareResult(out, {v.Code(), a.Code()}, a.Rows())) return out;
  out.SetZero();
  if (a.Cols() != v.Length()) {
    out.SetCode(E_INVALIDARG);
    return out;
  }
  for (int i = 0; i < a.Rows(); ++i) {
    double sum = 0.0;
    for (int k = 0; k < a.Cols(); ++k) sum += a(i, k) * v[k];
    out[i] = sum;
  }
  return out;
}

CVec<double> operator-(const CVec<double>& a, const CVec<double>& b) {
  CVec<double> out;
  // Here the left operand's code comes first.
  if (!PrepareResult(out, {a.Code(), b.Code()}, a.Length())) return out;
  if (a.Length() != b.Length()) {
    out.SetZero();
    out.SetCode(E_INVALIDARG);
    return out;
  }
  for (int i = 0; i < a.Length(); ++i) out[i] = a[i] - b[i];
  return out;
}

CMtx<double> Inverse(const CMtx<double>& a) {
  CMtx<double> x;
  if (!PrepareResult(x, {a.Code()}, a.Rows(), a.Cols())) return x;
  if (a.Rows() != a.Cols()) {
    x.SetZero();
    return x;
  }
  const int n = a.Rows();
  // Elimination runs on a copy so `a` stays unchanged; a failed copy passes its code on.
  CMtx<double> w = a;
  if (w.IsFailed()) {
    x.SetCode(w.Code());
    return x;
  }
  x.MakeIdentity();
  // x is part-way after a zero pivot column, so it is overwritten with zeros and the code stays 0.
  if (!detail::GaussJordan(w, x, n)) x.SetZero();
  return x;
}

double Trace(const CMtx<double>& a) {
  if (a.IsFailed()) return 0.0;
  double sum = 0.0;
  for (int i = 0; i < std::min(a.Rows(), a.Cols()); ++i) sum += a(i, i);
  return sum;
}

CMtx<Complex<double>> operator*(const CMtx<double>& a, const CMtx<Complex<double>>& b) {
  CMtx<Complex<double>> out;
  // Right operand's code first, as in the real product.
  if (!PrepareResult(out, {b.Code(), a.Code()}, a.Rows(), b.Cols())) return out;
  out.SetZero();
  if (a.Cols() != b.Rows()) {
    out.SetCode(E_INVALIDARG);
    return out;
  }
  for (int i = 0; i < a.Rows(); ++i) {
    for (int j = 0; j < b.Cols(); ++j) {
      Complex<double> sum(0.0, 0.0);
      for (int k = 0; k < a.Cols(); ++k) sum = sum + a(i, k) * b(k, j);
      out(i, j) = sum;
    }
  }
  return out;
}

CMtx<double> RealPart(const CMtx<Complex<double>>& a) {
  CMtx<double> out;
  if (!PrepareResult(out, {a.Code()}, a.Rows(), a.Cols())) return out;
  for (int r = 0; r < a.Rows(); ++r) {
    // Imaginary parts are dropped unchecked.
    for (int c = 0; c < a.Cols(); ++c) out(r, c) = a(r, c).re;
  }
  return out;
}

CMtx<Complex<double>> ToComplex(const CMtx<double>& a) {
  CMtx<Complex<double>> out;
  if (!PrepareResult(out, {a.Code()}, a.Rows(), a.Cols())) return out;
  for (int r = 0; r < a.Rows(); ++r) {
    for (int c = 0; c < a.Cols(); ++c) out(r, c) = Complex<double>(a(r, c), 0.0);
  }
  return out;
}

CVec<Complex<double>> operator/(const CVec<Complex<double>>& v, const Complex<double>& z) {
  CVec<Complex<double>> out;
  if (!PrepareResult(out, {v.Code()}, v.Length())) return out;
  for (int i = 0; i < v.Length(); ++i) out[i] = v[i] / z;
  return out;
}

Complex<double> SquaredNorm(const CVec<Complex<double>>& v) {
  double sum = 0.0;
  // A failed vector gives (0, 0); the imaginary part is always 0.
  if (v.IsFailed()) return {sum, 0.0};
  for (int i = 0; i < v.Length(); ++i) sum += v[i].re * v[i].re + v[i].im * v[i].im;
  return {sum, 0.0};
}

}  // namespace kx
