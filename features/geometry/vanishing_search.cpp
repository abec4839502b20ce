#include "features/geometry/vanishing_search.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>

#include "features/geometry/vanishing_consistency.h"
#include "features/geometry/vanishing_score.h"

namespace kx {

namespace {

std::atomic<VPScorer> g_scorer{VPScorer::Batched};

// The available segments in candidate order, one array per quantity so that the exhaustive
// scorer's tests run as a plain loop the compiler can vectorise.
struct Pool {
  std::vector<double> x1, y1, x2, y2, mx, my, sx, sy, ss;
  std::vector<float> length;
  std::vector<double> consistent;  // 1 or 0, in lanes as wide as the tests' own

  void Build(const std::vector<int32_t>& candidates, const std::vector<LineSegment>& segments) {
    const size_t n = candidates.size();
    for (std::vector<double>* v : {&x1, &y1, &x2, &y2, &mx, &my, &sx, &sy, &ss}) v->resize(n);
    length.resize(n);
    consistent.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const LineSegment& s = segments[static_cast<size_t>(candidates[i])];
      x1[i] = s.x1;
      y1[i] = s.y1;
      x2[i] = s.x2;
      y2[i] = s.y2;
      mx[i] = (s.x1 + s.x2) / 2.0;
      my[i] = (s.y1 + s.y2) / 2.0;
      sx[i] = s.x1 - s.x2;
      sy[i] = s.y1 - s.y2;
      ss[i] = sx[i] * sx[i] + sy[i] * sy[i];
      length[i] = s.length;
    }
  }

  size_t Size() const { return length.size(); }

  bool Between(size_t i, double u, double v) const { return vp_detail::Between(x1[i], y1[i], x2[i], y2[i], u, v); }

  // The consensus score over every candidate, summed in candidate order (= index order).
  float Score(const Homog3& p, double sin2Threshold) {
    const double X = p[0], Y = p[1], W = p[2];
    const size_t n = length.size();
    // Plain pointers: the byte stores of the mask could otherwise alias the vectors' own fields.
    const double* __restrict px1 = x1.data();
    const double* __restrict py1 = y1.data();
    const double* __restrict px2 = x2.data();
    const double* __restrict py2 = y2.data();
    const double* __restrict pmx = mx.data();
    const double* __restrict pmy = my.data();
    const double* __restrict psx = sx.data();
    const double* __restrict psy = sy.data();
    const double* __restrict pss = ss.data();
    double* __restrict ok = consistent.data();
    if (W == 0.0) {
      for (size_t i = 0; i < n; ++i) {
        ok[i] = vp_detail::WithinAngle(X, Y, W, pmx[i], pmy[i], psx[i], psy[i], pss[i], sin2Threshold) ? 1.0 : 0.0;
      }
    } else {
      const double u = X / W, v = Y / W;
      for (size_t i = 0; i < n; ++i) {
        const bool within =
            vp_detail::WithinAngle(X, Y, W, pmx[i], pmy[i], psx[i], psy[i], pss[i], sin2Threshold) &
            !vp_detail::Between(px1[i], py1[i], px2[i], py2[i], u, v);
        ok[i] = within ? 1.0 : 0.0;
      }
    }
    float score = 0.0f;
    for (size_t i = 0; i < n; ++i) {
      if (ok[i] != 0.0) score += length[i];
    }
    return score;
  }
};

// Points scored together: their coordinates side by side, padded with zero points (which no
// segment points at) to a multiple of the kernels' batch.
struct PointBatch {
  std::vector<double> X, Y, W, u, v;
  std::vector<float> score;

  void Reserve(size_t n) {
    for (std::vector<double>* a : {&X, &Y, &W, &u, &v}) a->reserve(n);
    score.reserve(n);
  }
  void Clear() {
    for (std::vector<double>* a : {&X, &Y, &W, &u, &v}) a->clear();
    score.clear();
  }
  // The same u, v as the exhaustive scorer's.
  void Add(const Homog3& p) {
    X.push_back(p[0]);
    Y.push_back(p[1]);
    W.push_back(p[2]);
    u.push_back(p[2] != 0.0 ? p[0] / p[2] : 0.0);
    v.push_back(p[2] != 0.0 ? p[1] / p[2] : 0.0);
    score.push_back(0.0f);
  }
  size_t Size() const { return X.size(); }
};

}  // namespace

void SetVPScorer(VPScorer scorer) { g_scorer.store(scorer); }
VPScorer GetVPScorer() { return g_scorer.load(); }

HRESULT SearchBestSample(VPBestSample& best, const std::vector<int32_t>& candidates,
                         const std::vector<LineSegment>& segments, const std::vector<Homog3>& lineEqns,
                         std::span<const VanishingPoint> earlier, const VPParams& params, CRandom& random,
                         VPScorer scorer) {
  const size_t n = candidates.size();
  if (n == 0) return S_OK;
  try {
    // Length-weighted sampling: candidate i fills weight[i] consecutive places of the table
    // from start[i] on, so one uniform draw picks a segment with probability ~ its length.
    std::vector<int64_t> weight(n), start(n);
    int64_t total = 0;
    for (size_t i = 0; i < n; ++i) {
      weight[i] = static_cast<int32_t>(static_cast<double>(segments[static_cast<size_t>(candidates[i])].length) + 0.5);
      if (weight[i] < 0) weight[i] = 0;
      start[i] = total;
      total += weight[i];
    }
    // Without weight nothing can be drawn: no pair, no point.
    if (total == 0) return S_OK;
    std::vector<int32_t> table(static_cast<size_t>(total));
    for (size_t i = 0; i < n; ++i) {
      std::fill_n(table.begin() + start[i], weight[i], static_cast<int32_t>(i));
    }

    Pool pool;
    pool.Build(candidates, segments);
    const double sin2 = vp_detail::Sin2(params.ransacAndLeastSqAngleThreshold);
    const int64_t samples = std::max<int64_t>(params.minRansacTries, static_cast<int64_t>(n));
    constexpr int64_t kRange = CRandom::kMax + 1;

    // Draws sample t's pair; false for a wasted one (the same segment twice, or a meeting point
    // inside one of the two).
    const auto draw = [&](Homog3& p) {
      const int64_t r1 = random.Next();
      const int64_t r2 = random.Next();
      // The second segment is drawn from the table without the first one's places. Products
      // are formed in 64 bits: total lengths beyond 65536 pixels are common on large images.
      const int32_t ia = table[static_cast<size_t>(r1 * total / kRange)];
      const int64_t q = r2 * (total - weight[static_cast<size_t>(ia)]) / kRange;
      int32_t ib;
      if (q >= start[static_cast<size_t>(ia)]) {
        const int64_t at = weight[static_cast<size_t>(ia)] + q;
        ib = at < total ? table[static_cast<size_t>(at)] : ia;
      } else {
        ib = table[static_cast<size_t>(q)];
      }
      if (ia == ib) return false;
      const size_t sa = static_cast<size_t>(candidates[static_cast<size_t>(ia)]);
      const size_t sb = static_cast<size_t>(candidates[static_cast<size_t>(ib)]);
      p = Cross(lineEqns[sa], lineEqns[sb]);
      if (p[2] != 0.0) {
        const double u = p[0] / p[2], v = p[1] / p[2];
        if (pool.Between(static_cast<size_t>(ia), u, v) || pool.Between(static_cast<size_t>(ib), u, v)) {
          return false;
        }
      }
      return true;
    };
    const auto nearEarlier = [&](const Homog3& p) {
      return MinAngleToVPs(p, earlier, params) < params.minAngleBetweenVPs;
    };

    if (scorer == VPScorer::Exhaustive) {
      for (int64_t t = 0; t < samples; ++t) {
        Homog3 p;
        if (!draw(p)) continue;
        const float score = nearEarlier(p) ? 0.0f : pool.Score(p, sin2);
        if (score > best.score) {
          best.score = score;
          best.point = p;
          best.sample = t;
        }
      }
      return S_OK;
    }

    // Rounds of points scored together, then offered in draw order with the rule above. Each
    // round's draws come after the previous round's, so the first sample reaching the best
    // score still wins.
    const VPScoreFn scoreKernel = SelectVPScores();
    const VPSegmentArrays arrays = {pool.x1.data(), pool.y1.data(), pool.x2.data(), pool.y2.data(),
                                    pool.mx.data(), pool.my.data(), pool.sx.data(), pool.sy.data(),
                                    pool.ss.data(), pool.length.data()};
    constexpr size_t kRound = 1024;
    // Segments per pass of a round: their arrays (80 bytes a segment) stay in the cache while
    // every point of the round runs over them.
    constexpr size_t kTile = 2048;
    PointBatch batch;
    batch.Reserve(kRound + kVPBatchMultiple);
    // The round's useful draws in draw order; those near an earlier point score 0 unscored.
    struct Drawn {
      int64_t t;
      Homog3 p;
      int32_t slot;  // place in the batch, -1 when near an earlier point
    };
    std::vector<Drawn> round;
    round.reserve(kRound);
    for (int64_t t = 0; t < samples;) {
      batch.Clear();
      round.clear();
      for (; t < samples && round.size() < kRound; ++t) {
        Homog3 p;
        if (!draw(p)) continue;
        if (nearEarlier(p)) {
          round.push_back({t, p, -1});
        } else {
          round.push_back({t, p, static_cast<int32_t>(batch.Size())});
          batch.Add(p);
        }
      }
      if (round.empty()) break;
      if (batch.Size() != 0) {
        while (batch.Size() % kVPBatchMultiple != 0) batch.Add({0.0, 0.0, 0.0});
        const VPPointArrays points = {batch.X.data(), batch.Y.data(), batch.W.data(), batch.u.data(),
                                      batch.v.data()};
        for (size_t begin = 0; begin < n; begin += kTile) {
          scoreKernel(arrays, begin, std::min(n, begin + kTile), points, batch.Size(), sin2, batch.score.data());
        }
      }
      for (const Drawn& d : round) {
        const float score = d.slot < 0 ? 0.0f : batch.score[static_cast<size_t>(d.slot)];
        if (score > best.score) {
          best.score = score;
          best.point = d.p;
          best.sample = d.t;
        }
      }
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

}  // namespace kx
