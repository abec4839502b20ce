// Loads a photograph with kx's file layer, detects steerable edgels and prints their count.
// Exit status 0 when there is at least one edgel.
#include <cstdio>
#include <string>
#include <vector>

#include <kx/core/image.h>
#include <kx/features/edges/edgel.h>
#include <kx/features/edges/edgel_params.h>
#include <kx/features/edges/steerable.h>
#include <kx/fileio/imagefile.h>
#include <kx/version.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kx_consumer PHOTO\n");
    return 2;
  }
  const std::string path = argv[1];
  kx::CRGBByteImg image;
  kx::HRESULT hr = kx::LoadImage(std::wstring(path.begin(), path.end()), image);
  if (kx::Failed(hr)) {
    std::fprintf(stderr, "could not load %s: 0x%08X\n", path.c_str(), static_cast<unsigned>(hr));
    return 1;
  }
  std::vector<kx::Edgel> edgels;
  hr = kx::DetectEdgelsSteerable(edgels, image, kx::EdgelParams{});
  if (kx::Failed(hr)) {
    std::fprintf(stderr, "edgel detection failed: 0x%08X\n", static_cast<unsigned>(hr));
    return 1;
  }
  std::printf("kx %s: %d x %d, %zu edgels\n", KX_VERSION_STRING, image.Width(), image.Height(), edgels.size());
  return edgels.empty() ? 1 : 0;
}
