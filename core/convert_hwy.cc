// Vector kernels of the pixel-type conversions, compiled once per target and dispatched at run
// time. Each lane repeats the scalar rule of convert_rules.h operation for operation (separate
// multiply and add, the same clamps, the same rounding trick), so every target gives the scalar
// results bit for bit. Loads and stores are unaligned: rows of views and wrapped memory may start
// anywhere. Tails shorter than a vector use the scalar rules.

#undef HWY_TARGET_INCLUDE
// The Highway per-target machinery re-includes the file named here once for each compiled target,
// so it must name this very file.
#define HWY_TARGET_INCLUDE "core/convert_hwy.cc"
#include <cstring>

#include "core/convert_kernels.h"
#include "core/convert_rules.h"
#include "hwy/cache_control.h"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

// Until HWY_AFTER_NAMESPACE, functions are compiled with the current target's instruction-set
// attributes; everything inside runs once per target under its own HWY_NAMESPACE.
HWY_BEFORE_NAMESPACE();
namespace kx {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using DI = hn::Rebind<int32_t, DF>;
using DU = hn::Rebind<uint32_t, DF>;

// Rounds lanes of magnitude at most 2^22 to the nearest integer, ties to even (as
// rules::RoundSmall).
HWY_INLINE hn::Vec<DI> RoundSmall(hn::Vec<DF> v) {
  const DF df;
  const DI di;
  // Adding 1.5 * 2^23 leaves the rounded integer in the low mantissa bits, and subtracting the
  // constant's bit pattern reads it back as a signed integer. For v = 2.5, t = 12582914 (the tie
  // goes to even), giving 2; for v = -3 the bits fall 3 below the pattern, giving -3.
  const auto t = hn::Add(v, hn::Set(df, rules::kRoundMagic));
  return hn::Sub(hn::BitCast(di, t), hn::Set(di, static_cast<int32_t>(rules::kRoundMagicBits)));
}

// Scale, clamp to [0, maxValue] with NaN to 0, round (as rules::U8FromValue / U16FromValue).
HWY_INLINE hn::Vec<DI> UnsignedFromValue(hn::Vec<DF> f, float maxValue) {
  const DF df;
  const auto vmax = hn::Set(df, maxValue);
  // Multiply first, then clamp, in the scalar order. For f = 0.5 and maxValue 255: v = 127.5,
  // which is kept and rounds to 128 (even).
  auto v = hn::Mul(f, vmax);
  // A NaN compares false like a negative lane, so both become 0, as `!(v > 0)` does in
  // U8FromValue.
  v = hn::IfThenElseZero(hn::Gt(v, hn::Zero(df)), v);
  v = hn::Min(v, vmax);
  return RoundSmall(v);
}

// Three float values to luminance, in the order of rules::Luminance.
HWY_INLINE hn::Vec<DF> Luminance(hn::Vec<DF> r, hn::Vec<DF> g, hn::Vec<DF> b) {
  const DF df;
  const auto sr = hn::Mul(hn::Set(df, kLumR), r);
  const auto sg = hn::Mul(hn::Set(df, kLumG), g);
  const auto sb = hn::Mul(hn::Set(df, kLumB), b);
  return hn::Add(hn::Add(sr, sg), sb);
}

void U8ToF32(const uint8_t* HWY_RESTRICT src, float* HWY_RESTRICT dst, size_t n) {
  const DF df;
  const DI di;
  const hn::Rebind<uint8_t, DF> d8;
  const size_t N = hn::Lanes(df);
  const auto k = hn::Set(df, kInv255);
  size_t i = 0;
  // Only whole vectors go through here; i stays at the first unprocessed element, so the scalar
  // loop below finishes the tail (n = 0 runs neither loop).
  for (; i + N <= n; i += N) {
    // Bytes are widened to int32 and converted exactly, then multiplied once by kInv255, the same
    // single rounding as rules::ValueU8.
    const auto v = hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(d8, src + i)));
    hn::StoreU(hn::Mul(v, k), df, dst + i);
  }
  for (; i < n; ++i) dst[i] = rules::ValueU8(src[i]);
}

void F32ToU8(const float* HWY_RESTRICT src, uint8_t* HWY_RESTRICT dst, size_t n) {
  const DF df;
  const hn::Rebind<uint8_t, DF> d8;
  const size_t N = hn::Lanes(df);
  size_t i = 0;
  for (; i + N <= n; i += N) {
    const auto vi = UnsignedFromValue(hn::LoadU(df, src + i), 255.0f);
    // Lanes are already integers in [0, 255], so the narrowing to bytes keeps them unchanged.
    hn::StoreU(hn::DemoteTo(d8, vi), d8, dst + i);
  }
  for (; i < n; ++i) dst[i] = rules::U8FromValue(src[i]);
}

void U16ToF32(const uint16_t* HWY_RESTRICT src, float* HWY_RESTRICT dst, size_t n) {
  const DF df;
  const DI di;
  const hn::Rebind<uint16_t, DF> d16;
  const size_t N = hn::Lanes(df);
  const auto k = hn::Set(df, kInv65535);
  size_t i = 0;
  for (; i + N <= n; i += N) {
    const auto v = hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(d16, src + i)));
    hn::StoreU(hn::Mul(v, k), df, dst + i);
  }
  for (; i < n; ++i) dst[i] = rules::ValueU16(src[i]);
}

void F32ToU16(const float* HWY_RESTRICT src, uint16_t* HWY_RESTRICT dst, size_t n) {
  const DF df;
  const hn::Rebind<uint16_t, DF> d16;
  const size_t N = hn::Lanes(df);
  size_t i = 0;
  for (; i + N <= n; i += N) {
    // The 16-bit case of the same rule; lanes end in [0, 65535] before narrowing.
    const auto vi = UnsignedFromValue(hn::LoadU(df, src + i), 65535.0f);
    hn::StoreU(hn::DemoteTo(d16, vi), d16, dst + i);
  }
  for (; i < n; ++i) dst[i] = rules::U16FromValue(src[i]);
}

void F16ToF32(const uint16_t* HWY_RESTRICT src, float* HWY_RESTRICT dst, size_t n) {
  const DF df;
  const DI di;
  const DU du;
  const hn::Rebind<uint16_t, DF> d16;
  const size_t N = hn::Lanes(df);
  const auto signMask = hn::Set(du, 0x8000u);
  const auto magMask = hn::Set(du, 0x7FFFu);
  const auto rebias = hn::Set(du, 112u << 23);
  const auto subnormalUnit = hn::Set(df, 0x1p-24f);
  const auto minNormal = hn::Set(di, 0x400);
  size_t i = 0;
  for (; i + N <= n; i += N) {
    const auto h = hn::PromoteTo(du, hn::LoadU(d16, src + i));
    // The half's sign bit 15 moves to float bit 31 and is ORed onto both paths, so 0x8000 yields
    // -0.0.
    const auto sign = hn::ShiftLeft<16>(hn::And(h, signMask));
    const auto mag = hn::BitCast(di, hn::And(h, magMask));
    // The exponent and fraction shift into float position, and adding 112 << 23 rebiases the
    // exponent from 15 to 127. For 0x3C00: 0x07800000 + 0x38000000 = 0x3F800000 = 1.0; for 0x7C00
    // it gives 0x47800000 = 65536.
    const auto normal = hn::BitCast(df, hn::Add(hn::ShiftLeft<13>(hn::BitCast(du, mag)), rebias));
    // Magnitudes below 0x400 are subnormal: mag units of 2^-24, exact in float; zero also goes
    // this way.
    const auto subnormal = hn::Mul(hn::ConvertTo(df, mag), subnormalUnit);
    const auto isSubnormal = hn::RebindMask(df, hn::Lt(mag, minNormal));
    const auto f = hn::IfThenElse(isSubnormal, subnormal, normal);
    hn::StoreU(hn::Or(f, hn::BitCast(df, sign)), df, dst + i);
  }
  for (; i < n; ++i) dst[i] = rules::HalfToFloat(src[i]);
}

void F32ToF16(const float* HWY_RESTRICT src, uint16_t* HWY_RESTRICT dst, size_t n) {
  const DF df;
  const DI di;
  const DU du;
  const hn::Rebind<uint16_t, DF> d16;
  const size_t N = hn::Lanes(df);
  const auto absMask = hn::Set(du, 0x7FFFFFFFu);
  const auto signMask = hn::Set(du, 0x8000u);
  const auto halfMax = hn::Set(df, kHalfMax);
  const auto minNormal = hn::Set(df, kHalfMinNormal);
  const auto subnormalScale = hn::Set(df, 0x1p24f);
  const auto roundBias = hn::Set(du, 0xFFFu);
  const auto one = hn::Set(du, 1u);
  const auto rebias = hn::Set(du, 112u << 10);
  size_t i = 0;
  for (; i + N <= n; i += N) {
    const auto f = hn::LoadU(df, src + i);
    // NaN is the only value unequal to itself; those lanes become 0 at the end, sign included, as
    // FloatToHalf returns 0.
    const auto isNumber = hn::RebindMask(du, hn::Eq(f, f));
    const auto bits = hn::BitCast(du, f);
    const auto sign = hn::And(hn::ShiftRight<16>(bits), signMask);
    // Clearing the sign and taking the minimum with 131008 clamps large finite values and
    // infinities to 0x7FFF's value.
    const auto a = hn::Min(hn::BitCast(df, hn::And(bits, absMask)), halfMax);
    // Both branches are computed for every lane; for normal lanes this product can exceed
    // RoundSmall's 2^22 range, but the select below discards it.
    const auto sub = hn::BitCast(du, RoundSmall(hn::Mul(a, subnormalScale)));
    const auto b = hn::BitCast(du, a);
    const auto odd = hn::And(hn::ShiftRight<13>(b), one);
    // Adding 0xFFF plus the lowest kept bit rounds the 13 dropped bits to nearest even, and
    // subtracting 112 << 10 rebiases the exponent. For 1.0 (0x3F800000): the kept bit is 0, the
    // shift gives 0x1FC00, and subtracting 0x1C000 leaves 0x3C00. 131008 gives 0x7FFF.
    const auto normal = hn::Sub(hn::ShiftRight<13>(hn::Add(hn::Add(b, roundBias), odd)), rebias);
    const auto isSubnormal = hn::RebindMask(du, hn::Lt(a, minNormal));
    const auto h = hn::IfThenElseZero(isNumber, hn::Or(hn::IfThenElse(isSubnormal, sub, normal), sign));
    // h is at most 0xFFFF (sign | magnitude at most 0x7FFF), so narrowing the int32 lanes to 16
    // bits keeps it.
    hn::StoreU(hn::DemoteTo(d16, hn::BitCast(di, h)), d16, dst + i);
  }
  for (; i < n; ++i) dst[i] = rules::FloatToHalf(src[i]);
}

void U8ToU16(const uint8_t* HWY_RESTRICT src, uint16_t* HWY_RESTRICT dst, size_t n) {
  const hn::ScalableTag<uint16_t> d16;
  const hn::Rebind<uint8_t, decltype(d16)> d8;
  const size_t N = hn::Lanes(d16);
  // 255 * 257 = 65535, so the 16-bit product cannot overflow; 128 becomes 32896.
  const auto k = hn::Set(d16, uint16_t{257});
  size_t i = 0;
  for (; i + N <= n; i += N) {
    hn::StoreU(hn::Mul(hn::PromoteTo(d16, hn::LoadU(d8, src + i)), k), d16, dst + i);
  }
  for (; i < n; ++i) dst[i] = rules::U16FromU8(src[i]);
}

void U16ToU8(const uint16_t* HWY_RESTRICT src, uint8_t* HWY_RESTRICT dst, size_t n) {
  // (x + 128) >> 8 saturates exactly where the rule gives 255 (x >= 65152).
  const hn::ScalableTag<uint16_t> d16;
  const hn::Rebind<int16_t, decltype(d16)> di16;
  const hn::Rebind<uint8_t, decltype(d16)> d8;
  const size_t N = hn::Lanes(d16);
  const auto half = hn::Set(d16, uint16_t{128});
  size_t i = 0;
  for (; i + N <= n; i += N) {
    // SaturatedAdd caps at 65535 for x >= 65408, and from 65152 up the shifted sum is already 255,
    // matching U8FromU16.
    const auto v = hn::ShiftRight<8>(hn::SaturatedAdd(hn::LoadU(d16, src + i), half));
    // Shifted lanes are at most 255, so reading them as int16 gives non-negative values that the
    // byte narrowing leaves unchanged.
    hn::StoreU(hn::DemoteTo(d8, hn::BitCast(di16, v)), d8, dst + i);
  }
  for (; i < n; ++i) dst[i] = rules::U8FromU16(src[i]);
}

// Luminance of one quarter of a full byte vector of each channel.
template <class DQ>
HWY_INLINE void LumQuarterU8(DQ /*dq*/, hn::Vec<DQ> b, hn::Vec<DQ> g, hn::Vec<DQ> r, float* HWY_RESTRICT dst) {
  const DF df;
  const DI di;
  const auto k = hn::Set(df, kInv255);
  // Each channel is scaled exactly as rules::ValueU8 before the luminance sum, so the lanes equal
  // the scalar results.
  const auto fr = hn::Mul(hn::ConvertTo(df, hn::PromoteTo(di, r)), k);
  const auto fg = hn::Mul(hn::ConvertTo(df, hn::PromoteTo(di, g)), k);
  const auto fb = hn::Mul(hn::ConvertTo(df, hn::PromoteTo(di, b)), k);
  hn::StoreU(Luminance(fr, fg, fb), df, dst);
}

template <uint32_t kBands>
HWY_INLINE void LumU8ToF32Bands(const uint8_t* HWY_RESTRICT src, float* HWY_RESTRICT dst, size_t n) {
  size_t i = 0;
#if HWY_TARGET != HWY_SCALAR
  // De-interleave a full byte vector per channel, then widen each quarter to one float vector.
  const hn::ScalableTag<uint8_t> d8;
  const hn::Half<decltype(d8)> dh;
  const hn::Half<decltype(dh)> dq;
  // A full byte vector holds N pixels per channel, and a float vector holds NF = N / 4, so each
  // iteration stores four float vectors.
  const size_t N = hn::Lanes(d8);
  const size_t NF = hn::Lanes(DF());
  for (; i + N <= n; i += N) {
    hn::Vec<decltype(d8)> b, g, r;
    if constexpr (kBands == 3) {
      // De-interleaving fills the vectors in memory order: the first byte of each pixel is blue,
      // then green, then red.
      hn::LoadInterleaved3(d8, src + 3 * i, b, g, r);
    } else {
      hn::Vec<decltype(d8)> a;
      // Alpha is loaded only to step over the fourth byte and is otherwise unused.
      hn::LoadInterleaved4(d8, src + 4 * i, b, g, r, a);
    }
    const auto bl = hn::LowerHalf(dh, b), bh = hn::UpperHalf(dh, b);
    const auto gl = hn::LowerHalf(dh, g), gh = hn::UpperHalf(dh, g);
    const auto rl = hn::LowerHalf(dh, r), rh = hn::UpperHalf(dh, r);
    float* out = dst + i;
    // Quarters go out in pixel order: the low quarter of the low half covers pixels i to i + NF -
    // 1, the next the following NF, and so on.
    LumQuarterU8(dq, hn::LowerHalf(dq, bl), hn::LowerHalf(dq, gl), hn::LowerHalf(dq, rl), out);
    LumQuarterU8(dq, hn::UpperHalf(dq, bl), hn::UpperHalf(dq, gl), hn::UpperHalf(dq, rl), out + NF);
    LumQuarterU8(dq, hn::LowerHalf(dq, bh), hn::LowerHalf(dq, gh), hn::LowerHalf(dq, rh), out + 2 * NF);
    LumQuarterU8(dq, hn::UpperHalf(dq, bh), hn::UpperHalf(dq, gh), hn::UpperHalf(dq, rh), out + 3 * NF);
  }
#endif
  // On the scalar target the whole span takes this loop; elsewhere only the tail of fewer than N
  // pixels does.
  for (; i < n; ++i) {
    const uint8_t* p = src + kBands * i;
    // p[2], p[1], p[0] are red, green and blue in the blue-first layout.
    dst[i] = rules::Luminance(rules::ValueU8(p[2]), rules::ValueU8(p[1]), rules::ValueU8(p[0]));
  }
}

void LumU8ToF32(const uint8_t* HWY_RESTRICT src, uint32_t bands, float* HWY_RESTRICT dst, size_t n) {
  // Any band count other than 3 is read as 4-band pixels.
  if (bands == 3) {
    LumU8ToF32Bands<3>(src, dst, n);
  } else {
    LumU8ToF32Bands<4>(src, dst, n);
  }
}

template <uint32_t kBands>
HWY_INLINE void LumF32ToF32Bands(const float* HWY_RESTRICT src, float* HWY_RESTRICT dst, size_t n) {
  const DF df;
  const size_t N = hn::Lanes(df);
  size_t i = 0;
  for (; i + N <= n; i += N) {
    hn::Vec<DF> b, g, r;
    if constexpr (kBands == 3) {
      hn::LoadInterleaved3(df, src + 3 * i, b, g, r);
    } else {
      hn::Vec<DF> a;
      hn::LoadInterleaved4(df, src + 4 * i, b, g, r, a);
    }
    // Float pixels need no widening: one interleaved load gives one vector per channel and one
    // vector of results.
    hn::StoreU(Luminance(r, g, b), df, dst + i);
  }
  for (; i < n; ++i) {
    const float* p = src + kBands * i;
    dst[i] = rules::Luminance(p[2], p[1], p[0]);
  }
}

void LumF32ToF32(const float* HWY_RESTRICT src, uint32_t bands, float* HWY_RESTRICT dst, size_t n) {
  if (bands == 3) {
    LumF32ToF32Bands<3>(src, dst, n);
  } else {
    LumF32ToF32Bands<4>(src, dst, n);
  }
}

template <typename T>
HWY_INLINE void ExpandGrayT(const T* HWY_RESTRICT src, T* HWY_RESTRICT dst, size_t n, uint32_t bands, T alpha) {
  const hn::ScalableTag<T> d;
  const size_t N = hn::Lanes(d);
  size_t i = 0;
  // Three bands write gray to blue, green and red; otherwise a fourth band with `alpha` is added
  // to every pixel.
  if (bands == 3) {
    for (; i + N <= n; i += N) {
      const auto v = hn::LoadU(d, src + i);
      hn::StoreInterleaved3(v, v, v, d, dst + 3 * i);
    }
    for (; i < n; ++i) dst[3 * i] = dst[3 * i + 1] = dst[3 * i + 2] = src[i];
  } else {
    const auto va = hn::Set(d, alpha);
    for (; i + N <= n; i += N) {
      const auto v = hn::LoadU(d, src + i);
      hn::StoreInterleaved4(v, v, v, va, d, dst + 4 * i);
    }
    for (; i < n; ++i) {
      dst[4 * i] = dst[4 * i + 1] = dst[4 * i + 2] = src[i];
      dst[4 * i + 3] = alpha;
    }
  }
}

void ExpandGray(const void* HWY_RESTRICT src, void* HWY_RESTRICT dst, size_t n, uint32_t elemSize, uint32_t bands,
                uint32_t alpha) {
  // Elements are copied as bit patterns: 1 byte as uint8, every 2-byte element (16-bit or
  // binary16) as uint16, any other size as uint32, so float elements pass through unchanged;
  // `alpha` is narrowed to the element width.
  switch (elemSize) {
    case 1:
      ExpandGrayT(static_cast<const uint8_t*>(src), static_cast<uint8_t*>(dst), n, bands, static_cast<uint8_t>(alpha));
      break;
    case 2:
      ExpandGrayT(static_cast<const uint16_t*>(src), static_cast<uint16_t*>(dst), n, bands,
                  static_cast<uint16_t>(alpha));
      break;
    default:
      ExpandGrayT(static_cast<const uint32_t*>(src), static_cast<uint32_t*>(dst), n, bands, alpha);
      break;
  }
}

void StreamCopy(void* HWY_RESTRICT dstv, const void* HWY_RESTRICT srcv, size_t bytes) {
  const hn::ScalableTag<uint8_t> d;
  const size_t N = hn::Lanes(d);
  auto* dst = static_cast<uint8_t*>(dstv);
  const auto* src = static_cast<const uint8_t*>(srcv);
  // Non-temporal stores need an aligned destination.
  size_t head = (N - (reinterpret_cast<uintptr_t>(dst) & (N - 1))) & (N - 1);
  // A copy shorter than the head is done entirely by this memcpy; the loop and the final memcpy
  // then copy nothing.
  if (head > bytes) head = bytes;
  std::memcpy(dst, src, head);
  size_t i = head;
  // Source loads are unaligned; only the destination is aligned for the streaming stores.
  for (; i + N <= bytes; i += N) hn::Stream(hn::LoadU(d, src + i), d, dst + i);
  // Copies the remaining bytes, fewer than N.
  std::memcpy(dst + i, src + i, bytes - i);
  // Fences the non-temporal stores so that memory operations after the return see the copied
  // bytes.
  hwy::FlushStream();
}

// NOLINTNEXTLINE(google-readability-namespace-comments)
}  // namespace HWY_NAMESPACE
}  // namespace kx
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace kx::detail {

// HWY_EXPORT builds, for each kernel, a table of its per-target versions; HWY_DYNAMIC_DISPATCH
// below calls the best one the running processor supports.
HWY_EXPORT(U8ToF32);
HWY_EXPORT(F32ToU8);
HWY_EXPORT(U16ToF32);
HWY_EXPORT(F32ToU16);
HWY_EXPORT(F16ToF32);
HWY_EXPORT(F32ToF16);
HWY_EXPORT(U8ToU16);
HWY_EXPORT(U16ToU8);
HWY_EXPORT(LumU8ToF32);
HWY_EXPORT(LumF32ToF32);
HWY_EXPORT(ExpandGray);
HWY_EXPORT(StreamCopy);

// Plain wrappers give the declarations in convert_kernels.h fixed, target-independent names.
void VecU8ToF32(const uint8_t* src, float* dst, size_t n) { HWY_DYNAMIC_DISPATCH(U8ToF32)(src, dst, n); }
void VecF32ToU8(const float* src, uint8_t* dst, size_t n) { HWY_DYNAMIC_DISPATCH(F32ToU8)(src, dst, n); }
void VecU16ToF32(const uint16_t* src, float* dst, size_t n) { HWY_DYNAMIC_DISPATCH(U16ToF32)(src, dst, n); }
void VecF32ToU16(const float* src, uint16_t* dst, size_t n) { HWY_DYNAMIC_DISPATCH(F32ToU16)(src, dst, n); }
void VecF16ToF32(const uint16_t* src, float* dst, size_t n) { HWY_DYNAMIC_DISPATCH(F16ToF32)(src, dst, n); }
void VecF32ToF16(const float* src, uint16_t* dst, size_t n) { HWY_DYNAMIC_DISPATCH(F32ToF16)(src, dst, n); }
void VecU8ToU16(const uint8_t* src, uint16_t* dst, size_t n) { HWY_DYNAMIC_DISPATCH(U8ToU16)(src, dst, n); }
void VecU16ToU8(const uint16_t* src, uint8_t* dst, size_t n) { HWY_DYNAMIC_DISPATCH(U16ToU8)(src, dst, n); }
void VecLumU8ToF32(const uint8_t* src, uint32_t bands, float* dst, size_t n) {
  HWY_DYNAMIC_DISPATCH(LumU8ToF32)(src, bands, dst, n);
}
void VecLumF32ToF32(const float* src, uint32_t bands, float* dst, size_t n) {
  HWY_DYNAMIC_DISPATCH(LumF32ToF32)(src, bands, dst, n);
}
void VecExpandGray(const void* src, void* dst, size_t n, uint32_t elemSize, uint32_t dstBands, uint32_t alpha) {
  HWY_DYNAMIC_DISPATCH(ExpandGray)(src, dst, n, elemSize, dstBands, alpha);
}
void VecStreamCopy(void* dst, const void* src, size_t bytes) { HWY_DYNAMIC_DISPATCH(StreamCopy)(dst, src, bytes); }

}  // namespace kx::detail
#endif  // HWY_ONCE
