#include "imageproc/block.h"

namespace kx {

HRESULT CBlockSource::Get(const CImg& src, const ImgRect& need, ImgType readType, const BorderExtend& ext) {
  const bool inside =
      need.left >= 0 && need.top >= 0 && need.right <= src.Width() && need.bottom <= src.Height() && !need.IsEmpty();
  if (inside && src.HasPixels() && SameType(src.Type(), readType)) {
    usingView_ = true;
    return src.Share(view_, &need);
  }
  // Never fetch into the view: it still shows the source's memory.
  usingView_ = false;
  view_.Release();
  // PrepareOutput keeps an image of the right size whatever its type: a scratch left from a
  // fetch of another type must be dropped, or the fetch would convert into the old type.
  if (scratch_.HasPixels() && !SameType(scratch_.Type(), readType)) scratch_.Release();
  SourceLayout layout = SourceLayout::Of(src);
  layout.type = readType & kTypeMask;
  return FetchRegionExtended(scratch_, need, layout, src, ext);
}

}  // namespace kx
