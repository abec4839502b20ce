// The batched sample search against the exhaustive reference scorer, and the score kernels of
// every compiled vector target against their scalar rule: same draws, same winner, same scores
// bit for bit.
#include "features/geometry/vanishing_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <utility>
#include <vector>

#include "core/parallel.h"
#include "core/simd.h"
#include "features/geometry/vanishing_consistency.h"
#include "features/geometry/vanishing_score.h"
#include "hwy/targets.h"

namespace kx {
namespace {

// Restores the default scorer when it goes out of scope.
class ScopedScorer {
 public:
  explicit ScopedScorer(VPScorer s) : previous_(GetVPScorer()) { SetVPScorer(s); }
  ~ScopedScorer() { SetVPScorer(previous_); }

 private:
  VPScorer previous_;
};

LineSegment Seg(double x1, double y1, double x2, double y2, float length) {
  LineSegment s;
  s.x1 = x1;
  s.y1 = y1;
  s.x2 = x2;
  s.y2 = y2;
  s.length = length;
  return s;
}

// A photograph-like set: pencils of segments towards a few points (finite and at infinity), with
// clutter in between. With `integerLengths` every length is a whole number, so many samples tie
// on the best score; duplicates (the same segment twice) are mixed in as well.
std::vector<LineSegment> RandomSegments(uint32_t seed, int n, bool integerLengths, bool floatEnds = false) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double width = 640, height = 480;
  struct Family {
    double x, y, w;
  };
  std::vector<Family> families = {{320 + 2000 * unit(rng), -3000 * unit(rng), 1.0},
                                  {1.0, 0.02 * (unit(rng) - 0.5), 0.0},
                                  {-800 * unit(rng), 240 + 100 * unit(rng), 1.0}};
  std::vector<LineSegment> out;
  while (static_cast<int>(out.size()) < n) {
    const double r = unit(rng);
    const double x = width * unit(rng), y = height * unit(rng);
    double len = 3.0 + 40.0 * unit(rng) * unit(rng);
    if (integerLengths) len = std::floor(len);
    double dx, dy;
    if (r < 0.75) {
      const Family& f = families[static_cast<size_t>(r * 4) % families.size()];
      dx = f.w == 0.0 ? f.x : f.x - x;
      dy = f.w == 0.0 ? f.y : f.y - y;
      const double jitter = 0.03 * (unit(rng) - 0.5);  // up to ~1 degree off the pencil
      const double c = std::cos(jitter), s = std::sin(jitter);
      const double rx = c * dx - s * dy, ry = s * dx + c * dy;
      dx = rx;
      dy = ry;
    } else {
      const double a = 6.283185307179586 * unit(rng);
      dx = std::cos(a);
      dy = std::sin(a);
    }
    const double norm = std::hypot(dx, dy);
    dx = dx / norm * len / 2;
    dy = dy / norm * len / 2;
    const float length = integerLengths ? static_cast<float>(len) : static_cast<float>(std::hypot(2 * dx, 2 * dy));
    if (floatEnds) {
      // End points a photograph's segments have: floats (the indexed scorer then filters in
      // single precision first).
      out.push_back(Seg(static_cast<float>(x - dx), static_cast<float>(y - dy), static_cast<float>(x + dx),
                        static_cast<float>(y + dy), length));
    } else {
      out.push_back(Seg(x - dx, y - dy, x + dx, y + dy, length));
    }
    if (unit(rng) < 0.05 && static_cast<int>(out.size()) < n) out.push_back(out.back());
  }
  return out;
}

struct SearchOutcome {
  HRESULT hr;
  VPBestSample best;
  uint32_t state;  // the generator after the search
};

SearchOutcome Search(VPScorer scorer, const std::vector<LineSegment>& segments, std::span<const VanishingPoint> earlier,
                     const VPParams& params, float scoreToBeat, uint32_t randomState) {
  std::vector<int32_t> candidates;
  std::vector<Vec3> lineEqns;
  for (size_t k = 0; k < segments.size(); ++k) {
    if (segments[k].length > params.minLength) candidates.push_back(static_cast<int32_t>(k));
    lineEqns.push_back(LineOf(segments[k]));
  }
  CRandom random(randomState);
  SearchOutcome o;
  o.best.score = scoreToBeat;
  o.hr = SearchBestSample(o.best, candidates, segments, lineEqns, earlier, params, random, scorer);
  o.state = random.State();
  return o;
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void ExpectSameOutcome(const SearchOutcome& got, const SearchOutcome& want) {
  EXPECT_EQ(got.hr, want.hr);
  EXPECT_EQ(got.state, want.state);
  EXPECT_EQ(got.best.sample, want.best.sample);
  EXPECT_TRUE(SameBits(got.best.score, want.best.score)) << got.best.score << " vs " << want.best.score;
  for (int c = 0; c < 3; ++c) EXPECT_TRUE(SameBits(got.best.point[c], want.best.point[c])) << c;
}

// Sets the number of threads of kx::ParallelFor, back to 1 when it goes out of scope.
class ScopedThreads {
 public:
  explicit ScopedThreads(int32_t threads) { SetParallelThreads(threads); }
  ~ScopedThreads() { SetParallelThreads(1); }
};

// The index cuts its bins into slabs from the given size of set on (0: always).
class ScopedSlabsFrom {
 public:
  explicit ScopedSlabsFrom(size_t candidates) { SetVPSlabsFrom(candidates); }
  ~ScopedSlabsFrom() { SetVPSlabsFrom(kVPSlabsFrom); }
};

// The scorers under test against the exhaustive reference: the batched kernels (vector and
// scalar) and the indexed prefilter, its bins whole or in slabs, on one to three threads.
struct Variant {
  const char* name;
  VPScorer scorer;
  bool vectors;
  int32_t threads;
  bool slabs = false;
};
const Variant kVariants[] = {
    {"batched, vector kernels", VPScorer::Batched, true, 1},
    {"batched, scalar kernels", VPScorer::Batched, false, 1},
    {"batched, 2 threads", VPScorer::Batched, true, 2},
    {"batched, 3 threads", VPScorer::Batched, true, 3},
    {"indexed", VPScorer::Indexed, true, 1},
    {"indexed, scalar kernels", VPScorer::Indexed, false, 1},
    {"indexed, 2 threads", VPScorer::Indexed, true, 2},
    {"indexed, 3 threads", VPScorer::Indexed, true, 3},
    {"indexed, slabs", VPScorer::Indexed, true, 1, true},
    {"indexed, slabs, scalar kernels", VPScorer::Indexed, false, 1, true},
    {"indexed, slabs, 2 threads", VPScorer::Indexed, true, 2, true},
};

TEST(VPSampleSearch, EveryScorerEqualsExhaustiveOnRandomSegmentSets) {
  struct Case {
    int n;
    int tries;
    bool integerLengths;
  };
  const Case cases[] = {{0, 100, false},   {1, 100, false},    {2, 100, true},   {3, 50, false},    {7, 300, true},
                        {31, 100, false},  {33, 1000, true},   {100, 200, true}, {257, 100, false}, {1000, 50, true},
                        {2500, 10, false}, {2500, 3000, true}, {5000, 300, true}};
  int winners = 0, earlierWinners = 0;
  for (const Case& c : cases) {
    for (uint32_t seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE(testing::Message() << "n " << c.n << " tries " << c.tries << " seed " << seed);
      std::vector<LineSegment> segments =
          RandomSegments(seed * 7919u + static_cast<uint32_t>(c.n), c.n, c.integerLengths, seed % 2 == 0);
      VPParams params;
      InitCameraParams(params, 640, 480);
      params.minRansacTries = c.tries;
      if (seed == 4) {
        // A length whose unit is too fine for exact sums of the others: the indexed scorer then
        // orders every sample's segments.
        segments.push_back(Seg(1, 2, 3, 4, 1e-30f));
        params.minLength = 0.0f;
      }
      params.ransacAndLeastSqAngleThreshold = seed % 3 == 0 ? 0.5f : 2.0f;
      // An earlier point makes the samples near it score 0.
      std::vector<VanishingPoint> earlier(seed % 2);
      for (VanishingPoint& vp : earlier) vp.SetPoint({0.0, 1.0, 0.0});
      const float scoreToBeat = seed == 5 ? 40.0f : 0.0f;
      const SearchOutcome want = Search(VPScorer::Exhaustive, segments, earlier, params, scoreToBeat, seed);
      for (const Variant& v : kVariants) {
        SCOPED_TRACE(v.name);
        ScopedVectorKernels kernels(v.vectors);
        ScopedThreads threads(v.threads);
        ScopedSlabsFrom slabs(v.slabs ? 0 : kVPSlabsFrom);
        ExpectSameOutcome(Search(v.scorer, segments, earlier, params, scoreToBeat, seed), want);
      }
      winners += want.best.sample >= 0;
      earlierWinners += want.best.sample >= 0 && !earlier.empty();
    }
  }
  // The sets are not degenerate: most searches find a winner, also with an earlier point.
  EXPECT_GT(winners, 40);
  EXPECT_GT(earlierWinners, 15);
}

// Sets that stress the indexed scorer's prefilter: exactly parallel segments (samples at
// infinity), meeting points on end points and mid-points, many equal offsets and orientations on
// bin boundaries (integer coordinates), every mid-point in one column or at one point, zero-length
// and non-finite segments, a zero threshold.
TEST(VPSampleSearch, IndexedEqualsExhaustiveOnDegenerateSets) {
  enum Kind { kAxisGrid, kOneColumn, kOneMidPoint, kZeroAndNaN };
  for (const Kind kind : {kAxisGrid, kOneColumn, kOneMidPoint, kZeroAndNaN}) {
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(testing::Message() << "kind " << kind << " seed " << seed);
      std::mt19937 rng(seed * 31u + static_cast<uint32_t>(kind));
      std::uniform_int_distribution<int> coord(0, 40);
      std::vector<LineSegment> segments;
      for (int k = 0; k < 600; ++k) {
        const double x = coord(rng) * 8, y = coord(rng) * 6, len = 6 + coord(rng) % 9;
        const double a = k * 0.37 + seed;
        switch (kind) {
          case kAxisGrid:
            segments.push_back(k % 2 ? Seg(x, y, x + len, y, static_cast<float>(len))
                                     : Seg(x, y, x, y + len, static_cast<float>(len)));
            break;
          case kOneColumn:  // every mid-point on x = 100
            segments.push_back(Seg(100 - len * std::cos(a), y - len * std::sin(a), 100 + len * std::cos(a),
                                   y + len * std::sin(a), static_cast<float>(2 * len)));
            break;
          case kOneMidPoint:  // every mid-point at (50, 60): samples sit on it
            segments.push_back(Seg(50 - len * std::cos(a), 60 - len * std::sin(a), 50 + len * std::cos(a),
                                   60 + len * std::sin(a), static_cast<float>(2 * len)));
            break;
          case kZeroAndNaN:
            if (k % 10 == 3) {
              segments.push_back(Seg(x, y, x, y, static_cast<float>(len)));  // no extent, some length
            } else if (k % 50 == 7) {
              segments.push_back(Seg(x, NAN, x + len, y, static_cast<float>(len)));
            } else {
              segments.push_back(Seg(x, y, x + len * std::cos(a), y + len * std::sin(a), static_cast<float>(len)));
            }
            break;
        }
      }
      VPParams params;
      InitCameraParams(params, 640, 480);
      params.minRansacTries = 1500;
      params.ransacAndLeastSqAngleThreshold = seed == 2 ? 0.0f : 2.0f;
      std::vector<VanishingPoint> earlier(seed == 3 ? 1 : 0);
      for (VanishingPoint& vp : earlier) vp.SetPoint({1.0, 0.0, 0.0});
      const SearchOutcome want = Search(VPScorer::Exhaustive, segments, earlier, params, 0.0f, seed);
      for (const int32_t threads : {1, 2}) {
        for (const size_t slabsFrom : {kVPSlabsFrom, size_t{0}}) {
          ScopedThreads scoped(threads);
          ScopedSlabsFrom slabs(slabsFrom);
          ExpectSameOutcome(Search(VPScorer::Indexed, segments, earlier, params, 0.0f, seed), want);
        }
      }
    }
  }
}

// The arctangent behind the prefilter's cones stays within the error its margin allows for.
TEST(VPSampleSearch, FastArctangentIsWithinItsBound) {
  double worst = 0.0;
  for (int k = -200000; k <= 200000; ++k) {
    const double a = k * (3.14159265358979323846 / 200000);
    for (const double r : {1e-3, 1.0, 7e5}) {
      const double x = k == 100000 || k == -100000 ? 0.0 : r * std::cos(a);
      const double y = k == 0 || k == 200000 || k == -200000 ? 0.0 : r * std::sin(a);
      worst = std::max(worst, std::fabs(vp_detail::FastAtan2(y, x) - std::atan2(y, x)));
    }
  }
  EXPECT_LT(worst, 1.5e-5);
  EXPECT_EQ(vp_detail::FastAtan2(0.0, -1.0), std::atan2(0.0, -1.0));
  EXPECT_EQ(vp_detail::FastAtan2(0.0, 0.0), 0.0);
}

TEST(VPSampleSearch, TiesGoToTheFirstDraw) {
  // Four segments of length 10 in two parallel pairs: every useful sample scores 20 (its own
  // pair, or one segment of each pair meeting at an end point), so the first useful draw wins.
  const std::vector<LineSegment> segments = {Seg(0, 0, 10, 0, 10.0f), Seg(0, 5, 10, 5, 10.0f),
                                             Seg(100, 0, 100, 10, 10.0f), Seg(105, 0, 105, 10, 10.0f)};
  VPParams params;
  InitCameraParams(params, 640, 480);
  params.minRansacTries = 500;
  const SearchOutcome want = Search(VPScorer::Exhaustive, segments, {}, params, 0.0f, 1);
  ASSERT_GE(want.best.sample, 0);
  EXPECT_EQ(want.best.score, 20.0f);
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    ScopedVectorKernels kernels(v.vectors);
    ScopedThreads threads(v.threads);
    ExpectSameOutcome(Search(v.scorer, segments, {}, params, 0.0f, 1), want);
    // A score to beat equal to the best: nothing wins.
    const SearchOutcome none = Search(v.scorer, segments, {}, params, 20.0f, 1);
    EXPECT_EQ(none.best.sample, -1);
    EXPECT_EQ(none.best.score, 20.0f);
    EXPECT_EQ(none.state, want.state);
  }
}

// The winner is the sample with the largest float score summed in candidate order, even where
// another sample's segments have the larger exact sum, and more of them. P = (-1000, 0) is met by
// A1, A2 and a short segment (candidate order), Q = (0, 1000) by two short segments, B1 and B2;
// every other pair crosses inside its segments. With u = 2^-14 (the unit of 1000), ties going to
// the even neighbour:
//   P: exact 2000 + 1.9u, in order (1000 + (1000 + u)) + 0.9u = 2000
//   Q: exact 2000 + 1.5u, in order ((u/4 + u/4) + (1000 + u)) + 1000 = 2000 + 2u
// so Q must win, whichever is drawn first.
TEST(VPSampleSearch, FloatScoreInCandidateOrderDecides) {
  const float u = 0x1p-14f;
  const std::vector<LineSegment> segments = {Seg(-900, 1, 900, 19, 1000.0f),  Seg(-900, -1, 900, -19, 1000.0f + u),
                                             Seg(-600, 0, -550, 0, 0.9f * u), Seg(0, -600, 0, -550, u / 4),
                                             Seg(0, -700, 0, -650, u / 4),    Seg(19, -900, 1, 900, 1000.0f + u),
                                             Seg(-19, -900, -1, 900, 1000.0f)};
  VPParams params;
  InitCameraParams(params, 640, 480);
  params.minLength = 0.0f;
  params.minRansacTries = 200;
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    const SearchOutcome want = Search(VPScorer::Exhaustive, segments, {}, params, 0.0f, seed);
    ASSERT_EQ(want.best.score, 2000.0f + 2 * u);
    EXPECT_NEAR(want.best.point[1] / want.best.point[2], 1000.0, 1e-6);
    for (const Variant& v : kVariants) {
      SCOPED_TRACE(v.name);
      ScopedVectorKernels kernels(v.vectors);
      ScopedThreads threads(v.threads);
      ExpectSameOutcome(Search(v.scorer, segments, {}, params, 0.0f, seed), want);
    }
  }
}

// The default scorer turns to the index from VPIndexedFrom() candidates on, with the outcome of
// the batched kernels at that size (every bin with its cuts, the sort in two passes).
TEST(VPSampleSearch, DefaultScorerTakesTheIndexOnLargeSets) {
  EXPECT_EQ(ResolveVPScorer(VPScorer::Auto, VPIndexedFrom() - 1), VPScorer::Batched);
  EXPECT_EQ(ResolveVPScorer(VPScorer::Auto, VPIndexedFrom()), VPScorer::Indexed);
  EXPECT_EQ(ResolveVPScorer(VPScorer::Exhaustive, VPIndexedFrom()), VPScorer::Exhaustive);
  const size_t n = VPIndexedFrom() + 300;
  const std::vector<LineSegment> segments = RandomSegments(11, static_cast<int>(n), false);
  VPParams params;
  InitCameraParams(params, 640, 480);
  const SearchOutcome want = Search(VPScorer::Batched, segments, {}, params, 0.0f, 3);
  ASSERT_GE(want.best.sample, 0);
  for (const int32_t threads : {1, 2}) {
    ScopedThreads scoped(threads);
    ExpectSameOutcome(Search(VPScorer::Auto, segments, {}, params, 0.0f, 3), want);
  }
}

TEST(VPSampleSearch, WholeStageIsTheSameWithEitherScorer) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    const std::vector<LineSegment> segments = RandomSegments(seed, 1500, seed % 2 == 0);
    VPParams params;
    InitCameraParams(params, 640, 480);
    params.minRansacTries = 400;
    std::vector<VanishingPoint> want, got;
    CRandom r1(seed), r2(seed);
    {
      ScopedScorer scorer(VPScorer::Exhaustive);
      ASSERT_EQ(DetectVanishingPoints(want, segments, params, r1), S_OK);
    }
    ASSERT_EQ(DetectVanishingPoints(got, segments, params, r2), S_OK);
    EXPECT_EQ(r1.State(), r2.State());
    ASSERT_EQ(got.size(), want.size());
    int found = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_TRUE(SameBits(got[i].score, want[i].score));
      EXPECT_TRUE(SameBits(got[i].vx, want[i].vx) && SameBits(got[i].vy, want[i].vy) &&
                  SameBits(got[i].vz, want[i].vz));
      EXPECT_EQ(got[i].lines, want[i].lines);
      found += want[i].score > 0.0f;
    }
    EXPECT_GE(found, 2);
  }
}

// Random points and segments, with the cases the rule singles out: points at infinity (W = 0),
// the zero point, points on a segment's mid-point, at its end point, inside it and on its line,
// segments of zero extent and repeated ones.
TEST(VPScoreKernels, EveryTargetMatchesTheScalarRuleBitForBit) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const size_t n = 300;
  // Beyond n the mark kernels may read (and must ignore): repeats of segments points lie on.
  const size_t padded = n + kVPMarkSlack;
  std::vector<double> x1(padded), y1(padded), x2(padded), y2(padded), mx(padded), my(padded), sx(padded), sy(padded),
      ss(padded);
  std::vector<float> length(padded);
  for (size_t i = 0; i < padded; ++i) {
    if (i >= n) {
      x1[i] = x1[i % 7];
      y1[i] = y1[i % 7];
      x2[i] = x2[i % 7];
      y2[i] = y2[i % 7];
    } else {
      x1[i] = 200 * unit(rng);
      y1[i] = 200 * unit(rng);
      x2[i] = i % 17 == 0 ? x1[i] : x1[i] + 30 * unit(rng);
      y2[i] = i % 17 == 0 ? y1[i] : y1[i] + 30 * unit(rng);
      if (i % 23 == 1) {  // a repeat of the previous segment
        x1[i] = x1[i - 1];
        y1[i] = y1[i - 1];
        x2[i] = x2[i - 1];
        y2[i] = y2[i - 1];
      }
    }
    mx[i] = (x1[i] + x2[i]) / 2.0;
    my[i] = (y1[i] + y2[i]) / 2.0;
    sx[i] = x1[i] - x2[i];
    sy[i] = y1[i] - y2[i];
    ss[i] = sx[i] * sx[i] + sy[i] * sy[i];
    length[i] = static_cast<float>(std::sqrt(ss[i])) + 0.1f * static_cast<float>(i % 3);
  }
  const VPSegmentArrays segs = {x1.data(), y1.data(), x2.data(), y2.data(), mx.data(),
                                my.data(), sx.data(), sy.data(), ss.data(), length.data()};
  const size_t count = 3 * kVPBatchMultiple;
  std::vector<double> X(count), Y(count), W(count), u(count), v(count);
  for (size_t k = 0; k < count; ++k) {
    const size_t i = (k * 7) % n;
    switch (k % 7) {
      case 0:  // at infinity, along a segment
        X[k] = sx[i];
        Y[k] = sy[i];
        W[k] = 0.0;
        break;
      case 1:  // on a segment's line, beyond or inside it
        X[k] = mx[i] + sx[i] * 3.0 * unit(rng);
        Y[k] = my[i] + sy[i] * 3.0 * unit(rng);
        W[k] = 1.0;
        break;
      case 2:  // a mid-point, scaled
        X[k] = mx[i] * 2.5;
        Y[k] = my[i] * 2.5;
        W[k] = 2.5;
        break;
      case 3:
        X[k] = Y[k] = W[k] = 0.0;
        break;
      case 4:  // an end point: on the line, not between the ends
        X[k] = x2[i];
        Y[k] = y2[i];
        W[k] = 1.0;
        break;
      default:
        X[k] = 1000 * unit(rng);
        Y[k] = 1000 * unit(rng);
        W[k] = unit(rng);
    }
    u[k] = W[k] != 0.0 ? X[k] / W[k] : 0.0;
    v[k] = W[k] != 0.0 ? Y[k] / W[k] : 0.0;
  }
  const VPPointArrays points = {X.data(), Y.data(), W.data(), u.data(), v.data()};
  // Two runs [0, 137) and [137, n) continue the same sums; the whole run in one call too.
  std::vector<float> want(count, 0.0f);
  for (const double sin2 : {0.0012, 0.03, 0.0}) {
    std::fill(want.begin(), want.end(), 0.0f);
    ScalarVPScores(segs, 0, 137, points, count, sin2, want.data());
    ScalarVPScores(segs, 137, n, points, count, sin2, want.data());
    int nonzero = 0;
    for (const float w : want) nonzero += w > 0.0f;
    if (sin2 > 0.0) {
      EXPECT_GT(nonzero, static_cast<int>(count / 3));
    }
    for (const int64_t target : hwy::SupportedAndGeneratedTargets()) {
      SCOPED_TRACE(hwy::TargetName(target));
      hwy::SetSupportedTargetsForTest(target);
      std::vector<float> got(count, 0.0f);
      VectorVPScores()(segs, 0, 137, points, count, sin2, got.data());
      VectorVPScores()(segs, 137, n, points, count, sin2, got.data());
      EXPECT_EQ(std::memcmp(got.data(), want.data(), count * sizeof(float)), 0);
      std::vector<float> once(count, 0.0f);
      VectorVPScores()(segs, 0, n, points, count, sin2, once.data());
      EXPECT_EQ(std::memcmp(once.data(), want.data(), count * sizeof(float)), 0);
    }
    hwy::SetSupportedTargetsForTest(0);
  }

  // The mark kernels on runs of every length from 0 to past two vectors, starting anywhere: the
  // same segments, in the same order, as the scalar rule. The sum kernels on the same runs: the
  // same count, and the sum of the marked segments' lengths (exact here: float lengths below 64,
  // a few hundred of them), whatever the order of the additions.
  std::vector<double> order(padded), lengths(padded);
  for (size_t i = 0; i < padded; ++i) order[i] = static_cast<double>((i * 37) % n);
  for (size_t i = 0; i < padded; ++i) lengths[i] = length[static_cast<size_t>(order[i])];
  const auto expectSums = [&](const VPPoint& p, size_t b, size_t e, double sin2, size_t wanted,
                              const std::vector<double>& marks) {
    double want = 0.0;
    for (size_t m = 0; m < wanted; ++m) want += length[static_cast<size_t>(marks[m])];
    double scalar = 0.0;
    ASSERT_EQ(ScalarVPSum(segs, b, e, p, sin2, lengths.data(), scalar), wanted);
    EXPECT_EQ(scalar, want);
    // As one run of a list, with a bound that never gives up.
    const uint32_t begin = static_cast<uint32_t>(b), end = static_cast<uint32_t>(e);
    const double mass = 1e9;
    const VPRunList run = {&begin, &end, &mass, 1};
    for (const int64_t target : hwy::SupportedAndGeneratedTargets()) {
      hwy::SetSupportedTargetsForTest(target);
      double got = 1.5;  // the kernels add to what is there
      size_t counted = 2;
      ASSERT_TRUE(VectorVPSumRuns()(segs, lengths.data(), run, p, sin2, 1.0, -1.0, 0.0, got, counted));
      EXPECT_EQ(counted, wanted + 2) << hwy::TargetName(target);
      EXPECT_EQ(got, want + 1.5) << hwy::TargetName(target);
    }
    hwy::SetSupportedTargetsForTest(0);
  };
  const size_t starts[] = {0, 1, 5, 137, 280};
  std::vector<double> wantMarks(n + kVPMarkSlack), gotMarks(n + kVPMarkSlack);
  int marked = 0;
  for (const double sin2 : {0.0012, 0.03, 0.0}) {
    for (size_t k = 0; k < count; ++k) {
      const VPPoint p = {X[k], Y[k], W[k], u[k], v[k]};
      for (const size_t b : starts) {
        for (size_t e = b; e <= std::min(n, b + 20); ++e) {
          const size_t wanted = ScalarVPMark(segs, b, e, p, sin2, order.data(), wantMarks.data());
          marked += static_cast<int>(wanted);
          expectSums(p, b, e, sin2, wanted, wantMarks);
          for (const int64_t target : hwy::SupportedAndGeneratedTargets()) {
            hwy::SetSupportedTargetsForTest(target);
            ASSERT_EQ(VectorVPMark()(segs, b, e, p, sin2, order.data(), gotMarks.data()), wanted)
                << hwy::TargetName(target) << " point " << k << " run " << b << ".." << e;
            EXPECT_EQ(std::memcmp(gotMarks.data(), wantMarks.data(), wanted * sizeof(double)), 0)
                << hwy::TargetName(target);
          }
          hwy::SetSupportedTargetsForTest(0);
        }
      }
      // One run over everything.
      const size_t wanted = ScalarVPMark(segs, 0, n, p, sin2, order.data(), wantMarks.data());
      expectSums(p, 0, n, sin2, wanted, wantMarks);
      for (const int64_t target : hwy::SupportedAndGeneratedTargets()) {
        hwy::SetSupportedTargetsForTest(target);
        ASSERT_EQ(VectorVPMark()(segs, 0, n, p, sin2, order.data(), gotMarks.data()), wanted)
            << hwy::TargetName(target);
        EXPECT_EQ(std::memcmp(gotMarks.data(), wantMarks.data(), wanted * sizeof(double)), 0)
            << hwy::TargetName(target);
      }
      hwy::SetSupportedTargetsForTest(0);
    }
  }
  EXPECT_GT(marked, 1000);
}

// Segments with float end points in both forms the kernels read: the floats, and the doubles
// with mid-points, directions and squared lengths formed from them.
struct FloatEndSegments {
  std::vector<float> f[4], length;
  std::vector<double> d[4], mx, my, sx, sy, ss, lengths;

  explicit FloatEndSegments(size_t padded)
      : length(padded), mx(padded), my(padded), sx(padded), sy(padded), ss(padded), lengths(padded) {
    for (int a = 0; a < 4; ++a) {
      f[a].resize(padded);
      d[a].resize(padded);
    }
  }
  // Segment i from its float end points and length.
  void Set(size_t i, float x1, float y1, float x2, float y2, float len) {
    const float e[4] = {x1, y1, x2, y2};
    for (int a = 0; a < 4; ++a) {
      f[a][i] = e[a];
      d[a][i] = e[a];
    }
    mx[i] = (d[0][i] + d[2][i]) / 2.0;
    my[i] = (d[1][i] + d[3][i]) / 2.0;
    sx[i] = d[0][i] - d[2][i];
    sy[i] = d[1][i] - d[3][i];
    ss[i] = sx[i] * sx[i] + sy[i] * sy[i];
    length[i] = len;
    lengths[i] = len;
  }
  VPSegmentArrays Doubles() const {
    return {d[0].data(), d[1].data(), d[2].data(), d[3].data(), mx.data(),
            my.data(),   sx.data(),   sy.data(),   ss.data(),   length.data()};
  }
  VPSegmentFloats Floats() const { return {f[0].data(), f[1].data(), f[2].data(), f[3].data(), length.data()}; }
};

// Runs of places [begins[r], ends[r]), each with its lengths' sum as its mass.
struct RunsWithMasses {
  std::vector<uint32_t> begins, ends;
  std::vector<double> masses;

  template <class Lengths>
  RunsWithMasses(std::vector<uint32_t> b, std::vector<uint32_t> e, const Lengths& length)
      : begins(std::move(b)), ends(std::move(e)) {
    for (size_t r = 0; r < begins.size(); ++r) {
      double m = 0.0;
      for (uint32_t i = begins[r]; i < ends[r]; ++i) m += length[i];
      masses.push_back(m);
    }
  }
  VPRunList List() const { return {begins.data(), ends.data(), masses.data(), begins.size()}; }
};

// The sums over end points held as floats: with every coordinate a float, the very counts and
// sums of the double arrays, on every target and in the scalar rule, for the points and runs
// above (the segments here end on floats near the others' end points and mid-points).
TEST(VPScoreKernels, FloatEndPointsGiveTheDoubleSums) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  const size_t n = 200, padded = n + kVPMarkSlack;
  FloatEndSegments set(padded);
  for (size_t i = 0; i < padded; ++i) {
    if (i >= n) {
      const size_t j = i % 7;
      set.Set(i, set.f[0][j], set.f[1][j], set.f[2][j], set.f[3][j], set.length[j]);
      continue;
    }
    const float x1 = 300.0f * unit(rng), y1 = 300.0f * unit(rng);
    const float x2 = x1 + (i % 13 == 0 ? 0.0f : 20.0f * unit(rng));
    set.Set(i, x1, y1, x2, y1 + 20.0f * unit(rng), static_cast<float>(i % 50) + 0.25f);
  }
  const std::vector<double>* d = set.d;
  const std::vector<double>&mx = set.mx, &my = set.my, &sx = set.sx, &sy = set.sy, &lengths = set.lengths;
  const VPSegmentArrays segs = set.Doubles();
  const VPSegmentFloats floats = set.Floats();
  int consistent = 0;
  for (size_t k = 0; k < 60; ++k) {
    const size_t i = (k * 11) % n;
    // Far points, points at infinity along a segment, its mid-point, an end point, a point
    // inside it.
    VPPoint p = {2000.0 * unit(rng), 2000.0 * unit(rng), 1.0, 0.0, 0.0};
    if (k % 5 == 1) p = {sx[i], sy[i], 0.0, 0.0, 0.0};
    if (k % 5 == 2) p = {mx[i], my[i], 1.0, 0.0, 0.0};
    if (k % 5 == 3) p = {d[2][i] * 3.0, d[3][i] * 3.0, 3.0, 0.0, 0.0};
    if (k % 5 == 4) p = {0.25 * d[0][i] + 0.75 * d[2][i], 0.25 * d[1][i] + 0.75 * d[3][i], 1.0, 0.0, 0.0};
    if (p.W != 0.0) p.u = p.X / p.W, p.v = p.Y / p.W;
    for (const double sin2 : {0.0012, 0.03}) {
      for (const size_t b : {size_t{0}, size_t{3}, size_t{101}}) {
        for (const size_t e : {b, b + 1, b + 7, b + 30, n}) {
          double want = 0.0, scalar = 0.0;
          const size_t wanted = ScalarVPSum(segs, b, e, p, sin2, lengths.data(), want);
          consistent += static_cast<int>(wanted);
          ASSERT_EQ(ScalarVPSumFloats(floats, b, e, p, sin2, scalar), wanted);
          EXPECT_EQ(scalar, want);
          const uint32_t begin = static_cast<uint32_t>(b), end = static_cast<uint32_t>(e);
          const double mass = 1e9;
          const VPRunList run = {&begin, &end, &mass, 1};
          for (const int64_t target : hwy::SupportedAndGeneratedTargets()) {
            hwy::SetSupportedTargetsForTest(target);
            double got = 0.0;
            size_t counted = 0;
            ASSERT_TRUE(VectorVPSumRunsFloats()(floats, run, p, sin2, 1.0, -1.0, 0.0, got, counted));
            EXPECT_EQ(counted, wanted) << hwy::TargetName(target);
            EXPECT_EQ(got, want) << hwy::TargetName(target);
          }
          hwy::SetSupportedTargetsForTest(0);
        }
      }
    }
  }
  EXPECT_GT(consistent, 300);
}

// A list of runs with the bound: every target gives the sample up before the same run as the
// scalar rule (or sums every run), with the same sum and count so far, for limits that stop it
// before the first run, part way, or never.
TEST(VPScoreKernels, RunListsGiveUpWhereTheScalarRuleDoes) {
  std::mt19937 rng(13);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  const size_t n = 400, padded = n + kVPMarkSlack;
  FloatEndSegments set(padded);
  for (size_t i = 0; i < padded; ++i) {
    // Segments on lines through (50, 40) and others at random: the points below find many.
    const float x = 300.0f * unit(rng), y = 300.0f * unit(rng);
    const float t = i % 3 == 0 ? 0.9f : 1.0f + 0.1f * unit(rng);
    const float x2 = i % 3 == 0 ? 50.0f + t * (x - 50.0f) : x + 20.0f * unit(rng);
    const float y2 = i % 3 == 0 ? 40.0f + t * (y - 40.0f) : y + 20.0f * unit(rng);
    set.Set(i, x, y, x2, y2, static_cast<float>(i % 40) + 0.5f);
  }
  const std::vector<double>& lengths = set.lengths;
  const VPSegmentArrays segs = set.Doubles();
  const VPSegmentFloats floats = set.Floats();
  // Runs of every length, in no order.
  const RunsWithMasses list({0, 250, 3, 101, 130, 399, 7}, {3, 400, 3, 130, 250, 400, 101}, lengths);
  const VPRunList runs = list.List();
  int gaveUp = 0, partWay = 0, whole = 0;
  // The same point also with W too small to halve exactly, just large enough, and so large that
  // W times a mid-point overflows.
  const double tiny = 12345 * 0x1p-1074, least = 0x1p-1021, huge = 1e306;
  for (const VPPoint& p :
       {VPPoint{50.0, 40.0, 1.0, 50.0, 40.0}, VPPoint{-150.0, 120.0, -3.0, 50.0, -40.0},
        VPPoint{1.0, 0.5, 0.0, 0.0, 0.0}, VPPoint{50.0 * tiny, 40.0 * tiny, tiny, 50.0, 40.0},
        VPPoint{50.0 * least, 40.0 * least, least, 50.0, 40.0}, VPPoint{5e307, 4e307, huge, 50.0, 40.0}}) {
    for (const double factor : {1.0, 1.001}) {
      for (const double beat : {-1.0, 0.0, 500.0, 2000.0, 4000.0, 6000.0, 1e9}) {
        for (const double floor : {0.0, 1500.0, 3000.0}) {
          SCOPED_TRACE(testing::Message() << "W " << p.W << " beat " << beat << " floor " << floor);
          double want = 0.25, wantFloats = 0.25;
          size_t wanted = 1, wantedFloats = 1;
          const bool done = ScalarVPSumRuns(segs, lengths.data(), runs, p, 0.0012, factor, beat, floor, want, wanted);
          ASSERT_EQ(ScalarVPSumRunsFloats(floats, runs, p, 0.0012, factor, beat, floor, wantFloats, wantedFloats),
                    done);
          EXPECT_EQ(wantFloats, want);
          EXPECT_EQ(wantedFloats, wanted);
          gaveUp += !done;
          partWay += !done && wanted > 1;
          whole += done;
          for (const int64_t target : hwy::SupportedAndGeneratedTargets()) {
            hwy::SetSupportedTargetsForTest(target);
            double got = 0.25, gotFloats = 0.25;
            size_t counted = 1, countedFloats = 1;
            EXPECT_EQ(VectorVPSumRuns()(segs, lengths.data(), runs, p, 0.0012, factor, beat, floor, got, counted), done)
                << hwy::TargetName(target);
            EXPECT_EQ(got, want) << hwy::TargetName(target);
            EXPECT_EQ(counted, wanted) << hwy::TargetName(target);
            EXPECT_EQ(VectorVPSumRunsFloats()(floats, runs, p, 0.0012, factor, beat, floor, gotFloats, countedFloats),
                      done)
                << hwy::TargetName(target);
            EXPECT_EQ(gotFloats, want) << hwy::TargetName(target);
            EXPECT_EQ(countedFloats, wanted) << hwy::TargetName(target);
          }
          hwy::SetSupportedTargetsForTest(0);
        }
      }
    }
  }
  EXPECT_GT(gaveUp, 20);
  EXPECT_GT(partWay, 5);
  EXPECT_GT(whole, 10);
}

// The single-precision filter lets through every place the exact rule finds consistent, also
// segments set within a millionth of the threshold angle either side, mid-points next to the
// point, far points and points at infinity; it stops the rest of the far-off ones, and every
// target gives the scalar rule's bound and answers.
TEST(VPScoreKernels, FilterPassesEveryConsistentPlace) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int consistent = 0, stopped = 0;
  for (const double degrees : {2.0, 0.5, 10.0}) {
    const double theta = degrees * std::numbers::pi / 180;
    const double sin2 = std::sin(theta) * std::sin(theta);
    const float filterSin2 = VPFilterSin2(sin2);
    const VPPoint points[] = {{320.5, 240.25, 1.0, 0.0, 0.0}, {-800.0, 600.0, -2.5, 0.0, 0.0},
                              {3e6, -1e6, 1.0, 0.0, 0.0},     {8e8, 1.5e8, 1.0, 0.0, 0.0},
                              {0.8, -0.6, 0.0, 0.0, 0.0},     {1e-3, 1.0, 0.0, 0.0, 0.0}};
    for (VPPoint p : points) {
      if (p.W != 0.0) p.u = p.X / p.W, p.v = p.Y / p.W;
      std::vector<float> f[4], length;
      const auto add = [&](double mx, double my, double tx, double ty, double half) {
        f[0].push_back(static_cast<float>(mx + half * tx));
        f[1].push_back(static_cast<float>(my + half * ty));
        f[2].push_back(static_cast<float>(mx - half * tx));
        f[3].push_back(static_cast<float>(my - half * ty));
        length.push_back(static_cast<float>(1 + (length.size() % 7)));
      };
      for (int k = 0; k < 400; ++k) {
        const double mx = 640 * unit(rng), my = 480 * unit(rng);
        double dx = p.W == 0.0 ? p.X : p.u - mx, dy = p.W == 0.0 ? p.Y : p.v - my;
        const double norm = std::hypot(dx, dy);
        dx /= norm;
        dy /= norm;
        // At the threshold angle, a millionth of it either way, or anywhere.
        const double off = k % 4 == 3 ? std::numbers::pi * unit(rng) : theta * (1.0 + 1e-6 * (k % 7 - 3));
        const double turn = k % 2 == 0 ? off : -off;
        add(mx, my, std::cos(turn) * dx - std::sin(turn) * dy, std::sin(turn) * dx + std::cos(turn) * dy,
            2 + 30 * unit(rng));
      }
      if (p.W != 0.0 && std::fabs(p.u) < 1e4) {
        // Mid-points within a few pixels of the point, at any angle, the point often inside the
        // segment; and short segments within a two-hundredth of a pixel, pointing at it to
        // within twice the threshold, where float coordinates no longer tell the angle.
        for (int k = 0; k < 1000; ++k) {
          const double a = 2 * std::numbers::pi * unit(rng);
          const double r = k < 100 ? 3 * unit(rng) * unit(rng) : 0.005 * unit(rng);
          const double turn = k < 100 ? 3 * a : a + std::numbers::pi + 2 * theta * (2 * unit(rng) - 1);
          // The short ones end before the point (else the point lies inside them).
          const double half = k < 100 ? 1 + 5 * unit(rng) : 0.9 * r * unit(rng);
          add(p.u + r * std::cos(a), p.v + r * std::sin(a), std::cos(turn), std::sin(turn), half);
        }
      }
      const size_t n = length.size(), padded = n + kVPMarkSlack;
      double largest = 0.0;
      for (size_t i = 0; i < n; ++i) {
        const double x1 = f[0][i], y1 = f[1][i], x2 = f[2][i], y2 = f[3][i];
        for (const double c : {x1, y1, x2, y2, (x1 + x2) / 2, (y1 + y2) / 2, x1 - x2, y1 - y2}) {
          largest = std::max(largest, std::fabs(c));
        }
      }
      for (int a = 0; a < 4; ++a) f[a].resize(padded, 0.0f);
      length.resize(padded, 0.0f);
      const VPSegmentFloats floats = {f[0].data(), f[1].data(), f[2].data(), f[3].data(), length.data()};
      std::vector<float> sumx(padded), sumy(padded), tx(padded), ty(padded);
      for (size_t i = 0; i < n; ++i)
        VPFilterSegmentOf(f[0][i], f[1][i], f[2][i], f[3][i], sumx[i], sumy[i], tx[i], ty[i]);
      const VPFilterSegments forms = {sumx.data(), sumy.data(), tx.data(), ty.data(), length.data()};
      const VPFilter filter = VPFilterFor(p, filterSin2, largest);
      for (size_t i = 0; i < n; ++i) {
        double exact = 0.0, bound = 0.0;
        const bool isConsistent = ScalarVPSumFloats(floats, i, i + 1, p, sin2, exact) == 1;
        const uint32_t b = static_cast<uint32_t>(i), e = b + 1;
        const double mass = length[i];
        ASSERT_TRUE(ScalarVPBoundRuns(forms, {&b, &e, &mass, 1}, 0.0, filter, 1.0, -1.0, 0.0, bound));
        if (isConsistent) {
          EXPECT_EQ(bound, mass) << "place " << i << " at " << degrees << " degrees, W " << p.W;
        }
        consistent += isConsistent;
        stopped += bound == 0.0;
      }
      // One run over all, and the same run in pieces with limits that give up part way: every
      // target as the scalar rule.
      const RunsWithMasses list({0, 7, 150, 151}, {7, 150, 151, static_cast<uint32_t>(n)}, length);
      const VPRunList runs = list.List();
      for (const double beat : {-1.0, 100.0, 400.0, 900.0}) {
        double want = 0.0;
        const bool done = ScalarVPBoundRuns(forms, runs, 2.5, filter, 1.0, beat, 0.0, want);
        for (const int64_t target : hwy::SupportedAndGeneratedTargets()) {
          hwy::SetSupportedTargetsForTest(target);
          double got = 0.0;
          EXPECT_EQ(VectorVPBoundRuns()(forms, runs, 2.5, filter, 1.0, beat, 0.0, got), done)
              << hwy::TargetName(target);
          EXPECT_EQ(got, want) << hwy::TargetName(target);
        }
        hwy::SetSupportedTargetsForTest(0);
      }
    }
  }
  EXPECT_GT(consistent, 1000);
  EXPECT_GT(stopped, 1000);
}

// The places each group of the index gives a point: a worked case by hand, then every target
// against the scalar rule on groups of every kind (empty, one offset, offsets beyond the cuts,
// NaN) and points near and far.
TEST(VPScoreKernels, GroupRunsMatchTheScalarRule) {
  const int32_t cuts = 256;
  const size_t n = 2 * kVPGroupBatch;
  std::vector<double> nx(n), ny(n), t0(n), t1(n), low(n), scale(n);
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (size_t g = 0; g < n; ++g) {
    const double phi = (static_cast<double>(g % 64) + 0.5) * std::numbers::pi / 64;
    nx[g] = -std::sin(phi);
    ny[g] = std::cos(phi);
    t0[g] = 2000 * unit(rng);
    t1[g] = t0[g] + 3000 * (unit(rng) + 1);
    low[g] = 1500 * unit(rng);
    scale[g] = cuts / (1 + 4000 * (unit(rng) + 1));
  }
  // Group 0 by hand: the normal along y, mid-points 0 to 100 along x, one step a unit of offset.
  nx[0] = 0.0, ny[0] = 1.0, t0[0] = 0.0, t1[0] = 100.0, low[0] = 0.0, scale[0] = 1.0;
  t0[1] = INFINITY, t1[1] = -INFINITY, scale[1] = 0.0;  // empty
  scale[2] = 0.0;                                       // one offset
  low[3] = NAN;
  t1[4] = NAN;
  scale[5] = 1e6;  // strips far wider than the group
  const VPGroupArrays groups = {nx.data(), ny.data(), t0.data(), t1.data(), low.data(), scale.data()};
  std::vector<int32_t> first(n), last(n), vfirst(n), vlast(n);
  ScalarVPGroupRuns(groups, n, 50.0, 10.0, 0.1, 0.0, cuts, first.data(), last.data());
  // along 50, centre 10, half 50 * 0.1: steps 5 to 15.
  EXPECT_EQ(first[0], 5);
  EXPECT_EQ(last[0], 16);
  EXPECT_EQ(first[1], cuts + 1);  // no step (NaN): the whole group
  EXPECT_EQ(last[1], 2 * (cuts + 1) - 1);
  int partial = 0;
  for (const double u : {0.0, 1234.5, -3e4, 7e8, 1e15}) {
    for (const double v : {0.0, -987.25, 5e5, -1e15}) {
      for (const double slack : {0.0, 1e-6}) {
        ScalarVPGroupRuns(groups, n, u, v, 0.062, slack, cuts, first.data(), last.data());
        for (size_t g = 0; g < n; ++g) {
          ASSERT_GE(first[g], static_cast<int32_t>(g) * (cuts + 1));
          ASSERT_LE(first[g], last[g] - 1);
          ASSERT_LE(last[g], static_cast<int32_t>(g + 1) * (cuts + 1) - 1);
          partial += last[g] - first[g] < cuts;
        }
        for (const int64_t target : hwy::SupportedAndGeneratedTargets()) {
          hwy::SetSupportedTargetsForTest(target);
          VectorVPGroupRuns()(groups, n, u, v, 0.062, slack, cuts, vfirst.data(), vlast.data());
          EXPECT_EQ(vfirst, first) << hwy::TargetName(target) << " at " << u << ", " << v;
          EXPECT_EQ(vlast, last) << hwy::TargetName(target) << " at " << u << ", " << v;
        }
        hwy::SetSupportedTargetsForTest(0);
      }
    }
  }
  EXPECT_GT(partial, 100);  // not every group whole
}

}  // namespace
}  // namespace kx
