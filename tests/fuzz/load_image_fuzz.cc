// LoadImage on arbitrary bytes in a file named with KX_FUZZ_EXT (".png", ".kxi", ...). The name
// matters only to the native format, which is chosen by its extension; the others are chosen by
// content, and the extension picks the seed corpus. The image is loaded the way the orlix batch
// loads it: into 8-bit RGB, which converts from whatever layout the file stores.
#include <cstddef>
#include <cstdint>

#include "core/image.h"
#include "fileio/fileutil.h"
#include "fileio/imagefile.h"
#include "tests/fuzz/fuzz_input.h"

#ifndef KX_FUZZ_EXT
#error "KX_FUZZ_EXT names the input file's extension"
#endif

extern "C" int KX_FUZZ_ENTRY(const uint8_t* data, size_t size) {
  const std::string path = kx::fuzz::WriteInput("input" KX_FUZZ_EXT, data, size);
  kx::CRGBByteImg img;
  const kx::HRESULT hr = kx::LoadImage(kx::Utf8ToWide(path), img, kx::fuzz::kMaxPixels);
  // A load that reports success has filled the whole image.
  if (kx::Succeeded(hr) && (img.IsEmpty() || img.Width() <= 0 || img.Height() <= 0)) __builtin_trap();
  return 0;
}
