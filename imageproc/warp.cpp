/*
 * Implements the general warp. A projective address generator turns each destination pixel into a
 * source position. SampleBlocks splits the destination into blocks for workers; for each block it
 * fetches only the source region its positions touch (filled by the border rule) and runs a
 * per-row sampler into the destination. WarpImage first tries the scale-and-translate shortcut;
 * otherwise GeneralWarp validates arguments and builds the generator. Bicubic and B-spline weights
 * come from 257-entry tables built once on first use, and the prefiltered B-spline mode converts a
 * copy of the source to coefficients before sampling.
 */
#include "imageproc/warp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "core/convert.h"
#include "imageproc/block.h"
#include "imageproc/warp_internal.h"
#include "imageproc/warp_rows.h"

namespace kx {

namespace {

// Marks positions without a source pixel. The float sampler's range test fails on it, so such
// pixels come out as zero.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Side of the square destination blocks that GeneralWarp hands to SampleBlocks.
constexpr int32_t kWarpBlock = 128;

// 257 entries of four weights at t = k / 256.
struct CubicTable {
  float w[257][4];
};

// Keys cubic convolution with a = -0.5, sampled at t = k/256. For a position i + t, w[k] weights
// pixels i-1, i, i+1 and i+2. At k = 0 the weights are (0, 1, 0, 0), which returns pixel i
// exactly.
const CubicTable& BicubicTable() {
  static const CubicTable table = [] {
    CubicTable t{};
    const double a = -0.5;
    for (int k = 0; k <= 256; ++k) {
      const double x = k / 256.0;
      const double x1 = x + 1, y = 1 - x, y1 = 2 - x;
      t.w[k][0] = static_cast<float>(a * x1 * x1 * x1 - 5 * a * x1 * x1 + 8 * a * x1 - 4 * a);
      t.w[k][1] = static_cast<float>((a + 2) * x * x * x - (a + 3) * x * x + 1);
      t.w[k][2] = static_cast<float>((a + 2) * y * y * y - (a + 3) * y * y + 1);
      t.w[k][3] = static_cast<float>(a * y1 * y1 * y1 - 5 * a * y1 * y1 + 8 * a * y1 - 4 * a);
    }
    // Sets the last entry, a position on pixel i+1, to exactly (0, 0, 1, 0), whatever rounding the
    // formulas left.
    t.w[256][0] = 0;
    t.w[256][1] = 0;
    t.w[256][2] = 1;
    t.w[256][3] = 0;
    return t;
  }();
  return table;
}

// Uniform cubic B-spline basis at t = k/256. Each row sums to 1, and at t = 0 it is (1/6, 4/6,
// 1/6, 0), so it smooths the samples unless the source holds coefficients.
const CubicTable& BSplineTable() {
  static const CubicTable table = [] {
    CubicTable t{};
    for (int k = 0; k <= 256; ++k) {
      const double x = k / 256.0, y = 1 - x;
      t.w[k][0] = static_cast<float>(y * y * y / 6);
      t.w[k][1] = static_cast<float>((3 * x * x * x - 6 * x * x + 4) / 6);
      t.w[k][2] = static_cast<float>((-3 * x * x * x + 3 * x * x + 3 * x + 1) / 6);
      t.w[k][3] = static_cast<float>(x * x * x / 6);
    }
    return t;
  }();
  return table;
}

// Float samplers over B bands (the bilinear one mirrors warp_rows' formula).
void SampleFloatRow(int32_t mode, const CImg& in, uint32_t B, const float* u, const float* v, int32_t n, float* out,
                    const WarpRows& rows) {
  // Writes B interleaved values per position, with u and v relative to in's origin. A position
  // gets a value only when every pixel its mode reads lies inside in; otherwise all its bands are
  // zero.
  const int32_t w = in.Width(), h = in.Height();
  const size_t stride = static_cast<size_t>(in.Stride()) / sizeof(float);
  const float* base = reinterpret_cast<const float*>(in.Data());
  // The one-band bilinear case goes to the row kernel.
  if (mode == InterpBilinear && B == 1) {
    rows.bilinearF32(base, stride, w, h, u, v, static_cast<size_t>(n), out);
    return;
  }
  const CubicTable* table = mode == InterpBicubic ? &BicubicTable() : mode == InterpBSpline ? &BSplineTable() : nullptr;
  for (int32_t k = 0; k < n; ++k) {
    float* o = out + static_cast<size_t>(k) * B;
    const float uk = u[k], vk = v[k];
    // Coarse range test, which also fails for NaN. Each mode then checks its own neighbours
    // against w and h.
    bool ok = uk >= 0.0f && vk >= 0.0f && uk < static_cast<float>(w) + 1.0f && vk < static_cast<float>(h) + 1.0f;
    if (ok && mode == InterpNearest) {
      // Positions are non-negative here, so truncating u + 0.5 rounds to nearest with ties up: u =
      // 2.5 picks column 3.
      const int32_t i = static_cast<int32_t>(uk + 0.5f), j = static_cast<int32_t>(vk + 0.5f);
      if (i < w && j < h) {
        const float* p = base + static_cast<size_t>(j) * stride + static_cast<size_t>(i) * B;
        for (uint32_t b = 0; b < B; ++b) o[b] = p[b];
        continue;
      }
    } else if (ok && mode == InterpBilinear) {
      const int32_t i = static_cast<int32_t>(uk), j = static_cast<int32_t>(vk);
      // Needs columns i and i+1 and rows j and j+1; with w = 5, i can be at most 3.
      if (i + 1 < w && j + 1 < h) {
        const float fx = uk - static_cast<float>(i), fy = vk - static_cast<float>(j);
        const float gx = 1.0f - fx, gy = 1.0f - fy;
        const float* p = base + static_cast<size_t>(j) * stride + static_cast<size_t>(i) * B;
        const float* q = p + stride;
        for (uint32_t b = 0; b < B; ++b) {
          o[b] = ((gx * gy * p[b] + fx * gy * p[b + B]) + gx * fy * q[b]) + fx * fy * q[b + B];
        }
        continue;
      }
    } else if (ok && table != nullptr) {
      const int32_t i = static_cast<int32_t>(uk), j = static_cast<int32_t>(vk);
      // The 4 x 4 neighbourhood spans i-1..i+2 and j-1..j+2, all of which must lie inside in.
      if (i >= 1 && j >= 1 && i + 2 < w && j + 2 < h) {
        // The fraction, rounded to the nearest 1/256, picks a table row. A fraction of 0.999 gives
        // row 256, the weights for landing on the next pixel.
        const float* wx = table->w[static_cast<int32_t>((uk - static_cast<float>(i)) * 256.0f + 0.5f)];
        const float* wy = table->w[static_cast<int32_t>((vk - static_cast<float>(j)) * 256.0f + 0.5f)];
        for (uint32_t b = 0; b < B; ++b) {
          float acc = 0.0f;
          for (int32_t r = 0; r < 4; ++r) {
            const float* p = base + static_cast<size_t>(j - 1 + r) * stride + static_cast<size_t>(i - 1) * B + b;
            const float row = ((wx[0] * p[0] + wx[1] * p[B]) + wx[2] * p[2 * B]) + wx[3] * p[3 * B];
            // Combines the rows vertically in the same first-product-then-add order as the
            // horizontal pass.
            acc = r == 0 ? wy[0] * row : acc + wy[r] * row;
          }
          o[b] = acc;
        }
        continue;
      }
    }
    // Out-of-range positions, NaN positions and modes without a sampler all end here.
    for (uint32_t b = 0; b < B; ++b) o[b] = 0.0f;
  }
}

// True for every mode except ExtendWrap; Tame clamps these modes instead of wrapping.
bool IsReplicateOrConstant(uint32_t mode) { return mode != ExtendWrap; }

// Keeps far-away coordinates near the source: beyond `margin` pixels outside it, every rule but
// wrap supplies the same pixels along that axis, so a clamped coordinate samples the same
// values; wrap coordinates are brought into the first period.
void Tame(float* c, size_t n, int32_t size, uint32_t mode) {
  const float margin = 3.0f;
  // With size 10, lo = -3 and hi = 12, so x = 50 becomes 12.
  const float lo = -margin, hi = static_cast<float>(size) - 1.0f + margin;
  for (size_t k = 0; k < n; ++k) {
    const float x = c[k];
    if (x >= lo && x <= hi) continue;
    // NaN is left alone; SampleBlocks then spreads it to both coordinates.
    if (std::isnan(x)) continue;
    // An axis with no pixels cannot be wrapped, so it is clamped too.
    if (IsReplicateOrConstant(mode) || size < 1) {
      c[k] = x < lo ? lo : hi;
    } else {
      // Floor-based modulo in double lands in [0, size). With size 10, x = -13.5 gives -13.5 + 20
      // = 6.5; an infinite x becomes NaN.
      const double m = static_cast<double>(x) - size * std::floor(static_cast<double>(x) / size);
      c[k] = std::isfinite(m) ? static_cast<float>(m) : kNaN;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- block sampling

namespace warp_detail {

HRESULT SampleBlocks(CImg& dst, const ImgRect& rect, const CImg& src, int32_t mode, const BorderExtend& ext,
                     int32_t blockSize, const BlockCoords& coords) {
  // dst's origin is rect's top-left, and coords gives source positions for a block's pixels in
  // row-major order.
  const ImgType srcType = src.Type() & kTypeMask, dstType = dst.Type() & kTypeMask;
  const uint32_t srcBands = TypeBands(srcType), dstBands = TypeBands(dstType);
  // Integer bilinear path: 8-bit input and output with the same band count, or 3 bands widened to
  // 4. In the widened case the source is read already as RGBA.
  const bool use8 = mode == InterpBilinear && TypeElem(srcType) == ElemU8 && TypeElem(dstType) == ElemU8 &&
                    dstBands <= 4 && (dstBands == srcBands || (srcBands == 3 && dstBands == 4));
  ImgType readType;
  if (use8) {
    readType = dstBands == srcBands ? srcType : MakeImgType(ElemU8, dstBands, PixRGBA);
  } else {
    // Every other path samples float data, converting the source on read when needed, and converts
    // each row to dstType afterwards.
    readType = TypeElem(srcType) == ElemF32 ? srcType : MakeImgType(ElemF32, srcBands, TypeFormat(srcType));
  }
  const ImgType floatRowType = MakeImgType(ElemF32, srcBands);
  // Float output with matching bands lets the sampler write straight into the destination row.
  const bool directFloat = !use8 && TypeElem(dstType) == ElemF32 && dstBands == srcBands;
  // Region widening: bilinear and nearest read up to one pixel right of and below the sample,
  // the cubic modes one pixel before and two after. One pixel more on the right and bottom:
  // a position just below a whole number may round up to it, on the 8-bit path's 1/256 grid or
  // when it is made relative to the region in single precision, and its neighbours must still
  // be true pixels. Rounding is monotonic and whole numbers are exact, so it never goes further,
  // nor below the region's left or top edge.
  const int32_t before = (mode == InterpBicubic || mode == InterpBSpline) ? 1 : 0;
  const int32_t after = before + 2;
  const WarpRows& rows = SelectWarpRows();

  const uint32_t dstPs = dst.PixelSize();
  // What one thread samples with; kept from block to block.
  struct Scratch {
    CBlockSource blockSrc;
    std::vector<float> u, v, frow;
  };
  const auto sampleBlock = [&](const ImgRect& block, Scratch& s) -> HRESULT {
    std::vector<float>& u = s.u;
    std::vector<float>& v = s.v;
    const int32_t bw = block.Width(), bh = block.Height();
    const size_t count = static_cast<size_t>(bw) * bh;
    u.resize(count);
    v.resize(count);
    coords(block, u.data(), v.data());
    // Bounding box of the positions; NaN fails both comparisons and is left out.
    float minU = INFINITY, maxU = -INFINITY, minV = INFINITY, maxV = -INFINITY;
    auto bound = [&] {
      minU = minV = INFINITY;
      maxU = maxV = -INFINITY;
      for (size_t k = 0; k < count; ++k) {
        const float a = u[k], b = v[k];
        minU = a < minU ? a : minU;
        maxU = a > maxU ? a : maxU;
        minV = b < minV ? b : minV;
        maxV = b > maxV ? b : maxV;
      }
    };
    bound();
    // Same margin as Tame. Only blocks whose box reaches beyond it pay for taming and a second
    // bounding pass.
    const float margin = 3.0f;
    if (minU < -margin || minV < -margin || maxU > static_cast<float>(src.Width()) - 1.0f + margin ||
        maxV > static_cast<float>(src.Height()) - 1.0f + margin) {
      Tame(u.data(), count, src.Width(), ext.modeX);
      Tame(v.data(), count, src.Height(), ext.modeY);
      for (size_t k = 0; k < count; ++k) {
        // A position missing either coordinate has no source position, so both become NaN and drop
        // out of the box.
        if (std::isnan(u[k]) || std::isnan(v[k])) u[k] = v[k] = kNaN;
      }
      bound();
    }
    const size_t dstX = static_cast<size_t>(block.left - rect.left) * dstPs;
    if (!(minU <= maxU)) {  // no pixel of the block has a source position
      for (int32_t y = 0; y < bh; ++y) {
        std::memset(dst.RowPtr(block.top - rect.top + y) + dstX, 0, static_cast<size_t>(bw) * dstPs);
      }
      return S_OK;
    }
    // Bilinear example: u in [10.2, 20.7] gives columns 10 up to 23 exclusive, so 20.7 reads 20
    // and 21 plus spare column 22. Bicubic gives 9 up to 24.
    const ImgRect need{static_cast<int32_t>(std::floor(minU)) - before, static_cast<int32_t>(std::floor(minV)) - before,
                       static_cast<int32_t>(std::floor(maxU)) + 1 + after,
                       static_cast<int32_t>(std::floor(maxV)) + 1 + after};
    // Fetched in readType, with the border rule supplying anything outside src.
    KX_RETURN_IF_FAILED(s.blockSrc.Get(src, need, readType, ext));
    const CImg& in = s.blockSrc.Image();
    const float ox = static_cast<float>(need.left), oy = static_cast<float>(need.top);
    // Makes positions relative to the fetched region, whose top-left is (0, 0) in in.
    for (size_t k = 0; k < count; ++k) {
      u[k] -= ox;
      v[k] -= oy;
    }
    s.frow.resize(static_cast<size_t>(bw) * srcBands);
    for (int32_t y = 0; y < bh; ++y) {
      uint8_t* drow = dst.RowPtr(block.top - rect.top + y) + dstX;
      const float* ur = u.data() + static_cast<size_t>(y) * bw;
      const float* vr = v.data() + static_cast<size_t>(y) * bw;
      if (use8) {
        rows.bilinearU8(in.Data(), static_cast<size_t>(in.Stride()), in.Width(), in.Height(), dstBands, ur, vr,
                        static_cast<size_t>(bw), drow);
        continue;
      }
      float* out = directFloat ? reinterpret_cast<float*>(drow) : s.frow.data();
      SampleFloatRow(mode, in, srcBands, ur, vr, bw, out, rows);
      if (!directFloat) {
        // Converts bw pixels of srcBands floats each from the staging row into dstType.
        KX_RETURN_IF_FAILED(ConvertSpan(drow, dstType, out, floatRowType, static_cast<size_t>(bw) * srcBands, false));
      }
    }
    return S_OK;
  };
  // A non-positive block size is rejected before any worker starts.
  if (blockSize <= 0) return E_INVALIDARG;
  // Rows of blocks go to any worker: each block writes its own pixels, the same whoever samples
  // it.
  return ForEachBandOnWorkers<Scratch>(rect, blockSize, [&](const ImgRect& band, Scratch& s) {
    return ForEachBlock(band, blockSize, blockSize, [&](const ImgRect& block) { return sampleBlock(block, s); });
  });
}

}  // namespace warp_detail

// ---------------------------------------------------------------- address generation

namespace {

// Corners of a rectangle as pixel centres.
void Corners(const ImgRect& r, float xy[8]) {
  const float l = static_cast<float>(r.left), t = static_cast<float>(r.top);
  // right and bottom are exclusive, so the last pixel centres are at right - 1 and bottom - 1.
  const float rr = static_cast<float>(r.right - 1), b = static_cast<float>(r.bottom - 1);
  const float c[8] = {l, t, rr, t, l, b, rr, b};
  std::memcpy(xy, c, sizeof(c));
}

// |P - A|^2 <= 1e-8 |A|^2 at the four corners, between the projective image P of (x, y) and
// the image A under M with its last row taken as (0, 0, 1) (and, when `scaleOnly`, without the
// off-diagonal terms).
bool CloseToAffine(const double m[9], const ImgRect& r, bool scaleOnly) {
  float xy[8];
  Corners(r, xy);
  for (int c = 0; c < 4; ++c) {
    const double x = xy[2 * c], y = xy[2 * c + 1];
    const double w = m[6] * x + m[7] * y + m[8];
    // w = 0 sends the corner to infinity, which no affine image matches.
    if (w == 0.0) return false;
    const double px = (m[0] * x + m[1] * y + m[2]) / w, py = (m[3] * x + m[4] * y + m[5]) / w;
    const double ax = scaleOnly ? m[0] * x + m[2] : m[0] * x + m[1] * y + m[2];
    const double ay = scaleOnly ? m[4] * y + m[5] : m[3] * x + m[4] * y + m[5];
    const double d = (px - ax) * (px - ax) + (py - ay) * (py - ay);
    // Written negated so that NaN distances fail the test.
    if (!(d <= 1e-8 * (ax * ax + ay * ay))) return false;
  }
  return true;
}

// Divides every entry by M[8] so that the last entry becomes 1. A zero M[8] reports failure,
// leaving the choice to the caller.
bool Normalised(const float M[9], double m[9]) {
  const double s = M[8];
  if (s == 0.0) return false;
  for (int i = 0; i < 9; ++i) m[i] = M[i] / s;
  return true;
}

bool Invert3(const double a[9], double out[9]) {
  // Cofactors of the first row; det is their expansion, and the inverse is the adjugate divided by
  // det.
  const double c0 = a[4] * a[8] - a[5] * a[7], c1 = a[5] * a[6] - a[3] * a[8], c2 = a[3] * a[7] - a[4] * a[6];
  const double det = a[0] * c0 + a[1] * c1 + a[2] * c2;
  // A zero or non-finite determinant, including NaN entries, reports no inverse and leaves out
  // unwritten.
  if (det == 0.0 || !std::isfinite(det)) return false;
  const double r = 1.0 / det;
  out[0] = c0 * r;
  out[1] = (a[2] * a[7] - a[1] * a[8]) * r;
  out[2] = (a[1] * a[5] - a[2] * a[4]) * r;
  out[3] = c1 * r;
  out[4] = (a[0] * a[8] - a[2] * a[6]) * r;
  out[5] = (a[2] * a[3] - a[0] * a[5]) * r;
  out[6] = c2 * r;
  out[7] = (a[1] * a[6] - a[0] * a[7]) * r;
  out[8] = (a[0] * a[4] - a[1] * a[3]) * r;
  return true;
}

// Bounding rectangle of the valid points through a 3 x 3 matrix, over every pixel of r.
bool BoundPoints(const CWarpAddressGenerator& g, const ImgRect& r, ImgRect* out) {
  if (r.IsEmpty()) return false;
  // Generates one row of positions at a time, so the buffers are one row wide.
  std::vector<float> u(static_cast<size_t>(r.Width())), v(u.size());
  float minU = INFINITY, maxU = -INFINITY, minV = INFINITY, maxV = -INFINITY;
  for (int32_t y = r.top; y < r.bottom; ++y) {
    g.FillRow(r.left, y, r.Width(), u.data(), v.data());
    for (size_t k = 0; k < u.size(); ++k) {
      // Skips NaN and infinities, which come from points without a source position.
      if (!std::isfinite(u[k]) || !std::isfinite(v[k])) continue;
      minU = std::min(minU, u[k]);
      maxU = std::max(maxU, u[k]);
      minV = std::min(minV, v[k]);
      maxV = std::max(maxV, v[k]);
    }
  }
  // Every point invalid leaves minU at +infinity. Otherwise, u in [2.3, 7.8] gives left 2 and
  // exclusive right 8.
  if (!(minU <= maxU)) return false;
  *out = {static_cast<int32_t>(std::floor(minU)), static_cast<int32_t>(std::floor(minV)),
          static_cast<int32_t>(std::floor(maxU)) + 1, static_cast<int32_t>(std::floor(maxV)) + 1};
  return true;
}

// The inverse mapping, as a generator of its own for MapToDestination.
class CInverseView : public CWarpAddressGenerator {
 public:
  // Copies the nine inverse entries, so the view does not depend on the caller's array afterwards.
  explicit CInverseView(const float* inv) { std::memcpy(m_, inv, sizeof(m_)); }
  CWarpAddressGenerator* Clone() const override { return new (std::nothrow) CInverseView(m_); }
  bool MapToSource(const ImgRect& r, ImgRect* out) const override { return BoundPoints(*this, r, out); }
  bool MapToDestination(const ImgRect&, ImgRect*) const override { return false; }
  void FillRow(int32_t x0, int32_t y, int32_t n, float* u, float* v) const override {
    for (int32_t i = 0; i < n; ++i) {
      const float x = static_cast<float>(x0 + i), yf = static_cast<float>(y);
      const float w = m_[6] * x + m_[7] * yf + m_[8];
      // Same positive-w rule as the forward generator.
      if (!(w > 0.0f)) {
        u[i] = v[i] = kNaN;
        continue;
      }
      u[i] = (m_[0] * x + m_[1] * yf + m_[2]) / w;
      v[i] = (m_[3] * x + m_[4] * yf + m_[5]) / w;
    }
  }
  void TransformPoints(float*, int32_t) const override {}

 private:
  float m_[9];
};

}  // namespace

// Normalises M, decides once whether FillRow's additive path is close enough over dstRect, then
// stores the float matrix and its inverse for MapToDestination.
CProjectiveAddressGenerator::CProjectiveAddressGenerator(const float M[9], const ImgRect& srcRect,
                                                         const ImgRect& dstRect)
    : src_(srcRect), dst_(dstRect) {
  double m[9];
  if (!Normalised(M, m)) {
    // When M[8] is 0 the raw matrix is kept, and affine_ stays false because m[8] is still 0.
    for (int i = 0; i < 9; ++i) m[i] = M[i];
  }
  affine_ = !dstRect.IsEmpty() && m[8] != 0.0 && CloseToAffine(m, dstRect, false);
  if (affine_) {
    // Dropping the perspective row lets FillRow step by addition and makes the stored inverse
    // affine too.
    m[6] = m[7] = 0.0;
    m[8] = 1.0;
  }
  for (int i = 0; i < 9; ++i) m_[i] = static_cast<float>(m[i]);
  double inv[9];
  invertible_ = Invert3(m, inv);
  // Zeros when singular; MapToDestination checks invertible_ before reading them.
  for (int i = 0; i < 9; ++i) inv_[i] = invertible_ ? static_cast<float>(inv[i]) : 0.0f;
}

CWarpAddressGenerator* CProjectiveAddressGenerator::Clone() const {
  // Copies all state, including the precomputed inverse; returns null if allocation fails.
  return new (std::nothrow) CProjectiveAddressGenerator(*this);
}

void CProjectiveAddressGenerator::FillRow(int32_t x0, int32_t y, int32_t n, float* u, float* v) const {
  const float x = static_cast<float>(x0), yf = static_cast<float>(y);
  // Affine rows step by m_[0] and m_[3] per pixel, so float rounding accumulates along the row
  // instead of being computed per pixel as below.
  if (affine_) {
    float uu = m_[0] * x + m_[1] * yf + m_[2];
    float vv = m_[3] * x + m_[4] * yf + m_[5];
    for (int32_t i = 0; i < n; ++i) {
      u[i] = uu;
      v[i] = vv;
      uu += m_[0];
      vv += m_[3];
    }
    return;
  }
  for (int32_t i = 0; i < n; ++i) {
    const float xi = static_cast<float>(x0 + i);
    const float w = m_[6] * xi + m_[7] * yf + m_[8];
    // Zero, negative or NaN w means no source position, so both outputs become NaN.
    if (!(w > 0.0f)) {
      u[i] = v[i] = kNaN;
      continue;
    }
    u[i] = (m_[0] * xi + m_[1] * yf + m_[2]) / w;
    v[i] = (m_[3] * xi + m_[4] * yf + m_[5]) / w;
  }
}

bool CProjectiveAddressGenerator::MapToSource(const ImgRect& dstRect, ImgRect* srcRect) const {
  return BoundPoints(*this, dstRect, srcRect);
}

bool CProjectiveAddressGenerator::MapToDestination(const ImgRect& srcRect, ImgRect* dstRect) const {
  if (!invertible_) return false;
  // Bounds the source rectangle's pixel centres pushed through the inverse.
  return CInverseView(inv_).MapToSource(srcRect, dstRect);
}

void CProjectiveAddressGenerator::TransformPoints(float* xy, int32_t n) const {
  for (int32_t k = 0; k < n; ++k) {
    const float x = xy[2 * k], y = xy[2 * k + 1];
    const float w = m_[6] * x + m_[7] * y + m_[8];
    if (!(w > 0.0f)) {
      xy[2 * k] = xy[2 * k + 1] = kNaN;
      continue;
    }
    xy[2 * k] = (m_[0] * x + m_[1] * y + m_[2]) / w;
    xy[2 * k + 1] = (m_[3] * x + m_[4] * y + m_[5]) / w;
  }
}

// ---------------------------------------------------------------- WarpImage

bool IsScaleTranslate(const float M[9], const ImgRect& rect, float* sx, float* tx, float* sy, float* ty) {
  double m[9];
  // Uses the scale-only form of the closeness test, so shear or perspective beyond the tolerance
  // fails it.
  if (!Normalised(M, m) || !CloseToAffine(m, rect, true)) return false;
  *sx = static_cast<float>(m[0]);
  *tx = static_cast<float>(m[2]);
  *sy = static_cast<float>(m[4]);
  *ty = static_cast<float>(m[5]);
  return true;
}

namespace {

HRESULT GeneralWarp(CImg& dst, const ImgRect& rect, const CImg& src, const float M[9], int32_t mode,
                    const BorderExtend& ext) {
  // All checks up to the empty-rectangle return run before dst is prepared. An empty rect succeeds
  // without touching dst.
  if (!src.HasPixels()) return E_IMG_BAD_INPUT;
  if (dst.SharesMemory(src)) return E_INVALIDARG;
  if (mode == InterpBSpline && (src.Type() & kTypeMask) != MakeImgType(ElemF32, 1)) return E_INVALIDARG;
  if (mode != InterpNearest && mode != InterpBilinear && mode != InterpBicubic && mode != InterpBSpline &&
      mode != InterpBSplinePrefiltered) {
    return E_NOTIMPL;
  }
  if (mode == InterpBSplinePrefiltered && (src.Type() & kTypeMask) != MakeImgType(ElemF32, 1)) return E_INVALIDARG;
  if (rect.IsEmpty()) return S_OK;
  KX_RETURN_IF_FAILED(PrepareOutput(dst, rect.Width(), rect.Height(), src.Type() & kTypeMask));
  KX_CHECK_ARG(IsConvertible(src.Type() & kTypeMask, dst.Type() & kTypeMask));
  const CImg* from = &src;
  CImg coefficients;
  // Coefficients go into a copy, leaving src unchanged, and are then sampled as plain B-spline
  // data.
  if (mode == InterpBSplinePrefiltered) {
    KX_RETURN_IF_FAILED(src.CopyTo(coefficients));
    KX_RETURN_IF_FAILED(BSplinePrefilter(coefficients));
    from = &coefficients;
    mode = InterpBSpline;
  }
  // Affine detection uses rect, the destination area that will be generated.
  const CProjectiveAddressGenerator gen(M, from->Rect(), rect);
  return warp_detail::SampleBlocks(dst, rect, *from, mode, ext, kWarpBlock,
                                   [&gen](const ImgRect& b, float* u, float* v) {
                                     for (int32_t y = b.top; y < b.bottom; ++y) {
                                       const size_t o = static_cast<size_t>(y - b.top) * b.Width();
                                       gen.FillRow(b.left, y, b.Width(), u + o, v + o);
                                     }
                                   });
}

}  // namespace

HRESULT WarpImage(CImg& dst, const ImgRect& rect, const CImg& src, const float M[9], int32_t mode,
                  const BorderExtend& ext) {
  KX_CHECK_ARG(M != nullptr);
  float sx, tx, sy, ty;
  // Nearest and bicubic go straight to the general warp, and an empty rect skips the corner test.
  if (!rect.IsEmpty() && mode != InterpNearest && mode != InterpBicubic &&
      IsScaleTranslate(M, rect, &sx, &tx, &sy, &ty)) {
    return ResizeScaleTranslate(dst, rect, src, sx, tx, sy, ty, mode, ext);
  }
  return GeneralWarp(dst, rect, src, M, mode, ext);
}

// ---------------------------------------------------------------- B-spline prefilter

namespace {

// Cubic B-spline recursive filter in place: a gain, a causal pass started from a truncated
// mirrored sum, then an anticausal pass started from the mirrored end.
void PrefilterLine(double* c, size_t n) {
  // A single sample is already its own coefficient.
  if (n < 2) return;
  const double z = std::sqrt(3.0) - 2.0;
  // lambda = 2 - z - 1/z = 6, since z + 1/z = -4 for z = sqrt(3) - 2.
  const double lambda = (1.0 - z) * (1.0 - 1.0 / z);
  for (size_t k = 0; k < n; ++k) c[k] *= lambda;
  // Causal start: the mirrored signal summed until z^k is negligible.
  const size_t horizon = std::min(n, static_cast<size_t>(std::ceil(std::log(1e-12) / std::log(std::fabs(z)))));
  double zk = z, sum = c[0];
  for (size_t k = 1; k < horizon; ++k) {
    sum += zk * c[k];
    zk *= z;
  }
  c[0] = sum;
  for (size_t k = 1; k < n; ++k) c[k] += z * c[k - 1];
  // Mirrored-end start value of the anticausal pass.
  c[n - 1] = (z / (z * z - 1.0)) * (z * c[n - 2] + c[n - 1]);
  // k runs from n - 2 down to 0; the unsigned k-- > 0 test stops before wrapping.
  for (size_t k = n - 1; k-- > 0;) c[k] = z * (c[k + 1] - c[k]);
}

}  // namespace

HRESULT BSplinePrefilter(CImg& img) {
  if (img.IsEmpty()) return E_IMG_BAD_INPUT;
  if (img.Elem() != ElemF32) return E_INVALIDARG;
  const uint32_t B = img.Bands();
  const int32_t w = img.Width(), h = img.Height();
  std::vector<double> line;
  try {
    // One line buffer of max(w, h) doubles serves both passes, and the filtering is done in
    // double.
    line.resize(static_cast<size_t>(std::max(w, h)));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  for (uint32_t b = 0; b < B; ++b) {
    for (int32_t y = 0; y < h; ++y) {
      float* row = reinterpret_cast<float*>(img.RowPtr(y));
      // Gathers band b of the row, whose bands are interleaved B apart.
      for (int32_t x = 0; x < w; ++x) line[x] = row[static_cast<size_t>(x) * B + b];
      PrefilterLine(line.data(), static_cast<size_t>(w));
      for (int32_t x = 0; x < w; ++x) row[static_cast<size_t>(x) * B + b] = static_cast<float>(line[x]);
    }
    // Columns read the row-filtered values, so the two 1-D passes compose into the 2-D filter.
    for (int32_t x = 0; x < w; ++x) {
      for (int32_t y = 0; y < h; ++y) line[y] = reinterpret_cast<float*>(img.RowPtr(y))[static_cast<size_t>(x) * B + b];
      PrefilterLine(line.data(), static_cast<size_t>(h));
      for (int32_t y = 0; y < h; ++y) {
        reinterpret_cast<float*>(img.RowPtr(y))[static_cast<size_t>(x) * B + b] = static_cast<float>(line[y]);
      }
    }
  }
  return S_OK;
}

}  // namespace kx
