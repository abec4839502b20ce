// The model file named by projPts (ReadModelFile), then the model sets chosen from it.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "examples/edgedetection/driver.h"
#include "examples/edgedetection/pipeline.h"
#include "examples/edgedetection/run_params.h"
#include "fileio/fileutil.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int KX_FUZZ_ENTRY(const uint8_t* data, size_t size) {
  kx::fuzz::WriteInput("cube-left.txt", data, size);
  kx::RunParams rp;
  rp.indir = kx::Utf8ToWide(kx::fuzz::Folder());
  rp.projPts = L"cube-left.txt";
  rp.modelSelector = size > 0 ? data[0] % 4 : 0;
  if (kx::ReadModelFile(rp, stdout) != 1) __builtin_trap();  // the file is there
  (void)kx::ChooseBitangentModel(rp);
  return 0;
}
