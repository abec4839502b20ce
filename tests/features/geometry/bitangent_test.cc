#include "features/geometry/bitangent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/image.h"
#include "features/geometry/camera.h"
#include "tests/support/matchers.h"

namespace kx {
namespace {

constexpr double kPi = 3.14159265358979323846;

Ellipse Circle(float cx, float cy, float r, float score = 10.0f) {
  Ellipse e;
  e.n_points = 40;
  e.cx = cx, e.cy = cy, e.ax = r, e.ay = r;
  e.score = score;
  return e;
}

CMtx33 Transposed(const CMtx33& m) {
  CMtx33 t;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) t(i, j) = m(j, i);
  }
  return t;
}

Vec3 Apply(const CMtx33& m, const Vec3& v) {
  Vec3 r{};
  for (int i = 0; i < 3; ++i) r[i] = m(i, 0) * v[0] + m(i, 1) * v[1] + m(i, 2) * v[2];
  return r;
}

CMtx33 AxisRotation(int axis, double degrees) {
  const double a = degrees * kPi / 180.0, c = std::cos(a), s = std::sin(a);
  const int i = (axis + 1) % 3, j = (axis + 2) % 3;
  CMtx33 r = CMtx33::Identity();
  r(i, i) = c, r(i, j) = -s;
  r(j, i) = s, r(j, j) = c;
  return r;
}

bool AllFinite(const Bitangent& b) {
  const double values[] = {b.line1.x1, b.line1.y1, b.line1.x2, b.line1.y2, b.line2.x1, b.line2.y1,
                           b.line2.x2, b.line2.y2, b.vpH[0],   b.vpH[1],   b.vpH[2],   b.vpV[0],
                           b.vpV[1],   b.vpV[2],   b.f,        b.sc,       b.ar};
  for (double v : values) {
    if (!std::isfinite(v)) return false;
  }
  for (const CMtx33* m : {&b.R, &b.H, &b.K, &b.A}) {
    for (double v : m->m) {
      if (!std::isfinite(v)) return false;
    }
  }
  return true;
}

EllipseParams Params() { return EllipseParams{}; }

CameraBlock Camera(float f, float cx = 320.0f, float cy = 240.0f) {
  CameraBlock c;
  c.imageWidth = 640;
  c.imageHeight = 480;
  c.focalLength = f;
  c.cx = cx;
  c.cy = cy;
  return c;
}

// ---------------------------------------------------------------------------------------------
// Conics and tangents.

TEST(BitangentConics, DualIsTheInverseAndPointsLieOnTheEllipse) {
  Ellipse e = Circle(50.0f, -20.0f, 0.0f);
  e.ax = 30.0f, e.ay = 12.0f, e.theta = 0.4f;
  const CMtx33 c = EllipseConic(e), d = EllipseDualConic(e);
  EXPECT_PRED_FORMAT2(test::MtxNear(1e-9), static_cast<CMtx<double>>(CMtx33::Identity()),
                      static_cast<CMtx<double>>(c * d));
  for (double t = 0.0; t < 6.0; t += 0.7) {
    const double ct = std::cos(t), st = std::sin(t), c0 = std::cos(0.4), s0 = std::sin(0.4);
    const Vec3 p{50.0 + 30.0 * ct * c0 - 12.0 * st * s0, -20.0 + 30.0 * ct * s0 + 12.0 * st * c0, 1.0};
    const Vec3 cp = Apply(c, p);
    EXPECT_NEAR(p[0] * cp[0] + p[1] * cp[1] + p[2] * cp[2], 0.0, 1e-6);
  }
}

TEST(BitangentGeometry, EqualCirclesSideBySide) {
  const Ellipse a = Circle(100.0f, 200.0f, 20.0f), b = Circle(320.0f, 200.0f, 20.0f);
  const PairRatioValue pr = PairRatio(a, b);
  EXPECT_FLOAT_EQ(pr.ratio, 11.0f);
  EXPECT_DOUBLE_EQ(pr.angle, 0.0);

  Bitangent r;
  ASSERT_EQ(ComputeBitangentGeometry(r, a, b), S_OK);
  // Both outer tangents are horizontal, the lower one (y = 220) first: T1 = (100, 220),
  // T2 = (320, 220), T3 = (100, 180), T4 = (320, 180).
  const double y1 = r.line1.y1, y2 = r.line2.y1;
  EXPECT_NEAR(y1, 220.0, 1e-6);
  EXPECT_NEAR(y2, 180.0, 1e-6);
  for (const BitangentLine* l : {&r.line1, &r.line2}) {
    EXPECT_NEAR(l->x1, 100.0, 1e-6);  // first point on ellipse A
    EXPECT_NEAR(l->x2, 320.0, 1e-6);
    EXPECT_NEAR(l->y1, l->y2, 1e-6);
    EXPECT_FLOAT_EQ(l->distance, 220.0f);
  }
  // vpH at infinity along x; vpV at infinity along y.
  EXPECT_GT(r.vpH[0], 0.0);
  EXPECT_NEAR(r.vpH[1] / r.vpH[0], 0.0, 1e-9);
  EXPECT_NEAR(r.vpH[2] / r.vpH[0], 0.0, 1e-9);
  EXPECT_GT(r.vpV[1], 0.0);
  EXPECT_NEAR(r.vpV[0] / r.vpV[1], 0.0, 1e-9);
  EXPECT_NEAR(r.vpV[2] / r.vpV[1], 0.0, 1e-9);
  // The side tangents are the verticals x = 80, 120 (A) and 300, 340 (B), touching at the
  // centres' height.
  std::vector<double> xs;
  for (int k = 0; k < 4; ++k) {
    const LineSegment& s = r.sideSegments[k];
    EXPECT_NEAR(s.x1, s.x2, 1e-6);
    EXPECT_NEAR(s.y1, y1, 1e-6);
    EXPECT_NEAR(s.y2, y2, 1e-6);
    xs.push_back(s.x1);
  }
  std::sort(xs.begin(), xs.begin() + 2);
  std::sort(xs.begin() + 2, xs.end());
  EXPECT_NEAR(xs[0], 80.0, 1e-6);
  EXPECT_NEAR(xs[1], 120.0, 1e-6);
  EXPECT_NEAR(xs[2], 300.0, 1e-6);
  EXPECT_NEAR(xs[3], 340.0, 1e-6);
  for (const BitangentLine* s : {&r.sidePointsA, &r.sidePointsB}) {
    EXPECT_NEAR(s->y1, 200.0, 1e-3);
    EXPECT_NEAR(s->y2, 200.0, 1e-3);
    EXPECT_EQ(s->distance, 0.0f);
  }
}

// The four common tangents of the two circles in the order of the factorisation: first the two
// inner ones through the pair's centre of similitude (210, 200), with slope +s then -s,
// s = 20 / sqrt(110^2 - 20^2), then the outer ones y = 220 and y = 180.
TEST(BitangentGeometry, CommonTangentsOfTwoCirclesInOrder) {
  std::array<Vec3, 4> lines;
  ASSERT_EQ(CommonTangents(EllipseDualConic(Circle(100.0f, 200.0f, 20.0f)),
                           EllipseDualConic(Circle(320.0f, 200.0f, 20.0f)), lines),
            S_OK);
  const double s = 20.0 / std::sqrt(110.0 * 110.0 - 20.0 * 20.0);
  // Each line as (a, b, 1), a x + b y + 1 = 0: y = c is (0, -1 / c); y - 200 = k (x - 210) is
  // (k, -1) / (200 - 210 k).
  const Vec3 expected[4] = {{s / (200.0 - 210.0 * s), -1.0 / (200.0 - 210.0 * s), 1.0},
                            {-s / (200.0 + 210.0 * s), -1.0 / (200.0 + 210.0 * s), 1.0},
                            {0.0, -1.0 / 220.0, 1.0},
                            {0.0, -1.0 / 180.0, 1.0}};
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(lines[k][0], expected[k][0], 1e-12);
    EXPECT_NEAR(lines[k][1], expected[k][1], 1e-12);
    EXPECT_EQ(lines[k][2], 1.0);
  }
}

TEST(BitangentGeometry, DegeneratePairsFailWithoutNumbersGoingWrong) {
  const struct {
    const char* what;
    Ellipse a, b;
  } cases[] = {
      {"concentric (nested)", Circle(100, 100, 20), Circle(100, 100, 40)},
      {"identical", Circle(100, 100, 20), Circle(100, 100, 20)},
      {"intersecting", Circle(100, 100, 20), Circle(110, 100, 20)},
      {"zero radius", Circle(100, 100, 0), Circle(300, 100, 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bitangent r;
    EXPECT_LT(ComputeBitangentGeometry(r, c.a, c.b), 0);
    std::vector<Bitangent> list;
    EXPECT_EQ(DetectBitangents(list, {c.a, c.b}, Params(), Camera(0.0f), nullptr, kNoModel), S_OK);
    EXPECT_TRUE(list.empty());
  }
}

// Random ellipses of every size and shape, among them tiny, flat, huge and coincident ones: the
// stage finishes and everything it keeps is a number.
TEST(BitangentGeometry, RandomEllipsesKeepOnlyFiniteRecords) {
  std::mt19937 random(12345);
  std::uniform_real_distribution<float> pos(-50.0f, 700.0f), size(0.0f, 1.0f), angle(-0.8f, 0.8f);
  const float scales[] = {1e-3f, 0.5f, 5.0f, 30.0f, 400.0f, 1e5f};
  size_t kept = 0;
  for (int trial = 0; trial < 60; ++trial) {
    std::vector<Ellipse> ellipses;
    for (int k = 0; k < 5; ++k) {
      Ellipse e = Circle(pos(random), pos(random) * 0.6f, 1.0f, 1.0f + size(random));
      e.ax = scales[random() % 6] * (0.05f + size(random));
      e.ay = scales[random() % 6] * (0.05f + size(random));
      e.theta = angle(random);
      ellipses.push_back(e);
    }
    ellipses.push_back(ellipses[0]);  // a duplicate
    for (const float f : {0.0f, 600.0f}) {
      std::vector<Bitangent> list;
      ASSERT_EQ(DetectBitangents(list, ellipses, Params(), Camera(f), nullptr, kNoModel), S_OK);
      for (const Bitangent& b : list) {
        ASSERT_TRUE(AllFinite(b)) << trial;
        ASSERT_GT(b.sc, 0.0f);
      }
      kept += list.size();
    }
  }
  EXPECT_GT(kept, 0u);
}

// ---------------------------------------------------------------------------------------------
// Pair rules.

TEST(DetectBitangents, PairRules) {
  const struct {
    const char* what;
    Ellipse a, b;
    size_t count;  // 2 x the number of accepted ordered pairs
    float score;   // of the first
  } cases[] = {
      {"ratio 11, closeness 1", Circle(100, 200, 20, 3), Circle(320, 200, 20, 5), 4, 8.0f},
      {"vertical centre line", Circle(100, 200, 20), Circle(100, 420, 20), 0, 0.0f},
      {"ratio 22, closeness 0.5", Circle(100, 200, 20, 3), Circle(540, 200, 20, 5), 4, 4.0f},
      {"ratio 44, closeness 0", Circle(100, 200, 20), Circle(980, 200, 20), 0, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Bitangent> list;
    std::vector<std::string> lines;
    ASSERT_EQ(DetectBitangents(list, {c.a, c.b}, Params(), Camera(500.0f), nullptr, kNoModel,
                               [&lines](const std::string& l) { lines.push_back(l); }),
              S_OK);
    ASSERT_EQ(list.size(), c.count);
    EXPECT_EQ(lines.size(), c.count);
    if (c.count == 0) continue;
    EXPECT_NEAR(list[0].sc, c.score, 1e-5);
    EXPECT_EQ(lines[0].rfind("(0,1): hR = 0.00, hY = 0.00, vR = 0.00, vT = 0.00, f = 500.00, as = 0.00, ar = ", 0), 0u)
        << lines[0];
    // With the focal length given, both sides of a pair give the same record.
    EXPECT_EQ(0, std::memcmp(&list[0].R, &list[1].R, sizeof(CMtx33)));
    EXPECT_EQ(list[0].f, list[1].f);
    EXPECT_EQ(list[0].sc, list[1].sc);
    EXPECT_PRED_FORMAT2(test::MtxNear(1e-9), static_cast<CMtx<double>>(CMtx33::Identity()),
                        static_cast<CMtx<double>>(list[0].R));
  }
}

TEST(DetectBitangents, ListRules) {
  std::vector<Bitangent> list(3);
  EXPECT_EQ(DetectBitangents(list, {}, Params(), Camera(500.0f), nullptr, kNoModel), E_INVALIDARG);
  EXPECT_TRUE(list.empty());
  // One ellipse has no partner; ellipses without a positive score take no part.
  EXPECT_EQ(DetectBitangents(list, {Circle(100, 200, 20)}, Params(), Camera(500.0f), nullptr, kNoModel), S_OK);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(DetectBitangents(list, {Circle(100, 200, 20), Circle(320, 200, 20, 0.0f)}, Params(), Camera(500.0f),
                             nullptr, kNoModel),
            S_OK);
  EXPECT_TRUE(list.empty());
  // Three circles: pairs (0,1) at ratio 11 beat (0,2) at 22 and come first; every ordered pair
  // is tried without a model, only a < b with one model set.
  const std::vector<Ellipse> three = {Circle(100, 200, 20), Circle(320, 200, 20), Circle(540, 200, 20)};
  ASSERT_EQ(DetectBitangents(list, three, Params(), Camera(500.0f), nullptr, kNoModel), S_OK);
  EXPECT_EQ(list.size(), 12u);
  for (size_t i = 1; i < list.size(); ++i) EXPECT_GE(list[i - 1].sc, list[i].sc);
  EXPECT_FLOAT_EQ(list[0].sc, 20.0f);
  EXPECT_FLOAT_EQ(list.back().sc, 10.0f);
  const float model[12] = {1, -1, -1, 1, -1, 1, 1, 1, -1, 1, 1, 1};
  ASSERT_EQ(DetectBitangents(list, three, Params(), Camera(500.0f), model, kOneModelSet), S_OK);
  EXPECT_EQ(list.size(), 6u);
  for (const Bitangent& b : list) EXPECT_LT(b.ellipseA, b.ellipseB);
}

TEST(DetectBitangents, RolledVerticalIsRejected) {
  // Two circles whose centre line is rolled by `roll` degrees: both directions roll with it.
  for (const double roll : {15.0, 30.0}) {
    SCOPED_TRACE(roll);
    const double c = std::cos(roll * kPi / 180.0), s = std::sin(roll * kPi / 180.0);
    const std::vector<Ellipse> pair = {
        Circle(200, 200, 20), Circle(static_cast<float>(200 + 220 * c), static_cast<float>(200 + 220 * s), 20)};
    std::vector<Bitangent> list;
    ASSERT_EQ(DetectBitangents(list, pair, Params(), Camera(500.0f), nullptr, kNoModel), S_OK);
    EXPECT_EQ(list.size(), roll < 20.0 ? 4u : 0u);
  }
}

// ---------------------------------------------------------------------------------------------
// Camera estimators.

TEST(CameraEstimators, Identities) {
  EXPECT_PRED_FORMAT2(test::MtxNear(1e-12), static_cast<CMtx<double>>(CMtx33::Identity()),
                      static_cast<CMtx<double>>(RotationFromVanishingPoints(700.0, 0.0, 0.0, {1, 0, 0}, {0, 1, 0})));

  const std::array<Point2d, 4> square = {Point2d{-10, -10}, Point2d{10, -10}, Point2d{-10, 10}, Point2d{10, 10}};
  CMtx33 r0, r1;
  double f0 = 0.0, f1 = 0.0;
  RotationFromRectangle(square, 1.0, 0, {1, 0, 0}, {0, 1, 0}, 320.0, 240.0, r0, f0);
  // The image steps are differences of 0.01 over pixel-sized corners: rounding near 1e-8.
  EXPECT_PRED_FORMAT2(test::MtxNear(1e-6), static_cast<CMtx<double>>(CMtx33::Identity()),
                      static_cast<CMtx<double>>(r0));
  EXPECT_EQ(f0, 320.0 * 1000.0);

  // A tilted square: the two sides differ only in the signs of the rows' third components.
  const std::array<Point2d, 4> tilted = {Point2d{-12, -9}, Point2d{12, -9}, Point2d{-10, 11}, Point2d{10, 11}};
  const Vec3 vpH{1, 0, 0}, vpV{0, 0.3, 0.02};
  RotationFromRectangle(tilted, 1.0, 0, vpH, vpV, 0.0, 0.0, r0, f0);
  RotationFromRectangle(tilted, 1.0, 1, vpH, vpV, 0.0, 0.0, r1, f1);
  EXPECT_EQ(f0, f1);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(r0(i, 0), r1(i, 0));
    EXPECT_EQ(r0(i, 1), r1(i, 1));
    EXPECT_EQ(r0(i, 2), -r1(i, 2));
  }
  EXPECT_NE(r0(1, 2), 0.0);
}

TEST(CameraEstimators, ModelAxesFollowTheSignOfX0) {
  const std::array<Point2d, 4> T = {Point2d{300, 220}, Point2d{340, 220}, Point2d{300, 260}, Point2d{340, 260}};
  for (const float x0 : {-1.0f, 0.0f, 1.0f}) {
    SCOPED_TRACE(x0);
    // top-left, bottom-left, top-right, bottom-right; y horizontal, z up
    const float model[12] = {x0, -1, 1, x0, -1, -1, x0, 1, 1, x0, 1, -1};
    const ModelPose pose = ModelBasedPose(T, model, 0, {1, 0, 0}, {0, 1, 0}, 320.0, 240.0);
    EXPECT_FLOAT_EQ(pose.as, 1.0f);
    const double s = x0 < 0.0f ? -1.0 : 1.0;
    // A R = Z: the model's y axis is the scene's horizontal, its z axis points up.
    const CMtx33 z = pose.R * pose.A;
    CMtx33 expected;
    expected(0, 1) = s, expected(1, 2) = -1.0, expected(2, 0) = -s;
    EXPECT_PRED_FORMAT2(test::MtxNear(1e-9), static_cast<CMtx<double>>(expected), static_cast<CMtx<double>>(z));
    EXPECT_EQ(pose.K(0, 0), pose.f);
    EXPECT_EQ(pose.K(0, 2), 320.0);
  }
}

// ---------------------------------------------------------------------------------------------
// A synthetic scene: two circles of radius 20, 220 apart, in a plane 1000 in front of a camera
// with f = 800 that is turned by yaw, tilt and roll. The circles are projected to ellipses.

struct Scene {
  CMtx33 K;
  CMtx33 Rwc;  // scene axes (x right, y down, z into the plane) to camera
  Vec3 T{};    // scene origin in camera coordinates
};

Scene MakeScene(double yaw, double tilt, double roll) {
  Scene s;
  s.K = CMtx33::Identity();
  s.K(0, 0) = s.K(1, 1) = 800.0;
  s.K(0, 2) = 320.0, s.K(1, 2) = 240.0;
  s.Rwc = AxisRotation(1, yaw) * AxisRotation(0, tilt) * AxisRotation(2, roll);
  s.T = {0.0, 0.0, 1000.0};
  return s;
}

// The image of the circle of radius r about (x0, y0) in the scene plane z = 0.
Ellipse ProjectCircle(const Scene& s, double x0, double y0, double r) {
  CMtx33 m;  // unit circle -> image
  for (int i = 0; i < 3; ++i) {
    m(i, 0) = r * s.Rwc(i, 0);
    m(i, 1) = r * s.Rwc(i, 1);
    m(i, 2) = s.Rwc(i, 0) * x0 + s.Rwc(i, 1) * y0 + s.T[i];
  }
  m = s.K * m;
  const CMtx33 mi = Inverse(m);
  CMtx33 unit = CMtx33::Identity();
  unit(2, 2) = -1.0;
  const CMtx33 c = Transposed(mi) * unit * mi;
  // Centre, axes and angle of the conic.
  const double A = c(0, 0), B = c(0, 1), C = c(1, 1), D = c(0, 2), E = c(1, 2);
  const double det = A * C - B * B;
  const double cx = (B * E - C * D) / det, cy = (B * D - A * E) / det;
  const Vec3 centre{cx, cy, 1.0};
  const Vec3 cc = Apply(c, centre);
  const double k = cc[0] * cx + cc[1] * cy + cc[2];
  const double theta = 0.5 * std::atan2(2.0 * B, A - C);
  const double ct = std::cos(theta), st = std::sin(theta);
  const double l1 = A * ct * ct + 2 * B * ct * st + C * st * st, l2 = A * st * st - 2 * B * ct * st + C * ct * ct;
  Ellipse e;
  e.n_points = 50;
  e.cx = static_cast<float>(cx), e.cy = static_cast<float>(cy);
  e.ax = static_cast<float>(std::sqrt(-k / l1)), e.ay = static_cast<float>(std::sqrt(-k / l2));
  e.theta = static_cast<float>(theta);
  e.score = 10.0f;
  return e;
}

// Largest angle in degrees between the rows of two rotations.
double RowAngle(const CMtx33& a, const CMtx33& b) {
  double worst = 0.0;
  for (int i = 0; i < 3; ++i) {
    double dot = 0.0;
    for (int j = 0; j < 3; ++j) dot += a(i, j) * b(i, j);
    worst = std::max(worst, std::acos(std::clamp(dot, -1.0, 1.0)) * 180.0 / kPi);
  }
  return worst;
}

// How far H maps the tangent points from an axis-aligned rectangle, in pixels.
double RectificationError(const Bitangent& b) {
  const auto map = [&b](double x, double y) {
    const Vec3 p = Apply(b.H, {x, y, 1.0});
    return Point2d{p[0] / p[2], p[1] / p[2]};
  };
  const Point2d t1 = map(b.line1.x1, b.line1.y1), t2 = map(b.line1.x2, b.line1.y2), t3 = map(b.line2.x1, b.line2.y1),
                t4 = map(b.line2.x2, b.line2.y2);
  return std::max({std::fabs(t1.y - t2.y), std::fabs(t3.y - t4.y), std::fabs(t1.x - t3.x), std::fabs(t2.x - t4.x)});
}

TEST(BitangentCamera, SyntheticSceneGivesTheCamera) {
  const struct { double yaw, tilt, roll; } poses[] = {{25, 10, 3}, {-35, -8, -5}, {10, 25, 0}};
  for (const auto& pose : poses) {
    SCOPED_TRACE(testing::Message() << "yaw " << pose.yaw << " tilt " << pose.tilt << " roll " << pose.roll);
    const Scene scene = MakeScene(pose.yaw, pose.tilt, pose.roll);
    const std::vector<Ellipse> ellipses = {ProjectCircle(scene, -110, 0, 20), ProjectCircle(scene, 110, 0, 20)};
    const CMtx33 truth = Transposed(scene.Rwc);

    // Focal length known: the rotation from the vanishing points.
    {
      Bitangent b;
      b.sc = 1.0f;
      EstimateBitangentCamera(b, ellipses, 0, 1, Params(), Camera(800.0f), 0, nullptr);
      ASSERT_GT(b.sc, 0.0f);
      EXPECT_LT(RowAngle(b.R, truth), 0.05);
      EXPECT_LT(RectificationError(b), 0.05);
    }
    // Focal length estimated from ellipse A's circumscribed square: one of the two sides is
    // the camera, and both give its focal length.
    {
      double best = 180.0;
      for (int side = 0; side < 2; ++side) {
        Bitangent b;
        b.sc = 1.0f;
        EstimateBitangentCamera(b, ellipses, 0, 1, Params(), Camera(0.0f), side, nullptr);
        ASSERT_TRUE(AllFinite(b));
        EXPECT_NEAR(b.f, 800.0, 800.0 * 0.01);
        best = std::min(best, RowAngle(b.R, truth));
        if (RowAngle(b.R, truth) < 0.5) {
          EXPECT_LT(RectificationError(b), 0.5);
        }
      }
      EXPECT_LT(best, 0.5);
    }
    // The whole stage finds the pair.
    std::vector<Bitangent> list;
    ASSERT_EQ(DetectBitangents(list, ellipses, Params(), Camera(0.0f), nullptr, kNoModel), S_OK);
    ASSERT_FALSE(list.empty());
    EXPECT_NEAR(list[0].ar, 11.0f, 1.5f);
  }
}

TEST(BitangentCamera, ModelPoseProjectsTheModelOntoTheTangentPoints) {
  const Scene scene = MakeScene(20, 8, 2);
  const std::vector<Ellipse> ellipses = {ProjectCircle(scene, -110, 0, 20), ProjectCircle(scene, 110, 0, 20)};
  // The tangent-point rectangle as a model: x depth, y horizontal, z up.
  const float model[24] = {0, -110, 20, 0, -110, -20, 0, 110, 20, 0, 110, -20,
                           0, -110, 20, 0, -110, -20, 0, 110, 20, 0, 110, -20};
  double best = 1e9;
  for (int side = 0; side < 2; ++side) {
    Bitangent b;
    b.sc = 1.0f;
    EstimateBitangentCamera(b, ellipses, 0, 1, Params(), Camera(0.0f), side, model);
    EXPECT_NEAR(b.as, 5.5f, 1e-4);
    EXPECT_NEAR(b.f, 800.0, 8.0);
    // Project the model through the pose and compare with the tangent points.
    const auto project = [&b](const float* X) {
      const Vec3 c = Apply(b.A, {X[0], X[1], X[2]});
      const double z = c[2] + b.t[2];
      return Point2d{b.f * (c[0] + b.t[0]) / z + b.cx, b.f * (c[1] + b.t[1]) / z + b.cy};
    };
    const bool line1Top = b.line1.y1 <= b.line2.y1;
    const BitangentLine& top = line1Top ? b.line1 : b.line2;
    const BitangentLine& bottom = line1Top ? b.line2 : b.line1;
    const Point2d image[4] = {{top.x1, top.y1}, {bottom.x1, bottom.y1}, {top.x2, top.y2}, {bottom.x2, bottom.y2}};
    double worst = 0.0;
    for (int k = 0; k < 4; ++k) {
      const Point2d p = project(model + 3 * k);
      worst = std::max({worst, std::fabs(p.x - image[k].x), std::fabs(p.y - image[k].y)});
    }
    best = std::min(best, worst);
  }
  EXPECT_LT(best, 1.0);
}

// ---------------------------------------------------------------------------------------------
// Drawing.

TEST(BitangentDrawing, OverlayAndModel) {
  CRGBByteImg source;
  ASSERT_EQ(source.Create(400, 300), S_OK);
  const RGBType<uint8_t> grey{100, 100, 100};
  source.Fill(&grey);
  const std::vector<Ellipse> pair = {Circle(100, 200, 20), Circle(320, 200, 20)};
  std::vector<Bitangent> list;
  ASSERT_EQ(DetectBitangents(list, pair, Params(), Camera(500.0f, 200.0f, 150.0f), nullptr, kNoModel), S_OK);
  ASSERT_FALSE(list.empty());

  CRGBByteImg canvas;
  ASSERT_EQ(source.CopyTo(canvas), S_OK);
  EXPECT_EQ(DrawBitangentOverlay(canvas, list[0]), S_OK);
  // Extended tangents cross the whole canvas; the side segments join them.
  for (const int x : {0, 50, 210, 399}) {
    EXPECT_EQ(canvas.Pix(x, 180)->r, 255) << x;
    EXPECT_EQ(canvas.Pix(x, 220)->r, 255) << x;
  }
  EXPECT_EQ(canvas.Pix(80, 200)->r, 255);
  EXPECT_EQ(canvas.Pix(340, 200)->r, 255);
  EXPECT_LT(canvas.Pix(210, 200)->r, 255);

  // Without a model pose (A and t zero) only the dimmed source is painted.
  const float model[24] = {1, -110, 20, 1, -110, -20, 1, 110, 20, 1, 110, -20};
  CRGBByteImg drawn;
  EXPECT_EQ(DrawBitangentModel(drawn, source, 0.25f, list[0], model), S_OK);
  ASSERT_EQ(drawn.Width(), 400);
  for (int y = 0; y < 300; y += 7) {
    for (int x = 0; x < 400; x += 7) ASSERT_EQ(drawn.Pix(x, y)->g, 25);
  }
  // With a pose the first set's edges are drawn.
  Bitangent posed = list[0];
  posed.A = CMtx33{};
  posed.A(0, 1) = 1.0, posed.A(1, 2) = -1.0, posed.A(2, 0) = 1.0;  // y -> x, z -> -y
  posed.t = {0.0, 0.0, 500.0};
  EXPECT_EQ(DrawBitangentModel(drawn, source, 0.25f, posed, model), S_OK);
  // Top edge from (200 - 110, 150 - 20) to (310, 130), right side at x = 310.
  EXPECT_EQ(drawn.Pix(200, 130)->r, 255);
  EXPECT_EQ(drawn.Pix(310, 150)->r, 255);
  EXPECT_LT(drawn.Pix(90, 150)->r, 30);
}

}  // namespace
}  // namespace kx
