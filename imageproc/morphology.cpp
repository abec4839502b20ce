/*
 * Erosion and dilation share one template, Morph, which differs only in whether it keeps the
 * minimum or the maximum. Morph checks the source and the element, then copies the destination
 * rectangle, widened by the element's half-sizes, into a padded image whose outside pixels take
 * the type's extreme value. Apply then runs the per-pixel pass over that padded copy. Binary16
 * data goes through a float buffer that is converted back at the end. MorphOpen and MorphClose
 * chain two passes through a temporary image.
 */
#include "imageproc/morphology.h"

#include <cfloat>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/convert.h"

namespace kx {

namespace {

template <typename T>
T Lowest() {
  // std::numeric_limits<float>::min() is the smallest positive float, so the maximum's start value
  // needs lowest() to reach below every input.
  return std::numeric_limits<T>::lowest();  // -FLT_MAX for float, the minimum for integers
}

// One pass over `padded`, which holds the destination rectangle widened by (cw, rh).
template <typename T, bool kMin>
void Apply(CImg& dst, const CImg& padded, const CMtx<unsigned char>& element) {
  const int32_t w = dst.Width(), h = dst.Height();
  const int32_t bands = static_cast<int32_t>(dst.Bands());
  const T start = kMin ? std::numeric_limits<T>::max() : Lowest<T>();
  // The pairs are stored flat, with the column pre-multiplied by the band count so it adds
  // directly to an interleaved index; with 3 bands, entry (1, 2) stores 1 and 6.
  std::vector<int32_t> offsets;  // (row, element offset in the row) of every set entry
  for (int32_t r = 0; r < element.Rows(); ++r)
    for (int32_t c = 0; c < element.Cols(); ++c)
      if (element(r, c) != 0) {
        offsets.push_back(r);
        offsets.push_back(c * bands);
      }
  for (int32_t y = 0; y < h; ++y) {
    T* out = reinterpret_cast<T*>(dst.RowPtr(y));
    for (int32_t x = 0; x < w; ++x) {
      for (int32_t b = 0; b < bands; ++b) {
        T v = start;
        for (size_t k = 0; k < offsets.size(); k += 2) {
          // The padded origin is (left - cw, top - rh), so padded (x + c, y + r) is source (left +
          // x + c - cw, top + y + r - rh).
          const T s = reinterpret_cast<const T*>(padded.RowPtr(y + offsets[k]))[x * bands + b + offsets[k + 1]];
          // The comparison is strict, so an element with no set entries leaves v at the start
          // value.
          if (kMin ? s < v : s > v) v = s;
        }
        out[x * bands + b] = v;
      }
    }
  }
}

template <bool kMin>
HRESULT Morph(CImg& dst, const ImgRect& rect, const CImg& src, const CMtx<unsigned char>& element) {
  if (src.IsEmpty()) return E_IMG_BAD_INPUT;
  const ElemType elem = src.Elem();
  if (elem != ElemU8 && elem != ElemU16 && elem != ElemS32 && elem != ElemF32 && elem != ElemF16) {
    return E_INVALIDARG;
  }
  if (element.IsFailed()) return element.Code();
  // An empty rectangle returns before dst is prepared, leaving it untouched.
  if (rect.IsEmpty()) return S_OK;
  // For an odd size the centre is the middle entry: 3 rows give rh 1, 5 give 2; an element with no
  // rows or columns gives 0.
  const int32_t rh = element.Rows() > 0 ? (element.Rows() - 1) / 2 : 0;
  const int32_t cw = element.Cols() > 0 ? (element.Cols() - 1) / 2 : 0;

  // Half floats are processed as floats and converted back at the end.
  const ImgType srcType = src.Type() & kTypeMask;
  const ImgType workType = elem == ElemF16 ? MakeImgType(ElemF32, src.Bands(), src.Format()) : srcType;

  // Copy everything the pass reads first, so that dst may be src.
  CImg padded;
  SourceLayout layout = SourceLayout::Of(src);
  layout.type = workType;
  const ImgRect need{rect.left - cw, rect.top - rh, rect.right + cw, rect.bottom + rh};
  // The whole neighbourhood is copied before dst is prepared or written, which is what lets dst be
  // src.
  KX_RETURN_IF_FAILED(FetchRegionExtended(padded, need, layout, src, BorderExtend(kMin ? ExtendMax : ExtendMin)));

  CImg floatOut;
  // Binary16 results go to floatOut first; every other type writes straight into dst.
  CImg& out = elem == ElemF16 ? floatOut : dst;
  if (elem == ElemF16) {
    KX_RETURN_IF_FAILED(floatOut.Create(rect.Width(), rect.Height(), workType));
  } else {
    KX_RETURN_IF_FAILED(PrepareOutput(dst, rect.Width(), rect.Height(), srcType));
    // Apply reinterprets the rows as T, so a dst that PrepareOutput leaves with another type is
    // refused.
    if (!SameType(dst.Type(), srcType)) return E_IMG_BAD_OUTPUT;
  }
  switch (elem) {
    case ElemU8:
      Apply<uint8_t, kMin>(out, padded, element);
      break;
    case ElemU16:
      Apply<uint16_t, kMin>(out, padded, element);
      break;
    case ElemS32:
      Apply<int32_t, kMin>(out, padded, element);
      break;
    // Reached by both 32-bit float and binary16, whose padded copy is already float.
    default:
      Apply<float, kMin>(out, padded, element);
      break;
  }
  if (elem == ElemF16) {
    // dst is prepared only now, after the float pass has read everything it needs.
    KX_RETURN_IF_FAILED(PrepareOutput(dst, rect.Width(), rect.Height(), srcType));
    KX_RETURN_IF_FAILED(ConvertImage(dst, floatOut));
  }
  return S_OK;
}

}  // namespace

// The layout argument is unnamed and unused; the layout is taken from src.
HRESULT Erode(CImg& dst, const ImgRect& rect, const CImg& src, const SourceLayout*,
              const CMtx<unsigned char>& element) {
  return Morph<true>(dst, rect, src, element);
}

HRESULT Dilate(CImg& dst, const ImgRect& rect, const CImg& src, const SourceLayout*,
               const CMtx<unsigned char>& element) {
  return Morph<false>(dst, rect, src, element);
}

HRESULT MorphOpen(CImg& dst, const ImgRect& rect, const CImg& src, const SourceLayout* layout,
                  const CMtx<unsigned char>& element) {
  CImg tmp;
  KX_RETURN_IF_FAILED(Erode(tmp, rect, src, layout, element));
  // The second pass reads only the eroded rectangle, so pixels outside it count as the lowest
  // value there rather than coming from the source.
  return Dilate(dst, tmp.Rect(), tmp, nullptr, element);
}

HRESULT MorphClose(CImg& dst, const ImgRect& rect, const CImg& src, const SourceLayout* layout,
                   const CMtx<unsigned char>& element) {
  CImg tmp;
  KX_RETURN_IF_FAILED(Dilate(tmp, rect, src, layout, element));
  return Erode(dst, tmp.Rect(), tmp, nullptr, element);
}

}  // namespace kx
