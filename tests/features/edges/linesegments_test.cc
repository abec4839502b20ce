/*
 * Tests for turning linked edgel curves into straight line segments. Small helpers build edgels
 * from point lists, index curves that visit them in order, and linking parameters. A table of
 * cases drives SplitCurve, which splits a curve at the edgel farthest from its chord. The tests
 * then compare segment end points exactly and lengths as floats. A final test checks that
 * FitLineSegments clears its output, fits curves in their given order and rejects edgel indices
 * that are out of range.
 */
#include "features/edges/linesegments.h"

#include <cmath>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kx {
namespace {

using Points = std::vector<std::pair<float, float>>;

// Only x and y are set; every other field keeps its default, since splitting looks only at
// positions.
std::vector<Edgel> EdgelsAt(const Points& pts) {
  std::vector<Edgel> e(pts.size());
  for (size_t i = 0; i < pts.size(); ++i) {
    e[i].x = pts[i].first;
    e[i].y = pts[i].second;
  }
  return e;
}
// The identity curve 0..n-1, so the curve visits the edgels in point order.
Curve Indices(size_t n) {
  Curve c(n);
  for (size_t i = 0; i < n; ++i) c[i] = static_cast<int32_t>(i);
  return c;
}
// n points starting at (x0, y0), one step of (dx, dy) apart; for example, Straight(5, 7, 1, 0, 30)
// ends at (34, 7).
Points Straight(float x0, float y0, float dx, float dy, int n) {
  Points p;
  for (int i = 0; i < n; ++i) p.push_back({x0 + i * dx, y0 + i * dy});
  return p;
}
Points Join(Points a, const Points& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Swapping x and y checks that the split does not depend on which axis an arm lies along.
Points Transposed(Points p) {
  for (auto& q : p) std::swap(q.first, q.second);
  return p;
}

LinkingParams LineParams(int32_t minEdgelCount, int32_t minLength, float threshold) {
  LinkingParams p;
  p.minEdgelCount = minEdgelCount;
  p.minLineSegmentLength = minLength;
  p.lineSimplificationThreshold = threshold;
  return p;
}

struct Seg {
  double x1, y1, x2, y2;
  float length;
};

// End points must match exactly because segments end on edgel positions; the size is asserted
// first so the loop never indexes past got.
void ExpectSegments(const std::vector<LineSegment>& got, const std::vector<Seg>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].x1, want[i].x1);
    EXPECT_EQ(got[i].y1, want[i].y1);
    EXPECT_EQ(got[i].x2, want[i].x2);
    EXPECT_EQ(got[i].y2, want[i].y2);
    EXPECT_FLOAT_EQ(got[i].length, want[i].length);
  }
}

TEST(SplitCurve, Cases) {
  // L-shape: arm along y = 10 from x = 10 to 29 (20 edgels, corner last), then 20 edgels down
  // x = 29 from y = 11 to 30. The corner is farthest from the chord.
  const Points lShape = Join(Straight(10, 10, 1, 0, 20), Straight(29, 11, 0, 1, 20));
  // Table top: ramp up to (5, 5), flat to (10, 5), ramp down to (15, 0). The flat edgels are
  // all farthest from the chord; the first of them, (5, 5), splits.
  const Points table = Join(Join(Straight(0, 0, 1, 1, 6), Straight(6, 5, 1, 0, 5)), Straight(11, 4, 1, -1, 5));
  // Lengths of the table's two ramp segments, (0, 0)-(4, 4) and (10, 5)-(15, 0).
  const float diag4 = std::hypot(4.0f, 4.0f), diag5 = std::hypot(5.0f, 5.0f);
  struct Case {
    const char* name;
    Points pts;
    LinkingParams params;
    std::vector<Seg> segments;
  };
  // In the L-shape cases the corner (29, 10) starts the second segment, so the first segment ends
  // at the edgel before it, (28, 10), with length 18.
  const Case cases[] = {
      {"straight: one segment between the end edgels",
       Straight(5, 7, 1, 0, 30),
       LineParams(4, 10, 2),
       {{5, 7, 34, 7, 29}}},
      {"straight but shorter than minLineSegmentLength", Straight(5, 7, 1, 0, 8), LineParams(4, 10, 2), {}},
      {"straight, exactly minLineSegmentLength long", Straight(5, 7, 1, 0, 8), LineParams(4, 7, 2), {{5, 7, 12, 7, 7}}},
      {"closed: first and last edgel coincide, chord of length 0",
       Join(Join(Straight(0, 0, 1, 0, 10), Straight(10, 0, 0, 1, 10)),
            Join(Join(Straight(10, 10, -1, 0, 10), Straight(0, 10, 0, -1, 10)), {{0, 0}})),
       LineParams(4, 2, 2),
       {}},
      {"L-shape: split at the corner, which starts the second segment",
       lShape,
       LineParams(4, 2, 2),
       {{10, 10, 28, 10, 18}, {29, 10, 29, 30, 20}}},
      {"L-shape transposed: the same split",
       Transposed(lShape),
       LineParams(4, 2, 2),
       {{10, 10, 10, 28, 18}, {10, 29, 30, 29, 20}}},
      {"table top: first of equal deviations, parts in order",
       table,
       LineParams(1, 0, 0.5f),
       {{0, 0, 4, 4, diag4}, {5, 5, 9, 5, 4}, {10, 5, 15, 0, diag5}}},
      {"at most minEdgelCount edgels: never split",
       {{0, 0}, {1, 9}, {2, 0}, {3, 9}},
       LineParams(4, 2, 2),
       {{0, 0, 3, 9, std::hypot(3.0f, 9.0f)}}},
      // (1, 9) and (2, 0) lie equally far (1.897) from the chord; the first splits. The lone
      // first edgel becomes a zero-length segment, kept since minLineSegmentLength is 0.
      {"one edgel more than minEdgelCount: split",
       {{0, 0}, {1, 9}, {2, 0}, {3, 9}},
       LineParams(3, 0, 1),
       {{0, 0, 0, 0, 0}, {1, 9, 3, 9, 2}}},
      {"deviation below the threshold: not split",
       {{0, 0}, {1, 9}, {2, 0}, {3, 9}},
       LineParams(3, 0, 1.9f),
       {{0, 0, 3, 9, std::hypot(3.0f, 9.0f)}}},
      {"threshold 0 on a straight piece: nothing to split at, one segment",
       Straight(1, 1, 2, 1, 10),
       LineParams(1, 0, 0),
       {{1, 1, 19, 10, std::hypot(18.0f, 9.0f)}}},
      {"sub-pixel end points",
       {{0.25f, 0.5f}, {1.5f, 1.0f}, {2.75f, 1.5f}},
       LineParams(4, 2, 2),
       {{0.25, 0.5, 2.75, 1.5, std::hypot(2.5f, 1.0f)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Edgel> edgels = EdgelsAt(c.pts);
    const Curve curve = Indices(c.pts.size());
    std::vector<LineSegment> segments;
    // Each case gets a fresh segments vector, so the expectations do not depend on whether
    // SplitCurve appends or clears.
    ASSERT_EQ(SplitCurve(segments, curve, edgels, c.params), S_OK);
    ExpectSegments(segments, c.segments);
  }
}

TEST(SplitCurve, LengthIsComputedInSinglePrecision) {
  const std::vector<Edgel> edgels = EdgelsAt({{0.1f, 0.7f}, {1000.3f, 2000.9f}});
  std::vector<LineSegment> segments;
  ASSERT_EQ(SplitCurve(segments, Curve{0, 1}, edgels, LineParams(4, 2, 2)), S_OK);
  ASSERT_EQ(segments.size(), 1u);
  // Exact equality pins the length to single-precision hypot of the float differences. The end
  // point check shows the float coordinate widened unchanged to double.
  EXPECT_EQ(segments[0].length, std::hypot(0.1f - 1000.3f, 0.7f - 2000.9f));
  EXPECT_EQ(segments[0].x2, static_cast<double>(1000.3f));
}

TEST(FitLineSegments, ClearsOutputAndFitsCurvesInOrder) {
  const Points pts = Join(Straight(0, 0, 1, 0, 12), Straight(0, 20, 0, 1, 12));
  const std::vector<Edgel> edgels = EdgelsAt(pts);
  Curve second;
  // Indices 23 down to 12 are the points (0, 31) down to (0, 20), so the expected segment runs
  // from (0, 31) to (0, 20) and follows curve order.
  for (int i = 23; i >= 12; --i) second.push_back(i);  // the vertical run, bottom up
  const std::vector<Curve> curves = {Indices(12), second, Curve{}};
  // The three stale entries must be gone afterwards, and the empty third curve adds nothing,
  // leaving two segments.
  std::vector<LineSegment> segments(3);
  ASSERT_EQ(FitLineSegments(segments, edgels, curves, LinkingParams{}), S_OK);
  ExpectSegments(segments, {{0, 0, 11, 0, 11}, {0, 31, 0, 20, 11}});

  // 24 points give valid indices 0..23, so 24 and -1 are both out of range.
  EXPECT_EQ(FitLineSegments(segments, edgels, {Curve{0, 24}}, LinkingParams{}), E_INVALIDARG);
  EXPECT_EQ(FitLineSegments(segments, edgels, {Curve{-1, 2}}, LinkingParams{}), E_INVALIDARG);
}

}  // namespace
}  // namespace kx
