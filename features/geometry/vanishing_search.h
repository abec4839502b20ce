// The RANSAC sample search of FindVanishingPoint: draws max(minRansacTries, candidates) pairs
// and returns the first pair whose consensus score is the largest (strictly above the score the
// record already holds).
//
// Every scorer gives the same winner, the same score bit for bit and the same point:
//  - Exhaustive: each sample in turn is scored over every candidate. Kept as the reference.
//  - Batched: rounds of samples are drawn first and scored together by the kernels of
//    vanishing_score.h, one sample per vector lane, the candidates taken in tiles that stay in
//    the cache while a range of the round runs over them. Each lane sums its lengths in
//    candidate order, as the reference does, so the float scores are the reference's own; the
//    rounds are then offered in draw order, so the first sample reaching the best score still
//    wins. The cost stays samples x candidates, but a segment test costs a fraction of a
//    nanosecond instead of a few.
//  - Indexed: the same rounds, but each sample tests only the segments whose orientation and
//    mid-point allow them to point at it (a conservative prefilter: orientation bins, each
//    sorted by mid-point offset across the bin, of which one run per bin is tested). Where the
//    lengths allow exact double sums in any order (a photograph's segments do), it first sums each
//    sample's consistent lengths exactly, in whatever order, which bounds its float score to a
//    relative m 2^-24 (m the segments summed); only the samples whose bound reaches the
//    round's best are then summed as floats in candidate order (a dozen of 128,000 samples on
//    the 12 MP mosaic). Where the end points are floats (a photograph's are), a test in single
//    precision with the angle widened first bounds those exact sums from above at a third of
//    the cost a segment, and gives up nearly every sample before any exact sum. Otherwise every sample's consistent
//    segments are put back in candidate order and summed, eight samples side by side. It tests about an eighth of the
//    segments on the 12 MP mosaic, but each sample pays a fixed cost for its 64 bins (some 0.8 us on AVX2), so on small
//    sets Batched is faster: below some 1,200 segments where its vectors hold four points (AVX2: three searches over
//    661 segments took Indexed 7.6 ms against 4.2, over 1,257 7.1-7.9 against 8.0-8.9, over 3,611 on board.jpg 8.6
//    against 17.6). Where they hold eight (AVX-512) the batched kernels run about twice as fast; the crossover there
//    was three times the AVX2 one when both were last measured, and is taken so (3,600).
//  - Auto: Indexed from VPIndexedFrom() candidates on, Batched below. The default.
// The samples of a round are scored in ranges over kx::ParallelFor (SetParallelThreads); the
// ranges depend on the round's size alone and write their own samples' scores, and the draws
// and the choice of the winner stay on the calling thread, so the result does not depend on
// the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/random.h"
#include "core/result.h"
#include "features/edges/linesegments.h"
#include "features/geometry/vanishing.h"

namespace kx {

enum class VPScorer { Batched, Indexed, Exhaustive, Auto };
// The size from which Auto takes the index, for the kernels this processor runs.
size_t VPIndexedFrom();

// The size from which the index cuts each orientation bin in two along its direction (each half
// its own run, narrower for the half nearer the point); below it the second run a bin costs more
// than the segments it spares. Since the single-precision filter made a segment's test cheap, one
// run a bin is faster on the largest set measured (the 12 MP mosaic, 48,000 candidates: 385
// against 406 ms); the halves should pay again where runs grow far longer, taken to be from
// three times that size. Settable for tests.
constexpr size_t kVPSlabsFrom = 150000;
void SetVPSlabsFrom(size_t candidates);

// Process-wide choice of scorer, for tests and side-by-side timing; Auto by default. The
// kernels of both Batched and Indexed also follow kx::VectorKernelsEnabled().
void SetVPScorer(VPScorer scorer);
VPScorer GetVPScorer();
// The scorer a search over `candidates` segments runs: Auto resolved by size, others as given.
VPScorer ResolveVPScorer(VPScorer scorer, size_t candidates);

// The winning sample. `score` goes in as the score to beat (the record's own); when a sample
// beats it, `score` and `point` are the sample's and `sample` its 0-based draw number.
struct VPBestSample {
  float score = 0.0f;
  Vec3 point{};
  int64_t sample = -1;
};

// Draws the search's pairs from `random` (two values per pair, wasted pairs included) and finds
// the winner among them. `candidates` are valid indices into `segments` and `lineEqns` (the
// caller checks). E_OUTOFMEMORY.
HRESULT SearchBestSample(VPBestSample& best, const std::vector<int32_t>& candidates,
                         const std::vector<LineSegment>& segments, const std::vector<Vec3>& lineEqns,
                         std::span<const VanishingPoint> earlier, const VPParams& params, CRandom& random,
                         VPScorer scorer);

}  // namespace kx
