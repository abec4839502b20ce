/*
 * Checks the ellipse stage against synthetic edgels placed exactly (or with fixed jitter) on known
 * ellipses. Helpers append edgels to a shared vector and return their indices as a Curve, because
 * every stage takes curves and supports as index lists into one edgel vector. The tests run the
 * stage's pieces one by one: the conic fit, inlier selection with its density, strength and score,
 * the arc span and point order, size limits, the iterated fit, detection with merging, polarity
 * filtering, arc sampling and the overlay. Expected values are traced by hand from the constructed
 * geometry. The thread-count test changes the global worker count and restores the saved value at
 * its end.
 */
#include "features/geometry/ellipse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/image.h"
#include "core/parallel.h"
#include "features/edges/overlay.h"

namespace kx {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Reference geometry in double precision: ax lies along direction theta (radians), ay at theta +
// pi/2, both measured from the centre.
struct TrueEllipse {
  double cx, cy, ax, ay, theta;
};

// Point and unit tangent (d/dt) of `e` at parametric angle t.
Edgel EdgelOn(const TrueEllipse& e, double t, float strength = 4.0f) {
  // The point is (ax cos t, ay sin t) rotated by theta; its derivative (du, dv), rotated the same
  // way, is the tangent. For a circle of radius 10 at t = 0 the point is (cx + 10, cy) and the
  // tangent (0, 1).
  const double c = std::cos(e.theta), s = std::sin(e.theta);
  const double u = e.ax * std::cos(t), v = e.ay * std::sin(t);
  const double du = -e.ax * std::sin(t), dv = e.ay * std::cos(t);
  const double tx = du * c - dv * s, ty = du * s + dv * c;
  // Dividing by len makes the tangent unit length; len is positive whenever both axes are
  // positive, so none of the ellipses built here divides by zero.
  const double len = std::hypot(tx, ty);
  Edgel g;
  g.x = static_cast<float>(e.cx + u * c - v * s);
  g.y = static_cast<float>(e.cy + u * s + v * c);
  // n_x and n_y receive the unit tangent, not a normal; the polarity and residual tests depend on
  // this direction.
  g.n_x = static_cast<float>(tx / len);
  g.n_y = static_cast<float>(ty / len);
  g.length = 1.0f;
  g.strength = strength;
  // Called after n_x and n_y are set, so anything UpdateTheta derives from the edgel sees the
  // final direction.
  UpdateTheta(g);
  return g;
}

// Appends n edgels from t0 to t1 (inclusive ends when `closedEnd`) and returns their curve.
// With t1 < t0 the curve runs clockwise in t; the tangents always point towards increasing t.
Curve AddArc(std::vector<Edgel>& edgels, const TrueEllipse& e, double t0, double t1, int n, bool closedEnd = true) {
  Curve curve;
  // With closedEnd the n samples include both ends, giving n - 1 intervals; without it there are n
  // intervals and t1 itself is left out. AddCircle with n = 4 therefore samples t = 0, pi/2, pi, 3
  // pi/2 and never repeats t = 0 at 2 pi.
  const double step = (t1 - t0) / (closedEnd ? n - 1 : n);
  for (int k = 0; k < n; ++k) {
    // The index is taken before push_back, so it equals the position the new edgel will occupy.
    curve.push_back(static_cast<int32_t>(edgels.size()));
    edgels.push_back(EdgelOn(e, t0 + k * step));
  }
  return curve;
}

Curve AddCircle(std::vector<Edgel>& edgels, double cx, double cy, double r, int n) {
  // Open end: the last sample falls one step before 2 pi, so no point is duplicated, and the
  // tangents run counter-clockwise in t.
  return AddArc(edgels, {cx, cy, r, r, 0.0}, 0.0, 2.0 * kPi, n, false);
}

std::vector<int32_t> Iota(int32_t from, int32_t n) {
  // n consecutive indices starting at from; passing Iota(0, size) treats the whole edgel vector as
  // one curve.
  std::vector<int32_t> v(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = from + i;
  return v;
}

bool AllFinite(const Ellipse& e) {
  // Every float field the stage writes, polarity included, must be free of NaN and infinity.
  const float v[] = {e.cx, e.cy, e.ax, e.ay, e.theta, e.min_t, e.max_t, e.strength, e.density, e.score, e.polarity};
  return std::all_of(std::begin(v), std::end(v), [](float x) { return std::isfinite(x); });
}

// Geometry comparison independent of which axis is called ax: centre, major and minor
// semi-axes, and the direction of the major axis modulo pi (skipped for circles).
void ExpectSameEllipse(const Ellipse& got, const TrueEllipse& want, double tol) {
  // Comparing the larger and the smaller axis lets a fit pass even when it swaps which axis it
  // calls ax.
  EXPECT_NEAR(got.cx, want.cx, tol);
  EXPECT_NEAR(got.cy, want.cy, tol);
  EXPECT_NEAR(std::max(got.ax, got.ay), std::max(want.ax, want.ay), tol);
  EXPECT_NEAR(std::min(got.ax, got.ay), std::min(want.ax, want.ay), tol);
  // The fitter's theta must lie within [-pi/4, pi/4]; a wider angle is expected to come back as
  // the other axis.
  EXPECT_GE(got.theta, -kPi / 4 - 1e-6);
  EXPECT_LE(got.theta, kPi / 4 + 1e-6);
  if (std::fabs(want.ax - want.ay) > 1.0) {
    // The major axis direction is theta, or theta + pi/2 when ay is the longer axis. For a wanted
    // theta 0.78 with ax 40 > ay 10, a reported theta of -0.79 with ax 10, ay 40 gives -0.79 +
    // 1.571 = 0.78, which matches.
    const double gotMajor = got.ax >= got.ay ? got.theta : got.theta + kPi / 2;
    const double wantMajor = want.ax >= want.ay ? want.theta : want.theta + kPi / 2;
    // remainder modulo pi discards the 180-degree ambiguity of an axis direction.
    double d = std::remainder(gotMajor - wantMajor, kPi);
    EXPECT_NEAR(d, 0.0, 1e-3);
  }
}

TEST(FitConic, RecoversEllipsesFromExactPoints) {
  struct Case {
    const char* name;
    TrueEllipse e;
    double t0, t1;
    int n;
  };
  const Case cases[] = {
      {"circle r20 around (50, 50)", {50, 50, 20, 20, 0}, 0, 2 * kPi, 60},
      {"wide, rotated 0.3", {120, 80, 30, 15, 0.3}, 0, 2 * kPi, 80},
      {"tall, rotated -0.5", {40, 200, 12, 25, -0.5}, 0, 2 * kPi, 80},
      {"major axis near 45 degrees", {300, 300, 40, 10, 0.78}, 0, 2 * kPi, 100},
      {"half ellipse", {64, 64, 25, 18, 1.1}, 0.2, 0.2 + kPi, 50},
      {"quarter of a large circle", {500, 400, 150, 150, 0}, 1.0, 1.0 + kPi / 2, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Edgel> edgels;
    // Partial arcs keep both ends; a full turn leaves out its end so that t = 2 pi does not repeat
    // t = 0.
    const Curve curve = AddArc(edgels, c.e, c.t0, c.t1, c.n, c.t1 - c.t0 < 2 * kPi - 1e-9);
    Ellipse fit;
    ASSERT_EQ(FitConic(curve, fit, edgels, EllipseParams{}), S_OK);
    EXPECT_EQ(fit.n_points, c.n);
    // The tolerance grows with the larger axis: 2e-3 * 150 = 0.3 px for the quarter of the large
    // circle.
    ExpectSameEllipse(fit, c.e, 2e-3 * std::max(c.e.ax, c.e.ay));
    // Everything but the geometry and the count stays zero.
    EXPECT_EQ(fit.min_t, 0.0f);
    EXPECT_EQ(fit.score, 0.0f);
    EXPECT_TRUE(fit.points.empty());
  }
}

TEST(FitConic, RefusesSmallOrFlatSets) {
  struct Case {
    const char* name;
    std::vector<Edgel> edgels;
    float min_extent;
    int32_t min_points;
  };
  std::vector<Edgel> circle12, small, horizontal, vertical, single;
  AddCircle(circle12, 0, 0, 10, 12);
  AddCircle(small, 30, 30, 1.5, 20);  // half-width 1.5 < min_extent 2
  // Collinear runs have no ellipse: the horizontal run lies on y = 7 with tangent (1, 0); the swap
  // moves the vertical run onto x = 7 while its tangent stays (1, 0).
  for (int k = 0; k < 30; ++k) {
    Edgel e;
    e.x = static_cast<float>(k);
    e.y = 7.0f;
    e.n_x = 1.0f;
    horizontal.push_back(e);
    std::swap(e.x, e.y);
    vertical.push_back(e);
  }
  single.push_back(EdgelOn({0, 0, 5, 5, 0}, 0.0));
  const Case cases[] = {
      {"fewer points than min_points", circle12, 2.0f, 13},  {"empty list, min_points 0", {}, 2.0f, 0},
      {"bounding box below min_extent", small, 2.0f, 8},     {"horizontal run", horizontal, 2.0f, 8},
      {"horizontal run, min_extent 0", horizontal, 0.0f, 8}, {"vertical run, min_extent 0", vertical, 0.0f, 8},
      {"single point, no limits", single, 0.0f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EllipseParams p;
    p.min_extent = c.min_extent;
    p.min_points = c.min_points;
    Ellipse fit;
    fit.cx = 3.0f;  // the record is cleared on refusal
    // A refusal still returns S_OK; only n_points 0 and the cleared geometry show that no fit was
    // made.
    ASSERT_EQ(FitConic(Iota(0, static_cast<int32_t>(c.edgels.size())), fit, c.edgels, p), S_OK);
    EXPECT_EQ(fit.n_points, 0);
    EXPECT_EQ(fit.cx, 0.0f);
    EXPECT_EQ(fit.ax, 0.0f);
  }
  // Exactly min_points points are enough.
  EllipseParams p;
  // The boundary case: 12 points with min_points 12 pass, so the count limit is inclusive.
  p.min_points = 12;
  Ellipse fit;
  ASSERT_EQ(FitConic(Iota(0, 12), fit, circle12, p), S_OK);
  EXPECT_EQ(fit.n_points, 12);
}

TEST(FitConic, RejectsIndicesOutsideTheEdgels) {
  std::vector<Edgel> edgels;
  AddCircle(edgels, 0, 0, 10, 20);
  Ellipse fit;
  std::vector<int32_t> pts = Iota(0, 20);
  // 20 equals edgels.size(), one past the end, and -1 lies below the start; both must be reported
  // as E_INVALIDARG rather than read.
  pts[5] = 20;
  EXPECT_EQ(FitConic(pts, fit, edgels, EllipseParams{}), E_INVALIDARG);
  pts[5] = -1;
  EXPECT_EQ(FitConic(pts, fit, edgels, EllipseParams{}), E_INVALIDARG);
  std::vector<Ellipse> out;
  // DetectEllipses checks its curves the same way and leaves the output empty on failure.
  EXPECT_EQ(DetectEllipses(out, {pts}, edgels, EllipseParams{}), E_INVALIDARG);
  EXPECT_TRUE(out.empty());
}

TEST(EllipseResidual, HandComputedValues) {
  struct Case {
    const char* name;
    Ellipse el;
    float x, y, nx, ny;
    float t, dist2, sine;
  };
  Ellipse flat;
  flat.cx = 10;
  flat.cy = 20;
  flat.ax = 4;
  flat.ay = 2;
  Ellipse circle;
  circle.cx = -3;
  circle.cy = 7;
  circle.ax = circle.ay = 5;
  circle.theta = 0.5f;
  const float a = 1.3f;  // image angle of the circle test point; t = a - theta
  // Worked cases: (15, 20) is 1 px beyond the ax vertex (14, 20), so dist2 = 1, and the reversed
  // tangent (0, -1) still gives sine 0. (6, 20) is the vertex at t = pi, where the ellipse is
  // vertical; a tangent 30 degrees off vertical gives sine 0.5.
  const Case cases[] = {
      {"on the ax vertex, tangent along", flat, 14, 20, 0, 1, 0, 0, 0},
      {"outside the ax vertex by 1", flat, 15, 20, 0, -1, 0, 1, 0},
      {"beyond the ay vertex by 1, tangent along", flat, 10, 23, -1, 0, static_cast<float>(kPi / 2), 1, 0},
      {"beyond the ay vertex, tangent across", flat, 10, 23, 0, 1, static_cast<float>(kPi / 2), 1, 1},
      {"tangent at 30 degrees", flat, 6, 20, std::sin(0.5236f), std::cos(0.5236f), static_cast<float>(kPi), 0, 0.5f},
      {"rotated circle, 1 outside", circle, -3 + 6 * std::cos(a), 7 + 6 * std::sin(a), -std::sin(a), std::cos(a),
       a - 0.5f, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Edgel e;
    e.x = c.x;
    e.y = c.y;
    e.n_x = c.nx;
    e.n_y = c.ny;
    const EllipseResidualValue r = EllipseResidual(c.el, e);
    // t is the parametric angle; for the rotated circle it is the image angle a minus theta 0.5.
    EXPECT_NEAR(r.t, c.t, 1e-5);
    EXPECT_NEAR(r.dist2, c.dist2, 1e-4);
    EXPECT_NEAR(r.tangentSine, c.sine, 1e-4);
  }
}

TEST(SelectEllipseInliers, TwoSupportersGiveGapDensityAndHalfStrength) {
  Ellipse circle;
  circle.cx = circle.cy = 0;
  circle.ax = circle.ay = 10;
  circle.theta = 0;
  std::vector<Edgel> edgels;
  edgels.push_back(EdgelOn({0, 0, 10, 10, 0}, 0.0, 9.0f));
  Edgel far = EdgelOn({0, 0, 10.6, 10.6, 0}, 0.4);  // 0.6 off: fails max_dist 0.5
  edgels.push_back(far);
  Edgel across = EdgelOn({0, 0, 10, 10, 0}, 0.6);  // on the circle, tangent turned 90 degrees
  std::swap(across.n_x, across.n_y);
  across.n_x = -across.n_x;
  edgels.push_back(across);
  edgels.push_back(EdgelOn({0, 0, 10.3, 10.3, 0}, 1.0, 16.0f));  // 0.3 off: supports
  circle.points = {7, 8};                                        // left alone
  std::vector<int32_t> support = {99};
  // support starts with a stale 99 to show that it is replaced, not appended to.
  ASSERT_EQ(SelectEllipseInliers({0, 1, 2, 3}, circle, support, edgels, EllipseParams{}), S_OK);
  // Only edgels 0 and 3 pass both the distance and the tangent test, in input order.
  EXPECT_EQ(support, (std::vector<int32_t>{0, 3}));
  EXPECT_EQ(circle.n_points, 2);
  const float gap = std::hypot(edgels[3].x - edgels[0].x, edgels[3].y - edgels[0].y);
  // With two supporters the density is the single gap between them.
  EXPECT_FLOAT_EQ(circle.density, gap);
  EXPECT_FLOAT_EQ(circle.strength, 4.0f / 2.0f);  // sqrt(16) of the second, over n = 2
  // The score is n / (density + 0.1): 2 / (gap + 0.1). The 0.1 keeps the one-supporter score
  // finite.
  EXPECT_FLOAT_EQ(circle.score, 2.0f / (gap + 0.1f));
  // The geometry and the points list are left as they were; only the support vector and the
  // statistics are written.
  EXPECT_EQ(circle.ax, 10.0f);
  EXPECT_EQ(circle.points, (std::vector<int32_t>{7, 8}));

  // One supporter: nothing summed, score n / 0.1. None: all zero.
  ASSERT_EQ(SelectEllipseInliers({1, 0}, circle, support, edgels, EllipseParams{}), S_OK);
  // Input {1, 0}: edgel 1 fails, so edgel 0 is the only supporter.
  EXPECT_EQ(circle.n_points, 1);
  EXPECT_EQ(circle.density, 0.0f);
  EXPECT_EQ(circle.strength, 0.0f);
  // 1 / (0 + 0.1) = 10.
  EXPECT_FLOAT_EQ(circle.score, 10.0f);
  // Neither edgel 1 nor edgel 2 supports the circle, so the support is emptied and the score drops
  // to 0.
  ASSERT_EQ(SelectEllipseInliers({1, 2}, circle, support, edgels, EllipseParams{}), S_OK);
  EXPECT_TRUE(support.empty());
  EXPECT_EQ(circle.n_points, 0);
  EXPECT_EQ(circle.score, 0.0f);
}

TEST(SelectEllipseInliers, DensityIsTheMeanGapFromThreeOn) {
  std::vector<Edgel> edgels;
  // Four points 0.1 apart in t on a radius-20 circle make three equal chords of 2 * 20 *
  // sin(0.05), about 2.0 px.
  const Curve curve = AddArc(edgels, {0, 0, 20, 20, 0}, 0.0, 0.3, 4);  // three equal chords
  Ellipse circle;
  circle.ax = circle.ay = 20;
  std::vector<int32_t> support;
  ASSERT_EQ(SelectEllipseInliers(curve, circle, support, edgels, EllipseParams{}), S_OK);
  const float chord = static_cast<float>(2 * 20 * std::sin(0.05));
  // The mean of three equal gaps is one chord.
  EXPECT_NEAR(circle.density, chord, 1e-4);
  // Each default-strength edgel adds sqrt(4) = 2; the three after the first give 6, divided by n =
  // 4, which makes 1.5.
  EXPECT_NEAR(circle.strength, 3 * 2.0f / 4.0f, 1e-6);
}

TEST(SetEllipseArc, SpansAndOrder) {
  struct Case {
    const char* name;
    double t0, t1;
    int n;
    double span, minT;
    bool reversed;
  };
  const double twoPi = 2 * kPi;
  // Arcs that cross t = pi must come back contiguous: for 2.5 to 3.9, min_t is shifted down by 2
  // pi so that the span is 1.4, while 3.0 to 3.25 keeps min_t at 3.0 and lets max_t run past pi.
  const Case cases[] = {
      // The last edgel lies one step short of the first: min_t >= max_t, unwrapped downwards.
      {"full circle", 0.1, 0.1 + twoPi, 64, twoPi * 63 / 64, 0.1 - twoPi, false},
      {"quarter arc", 0.3, 0.3 + kPi / 2, 30, kPi / 2, 0.3, false},
      {"quarter arc traversed clockwise", 0.3 + kPi / 2, 0.3, 30, kPi / 2, 0.3, true},
      {"across the cut at pi, min_t unwrapped", 2.5, 3.9, 20, 1.4, 2.5 - twoPi, false},
      {"across the cut clockwise", 3.9, 2.5, 20, 1.4, 2.5 - twoPi, true},
      {"across the cut, max_t unwrapped", 3.0, 3.25, 20, 0.25, 3.0, false},
      {"one edgel", 1.0, 1.0, 1, twoPi, 1.0 - twoPi, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Edgel> edgels;
    Curve curve;
    // A full turn spaces its samples by span / n, like AddArc with an open end, so the last sample
    // falls one step short of the first.
    const bool full = std::fabs(c.t1 - c.t0 - twoPi) < 1e-9;
    // A single edgel gets step 0, avoiding the division by n - 1 = 0.
    const double step = c.n > 1 ? (c.t1 - c.t0) / (full ? c.n : c.n - 1) : 0.0;
    for (int k = 0; k < c.n; ++k) {
      curve.push_back(k);
      edgels.push_back(EdgelOn({10, 10, 8, 8, 0}, c.t0 + k * step));
    }
    Ellipse el;
    el.cx = el.cy = 10;
    el.ax = el.ay = 8;
    el.points = curve;
    // SetEllipseArc reads the parametric angles of el.points, sets min_t and max_t, and reverses
    // the points when they run clockwise in t.
    SetEllipseArc(el, edgels);
    EXPECT_NEAR(el.max_t - el.min_t, c.span, 1e-4);
    EXPECT_NEAR(el.min_t, c.minT, 1e-4);
    Curve expected = curve;
    if (c.reversed) std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(el.points, expected);
  }

  // All edgels at one parametric angle: no step in either direction, span exactly 2 pi.
  std::vector<Edgel> same(5, EdgelOn({10, 10, 8, 8, 0}, -0.7));
  // Five edgels at t = -0.7 have no step in either direction; the span must equal kEllipseTwoPi
  // exactly, hence EXPECT_EQ.
  Ellipse el;
  el.cx = el.cy = 10;
  el.ax = el.ay = 8;
  el.points = {0, 1, 2, 3, 4};
  SetEllipseArc(el, same);
  EXPECT_EQ(el.max_t - el.min_t, kEllipseTwoPi);
}

TEST(EllipseSizeRejected, EachLimit) {
  struct Case {
    const char* name;
    float min_major, max_major, min_minor, max_minor, max_aspect;
    bool rejected;
  };
  // The ellipse: ax = 10 (the minor one here), ay = 30.
  const Case cases[] = {
      {"all off", 0, 0, 0, 0, 0, false},
      {"min_major 30 met", 30, 0, 0, 0, 0, false},
      {"min_major 31", 31, 0, 0, 0, 0, true},
      {"max_major 30 met", 0, 30, 0, 0, 0, false},
      {"max_major 29", 0, 29, 0, 0, 0, true},
      {"min_minor 11", 0, 0, 11, 0, 0, true},
      {"max_minor 9", 0, 0, 0, 9, 0, true},
      {"max_minor 10 met", 0, 0, 0, 10, 0, false},
      {"max_aspect 3 met", 0, 0, 0, 0, 3, false},
      {"max_aspect 2.9", 0, 0, 0, 0, 2.9f, true},
      {"negative limits are off", -1, -1, -1, -1, -1, false},
  };
  // ax 10 and ay 30 give major 30, minor 10 and aspect 3; a limit equal to the value passes, and 0
  // or a negative value turns that limit off.
  Ellipse el;
  el.ax = 10;
  el.ay = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EllipseParams p;
    p.min_major = c.min_major;
    p.max_major = c.max_major;
    p.min_minor = c.min_minor;
    p.max_minor = c.max_minor;
    p.max_aspect = c.max_aspect;
    EXPECT_EQ(EllipseSizeRejected(p, el), c.rejected);
  }
}

TEST(FitEllipseToCurve, IteratesAwayFromOutliers) {
  const TrueEllipse truth{100, 80, 35, 20, 0.2};
  std::vector<Edgel> edgels;
  // 80 edgels from t = -0.5 to 3.5, a 4-rad arc left open on one side.
  Curve curve = AddArc(edgels, truth, -0.5, 3.5, 80);
  // A straight spur leaving the ellipse outwards (a T-junction): it pulls the first fit away
  // and must drop out of the support.
  const Edgel end = edgels.back();
  for (int k = 1; k <= 12; ++k) {
    Edgel e = end;
    e.n_x = end.n_y;  // the outward normal of a counter-clockwise (in t) arc, y down
    e.n_y = -end.n_x;
    // Edgel k lies 2k px out along the outward normal, so the spur reaches 24 px from the arc's
    // end.
    e.x += static_cast<float>(2 * k) * e.n_x;
    e.y += static_cast<float>(2 * k) * e.n_y;
    curve.push_back(static_cast<int32_t>(edgels.size()));
    edgels.push_back(e);
  }
  EllipseParams p;
  // Three rounds of fitting, each followed by reselecting the inliers.
  p.n_ellipse_iter = 3;
  Ellipse el;
  ASSERT_EQ(FitEllipseToCurve(curve, el, edgels, p), S_OK);
  ASSERT_GT(el.n_points, 0);
  ExpectSameEllipse(el, truth, 0.01);
  EXPECT_EQ(el.n_points, static_cast<int32_t>(el.points.size()));
  // Exactly the 80 arc edgels remain: every spur edgel has dropped out of the support.
  EXPECT_EQ(el.n_points, 80);
  EXPECT_NEAR(el.max_t - el.min_t, 4.0, 0.1);
  const float density = el.density;
  // The final score is the support score n / (density + 0.1) multiplied by the arc span max_t -
  // min_t.
  EXPECT_NEAR(el.score, el.n_points / (density + 0.1f) * (el.max_t - el.min_t), 1e-3 * el.score);
  // The points stay in curve order, which here is increasing index.
  EXPECT_TRUE(std::is_sorted(el.points.begin(), el.points.end()));

  // One round keeps the geometry of the fit that the spur pulled away.
  p.n_ellipse_iter = 1;
  Ellipse once;
  ASSERT_EQ(FitEllipseToCurve(curve, once, edgels, p), S_OK);
  // After one round the spur-pulled fit keeps fewer than half of the arc and its centre is more
  // than 1 px off.
  EXPECT_LT(once.n_points, 40);
  EXPECT_GT(std::hypot(once.cx - truth.cx, once.cy - truth.cy), 1.0);

  // No iterations, no ellipse; a size limit that the fit violates, no ellipse.
  p.n_ellipse_iter = 0;
  // Zero iterations produce no fit at all: n_points 0.
  ASSERT_EQ(FitEllipseToCurve(curve, el, edgels, p), S_OK);
  EXPECT_EQ(el.n_points, 0);
  p.n_ellipse_iter = 2;
  // The true major semi-axis is 35 > 30, so the size check clears the result, score included.
  p.max_major = 30;
  ASSERT_EQ(FitEllipseToCurve(curve, el, edgels, p), S_OK);
  EXPECT_EQ(el.n_points, 0);
  EXPECT_EQ(el.score, 0.0f);
}

TEST(FitEllipseToCurve, ClockwiseCurveIsReversed) {
  std::vector<Edgel> edgels;
  // The arc runs from t = 2.0 down to 0.5, clockwise in t.
  const Curve curve = AddArc(edgels, {60, 60, 25, 25, 0}, 2.0, 0.5, 40);
  Ellipse el;
  ASSERT_EQ(FitEllipseToCurve(curve, el, edgels, EllipseParams{}), S_OK);
  ASSERT_EQ(el.n_points, 40);
  Curve reversed(curve.rbegin(), curve.rend());
  // The fit returns the points reversed, so they run with increasing t; the span is 2.0 - 0.5 =
  // 1.5.
  EXPECT_EQ(el.points, reversed);
  EXPECT_NEAR(el.max_t - el.min_t, 1.5, 1e-3);
}

TEST(DetectEllipses, CircleEdgeCase) {
  std::vector<Edgel> edgels;
  const Curve curve = AddCircle(edgels, 50, 50, 20, 126);
  std::vector<Ellipse> out;
  ASSERT_EQ(DetectEllipses(out, {curve}, edgels, EllipseParams{}), S_OK);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NEAR(out[0].cx, 50, 1e-3);
  EXPECT_NEAR(out[0].cy, 50, 1e-3);
  EXPECT_NEAR(out[0].ax, 20, 1e-3);
  EXPECT_NEAR(out[0].ay, 20, 1e-3);
  EXPECT_EQ(out[0].n_points, 126);
  // A full 126-point circle spans 125 steps of 2 pi / 126, as in the SetEllipseArc full-circle
  // case.
  EXPECT_NEAR(out[0].max_t - out[0].min_t, 2 * kPi * 125 / 126, 1e-3);
  // Tangents run with the arc: every step counts for positive polarity.
  EXPECT_FLOAT_EQ(out[0].polarity, 125.0f / 126.0f);
}

TEST(DetectEllipses, JitteredEdgelsStayWithinTheirNoise) {
  // Positions jittered by up to 0.15 px and tangents by up to 0.05 rad, deterministically.
  const TrueEllipse truth{150, 110, 45, 28, -0.6};
  std::vector<Edgel> edgels;
  Curve curve = AddArc(edgels, truth, 0.4, 0.4 + 1.6 * kPi, 140);
  for (size_t k = 0; k < edgels.size(); ++k) {
    Edgel& e = edgels[k];
    const double a = static_cast<double>(k);
    e.x += static_cast<float>(0.15 * std::sin(a * 12.9898));
    e.y += static_cast<float>(0.15 * std::sin(a * 78.233));
    const double turn = 0.05 * std::sin(a * 37.719);
    const float nx = e.n_x, ny = e.n_y;
    e.n_x = static_cast<float>(nx * std::cos(turn) - ny * std::sin(turn));
    e.n_y = static_cast<float>(nx * std::sin(turn) + ny * std::cos(turn));
  }
  std::vector<Ellipse> out;
  ASSERT_EQ(DetectEllipses(out, {curve}, edgels, EllipseParams{}), S_OK);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].n_points, 140);
  ExpectSameEllipse(out[0], truth, 0.1);
  EXPECT_NEAR(out[0].max_t - out[0].min_t, 1.6 * kPi, 0.01);
}

// Two arcs of one ellipse, as two curves.
struct TwoArcs {
  std::vector<Edgel> edgels;
  std::vector<Curve> curves;
  TwoArcs(double gapAtEnds) {
    const TrueEllipse e{200, 150, 60, 35, -0.25};
    // Arcs of one ellipse that meet at t = 2.6 and at 0 / 2 pi, with the same gap of g at both
    // junctions; the 2-step gap is about 3 px and the 10-step gap about 16 px.
    const double step = 2 * kPi / 200;  // about 1.6 px apart along the long side
    const double g = gapAtEnds * step;
    curves.push_back(AddArc(edgels, e, 0.0, 2.6, 120));
    curves.push_back(AddArc(edgels, e, 2.6 + g, 2 * kPi - g, 120));
  }
};

TEST(DetectEllipses, MergesArcsOfOneEllipse) {
  TwoArcs arcs(2.0);
  std::vector<Ellipse> out;
  ASSERT_EQ(DetectEllipses(out, arcs.curves, arcs.edgels, EllipseParams{}), S_OK);
  ASSERT_EQ(out.size(), 1u);
  // The merged ellipse carries both arcs' supports: 120 + 120 points.
  EXPECT_EQ(out[0].n_points, 240);
  ExpectSameEllipse(out[0], {200, 150, 60, 35, -0.25}, 0.01);
  EXPECT_GT(out[0].max_t - out[0].min_t, 6.0);
  EXPECT_TRUE(AllFinite(out[0]));

  // Merging off: both arcs leave the stage, best score first.
  EllipseParams off;
  // max_merge_candidates 0 turns merging off.
  off.max_merge_candidates = 0;
  out.clear();
  ASSERT_EQ(DetectEllipses(out, arcs.curves, arcs.edgels, off), S_OK);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_GE(out[0].score, out[1].score);
  EXPECT_EQ(out[0].n_points + out[1].n_points, 240);
}

TEST(DetectEllipses, DoesNotMergeDistantEndsOrTooLittleSupport) {
  struct Case {
    const char* name;
    double gap;  // in arc steps
    float maxEndpointDist, minMergeFrac;
    size_t expected;
  };
  // max_endpoint_dist 8 separates the 3 px junctions from the 16 px ones, and 20 bridges both. A
  // min_merge_frac above 1 needs more support than both arcs hold together (240 is every point),
  // so the arcs stay apart.
  const Case cases[] = {
      {"ends 2 steps apart", 2.0, 8.0f, 0.9f, 1},
      {"ends about 16 px apart", 10.0, 8.0f, 0.9f, 2},
      {"same, larger max_endpoint_dist", 10.0, 20.0f, 0.9f, 1},
      {"merged support must exceed both together", 2.0, 8.0f, 1.01f, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoArcs arcs(c.gap);
    EllipseParams p;
    p.max_endpoint_dist = c.maxEndpointDist;
    p.min_merge_frac = c.minMergeFrac;
    std::vector<Ellipse> out;
    ASSERT_EQ(DetectEllipses(out, arcs.curves, arcs.edgels, p), S_OK);
    EXPECT_EQ(out.size(), c.expected);
  }
}

TEST(DetectEllipses, MergingKeepsOnlyTheCandidates) {
  std::vector<Edgel> edgels;
  std::vector<Curve> curves;
  for (int i = 0; i < 30; ++i) {
    // 30 separate circles in a 6 by 5 grid, 60 px apart, with radius 10 + 0.5 i and 40 + i points,
    // so none can merge with another.
    curves.push_back(AddCircle(edgels, 40.0 + 60.0 * (i % 6), 40.0 + 60.0 * (i / 6), 10.0 + 0.5 * i, 40 + i));
  }
  struct Case {
    int32_t candidates;
    size_t expected;
  };
  // With merging on, only max_merge_candidates ellipses remain (12 of 30); 0 turns merging off and
  // 40 exceeds the count, so both keep all 30.
  for (const Case c : {Case{12, 12}, Case{0, 30}, Case{40, 30}}) {
    SCOPED_TRACE(c.candidates);
    EllipseParams p;
    p.max_merge_candidates = c.candidates;
    std::vector<Ellipse> out;
    ASSERT_EQ(DetectEllipses(out, curves, edgels, p), S_OK);
    ASSERT_EQ(out.size(), c.expected);
    for (size_t k = 1; k < out.size(); ++k) EXPECT_GE(out[k - 1].score, out[k].score);
  }
}

// The curves are fitted on the workers: the ellipses, their order and every field are the same
// on 1, 2 and 3 threads, with curves that fit, curves too short or flat to fit, and jittered
// arcs among them.
TEST(DetectEllipses, SameOnAnyThreadCount) {
  std::vector<Edgel> edgels;
  std::vector<Curve> curves;
  uint32_t state = 7;
  // A linear congruential generator; its top 24 bits divided by 2^24 give a value in [-0.5, 0.5).
  const auto jitter = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
  };
  for (int i = 0; i < 400; ++i) {
    const double cx = 30.0 + 50.0 * (i % 20), cy = 30.0 + 50.0 * (i / 20);
    // Four kinds in turn: a full circle, a partial rotated ellipse, a circle too small to fit, and
    // a jittered circle.
    switch (i % 4) {
      case 0:
        curves.push_back(AddCircle(edgels, cx, cy, 6.0 + 0.05 * i, 30 + i % 17));
        break;
      case 1:
        curves.push_back(AddArc(edgels, {cx, cy, 15.0, 8.0, 0.3}, 0.0, 2.5, 25));
        break;
      case 2:
        curves.push_back(AddCircle(edgels, cx, cy, 1.0, 12));  // too small
        break;
      default: {
        Curve c = AddCircle(edgels, cx, cy, 12.0, 40);
        for (const int32_t k : c) {
          edgels[static_cast<size_t>(k)].x += jitter();
          edgels[static_cast<size_t>(k)].y += jitter();
        }
        curves.push_back(std::move(c));
      }
    }
  }
  EllipseParams params;
  params.max_merge_candidates = 0;  // every fit stays
  // The global thread count is saved here and restored after the comparisons.
  const int32_t before = ParallelThreads();
  std::vector<Ellipse> want;
  SetParallelThreads(1);
  ASSERT_EQ(DetectEllipses(want, curves, edgels, params), S_OK);
  // The single-thread reference must hold more than 150 ellipses for the comparison to mean
  // something.
  ASSERT_GT(want.size(), 150u);
  for (const int32_t threads : {2, 3}) {
    SCOPED_TRACE(threads);
    SetParallelThreads(threads);
    std::vector<Ellipse> got;
    ASSERT_EQ(DetectEllipses(got, curves, edgels, params), S_OK);
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); ++k) {
      const float a[] = {got[k].cx, got[k].cy, got[k].ax, got[k].ay, got[k].theta, got[k].score, got[k].polarity};
      const float b[] = {want[k].cx,    want[k].cy,    want[k].ax,      want[k].ay,
                         want[k].theta, want[k].score, want[k].polarity};
      // memcmp compares bit patterns, so any rounding difference between thread counts fails the
      // test.
      EXPECT_EQ(std::memcmp(a, b, sizeof a), 0) << k;
      EXPECT_EQ(got[k].points, want[k].points) << k;
    }
  }
  SetParallelThreads(before);
}

// Ellipses whose supports are rows of points along x; each step's sign of dot(step, tangent)
// comes from the edgel's tangent (+x, -x, or across the row for neither).
TEST(ApplyEllipsePolarity, FiltersBySignAndMagnitude) {
  std::vector<Edgel> edgels;
  // Builds an ellipse whose support is a row one pixel apart along x, at a height equal to the
  // current edgel count so that rows never overlap. The first edgel has tangent +x, then come
  // with, against and neither edgels in that order; the score is set to n.
  auto row = [&edgels](int with, int against, int neither) {
    Ellipse el;
    el.n_points = 1 + with + against + neither;
    el.score = static_cast<float>(el.n_points);
    Edgel e;
    e.y = static_cast<float>(edgels.size());
    e.n_x = 1.0f;
    el.points.push_back(static_cast<int32_t>(edgels.size()));
    edgels.push_back(e);
    for (int k = 0; k < with + against + neither; ++k) {
      e.x += 1.0f;
      e.n_x = k < with ? 1.0f : (k < with + against ? -1.0f : 0.0f);
      e.n_y = k < with + against ? 0.0f : 1.0f;
      el.points.push_back(static_cast<int32_t>(edgels.size()));
      edgels.push_back(e);
    }
    return el;
  };
  // Polarities over n = 10 points: -0.6, -0.4, +0.8, 0 (tie), and a single point.
  std::vector<Ellipse> base = {row(1, 6, 2), row(3, 4, 2), row(8, 0, 1), row(3, 3, 3), row(0, 0, 0)};
  const float expected[] = {-0.6f, -0.4f, 0.8f, 0.0f, 0.0f};
  struct Case {
    float minPolarity;
    std::vector<float> survivors;  // polarities, in score order
  };
  // Positive limits keep ellipses with polarity at or above the limit. Negative limits keep those
  // at or below it: -0.5 keeps only -0.6, and -0.4 keeps -0.6 and -0.4. A limit of 0 keeps all
  // five.
  const Case cases[] = {
      {-0.5f, {-0.6f}},        {0.0f, {-0.6f, -0.4f, 0.8f, 0.0f, 0.0f}}, {0.5f, {0.8f}}, {0.8f, {0.8f}},
      {-0.4f, {-0.6f, -0.4f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minPolarity);
    std::vector<Ellipse> list = base;
    // Distinct scores that keep the construction order.
    for (size_t i = 0; i < list.size(); ++i) list[i].score = static_cast<float>(10 - i);
    EllipseParams p;
    p.min_polarity = c.minPolarity;
    // Rejected ellipses are removed from list in place; the survivors carry their computed
    // polarity.
    ApplyEllipsePolarity(list, edgels, p);
    ASSERT_EQ(list.size(), c.survivors.size());
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_FLOAT_EQ(list[i].polarity, c.survivors[i]);
      EXPECT_GT(list[i].score, 0.0f);
    }
  }
  std::vector<Ellipse> list = base;
  // The default parameters filter nothing, so every polarity can be checked against expected.
  ApplyEllipsePolarity(list, edgels, EllipseParams{});
  for (size_t i = 0; i < list.size(); ++i) EXPECT_FLOAT_EQ(list[i].polarity, expected[i]);
}

TEST(ApplyEllipsePolarity, DarkOnLightCircleIsNegative) {
  // Tangents against the traversal: the other side of the edge is brighter.
  std::vector<Edgel> edgels;
  const Curve curve = AddCircle(edgels, 50, 50, 20, 100);
  // Reversing every tangent of a counter-clockwise circle turns each agreeing step into a
  // disagreeing one.
  for (Edgel& e : edgels) {
    e.n_x = -e.n_x;
    e.n_y = -e.n_y;
  }
  for (float minPolarity : {0.9f, -0.9f}) {
    SCOPED_TRACE(minPolarity);
    EllipseParams p;
    p.min_polarity = minPolarity;
    std::vector<Ellipse> out;
    ASSERT_EQ(DetectEllipses(out, {curve}, edgels, p), S_OK);
    if (minPolarity > 0) {
      EXPECT_TRUE(out.empty());
    } else {
      ASSERT_EQ(out.size(), 1u);
      // -99 steps over 100 points.
      EXPECT_FLOAT_EQ(out[0].polarity, -0.99f);
    }
  }
}

TEST(DetectEllipses, DegenerateCurvesGiveNoFailureAndNoNaN) {
  std::vector<Edgel> edgels;
  std::vector<Curve> curves;
  curves.push_back({});  // empty
  // Three points on a 0.2-rad arc: too few and too flat to fit.
  curves.push_back(AddArc(edgels, {0, 0, 30, 30, 0}, 0, 0.2, 3));
  Curve diagonal, vertical, repeated, zigzag;
  for (int k = 0; k < 60; ++k) {
    Edgel e;
    e.x = 100.0f + static_cast<float>(k);
    e.y = 50.0f + 0.5f * static_cast<float>(k);
    // Points on a line of slope 0.5, with tangent (2, 1) / sqrt(5) along it.
    e.n_x = 0.894427f;
    e.n_y = 0.447214f;
    diagonal.push_back(static_cast<int32_t>(edgels.size()));
    edgels.push_back(e);
    e.x = 20.0f;
    e.y = static_cast<float>(k);
    e.n_x = 0.0f;
    e.n_y = 1.0f;
    vertical.push_back(static_cast<int32_t>(edgels.size()));
    edgels.push_back(e);
    // 60 edgels at the same point (7, 7).
    e.x = e.y = 7.0f;
    repeated.push_back(static_cast<int32_t>(edgels.size()));
    edgels.push_back(e);
    e.x = static_cast<float>(k);
    // y alternates between 200 and 203: a zigzag with no curvature.
    e.y = static_cast<float>(200 + (k % 2) * 3);
    e.n_x = 1.0f;
    e.n_y = 0.0f;
    zigzag.push_back(static_cast<int32_t>(edgels.size()));
    edgels.push_back(e);
  }
  curves.push_back(diagonal);
  curves.push_back(vertical);
  curves.push_back(repeated);
  curves.push_back(zigzag);
  // All four combinations of the limits, including both turned off, must return S_OK and keep only
  // finite records with positive support and score.
  for (float minExtent : {2.0f, 0.0f}) {
    for (int32_t minPoints : {8, 0}) {
      SCOPED_TRACE(testing::Message() << "min_extent " << minExtent << ", min_points " << minPoints);
      EllipseParams p;
      p.min_extent = minExtent;
      p.min_points = minPoints;
      for (const Curve& c : curves) {
        Ellipse el;
        EXPECT_EQ(FitEllipseToCurve(c, el, edgels, p), S_OK);
      }
      std::vector<Ellipse> out;
      ASSERT_EQ(DetectEllipses(out, curves, edgels, p), S_OK);
      for (const Ellipse& e : out) {
        EXPECT_TRUE(AllFinite(e));
        EXPECT_GT(e.n_points, 0);
        EXPECT_GT(e.score, 0.0f);
      }
    }
  }
  // Nothing at all.
  std::vector<Ellipse> out;
  // Empty curves and empty edgels succeed and produce nothing.
  EXPECT_EQ(DetectEllipses(out, {}, {}, EllipseParams{}), S_OK);
  EXPECT_TRUE(out.empty());
}

TEST(SampleEllipseArc, HalfEllipseSamples) {
  Ellipse el;
  el.cx = 30;
  el.cy = 40;
  el.ax = 10;
  el.ay = 5;
  el.min_t = 0;
  el.max_t = static_cast<float>(kPi);
  el.n_points = 7;
  // samples starts with 3 entries to show that it is replaced rather than appended to.
  std::vector<Edgel> samples(3);
  std::vector<int32_t> indices;
  // The half ellipse is sampled into 35 points, and n_points is overwritten with that count.
  ASSERT_EQ(SampleEllipseArc(el, samples, indices), S_OK);
  ASSERT_EQ(samples.size(), 35u);
  EXPECT_EQ(el.n_points, 35);
  EXPECT_EQ(indices, Iota(0, 35));
  // The first sample is at t = 0, the ax vertex (40, 40); the last is at t = pi, (20, 40).
  EXPECT_NEAR(samples.front().x, 40, 1e-4);
  EXPECT_NEAR(samples.front().y, 40, 1e-4);
  EXPECT_NEAR(samples.back().x, 20, 1e-4);
  EXPECT_NEAR(samples.back().y, 40, 1e-4);
  EXPECT_NEAR(samples[17].x, 30, 1e-4);  // t = pi / 2: the ay vertex, below the centre
  EXPECT_NEAR(samples[17].y, 45, 1e-4);
  // Sampled points carry no tangent and no length.
  EXPECT_EQ(samples[5].n_x, 0.0f);
  EXPECT_EQ(samples[5].length, 0.0f);
}

TEST(SampleEllipseArc, TinyEmptyAndInvalidArcs) {
  struct Case {
    const char* name;
    float ax, min_t, max_t;
    HRESULT hr;
    size_t n;
  };
  const float nan = std::nanf("");
  // One sample at min_t for a tiny arc. No samples and S_OK for an empty or inverted arc.
  // E_INVALIDARG for a NaN axis, an infinite arc end or an arc whose length (ax 1e9) is far too
  // large.
  const Case cases[] = {
      {"one sample at min_t", 1.0f, 0.5f, 1.0f, S_OK, 1},
      {"empty arc", 5.0f, 1.0f, 1.0f, S_OK, 0},
      {"inverted arc", 5.0f, 1.0f, 0.0f, S_OK, 0},
      {"NaN axis", nan, 0.0f, 1.0f, E_INVALIDARG, 0},
      {"infinite arc end", 5.0f, 0.0f, INFINITY, E_INVALIDARG, 0},
      {"absurdly long arc", 1e9f, 0.0f, 6.0f, E_INVALIDARG, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ellipse el;
    el.cx = 3;
    el.ax = c.ax;
    el.ay = 0.5f;
    el.min_t = c.min_t;
    el.max_t = c.max_t;
    std::vector<Edgel> samples;
    std::vector<int32_t> indices;
    ASSERT_EQ(SampleEllipseArc(el, samples, indices), c.hr);
    if (c.hr != S_OK) continue;
    ASSERT_EQ(samples.size(), c.n);
    EXPECT_EQ(indices.size(), c.n);
    if (c.n == 1) {
      // With cx 3, cy 0, ax 1 and ay 0.5, the sample at t = 0.5 is (3 + cos 0.5, 0.5 sin 0.5).
      EXPECT_NEAR(samples[0].x, 3 + std::cos(0.5f), 1e-6);
      EXPECT_NEAR(samples[0].y, 0.5f * std::sin(0.5f), 1e-6);
    }
  }
}

class EllipseOverlay : public testing::Test {
 protected:
  // A 40 by 30 black source. Ellipse 0 has n_points 0; ellipse 1 is the radius-8 circle about (20,
  // 15), drawn over t in [0, pi] and supported by one edgel at t = 0.
  void SetUp() override {
    ASSERT_EQ(source.Create(40, 30), S_OK);
    for (int y = 0; y < 30; ++y) {
      for (int x = 0; x < 40; ++x) *source.Pix(x, y) = Colour{0, 0, 0};
    }
    // Ellipse 0: nothing (n_points 0). Ellipse 1: a circle of radius 8 around (20, 15) with one
    // supporting edgel at t = 0, drawn in IndexColour(1).
    ellipses.resize(2);
    Ellipse& e = ellipses[1];
    e.cx = 20;
    e.cy = 15;
    e.ax = e.ay = 8;
    e.min_t = 0;
    e.max_t = static_cast<float>(kPi);
    e.n_points = 1;
    e.points = {0};
    edgels.push_back(EdgelOn({20, 15, 8, 8, 0}, 0.0));
    ellipses[0].cx = 5;
    ellipses[0].cy = 5;
    ellipses[0].ax = ellipses[0].ay = 3;
    ellipses[0].max_t = 6;
  }
  // The dimmed arc colour: each channel multiplied by 0.7 and truncated.
  static Colour Scaled(Colour c) {
    return Colour{static_cast<uint8_t>(c.b * 0.7), static_cast<uint8_t>(c.g * 0.7), static_cast<uint8_t>(c.r * 0.7)};
  }
  // Compares the three channels only.
  static bool Same(Colour a, Colour b) { return a.b == b.b && a.g == b.g && a.r == b.r; }
  CRGBByteImg source, canvas;
  std::vector<Ellipse> ellipses;
  std::vector<Edgel> edgels;
};

TEST_F(EllipseOverlay, ArcDimSupportFull) {
  for (int invert : {0, 1}) {
    SCOPED_TRACE(invert);
    OverlayStyle style;
    style.invertBackground = invert;
    ASSERT_EQ(DrawEllipseOverlay(canvas, source, 0.25f, ellipses, edgels, false, style), S_OK);
    ASSERT_EQ(canvas.Width(), 40);
    const Colour full = FeatureColour(IndexColour(1), invert != 0);
    const Colour dim = FeatureColour(Scaled(IndexColour(1)), invert != 0);
    // (28, 15) is (20 + 8, 15), the point at t = 0. (20, 23) and (12, 15) lie at t = pi / 2 and t
    // = pi with y pointing down. (20, 7) at t = 3 pi / 2 lies outside the drawn arc.
    EXPECT_TRUE(Same(*canvas.Pix(28, 15), full));  // the support edgel over the arc's start
    EXPECT_TRUE(Same(*canvas.Pix(20, 23), dim));   // t = pi / 2
    EXPECT_TRUE(Same(*canvas.Pix(12, 15), dim));   // t = pi
    const Colour background = *canvas.Pix(20, 7);  // t = 3 pi / 2 is off the arc
    EXPECT_FALSE(Same(background, dim));
    // (8, 5) lies on ellipse 0's circle (5 + 3, 5), which is not drawn because it has no points.
    EXPECT_TRUE(Same(*canvas.Pix(8, 5), background));  // the empty ellipse is not drawn
  }
}

TEST_F(EllipseOverlay, MagnifiedAndInvalid) {
  OverlayStyle style;
  style.magnification = 2.0f;
  ASSERT_EQ(DrawEllipseOverlay(canvas, source, 0.25f, ellipses, edgels, false, style), S_OK);
  // Magnification 2 doubles the canvas and every coordinate: (56, 30) is the support edgel at (28,
  // 15), and (24, 30) is the arc point at (12, 15).
  ASSERT_EQ(canvas.Width(), 80);
  EXPECT_TRUE(Same(*canvas.Pix(56, 30), IndexColour(1)));
  EXPECT_TRUE(Same(*canvas.Pix(24, 30), Scaled(IndexColour(1))));

  // Index 1 is past the one-edgel vector, so drawing fails with E_INVALIDARG.
  ellipses[1].points = {1};
  EXPECT_EQ(DrawEllipseOverlay(canvas, source, 0.25f, ellipses, edgels, false, OverlayStyle{}), E_INVALIDARG);
  // An arc that cannot be sampled is left out; the support is still drawn.
  ellipses[1].points = {0};
  // A NaN arc end makes sampling fail; the overlay still succeeds without the arc and draws the
  // support edgel.
  ellipses[1].max_t = std::nanf("");
  ASSERT_EQ(DrawEllipseOverlay(canvas, source, 0.25f, ellipses, edgels, false, OverlayStyle{}), S_OK);
  EXPECT_TRUE(Same(*canvas.Pix(28, 15), IndexColour(1)));
  EXPECT_FALSE(Same(*canvas.Pix(12, 15), Scaled(IndexColour(1))));
}

}  // namespace
}  // namespace kx
