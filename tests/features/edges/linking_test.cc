#include "features/edges/linking.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/parallel.h"

namespace kx {
namespace {

// A steerable-style edgel at (x, y) with unit tangent along (tx, ty) and end points half a
// pixel either way, as the detector leaves it.
Edgel MakeEdgel(float x, float y, float tx, float ty, float phi = 90.0f) {
  Edgel e;
  e.x = x;
  e.y = y;
  e.n_x = tx;
  e.n_y = ty;
  NormaliseDirection(e);
  e.length = 1.0f;
  UpdateTheta(e);
  e.phi = phi;
  e.x1 = e.x - 0.5f * e.n_x;
  e.y1 = e.y - 0.5f * e.n_y;
  e.x2 = e.x + 0.5f * e.n_x;
  e.y2 = e.y + 0.5f * e.n_y;
  return e;
}

// A DoG-style edgel of the cell with top-left pixel (cx, cy) whose zero crossings are p0 and p1
// (absolute coordinates on the cell's sides).
Edgel MakeDoGEdgel(float p0x, float p0y, float p1x, float p1y) {
  Edgel e;
  e.x = 0.5f * (p0x + p1x);
  e.y = 0.5f * (p0y + p1y);
  e.n_x = p0x - p1x;
  e.n_y = p0y - p1y;
  NormaliseDirection(e);
  UpdateTheta(e);
  e.x1 = p0x;
  e.y1 = p0y;
  e.x2 = p1x;
  e.y2 = p1y;
  return e;
}

// n edgels along the x axis from (x0, y), one per pixel, tangents (tx, 0).
std::vector<Edgel> HorizontalChain(int n, float x0 = 5.0f, float y = 10.0f, float tx = 1.0f) {
  std::vector<Edgel> e;
  for (int i = 0; i < n; ++i) e.push_back(MakeEdgel(x0 + i, y, tx, 0.0f));
  return e;
}

LinkingParams Params(int32_t minEdgelCount = 4, float sigma = 5.0f) {
  LinkingParams p;
  p.minEdgelCount = minEdgelCount;
  p.curveSmoothingSigma = sigma;
  return p;
}

TEST(AppendEdgel, ReplacesTheLastEdgelWhenTheStepRunsAcrossTheEdge) {
  // L at the origin with tangent (1, 0); N placed at d away, with tangent (1, 0) or (0, 1).
  struct Case {
    float nx, ny, ntx, nty;
    bool replaces;
  };
  const Case cases[] = {
      {1.0f, 0.0f, 1, 0, false},   // a step along the edge
      {0.29f, 0.5f, 1, 0, true},   // across the edge, 0.29 along: a side-by-side duplicate
      {0.31f, 0.5f, 1, 0, false},  // 0.31 along both tangents
      {-0.2f, 1.0f, 1, 0, true},   // behind, but still less than 0.3 along
      {0.5f, 0.2f, 0, 1, true},    // 0.5 along L but only 0.2 along N: the smaller decides
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.nx << "," << c.ny);
    std::vector<Edgel> edgels = {MakeEdgel(0, 0, 1, 0), MakeEdgel(c.nx, c.ny, c.ntx, c.nty)};
    Curve chain;
    ASSERT_EQ(AppendEdgel(chain, 0, edgels), S_OK);
    EXPECT_EQ(chain, Curve{0});  // an empty chain always grows
    ASSERT_EQ(AppendEdgel(chain, 1, edgels), S_OK);
    EXPECT_EQ(chain, c.replaces ? Curve{1} : (Curve{0, 1}));
  }
  Curve chain;
  std::vector<Edgel> one = {MakeEdgel(0, 0, 1, 0)};
  EXPECT_EQ(AppendEdgel(chain, 1, one), E_INVALIDARG);
}

TEST(LinkEdgels, KeepsOnlyChainsLongerThanMinEdgelCount) {
  struct Case {
    int edgels;
    int32_t minCount;
    size_t curves;
  };
  const Case cases[] = {{4, 4, 0}, {5, 4, 1}, {1, 0, 0} /* isolated: no neighbour, no chain */, {2, 1, 1}, {2, 2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.edgels << " edgels, minEdgelCount " << c.minCount);
    std::vector<Edgel> edgels = HorizontalChain(c.edgels);
    std::vector<Curve> curves;
    ASSERT_EQ(LinkEdgels(curves, edgels, 32, 32, false, Params(c.minCount)), S_OK);
    ASSERT_EQ(curves.size(), c.curves);
    if (c.curves == 1) {
      Curve expected(c.edgels);
      for (int i = 0; i < c.edgels; ++i) expected[i] = i;
      EXPECT_EQ(curves[0], expected);  // found at its left end, walked east
    }
  }
}

TEST(LinkEdgels, SteerableNeighboursMustAgreeInOrientation) {
  // Five edgels in a row; the middle one turned. It links when |cos| of its turn exceeds 0.7;
  // antiparallel tangents agree (polarity does not matter for linking).
  struct Case {
    float degrees;
    bool links;
  };
  const Case cases[] = {{0.0f, true},    {45.0f, true},  {45.6f, false}, {90.0f, false},
                        {134.0f, false}, {135.0f, true}, {180.0f, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.degrees);
    std::vector<Edgel> edgels = HorizontalChain(5);
    const float a = c.degrees * std::numbers::pi_v<float> / 180.0f;
    edgels[2] = MakeEdgel(7, 10, std::cos(a), std::sin(a));
    std::vector<Curve> curves;
    ASSERT_EQ(LinkEdgels(curves, edgels, 32, 32, false, Params(1, 0.0f)), S_OK);
    if (c.links) {
      ASSERT_EQ(curves.size(), 1u);
      EXPECT_EQ(curves[0], (Curve{0, 1, 2, 3, 4}));
    } else {
      // The turned edgel stays alone and cuts the row into two chains.
      ASSERT_EQ(curves.size(), 2u);
      EXPECT_EQ(curves[0], (Curve{0, 1}));
      EXPECT_EQ(curves[1], (Curve{3, 4}));
    }
  }
  // Just below and just above the threshold, for two edgels alone.
  for (float cosine : {0.69f, 0.71f}) {
    SCOPED_TRACE(cosine);
    std::vector<Edgel> edgels = {MakeEdgel(5, 10, 1, 0), MakeEdgel(6, 10, cosine, std::sqrt(1 - cosine * cosine))};
    std::vector<Curve> curves;
    ASSERT_EQ(LinkEdgels(curves, edgels, 32, 32, false, Params(1, 0.0f)), S_OK);
    EXPECT_EQ(curves.size(), cosine > 0.7f ? 1u : 0u);
  }
}

TEST(LinkEdgels, PixelAssignmentAndBorderRing) {
  struct Case {
    float x0, y;
    size_t curveLength;
  };
  const Case cases[] = {
      {5.0f, 10.0f, 6},  {5.0f, 0.4f, 0},  // row 0 takes no labels
      {5.0f, 30.6f, 0},                    // rounds to row 31 = height - 1: no labels
      {5.0f, 30.4f, 6},                    // row 30 = height - 2 is the last that takes labels
      {25.6f, 10.0f, 5},                   // the last edgel rounds to column 31
      {0.4f, 10.0f, 5},                    // the first rounds to column 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x0 << "," << c.y);
    std::vector<Edgel> edgels = HorizontalChain(6, c.x0, c.y);
    std::vector<Curve> curves;
    ASSERT_EQ(LinkEdgels(curves, edgels, 32, 32, false, Params(1, 0.0f)), S_OK);
    size_t length = curves.empty() ? 0 : curves[0].size();
    EXPECT_EQ(length, c.curveLength);
  }
}

TEST(LinkEdgels, LaterEdgelOnAPixelReplacesTheEarlier) {
  std::vector<Edgel> edgels = HorizontalChain(6);
  edgels.push_back(MakeEdgel(7.2f, 10.1f, 1, 0));  // same pixel (7, 10) as edgel 2
  std::vector<Curve> curves;
  ASSERT_EQ(LinkEdgels(curves, edgels, 32, 32, false, Params()), S_OK);
  ASSERT_EQ(curves.size(), 1u);
  EXPECT_EQ(curves[0], (Curve{0, 1, 6, 3, 4, 5}));
}

TEST(LinkEdgels, InteriorStartWalksBothWaysAndJoinsTheHalves) {
  // A roof: apex (10, 5), arms running down-left and down-right. The apex is met first; its
  // first neighbour is SE, its second SW (diagonal, so not claimed in advance).
  std::vector<Edgel> edgels;
  edgels.push_back(MakeEdgel(10, 5, 1, 0));                                        // 0 apex
  for (int i = 1; i <= 3; ++i) edgels.push_back(MakeEdgel(10 + i, 5 + i, 1, 1));   // 1..3 right
  for (int i = 1; i <= 3; ++i) edgels.push_back(MakeEdgel(10 - i, 5 + i, 1, -1));  // 4..6 left
  // The apex's tangent must agree with both arms: |(1,0).(1,1)/sqrt2| = 0.707 > 0.7.
  std::vector<Curve> curves;
  ASSERT_EQ(LinkEdgels(curves, edgels, 32, 32, false, Params(4, 0.0f)), S_OK);
  ASSERT_EQ(curves.size(), 1u);
  EXPECT_EQ(curves[0], (Curve{6, 5, 4, 0, 1, 2, 3}));
}

TEST(LinkEdgels, ClosedContourIsTracedOnceFromAClaimedNeighbour) {
  // A square ring, corners with diagonal tangents. Its top-left corner is met first; its
  // neighbours are E (first) and S, and S, being beside it, is claimed before the walk east
  // goes round. The walk stops just above S, and the other half is S alone.
  std::vector<Edgel> edgels;
  std::vector<std::pair<int, int>> at;
  auto add = [&](int x, int y, float tx, float ty) {
    edgels.push_back(MakeEdgel(static_cast<float>(x), static_cast<float>(y), tx, ty));
    at.push_back({x, y});
  };
  for (int x = 11; x <= 13; ++x) add(x, 5, 1, 0);
  for (int y = 6; y <= 8; ++y) add(14, y, 0, 1);
  for (int x = 13; x >= 11; --x) add(x, 9, 1, 0);
  for (int y = 8; y >= 6; --y) add(10, y, 0, 1);
  add(10, 5, 1, 1);
  add(14, 5, 1, -1);
  add(14, 9, 1, 1);
  add(10, 9, 1, -1);
  std::vector<Curve> curves;
  ASSERT_EQ(LinkEdgels(curves, edgels, 32, 32, false, Params(4, 0.0f)), S_OK);
  ASSERT_EQ(curves.size(), 1u);
  std::vector<std::pair<int, int>> path;
  for (int32_t i : curves[0]) path.push_back(at[i]);
  const std::vector<std::pair<int, int>> expected = {{10, 6}, {10, 5}, {11, 5}, {12, 5}, {13, 5}, {14, 5},
                                                     {14, 6}, {14, 7}, {14, 8}, {14, 9}, {13, 9}, {12, 9},
                                                     {11, 9}, {10, 9}, {10, 8}, {10, 7}};
  EXPECT_EQ(path, expected);
}

// Edgels every unit of arc length on a circle, tangents counter-clockwise in image terms.
struct Circle {
  std::vector<Edgel> edgels;
  double r;
};
Circle MakeCircle(double r, double cx, double cy) {
  Circle c{{}, r};
  const int n = static_cast<int>(std::lround(2 * std::numbers::pi * r));
  for (int i = 0; i < n; ++i) {
    const double a = 2 * std::numbers::pi * i / n;
    c.edgels.push_back(MakeEdgel(static_cast<float>(cx + r * std::cos(a)), static_cast<float>(cy + r * std::sin(a)),
                                 static_cast<float>(-std::sin(a)), static_cast<float>(std::cos(a))));
  }
  return c;
}

class CircleCurvature : public testing::TestWithParam<float> {};

TEST_P(CircleCurvature, OneClosedCurveOfCurvatureOneOverR) {
  const float sigma = GetParam();
  Circle circle = MakeCircle(30.0, 36.0, 36.0);
  std::set<std::pair<int, int>> pixels;
  for (const Edgel& e : circle.edgels) pixels.insert({static_cast<int>(e.x + 0.5f), static_cast<int>(e.y + 0.5f)});
  ASSERT_EQ(pixels.size(), circle.edgels.size()) << "test circle must not put two edgels on a pixel";

  std::vector<Curve> curves;
  ASSERT_EQ(LinkEdgels(curves, circle.edgels, 72, 72, false, Params(4, sigma)), S_OK);
  ASSERT_EQ(curves.size(), 1u);
  const Curve& c = curves[0];
  // Traced once around: every edgel exactly once, the start not repeated.
  ASSERT_EQ(c.size(), circle.edgels.size());
  EXPECT_EQ(std::set<int32_t>(c.begin(), c.end()).size(), c.size());
  for (size_t j = 0; j + 1 < c.size(); ++j) {
    const Edgel& p = circle.edgels[c[j]];
    const Edgel& q = circle.edgels[c[j + 1]];
    // Unit steps, give or take what iterative smoothing moves.
    EXPECT_LT(std::hypot(p.x - q.x, p.y - q.y), 1.05f) << "consecutive edgels are neighbours";
  }

  // Away from the curve's two ends (where smoothing sees replicated values) the curvature is
  // 1/r within 2%: the Gaussian shortens the averaged tangents by about sigma^2/(2 r^2) = 1.4%.
  const size_t margin = sigma > 0 ? static_cast<size_t>(3 * sigma) + 1 : 8;
  const float sign = circle.edgels[c[margin]].curvature > 0 ? 1.0f : -1.0f;
  for (size_t j = margin; j + margin < c.size(); ++j) {
    SCOPED_TRACE(j);
    EXPECT_NEAR(sign * circle.edgels[c[j]].curvature * circle.r, 1.0, 0.02);
  }
  // Near the ends it drops but never changes sign.
  for (int32_t i : c) EXPECT_GT(sign * circle.edgels[i].curvature, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Sigmas, CircleCurvature, testing::Values(5.0f, 1.5f, 0.0f, -5.0f));

TEST(LinkEdgels, StraightChainHasZeroCurvature) {
  for (float sigma : {5.0f, 0.0f, -5.0f}) {
    SCOPED_TRACE(sigma);
    // One edgel per column along a line at 20 degrees.
    const float slope = std::tan(20.0f * std::numbers::pi_v<float> / 180.0f);
    std::vector<Edgel> edgels;
    for (int i = 0; i < 30; ++i) edgels.push_back(MakeEdgel(3.0f + i, 5.2f + i * slope, 1, slope));
    std::vector<Curve> curves;
    ASSERT_EQ(LinkEdgels(curves, edgels, 40, 40, false, Params(4, sigma)), S_OK);
    ASSERT_EQ(curves.size(), 1u);
    ASSERT_EQ(curves[0].size(), 30u);
    for (const Edgel& e : edgels) {
      EXPECT_NEAR(e.curvature, 0.0f, 1e-5f);
      EXPECT_NEAR(e.theta, 20.0f, 1e-3f);
    }
  }
}

TEST(LinkEdgels, ZeroSigmaLeavesEdgelsAsDetected) {
  Circle circle = MakeCircle(30.0, 36.0, 36.0);
  const std::vector<Edgel> before = circle.edgels;
  std::vector<Curve> curves;
  CEdgelLinker linker;
  ASSERT_EQ(linker.LinkEdgels(curves, circle.edgels, 72, 72, false, Params(4, 0.0f)), S_OK);
  ASSERT_EQ(curves.size(), 1u);
  for (size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(circle.edgels[i].x, before[i].x);
    EXPECT_EQ(circle.edgels[i].y, before[i].y);
    EXPECT_FLOAT_EQ(circle.edgels[i].n_x, before[i].n_x);
    EXPECT_FLOAT_EQ(circle.edgels[i].n_y, before[i].n_y);
    EXPECT_EQ(linker.TX()[i], circle.edgels[i].n_x);
    EXPECT_EQ(linker.TY()[i], circle.edgels[i].n_y);
    EXPECT_NE(circle.edgels[i].curvature, 0.0f);
  }
}

TEST(LinkEdgels, GaussianSmoothingReplacesDirectionsOfCurveEdgels) {
  // A row whose tangents alternate +-10 degrees: smoothing pulls them towards the row.
  std::vector<Edgel> edgels;
  for (int i = 0; i < 20; ++i) {
    const float a = (i % 2 ? 10.0f : -10.0f) * std::numbers::pi_v<float> / 180.0f;
    edgels.push_back(MakeEdgel(5.0f + i, 10.0f, std::cos(a), std::sin(a)));
  }
  std::vector<Curve> curves;
  CEdgelLinker linker;
  ASSERT_EQ(linker.LinkEdgels(curves, edgels, 32, 32, false, Params(4, 2.0f)), S_OK);
  ASSERT_EQ(curves.size(), 1u);
  for (size_t i = 3; i < 17; ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(std::fabs(edgels[i].theta), 3.0f);
    EXPECT_FLOAT_EQ(std::hypot(edgels[i].n_x, edgels[i].n_y), 1.0f);
    EXPECT_EQ(edgels[i].length, 1.0f);  // length is left alone
    // TX, TY keep the filtered (shorter than unit) vector.
    EXPECT_LT(std::hypot(linker.TX()[i], linker.TY()[i]), 1.0f);
    EXPECT_GT(edgels[i].n_x * linker.TX()[i] + edgels[i].n_y * linker.TY()[i], 0.0f);
  }
  // The positions are not touched by the Gaussian mode.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(edgels[i].y, 10.0f);
}

TEST(LinkEdgels, IterativeSmoothingPullsJitteredEdgelsOntoTheirLine) {
  const float jitter[] = {0.3f,  -0.25f, 0.2f, -0.3f,  0.25f, -0.2f, 0.3f,  -0.25f, 0.2f, -0.3f,
                          0.25f, -0.2f,  0.3f, -0.25f, 0.2f,  -0.3f, 0.25f, -0.2f,  0.3f, -0.25f};
  // The same row lying along x and along y: offsets across it must shrink either way.
  for (bool vertical : {false, true}) {
    SCOPED_TRACE(vertical ? "vertical" : "horizontal");
    auto across = [&](const Edgel& e) { return (vertical ? e.x : e.y) - 10.0; };
    auto rms = [&](const std::vector<Edgel>& e) {
      double s = 0;
      for (int i = 2; i < 18; ++i) s += across(e[i]) * across(e[i]);
      return std::sqrt(s / 16);
    };
    std::vector<Edgel> edgels;
    for (int i = 0; i < 20; ++i) {
      const float along = 5.0f + i, off = 10.0f + jitter[i];
      edgels.push_back(vertical ? MakeEdgel(off, along, 0, 1) : MakeEdgel(along, off, 1, 0));
    }
    const double before = rms(edgels);
    std::vector<Curve> curves;
    ASSERT_EQ(LinkEdgels(curves, edgels, 32, 32, false, Params(4, -10.0f)), S_OK);
    ASSERT_EQ(curves.size(), 1u);
    EXPECT_LT(rms(edgels), 0.5 * before);
    for (int i = 2; i < 18; ++i) EXPECT_LT(std::fabs(std::fabs(edgels[i].theta) - (vertical ? 90 : 0)), 5.0f);
  }
}

TEST(LinkEdgels, IterativeSmoothingTurnsTangentsOntoTheChain) {
  // Edgels on a straight row whose tangents all lean 10 degrees off it: every gap sees the
  // mean tangent lean the same way, which turns the tangents back towards the row.
  std::vector<Edgel> edgels;
  const float a = 10.0f * std::numbers::pi_v<float> / 180.0f;
  for (int i = 0; i < 12; ++i) edgels.push_back(MakeEdgel(5.0f + i, 10.0f, std::cos(a), std::sin(a)));
  std::vector<Curve> curves;
  ASSERT_EQ(LinkEdgels(curves, edgels, 32, 32, false, Params(4, -6.0f)), S_OK);
  ASSERT_EQ(curves.size(), 1u);
  // Every tangent leans less than half as much; the middle ones, with a full gap on each side,
  // end up within 2 degrees of the row.
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(std::fabs(edgels[i].theta), 5.0f);
    if (i >= 2 && i < 10) {
      EXPECT_LT(std::fabs(edgels[i].theta), 2.0f);
    }
  }
}

TEST(LinkEdgels, GaussianSmoothingMatchesThePixelIntegratedKernel) {
  // Tangents +20 degrees on the first half of a row, -20 on the second; compare TX, TY with
  // the kernel evaluated here in double precision (half-width max(trunc(3 sigma), 1), taps
  // normalised to unit sum, ends replicated). Float accumulation: 1e-6 is ample.
  for (float sigma : {0.3f, 1.5f, 2.4f}) {
    SCOPED_TRACE(sigma);
    std::vector<Edgel> edgels;
    std::vector<double> tx, ty;
    for (int i = 0; i < 16; ++i) {
      const float a = (i < 8 ? 20.0f : -20.0f) * std::numbers::pi_v<float> / 180.0f;
      edgels.push_back(MakeEdgel(5.0f + i, 10.0f, std::cos(a), std::sin(a)));
      tx.push_back(edgels.back().n_x);
      ty.push_back(edgels.back().n_y);
    }
    std::vector<Curve> curves;
    CEdgelLinker linker;
    ASSERT_EQ(linker.LinkEdgels(curves, edgels, 32, 32, false, Params(4, sigma)), S_OK);
    ASSERT_EQ(curves.size(), 1u);
    const int r = std::max(static_cast<int>(3 * sigma), 1);
    std::vector<double> w;
    double sum = 0;
    for (int i = -r; i <= r; ++i) {
      const double s2 = sigma * std::sqrt(2.0);
      w.push_back(0.5 * (std::erf((i + 0.5) / s2) - std::erf((i - 0.5) / s2)));
      sum += w.back();
    }
    for (int j = 0; j < 16; ++j) {
      double ex = 0, ey = 0;
      for (int i = -r; i <= r; ++i) {
        const int k = std::clamp(j + i, 0, 15);
        ex += w[i + r] / sum * tx[k];
        ey += w[i + r] / sum * ty[k];
      }
      EXPECT_NEAR(linker.TX()[j], ex, 1e-6) << j;
      EXPECT_NEAR(linker.TY()[j], ey, 1e-6) << j;
    }
  }
}

TEST(LinkEdgels, IterativeSmoothingKeepsPolarityOnlyForStepPhases) {
  // A row traced eastwards whose edgels point west: smoothing runs them along the chain, and
  // at the end those whose phase marks a step edge (15 < |phi| < 165) get their sense back.
  struct Case {
    float phi;
    bool keepsWest;
  };
  const Case cases[] = {{0.0f, false},   {15.0f, false}, {15.5f, true},   {90.0f, true},
                        {-100.0f, true}, {164.5f, true}, {165.0f, false}, {180.0f, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phi);
    std::vector<Edgel> edgels = HorizontalChain(8, 5.0f, 10.0f, -1.0f);
    for (Edgel& e : edgels) e.phi = c.phi;
    std::vector<Curve> curves;
    ASSERT_EQ(LinkEdgels(curves, edgels, 32, 32, false, Params(4, -1.0f)), S_OK);
    ASSERT_EQ(curves.size(), 1u);
    ASSERT_EQ(curves[0][0], 0);  // traced eastwards
    for (const Edgel& e : edgels) {
      EXPECT_EQ(e.n_x, c.keepsWest ? -1.0f : 1.0f);
      EXPECT_EQ(e.theta, c.keepsWest ? -180.0f : 0.0f);
    }
  }
  // With no iterations nothing is turned, whatever the phase.
  std::vector<Edgel> edgels = HorizontalChain(8, 5.0f, 10.0f, -1.0f);
  std::vector<Curve> curves;
  ASSERT_EQ(LinkEdgels(curves, edgels, 32, 32, false, Params(4, 0.0f)), S_OK);
  for (const Edgel& e : edgels) EXPECT_EQ(e.n_x, -1.0f);
}

TEST(LinkEdgels, DoGEdgelsLinkThroughSharedCrossings) {
  // Crossing heights on the vertical sides x = 10 ... 16 of a row of six cells.
  const float h[] = {10.2f, 10.4f, 10.5f, 10.45f, 10.3f, 10.35f, 10.6f};
  auto row = [&] {
    std::vector<Edgel> e;
    for (int k = 0; k < 6; ++k) e.push_back(MakeDoGEdgel(10.0f + k, h[k], 11.0f + k, h[k + 1]));
    return e;
  };
  // A column of six cells with crossings on their horizontal sides y = 10 ... 16; the top
  // crossing lies in the cell's own pixel and leads to the cell above.
  auto column = [&] {
    std::vector<Edgel> e;
    for (int k = 0; k < 6; ++k) e.push_back(MakeDoGEdgel(h[k], 10.0f + k, h[k + 1], 11.0f + k));
    return e;
  };
  struct Case {
    const char* name;
    bool vertical;
    int nudged;
    size_t curves;
  };
  const Case cases[] = {
      {"row", false, -1, 1},
      {"column", true, -1, 1},
      {"row, one shared crossing differs by one ulp", false, 2, 2},
      {"column, one shared crossing differs by one ulp", true, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Edgel> edgels = c.vertical ? column() : row();
    if (c.nudged >= 0) {
      float& v = c.vertical ? edgels[c.nudged].x2 : edgels[c.nudged].y2;
      v = std::nextafter(v, 100.0f);
    }
    std::vector<Curve> curves;
    ASSERT_EQ(LinkEdgels(curves, edgels, 32, 32, true, Params(1, 5.0f)), S_OK);
    ASSERT_EQ(curves.size(), c.curves);
    if (c.curves == 1) {
      EXPECT_EQ(curves[0], (Curve{0, 1, 2, 3, 4, 5}));
    } else {
      EXPECT_EQ(curves[0], (Curve{0, 1, 2}));
      EXPECT_EQ(curves[1], (Curve{3, 4, 5}));
    }
  }
  // A staircase rising to the right, met first at its second cell: it links through left
  // sides (own pixel, integral x: the cell to the left) and bottom/top sides alike.
  {
    std::vector<Edgel> stairs = {
        MakeDoGEdgel(15.0f, 5.4f, 16.0f, 5.3f),  // cell (15, 5): left, right
        MakeDoGEdgel(14.6f, 6.0f, 15.0f, 5.4f),  // cell (14, 5): bottom, right
        MakeDoGEdgel(14.6f, 6.0f, 14.0f, 6.5f),  // cell (14, 6): top, left
        MakeDoGEdgel(13.5f, 7.0f, 14.0f, 6.5f),  // cell (13, 6): bottom, right
        MakeDoGEdgel(13.5f, 7.0f, 13.0f, 7.5f),  // cell (13, 7): top, left
        MakeDoGEdgel(12.0f, 7.6f, 13.0f, 7.5f),  // cell (12, 7): left, right
    };
    std::vector<Curve> curves;
    ASSERT_EQ(LinkEdgels(curves, stairs, 32, 32, true, Params(4)), S_OK);
    ASSERT_EQ(curves.size(), 1u);
    // Cell (14, 5) lists (14, 6) first (its first end point), then (15, 5), beside it.
    EXPECT_EQ(curves[0], (Curve{0, 1, 2, 3, 4, 5}));
  }
  // Without shared crossings nothing links, however well the edgels line up.
  std::vector<Edgel> turned = row();
  for (Edgel& e : turned) {
    e.x2 = e.x1;
    e.y2 = e.y1;
  }  // no shared crossings at all
  std::vector<Curve> curves;
  ASSERT_EQ(LinkEdgels(curves, turned, 32, 32, true, Params(1)), S_OK);
  EXPECT_TRUE(curves.empty());
}

// 900 circles of radius 3 to 4 on a 420 x 420 image, 24 edgels each.
std::vector<Edgel> ManyCircles() {
  std::vector<Edgel> base;
  for (int cy = 0; cy < 30; ++cy) {
    for (int cx = 0; cx < 30; ++cx) {
      const float r = 3.0f + 0.1f * static_cast<float>((cx * 7 + cy * 3) % 11);
      const float ox = 10.0f + 13.0f * static_cast<float>(cx), oy = 10.0f + 13.0f * static_cast<float>(cy);
      for (int k = 0; k < 24; ++k) {
        const float a = static_cast<float>(k) * (2.0f * std::numbers::pi_v<float> / 24.0f);
        base.push_back(MakeEdgel(ox + r * std::cos(a), oy + r * std::sin(a), -std::sin(a), std::cos(a)));
      }
    }
  }
  return base;
}

// The per-curve passes (smoothing, curvature) run in ranges of curves on the workers: with many
// curves, on 1, 2 and 3 threads, the curves and every edgel field are the same.
TEST(LinkEdgels, ManyCurvesGiveTheSameOnAnyThreadCount) {
  const std::vector<Edgel> base = ManyCircles();
  std::vector<Edgel> want;
  std::vector<Curve> wantCurves;
  for (const float sigma : {2.0f, -3.0f}) {
    for (const int32_t threads : {1, 2, 3}) {
      SCOPED_TRACE(testing::Message() << "sigma " << sigma << ", threads " << threads);
      SetParallelThreads(threads);
      std::vector<Edgel> edgels = base;
      std::vector<Curve> curves;
      ASSERT_EQ(LinkEdgels(curves, edgels, 420, 420, false, Params(4, sigma)), S_OK);
      SetParallelThreads(1);
      if (threads == 1) {
        ASSERT_GT(curves.size(), 600u);
        want = edgels;
        wantCurves = curves;
        continue;
      }
      EXPECT_EQ(curves, wantCurves);
      ASSERT_EQ(edgels.size(), want.size());
      EXPECT_EQ(std::memcmp(edgels.data(), want.data(), want.size() * sizeof(Edgel)), 0);
    }
  }
}

// Linking reads positions and directions from its own compact copies after tracing; the stages
// called one by one read the edgels. Both ways give the same bytes, also when one linker links
// two sets of edgels in turn (the second set's copies replace the first's).
TEST(LinkEdgels, StagesOneByOneGiveWhatLinkingGives) {
  const std::vector<Edgel> circles = ManyCircles();
  std::vector<Edgel> moved = circles;
  for (Edgel& e : moved) e.y += 0.75f;
  const std::vector<Edgel>& shifted = moved;
  for (const float sigma : {2.0f, -3.0f}) {
    SCOPED_TRACE(testing::Message() << "sigma " << sigma);
    CEdgelLinker linker;
    for (const std::vector<Edgel>* base : {&circles, &shifted}) {
      std::vector<Edgel> linked = *base, staged = *base;
      std::vector<Curve> curves, stagedCurves;
      ASSERT_EQ(linker.LinkEdgels(curves, linked, 420, 420, false, Params(4, sigma)), S_OK);
      CEdgelLinker one;
      ASSERT_EQ(one.TraceCurves(stagedCurves, staged, 420, 420, false, Params(4, sigma)), S_OK);
      ASSERT_EQ(stagedCurves, curves);
      ASSERT_GT(curves.size(), 600u);
      if (sigma > 0.0f) {
        ASSERT_EQ(one.SmoothDirections(staged, curves, sigma), S_OK);
      } else {
        ASSERT_EQ(one.SmoothCurveIterative(staged, curves, sigma), S_OK);
      }
      ASSERT_EQ(one.EstimateCurvature(staged, curves), S_OK);
      EXPECT_EQ(std::memcmp(linked.data(), staged.data(), staged.size() * sizeof(Edgel)), 0);
      EXPECT_EQ(linker.TX(), one.TX());
      EXPECT_EQ(linker.TY(), one.TY());
    }
  }
}

TEST(LinkEdgels, Failures) {
  std::vector<Edgel> edgels = HorizontalChain(6);
  std::vector<Curve> curves = {Curve{1, 2}};
  EXPECT_EQ(LinkEdgels(curves, edgels, 0, 32, false, Params()), E_IMG_EMPTY);
  EXPECT_TRUE(curves.empty());
  EXPECT_EQ(LinkEdgels(curves, edgels, 32, -1, false, Params()), E_IMG_EMPTY);
  EXPECT_EQ(LinkEdgels(curves, edgels, 32, 32, false, Params(4, std::nanf(""))), E_INVALIDARG);
  EXPECT_EQ(LinkEdgels(curves, edgels, 32, 32, false, Params(4, -1e30f)), E_INVALIDARG);
  // The work grows with |sigma| (iterations, or kernel taps): bounded at 1000 either way.
  for (const float sigma : {-1000.5f, 1000.5f, -100000.0f, 3.6e8f, HUGE_VALF, -HUGE_VALF}) {
    EXPECT_EQ(LinkEdgels(curves, edgels, 32, 32, false, Params(4, sigma)), E_INVALIDARG) << sigma;
  }
  for (const float sigma : {-kMaxCurveSmoothingSigma, kMaxCurveSmoothingSigma}) {
    EXPECT_EQ(LinkEdgels(curves, edgels, 32, 32, false, Params(4, sigma)), S_OK) << sigma;
  }
  // Tiny images have no interior to trace and give no curves.
  EXPECT_EQ(LinkEdgels(curves, edgels, 2, 2, false, Params()), S_OK);
  EXPECT_TRUE(curves.empty());
}

TEST(SmoothCurveIterative, OneIterationByHand) {
  // e0 (0,0) and e1 (1,0) along +x, e2 (2,0) with tangent (0.6, 0.8). Gaps (c, w, L):
  // G1 = (0, 1, 1); G2: mean tangent (0.8, 0.4), c = -0.4, w = 0.6^4 = 0.1296, L = 1.
  // e1: a = 0.1296, b = 1, s = 1.1296; it moves g = 0.02592 / 1.1296 across (to -y) and its
  //     turn towards e2 is cancelled by f = -0.05184 / 1.1296: it stays (1, 0).
  // e2: a = 0, b = s = 0.1296, f = -0.4, g = -0.2: it moves by -0.2 (0.8, -0.6) and turns to
  //     (0.6, 0.8) + 0.5 (0.5 ((1, 0) - (0.6, 0.8)) - 0.4 (-0.8, 0.6)) = (0.86, 0.48).
  std::vector<Edgel> edgels = {MakeEdgel(0, 0, 1, 0), MakeEdgel(1, 0, 1, 0), MakeEdgel(2, 0, 0.6f, 0.8f)};
  CEdgelLinker linker;
  ASSERT_EQ(linker.SmoothCurveIterative(edgels, {Curve{0, 1, 2}}, -1.0f), S_OK);
  struct Expect {
    float x, y, n_x, n_y;
  };
  const float n = std::sqrt(0.86f * 0.86f + 0.48f * 0.48f);
  const Expect expected[] = {{0, 0, 1, 0}, {1, -0.02592f / 1.1296f, 1, 0}, {1.84f, 0.12f, 0.86f / n, 0.48f / n}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(edgels[i].x, expected[i].x, 1e-5f);
    EXPECT_NEAR(edgels[i].y, expected[i].y, 1e-5f);
    EXPECT_NEAR(edgels[i].n_x, expected[i].n_x, 1e-5f);
    EXPECT_NEAR(edgels[i].n_y, expected[i].n_y, 1e-5f);
    EXPECT_EQ(linker.TX()[i], edgels[i].n_x);
    EXPECT_EQ(edgels[i].length, 1.0f);
  }
}

TEST(EstimateCurvature, CoincidentNeighboursShowNoTurn) {
  std::vector<Edgel> edgels = {MakeEdgel(0, 0, 1, 0), MakeEdgel(0, 0, 0, 1), MakeEdgel(1, 0, 1, 0)};
  const std::vector<Curve> curves = {Curve{0, 1, 2}, Curve{2}};
  CEdgelLinker linker;
  ASSERT_EQ(linker.SmoothCurveIterative(edgels, curves, 0.0f), S_OK);
  linker.EstimateCurvature(edgels, curves);
  // Step 0 -> 1 has no chord and counts 0; step 1 -> 2 turns from (0, 1) to (1, 0) along +x:
  // a = 1, b = 0, sin(acos 1 - acos 0) = -1.
  EXPECT_FLOAT_EQ(edgels[0].curvature, 0.0f);
  EXPECT_FLOAT_EQ(edgels[1].curvature, -0.5f);
  EXPECT_FLOAT_EQ(edgels[2].curvature, 0.0f);  // a one-edgel curve last: 0
  EXPECT_EQ(linker.SmoothCurveIterative(edgels, {Curve{3}}, 0.0f), E_INVALIDARG);
}

}  // namespace
}  // namespace kx
