// ProcessImage: one loaded image through the per-image pipeline.
//
// Step 0, the region of interest: when the region file gave a region (right - left > 0) and
// ignoreROIorModel bit 0 is clear, everything outside it is painted black; the image keeps its
// size, so feature coordinates stay those of the file. Then the stages run in order, each timed
// against one StageTimer per image and reported on a "[TIMING] " line, each writing its files
// (output_files.h) before the next starts:
//   edgels (always) -> curves (always) -> breaking (breakCurves) -> line segments (outFlags 4)
//   -> ellipses (outFlags 8) -> bitangents (outFlags 16, two ellipses or more) -> model overlays
//   (a model and a bitangent of this or an earlier image) -> vanishing points (outFlags 32; fits
//   the segments itself, silently, when there are none).
// The edgels come from the steerable filters, or from the Difference of Gaussians with useDoG.
// With `silhouette` set the outline of the object replaces the whole chain.
// The edgels stay in rp.edgels (their capacity is kept from image to image); curves and
// segments live for the call.
// Result: 1 after a complete run, or the negative code of the stage that failed, whose name
// ("edgels", "curves", "curve breaking", "line segments", "ellipses", "bitangents", "vanishing
// points", "silhouette") is left in rp.failedStage for the batch's message.
#pragma once

#include <cstdint>
#include <vector>

#include "core/image.h"
#include "examples/edgedetection/run_params.h"
#include "features/edges/linesegments.h"
#include "features/geometry/bitangent.h"

namespace kx {

// Step 0. Blacks out everything outside rp.roi (clamped to the image); a region that does not
// overlap the image leaves nothing but black. No effect when the region is unset or ignored.
void ApplyRegionOfInterest(const RunParams& rp, CRGBByteImg& img);

// Before the vanishing-point search: a segment with a pure black pixel (0, 0, 0) within one pixel
// of either end point, (floor(x + dx + 0.5), floor(y + dy + 0.5)) for dx, dy in -1, 0, 1, is
// discarded (x1, y1, x2 = -1, length 0), so the border of a blacked-out region does not vote.
void DiscardSegmentsTouchingBlack(const CRGBByteImg& img, std::vector<LineSegment>& lines);

// The bitangent step's camera: image size and the run's focalLength, cx, cy. With cx and cy both
// 0 (not given) the principal point is the image centre, whether or not a focal length is given;
// a focal length of 0 stays unknown.
CameraBlock BitangentCamera(const RunParams& rp, int32_t width, int32_t height);

// The model sets handed to the bitangent stage: none without a model (modelPoints[0] == 0); the
// set named by modelSelector (1 or 2) unless ignoreROIorModel bit 3 ignores it; else both.
struct BitangentModel {
  int32_t mode = kNoModel;
  const float* sets = nullptr;
};
BitangentModel ChooseBitangentModel(const RunParams& rp);

// The outputs of the bitangent step on the ellipse canvas, best bitangent first. With a positive
// score: a copy of the canvas with the bitangent drawn, the tables and an angles row, saved as
// the ellipse overlay, and that copy rectified (warped by H^-1) saved under the prefix + "W".
// Then, for any score, the bitangent drawn on the canvas itself and the tables and an angles row
// again. With a model: the projection table of the best bitangents of equal score (their number
// in `ties`) and the best one kept as rp.priorBitangent. Fails only when the copy or the warp
// fails. `width` and `height` are the input's (for the angles row), which a magnified canvas
// exceeds: the bitangent is drawn enlarged like the canvas, and the rectifying warp covers the
// whole canvas with H conjugated by the enlargement.
HRESULT WriteBitangentOutputs(RunParams& rp, CRGBByteImg& canvas, int32_t width, int32_t height, int32_t imageNumber,
                              const std::vector<Bitangent>& bitangents, int32_t& ties);

// The model overlays: for i < max(ties, 1 when a prior bitangent exists with a model), the model
// posed by bitangent i (which becomes the prior one) or, past the list, by the prior one.
void DrawModelOverlays(RunParams& rp, const CImg& img, const std::vector<Bitangent>& bitangents, int32_t ties);

// `imageNumber` is 1-based in the batch.
int32_t ProcessImage(RunParams& rp, CRGBByteImg& img, int32_t imageNumber);

}  // namespace kx
