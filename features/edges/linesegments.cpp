#include "features/edges/linesegments.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace kx {
namespace {

struct Range {
  size_t begin, end;  // [begin, end) within the piece
};

constexpr size_t kPrefetchAhead = 16;

HRESULT SplitInto(std::vector<LineSegment>& segments, std::span<const int32_t> piece, const std::vector<Edgel>& edgels,
                  const LinkingParams& params, std::vector<Range>& stack) {
  for (int32_t i : piece) KX_CHECK_ARG(i >= 0 && static_cast<size_t>(i) < edgels.size());
  if (piece.empty()) return S_OK;
  const float minLength = static_cast<float>(params.minLineSegmentLength);
  stack.clear();
  stack.push_back({0, piece.size()});
  while (!stack.empty()) {
    const Range r = stack.back();
    stack.pop_back();
    const size_t n = r.end - r.begin;
    const Edgel& first = edgels[piece[r.begin]];
    const Edgel& last = edgels[piece[r.end - 1]];
    const double x1 = first.x, y1 = first.y, x2 = last.x, y2 = last.y;
    const double dx = x2 - x1, dy = y2 - y1;
    const double chord = std::hypot(dx, dy);

    // Farthest edgel from the chord; the first of equals wins. A chord of length 0 has no
    // direction to measure against: the piece counts as straight.
    double farthest = 0.0;
    size_t split = 0;
    if (chord > 0.0) {
      for (size_t i = 1; i < n; ++i) {
        // A curve's edgels lie all over the table: the misses of the ones ahead are set going.
        if (i + kPrefetchAhead < n) __builtin_prefetch(&edgels[piece[r.begin + i + kPrefetchAhead]]);
        const Edgel& e = edgels[piece[r.begin + i]];
        const double dev = std::fabs((e.x - x1) * dy - (e.y - y1) * dx) / chord;
        if (dev > farthest) {
          farthest = dev;
          split = i;
        }
      }
    }

    // split == 0 only happens when nothing is off the chord; with a non-positive threshold
    // that would ask for an empty first part, so such a piece is straight too.
    if (farthest < params.lineSimplificationThreshold || static_cast<int64_t>(n) <= params.minEdgelCount ||
        split == 0) {
      const float length = std::hypot(first.x - last.x, first.y - last.y);
      if (!(length < minLength)) segments.push_back(LineSegment{x1, y1, x2, y2, length});
      continue;
    }
    // Second part pushed first so the first part is fitted (and its segments emitted) first.
    stack.push_back({r.begin + split, r.end});
    stack.push_back({r.begin, r.begin + split});
  }
  return S_OK;
}

}  // namespace

HRESULT SplitCurve(std::vector<LineSegment>& segments, std::span<const int32_t> piece, const std::vector<Edgel>& edgels,
                   const LinkingParams& params) {
  try {
    std::vector<Range> stack;
    return SplitInto(segments, piece, edgels, params, stack);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT FitLineSegments(std::vector<LineSegment>& segments, const std::vector<Edgel>& edgels,
                        const std::vector<Curve>& curves, const LinkingParams& params) {
  segments.clear();
  try {
    std::vector<Range> stack;
    for (size_t k = 0; k < curves.size(); ++k) {
      // Most curves are shorter than the look-ahead within one: the next curve's first edgels
      // are asked for while this one is split.
      if (k + 1 < curves.size()) {
        const Curve& next = curves[k + 1];
        for (size_t i = 0; i < std::min(next.size(), kPrefetchAhead); ++i) {
          if (next[i] >= 0 && static_cast<size_t>(next[i]) < edgels.size()) __builtin_prefetch(&edgels[next[i]]);
        }
      }
      KX_RETURN_IF_FAILED(SplitInto(segments, curves[k], edgels, params, stack));
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

}  // namespace kx
