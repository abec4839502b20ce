// Complex numbers and the scalar helpers of the linear algebra.
//
// Complex<T> is a plain pair (real part, then imaginary part) so that matrices of it can be
// allocated uninitialised like matrices of double. Division uses Smith's method, which scales by
// the larger of |c| and |d| and so neither overflows nor underflows where the quotient itself is
// representable.
#pragma once

namespace kx {

template <typename T>
struct Complex {
  T re;
  T im;

  Complex() = default;  // uninitialised, like a double
  constexpr Complex(T r, T i = T(0)) : re(r), im(i) {}

  friend constexpr bool operator==(const Complex&, const Complex&) = default;
};

template <typename T>
constexpr Complex<T> operator+(const Complex<T>& a, const Complex<T>& b) {
  return {a.re + b.re, a.im + b.im};
}
template <typename T>
constexpr Complex<T> operator-(const Complex<T>& a, const Complex<T>& b) {
  return {a.re - b.re, a.im - b.im};
}
template <typename T>
constexpr Complex<T> operator-(const Complex<T>& a) {
  return {-a.re, -a.im};
}
template <typename T>
constexpr Complex<T> operator*(const Complex<T>& a, const Complex<T>& b) {
  return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
template <typename T>
constexpr Complex<T> operator*(T a, const Complex<T>& b) {
  return {a * b.re, a * b.im};
}

// (p + iq) / (c + id) by Smith's method. Division by exactly zero gives the IEEE result of the
// branch taken (infinities or NaN); callers that can meet a zero divisor test for it first.
template <typename T>
constexpr Complex<T> operator/(const Complex<T>& num, const Complex<T>& den) {
  const T p = num.re, q = num.im, c = den.re, d = den.im;
  if ((c < 0 ? -c : c) >= (d < 0 ? -d : d)) {
    const T r = d / c;
    const T s = c + d * r;
    return {(p + q * r) / s, (q - p * r) / s};
  }
  const T r = c / d;
  const T s = c * r + d;
  return {(p * r + q) / s, (q * r - p) / s};
}

// sqrt(a^2 + b^2) without overflow or underflow of the squares.
double Hypot(double a, double b);
float Hypot(float a, float b);

// Principal square root: non-negative real part, and the imaginary part carries the sign of
// the argument's imaginary part (the cut lies along the negative real axis).
Complex<double> Sqrt(const Complex<double>& z);

// |z|^2 and |z| (the latter through Hypot).
inline double Norm2(const Complex<double>& z) { return z.re * z.re + z.im * z.im; }
inline double Abs(const Complex<double>& z) { return Hypot(z.re, z.im); }

}  // namespace kx
