/*
 * Detects vanishing points from line segments in a sequence of searches. DetectVanishingPoints
 * marks the long segments available, precomputes their line equations and candidate list, and
 * calls FindVanishingPoint once per wanted point. Each search scores random pairs through
 * SearchBestSample, assigns the consistent segments, refines the point with RefineVanishingPoint
 * and checks its angle to earlier points with MinAngleToVPs. It then withdraws the point's
 * segments from `available` and `candidates`, so later searches see only what is left. A final
 * pass restores availability and reassigns segments to every surviving point, and
 * DrawVanishingPointOverlay renders the result.
 */
#include "features/geometry/vanishing.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "features/edges/overlay.h"
#include "features/geometry/vanishing_consistency.h"
#include "features/geometry/vanishing_search.h"
#include "numerics/decomp.h"
#include "numerics/matrix.h"

namespace kx {

namespace {

using vp_detail::Between;
using vp_detail::kDegrees;
using vp_detail::Sin2;
using vp_detail::WithinAngle;

// Returned when there is nothing to compare with. Asin of a value clamped to 1 gives at most 90
// degrees, so any real angle replaces it, and a first point is never dropped for closeness by a
// threshold below 100.
constexpr float kNoEarlierPoint = 100.0f;

// What the consistency test needs of a segment.
struct SegmentGeometry {
  double x1, y1, x2, y2;
  double mx, my;  // mid-point
  double sx, sy;  // direction, first end minus second
  double ss;      // |s|^2
};

// Computes the mid-point, the direction and its squared length once, so the angle test reads them
// as fields.
SegmentGeometry GeometryOf(const LineSegment& s) {
  SegmentGeometry g;
  g.x1 = s.x1;
  g.y1 = s.y1;
  g.x2 = s.x2;
  g.y2 = s.y2;
  g.mx = (s.x1 + s.x2) / 2.0;
  g.my = (s.y1 + s.y2) / 2.0;
  g.sx = s.x1 - s.x2;
  g.sy = s.y1 - s.y2;
  g.ss = g.sx * g.sx + g.sy * g.sy;
  return g;
}

// The angle test runs first. A point at infinity (W exactly 0) skips the between test, so the
// divisions by W never run on zero.
inline bool PointsAt(const Vec3& p, const SegmentGeometry& g, double sin2Threshold) {
  if (!WithinAngle(p[0], p[1], p[2], g.mx, g.my, g.sx, g.sy, g.ss, sin2Threshold)) return false;
  return p[2] == 0.0 || !Between(g.x1, g.y1, g.x2, g.y2, p[0] / p[2], p[1] / p[2]);
}

double Norm(const Vec3& p) { return std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]); }

// The unit viewing direction of a point; false for the zero vector.
bool ViewingDirection(const Vec3& p, const VPParams& params, Vec3& d) {
  d = {p[0] - static_cast<double>(params.cx) * p[2], p[1] - static_cast<double>(params.cy) * p[2],
       static_cast<double>(params.focalLength) * p[2]};
  const double n = Norm(d);
  // Written as !(n > 0) so a NaN norm is refused as well as a zero one.
  if (!(n > 0.0)) return false;
  for (double& x : d) x /= n;
  return true;
}

// Lists the available indices in increasing order, the order FindVanishingPoint expects of
// `candidates`. push_back may throw std::bad_alloc, which the callers catch.
HRESULT RebuildCandidates(std::vector<int32_t>& candidates, const std::vector<uint8_t>& available) {
  candidates.clear();
  for (size_t k = 0; k < available.size(); ++k) {
    if (available[k]) candidates.push_back(static_cast<int32_t>(k));
  }
  return S_OK;
}

}  // namespace

void InitCameraParams(VPParams& params, int32_t width, int32_t height) {
  params.imageWidth = width;
  params.imageHeight = height;
  // A focal length given alone must not pin the principal point to the image corner.
  if (params.cx == 0.0f && params.cy == 0.0f) {
    const bool noFocalLength = params.focalLength == 0.0f;
    params.cx = static_cast<float>(width) / 2.0f;
    params.cy = static_cast<float>(height) / 2.0f;
    if (noFocalLength) params.focalLength = std::max(params.cx, params.cy);
  }
}

bool SegmentPointsAt(const Vec3& p, const LineSegment& s, double sin2Threshold) {
  return PointsAt(p, GeometryOf(s), sin2Threshold);
}

float ConsensusScore(const Vec3& p, const std::vector<LineSegment>& segments, const std::vector<uint8_t>& available,
                     float thresholdDegrees) {
  const double sin2 = Sin2(thresholdDegrees);
  // Only the first min(segments, available) indices are examined, so a shorter flag vector leaves
  // the remaining segments out.
  const size_t n = std::min(segments.size(), available.size());
  float score = 0.0f;
  for (size_t k = 0; k < n; ++k) {
    if (available[k] && SegmentPointsAt(p, segments[k], sin2)) score += segments[k].length;
  }
  return score;
}

HRESULT AssignLinesToVP(VanishingPoint& vp, const std::vector<LineSegment>& segments,
                        const std::vector<uint8_t>& available, float thresholdDegrees) {
  // Cleared before the zero-point return, so a zero or NaN point leaves the record with no
  // segments.
  vp.lines.clear();
  Vec3 p = vp.Point();
  const double n = Norm(p);
  if (!(n > 0.0)) return S_OK;
  for (double& x : p) x /= n;
  const double sin2 = Sin2(thresholdDegrees);
  const size_t count = std::min(segments.size(), available.size());
  try {
    for (size_t k = 0; k < count; ++k) {
      if (available[k] && SegmentPointsAt(p, segments[k], sin2)) vp.lines.push_back(static_cast<int32_t>(k));
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT RefineVanishingPoint(Vec3& point, const std::vector<int32_t>& lines, const std::vector<LineSegment>& segments) {
  for (const int32_t k : lines) {
    // Every index is checked before anything else, so a bad index fails even when fewer than three
    // lines would keep the point.
    if (k < 0 || static_cast<size_t>(k) >= segments.size()) return E_INVALIDARG;
  }
  if (lines.empty()) return S_FALSE;
  // With fewer than three rows the thin decomposition's singular vectors all lie in the span of
  // the line vectors, so its smallest one is no point on the lines; the point the search found
  // (for two segments their meeting point) is already the least-squares answer.
  const auto keep = [&point]() {
    const double n = Norm(point);
    if (n > 0.0) {
      for (double& x : point) x /= n;
    }
    return S_FALSE;
  };
  if (lines.size() < 3) return keep();
  CMtx<double> a;
  KX_RETURN_IF_FAILED(a.Create(static_cast<int>(lines.size()), 3));
  for (size_t r = 0; r < lines.size(); ++r) {
    const LineSegment& s = segments[static_cast<size_t>(lines[r])];
    const Vec3 l = LineOf(s);
    // The first two components of LineOf have length `extent`, so w rescales each row's normal to
    // the segment's length field. Example: (0,0)-(3,4) gives l = (-4, 3, 0) and extent 5; with
    // length 5, w = 1.
    const double extent = std::hypot(s.x2 - s.x1, s.y2 - s.y1);
    // A zero-length segment has no line; its row stays zero and adds nothing.
    const double w = extent > 0.0 ? static_cast<double>(s.length) / extent : 0.0;
    for (int c = 0; c < 3; ++c) a(static_cast<int>(r), c) = w * l[static_cast<size_t>(c)];
  }
  CSvdDecomp svd;
  const HRESULT hr = SvdDecompose(a, svd);
  // Only running out of memory is passed up; any other decomposition failure falls back to the
  // unrefined point.
  if (hr == E_OUTOFMEMORY) return hr;
  if (Failed(hr) || Failed(svd.code)) return keep();
  const CVec<double> v = SmallestSingularVector(svd);
  if (v.IsFailed() || v.Length() != 3) return keep();
  // The smallest singular vector has unit length and an arbitrary sign. The consistency test and
  // the angle test both ignore the sign.
  point = {v[0], v[1], v[2]};
  return S_OK;
}

float MinAngleToVPs(const Vec3& p, std::span<const VanishingPoint> earlier, const VPParams& params) {
  float smallest = kNoEarlierPoint;
  Vec3 d;
  if (!ViewingDirection(p, params, d)) return smallest;
  for (const VanishingPoint& vp : earlier) {
    Vec3 e;
    // Earlier records whose point is zero have no direction and are skipped, not counted as 0
    // degrees.
    if (!ViewingDirection(vp.Point(), params, e)) continue;
    // |D x E| of two unit vectors can round a hair above 1.
    const double s = std::min(Norm(Cross(d, e)), 1.0);
    const float angle = static_cast<float>(std::asin(s) * kDegrees);
    smallest = std::min(smallest, angle);
  }
  return smallest;
}

HRESULT FindVanishingPoint(std::span<VanishingPoint> points, int32_t numFound, bool& found,
                           std::vector<int32_t>& candidates, std::vector<uint8_t>& available,
                           const std::vector<LineSegment>& segments, const std::vector<Vec3>& lineEqns,
                           const VPParams& params, CRandom& random) {
  found = false;
  // points[numFound] receives this search's result, so it must exist.
  if (numFound < 0 || static_cast<size_t>(numFound) >= points.size()) return E_INVALIDARG;
  if (candidates.empty()) return E_INVALIDARG;
  if (available.size() != segments.size() || lineEqns.size() != segments.size()) return E_INVALIDARG;
  for (const int32_t k : candidates) {
    if (k < 0 || static_cast<size_t>(k) >= segments.size()) return E_INVALIDARG;
  }
  VanishingPoint& vp = points[static_cast<size_t>(numFound)];
  const std::span<const VanishingPoint> earlier = points.first(static_cast<size_t>(numFound));
  VPBestSample best;
  best.score = vp.score;
  KX_RETURN_IF_FAILED(SearchBestSample(best, candidates, segments, lineEqns, earlier, params, random, GetVPScorer()));
  // When SearchBestSample reports a sample, its score and point replace the slot's; otherwise the
  // slot keeps what it held.
  if (best.sample >= 0) {
    vp.score = best.score;
    vp.SetPoint(best.point);
  }
  // With no positive score nothing is withdrawn and `found` stays false, which ends
  // DetectVanishingPoints' loop.
  if (!(vp.score > 0.0f)) return S_OK;

  // Refinement uses the segments consistent under the search threshold. The wider
  // fitLinesToVPAngleThreshold is applied only after refining, to choose what to withdraw.
  KX_RETURN_IF_FAILED(AssignLinesToVP(vp, segments, available, params.ransacAndLeastSqAngleThreshold));
  Vec3 p = vp.Point();
  KX_RETURN_IF_FAILED(RefineVanishingPoint(p, vp.lines, segments));
  vp.SetPoint(p);
  // A point too close to an earlier one is zeroed, but its segments are still assigned and
  // withdrawn below, so later searches run without them.
  if (MinAngleToVPs(p, earlier, params) < params.minAngleBetweenVPs) vp.score = 0.0f;
  KX_RETURN_IF_FAILED(AssignLinesToVP(vp, segments, available, params.fitLinesToVPAngleThreshold));
  // The indices come from AssignLinesToVP over at most segments.size() entries, and
  // available.size() equals segments.size() by the check above.
  for (const int32_t k : vp.lines) available[static_cast<size_t>(k)] = 0;
  try {
    RebuildCandidates(candidates, available);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  found = true;
  return S_OK;
}

HRESULT DetectVanishingPoints(std::vector<VanishingPoint>& points, const std::vector<LineSegment>& segments,
                              const VPParams& params, CRandom& random) {
  std::vector<uint8_t> available;
  std::vector<int32_t> candidates;
  std::vector<Vec3> lineEqns;
  try {
    // Every slot starts with score 0. A negative numVPoints gives no slots and no searches.
    points.assign(static_cast<size_t>(std::max(params.numVPoints, 0)), VanishingPoint{});
    available.resize(segments.size());
    lineEqns.resize(segments.size());
    for (size_t k = 0; k < segments.size(); ++k) {
      // Strictly longer than minLength; a segment of exactly that length is left out.
      available[k] = segments[k].length > params.minLength ? 1 : 0;
      lineEqns[k] = LineOf(segments[k]);
    }
    RebuildCandidates(candidates, available);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }

  int32_t found = 0;
  for (int32_t search = 0; search < params.numVPoints; ++search) {
    bool searched = false;
    const HRESULT hr =
        FindVanishingPoint(points, found, searched, candidates, available, segments, lineEqns, params, random);
    // An empty candidate list only ends the searching; running out of memory ends the stage.
    if (hr == E_OUTOFMEMORY) return hr;
    // found advances only for a positive score. A dropped point's slot is therefore searched again
    // while still using up one of the numVPoints tries. Since found never exceeds search,
    // points[found] is in range.
    if (points[static_cast<size_t>(found)].score > 0.0f) ++found;
    // searched is false both when no pair scored and when FindVanishingPoint refused its input.
    if (!searched) break;
  }

  // Withdrawals made during searching are undone here, so the final assignment tests every point
  // against the same full set.
  for (size_t k = 0; k < segments.size(); ++k) available[k] = segments[k].length > params.minLength ? 1 : 0;
  for (VanishingPoint& vp : points) {
    vp.lines.clear();
    if (vp.score > 0.0f) {
      KX_RETURN_IF_FAILED(AssignLinesToVP(vp, segments, available, params.fitLinesToVPAngleThreshold));
    }
  }
  for (VanishingPoint& vp : points) {
    // Example: with inlierThreshold 20, a point assigned 19 segments is zeroed but keeps its
    // coordinates and its list.
    if (static_cast<int64_t>(vp.lines.size()) < params.inlierThreshold) vp.score = 0.0f;
  }
  return S_OK;
}

HRESULT DrawVanishingPointOverlay(CRGBByteImg& canvas, const CImg& source, int32_t& drawn, float dim,
                                  const std::vector<VanishingPoint>& points, const std::vector<LineSegment>& segments,
                                  float magnification, bool invertBackground, bool antiAlias) {
  drawn = 0;
  KX_RETURN_IF_FAILED(PrepareCanvas(canvas, source, dim, magnification, invertBackground));
  const float m = magnification;
  // The lines in drawing order (the last point first), each with its point's colour.
  struct Mark {
    const LineSegment* s;
    Colour c;
  };
  std::vector<Mark> marks;
  try {
    // Counting down with i-- > 0 runs nothing for an empty list and reaches index 0 without
    // unsigned wrap.
    for (size_t i = points.size(); i-- > 0;) {
      const VanishingPoint& vp = points[i];
      if (!(vp.score > 0.0f)) continue;
      const Colour c = FeatureColour(IndexColour(static_cast<uint32_t>(i + 1)), invertBackground);
      for (const int32_t k : vp.lines) {
        // Out-of-range indices are skipped instead of failing. Marks point into `segments`, which
        // must stay unchanged until the drawing returns.
        if (k >= 0 && static_cast<size_t>(k) < segments.size()) marks.push_back({&segments[static_cast<size_t>(k)], c});
      }
      // Counts every positive-score point, even one with no drawable segment.
      ++drawn;
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // The first callback gives each mark's vertical reach from its scaled y end points. The second
  // draws the mark restricted to the row window it is handed.
  return DrawInRowWindows(
      canvas, marks.size(),
      [&](size_t i, float& first, float& last) {
        return LineReach(m * static_cast<float>(marks[i].s->y1), m * static_cast<float>(marks[i].s->y2), first, last);
      },
      [&](size_t i, RowWindow rows) {
        const LineSegment& s = *marks[i].s;
        DrawLine(canvas, m * static_cast<float>(s.x1), m * static_cast<float>(s.y1), m * static_cast<float>(s.x2),
                 m * static_cast<float>(s.y2), marks[i].c, antiAlias, rows);
      });
}

}  // namespace kx
