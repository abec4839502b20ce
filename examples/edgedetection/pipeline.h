// ProcessImage: one loaded image through the per-image pipeline.
//
// Step 0, the region of interest: when the region file gave a region (right - left > 0) and
// ignoreROIorModel bit 0 is clear, everything outside it is painted black; the image keeps its
// size, so feature coordinates stay those of the file. The feature stages run after it, each
// timed with a StageTimer (stage_timer.h) and reported on a "[TIMING] " line.
// Result: 1 after a complete run, or the negative code of the stage that failed; the batch
// stops at a negative result.
#pragma once

#include <cstdint>

#include "core/image.h"
#include "examples/edgedetection/run_params.h"

namespace kx {

// Step 0. Blacks out everything outside rp.roi (clamped to the image); a region that does not
// overlap the image leaves nothing but black. No effect when the region is unset or ignored.
void ApplyRegionOfInterest(const RunParams& rp, CRGBByteImg& img);

// `imageNumber` is 1-based in the batch.
int32_t ProcessImage(RunParams& rp, CRGBByteImg& img, int32_t imageNumber);

}  // namespace kx
