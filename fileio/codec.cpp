/*
 * Provides the bounded scratch allocation used for codec row buffers and identifies a file's
 * container by matching its first bytes against known signatures.
 */
#include "fileio/codec.h"

#include <cstring>
#include <new>

#include "fileio/imagefile.h"

namespace kx {

// Overflow is checked at each multiplication. A buffer already large enough is kept, so Size()
// reports its capacity, which can exceed the request.
HRESULT ScratchBuffer::Allocate(uint64_t a, uint64_t b, uint64_t c) {
  uint64_t ab = 0, abc = 0;
  if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc) || abc > kMaxBytes) {
    return E_IMG_FILE_BAD_HEADER;
  }
  if (abc <= size_ && data_) return S_OK;
  // A zero-byte request still gets one byte, so Data() is non-null; reset frees the old buffer.
  data_.reset(new (std::nothrow) uint8_t[abc == 0 ? 1 : abc]);
  if (!data_) {
    size_ = 0;
    return E_OUTOFMEMORY;
  }
  size_ = abc;
  return S_OK;
}

// Each test first checks that n covers the bytes it reads, so a short prefix falls through to
// None.
Container SniffContainer(const uint8_t* h, size_t n) {
  static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (n >= 8 && memcmp(h, kPng, 8) == 0) return Container::Png;
  if (n >= 3 && h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF) return Container::Jpeg;
  if (n >= 4 && h[0] == 'I' && h[1] == 'I' && h[2] == 0xBC) return Container::JpegXr;
  if (n >= 4 && ((h[0] == 'I' && h[1] == 'I' && (h[2] == 42 || h[2] == 43) && h[3] == 0) ||
                 (h[0] == 'M' && h[1] == 'M' && h[2] == 0 && (h[3] == 42 || h[3] == 43)))) {
    return Container::Tiff;
  }
  if (n >= 6 && memcmp(h, "GIF8", 4) == 0 && (h[4] == '7' || h[4] == '9') && h[5] == 'a') {
    return Container::Gif;
  }
  if (n >= 2 && h[0] == 'B' && h[1] == 'M') return Container::Bmp;
  return Container::None;
}

}  // namespace kx
