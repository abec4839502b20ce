/*
 * Tests BreakCurves, which splits each curve (a list of edgel indices) into pieces by the
 * curvature of its edgels and appends the pieces to the output in curve order. A positive
 * threshold selects curvature mode: an edgel whose curvature magnitude is above the threshold and
 * whose sign is opposite to the reference set by the first strong edgel cuts the curve, and that
 * edgel joins neither piece. A negative threshold selects flatness mode: any edgel bending above
 * the threshold's magnitude, either way, is left out and splits the curve. A piece ended by a
 * break is kept with at least minCount edgels, the last piece only with more than minCount, and an
 * empty piece never. An index outside the edgels gives E_INVALIDARG.
 */
#include "features/edges/breaking.h"

#include <vector>

#include <gtest/gtest.h>

namespace kx {
namespace {

// Edgels carrying only the given curvatures, and the one curve 0, 1, ..., n-1 over them.
std::vector<Edgel> WithCurvature(const std::vector<float>& k) {
  // Only curvature is set; every other field keeps its default, since BreakCurves reads nothing
  // else here.
  std::vector<Edgel> e(k.size());
  for (size_t i = 0; i < k.size(); ++i) e[i].curvature = k[i];
  return e;
}
Curve Indices(size_t n) {
  Curve c(n);
  for (size_t i = 0; i < n; ++i) c[i] = static_cast<int32_t>(i);
  return c;
}

TEST(BreakCurves, CasesOfBothModes) {
  struct Case {
    const char* name;
    std::vector<float> k;
    float threshold;
    int32_t minCount;
    std::vector<Curve> pieces;
  };
  // 0.5 is above both thresholds used below, so it counts as strong or as a corner in either mode.
  const float s = 0.5f;  // strong
  const Case cases[] = {
      // Curvature mode (threshold 0.4).
      {"all weak, M + 1 edgels: copied whole", {0.1f, -0.2f, 0.3f, 0.4f, 0.0f}, 0.4f, 4, {{0, 1, 2, 3, 4}}},
      {"all weak, exactly M edgels: dropped", {0.1f, 0.1f, 0.1f, 0.1f}, 0.4f, 4, {}},
      {"fewer than M edgels", {s, -s, s}, 0.4f, 4, {}},
      {"S-bend: cut at the first edgel of the second arc, which joins neither piece",
       {s, s, s, s, s, -s, -s, -s, -s, -s, -s},
       0.4f,
       4,
       {{0, 1, 2, 3, 4}, {6, 7, 8, 9, 10}}},
      {"strong curvature all one way: no cut", {s, s, s, s, s, s, s, s}, 0.4f, 4, {{0, 1, 2, 3, 4, 5, 6, 7}}},
      {"weak edgels between opposite arcs keep the reference",
       {s, s, s, 0.1f, -0.1f, 0.1f, -s, -s, -s, -s},
       0.4f,
       2,
       {{0, 1, 2, 3, 4, 5}, {7, 8, 9}}},
      {"weak first edgel: the first strong one only sets the reference",
       {-0.1f, s, s, -s, -s, -s, -s, -s},
       0.4f,
       3,
       {{0, 1, 2}, {4, 5, 6, 7}}},
      {"a piece closed by a break needs M, the last piece more than M", {0, 0, -s, s, 0, 0}, 0.4f, 2, {{0, 1, 2}}},
      {"zigzag: every strong edgel after the first cuts; the first is a piece of M = 1",
       {s, -s, s, -s, s, -s, s},
       0.4f,
       1,
       {{0}}},
      // Flatness mode (threshold -0.02).
      {"one corner in the middle: two pieces, corner omitted",
       {0, 0, 0, 0, 0, s, 0, 0, 0, 0, 0},
       -0.02f,
       4,
       {{0, 1, 2, 3, 4}, {6, 7, 8, 9, 10}}},
      {"M = 2: leading piece of 2 kept, trailing piece of 2 not", {0, 0.01f, s, -0.01f, 0}, -0.02f, 2, {{0, 1}}},
      {"bending either way breaks", {0, 0, 0, -0.03f, 0, 0, 0}, -0.02f, 2, {{0, 1, 2}, {4, 5, 6}}},
      {"a run of corners empties the piece once", {0, 0, 0, s, -s, s, 0, 0, 0}, -0.02f, 2, {{0, 1, 2}, {6, 7, 8}}},
      {"all flat, exactly M edgels: dropped", {0, 0, 0}, -0.02f, 3, {}},
      // M <= 0: pieces of any length are kept, but never an empty one.
      {"M = 0, flatness: corners at both ends and in a row give no empty pieces",
       {s, 0, s, s, 0, 0, s},
       -0.02f,
       0,
       {{1}, {4, 5}}},
      {"M = 0, curvature: zigzag", {s, -s, s, -s}, 0.4f, 0, {{0}}},
      {"M = -5, all strong", {s, s, s}, -0.02f, -5, {}},
  };
  // Each case runs as one curve over all its edgels in order, so expected pieces read directly as
  // edgel positions.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Edgel> edgels = WithCurvature(c.k);
    std::vector<Curve> broken;
    ASSERT_EQ(BreakCurves(broken, edgels, {Indices(c.k.size())}, c.threshold, c.minCount), S_OK);
    EXPECT_EQ(broken, c.pieces);
  }
}

// The first curve has a corner at edgel 4, giving {0..3} (four, at least M = 3) and {5..8} (four,
// more than 3); the second curve has no corner and, with four entries, is kept whole in its given
// reversed order.
TEST(BreakCurves, AppendsPiecesOfEveryCurveInOrder) {
  const float s = 0.5f;
  const std::vector<Edgel> edgels = WithCurvature({0, 0, 0, 0, s, 0, 0, 0, 0, /* second curve: */ 0, 0, 0, 0});
  const std::vector<Curve> curves = {{0, 1, 2, 3, 4, 5, 6, 7, 8}, {12, 11, 10, 9}};
  std::vector<Curve> broken = {{42}};  // earlier contents stay
  ASSERT_EQ(BreakCurves(broken, edgels, curves, -0.02f, 3), S_OK);
  EXPECT_EQ(broken, (std::vector<Curve>{{42}, {0, 1, 2, 3}, {5, 6, 7, 8}, {12, 11, 10, 9}}));
  // Edgels are not touched.
  EXPECT_EQ(edgels[4].curvature, s);
}

// Index 3 is past the three edgels and -1 is negative; the output stays empty, so not even the
// valid leading indices are emitted as a piece.
TEST(BreakCurves, RejectsIndicesOutsideTheEdgels) {
  const std::vector<Edgel> edgels = WithCurvature({0, 0, 0});
  std::vector<Curve> broken;
  EXPECT_EQ(BreakCurves(broken, edgels, {{0, 1, 3}}, 0.4f, 1), E_INVALIDARG);
  EXPECT_EQ(BreakCurves(broken, edgels, {{0, -1, 2}}, 0.4f, 1), E_INVALIDARG);
  EXPECT_TRUE(broken.empty());
}

}  // namespace
}  // namespace kx
