#include "features/edges/steerable_rows.h"

#include <cmath>
#include <numbers>

#include "core/simd.h"

namespace kx::steerable {

// Vector twins (steerable_hwy.cc).
void ComponentsVector(const ResponseRow& row, int32_t bands, float invBands, size_t width, float* c2, float* c3);
void EnergyVector(const ResponseRow& row, int32_t bands, const float* table, const int32_t* k, size_t width,
                  float* energy);

namespace {
constexpr int32_t kTable = 4096;
constexpr int32_t kStride = 11;
// Table entries per radian: entry k holds the angle k * pi / 4096.
constexpr float kIndexScale = static_cast<float>(4096.0 / std::numbers::pi);
}  // namespace

float Atan2(float y, float x) {
  const float ax = std::fabs(x), ay = std::fabs(y);
  const bool swap = ay > ax;
  const float num = swap ? ax : ay, den = swap ? ay : ax;
  const float r = den == 0.0f ? 0.0f : num / den;
  // atan(r) = r + r^3 P(r^2), P by Estrin's scheme.
  const float r2 = r * r;
  const float x2 = r2 * r2, x4 = x2 * x2;
  const float p01 = kAtan[1] * r2 + kAtan[0], p23 = kAtan[3] * r2 + kAtan[2];
  const float p45 = kAtan[5] * r2 + kAtan[4], p67 = kAtan[7] * r2 + kAtan[6];
  const float poly = x4 * (x2 * p67 + p45) + (x2 * p23 + p01);
  float a = poly * (r2 * r) + r;
  if (swap) a = kHalfPi - a;
  if (std::signbit(x)) a = kPiF - a;
  return std::copysign(a, y);
}

void AnglesScalar(const float* c2, const float* c3, size_t width, float* angle, int32_t* k) {
  for (size_t x = 0; x < width; ++x) {
    const float theta = Atan2(c3[x], c2[x]) * 0.5f;
    int32_t idx = 0;
    if (theta == theta) {
      idx = static_cast<int32_t>(theta * kIndexScale);
      if (idx < 0) idx += kTable;
      if (idx < 0 || idx >= kTable) idx = 0;
    }
    angle[x] = theta;
    k[x] = idx;
  }
}

void ComponentsScalar(const ResponseRow& row, int32_t bands, float invBands, size_t width, float* c2, float* c3) {
  for (size_t x = 0; x < width; ++x) {
    float s2 = 0.0f, s3 = 0.0f;
    for (int32_t b = 0; b < bands; ++b) {
      const size_t o = x * static_cast<size_t>(bands) + static_cast<size_t>(b);
      const float ga = row.r[0][o], gb = row.r[1][o], gc = row.r[2][o];
      const float ha = row.r[3][o], hb = row.r[4][o], hc = row.r[5][o], hd = row.r[6][o];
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

void OrientationRow(const ResponseRow& row, int32_t bands, float invBands, const float* table, size_t width,
                    float* energy, float* angle, float* scratch) {
  float* c2 = scratch;
  float* c3 = scratch + width;
  int32_t* k = reinterpret_cast<int32_t*>(scratch + 2 * width);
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
    EnergyScalar(row, bands, table, k, width, energy);
  }
}

}  // namespace kx::steerable
