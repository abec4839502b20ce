/*
 * Converts pixel spans and whole images between element types and band layouts, and runs
 * per-element arithmetic over images. ConvertSpan first checks IsConvertible, copies bytes
 * outright when the types match, and otherwise picks an element function: a vector kernel when
 * VectorKernelsEnabled and one exists for the pair, else a scalar rule. When band counts differ it
 * routes to luminance, gray expansion or three/four-band copying, staging intermediates in 4 KB
 * stack buffers. ConvertImage prepares the destination and calls ConvertSpan row by row. Scale,
 * ScaleOffset and Subtract share ElementwiseOp, which turns row chunks into float, applies a
 * lambda and converts back through ConvertSpan, spreading row blocks over ParallelFor for large
 * images.
 */
#include "core/convert.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/convert_kernels.h"
#include "core/convert_rules.h"
#include "core/parallel.h"
#include "core/simd.h"

namespace kx {
namespace {

// Intermediate buffers of chunked conversions live on the stack, 4 KB each.
constexpr size_t kChunkBytes = 4096;
// 1024 floats per chunk.
constexpr size_t kChunkFloats = kChunkBytes / sizeof(float);

// Converts n elements from src to dst (element types fixed by the function).
using ElemFn = void (*)(const void* src, void* dst, size_t n);

// The element types that carry pixels and take part in band conversions and arithmetic.
constexpr bool IsPixelElem(ElemType e) { return e == ElemU8 || e == ElemU16 || e == ElemF32 || e == ElemF16; }
// Band counts between which ConvertSpan can convert when they differ (1 to 3/4, 3/4 to 1, 3 to 4
// and back).
constexpr bool IsLayoutBands(uint32_t bands) { return bands == 1 || bands == 3 || bands == 4; }
// Numeric elements convert among themselves whenever the band counts match (see IsConvertible).
constexpr bool IsNumericElem(ElemType e) { return e == ElemS32 || e == ElemF32 || e == ElemF64; }

// Bit pattern of a fully opaque alpha element.
uint32_t FullAlpha(ElemType e) {
  // The result is written as raw bits into alpha, so F32 gets the bit pattern of 1.0f; every
  // element other than U8, U16 and F16 falls to that case.
  switch (e) {
    case ElemU8:
      return 255u;
    case ElemU16:
      return 65535u;
    case ElemF16:
      return kHalfOne;
    default:
      return rules::BitsOf(1.0f);
  }
}

// --- Scalar element rules, composed where a pair goes through float.

int16_t S16FromS8(int8_t x) { return x; }
// Half-float pairs have no direct rule, so they pass through the float value: U8 to float with
// ValueU8, then float to half.
uint16_t HalfFromU8(uint8_t x) { return rules::FloatToHalf(rules::ValueU8(x)); }
uint16_t HalfFromU16(uint16_t x) { return rules::FloatToHalf(rules::ValueU16(x)); }
uint8_t U8FromHalf(uint16_t h) { return rules::U8FromValue(rules::HalfToFloat(h)); }
uint16_t U16FromHalf(uint16_t h) { return rules::U16FromValue(rules::HalfToFloat(h)); }
float F32FromS32(int32_t x) { return static_cast<float>(x); }
double F64FromS32(int32_t x) { return static_cast<double>(x); }
double F64FromF32(float f) { return static_cast<double>(f); }
float F32FromF64(double d) { return static_cast<float>(d); }
// The double is narrowed to float before the S32 rule, so integers beyond 2^24 can round first:
// 16777217.0 becomes 16777216.0f.
int32_t S32FromF64(double d) { return rules::S32FromFloat(static_cast<float>(d)); }

// Applies Rule to each of n elements; n counts elements, not pixels, and Rule is a template
// argument so each instantiation is its own loop.
template <typename S, typename D, D (*Rule)(S)>
void RuleSpan(const void* src, void* dst, size_t n) {
  const S* s = static_cast<const S*>(src);
  D* d = static_cast<D*>(dst);
  for (size_t i = 0; i < n; ++i) d[i] = Rule(s[i]);
}

template <size_t kElemSize>
void CopySpan(const void* src, void* dst, size_t n) {
  // The n check keeps a zero-length span, possibly with null pointers, away from memmove.
  if (n != 0) std::memmove(dst, src, n * kElemSize);
}

// Null means the pair is not supported. Every pair VectorElemFn serves also has an entry here, so
// the null test in ConvertSpan decides support for both paths.
ElemFn ScalarElemFn(ElemType s, ElemType d) {
  switch (s) {
    case ElemU8:
      switch (d) {
        case ElemU8:
          return CopySpan<1>;
        case ElemU16:
          return RuleSpan<uint8_t, uint16_t, rules::U16FromU8>;
        case ElemF32:
          return RuleSpan<uint8_t, float, rules::ValueU8>;
        case ElemF16:
          return RuleSpan<uint8_t, uint16_t, HalfFromU8>;
        default:
          return nullptr;
      }
    case ElemS8:
      switch (d) {
        case ElemS8:
          return CopySpan<1>;
        case ElemS16:
          return RuleSpan<int8_t, int16_t, S16FromS8>;
        case ElemF32:
          return RuleSpan<int8_t, float, rules::ValueS8>;
        default:
          return nullptr;
      }
    case ElemU16:
      switch (d) {
        case ElemU8:
          return RuleSpan<uint16_t, uint8_t, rules::U8FromU16>;
        case ElemU16:
          return CopySpan<2>;
        case ElemF32:
          return RuleSpan<uint16_t, float, rules::ValueU16>;
        case ElemF16:
          return RuleSpan<uint16_t, uint16_t, HalfFromU16>;
        default:
          return nullptr;
      }
    case ElemS16:
      switch (d) {
        case ElemS16:
          return CopySpan<2>;
        case ElemF32:
          return RuleSpan<int16_t, float, rules::ValueS16>;
        default:
          return nullptr;
      }
    case ElemS32:
      switch (d) {
        // Same element, different format word: the numbers are kept.
        case ElemS32:
          return CopySpan<4>;
        case ElemF32:
          return RuleSpan<int32_t, float, F32FromS32>;
        case ElemF64:
          return RuleSpan<int32_t, double, F64FromS32>;
        default:
          return nullptr;
      }
    case ElemF32:
      switch (d) {
        case ElemU8:
          return RuleSpan<float, uint8_t, rules::U8FromValue>;
        case ElemS8:
          return RuleSpan<float, int8_t, rules::S8FromValue>;
        case ElemU16:
          return RuleSpan<float, uint16_t, rules::U16FromValue>;
        case ElemS16:
          return RuleSpan<float, int16_t, rules::S16FromValue>;
        case ElemS32:
          return RuleSpan<float, int32_t, rules::S32FromFloat>;
        case ElemF32:
          return CopySpan<4>;
        case ElemF64:
          return RuleSpan<float, double, F64FromF32>;
        case ElemF16:
          return RuleSpan<float, uint16_t, rules::FloatToHalf>;
      }
      // The F32 switch has no default, so any destination it does not list ends here.
      return nullptr;
    case ElemF64:
      switch (d) {
        case ElemS32:
          return RuleSpan<double, int32_t, S32FromF64>;
        case ElemF32:
          return RuleSpan<double, float, F32FromF64>;
        case ElemF64:
          return CopySpan<8>;
        default:
          return nullptr;
      }
    case ElemF16:
      switch (d) {
        case ElemU8:
          return RuleSpan<uint16_t, uint8_t, U8FromHalf>;
        case ElemU16:
          return RuleSpan<uint16_t, uint16_t, U16FromHalf>;
        case ElemF32:
          return RuleSpan<uint16_t, float, rules::HalfToFloat>;
        case ElemF16:
          return CopySpan<2>;
        default:
          return nullptr;
      }
  }
  // Reached by source elements not listed above.
  return nullptr;
}

// --- Vector twins, adapted to the untyped signature.

template <typename S, typename D, void (*Kernel)(const S*, D*, size_t)>
void VecSpan(const void* src, void* dst, size_t n) {
  Kernel(static_cast<const S*>(src), static_cast<D*>(dst), n);
}

// Eight pairs have vector kernels; null sends SelectElemFn to the scalar rules.
ElemFn VectorElemFn(ElemType s, ElemType d) {
  if (s == ElemU8 && d == ElemF32) return VecSpan<uint8_t, float, detail::VecU8ToF32>;
  if (s == ElemF32 && d == ElemU8) return VecSpan<float, uint8_t, detail::VecF32ToU8>;
  if (s == ElemU16 && d == ElemF32) return VecSpan<uint16_t, float, detail::VecU16ToF32>;
  if (s == ElemF32 && d == ElemU16) return VecSpan<float, uint16_t, detail::VecF32ToU16>;
  if (s == ElemF16 && d == ElemF32) return VecSpan<uint16_t, float, detail::VecF16ToF32>;
  if (s == ElemF32 && d == ElemF16) return VecSpan<float, uint16_t, detail::VecF32ToF16>;
  if (s == ElemU8 && d == ElemU16) return VecSpan<uint8_t, uint16_t, detail::VecU8ToU16>;
  if (s == ElemU16 && d == ElemU8) return VecSpan<uint16_t, uint8_t, detail::VecU16ToU8>;
  return nullptr;
}

// The one selection point between the scalar rules and the vector kernels of element pairs.
ElemFn SelectElemFn(ElemType s, ElemType d) {
  // The vector twin is used only when vector kernels are enabled and one exists for this pair.
  if (VectorKernelsEnabled()) {
    if (const ElemFn f = VectorElemFn(s, d)) return f;
  }
  return ScalarElemFn(s, d);
}

void CopyBytes(void* dst, const void* src, size_t bytes, bool streaming) {
  if (bytes == 0) return;
  // The streaming flag takes effect only with vector kernels; otherwise it is ignored and memmove
  // copies.
  if (streaming && VectorKernelsEnabled()) {
    detail::VecStreamCopy(dst, src, bytes);
  } else {
    std::memmove(dst, src, bytes);
  }
}

// --- Band conversions.

template <typename T>
void LumScalar(const T* src, uint32_t bands, float* dst, size_t n, float (*value)(T)) {
  // Elements go to rules::Luminance in the order index 2, 1, 0; with four bands the stride skips
  // the fourth element.
  for (size_t i = 0; i < n; ++i) {
    const T* p = src + static_cast<size_t>(bands) * i;
    dst[i] = rules::Luminance(value(p[2]), value(p[1]), value(p[0]));
  }
}

// Identity, so float sources share LumScalar with the other element types.
float FloatValue(float f) { return f; }

void LumU8(const uint8_t* src, uint32_t bands, float* dst, size_t n) {
  if (VectorKernelsEnabled()) {
    detail::VecLumU8ToF32(src, bands, dst, n);
  } else {
    LumScalar<uint8_t>(src, bands, dst, n, rules::ValueU8);
  }
}

void LumF32(const float* src, uint32_t bands, float* dst, size_t n) {
  if (VectorKernelsEnabled()) {
    detail::VecLumF32ToF32(src, bands, dst, n);
  } else {
    LumScalar<float>(src, bands, dst, n, FloatValue);
  }
}

// Colour (3 or 4 bands) to one band through float luminance.
void ToLuma(uint8_t* dst, ElemType de, const uint8_t* src, ElemType se, uint32_t sb, size_t n) {
  // Both fast paths write float luminance straight into dst over the whole span, with no chunking.
  if (de == ElemF32 && se == ElemU8) return LumU8(src, sb, reinterpret_cast<float*>(dst), n);
  if (de == ElemF32 && se == ElemF32) {
    return LumF32(reinterpret_cast<const float*>(src), sb, reinterpret_cast<float*>(dst), n);
  }
  const size_t srcPixelBytes = static_cast<size_t>(sb) * ElemSize(se);
  const size_t dstElemBytes = ElemSize(de);
  const ElemFn toFloat = SelectElemFn(se, ElemF32);
  const ElemFn fromFloat = SelectElemFn(ElemF32, de);
  // Whole vectors per chunk keep the kernels off their scalar tails.
  const size_t chunk = (kChunkFloats / sb) & ~size_t{63};
  // values holds p * sb floats: at most 320 * 3 = 960 or 256 * 4 = 1024.
  alignas(64) float values[kChunkFloats];
  // 341 floats, enough for the largest chunk: (1024 / 3) & ~63 = 320 pixels for three bands, 256
  // for four.
  alignas(64) float lum[kChunkFloats / 3];
  for (size_t i = 0; i < n; i += chunk) {
    const size_t p = std::min(chunk, n - i);
    const uint8_t* s = src + i * srcPixelBytes;
    // For a float destination the luminance lands directly in dst; otherwise it goes to lum and is
    // converted at the end of the step.
    float* out = de == ElemF32 ? reinterpret_cast<float*>(dst) + i : lum;
    if (se == ElemU8) {
      LumU8(s, sb, out, p);
    } else if (se == ElemF32) {
      LumF32(reinterpret_cast<const float*>(s), sb, out, p);
    } else {
      // Other source elements are first widened to float, all bands of p pixels.
      toFloat(s, values, p * sb);
      LumF32(values, sb, out, p);
    }
    if (de != ElemF32) fromFloat(lum, dst + i * dstElemBytes, p);
  }
}

template <typename T>
void ExpandGrayScalar(const T* src, T* dst, size_t n, uint32_t bands, T alpha) {
  // Copies the gray value into the first three bands and, with four bands, writes the given alpha.
  for (size_t i = 0; i < n; ++i) {
    T* d = dst + static_cast<size_t>(bands) * i;
    d[0] = d[1] = d[2] = src[i];
    if (bands == 4) d[3] = alpha;
  }
}

void ExpandGray(const void* src, void* dst, size_t n, uint32_t elemSize, uint32_t bands, uint32_t alpha) {
  // With elemSize 4 the scalar path copies F32 values as uint32 bit patterns, which is why alpha
  // arrives as raw bits.
  if (VectorKernelsEnabled()) return detail::VecExpandGray(src, dst, n, elemSize, bands, alpha);
  switch (elemSize) {
    case 1:
      return ExpandGrayScalar(static_cast<const uint8_t*>(src), static_cast<uint8_t*>(dst), n, bands,
                              static_cast<uint8_t>(alpha));
    case 2:
      return ExpandGrayScalar(static_cast<const uint16_t*>(src), static_cast<uint16_t*>(dst), n, bands,
                              static_cast<uint16_t>(alpha));
    default:
      return ExpandGrayScalar(static_cast<const uint32_t*>(src), static_cast<uint32_t*>(dst), n, bands, alpha);
  }
}

// One band to colour (3 or 4 bands): the element rule first, then the copy to the bands.
void FromGray(uint8_t* dst, ElemType de, const uint8_t* src, ElemType se, uint32_t db, size_t n) {
  const uint32_t es = ElemSize(de);
  const uint32_t alpha = FullAlpha(de);
  // Same element on both sides: no rule is needed, only band expansion.
  if (se == de) return ExpandGray(src, dst, n, es, db, alpha);
  const ElemFn convert = SelectElemFn(se, de);
  // Gray values are converted into buf as destination elements first; for F32 that is 1024 per
  // step, filling the 4 KB exactly.
  const size_t chunk = kChunkBytes / es;
  alignas(64) uint8_t buf[kChunkBytes];
  for (size_t i = 0; i < n; i += chunk) {
    const size_t p = std::min(chunk, n - i);
    convert(src + i * ElemSize(se), buf, p);
    // The destination advances db elements per pixel, the source one.
    ExpandGray(buf, dst + i * db * es, p, es, db, alpha);
  }
}

template <typename T>
void ReorderColour(const T* src, uint32_t sb, T* dst, uint32_t db, size_t n, T alpha) {
  // Copies the first three elements of each pixel in their order; with db 4 alpha is written, with
  // sb 4 and db 3 the stride drops the fourth.
  for (size_t i = 0; i < n; ++i) {
    const T* s = src + static_cast<size_t>(sb) * i;
    T* d = dst + static_cast<size_t>(db) * i;
    d[0] = s[0];
    d[1] = s[1];
    d[2] = s[2];
    if (db == 4) d[3] = alpha;
  }
}

// Dispatches on element size only; 4-byte F32 values are moved as uint32 bits.
void ReorderColour(const void* src, uint32_t sb, void* dst, uint32_t db, size_t n, uint32_t es, uint32_t alpha) {
  switch (es) {
    case 1:
      return ReorderColour(static_cast<const uint8_t*>(src), sb, static_cast<uint8_t*>(dst), db, n,
                           static_cast<uint8_t>(alpha));
    case 2:
      return ReorderColour(static_cast<const uint16_t*>(src), sb, static_cast<uint16_t*>(dst), db, n,
                           static_cast<uint16_t>(alpha));
    default:
      return ReorderColour(static_cast<const uint32_t*>(src), sb, static_cast<uint32_t*>(dst), db, n, alpha);
  }
}

// Three bands to four (alpha added) or four to three (alpha dropped).
void ColourBands(uint8_t* dst, ElemType de, uint32_t db, const uint8_t* src, ElemType se, uint32_t sb, size_t n) {
  const uint32_t es = ElemSize(de);
  const uint32_t alpha = FullAlpha(de);
  if (se == de) return ReorderColour(src, sb, dst, db, n, es, alpha);
  const ElemFn convert = SelectElemFn(se, de);
  // Sized for the widest source: with es 4, 256 pixels * 4 bands * 4 bytes = 4096, filling buf.
  const size_t chunk = kChunkBytes / (4 * es);
  alignas(64) uint8_t buf[kChunkBytes];
  for (size_t i = 0; i < n; i += chunk) {
    const size_t p = std::min(chunk, n - i);
    // The elements are converted before the band copy, so buf holds sb bands of destination
    // elements.
    convert(src + i * sb * ElemSize(se), buf, p * sb);
    ReorderColour(buf, sb, dst + i * db * es, db, p, es, alpha);
  }
}

// --- Arithmetic.

// The element type the destination will have once PrepareOutputFor(src, dst) has run.
ElemType PreparedElem(const CImg& src, const CImg& dst) {
  // A destination already of the source's size and of a defined type keeps its element.
  if (dst.Width() == src.Width() && dst.Height() == src.Height() && !TypeIsUndefined(dst.Type())) {
    return dst.Elem();
  }
  // Otherwise a destination whose type has TypeFixedElem keeps its element, and any other takes
  // the source's.
  return (dst.Type() & TypeFixedElem) ? dst.Elem() : src.Elem();
}

// Runs op(valuesA, valuesB, count) over float chunks of the source rows and stores the results
// converted to the destination. b is null for the one-source operations.
template <typename Op>
HRESULT ElementwiseOp(const CImg& a, const CImg* b, CImg& dst, Op op) {
  // b, when given, is read with a's element function and a's chunk layout.
  if (!a.HasPixels() || (b != nullptr && !b->HasPixels())) return E_IMG_BAD_INPUT;
  // Checked before PrepareOutputFor runs, so an unsupported destination element fails without
  // calling it.
  if (!IsPixelElem(a.Elem()) || !IsPixelElem(PreparedElem(a, dst))) return E_NOTIMPL;
  KX_RETURN_IF_FAILED(b != nullptr ? PrepareOutputFor(a, *b, dst) : PrepareOutputFor(a, dst));
  if (!IsPixelElem(dst.Elem())) return E_NOTIMPL;

  const uint32_t bands = a.Bands();
  const ImgType floatType = MakeImgType(ElemF32, bands, a.Format());
  // The float results must be convertible to whatever type dst has after preparation.
  if (!IsConvertible(floatType, dst.Type())) return E_INVALIDARG;
  const ElemFn toFloat = SelectElemFn(a.Elem(), ElemF32);
  // Pixels per chunk: with three bands 341, so an 868-wide row is done in chunks of 341, 341 and
  // 186.
  const size_t chunk = kChunkFloats / bands;
  // Rows in blocks on the workers: each pixel's value is the same whoever computes it. The
  // first failing block's code is returned (a block stops at its first failure).
  constexpr int64_t kRowsPerTask = 16;
  // Blocks of 16 rows, e.g. height 600 gives 38 blocks, the last covering rows 592 to 599.
  const int64_t blocks = (static_cast<int64_t>(a.Height()) + kRowsPerTask - 1) / kRowsPerTask;
  std::atomic<HRESULT> result{S_OK};
  // Takes a half-open range of block indices and maps it to rows, clamping the last block to the
  // image height.
  const auto rows = [&](int64_t first, int64_t last) {
    alignas(64) float va[kChunkFloats];
    alignas(64) float vb[kChunkFloats];
    const int32_t y0 = static_cast<int32_t>(first * kRowsPerTask);
    const int32_t y1 = static_cast<int32_t>(std::min<int64_t>(a.Height(), last * kRowsPerTask));
    for (int32_t y = y0; y < y1; ++y) {
      for (int32_t x = 0; x < a.Width(); x += static_cast<int32_t>(chunk)) {
        const size_t p = std::min(chunk, static_cast<size_t>(a.Width() - x));
        const size_t count = p * bands;
        toFloat(a.PixelAddress(x, y), va, count);
        if (b != nullptr) toFloat(b->PixelAddress(x, y), vb, count);
        // op writes its results back into va, which is then converted to dst.
        op(va, vb, count);
        const HRESULT hr = ConvertSpan(dst.PixelAddress(x, y), dst.Type(), va, floatType, count);
        if (Failed(hr)) {
          HRESULT ok = S_OK;
          // Only a change from S_OK succeeds, so a later failure finds the first one recorded and
          // leaves it.
          result.compare_exchange_strong(ok, hr);
          return;
        }
      }
    }
  };
  // Small images are not worth handing out.
  if (static_cast<int64_t>(a.Width()) * a.Height() * bands < (int64_t{1} << 20)) {
    // Below 2^20 elements the calling thread runs every block: 640 x 480 x 3 = 921,600 stays
    // inline, 868 x 600 x 3 = 1,562,400 goes parallel.
    rows(0, blocks);
  } else {
    // Each worker gets a range of block indices for rows.
    ParallelFor(blocks, 1, rows);
  }
  return result.load();
}

// b in the units of the source element: what an element of value b would read as.
float OffsetInSourceUnits(ElemType e, float b) {
  switch (e) {
    case ElemU8:
      return b * kInv255;
    case ElemU16:
      return b * kInv65535;
    default:
      return b;
  }
}

template <typename T>
void SwapFirstAndThird(CImg& img) {
  const uint32_t bands = img.Bands();
  for (int32_t y = 0; y < img.Height(); ++y) {
    T* p = reinterpret_cast<T*>(img.RowPtr(y));
    for (int32_t x = 0; x < img.Width(); ++x, p += bands) std::swap(p[0], p[2]);
  }
}

}  // namespace

// The rules are tried in order: an identical defined type, numeric pairs with equal bands, the
// signed sources with their few targets, then pixel elements with equal bands or layout bands. For
// example U8 with three bands to F32 with one is convertible, S8 to U8 is not.
bool IsConvertible(ImgType src, ImgType dst) {
  const ElemType se = TypeElem(src), de = TypeElem(dst);
  const uint32_t sb = TypeBands(src), db = TypeBands(dst);
  const bool sameBands = sb == db;
  if (!TypeIsUndefined(src) && SameType(src, dst)) return true;
  if (IsNumericElem(se) && IsNumericElem(de) && sameBands) return true;
  if (se == ElemS8) return sameBands && (de == ElemS8 || de == ElemS16 || de == ElemF32);
  if (se == ElemS16) return sameBands && (de == ElemS16 || de == ElemF32);
  if (se == ElemF32 && (de == ElemS8 || de == ElemS16) && sameBands) return true;
  if (IsPixelElem(se) && IsPixelElem(de)) return sameBands || (IsLayoutBands(sb) && IsLayoutBands(db));
  return false;
}

// elementCount counts elements over all source bands, e.g. 10 RGB pixels are 30, and must be a
// multiple of the source bands.
HRESULT ConvertSpan(void* dst, ImgType dstType, const void* src, ImgType srcType, size_t elementCount, bool streaming) {
  const uint32_t sb = TypeBands(srcType), db = TypeBands(dstType);
  if (elementCount % sb != 0) return E_INVALIDARG;
  if (!IsConvertible(srcType, dstType)) return E_INVALIDARG;
  const ElemType se = TypeElem(srcType), de = TypeElem(dstType);
  if (SameType(srcType, dstType)) {
    CopyBytes(dst, src, elementCount * ElemSize(se), streaming);
    return S_OK;
  }
  // The element pair must have a scalar rule even when a band conversion never calls it directly,
  // as ToLuma goes through float.
  if (ScalarElemFn(se, de) == nullptr) return E_NOTIMPL;
  const size_t n = elementCount / sb;
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  if (sb == db) {
    // Equal bands: one element function over the whole count.
    SelectElemFn(se, de)(s, d, elementCount);
  } else if (!IsPixelElem(se) || !IsPixelElem(de)) {
    return E_NOTIMPL;
  } else if (db == 1 && (sb == 3 || sb == 4)) {
    ToLuma(d, de, s, se, sb, n);
  } else if (sb == 1 && (db == 3 || db == 4)) {
    FromGray(d, de, s, se, db, n);
  } else if ((sb == 3 && db == 4) || (sb == 4 && db == 3)) {
    ColourBands(d, de, db, s, se, sb, n);
  } else {
    return E_NOTIMPL;
  }
  return S_OK;
}

HRESULT ConvertImage(CImg& dst, const CImg& src, bool streaming) {
  // The same buffer with the same layout already holds the result, so there is nothing to do.
  if (src.HasPixels() && dst.Data() == src.Data() && dst.Stride() == src.Stride() && dst.Elem() == src.Elem() &&
      dst.Bands() == src.Bands() && dst.Width() == src.Width() && dst.Height() == src.Height()) {
    return S_OK;
  }
  // Any other sharing is refused, as converting row by row would overwrite source data still to be
  // read.
  if (src.SharesMemory(dst)) return E_INVALIDARG;
  KX_RETURN_IF_FAILED(PrepareOutputFor(src, dst));
  if (SameType(src.Type(), dst.Type())) {
    // Only the pixel bytes of each row are copied, not the stride padding.
    const size_t rowBytes = static_cast<size_t>(src.PixelSize()) * src.Width();
    for (int32_t y = 0; y < src.Height(); ++y) CopyBytes(dst.RowPtr(y), src.RowPtr(y), rowBytes, streaming);
    return S_OK;
  }
  // Elements per row, all bands included.
  const size_t count = static_cast<size_t>(src.Bands()) * src.Width();
  for (int32_t y = 0; y < src.Height(); ++y) {
    KX_RETURN_IF_FAILED(ConvertSpan(dst.RowPtr(y), dst.Type(), src.RowPtr(y), src.Type(), count, streaming));
  }
  return S_OK;
}

HRESULT Scale(const CImg& src, CImg& dst, const float* a) {
  if (a == nullptr) return E_POINTER;
  // a points to a single factor, applied to float values, so U8 data is scaled after the rule
  // ValueU8.
  const float k = *a;
  return ElementwiseOp(src, nullptr, dst, [k](float* v, const float*, size_t n) {
    for (size_t i = 0; i < n; ++i) v[i] = k * v[i];
  });
}

HRESULT ScaleOffset(const CImg& src, CImg& dst, const float* ab) {
  if (ab == nullptr) return E_POINTER;
  const float k = ab[0];
  // The offset is converted to source units once, before the workers run; each value becomes k * v
  // + offset.
  const float offset = OffsetInSourceUnits(src.Elem(), ab[1]);
  return ElementwiseOp(src, nullptr, dst, [k, offset](float* v, const float*, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const float scaled = k * v[i];
      v[i] = scaled + offset;
    }
  });
}

HRESULT Subtract(const CImg& a, const CImg& b, CImg& dst) {
  // The difference goes back through ConvertSpan, so the destination element's rules decide how
  // out-of-range results are stored.
  return ElementwiseOp(a, &b, dst, [](float* va, const float* vb, size_t n) {
    for (size_t i = 0; i < n; ++i) va[i] = va[i] - vb[i];
  });
}

HRESULT SwapRedBlue(CImg& img) {
  // Works in place on images whose type is colour; elements of any size other than 1, 2 or 4 bytes
  // are swapped as 8-byte units.
  if (!img.HasPixels() || !TypeIsColour(img.Type())) return E_IMG_BAD_INPUT;
  switch (ElemSize(img.Elem())) {
    case 1:
      SwapFirstAndThird<uint8_t>(img);
      break;
    case 2:
      SwapFirstAndThird<uint16_t>(img);
      break;
    case 4:
      SwapFirstAndThird<uint32_t>(img);
      break;
    default:
      SwapFirstAndThird<uint64_t>(img);
      break;
  }
  return S_OK;
}

}  // namespace kx
