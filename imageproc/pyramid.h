// Image pyramids: a base image (level 0) and coarser levels, each half the size of the one
// before, computed on demand.
//
//   CCompositePyramid<CCompositeImg<LumaType<float>>> pyr;
//   pyr.Create(image);                  // options: CPyramidParams, default = binomial octaves
//   CLumaFloatImg& l2 = pyr.GetLevel(2);  // computes levels 1 and 2 on first use
//
// Level count: with c = 0 when truncateOdd is set (odd sizes halve downwards) and 1 otherwise,
// start with 1 and the base size and, while w > 1 or h > 1, halve both ((v + c) >> 1) and count.
// Level k has the base size halved k times, a dimension of 1 staying 1 (640x480 gives 10 levels
// down to 1x1). With subLevelsPerOctave S > 1 each octave k also has S - 1 sub-levels j whose
// size is the octave's times 0.5^(j / sizeStepsPerOctave), rounded (unless keepSubLevelSize);
// none follow the last octave.
//
// Reduction kind 4 makes level k = REDUCE(level k - 1): the binomial [1, 4, 6, 4, 1] / 16 on
// both axes keeping every second sample (output i centred on input 2i), replicate borders.
// Kind 0 only allocates the levels. Kinds 2, 7 to 11 pass the options check but compute
// nothing here (GetLevel reports E_NOTIMPL); kinds 1, 3, 5, 6 and above 11 are refused.
//
// GetLevel(k) computes the missing levels up to k in increasing order, once: the caller may
// write into any level it obtained and the pyramid never recomputes it. Level 0 is a view of
// the source (sharing its pixels, which must outlive it) when the types agree, else the source
// converted to the pyramid's type.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/image.h"

namespace kx {

// Reduction kinds this pyramid computes; the other accepted kinds compute nothing here.
enum PyramidReduceKind : int32_t {
  kReduceNone = 0,      // levels are allocated, never computed
  kReduceBinomial = 4,  // REDUCE with the 5-tap binomial, every second sample
};

struct CPyramidParams {
  int32_t reduceKind = kReduceBinomial;
  uint8_t postFlag = 0;
  uint8_t truncateOdd = 1;
  uint8_t keepSubLevelSize = 0;
  int32_t sizeStepsPerOctave = 1;
  int32_t subLevelsPerOctave = 1;
};

// E_INVALIDARG for option records no reduction can honour.
HRESULT CheckPyramidParams(const CPyramidParams& params);
// Number of octave levels of a width x height base (0 when either is below 1).
int32_t PyramidLevelCount(int32_t width, int32_t height, bool truncateOdd);

class CPyramid {
 public:
  // Levels take the source's type.
  CPyramid();
  virtual ~CPyramid();
  CPyramid(const CPyramid&) = delete;
  CPyramid& operator=(const CPyramid&) = delete;

  // Checks the options (null: the defaults), drops the previous levels, allocates every level
  // and sets level 0. A source without pixels or area: E_IMG_BAD_INPUT.
  HRESULT Create(const CImg& source, const CPyramidParams* params = nullptr);

  // The image of level k, sub-level j, computing missing levels first. Level 0, a sub-level
  // outside [0, subLevelsPerOctave) or a level beyond the pyramid give the base image. The
  // result code of the computation goes to `result` when given.
  CImg& GetLevel(int32_t level, int32_t subLevel = 0, HRESULT* result = nullptr);

  int32_t LevelCount() const;
  ImgType LevelType() const { return levelType_; }
  const CPyramidParams& Params() const { return params_; }
  // Index of the last level computed so far (-1: none beyond the base).
  int32_t LastComputed() const { return lastComputed_; }

 protected:
  using ImageFactory = std::unique_ptr<CImg> (*)();
  CPyramid(ImgType levelType, ImageFactory factory);

 private:
  HRESULT ComputeLevel(int32_t level);
  void ReleaseLevels();

  ImgType levelType_ = kTypeUndefined;
  ImageFactory factory_ = nullptr;
  std::unique_ptr<CImg> base_;
  CPyramidParams params_;
  std::vector<std::unique_ptr<CImg>> levels_;
  int32_t lastComputed_ = -1;
  bool created_ = false;
};

// One band of T per pixel.
template <typename ImgT>
class CTypedPyramid : public CPyramid {
 public:
  using Elem = typename std::remove_pointer<decltype(std::declval<ImgT>().Row(0))>::type;
  CTypedPyramid() : CPyramid(MakeImgType(ElemTypeOf<Elem>::value, 1), &New) {}
  ImgT& GetLevel(int32_t level, int32_t subLevel = 0, HRESULT* result = nullptr) {
    return static_cast<ImgT&>(CPyramid::GetLevel(level, subLevel, result));
  }

 private:
  static std::unique_ptr<CImg> New() { return std::unique_ptr<CImg>(new ImgT); }
};

// Pixels of the composite type of ImgT.
template <typename ImgT>
class CCompositePyramid : public CPyramid {
 public:
  CCompositePyramid() : CPyramid(ImgT::kClassType & kTypeMask, &New) {}
  ImgT& GetLevel(int32_t level, int32_t subLevel = 0, HRESULT* result = nullptr) {
    return static_cast<ImgT&>(CPyramid::GetLevel(level, subLevel, result));
  }

 private:
  static std::unique_ptr<CImg> New() { return std::unique_ptr<CImg>(new ImgT); }
};

}  // namespace kx
