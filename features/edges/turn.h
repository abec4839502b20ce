// The turn of a curve between two edgels, as the linker's curvature measures it.
//
// With a and b the sines of the angles the two edgels' tangents make with the step between
// them (clamped to [-1, 1]), the turn is k = sin(acos(a) - acos(b)). The curvature tables print
// it rounded to float, so the libm composition decides only when it matters: TurnNear forms k
// from sin A cos B - cos A sin B, with sin A = sqrt((1 - a)(1 + a)) (A lies in [0, pi]), within
// kTurnError of what libm gives (each side is within a few 1e-16 of the exact value; libm's
// functions are within an ulp), and a float is taken from it only when every value within the
// error rounds to that same float.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace kx::turn_detail {

inline constexpr double kTurnError = 1e-14;

// k as the libm functions compose it: the reference.
inline double TurnLibm(double a, double b) { return std::sin(std::acos(a) - std::acos(b)); }

// k without them, within kTurnError of TurnLibm for a and b in [-1, 1].
inline double TurnNear(double a, double b) {
  const double sa = std::sqrt((1.0 - a) * (1.0 + a)), sb = std::sqrt((1.0 - b) * (1.0 + b));
  return sa * b - a * sb;
}

// The float `v` rounds to, when every value within `error` of it rounds to the same float
// (true); false for a value too near half-way between two floats, and for NaN.
inline bool SureFloat(double v, double error, float* out) {
  const float f = static_cast<float>(v);
  if (static_cast<float>(v - error) != f || static_cast<float>(v + error) != f) return false;
  *out = f;
  return true;
}

// Curvatures of the steps + 1 edgels of a curve from its steps: step i moved (moved[i] != 0,
// a step of non-zero length) with sines a[i], b[i], or did not (no turn). out[0] = k_0,
// out[i] = 0.5 (k_{i-1} + k_i), out[steps] = k_{steps-1}, each rounded to float: bit for bit
// what libm's turns give, with libm called only for the few values the bound leaves in doubt.
inline void CurvaturesFromTurns(const double* a, const double* b, const uint8_t* moved, size_t steps, float* out) {
  if (steps == 0) return;
  double kPrev = 0.0, ePrev = 0.0;
  bool turnedPrev = false;
  for (size_t i = 0; i < steps; ++i) {
    const bool turned = moved[i] != 0 && a[i] != b[i];  // sin(acos(a) - acos(a)) is +0.0 exactly
    const double k = turned ? TurnNear(a[i], b[i]) : 0.0, e = turned ? kTurnError : 0.0;
    const double v = i == 0 ? k : 0.5 * (kPrev + k);
    const double error = i == 0 ? e : 0.5 * (ePrev + e) + 4.5e-16 * std::fabs(v);
    if (!SureFloat(v, error, &out[i])) {
      const double kl = turned ? TurnLibm(a[i], b[i]) : 0.0;
      const double kPrevl = turnedPrev ? TurnLibm(a[i - 1], b[i - 1]) : 0.0;
      out[i] = static_cast<float>(i == 0 ? kl : 0.5 * (kPrevl + kl));
    }
    kPrev = k;
    ePrev = e;
    turnedPrev = turned;
  }
  if (!SureFloat(kPrev, ePrev, &out[steps])) {
    out[steps] = static_cast<float>(turnedPrev ? TurnLibm(a[steps - 1], b[steps - 1]) : 0.0);
  }
}

}  // namespace kx::turn_detail
