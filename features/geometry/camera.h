// Camera rotation and focal length from the image of two equal circles side by side (the
// bitangent stage, bitangent.h), in three estimators.
//
// Conventions. Image points are relative to the principal point (cx, cy). A vanishing point is
// a homogeneous 3-vector (X, Y, W); its viewing direction through a pinhole camera of focal
// length f is (X, Y, f W) up to scale. The scene frame has its x axis along the circles' centre
// line ("horizontal"), its y axis downwards in the circles' plane ("vertical") and z into the
// plane. The rotation R stored by the stage has as its ROWS the scene axes in camera
// coordinates, R = [x_s; y_s; z_s], so R maps a camera ray to scene coordinates and
// H = K R K^-1 rectifies the image of the plane.
//
// RotationFromVanishingPoints (f known): with d1, d2 the unit viewing directions of the
// horizontal and the vertical vanishing point and d3 = d1 x d2, the matrix M = [d1 d2 d3]
// (columns) is replaced by its nearest rotation U V^T (SVD M = U S V^T); R = 0 when the SVD
// fails. (X - cx W, Y - cy W, f W) is the direction used: pass cx = cy = 0 for points that are
// already relative to the principal point. The result has the directions as its columns; the
// bitangent stage stores its transpose.
//
// RotationFromRectangle (f unknown): the four image corners P0 ... P3 of a rectangle whose
// corners are (-a, -1), (a, -1), (-a, 1), (a, 1) in its own plane (a = half-width over
// half-height) give the plane-to-image homography G^-1 (G by an 8 x 8 linear solve). At the
// principal point the image steps u, w along the rectangle's two axes are proportional to the
// xy parts of the scene axes in camera coordinates; the common factor sigma that makes
// (sigma u, z1), (sigma w, z2) orthonormal solves
//   (p q - r^2) s^2 - (p + q) s + 1 = 0,  s = sigma^2,  p = u.u, q = w.w, r = u.w
// (the smaller root). The signs of z1, z2 follow the third components of the vanishing points,
// one is flipped when that keeps the rows closer to orthogonal, and side 1 flips both (the
// mirror solution). R = [r1; r2; r1 x r2] and
//   f = |hypot(vpH.x, vpH.y) / hypot(r1.x, r1.y) * z1 / vpH.z|
// or max(cx, cy) * 1000 when vpH.z or z1 is zero (a horizontal vanishing point at infinity
// carries no focal length).
//
// ModelBasedPose: RotationFromRectangle on the four tangent points with the aspect of a 3-D
// model of them, then the model's pose: A = R^-1 Z with Z turning model axes (x depth, y
// horizontal, z up) into scene axes, and t by linear least squares (QR) over the eight
// projection equations of the four model points, so that a model point X lies at camera
// coordinates A X + t.
//
// Degenerate corners (three on a line, parallel image steps) give non-finite values; callers
// test the rotation and focal length for finiteness.
#pragma once

#include <array>

#include "numerics/fixed_matrix.h"
#include "numerics/vec3.h"

namespace kx {

// R = U V^T of [d1 d2 d1 x d2]; the zero matrix when the SVD fails.
CMtx33 RotationFromVanishingPoints(double f, double cx, double cy, const Vec3& vpH, const Vec3& vpV);

// Corners relative to the principal point, in the order (-a, -1), (a, -1), (-a, 1), (a, 1).
void RotationFromRectangle(const std::array<Point2d, 4>& corners, double aspect, int side, const Vec3& vpH,
                           const Vec3& vpV, double cx, double cy, CMtx33& R, double& f);

struct ModelPose {
  float as = 0.0f;  // model aspect: horizontal (y) extent over vertical (z) extent
  CMtx33 R;
  double f = 0.0;
  CMtx33 K;  // [[f, 0, cx], [0, f, cy], [0, 0, 1]]
  CMtx33 A;  // model point X at camera coordinates A X + t
  Vec3 t{};
};

// T1, T2 on line1 (ellipses A, B), T3, T4 on line2, in pixels. `model` holds four points
// (x, y, z): top-left, bottom-left, top-right, bottom-right of the tangent-point rectangle.
ModelPose ModelBasedPose(const std::array<Point2d, 4>& T, const float* model, int side, const Vec3& vpH,
                         const Vec3& vpV, double cx, double cy);

}  // namespace kx
