#include "examples/edgedetection/pipeline.h"

namespace kx {

void ApplyRegionOfInterest(const RunParams& rp, CRGBByteImg& img) {
  if (rp.roi.right - rp.roi.left <= 0 || (rp.ignoreROIorModel & 1) != 0) return;
  // Keep a copy of the region, paint the whole image black, put the region back. The copy
  // clamps the rectangle to the image; when nothing of it lies inside, the copy and the view
  // fail and the image stays black, which is what a region outside the image asks for.
  CRGBByteImg kept;
  const HRESULT copied = img.CopyTo(kept, &rp.roi);
  const RGBType<uint8_t> black{0, 0, 0};
  img.Fill(&black);
  if (Failed(copied)) return;
  CRGBByteImg view;
  if (Succeeded(img.Share(view, &rp.roi))) kept.CopyTo(view);
}

int32_t ProcessImage(RunParams& rp, CRGBByteImg& img, int32_t imageNumber) {
  (void)imageNumber;  // handed to the output steps of the feature stages
  ApplyRegionOfInterest(rp, img);
  return 1;
}

}  // namespace kx
