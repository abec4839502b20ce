// Border extension: how neighbourhood operations see pixels outside their source.
//
// Filters, warps and morphology read source pixels around every output pixel, also beyond the
// source's edges. They work block by block (imageproc/block.h): for each destination block they
// fetch the source rectangle it needs with FetchRegionExtended, which copies (and converts) the
// source pixels inside the source and supplies the others by a per-axis rule:
//
//   0 ExtendZero                  all bytes zero
//   1 ExtendWrap                  periodic: coordinate floor-mod the source size (-1 -> size-1)
//   2 ExtendReplicate             nearest edge pixel along that axis (coordinate clamped)
//   3 ExtendReplicateTransparent  as 2, but every outside pixel of a 4-band image gets alpha 0
//   4 ExtendConstant              the axis's constant value, converted to the image's type
//   5 ExtendMax                   largest value of the element type in every band
//   6 ExtendMin                   smallest value of the element type in every band
//
// Net effect with both axes replicating: dst(x, y) = src(clamp(left+x), clamp(top+y)). Where
// one axis is outside and the other's rule is not a replicate rule, corner pixels take the
// horizontal rule: rows outside are filled by modeY over the columns that come from the
// source, then columns outside are filled by modeX over all rows.
#pragma once

#include <cstdint>

#include "core/image.h"

namespace kx {

// One pixel of any type, inline up to 8 bytes. Used for constant borders.
class PixelValue {
 public:
  PixelValue() = default;
  PixelValue(const PixelValue& other);
  PixelValue& operator=(const PixelValue& other);
  ~PixelValue() { Clear(); }

  // Copies TypePixelSize(type) bytes; a null pointer clears the value.
  HRESULT Set(ImgType type, const void* bytes);
  void Clear();
  bool IsSet() const { return size_ != 0; }
  uint32_t Size() const { return size_; }
  ImgType Type() const { return type_; }
  const uint8_t* Bytes() const { return size_ > sizeof(inline_) ? heap_ : inline_; }

  // The value as a pixel of `type`; a one-band value is first repeated into every band.
  HRESULT ConvertTo(ImgType type, PixelValue& out) const;

  friend bool operator==(const PixelValue& a, const PixelValue& b);

 private:
  union {
    uint8_t inline_[8];
    uint8_t* heap_;
  };
  uint32_t size_ = 0;
  ImgType type_ = kTypeUndefined;
};

enum ExtendMode : uint32_t {
  ExtendZero = 0,
  ExtendWrap = 1,
  ExtendReplicate = 2,
  ExtendReplicateTransparent = 3,
  ExtendConstant = 4,
  ExtendMax = 5,
  ExtendMin = 6,
};

struct BorderExtend {
  uint32_t modeX = ExtendZero;
  uint32_t modeY = ExtendZero;
  PixelValue valueX;
  PixelValue valueY;

  BorderExtend() = default;
  explicit BorderExtend(uint32_t mode) : modeX(mode), modeY(mode) {}
  BorderExtend(uint32_t mx, uint32_t my) : modeX(mx), modeY(my) {}

  // One rule for both axes (vector fast paths test this).
  bool IsUniform() const { return modeX == modeY && (modeX != ExtendConstant || valueX == valueY); }
};

// Where a source lies in the coordinate space of a request. Every caller here builds it from
// the source image: its type and size, no periods, origin (0, 0).
struct SourceLayout {
  ImgType type = kTypeUndefined;
  int32_t width = 0;
  int32_t height = 0;
  int32_t periodX = 0;
  int32_t periodY = 0;
  int32_t originX = 0;
  int32_t originY = 0;
  uint8_t periodicX = 0;
  uint8_t periodicY = 0;

  static SourceLayout Of(const CImg& img) {
    SourceLayout l;
    l.type = img.Type() & kTypeMask;
    l.width = img.Width();
    l.height = img.Height();
    return l;
  }
};

// Fills `dst` (prepared at the rectangle's size with the layout's type) so that its pixel
// (x, y) shows coordinate (rect.left + x, rect.top + y) of the source, extended by `ext`.
HRESULT FetchRegionExtended(CImg& dst, const ImgRect& rect, const SourceLayout& layout, const CImg& src,
                            const BorderExtend& ext);

// The value modes 5 and 6 write for one element of `elem` (false when the type has none).
bool ExtremeElement(ElemType elem, bool max, uint8_t out[8]);

}  // namespace kx
