// The orlix parameter-file reader (CParamsIO::ReadParamFile) with every parameter of the program
// registered, then the checks that run after parsing.
#include <cstddef>
#include <cstdint>

#include "examples/edgedetection/params_io.h"
#include "examples/edgedetection/run_params.h"
#include "fileio/fileutil.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int KX_FUZZ_ENTRY(const uint8_t* data, size_t size) {
  const std::string path = kx::fuzz::WriteInput("params.txt", data, size);
  kx::RunParams rp;
  kx::TestParams tp;
  kx::RegisterParameters(rp, tp);
  rp.paramsIO.SetMessageSink([](const std::wstring&) {});
  try {
    rp.paramsIO.ReadParamFile(kx::Utf8ToWide(path));
    rp.paramsIO.Validate();
  } catch (const kx::CParamsIOException&) {
  }
  return 0;
}
