// Row kernels of the steerable detector's orientation pass: a scalar reference and a Highway
// twin with identical results, picked in one place (OrientationRow).
#pragma once

#include <cstddef>
#include <cstdint>
#include <numbers>

namespace kx::steerable {

// The seven responses of one row (null for absent filters), `bands` interleaved bands each.
struct ResponseRow {
  const float* r[7];  // Ga Gb Gc Ha Hb Hc Hd
};

// C2 and C3 of every pixel of the row.
void ComponentsScalar(const ResponseRow& row, int32_t bands, float invBands, size_t width, float* c2, float* c3);
// The steering table: entry k's 11 coefficients, and the cosine and sine they are made of.
struct SteeringTable {
  const float* coefficients;
  const float* cosines;
  const float* sines;
};

// Energy with the table coefficients of each pixel's index k (entries of 11 floats).
void EnergyScalar(const ResponseRow& row, int32_t bands, const float* table, const int32_t* k, size_t width,
                  float* energy);
// Its vector twin, on the dispatched target (exposed for the per-target tests). It makes each
// lane's coefficients from the entry's cosine and sine, with the very float operations that
// made the entry: two lookups a lane in place of seven, from tables small enough for the
// nearest cache.
void EnergyVector(const ResponseRow& row, int32_t bands, const SteeringTable& table, const int32_t* k, size_t width,
                  float* energy);

// Coefficients c0..c7 of atan(r) = r + r^3 (c0 + c1 r^2 + ... + c7 r^14) on [0, 1], Highway's.
inline constexpr float kAtan[8] = {-0.333331018686294555664062f,  +0.199926957488059997558594f,
                                   -0.142027363181114196777344f,  +0.106347933411598205566406f,
                                   -0.0748900920152664184570312f, +0.0425049886107444763183594f,
                                   -0.0159569028764963150024414f, +0.00282363896258175373077393f};
inline constexpr float kHalfPi = 1.57079632679489661923f;
inline constexpr float kPiF = std::numbers::pi_v<float>;

// atan2(y, x) in single precision: Highway's float polynomial for atan on [0, 1] (its contrib
// math, evaluated by Estrin's scheme) after reduction to the first octant, with every multiply
// and add kept separate so the vector twin on any target gives the same bits. Within a few
// units in the last place of the exact value; atan2(0, -0) = pi and the sign of y is kept, as
// the C library does.
float Atan2(float y, float x);

// Angle theta = atan2(C3, C2) / 2 of every pixel and its steering-table index
// trunc(theta * 4096 / pi), plus 4096 when negative (0 for a NaN angle).
void AnglesScalar(const float* c2, const float* c3, size_t width, float* angle, int32_t* k);
// Its vector twin, on the dispatched target (exposed for the per-target tests).
void AnglesVector(const float* c2, const float* c3, size_t width, float* angle, int32_t* k);

// The 4 x 4 cubic interpolation of a float image at (fx, fy); 0 outside [0, w-1] x [0, h-1]
// and for NaN. `base` holds the image's rows from `baseRow` on (all the rows the point needs,
// its border rows repeated beyond the image), `stride` floats apart.
float CubicAt(const float* base, size_t stride, int32_t baseRow, int32_t w, int32_t h, float fx, float fy);
// The same at `count` points. The vector twin keeps the scalar operations lane by lane and gives
// the same bits; CubicPoints picks it when vector kernels are on and every offset of the rows
// held fits a 32-bit lane index (`rows` rows of `base`).
void CubicPointsScalar(const float* base, size_t stride, int32_t baseRow, int32_t w, int32_t h, const float* fx,
                       const float* fy, size_t count, float* out);
void CubicPointsVector(const float* base, size_t stride, int32_t baseRow, int32_t w, int32_t h, const float* fx,
                       const float* fy, size_t count, float* out);
void CubicPoints(const float* base, size_t stride, int32_t baseRow, int32_t rows, int32_t w, int32_t h, const float* fx,
                 const float* fy, size_t count, float* out);

// The columns [xBegin, xEnd) of an energy row that are not below `threshold` (NaN energies
// among them), in order, with their angles. Returns how many; xs and thetas hold
// xEnd - xBegin + kCandidateSlack values (the vector twin stores whole vectors).
inline constexpr size_t kCandidateSlack = 64;
size_t AboveThresholdScalar(const float* energy, const float* angle, int32_t xBegin, int32_t xEnd, float threshold,
                            int32_t* xs, float* thetas);
// Its vector twin, on the dispatched target (exposed for the per-target tests). A branch a
// column would be mispredicted about half the time: in photographs about half the pixels pass.
size_t AboveThresholdVector(const float* energy, const float* angle, int32_t xBegin, int32_t xEnd, float threshold,
                            int32_t* xs, float* thetas);
// std::cos and std::sin of count angles. The vector twin, on the dispatched target, follows the
// C library's own algorithm for angles within [-1.6, 1.6] (glibc's sincosf: reduction by pi/2,
// double-precision polynomials, its coefficients and order of operations; its variants with
// and without fused multiply-add agree there), and calls the library for the rest. It equals
// the library on every float of that range (checked for both variants); the tests hold it to
// the library on many of them, and a library that computes otherwise fails them.
void SinCosScalar(const float* theta, size_t count, float* cs, float* sn);
void SinCosVector(const float* theta, size_t count, float* cs, float* sn);

// The candidates whose energy peaks across the edge, with what the edgel records are made of.
// Candidate k (of `count`, in a row) is at column xs[k] with angle cosine cs[k] and sine sn[k],
// the energies ea[k] and eb[k] one pixel either side along its normal, and erow its row's
// energies. It peaks when erow[xs[k]] is not below hi - (hi - lo) * 0.16666666f, hi and lo the
// larger and the smaller of ea[k] and eb[k] (as std::max and std::min take them).
struct PeakCandidates {
  const int32_t* xs;
  const float *cs, *sn, *ea, *eb;
  const float* erow;
};
// The peaks' column, cosine, sine, energies either side and energy, in order, each array
// holding count + kCandidateSlack values (the vector twin stores whole vectors).
struct Peaks {
  int32_t* x;
  float *c, *s, *ea, *eb, *e;
};
// Returns how many peak.
size_t PeaksScalar(const PeakCandidates& in, size_t count, const Peaks& out);
// Its vector twin, on the dispatched target (exposed for the per-target tests). A branch a
// candidate would be mispredicted often: about one in four peaks, in no pattern.
size_t PeaksVector(const PeakCandidates& in, size_t count, const Peaks& out);
size_t FindPeaks(const PeakCandidates& in, size_t count, const Peaks& out);

// The responses steered to each peak's angle at its column, band 0 of `bands` interleaved:
// g from Ga Gb Gc, h from Ha Hb Hc Hd, with the coefficients of the steering table's entries
// (c c, -2 c s, s s; c c c, -3 c c s, 3 c s s, -s s s) and the sums in the order
// CSteerableFilterBank::SteeredPair forms them. A set whose rows are null gives 0.
void SteeredPairsScalar(const ResponseRow& row, int32_t bands, const int32_t* x, const float* c, const float* s,
                        size_t count, float* g, float* h);
// Its vector twin, on the dispatched target (exposed for the per-target tests).
void SteeredPairsVector(const ResponseRow& row, int32_t bands, const int32_t* x, const float* c, const float* s,
                        size_t count, float* g, float* h);
void SteeredPairs(const ResponseRow& row, int32_t bands, const int32_t* x, const float* c, const float* s, size_t count,
                  float* g, float* h);

// The edgel fields of each peak of row y, from its Peaks entry and its phase phi (degrees):
// the sub-pixel offset t along the normal from the three energies, the position (x + t c,
// y - t s), the tangent (-s, -c) turned with the phase to make it non-negative, that raw
// tangent, its length and the unit tangent (NormaliseDirection) and the end points half the
// length either side (SetEndPoints).
struct PeakEdgels {
  float *x, *y, *nx, *ny, *rawNx, *rawNy, *phi, *length, *x1, *y1, *x2, *y2;
};
void PeakEdgelsScalar(const Peaks& peaks, const float* phi, float y, size_t count, const PeakEdgels& out);
// Its vector twin, on the dispatched target (exposed for the per-target tests): the length in
// double lanes as HypotF forms it, the library's hypot for lanes with a non-finite tangent.
void PeakEdgelsVector(const Peaks& peaks, const float* phi, float y, size_t count, const PeakEdgels& out);
void MakePeakEdgels(const Peaks& peaks, const float* phi, float y, size_t count, const PeakEdgels& out);

// Those columns with the cosine and sine of their angles (cs, sn of the same room).
size_t RowCandidates(const float* energy, const float* angle, int32_t xBegin, int32_t xEnd, float threshold,
                     int32_t* xs, float* cs, float* sn);

// The points one pixel either side of each candidate of row y along its normal (cs, sn):
// a = (x - c, y + s) and b = (x + c, y - s).
struct SamplePointArrays {
  float *ax, *ay, *bx, *by;
};
void SamplePointsScalar(const int32_t* xs, const float* cs, const float* sn, float y, size_t count,
                        const SamplePointArrays& out);
// Its vector twin, on the dispatched target (exposed for the per-target tests).
void SamplePointsVector(const int32_t* xs, const float* cs, const float* sn, float y, size_t count,
                        const SamplePointArrays& out);
void SamplePoints(const int32_t* xs, const float* cs, const float* sn, float y, size_t count,
                  const SamplePointArrays& out);

// The phase of each candidate in degrees: std::atan2(h, g) times kPhaseDegrees, rounded to
// float as the detector has always formed it.
inline constexpr float kPhaseDegrees = 57.29578f;
void PhasesScalar(const float* h, const float* g, size_t count, float* phi);
// Its vector twin, on the dispatched target. The C library's single-precision arctangent is
// not correctly rounded, so no other arctangent gives its bits: the twin follows the library's
// own algorithm (glibc's, from fdlibm: reduction to one of five intervals, the same polynomial,
// constants and order of float operations) for finite, non-zero arguments whose ratio lies
// within 2^+-60, and calls the library for the rest. A test holds it to std::atan2 on many
// millions of arguments; a C library that computes atan2f otherwise fails it.
void PhasesVector(const float* h, const float* g, size_t count, float* phi);
void Phases(const float* h, const float* g, size_t count, float* phi);

// Whole row: C2, C3 -> angle (radians) and table index -> energy. Scratch holds 3 * width.
void OrientationRow(const ResponseRow& row, int32_t bands, float invBands, const SteeringTable& table, size_t width,
                    float* energy, float* angle, float* scratch);

}  // namespace kx::steerable
