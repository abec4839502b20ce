#include "features/edges/dog.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "core/convert.h"
#include "features/edges/linking.h"

namespace kx {
namespace {

constexpr float kSqrt2 = 1.41421356f;

// A one-band 8-bit image with pixel (x, y) = f(x, y).
CLumaByteImg MakeByteImage(int32_t w, int32_t h, const std::function<uint8_t(int32_t, int32_t)>& f) {
  CLumaByteImg img;
  EXPECT_EQ(img.Create(w, h), S_OK);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) img.Row(y)[x] = f(x, y);
  }
  return img;
}

// A one-band float image (0-255 values, as the detector's working image) from f.
CLumaFloatImg MakeWorking(int32_t w, int32_t h, const std::function<float(int32_t, int32_t)>& f) {
  CLumaFloatImg img;
  EXPECT_EQ(img.Create(w, h), S_OK);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) img.Row(y)[x] = f(x, y);
  }
  return img;
}

// Deterministic texture with structure at every scale.
float Texture(int32_t x, int32_t y) {
  uint32_t s = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u;
  s = s * 1103515245u + 12345u;
  return 100.0f + 60.0f * std::sin(0.31f * x + 0.17f * y) + static_cast<float>((s >> 16) % 64);
}

// ------------------------------------------------------------ independent reference of D

using Plane = std::vector<double>;

struct Grid {
  int32_t w = 0, h = 0;
  Plane v;
  double at(int32_t x, int32_t y) const {
    x = std::clamp(x, 0, w - 1);
    y = std::clamp(y, 0, h - 1);
    return v[static_cast<size_t>(y) * w + x];
  }
};

// Applies `f(line, n_out)` along x, then along y; f reads replicated samples through `get`.
template <typename F>
Grid Separable(const Grid& in, int32_t ow, int32_t oh, F f) {
  Grid across{ow, in.h, Plane(static_cast<size_t>(ow) * in.h)};
  for (int32_t y = 0; y < in.h; ++y) {
    for (int32_t x = 0; x < ow; ++x) {
      across.v[static_cast<size_t>(y) * ow + x] = f([&](int32_t i) { return in.at(i, y); }, x);
    }
  }
  Grid out{ow, oh, Plane(static_cast<size_t>(ow) * oh)};
  for (int32_t y = 0; y < oh; ++y) {
    for (int32_t x = 0; x < ow; ++x) {
      out.v[static_cast<size_t>(y) * ow + x] = f([&](int32_t i) { return across.at(x, i); }, y);
    }
  }
  return out;
}

constexpr double kBinomial[5] = {1.0 / 16, 1.0 / 4, 3.0 / 8, 1.0 / 4, 1.0 / 16};

Grid Blur(const Grid& g) {
  return Separable(g, g.w, g.h, [](auto get, int32_t i) {
    double s = 0;
    for (int k = 0; k < 5; ++k) s += kBinomial[k] * get(i - 2 + k);
    return s;
  });
}

Grid Reduce(const Grid& g) {
  const int32_t w = g.w > 1 ? g.w / 2 : 1, h = g.h > 1 ? g.h / 2 : 1;
  return Separable(g, w, h, [](auto get, int32_t i) {
    double s = 0;
    for (int k = 0; k < 5; ++k) s += kBinomial[k] * get(2 * i - 2 + k);
    return s;
  });
}

Grid Expand(const Grid& g, int32_t w, int32_t h) {
  return Separable(g, w, h, [](auto get, int32_t i) {
    const int32_t m = i / 2;
    return i % 2 == 0 ? 0.125 * get(m - 1) + 0.75 * get(m) + 0.125 * get(m + 1) : 0.5 * get(m) + 0.5 * get(m + 1);
  });
}

// T - EXPAND^L(REDUCE^L(T)), T blurred when n >= 1, L = |n|.
Grid ReferenceDoG(const CLumaFloatImg& working, int32_t n) {
  Grid t{working.Width(), working.Height(), {}};
  for (int32_t y = 0; y < t.h; ++y) {
    for (int32_t x = 0; x < t.w; ++x) t.v.push_back(working.Row(y)[x]);
  }
  if (n >= 1) t = Blur(t);
  std::vector<Grid> levels{t};
  for (int32_t k = 0; k < std::abs(n); ++k) levels.push_back(Reduce(levels.back()));
  Grid coarse = levels.back();
  for (int32_t k = std::abs(n) - 1; k >= 0; --k) coarse = Expand(coarse, levels[k].w, levels[k].h);
  for (size_t i = 0; i < t.v.size(); ++i) t.v[i] -= coarse.v[i];
  return t;
}

// ------------------------------------------------------------ CellEdgel

TEST(CellEdgel, HandComputedCells) {
  // Cell origin (10, 20). Expected values worked out from the interpolation and gradient rules.
  struct Case {
    const char* name;
    float a, b, c, d, threshold;
    bool found;
    float x = 0, y = 0, x1 = 0, y1 = 0, x2 = 0, y2 = 0, theta = 0, length = 0, strength = 0;
  };
  const float r = 0.70710678f;
  const Case cases[] = {
      // Top and bottom cross at 1/4: a vertical edgel, gradient (4, 0), tangent turned to +y.
      {"opposite top/bottom", -1, 3, -1, 3, 4, true, 10.25f, 20.5f, 10.25f, 20, 10.25f, 21, 90, 1, 16},
      // Left and right cross at 1/4, gradient (0, -8): tangent (1, 0).
      {"opposite left/right", 2, 2, -6, -6, 4, true, 10.5f, 20.25f, 10, 20.25f, 11, 20.25f, 0, 1, 64},
      // Only a is negative: top and left cross at 1/2, gradient (b - a, c - a) = (2, 2).
      {"adjacent top/left", -1, 1, 1, 1, 4, true, 10.25f, 20.25f, 10.5f, 20, 10, 20.5f, 135, 0.5f / r, 8},
      // Only d is negative: bottom and right cross at 3/4, gradient (d - c, d - b) = (-4, -4).
      {"adjacent bottom/right", 3, 3, 3, -1, 4, true, 10.875f, 20.875f, 10.75f, 21, 11, 20.75f, -45, 0.25f / r, 32},
      // Strength exactly at the threshold is kept, just below it is not.
      {"strength equals threshold", -1, 3, -1, 3, 16, true, 10.25f, 20.5f, 10.25f, 20, 10.25f, 21, 90, 1, 16},
      {"strength below threshold", -1, 3, -1, 3, 16.01f, false},
      // -0.0 is negative: top and bottom cross at their left ends.
      {"minus zero is negative", -0.0f, 4, -0.0f, 4, 4, true, 10, 20.5f, 10, 20, 10, 21, 90, 1, 16},
      // +0.0 and -0.0 on the top side: a crossing without interpolation, put at the middle.
      {"signed zeros on one side", -0.0f, 0.0f, -3, 7, 4, true, 10.4f, 20.5f, 10.5f, 20, 10.3f, 21,
       static_cast<float>(std::atan2(1.0, -0.2) * 57.29578), std::sqrt(1.04f), 29},
      {"saddle", 1, -1, -1, 1, 0, false},
      {"all positive", 1, 2, 3, 4, 0, false},
      {"all minus zero", -0.0f, -0.0f, -0.0f, -0.0f, 0, false},
      {"all plus zero", 0.0f, 0.0f, 0.0f, 0.0f, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Edgel e;
    e.x = -99.0f;
    e.phi = 7.0f;
    e.aux0 = 5;
    e.curvature = 3.0f;
    ASSERT_EQ(CellEdgel(10, 20, c.a, c.b, c.c, c.d, c.threshold, e), c.found);
    if (!c.found) {
      EXPECT_EQ(e.x, -99.0f);  // left alone
      continue;
    }
    EXPECT_NEAR(e.x, c.x, 1e-5f);
    EXPECT_NEAR(e.y, c.y, 1e-5f);
    EXPECT_NEAR(e.x1, c.x1, 1e-5f);
    EXPECT_NEAR(e.y1, c.y1, 1e-5f);
    EXPECT_NEAR(e.x2, c.x2, 1e-5f);
    EXPECT_NEAR(e.y2, c.y2, 1e-5f);
    EXPECT_NEAR(e.theta, c.theta, 1e-3f);
    EXPECT_NEAR(e.length, c.length, 1e-5f);
    EXPECT_NEAR(std::hypot(e.n_x, e.n_y), 1.0f, 1e-6f);
    EXPECT_FLOAT_EQ(e.strength, c.strength);
    EXPECT_EQ(e.phi, 0.0f);
    EXPECT_EQ(e.aux0, 0u);
    EXPECT_EQ(e.aux1, 0u);
    EXPECT_EQ(e.curvature, 0.0f);
  }
}

// ------------------------------------------------------------ BuildDoGImage

TEST(BuildDoGImage, MatchesReductionAndExpansionComputedIndependently) {
  // Odd and even sizes (odd sizes halve downwards); n < 0 skips the blur.
  struct Case {
    int32_t w, h, n;
  };
  const Case cases[] = {{37, 29, 1}, {37, 29, 2}, {40, 32, 3}, {37, 29, -2}, {64, 5, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " n=" << c.n);
    const CLumaFloatImg working = MakeWorking(c.w, c.h, Texture);
    CLumaFloatImg dog;
    ASSERT_EQ(BuildDoGImage(dog, working, c.n), S_OK);
    ASSERT_EQ(dog.Width(), c.w);
    ASSERT_EQ(dog.Height(), c.h);
    const Grid ref = ReferenceDoG(working, c.n);
    double worst = 0;
    for (int32_t y = 0; y < c.h; ++y) {
      for (int32_t x = 0; x < c.w; ++x) worst = std::max(worst, std::fabs(dog.Row(y)[x] - ref.at(x, y)));
    }
    // Single-precision sums of a few dozen terms of 0-255 values, against double.
    EXPECT_LT(worst, 2e-3);
  }
}

TEST(BuildDoGImage, ZeroLevelsGiveAZeroBand) {
  const CLumaFloatImg working = MakeWorking(30, 20, Texture);
  CLumaFloatImg dog;
  ASSERT_EQ(BuildDoGImage(dog, working, 0), S_OK);
  ASSERT_EQ(dog.Width(), 30);
  ASSERT_EQ(dog.Height(), 20);
  for (int32_t y = 0; y < 20; ++y) {
    for (int32_t x = 0; x < 30; ++x) {
      ASSERT_EQ(dog.Row(y)[x], 0.0f);
      ASSERT_FALSE(std::signbit(dog.Row(y)[x]));
    }
  }
}

TEST(BuildDoGImage, ImagesWithTooFewLevelsUseTheirCoarsestLevel) {
  // 12 x 12 has the levels 12, 6, 3, 1: at most three octaves above the base.
  const CLumaFloatImg working = MakeWorking(12, 12, Texture);
  struct Case {
    int32_t requested, equivalent;
  };
  const Case cases[] = {{4, 3}, {9, 3}, {-5, -3}, {2147483647, 3}, {-2147483647 - 1, -3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    CLumaFloatImg dog, expected;
    ASSERT_EQ(BuildDoGImage(dog, working, c.requested), S_OK);
    ASSERT_EQ(BuildDoGImage(expected, working, c.equivalent), S_OK);
    for (int32_t y = 0; y < 12; ++y) {
      for (int32_t x = 0; x < 12; ++x) ASSERT_EQ(dog.Row(y)[x], expected.Row(y)[x]) << x << "," << y;
    }
  }
  // A single pixel has no octave at all.
  const CLumaFloatImg pixel = MakeWorking(1, 1, [](int32_t, int32_t) { return 17.0f; });
  CLumaFloatImg dog;
  ASSERT_EQ(BuildDoGImage(dog, pixel, 2), S_OK);
  EXPECT_EQ(dog.Row(0)[0], 0.0f);
}

TEST(BuildDoGImage, RefusesUnusableImages) {
  CLumaFloatImg dog;
  CLumaFloatImg empty;
  EXPECT_EQ(BuildDoGImage(dog, empty, 2), E_IMG_BAD_INPUT);
  CImg colour;
  ASSERT_EQ(colour.Create(16, 16, MakeImgType(ElemF32, 3, PixRGB)), S_OK);
  EXPECT_EQ(BuildDoGImage(dog, colour, 2), E_INVALIDARG);
  const CLumaByteImg bytes = MakeByteImage(16, 16, [](int32_t, int32_t) { return uint8_t{9}; });
  EXPECT_EQ(BuildDoGImage(dog, bytes, 2), E_INVALIDARG);
  CLumaFloatImg working = MakeWorking(16, 16, Texture);
  EXPECT_EQ(BuildDoGImage(working, working, -2), E_IMG_BAD_OUTPUT);
}

// ------------------------------------------------------------ DetectEdgelsDoG

EdgelParams Params(int32_t levels = 2, float threshold = 4.0f, int32_t margin = 4) {
  EdgelParams p;
  p.numLevelsForDoG = levels;
  p.gradientMagnitudeThreshold = threshold;
  p.margin = margin;
  return p;
}

TEST(DetectEdgelsDoG, UniformImagesHaveNoEdgels) {
  for (int value : {0, 77, 128, 255}) {
    for (int32_t n : {-2, 1, 2, 3}) {
      SCOPED_TRACE(testing::Message() << "value " << value << " n " << n);
      const CLumaByteImg img = MakeByteImage(40, 30, [&](int32_t, int32_t) { return uint8_t(value); });
      std::vector<Edgel> edgels;
      ASSERT_EQ(DetectEdgelsDoG(edgels, img, Params(n, 0.0f, 0)), S_OK);
      EXPECT_TRUE(edgels.empty());
    }
  }
}

// A straight step between 40 and 200 grey levels across the line x = 20.5 or y = 15.5.
struct StepCase {
  const char* name;
  bool vertical;     // the edge runs along y
  bool brightFirst;  // the bright side is the left (or top) one
  float theta;       // expected tangent direction
};

CLumaByteImg StepImage(const StepCase& s, int32_t w = 48, int32_t h = 32) {
  return MakeByteImage(w, h, [&](int32_t x, int32_t y) {
    const bool first = s.vertical ? x <= 20 : y <= 15;
    return uint8_t(first == s.brightFirst ? 200 : 40);
  });
}

TEST(DetectEdgelsDoG, StepEdgeGivesOneEdgelPerCellAlongIt) {
  const StepCase cases[] = {
      {"bright right", true, false, 90.0f},
      {"bright left", true, true, -90.0f},
      {"bright below", false, false, -180.0f},
      {"bright above", false, true, 0.0f},
  };
  for (const StepCase& s : cases) {
    SCOPED_TRACE(s.name);
    const CLumaByteImg img = StepImage(s);
    std::vector<Edgel> edgels;
    ASSERT_EQ(DetectEdgelsDoG(edgels, img, Params()), S_OK);
    // Cells with margin 4: x in [4, 43), y in [4, 27).
    const size_t along = s.vertical ? 27 - 4 : 43 - 4;
    ASSERT_EQ(edgels.size(), along);
    EXPECT_GE(edgels.capacity(), size_t{48 * 32 / 20});
    for (size_t i = 0; i < edgels.size(); ++i) {
      const Edgel& e = edgels[i];
      SCOPED_TRACE(i);
      const float across = s.vertical ? e.x : e.y, at = s.vertical ? e.y : e.x;
      const float cellAcross = s.vertical ? 20.0f : 15.0f, cell = 4.0f + static_cast<float>(i);
      EXPECT_GT(across, cellAcross);
      EXPECT_LT(across, cellAcross + 1.0f);
      EXPECT_EQ(at, cell + 0.5f);  // raster order, one per cell
      // End points on the two opposite sides the edge crosses.
      EXPECT_EQ(s.vertical ? e.y1 : e.x1, cell);
      EXPECT_EQ(s.vertical ? e.y2 : e.x2, cell + 1.0f);
      EXPECT_GE(e.length, 1.0f);
      EXPECT_LE(e.length, kSqrt2);
      EXPECT_FLOAT_EQ(e.theta, s.theta);
      EXPECT_GE(e.strength, 4.0f);
      EXPECT_EQ(e.phi, 0.0f);
      EXPECT_EQ(e.curvature, 0.0f);
    }
  }
}

// A dark disc of radius 9.3 on a bright background.
CLumaByteImg DiscImage() {
  return MakeByteImage(40, 36,
                       [](int32_t x, int32_t y) { return uint8_t(std::hypot(x - 19.4, y - 17.7) < 9.3 ? 30 : 220); });
}

TEST(DetectEdgelsDoG, EndPointsLieOnTheSidesOfTheirCell) {
  const CLumaByteImg img = DiscImage();
  std::vector<Edgel> edgels;
  ASSERT_EQ(DetectEdgelsDoG(edgels, img, Params()), S_OK);
  ASSERT_GT(edgels.size(), 40u);
  auto onSide = [](float px, float py, float cx, float cy) {
    const bool vertical = (px == cx || px == cx + 1) && py >= cy && py <= cy + 1;
    const bool horizontal = (py == cy || py == cy + 1) && px >= cx && px <= cx + 1;
    return vertical || horizontal;
  };
  for (const Edgel& e : edgels) {
    const float cx = std::floor(e.x), cy = std::floor(e.y);
    SCOPED_TRACE(testing::Message() << e.x << "," << e.y);
    EXPECT_TRUE(onSide(e.x1, e.y1, cx, cy));
    EXPECT_TRUE(onSide(e.x2, e.y2, cx, cy));
    EXPECT_FLOAT_EQ(e.x, (e.x1 + e.x2) / 2);
    EXPECT_FLOAT_EQ(e.y, (e.y1 + e.y2) / 2);
    EXPECT_NEAR(e.length, std::hypot(e.x1 - e.x2, e.y1 - e.y2), 1e-5f);
    EXPECT_GT(e.length, 0.0f);
    EXPECT_LE(e.length, kSqrt2);
    // The tangent runs along the chord between the end points.
    EXPECT_NEAR(std::fabs(e.n_x * (e.y1 - e.y2) - e.n_y * (e.x1 - e.x2)), 0.0f, 1e-5f);
    // Dark inside: the gradient points outwards, the tangent (gradient turned +90 degrees)
    // goes clockwise on screen, i.e. tangent x radius has one sign all round.
    EXPECT_GT(e.n_y * (e.x - 19.4f) - e.n_x * (e.y - 17.7f), 0.0f);
  }
}

TEST(DetectEdgelsDoG, SaddleCellWhereFourQuadrantsMeetHasNoEdgel) {
  // Bright top-left and bottom-right quadrants: the cell (19, 19) at the meeting point has the
  // signs + - / - + and all four sides crossing.
  const CLumaByteImg img =
      MakeByteImage(40, 40, [](int32_t x, int32_t y) { return uint8_t((x <= 19) == (y <= 19) ? 200 : 40); });
  std::vector<Edgel> edgels;
  ASSERT_EQ(DetectEdgelsDoG(edgels, img, Params(2, 0.0f)), S_OK);
  size_t onBoundaries = 0;
  for (const Edgel& e : edgels) {
    const int32_t cx = static_cast<int32_t>(e.x), cy = static_cast<int32_t>(e.y);
    EXPECT_FALSE(cx == 19 && cy == 19) << e.x << "," << e.y;
    if (cx == 19 || cy == 19) ++onBoundaries;
  }
  // The four half-lines of the boundary still give their edgels.
  EXPECT_GE(onBoundaries, 4u * 10u);
}

TEST(DetectEdgelsDoG, EdgelsSharingACrossingLinkIntoOneCurve) {
  struct Case {
    const char* name;
    CLumaByteImg img;
  };
  Case cases[] = {{"step", StepImage({"", true, false, 90.0f})}, {"disc", DiscImage()}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Edgel> edgels;
    ASSERT_EQ(DetectEdgelsDoG(edgels, c.img, Params()), S_OK);
    std::vector<Curve> curves;
    LinkingParams lp;
    lp.minEdgelCount = 4;
    ASSERT_EQ(LinkEdgels(curves, edgels, c.img.Width(), c.img.Height(), true, lp), S_OK);
    ASSERT_EQ(curves.size(), 1u);
    const Curve& curve = curves[0];
    // Every edgel is on the curve once (a closed curve repeats its first entry at the end).
    std::vector<int32_t> sorted(curve.begin(), curve.end());
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    EXPECT_EQ(sorted.size(), edgels.size());
    // Consecutive edgels meet in an end point, exactly.
    for (size_t i = 0; i + 1 < curve.size(); ++i) {
      const Edgel& p = edgels[static_cast<size_t>(curve[i])];
      const Edgel& q = edgels[static_cast<size_t>(curve[i + 1])];
      const bool shared = (p.x1 == q.x1 && p.y1 == q.y1) || (p.x1 == q.x2 && p.y1 == q.y2) ||
                          (p.x2 == q.x1 && p.y2 == q.y1) || (p.x2 == q.x2 && p.y2 == q.y2);
      EXPECT_TRUE(shared) << "between entries " << i << " and " << i + 1;
    }
  }
}

TEST(DetectEdgelsDoG, ThresholdKeepsExactlyTheStrongEnoughCells) {
  const CLumaByteImg img = DiscImage();
  std::vector<Edgel> all;
  ASSERT_EQ(DetectEdgelsDoG(all, img, Params(2, 0.0f)), S_OK);
  ASSERT_GT(all.size(), 10u);
  std::vector<float> strengths;
  for (const Edgel& e : all) strengths.push_back(e.strength);
  std::sort(strengths.begin(), strengths.end());
  // One of the edgels' own strength: that edgel stays, the weaker ones go.
  const float threshold = strengths[strengths.size() / 2];
  std::vector<Edgel> strong;
  ASSERT_EQ(DetectEdgelsDoG(strong, img, Params(2, threshold)), S_OK);
  std::vector<Edgel> expected;
  for (const Edgel& e : all) {
    if (e.strength >= threshold) expected.push_back(e);
  }
  ASSERT_EQ(strong.size(), expected.size());
  for (size_t i = 0; i < strong.size(); ++i) {
    EXPECT_EQ(strong[i].x, expected[i].x);
    EXPECT_EQ(strong[i].y, expected[i].y);
  }
  // A step of one grey level is far too weak for the default threshold.
  const CLumaByteImg faint = MakeByteImage(48, 32, [](int32_t x, int32_t) { return uint8_t(x <= 20 ? 100 : 101); });
  std::vector<Edgel> none;
  ASSERT_EQ(DetectEdgelsDoG(none, faint, Params()), S_OK);
  EXPECT_TRUE(none.empty());
}

// The scan looks only at cells whose sign bits change (64 cells a word): it must find exactly the
// cells CellEdgel accepts when every cell is tried, in raster order, whatever the width (words
// cut anywhere), the margin and the bands of rows. Flat patches give a DoG of exact zeros of
// either sign.
TEST(DetectEdgelsDoG, ScanFindsEveryCellCellEdgelAccepts) {
  struct Case {
    int32_t w, h, margin;
  };
  const Case cases[] = {{3, 3, 0}, {64, 40, 0}, {65, 300, 1}, {129, 140, 63}, {200, 260, 70}, {130, 9, 3}};
  size_t total = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " margin " << c.margin);
    const CLumaByteImg img = MakeByteImage(c.w, c.h, [](int32_t x, int32_t y) {
      if ((x / 9 + y / 7) % 4 == 0) return uint8_t(120);  // flat patches
      return static_cast<uint8_t>(Texture(x, y));
    });
    for (const float threshold : {0.0f, 4.0f}) {
      std::vector<Edgel> got;
      ASSERT_EQ(DetectEdgelsDoG(got, img, Params(2, threshold, c.margin)), S_OK);
      CLumaFloatImg working, dog;
      ASSERT_EQ(ConvertImage(working, img), S_OK);
      const float k255 = 255.0f;
      ASSERT_EQ(Scale(working, working, &k255), S_OK);
      ASSERT_EQ(BuildDoGImage(dog, working, 2), S_OK);
      std::vector<Edgel> want;
      for (int32_t y = c.margin; y < c.h - c.margin - 1; ++y) {
        const float* r0 = dog.Row(y);
        const float* r1 = dog.Row(y + 1);
        for (int32_t x = c.margin; x < c.w - c.margin - 1; ++x) {
          Edgel e;
          if (CellEdgel(x, y, r0[x], r0[x + 1], r1[x], r1[x + 1], threshold, e)) want.push_back(e);
        }
      }
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(std::memcmp(&got[i], &want[i], sizeof(Edgel)), 0) << i;
      }
      total += got.size();
    }
  }
  EXPECT_GT(total, 5000u);
}

TEST(DetectEdgelsDoG, MarginLimitsTheCellsAndNeverReachesOutside) {
  const StepCase s{"", true, false, 90.0f};
  const CLumaByteImg img = StepImage(s);  // 48 x 32
  struct Case {
    int32_t margin;
    size_t count;
    float firstY;
  };
  const Case cases[] = {{-3, 31, 0.5f},  {0, 31, 0.5f}, {4, 23, 4.5f},
                        {10, 11, 10.5f}, {20, 0, 0},    {-2147483647 - 1, 31, 0.5f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.margin);
    std::vector<Edgel> edgels;
    ASSERT_EQ(DetectEdgelsDoG(edgels, img, Params(2, 4.0f, c.margin)), S_OK);
    ASSERT_EQ(edgels.size(), c.count);
    if (c.count > 0) {
      EXPECT_EQ(edgels.front().y, c.firstY);
    }
  }
}

TEST(DetectEdgelsDoG, LevelChoices) {
  const CLumaByteImg step = StepImage({"", true, false, 90.0f});
  // Zero levels: no band, no edgels, although the same image has edgels at every other setting.
  struct Case {
    int32_t n;
    bool some;
  };
  const Case cases[] = {{0, false}, {1, true}, {2, true}, {-2, true}, {3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    std::vector<Edgel> edgels(3);
    ASSERT_EQ(DetectEdgelsDoG(edgels, step, Params(c.n)), S_OK);
    EXPECT_EQ(!edgels.empty(), c.some);
  }
  // Far more levels than the image holds behave as its coarsest level.
  std::vector<Edgel> many, coarsest;
  ASSERT_EQ(DetectEdgelsDoG(many, step, Params(40)), S_OK);
  ASSERT_EQ(DetectEdgelsDoG(coarsest, step, Params(5)), S_OK);  // 48 x 32: six levels
  ASSERT_EQ(many.size(), coarsest.size());
  ASSERT_FALSE(many.empty());
  for (size_t i = 0; i < many.size(); ++i) EXPECT_EQ(many[i].x, coarsest[i].x);
  // Tiny images, down to one pixel, are handled (no level beyond the base is read).
  for (int32_t side : {1, 2, 3}) {
    const CLumaByteImg tiny = MakeByteImage(side, side, [](int32_t x, int32_t) { return uint8_t(x * 100); });
    std::vector<Edgel> edgels;
    EXPECT_EQ(DetectEdgelsDoG(edgels, tiny, Params(2, 0.0f, 0)), S_OK);
  }
}

TEST(DetectEdgelsDoG, EmptyInputIsRefusedAndLeavesNoEdgels) {
  std::vector<Edgel> edgels(5);
  CRGBByteImg empty;
  EXPECT_EQ(DetectEdgelsDoG(edgels, empty, Params()), E_IMG_BAD_INPUT);
  EXPECT_TRUE(edgels.empty());
}

TEST(DetectEdgelsDoG, ColourInputUsesItsLuminance) {
  // Red 200 against blue 200: luminances 59.8 and 22.8, a clear step.
  CRGBByteImg colour;
  ASSERT_EQ(colour.Create(48, 32), S_OK);
  for (int32_t y = 0; y < 32; ++y) {
    for (int32_t x = 0; x < 48; ++x) {
      RGBType<uint8_t>& p = colour.PixRow(y)[x];
      p.r = x <= 20 ? 0 : 200;
      p.b = x <= 20 ? 200 : 0;
      p.g = 0;
    }
  }
  std::vector<Edgel> edgels;
  ASSERT_EQ(DetectEdgelsDoG(edgels, colour, Params()), S_OK);
  ASSERT_EQ(edgels.size(), 23u);
  for (const Edgel& e : edgels) EXPECT_FLOAT_EQ(e.theta, 90.0f);
}

}  // namespace
}  // namespace kx
