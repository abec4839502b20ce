#include "features/geometry/vanishing_search.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <new>
#include <numbers>

#include "core/parallel.h"
#include "features/geometry/vanishing_consistency.h"
#include "features/geometry/vanishing_score.h"

namespace kx {

namespace {

std::atomic<VPScorer> g_scorer{VPScorer::Auto};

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
  float Score(const Vec3& p, double sin2Threshold) {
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
        const bool within = vp_detail::WithinAngle(X, Y, W, pmx[i], pmy[i], psx[i], psy[i], pss[i], sin2Threshold) &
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
  void Add(const Vec3& p) {
    X.push_back(p[0]);
    Y.push_back(p[1]);
    W.push_back(p[2]);
    u.push_back(p[2] != 0.0 ? p[0] / p[2] : 0.0);
    v.push_back(p[2] != 0.0 ? p[1] / p[2] : 0.0);
    score.push_back(0.0f);
  }
  size_t Size() const { return X.size(); }
};

// Whether every sum of the lengths is exact in double, in any order: each length a whole
// multiple of the smallest length's unit in the last place (a float's ulp divides every larger
// float's), their total at most 2^53 such units. Lengths must be finite and not negative.
bool LengthsSumExactly(const std::vector<float>& length) {
  double unit = INFINITY, total = 0.0;
  for (const float l : length) {
    if (!(l >= 0.0f) || !std::isfinite(l)) return false;
    if (l == 0.0f) continue;
    unit = std::min(unit, static_cast<double>(std::nextafter(l, INFINITY) - l));
    total += l;
  }
  // The computed total is within a relative 2^-53 per addition of the true one: far inside the
  // margin below for any number of segments an image can give.
  return total * (1.0 + 1e-6) <= std::ldexp(unit, 53) && total <= 1e30;
}

// Bounds on a float sum of m non-negative floats, in any order, whose exact sum is `exact`: each
// of its m - 1 roundings moves it by at most a relative 2^-24, so it lies within exact (1 +- g),
// g = m u / (1 - m u), u = 2^-24; the factors 1 +- 1e-12 cover the rounding of the bounds' own
// arithmetic. No bound at all (0 and infinity) for sums too long for g to be small.
void FloatSumBounds(double exact, size_t m, double& lo, double& hi) {
  const double mu = static_cast<double>(m) * 0x1p-24;
  if (!(mu < 0.25)) {
    lo = 0.0;
    hi = INFINITY;
    return;
  }
  const double g = mu / (1.0 - mu);
  lo = exact * (1.0 - g) * (1.0 - 1e-12);
  hi = exact * (1.0 + g) * (1.0 + 1e-12);
}

// ---------------------------------------------------------------------------------------------
// The indexed scorer: a sample only tests the segments that may point at it.
//
// The segments are put once per search into kBins orientation bins (mod pi); on large sets each
// bin is further cut into slabs along its central direction d0, groups of about as many
// segments. Within a group they are sorted by the offset n0 . m of their mid-point m along the
// bin's central normal n0. A segment of bin b passing the exact test against the sample v
// points at v within the threshold theta, so v - m makes an angle of at most psi = theta + half
// a bin (+ margin) with d0, hence (psi below 90 degrees)
//   |n0 . v - n0 . m| = |d0 . v - d0 . m| tan(angle) <= T tan psi
// with T the largest |d0 . v - d0 . m| over the group's mid-points (at most the distance from v
// to the farthest of them): only one contiguous run of each group's sorted offsets can hold
// consistent segments. A slab nearer v than the bin's far end gets a narrower strip than the
// whole bin would, which pays for its extra run on large sets only (kVPSlabsFrom). The runs are
// read off each group's cuts (equal steps of offset): a superset of the strip's places, found
// without a search (see StepOf). Bins whose
// orientations cannot meet the directions from the box of all mid-points to v (widened by
// theta) are skipped outright; for a point at infinity (W = 0) that direction is (X, Y) itself
// and whole bins are either tested or skipped. The segments of the runs are tested exactly (the
// mark kernels of vanishing_score.h), the consistent ones sorted back into candidate order and
// their lengths summed in that order, the reference's own float additions (its other additions
// add +0.0f, which changes nothing), so it is the reference's score bit for bit. A round's
// samples are scored in an order that keeps neighbouring points together (the runs they test
// then stay in the cache), each into its own slot.
//
// Why nothing consistent is dropped (the slack below is far beyond every rounding):
//  - The exact test on doubles: with d and s the computed vectors, the rounded cross product
//    and norms are within a few ulps of the real ones, so a segment passing it makes a real
//    angle alpha with sin^2 alpha <= sin^2(theta) (1 + 1e-15) + 1e-30; theta is at most 45
//    degrees (else no index), so alpha <= theta + 1e-14. Overflow could make both sides
//    infinite and pass everything: points with a coordinate beyond 1e100 (or 1e15 once divided
//    by W), or with W below 1e-100 in magnitude, are tested against every segment; segments
//    beyond 1e8 leave the search without an index.
//  - The computed d = (X - W mx, Y - W my) is, up to a relative rounding of each coordinate
//    (an angle of ~1e-16), W times v - m' for the sample's computed v = (u, v) and a point m'
//    with |m' - m| <= 2^-51 (|u| + |v| + |mx| + |my|). The offsets, T and n0 . v are computed
//    to a few ulps of the same magnitudes; the run is widened by kSlack (1 + |u| + |v| + the
//    largest coordinate) and tan psi by a relative 1e-9, which covers all of it.
//  - Orientations: the segments' come from std::atan2, the cone's corners from a polynomial
//    arctangent good to 1e-5 rad (checked by a test); kMargin (2e-3 rad) covers both and the
//    bin boundaries' rounding. A sample within D = max(1, 1e-6 (|u| + |v|)) of the box keeps
//    every bin, so moving m to m' turns a direction towards v by at most
//    2^-50 (|u| + |v| + 2e8) / D < 1e-6 rad, inside the margin too. A cone computed wider than
//    pi / 2 (a corner's angle wrapped the wrong way) keeps every bin as well.
//  - Segments with a non-finite coordinate or a squared length below 1e-20, and samples that
//    are NaN or infinite, go around the index: they are always tested exactly.

constexpr int kBins = 64;
constexpr double kBinWidth = std::numbers::pi / kBins;
// Slabs a bin is cut into on large sets.
constexpr size_t kMaxSlabs = 2;
std::atomic<size_t> g_slabsFrom{kVPSlabsFrom};
constexpr size_t kGroups = kBins * kMaxSlabs;
constexpr double kMargin = 2e-3;
constexpr double kSlack = 1e-9;

// The bins meeting the orientations [lo, hi] (angles in radians, any turn), as a bit set.
inline uint64_t BinsOf(double lo, double hi) {
  const double len = hi - lo;
  if (!(len < std::numbers::pi - 2 * kBinWidth)) return ~uint64_t{0};
  const double start = lo - std::numbers::pi * std::floor(lo / std::numbers::pi);
  if (!(start >= 0.0)) return ~uint64_t{0};  // NaN
  const int b0 = std::min(static_cast<int>(start / kBinWidth), kBins - 1);
  const int b1 = static_cast<int>((start + len) / kBinWidth);  // may pass kBins: wraps
  const int count = b1 - b0 + 1;
  if (count >= kBins) return ~uint64_t{0};
  const uint64_t run = (uint64_t{1} << count) - 1;  // count < 64
  return (run << b0) | (b0 + count > kBins ? run >> (kBins - b0) : 0);
}

// Samples whose sums are formed side by side.
constexpr size_t kGroup = 8;

// Candidate numbers are put back in order a digit at a time.
constexpr uint32_t kDigitBits = 10;

struct IndexScratch {
  std::vector<double> marked;  // the consistent segments' candidate numbers, as found
  size_t count = 0;
  std::vector<uint32_t> a, b;    // the same numbers while they are sorted
  std::vector<uint32_t> counts;  // one digit's histogram
  std::vector<float> rows;       // kGroup columns of lengths, grown as needed

  // Room for a search over n segments.
  void Reserve(size_t n) {
    if (marked.size() < n + kVPMarkSlack) {
      marked.resize(n + kVPMarkSlack);
      a.resize(n);
      b.resize(n);
    }
    counts.resize(size_t{1} << kDigitBits);
  }

  // Sorts the `count` marked numbers (all below n) into ascending order; where they end up.
  const uint32_t* SortMarked(size_t n) {
    uint32_t* from = a.data();
    uint32_t* to = b.data();
    for (size_t k = 0; k < count; ++k) from[k] = static_cast<uint32_t>(marked[k]);
    if (count <= 64) {
      std::sort(from, from + count);
      return from;
    }
    // Least significant digit first, each pass stable: a sample marks a few percent of the
    // segments, too many for comparisons, too few to walk a bit set over all of them (a branch
    // lost at nearly every word). As few passes as digits of at most kDigitBits allow, each
    // digit as short as that allows, since every pass also walks 2^digit counts.
    const uint32_t bits = static_cast<uint32_t>(std::bit_width(n - 1));
    const uint32_t passes = (bits + kDigitBits - 1) / kDigitBits;
    const uint32_t digit = (bits + passes - 1) / passes;
    const uint32_t mask = (1u << digit) - 1;
    for (uint32_t shift = 0; shift < bits; shift += digit) {
      std::fill_n(counts.begin(), mask + 1, 0u);
      for (size_t k = 0; k < count; ++k) ++counts[(from[k] >> shift) & mask];
      uint32_t sum = 0;
      for (uint32_t c = 0; c <= mask; ++c) {
        const uint32_t here = counts[c];
        counts[c] = sum;
        sum += here;
      }
      for (size_t k = 0; k < count; ++k) to[counts[(from[k] >> shift) & mask]++] = from[k];
      std::swap(from, to);
    }
    return from;
  }
};

struct SegmentIndex {
  bool usable = false;
  double tanPsi = 0.0, widen = 0.0;
  double minx = 0, maxx = 0, miny = 0, maxy = 0, largest = 0;  // box of all mid-points; coordinates
  struct Bin {
    double nx, ny;  // central normal; the central direction is (ny, -nx)
    double t0, t1;  // least and largest position d0 . m of the mid-points along it
  };
  size_t slabs = 1, ngroups = kBins;
  std::vector<Bin> groups;     // bin b's slabs are groups b * slabs to (b + 1) * slabs - 1
  std::vector<int32_t> start;  // group -> first place; one more at the end
  // Each group's offsets cut into kCuts equal steps: cut[g * (kCuts + 1) + q].at is the first
  // place of group g whose step (StepOf) is q or more, and .prefix the prefix sum there, so a
  // run's lengths are summed without a look into the far larger prefix array.
  static constexpr size_t kCuts = 256;
  struct Cut {
    double prefix;
    int32_t at;
  };
  std::vector<Cut> cut;
  std::vector<double> cutLow, cutScale;  // per group: its first offset, steps per unit (0: one step)
  // The groups' normals and extents side by side for the run kernel, padded to its batch.
  std::vector<double> groupNx, groupNy, groupT0, groupT1;
  VPGroupArrays groupArrays{};
  VPGroupRunsFn groupRuns = ScalarVPGroupRuns;
  // The single-precision filter of ExactScore: its widened squared sine.
  float filterSin2 = 0.0f;
  VPBoundRunsFn boundRuns = ScalarVPBoundRuns;
  size_t always = 0;  // places [always, n) are tested for every sample
  // The candidates in bucket order (group, then offset), with their offsets and candidate-order
  // numbers.
  std::vector<double> x1, y1, x2, y2, mx, my, sx, sy, ss, key;
  std::vector<int32_t> order;
  std::vector<double> number;   // order, as doubles for the mark kernels
  std::vector<double> lengths;  // the lengths, for the sum kernels
  std::vector<double> prefix;   // prefix[at]: the sum of lengths[0, at), exact where sums are
  VPSegmentArrays arrays{};     // the arrays above, for the mark kernels
  // The end points and lengths as floats, when every one of them is a float (a photograph's
  // are: edgel positions): the sums then read half the bytes.
  std::vector<float> fx1, fy1, fx2, fy2, flength;
  std::vector<float> fsumx, fsumy, ftx, fty;  // the single-precision filter's form of them
  bool floats = false;
  VPSegmentFloats floatArrays{};
  VPFilterSegments filterArrays{};

  void Build(const Pool& pool, double sin2) {
    const size_t n = pool.Size();
    if (!(sin2 >= 0.0 && sin2 <= 0.5)) return;
    const double theta = std::asin(std::sqrt(sin2));
    widen = theta + kMargin;
    tanPsi = std::tan(theta + kBinWidth / 2 + kMargin) * (1.0 + kSlack);
    std::vector<int32_t> bin(n, -1);
    minx = miny = INFINITY;
    maxx = maxy = -INFINITY;
    for (size_t i = 0; i < n; ++i) {
      const double c[] = {pool.x1[i], pool.y1[i], pool.x2[i], pool.y2[i],
                          pool.mx[i], pool.my[i], pool.sx[i], pool.sy[i]};
      bool ok = pool.ss[i] >= 1e-20 && std::isfinite(pool.ss[i]);
      for (const double v : c) ok = ok && std::isfinite(v);
      if (!ok) continue;
      for (const double v : c) {
        if (!(std::fabs(v) <= 1e8)) return;  // far beyond any image: no index
        largest = std::max(largest, std::fabs(v));
      }
      double phi = std::atan2(pool.sy[i], pool.sx[i]);
      if (phi < 0.0) phi += std::numbers::pi;
      bin[i] = std::clamp(static_cast<int>(phi / kBinWidth), 0, kBins - 1);
      minx = std::min(minx, pool.mx[i]);
      maxx = std::max(maxx, pool.mx[i]);
      miny = std::min(miny, pool.my[i]);
      maxy = std::max(maxy, pool.my[i]);
    }
    slabs = n >= g_slabsFrom.load() ? kMaxSlabs : 1;
    ngroups = kBins * slabs;
    // Each bin's segments by position along its central direction, cut into `slabs` groups of
    // (nearly) equal counts.
    std::vector<double> offset(n, 0.0), along(n, 0.0);
    std::vector<int32_t> binCount(kBins + 1, 0);
    for (size_t i = 0; i < n; ++i) {
      if (bin[i] < 0) continue;
      const double phi = (bin[i] + 0.5) * kBinWidth;
      const double nx = -std::sin(phi), ny = std::cos(phi);
      offset[i] = nx * pool.mx[i] + ny * pool.my[i];
      along[i] = ny * pool.mx[i] - nx * pool.my[i];
      ++binCount[static_cast<size_t>(bin[i]) + 1];
    }
    for (size_t b = 0; b < kBins; ++b) binCount[b + 1] += binCount[b];
    std::vector<int32_t> byBin(static_cast<size_t>(binCount[kBins]));
    {
      std::vector<int32_t> next(binCount.begin(), binCount.end() - 1);
      for (size_t i = 0; i < n; ++i) {
        if (bin[i] >= 0) byBin[static_cast<size_t>(next[static_cast<size_t>(bin[i])]++)] = static_cast<int32_t>(i);
      }
    }
    std::vector<int32_t> group(n, -1);
    for (size_t b = 0; b < kBins; ++b) {
      const auto first = byBin.begin() + binCount[b], last = byBin.begin() + binCount[b + 1];
      if (slabs > 1) {
        std::stable_sort(first, last, [&](int32_t p, int32_t q) {
          return along[static_cast<size_t>(p)] < along[static_cast<size_t>(q)];
        });
      }
      const size_t count = static_cast<size_t>(last - first);
      for (size_t r = 0; r < count; ++r) {
        group[static_cast<size_t>(first[static_cast<ptrdiff_t>(r)])] =
            static_cast<int32_t>(b * slabs + r * slabs / count);
      }
    }
    groups.resize(ngroups);
    for (size_t g = 0; g < ngroups; ++g) {
      const double phi = (static_cast<double>(g / slabs) + 0.5) * kBinWidth;
      groups[g] = {-std::sin(phi), std::cos(phi), INFINITY, -INFINITY};
    }
    start.assign(ngroups + 1, 0);
    for (size_t i = 0; i < n; ++i) {
      if (group[i] < 0) continue;
      Bin& g = groups[static_cast<size_t>(group[i])];
      g.t0 = std::min(g.t0, along[i]);
      g.t1 = std::max(g.t1, along[i]);
      ++start[static_cast<size_t>(group[i]) + 1];
    }
    for (size_t g = 0; g < ngroups; ++g) start[g + 1] += start[g];
    always = static_cast<size_t>(start[ngroups]);
    order.resize(n);
    std::vector<int32_t> next(start.begin(), start.end() - 1);
    size_t tail = always;
    for (size_t i = 0; i < n; ++i) {
      const size_t at = group[i] >= 0 ? static_cast<size_t>(next[static_cast<size_t>(group[i])]++) : tail++;
      order[at] = static_cast<int32_t>(i);
    }
    for (size_t g = 0; g < ngroups; ++g) {
      std::stable_sort(order.begin() + start[g], order.begin() + start[g + 1], [&](int32_t p, int32_t q) {
        return offset[static_cast<size_t>(p)] < offset[static_cast<size_t>(q)];
      });
    }
    for (std::vector<double>* v : {&x1, &y1, &x2, &y2, &mx, &my, &sx, &sy, &ss, &key}) v->resize(n);
    for (size_t at = 0; at < n; ++at) {
      const size_t i = static_cast<size_t>(order[at]);
      x1[at] = pool.x1[i];
      y1[at] = pool.y1[i];
      x2[at] = pool.x2[i];
      y2[at] = pool.y2[i];
      mx[at] = pool.mx[i];
      my[at] = pool.my[i];
      sx[at] = pool.sx[i];
      sy[at] = pool.sy[i];
      ss[at] = pool.ss[i];
      key[at] = offset[i];
    }
    cut.assign(ngroups * (kCuts + 1), Cut{0.0, 0});
    cutLow.assign(ngroups, 0.0);
    cutScale.assign(ngroups, 0.0);
    for (size_t b = 0; b < ngroups; ++b) {
      const size_t b0 = static_cast<size_t>(start[b]), b1 = static_cast<size_t>(start[b + 1]);
      if (b0 < b1 && key[b1 - 1] > key[b0]) {
        cutLow[b] = key[b0];
        cutScale[b] = kCuts / (key[b1 - 1] - key[b0]);
      }
      // Step q starts at the first place whose own step is q or more.
      size_t at = b0;
      for (size_t q = 0; q <= kCuts; ++q) {
        while (at < b1 && StepOf(b, key[at]) < q) ++at;
        cut[b * (kCuts + 1) + q].at = static_cast<int32_t>(at);
      }
    }
    const size_t padded = (ngroups + kVPGroupBatch - 1) / kVPGroupBatch * kVPGroupBatch;
    for (std::vector<double>* v : {&groupNx, &groupNy, &groupT0, &groupT1}) v->assign(padded, 0.0);
    for (size_t g = 0; g < ngroups; ++g) {
      groupNx[g] = groups[g].nx;
      groupNy[g] = groups[g].ny;
      groupT0[g] = groups[g].t0;
      groupT1[g] = groups[g].t1;
    }
    cutLow.resize(padded, 0.0);
    cutScale.resize(padded, 0.0);
    groupArrays = {groupNx.data(), groupNy.data(), groupT0.data(), groupT1.data(), cutLow.data(), cutScale.data()};
    groupRuns = SelectVPGroupRuns();
    boundRuns = SelectVPBoundRuns();
    filterSin2 = VPFilterSin2(sin2);
    number.assign(order.begin(), order.end());
    lengths.resize(n);
    for (size_t at = 0; at < n; ++at) lengths[at] = pool.length[static_cast<size_t>(order[at])];
    prefix.assign(n + 1, 0.0);
    for (size_t at = 0; at < n; ++at) prefix[at + 1] = prefix[at] + lengths[at];
    for (Cut& q : cut) q.prefix = prefix[static_cast<size_t>(q.at)];
    // The mark kernels' last vector of a run may read past the last place.
    for (std::vector<double>* v : {&x1, &y1, &x2, &y2, &mx, &my, &sx, &sy, &ss, &number, &lengths}) {
      v->resize(n + kVPMarkSlack);
    }
    arrays = {x1.data(), y1.data(), x2.data(), y2.data(), mx.data(),
              my.data(), sx.data(), sy.data(), ss.data(), nullptr};
    const auto isFloat = [](double a) {
      const float f = static_cast<float>(a);
      return static_cast<double>(f) == a || (a != a && f != f);
    };
    floats = true;
    for (size_t at = 0; at < n && floats; ++at) {
      floats = isFloat(x1[at]) && isFloat(y1[at]) && isFloat(x2[at]) && isFloat(y2[at]);
    }
    if (floats) {
      for (std::vector<float>* v : {&fx1, &fy1, &fx2, &fy2, &flength}) v->assign(n + kVPMarkSlack, 0.0f);
      for (size_t at = 0; at < n; ++at) {
        fx1[at] = static_cast<float>(x1[at]);
        fy1[at] = static_cast<float>(y1[at]);
        fx2[at] = static_cast<float>(x2[at]);
        fy2[at] = static_cast<float>(y2[at]);
        flength[at] = pool.length[static_cast<size_t>(order[at])];
      }
      floatArrays = {fx1.data(), fy1.data(), fx2.data(), fy2.data(), flength.data()};
      for (std::vector<float>* v : {&fsumx, &fsumy, &ftx, &fty}) v->assign(n + kVPMarkSlack, 0.0f);
      // The places of the index (the others are counted whole, never filtered).
      for (size_t at = 0; at < always; ++at) {
        VPFilterSegmentOf(fx1[at], fy1[at], fx2[at], fy2[at], fsumx[at], fsumy[at], ftx[at], fty[at]);
      }
      filterArrays = {fsumx.data(), fsumy.data(), ftx.data(), fty.data(), flength.data()};
    }
    usable = true;
  }

  // Points with the same key test much the same runs: the direction from the mid-points' box
  // (one of 256 sectors), then the distance (doubling steps). Scoring a round in key order keeps
  // those runs in the cache from one point to the next; the order changes no score.
  uint32_t LocalityKey(double X, double Y, double W, double u, double v) const {
    const double cx = (minx + maxx) / 2, cy = (miny + maxy) / 2;
    double dx = X, dy = Y, far = 63.0;
    if (W != 0.0) {
      dx = u - cx;
      dy = v - cy;
      far = std::clamp(std::log2(std::hypot(dx, dy) + 1.0), 0.0, 62.0);
    }
    const double turn = vp_detail::FastAtan2(dy, dx) / (2 * std::numbers::pi) + 0.5;  // NaN for NaN points
    const double sector = std::clamp(turn * 256.0, 0.0, 255.0);
    if (!(sector >= 0.0) || !(far >= 0.0)) return 0;
    return static_cast<uint32_t>(sector) << 6 | static_cast<uint32_t>(far);
  }

  // The step of group b that offset x falls in. It never decreases as x grows (each rounding on
  // the way is monotonic), so every place whose offset is at least x lies at or after the first
  // place of x's step, and every place whose offset is at most x before the first place of the
  // next step: runs read off the cuts hold every segment of the strip, without looking at an
  // offset. A NaN offset has no step (kCuts).
  size_t StepOf(size_t b, double x) const {
    const double q = std::floor((x - cutLow[b]) * cutScale[b]);
    if (!(q == q)) return kCuts;
    return static_cast<size_t>(std::clamp(q, 0.0, kCuts - 1.0));
  }

  // Calls run(b, e, mass) for each run of places [b, e) that may hold segments consistent with
  // the point (X, Y, W) = (u, v), mass being prefix[e] - prefix[b].
  template <class Run>
  void ForEachRun(double X, double Y, double W, double u, double v, Run&& run) const {
    const size_t n = order.size();
    const double big = 1e100, small = 1e-100;
    bool cones;
    if (W == 0.0) {
      const double h = std::max(std::fabs(X), std::fabs(Y));
      cones = h >= small && h <= big;
    } else {
      cones = std::fabs(W) >= small && std::fabs(W) <= big && std::fabs(X) <= big && std::fabs(Y) <= big &&
              std::fabs(u) <= 1e15 && std::fabs(v) <= 1e15;
    }
    const auto whole = [&](size_t b, size_t e) { run(b, e, prefix[e] - prefix[b]); };
    if (!cones) {
      whole(0, n);
    } else if (W == 0.0) {
      const double a = vp_detail::FastAtan2(Y, X);
      for (uint64_t m = BinsOf(a - widen, a + widen); m != 0; m &= m - 1) {
        const size_t b = static_cast<size_t>(__builtin_ctzll(m));
        whole(static_cast<size_t>(start[b * slabs]), static_cast<size_t>(start[(b + 1) * slabs]));
      }
      whole(always, n);
    } else {
      uint64_t mask = ~uint64_t{0};
      const double near = std::max(1.0, 1e-6 * (std::fabs(u) + std::fabs(v)));
      if (u < minx - near || u > maxx + near || v < miny - near || v > maxy + near) {
        const double a0 = vp_detail::FastAtan2(v - miny, u - minx);
        double lo = 0.0, hi = 0.0;
        for (const double ak : {vp_detail::FastAtan2(v - miny, u - maxx), vp_detail::FastAtan2(v - maxy, u - minx),
                                vp_detail::FastAtan2(v - maxy, u - maxx)}) {
          double d = ak - a0;
          d = d > std::numbers::pi ? d - 2 * std::numbers::pi : d;
          d = d <= -std::numbers::pi ? d + 2 * std::numbers::pi : d;
          lo = std::min(lo, d);
          hi = std::max(hi, d);
        }
        if (hi - lo <= std::numbers::pi / 2) mask = BinsOf(a0 + lo - widen, a0 + hi + widen);
      }
      const double slack = kSlack * (1.0 + std::fabs(u) + std::fabs(v) + largest);
      // Every group's places at once (a NaN bound keeps the whole group); the cuts of the bins
      // in the cone asked for ahead, then the runs, by when those loads have had time to arrive.
      int32_t first[kGroups], last[kGroups];
      groupRuns(groupArrays, ngroups, u, v, tanPsi, slack, static_cast<int32_t>(kCuts), first, last);
      size_t at[kGroups][2];
      size_t nat = 0;
      const Cut* c = cut.data();
      for (; mask != 0; mask &= mask - 1) {
        const size_t bin = static_cast<size_t>(__builtin_ctzll(mask));
        for (size_t b = bin * slabs; b < (bin + 1) * slabs; ++b) {
          at[nat][0] = static_cast<size_t>(first[b]);
          at[nat][1] = static_cast<size_t>(last[b]);
          __builtin_prefetch(c + at[nat][0]);
          __builtin_prefetch(c + at[nat][1]);
          ++nat;
        }
      }
      for (size_t i = 0; i < nat; ++i) {
        const Cut& lo = c[at[i][0]];
        const Cut& hi = c[at[i][1]];
        if (lo.at < hi.at) run(static_cast<size_t>(lo.at), static_cast<size_t>(hi.at), hi.prefix - lo.prefix);
      }
      whole(always, n);
    }
  }

  static bool IsZero(double X, double Y, double W) { return X == 0.0 && Y == 0.0 && W == 0.0; }

  // Points the single-precision filter serves: finite ones the cones of ForEachRun serve, close
  // enough for float coordinates to place them well.
  bool Filtered(double X, double Y, double W, double u, double v) const {
    if (W == 0.0) {
      const double h = std::max(std::fabs(X), std::fabs(Y));
      return h >= 1e-100 && h <= 1e100;
    }
    return std::fabs(W) >= 1e-100 && std::fabs(W) <= 1e100 && std::fabs(X) <= 1e100 && std::fabs(Y) <= 1e100 &&
           std::fabs(u) + std::fabs(v) <= 1e9;
  }

  // The exact sum of the lengths of the segments consistent with one sample (valid when the
  // lengths sum exactly, see LengthsSumExactly) and how many there are, unless the sample cannot
  // matter: false as soon as the float score it could still reach (its sum so far plus the
  // lengths of the runs left, by their exact prefix sums) is not above `beat` or is below
  // `floor`.
  bool ExactScore(double X, double Y, double W, double u, double v, double sin2, VPSumRunsFn sum,
                  VPSumRunsFloatsFn sumFloats, double beat, double floor, double& total, size_t& count) const {
    // The zero point (a round's padding, or the meeting "point" of two segments on one line)
    // makes every direction zero: nothing is consistent with it, and it would test every place.
    if (IsZero(X, Y, W)) return false;
    uint32_t begins[kGroups + 1], ends[kGroups + 1];
    double masses[kGroups + 1];
    size_t nruns = 0;
    size_t places = 0;
    ForEachRun(X, Y, W, u, v, [&](size_t b, size_t e, double mass) {
      begins[nruns] = static_cast<uint32_t>(b);
      ends[nruns] = static_cast<uint32_t>(e);
      masses[nruns] = mass;
      ++nruns;
      places += e - b;
    });
    const VPPoint p = {X, Y, W, u, v};
    total = 0.0;
    count = 0;
    // The float score is at most the exact sum times the factor of FloatSumBounds for the m
    // lengths it adds up; m (those summed so far and those left) only falls as runs are
    // summed, so the first factor bounds every later one.
    double unused, factor;
    FloatSumBounds(1.0, places, unused, factor);
    const VPRunList runs = {begins, ends, masses, nruns};
    if (floats && Filtered(X, Y, W, u, v)) {
      // The single-precision filter first: nearly every sample is given up there, at a third
      // of the exact test's cost a place. The segments outside the index (the last run) are
      // counted whole.
      const bool outside = nruns > 0 && begins[nruns - 1] == always;
      const VPRunList indexed = {begins, ends, masses, nruns - (outside ? 1 : 0)};
      VPFilter filter = VPFilterFor(p, filterSin2, largest);
      // Twice the distance to every mid-point exceeds twice that to their box, and a float a, b
      // lies within a few ulps of its real value: beyond the near radius (sqrt(near2), twice the
      // real one, with 1 % to spare) of the box, no place is near.
      const double gap = std::max({minx - u, u - maxx, miny - v, v - maxy});
      if (!filter.infinite && gap > std::sqrt(static_cast<double>(filter.near2))) filter.near2 = 0.0f;
      double bound;
      if (!boundRuns(filterArrays, indexed, outside ? masses[nruns - 1] : 0.0, filter, factor, beat, floor, bound)) {
        return false;
      }
    }
    return floats ? sumFloats(floatArrays, runs, p, sin2, factor, beat, floor, total, count)
                  : sum(arrays, lengths.data(), runs, p, sin2, factor, beat, floor, total, count);
  }

  // Collects the lengths of the segments consistent with one sample into column `lane` of
  // s.rows, in candidate order; how many.
  size_t Collect(const Pool& pool, double X, double Y, double W, double u, double v, double sin2, VPMarkFn mark,
                 IndexScratch& s, size_t lane) const {
    const size_t n = order.size();
    const VPPoint p = {X, Y, W, u, v};
    s.count = 0;
    if (IsZero(X, Y, W)) return 0;  // consistent with nothing (see ExactScore)
    ForEachRun(X, Y, W, u, v, [&](size_t b, size_t e, double) {
      s.count += mark(arrays, b, e, p, sin2, number.data(), s.marked.data() + s.count);
    });
    // The marked lengths in candidate order into column `lane` of the rows.
    if (s.rows.size() < s.count * kGroup) s.rows.resize(s.count * kGroup);
    const uint32_t* sorted = s.SortMarked(n);
    float* rows = s.rows.data() + lane;
    const float* length = pool.length.data();
    for (size_t m = 0; m < s.count; ++m) rows[kGroup * m] = length[sorted[m]];
    return s.count;
  }
};

// Scores up to kGroup samples collected into the columns of s.rows, `marked[j]` lengths each.
// A sample's sum is a chain of dependent additions; side by side, the samples' chains overlap.
// Each column is its sample's lengths in candidate order, padded with +0.0f, which changes no
// sum of lengths (such a sum starts at +0.0f and is never -0.0f), so each column's sum is the
// reference's bit for bit.
void SumColumns(IndexScratch& s, const size_t* marked, size_t count, float* scores) {
  size_t rows = 0;
  for (size_t j = 0; j < count; ++j) rows = std::max(rows, marked[j]);
  for (size_t j = 0; j < kGroup; ++j) {
    for (size_t r = j < count ? marked[j] : 0; r < rows; ++r) s.rows[r * kGroup + j] = 0.0f;
  }
  float sum[kGroup] = {};
  for (size_t r = 0; r < rows; ++r) {
    for (size_t j = 0; j < kGroup; ++j) sum[j] += s.rows[r * kGroup + j];
  }
  for (size_t j = 0; j < count; ++j) scores[j] = sum[j];
}

}  // namespace

void SetVPScorer(VPScorer scorer) { g_scorer.store(scorer); }
void SetVPSlabsFrom(size_t candidates) { g_slabsFrom.store(candidates); }
VPScorer GetVPScorer() { return g_scorer.load(); }
size_t VPIndexedFrom() { return SelectedVPScoreLanes() >= 8 ? 3600 : 1200; }
VPScorer ResolveVPScorer(VPScorer scorer, size_t candidates) {
  if (scorer != VPScorer::Auto) return scorer;
  return candidates >= VPIndexedFrom() ? VPScorer::Indexed : VPScorer::Batched;
}

HRESULT SearchBestSample(VPBestSample& best, const std::vector<int32_t>& candidates,
                         const std::vector<LineSegment>& segments, const std::vector<Vec3>& lineEqns,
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

    // Sample t's pair in three steps: the first segment from its first value, the second from
    // the rest of the table by its second value, then the meeting point (false for a wasted pair:
    // the same segment twice, or a meeting point inside one of the two). Each step's loads land
    // far apart in large tables; rounds take the steps a chunk of samples at a time, so that the
    // loads of different samples overlap.
    const auto firstOf = [&](int64_t r1) { return table[static_cast<size_t>(r1 * total / kRange)]; };
    const auto secondOf = [&](int32_t ia, int64_t r2) {
      // Products are formed in 64 bits: total lengths beyond 65536 pixels are common on large
      // images.
      const int64_t q = r2 * (total - weight[static_cast<size_t>(ia)]) / kRange;
      if (q >= start[static_cast<size_t>(ia)]) {
        const int64_t at = weight[static_cast<size_t>(ia)] + q;
        return at < total ? table[static_cast<size_t>(at)] : ia;
      }
      return table[static_cast<size_t>(q)];
    };
    const auto meet = [&](int32_t ia, int32_t ib, Vec3& p) {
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
    const auto draw = [&](Vec3& p) {
      const int64_t r1 = random.Next();
      const int64_t r2 = random.Next();
      const int32_t ia = firstOf(r1);
      return meet(ia, secondOf(ia, r2), p);
    };
    const auto nearEarlier = [&](const Vec3& p) {
      return MinAngleToVPs(p, earlier, params) < params.minAngleBetweenVPs;
    };

    scorer = ResolveVPScorer(scorer, n);
    if (scorer == VPScorer::Exhaustive) {
      for (int64_t t = 0; t < samples; ++t) {
        Vec3 p;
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
    // score still wins. A round's points are scored in ranges fixed by the round's size alone,
    // each range writing its own points' slots, so the scores do not depend on the threads.
    SegmentIndex index;
    if (scorer == VPScorer::Indexed) index.Build(pool, sin2);
    // Thresholds or coordinates the index cannot serve fall back on the kernels.
    const bool indexed = index.usable;
    // With exact sums (any order gives the same double) a sample's exact score comes from the
    // sum kernels without putting its segments back into candidate order; only the samples
    // whose exact score leaves them a chance of the round's best float score are then scored
    // in that order. On photographs that is a few in a thousand.
    const bool exactFirst = indexed && LengthsSumExactly(pool.length);
    const VPScoreFn scoreKernel = SelectVPScores();
    const VPMarkFn markKernel = SelectVPMark();
    const VPSumRunsFn sumKernel = SelectVPSumRuns();
    const VPSumRunsFloatsFn sumFloatsKernel = SelectVPSumRunsFloats();
    const VPSegmentArrays arrays = {pool.x1.data(), pool.y1.data(), pool.x2.data(), pool.y2.data(), pool.mx.data(),
                                    pool.my.data(), pool.sx.data(), pool.sy.data(), pool.ss.data(), pool.length.data()};
    // Samples per round: each round ends with the workers waiting for the last range, so fewer,
    // larger rounds in smaller ranges keep the cores busier (4096 in ranges of 64 points took
    // 3-4 % less time on two cores than 1024 in ranges of 128; one core is the same).
    constexpr size_t kRound = 4096;
    // Samples drawn a step at a time (see firstOf); a round may run past kRound by less than one.
    constexpr size_t kChunk = 64;
    constexpr size_t kRoundMost = kRound + kChunk;
    // Segments per pass of a round: their arrays (80 bytes a segment) stay in the cache while
    // every point of a range runs over them.
    constexpr size_t kTile = 2048;
    // Points per range: a multiple of the kernels' batch.
    constexpr size_t kGrain = 2 * kVPBatchMultiple;
    PointBatch batch;
    batch.Reserve(kRoundMost + kVPBatchMultiple);
    // The round's useful draws in draw order; those near an earlier point score 0 unscored.
    struct Drawn {
      int64_t t;
      Vec3 p;
      int32_t slot;  // place in the batch, -1 when near an earlier point
    };
    std::vector<Drawn> round;
    round.reserve(kRoundMost);
    std::vector<std::pair<uint32_t, uint32_t>> visit;  // the indexed scorer's order: key, slot
    visit.reserve(indexed ? kRoundMost + kVPBatchMultiple : 0);
    // With exactFirst: each slot's exact score and count, then the slots still in the running.
    std::vector<double> exact(exactFirst ? kRoundMost + kVPBatchMultiple : 0);
    std::vector<uint32_t> counted(exact.size());
    std::vector<uint32_t> running;
    running.reserve(exact.size());
    std::atomic<double> roundFloor{0.0};
    // Scores `count` samples (slot(j) the batch slot of the j-th) by the indexed scorer with their
    // lengths put back in candidate order, kGroup side by side.
    const auto scoreInOrder = [&](size_t count, const auto& slot) {
      // Whatever a thread's scratch held is cleared or overwritten before use.
      thread_local IndexScratch s;
      s.Reserve(n);
      for (size_t j0 = 0; j0 < count; j0 += kGroup) {
        const size_t group = std::min(kGroup, count - j0);
        size_t marked[kGroup];
        float scores[kGroup];
        for (size_t j = 0; j < group; ++j) {
          const size_t k = slot(j0 + j);
          marked[j] =
              index.Collect(pool, batch.X[k], batch.Y[k], batch.W[k], batch.u[k], batch.v[k], sin2, markKernel, s, j);
        }
        SumColumns(s, marked, group, scores);
        for (size_t j = 0; j < group; ++j) batch.score[slot(j0 + j)] = scores[j];
      }
    };
    const std::function<void(int64_t, int64_t)> scoreRange = [&](int64_t b, int64_t e) {
      const size_t k0 = static_cast<size_t>(b), k1 = static_cast<size_t>(e);
      if (exactFirst) {
        // A sample is dropped (-1) once it cannot beat the score to beat or reach a lower bound of
        // the round's best known so far: the largest lower bound of the round's samples scored
        // yet, on any thread. Which samples that drops depends on the threads' timing, but a
        // dropped sample is never the round's winner, so the outcome does not.
        const double beat = best.score;
        double floor = roundFloor.load(std::memory_order_relaxed);
        for (size_t j = k0; j < k1; ++j) {
          const size_t k = visit[j].second;
          size_t m;
          floor = std::max(floor, roundFloor.load(std::memory_order_relaxed));
          if (index.ExactScore(batch.X[k], batch.Y[k], batch.W[k], batch.u[k], batch.v[k], sin2, sumKernel,
                               sumFloatsKernel, beat, floor, exact[k], m)) {
            counted[k] = static_cast<uint32_t>(m);
            double lo, hi;
            FloatSumBounds(exact[k], m, lo, hi);
            if (lo > floor) {
              floor = lo;
              double seen = roundFloor.load(std::memory_order_relaxed);
              while (seen < lo && !roundFloor.compare_exchange_weak(seen, lo, std::memory_order_relaxed)) {
              }
            }
          } else {
            exact[k] = -1.0;
          }
        }
        return;
      }
      if (indexed) {
        scoreInOrder(k1 - k0, [&](size_t j) { return static_cast<size_t>(visit[k0 + j].second); });
        return;
      }
      const VPPointArrays points = {batch.X.data() + k0, batch.Y.data() + k0, batch.W.data() + k0, batch.u.data() + k0,
                                    batch.v.data() + k0};
      for (size_t begin = 0; begin < n; begin += kTile) {
        scoreKernel(arrays, begin, std::min(n, begin + kTile), points, k1 - k0, sin2, batch.score.data() + k0);
      }
    };
    for (int64_t t = 0; t < samples;) {
      batch.Clear();
      round.clear();
      while (t < samples && round.size() < kRound) {
        const size_t m = static_cast<size_t>(std::min<int64_t>(kChunk, samples - t));
        int32_t ia[kChunk], ib[kChunk];
        int64_t r2[kChunk];
        for (size_t j = 0; j < m; ++j) {
          const int64_t r1 = random.Next();
          r2[j] = random.Next();
          ia[j] = firstOf(r1);
        }
        for (size_t j = 0; j < m; ++j) ib[j] = secondOf(ia[j], r2[j]);
        for (size_t j = 0; j < m; ++j, ++t) {
          Vec3 p;
          if (!meet(ia[j], ib[j], p)) continue;
          if (nearEarlier(p)) {
            round.push_back({t, p, -1});
          } else {
            round.push_back({t, p, static_cast<int32_t>(batch.Size())});
            batch.Add(p);
          }
        }
      }
      if (round.empty()) break;
      if (batch.Size() != 0) {
        while (batch.Size() % kVPBatchMultiple != 0) batch.Add({0.0, 0.0, 0.0});
        if (indexed) {
          visit.clear();
          for (size_t k = 0; k < batch.Size(); ++k) {
            visit.emplace_back(index.LocalityKey(batch.X[k], batch.Y[k], batch.W[k], batch.u[k], batch.v[k]),
                               static_cast<uint32_t>(k));
          }
          std::sort(visit.begin(), visit.end());
        }
        roundFloor.store(0.0, std::memory_order_relaxed);
        ParallelFor(static_cast<int64_t>(batch.Size()), static_cast<int64_t>(kGrain), scoreRange);
        if (exactFirst) {
          // The round's best float score is at least the largest lower bound. A sample whose upper
          // bound is below that, or not above the score to beat, cannot be the first to reach the
          // round's best, so it gets 0 unscored: never above its own score, and below the round's
          // winner or the score to beat. The others are scored in candidate order.
          double floor = 0.0;
          for (const Drawn& d : round) {
            const size_t k = static_cast<size_t>(d.slot);
            if (d.slot < 0 || exact[k] < 0.0) continue;
            double lo, hi;
            FloatSumBounds(exact[k], counted[k], lo, hi);
            floor = std::max(floor, lo);
          }
          running.clear();
          for (const Drawn& d : round) {
            if (d.slot < 0) continue;
            double lo, hi;
            const size_t k = static_cast<size_t>(d.slot);
            FloatSumBounds(exact[k], counted[k], lo, hi);
            if (exact[k] >= 0.0 && hi >= floor && hi > static_cast<double>(best.score)) {
              running.push_back(static_cast<uint32_t>(k));
            } else {
              batch.score[k] = 0.0f;
            }
          }
          scoreInOrder(running.size(), [&](size_t j) { return static_cast<size_t>(running[j]); });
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
