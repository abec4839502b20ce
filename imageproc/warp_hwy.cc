// Vector row samplers of the warps and the bilinear resize, compiled once per target and
// dispatched at run time. One lane per output pixel with gathered neighbours, the scalar
// operations of warp_rows.cpp in the same order: results equal the scalar samplers bit for bit.
// Invalid lanes gather from index 0 and are zeroed afterwards.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "imageproc/warp_hwy.cc"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include <cstring>

#include "imageproc/warp_rows.h"

HWY_BEFORE_NAMESPACE();
namespace kx {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using DI = hn::Rebind<int32_t, DF>;
using D8 = hn::Rebind<uint8_t, DF>;

void BilinearF32(const float* base, size_t stride, int32_t w, int32_t h, const float* u, const float* v, size_t n,
                 float* out) {
  const DF df;
  const DI di;
  const size_t N = hn::Lanes(df);
  const auto one = hn::Set(df, 1.0f);
  const auto wLimit = hn::Set(df, static_cast<float>(w - 1) + 1.0f);
  const auto hLimit = hn::Set(df, static_cast<float>(h - 1) + 1.0f);
  const auto wI = hn::Set(di, w), hI = hn::Set(di, h), oneI = hn::Set(di, 1);
  const auto strideI = hn::Set(di, static_cast<int32_t>(stride));
  size_t k = 0;
  for (; k + N <= n; k += N) {
    const auto uk = hn::LoadU(df, u + k), vk = hn::LoadU(df, v + k);
    const auto inF = hn::And(hn::And(hn::Ge(uk, hn::Zero(df)), hn::Ge(vk, hn::Zero(df))),
                             hn::And(hn::Lt(uk, wLimit), hn::Lt(vk, hLimit)));
    auto i = hn::ConvertTo(di, hn::IfThenElseZero(inF, uk));
    auto j = hn::ConvertTo(di, hn::IfThenElseZero(inF, vk));
    const auto valid =
        hn::And(hn::RebindMask(di, inF), hn::And(hn::Lt(hn::Add(i, oneI), wI), hn::Lt(hn::Add(j, oneI), hI)));
    i = hn::IfThenElseZero(valid, i);
    j = hn::IfThenElseZero(valid, j);
    const auto fx = hn::Sub(uk, hn::ConvertTo(df, i)), fy = hn::Sub(vk, hn::ConvertTo(df, j));
    const auto gx = hn::Sub(one, fx), gy = hn::Sub(one, fy);
    const auto idx = hn::Add(hn::Mul(j, strideI), i);
    const auto idx2 = hn::Add(idx, strideI);
    const auto p00 = hn::GatherIndex(df, base, idx), p10 = hn::GatherIndex(df, base, hn::Add(idx, oneI));
    const auto p01 = hn::GatherIndex(df, base, idx2), p11 = hn::GatherIndex(df, base, hn::Add(idx2, oneI));
    auto r = hn::Add(hn::Mul(hn::Mul(gx, gy), p00), hn::Mul(hn::Mul(fx, gy), p10));
    r = hn::Add(r, hn::Mul(hn::Mul(gx, fy), p01));
    r = hn::Add(r, hn::Mul(hn::Mul(fx, fy), p11));
    hn::StoreU(hn::IfThenElseZero(hn::RebindMask(df, valid), r), df, out + k);
  }
  if (k < n) ScalarWarpRows().bilinearF32(base, stride, w, h, u + k, v + k, n - k, out + k);
}

// Integer part and 1/256 fraction of coordinates (SplitCoordinate8 lane by lane): 256 c is
// exact, and NearestInt rounds ties to even; 32-bit lanes hold it for c < 2^22.
HWY_INLINE void Split8(hn::Vec<DF> c, hn::Vec<DI>* i, hn::Vec<DI>* f) {
  const DF df;
  const DI di;
  const auto q = hn::NearestInt(hn::Mul(c, hn::Set(df, 256.0f)));
  *i = hn::ShiftRight<8>(q);
  *f = hn::And(q, hn::Set(di, 0xFF));
}

// Integer weights and blend of one band: (w00 p00 + w10 p10 + w01 p01 + w11 p11 + 128) >> 8.
HWY_INLINE hn::Vec<DI> Blend8(hn::Vec<DI> w00, hn::Vec<DI> w10, hn::Vec<DI> w01, hn::Vec<DI> w11, hn::Vec<DI> p00,
                              hn::Vec<DI> p10, hn::Vec<DI> p01, hn::Vec<DI> p11) {
  const DI di;
  auto s = hn::Add(hn::Mul(w00, p00), hn::Mul(w10, p10));
  s = hn::Add(s, hn::Mul(w01, p01));
  s = hn::Add(s, hn::Mul(w11, p11));
  return hn::ShiftRight<8>(hn::Add(s, hn::Set(di, 128)));
}

void BilinearU8(const uint8_t* base, size_t stride, int32_t w, int32_t h, uint32_t bands, const float* u,
                const float* v, size_t n, uint8_t* out) {
  const DF df;
  const DI di;
  const D8 d8;
  const size_t N = hn::Lanes(df);
  size_t k = 0;
  // Invalid lanes read the region's first pixels: keep those reads inside its first row. Lanes
  // split coordinates below 2^22 and gather at 32-bit byte offsets; larger regions take the
  // scalar rule, which has no such limits.
  const bool fitsLanes = w < (1 << 22) && h < (1 << 22) && static_cast<uint64_t>(h) * stride < (1u << 31);
  if (fitsLanes && ((bands == 1 && w >= 4) || (bands == 3 && w >= 3) || (bands == 4 && w >= 2))) {
    const auto limit = hn::Set(df, static_cast<float>(1 << 22));
    const auto wI = hn::Set(di, w), hI = hn::Set(di, h), oneI = hn::Set(di, 1);
    const auto strideI = hn::Set(di, static_cast<int32_t>(stride));
    const auto bandsI = hn::Set(di, static_cast<int32_t>(bands));
    const auto mask8 = hn::Set(di, 0xFF);
    // A lane reads four bytes from each of its two left neighbours on: keep them inside the row
    // (one band: up to pixel i + 3; three bands: the first byte of pixel i + 2).
    const auto reach = hn::Set(di, bands == 1 ? 3 : bands == 3 ? 2 : 1);
    const int32_t* base32 = reinterpret_cast<const int32_t*>(base);
    for (; k + N <= n; k += N) {
      const auto uk = hn::LoadU(df, u + k), vk = hn::LoadU(df, v + k);
      const auto inF = hn::And(hn::And(hn::Ge(uk, hn::Zero(df)), hn::Ge(vk, hn::Zero(df))),
                               hn::And(hn::Lt(uk, limit), hn::Lt(vk, limit)));
      hn::Vec<DI> i, j, fx, fy;
      Split8(hn::IfThenElseZero(inF, uk), &i, &fx);
      Split8(hn::IfThenElseZero(inF, vk), &j, &fy);
      const auto valid =
          hn::And(hn::RebindMask(di, inF), hn::And(hn::Lt(hn::Add(i, oneI), wI), hn::Lt(hn::Add(j, oneI), hI)));
      if (!hn::AllTrue(di, hn::Or(hn::Not(valid), hn::Lt(hn::Add(i, reach), wI)))) {
        ScalarWarpRows().bilinearU8(base, stride, w, h, bands, u + k, v + k, N, out + k * bands);
        continue;
      }
      i = hn::IfThenElseZero(valid, i);
      j = hn::IfThenElseZero(valid, j);
      const auto w11 = hn::ShiftRight<8>(hn::Add(hn::Mul(fx, fy), hn::Set(di, 128)));
      const auto w01 = hn::Sub(fy, w11), w10 = hn::Sub(fx, w11);
      const auto w00 = hn::Add(hn::Sub(hn::Sub(hn::Set(di, 256), fx), fy), w11);
      const auto off = hn::Add(hn::Mul(j, strideI), hn::Mul(i, bandsI));
      const auto off2 = hn::Add(off, strideI);
      const auto top = hn::GatherOffset(di, base32, off), bottom = hn::GatherOffset(di, base32, off2);
      if (bands == 1) {
        const auto r = Blend8(w00, w10, w01, w11, hn::And(top, mask8), hn::And(hn::ShiftRight<8>(top), mask8),
                              hn::And(bottom, mask8), hn::And(hn::ShiftRight<8>(bottom), mask8));
        hn::StoreU(hn::DemoteTo(d8, hn::IfThenElseZero(valid, r)), d8, out + k);
      } else {
        const auto topR = hn::GatherOffset(di, base32, hn::Add(off, bandsI));
        const auto bottomR = hn::GatherOffset(di, base32, hn::Add(off2, bandsI));
        auto packed = hn::Zero(di);
        for (int c = 0; c < static_cast<int>(bands); ++c) {
          const auto sh = hn::Set(di, 8 * c);
          const auto r = Blend8(w00, w10, w01, w11, hn::And(hn::Shr(top, sh), mask8), hn::And(hn::Shr(topR, sh), mask8),
                                hn::And(hn::Shr(bottom, sh), mask8), hn::And(hn::Shr(bottomR, sh), mask8));
          packed = hn::Or(packed, hn::Shl(r, sh));
        }
        packed = hn::IfThenElseZero(valid, packed);
        if (bands == 4) {
          hn::StoreU(packed, di, reinterpret_cast<int32_t*>(out + k * 4));
        } else {
          HWY_ALIGN int32_t lanes[hn::MaxLanes(di)];
          hn::Store(packed, di, lanes);
          for (size_t l = 0; l < N; ++l) std::memcpy(out + (k + l) * 3, &lanes[l], 3);
        }
      }
    }
  }
  if (k < n) ScalarWarpRows().bilinearU8(base, stride, w, h, bands, u + k, v + k, n - k, out + k * bands);
}

}  // namespace HWY_NAMESPACE
}  // namespace kx
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace kx {

HWY_EXPORT(BilinearF32);
HWY_EXPORT(BilinearU8);

namespace {

void VecBilinearF32(const float* base, size_t stride, int32_t w, int32_t h, const float* u, const float* v, size_t n,
                    float* out) {
  HWY_DYNAMIC_DISPATCH(BilinearF32)(base, stride, w, h, u, v, n, out);
}
void VecBilinearU8(const uint8_t* base, size_t stride, int32_t w, int32_t h, uint32_t bands, const float* u,
                   const float* v, size_t n, uint8_t* out) {
  HWY_DYNAMIC_DISPATCH(BilinearU8)(base, stride, w, h, bands, u, v, n, out);
}

}  // namespace

const WarpRows& VectorWarpRows() {
  static const WarpRows rows = {VecBilinearF32, VecBilinearU8};
  return rows;
}

}  // namespace kx
#endif  // HWY_ONCE
