/*
 * Hypot and the principal complex square root, both dividing by the larger magnitude so that no
 * square overflows or underflows.
 */
#include "numerics/complex.h"

#include <cmath>

namespace kx {
namespace {

template <typename T>
T HypotImpl(T a, T b) {
  const T A = std::fabs(a);
  const T B = std::fabs(b);
  if (A > B) {
    const T q = B / A;
    return A * std::sqrt(T(1) + q * q);
  }
  if (B > 0) {
    const T q = A / B;
    return B * std::sqrt(T(1) + q * q);
  }
  // For a == b == 0 this returns 0.
  return A;
}

}  // namespace

double Hypot(double a, double b) { return HypotImpl(a, b); }
float Hypot(float a, float b) { return HypotImpl(a, b); }

Complex<double> Sqrt(const Complex<double>& z) {
  const double x = z.re, y = z.im;
  if (x >= 0 && y == 0) return {std::sqrt(x), 0.0};
  const double X = std::fabs(x), Y = std::fabs(y);
  double w;
  if (X >= Y) {
    const double q = Y / X;
    w = std::sqrt(X) * std::sqrt((1.0 + std::sqrt(1.0 + q * q)) / 2.0);
  } else {
    const double q = X / Y;
    w = std::sqrt(Y) * std::sqrt((q + std::sqrt(1.0 + q * q)) / 2.0);
  }
  if (x >= 0) return {w, y / (2.0 * w)};
  const double ws = y < 0 ? -w : w;
  // For x < 0 the root is mostly imaginary: z = -4 gives X = 4, q = 0, w = 2 and ws = 2, so the
  // result is {0, 2}.
  return {y / (2.0 * ws), ws};
}

}  // namespace kx
