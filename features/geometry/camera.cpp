/*
 * Implements the three estimators declared in camera.h. RotationFromVanishingPoints turns two
 * vanishing points into viewing directions and snaps them to a rotation by SVD.
 * RotationFromRectangle solves an image-to-rectangle homography, reads the two axis steps at the
 * principal point, scales them into orthonormal rows and takes f from the horizontal vanishing
 * point. ModelBasedPose runs RotationFromRectangle on the tangent points with the model's aspect,
 * then builds the model rotation and least-squares translation.
 */
#include "features/geometry/camera.h"

#include <algorithm>
#include <cmath>

#include "numerics/decomp.h"
#include "numerics/matrix.h"

namespace kx {

namespace {

// Zero maps to +1, so a zero entry never zeroes a row of G or a z component.
double SignOrOne(double v) { return v < 0.0 ? -1.0 : 1.0; }

}  // namespace

CMtx33 RotationFromVanishingPoints(double f, double cx, double cy, const Vec3& vpH, const Vec3& vpV) {
  const auto direction = [&](const Vec3& v) {
    Vec3 d{v[0] - cx * v[2], v[1] - cy * v[2], f * v[2]};
    const double n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    for (double& e : d) e /= n;
    return d;
  };
  // det[d1 d2 d3] = |d1 x d2|^2 >= 0, so for non-parallel directions U V^T is a proper rotation,
  // not a reflection.
  const Vec3 d1 = direction(vpH), d2 = direction(vpV), d3 = Cross(d1, d2);
  CMtx33 m;
  for (int i = 0; i < 3; ++i) {
    m(i, 0) = d1[i];
    m(i, 1) = d2[i];
    m(i, 2) = d3[i];
  }
  CSvdDecomp svd;
  if (Failed(SvdDecompose(static_cast<CMtx<double>>(m), svd))) return CMtx33{};
  CMtx33 r;
  r = svd.U * Transpose(svd.V);
  return r;
}

void RotationFromRectangle(const std::array<Point2d, 4>& corners, double aspect, int side, const Vec3& vpH,
                           const Vec3& vpV, double cx, double cy, CMtx33& R, double& f) {
  // Image -> rectangle homography G, g8 = 1.
  const Point2d target[4] = {{-aspect, -1.0}, {aspect, -1.0}, {-aspect, 1.0}, {aspect, 1.0}};
  CMtx<double> a(8, 8);
  CVec<double> b(8);
  a.SetZero();
  for (int k = 0; k < 4; ++k) {
    const double x = corners[k].x, y = corners[k].y, u = target[k].x, v = target[k].y;
    double* ru = &a(2 * k, 0);
    // Two rows per corner from u (g6 x + g7 y + 1) = g0 x + g1 y + g2 and likewise for v, linear
    // in g0 ... g7 because g8 is fixed at 1.
    ru[0] = x, ru[1] = y, ru[2] = 1.0, ru[6] = -u * x, ru[7] = -u * y;
    double* rv = &a(2 * k + 1, 0);
    rv[3] = x, rv[4] = y, rv[5] = 1.0, rv[6] = -v * x, rv[7] = -v * y;
    b[2 * k] = u;
    b[2 * k + 1] = v;
  }
  const CVec<double> g = Inverse(a) * b;
  CMtx33 G;
  for (int i = 0; i < 8; ++i) G.m[i] = g[i];
  G.m[8] = 1.0;
  // Keep the rectangle's axes pointing the way of the image axes.
  const double s0 = SignOrOne(G(0, 0));
  const double s1 = SignOrOne(G(1, 1));
  for (int j = 0; j < 3; ++j) {
    G(0, j) *= s0;
    G(1, j) *= s1;
  }
  const CMtx33 N = Inverse(G);
  const Point2d c = Dehomogenise(G * Vec3{0.0, 0.0, 1.0});
  // Corners are relative to the principal point, so c is where the image origin lands and u, w are
  // the image steps themselves.
  const Point2d u = Dehomogenise(N * Vec3{c.x + 0.01, c.y, 1.0});
  const Point2d w = Dehomogenise(N * Vec3{c.x, c.y + 0.01, 1.0});

  const double p = u.x * u.x + u.y * u.y, q = w.x * w.x + w.y * w.y, r = u.x * w.x + u.y * w.y;
  // Smaller root of the quadratic; e.g. p = 4, q = 1, r = 0 gives lambda = (5 - 3) / 2 / 4 = 0.25,
  // sigma = 0.5, z1 = 0, |z2| = sqrt(0.75).
  const double lambda = ((p + q) - std::sqrt(4.0 * r * r + (p - q) * (p - q))) / 2.0 / (p * q - r * r);
  const double sigma = std::sqrt(std::max(lambda, 0.0));
  const Point2d u1{sigma * u.x, sigma * u.y}, w1{sigma * w.x, sigma * w.y};
  double z1 = std::sqrt(1.0 - std::min(sigma * sigma * p, 1.0)) * SignOrOne(vpH[2]);
  double z2 = std::sqrt(1.0 - std::min(sigma * sigma * q, 1.0)) * SignOrOne(vpV[2]);
  const double uw = u1.x * w1.x + u1.y * w1.y;
  // The rows' dot product is uw + z1 z2; when the opposite sign gives a smaller size, the z tied
  // to the vanishing point with the smaller |third component| is flipped.
  if (std::fabs(z2 * z1 + uw) > std::fabs(-z2 * z1 + uw)) {
    if (std::fabs(vpV[2]) > std::fabs(vpH[2])) {
      z1 = -z1;
    } else {
      z2 = -z2;
    }
  }
  if (side == 1) {
    z1 = -z1;
    z2 = -z2;
  }
  const Vec3 r1{u1.x, u1.y, z1}, r2{w1.x, w1.y, z2}, r3 = Cross(r1, r2);
  for (int j = 0; j < 3; ++j) {
    R(0, j) = r1[j];
    R(1, j) = r2[j];
    R(2, j) = r3[j];
  }
  if (vpH[2] != 0.0 && z1 != 0.0) {
    // From (X, Y, f W) parallel to r1: hypot(X, Y) / (f |W|) = hypot(r1.x, r1.y) / |z1|.
    f = std::fabs(std::hypot(vpH[0], vpH[1]) / std::hypot(u1.x, u1.y) * z1 / vpH[2]);
  } else {
    f = std::max(cx, cy) * 1000.0;
  }
}

ModelPose ModelBasedPose(const std::array<Point2d, 4>& T, const float* X, int side, const Vec3& vpH, const Vec3& vpV,
                         double cx, double cy) {
  ModelPose pose;
  // Points k = 0 ... 3 are X[3k], X[3k + 1], X[3k + 2].
  const auto x = [X](int k) { return X[3 * k]; };
  const auto y = [X](int k) { return X[3 * k + 1]; };
  const auto z = [X](int k) { return X[3 * k + 2]; };
  // Summed widths over summed heights; a model 2 wide and 1 high gives 4 / 2 = 2.
  pose.as = std::fabs((y(2) - y(0)) + (y(3) - y(1))) / std::fabs((z(1) - z(0)) + (z(3) - z(2)));

  std::array<Point2d, 4> corners;
  for (int k = 0; k < 4; ++k) corners[k] = {T[k].x - cx, T[k].y - cy};
  RotationFromRectangle(corners, pose.as, side, vpH, vpV, cx, cy, pose.R, pose.f);
  const double f = pose.f;
  pose.K(0, 0) = f, pose.K(0, 2) = cx;
  pose.K(1, 1) = f, pose.K(1, 2) = cy;
  pose.K(2, 2) = 1.0;

  const double s = SignOrOne(x(0));
  CMtx33 Z;
  Z(0, 1) = s;
  Z(1, 2) = -1.0;
  Z(2, 0) = -s;
  // For s = +1 or -1, det Z = s^2 = 1, so A is a rotation whenever R is.
  pose.A = Inverse(pose.R) * Z;

  // Image points of the model points: top row on even k, left ellipse for k < 2.
  const bool line1Upper = T[0].y <= T[2].y;
  const bool leftIsB = T[0].x > T[1].x;
  CMtx<double> a(8, 3);
  CVec<double> b(8);
  a.SetZero();
  for (int k = 0; k < 4; ++k) {
    const bool upper = k % 2 == 0, left = k < 2;
    const int row = upper == line1Upper ? 0 : 2;  // T1/T2 or T3/T4
    const int col = left == leftIsB ? 1 : 0;      // on B or on A
    const Point2d& pk = T[row + col];
    const double u = pk.x - cx, v = pk.y - cy;
    const Vec3 Xk{x(k), y(k), z(k)};
    const Vec3 aX = pose.A * Xk;
    // From u = f (aX0 + t0) / (aX2 + t2): f t0 - u t2 = u aX2 - f aX0, linear in t; likewise for
    // v.
    a(2 * k, 0) = f, a(2 * k, 2) = -u;
    b[2 * k] = u * aX[2] - f * aX[0];
    a(2 * k + 1, 1) = f, a(2 * k + 1, 2) = -v;
    b[2 * k + 1] = v * aX[2] - f * aX[1];
  }
  CQRDecomp qr;
  if (Succeeded(QRDecompose(a, qr))) {
    const CVec<double> t = Inverse(qr.R) * (Transpose(qr.Q) * b);
    // On failure t stays zero.
    if (!t.IsFailed() && t.Length() == 3) pose.t = {t[0], t[1], t[2]};
  }
  return pose;
}

}  // namespace kx
