// Bitangents: pairs of ellipses that can be the images of two equal circles standing side by
// side in one upright plane, their two outer common tangents, and the camera rotation (and focal
// length) those imply.
//
// Conics. For an ellipse with centre c, axes (ax, ay) and angle theta,
//   Mp = diag(1/ax, 1/ay, 1) Rot(-theta) Tr(-c),  C  = Mp^T diag(1, 1, -1) Mp   (p^T C p = 0)
//   Ml = Tr(c) Rot(theta) diag(ax, ay, 1),        C* = Ml diag(1, 1, -1) Ml^T  (l^T C* l = 0)
// C* = C^-1 is the dual conic: its zero set is the ellipse's tangent lines, and C* l is the
// tangent point (pole) of a tangent line l.
//
// Common tangents (CommonTangents). The members C*_a + lambda C*_b of the dual pencil that are
// degenerate, det = 0 (a cubic in lambda, found from four samples and solved by the
// trigonometric method), are point pairs P Q^T + Q P^T; every common tangent passes through one
// point of each pair. Splitting the first two such members (a pivoted symmetric factorisation
// M^T diag(+1, -1, 0) M, P, Q = m1 +- m2) gives the four tangents P0 x P1, P0 x Q1, Q0 x P1,
// Q0 x Q1. Those with both centres strictly on one side are outer tangents.
//
// Geometry of a pair (ComputeBitangentGeometry): line1, line2 are the first two outer tangents,
// T1, T2 the tangent points of line1 on ellipses A and B, T3, T4 those of line2. The horizontal
// vanishing point vpH = (T1 x T2) x (T3 x T4) (x >= 0), the vertical one
// vpV = (T1 x T3) x (T2 x T4) (y >= 0). Each ellipse's two tangents from vpV are the members
// l = L_p + mu L_q (L_p = T1 x T3, L_q = T2 x T4) with l^T C* l = 0; each is cut by line1 and
// line2 into a side segment and touches its ellipse at a side point.
//
// Scoring (DetectBitangents). For ellipses a != b with positive scores:
//   ratio = |c_a - c_b| / sqrt(min(ax_a, ay_a) min(ax_b, ay_b)),
//   angle = atan2(|dy|, |dx|) of the centre line, in degrees,
//   closeness = max(0, 1 - |ln(ratio / BTD_ratio) / ln(BTD_var)|),
//   pair score = (score_a + score_b) closeness.
// A pair with a positive pair score and angle <= centreLineAngleLimit is tried for side 0 and 1
// (the mirror solutions of the camera estimate). Each try is a record whose camera comes from
// camera.h: the rotation from the vanishing points when the focal length is known; otherwise
// the pose of the model when there is one; otherwise the rotation and focal length of ellipse
// A's circumscribed square (the quadrilateral bounded by line1, line2 and A's two side
// tangents). H = K R K^-1 / H(2, 2), rescaled so that it keeps the two centres' midpoint and
// horizontal distance, rectifies the plane. A try is kept when the scene's horizontal direction
// (row 0 of R, in camera coordinates) leans at most centreLineAngleLimit in the image (hR) and
// 80 degrees in depth (hY), its vertical direction (row 1) 20 degrees in the image (vR) and 45
// in depth (vT), and
// f >= max(width, height) / 8; anything not finite rejects it. The list ends sorted by score,
// best first.
//
// The rotation R has the scene axes (horizontal, vertical, normal) in camera coordinates as its
// rows, for every estimator (camera.h).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/image.h"
#include "core/result.h"
#include "features/edges/linesegments.h"
#include "features/geometry/camera.h"
#include "features/geometry/ellipse.h"
#include "features/geometry/ellipse_params.h"
#include "numerics/fixed_matrix.h"

namespace kx {

struct BitangentLine {
  double x1 = 0.0, y1 = 0.0;  // first point (on ellipse A for line1, line2)
  double x2 = 0.0, y2 = 0.0;  // second point (on ellipse B)
  float distance = 0.0f;      // |second - first|; 0 for side points
};

// One candidate. Every field a step does not set is zero.
struct Bitangent {
  int32_t ellipseA = 0;  // indices into the ellipse list
  int32_t ellipseB = 0;
  BitangentLine line1;  // T1 (on A), T2 (on B)
  BitangentLine line2;  // T3 (on A), T4 (on B)
  // Vanishing points relative to the principal point, unit length: (X - cx W, Y - cy W, W) / norm.
  Vec3 vpH{};
  Vec3 vpV{};
  BitangentLine sidePointsA;  // where A's two tangents from vpV touch it
  BitangentLine sidePointsB;
  // The tangents from vpV (A's two, then B's), each from line1 (x1, y1) to line2 (x2, y2).
  std::array<LineSegment, 4> sideSegments{};
  int32_t width = 0;
  int32_t height = 0;
  float f = 0.0f;  // focal length, pixels (given or estimated)
  float cx = 0.0f;
  float cy = 0.0f;
  CMtx33 R;  // rows: scene axes in camera coordinates
  CMtx33 H;  // rectifying homography, H(2, 2) = 1
  CMtx33 K;  // intrinsics of a model-based estimate, else zero
  CMtx33 A;  // model pose: model point X at camera coordinates A X + t
  Vec3 t{};
  float as = 0.0f;  // model aspect of a model-based estimate
  float sc = 0.0f;  // score; -1 rejected
  float ar = 0.0f;  // distance ratio of the pair
};

// Image size, focal length (0: unknown) and principal point of the bitangent stage.
struct CameraBlock {
  int32_t imageWidth = 0;
  int32_t imageHeight = 0;
  float focalLength = 0.0f;
  float cx = 0.0f;
  float cy = 0.0f;
};

// Receives one diagnostic line (with its line feed) per accepted candidate:
// "(a,b): hR = ..., hY = ..., vR = ..., vT = ..., f = ..., as = ..., ar = ..., sc = ...".
using BitangentDiagnostic = std::function<void(const std::string& line)>;

// Model modes: 0 none; 1 one set of twelve floats (four points x, y, z) used for every pair;
// 2 two sets (24 floats), the second used for pairs with a > b.
enum BitangentModelMode : int32_t { kNoModel = 0, kOneModelSet = 1, kTwoModelSets = 2 };

CMtx33 EllipseConic(const Ellipse& e);
CMtx33 EllipseDualConic(const Ellipse& e);

struct PairRatioValue {
  float ratio = 0.0f;
  double angle = 0.0;  // degrees, 0 ... 90
};
PairRatioValue PairRatio(const Ellipse& a, const Ellipse& b);

// The four common tangents, each scaled to a third component of 1 (when it has one).
// E_INVALIDARG when the determinant cubic is not cubic or has a single real root; E_FAIL when
// a degenerate member is not a real point pair.
HRESULT CommonTangents(const CMtx33& dualA, const CMtx33& dualB, std::array<Vec3, 4>& lines);

// Fills the record's geometry: line1, line2, vpH, vpV (raw: neither relative to the principal
// point nor unit), side segments and side points. E_FAIL without two outer tangents or
// without real tangents from vpV; the code of CommonTangents.
HRESULT ComputeBitangentGeometry(Bitangent& record, const Ellipse& a, const Ellipse& b);

// One candidate: record.sc and record.ar preset by the caller; sc becomes -1 when rejected.
// `modelSet` (twelve floats) or nullptr.
void EstimateBitangentCamera(Bitangent& record, const std::vector<Ellipse>& ellipses, int32_t a, int32_t b,
                             const EllipseParams& params, const CameraBlock& camera, int side, const float* modelSet,
                             const BitangentDiagnostic& diagnostic = {});

// `bitangents` is replaced by the accepted candidates, best score first. E_INVALIDARG for an
// empty ellipse list; E_OUTOFMEMORY.
HRESULT DetectBitangents(std::vector<Bitangent>& bitangents, const std::vector<Ellipse>& ellipses,
                         const EllipseParams& params, const CameraBlock& camera, const float* modelSets,
                         int32_t modelMode, const BitangentDiagnostic& diagnostic = {});

// On the existing canvas: line1, line2 and the lines T1-T3, T2-T4, each extended by four times
// its length on both sides, and the four side segments, in white, without anti-aliasing. Image
// coordinates are multiplied by `scale`, the factor the canvas was enlarged by.
HRESULT DrawBitangentOverlay(CRGBByteImg& canvas, const Bitangent& bitangent, float scale = 1.0f);

// The source dimmed by `dim`, and for each of the two model sets (24 floats) the model posed by
// the record's A, t, f, cx, cy: its top and bottom edges and one side (the right side for the
// first set, the left for the second), in white. A set that cannot be projected (the record has
// no model pose, the set is empty, or a point projects to no finite image point) is not drawn.
HRESULT DrawBitangentModel(CRGBByteImg& canvas, const CImg& source, float dim, const Bitangent& record,
                           const float* modelSets);

}  // namespace kx
