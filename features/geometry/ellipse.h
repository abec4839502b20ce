// Ellipses among the curves of an image.
//
// An ellipse is (cx, cy) + R(theta) (ax cos t, ay sin t): centre (cx, cy), semi-axis ax along
// the direction theta and ay along theta + 90 degrees (either may be the longer), t the
// parametric angle. In image coordinates (y down):
//   x = cx + ax cos t cos theta - ay sin t sin theta
//   y = cy + ax cos t sin theta + ay sin t cos theta
//
// DetectEllipses, for each curve (an ordered list of edgel indices):
//  1. FitConic: the direct ellipse-specific least-squares conic fit (Fitzgibbon, Pilu, Fisher)
//     in its stable block form (Halir, Flusser). The points are centred on their mean and
//     scaled by their bounding box's half-width hx and half-height hy; with the design rows
//     r = (x^2, xy, y^2, x, y, 1) the scatter S = sum r^T r splits into 3 x 3 blocks S1, S2, S3,
//     the linear part is eliminated, T = S3^-1 S2^T, and the quadratic part (A, B, C) is the
//     eigenvector of K^-1 (S1 - S2 T), K = [[0,0,-2],[0,1,0],[-2,0,0]], with the smallest
//     eigenvalue; (D, E, F) = -T (A, B, C). The conic is taken back to pixels and rotated by
//     theta = atan2(B, A - C) / 2 (A >= C, so theta lies in [-pi/4, pi/4]) to read off centre
//     and semi-axes. Sets with fewer than min_points points, or a half-width or half-height
//     below min_extent (or zero), are refused.
//  2. SelectEllipseInliers: an edgel supports the fit when its distance to the ellipse point of
//     the same parametric angle is at most max_dist and the sine of the angle between its
//     tangent and the ellipse's tangent there is at most max_angle. From the support, in order:
//       strength = sum_{k>=1} sqrt(strength_k) / n   (the first edgel adds nothing)
//       density  = sum_{k>=1} |p_k - p_{k-1}| / (n - 1), or that sum itself when n <= 2
//       score    = n / (density + 0.1)
//  3. Fit and selection alternate n_ellipse_iter times, each fit on the previous support, each
//     selection over the whole curve. SetEllipseArc orders the support so that t increases and
//     sets the arc [min_t, max_t] (span in (0, 2 pi]); the score is multiplied by the span.
// Then the list is sorted by score, best first; MergeEllipses joins ellipses whose supports end
// near each other when one refit explains enough of both; ApplyEllipsePolarity measures how
// consistently the support's tangents run along the arc (the tangent sense of an edgel encodes
// which side is brighter), optionally drops the wrong polarity and cuts the list at the first
// score <= 0.
//
// Results: S_OK, E_INVALIDARG for an edgel index outside the edgel vector, E_OUTOFMEMORY, or the
// code of EigenDecompose (E_NOT_CONVERGED, E_FAIL). Refused point sets, size-rejected fits and
// empty supports are no failures: the curve yields no ellipse. Ellipse sorts are stable, so equal
// scores keep their order.
#pragma once

#include <cstdint>
#include <vector>

#include "core/image.h"
#include "core/result.h"
#include "features/edges/curve.h"
#include "features/edges/edgel.h"
#include "features/edges/overlay.h"
#include "features/geometry/ellipse_params.h"

namespace kx {

struct Ellipse {
  int32_t n_points = 0;         // supporting edgels; 0 means there is no ellipse
  float cx = 0.0f;              // centre column
  float cy = 0.0f;              // centre row
  float ax = 0.0f;              // semi-axis along theta
  float ay = 0.0f;              // semi-axis along theta + 90 degrees
  float theta = 0.0f;           // radians, in [-pi/4, pi/4]
  float min_t = 0.0f;           // parametric angle where the supporting arc starts
  float max_t = 0.0f;           // ... and where it ends; max_t > min_t, span at most 2 pi
  float strength = 0.0f;        // mean square-root strength of the support
  float density = 0.0f;         // mean gap between consecutive supporting edgels, pixels
  float score = 0.0f;           // n_points / (density + 0.1) * (max_t - min_t); negative: wrong polarity
  float polarity = 0.0f;        // in [-1, 1]
  std::vector<int32_t> points;  // supporting edgels, in order of increasing t
};

// What EllipseResidual measures of an edgel against an ellipse (single precision).
struct EllipseResidualValue {
  float t = 0.0f;            // parametric angle of the edgel, atan2(v / ay, u / ax)
  float dist2 = 0.0f;        // squared distance to the ellipse point at t
  float tangentSine = 0.0f;  // |sin| of the angle between edgel and ellipse tangents
};

// 2 pi as a float, the wrap of parametric angles.
inline constexpr float kEllipseTwoPi = 6.2831855f;

// Fills the empty `ellipses` (else E_INVALIDARG) with the ellipses of `curves`, best score first.
HRESULT DetectEllipses(std::vector<Ellipse>& ellipses, const std::vector<Curve>& curves,
                       const std::vector<Edgel>& edgels, const EllipseParams& params);

// One curve to at most one ellipse; out.n_points = 0 when there is none.
HRESULT FitEllipseToCurve(const std::vector<int32_t>& points, Ellipse& out, const std::vector<Edgel>& edgels,
                          const EllipseParams& params);

// One algebraic fit: fills cx ... theta and n_points = points.size(), the rest 0; a refused set
// leaves a zeroed record (n_points = 0) and S_OK.
HRESULT FitConic(const std::vector<int32_t>& points, Ellipse& out, const std::vector<Edgel>& edgels,
                 const EllipseParams& params);

EllipseResidualValue EllipseResidual(const Ellipse& ellipse, const Edgel& edgel);

// Selects the supporting edgels among `candidates` (in their order) into `support` and sets the
// ellipse's n_points, strength, density and score; its geometry and points stay.
HRESULT SelectEllipseInliers(const std::vector<int32_t>& candidates, Ellipse& ellipse, std::vector<int32_t>& support,
                             const std::vector<Edgel>& edgels, const EllipseParams& params);

// Sets min_t and max_t from the ellipse's points and reverses them when t mostly decreases.
// Points must index `edgels`.
void SetEllipseArc(Ellipse& ellipse, const std::vector<Edgel>& edgels);

bool EllipseSizeRejected(const EllipseParams& params, const Ellipse& ellipse);

// Merges among the max_merge_candidates best (the list sorted best first) and keeps only those.
HRESULT MergeEllipses(std::vector<Ellipse>& ellipses, const std::vector<Edgel>& edgels, const EllipseParams& params);

// Sets polarity, applies the min_polarity filter, sorts and drops scores <= 0. Points must index
// `edgels`.
void ApplyEllipsePolarity(std::vector<Ellipse>& ellipses, const std::vector<Edgel>& edgels,
                          const EllipseParams& params);

// Samples the arc [min_t, max_t] of `ellipse` at n = ceil(span * 1.1 * max(ax, ay)) evenly
// spaced angles into zeroed edgels (only x and y set) and the indices 0 ... n - 1; n becomes
// the ellipse's n_points. A single sample lies at min_t; an empty arc gives none.
// E_INVALIDARG for non-finite geometry or an arc of more than kMaxEllipseArcSamples samples.
inline constexpr int32_t kMaxEllipseArcSamples = 1 << 20;
HRESULT SampleEllipseArc(Ellipse& ellipse, std::vector<Edgel>& samples, std::vector<int32_t>& indices);

// The ellipse overlay: the source dimmed by `dim` (PrepareCanvas); for every ellipse i with
// n_points > 0 its arc in IndexColour(i) x 0.7 and then its supporting edgels in IndexColour(i),
// painted as the edgel overlay does (pixels, or +-0.4 length lines when magnified). An arc that
// cannot be sampled is left out. style.pseudoColor is not used.
HRESULT DrawEllipseOverlay(CRGBByteImg& canvas, const CImg& source, float dim, const std::vector<Ellipse>& ellipses,
                           const std::vector<Edgel>& edgels, bool truncate, const OverlayStyle& style);

}  // namespace kx
