// Links kx::core alone: an image made and filled through the core library.
#include <cstdio>

#include <kx/core/image.h>
#include <kx/version.h>

int main() {
  kx::CLumaFloatImg image;
  if (kx::Failed(image.Create(4, 3))) return 1;
  for (int32_t y = 0; y < image.Height(); ++y) {
    for (int32_t x = 0; x < image.Width(); ++x) image.Pix(x, y)->y = static_cast<float>(x + y);
  }
  std::printf("kx %s core: %d x %d, last pixel %g\n", KX_VERSION_STRING, image.Width(), image.Height(),
              static_cast<double>(image.Pix(3, 2)->y));
  return image.Pix(3, 2)->y == 5.0f ? 0 : 1;
}
