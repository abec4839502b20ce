/*
 * Implements the scalar row kernels of the steerable edge detector, and picks per call between
 * each kernel and its vector twin through VectorKernelsEnabled(). OrientationRow turns one row of
 * filter responses into C2 and C3, then an angle and steering-table index, then an energy for each
 * pixel. RowCandidates, SamplePoints, CubicPoints and FindPeaks keep the columns that reach the
 * threshold, sample energy one pixel either side along each normal, and keep those that peak.
 * SteeredPairs, Phases and MakePeakEdgels then build the edgel fields from those peaks. Each
 * scalar kernel fixes the order of its float operations, because its vector twin is held to the
 * same bits.
 */
#include "features/edges/steerable_rows.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/simd.h"
#include "features/edges/edgel.h"

namespace kx::steerable {

float CubicAt(const float* base, size_t stride, int32_t baseRow, int32_t w, int32_t h, float fx, float fy) {
  // The comparisons are negated so that a NaN coordinate fails them and returns 0.
  if (!(fx >= 0.0f) || !(fy >= 0.0f) || fx > static_cast<float>(w - 1) || fy > static_cast<float>(h - 1)) {
    return 0.0f;
  }
  // Truncation equals floor here because both coordinates are already known to be non-negative.
  const int32_t ix = static_cast<int32_t>(fx), iy = static_cast<int32_t>(fy);
  // At t = 0 the weights are (0, 1, 0, 0), so grid points are reproduced exactly. At t = 0.5 they
  // are (-0.0625, 0.5625, 0.5625, -0.0625), which sum to 1.
  auto weights = [](float t, float wt[4]) {
    const float u = 1.0f - t;
    wt[0] = (u * u * u - u) / 6.0f;
    wt[1] = u * (u * t + 2.0f) / 2.0f;
    wt[2] = t * (u * t + 2.0f) / 2.0f;
    wt[3] = (t * t * t - t) / 6.0f;
  };
  float wx[4], wy[4];
  weights(fx - static_cast<float>(ix), wx);
  weights(fy - static_cast<float>(iy), wy);
  int32_t cols[4];
  const float* rows[4];
  // Inside this range all four columns and rows lie in the image. Elsewhere they are clamped,
  // which repeats the border samples. Subtracting baseRow works because base starts at that row.
  if (ix >= 1 && ix <= w - 3 && iy >= 1 && iy <= h - 3) {
    for (int32_t i = 0; i < 4; ++i) {
      cols[i] = ix - 1 + i;
      rows[i] = base + static_cast<size_t>(iy - 1 + i - baseRow) * stride;
    }
  } else {
    for (int32_t i = 0; i < 4; ++i) {
      cols[i] = std::clamp(ix - 1 + i, 0, w - 1);
      rows[i] = base + static_cast<size_t>(std::clamp(iy - 1 + i, 0, h - 1) - baseRow) * stride;
    }
  }
  float sum = 0.0f;
  for (int32_t j = 0; j < 4; ++j) {
    const float* row = rows[j];
    // The grouping of these products and sums must stay as it is, or the vector twin stops
    // matching bit for bit.
    const float along = wx[0] * row[cols[0]] + wx[1] * row[cols[1]] + wx[2] * row[cols[2]] + wx[3] * row[cols[3]];
    sum += wy[j] * along;
  }
  return sum;
}

void CubicPointsScalar(const float* base, size_t stride, int32_t baseRow, int32_t w, int32_t h, const float* fx,
                       const float* fy, size_t count, float* out) {
  for (size_t i = 0; i < count; ++i) out[i] = CubicAt(base, stride, baseRow, w, h, fx[i], fy[i]);
}

void CubicPoints(const float* base, size_t stride, int32_t baseRow, int32_t rows, int32_t w, int32_t h, const float* fx,
                 const float* fy, size_t count, float* out) {
  // The vector twin gathers by 32-bit offsets from `base`.
  const bool fits = rows > 0 && static_cast<uint64_t>(rows) * stride < (uint64_t{1} << 31);
  // For example, 1000 rows with a stride of 4096 span 4,096,000 floats, which is below 2^31, so
  // the vector path is taken.
  if (VectorKernelsEnabled() && fits) {
    CubicPointsVector(base, stride, baseRow, w, h, fx, fy, count, out);
  } else {
    CubicPointsScalar(base, stride, baseRow, w, h, fx, fy, count, out);
  }
}

size_t AboveThresholdScalar(const float* energy, const float* angle, int32_t xBegin, int32_t xEnd, float threshold,
                            int32_t* xs, float* thetas) {
  size_t count = 0;
  for (int32_t x = xBegin; x < xEnd; ++x) {
    // Columns are skipped only when the energy is strictly below the threshold. A NaN energy makes
    // this test false, so NaN columns are kept.
    if (threshold > energy[x]) continue;
    xs[count] = x;
    thetas[count] = angle[x];
    ++count;
  }
  return count;
}

size_t RowCandidates(const float* energy, const float* angle, int32_t xBegin, int32_t xEnd, float threshold,
                     int32_t* xs, float* cs, float* sn) {
  // The angles wait in sn for their sines.
  if (VectorKernelsEnabled()) {
    const size_t count = AboveThresholdVector(energy, angle, xBegin, xEnd, threshold, xs, sn);
    // SinCosScalar reads each angle before it writes sn at the same index, so computing in place
    // is sound on the scalar path.
    SinCosVector(sn, count, cs, sn);
    return count;
  }
  const size_t count = AboveThresholdScalar(energy, angle, xBegin, xEnd, threshold, xs, sn);
  SinCosScalar(sn, count, cs, sn);
  return count;
}

void SamplePointsScalar(const int32_t* xs, const float* cs, const float* sn, float y, size_t count,
                        const SamplePointArrays& out) {
  // With cs and sn a unit cosine and sine, a and b lie exactly one pixel from the column, on
  // opposite sides along the normal.
  for (size_t k = 0; k < count; ++k) {
    const float x = static_cast<float>(xs[k]);
    out.ax[k] = x - cs[k];
    out.ay[k] = y + sn[k];
    out.bx[k] = x + cs[k];
    out.by[k] = y - sn[k];
  }
}

void SamplePoints(const int32_t* xs, const float* cs, const float* sn, float y, size_t count,
                  const SamplePointArrays& out) {
  if (VectorKernelsEnabled()) {
    SamplePointsVector(xs, cs, sn, y, count, out);
  } else {
    SamplePointsScalar(xs, cs, sn, y, count, out);
  }
}

// Each candidate is written at slot n, but n advances only when that candidate peaks, so the
// output is compacted without a branch. Slot n never passes k.
size_t PeaksScalar(const PeakCandidates& in, size_t count, const Peaks& out) {
  size_t n = 0;
  for (size_t k = 0; k < count; ++k) {
    const int32_t x = in.xs[k];
    const float e = in.erow[x], ea = in.ea[k], eb = in.eb[k];
    const float hi = std::max(ea, eb), lo = std::min(ea, eb);
    out.x[n] = x;
    out.c[n] = in.cs[k];
    out.s[n] = in.sn[k];
    out.ea[n] = ea;
    out.eb[n] = eb;
    out.e[n] = e;
    // For example, with ea = 6 and eb = 0 the bar is 6 - 1 = 5: e = 5 peaks and e = 4.9 does not.
    // A NaN e never peaks.
    n += static_cast<size_t>(e >= hi - (hi - lo) * 0.16666666f);
  }
  return n;
}

size_t FindPeaks(const PeakCandidates& in, size_t count, const Peaks& out) {
  return VectorKernelsEnabled() ? PeaksVector(in, count, out) : PeaksScalar(in, count, out);
}

void SteeredPairsScalar(const ResponseRow& row, int32_t bands, const int32_t* x, const float* c, const float* s,
                        size_t count, float* g, float* h) {
  // Only the first row of each set is checked for null. The other rows of a set are read whenever
  // its first row is present. Only band 0 is used (offset x * bands).
  const bool even = row.r[0] != nullptr, odd = row.r[3] != nullptr;
  for (size_t j = 0; j < count; ++j) {
    const float cj = c[j], sj = s[j];
    const size_t o = static_cast<size_t>(x[j]) * static_cast<size_t>(bands);
    g[j] = !even ? 0.0f : cj * cj * row.r[0][o] + -2.0f * cj * sj * row.r[1][o] + sj * sj * row.r[2][o];
    h[j] = !odd ? 0.0f
                : cj * cj * cj * row.r[3][o] + -3.0f * cj * cj * sj * row.r[4][o] + 3.0f * cj * sj * sj * row.r[5][o] +
                      -sj * sj * sj * row.r[6][o];
  }
}

void SteeredPairs(const ResponseRow& row, int32_t bands, const int32_t* x, const float* c, const float* s, size_t count,
                  float* g, float* h) {
  if (VectorKernelsEnabled()) {
    SteeredPairsVector(row, bands, x, c, s, count, g, h);
  } else {
    SteeredPairsScalar(row, bands, x, c, s, count, g, h);
  }
}

namespace {

// The offset along the normal, in pixels, of the peak of the parabola through the energies
// ea (at -1), e (at 0) and eb (at +1), clamped to one pixel either way.
float SubPixelOffset(float ea, float eb, float e) {
  const float d = ea - eb, q = 2.0f * (ea + eb - 2.0f * e);
  // This test keeps |d/q| below 1 and also rules out q = 0. For example, ea = 2, e = 4, eb = 3
  // gives d = -1 and q = -6, so t = 1/6, toward the b side.
  if (std::fabs(d) < std::fabs(q)) return d / q;
  // Here |q| <= |d| = 0, so the three energies are flat and no shift is made.
  if (d == 0.0f) return 0.0f;
  const float sign = d > 0.0f ? 1.0f : -1.0f;
  // Otherwise the vertex would lie a pixel or more away, so t is clamped to ±1 with the sign of
  // d/q.
  return q < 0.0f ? -sign : sign;
}

}  // namespace

void PeakEdgelsScalar(const Peaks& peaks, const float* phi, float y, size_t count, const PeakEdgels& out) {
  for (size_t j = 0; j < count; ++j) {
    const float c = peaks.c[j], s = peaks.s[j];
    const float t = SubPixelOffset(peaks.ea[j], peaks.eb[j], peaks.e[j]);
    // The point moves t pixels along (c, -s), the same direction that takes a to b in
    // SamplePoints.
    const float px = static_cast<float>(peaks.x[j]) + t * c, py = y - t * s;
    float nx = -s, ny = -c, ph = phi[j];
    // A negative phase is made positive by reversing the tangent. A phase of -0.0 or NaN is left
    // as it is.
    if (ph < 0.0f) {
      ph = -ph;
      nx = -nx;
      ny = -ny;
    }
    out.x[j] = px;
    out.y[j] = py;
    out.rawNx[j] = nx;
    out.rawNy[j] = ny;
    out.phi[j] = ph;
    // The Edgel is only scratch, so the unit tangent and length come from NormaliseDirection
    // itself and match it exactly.
    Edgel unit;
    unit.n_x = nx;
    unit.n_y = ny;
    NormaliseDirection(unit);
    // The end points as SetEndPoints places them.
    const float half = unit.length / 2.0f;
    out.nx[j] = unit.n_x;
    out.ny[j] = unit.n_y;
    out.length[j] = unit.length;
    out.x1[j] = px - half * unit.n_x;
    out.y1[j] = py - half * unit.n_y;
    out.x2[j] = px + half * unit.n_x;
    out.y2[j] = py + half * unit.n_y;
  }
}

void MakePeakEdgels(const Peaks& peaks, const float* phi, float y, size_t count, const PeakEdgels& out) {
  if (VectorKernelsEnabled()) {
    PeakEdgelsVector(peaks, phi, y, count, out);
  } else {
    PeakEdgelsScalar(peaks, phi, y, count, out);
  }
}

void SinCosScalar(const float* theta, size_t count, float* cs, float* sn) {
  for (size_t i = 0; i < count; ++i) {
    const float t = theta[i];
    const float c = std::cos(t), s = std::sin(t);
    cs[i] = c;
    sn[i] = s;
  }
}

void PhasesScalar(const float* h, const float* g, size_t count, float* phi) {
  for (size_t i = 0; i < count; ++i) phi[i] = std::atan2(h[i], g[i]) * kPhaseDegrees;
}

void Phases(const float* h, const float* g, size_t count, float* phi) {
  if (VectorKernelsEnabled()) {
    PhasesVector(h, g, count, phi);
  } else {
    PhasesScalar(h, g, count, phi);
  }
}

// Vector twins (steerable_hwy.cc).
void ComponentsVector(const ResponseRow& row, int32_t bands, float invBands, size_t width, float* c2, float* c3);

namespace {
// There are 4096 entries covering angles in [0, pi), with 11 floats per entry.
constexpr int32_t kTable = 4096;
constexpr int32_t kStride = 11;
// Table entries per radian: entry k holds the angle k * pi / 4096.
constexpr float kIndexScale = static_cast<float>(4096.0 / std::numbers::pi);
}  // namespace

float Atan2(float y, float x) {
  const float ax = std::fabs(x), ay = std::fabs(y);
  // Swapping keeps the ratio in [0, 1]. When both inputs are zero the ratio is taken as 0.
  const bool swap = ay > ax;
  const float num = swap ? ax : ay, den = swap ? ay : ax;
  const float r = den == 0.0f ? 0.0f : num / den;
  // atan(r) = r + r^3 P(r^2), P by Estrin's scheme.
  const float r2 = r * r;
  // Here x2 is r^4 and x4 is r^8, so poly is p01 + r^4 p23 + r^8 (p45 + r^4 p67), which is c0 + c1
  // r^2 + ... + c7 r^14.
  const float x2 = r2 * r2, x4 = x2 * x2;
  const float p01 = kAtan[1] * r2 + kAtan[0], p23 = kAtan[3] * r2 + kAtan[2];
  const float p45 = kAtan[5] * r2 + kAtan[4], p67 = kAtan[7] * r2 + kAtan[6];
  const float poly = x4 * (x2 * p67 + p45) + (x2 * p23 + p01);
  float a = poly * (r2 * r) + r;
  if (swap) a = kHalfPi - a;
  // signbit treats -0 as negative, so atan2(0, -0) gives pi. The copysign then restores the sign
  // of y.
  if (std::signbit(x)) a = kPiF - a;
  return std::copysign(a, y);
}

void AnglesScalar(const float* c2, const float* c3, size_t width, float* angle, int32_t* k) {
  for (size_t x = 0; x < width; ++x) {
    // Halving the arctangent puts theta in [-pi/2, pi/2].
    const float theta = Atan2(c3[x], c2[x]) * 0.5f;
    int32_t idx = 0;
    // This test is false only for a NaN theta, whose index stays 0.
    if (theta == theta) {
      idx = static_cast<int32_t>(theta * kIndexScale);
      // Negative angles wrap by pi. For example, theta = -pi/4 gives -1024, which becomes 3072,
      // the entry for 3pi/4 and the same orientation.
      if (idx < 0) idx += kTable;
      // A theta that scales to exactly 4096 (pi/2) is folded to 0, which is the same orientation.
      if (idx < 0 || idx >= kTable) idx = 0;
    }
    angle[x] = theta;
    k[x] = idx;
  }
}

// All seven response rows are read, so none may be null here. Bands are accumulated in order, and
// the sum is then scaled by invBands.
void ComponentsScalar(const ResponseRow& row, int32_t bands, float invBands, size_t width, float* c2, float* c3) {
  for (size_t x = 0; x < width; ++x) {
    float s2 = 0.0f, s3 = 0.0f;
    for (int32_t b = 0; b < bands; ++b) {
      const size_t o = x * static_cast<size_t>(bands) + static_cast<size_t>(b);
      const float ga = row.r[0][o], gb = row.r[1][o], gc = row.r[2][o];
      const float ha = row.r[3][o], hb = row.r[4][o], hc = row.r[5][o], hd = row.r[6][o];
      // The grouping inside the parentheses is part of the bit-exact contract with
      // ComponentsVector.
      s2 = s2 + (0.5f * (ga * ga - gc * gc) + 0.46875f * (ha * ha - hd * hd) + 0.28125f * (hb * hb - hc * hc) +
                 0.1875f * (ha * hc - hb * hd));
      s3 = s3 + (ga * gb + gb * gc + 0.9375f * (hc * hd + ha * hb) + 1.6875f * hb * hc + 0.1875f * ha * hd);
    }
    c2[x] = invBands * s2;
    c3[x] = -(invBands * s3);
  }
}

void EnergyScalar(const ResponseRow& row, int32_t bands, const float* table, const int32_t* k, size_t width,
                  float* energy) {
  for (size_t x = 0; x < width; ++x) {
    // Of each 11-float entry, only coefficients 0–2 (for the G set) and 5–8 (for the H set) are
    // used here.
    const float* w = table + static_cast<size_t>(k[x]) * kStride;
    float e = 0.0f;
    for (int32_t b = 0; b < bands; ++b) {
      const size_t o = x * static_cast<size_t>(bands) + static_cast<size_t>(b);
      const float g = w[0] * row.r[0][o] + w[1] * row.r[1][o] + w[2] * row.r[2][o];
      const float h = w[5] * row.r[3][o] + w[6] * row.r[4][o] + w[7] * row.r[5][o] + w[8] * row.r[6][o];
      e = e + (g * g + h * h);
    }
    energy[x] = e;
  }
}

void OrientationRow(const ResponseRow& row, int32_t bands, float invBands, const SteeringTable& table, size_t width,
                    float* energy, float* angle, float* scratch) {
  float* c2 = scratch;
  float* c3 = scratch + width;
  // The int32 indices reuse the third block of float scratch, which is the same size per element.
  // This is why scratch must hold 3 * width floats.
  int32_t* k = reinterpret_cast<int32_t*>(scratch + 2 * width);
  // The flag is read once, so every stage of a row takes the same path.
  const bool vec = VectorKernelsEnabled();
  if (vec) {
    ComponentsVector(row, bands, invBands, width, c2, c3);
  } else {
    ComponentsScalar(row, bands, invBands, width, c2, c3);
  }
  if (vec) {
    AnglesVector(c2, c3, width, angle, k);
  } else {
    AnglesScalar(c2, c3, width, angle, k);
  }
  if (vec) {
    EnergyVector(row, bands, table, k, width, energy);
  } else {
    // The scalar kernel reads the precomputed coefficients, while the vector kernel rebuilds them
    // from the table's cosines and sines.
    EnergyScalar(row, bands, table.coefficients, k, width, energy);
  }
}

}  // namespace kx::steerable
