#include "imageproc/separable.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "core/convert.h"
#include "core/parallel.h"
#include "imageproc/block.h"
#include "imageproc/separable_rows.h"

namespace kx {

namespace {

constexpr int32_t kBlock = 128;

// One axis's filter: a kernel, or a kernel set.
struct AxisFilter {
  const CKernel1D* kernel = nullptr;
  const CKernelSet1D* set = nullptr;
};

struct OutputTaps {
  int32_t start;  // first input read, in input coordinates
  int32_t taps;
  const float* c;
};

// What outputs [o0, o0 + n) of one axis read. `stride` is 1 when every output uses the same
// kernel at consecutive starts, 2 for one kernel advancing two inputs per output (decimation),
// -2 for two kernels advancing one input per pair (doubling), 0 otherwise.
struct AxisPlan {
  std::vector<OutputTaps> out;
  int32_t first = 0;
  int32_t end = 0;
  int32_t stride = 0;
};

void PlanAxis(const AxisFilter& f, int32_t o0, int32_t n, AxisPlan& plan) {
  plan.out.resize(static_cast<size_t>(n));
  if (f.kernel != nullptr) {
    const CKernel1D& k = *f.kernel;
    for (int32_t i = 0; i < n; ++i) plan.out[i] = {o0 + i - k.Center(), k.Taps(), k.Coefficients()};
    plan.first = o0 - k.Center();
    plan.end = plan.first + n - 1 + k.Taps();
    plan.stride = 1;
    return;
  }
  // Locate the first output, then step through the phases: every N outputs the inputs advance
  // by the cycle.
  const CKernelSet1D& s = *f.set;
  const int32_t count = s.Count();
  int32_t k, start;
  s.Locate(o0, &k, &start);
  int64_t base = static_cast<int64_t>(start) - s.Offset(k);
  int32_t lo = INT32_MAX, hi = INT32_MIN;
  for (int32_t i = 0; i < n; ++i) {
    const CKernel1D& kernel = s.Kernel(k);
    const int32_t st = static_cast<int32_t>(base + s.Offset(k));
    plan.out[i] = {st, kernel.Taps(), kernel.Coefficients()};
    lo = std::min(lo, st);
    hi = std::max(hi, st + kernel.Taps());
    if (++k == count) {
      k = 0;
      base += s.Cycle();
    }
  }
  plan.first = lo;
  plan.end = hi;
  plan.stride = s.Count() == 1 && s.Cycle() <= 2   ? static_cast<int32_t>(s.Cycle())
                : s.Count() == 2 && s.Cycle() == 1 ? -2
                                                   : 0;
}

bool IsNativeElem(ElemType e) { return e == ElemU8 || e == ElemS8 || e == ElemU16 || e == ElemS16 || e == ElemF32; }

template <typename T>
void StoreRounded(const float* in, T* out, size_t n, float lo, float hi) {
  for (size_t e = 0; e < n; ++e) {
    const float v = in[e];
    out[e] = v >= hi ? static_cast<T>(hi) : v > lo ? static_cast<T>(std::nearbyint(v)) : static_cast<T>(lo);
  }
}

template <typename T>
void VerticalT(const uint8_t* const* rows, const float* c, int32_t taps, float* out, size_t n) {
  const T* r0 = reinterpret_cast<const T*>(rows[0]);
  for (size_t e = 0; e < n; ++e) out[e] = c[0] * static_cast<float>(r0[e]);
  for (int32_t i = 1; i < taps; ++i) {
    const T* r = reinterpret_cast<const T*>(rows[i]);
    const float ci = c[i];
    for (size_t e = 0; e < n; ++e) out[e] = out[e] + ci * static_cast<float>(r[e]);
  }
}

class CSeparableRunner {
 public:
  CSeparableRunner(CImg& dst, const ImgRect& rect, const CImg& src, const AxisFilter& fx, const AxisFilter& fy,
                   const BorderExtend& ext)
      : dst_(dst), rect_(rect), src_(src), fx_(fx), fy_(fy), ext_(ext), rows_(SelectSeparableRows()) {}
  // A second destination from the same vertical pass with its own horizontal filter (fx2 a
  // kernel); both destinations float like the source.
  CSeparableRunner(CImg& dst, CImg& dst2, const ImgRect& rect, const CImg& src, const AxisFilter& fx,
                   const AxisFilter& fx2, const AxisFilter& fy, const BorderExtend& ext)
      : CSeparableRunner(dst, rect, src, fx, fy, ext) {
    dst2_ = &dst2;
    fx2_ = fx2;
  }

  // The blocks of `part`, a band of the rectangle's rows; other bands may run at the same time
  // on runners of their own, since blocks write disjoint destination pixels.
  HRESULT Run(const ImgRect& part) {
    const ImgType srcType = src_.Type() & kTypeMask;
    const ImgType dstType = dst_.Type() & kTypeMask;
    srcElem_ = TypeElem(srcType);
    dstElem_ = TypeElem(dstType);
    const uint32_t srcBands = TypeBands(srcType), dstBands = TypeBands(dstType);
    bands_ = std::min(srcBands, dstBands);
    native_ = srcElem_ == dstElem_ && srcBands == dstBands && IsNativeElem(srcElem_);
    if (native_ || (srcElem_ == ElemF32 && srcBands == bands_)) {
      readType_ = srcType;
    } else {
      readType_ = MakeImgType(ElemF32, bands_, srcBands == bands_ ? TypeFormat(srcType) : PixNone);
    }
    workType_ = MakeImgType(ElemF32, bands_);
    dstType_ = dstType;
    KX_RETURN_IF_FAILED(PrepareDirect());
    try {
      // Straight from the source, whole rows at a time: the vertical pass then streams along
      // rows the prefetcher follows; blocks 128 wide began each row segment with cache misses
      // that cost more than its arithmetic.
      const int32_t blockWidth = direct_ ? std::max(part.Width(), 1) : kBlock;
      return ForEachBlock(part, blockWidth, kBlock, [this](const ImgRect& b) { return Block(b); });
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

 private:
  HRESULT Block(const ImgRect& block) {
    const int32_t bw = block.Width(), bh = block.Height();
    PlanAxis(fx_, block.left, bw, px_);
    if (dst2_ != nullptr) PlanAxis(fx2_, block.left, bw, px2_);
    firstOutput_ = block.left;
    PlanAxis(fy_, block.top, bh, py_);
    ImgRect need{px_.first, py_.first, px_.end, py_.end};
    if (dst2_ != nullptr) {
      need.left = std::min(need.left, px2_.first);
      need.right = std::max(need.right, px2_.end);
    }
    tmpFirst_ = need.left;
    const CImg* in = &src_;
    if (!direct_) {
      KX_RETURN_IF_FAILED(blockSrc_.Get(src_, need, readType_, ext_));
      in = &blockSrc_.Image();
    }
    const size_t B = bands_;
    const size_t inElems = static_cast<size_t>(need.Width()) * B;
    const size_t outElems = static_cast<size_t>(bw) * B;
    tmp_.resize(inElems);
    row_.resize(outElems);
    // Row pointers of the input rectangle, once per block: the vertical pass of output row y
    // reads rows [start, start + taps) of it.
    const size_t needRows = static_cast<size_t>(need.Height());
    rowPtrs_.resize(needRows);
    if (!direct_) {
      for (size_t r = 0; r < needRows; ++r) rowPtrs_[r] = in->RowPtr(static_cast<int32_t>(r));
    } else {
      PrepareDirectRows(need);
    }

    const uint32_t dstPs = dst_.PixelSize();
    for (int32_t y = 0; y < bh; ++y) {
      // Vertical pass: one float row of the input rectangle's width.
      const OutputTaps& ty = py_.out[y];
      const size_t r0 = static_cast<size_t>(ty.start - need.top);
      if (!direct_) {
        KX_RETURN_IF_FAILED(Vertical(rowPtrs_.data() + r0, ty.c, ty.taps, tmp_.data(), inElems));
      } else {
        KX_RETURN_IF_FAILED(VerticalDirect(need, ty, r0));
      }
      // Horizontal pass, straight into a float destination row when the types allow.
      uint8_t* dstRow = dst_.RowPtr(block.top - rect_.top + y) + static_cast<size_t>(block.left - rect_.left) * dstPs;
      const bool direct = native_ && dstElem_ == ElemF32;
      float* out = direct ? reinterpret_cast<float*>(dstRow) : row_.data();
      Horizontal(px_, fx_, out, bw);
      if (dst2_ != nullptr) {
        // Float to float only (the pair's entry checks): straight into the row.
        uint8_t* row2 = dst2_->RowPtr(block.top - rect_.top + y) + static_cast<size_t>(block.left - rect_.left) * dstPs;
        Horizontal(px2_, fx2_, reinterpret_cast<float*>(row2), bw);
      }
      if (direct) continue;
      if (native_) {
        switch (dstElem_) {
          case ElemU8:
            rows_.storeU8(out, dstRow, outElems);
            break;
          case ElemS8:
            StoreRounded(out, reinterpret_cast<int8_t*>(dstRow), outElems, -128.0f, 127.0f);
            break;
          case ElemU16:
            StoreRounded(out, reinterpret_cast<uint16_t*>(dstRow), outElems, 0.0f, 65535.0f);
            break;
          case ElemS16:
            StoreRounded(out, reinterpret_cast<int16_t*>(dstRow), outElems, -32768.0f, 32767.0f);
            break;
          default:
            return E_NOTIMPL;
        }
      } else {
        KX_RETURN_IF_FAILED(ConvertSpan(dstRow, dstType_, out, workType_, outElems, false));
      }
    }
    return S_OK;
  }

  HRESULT Vertical(const uint8_t* const* ptrs, const float* c, int32_t taps, float* out, size_t n) {
    switch (TypeElem(readType_)) {
      case ElemU8:
        rows_.verticalU8(ptrs, c, taps, out, n);
        break;
      case ElemF32:
        rows_.verticalF32(reinterpret_cast<const float* const*>(ptrs), c, taps, out, n);
        break;
      case ElemS8:
        VerticalT<int8_t>(ptrs, c, taps, out, n);
        break;
      case ElemU16:
        VerticalT<uint16_t>(ptrs, c, taps, out, n);
        break;
      case ElemS16:
        VerticalT<int16_t>(ptrs, c, taps, out, n);
        break;
      default:
        return E_NOTIMPL;  // the read type is always one of the above
    }
    return S_OK;
  }

  // The row of input row r (source coordinates) under modeY: a source row, or the constant row.
  const uint8_t* SourceRow(int32_t r) const {
    const int32_t h = src_.Height();
    if (r >= 0 && r < h) return src_.RowPtr(r);
    switch (ext_.modeY) {
      case ExtendReplicate:
        return src_.RowPtr(r < 0 ? 0 : h - 1);
      case ExtendWrap:
        return src_.RowPtr(static_cast<int32_t>(((static_cast<int64_t>(r) % h) + h) % h));
      default:
        return constY_.Data();
    }
  }

  // The vertical pass straight from the source, with the border rules applied on the fly: the
  // same values a fetched, extended block would give. Rows outside come from SourceRow; columns
  // outside are the vertical filter of the edge column (replicate) or of the constant column
  // (the horizontal rule also covers the corners).
  void PrepareDirectRows(const ImgRect& need) {
    const size_t needRows = static_cast<size_t>(need.Height());
    const uint32_t ps = src_.PixelSize();
    const int32_t w = src_.Width();
    ox0_ = std::max(need.left, 0);
    ox1_ = std::min(need.right, w);
    const size_t off = static_cast<size_t>(std::max(0, std::min(ox0_, w - 1))) * ps;
    for (size_t r = 0; r < needRows; ++r) rowPtrs_[r] = SourceRow(need.top + static_cast<int32_t>(r)) + off;
    leftPtrs_.clear();
    rightPtrs_.clear();
    if (need.left < 0) {
      leftPtrs_.resize(needRows);
      for (size_t r = 0; r < needRows; ++r) {
        leftPtrs_[r] = ext_.modeX == ExtendReplicate ? SourceRow(need.top + static_cast<int32_t>(r)) : constX_.Data();
      }
    }
    if (need.right > w) {
      rightPtrs_.resize(needRows);
      const size_t last = static_cast<size_t>(w - 1) * ps;
      for (size_t r = 0; r < needRows; ++r) {
        rightPtrs_[r] =
            ext_.modeX == ExtendReplicate ? SourceRow(need.top + static_cast<int32_t>(r)) + last : constX_.Data();
      }
    }
  }

  // The vertical pass straight from the source, with the border rules applied on the fly: the
  // same values a fetched, extended block would give. Rows outside come from SourceRow; columns
  // outside are the vertical filter of the edge column (replicate) or of the constant column
  // (the horizontal rule also covers the corners).
  HRESULT VerticalDirect(const ImgRect& need, const OutputTaps& ty, size_t r0) {
    const size_t B = bands_;
    if (ox0_ < ox1_) {
      KX_RETURN_IF_FAILED(Vertical(rowPtrs_.data() + r0, ty.c, ty.taps,
                                   tmp_.data() + static_cast<size_t>(ox0_ - need.left) * B,
                                   static_cast<size_t>(ox1_ - ox0_) * B));
    }
    float edge[kMaxBands];
    auto fill = [&](int32_t x0, int32_t x1, const std::vector<const uint8_t*>& ptrs) -> HRESULT {
      if (x0 >= x1) return S_OK;
      KX_RETURN_IF_FAILED(Vertical(ptrs.data() + r0, ty.c, ty.taps, edge, B));
      for (int32_t x = x0; x < x1; ++x) {
        std::copy(edge, edge + B, tmp_.data() + static_cast<size_t>(x - need.left) * B);
      }
      return S_OK;
    };
    KX_RETURN_IF_FAILED(fill(need.left, std::min(0, need.right), leftPtrs_));
    return fill(std::max(src_.Width(), need.left), need.right, rightPtrs_);
  }

  // Whether the border rules can be applied on the fly (VerticalDirect), and the constant
  // pixels they need, taken from the region fetch itself so that the values are its own.
  HRESULT PrepareDirect() {
    const auto constantLike = [](uint32_t m) {
      return m == ExtendZero || m == ExtendConstant || m == ExtendMax || m == ExtendMin;
    };
    direct_ = SameType(readType_, src_.Type()) && src_.Width() >= 1 && src_.Height() >= 1 &&
              (ext_.modeX == ExtendReplicate || constantLike(ext_.modeX)) &&
              (ext_.modeY == ExtendReplicate || ext_.modeY == ExtendWrap || constantLike(ext_.modeY));
    if (!direct_) return S_OK;
    const SourceLayout layout = SourceLayout::Of(src_);
    if (constantLike(ext_.modeX)) {
      KX_RETURN_IF_FAILED(FetchRegionExtended(constX_, ImgRect{-1, 0, 0, 1}, layout, src_, ext_));
    }
    if (constantLike(ext_.modeY)) {
      KX_RETURN_IF_FAILED(FetchRegionExtended(constY_, ImgRect{0, -1, src_.Width(), 0}, layout, src_, ext_));
    }
    return S_OK;
  }

  // The horizontal pass of plan `px` (of filter `fx`) over the vertical pass's row.
  void Horizontal(const AxisPlan& px, const AxisFilter& fx, float* out, int32_t bw) {
    const size_t B = bands_;
    const float* base = tmp_.data();
    if (px.stride == 1) {
      const OutputTaps& t = px.out[0];
      rows_.horizontal(base + static_cast<size_t>(t.start - tmpFirst_) * B, B, t.c, t.taps, out,
                       static_cast<size_t>(bw) * B);
      return;
    }
    if (px.stride == 2 && B == 1) {
      const OutputTaps& t = px.out[0];
      rows_.decimate2(base + (t.start - tmpFirst_), t.c, t.taps, out, static_cast<size_t>(bw));
      return;
    }
    int32_t x = 0;
    if (px.stride == -2 && B == 1 && bw >= 3) {
      // Doubling: pairs of (even, odd) outputs; an odd first output goes alone.
      int32_t k, start;
      fx.set->Locate(firstOutput_, &k, &start);
      if (k == 1) {
        OneOutput(px, out, 0);
        x = 1;
      }
      const size_t pairs = static_cast<size_t>(bw - x) / 2;
      const OutputTaps& e = px.out[x];
      const OutputTaps& o = px.out[x + 1];
      rows_.upsample2(base + (e.start - tmpFirst_), e.c, e.taps, base + (o.start - tmpFirst_), o.c, o.taps, out + x,
                      pairs);
      x += static_cast<int32_t>(2 * pairs);
    }
    for (; x < bw; ++x) OneOutput(px, out, x);
  }

  void OneOutput(const AxisPlan& px, float* out, int32_t x) {
    const size_t B = bands_;
    const float* base = tmp_.data();
    {
      const OutputTaps& t = px.out[x];
      const float* p = base + static_cast<size_t>(t.start - tmpFirst_) * B;
      for (size_t b = 0; b < B; ++b) {
        float acc = t.c[0] * p[b];
        for (int32_t i = 1; i < t.taps; ++i) acc = acc + t.c[i] * p[static_cast<size_t>(i) * B + b];
        out[static_cast<size_t>(x) * B + b] = acc;
      }
    }
  }

  CImg& dst_;
  CImg* dst2_ = nullptr;
  const ImgRect rect_;
  const CImg& src_;
  const AxisFilter fx_, fy_;
  AxisFilter fx2_;
  const BorderExtend& ext_;
  const SeparableRows& rows_;

  ElemType srcElem_ = ElemU8, dstElem_ = ElemU8;
  uint32_t bands_ = 1;
  bool native_ = false;
  ImgType readType_ = kTypeUndefined, workType_ = kTypeUndefined, dstType_ = kTypeUndefined;

  bool direct_ = false;
  CImg constX_, constY_;
  CBlockSource blockSrc_;
  AxisPlan px_, px2_, py_;
  std::vector<float> tmp_, row_;
  std::vector<const uint8_t*> rowPtrs_, leftPtrs_, rightPtrs_;
  int32_t ox0_ = 0, ox1_ = 0;
  int32_t firstOutput_ = 0;
  int32_t tmpFirst_ = 0;  // the input column the vertical pass's row starts at
};

// The blocks of `rect` on runners made from `args`. Rows of blocks go to any worker: every
// block's values are the same whoever computes it and in whatever order. A rectangle of fewer
// than two block rows is not worth a split.
template <typename... Args>
HRESULT RunBlocks(const ImgRect& rect, Args&&... args) {
  const int64_t blockRows = (static_cast<int64_t>(rect.Height()) + kBlock - 1) / kBlock;
  if (blockRows < 2 || ParallelThreads() == 1) {
    CSeparableRunner runner(args...);
    return runner.Run(rect);
  }
  // One runner for each thread that takes part, its buffers serving every block row it takes.
  return ForEachBandOnWorkers<CSeparableRunner>(
      rect, kBlock, [](const ImgRect& part, CSeparableRunner& runner) { return runner.Run(part); }, args...);
}

// Checks, output preparation, then the blocks.
HRESULT Filter(CImg& dst, const ImgRect& rect, const CImg& src, const AxisFilter& fx, const AxisFilter& fy,
               const BorderExtend& ext) {
  if (!src.HasPixels()) return E_IMG_BAD_INPUT;
  if (dst.SharesMemory(src)) return E_IMG_BAD_OUTPUT;
  if (rect.IsEmpty()) return S_OK;
  KX_RETURN_IF_FAILED(PrepareOutput(dst, rect.Width(), rect.Height(), src.Type() & kTypeMask));
  KX_CHECK_ARG(IsConvertible(src.Type() & kTypeMask, dst.Type() & kTypeMask));
  KX_CHECK_ARG(src.Bands() <= kMaxBands && dst.Bands() <= kMaxBands);
  return RunBlocks(rect, dst, rect, src, fx, fy, ext);
}

}  // namespace

HRESULT SeparableFilter(CImg& dst, const ImgRect& rect, const CImg& src, const CKernel1D& kernelX,
                        const CKernel1D& kernelY, const BorderExtend& ext) {
  KX_CHECK_ARG(kernelX.HasCoefficients() && kernelY.HasCoefficients());
  AxisFilter fx, fy;
  fx.kernel = &kernelX;
  fy.kernel = &kernelY;
  return Filter(dst, rect, src, fx, fy, ext);
}

HRESULT SeparableFilterPair(CImg& dstA, CImg& dstB, const ImgRect& rect, const CImg& src, const CKernel1D& kernelXA,
                            const CKernel1D& kernelXB, const CKernel1D& kernelY, const BorderExtend& ext) {
  KX_CHECK_ARG(kernelXA.HasCoefficients() && kernelXB.HasCoefficients() && kernelY.HasCoefficients());
  if (&dstA == &dstB) return E_INVALIDARG;
  AxisFilter fa, fb, fy;
  fa.kernel = &kernelXA;
  fb.kernel = &kernelXB;
  fy.kernel = &kernelY;
  // One vertical pass for both where source and destinations are plain float images; any other
  // case as two filters.
  const auto plainFloat = [&](const CImg& img) {
    return TypeElem(img.Type() & kTypeMask) == ElemF32 && img.Bands() == src.Bands();
  };
  const auto twoFilters = [&] {
    KX_RETURN_IF_FAILED(Filter(dstA, rect, src, fa, fy, ext));
    return Filter(dstB, rect, src, fb, fy, ext);
  };
  if (!src.HasPixels() || !plainFloat(src) || src.Bands() > kMaxBands || rect.IsEmpty() || dstA.SharesMemory(src) ||
      dstB.SharesMemory(src)) {
    return twoFilters();
  }
  KX_RETURN_IF_FAILED(PrepareOutput(dstA, rect.Width(), rect.Height(), src.Type() & kTypeMask));
  KX_RETURN_IF_FAILED(PrepareOutput(dstB, rect.Width(), rect.Height(), src.Type() & kTypeMask));
  if (!plainFloat(dstA) || !plainFloat(dstB)) return twoFilters();
  if (dstA.SharesMemory(dstB)) return E_IMG_BAD_OUTPUT;
  return RunBlocks(rect, dstA, dstB, rect, src, fa, fb, fy, ext);
}

HRESULT SeparableFilterSet(CImg& dst, const ImgRect& rect, const CImg& src, const CKernelSet1D& setX,
                           const CKernelSet1D& setY, const BorderExtend& ext) {
  KX_CHECK_ARG(setX.IsValid() && setY.IsValid());
  if (setX.IsSimple() && setY.IsSimple()) {
    return SeparableFilter(dst, rect, src, setX.Kernel(0), setY.Kernel(0), ext);
  }
  // The binomial reduction (and every one-kernel decimation by 2) needs no special entry: the
  // plans mark it and the passes use the decimating row kernel.
  AxisFilter fx, fy;
  fx.set = &setX;
  fy.set = &setY;
  return Filter(dst, rect, src, fx, fy, ext);
}

HRESULT MakeHalvingKernelSet(CKernelSet1D& set) {
  CKernel1D k;
  KX_RETURN_IF_FAILED(k.Create(3, 1, kKernelHalving3));
  KX_RETURN_IF_FAILED(set.Resize(1));
  set.SetCycle(2);
  return set.SetKernel(0, k, -1);
}

HRESULT MakeBinomialReduceKernelSet(CKernelSet1D& set) {
  CKernel1D k;
  KX_RETURN_IF_FAILED(k.Create(5, 2, kKernelBinomial5));
  KX_RETURN_IF_FAILED(set.Resize(1));
  set.SetCycle(2);
  return set.SetKernel(0, k, -2);
}

HRESULT HalveImage(CImg& dst, const ImgRect& rect, const CImg& src) {
  if (!src.HasPixels()) return E_IMG_BAD_INPUT;
  if (dst.SharesMemory(src)) return E_IMG_BAD_OUTPUT;
  CKernelSet1D set;
  KX_RETURN_IF_FAILED(MakeHalvingKernelSet(set));
  return SeparableFilterSet(dst, rect, src, set, set, BorderExtend(ExtendReplicate));
}

}  // namespace kx
