/*
 * Checks CPyramid and its typed forms. Cases cover level counts when odd sizes are floored or
 * rounded up, which option sets Create accepts, and sub-level sizes between octaves. They also
 * cover lazy one-time computation, each level matching a 5-tap binomial reduction of the previous
 * one with replicated borders, conversion of the base, and refusal of an empty source.
 */
#include "imageproc/pyramid.h"

#include <gtest/gtest.h>

#include <vector>

#include "imageproc/separable.h"
#include "tests/support/images.h"

namespace kx {
namespace {

using test::Clamp;
using test::Elem;

TEST(CPyramid, LevelCountsAndSizes) {
  struct Case {
    int32_t w, h;
    bool truncate;
    std::vector<std::pair<int32_t, int32_t>> sizes;
  };
  // Halving stops at 1 x 1, and each side stays at least 1. So 5 floors to 2 then 1, or rounds up
  // to 3, 2, 1, and 1 x 4 gives 1 x 2 then 1 x 1. A height of 480 reaches 1 one level before a
  // width of 640 does.
  const Case cases[] = {
      {1, 1, true, {{1, 1}}},
      {2, 1, true, {{2, 1}, {1, 1}}},
      {5, 5, true, {{5, 5}, {2, 2}, {1, 1}}},
      {5, 5, false, {{5, 5}, {3, 3}, {2, 2}, {1, 1}}},
      {1, 4, true, {{1, 4}, {1, 2}, {1, 1}}},
      {640,
       480,
       true,
       {{640, 480}, {320, 240}, {160, 120}, {80, 60}, {40, 30}, {20, 15}, {10, 7}, {5, 3}, {2, 1}, {1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << (c.truncate ? " floor" : " ceil"));
    const CImg src = test::ConstantImage(c.w, c.h, kTypeLumaF32, 0.5);
    CPyramid pyr;
    CPyramidParams p;
    p.truncateOdd = c.truncate ? 1 : 0;
    ASSERT_EQ(pyr.Create(src, &p), S_OK);
    // PyramidLevelCount gives the same count from the size alone, without building anything.
    EXPECT_EQ(PyramidLevelCount(c.w, c.h, c.truncate), static_cast<int32_t>(c.sizes.size()));
    ASSERT_EQ(pyr.LevelCount(), static_cast<int32_t>(c.sizes.size()));
    for (int32_t k = 0; k < pyr.LevelCount(); ++k) {
      HRESULT hr;
      const CImg& level = pyr.GetLevel(k, 0, &hr);
      EXPECT_EQ(hr, S_OK);
      EXPECT_EQ(level.Width(), c.sizes[k].first) << "level " << k;
      EXPECT_EQ(level.Height(), c.sizes[k].second) << "level " << k;
      // A constant stays constant through the replicate-bordered binomial.
      EXPECT_EQ(Elem(level, level.Width() - 1, level.Height() - 1, 0), 0.5f) << "level " << k;
    }
  }
}

TEST(CPyramid, OptionsCheck) {
  struct Case {
    int32_t kind, sub, steps;
    uint8_t keep;
    HRESULT want;
  };
  // Each row is reduceKind, subLevelsPerOctave, sizeStepsPerOctave, keepSubLevelSize and the
  // result. Kind 4 takes one sub-level but not two, kind 7 takes two only with keep 0, and a
  // sub-level or step count of 0 is refused.
  const Case cases[] = {
      {4, 1, 1, 0, S_OK},         {4, 2, 1, 0, E_INVALIDARG}, {2, 2, 1, 0, E_INVALIDARG}, {0, 3, 2, 1, S_OK},
      {8, 3, 1, 1, S_OK},         {7, 2, 1, 1, E_INVALIDARG}, {7, 2, 1, 0, S_OK},         {1, 1, 1, 0, E_INVALIDARG},
      {3, 1, 1, 0, E_INVALIDARG}, {5, 1, 1, 0, E_INVALIDARG}, {6, 1, 1, 0, E_INVALIDARG}, {12, 1, 1, 0, E_INVALIDARG},
      {4, 0, 1, 0, E_INVALIDARG}, {4, 1, 0, 0, E_INVALIDARG},
  };
  const CImg src = test::ConstantImage(8, 8, kTypeLumaF32, 0.5);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " sub " << c.sub << " steps " << c.steps << " keep "
                                    << int{c.keep});
    CPyramidParams p;
    p.reduceKind = c.kind;
    p.subLevelsPerOctave = c.sub;
    p.sizeStepsPerOctave = c.steps;
    p.keepSubLevelSize = c.keep;
    CPyramid pyr;
    EXPECT_EQ(pyr.Create(src, &p), c.want);
  }
}

TEST(CPyramid, SubLevelSizes) {
  const CImg src = test::ConstantImage(100, 60, kTypeLumaF32, 0.5);
  CPyramidParams p;
  p.reduceKind = 0;
  p.subLevelsPerOctave = 2;
  p.sizeStepsPerOctave = 2;  // the sub-level sits half an octave down
  CPyramid pyr;
  ASSERT_EQ(pyr.Create(src, &p), S_OK);
  // Widths halve 100, 50, 25, 12, 6, 3, 1, while heights reach 1 earlier, so there are 7 levels.
  EXPECT_EQ(pyr.LevelCount(), 7);              // 100x60 .. 1x1
  EXPECT_EQ(pyr.GetLevel(0, 1).Width(), 71);   // 100 / sqrt(2) = 70.7
  EXPECT_EQ(pyr.GetLevel(0, 1).Height(), 42);  // 60 / sqrt(2) = 42.4
  EXPECT_EQ(pyr.GetLevel(1, 0).Width(), 50);
  EXPECT_EQ(pyr.GetLevel(1, 1).Width(), 35);
  // No sub-level after the last octave: the base comes back.
  EXPECT_EQ(pyr.GetLevel(6, 1).Width(), 100);
  // A sub-level index past the octave's count also gives the base.
  EXPECT_EQ(pyr.GetLevel(0, 2).Width(), 100);
  EXPECT_EQ(pyr.LastComputed(), -1);  // kind 0 computes nothing
  p.keepSubLevelSize = 1;
  ASSERT_EQ(pyr.Create(src, &p), S_OK);
  // With keepSubLevelSize set, the sub-level keeps its octave's size: 50 here instead of 35.
  EXPECT_EQ(pyr.GetLevel(1, 1).Width(), 50);
}

TEST(CPyramid, LazyComputationOnce) {
  const CImg src = test::RandomImage(64, 48, kTypeLumaF32, 3);
  CCompositePyramid<CLumaFloatImg> pyr;
  EXPECT_EQ(pyr.LevelCount(), 0);
  ASSERT_EQ(pyr.Create(src), S_OK);
  EXPECT_EQ(pyr.LevelCount(), 7);
  // Level 0 is the source itself (same pixels) and computes nothing.
  EXPECT_EQ(pyr.GetLevel(0).Data(), src.Data());
  EXPECT_EQ(pyr.LastComputed(), -1);
  CLumaFloatImg& l3 = pyr.GetLevel(3);
  // LastComputed tracks the deepest level built so far; width 64 halves to 8 by level 3.
  EXPECT_EQ(pyr.LastComputed(), 3);
  EXPECT_EQ(l3.Width(), 8);
  // Levels 1 and 2 were computed on the way; writing into one is never undone.
  CLumaFloatImg& l2 = pyr.GetLevel(2);
  l2.Pix(0, 0)->y = -7.0f;
  EXPECT_EQ(pyr.GetLevel(2).Pix(0, 0)->y, -7.0f);
  EXPECT_EQ(pyr.LastComputed(), 3);
  // Beyond the pyramid: the base.
  EXPECT_EQ(pyr.GetLevel(99).Data(), src.Data());
}

// Level k is the binomial reduction of level k-1, written out directly.
TEST(CPyramid, ReductionMatchesDirectBinomial) {
  const CImg src = test::RandomImage(37, 22, kTypeLumaF32, 8);
  CTypedPyramid<CFloatImg> pyr;
  ASSERT_EQ(pyr.Create(src), S_OK);
  // Each axis uses weights 1, 4, 6, 4, 1 over 16. Output (x, y) centres on prev (2x, 2y), and taps
  // outside clamp to the edge as replicate bordering does.
  const float w[5] = {0.0625f, 0.25f, 0.375f, 0.25f, 0.0625f};
  for (int32_t k = 1; k < pyr.LevelCount(); ++k) {
    const CImg& prev = pyr.GetLevel(k - 1);
    const CFloatImg& cur = pyr.GetLevel(k);
    // Widths floor: 37, 18, 9, 4, 2, 1.
    ASSERT_EQ(cur.Width(), std::max(prev.Width() / 2, 1));
    for (int32_t y = 0; y < cur.Height(); ++y) {
      for (int32_t x = 0; x < cur.Width(); ++x) {
        double acc = 0;
        for (int j = 0; j < 5; ++j)
          for (int i = 0; i < 5; ++i)
            acc += w[j] * w[i] *
                   Elem(prev, Clamp(2 * x - 2 + i, 0, prev.Width() - 1), Clamp(2 * y - 2 + j, 0, prev.Height() - 1), 0);
        ASSERT_NEAR(*cur.Ptr(x, y), acc, 1e-6) << "level " << k << " at " << x << "," << y;
      }
    }
  }
}

TEST(CPyramid, TypedPyramidConvertsTheBase) {
  const CImg rgb = test::RandomImage(20, 10, kTypeRGBU8, 2);
  CCompositePyramid<CLumaFloatImg> pyr;
  ASSERT_EQ(pyr.Create(rgb), S_OK);
  const CLumaFloatImg& base = pyr.GetLevel(0);
  EXPECT_FALSE(base.SharesMemory(rgb));
  EXPECT_EQ(base.Type() & kTypeMask, kTypeLumaF32);
  // The expected luma weighs band 2 by 0.299, band 1 by 0.587 and band 0 by 0.114, after scaling
  // each byte. The sums are taken in the same order, so float rounding stays within 1e-6.
  const float lum = (0.299f * (Elem(rgb, 3, 4, 2) * 0.003921569f) + 0.587f * (Elem(rgb, 3, 4, 1) * 0.003921569f)) +
                    0.114f * (Elem(rgb, 3, 4, 0) * 0.003921569f);
  EXPECT_NEAR(base.Pix(3, 4)->y, lum, 1e-6f);
  EXPECT_EQ(pyr.GetLevel(1).Type() & kTypeMask, kTypeLumaF32);
  // An untyped pyramid keeps the source's type.
  CPyramid plain;
  ASSERT_EQ(plain.Create(rgb), S_OK);
  // The untyped pyramid reduces in RGB bytes and halves the width of 20 to 10.
  EXPECT_EQ(plain.GetLevel(1).Type() & kTypeMask, kTypeRGBU8);
  EXPECT_EQ(plain.GetLevel(1).Width(), 10);
}

TEST(CPyramid, EmptySourceFails) {
  CImg none;
  CPyramid pyr;
  // A source with no pixels is refused and leaves the pyramid with no levels.
  EXPECT_EQ(pyr.Create(none), E_IMG_BAD_INPUT);
  EXPECT_EQ(pyr.LevelCount(), 0);
}

}  // namespace
}  // namespace kx
