// ProcessImage: one loaded image through the per-image pipeline.
//
// Step 0, the region of interest: when the region file gave a region (right - left > 0) and
// ignoreROIorModel bit 0 is clear, everything outside it is painted black; the image keeps its
// size, so feature coordinates stay those of the file. Then the stages run in order, each timed
// against one StageTimer per image and reported on a "[TIMING] " line, each writing its files
// (output_files.h) before the next starts:
//   edgels (always) -> curves (always) -> breaking (breakCurves) -> line segments (outFlags 4)
//   -> vanishing points (outFlags 32; fits the segments itself, silently, when there are none).
// The edgels come from the steerable filters, or from the Difference of Gaussians with useDoG.
// With `silhouette` set the outline of the object replaces the whole chain.
// The edgels stay in rp.edgels (their capacity is kept from image to image); curves and
// segments live for the call.
// Result: 1 after a complete run, or the negative code of the stage that failed; the batch
// stops at a negative result.
#pragma once

#include <cstdint>
#include <vector>

#include "core/image.h"
#include "features/edges/linesegments.h"
#include "examples/edgedetection/run_params.h"

namespace kx {

// Step 0. Blacks out everything outside rp.roi (clamped to the image); a region that does not
// overlap the image leaves nothing but black. No effect when the region is unset or ignored.
void ApplyRegionOfInterest(const RunParams& rp, CRGBByteImg& img);

// Before the vanishing-point search: a segment with a pure black pixel (0, 0, 0) within one pixel
// of either end point, (floor(x + dx + 0.5), floor(y + dy + 0.5)) for dx, dy in -1, 0, 1, is
// discarded (x1, y1, x2 = -1, length 0), so the border of a blacked-out region does not vote.
void DiscardSegmentsTouchingBlack(const CRGBByteImg& img, std::vector<LineSegment>& lines);

// `imageNumber` is 1-based in the batch.
int32_t ProcessImage(RunParams& rp, CRGBByteImg& img, int32_t imageNumber);

}  // namespace kx
