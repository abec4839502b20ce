// Vector twin of the PNG writer's Sub filter, compiled once per target and dispatched at run
// time: the samples of N pixels and of the N pixels one to their left are loaded apart by
// channel, subtracted lane by lane and stored again interleaved, red first. The first pixel and
// the tail take the scalar rule.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "fileio/png_filter_hwy.cc"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include "fileio/png_filter_rows.h"

HWY_BEFORE_NAMESPACE();
namespace kx {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void PngSubRow(const uint8_t* src, size_t width, size_t pixelBytes, uint8_t* out) {
  if (width == 0) return;
  const hn::ScalableTag<uint8_t> d;
  const size_t N = hn::Lanes(d);
  PngSubRowScalar(src, 1, pixelBytes, out);
  size_t x = 1;
  if (pixelBytes == 3) {
    for (; x + N <= width; x += N) {
      hn::Vec<decltype(d)> b, g, r, b0, g0, r0;
      hn::LoadInterleaved3(d, src + 3 * x, b, g, r);
      hn::LoadInterleaved3(d, src + 3 * (x - 1), b0, g0, r0);
      hn::StoreInterleaved3(hn::Sub(r, r0), hn::Sub(g, g0), hn::Sub(b, b0), d, out + 3 * x);
    }
  } else if (pixelBytes == 4) {
    for (; x + N <= width; x += N) {
      hn::Vec<decltype(d)> b, g, r, a, b0, g0, r0, a0;
      hn::LoadInterleaved4(d, src + 4 * x, b, g, r, a);
      hn::LoadInterleaved4(d, src + 4 * (x - 1), b0, g0, r0, a0);
      hn::StoreInterleaved4(hn::Sub(r, r0), hn::Sub(g, g0), hn::Sub(b, b0), hn::Sub(a, a0), d, out + 4 * x);
    }
  }
  // The rest, each pixel against the one to its left as the scalar rule has it.
  for (; x < width; ++x) {
    const uint8_t* p = src + x * pixelBytes;
    const uint8_t* q = p - pixelBytes;
    uint8_t* o = out + x * pixelBytes;
    o[0] = static_cast<uint8_t>(p[2] - q[2]);
    o[1] = static_cast<uint8_t>(p[1] - q[1]);
    o[2] = static_cast<uint8_t>(p[0] - q[0]);
    if (pixelBytes == 4) o[3] = static_cast<uint8_t>(p[3] - q[3]);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace kx
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace kx {

HWY_EXPORT(PngSubRow);

void PngSubRowVector(const uint8_t* src, size_t width, size_t pixelBytes, uint8_t* out) {
  HWY_DYNAMIC_DISPATCH(PngSubRow)(src, width, pixelBytes, out);
}

}  // namespace kx
#endif  // HWY_ONCE
