/*
 * CPyramid allocates every level image in Create through a factory, so derived pyramids get their
 * own image class, and keeps level 0 separately in base_. GetLevel fills levels lazily, using
 * lastComputed_ to record how far it has got. With S sub-levels per octave, level k, sub-level j
 * sits at levels_[k * S + j - 1], and level 0, sub-level 0 is the base. Only the binomial
 * reduction is computed, by a separable filter from the previous level.
 */
#include "imageproc/pyramid.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "core/convert.h"
#include "imageproc/separable.h"

namespace kx {

namespace {

// The nothrow new makes allocation failure show up as null, which callers turn into E_OUTOFMEMORY.
std::unique_ptr<CImg> NewPlainImage() { return std::unique_ptr<CImg>(new (std::nothrow) CImg); }

}  // namespace

HRESULT CheckPyramidParams(const CPyramidParams& p) {
  KX_CHECK_ARG(p.subLevelsPerOctave >= 1 && p.sizeStepsPerOctave >= 1);
  KX_CHECK_ARG(p.reduceKind >= 0 && p.reduceKind <= 11);
  switch (p.reduceKind) {
    case 2:
    // The binomial kind and kind 2 allow no sub-levels.
    case kReduceBinomial:
      KX_CHECK_ARG(p.subLevelsPerOctave == 1);
      break;
    case 7:
      // Kind 7 allows sub-levels only when their sizes shrink.
      KX_CHECK_ARG(p.subLevelsPerOctave == 1 || !p.keepSubLevelSize);
      break;
    case 1:
    case 3:
    case 5:
    case 6:
      return E_INVALIDARG;
    default:
      break;
  }
  return S_OK;
}

int32_t PyramidLevelCount(int32_t width, int32_t height, bool truncateOdd) {
  if (width < 1 || height < 1) return 0;
  const int32_t c = truncateOdd ? 0 : 1;
  int32_t count = 1;
  int32_t w = width, h = height;
  // h >= 2 is the same test as h > 1. For 5x3 with truncation this goes (5,3), (2,1), (1,0),
  // giving 3 levels; without it the sizes are (5,3), (3,2), (2,1), (1,1), giving 4.
  while (w > 1 || h >= 2) {
    w = (w + c) >> 1;
    h = (h + c) >> 1;
    ++count;
  }
  return count;
}

CPyramid::CPyramid() : factory_(&NewPlainImage) {}

CPyramid::CPyramid(ImgType levelType, ImageFactory factory) : levelType_(levelType), factory_(factory) {}

CPyramid::~CPyramid() { ReleaseLevels(); }

void CPyramid::ReleaseLevels() {
  levels_.clear();
  base_.reset();
  lastComputed_ = -1;
  created_ = false;
}

HRESULT CPyramid::Create(const CImg& source, const CPyramidParams* params) {
  const CPyramidParams p = params != nullptr ? *params : CPyramidParams{};
  KX_RETURN_IF_FAILED(CheckPyramidParams(p));
  // The options are checked before anything is released, so a bad record leaves the existing
  // pyramid as it was; an empty source is detected only after the release.
  ReleaseLevels();
  if (source.IsEmpty()) return E_IMG_BAD_INPUT;
  params_ = p;
  const bool typed = !TypeIsUndefined(levelType_);
  const ImgType type = typed ? levelType_ : (source.Type() & kTypeMask);
  const int32_t count = PyramidLevelCount(source.Width(), source.Height(), p.truncateOdd != 0);
  const int32_t S = p.subLevelsPerOctave;
  const int32_t c = p.truncateOdd ? 0 : 1;

  base_ = factory_();
  if (!base_) return E_OUTOFMEMORY;
  try {
    // There are count - 1 octave levels, plus S - 1 sub-levels for each of octaves 0 to count - 2,
    // which makes (count - 1) * S images.
    levels_.resize(static_cast<size_t>(count - 1) * static_cast<size_t>(S));
  } catch (const std::bad_alloc&) {
    levels_.clear();
    return E_OUTOFMEMORY;
  }
  // Octave sizes, a dimension of 1 staying 1.
  int32_t w = source.Width(), h = source.Height();
  for (int32_t k = 0; k < count; ++k) {
    if (k > 0) {
      w = w > 1 ? (w + c) >> 1 : 1;
      h = h > 1 ? (h + c) >> 1 : 1;
    }
    for (int32_t j = (k == 0 ? 1 : 0); j < S; ++j) {
      // With S = 3, level 0 sub-level 1 is index 0, and level 1 sub-level 0 is index 2.
      const size_t idx = static_cast<size_t>(k) * S + j - 1;
      if (idx >= levels_.size()) break;  // no sub-levels after the last octave
      int32_t lw = w, lh = h;
      if (j > 0 && !p.keepSubLevelSize) {
        // With 2 steps per octave, sub-level 1 scales by 0.5^0.5, so a width of 640 becomes
        // lround(452.55) = 453.
        const double f = std::pow(0.5, static_cast<double>(j) / p.sizeStepsPerOctave);
        lw = std::max(1, static_cast<int32_t>(std::lround(w * f)));
        lh = std::max(1, static_cast<int32_t>(std::lround(h * f)));
      }
      levels_[idx] = factory_();
      if (!levels_[idx]) return E_OUTOFMEMORY;
      // A failure here returns with created_ still false, so LevelCount reports 0 and GetLevel
      // returns the base until a later Create succeeds.
      KX_RETURN_IF_FAILED(levels_[idx]->Create(lw, lh, type));
    }
  }
  if (typed && !SameType(levelType_, source.Type())) {
    KX_RETURN_IF_FAILED(ConvertImage(*base_, source));
  } else {
    KX_RETURN_IF_FAILED(source.Share(*base_));
  }
  lastComputed_ = -1;
  created_ = true;
  return S_OK;
}

int32_t CPyramid::LevelCount() const {
  if (!created_) return 0;
  // This inverts the allocation size: (count - 1) * S / S + 1 = count.
  return static_cast<int32_t>(levels_.size() / static_cast<size_t>(params_.subLevelsPerOctave)) + 1;
}

CImg& CPyramid::GetLevel(int32_t level, int32_t subLevel, HRESULT* result) {
  if (result != nullptr) *result = S_OK;
  // The base is created on demand so that a reference can be returned even before Create.
  if (!base_) base_ = factory_();
  const int32_t S = params_.subLevelsPerOctave;
  if (!created_ || level < 0 || subLevel < 0 || subLevel >= S) return *base_;
  const int64_t idx = static_cast<int64_t>(level) * S + subLevel - 1;
  if (idx < 0 || idx >= static_cast<int64_t>(levels_.size())) return *base_;
  if (params_.reduceKind != kReduceNone && level > lastComputed_) {
    const int32_t previous = lastComputed_;
    // lastComputed_ is advanced before the loop, so a level that fails is not attempted again by
    // later calls.
    lastComputed_ = level;
    // The loop starts at 1 because level 0 is the base.
    for (int32_t k = std::max(previous + 1, 1); k <= level; ++k) {
      const HRESULT hr = ComputeLevel(k);
      if (Failed(hr)) {
        if (result != nullptr) *result = hr;
        break;
      }
    }
  }
  return *levels_[static_cast<size_t>(idx)];
}

HRESULT CPyramid::ComputeLevel(int32_t level) {
  // Kinds 2 and 7 to 11 land here and report E_NOTIMPL through GetLevel's result. Kind 0 never
  // calls this, because GetLevel skips it.
  if (params_.reduceKind != kReduceBinomial) return E_NOTIMPL;
  KX_CHECK_ARG(level >= 1 && level < LevelCount());
  // The binomial kind requires S = 1, so level k sits at index k - 1.
  const CImg& from = level == 1 ? *base_ : *levels_[static_cast<size_t>(level) - 2];
  CImg& to = *levels_[static_cast<size_t>(level) - 1];
  CKernelSet1D set;
  KX_RETURN_IF_FAILED(MakeBinomialReduceKernelSet(set));
  // The output rectangle is the smaller level's own, and the set's cycle of 2 maps each output to
  // twice its coordinate in `from`.
  return SeparableFilterSet(to, to.Rect(), from, set, set, BorderExtend(ExtendReplicate));
}

}  // namespace kx
