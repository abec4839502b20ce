// Row kernels of the steerable detector's orientation pass: a scalar reference and a Highway
// twin with identical results, picked in one place (OrientationRow).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx::steerable {

// The seven responses of one row (null for absent filters), `bands` interleaved bands each.
struct ResponseRow {
  const float* r[7];  // Ga Gb Gc Ha Hb Hc Hd
};

// C2 and C3 of every pixel of the row.
void ComponentsScalar(const ResponseRow& row, int32_t bands, float invBands, size_t width, float* c2, float* c3);
// Energy with the table coefficients of each pixel's index k (entries of 11 floats).
void EnergyScalar(const ResponseRow& row, int32_t bands, const float* table, const int32_t* k, size_t width,
                  float* energy);

// Whole row: C2, C3 -> angle (radians) and table index -> energy. Scratch holds 3 * width.
void OrientationRow(const ResponseRow& row, int32_t bands, float invBands, const float* table, size_t width,
                    float* energy, float* angle, float* scratch);

}  // namespace kx::steerable
