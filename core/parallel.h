// Splitting one piece of work (the rows of an image, the samples of a search) over the cores.
//
// The helper only decides where each range runs, never what it computes: the ranges handed to
// `fn` depend on `n` and `grain` alone, not on the thread count or on timing, and each range is
// processed exactly once. A stage whose ranges write disjoint outputs, or whose per-range results
// are combined in range order afterwards, therefore gives the same bytes on any number of cores.
//
// One process-wide set of workers serves every caller. A caller always works on its own ranges
// too, so several images of a batch splitting their rows at once share the workers instead of
// each starting its own, and a call made where no worker exists (a single core, the child of a
// fork) still finishes on the calling thread.
#pragma once

#include <cstdint>
#include <functional>

namespace kx {

// How many threads a split may use, the caller included; 0 means every core the process may
// run on, 1 runs everything on the calling thread. Process-wide; the default is 1.
void SetParallelThreads(int32_t threads);
int32_t ParallelThreads();

// Calls fn(begin, end) for consecutive ranges covering [0, n): every range `grain` long but
// the last. Returns when all ranges are done. `fn` must not throw.
void ParallelFor(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn);

}  // namespace kx
