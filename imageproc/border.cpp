/*
 * Supplies the pixels neighbourhood operations read beyond a source's edges. FetchRegionExtended
 * maps each axis of the requested rectangle to source coordinates or to "fill" (BuildAxis), turns
 * each axis's rule into one fill pixel in the destination type (FillPixel, ExtremeElement,
 * PixelValue::ConvertTo), then writes each row from runs of source pixels, replicated edge pixels
 * and fill runs. A last pass clears the alpha of outside pixels for mode 3. PixelValue holds the
 * constant a rule may carry, inline when it fits in 8 bytes and on the heap otherwise.
 */
#include "imageproc/border.h"

#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/convert.h"

namespace kx {

// ---------------------------------------------------------------- PixelValue

PixelValue::PixelValue(const PixelValue& other) { *this = other; }

// Copying an unset value clears this one; the copy constructor runs this too, on a value that
// starts unset.
PixelValue& PixelValue::operator=(const PixelValue& other) {
  if (this != &other) {
    if (!other.IsSet()) {
      Clear();
    } else if (Failed(Set(other.type_, other.Bytes()))) {
      Clear();  // out of memory: no value rather than a torn one
    }
  }
  return *this;
}

// Values of up to 8 bytes are stored inline, larger ones in a malloc'ed block. If that allocation
// fails the call returns E_OUTOFMEMORY before anything is changed, so the old value stays.
HRESULT PixelValue::Set(ImgType type, const void* bytes) {
  if (bytes == nullptr) {
    Clear();
    return S_OK;
  }
  const uint32_t size = TypePixelSize(type);
  uint8_t* dst = inline_;
  if (size > sizeof(inline_)) {
    dst = static_cast<uint8_t*>(std::malloc(size));
    if (dst == nullptr) return E_OUTOFMEMORY;
  }
  std::memcpy(dst, bytes, size);
  Clear();
  if (size > sizeof(inline_)) heap_ = dst;
  size_ = size;
  type_ = type;
  return S_OK;
}

void PixelValue::Clear() {
  if (size_ > sizeof(inline_)) std::free(heap_);
  size_ = 0;
  type_ = kTypeUndefined;
}

// Two unset values compare equal: sizes are both 0, both types are kTypeUndefined, and zero bytes
// are compared.
bool operator==(const PixelValue& a, const PixelValue& b) {
  return a.size_ == b.size_ && SameType(a.type_, b.type_) && std::memcmp(a.Bytes(), b.Bytes(), a.size_) == 0;
}

HRESULT PixelValue::ConvertTo(ImgType type, PixelValue& out) const {
  if (!IsSet()) return E_INVALIDARG;
  const uint32_t dstBands = TypeBands(type);
  const uint32_t srcBands = TypeBands(type_);
  std::vector<uint8_t> bytes(TypePixelSize(type));
  // Only a one-band value going to a multi-band type is widened. For example, a one-band value
  // going to a 3-band type is first laid out as three copies of the same element, then converted
  // element by element.
  if (srcBands == 1 && dstBands > 1) {
    const ImgType repeated = MakeImgType(TypeElem(type_), dstBands);
    std::vector<uint8_t> rep(TypePixelSize(repeated));
    for (uint32_t b = 0; b < dstBands; ++b) std::memcpy(rep.data() + b * size_, Bytes(), size_);
    KX_RETURN_IF_FAILED(
        ConvertSpan(bytes.data(), MakeImgType(TypeElem(type), dstBands), rep.data(), repeated, dstBands, false));
  } else {
    // Otherwise srcBands elements are converted straight from the stored bytes into the target
    // type.
    KX_RETURN_IF_FAILED(ConvertSpan(bytes.data(), type, Bytes(), type_, srcBands, false));
  }
  return out.Set(type, bytes.data());
}

// ---------------------------------------------------------------- extremes

bool ExtremeElement(ElemType elem, bool max, uint8_t out[8]) {
  auto put = [out](auto v) {
    std::memcpy(out, &v, sizeof(v));
    return true;
  };
  // Only the element size is written into out. Element types missing from the switch return false,
  // which FillPixel reports as E_NOTIMPL.
  switch (elem) {
    case ElemU8:
      return put(static_cast<uint8_t>(max ? 255 : 0));
    case ElemS8:
      return put(static_cast<int8_t>(max ? 127 : -128));
    case ElemU16:
      return put(static_cast<uint16_t>(max ? 65535 : 0));
    case ElemS16:
      return put(static_cast<int16_t>(max ? 32767 : -32768));
    case ElemS32:
      return put(static_cast<int32_t>(max ? 0x7FFFFFFF : INT32_MIN));
    case ElemF32:
      return put(max ? FLT_MAX : -FLT_MAX);
    case ElemF64:
      return put(max ? DBL_MAX : -DBL_MAX);
    case ElemF16:
      return put(static_cast<uint16_t>(max ? 0x3FFF : 0xBFFF));
  }
  return false;
}

// ---------------------------------------------------------------- FetchRegionExtended

namespace {

// What one axis of the destination shows: a source coordinate, or the axis's fill value.
// Replicate rules resolve to the clamped source coordinate; wrap to the periodic one.
struct AxisMap {
  std::vector<int32_t> src;  // source coordinate, or -1 for "fill"
  bool anyOutside = false;   // some coordinate lies outside the source (needs mode 3's alpha)
};

// Unlike %, the result is never negative. For n = 3, a = -1 gives -1 % 3 = -1, then -1 + 3 = 2.
int32_t FloorMod(int64_t a, int32_t n) {
  const int64_t m = a % n;
  return static_cast<int32_t>(m < 0 ? m + n : m);
}

// With start -2, count 5 and size 3, the coordinates are -2..2. Wrap maps them to 1,2,0,1,2,
// replicate to 0,0,0,1,2, and any other rule to -1,-1,0,1,2. size must be positive when mode is
// wrap.
void BuildAxis(AxisMap& map, int32_t start, int32_t count, int32_t size, uint32_t mode) {
  map.src.resize(static_cast<size_t>(count));
  map.anyOutside = false;
  for (int32_t i = 0; i < count; ++i) {
    const int64_t c = static_cast<int64_t>(start) + i;
    const bool inside = c >= 0 && c < size;
    map.anyOutside |= !inside;
    if (inside) {
      map.src[i] = static_cast<int32_t>(c);
    } else if (mode == ExtendWrap) {
      map.src[i] = FloorMod(c, size);
    } else if (mode == ExtendReplicate || mode == ExtendReplicateTransparent) {
      map.src[i] = c < 0 ? 0 : size - 1;
    } else {
      map.src[i] = -1;
    }
  }
}

bool IsReplicate(uint32_t mode) { return mode == ExtendReplicate || mode == ExtendReplicateTransparent; }

// The pixel a constant-like mode writes, in the destination's type.
HRESULT FillPixel(uint32_t mode, const PixelValue& value, ImgType dstType, std::vector<uint8_t>& px) {
  // The pixel starts all zero, which is the result for mode 0 and for any mode not listed,
  // including wrap and replicate, whose pixels are never filled.
  const uint32_t size = TypePixelSize(dstType);
  px.assign(size, 0);
  switch (mode) {
    case ExtendConstant: {
      if (!value.IsSet()) return S_OK;  // a constant rule without a value fills zero
      if (value.Size() == size && SameType(value.Type(), dstType)) {
        std::memcpy(px.data(), value.Bytes(), size);
        return S_OK;
      }
      PixelValue converted;
      KX_RETURN_IF_FAILED(value.ConvertTo(dstType & kTypeMask, converted));
      std::memcpy(px.data(), converted.Bytes(), size);
      return S_OK;
    }
    // The extreme element is repeated once per band, so every band holds the same limit.
    case ExtendMax:
    case ExtendMin: {
      uint8_t e[8];
      const uint32_t es = ElemSize(TypeElem(dstType));
      if (!ExtremeElement(TypeElem(dstType), mode == ExtendMax, e)) return E_NOTIMPL;
      for (uint32_t b = 0; b < TypeBands(dstType); ++b) std::memcpy(px.data() + b * es, e, es);
      return S_OK;
    }
    default:
      return S_OK;  // zero
  }
}

// Each of the count pixels is a copy of px, written back to back.
void FillRun(uint8_t* dst, const std::vector<uint8_t>& px, int32_t count) {
  const size_t ps = px.size();
  for (int32_t i = 0; i < count; ++i) std::memcpy(dst + i * ps, px.data(), ps);
}

}  // namespace

HRESULT FetchRegionExtended(CImg& dst, const ImgRect& rect, const SourceLayout& layout, const CImg& src,
                            const BorderExtend& ext) {
  // An empty rectangle returns before PrepareOutput, so dst is left as it was.
  if (rect.IsEmpty()) return S_OK;
  const int32_t w = rect.Width(), h = rect.Height();
  uint32_t modeX = ext.modeX, modeY = ext.modeY;
  // An empty layout or an image without pixels means no source pixel can be read.
  const bool emptySource = layout.width < 1 || layout.height < 1 || !src.HasPixels();
  if (!emptySource && (layout.width > src.Width() || layout.height > src.Height())) {
    return E_INVALIDARG;  // the layout promises pixels the source does not have
  }
  // dst's type comes from the layout, not from src; source pixels are converted when the two
  // differ.
  KX_RETURN_IF_FAILED(PrepareOutput(dst, w, h, layout.type & kTypeMask));
  const ImgType dstType = dst.Type() & kTypeMask;
  const uint32_t ps = TypePixelSize(dstType);
  // With no source there is nothing to wrap or replicate, and FloorMod would divide by a size of
  // 0. These rules fall back to zero, but the transparency pass below still tests the modes as
  // given.
  if (emptySource) {
    if (modeX == ExtendWrap || IsReplicate(modeX)) modeX = ExtendZero;
    if (modeY == ExtendWrap || IsReplicate(modeY)) modeY = ExtendZero;
  }
  std::vector<uint8_t> fillX, fillY;
  KX_RETURN_IF_FAILED(FillPixel(modeX, ext.valueX, dstType, fillX));
  KX_RETURN_IF_FAILED(FillPixel(modeY, ext.valueY, dstType, fillY));

  // The source's pixel (0, 0) sits at the layout's origin in request coordinates.
  AxisMap mx, my;
  const int32_t sw = emptySource ? 0 : layout.width, sh = emptySource ? 0 : layout.height;
  BuildAxis(mx, rect.left - layout.originX, w, sw, modeX);
  BuildAxis(my, rect.top - layout.originY, h, sh, modeY);

  const ImgType srcType = src.Type() & kTypeMask;
  // srcPs stays 0 only when the source has no pixels. In that case every mx and my entry is -1, so
  // srow is never read.
  const uint32_t srcPs = src.HasPixels() ? src.PixelSize() : 0;
  const uint32_t srcBands = TypeBands(srcType);
  const bool sameType = SameType(srcType, dstType);

  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = dst.RowPtr(y);
    const int32_t sy = my.src[y];
    if (sy < 0) {
      // A row outside the source: modeY's value over the columns that come from the source or
      // replicate them, modeX's value over its own fill columns (the corners).
      for (int32_t x = 0; x < w; ++x) {
        const std::vector<uint8_t>& px = mx.src[x] < 0 ? fillX : fillY;
        std::memcpy(row + static_cast<size_t>(x) * ps, px.data(), ps);
      }
      continue;
    }
    const uint8_t* srow = src.RowPtr(sy);
    int32_t x = 0;
    // Each pass writes one run: fill columns, then a replicated column, then consecutive source
    // columns.
    while (x < w) {
      const int32_t sx = mx.src[x];
      if (sx < 0) {
        int32_t n = 1;
        while (x + n < w && mx.src[x + n] < 0) ++n;
        FillRun(row + static_cast<size_t>(x) * ps, fillX, n);
        x += n;
        continue;
      }
      // A run of consecutive source columns (a replicated edge repeats one column).
      int32_t n = 1;
      while (x + n < w && mx.src[x + n] == sx + n) ++n;
      // A lone column followed by the same coordinate is a replicated edge, so it is converted
      // once and copied. Replicating from left -2 gives 0,0,0,1,2: x = 0 writes column 0 three
      // times, then x = 3 copies columns 1 and 2 as one run.
      if (n == 1 && x + 1 < w && mx.src[x + 1] == sx) {
        int32_t reps = 1;
        while (x + reps < w && mx.src[x + reps] == sx) ++reps;
        uint8_t* d = row + static_cast<size_t>(x) * ps;
        if (sameType) {
          std::memcpy(d, srow + static_cast<size_t>(sx) * srcPs, ps);
        } else {
          KX_RETURN_IF_FAILED(
              ConvertSpan(d, dstType, srow + static_cast<size_t>(sx) * srcPs, srcType, srcBands, false));
        }
        for (int32_t i = 1; i < reps; ++i) std::memcpy(d + static_cast<size_t>(i) * ps, d, ps);
        x += reps;
        continue;
      }
      uint8_t* d = row + static_cast<size_t>(x) * ps;
      const uint8_t* s = srow + static_cast<size_t>(sx) * srcPs;
      if (sameType) {
        std::memcpy(d, s, static_cast<size_t>(n) * ps);
      } else {
        KX_RETURN_IF_FAILED(ConvertSpan(d, dstType, s, srcType, static_cast<size_t>(n) * srcBands, false));
      }
      x += n;
    }
  }

  // Mode 3: every pixel outside the source is transparent in a 4-band image.
  const bool transparent = ext.modeX == ExtendReplicateTransparent || ext.modeY == ExtendReplicateTransparent;
  // Outside-ness is recomputed from the layout, not from mx and my, because with replicate rules
  // the maps hold clamped coordinates. Alpha is band 3, at byte offset 3 * element size within the
  // pixel.
  if (transparent && TypeBands(dstType) == 4 && (mx.anyOutside || my.anyOutside)) {
    const uint32_t es = ElemSize(TypeElem(dstType));
    const int64_t x0 = static_cast<int64_t>(rect.left) - layout.originX;
    const int64_t y0 = static_cast<int64_t>(rect.top) - layout.originY;
    for (int32_t y = 0; y < h; ++y) {
      const bool outY = y0 + y < 0 || y0 + y >= layout.height;
      uint8_t* row = dst.RowPtr(y);
      for (int32_t x = 0; x < w; ++x) {
        if (outY || x0 + x < 0 || x0 + x >= layout.width) {
          std::memset(row + static_cast<size_t>(x) * ps + 3 * es, 0, es);
        }
      }
    }
  }
  return S_OK;
}

}  // namespace kx
