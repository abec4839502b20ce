#include "features/edges/linking.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>

#include "core/float_math.h"
#include "core/image.h"
#include "core/parallel.h"
#include "features/edges/edgel_theta.h"
#include "features/edges/tap_sums.h"
#include "features/edges/turn.h"

namespace kx {
namespace {

// Edgels closer than this along both tangents are side by side, not one after the other.
constexpr float kMinAlongStep = 0.3f;
bool SigmaUsable(float sigma) { return std::fabs(sigma) <= kMaxCurveSmoothingSigma; }

bool CurvesIndexEdgels(const std::vector<Curve>& curves, size_t edgelCount) {
  for (const Curve& c : curves)
    for (int32_t i : c)
      if (i < 0 || static_cast<size_t>(i) >= edgelCount) return false;
  return true;
}

// Curves a task of the per-curve passes takes.
constexpr int64_t kCurvesPerTask = 512;

// Whether the per-curve passes may run on several workers: more than one thread, and no edgel
// in two curves (each curve then reads and writes only its own edgels, whichever runs first).
bool CurvesApart(const std::vector<Curve>& curves, size_t edgelCount) {
  if (ParallelThreads() == 1 || curves.size() <= static_cast<size_t>(kCurvesPerTask)) return false;
  try {
    std::vector<uint32_t> owner(edgelCount, 0);  // curve number + 1
    for (size_t k = 0; k < curves.size(); ++k) {
      for (const int32_t i : curves[k]) {
        if (i < 0 || static_cast<size_t>(i) >= edgelCount) return false;
        uint32_t& o = owner[static_cast<size_t>(i)];
        if (o != 0 && o != k + 1) return false;
        o = static_cast<uint32_t>(k + 1);
      }
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// How many edgels along the curves the passes over curves ask for ahead of use.
constexpr size_t kPrefetchAhead = 16;

// The edgel indices of curves [first, last) one after the other, kPrefetchAhead ahead of a pass
// over them: the look-ahead runs on from one curve into the next, as most curves are shorter
// than it. Next() gives -1 past the last curve.
class AheadCursor {
 public:
  AheadCursor(const std::vector<Curve>& curves, size_t first, size_t last) : curves_(curves), k_(first), last_(last) {
    for (size_t i = 0; i < kPrefetchAhead; ++i) Next();
  }
  int32_t Next() {
    while (k_ < last_ && i_ >= curves_[k_].size()) {
      ++k_;
      i_ = 0;
    }
    return k_ < last_ ? curves_[k_][i_++] : -1;
  }

 private:
  const std::vector<Curve>& curves_;
  size_t k_, last_, i_ = 0;
};

// Unit vector of (x, y); a zero vector becomes (1, 0).
inline void Normalise(float& x, float& y) {
  const float len = HypotF(x, y);
  if (len > 0.0f) {
    x /= len;
    y /= len;
  } else {
    x = 1.0f;
    y = 0.0f;
  }
}

inline void Negate(Edgel& e) {
  e.n_x = -e.n_x;
  e.n_y = -e.n_y;
}

// The rule of AppendEdgel on any records with a position and a tangent (edgels, or the linker's
// compact copies of them), for indices known to be valid.
template <typename Record>
HRESULT AppendRecord(Curve& chain, int32_t j, const Record* records) {
  if (!chain.empty()) {
    const Record& L = records[chain.back()];
    const Record& N = records[j];
    const float dx = L.x - N.x, dy = L.y - N.y;
    const float along = std::min(std::fabs(L.n_x * dx + L.n_y * dy), std::fabs(N.n_x * dx + N.n_y * dy));
    if (along < kMinAlongStep) {
      chain.back() = j;
      return S_OK;
    }
  }
  try {
    chain.push_back(j);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

}  // namespace

HRESULT AppendEdgel(Curve& chain, int32_t j, const std::vector<Edgel>& edgels) {
  KX_CHECK_ARG(j >= 0 && static_cast<size_t>(j) < edgels.size());
  KX_CHECK_ARG(chain.empty() || (chain.back() >= 0 && static_cast<size_t>(chain.back()) < edgels.size()));
  return AppendRecord(chain, j, edgels.data());
}

HRESULT CEdgelLinker::Append(Curve& chain, int32_t j) const { return AppendRecord(chain, j, places_.data()); }

bool CEdgelLinker::Usable(Pixel p) const {
  if (p.x < 1 || p.x > width_ - 1 || p.y < 1 || p.y > height_ - 1) return false;
  return Open(p);
}

void CEdgelLinker::FindLinkNeighbours(Pixel p, int32_t maxCount, Neighbours& nb) const {
  nb.count = 0;
  if (!useDoG_) {
    const Place& E = places_[Label(p)];
    // 4-neighbours first, so a walk prefers the straight step over the diagonal one.
    static constexpr int32_t kDx[8] = {1, 0, -1, 0, 1, -1, -1, 1};
    static constexpr int32_t kDy[8] = {0, 1, 0, -1, 1, 1, -1, -1};
    for (int k = 0; k < 8 && nb.count < maxCount; ++k) {
      const Pixel q{p.x + kDx[k], p.y + kDy[k]};
      if (!Usable(q)) continue;
      const Place& N = places_[Label(q)];
      if (std::fabs(E.n_x * N.n_x + E.n_y * N.n_y) > orientationThreshold_) nb.p[nb.count++] = q;
    }
    return;
  }
  const std::vector<Edgel>& edgels = *edgels_;
  const Edgel& E = edgels[Label(p)];
  // DoG edgels join where two cells share the zero crossing on their common side: an end point
  // of E must be, bit for bit, an end point of the edgel in the cell across that side.
  const float ends[2][2] = {{E.x1, E.y1}, {E.x2, E.y2}};
  for (int k = 0; k < 2 && nb.count < maxCount; ++k) {
    const float ex = ends[k][0], ey = ends[k][1];
    if (!(ex >= 0.0f && ex < static_cast<float>(width_) && ey >= 0.0f && ey < static_cast<float>(height_)))
      continue;  // no pixel there (also catches NaN)
    Pixel q{static_cast<int32_t>(ex), static_cast<int32_t>(ey)};
    if (q.x == p.x && q.y == p.y) {
      // A crossing on the cell's own left side has an integral x; otherwise it is on the top.
      if (ex == std::floor(ex))
        q.x = p.x - 1;
      else
        q.y = p.y - 1;
    }
    if (!Usable(q)) continue;
    const Edgel& N = edgels[Label(q)];
    if ((N.x1 == ex && N.y1 == ey) || (N.x2 == ex && N.y2 == ey)) nb.p[nb.count++] = q;
  }
}

HRESULT CEdgelLinker::Walk(Curve& chain, Pixel cur) {
  Neighbours nb;
  for (;;) {
    MarkVisited(cur);
    FindLinkNeighbours(cur, 1, nb);
    if (nb.count == 0) return S_OK;
    cur = nb.p[0];
    KX_RETURN_IF_FAILED(Append(chain, Label(cur)));
  }
}

HRESULT CEdgelLinker::Trace(std::vector<Curve>& curves) {
  Neighbours nb;
  for (int32_t y = 1; y < height_ - 1; ++y) {
    const uint64_t* const row = open_.data() + static_cast<size_t>(y) * wordsPerRow_;
    // The next open pixel from x on (walks close pixels anywhere, this row's later ones among
    // them, so the row's bits are read afresh each time); none once past the last column.
    const auto nextOpen = [&](int32_t x) -> int32_t {
      for (size_t w = static_cast<uint32_t>(x) >> 6; w < wordsPerRow_; ++w) {
        uint64_t bits = row[w];
        if (w == static_cast<uint32_t>(x) >> 6) bits &= ~uint64_t{0} << (x & 63);
        if (bits != 0) return static_cast<int32_t>(w * 64 + static_cast<size_t>(std::countr_zero(bits)));
      }
      return width_;
    };
    for (int32_t x = nextOpen(1); x < width_ - 1; x = nextOpen(x + 1)) {
      const Pixel s{x, y};
      const int32_t start = Label(s);
      FindLinkNeighbours(s, 2, nb);
      if (nb.count == 0) continue;  // isolated: left unvisited

      chainA_.clear();
      KX_RETURN_IF_FAILED(Append(chainA_, start));
      MarkVisited(s);
      const Pixel na = nb.p[0];
      if (nb.count == 1) {
        // s ends a chain: walk it in one direction.
        KX_RETURN_IF_FAILED(Append(chainA_, Label(na)));
        KX_RETURN_IF_FAILED(Walk(chainA_, na));
        if (static_cast<int64_t>(chainA_.size()) > minEdgelCount_) curves.push_back(chainA_);
        continue;
      }

      // s lies inside a chain: walk both ways. A second neighbour next to s (not diagonal) is
      // claimed before the first walk, so a closed contour cannot be walked through it and come
      // back to s from the other side; the second walk then starts there.
      const Pixel nbB = nb.p[1];
      const bool claimed = std::abs(nbB.x - x) + std::abs(nbB.y - y) == 1;
      if (claimed) MarkVisited(nbB);
      chainB_.clear();
      KX_RETURN_IF_FAILED(Append(chainB_, start));
      KX_RETURN_IF_FAILED(Append(chainA_, Label(na)));
      KX_RETURN_IF_FAILED(Walk(chainA_, na));
      if (claimed || Open(nbB)) {
        KX_RETURN_IF_FAILED(Append(chainB_, Label(nbB)));
        KX_RETURN_IF_FAILED(Walk(chainB_, nbB));
      }
      // B reversed (ending at the start edgel), then A without its first entry, the start
      // edgel again or a side-by-side duplicate of it that replaced it.
      const size_t n = chainB_.size() + chainA_.size() - 1;
      if (static_cast<int64_t>(n) <= minEdgelCount_) continue;
      Curve curve;
      curve.reserve(n);
      curve.assign(chainB_.rbegin(), chainB_.rend());
      curve.insert(curve.end(), chainA_.begin() + 1, chainA_.end());
      curves.push_back(std::move(curve));
    }
  }
  return S_OK;
}

HRESULT CEdgelLinker::StartDirections(const std::vector<Edgel>& edgels, const Place* places) {
  try {
    tx_.resize(edgels.size());
    ty_.resize(edgels.size());
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  const auto copy = [&](const auto* records) {
    for (size_t i = 0; i < edgels.size(); ++i) {
      tx_[i] = records[i].n_x;
      ty_[i] = records[i].n_y;
    }
  };
  if (places != nullptr) {
    copy(places);
  } else {
    copy(edgels.data());
  }
  return S_OK;
}

HRESULT CEdgelLinker::SmoothDirections(std::vector<Edgel>& edgels, const std::vector<Curve>& curves, float sigma) {
  return SmoothDirections(edgels, curves, sigma, nullptr);
}

HRESULT CEdgelLinker::SmoothDirections(std::vector<Edgel>& edgels, const std::vector<Curve>& curves, float sigma,
                                       const Place* places) {
  KX_CHECK_ARG(sigma > 0.0f && SigmaUsable(sigma));
  KX_CHECK_ARG(CurvesIndexEdgels(curves, edgels.size()));
  KX_RETURN_IF_FAILED(StartDirections(edgels, places));
  try {
    // Pixel-integrated Gaussian, normalised to unit sum.
    const int32_t r = std::max(static_cast<int32_t>(3.0 * sigma), 1);
    std::vector<double> taps(2 * static_cast<size_t>(r) + 1);
    const double scale = 1.0 / (static_cast<double>(sigma) * std::sqrt(2.0));
    double sum = 0.0;
    for (int32_t i = -r; i <= r; ++i) {
      const double t = 0.5 * (std::erf((i + 0.5) * scale) - std::erf((i - 0.5) * scale));
      taps[i + r] = t;
      sum += t;
    }
    kernel_.resize(taps.size());
    for (size_t i = 0; i < taps.size(); ++i) kernel_[i] = static_cast<float>(taps[i] / sum);

    // Each curve's sequence is padded with r copies of its end values, then correlated.
    const auto smooth = [&](const Curve& c, std::vector<float>& scratch, AheadCursor& ahead) {
      const size_t n = c.size();
      if (n == 0) return;
      const size_t padded = n + 2 * static_cast<size_t>(r);
      // The padded sequence, the room the sums may read past it, then the sums.
      scratch.resize(padded + kTapSumsPad + n);
      float* const sums = scratch.data() + padded + kTapSumsPad;
      for (std::vector<float>* seq : {&tx_, &ty_}) {
        std::vector<float>& v = *seq;
        std::fill(scratch.begin(), scratch.begin() + r, v[c.front()]);
        for (size_t j = 0; j < n; ++j) {
          if (seq == &tx_) {
            const int32_t a = ahead.Next();
            if (a >= 0) {
              __builtin_prefetch(&tx_[a]);
              __builtin_prefetch(&ty_[a]);
            }
          }
          scratch[r + j] = v[c[j]];
        }
        std::fill(scratch.begin() + r + n, scratch.begin() + padded, v[c.back()]);
        TapSums(scratch.data(), n, kernel_.data(), kernel_.size(), sums);
        for (size_t j = 0; j < n; ++j) v[c[j]] = sums[j];
      }
    };
    if (!CurvesApart(curves, edgels.size())) {
      AheadCursor ahead(curves, 0, curves.size());
      for (const Curve& c : curves) smooth(c, scratch_, ahead);
    } else {
      // Curves without a common edgel are independent: in ranges on the workers.
      std::atomic<bool> outOfMemory{false};
      ParallelFor(static_cast<int64_t>(curves.size()), kCurvesPerTask, [&](int64_t b, int64_t e) {
        try {
          std::vector<float> scratch;
          AheadCursor ahead(curves, static_cast<size_t>(b), static_cast<size_t>(e));
          for (int64_t i = b; i < e; ++i) smooth(curves[static_cast<size_t>(i)], scratch, ahead);
        } catch (const std::bad_alloc&) {
          outOfMemory = true;
        }
      });
      if (outOfMemory) return E_OUTOFMEMORY;
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }

  // Block by block, so the angles are taken while the block's records are still in the cache:
  // on a large photo the table is far larger than the cache, and a second pass over it costs
  // as much as the first.
  constexpr size_t kBlock = 512;
  for (size_t first = 0; first < edgels.size(); first += kBlock) {
    const size_t last = std::min(edgels.size(), first + kBlock);
    for (size_t i = first; i < last; ++i) {
      Edgel& e = edgels[i];
      e.n_x = tx_[i];
      e.n_y = ty_[i];
      Normalise(e.n_x, e.n_y);
    }
    UpdateThetas(edgels.data() + first, last - first);
  }
  return S_OK;
}

HRESULT CEdgelLinker::SmoothCurveIterative(std::vector<Edgel>& edgels, const std::vector<Curve>& curves, float sigma) {
  KX_CHECK_ARG(!(sigma > 0.0f) && SigmaUsable(sigma));
  KX_CHECK_ARG(CurvesIndexEdgels(curves, edgels.size()));
  KX_RETURN_IF_FAILED(StartDirections(edgels, nullptr));
  const int32_t iterations = static_cast<int32_t>(std::fabs(sigma));
  const Gap kEndGap{0.0f, 0.0f, 1.0f};
  try {
    for (const Curve& c : curves) {
      const size_t n = c.size();
      if (n == 0) continue;
      copies_[0].resize(n);
      copies_[1].resize(n);
      gaps_.resize(n + 1);
      for (size_t j = 0; j < n; ++j) copies_[0][j] = edgels[c[j]];

      for (int32_t it = 0; it < iterations; ++it) {
        std::vector<Edgel>& rd = copies_[it & 1];
        std::vector<Edgel>& wr = copies_[(it + 1) & 1];

        // Gaps between consecutive edgels: how far the mean tangent leans off the chord (c),
        // how well the two tangents agree (w), and the chord length (L). The tangents are turned
        // to run along the chain on the way, so neighbours can be averaged below.
        gaps_[0] = kEndGap;
        gaps_[n] = kEndGap;
        for (size_t i = 0; i + 1 < n; ++i) {
          Edgel& ei = rd[i];
          Edgel& ej = rd[i + 1];
          const float dx = ej.x - ei.x, dy = ej.y - ei.y;
          const float L = HypotF(dx, dy);
          float cLean = 0.0f;
          if (L > 0.0f) {
            if (ei.n_x * dx + ei.n_y * dy < 0.0f) Negate(ei);
            if (ej.n_x * dx + ej.n_y * dy < 0.0f) Negate(ej);
            const float mx = 0.5f * (ei.n_x + ej.n_x), my = 0.5f * (ei.n_y + ej.n_y);
            cLean = (mx * dy - my * dx) / L;
          } else if (ei.n_x * ej.n_x + ei.n_y * ej.n_y < 0.0f) {
            // Two edgels on one spot: no chord to lean against; just keep their senses alike.
            Negate(ej);
          }
          const float dot = std::fabs(ei.n_x * ej.n_x + ei.n_y * ej.n_y);
          const float sq = dot * dot;
          gaps_[i + 1] = Gap{cLean, sq * sq, L};
        }

        wr = rd;
        for (size_t j = 0; j < n; ++j) {
          const Gap& gl = gaps_[j];
          const Gap& gr = gaps_[j + 1];
          const float a = gl.L * gr.w, b = gl.w * gr.L;
          const float s = std::max(a + b, 0.01f);
          const float f = (gr.c * a + gl.c * b) / s;
          const float g = 0.5f * (gl.c * b - gr.c * a) / s;
          const Edgel& t = rd[j];
          const Edgel& prev = rd[j > 0 ? j - 1 : 0];
          const Edgel& next = rd[std::min(j + 1, n - 1)];
          Edgel& out = wr[j];
          out.x = t.x + g * t.n_y;
          out.y = t.y - g * t.n_x;
          const float ax = (prev.n_x * b + next.n_x * a) / s;
          const float ay = (prev.n_y * b + next.n_y * a) / s;
          out.n_x = t.n_x + 0.5f * (0.5f * (ax - t.n_x) + f * -t.n_y);
          out.n_y = t.n_y + 0.5f * (0.5f * (ay - t.n_y) + f * t.n_x);
          Normalise(out.n_x, out.n_y);
        }
      }

      // Edgels with a clear step-edge phase keep the polarity they were detected with; the
      // others (bars, DoG edgels) keep the sense of the chain.
      const std::vector<Edgel>& result = copies_[iterations & 1];
      for (size_t j = 0; j < n; ++j) {
        Edgel e = result[j];
        const Edgel& before = edgels[c[j]];
        if (std::fabs(std::fabs(e.phi) - 90.0f) < 75.0f && e.n_x * before.n_x + e.n_y * before.n_y < 0.0f) Negate(e);
        Normalise(e.n_x, e.n_y);
        UpdateTheta(e);
        tx_[c[j]] = e.n_x;
        ty_[c[j]] = e.n_y;
        edgels[c[j]] = e;
      }
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT CEdgelLinker::EstimateCurvature(std::vector<Edgel>& edgels, const std::vector<Curve>& curves) const {
  return EstimateCurvature(edgels, curves, nullptr);
}

HRESULT CEdgelLinker::EstimateCurvature(std::vector<Edgel>& edgels, const std::vector<Curve>& curves,
                                        const Place* places) const {
  // Each range of curves has its own step sines and curvatures, as long as its longest curve.
  // Positions come from the places where tracing left them (smoothing the directions moves no
  // edgel), a quarter of the memory the records take.
  const auto range = [&](size_t first, size_t last) -> HRESULT {
    return places != nullptr ? CurvatureRange(edgels, curves, places, first, last)
                             : CurvatureRange(edgels, curves, edgels.data(), first, last);
  };
  if (!CurvesApart(curves, edgels.size())) return range(0, curves.size());
  // Curves without a common edgel are independent: in ranges on the workers.
  std::atomic<HRESULT> result{S_OK};
  ParallelFor(static_cast<int64_t>(curves.size()), kCurvesPerTask, [&](int64_t b, int64_t e) {
    const HRESULT hr = range(static_cast<size_t>(b), static_cast<size_t>(e));
    HRESULT ok = S_OK;
    if (Failed(hr)) result.compare_exchange_strong(ok, hr);
  });
  return result.load();
}

template <typename Record>
HRESULT CEdgelLinker::CurvatureRange(std::vector<Edgel>& edgels, const std::vector<Curve>& curves,
                                     const Record* positions, size_t first, size_t last) const {
  AheadCursor ahead(curves, first, last);
  std::vector<double> sa, sb;
  std::vector<uint8_t> moved;
  std::vector<float> kappa;
  for (size_t k = first; k < last; ++k) {
    const Curve& c = curves[k];
    const size_t n = c.size();
    if (n == 0) continue;
    if (n == 1) {
      edgels[c[0]].curvature = 0.0f;
      continue;
    }
    const size_t steps = n - 1;
    if (sa.size() < steps) {
      try {
        sa.resize(steps);
        sb.resize(steps);
        moved.resize(steps);
        kappa.resize(n);
      } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
      }
    }
    // A curve's edgels lie all over the table (a step down the image is a row of edgels
    // further on), so nearly every step misses the cache: the misses of the steps ahead are
    // set going now.
    const auto prefetchAhead = [&] {
      const int32_t a = ahead.Next();
      if (a < 0) return;
      __builtin_prefetch(&positions[a]);
      __builtin_prefetch(&tx_[a]);
      __builtin_prefetch(&ty_[a]);
      __builtin_prefetch(&edgels[a].curvature, 1);
    };
    prefetchAhead();
    for (size_t i = 0; i < steps; ++i) {
      prefetchAhead();
      const int32_t p = c[i], q = c[i + 1];
      const double dx = static_cast<double>(positions[q].x) - positions[p].x;
      const double dy = static_cast<double>(positions[q].y) - positions[p].y;
      const double len = std::hypot(dx, dy);
      moved[i] = len > 0.0;  // two edgels on one spot show no turn
      if (moved[i]) {
        const double ux = dx / len, uy = dy / len;
        sa[i] = std::clamp(ty_[p] * ux - tx_[p] * uy, -1.0, 1.0);
        sb[i] = std::clamp(ty_[q] * ux - tx_[q] * uy, -1.0, 1.0);
      }
    }
    turn_detail::CurvaturesFromTurns(sa.data(), sb.data(), moved.data(), steps, kappa.data());
    for (size_t i = 0; i < n; ++i) edgels[c[i]].curvature = kappa[i];
  }
  return S_OK;
}

HRESULT CEdgelLinker::TraceCurves(std::vector<Curve>& curves, const std::vector<Edgel>& edgels, int32_t width,
                                  int32_t height, bool useDoG, const LinkingParams& params) {
  curves.clear();
  tracedEdgels_ = nullptr;
  if (width <= 0 || height <= 0) return E_IMG_EMPTY;
  KX_CHECK_ARG(SigmaUsable(params.curveSmoothingSigma));
  KX_CHECK_ARG(edgels.size() <= static_cast<size_t>(std::numeric_limits<int32_t>::max()));
  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  try {
    curves.reserve(pixels / 4);
    places_.resize(edgels.size());
    // Fresh maps of a large image are faulted in far faster as huge pages.
    if (labelCapacity_ < pixels) {
      label_.reset();
      labelCapacity_ = 0;
      label_.reset(new int32_t[pixels]);  // left uninitialised: written where an edgel lies
      labelCapacity_ = pixels;
      AdviseHugePages(label_.get(), pixels * sizeof(int32_t));
    }
    wordsPerRow_ = (static_cast<size_t>(width) + 63) / 64;
    open_.assign(wordsPerRow_ * static_cast<size_t>(height), 0);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }

  edgels_ = &edgels;
  width_ = width;
  height_ = height;
  useDoG_ = useDoG;
  orientationThreshold_ = params.edgeOrientationThreshold;
  minEdgelCount_ = params.minEdgelCount;

  // Steerable edgels sit near a pixel centre and take that pixel; a DoG edgel lies inside the
  // 2x2 cell named by its top-left pixel. The border ring takes no labels.
  const float offset = useDoG ? 0.0f : 0.5f;
  const float xEnd = static_cast<float>(width - 1), yEnd = static_cast<float>(height - 1);
  for (size_t i = 0; i < edgels.size(); ++i) {
    const Edgel& e = edgels[i];
    places_[i] = Place{e.x, e.y, e.n_x, e.n_y};
    const float fx = e.x + offset, fy = e.y + offset;
    if (!(fx >= 1.0f && fx < xEnd && fy >= 1.0f && fy < yEnd)) continue;
    const size_t px = static_cast<size_t>(fx), py = static_cast<size_t>(fy);
    label_[py * width + px] = static_cast<int32_t>(i);
    open_[py * wordsPerRow_ + (px >> 6)] |= uint64_t{1} << (px & 63);
  }

  tracedEdgels_ = edgels.data();
  HRESULT hr;
  try {
    hr = Trace(curves);
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  }
  edgels_ = nullptr;
  return hr;
}

HRESULT CEdgelLinker::RefineCurves(std::vector<Edgel>& edgels, const std::vector<Curve>& curves,
                                   const LinkingParams& params) {
  KX_CHECK_ARG(SigmaUsable(params.curveSmoothingSigma));
  // The places tracing took are the edgels' own positions and directions as long as the edgels
  // are the ones traced, unchanged, as the caller promises.
  const Place* places = tracedEdgels_ == edgels.data() && places_.size() == edgels.size() ? places_.data() : nullptr;
  if (params.curveSmoothingSigma > 0.0f)
    KX_RETURN_IF_FAILED(SmoothDirections(edgels, curves, params.curveSmoothingSigma, places));
  else
    KX_RETURN_IF_FAILED(SmoothCurveIterative(edgels, curves, params.curveSmoothingSigma));
  return EstimateCurvature(edgels, curves, params.curveSmoothingSigma > 0.0f ? places : nullptr);
}

HRESULT CEdgelLinker::LinkEdgels(std::vector<Curve>& curves, std::vector<Edgel>& edgels, int32_t width, int32_t height,
                                 bool useDoG, const LinkingParams& params) {
  KX_RETURN_IF_FAILED(TraceCurves(curves, edgels, width, height, useDoG, params));
  return RefineCurves(edgels, curves, params);
}

HRESULT LinkEdgels(std::vector<Curve>& curves, std::vector<Edgel>& edgels, int32_t width, int32_t height, bool useDoG,
                   const LinkingParams& params) {
  CEdgelLinker linker;
  return linker.LinkEdgels(curves, edgels, width, height, useDoG, params);
}

}  // namespace kx
