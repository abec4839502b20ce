// The per-image region file (ReadRegionFile), then the region applied to a small image the way
// the pipeline's first step applies it, and the model set it selects.
#include <cstddef>
#include <cstdint>

#include "core/image.h"
#include "examples/edgedetection/driver.h"
#include "examples/edgedetection/pipeline.h"
#include "examples/edgedetection/run_params.h"
#include "fileio/fileutil.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int KX_FUZZ_ENTRY(const uint8_t* data, size_t size) {
  kx::fuzz::WriteInput("image.txt", data, size);
  kx::RunParams rp;
  rp.indir = kx::Utf8ToWide(kx::fuzz::Folder());
  rp.currentFileName = L"image.png";
  rp.modelPoints[0] = 1.0f;
  if (kx::ReadRegionFile(rp) != 1) __builtin_trap();  // the file is there
  kx::CRGBByteImg img;
  if (kx::Failed(img.Create(13, 7))) return 0;
  for (int32_t y = 0; y < img.Height(); ++y) {
    for (int32_t x = 0; x < img.Width() * 3; ++x) img.RowPtr(y)[x] = 200;
  }
  kx::ApplyRegionOfInterest(rp, img);
  (void)kx::ChooseBitangentModel(rp);
  return 0;
}
