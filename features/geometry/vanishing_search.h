// The RANSAC sample search of FindVanishingPoint: draws max(minRansacTries, candidates) pairs
// and returns the first pair whose consensus score is the largest (strictly above the score the
// record already holds).
//
// Both scorers give the same winner, the same score bit for bit and the same point:
//  - Exhaustive: each sample in turn is scored over every candidate. Kept as the reference.
//  - Batched (the default): rounds of samples are drawn first and scored together by the
//    kernels of vanishing_score.h, one sample per vector lane, the candidates taken in tiles
//    that stay in the cache while the whole round runs over them. Each lane sums its lengths
//    in candidate order, as the reference does, so the float scores are the reference's own;
//    the rounds are then offered in draw order, so the first sample reaching the best score
//    still wins. The cost stays samples x candidates, but a segment test costs a fraction of a
//    nanosecond instead of a few.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/random.h"
#include "core/result.h"
#include "features/edges/linesegments.h"
#include "features/geometry/vanishing.h"

namespace kx {

enum class VPScorer { Batched, Exhaustive };

// Process-wide choice of scorer, for tests and side-by-side timing; Batched by default. The
// batched scorer's kernels also follow kx::VectorKernelsEnabled().
void SetVPScorer(VPScorer scorer);
VPScorer GetVPScorer();

// The winning sample. `score` goes in as the score to beat (the record's own); when a sample
// beats it, `score` and `point` are the sample's and `sample` its 0-based draw number.
struct VPBestSample {
  float score = 0.0f;
  Homog3 point{};
  int64_t sample = -1;
};

// Draws the search's pairs from `random` (two values per pair, wasted pairs included) and finds
// the winner among them. `candidates` are valid indices into `segments` and `lineEqns` (the
// caller checks). E_OUTOFMEMORY.
HRESULT SearchBestSample(VPBestSample& best, const std::vector<int32_t>& candidates,
                         const std::vector<LineSegment>& segments, const std::vector<Homog3>& lineEqns,
                         std::span<const VanishingPoint> earlier, const VPParams& params, CRandom& random,
                         VPScorer scorer);

}  // namespace kx
