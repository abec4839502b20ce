// Vanishing points: the image points where families of parallel scene lines meet, found among
// the line segments one after another.
//
// Points and lines are homogeneous 3-vectors of doubles in pixel coordinates; a point (X, Y, W)
// with W = 0 lies at infinity in direction (X, Y). Segment k = (x1, y1)-(x2, y2) has the line
//   l_k = (y1 - y2, x2 - x1, x1 y2 - y1 x2),
// and two lines meet in their cross product.
//
// Consistency of a segment with a point P = (X, Y, W): with the segment's mid-point m, the
// direction d = (X - W mx, Y - W my) from m towards P and the segment direction
// s = (x1 - x2, y1 - y2), the segment points at P when
//   sin^2 angle(d, s) = (dx sy - dy sx)^2 / (|d|^2 |s|^2) <= sin^2(threshold)
// and, for a finite P, P does not lie between the end points:
//   (x2 - u)(x1 - u) + (y2 - v)(y1 - v) >= 0 with (u, v) = (X / W, Y / W).
// A zero direction (P at the mid-point, a zero point, a zero-length segment) points nowhere.
//
// Angle between two points: through a pinhole camera with focal length f and principal point
// (cx, cy), a point's viewing direction is D = (X - cx W, Y - cy W, f W) / norm; two points are
// asin(|D1 x D2|) degrees apart (0 ... 90, the sign of a homogeneous vector does not matter).
//
// DetectVanishingPoints finds up to numVPoints points:
//  1. Segments longer than minLength are available; the others take no part.
//  2. Each search (FindVanishingPoint) is a RANSAC over pairs of available segments, drawn with
//     probability proportional to their length from a table where segment i occupies
//     (int)(length + 0.5) places; max(minRansacTries, available segments) pairs are drawn. A pair
//     meeting inside one of its two segments, or closer than minAngleBetweenVPs to a point found
//     before, is not used; the others score the total length of the available segments
//     consistent with their meeting point (ransacAndLeastSqAngleThreshold). The best pair's
//     point is refined by weighted least squares over its consistent segments (the smallest
//     singular vector of the stacked unit-normal line equations, each scaled by its segment's
//     length). A refined point within minAngleBetweenVPs of an earlier one is dropped (score 0)
//     but the search still counts. The segments consistent with the refined point under
//     fitLinesToVPAngleThreshold are withdrawn before the next search.
//  3. Finally every point collects all segments consistent with it under
//     fitLinesToVPAngleThreshold (a segment may serve several points); points with fewer than
//     inlierThreshold segments get score 0.
// The output always holds numVPoints records; those with score 0 are empty slots.
//
// Random numbers come from a CRandom, by default the process-wide one (core/random.h), which is
// never reseeded: the points found in one image depend on the draws made for earlier images.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/image.h"
#include "core/random.h"
#include "core/result.h"
#include "features/edges/linesegments.h"
#include "numerics/vec3.h"

namespace kx {

// Camera values and vanishing-point thresholds, fourteen 4-byte fields in this fixed order (the
// run configuration holds them as one block). Angles in degrees, lengths in pixels.
struct VPParams {
  int32_t imageWidth = 0;    // set per image by InitCameraParams
  int32_t imageHeight = 0;   // set per image by InitCameraParams
  float focalLength = 0.0f;  // pinhole focal length; 0 with cx = cy = 0 asks for defaults
  float cx = 0.0f;           // principal point
  float cy = 0.0f;
  int32_t numVPoints = 3;                        // number of points sought, the size of the output list
  float ransacAndLeastSqAngleThreshold = 2.0f;   // consistency while searching and refining
  float fitLinesToVPAngleThreshold = 4.0f;       // consistency of the segments finally assigned
  float fitLinesToPriorVPAngleThreshold = 2.0f;  // kept in the block; not read here
  float minLength = 5.0f;                        // segments not longer than this take no part
  int32_t minRansacTries = 3000;                 // minimum number of pairs drawn per search
  int32_t inlierThreshold = 20;                  // a point with fewer assigned segments is dropped
  // Read by the program's table writer only: nonzero lists each point's segments below the
  // points; 0 (the default) keeps the table to one line per point.
  int32_t dumpVPlines = 0;
  float minAngleBetweenVPs = 16.0f;  // minimum angle between two points' viewing directions
};

static_assert(sizeof(VPParams) == 14 * 4);
static_assert(offsetof(VPParams, focalLength) == 8 && offsetof(VPParams, numVPoints) == 20 &&
              offsetof(VPParams, dumpVPlines) == 48 && offsetof(VPParams, minAngleBetweenVPs) == 52);

struct VanishingPoint {
  float score = 0.0f;  // total length of the segments consistent at detection; 0: no point
  double vx = 0.0;     // homogeneous point; vz = 0 at infinity; unit length once refined
  double vy = 0.0;
  double vz = 0.0;
  std::vector<int32_t> lines;  // indices of the segments assigned to the point

  Vec3 Point() const { return {vx, vy, vz}; }
  void SetPoint(const Vec3& p) {
    vx = p[0];
    vy = p[1];
    vz = p[2];
  }
};

// The homogeneous line through a segment's end points.
inline Vec3 LineOf(const LineSegment& s) { return {s.y1 - s.y2, s.x2 - s.x1, s.x1 * s.y2 - s.y1 * s.x2}; }

// Stores the image size; when cx and cy are both exactly 0 (not given), sets the principal point
// to the image centre, and when focalLength is 0 as well, focalLength = max(cx, cy). The values
// it sets are no longer zero, so the first image's defaults stay for the rest of a run that
// keeps the block. A given focalLength or principal point is kept.
void InitCameraParams(VPParams& params, int32_t width, int32_t height);

// Whether segment `s` points at `p` under `sin2Threshold` = sin^2 of the threshold angle.
bool SegmentPointsAt(const Vec3& p, const LineSegment& s, double sin2Threshold);

// Sum of `length` over the available segments consistent with `p`.
float ConsensusScore(const Vec3& p, const std::vector<LineSegment>& segments, const std::vector<uint8_t>& available,
                     float thresholdDegrees);

// Replaces vp.lines by the available segments, in index order, consistent with the record's
// point scaled to unit length (nothing is consistent with a zero point). E_OUTOFMEMORY.
HRESULT AssignLinesToVP(VanishingPoint& vp, const std::vector<LineSegment>& segments,
                        const std::vector<uint8_t>& available, float thresholdDegrees);

// Least-squares point of the segments `lines`: the unit vector p minimising |A p|, row k of A
// being l_k scaled by length_k / |(x2 - x1, y2 - y1)|. Needs three segments for the minimiser to
// be a point at all; with one or two, or when the decomposition fails, the point is kept, scaled
// to unit length (S_FALSE). No segments: nothing changes (S_FALSE). E_INVALIDARG for an index
// outside `segments`, E_OUTOFMEMORY.
HRESULT RefineVanishingPoint(Vec3& point, const std::vector<int32_t>& lines, const std::vector<LineSegment>& segments);

// Smallest angle in degrees between `p`'s viewing direction and those of `earlier`, and 100 when
// there is none (or `p` is the zero vector, which has no direction).
float MinAngleToVPs(const Vec3& p, std::span<const VanishingPoint> earlier, const VPParams& params);

// One RANSAC search into points[numFound]; points[0 .. numFound) are the points found before.
// `candidates` lists the available segments in index order; `lineEqns` holds LineOf of every
// segment. `found` is set when a point was refined and its segments withdrawn (even when the
// point was then dropped for lying too close to an earlier one); it stays clear when no pair
// scored. E_INVALIDARG for an empty candidate list or numFound outside `points`; E_OUTOFMEMORY.
HRESULT FindVanishingPoint(std::span<VanishingPoint> points, int32_t numFound, bool& found,
                           std::vector<int32_t>& candidates, std::vector<uint8_t>& available,
                           const std::vector<LineSegment>& segments, const std::vector<Vec3>& lineEqns,
                           const VPParams& params, CRandom& random = ProcessRandom());

// The whole stage. `points` is resized to numVPoints records. Fails only with E_OUTOFMEMORY or
// with the code of the final assignment; a search that finds nothing just ends the searching.
HRESULT DetectVanishingPoints(std::vector<VanishingPoint>& points, const std::vector<LineSegment>& segments,
                              const VPParams& params, CRandom& random = ProcessRandom());

// The dimmed source (PrepareCanvas) with the segments of every point of positive score drawn
// in IndexColour(i + 1) for point i (complemented on an inverted background), end points scaled
// by `magnification`; points are drawn from the last to the first, so the first point's colour
// wins where segments are shared. `drawn` receives the number of points drawn.
HRESULT DrawVanishingPointOverlay(CRGBByteImg& canvas, const CImg& source, int32_t& drawn, float dim,
                                  const std::vector<VanishingPoint>& points, const std::vector<LineSegment>& segments,
                                  float magnification, bool invertBackground, bool antiAlias);

}  // namespace kx
