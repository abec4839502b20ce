/*
 * Turns ordered edgel-index curves into ellipse records and draws them. DetectEllipses runs
 * FitEllipseToCurve for each curve on worker threads. That function alternates FitConic, an
 * algebraic fit in normalised coordinates, with SelectEllipseInliers, which scores edgels through
 * EllipseResidual, and finishes with SetEllipseArc. The sorted list then passes through
 * MergeEllipses, which refits pairs with that same per-curve routine, and ApplyEllipsePolarity,
 * which trims it. Every stage reads the one edgel vector; each public entry checks indices with
 * IndicesValid before At reads them unchecked.
 */
#include "features/geometry/ellipse.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <new>
#include <utility>

#include "core/parallel.h"
#include "numerics/complex.h"
#include "numerics/decomp.h"
#include "numerics/fixed_matrix.h"
#include "numerics/matrix.h"
#include "numerics/vec3.h"

namespace kx {

namespace {

// An empty index list passes; a negative or too large index fails, which the callers report
// through KX_CHECK_ARG.
bool IndicesValid(const std::vector<int32_t>& points, const std::vector<Edgel>& edgels) {
  for (int32_t i : points) {
    if (i < 0 || static_cast<size_t>(i) >= edgels.size()) return false;
  }
  return true;
}

// No bounds check here; callers must have passed the indices through IndicesValid first.
const Edgel& At(const std::vector<Edgel>& edgels, int32_t i) { return edgels[static_cast<size_t>(i)]; }

float Distance(const Edgel& a, const Edgel& b) { return std::hypot(b.x - a.x, b.y - a.y); }

// Best first; stable, so equal scores keep their order.
void SortByScore(std::vector<Ellipse>& ellipses) {
  std::stable_sort(ellipses.begin(), ellipses.end(),
                   [](const Ellipse& a, const Ellipse& b) { return a.score > b.score; });
}

// The edgel overlay's mark: its pixel, or a +-0.4 length line along the tangent when magnified.
void PaintEdgel(CRGBByteImg& canvas, const Edgel& e, float m, bool truncate, Colour colour, bool antiAlias) {
  // When magnified, a segment of 0.8 * length is centred on the edgel and scaled by m so it lands
  // on the enlarged canvas.
  if (m > 1.0f) {
    const float ax = 0.4f * e.length * e.n_x, ay = 0.4f * e.length * e.n_y;
    DrawLine(canvas, (e.x + ax) * m, (e.y + ay) * m, (e.x - ax) * m, (e.y - ay) * m, colour, antiAlias);
  } else {
    // Example: x = 3.6 lands on column 3 when truncating and on column 4 when rounding.
    const auto pixel = [truncate](float v) { return static_cast<int32_t>(truncate ? v : v + 0.5f); };
    SetPixel(canvas, pixel(e.x), pixel(e.y), colour);
  }
}

}  // namespace

HRESULT FitConic(const std::vector<int32_t>& points, Ellipse& out, const std::vector<Edgel>& edgels,
                 const EllipseParams& params) {
  // Zeroed first so every early return leaves n_points = 0, which callers read as no ellipse.
  out = Ellipse{};
  KX_CHECK_ARG(IndicesValid(points, edgels));
  const size_t n = points.size();
  // Compared in 64 bits, so a negative min_points accepts any non-empty set.
  if (n == 0 || static_cast<int64_t>(n) < static_cast<int64_t>(params.min_points)) return S_OK;

  // Bounding box and mean.
  float minX = At(edgels, points[0]).x, maxX = minX;
  float minY = At(edgels, points[0]).y, maxY = minY;
  double sumX = 0.0, sumY = 0.0;
  for (int32_t i : points) {
    const Edgel& e = At(edgels, i);
    minX = std::min(minX, e.x);
    maxX = std::max(maxX, e.x);
    minY = std::min(minY, e.y);
    maxY = std::max(maxY, e.y);
    sumX += e.x;
    sumY += e.y;
  }
  const float mx = static_cast<float>(sumX / static_cast<double>(n));
  const float my = static_cast<float>(sumY / static_cast<double>(n));
  // Half extents; example: x running from 10 to 13 gives hx = 1.5, refused when min_extent is 2.
  const float hx = (maxX - minX) * 0.5f, hy = (maxY - minY) * 0.5f;
  if (params.min_extent > hx || params.min_extent > hy) return S_OK;
  // A set without width or height (all points on one row or column) cannot be normalised;
  // min_extent <= 0 lets it get here.
  if (!(hx > 0.0f && hy > 0.0f)) return S_OK;

  // Scatter of the normalised design rows (x^2, xy, y^2, x, y, 1).
  double S[6][6] = {};
  for (int32_t i : points) {
    const Edgel& e = At(edgels, i);
    // Centring on the mean and dividing by the half extents puts both coordinates in a range of
    // width 2, keeping the scatter entries of similar magnitude.
    const double x = static_cast<double>(e.x - mx) / static_cast<double>(hx);
    const double y = static_cast<double>(e.y - my) / static_cast<double>(hy);
    const double r[6] = {x * x, x * y, y * y, x, y, 1.0};
    for (int a = 0; a < 6; ++a) {
      // Only the upper triangle is summed; the loop below mirrors it.
      for (int b = a; b < 6; ++b) S[a][b] += r[a] * r[b];
    }
  }
  for (int a = 0; a < 6; ++a) {
    for (int b = 0; b < a; ++b) S[a][b] = S[b][a];
  }
  CMtx33 S1, S2, S3;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      S1(r, c) = S[r][c];
      S2(r, c) = S[r][c + 3];
      S3(r, c) = S[r + 3][c + 3];
    }
  }

  // Eliminate the linear part: (D, E, F) = -T (A, B, C) with T = S3^-1 S2^T. A singular S3
  // inverts to zero and the fit goes on with the quadratic block alone.
  const CMtx33 T = Inverse(S3) * Transpose(S2);
  // P = S2 S3^-1 S2^T is symmetric in exact arithmetic; averaging it with its transpose keeps M0
  // symmetric despite rounding.
  const CMtx33 P = S2 * T;
  CMtx33 M0;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) M0(r, c) = S1(r, c) - 0.5 * (P(r, c) + P(c, r));
  }
  // K^-1 for K = [[0, 0, -2], [0, 1, 0], [-2, 0, 0]], the negated constraint 4AC - B^2.
  CMtx33 Kinv;
  Kinv(0, 2) = -0.5;
  Kinv(1, 1) = 1.0;
  Kinv(2, 0) = -0.5;
  // The matrix product carries its own failure state, which is returned as its code.
  const CMtx<double> M = Kinv * M0;
  if (M.IsFailed()) return M.Code();

  CEigenDecomp eig;
  KX_RETURN_IF_FAILED(EigenDecompose(M, eig));
  // Imaginary parts are dropped; each column of vectors is one candidate (A, B, C).
  const CMtx<double> vectors = RealPart(eig.X);
  const CMtx<double> values = RealPart(eig.D);
  if (vectors.IsFailed()) return vectors.Code();
  if (values.IsFailed()) return values.Code();
  const double e0 = values(0, 0), e1 = values(1, 1), e2 = values(2, 2);
  // Picks the index of the smallest eigenvalue, with ties going to the later index: values 3, 1, 2
  // give k = 1, and 1, 1, 2 also give k = 1.
  int k = 2;
  if (e1 > e0 && e2 > e0) {
    k = 0;
  } else if (e1 <= e0 && e2 > e1) {
    k = 1;
  }
  const double A = vectors(0, k), B = vectors(1, k), C = vectors(2, k);
  const double D = -(T(0, 0) * A + T(0, 1) * B + T(0, 2) * C);
  const double E = -(T(1, 0) * A + T(1, 1) * B + T(1, 2) * C);
  const double F = -(T(2, 0) * A + T(2, 1) * B + T(2, 2) * C);

  // Back to pixels: the conic a x^2 + b xy + c y^2 + d x + e y + f = 0.
  const double sx = hx, sy = hy, cxm = mx, cym = my;
  // With X = (x - mx) / sx and Y = (y - my) / sy, multiplying the normalised conic by sx^2 sy^2
  // and expanding gives these pixel coefficients; d, e and f collect the cross terms of the shift
  // by the mean.
  double a = A * sy * sy;
  double b = B * sx * sy;
  double c = C * sx * sx;
  double d = D * sx * sy * sy - 2.0 * a * cxm - b * cym;
  double e = E * sx * sx * sy - 2.0 * c * cym - b * cxm;
  double f = a * cxm * cxm + b * cxm * cym + c * cym * cym - cxm * D * sx * sy * sy - cym * E * sx * sx * sy +
             F * sx * sx * sy * sy;
  // Negating all six coefficients describes the same curve and makes a >= c.
  if (c > a) {
    a = -a;
    b = -b;
    c = -c;
    d = -d;
    e = -e;
    f = -f;
  }

  // Rotate onto the axes and complete the squares.
  const double theta = std::atan2(b, a - c) / 2.0;
  const double co = std::cos(theta), si = std::sin(theta);
  const double a2 = a * co * co + b * co * si + c * si * si;
  const double c2 = a * si * si - b * co * si + c * co * co;
  // Completing the squares in the rotated frame, whose linear coefficients are co d + si e and co
  // e - si d, gives the centre (u0, v0) and leaves a2 u^2 + c2 v^2 = -f2.
  const double u0 = -(si * e + co * d) / (2.0 * a2);
  const double v0 = -(co * e - si * d) / (2.0 * c2);
  const double f2 = f - a2 * u0 * u0 - c2 * v0 * v0;

  // Each semi-axis is the square root of -f2 over its coefficient, taken in magnitude; the centre
  // is then rotated back by theta into pixel coordinates.
  out.ax = static_cast<float>(std::sqrt(std::fabs(f2 / a2)));
  out.ay = static_cast<float>(std::sqrt(std::fabs(f2 / c2)));
  out.cx = static_cast<float>(u0 * co - v0 * si);
  out.cy = static_cast<float>(u0 * si + v0 * co);
  out.theta = static_cast<float>(theta);
  // Only geometry and n_points are set here; strength, density, score and points are filled later
  // by SelectEllipseInliers and FitEllipseToCurve.
  out.n_points = static_cast<int32_t>(n);
  return S_OK;
}

bool EllipseSizeRejected(const EllipseParams& params, const Ellipse& ellipse) {
  const float major = std::max(ellipse.ax, ellipse.ay);
  const float minor = std::min(ellipse.ax, ellipse.ay);
  // A limit of 0 or below is off. Example: ax 6 and ay 12 with max_aspect 1.5 is rejected, since
  // 12 > 1.5 * 6 = 9.
  return (params.min_major > 0.0f && params.min_major > major) ||
         (params.max_major > 0.0f && major > params.max_major) ||
         (params.min_minor > 0.0f && params.min_minor > minor) ||
         (params.max_minor > 0.0f && minor > params.max_minor) ||
         (params.max_aspect > 0.0f && major > params.max_aspect * minor);
}

EllipseResidualValue EllipseResidual(const Ellipse& el, const Edgel& edgel) {
  const float s = std::sin(el.theta), c = std::cos(el.theta);
  const float dx = edgel.x - el.cx, dy = edgel.y - el.cy;
  // (u, v) is the edgel relative to the centre, expressed in the ellipse's own axes (a rotation by
  // -theta).
  const float u = c * dx + s * dy;
  const float v = c * dy - s * dx;
  EllipseResidualValue r;
  // t is the angle of the point scaled onto the unit circle, so the compared ellipse point lies on
  // the same ray from the centre, which need not be the nearest ellipse point.
  r.t = std::atan2(v / el.ay, u / el.ax);
  const float ct = std::cos(r.t), st = std::sin(r.t);
  const float ex = u - el.ax * ct, ey = v - el.ay * st;
  r.dist2 = ex * ex + ey * ey;
  // (tx, ty) is the derivative of (ax cos t, ay sin t) with respect to t, normalised below.
  float tx = -el.ax * st, ty = el.ay * ct;
  const float len = std::hypot(tx, ty);
  if (len > 0.0f) {
    tx /= len;
    ty /= len;
    const float eu = c * edgel.n_x + s * edgel.n_y;
    const float ev = c * edgel.n_y - s * edgel.n_x;
    // Cross product of the edgel direction, rotated into the ellipse frame, with the unit tangent;
    // this is the sine of their angle when (n_x, n_y) has unit length, and fabs makes opposite
    // directions agree.
    r.tangentSine = std::fabs(eu * ty - ev * tx);
  } else {
    r.tangentSine = 1.0f;  // a collapsed ellipse has no tangent to agree with
  }
  return r;
}

HRESULT SelectEllipseInliers(const std::vector<int32_t>& candidates, Ellipse& ellipse, std::vector<int32_t>& support,
                             const std::vector<Edgel>& edgels, const EllipseParams& params) {
  support.clear();
  KX_CHECK_ARG(IndicesValid(candidates, edgels));
  const float maxDist2 = params.max_dist * params.max_dist;
  float gapSum = 0.0f, strengthSum = 0.0f;
  try {
    for (int32_t i : candidates) {
      const Edgel& e = At(edgels, i);
      const EllipseResidualValue r = EllipseResidual(ellipse, e);
      // Written as a negated acceptance, so a NaN residual fails both comparisons and is skipped.
      if (!(maxDist2 >= r.dist2 && params.max_angle >= r.tangentSine)) continue;
      support.push_back(i);
      // Gaps are measured between consecutive supporters in candidate order, so skipped edgels
      // widen a gap. Example: five supporters 1 pixel apart give gapSum 4, density 4 / 4 = 1 and
      // score 5 / 1.1, about 4.55.
      if (support.size() > 1) {
        gapSum += Distance(At(edgels, support[support.size() - 2]), e);
        strengthSum += std::sqrt(e.strength);
      }
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  const int32_t n = static_cast<int32_t>(support.size());
  ellipse.n_points = n;
  // Divisors are clamped to 1; an empty support gives n_points, strength, density and score all 0.
  ellipse.strength = strengthSum / static_cast<float>(n < 2 ? 1 : n);
  ellipse.density = gapSum / static_cast<float>(n - 1 < 2 ? 1 : n - 1);
  ellipse.score = static_cast<float>(n) / (ellipse.density + 0.1f);
  return S_OK;
}

void SetEllipseArc(Ellipse& ellipse, const std::vector<Edgel>& edgels) {
  std::vector<int32_t>& pts = ellipse.points;
  if (pts.empty()) {
    ellipse.min_t = ellipse.max_t = 0.0f;
    return;
  }
  // The t of each point comes from the same residual used for selection.
  float first = EllipseResidual(ellipse, At(edgels, pts.front())).t;
  float prev = first, last = first;
  int32_t increases = 0, decreases = 0;
  for (size_t k = 1; k < pts.size(); ++k) {
    last = EllipseResidual(ellipse, At(edgels, pts[k])).t;
    if (last > prev) ++increases;
    if (last < prev) ++decreases;
    prev = last;
  }
  // Ties reverse the points. Example: t values 2.8, 3.1, -3.1, -2.9 give two increases and one
  // decrease, so min_t is 2.8 and max_t is -2.9; the unwrap below moves max_t to about 3.38, a
  // span of about 0.58.
  if (increases > decreases) {
    ellipse.min_t = first;
    ellipse.max_t = last;
  } else {
    ellipse.min_t = last;
    ellipse.max_t = first;
    std::reverse(pts.begin(), pts.end());
  }
  // The arc crosses the cut at +-pi (or is a single angle): unwrap it by one turn.
  if (ellipse.min_t >= ellipse.max_t) {
    // A single point with t > 0 gets min_t = t - 2 pi, a full turn.
    if (ellipse.min_t + ellipse.max_t > 0.0f) {
      ellipse.min_t -= kEllipseTwoPi;
    } else {
      ellipse.max_t += kEllipseTwoPi;
    }
  }
}

HRESULT FitEllipseToCurve(const std::vector<int32_t>& points, Ellipse& out, const std::vector<Edgel>& edgels,
                          const EllipseParams& params) {
  out = Ellipse{};
  KX_CHECK_ARG(IndicesValid(points, edgels));
  // Zero iterations or an empty curve leave the zeroed record.
  if (params.n_ellipse_iter < 1 || points.empty()) return S_OK;
  try {
    std::vector<int32_t> working = points;
    std::vector<int32_t> support;
    Ellipse e;
    // Each fit uses the previous support, but selection always scans the whole original curve, so
    // edgels dropped in one round can return in the next; the swap reuses the old buffer as the
    // next support.
    for (int32_t iter = 0; iter < params.n_ellipse_iter && !working.empty(); ++iter) {
      KX_RETURN_IF_FAILED(FitConic(working, e, edgels, params));
      if (e.n_points == 0) return S_OK;
      if (EllipseSizeRejected(params, e)) return S_OK;
      KX_RETURN_IF_FAILED(SelectEllipseInliers(points, e, support, edgels, params));
      if (support.empty()) return S_OK;
      working.swap(support);
    }
    // The result keeps the last support and the score of its last selection, scaled by the arc
    // span so longer arcs rank higher.
    e.points = std::move(working);
    SetEllipseArc(e, edgels);
    e.score *= e.max_t - e.min_t;
    e.n_points = static_cast<int32_t>(e.points.size());
    out = std::move(e);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT MergeEllipses(std::vector<Ellipse>& ellipses, const std::vector<Edgel>& edgels, const EllipseParams& params) {
  // Ellipses beyond the first N are dropped, so the list must already be sorted best first.
  if (params.max_merge_candidates <= 0) return S_OK;
  const size_t N = std::min(static_cast<size_t>(params.max_merge_candidates), ellipses.size());
  for (size_t i = 0; i < N; ++i) KX_CHECK_ARG(IndicesValid(ellipses[i].points, edgels));
  try {
    std::vector<Ellipse> merged;
    std::vector<int32_t> joint, support;
    for (size_t i = 0; i < N; ++i) {
      // Ellipses absorbed earlier carry n_points 0 and empty points and are skipped here and in
      // the inner loop.
      if (ellipses[i].n_points == 0 || ellipses[i].points.empty()) continue;
      Ellipse current = ellipses[i];
      for (size_t j = i + 1; j < N; ++j) {
        Ellipse& other = ellipses[j];
        if (other.n_points <= 0 || other.points.empty()) continue;
        const float d1 = Distance(At(edgels, current.points.front()), At(edgels, other.points.back()));
        const float d2 = Distance(At(edgels, current.points.back()), At(edgels, other.points.front()));
        // d1 measures current's start against other's end, and d2 current's end against other's
        // start; the closer join decides which support goes first. Example: d1 = 3 and d2 = 20 put
        // other's points before current's.
        if (d1 > params.max_endpoint_dist && d2 > params.max_endpoint_dist) continue;
        const std::vector<int32_t>& head = d1 > d2 ? current.points : other.points;
        const std::vector<int32_t>& tail = d1 > d2 ? other.points : current.points;
        joint.assign(head.begin(), head.end());
        joint.insert(joint.end(), tail.begin(), tail.end());

        Ellipse candidates[3];
        // Three tries: a refit of the joined list, and refits of the joined edgels that each
        // ellipse alone supports; the one with most support wins, ties going to the earlier try.
        KX_RETURN_IF_FAILED(FitEllipseToCurve(joint, candidates[0], edgels, params));
        for (int c = 1; c <= 2; ++c) {
          Ellipse probe = c == 1 ? current : other;
          KX_RETURN_IF_FAILED(SelectEllipseInliers(joint, probe, support, edgels, params));
          KX_RETURN_IF_FAILED(FitEllipseToCurve(support, candidates[c], edgels, params));
        }
        int best = 0;
        for (int c = 1; c <= 2; ++c) {
          if (candidates[c].n_points > candidates[best].n_points) best = c;
        }
        // Example: supports of 40 and 30 with min_merge_frac 0.9 need at least 63 points, and the
        // result must also beat current's 40.
        const int32_t got = candidates[best].n_points;
        const float needed = static_cast<float>(current.n_points + other.n_points) * params.min_merge_frac;
        if (got > current.n_points && needed <= static_cast<float>(got)) {
          current = std::move(candidates[best]);
          // other is cleared in place so later outer iterations skip it, while current goes on
          // absorbing further neighbours with its merged points.
          other.n_points = 0;
          other.points.clear();
        }
      }
      merged.push_back(std::move(current));
    }
    // Merging changes scores, so the list is sorted again.
    SortByScore(merged);
    ellipses = std::move(merged);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void ApplyEllipsePolarity(std::vector<Ellipse>& ellipses, const std::vector<Edgel>& edgels,
                          const EllipseParams& params) {
  for (Ellipse& el : ellipses) {
    const size_t n = el.points.size();
    int32_t with = 0, against = 0;
    // Counts consecutive pairs whose step runs along (positive dot) or against the later edgel's
    // direction; zero dots count for neither.
    for (size_t k = 1; k < n; ++k) {
      const Edgel& p = At(edgels, el.points[k - 1]);
      const Edgel& q = At(edgels, el.points[k]);
      const float dot = (q.x - p.x) * q.n_x + (q.y - p.y) * q.n_y;
      if (dot > 0.0f) ++with;
      if (dot < 0.0f) ++against;
    }
    el.polarity = 0.0f;
    // The divisor is the point count, not the pair count. Example: 10 points whose 9 pairs all run
    // along give 0.9; with min_polarity -0.5 the ratio is -1.8, below 1, so the score turns
    // negative and the ellipse is cut below.
    if (with > against) el.polarity = static_cast<float>(with) / static_cast<float>(n);
    if (against > with) el.polarity = -static_cast<float>(against) / static_cast<float>(n);
    if (params.min_polarity != 0.0f && el.polarity / params.min_polarity < 1.0f) el.score = -std::fabs(el.score);
  }
  SortByScore(ellipses);
  // After the descending sort the non-positive scores sit at the end, so erasing from the first of
  // them removes them.
  const auto cut = std::find_if(ellipses.begin(), ellipses.end(), [](const Ellipse& e) { return !(e.score > 0.0f); });
  ellipses.erase(cut, ellipses.end());
}

HRESULT DetectEllipses(std::vector<Ellipse>& ellipses, const std::vector<Curve>& curves,
                       const std::vector<Edgel>& edgels, const EllipseParams& params) {
  KX_CHECK_ARG(ellipses.empty());
  for (const Curve& curve : curves) KX_CHECK_ARG(IndicesValid(curve, edgels));
  try {
    // Each curve's fit reads only its own points: the fits run on the workers, each into its own
    // place, and are taken in curve order, up to the first that failed, as one pass would.
    std::vector<Ellipse> fits(curves.size());
    std::vector<HRESULT> status(curves.size(), S_OK);
    constexpr int64_t kCurvesPerTask = 64;
    ParallelFor(static_cast<int64_t>(curves.size()), kCurvesPerTask, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) {
        const size_t k = static_cast<size_t>(i);
        status[k] = FitEllipseToCurve(curves[k], fits[k], edgels, params);
      }
    });
    // Every fit has run, but the first failure in curve order returns before later fits are looked
    // at.
    for (size_t k = 0; k < curves.size(); ++k) {
      KX_RETURN_IF_FAILED(status[k]);
      if (fits[k].n_points > 0) ellipses.push_back(std::move(fits[k]));
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // With no fits, merging and the polarity pass are skipped.
  if (ellipses.empty()) return S_OK;
  SortByScore(ellipses);
  if (params.max_merge_candidates > 0) KX_RETURN_IF_FAILED(MergeEllipses(ellipses, edgels, params));
  ApplyEllipsePolarity(ellipses, edgels, params);
  return S_OK;
}

HRESULT SampleEllipseArc(Ellipse& ellipse, std::vector<Edgel>& samples, std::vector<int32_t>& indices) {
  const float values[] = {ellipse.cx, ellipse.cy, ellipse.ax, ellipse.ay, ellipse.theta, ellipse.min_t, ellipse.max_t};
  for (float v : values) KX_CHECK_ARG(std::isfinite(v));
  const float span = ellipse.max_t - ellipse.min_t;
  // Example: span pi with ax 10 and ay 5 gives ceil(34.56) = 35 samples, step pi / 34. The limit
  // is checked on the float before the cast, so the integer conversion cannot overflow.
  const float count = std::ceil(span * 1.1f * std::max(ellipse.ax, ellipse.ay));
  KX_CHECK_ARG(count <= static_cast<float>(kMaxEllipseArcSamples));
  // A zero or negative span gives no samples.
  const int32_t n = count > 0.0f ? static_cast<int32_t>(count) : 0;
  try {
    samples.assign(static_cast<size_t>(n), Edgel{});
    indices.resize(static_cast<size_t>(n));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  ellipse.n_points = n;
  const float step = n > 1 ? span / static_cast<float>(n - 1) : 0.0f;
  const float s = std::sin(ellipse.theta), c = std::cos(ellipse.theta);
  for (int32_t k = 0; k < n; ++k) {
    const float t = ellipse.min_t + static_cast<float>(k) * step;
    const float u = ellipse.ax * std::cos(t), v = ellipse.ay * std::sin(t);
    Edgel& e = samples[static_cast<size_t>(k)];
    e.x = ellipse.cx + u * c - v * s;
    e.y = ellipse.cy + u * s + v * c;
    indices[static_cast<size_t>(k)] = k;
  }
  return S_OK;
}

HRESULT DrawEllipseOverlay(CRGBByteImg& canvas, const CImg& source, float dim, const std::vector<Ellipse>& ellipses,
                           const std::vector<Edgel>& edgels, bool truncate, const OverlayStyle& style) {
  for (const Ellipse& el : ellipses) {
    // Only ellipses that get drawn are checked, matching the n_points > 0 filter below.
    if (el.n_points > 0) KX_CHECK_ARG(IndicesValid(el.points, edgels));
  }
  const bool invert = style.invertBackground != 0;
  KX_RETURN_IF_FAILED(PrepareCanvas(canvas, source, dim, style.magnification, invert));
  const float m = style.magnification;
  const bool aa = style.antiAlias != 0;
  std::vector<Edgel> arc;
  std::vector<int32_t> arcIndices;
  for (size_t i = 0; i < ellipses.size(); ++i) {
    const Ellipse& el = ellipses[i];
    if (el.n_points <= 0) continue;
    const Colour full = IndexColour(static_cast<uint32_t>(i));
    const auto scale = [](uint8_t v) { return static_cast<uint8_t>(static_cast<double>(v) * 0.7); };
    const Colour dimmed{scale(full.b), scale(full.g), scale(full.r)};
    // Sampling overwrites n_points, so it works on a copy of the const record; the arc buffers are
    // reused from one ellipse to the next.
    Ellipse copy = el;
    const HRESULT hr = SampleEllipseArc(copy, arc, arcIndices);
    // Only running out of memory aborts; an arc refused as invalid is simply not drawn, while its
    // edgels still are.
    if (hr == E_OUTOFMEMORY) return hr;
    if (Succeeded(hr)) {
      for (const Edgel& e : arc) PaintEdgel(canvas, e, m, truncate, FeatureColour(dimmed, invert), aa);
    }
    // Supporting edgels are painted after the arc, so they sit on top of it.
    for (int32_t p : el.points) PaintEdgel(canvas, At(edgels, p), m, truncate, FeatureColour(full, invert), aa);
  }
  return S_OK;
}

}  // namespace kx
