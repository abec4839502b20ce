#include "features/edges/overlay.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "core/parallel.h"

namespace kx {
namespace {

CRGBByteImg Grey(int32_t w, int32_t h, uint8_t v) {
  CRGBByteImg img;
  EXPECT_EQ(img.Create(w, h), S_OK);
  const uint8_t px[3] = {v, v, v};
  EXPECT_EQ(img.Fill(px), S_OK);
  return img;
}

bool Same(const Colour& a, const Colour& b) { return a.b == b.b && a.g == b.g && a.r == b.r; }

int CountNot(const CRGBByteImg& img, const Colour& background) {
  int n = 0;
  for (int32_t y = 0; y < img.Height(); ++y)
    for (int32_t x = 0; x < img.Width(); ++x) n += !Same(*img.Pix(x, y), background);
  return n;
}

TEST(Overlay, IndexColours) {
  struct Case {
    uint32_t i;
    uint8_t r, g, b;
  };
  const Case cases[] = {{0, 255, 255, 255}, {1, 255, 255, 127},      {2, 255, 127, 255}, {4, 127, 255, 255},
                        {9, 255, 255, 63},  {0x492492, 255, 15, 255}};  // every green bit: raised to 15
  for (const Case& c : cases) {
    SCOPED_TRACE(c.i);
    const Colour col = IndexColour(c.i);
    EXPECT_EQ(col.r, c.r);
    EXPECT_EQ(col.g, c.g);
    EXPECT_EQ(col.b, c.b);
  }
}

TEST(Overlay, DirectionColourFadesToWhiteAndDarkensLongVectors) {
  const Colour zero = DirectionColour(0.0f, 0.0f);
  EXPECT_TRUE(Same(zero, Colour{255, 255, 255}));
  // (-1, 0) points at the wheel's entry 1728 (in the cyan-to-blue segment); length 1 keeps it.
  const Colour unit = DirectionColour(-1.0f, 0.0f);
  const Colour longer = DirectionColour(-2.0f, 0.0f);
  EXPECT_EQ(longer.b, static_cast<uint8_t>(0.75f * 255.0f));  // blue channel is 1 there
  EXPECT_EQ(unit.b, 255);
  EXPECT_EQ(unit.r, 0);
  // Opposite directions sit half a wheel apart.
  EXPECT_FALSE(Same(DirectionColour(1.0f, 0.0f), unit));
}

TEST(Overlay, PrepareCanvasDimsBleachesAndMagnifies) {
  const CRGBByteImg black = Grey(8, 6, 0), white = Grey(8, 6, 255);
  CRGBByteImg canvas;
  ASSERT_EQ(PrepareCanvas(canvas, black, 0.25f, 1.0f, true), S_OK);
  EXPECT_EQ(canvas.Pix(3, 3)->g, 191);
  ASSERT_EQ(PrepareCanvas(canvas, white, 0.25f, 1.0f, true), S_OK);
  EXPECT_EQ(canvas.Pix(3, 3)->g, 255);
  ASSERT_EQ(PrepareCanvas(canvas, white, 0.25f, 1.0f, false), S_OK);
  EXPECT_EQ(canvas.Pix(0, 0)->r, 64);  // 255 * 0.25 + 0.25 = 64.0
  ASSERT_EQ(PrepareCanvas(canvas, white, 0.25f, 2.0f, false), S_OK);
  EXPECT_EQ(canvas.Width(), 16);
  EXPECT_EQ(canvas.Height(), 12);
  ASSERT_EQ(PrepareCanvas(canvas, white, 0.25f, 0.5f, false), S_OK);
  EXPECT_EQ(canvas.Width(), 8);  // no reduction below 1
  CImg grey;
  ASSERT_EQ(grey.Create(4, 4, kTypeLumaU8), S_OK);
  const uint8_t v = 100;
  ASSERT_EQ(grey.Fill(&v), S_OK);
  ASSERT_EQ(PrepareCanvas(canvas, grey, 1.0f, 1.0f, false), S_OK);
  EXPECT_TRUE(Same(*canvas.Pix(1, 1), Colour{101, 101, 101}));  // 100 + the offset 1.0 / 255 * 255
}

TEST(Overlay, DrawLineClipsAndDrawsPoints) {
  const Colour red{0, 0, 255};
  const Colour bg{0, 0, 0};
  for (const bool aa : {false, true}) {
    SCOPED_TRACE(aa);
    CRGBByteImg c = Grey(20, 10, 0);
    DrawLine(c, -5, -5, -1, 30, red, aa);  // wholly left of the canvas
    DrawLine(c, 25, 2, 40, 3, red, aa);
    EXPECT_EQ(CountNot(c, bg), 0);
    DrawLine(c, 4.0f, 4.0f, 4.0f, 4.0f, red, aa);  // zero length: exactly one pixel
    EXPECT_EQ(CountNot(c, bg), 1);
    EXPECT_TRUE(Same(*c.Pix(4, 4), red));
  }
  // A horizontal line crossing the canvas is clipped to it: every column of row 5 is set.
  CRGBByteImg c = Grey(20, 10, 0);
  DrawLine(c, -10.0f, 5.0f, 30.0f, 5.0f, red, false);
  EXPECT_EQ(CountNot(c, bg), 20);
  for (int32_t x = 0; x < 20; ++x) EXPECT_TRUE(Same(*c.Pix(x, 5), red));
  // A diagonal without anti-aliasing sets one pixel per major step.
  CRGBByteImg d = Grey(20, 10, 0);
  DrawLine(d, 0.0f, 0.0f, 9.0f, 9.0f, red, false);
  EXPECT_EQ(CountNot(d, bg), 10);
  // Anti-aliased, a line between pixel centres blends both neighbours.
  CRGBByteImg e = Grey(20, 10, 0);
  DrawLine(e, 2.0f, 4.5f, 12.0f, 4.5f, red, true);
  EXPECT_GT(e.Pix(7, 4)->r, 0);
  EXPECT_LT(e.Pix(7, 4)->r, 255);
  EXPECT_EQ(e.Pix(7, 4)->r, e.Pix(7, 5)->r);
}

TEST(Overlay, EdgelPixelsAndColours) {
  const CRGBByteImg src = Grey(40, 30, 0);
  Edgel e;
  e.x = 10.4f;
  e.y = 20.6f;
  e.n_x = 1.0f;
  e.length = 1.0f;
  const std::vector<Edgel> edgels = {e};
  OverlayStyle style;
  CRGBByteImg canvas;
  ASSERT_EQ(DrawEdgelOverlay(canvas, src, 0.25f, edgels, false, style), S_OK);
  EXPECT_TRUE(Same(*canvas.Pix(10, 21), Colour{0, 255, 255}));  // yellow
  ASSERT_EQ(DrawEdgelOverlay(canvas, src, 0.25f, edgels, true, style), S_OK);
  EXPECT_TRUE(Same(*canvas.Pix(10, 20), Colour{0, 255, 255}));
  style.invertBackground = 1;
  ASSERT_EQ(DrawEdgelOverlay(canvas, src, 0.25f, edgels, false, style), S_OK);
  EXPECT_TRUE(Same(*canvas.Pix(10, 21), Colour{255, 0, 0}));  // yellow complemented is blue
  EXPECT_EQ(canvas.Pix(0, 0)->g, 191);
}

TEST(Overlay, CurveColoursAndEmptyLines) {
  const CRGBByteImg src = Grey(30, 20, 0);
  std::vector<Edgel> edgels(4);
  for (int i = 0; i < 4; ++i) {
    edgels[i].x = 5.0f + i;
    edgels[i].y = 5.0f + 5 * (i / 2);
    edgels[i].n_x = 1.0f;
  }
  const std::vector<Curve> curves = {{0, 1}, {2, 3}};
  OverlayStyle style;
  CRGBByteImg canvas;
  ASSERT_EQ(DrawCurveOverlay(canvas, src, 0.25f, curves, edgels, false, style), S_OK);
  EXPECT_TRUE(Same(*canvas.Pix(5, 5), IndexColour(0)));
  EXPECT_TRUE(Same(*canvas.Pix(7, 10), IndexColour(1)));
  style.pseudoColor = 0;
  ASSERT_EQ(DrawCurveOverlay(canvas, src, 0.25f, curves, edgels, false, style), S_OK);
  EXPECT_TRUE(Same(*canvas.Pix(7, 10), Colour{255, 255, 255}));
  EXPECT_EQ(DrawCurveOverlay(canvas, src, 0.25f, {{0, 9}}, edgels, false, style), E_INVALIDARG);

  EXPECT_EQ(DrawLineOverlay(canvas, src, 0.5f, {}, style), S_FALSE);
  EXPECT_EQ(canvas.Width(), 30);  // the canvas is still prepared
  // Magnification below 1 draws lines scaled down on a canvas of the image's size.
  style.magnification = 0.5f;
  ASSERT_EQ(DrawLineOverlay(canvas, src, 0.5f, {LineSegment{20, 10, 28, 10, 8.0f}}, style), S_OK);
  EXPECT_TRUE(Same(*canvas.Pix(12, 5), Colour{255, 255, 255}));
}

// The overlays are drawn in windows of rows on the workers: the same pixels as on one thread,
// for crossing and overlapping anti-aliased lines and marks (blended onto what is under them, so
// the order of drawing shows), magnified or not, in every colouring, with marks partly or
// wholly off the canvas.
TEST(Overlay, SameOnAnyNumberOfThreads) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> x(-20.0f, 220.0f), y(-20.0f, 620.0f), d(-1.0f, 1.0f);
  std::vector<Edgel> edgels(3000);
  for (Edgel& e : edgels) {
    e.x = x(rng);
    e.y = y(rng);
    e.n_x = d(rng);
    e.n_y = d(rng);
    e.length = 3.0f;
    e.curvature = d(rng);
  }
  std::vector<Curve> curves(150);
  for (size_t i = 0; i < edgels.size(); ++i) curves[i % curves.size()].push_back(static_cast<int32_t>(i));
  std::vector<LineSegment> lines;
  for (int i = 0; i < 800; ++i) lines.push_back({x(rng), y(rng), x(rng), y(rng), 10.0f});
  CRGBByteImg src;
  ASSERT_EQ(src.Create(200, 600), S_OK);
  for (int32_t r = 0; r < 600; ++r) {
    for (int32_t c = 0; c < 200; ++c) *src.Pix(c, r) = Colour{uint8_t(r), uint8_t(c), uint8_t(r + c)};
  }
  const auto draw = [&](int kind, const OverlayStyle& style, CRGBByteImg& canvas) {
    if (kind == 0) return DrawEdgelOverlay(canvas, src, 0.25f, edgels, false, style);
    if (kind == 1) return DrawCurveOverlay(canvas, src, 0.25f, curves, edgels, true, style);
    return DrawLineOverlay(canvas, src, 0.5f, lines, style);
  };
  for (int kind = 0; kind < 3; ++kind) {
    for (const float magnification : {1.0f, 2.5f}) {
      for (const int32_t colouring : {1, 2, 3}) {
        OverlayStyle style;
        style.magnification = magnification;
        style.pseudoColor = colouring;
        style.invertBackground = colouring == 3;
        SetParallelThreads(1);
        CRGBByteImg want;
        ASSERT_EQ(draw(kind, style, want), S_OK);
        for (const int32_t threads : {2, 3}) {
          SetParallelThreads(threads);
          CRGBByteImg got;
          ASSERT_EQ(draw(kind, style, got), S_OK);
          ASSERT_EQ(got.Height(), want.Height());
          for (int32_t r = 0; r < want.Height(); ++r) {
            ASSERT_EQ(std::memcmp(got.Pix(0, r), want.Pix(0, r), 3 * static_cast<size_t>(want.Width())), 0)
                << "kind " << kind << " x" << magnification << " colouring " << colouring << " threads " << threads
                << " row " << r;
          }
        }
      }
    }
  }
  SetParallelThreads(1);
}

}  // namespace
}  // namespace kx
