#include "features/geometry/bitangent.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <numbers>

#include "features/edges/overlay.h"
#include "numerics/complex.h"

namespace kx {

namespace {

constexpr double kDegrees = 180.0 / std::numbers::pi;

double Quadratic(const CMtx33& m, const Vec3& a, const Vec3& b) { return Dot(a, m * b); }

void Symmetrise(CMtx33& m) {
  m(1, 0) = m(0, 1);
  m(2, 0) = m(0, 2);
  m(2, 1) = m(1, 2);
}

CMtx33 Translation(double x, double y) {
  CMtx33 t = CMtx33::Identity();
  t(0, 2) = x;
  t(1, 2) = y;
  return t;
}

CMtx33 Rotation(double angle) {
  CMtx33 r = CMtx33::Identity();
  r(0, 0) = std::cos(angle), r(0, 1) = -std::sin(angle);
  r(1, 0) = std::sin(angle), r(1, 1) = std::cos(angle);
  return r;
}

CMtx33 Diagonal(double a, double b, double c) {
  CMtx33 d;
  d(0, 0) = a, d(1, 1) = b, d(2, 2) = c;
  return d;
}

double Determinant3(const CMtx33& m) {
  return m(0, 0) * (m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1)) - m(0, 1) * (m(1, 0) * m(2, 2) - m(1, 2) * m(2, 0)) +
         m(0, 2) * (m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0));
}

CMtx33 Combine(const CMtx33& a, double lambda, const CMtx33& b) {
  CMtx33 r;
  for (int i = 0; i < 9; ++i) r.m[i] = a.m[i] + lambda * b.m[i];
  return r;
}

// A homogeneous line or point scaled to a third component of 1 when it has one.
Vec3 ScaledToThird(const Vec3& v) {
  if (v[2] == 0.0) return v;
  return {v[0] / v[2], v[1] / v[2], 1.0};
}

// D = s1 m1^T m1 + s2 m2^T m2 by a pivoted symmetric elimination; the point pair of a real
// degenerate dual conic is m1 + m2, m1 - m2 once the signs are (+1, -1).
HRESULT SplitPointPair(const CMtx33& D, Vec3& P, Vec3& Q) {
  int i = 0;
  for (int k = 1; k < 3; ++k) {
    if (std::fabs(D(k, k)) > std::fabs(D(i, i))) i = k;
  }
  const double d1 = D(i, i);
  if (d1 == 0.0 || !std::isfinite(d1)) return E_FAIL;
  CMtx33 rest;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) rest(r, c) = D(r, c) - D(r, i) * D(i, c) / d1;
  }
  int j = -1;
  for (int k = 0; k < 3; ++k) {
    if (k != i && (j < 0 || std::fabs(rest(k, k)) > std::fabs(rest(j, j)))) j = k;
  }
  const double d2 = rest(j, j);
  // Equal signs mean a pair of complex points (no real common tangents through them).
  if (d2 == 0.0 || (d1 > 0.0) == (d2 > 0.0)) return E_FAIL;
  // The rows of M are the columns of the unit lower factor L (D(., i) / d1, rest(., j) / d2)
  // scaled by the square roots of |d1|, |d2|, so each keeps the sign of its pivot. That sign
  // decides which of the two points is m1 + m2, and so the order of the tangents.
  const double n1 = std::sqrt(std::fabs(d1)), n2 = std::sqrt(std::fabs(d2));
  Vec3 m1{}, m2{};
  for (int c = 0; c < 3; ++c) {
    m1[c] = D(i, c) * (n1 / d1);
    m2[c] = rest(j, c) * (n2 / d2);
  }
  // With the first sign negative the whole form is negated: M, and so the pair, stay the same.
  for (int c = 0; c < 3; ++c) {
    P[c] = m1[c] + m2[c];
    Q[c] = m1[c] - m2[c];
  }
  return S_OK;
}

// A line as the segment-style pair of its points.
LineSegment Segment(const Point2d& p, const Point2d& q) {
  LineSegment s;
  s.x1 = p.x, s.y1 = p.y, s.x2 = q.x, s.y2 = q.y;
  return s;
}

void SetLine(BitangentLine& line, const Vec3& p, const Vec3& q) {
  line.x1 = p[0], line.y1 = p[1], line.x2 = q[0], line.y2 = q[1];
  line.distance = Hypot(static_cast<float>(q[0] - p[0]), static_cast<float>(q[1] - p[1]));
}

Vec3 Homog(double x, double y) { return {x, y, 1.0}; }

// Point relative to the principal point, unit length.
Vec3 FinalVanishingPoint(const Vec3& v, double cx, double cy) {
  Vec3 r{v[0] - cx * v[2], v[1] - cy * v[2], v[2]};
  const double n = std::sqrt(Dot(r, r));
  if (n > 0.0) {
    for (double& e : r) e /= n;
  }
  return r;
}

}  // namespace

CMtx33 EllipseConic(const Ellipse& e) {
  const CMtx33 mp = Diagonal(1.0 / e.ax, 1.0 / e.ay, 1.0) * Rotation(-static_cast<double>(e.theta)) *
                    Translation(-static_cast<double>(e.cx), -static_cast<double>(e.cy));
  CMtx33 c = Transpose(mp) * Diagonal(1.0, 1.0, -1.0) * mp;
  Symmetrise(c);
  return c;
}

CMtx33 EllipseDualConic(const Ellipse& e) {
  const CMtx33 ml = Translation(e.cx, e.cy) * Rotation(e.theta) * Diagonal(e.ax, e.ay, 1.0);
  CMtx33 c = ml * Diagonal(1.0, 1.0, -1.0) * Transpose(ml);
  Symmetrise(c);
  return c;
}

PairRatioValue PairRatio(const Ellipse& a, const Ellipse& b) {
  const double dx = static_cast<double>(a.cx) - b.cx, dy = static_cast<double>(a.cy) - b.cy;
  const double d = std::sqrt(dx * dx + dy * dy);
  PairRatioValue v;
  v.angle = std::atan2(std::fabs(dy), std::fabs(dx)) * kDegrees;
  v.ratio = static_cast<float>(d / std::sqrt(std::min(a.ax, a.ay) * std::min(b.ax, b.ay)));
  return v;
}

HRESULT CommonTangents(const CMtx33& dualA, const CMtx33& dualB, std::array<Vec3, 4>& lines) {
  // d(lambda) = c0 + c1 lambda + c2 lambda^2 + c3 lambda^3 through four samples.
  CMtx44 v;
  double d[4];
  for (int k = 0; k < 4; ++k) {
    const double lambda = k - 1.0;
    v(k, 0) = 1.0, v(k, 1) = lambda, v(k, 2) = lambda * lambda, v(k, 3) = lambda * lambda * lambda;
    d[k] = Determinant3(Combine(dualA, lambda, dualB));
  }
  const CMtx44 vi = Inverse(v);
  double c[4];
  for (int i = 0; i < 4; ++i) c[i] = vi(i, 0) * d[0] + vi(i, 1) * d[1] + vi(i, 2) * d[2] + vi(i, 3) * d[3];
  if (c[3] == 0.0 || !std::isfinite(c[3])) return E_INVALIDARG;
  const double a = c[2] / c[3], b = c[1] / c[3], cc = c[0] / c[3];
  const double q = (a * a - 3.0 * b) / 9.0, r = (2.0 * a * a * a - 9.0 * a * b + 27.0 * cc) / 54.0;
  if (!(r * r <= q * q * q)) return E_INVALIDARG;  // one real root (or no number)
  const double sq = std::sqrt(q);
  const double cosine = q > 0.0 ? std::clamp(r / (sq * sq * sq), -1.0, 1.0) : 1.0;
  const double phi = std::acos(cosine);
  double roots[2];
  for (int k = 0; k < 2; ++k) roots[k] = -2.0 * sq * std::cos(phi / 3.0 + k * 2.0 * std::numbers::pi / 3.0) - a / 3.0;

  Vec3 P[2], Q[2];
  for (int k = 0; k < 2; ++k) KX_RETURN_IF_FAILED(SplitPointPair(Combine(dualA, roots[k], dualB), P[k], Q[k]));
  lines = {ScaledToThird(Cross(P[0], P[1])), ScaledToThird(Cross(P[0], Q[1])), ScaledToThird(Cross(Q[0], P[1])),
           ScaledToThird(Cross(Q[0], Q[1]))};
  return S_OK;
}

HRESULT ComputeBitangentGeometry(Bitangent& record, const Ellipse& ea, const Ellipse& eb) {
  const CMtx33 conic[2] = {EllipseConic(ea), EllipseConic(eb)};
  const CMtx33 dual[2] = {EllipseDualConic(ea), EllipseDualConic(eb)};
  std::array<Vec3, 4> tangents;
  KX_RETURN_IF_FAILED(CommonTangents(dual[0], dual[1], tangents));

  const Vec3 ca = Homog(ea.cx, ea.cy), cb = Homog(eb.cx, eb.cy);
  const Vec3* outer[2] = {nullptr, nullptr};
  int found = 0;
  for (const Vec3& l : tangents) {
    if (found < 2 && Dot(l, ca) * Dot(l, cb) > 0.0) outer[found++] = &l;
  }
  if (found < 2) return E_FAIL;  // nested or intersecting ellipses

  // Tangent points: the poles C^-1 l = C* l.
  Vec3 T[4];  // T1, T2 on line1; T3, T4 on line2
  for (int k = 0; k < 2; ++k) {
    for (int e = 0; e < 2; ++e) T[2 * k + e] = ScaledToThird(dual[e] * *outer[k]);
  }
  for (const Vec3& p : T) {
    if (p[2] != 1.0 || !std::isfinite(p[0]) || !std::isfinite(p[1])) return E_FAIL;
  }
  SetLine(record.line1, T[0], T[1]);
  SetLine(record.line2, T[2], T[3]);

  Vec3 vpH = Cross(Cross(T[0], T[1]), Cross(T[2], T[3]));
  if (vpH[0] < 0.0) vpH = {-vpH[0], -vpH[1], -vpH[2]};
  const Vec3 lp = Cross(T[0], T[2]), lq = Cross(T[1], T[3]);
  Vec3 vpV = Cross(lp, lq);
  if (vpV[1] < 0.0) vpV = {-vpV[0], -vpV[1], -vpV[2]};
  record.vpH = vpH;
  record.vpV = vpV;

  const Vec3 line1 = Cross(T[0], T[1]), line2 = Cross(T[2], T[3]);
  for (int e = 0; e < 2; ++e) {
    const double alpha = Quadratic(dual[e], lq, lq), beta = 2.0 * Quadratic(dual[e], lp, lq),
                 gamma = Quadratic(dual[e], lp, lp);
    const double disc = beta * beta - 4.0 * alpha * gamma;
    if (!(disc > 0.0) || alpha == 0.0) return E_FAIL;  // no two real tangents from vpV
    const double mu[2] = {(-beta - std::sqrt(disc)) / (2.0 * alpha), (-beta + std::sqrt(disc)) / (2.0 * alpha)};
    BitangentLine& sidePoints = e == 0 ? record.sidePointsA : record.sidePointsB;
    for (int s = 0; s < 2; ++s) {
      const Vec3 t{lp[0] + mu[s] * lq[0], lp[1] + mu[s] * lq[1], lp[2] + mu[s] * lq[2]};
      const Point2d p1 = Dehomogenise(Cross(line1, t)), p2 = Dehomogenise(Cross(line2, t));
      record.sideSegments[2 * e + s] = Segment(p1, p2);
      // Touching point: the (double) root of the segment's line against the conic.
      const Vec3 h1 = Homog(p1.x, p1.y), h2 = Homog(p2.x, p2.y);
      const double qa = Quadratic(conic[e], h2, h2), qb = 2.0 * Quadratic(conic[e], h1, h2),
                   qc = Quadratic(conic[e], h1, h1);
      const double qd = std::max(qb * qb - 4.0 * qa * qc, 0.0);
      const double m = (-qb - std::sqrt(qd)) / (2.0 * qa);
      const Point2d touch = Dehomogenise({h1[0] + m * h2[0], h1[1] + m * h2[1], h1[2] + m * h2[2]});
      if (s == 0) {
        sidePoints.x1 = touch.x, sidePoints.y1 = touch.y;
      } else {
        sidePoints.x2 = touch.x, sidePoints.y2 = touch.y;
      }
    }
  }
  return S_OK;
}

void EstimateBitangentCamera(Bitangent& record, const std::vector<Ellipse>& ellipses, int32_t a, int32_t b,
                             const EllipseParams& params, const CameraBlock& camera, int side, const float* modelSet,
                             const BitangentDiagnostic& diagnostic) {
  record.ellipseA = a;
  record.ellipseB = b;
  record.width = camera.imageWidth;
  record.height = camera.imageHeight;
  record.f = camera.focalLength;
  record.cx = camera.cx;
  record.cy = camera.cy;
  const Ellipse& ea = ellipses[static_cast<size_t>(a)];
  const Ellipse& eb = ellipses[static_cast<size_t>(b)];
  if (Failed(ComputeBitangentGeometry(record, ea, eb))) {
    record.sc = -1.0f;
    return;
  }
  const double cx = record.cx, cy = record.cy;
  record.vpH = FinalVanishingPoint(record.vpH, cx, cy);
  record.vpV = FinalVanishingPoint(record.vpV, cx, cy);

  record.R = CMtx33{};
  record.K = CMtx33{};
  record.A = CMtx33{};
  record.t = {};
  record.as = 0.0f;
  if (record.f > 0.0f) {
    // The vanishing points are relative to the principal point already. The estimator's
    // columns are the scene directions; the record keeps them as rows like the others.
    record.R = Transpose(RotationFromVanishingPoints(record.f, 0.0, 0.0, record.vpH, record.vpV));
  } else if (modelSet != nullptr) {
    const std::array<Point2d, 4> T = {
        Point2d{record.line1.x1, record.line1.y1}, Point2d{record.line1.x2, record.line1.y2},
        Point2d{record.line2.x1, record.line2.y1}, Point2d{record.line2.x2, record.line2.y2}};
    const ModelPose pose = ModelBasedPose(T, modelSet, side, record.vpH, record.vpV, cx, cy);
    record.as = pose.as;
    record.R = pose.R;
    record.f = static_cast<float>(pose.f);
    record.K = pose.K;
    record.A = pose.A;
    record.t = pose.t;
  } else {
    // Ellipse A as the image of a circle: line1, line2 and A's side tangents bound the image of
    // its circumscribed square.
    const LineSegment& s0 = record.sideSegments[0];
    const LineSegment& s1 = record.sideSegments[1];
    const std::array<Point2d, 4> corners = {Point2d{s0.x1 - cx, s0.y1 - cy}, Point2d{s1.x1 - cx, s1.y1 - cy},
                                            Point2d{s0.x2 - cx, s0.y2 - cy}, Point2d{s1.x2 - cx, s1.y2 - cy}};
    double f = 0.0;
    RotationFromRectangle(corners, 1.0, side, record.vpH, record.vpV, cx, cy, record.R, f);
    record.f = static_cast<float>(f);
  }

  // Rectifying homography, scaled to keep the centres' midpoint and horizontal distance.
  CMtx33 K = Diagonal(record.f, record.f, 1.0);
  K(0, 2) = cx;
  K(1, 2) = cy;
  CMtx33 H = K * record.R * Inverse(K);
  const double h22 = H(2, 2);
  for (double& v : H.m) v /= h22;
  const auto map = [&H](const Ellipse& e) { return Dehomogenise(H * Homog(e.cx, e.cy)); };
  const Point2d pa = map(ea), pb = map(eb);
  const double s = (static_cast<double>(eb.cx) - ea.cx) / (pb.x - pa.x);
  CMtx33 S = Diagonal(s, s, 1.0);
  S(0, 2) = (static_cast<double>(ea.cx) + eb.cx) / 2.0 - s * (pa.x + pb.x) / 2.0;
  S(1, 2) = (static_cast<double>(ea.cy) + eb.cy) / 2.0 - s * (pa.y + pb.y) / 2.0;
  record.H = S * H;

  // Plausibility of the rotation, in degrees. The angles are read on the scene's horizontal and
  // vertical directions in camera coordinates, the first two rows of R, here as the columns of
  // R^T: hR and vR are the lean of the horizontal and of the vertical in the image, hY and vT
  // how far each turns out of the image plane. Read on R's columns (the camera axes in the
  // scene) instead, a level camera that is both turned and pitched shows a false roll.
  const CMtx33 R = Transpose(record.R);
  const double hR = std::atan2(std::fabs(R(1, 0)), std::fabs(R(0, 0))) * kDegrees;
  const double hY = std::atan2(std::fabs(R(2, 0)), std::hypot(R(1, 0), R(0, 0))) * kDegrees;
  const double vR = std::atan2(std::fabs(R(0, 1)), std::fabs(R(1, 1))) * kDegrees;
  const double vT = std::atan2(std::fabs(R(2, 1)), std::hypot(R(0, 1), R(1, 1))) * kDegrees;
  const double fMin = std::max(record.width, record.height) * 0.125;
  const bool plausible = hR <= params.centreLineAngleLimit && hY <= 80.0 && vR <= 20.0 && vT <= 45.0 &&
                         std::isfinite(record.f) && record.f >= fMin;
  if (!plausible) {
    record.sc = -1.0f;
    return;
  }
  if (diagnostic) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "(%d,%d): hR = %.2f, hY = %.2f, vR = %.2f, vT = %.2f, f = %.2f, as = %.2f, ar = %.2f, sc = %.2f\n", a,
                  b, hR, hY, vR, vT, static_cast<double>(record.f), static_cast<double>(record.as),
                  static_cast<double>(record.ar), static_cast<double>(record.sc));
    diagnostic(line);
  }
}

HRESULT DetectBitangents(std::vector<Bitangent>& bitangents, const std::vector<Ellipse>& ellipses,
                         const EllipseParams& params, const CameraBlock& camera, const float* modelSets,
                         int32_t modelMode, const BitangentDiagnostic& diagnostic) {
  bitangents.clear();
  if (ellipses.empty()) return E_INVALIDARG;
  const int32_t n = static_cast<int32_t>(ellipses.size());
  try {
    for (int32_t a = 0; a < n; ++a) {
      if (!(ellipses[static_cast<size_t>(a)].score > 0.0f)) continue;
      for (int32_t b = modelMode == kOneModelSet ? a + 1 : 0; b < n; ++b) {
        if (b == a || !(ellipses[static_cast<size_t>(b)].score > 0.0f)) continue;
        const Ellipse& ea = ellipses[static_cast<size_t>(a)];
        const Ellipse& eb = ellipses[static_cast<size_t>(b)];
        const PairRatioValue pr = PairRatio(ea, eb);
        float closeness = 1.0f - std::fabs(std::log(pr.ratio / params.BTD_ratio) / std::log(params.BTD_var));
        if (closeness < 0.0f) closeness = 0.0f;
        const float pairScore = (ea.score + eb.score) * closeness;
        if (!(pairScore > 0.0f) || !(pr.angle <= params.centreLineAngleLimit)) continue;
        const float* set = nullptr;
        if (modelSets != nullptr && modelMode == kOneModelSet) set = modelSets;
        if (modelSets != nullptr && modelMode == kTwoModelSets) set = a > b ? modelSets + 12 : modelSets;
        for (int side = 0; side < 2; ++side) {
          Bitangent record;
          record.sc = pairScore;
          record.ar = pr.ratio;
          EstimateBitangentCamera(record, ellipses, a, b, params, camera, side, set, diagnostic);
          if (record.sc > 0.0f) bitangents.push_back(record);
        }
      }
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  std::stable_sort(bitangents.begin(), bitangents.end(),
                   [](const Bitangent& x, const Bitangent& y) { return x.sc > y.sc; });
  return S_OK;
}

HRESULT DrawBitangentOverlay(CRGBByteImg& canvas, const Bitangent& bt, float scale) {
  const auto extended = [](double x1, double y1, double x2, double y2) {
    LineSegment s;
    const double dx = x2 - x1, dy = y2 - y1;
    s.x1 = x1 - 4.0 * dx, s.y1 = y1 - 4.0 * dy;
    s.x2 = x2 + 4.0 * dx, s.y2 = y2 + 4.0 * dy;
    return s;
  };
  std::vector<LineSegment> segments;
  try {
    segments = {extended(bt.line1.x1, bt.line1.y1, bt.line1.x2, bt.line1.y2),
                extended(bt.line2.x1, bt.line2.y1, bt.line2.x2, bt.line2.y2),
                extended(bt.line1.x1, bt.line1.y1, bt.line2.x1, bt.line2.y1),
                extended(bt.line1.x2, bt.line1.y2, bt.line2.x2, bt.line2.y2)};
    segments.insert(segments.end(), bt.sideSegments.begin(), bt.sideSegments.end());
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // The canvas is its own source, so the line overlay must not enlarge it again: the segments
  // are scaled here and drawn at magnification 1.
  for (LineSegment& s : segments) {
    s.x1 *= scale, s.y1 *= scale, s.x2 *= scale, s.y2 *= scale;
  }
  OverlayStyle style;
  style.pseudoColor = 0;
  style.magnification = 1.0f;
  style.invertBackground = 0;
  style.antiAlias = 0;
  return DrawLineOverlay(canvas, canvas, 1.0f, segments, style);
}

HRESULT DrawBitangentModel(CRGBByteImg& canvas, const CImg& source, float dim, const Bitangent& record,
                           const float* modelSets) {
  KX_RETURN_IF_FAILED(PrepareCanvas(canvas, source, dim, 1.0f, false));
  OverlayStyle style;
  style.pseudoColor = 0;
  style.antiAlias = 0;
  for (int set = 0; set < 2; ++set) {
    const float* X = modelSets + 12 * set;
    bool empty = true;
    for (int i = 0; i < 12; ++i) empty = empty && X[i] == 0.0f;
    if (empty) continue;
    Point2d p[4];
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      const Vec3 c = record.A * Vec3{X[3 * k], X[3 * k + 1], X[3 * k + 2]};
      const Vec3 cam{c[0] + record.t[0], c[1] + record.t[1], c[2] + record.t[2]};
      p[k] = {record.f * cam[0] / cam[2] + record.cx, record.f * cam[1] / cam[2] + record.cy};
      ok = ok && std::isfinite(p[k].x) && std::isfinite(p[k].y);
    }
    if (!ok) continue;
    // X0 -> T1, X1 -> T3, X2 -> T2, X3 -> T4.
    const Point2d &T1 = p[0], &T3 = p[1], &T2 = p[2], &T4 = p[3];
    std::vector<LineSegment> segments;
    try {
      segments = {Segment(T1, T2), Segment(T3, T4), set == 0 ? Segment(T2, T4) : Segment(T1, T3)};
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    KX_RETURN_IF_FAILED(DrawLineOverlay(canvas, canvas, 1.0f, segments, style));
  }
  return S_OK;
}

}  // namespace kx
