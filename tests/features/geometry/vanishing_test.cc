#include "features/geometry/vanishing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/image.h"
#include "features/edges/overlay.h"

namespace kx {
namespace {

constexpr double kPi = 3.14159265358979323846;

LineSegment Seg(double x1, double y1, double x2, double y2) {
  LineSegment s;
  s.x1 = x1;
  s.y1 = y1;
  s.x2 = x2;
  s.y2 = y2;
  s.length = static_cast<float>(std::hypot(x2 - x1, y2 - y1));
  return s;
}

// Segments on lines through `v` (finite), each from distance `from` to `from + len` away from it
// along directions spread over `spread` radians around `dir`.
std::vector<LineSegment> Pencil(double vx, double vy, double dir, double spread, int n, double from, double len) {
  std::vector<LineSegment> out;
  for (int i = 0; i < n; ++i) {
    const double a = dir - spread / 2 + spread * i / (n - 1);
    const double c = std::cos(a), s = std::sin(a);
    out.push_back(Seg(vx + from * c, vy + from * s, vx + (from + len) * c, vy + (from + len) * s));
  }
  return out;
}

double Sin2Deg(double deg) {
  const double s = std::sin(deg * kPi / 180.0);
  return s * s;
}

// The angle in degrees between two homogeneous points' viewing directions.
double AngleBetween(const Vec3& a, const Vec3& b, const VPParams& p) {
  VanishingPoint earlier;
  earlier.SetPoint(b);
  return MinAngleToVPs(a, std::span<const VanishingPoint>(&earlier, 1), p);
}

TEST(InitCameraParams, DefaultsFromTheFirstImageStay) {
  VPParams p;
  InitCameraParams(p, 640, 480);
  EXPECT_EQ(p.imageWidth, 640);
  EXPECT_EQ(p.imageHeight, 480);
  EXPECT_EQ(p.cx, 320.0f);
  EXPECT_EQ(p.cy, 240.0f);
  EXPECT_EQ(p.focalLength, 320.0f);
  // A later, larger image of the same run updates the size only.
  InitCameraParams(p, 1000, 800);
  EXPECT_EQ(p.imageWidth, 1000);
  EXPECT_EQ(p.imageHeight, 800);
  EXPECT_EQ(p.cx, 320.0f);
  EXPECT_EQ(p.cy, 240.0f);
  EXPECT_EQ(p.focalLength, 320.0f);

  VPParams portrait;
  InitCameraParams(portrait, 301, 640);
  EXPECT_EQ(portrait.cx, 150.5f);
  EXPECT_EQ(portrait.focalLength, 320.0f);

  // A given principal point keeps all three as they are; a focal length given alone gets the
  // image centre as its principal point.
  struct Case {
    float f, cx, cy;
    float wantCx, wantCy;
  };
  for (const Case c : {Case{500.0f, 0.0f, 0.0f, 320.0f, 240.0f}, Case{0.0f, 10.0f, 0.0f, 10.0f, 0.0f},
                       Case{0.0f, 0.0f, -3.0f, 0.0f, -3.0f}, Case{500.0f, 7.0f, 0.0f, 7.0f, 0.0f}}) {
    SCOPED_TRACE(testing::Message() << c.f << " " << c.cx << " " << c.cy);
    VPParams q;
    q.focalLength = c.f;
    q.cx = c.cx;
    q.cy = c.cy;
    InitCameraParams(q, 640, 480);
    EXPECT_EQ(q.focalLength, c.f);
    EXPECT_EQ(q.cx, c.wantCx);
    EXPECT_EQ(q.cy, c.wantCy);
  }
}

TEST(SegmentConsistency, AngleAndBetweenTests) {
  const LineSegment s = Seg(0, 0, 10, 0);  // mid-point (5, 0)
  struct Case {
    const char* what;
    Vec3 p;
    double degrees;
    bool want;
  };
  const Case cases[] = {
      {"on the line beyond the second end", {20, 0, 1}, 2, true},
      {"on the line beyond the first end", {-40, 0, 2}, 2, true},
      {"on the line between the ends", {7, 0, 1}, 2, false},
      {"at an end point (not strictly between)", {10, 0, 1}, 2, true},
      {"at the mid-point: no direction", {5, 0, 1}, 2, false},
      {"1 degree off, threshold 2", {5 + 100 * std::cos(kPi / 180), 100 * std::sin(kPi / 180), 1}, 2, true},
      {"3 degrees off, threshold 2", {5 + 100 * std::cos(3 * kPi / 180), 100 * std::sin(3 * kPi / 180), 1}, 2, false},
      {"3 degrees off, threshold 4", {5 + 100 * std::cos(3 * kPi / 180), 100 * std::sin(3 * kPi / 180), 1}, 4, true},
      {"at infinity along the segment", {-1, 0, 0}, 2, true},
      {"at infinity across the segment", {0, 1, 0}, 2, false},
      {"the zero vector", {0, 0, 0}, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SegmentPointsAt(c.p, s, Sin2Deg(c.degrees)), c.want);
  }
  EXPECT_FALSE(SegmentPointsAt({20, 0, 1}, Seg(3, 3, 3, 3), Sin2Deg(2))) << "zero-length segment";
}

TEST(ConsensusScore, SumsTheLengthsOfAvailableConsistentSegments) {
  const std::vector<LineSegment> segs = {Seg(0, 0, 10, 0), Seg(0, 5, 30, 5), Seg(0, 0, 0, 7), Seg(40, 10, 60, 10)};
  const Vec3 horizontal = {1, 0, 0};
  EXPECT_EQ(ConsensusScore(horizontal, segs, {1, 1, 1, 1}, 2.0f), 10.0f + 30.0f + 20.0f);
  EXPECT_EQ(ConsensusScore(horizontal, segs, {1, 0, 1, 1}, 2.0f), 10.0f + 20.0f);
  EXPECT_EQ(ConsensusScore({0, 0, 0}, segs, {1, 1, 1, 1}, 2.0f), 0.0f);
  // A finite point on the x axis far right: the segment at y = 5 leans 5 / 995 rad away (0.29
  // degrees), the one at y = 10 runs through x 40..60 whose mid-point sees it 0.61 degrees off.
  EXPECT_EQ(ConsensusScore({1000, 0, 1}, segs, {1, 1, 1, 1}, 1.0f), 10.0f + 30.0f + 20.0f);
  EXPECT_EQ(ConsensusScore({1000, 0, 1}, segs, {1, 1, 1, 1}, 0.5f), 10.0f + 30.0f);
}

TEST(MinAngleToVPs, ViewingDirectionsThroughThePinhole) {
  VPParams p;
  p.focalLength = 100.0f;
  p.cx = 50.0f;
  p.cy = 20.0f;
  struct Case {
    const char* what;
    Vec3 a, b;
    double want;
  };
  const Case cases[] = {
      {"principal point and 45 degrees off axis", {50, 20, 1}, {150, 20, 1}, 45.0},
      {"the same point scaled and negated", {150, 20, 1}, {-300, -40, -2}, 0.0},
      {"principal point and infinity", {50, 20, 1}, {0, 1, 0}, 90.0},
      {"two directions at infinity", {1, 0, 0}, {1, 1, 0}, 45.0},
      {"opposite directions at infinity", {1, 0, 0}, {-1, 0, 0}, 0.0},
      {"the zero vector has no direction", {0, 0, 0}, {1, 0, 0}, 100.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NEAR(AngleBetween(c.a, c.b, p), c.want, 1e-4);
  }
  EXPECT_EQ(MinAngleToVPs({1, 2, 3}, {}, p), 100.0f);
  std::vector<VanishingPoint> earlier(2);
  earlier[0].SetPoint({0, 1, 0});
  earlier[1].SetPoint({1, 1, 0});
  EXPECT_NEAR(MinAngleToVPs({1, 0, 0}, earlier, p), 45.0, 1e-4);
}

TEST(RefineVanishingPoint, LeastSquaresPointOfThreeOrMoreSegments) {
  // Noise-free segments through (300, -50): the refined point is that point, as a unit vector.
  const std::vector<LineSegment> segs = Pencil(300, -50, 1.2, 1.0, 5, 40, 80);
  Vec3 p = {1, 0, 0};
  ASSERT_EQ(RefineVanishingPoint(p, {0, 1, 2, 3, 4}, segs), S_OK);
  EXPECT_NEAR(std::hypot(std::hypot(p[0], p[1]), p[2]), 1.0, 1e-12);
  EXPECT_NEAR(p[0] / p[2], 300.0, 1e-6);
  EXPECT_NEAR(p[1] / p[2], -50.0, 1e-6);

  // Non-concurrent lines: the result minimises the weighted residual over unit vectors, and a
  // longer segment pulls harder.
  std::vector<LineSegment> noisy = {Seg(0, 0, 100, 2), Seg(0, 20, 100, 18), Seg(0, 40, 100, 30), Seg(0, 60, 100, 45)};
  const auto residual = [&noisy](const Vec3& q) {
    double sum = 0;
    for (const LineSegment& s : noisy) {
      const Vec3 l = LineOf(s);
      const double w = s.length / std::hypot(s.x2 - s.x1, s.y2 - s.y1);
      const double r = w * (l[0] * q[0] + l[1] * q[1] + l[2] * q[2]);
      sum += r * r;
    }
    return sum;
  };
  Vec3 best = {0, 0, 1};
  ASSERT_EQ(RefineVanishingPoint(best, {0, 1, 2, 3}, noisy), S_OK);
  for (int i = 0; i < 3; ++i) {
    for (const double eps : {-1e-3, 1e-3}) {
      Vec3 q = best;
      q[static_cast<size_t>(i)] += eps;
      const double n = std::hypot(std::hypot(q[0], q[1]), q[2]);
      for (double& x : q) x /= n;
      EXPECT_GE(residual(q), residual(best));
    }
  }
  noisy[0].length *= 10.0f;  // stored length is the weight
  Vec3 pulled = best;
  ASSERT_EQ(RefineVanishingPoint(pulled, {0, 1, 2, 3}, noisy), S_OK);
  const Vec3 l0 = LineOf(noisy[0]);
  const auto dist0 = [&l0](const Vec3& q) {
    return std::fabs(l0[0] * q[0] / q[2] + l0[1] * q[1] / q[2] + l0[2]) / std::hypot(l0[0], l0[1]);
  };
  EXPECT_LT(dist0(pulled), dist0(best));
}

TEST(RefineVanishingPoint, FewerThanThreeSegmentsKeepThePoint) {
  const std::vector<LineSegment> segs = {Seg(0, 0, 10, 0), Seg(0, 5, 10, 6)};
  Vec3 p = {-100, 0, 2};
  ASSERT_EQ(RefineVanishingPoint(p, {}, segs), S_FALSE);
  EXPECT_EQ(p, (Vec3{-100, 0, 2})) << "no segments: nothing changes";
  ASSERT_EQ(RefineVanishingPoint(p, {0, 1}, segs), S_FALSE);
  EXPECT_NEAR(p[0], -100 / std::hypot(100.0, 2.0), 1e-15);
  EXPECT_EQ(p[1], 0.0);
  EXPECT_NEAR(p[2], 2 / std::hypot(100.0, 2.0), 1e-15);
  EXPECT_EQ(RefineVanishingPoint(p, {0, 2}, segs), E_INVALIDARG);
  EXPECT_EQ(RefineVanishingPoint(p, {-1, 0, 1}, segs), E_INVALIDARG);
}

TEST(AssignLinesToVP, UsesTheUnitPointAndAvailableSegmentsInIndexOrder) {
  const std::vector<LineSegment> segs = {Seg(0, 0, 10, 0), Seg(0, 0, 0, 10), Seg(20, 3, 40, 3), Seg(5, 9, 25, 9)};
  VanishingPoint vp;
  vp.lines = {7, 7};
  vp.SetPoint({-3e6, 0, 0});
  ASSERT_EQ(AssignLinesToVP(vp, segs, {1, 1, 1, 1}, 2.0f), S_OK);
  EXPECT_EQ(vp.lines, (std::vector<int32_t>{0, 2, 3}));
  ASSERT_EQ(AssignLinesToVP(vp, segs, {1, 1, 0, 1}, 2.0f), S_OK);
  EXPECT_EQ(vp.lines, (std::vector<int32_t>{0, 3}));
  vp.SetPoint({0, 0, 0});
  ASSERT_EQ(AssignLinesToVP(vp, segs, {1, 1, 1, 1}, 2.0f), S_OK);
  EXPECT_TRUE(vp.lines.empty());
}

// Detection with a private generator, so each case sees the same random sequence.
std::vector<VanishingPoint> Detect(const std::vector<LineSegment>& segs, const VPParams& p) {
  std::vector<VanishingPoint> points;
  CRandom random;
  EXPECT_EQ(DetectVanishingPoints(points, segs, p, random), S_OK);
  return points;
}

TEST(DetectVanishingPoints, WithoutLongEnoughSegmentsAllSlotsAreEmpty) {
  struct Case {
    const char* what;
    std::vector<LineSegment> segs;
    float minLength;
  };
  const Case cases[] = {
      {"no segments", {}, 5.0f},
      {"segments exactly minLength long", {Seg(0, 0, 5, 0), Seg(0, 3, 0, 8), Seg(9, 9, 12, 13)}, 5.0f},
      // Available, but each fills no place of the sampling table: nothing can be drawn.
      {"segments too short to be drawn", {Seg(0, 0, 0.3, 0), Seg(0, 3, 0, 3.4), Seg(5, 5, 5.2, 5.2)}, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VPParams p;
    p.minLength = c.minLength;
    p.inlierThreshold = 0;
    const std::vector<VanishingPoint> points = Detect(c.segs, p);
    ASSERT_EQ(points.size(), 3u);
    for (const VanishingPoint& vp : points) {
      EXPECT_EQ(vp.score, 0.0f);
      EXPECT_TRUE(vp.lines.empty());
      EXPECT_EQ(vp.Point(), (Vec3{0, 0, 0}));
    }
  }
}

TEST(DetectVanishingPoints, TwoParallelSegmentsMeetAtInfinity) {
  const std::vector<LineSegment> segs = {Seg(10, 10, 30, 10), Seg(50, 40, 80, 40)};
  VPParams p;
  InitCameraParams(p, 100, 60);
  {
    SCOPED_TRACE("inlierThreshold 20: two segments are too few");
    const std::vector<VanishingPoint> points = Detect(segs, p);
    ASSERT_EQ(points.size(), 3u);
    for (const VanishingPoint& vp : points) EXPECT_EQ(vp.score, 0.0f);
  }
  SCOPED_TRACE("inlierThreshold 2");
  p.inlierThreshold = 2;
  const std::vector<VanishingPoint> points = Detect(segs, p);
  EXPECT_EQ(points[0].score, 50.0f);
  EXPECT_EQ(points[0].vz, 0.0);
  EXPECT_EQ(points[0].vy, 0.0);
  EXPECT_EQ(std::fabs(points[0].vx), 1.0);
  EXPECT_EQ(points[0].lines, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(points[1].score, 0.0f);
  EXPECT_EQ(points[2].score, 0.0f);
}

TEST(DetectVanishingPoints, CrossingSegmentsAreNeverUsed) {
  VPParams p;
  InitCameraParams(p, 100, 100);
  p.inlierThreshold = 0;
  struct Case {
    const char* what;
    std::vector<LineSegment> segs;
  };
  const Case cases[] = {
      {"an X: the lines meet inside both", {Seg(0, 0, 40, 40), Seg(0, 40, 40, 0)}},
      {"a T: the lines meet inside the bar", {Seg(0, 0, 40, 0), Seg(20, 5, 20, 40)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<VanishingPoint> points = Detect(c.segs, p);
    for (const VanishingPoint& vp : points) EXPECT_EQ(vp.score, 0.0f);
  }
}

TEST(DetectVanishingPoints, DrawsTwicePerSampleAndSamplesByLength) {
  // Two parallel segments, a tiny one far right and a vertical one crossing both. Any pair with
  // the tiny segment would meet at a finite point consistent with three segments (score 50.4
  // beats 50), but with a length of 0.4 it fills no place of the sampling table and is never
  // drawn; pairs with the vertical one meet inside a segment and are wasted.
  const std::vector<LineSegment> segs = {Seg(0, 0, 20, 0), Seg(0, 10, 30, 10), Seg(500, 0, 500, 0.4),
                                         Seg(10, -5, 10, 15)};
  VPParams p;
  InitCameraParams(p, 100, 60);
  p.minLength = 0.0f;
  p.inlierThreshold = 0;
  p.minRansacTries = 40;
  std::vector<VanishingPoint> points;
  CRandom random;
  ASSERT_EQ(DetectVanishingPoints(points, segs, p, random), S_OK);
  EXPECT_EQ(points[0].score, 50.0f);
  EXPECT_EQ(points[0].vz, 0.0);
  EXPECT_EQ(points[0].lines, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(points[1].score, 0.0f);
  // First search: max(40, 4 candidates) samples. Second, over the tiny and the vertical
  // segment: max(40, 2) samples, each drawing the vertical one twice (a wasted sample), so it
  // finds nothing and there is no third search. Two draws per sample.
  CRandom expected;
  for (int i = 0; i < 2 * 40 + 2 * 40; ++i) expected.Next();
  EXPECT_EQ(random.State(), expected.State());
}

TEST(DetectVanishingPoints, InlierThresholdDropsPointsWithTooFewSegments) {
  VPParams p;
  InitCameraParams(p, 400, 300);
  const std::vector<LineSegment> segs = Pencil(900, 100, kPi, 0.6, 6, 300, 120);
  for (const int32_t threshold : {5, 6, 7}) {
    SCOPED_TRACE(threshold);
    p.inlierThreshold = threshold;
    const std::vector<VanishingPoint> points = Detect(segs, p);
    EXPECT_EQ(points[0].lines.size(), 6u);
    EXPECT_EQ(points[0].score > 0.0f, threshold <= 6);
    if (threshold <= 6) {
      EXPECT_NEAR(points[0].vx / points[0].vz, 900.0, 1e-6);
    }
  }
}

TEST(DetectVanishingPoints, MinimumAngleBetweenPoints) {
  // Two pencils whose points are 10 degrees apart as viewing directions (f = 200, centre
  // (200, 150)): (200 + 200 tan 30, 150) and (200 + 200 tan 40, 150).
  VPParams p;
  InitCameraParams(p, 400, 300);
  const double x1 = 200 + 200 * std::tan(30 * kPi / 180), x2 = 200 + 200 * std::tan(40 * kPi / 180);
  std::vector<LineSegment> segs = Pencil(x1, 150, kPi / 2, 1.2, 25, 150, 60);
  for (const LineSegment& s : Pencil(x2, 150, -kPi / 2, 1.2, 25, 150, 60)) segs.push_back(s);
  EXPECT_NEAR(AngleBetween({x1, 150, 1}, {x2, 150, 1}, p), 10.0, 1e-4);
  for (const float minAngle : {16.0f, 5.0f}) {
    SCOPED_TRACE(minAngle);
    p.minAngleBetweenVPs = minAngle;
    const std::vector<VanishingPoint> points = Detect(segs, p);
    int kept = 0;
    for (const VanishingPoint& vp : points) kept += vp.score > 0.0f;
    EXPECT_EQ(kept, minAngle > 10.0f ? 1 : 2);
    ASSERT_GT(points[0].score, 0.0f);
    const double u0 = points[0].vx / points[0].vz;
    EXPECT_TRUE(std::fabs(u0 - x1) < 1e-6 || std::fabs(u0 - x2) < 1e-6) << u0;
    if (minAngle < 10.0f) {
      const double u1 = points[1].vx / points[1].vz;
      EXPECT_NEAR(std::fabs(u0 - u1), x2 - x1, 1e-6);
    }
  }
}

TEST(FindVanishingPoint, RefinedPointTooCloseToAnEarlierOneIsDroppedButItsSegmentsWithdrawn) {
  // The earlier point is horizontal infinity. Two light segments meet at (1000, 300), 17.5
  // degrees away from it (f = 100, principal point at the origin), and that pair scores best
  // under a loose threshold. Three heavy horizontal segments are consistent with it too, so
  // the least-squares point moves towards their common point at horizontal infinity, within
  // 16 degrees of the earlier point.
  VPParams p;
  p.focalLength = 100.0f;
  p.ransacAndLeastSqAngleThreshold = 30.0f;
  p.fitLinesToVPAngleThreshold = 30.0f;
  const std::vector<LineSegment> segs = {Seg(500, 150, 600, 180), Seg(800, 400, 900, 350), Seg(0, 0, 300, 0),
                                         Seg(0, 10, 300, 10),     Seg(0, 20, 300, 20),     Seg(0, 500, 0, 520)};
  std::vector<VanishingPoint> points(2);
  points[0].score = 1.0f;
  points[0].SetPoint({1, 0, 0});
  std::vector<uint8_t> available(segs.size(), 1);
  std::vector<int32_t> candidates = {0, 1, 2, 3, 4, 5};
  std::vector<Vec3> lineEqns;
  for (const LineSegment& s : segs) lineEqns.push_back(LineOf(s));
  CRandom random;
  bool found = false;
  ASSERT_EQ(FindVanishingPoint(points, 1, found, candidates, available, segs, lineEqns, p, random), S_OK);
  EXPECT_TRUE(found);
  EXPECT_EQ(points[1].score, 0.0f);
  EXPECT_LT(MinAngleToVPs(points[1].Point(), std::span<const VanishingPoint>(points).first(1), p), 16.0f);
  EXPECT_EQ(points[1].lines, (std::vector<int32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(available, (std::vector<uint8_t>{0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(candidates, (std::vector<int32_t>{5}));

  // With no candidates left the search reports a bad argument and finds nothing.
  candidates.clear();
  EXPECT_EQ(FindVanishingPoint(points, 1, found, candidates, available, segs, lineEqns, p, random), E_INVALIDARG);
  EXPECT_FALSE(found);
}

TEST(DrawVanishingPointOverlay, EachPointInItsColourFirstPointOnTop) {
  CRGBByteImg source;
  ASSERT_EQ(source.Create(40, 20), S_OK);
  const RGBType<uint8_t> grey{100, 100, 100};
  source.Fill(&grey);
  const std::vector<LineSegment> segs = {Seg(2, 5, 30, 5), Seg(2, 12, 30, 12)};
  std::vector<VanishingPoint> points(3);
  points[0].score = 10.0f;
  points[0].lines = {0};
  points[1].score = 0.0f;  // an empty slot is not drawn
  points[1].lines = {1};
  points[2].score = 5.0f;
  points[2].lines = {0, 1};
  for (const bool invert : {false, true}) {
    SCOPED_TRACE(invert);
    CRGBByteImg canvas;
    int32_t drawn = -1;
    ASSERT_EQ(DrawVanishingPointOverlay(canvas, source, drawn, 0.25f, points, segs, 1.0f, invert, false), S_OK);
    EXPECT_EQ(drawn, 2);
    ASSERT_EQ(canvas.Width(), 40);
    const Colour first = FeatureColour(IndexColour(1), invert), third = FeatureColour(IndexColour(3), invert);
    const Colour p0 = *canvas.Pix(10, 5), p1 = *canvas.Pix(10, 12), bg = *canvas.Pix(10, 1);
    EXPECT_EQ(std::vector<int>({p0.r, p0.g, p0.b}), std::vector<int>({first.r, first.g, first.b}));
    EXPECT_EQ(std::vector<int>({p1.r, p1.g, p1.b}), std::vector<int>({third.r, third.g, third.b}));
    const int dimmed = invert ? 216 : 25;  // 100 * 0.25 + (191.25 with the bleached background)
    EXPECT_EQ(bg.g, dimmed);
  }
}

}  // namespace
}  // namespace kx
