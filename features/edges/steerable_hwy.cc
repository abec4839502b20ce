// Vector twins of the steerable detector's orientation pass, compiled once per target and
// dispatched at run time. One lane per pixel, the scalar order of operations, separate Mul and
// Add: results equal steerable_rows.cpp bit for bit. Bands are interleaved, so lanes gather
// with the band count as stride; tails use the scalar formula.

#undef HWY_TARGET_INCLUDE
// Highway's foreach_target.h includes this path again once per compiled target, so the string must
// name this very file; each pass compiles the code below into that target's HWY_NAMESPACE.
#define HWY_TARGET_INCLUDE "features/edges/steerable_hwy.cc"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include "core/compress_kernels.h"
#include "core/float_math.h"

#include <bit>
#include <cmath>

#include "features/edges/steerable_rows.h"

// Everything up to HWY_AFTER_NAMESPACE is compiled with the current target's instruction-set
// attributes. Per-target code must stay between the two macros.
HWY_BEFORE_NAMESPACE();
namespace kx {
namespace steerable {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using DI = hn::RebindToSigned<DF>;

// Lanes x0 .. x0+N-1 of band b.
HWY_INLINE hn::Vec<DF> LoadBand(const float* p, size_t x0, int32_t bands, int32_t b, hn::Vec<DI> laneIdx) {
  // With one band the N pixels are adjacent and a plain unaligned load serves. Otherwise lane l
  // reads index l * bands + b from pixel x0's first value. For example, bands = 3 and b = 1 gather
  // offsets 1, 4, 7, 10 past p + 3 x0.
  const DF df;
  if (bands == 1) return hn::LoadU(df, p + x0);
  const DI di;
  const auto idx = hn::Add(hn::Mul(laneIdx, hn::Set(di, bands)), hn::Set(di, b));
  return hn::GatherIndex(df, p + x0 * static_cast<size_t>(bands), idx);
}

// Lane l of the result is base[index[l]], loaded one lane at a time: on some x86 cores (AMD's
// Zen 3 among them) a gather is slower than the scalar loads it stands for.
HWY_INLINE hn::Vec<DF> LoadLanes(const float* base, const int32_t* index) {
  const DF df;
  // Sized for the widest vector any target may have, and aligned because hn::Load below requires
  // alignment. Only the first Lanes(df) entries are written and read.
  HWY_ALIGN float v[HWY_MAX_BYTES / sizeof(float)];
  for (size_t l = 0; l < hn::Lanes(df); ++l) v[l] = base[index[l]];
  return hn::Load(df, v);
}

// Per pixel of one row, sums the C2 and C3 terms over the bands, then scales by invBands to take
// the band mean and negates C3. Each lane follows the scalar formula's order so that the bits
// match. Pixels past the last whole vector go to ComponentsScalar.
void ComponentsVector(const ResponseRow& row, int32_t bands, float invBands, size_t width, float* c2, float* c3) {
  const DF df;
  const DI di;
  const size_t N = hn::Lanes(df);
  // Lane numbers 0..N-1, used by LoadBand to build gather indices.
  const auto laneIdx = hn::Iota(di, 0);
  const auto half = hn::Set(df, 0.5f), k46875 = hn::Set(df, 0.46875f), k28125 = hn::Set(df, 0.28125f);
  const auto k1875 = hn::Set(df, 0.1875f), k9375 = hn::Set(df, 0.9375f), k16875 = hn::Set(df, 1.6875f);
  const auto inv = hn::Set(df, invBands);
  size_t x = 0;
  for (; x + N <= width; x += N) {
    auto s2 = hn::Zero(df), s3 = hn::Zero(df);
    for (int32_t b = 0; b < bands; ++b) {
      const auto ga = LoadBand(row.r[0], x, bands, b, laneIdx);
      const auto gb = LoadBand(row.r[1], x, bands, b, laneIdx);
      const auto gc = LoadBand(row.r[2], x, bands, b, laneIdx);
      const auto ha = LoadBand(row.r[3], x, bands, b, laneIdx);
      const auto hb = LoadBand(row.r[4], x, bands, b, laneIdx);
      const auto hc = LoadBand(row.r[5], x, bands, b, laneIdx);
      const auto hd = LoadBand(row.r[6], x, bands, b, laneIdx);
      // The four C2 terms are added left to right. Each is a coefficient times a difference of
      // products, as in the header's formula.
      auto t2 = hn::Mul(half, hn::Sub(hn::Mul(ga, ga), hn::Mul(gc, gc)));
      t2 = hn::Add(t2, hn::Mul(k46875, hn::Sub(hn::Mul(ha, ha), hn::Mul(hd, hd))));
      t2 = hn::Add(t2, hn::Mul(k28125, hn::Sub(hn::Mul(hb, hb), hn::Mul(hc, hc))));
      t2 = hn::Add(t2, hn::Mul(k1875, hn::Sub(hn::Mul(ha, hc), hn::Mul(hb, hd))));
      auto t3 = hn::Add(hn::Mul(ga, gb), hn::Mul(gb, gc));
      t3 = hn::Add(t3, hn::Mul(k9375, hn::Add(hn::Mul(hc, hd), hn::Mul(ha, hb))));
      t3 = hn::Add(t3, hn::Mul(hn::Mul(k16875, hb), hc));
      t3 = hn::Add(t3, hn::Mul(hn::Mul(k1875, ha), hd));
      s2 = hn::Add(s2, t2);
      s3 = hn::Add(s3, t3);
    }
    hn::StoreU(hn::Mul(inv, s2), df, c2 + x);
    hn::StoreU(hn::Neg(hn::Mul(inv, s3)), df, c3 + x);
  }
  // Each response pointer is advanced by x pixels of `bands` floats. For example, width 10 with N
  // = 4 covers pixels 0..7 in vectors and hands the scalar code 2 pixels starting at offset 8 *
  // bands.
  if (x < width) {
    ResponseRow tail = row;
    for (auto& p : tail.r) p += x * static_cast<size_t>(bands);
    ComponentsScalar(tail, bands, invBands, width - x, c2 + x, c3 + x);
  }
}

// Computes the energy, the sum over bands of G^2 + H^2 steered to each pixel's angle. The angle
// comes as table index k from AnglesVector. No division by the band count is applied. Only the
// cosine and sine of the entry are fetched, and the G and H coefficients are rebuilt from them
// instead of gathering seven table values.
void EnergyVector(const ResponseRow& row, int32_t bands, const SteeringTable& table, const int32_t* k, size_t width,
                  float* energy) {
  const DF df;
  const DI di;
  const size_t N = hn::Lanes(df);
  const auto laneIdx = hn::Iota(di, 0);
  const auto minusTwo = hn::Set(df, -2.0f), minusThree = hn::Set(df, -3.0f), three = hn::Set(df, 3.0f);
  size_t x = 0;
  for (; x + N <= width; x += N) {
    // Two per-lane loads per pixel, indexed by k. The scalar tail instead reads
    // table.coefficients, which the comment below says is built with these same products.
    const auto c = LoadLanes(table.cosines, k + x), s = LoadLanes(table.sines, k + x);
    // The coefficients as the table's were made (c * c * c is (c * c) * c, and so on).
    hn::Vec<DF> w[9];
    w[0] = hn::Mul(c, c);
    w[1] = hn::Mul(hn::Mul(minusTwo, c), s);
    w[2] = hn::Mul(s, s);
    w[5] = hn::Mul(hn::Mul(c, c), c);
    w[6] = hn::Mul(hn::Mul(hn::Mul(minusThree, c), c), s);
    w[7] = hn::Mul(hn::Mul(hn::Mul(three, c), s), s);
    w[8] = hn::Mul(hn::Mul(hn::Neg(s), s), s);
    // G and H are formed per band from band b of all seven responses, then squared and summed into
    // e.
    auto e = hn::Zero(df);
    for (int32_t b = 0; b < bands; ++b) {
      auto g = hn::Mul(w[0], LoadBand(row.r[0], x, bands, b, laneIdx));
      g = hn::Add(g, hn::Mul(w[1], LoadBand(row.r[1], x, bands, b, laneIdx)));
      g = hn::Add(g, hn::Mul(w[2], LoadBand(row.r[2], x, bands, b, laneIdx)));
      auto h = hn::Mul(w[5], LoadBand(row.r[3], x, bands, b, laneIdx));
      h = hn::Add(h, hn::Mul(w[6], LoadBand(row.r[4], x, bands, b, laneIdx)));
      h = hn::Add(h, hn::Mul(w[7], LoadBand(row.r[5], x, bands, b, laneIdx)));
      h = hn::Add(h, hn::Mul(w[8], LoadBand(row.r[6], x, bands, b, laneIdx)));
      e = hn::Add(e, hn::Add(hn::Mul(g, g), hn::Mul(h, h)));
    }
    hn::StoreU(e, df, energy + x);
  }
  if (x < width) {
    ResponseRow tail = row;
    for (auto& p : tail.r) p += x * static_cast<size_t>(bands);
    EnergyScalar(tail, bands, table.coefficients, k + x, width - x, energy + x);
  }
}

// The lanes of Atan2 (steerable_rows.cpp), operation for operation.
HWY_INLINE hn::Vec<DF> Atan2Lanes(hn::Vec<DF> y, hn::Vec<DF> x) {
  // Reduces to a ratio r in [0, 1] by dividing the smaller magnitude by the larger. When both are
  // 0, den is 0 and r is forced to 0, so (0, 0) yields 0 with y's sign.
  const DF df;
  const DI di;
  const auto ax = hn::Abs(x), ay = hn::Abs(y);
  const auto swap = hn::Gt(ay, ax);
  const auto num = hn::IfThenElse(swap, ax, ay), den = hn::IfThenElse(swap, ay, ax);
  const auto r = hn::IfThenZeroElse(hn::Eq(den, hn::Zero(df)), hn::Div(num, den));
  const auto r2 = hn::Mul(r, r);
  // The eight-coefficient polynomial in r^2 is evaluated in pairs (p01, p23, ...) combined through
  // r^4 and r^8. This shortens the dependency chain; the pairing must stay as in the scalar Atan2.
  const auto x2 = hn::Mul(r2, r2), x4 = hn::Mul(x2, x2);
  const auto p01 = hn::Add(hn::Mul(hn::Set(df, kAtan[1]), r2), hn::Set(df, kAtan[0]));
  const auto p23 = hn::Add(hn::Mul(hn::Set(df, kAtan[3]), r2), hn::Set(df, kAtan[2]));
  const auto p45 = hn::Add(hn::Mul(hn::Set(df, kAtan[5]), r2), hn::Set(df, kAtan[4]));
  const auto p67 = hn::Add(hn::Mul(hn::Set(df, kAtan[7]), r2), hn::Set(df, kAtan[6]));
  const auto poly = hn::Add(hn::Mul(x4, hn::Add(hn::Mul(x2, p67), p45)), hn::Add(hn::Mul(x2, p23), p01));
  auto a = hn::Add(hn::Mul(poly, hn::Mul(r2, r)), r);
  // When |y| > |x|, the ratio was inverted, so the angle is pi/2 minus atan(r).
  a = hn::IfThenElse(swap, hn::Sub(hn::Set(df, kHalfPi), a), a);
  // The test reads x's sign bit, so x = -0 also counts as negative. For example, x = -1, y = 1
  // gives r = 1, a = pi/4, then pi - pi/4 = 3pi/4, kept positive by CopySign.
  const auto xNegative = hn::RebindMask(df, hn::Lt(hn::BitCast(di, x), hn::Zero(di)));  // sign bit
  a = hn::IfThenElse(xNegative, hn::Sub(hn::Set(df, kPiF), a), a);
  return hn::CopySign(a, y);
}

// Turns C2 and C3 into theta = atan2(C3, C2) / 2 and a steering-table index per pixel.
void AnglesVector(const float* c2, const float* c3, size_t width, float* angle, int32_t* k) {
  const DF df;
  const DI di;
  const size_t N = hn::Lanes(df);
  const auto half = hn::Set(df, 0.5f);
  // One table step is pi / 4096 radians. Since theta lies within [-pi/2, pi/2], theta * scale lies
  // within [-2048, 2048].
  const auto scale = hn::Set(df, static_cast<float>(4096.0 / std::numbers::pi));
  const auto table = hn::Set(di, 4096);
  size_t x = 0;
  for (; x + N <= width; x += N) {
    const auto theta = hn::Mul(Atan2Lanes(hn::LoadU(df, c3 + x), hn::LoadU(df, c2 + x)), half);
    // |theta| <= pi / 2, so the product stays far inside the int32 range; NaN lanes become 0.
    const auto number = hn::Eq(theta, theta);
    auto idx = hn::ConvertTo(di, hn::IfThenElseZero(number, hn::Mul(theta, scale)));
    idx = hn::IfThenElse(hn::Lt(idx, hn::Zero(di)), hn::Add(idx, table), idx);
    // Anything still outside [0, 4096) is sent to index 0, so EnergyVector never reads past the
    // table.
    idx = hn::IfThenElseZero(hn::AndNot(hn::Lt(idx, hn::Zero(di)), hn::Lt(idx, table)), idx);
    hn::StoreU(theta, df, angle + x);
    hn::StoreU(idx, di, k + x);
  }
  // The tail pixels are handled by AnglesScalar.
  if (x < width) AnglesScalar(c2 + x, c3 + x, width - x, angle + x, k + x);
}

#if HWY_TARGET != HWY_SCALAR
// The vector whose 128-bit block q holds the four floats from base + first[4 q + p] + off on.
template <class D>
HWY_INLINE hn::Vec<D> LoadBlocks(D d, const float* base, const int32_t* first, size_t p, size_t off) {
  // At 128 bits, one unaligned load fetches point p's four floats. Wider vectors recurse on
  // halves: the lower half takes point p and the upper half takes point MaxLanes(dh) + p, so block
  // q ends up with point 4q + p.
  if constexpr (hn::MaxLanes(d) <= 4) {
    return hn::LoadU(d, base + first[p] + off);
  } else {
    const hn::Half<D> dh;
    return hn::Combine(d, LoadBlocks(dh, base, first + hn::MaxLanes(dh), p, off), LoadBlocks(dh, base, first, p, off));
  }
}

// One row's four taps of every lane's point, each point's four floats side by side from
// base + first[lane] + off on: loaded a block per point and transposed within blocks, so
// col[k] holds tap k of every lane.
HWY_INLINE void TapsByBlocks(const float* base, const int32_t* first, size_t off, hn::Vec<DF> col[4]) {
  // r_p holds, in each block q, the four taps of point 4q + p. Two rounds of interleaving (32-bit,
  // then 64-bit) transpose each 4 x 4 block, so lane 4q + p of col[k] is tap k of point 4q + p.
  const DF df;
  const hn::Repartition<uint64_t, DF> d64;
  const auto r0 = LoadBlocks(df, base, first, 0, off), r1 = LoadBlocks(df, base, first, 1, off);
  const auto r2 = LoadBlocks(df, base, first, 2, off), r3 = LoadBlocks(df, base, first, 3, off);
  const auto t0 = hn::BitCast(d64, hn::InterleaveLower(df, r0, r1));
  const auto t1 = hn::BitCast(d64, hn::InterleaveLower(df, r2, r3));
  const auto t2 = hn::BitCast(d64, hn::InterleaveUpper(df, r0, r1));
  const auto t3 = hn::BitCast(d64, hn::InterleaveUpper(df, r2, r3));
  col[0] = hn::BitCast(df, hn::InterleaveLower(d64, t0, t1));
  col[1] = hn::BitCast(df, hn::InterleaveUpper(d64, t0, t1));
  col[2] = hn::BitCast(df, hn::InterleaveLower(d64, t2, t3));
  col[3] = hn::BitCast(df, hn::InterleaveUpper(d64, t2, t3));
}
#endif

// One point per lane; the weights, the clamped taps and the sums in CubicAt's order. Lanes
// outside the image read offset 0 and give 0.
void CubicPointsVector(const float* base, size_t stride, int32_t baseRow, int32_t w, int32_t h, const float* fx,
                       const float* fy, size_t count, float* out) {
  // Per point, the Lagrange weights for t in [0, 1) are wt[0] = (u^3 - u)/6, wt[1] = u(ut + 2)/2,
  // wt[2] = t(ut + 2)/2, wt[3] = (t^3 - t)/6 with u = 1 - t. For t = 0 these are 0, 1, 0, 0,
  // picking the centre tap; for t = 0.5 they are -0.0625, 0.5625, 0.5625, -0.0625.
  const DF df;
  const DI di;
  const size_t N = hn::Lanes(df);
  const auto zero = hn::Zero(df), one = hn::Set(df, 1.0f), two = hn::Set(df, 2.0f);
  const auto six = hn::Set(df, 6.0f), half = hn::Set(df, 0.5f);
  const auto maxX = hn::Set(df, static_cast<float>(w - 1)), maxY = hn::Set(df, static_cast<float>(h - 1));
  const auto lastCol = hn::Set(di, w - 1), lastRow = hn::Set(di, h - 1), zeroI = hn::Zero(di);
  // `base` points at image row baseRow of a buffer with `stride` floats per row. Every offset
  // below is taken relative to it, which lets a band of rows stand in for the whole image.
  const auto firstRow = hn::Set(di, baseRow), strideI = hn::Set(di, static_cast<int32_t>(stride));
  const auto weights = [&](const auto t, hn::Vec<DF> wt[4]) {
    const auto u = hn::Sub(one, t);
    wt[0] = hn::Div(hn::Sub(hn::Mul(hn::Mul(u, u), u), u), six);
    // Halving is exact: a product by 0.5 is the very float of the quotient by 2, and far cheaper.
    wt[1] = hn::Mul(hn::Mul(u, hn::Add(hn::Mul(u, t), two)), half);
    wt[2] = hn::Mul(hn::Mul(t, hn::Add(hn::Mul(u, t), two)), half);
    wt[3] = hn::Div(hn::Sub(hn::Mul(hn::Mul(t, t), t), t), six);
  };
  // Groups of N points go through two passes, a run of groups at a time: the first makes the
  // weights and tap offsets of the points (a long chain of dependent steps), the second reads
  // and sums their taps, so each pass's steps for different groups overlap.
  constexpr size_t kGroups = 8;
#if HWY_TARGET != HWY_SCALAR
  constexpr size_t kMaxN = HWY_MAX_BYTES / sizeof(float);
  HWY_ALIGN float weightsHeld[kGroups][8][kMaxN];
  HWY_ALIGN int32_t firstHeld[kGroups][kMaxN];
  size_t fastGroup[kGroups];
#endif
  size_t i = 0;
  while (i + N <= count) {
#if HWY_TARGET != HWY_SCALAR
    size_t fast = 0;
#endif
    // First pass over up to kGroups groups of N points. Groups that can use the block loads are
    // only recorded here; the rest are summed at once with gathers.
    for (size_t g = 0; g < kGroups && i + N <= count; ++g, i += N) {
      const auto x = hn::LoadU(df, fx + i), y = hn::LoadU(df, fy + i);
      // A comparison with NaN is false, so a NaN coordinate fails both the Ge and the Not(Gt)
      // tests and the lane counts as outside.
      const auto inside = hn::And(hn::And(hn::Ge(x, zero), hn::Ge(y, zero)),
                                  hn::And(hn::Not(hn::Gt(x, maxX)), hn::Not(hn::Gt(y, maxY))));
      // Outside lanes (NaN among them) are taken at 0, 0 and dropped at the end.
      const auto xs = hn::IfThenElseZero(inside, x), ys = hn::IfThenElseZero(inside, y);
      const auto ix = hn::ConvertTo(di, xs), iy = hn::ConvertTo(di, ys);
      hn::Vec<DF> wx[4], wy[4];
      weights(hn::Sub(xs, hn::ConvertTo(df, ix)), wx);
      weights(hn::Sub(ys, hn::ConvertTo(df, iy)), wy);
      // Outside lanes read the first value held, whatever rows their (0, 0) would need.
      const auto insideI = hn::RebindMask(di, inside);
      hn::Vec<DI> cols[4], rows[4];
      for (int32_t k = 0; k < 4; ++k) {
        // Tap columns ix-1 .. ix+2 are clamped to [0, w - 1], which replicates the border. Tap
        // rows are clamped to [0, h - 1] and turned into offsets (row - baseRow) * stride.
        cols[k] = hn::IfThenElseZero(insideI, hn::Min(hn::Max(hn::Add(ix, hn::Set(di, k - 1)), zeroI), lastCol));
        const auto row = hn::Min(hn::Max(hn::Add(iy, hn::Set(di, k - 1)), zeroI), lastRow);
        rows[k] = hn::IfThenElseZero(insideI, hn::Mul(hn::Sub(row, firstRow), strideI));
      }
#if HWY_TARGET != HWY_SCALAR
      // Points whose taps need no clamping (nearly all) take their four taps of a row with one
      // load each, far cheaper than four gathers: held for the second pass.
      const auto interior = hn::And(hn::And(hn::Gt(ix, zeroI), hn::Lt(ix, hn::Set(di, w - 2))),
                                    hn::And(hn::Gt(iy, zeroI), hn::Lt(iy, hn::Set(di, h - 2))));
      // The fast path is taken only when every lane of the group is both inside and interior. A
      // single border point sends the whole group through the gathers.
      if (hn::AllTrue(di, hn::And(insideI, interior))) {
        for (int32_t k = 0; k < 4; ++k) {
          hn::Store(wx[k], df, weightsHeld[fast][k]);
          hn::Store(wy[k], df, weightsHeld[fast][4 + k]);
        }
        // The held offset is that of the top-left tap (row iy-1, column ix-1). Rows below it are
        // reached by adding j * stride in the second pass.
        hn::Store(hn::Add(rows[0], cols[0]), di, firstHeld[fast]);
        // Remembers where the group's results belong. `continue` skips the gather sum while the
        // loop header still advances i by N.
        fastGroup[fast++] = i;
        continue;
      }
#endif
      // The gather path sums the rows j = 0..3: each row's four taps are weighted by wx, then by
      // wy[j]. Outside lanes read offset 0 and are zeroed at the store.
      auto sum = zero;
      for (int32_t j = 0; j < 4; ++j) {
        auto along = hn::Mul(wx[0], hn::GatherIndex(df, base, hn::Add(rows[j], cols[0])));
        along = hn::Add(along, hn::Mul(wx[1], hn::GatherIndex(df, base, hn::Add(rows[j], cols[1]))));
        along = hn::Add(along, hn::Mul(wx[2], hn::GatherIndex(df, base, hn::Add(rows[j], cols[2]))));
        along = hn::Add(along, hn::Mul(wx[3], hn::GatherIndex(df, base, hn::Add(rows[j], cols[3]))));
        sum = hn::Add(sum, hn::Mul(wy[j], along));
      }
      hn::StoreU(hn::IfThenElseZero(inside, sum), df, out + i);
    }
#if HWY_TARGET != HWY_SCALAR
    // Second pass: weightsHeld[g] holds wx[0..3] then wy[0..3], each kMaxN floats apart, hence the
    // loads at held + k * kMaxN.
    for (size_t g = 0; g < fast; ++g) {
      const float* const held = weightsHeld[g][0];
      auto sum = zero;
      for (int32_t j = 0; j < 4; ++j) {
        hn::Vec<DF> tap[4];
        TapsByBlocks(base, firstHeld[g], static_cast<size_t>(j) * stride, tap);
        auto along = hn::Mul(hn::Load(df, held), tap[0]);
        along = hn::Add(along, hn::Mul(hn::Load(df, held + kMaxN), tap[1]));
        along = hn::Add(along, hn::Mul(hn::Load(df, held + 2 * kMaxN), tap[2]));
        along = hn::Add(along, hn::Mul(hn::Load(df, held + 3 * kMaxN), tap[3]));
        sum = hn::Add(sum, hn::Mul(hn::Load(df, held + (4 + j) * kMaxN), along));
      }
      hn::StoreU(sum, df, out + fastGroup[g]);
    }
#endif
  }
  // Fewer than N points remain (or none), and these go through CubicPointsScalar.
  CubicPointsScalar(base, stride, baseRow, w, h, fx + i, fy + i, count - i, out + i);
}

// Compacts the columns in [xBegin, xEnd) whose energy passes the threshold into xs, with their
// angles into thetas. The return value is how many were kept.
size_t AboveThresholdVector(const float* energy, const float* angle, int32_t xBegin, int32_t xEnd, float threshold,
                            int32_t* xs, float* thetas) {
  const DF df;
  const DI di;
  const size_t N = hn::Lanes(df);
  const auto bar = hn::Set(df, threshold);
  // The columns of the lanes, stepped on in a register: Iota(di, x) made afresh each step was
  // built on the stack lane by lane and read back whole, a stall every step.
  auto columns = hn::Iota(di, xBegin);
  const auto stepN = hn::Set(di, static_cast<int32_t>(N));
  size_t count = 0;
  int32_t x = xBegin;
  for (; x + static_cast<int32_t>(N) <= xEnd; x += static_cast<int32_t>(N), columns = hn::Add(columns, stepN)) {
    // Written as not (threshold > energy), so energies equal to the threshold are kept, and so are
    // NaN energies.
    const auto keep = hn::Not(hn::Gt(bar, hn::LoadU(df, energy + x)));
    kx::HWY_NAMESPACE::CompressStoreU(columns, hn::RebindMask(di, keep), di, xs + count);
    count += kx::HWY_NAMESPACE::CompressStoreU(hn::LoadU(df, angle + x), keep, df, thetas + count);
  }
  return count + AboveThresholdScalar(energy, angle, x, xEnd, threshold, xs + count, thetas + count);
}

// Builds the two sample points one pixel either side of each candidate along the normal (c, -s): a
// = (x - c, y + s) and b = (x + c, y - s). For example, c = 1, s = 0 gives (x - 1, y) and (x + 1,
// y).
void SamplePointsVector(const int32_t* xs, const float* cs, const float* sn, float y, size_t count,
                        const SamplePointArrays& out) {
  const DF df;
  const DI di;
  const size_t N = hn::Lanes(df);
  const auto fy = hn::Set(df, y);
  size_t k = 0;
  for (; k + N <= count; k += N) {
    const auto x = hn::ConvertTo(df, hn::LoadU(di, xs + k));
    const auto c = hn::LoadU(df, cs + k), s = hn::LoadU(df, sn + k);
    hn::StoreU(hn::Sub(x, c), df, out.ax + k);
    hn::StoreU(hn::Add(fy, s), df, out.ay + k);
    hn::StoreU(hn::Add(x, c), df, out.bx + k);
    hn::StoreU(hn::Sub(fy, s), df, out.by + k);
  }
  SamplePointsScalar(xs + k, cs + k, sn + k, y, count - k, {out.ax + k, out.ay + k, out.bx + k, out.by + k});
}

// Keeps the candidates whose own energy e, read from the energy row at their column, is at least
// hi - (hi - lo) / 6, where hi and lo are the larger and smaller of the two neighbours. For
// example, ea = 10 and eb = 4 give a bar of 9, so e = 9.5 is kept as a near maximum.
size_t PeaksVector(const PeakCandidates& in, size_t count, const Peaks& out) {
  const DF df;
  const DI di;
  const size_t N = hn::Lanes(df);
  // Multiplying by this float, instead of dividing by 6, is part of the bitwise agreement with
  // PeaksScalar.
  const auto sixth = hn::Set(df, 0.16666666f);
  size_t n = 0, k = 0;
  for (; k + N <= count; k += N) {
    const auto x = hn::LoadU(di, in.xs + k);
    const auto e = LoadLanes(in.erow, in.xs + k);
    const auto a = hn::LoadU(df, in.ea + k), b = hn::LoadU(df, in.eb + k);
    // std::max(a, b) is a unless a < b, std::min(a, b) a unless b < a (NaN lanes keep a).
    const auto hi = hn::IfThenElse(hn::Lt(a, b), b, a), lo = hn::IfThenElse(hn::Lt(b, a), b, a);
    const auto keep = hn::Ge(e, hn::Sub(hi, hn::Mul(hn::Sub(hi, lo), sixth)));
    const auto keepI = hn::RebindMask(di, keep);
    // All six arrays are compacted with one mask, so their entries stay aligned by candidate. n
    // advances by the count of the last store.
    kx::HWY_NAMESPACE::CompressStoreU(x, keepI, di, out.x + n);
    kx::HWY_NAMESPACE::CompressStoreU(hn::LoadU(df, in.cs + k), keep, df, out.c + n);
    kx::HWY_NAMESPACE::CompressStoreU(hn::LoadU(df, in.sn + k), keep, df, out.s + n);
    kx::HWY_NAMESPACE::CompressStoreU(a, keep, df, out.ea + n);
    kx::HWY_NAMESPACE::CompressStoreU(b, keep, df, out.eb + n);
    n += kx::HWY_NAMESPACE::CompressStoreU(e, keep, df, out.e + n);
  }
  // The tail restarts the input at candidate k and the output at n kept entries.
  const PeakCandidates rest = {in.xs + k, in.cs + k, in.sn + k, in.ea + k, in.eb + k, in.erow};
  const Peaks at = {out.x + n, out.c + n, out.s + n, out.ea + n, out.eb + n, out.e + n};
  return n + PeaksScalar(rest, count - k, at);
}

// G and H of band 0 at each candidate's column, steered to that candidate's own angle. A null
// response row means that filter set was not computed, and its output stays 0.
void SteeredPairsVector(const ResponseRow& row, int32_t bands, const int32_t* x, const float* c, const float* s,
                        size_t count, float* g, float* h) {
  const DF df;
  const DI di;
  const size_t N = hn::Lanes(df);
  const bool even = row.r[0] != nullptr, odd = row.r[3] != nullptr;
  const auto minusTwo = hn::Set(df, -2.0f), minusThree = hn::Set(df, -3.0f), three = hn::Set(df, 3.0f);
  const auto stride = hn::Set(di, bands);
  HWY_ALIGN int32_t o[HWY_MAX_BYTES / sizeof(int32_t)];
  size_t j = 0;
  for (; j + N <= count; j += N) {
    const auto cj = hn::LoadU(df, c + j), sj = hn::LoadU(df, s + j);
    // Offsets are x * bands because the rows are interleaved; band 0 of pixel x starts there.
    hn::Store(hn::Mul(hn::LoadU(di, x + j), stride), di, o);
    auto gj = hn::Zero(df), hj = hn::Zero(df);
    if (even) {
      // The coefficients are formed left to right ((c c), ((-2 c) s), ...), the same way
      // EnergyVector forms them.
      gj = hn::Mul(hn::Mul(cj, cj), LoadLanes(row.r[0], o));
      gj = hn::Add(gj, hn::Mul(hn::Mul(hn::Mul(minusTwo, cj), sj), LoadLanes(row.r[1], o)));
      gj = hn::Add(gj, hn::Mul(hn::Mul(sj, sj), LoadLanes(row.r[2], o)));
    }
    if (odd) {
      hj = hn::Mul(hn::Mul(hn::Mul(cj, cj), cj), LoadLanes(row.r[3], o));
      hj = hn::Add(hj, hn::Mul(hn::Mul(hn::Mul(hn::Mul(minusThree, cj), cj), sj), LoadLanes(row.r[4], o)));
      hj = hn::Add(hj, hn::Mul(hn::Mul(hn::Mul(hn::Mul(three, cj), sj), sj), LoadLanes(row.r[5], o)));
      hj = hn::Add(hj, hn::Mul(hn::Mul(hn::Mul(hn::Neg(sj), sj), sj), LoadLanes(row.r[6], o)));
    }
    hn::StoreU(gj, df, g + j);
    hn::StoreU(hj, df, h + j);
  }
  SteeredPairsScalar(row, bands, x + j, c + j, s + j, count - j, g + j, h + j);
}

// Turns each kept peak into an edgel record: sub-pixel position, phase made non-negative, tangent,
// its length and unit direction, and the segment endpoints.
void PeakEdgelsVector(const Peaks& peaks, const float* phi, float y, size_t count, const PeakEdgels& out) {
  const DF df;
  const DI di;
  const size_t N = hn::Lanes(df);
  const auto zero = hn::Zero(df), one = hn::Set(df, 1.0f), two = hn::Set(df, 2.0f), half = hn::Set(df, 0.5f);
  const auto fy = hn::Set(df, y);
  const auto finiteBits = hn::Set(di, 0x7f800000);
  size_t j = 0;
  for (; j + N <= count; j += N) {
    const auto c = hn::LoadU(df, peaks.c + j), s = hn::LoadU(df, peaks.s + j);
    const auto ea = hn::LoadU(df, peaks.ea + j), eb = hn::LoadU(df, peaks.eb + j), e = hn::LoadU(df, peaks.e + j);
    // SubPixelOffset lane by lane.
    const auto d = hn::Sub(ea, eb), q = hn::Mul(two, hn::Sub(hn::Add(ea, eb), hn::Mul(two, e)));
    // When |d| >= |q|, t is not d / q. It becomes 0 when d = 0, -sign(d) when q < 0, and sign(d)
    // otherwise, where sign(d) is -1 for d <= 0.
    const auto sign = hn::IfThenElse(hn::Gt(d, zero), one, hn::Neg(one));
    auto t = hn::IfThenElse(hn::Lt(q, zero), hn::Neg(sign), sign);
    t = hn::IfThenZeroElse(hn::Eq(d, zero), t);
    t = hn::IfThenElse(hn::Lt(hn::Abs(d), hn::Abs(q)), hn::Div(d, q), t);
    const auto px = hn::Add(hn::ConvertTo(df, hn::LoadU(di, peaks.x + j)), hn::Mul(t, c));
    const auto py = hn::Sub(fy, hn::Mul(t, s));
    auto ph = hn::LoadU(df, phi + j);
    // A negative phase is negated and the tangent flips from (-s, -c) to (s, c). This keeps every
    // stored phase non-negative, with polarity carried by the tangent's sense.
    const auto turn = hn::Lt(ph, zero);
    ph = hn::IfThenElse(turn, hn::Neg(ph), ph);
    auto nx = hn::IfThenElse(turn, s, hn::Neg(s)), ny = hn::IfThenElse(turn, c, hn::Neg(c));
    hn::StoreU(px, df, out.x + j);
    hn::StoreU(py, df, out.y + j);
    hn::StoreU(nx, df, out.rawNx + j);
    hn::StoreU(ny, df, out.rawNy + j);
    hn::StoreU(ph, df, out.phi + j);
    // HypotF: the root in double of the sum of the squares in double, rounded to float.
#if HWY_TARGET == HWY_SCALAR
    auto length = hn::Set(df, static_cast<float>(std::sqrt(static_cast<double>(hn::GetLane(nx)) * hn::GetLane(nx) +
                                                           static_cast<double>(hn::GetLane(ny)) * hn::GetLane(ny))));
#else
    // Each half of the float vector is promoted to double lanes, squared, summed and rooted in
    // double, then demoted and recombined. This reproduces HypotF's rounding.
    const hn::Repartition<double, DF> dd;
    const hn::Half<DF> dh;
    const auto root = [&](hn::Vec<decltype(dh)> a, hn::Vec<decltype(dh)> b) {
      const auto a2 = hn::PromoteTo(dd, a), b2 = hn::PromoteTo(dd, b);
      return hn::DemoteTo(dh, hn::Sqrt(hn::Add(hn::Mul(a2, a2), hn::Mul(b2, b2))));
    };
    auto length = hn::Combine(df, root(hn::UpperHalf(dh, nx), hn::UpperHalf(dh, ny)),
                              root(hn::LowerHalf(dh, nx), hn::LowerHalf(dh, ny)));
#endif
    // Non-finite tangents (NaN energies upstream) take the library's hypot.
    const auto finite = hn::And(hn::Lt(hn::And(hn::BitCast(di, nx), hn::Set(di, 0x7fffffff)), finiteBits),
                                hn::Lt(hn::And(hn::BitCast(di, ny), hn::Set(di, 0x7fffffff)), finiteBits));
    // The double path is correct only for finite components. A group holding any infinite or NaN
    // component recomputes every lane's length with HypotF.
    if (!hn::AllTrue(di, finite)) {
      HWY_ALIGN float lx[hn::MaxLanes(df)], ly[hn::MaxLanes(df)], ll[hn::MaxLanes(df)];
      hn::Store(nx, df, lx);
      hn::Store(ny, df, ly);
      hn::Store(length, df, ll);
      for (size_t l = 0; l < N; ++l) ll[l] = HypotF(lx[l], ly[l]);
      length = hn::Load(df, ll);
    }
    // A zero or NaN length fails the test, and the tangent becomes (1, 0).
    const auto positive = hn::Gt(length, zero);
    nx = hn::IfThenElse(positive, hn::Div(nx, length), one);
    ny = hn::IfThenElseZero(positive, hn::Div(ny, length));
    // The endpoints lie half a length either side of (px, py) along the unit tangent, giving a
    // segment of that length centred on the edgel.
    const auto h = hn::Mul(length, half);  // the very float of length / 2
    hn::StoreU(nx, df, out.nx + j);
    hn::StoreU(ny, df, out.ny + j);
    hn::StoreU(length, df, out.length + j);
    hn::StoreU(hn::Sub(px, hn::Mul(h, nx)), df, out.x1 + j);
    hn::StoreU(hn::Sub(py, hn::Mul(h, ny)), df, out.y1 + j);
    hn::StoreU(hn::Add(px, hn::Mul(h, nx)), df, out.x2 + j);
    hn::StoreU(hn::Add(py, hn::Mul(h, ny)), df, out.y2 + j);
  }
  // The tail passes every array offset by j to PeakEdgelsScalar.
  if (j < count) {
    const Peaks rest = {peaks.x + j, peaks.c + j, peaks.s + j, peaks.ea + j, peaks.eb + j, peaks.e + j};
    const PeakEdgels at = {out.x + j,   out.y + j,      out.nx + j, out.ny + j, out.rawNx + j, out.rawNy + j,
                           out.phi + j, out.length + j, out.x1 + j, out.y1 + j, out.x2 + j,    out.y2 + j};
    PeakEdgelsScalar(rest, phi + j, y, count - j, at);
  }
}

// glibc's sincosf (from Arm's optimized routines) on [-1.6, 1.6]: x = angle in double; below
// 2^-12 sin = the angle, cos = 1; else n = round(x 2/pi) (at most one quarter turn either way,
// 0 below 0.75), r = x - n pi/2, and two polynomials in r^2 give sin r and cos r, swapped for
// odd n. Every product and sum as the library forms it, unfused (its fused variant gives the
// same floats on this range).
namespace sincosf_table {
// These constants are used only by SinCosVector below, which keeps them in double lanes.
constexpr double kHalfPiInverse = 10680707.430881744;  // 2/pi 2^24
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kC0 = 1.0, kC1 = -0.49999999725108224, kC2 = 0.041666623324344516;
constexpr double kC3 = -0.0013886763794376041, kC4 = 2.4390450703564542e-05;
constexpr double kS1 = -0.16666654943701084, kS2 = 0.0083321781461388536, kS3 = -0.00019517298981385725;
}  // namespace sincosf_table

// Each step takes M angles, M being the double lane count, so dh is a float vector of M lanes. The
// floats are kept in `angles` for any lane that must be redone by SinCosScalar.
void SinCosVector(const float* theta, size_t count, float* cs, float* sn) {
  namespace t = sincosf_table;
  const hn::ScalableTag<double> dd;
  const hn::Rebind<float, decltype(dd)> dh;
  const size_t M = hn::Lanes(dd);
  const auto one = hn::Set(dd, 1.0), minusOne = hn::Set(dd, -1.0);
  const auto tiny = hn::Set(dd, 0x1p-12), reduced = hn::Set(dd, 0.75), widest = hn::Set(dd, 1.6);
  HWY_ALIGN float angles[HWY_MAX_BYTES / sizeof(double)];
  uint8_t bits[8];
  size_t i = 0;
  for (; i + M <= count; i += M) {
    const auto y = hn::LoadU(dh, theta + i);
    hn::Store(y, dh, angles);
    const auto x = hn::PromoteTo(dd, y);
    const auto ax = hn::Abs(x);
    // n = ((int32) (x 2^24 2/pi) + 2^23) >> 24, in doubles: every step exact.
    const auto r = hn::Trunc(hn::Mul(x, hn::Set(dd, t::kHalfPiInverse)));
    auto n = hn::Floor(hn::Mul(hn::Add(r, hn::Set(dd, 8388608.0)), hn::Set(dd, 0x1p-24)));
    // Angles below 0.75 in magnitude are evaluated without reduction.
    n = hn::IfThenElseZero(hn::Not(hn::Lt(ax, reduced)), n);
    const auto xr = hn::Sub(x, hn::Mul(n, hn::Set(dd, t::kHalfPi)));
    const auto up = hn::Eq(n, one), down = hn::Eq(n, minusOne);  // odd n: sin and cos swap
    // For n = 1 the sine polynomial runs on -xr, so cs = sin(pi/2 - 1.2) = cos 1.2 and sn =
    // cos(xr) = sin 1.2 in the example.
    const auto xx = hn::Mul(xr, hn::IfThenElse(up, minusOne, one));
    const auto x2 = hn::Mul(xr, xr);
    // n = -1 takes the table with the cosine's coefficients negated.
    const auto c0 = hn::IfThenElse(down, hn::Set(dd, -t::kC0), hn::Set(dd, t::kC0));
    const auto c1 = hn::IfThenElse(down, hn::Set(dd, -t::kC1), hn::Set(dd, t::kC1));
    const auto c2 = hn::IfThenElse(down, hn::Set(dd, -t::kC2), hn::Set(dd, t::kC2));
    const auto c3 = hn::IfThenElse(down, hn::Set(dd, -t::kC3), hn::Set(dd, t::kC3));
    const auto c4 = hn::IfThenElse(down, hn::Set(dd, -t::kC4), hn::Set(dd, t::kC4));
    const auto x3 = hn::Mul(x2, xx), x4 = hn::Mul(x2, x2);
    const auto x5 = hn::Mul(x2, x3), x6 = hn::Mul(x2, x4);
    const auto sp = hn::Add(hn::Mul(x2, hn::Set(dd, t::kS3)), hn::Set(dd, t::kS2));
    const auto cp = hn::Add(hn::Mul(x2, c4), c3);
    const auto sb = hn::Add(hn::Mul(x3, hn::Set(dd, t::kS1)), xx);
    const auto cb = hn::Add(hn::Mul(x4, c2), hn::Add(hn::Mul(x2, c1), c0));
    const auto s = hn::Add(hn::Mul(sp, x5), sb);
    const auto c = hn::Add(hn::Mul(cp, x6), cb);
    // Chosen in double, then rounded once: the angle and 1 round to themselves.
    const auto odd = hn::Or(up, down), small = hn::Lt(ax, tiny);
    hn::StoreU(hn::DemoteTo(dh, hn::IfThenElse(small, one, hn::IfThenElse(odd, s, c))), dh, cs + i);
    hn::StoreU(hn::DemoteTo(dh, hn::IfThenElse(small, x, hn::IfThenElse(odd, c, s))), dh, sn + i);
    // Beyond the range, and NaN: the library.
    const auto ok = hn::Le(ax, widest);
    // Lanes whose |x| exceeds 1.6, or is NaN, fail `ok` and are recomputed one by one from the
    // stored float angles. StoreMaskBits puts lane j in bit j % 8 of byte j / 8.
    if (hn::AllTrue(dd, ok)) continue;
    hn::StoreMaskBits(dd, ok, bits);
    for (size_t j = 0; j < M; ++j) {
      if ((bits[j / 8] >> (j % 8)) & 1) continue;
      SinCosScalar(&angles[j], 1, &cs[i + j], &sn[i + j]);
    }
  }
  // The fewer than M remaining angles go to SinCosScalar.
  SinCosScalar(theta + i, count - i, cs + i, sn + i);
}

// glibc's atan2f (fdlibm's): the constants by their bits.
namespace atan2f_bits {
// The bit patterns are reinterpreted as floats with bit_cast, so every constant is exactly the
// intended float.
constexpr float F(uint32_t bits) { return std::bit_cast<float>(bits); }
// atan of the interval centres 0.5, 1, 1.5 and infinity, in a high and a low part.
constexpr float kHi[4] = {F(0x3eed6338), F(0x3f490fda), F(0x3f7b985e), F(0x3fc90fda)};
constexpr float kLo[4] = {F(0x31ac3769), F(0x33222168), F(0x33140fb4), F(0x33a22168)};
// The polynomial's even-power coefficients 0, 2, ..., 10 and its odd-power ones 9 (as is) and
// 7, 5, 3, 1 (negated: the library subtracts them).
constexpr float kT0 = F(0x3eaaaaab), kT2 = F(0x3e124925), kT4 = F(0x3dba2e6e), kT6 = F(0x3d886b35);
constexpr float kT8 = F(0x3d4bda59), kT10 = F(0x3c8569d7), kT9 = F(0xbd15a221);
constexpr float kNegT7 = F(0x3d6ef16b), kNegT5 = F(0x3d9d8795), kNegT3 = F(0x3de38e38), kNegT1 = F(0x3e4ccccd);
constexpr float kPi = F(0x40490fdb), kNegPiLo = F(0x33bbbd2e);
}  // namespace atan2f_bits

// phi = atan2(h, g) times kPhaseDegrees, one lane per value. Lanes outside the range the vector
// formula reproduces (zero, infinite or NaN inputs, g exactly 1, or widely differing exponents)
// are written and then overwritten with PhasesScalar.
void PhasesVector(const float* h, const float* g, size_t count, float* phi) {
  namespace c = atan2f_bits;
  const DF df;
  const DI di;
  const size_t N = hn::Lanes(df);
  const auto one = hn::Set(df, 1.0f), two = hn::Set(df, 2.0f), oneHalf = hn::Set(df, 1.5f);
  const auto minusOne = hn::Set(df, -1.0f);
  const auto magnitude = hn::Set(di, 0x7fffffff), infinity = hn::Set(di, 0x7f800000), zeroI = hn::Zero(di);
  const auto atInfinity = hn::Add(hn::Set(df, c::kLo[3]), hn::Set(df, c::kHi[3]));
  const auto degrees = hn::Set(df, kPhaseDegrees);
  uint8_t bits[8];
  size_t i = 0;
  for (; i + N <= count; i += N) {
    const auto y = hn::LoadU(df, h + i), x = hn::LoadU(df, g + i);
    const auto hy = hn::BitCast(di, y), hx = hn::BitCast(di, x);
    const auto iy = hn::And(hy, magnitude), ix = hn::And(hx, magnitude);
    const auto apart = hn::Sub(iy, ix);  // exponent difference k = apart >> 23
    // Finite and non-zero, x not 1 (the library calls atanf(y) then), |k| <= 60.
    auto ok =
        hn::And(hn::And(hn::Gt(ix, zeroI), hn::Lt(ix, infinity)), hn::And(hn::Gt(iy, zeroI), hn::Lt(iy, infinity)));
    ok = hn::AndNot(hn::Eq(hx, hn::Set(di, 0x3f800000)), ok);
    ok = hn::And(ok, hn::And(hn::Lt(apart, hn::Set(di, 0x1e800000)), hn::Gt(apart, hn::Set(di, -0x1e000001))));

    // atanf(|y / x|).
    const auto t = hn::Abs(hn::Div(y, x));
    const auto it = hn::BitCast(di, t);
    const auto small = hn::Lt(it, hn::Set(di, 0x3ee00000));  // below 7/16: no reduction
    const auto id0 = hn::Lt(it, hn::Set(di, 0x3f300000));    // [7/16, 11/16) once not small
    const auto id1 = hn::Lt(it, hn::Set(di, 0x3f980000));    // [11/16, 19/16)
    const auto id2 = hn::Lt(it, hn::Set(di, 0x401c0000));    // [19/16, 39/16); else id 3
    // The masks are nested (m0 within m1 within m2), so selecting in the order m2, m1, m0 leaves
    // each lane with its innermost interval. The resulting ratios are (2t - 1)/(t + 2), (t - 1)/(t
    // + 1), (t - 1.5)/(1 + 1.5t), and -1/t above the last bound.
    const auto m0 = hn::RebindMask(df, id0), m1 = hn::RebindMask(df, id1), m2 = hn::RebindMask(df, id2);
    auto num = hn::IfThenElse(m2, hn::Sub(t, oneHalf), minusOne);
    num = hn::IfThenElse(m1, hn::Sub(t, one), num);
    num = hn::IfThenElse(m0, hn::Sub(hn::Add(t, t), one), num);
    auto den = hn::IfThenElse(m2, hn::Add(hn::Mul(t, oneHalf), one), t);
    den = hn::IfThenElse(m1, hn::Add(t, one), den);
    den = hn::IfThenElse(m0, hn::Add(t, two), den);
    const auto ms = hn::RebindMask(df, small);
    const auto r = hn::IfThenElse(ms, t, hn::Div(num, den));
    // The polynomial is split into even and odd power parts in w = z^2, evaluated side by side,
    // with s1 scaled by z and s2 by w.
    const auto z = hn::Mul(r, r), w = hn::Mul(z, z);
    auto s1 = hn::Add(hn::Mul(hn::Set(df, c::kT10), w), hn::Set(df, c::kT8));
    s1 = hn::Add(hn::Mul(s1, w), hn::Set(df, c::kT6));
    s1 = hn::Add(hn::Mul(s1, w), hn::Set(df, c::kT4));
    s1 = hn::Add(hn::Mul(s1, w), hn::Set(df, c::kT2));
    s1 = hn::Mul(hn::Add(hn::Mul(s1, w), hn::Set(df, c::kT0)), z);
    auto s2 = hn::Sub(hn::Mul(hn::Set(df, c::kT9), w), hn::Set(df, c::kNegT7));
    s2 = hn::Sub(hn::Mul(s2, w), hn::Set(df, c::kNegT5));
    s2 = hn::Sub(hn::Mul(s2, w), hn::Set(df, c::kNegT3));
    s2 = hn::Mul(hn::Sub(hn::Mul(s2, w), hn::Set(df, c::kNegT1)), w);
    const auto q = hn::Mul(hn::Add(s1, s2), r);
    auto hi = hn::IfThenElse(m2, hn::Set(df, c::kHi[2]), hn::Set(df, c::kHi[3]));
    hi = hn::IfThenElse(m1, hn::Set(df, c::kHi[1]), hi);
    hi = hn::IfThenElse(m0, hn::Set(df, c::kHi[0]), hi);
    auto lo = hn::IfThenElse(m2, hn::Set(df, c::kLo[2]), hn::Set(df, c::kLo[3]));
    lo = hn::IfThenElse(m1, hn::Set(df, c::kLo[1]), lo);
    lo = hn::IfThenElse(m0, hn::Set(df, c::kLo[0]), lo);
    // Unreduced lanes give r - q. The others give hi - ((q - lo) - r). For example, t = 1 gives r
    // = 0, q = 0, so the result is kHi[1] + kLo[1].
    auto a = hn::IfThenElse(ms, hn::Sub(r, q), hn::Sub(hi, hn::Sub(hn::Sub(q, lo), r)));
    a = hn::IfThenElse(hn::RebindMask(df, hn::Lt(it, hn::Set(di, 0x31000000))), t, a);  // below 2^-29: t
    // Past the top bound the ratio is treated as infinite and takes kLo[3] + kHi[3].
    a = hn::IfThenElse(hn::RebindMask(df, hn::Gt(it, hn::Set(di, 0x4bffffff))), atInfinity, a);

    // The quadrant of (x, y).
    const auto xNegative = hn::RebindMask(df, hn::Lt(hx, zeroI));
    const auto yNegative = hn::RebindMask(df, hn::Lt(hy, zeroI));
    const auto shifted = hn::Add(a, hn::Set(df, c::kNegPiLo));
    const auto pi = hn::Set(df, c::kPi);
    const auto left = hn::IfThenElse(yNegative, hn::Sub(shifted, pi), hn::Sub(pi, shifted));
    const auto right = hn::IfThenElse(yNegative, hn::Neg(a), a);
    hn::StoreU(hn::Mul(hn::IfThenElse(xNegative, left, right), degrees), df, phi + i);
    if (hn::AllTrue(di, ok)) continue;
    hn::StoreMaskBits(di, ok, bits);
    for (size_t j = 0; j < N; ++j) {
      if ((bits[j / 8] >> (j % 8)) & 1) continue;
      PhasesScalar(h + i + j, g + i + j, 1, phi + i + j);
    }
  }
  PhasesScalar(h + i, g + i, count - i, phi + i);
}

}  // namespace HWY_NAMESPACE
}  // namespace steerable
}  // namespace kx
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace kx::steerable {

// HWY_EXPORT builds, for each function, a table of the per-target versions compiled above.
// HWY_DYNAMIC_DISPATCH in the wrappers below picks the best one the running processor supports.
HWY_EXPORT(ComponentsVector);
HWY_EXPORT(EnergyVector);
HWY_EXPORT(AnglesVector);
HWY_EXPORT(CubicPointsVector);
HWY_EXPORT(AboveThresholdVector);
HWY_EXPORT(PhasesVector);
HWY_EXPORT(SinCosVector);
HWY_EXPORT(PeaksVector);
HWY_EXPORT(SamplePointsVector);
HWY_EXPORT(SteeredPairsVector);
HWY_EXPORT(PeakEdgelsVector);

// Each wrapper has the signature of its per-target function and only forwards the call, so callers
// see one plain function.
size_t PeaksVector(const PeakCandidates& in, size_t count, const Peaks& out) {
  return HWY_DYNAMIC_DISPATCH(PeaksVector)(in, count, out);
}

void SamplePointsVector(const int32_t* xs, const float* cs, const float* sn, float y, size_t count,
                        const SamplePointArrays& out) {
  HWY_DYNAMIC_DISPATCH(SamplePointsVector)(xs, cs, sn, y, count, out);
}

void SteeredPairsVector(const ResponseRow& row, int32_t bands, const int32_t* x, const float* c, const float* s,
                        size_t count, float* g, float* h) {
  HWY_DYNAMIC_DISPATCH(SteeredPairsVector)(row, bands, x, c, s, count, g, h);
}

void PeakEdgelsVector(const Peaks& peaks, const float* phi, float y, size_t count, const PeakEdgels& out) {
  HWY_DYNAMIC_DISPATCH(PeakEdgelsVector)(peaks, phi, y, count, out);
}

void SinCosVector(const float* theta, size_t count, float* cs, float* sn) {
  HWY_DYNAMIC_DISPATCH(SinCosVector)(theta, count, cs, sn);
}

// The same forwarding for the phase pass.
void PhasesVector(const float* h, const float* g, size_t count, float* phi) {
  HWY_DYNAMIC_DISPATCH(PhasesVector)(h, g, count, phi);
}

size_t AboveThresholdVector(const float* energy, const float* angle, int32_t xBegin, int32_t xEnd, float threshold,
                            int32_t* xs, float* thetas) {
  return HWY_DYNAMIC_DISPATCH(AboveThresholdVector)(energy, angle, xBegin, xEnd, threshold, xs, thetas);
}

void CubicPointsVector(const float* base, size_t stride, int32_t baseRow, int32_t w, int32_t h, const float* fx,
                       const float* fy, size_t count, float* out) {
  HWY_DYNAMIC_DISPATCH(CubicPointsVector)(base, stride, baseRow, w, h, fx, fy, count, out);
}

void AnglesVector(const float* c2, const float* c3, size_t width, float* angle, int32_t* k) {
  HWY_DYNAMIC_DISPATCH(AnglesVector)(c2, c3, width, angle, k);
}

// The same forwarding for the orientation components.
void ComponentsVector(const ResponseRow& row, int32_t bands, float invBands, size_t width, float* c2, float* c3) {
  HWY_DYNAMIC_DISPATCH(ComponentsVector)(row, bands, invBands, width, c2, c3);
}

void EnergyVector(const ResponseRow& row, int32_t bands, const SteeringTable& table, const int32_t* k, size_t width,
                  float* energy) {
  HWY_DYNAMIC_DISPATCH(EnergyVector)(row, bands, table, k, width, energy);
}

}  // namespace kx::steerable
#endif  // HWY_ONCE
