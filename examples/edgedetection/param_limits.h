// Limits on the numbers of the command line and parameter files that the stages cannot honour.
//
// Every value a stage can run with is accepted; refused are only those that would make the run
// crash, read outside an image or take hours: NaN for any float parameter (it compares false
// with everything and turns thresholds into "always" or "never" silently), infinities and huge
// values where a size, a kernel or a loop count is derived from them. Values a stage itself
// turns down (steerableFilterScale below 1, for instance) are left to it, so that they show as
// that stage's failure on the image. A negative margin is not refused: it means no margin.
// A "shard" that is not K/N with 0 <= K < N (shard.h) is refused too.
#pragma once

#include <string>
#include <vector>

#include "examples/edgedetection/run_params.h"

namespace kx {

// The messages for every refused value, one a line ("Error: -name value refused: reason"),
// in registration order; empty when all values are usable.
std::vector<std::wstring> CheckParameterLimits(const RunParams& rp, const TestParams& tp);

}  // namespace kx
