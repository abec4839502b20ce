#include "features/edges/steerable.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <numbers>
#include <vector>

#include "core/convert.h"
#include "core/parallel.h"
#include "features/edges/edgel_theta.h"
#include "features/edges/steerable_rows.h"
#include "imageproc/border.h"
#include "imageproc/separable.h"

namespace kx {

namespace {

enum Response { kGa, kGb, kGc, kHa, kHb, kHc, kHd };

// (horizontal, vertical) kernel of each response.
constexpr int32_t kKernelPairs[7][2] = {{0, 1}, {2, 2}, {1, 0}, {3, 1}, {5, 4}, {4, 5}, {1, 3}};

const float* FloatRow(const CImg& img, int32_t y) { return reinterpret_cast<const float*>(img.RowPtr(y)); }

}  // namespace

// ---------------------------------------------------------------- filter bank

void CSteerableFilterBank::FillCoefficients(float angle, float* w) {
  FillCoefficients(std::cos(angle), std::sin(angle), w);
}

void CSteerableFilterBank::FillCoefficients(float c, float s, float* w) {
  w[0] = c * c;
  w[1] = -2.0f * c * s;
  w[2] = s * s;
  w[3] = w[4] = 0.0f;
  w[5] = c * c * c;
  w[6] = -3.0f * c * c * s;
  w[7] = 3.0f * c * s * s;
  w[8] = -s * s * s;
  w[9] = w[10] = 0.0f;
}

HRESULT CSteerableFilterBank::Initialize(int32_t width, int32_t height, int32_t filterType, float scale,
                                         int32_t bands) {
  if (!(scale >= 1.0f && scale <= kMaxScale) || bands < 1 || bands > static_cast<int32_t>(kMaxBands) || width < 0 ||
      height < 0) {
    return E_INVALIDARG;
  }
  filterType_ = filterType;
  width_ = width;
  height_ = height;
  bands_ = bands;
  invBands_ = 1.0f / static_cast<float>(bands);

  const int32_t r = static_cast<int32_t>(std::ceil(4.0f * scale));
  const int32_t taps = 2 * r + 1;
  radius_ = r;
  std::vector<float> k[6];
  try {
    for (auto& v : k) v.resize(static_cast<size_t>(taps));
    table_.resize(static_cast<size_t>(kTableSize) * kCoefficients);
    cosines_.resize(kTableSize);
    sines_.resize(kTableSize);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  const float sqrt1843 = std::sqrt(1.843f);
  for (int32_t i = -r; i <= r; ++i) {
    const float u = static_cast<float>(i) * 0.67f / scale;
    const float e = std::exp(-u * u) / scale;
    const size_t j = static_cast<size_t>(i + r);
    k[0][j] = 0.9213f * (2.0f * u * u - 1.0f) * e;
    k[1][j] = e;
    k[2][j] = -sqrt1843 * u * e;
    k[3][j] = -0.978f * u * (u * u - 2.254f) * e;
    k[4][j] = -u * e;
    k[5][j] = 0.978f * (u * u - 0.7515f) * e;
  }
  for (int32_t i = 0; i < 6; ++i) KX_RETURN_IF_FAILED(kernels_[i].Create(taps, r, k[i].data()));
  for (int32_t t = 0; t < kTableSize; ++t) {
    const float angle = static_cast<float>(t * std::numbers::pi / kTableSize);
    const float c = std::cos(angle), s = std::sin(angle);
    cosines_[static_cast<size_t>(t)] = c;
    sines_[static_cast<size_t>(t)] = s;
    FillCoefficients(c, s, &table_[static_cast<size_t>(t) * kCoefficients]);
  }
  return S_OK;
}

HRESULT CSteerableFilterBank::Apply(const CImg& working) {
  if (!working.HasPixels()) return E_IMG_BAD_INPUT;
  return ApplyRows(working, 0, working.Height());
}

HRESULT CSteerableFilterBank::ApplyRows(const CImg& working, int32_t top, int32_t bottom) {
  if (!working.HasPixels()) return E_IMG_BAD_INPUT;
  if (top < 0 || bottom > working.Height() || top >= bottom) return E_INVALIDARG;
  return FilterRows(working, ImgRect{0, top, working.Width(), bottom}, top);
}

HRESULT CSteerableFilterBank::ApplyRows(const CImg& rows, int32_t rowsTop, int32_t top, int32_t bottom) {
  if (!rows.HasPixels()) return E_IMG_BAD_INPUT;
  const int64_t rowsEnd = static_cast<int64_t>(rowsTop) + rows.Height();
  // Rows outside `rows` are read as its edge rows, which are the image's only at its edges.
  if (top < 0 || bottom > height_ || top >= bottom || rowsTop < 0 || rowsEnd > height_ ||
      rowsTop > std::max(0, top - radius_) || rowsEnd < std::min<int64_t>(height_, int64_t{bottom} + radius_)) {
    return E_INVALIDARG;
  }
  return FilterRows(rows, ImgRect{0, top - rowsTop, rows.Width(), bottom - rowsTop}, top);
}

HRESULT CSteerableFilterBank::FilterRows(const CImg& source, const ImgRect& rows, int32_t top) {
  const BorderExtend replicate(ExtendReplicate);
  responseTop_ = top;
  // Responses 0 and 3 share their vertical kernel: with both filter families one vertical pass
  // serves the two.
  const bool shared = HasEven() && HasOdd();
  static_assert(kKernelPairs[0][1] == kKernelPairs[3][1]);
  for (int32_t i = 0; i < 7; ++i) {
    const bool wanted = i < 3 ? HasEven() : HasOdd();
    if (!wanted) {
      responses_[i].Release();
      continue;
    }
    if (shared && i == 3) continue;  // made with response 0
    if (shared && i == 0) {
      KX_RETURN_IF_FAILED(SeparableFilterPair(responses_[0], responses_[3], rows, source, kernels_[kKernelPairs[0][0]],
                                              kernels_[kKernelPairs[3][0]], kernels_[kKernelPairs[0][1]], replicate));
      continue;
    }
    KX_RETURN_IF_FAILED(SeparableFilter(responses_[i], rows, source, kernels_[kKernelPairs[i][0]],
                                        kernels_[kKernelPairs[i][1]], replicate));
  }
  return S_OK;
}

HRESULT CSteerableFilterBank::ComputeOrientation(CImg& energy, CImg& angle) {
  KX_RETURN_IF_FAILED(PrepareOutput(energy, width_, height_, kTypeLumaF32));
  KX_RETURN_IF_FAILED(PrepareOutput(angle, width_, height_, kTypeLumaF32));
  return OrientationRows(responseTop_, height_, energy, angle);
}

HRESULT CSteerableFilterBank::OrientationRows(int32_t top, int32_t bottom, CImg& energy, CImg& angle) {
  if (energy.Height() != height_ || angle.Height() != height_) return E_IMG_BAD_OUTPUT;
  return OrientationRowsAt(top, bottom, energy, angle, top);
}

HRESULT CSteerableFilterBank::OrientationRowsAt(int32_t top, int32_t bottom, CImg& energy, CImg& angle,
                                                int32_t firstRow) {
  if (top < responseTop_ || top > bottom || firstRow < 0) return E_INVALIDARG;
  if (energy.Width() != width_ || angle.Width() != width_ ||
      static_cast<int64_t>(energy.Height()) < static_cast<int64_t>(firstRow) + (bottom - top) ||
      static_cast<int64_t>(angle.Height()) < static_cast<int64_t>(firstRow) + (bottom - top) ||
      TypeElem(energy.Type()) != ElemF32 || TypeElem(angle.Type()) != ElemF32 || energy.Bands() != 1 ||
      angle.Bands() != 1) {
    return E_IMG_BAD_OUTPUT;
  }
  for (const CImg& r : responses_) {
    if (r.HasPixels() && bottom - responseTop_ > r.Height()) return E_INVALIDARG;
  }
  const size_t w = static_cast<size_t>(width_);
  try {
    // Absent filters read as zero (never written; kept from call to call).
    if (zeros_.size() != w * static_cast<size_t>(bands_)) zeros_.assign(w * static_cast<size_t>(bands_), 0.0f);
    rowScratch_.resize(3 * w + 1);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  for (int32_t y = top; y < bottom; ++y) {
    steerable::ResponseRow row;
    for (int32_t i = 0; i < 7; ++i) {
      row.r[i] = responses_[i].HasPixels() ? FloatRow(responses_[i], y - responseTop_) : zeros_.data();
    }
    steerable::OrientationRow(row, bands_, invBands_, {table_.data(), cosines_.data(), sines_.data()}, w,
                              reinterpret_cast<float*>(energy.RowPtr(y - top + firstRow)),
                              reinterpret_cast<float*>(angle.RowPtr(y - top + firstRow)), rowScratch_.data());
  }
  return S_OK;
}

float CSteerableFilterBank::SteeredG(int32_t x, int32_t y, float angle) const {
  if (!HasEven()) return 0.0f;
  float w[kCoefficients];
  FillCoefficients(angle, w);
  const size_t o = static_cast<size_t>(x) * static_cast<size_t>(bands_);
  y -= responseTop_;
  return w[0] * FloatRow(responses_[kGa], y)[o] + w[1] * FloatRow(responses_[kGb], y)[o] +
         w[2] * FloatRow(responses_[kGc], y)[o];
}

float CSteerableFilterBank::SteeredH(int32_t x, int32_t y, float angle) const {
  if (!HasOdd()) return 0.0f;
  float w[kCoefficients];
  FillCoefficients(angle, w);
  const size_t o = static_cast<size_t>(x) * static_cast<size_t>(bands_);
  y -= responseTop_;
  return w[5] * FloatRow(responses_[kHa], y)[o] + w[6] * FloatRow(responses_[kHb], y)[o] +
         w[7] * FloatRow(responses_[kHc], y)[o] + w[8] * FloatRow(responses_[kHd], y)[o];
}

void CSteerableFilterBank::SteeredPair(int32_t x, int32_t y, float c, float s, float* g, float* h) const {
  float w[kCoefficients];
  FillCoefficients(c, s, w);
  const size_t o = static_cast<size_t>(x) * static_cast<size_t>(bands_);
  y -= responseTop_;
  *g = !HasEven() ? 0.0f
                  : w[0] * FloatRow(responses_[kGa], y)[o] + w[1] * FloatRow(responses_[kGb], y)[o] +
                        w[2] * FloatRow(responses_[kGc], y)[o];
  *h = !HasOdd() ? 0.0f
                 : w[5] * FloatRow(responses_[kHa], y)[o] + w[6] * FloatRow(responses_[kHb], y)[o] +
                       w[7] * FloatRow(responses_[kHc], y)[o] + w[8] * FloatRow(responses_[kHd], y)[o];
}

void CSteerableFilterBank::ResponsesAt(int32_t y, const float* rows[7]) const {
  for (int32_t i = 0; i < 7; ++i) {
    const bool wanted = i < 3 ? HasEven() : HasOdd();
    rows[i] = wanted && responses_[i].HasPixels() ? FloatRow(responses_[i], y - responseTop_) : nullptr;
  }
}

const float* CSteerableFilterBank::Coefficients(float angle) {
  FillCoefficients(angle, scratch_);
  return scratch_;
}

// ---------------------------------------------------------------- interpolation

float CubicInterpolate(const CImg& img, float fx, float fy) {
  const int32_t w = img.Width(), h = img.Height();
  if (w <= 0 || h <= 0) return 0.0f;
  return steerable::CubicAt(FloatRow(img, 0), img.Stride() / sizeof(float), 0, w, h, fx, fy);
}

// ---------------------------------------------------------------- detector

namespace {

// Buffers for the working image's rows (luminance x 255, then with colour the colour bands x
// 255), made once at the largest size a band needs: each band fills views of their first rows,
// so no band allocates (freed and taken again, large buffers go back to the system and return as
// fresh pages).
struct WorkingRows {
  CLumaFloatImg luma, lumaView;
  CImg colour, combined, colourView, combinedView;

  // Fills the rows of `input` (a view of the input image's rows) and points `working` at them.
  HRESULT Make(const CImg& input, bool useColour, int32_t capacity, const CImg*& working) {
    const int32_t w = input.Width(), rows = input.Height();
    if (rows > capacity) return E_INVALIDARG;
    const ImgRect used{0, 0, w, rows};
    const float k255 = 255.0f;
    if (luma.Width() != w || luma.Height() < capacity) KX_RETURN_IF_FAILED(luma.Create(w, capacity));
    KX_RETURN_IF_FAILED(luma.Share(lumaView, &used));
    KX_RETURN_IF_FAILED(ConvertImage(lumaView, input));
    KX_RETURN_IF_FAILED(Scale(lumaView, lumaView, &k255));
    working = &lumaView;
    if (!useColour || input.Bands() < 2) return S_OK;
    const uint32_t nb = std::min<uint32_t>(input.Bands(), 3);
    if (colour.Width() != w || colour.Height() < capacity) {
      KX_RETURN_IF_FAILED(colour.Create(w, capacity, MakeImgType(ElemF32, nb)));
      KX_RETURN_IF_FAILED(combined.Create(w, capacity, MakeImgType(ElemF32, nb + 1)));
    }
    KX_RETURN_IF_FAILED(colour.Share(colourView, &used));
    KX_RETURN_IF_FAILED(combined.Share(combinedView, &used));
    KX_RETURN_IF_FAILED(ConvertImage(colourView, input));
    KX_RETURN_IF_FAILED(Scale(colourView, colourView, &k255));
    for (int32_t y = 0; y < rows; ++y) {
      const float* l = FloatRow(lumaView, y);
      const float* c = FloatRow(colourView, y);
      float* out = reinterpret_cast<float*>(combinedView.RowPtr(y));
      for (int32_t x = 0; x < w; ++x) {
        out[x * (nb + 1)] = l[x];
        for (uint32_t b = 0; b < nb; ++b) out[x * (nb + 1) + 1 + b] = c[x * nb + b];
      }
    }
    working = &combinedView;
    return S_OK;
  }
};

// The merge test between an earlier edgel P and a candidate N of a neighbouring pixel.
bool IsDuplicate(const Edgel& p, const Edgel& n) {
  const float dx = p.x - n.x, dy = p.y - n.y;
  const float dot = p.n_x * n.n_x + p.n_y * n.n_y;
  if (std::fabs(dot) < 0.7f) return false;
  const float alongP = std::fabs(p.n_x * dx + p.n_y * dy), alongN = std::fabs(n.n_x * dx + n.n_y * dy);
  if (std::max(alongP, alongN) > 0.6f) return false;
  const float acrossP = std::fabs(dx * p.n_y - dy * p.n_x), acrossN = std::fabs(dx * n.n_y - dy * n.n_x);
  return std::max(acrossP, acrossN) <= 0.8f;
}

void SetEndPoints(Edgel& e) {
  const float half = e.length / 2.0f;
  e.x1 = e.x - half * e.n_x;
  e.y1 = e.y - half * e.n_y;
  e.x2 = e.x + half * e.n_x;
  e.y2 = e.y + half * e.n_y;
}

void Merge(Edgel& p, Edgel n) {
  if (p.n_x * n.n_x + p.n_y * n.n_y < 0.0f) {
    n.n_x = -n.n_x;
    n.n_y = -n.n_y;
    n.phi = -n.phi;
  }
  p.x = (p.x + n.x) / 2.0f;
  p.y = (p.y + n.y) / 2.0f;
  p.n_x = (p.n_x + n.n_x) / 2.0f;
  p.n_y = (p.n_y + n.n_y) / 2.0f;
  p.phi = (p.phi + n.phi) / 2.0f;
  NormaliseDirection(p);
  SetEndPoints(p);
}

}  // namespace

// ---------------------------------------------------------------- row bands

namespace {

// Rows of candidates per band. A band's candidates read the energy up to two rows above and
// three rows below them (cubic samples one pixel along the normal), so each band filters its
// rows and that halo itself and depends on no other band.
constexpr int32_t kBandRows = 125;
constexpr int32_t kHaloAbove = 2;
constexpr int32_t kHaloBelow = 3;

// A candidate edgel of one pixel: the record it is appended as, and the raw tangent the merge
// test and the merge use (the record's is normalised).
struct Candidate {
  Edgel finished;
  float rawNx, rawNy;
  int32_t x, y;
};

// What one band task needs for itself, made once per worker that runs bands of the image and
// handed from band to band.
struct BandScratch {
  CSteerableFilterBank bank;
  CImg energy, angle;  // the rows of one band and its halo
  // The working image's rows the band's filters read, made from the input's (a view of them).
  CImg view;
  WorkingRows rows;
  // What the scratch was made for.
  int32_t w = 0, h = 0, bands = 0, filterType = 0;
  float scale = 0.0f;
  // One row's pixels over the threshold: column, cos and sin of the angle, the points one
  // pixel either side along the normal and the energy there.
  std::vector<int32_t> xs;
  std::vector<float> cs, sn, ax, ay, bx, by, ea, eb;
  // Those that peak across the edge (column, cos, sin, energies either side and at the pixel),
  // their steered responses and phases, and the fields of their edgel records.
  std::vector<int32_t> peakX;
  std::vector<float> peakC, peakS, peakEa, peakEb, peakE, gs, hs, phis;
  std::vector<float> fields;  // kFields arrays of `wide` floats
  static constexpr size_t kFields = 12;
};

// The band scratches of the images of one geometry and filter set: a call takes them from here
// and leaves them here, so the next image of the same size fills the same buffers (capacity kept
// between images; made afresh, every image's buffers would be fresh pages again, which glibc's
// default heap settings return to the system in between). As many are kept as the parallel
// workers can use at once; those of another geometry make way.
class ScratchPool {
 public:
  ScratchPool(int32_t w, int32_t h, int32_t bands, const EdgelParams& params)
      : w_(w), h_(h), bands_(bands), params_(params) {}

  // Null when a new scratch could not be made (its code in *hr).
  std::unique_ptr<BandScratch> Take(HRESULT* hr) {
    {
      Kept& kept = Shared();
      std::lock_guard<std::mutex> hold(kept.lock);
      for (auto it = kept.free.begin(); it != kept.free.end(); ++it) {
        if (Matches(**it)) {
          std::unique_ptr<BandScratch> s = std::move(*it);
          kept.free.erase(it);
          return s;
        }
      }
    }
    std::unique_ptr<BandScratch> s(new (std::nothrow) BandScratch);
    if (!s) {
      *hr = E_OUTOFMEMORY;
      return nullptr;
    }
    const int32_t rows = std::min(h_, kBandRows + kHaloAbove + kHaloBelow);
    *hr = s->bank.Initialize(w_, h_, params_.filterType, params_.steerableFilterScale, bands_);
    if (Succeeded(*hr)) *hr = s->energy.Create(w_, rows, kTypeLumaF32);
    if (Succeeded(*hr)) *hr = s->angle.Create(w_, rows, kTypeLumaF32);
    if (Failed(*hr)) return nullptr;
    s->w = w_;
    s->h = h_;
    s->bands = bands_;
    s->filterType = params_.filterType;
    s->scale = params_.steerableFilterScale;
    return s;
  }

  void Give(std::unique_ptr<BandScratch> s) {
    Kept& kept = Shared();
    std::lock_guard<std::mutex> hold(kept.lock);
    try {
      kept.free.push_back(std::move(s));
      const size_t most = static_cast<size_t>(std::max(2, ParallelThreads()));
      while (kept.free.size() > most) {
        // The oldest of another geometry first, else the oldest.
        auto drop = kept.free.begin();
        for (auto it = kept.free.begin(); it != kept.free.end(); ++it) {
          if (!Matches(**it)) {
            drop = it;
            break;
          }
        }
        kept.free.erase(drop);
      }
    } catch (const std::bad_alloc&) {
    }
  }

 private:
  struct Kept {
    std::mutex lock;
    std::vector<std::unique_ptr<BandScratch>> free;
  };
  static Kept& Shared() {
    static Kept* kept = new Kept;  // never destroyed: workers may still give back at exit
    return *kept;
  }
  bool Matches(const BandScratch& s) const {
    return s.w == w_ && s.h == h_ && s.bands == bands_ && s.filterType == params_.filterType &&
           s.scale == params_.steerableFilterScale;
  }

  const int32_t w_, h_, bands_;
  const EdgelParams params_;
};

// The merge pass over the bands' candidates, strictly in raster order: a candidate is merged
// into an earlier edgel of the pixel up-left, up, up-right or left of it, else appended. Rows
// come either one at a time from the band being scanned (StartRow, then Offer for each of its
// candidates) or as a band's list once the scan is done (Rows).
class MergePass {
 public:
  MergePass(std::vector<Edgel>& edgels, int32_t w) : edgels_(edgels), w_(w) {}

  HRESULT Init() {
    try {
      labelRows_.assign(2 * static_cast<size_t>(w_) + 2, -1);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    above_ = labelRows_.data() + 1;  // index -1 is a border cell
    current_ = above_ + w_ + 1;
    return S_OK;
  }

  void StartRow(int32_t y) {
    y_ = y;
    std::swap(above_, current_);
    std::fill(current_ - 1, current_ + w_, -1);
  }

  // The candidate of column x of the row started last: `finished` is its record, (rawNx, rawNy)
  // its tangent before normalising.
  HRESULT Offer(int32_t x, const Edgel& finished, float rawNx, float rawNy) {
    Edgel raw = finished;
    raw.n_x = rawNx;
    raw.n_y = rawNy;
    const int32_t nbLabels[4] = {y_ > 0 ? above_[x - 1] : -1, y_ > 0 ? above_[x] : -1,
                                 y_ > 0 && x + 1 < w_ ? above_[x + 1] : -1, current_[x - 1]};
    for (int32_t k = 0; k < 4; ++k) {
      const int32_t label = nbLabels[k];
      if (label >= 0 && IsDuplicate(edgels_[static_cast<size_t>(label)], raw)) {
        Merge(edgels_[static_cast<size_t>(label)], raw);
        return S_OK;
      }
    }
    try {
      edgels_.push_back(finished);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    current_[x] = static_cast<int32_t>(edgels_.size() - 1);
    return S_OK;
  }

  // The rows [y0, y1) with their candidates.
  HRESULT Rows(int32_t y0, int32_t y1, const std::vector<Candidate>& cands) {
    size_t i = 0;
    for (int32_t y = y0; y < y1; ++y) {
      StartRow(y);
      for (; i < cands.size() && cands[i].y == y; ++i) {
        const Candidate& cand = cands[i];
        KX_RETURN_IF_FAILED(Offer(cand.x, cand.finished, cand.rawNx, cand.rawNy));
      }
    }
    return S_OK;
  }

 private:
  std::vector<Edgel>& edgels_;
  const int32_t w_;
  std::vector<int32_t> labelRows_;
  int32_t* above_ = nullptr;
  int32_t* current_ = nullptr;
  int32_t y_ = 0;
};

// Filters, orients and scans the candidate rows [y0, y1) of `input` into `out`, in raster
// order, or row by row into `direct` when the merge has reached the band (the rows' candidates
// then go to the merge while they are still in the cache). The working image (luminance x 255,
// with colour bands) is made of only the rows the band's filters read: a whole one would be as
// many fresh pages again as the input (50 MB on 12 MP), its values the same.
HRESULT BandCandidates(const CImg& input, bool useColour, BandScratch& scratch, const EdgelParams& params, int32_t y0,
                       int32_t y1, int32_t xBegin, int32_t xEnd, std::vector<Candidate>& out, MergePass* direct) {
  const int32_t w = input.Width(), h = input.Height();
  const int32_t first = std::max(0, y0 - kHaloAbove), end = std::min(h, y1 + kHaloBelow);
  CSteerableFilterBank& bank = scratch.bank;
  const int32_t r = bank.Radius();
  const int32_t rowsTop = std::max(0, first - r);
  const ImgRect read{0, rowsTop, w, static_cast<int32_t>(std::min<int64_t>(h, int64_t{end} + r))};
  KX_RETURN_IF_FAILED(input.Share(scratch.view, &read));
  const CImg* working = nullptr;
  const int32_t capacity = std::min(h, kBandRows + kHaloAbove + kHaloBelow + 2 * r);
  KX_RETURN_IF_FAILED(scratch.rows.Make(scratch.view, useColour, capacity, working));
  KX_RETURN_IF_FAILED(bank.ApplyRows(*working, rowsTop, first, end));
  // Each row is oriented just before the first candidate row that reads it (the cubic samples
  // reach kHaloBelow rows down), so the response rows a candidate row steers and the energy
  // rows it samples were touched moments before and are still in the cache: oriented band by
  // band, they came back from far memory.
  int32_t oriented = first;
  const auto orientTo = [&](int32_t row) -> HRESULT {
    const int32_t target = std::min(end, row);
    if (target <= oriented) return S_OK;
    KX_RETURN_IF_FAILED(bank.OrientationRowsAt(oriented, target, scratch.energy, scratch.angle, oriented - first));
    oriented = target;
    return S_OK;
  };
  const size_t estride = scratch.energy.Stride() / sizeof(float);
  const float* ebase = FloatRow(scratch.energy, 0);
  const float threshold = params.orientationEnergyThreshold;
  // A row's pixels over the threshold are gathered first, then the energy one pixel either side
  // along each one's normal is interpolated for all of them at once.
  const size_t wide = static_cast<size_t>(std::max(xEnd - xBegin, 0)) + steerable::kCandidateSlack;
  if (scratch.xs.size() < wide) {
    scratch.xs.resize(wide);
    scratch.peakX.resize(wide);
    for (std::vector<float>* v : {&scratch.cs, &scratch.sn, &scratch.ax, &scratch.ay, &scratch.bx, &scratch.by,
                                  &scratch.ea, &scratch.eb, &scratch.peakC, &scratch.peakS, &scratch.peakEa,
                                  &scratch.peakEb, &scratch.peakE, &scratch.gs, &scratch.hs, &scratch.phis}) {
      v->resize(wide);
    }
    scratch.fields.resize(BandScratch::kFields * wide);
  }
  const steerable::Peaks peaks = {scratch.peakX.data(),  scratch.peakC.data(),  scratch.peakS.data(),
                                  scratch.peakEa.data(), scratch.peakEb.data(), scratch.peakE.data()};
  float* const field = scratch.fields.data();
  const steerable::PeakEdgels made = {field,
                                      field + wide,
                                      field + 2 * wide,
                                      field + 3 * wide,
                                      field + 4 * wide,
                                      field + 5 * wide,
                                      field + 6 * wide,
                                      field + 7 * wide,
                                      field + 8 * wide,
                                      field + 9 * wide,
                                      field + 10 * wide,
                                      field + 11 * wide};
  const int32_t held = end - first;
  for (int32_t y = y0; y < y1; ++y) {
    KX_RETURN_IF_FAILED(orientTo(y + kHaloBelow + 1));
    const float* erow = FloatRow(scratch.energy, y - first);
    const float* arow = FloatRow(scratch.angle, y - first);
    const float fy = static_cast<float>(y);
    const size_t count = steerable::RowCandidates(erow, arow, xBegin, xEnd, threshold, scratch.xs.data(),
                                                  scratch.cs.data(), scratch.sn.data());
    steerable::SamplePoints(scratch.xs.data(), scratch.cs.data(), scratch.sn.data(), fy, count,
                            {scratch.ax.data(), scratch.ay.data(), scratch.bx.data(), scratch.by.data()});
    steerable::CubicPoints(ebase, estride, first, held, w, h, scratch.ax.data(), scratch.ay.data(), count,
                           scratch.ea.data());
    steerable::CubicPoints(ebase, estride, first, held, w, h, scratch.bx.data(), scratch.by.data(), count,
                           scratch.eb.data());
    // The pixels whose energy peaks across the edge, with their steered responses and phases,
    // then the fields of their records, all in vector lanes.
    const size_t kept = steerable::FindPeaks(
        {scratch.xs.data(), scratch.cs.data(), scratch.sn.data(), scratch.ea.data(), scratch.eb.data(), erow}, count,
        peaks);
    steerable::ResponseRow responses;
    bank.ResponsesAt(y, responses.r);
    steerable::SteeredPairs(responses, bank.Bands(), peaks.x, peaks.c, peaks.s, kept, scratch.gs.data(),
                            scratch.hs.data());
    steerable::Phases(scratch.hs.data(), scratch.gs.data(), kept, scratch.phis.data());
    steerable::MakePeakEdgels(peaks, scratch.phis.data(), fy, kept, made);
    const auto record = [&](size_t j, Edgel& n) {
      n.x = made.x[j];
      n.y = made.y[j];
      n.n_x = made.nx[j];
      n.n_y = made.ny[j];
      n.length = made.length[j];
      n.strength = peaks.e[j];
      n.phi = made.phi[j];
      n.x1 = made.x1[j];
      n.y1 = made.y1[j];
      n.x2 = made.x2[j];
      n.y2 = made.y2[j];
    };
    if (direct != nullptr) {
      direct->StartRow(y);
      for (size_t j = 0; j < kept; ++j) {
        Edgel n;
        record(j, n);
        KX_RETURN_IF_FAILED(direct->Offer(peaks.x[j], n, made.rawNx[j], made.rawNy[j]));
      }
      continue;
    }
    for (size_t j = 0; j < kept; ++j) {
      Candidate cand;
      record(j, cand.finished);
      cand.rawNx = made.rawNx[j];
      cand.rawNy = made.rawNy[j];
      cand.x = peaks.x[j];
      cand.y = y;
      out.push_back(cand);  // the caller catches bad_alloc
    }
  }
  return S_OK;
}

HRESULT DetectSteerable(std::vector<Edgel>& edgels, const CImg& input, const EdgelParams& params, bool setThetas) {
  // A failure never leaves the previous image's edgels behind.
  edgels.clear();
  if (input.IsEmpty()) return E_IMG_BAD_INPUT;
  if (!(params.steerableFilterScale >= 1.0f && params.steerableFilterScale <= CSteerableFilterBank::kMaxScale)) {
    return E_INVALIDARG;
  }

  const bool useColour = params.useColorChannels != 0 && input.Bands() >= 2;
  const int32_t w = input.Width(), h = input.Height();
  const int32_t bands = useColour ? static_cast<int32_t>(std::min<uint32_t>(input.Bands(), 3)) + 1 : 1;

  MergePass merge(edgels, w);
  KX_RETURN_IF_FAILED(merge.Init());
  try {
    // Photographs give about one edgel per ten pixels: room for that spares the copies of a
    // growing vector (the capacity stays for the next image). Only a hint: without it the
    // vector grows as it must.
    const size_t room = static_cast<size_t>(w) * static_cast<size_t>(h) / 8;
    if (edgels.capacity() < room) {
      edgels = std::vector<Edgel>();
      edgels.reserve(room);
      AdviseHugePages(edgels.data(), room * sizeof(Edgel));
    }
  } catch (const std::exception&) {
  }

  // A negative margin means none (as in the DoG detector); a huge one leaves nothing to scan.
  const int32_t m = std::clamp(params.margin, 0, std::max(w, h));
  const int32_t yEnd = h - m - 1, xEnd = w - m - 1;
  if (yEnd <= m || xEnd <= m) return S_OK;

  // Bands of candidate rows run on any worker; their candidates are merged in band order as
  // soon as the band and every band above it are done, by whichever task finds the next band
  // ready, so the records and their order are those of one pass down the image.
  const int32_t bandCount = (yEnd - m + kBandRows - 1) / kBandRows;
  std::vector<std::vector<Candidate>> cands;
  std::vector<HRESULT> status;
  std::vector<char> ready;
  try {
    cands.resize(static_cast<size_t>(bandCount));
    status.assign(static_cast<size_t>(bandCount), S_OK);
    ready.assign(static_cast<size_t>(bandCount), 0);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  ScratchPool pool(w, h, bands, params);
  std::mutex lock;
  std::vector<std::vector<Candidate>> spare;  // emptied lists, capacity kept
  int32_t next = 0;                           // first band not yet merged
  bool merging = false;
  std::atomic<bool> stop{false};
  HRESULT result = S_OK;

  ParallelFor(bandCount, 1, [&](int64_t begin, int64_t bandEnd) {
    for (int64_t b = begin; b < bandEnd; ++b) {
      const size_t bi = static_cast<size_t>(b);
      const int32_t y0 = m + static_cast<int32_t>(b) * kBandRows, y1 = std::min(yEnd, y0 + kBandRows);
      HRESULT hr = S_OK;
      // A band that every band above has been merged before merges its rows itself as it scans
      // them (always so on one thread), holding the merge meanwhile.
      bool direct = false;
      if (!stop.load(std::memory_order_relaxed)) {
        std::unique_ptr<BandScratch> scratch = pool.Take(&hr);
        {
          std::lock_guard<std::mutex> hold(lock);
          if (!merging && next == b && Succeeded(result)) {
            merging = true;
            direct = true;
          } else if (!spare.empty()) {
            // A list already merged lends its pages: fresh ones would be faulted in again.
            cands[bi].swap(spare.back());
            spare.pop_back();
          }
        }
        if (scratch) {
          try {
            if (!direct) cands[bi].reserve(static_cast<size_t>(w) * static_cast<size_t>(y1 - y0) / 8);
            hr = BandCandidates(input, useColour, *scratch, params, y0, y1, m, xEnd, cands[bi],
                                direct ? &merge : nullptr);
          } catch (const std::bad_alloc&) {
            hr = E_OUTOFMEMORY;
          }
          scratch->view.Release();  // a kept scratch must not keep the input's pixels alive
          pool.Give(std::move(scratch));
        }
      }
      std::unique_lock<std::mutex> hold(lock);
      status[bi] = hr;
      ready[bi] = 1;
      if (merging && !direct) continue;
      merging = true;
      while (next < bandCount && ready[static_cast<size_t>(next)] != 0) {
        const size_t ni = static_cast<size_t>(next);
        const int32_t n0 = m + next * kBandRows, n1 = std::min(yEnd, n0 + kBandRows);
        HRESULT bandResult = status[ni];
        hold.unlock();
        const bool merged = direct && ni == bi;
        if (!merged && Succeeded(bandResult) && Succeeded(result)) bandResult = merge.Rows(n0, n1, cands[ni]);
        cands[ni].clear();
        hold.lock();
        try {
          spare.emplace_back();
          spare.back().swap(cands[ni]);
        } catch (const std::bad_alloc&) {
          std::vector<Candidate>().swap(cands[ni]);
        }
        if (Failed(bandResult) && Succeeded(result)) {
          result = bandResult;
          stop.store(true, std::memory_order_relaxed);
        }
        ++next;
      }
      merging = false;
    }
  });
  if (Failed(result)) return result;
  if (!setThetas) return S_OK;
  // theta is read by nothing above (the merge test uses the direction itself), so the angles
  // are set once, of the edgels as they end up, in runs over the cores.
  constexpr int64_t kThetaRun = 1 << 14;
  ParallelFor(static_cast<int64_t>(edgels.size()), kThetaRun,
              [&](int64_t b, int64_t e) { UpdateThetas(edgels.data() + b, static_cast<size_t>(e - b)); });
  return S_OK;
}

}  // namespace

HRESULT DetectEdgelsSteerable(std::vector<Edgel>& edgels, const CImg& input, const EdgelParams& params) {
  return DetectSteerable(edgels, input, params, true);
}

HRESULT DetectEdgelsSteerableForLinking(std::vector<Edgel>& edgels, const CImg& input, const EdgelParams& params) {
  return DetectSteerable(edgels, input, params, false);
}

}  // namespace kx
