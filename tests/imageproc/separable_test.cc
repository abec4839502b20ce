/*
 * Checks the separable filtering library against references that are built independently of it. It
 * covers kernel and kernel-set construction: argument checks, the floor-division phase lookup and
 * the shaped resampling builders. It then tests SeparableFilter, SeparableFilterSet,
 * SeparableFilterPair and HalveImage against a double-precision direct oracle, and finally the
 * vector kernels against the scalar path on each Highway target. The oracle has two parts: AxisRef
 * copies a kernel or kernel set into plain vectors and maps an output coordinate to its kernel and
 * first input, and DirectFilter sums the 2-D product over that window. ExpectMatchesOracle then
 * compares the stored numbers with a rounding tolerance. Tests that change the global thread count
 * with SetParallelThreads set it back to 1, so later tests run on one thread.
 */
#include "imageproc/separable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "core/convert.h"
#include "core/parallel.h"
#include "core/simd.h"
#include "hwy/tests/hwy_gtest.h"
#include "tests/support/images.h"

namespace kx {
namespace {

using test::Clamp;
using test::Elem;

// ---------------------------------------------------------------------------------------------
// Kernels and kernel sets.

TEST(CKernel1D, CreateChecksArgumentsAndDefaultsToImpulse) {
  // Create must refuse zero taps and a center equal to the tap count or below zero. Without
  // coefficients it fills an impulse of 1 at the center, and the coefficient storage must be
  // 16-byte aligned.
  CKernel1D k;
  EXPECT_EQ(k.Create(0, 0), E_INVALIDARG);
  EXPECT_EQ(k.Create(3, 3), E_INVALIDARG);
  EXPECT_EQ(k.Create(3, -1), E_INVALIDARG);
  ASSERT_EQ(k.Create(5, 2), S_OK);
  EXPECT_EQ(k.Taps(), 5);
  EXPECT_EQ(k.Center(), 2);
  for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(k[i], i == 2 ? 1.0f : 0.0f);
  const float c[3] = {1, 2, 3};
  ASSERT_EQ(k.Create(3, 0, c), S_OK);
  EXPECT_EQ(k[0], 1.0f);
  EXPECT_EQ(k[2], 3.0f);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(k.Coefficients()) % 16, 0u);
}

TEST(CKernelSet1D, SetKernelRejectsBadIndexAndEmptyKernel) {
  // Resize leaves each slot holding an empty kernel of 0 taps. SetKernel refuses that empty kernel
  // and indices outside 0..Count()-1, but accepts any offset, negative ones included.
  CKernelSet1D set;
  ASSERT_EQ(set.Resize(2), S_OK);
  EXPECT_EQ(set.Kernel(1).Taps(), 0);
  CKernel1D k;
  EXPECT_EQ(set.SetKernel(0, k, 0), E_INVALIDARG);
  ASSERT_EQ(k.Create(3, 1), S_OK);
  EXPECT_EQ(set.SetKernel(2, k, 0), E_INVALIDARG);
  EXPECT_EQ(set.SetKernel(-1, k, 0), E_INVALIDARG);
  EXPECT_EQ(set.SetKernel(1, k, -4), S_OK);
  EXPECT_EQ(set.Offset(1), -4);
}

TEST(CKernelSet1D, LocateAndInputSpanUseFloorDivision) {
  // Doubling: kernel 0 = 3 taps at offset -1, kernel 1 = 2 taps at offset 0, cycle 1.
  CKernelSet1D set;
  const float k0[3] = {0.125f, 0.75f, 0.125f}, k1[2] = {0.5f, 0.5f};
  CKernel1D a, b;
  ASSERT_EQ(a.Create(3, 1, k0), S_OK);
  ASSERT_EQ(b.Create(2, 0, k1), S_OK);
  ASSERT_EQ(set.Resize(2), S_OK);
  ASSERT_EQ(set.SetKernel(0, a, -1), S_OK);
  ASSERT_EQ(set.SetKernel(1, b, 0), S_OK);
  struct Case {
    int32_t x, kernel, start;
  };
  // With two kernels and cycle 1, x = 5 has quotient 2 and remainder 1, giving kernel 1 and start
  // 0 + 2 = 2. x = -3 floors to quotient -2 with remainder 1, giving kernel 1 and start 0 - 2 =
  // -2; truncating division would instead give remainder -1, which names no kernel.
  for (const Case c : {Case{0, 0, -1}, {1, 1, 0}, {2, 0, 0}, {5, 1, 2}, {-1, 1, -1}, {-2, 0, -2}, {-3, 1, -2}}) {
    SCOPED_TRACE(c.x);
    int32_t k, s;
    set.Locate(c.x, &k, &s);
    EXPECT_EQ(k, c.kernel);
    EXPECT_EQ(s, c.start);
  }
  int32_t first, end;
  // Output -3 reads inputs -2 and -1, and output -2 reads -2..0, so the first input is -2. Output
  // 3 has quotient 1 and remainder 1, so it starts at 1 and reads 1 and 2, making the exclusive
  // end 3.
  set.InputSpan(-3, 7, &first, &end);  // outputs -3 .. 3
  EXPECT_EQ(first, -2);
  EXPECT_EQ(end, 3);  // output 3: kernel 1 at start 1, two taps
}

TEST(BuildResampleKernelSet, TentHalvingExample) {
  CKernelSet1D set;
  KernelShapeParams p;
  p.s = 2.0f;
  // With s = 2 the tent gives input distances -1, 0 and 1 the weights 0.5, 1 and 0.5. Normalised
  // by their sum of 2 these become 0.25, 0.5 and 0.25, in one phase that moves two inputs per
  // output.
  ASSERT_EQ(BuildResampleKernelSet(set, 2, 1, 2, true, 0.0f, ShapeFunction(KernelShape::Tent), &p), S_OK);
  ASSERT_EQ(set.Count(), 1);
  EXPECT_EQ(set.Cycle(), 2u);
  ASSERT_EQ(set.Kernel(0).Taps(), 3);
  EXPECT_EQ(set.Kernel(0)[0], 0.25f);
  EXPECT_EQ(set.Kernel(0)[1], 0.5f);
  EXPECT_EQ(set.Kernel(0)[2], 0.25f);
  EXPECT_EQ(set.Offset(0), -1);
  // The shaped builder gives the same set (H = ceil(s) = 2).
  CKernelSet1D shaped;
  ASSERT_EQ(BuildShapedKernelSet(shaped, 2, 1, 0.0f, KernelShape::Tent), S_OK);
  // The two builders must yield equal sets under operator==, and CopyFrom must yield an equal
  // copy.
  EXPECT_TRUE(shaped == set);
  CKernelSet1D copy;
  ASSERT_EQ(copy.CopyFrom(set), S_OK);
  EXPECT_TRUE(copy == set);
}

TEST(BuildResampleKernelSet, DoublingHasTwoPhases) {
  CKernelSet1D set;
  // Ratio 1 in, 2 out has gcd 1, so there are two phases, and the start advances by one input per
  // pass through both.
  ASSERT_EQ(BuildShapedKernelSet(set, 1, 2, 0.0f, KernelShape::Tent), S_OK);
  ASSERT_EQ(set.Count(), 2);
  EXPECT_EQ(set.Cycle(), 1u);
  // Phase 0 sits on input 0: the impulse. Phase 1 at 0.5: half of inputs 0 and 1.
  ASSERT_EQ(set.Kernel(0).Taps(), 1);
  EXPECT_EQ(set.Kernel(0)[0], 1.0f);
  EXPECT_EQ(set.Offset(0), 0);
  ASSERT_EQ(set.Kernel(1).Taps(), 2);
  EXPECT_EQ(set.Kernel(1)[0], 0.5f);
  EXPECT_EQ(set.Kernel(1)[1], 0.5f);
  EXPECT_EQ(set.Offset(1), 0);
  // A phase moves the sampling positions: 0.25 puts phase 1 at 0.75.
  ASSERT_EQ(BuildShapedKernelSet(set, 1, 2, 0.25f, KernelShape::Tent), S_OK);
  // Phase 1 now lies 0.75 past input 0, so the tent gives input 0 the weight 1 - 0.75 = 0.25 and
  // input 1 the weight 0.75. FLOAT_EQ is used because the phase arithmetic need not be exact.
  EXPECT_FLOAT_EQ(set.Kernel(1)[0], 0.25f);
  EXPECT_FLOAT_EQ(set.Kernel(1)[1], 0.75f);
}

TEST(BuildResampleKernelSet, RejectsEmptyRatios) {
  CKernelSet1D set;
  // A zero on either side of the ratio is refused, whatever the shape.
  EXPECT_EQ(BuildShapedKernelSet(set, 0, 2, 0.0f, KernelShape::Tent), E_INVALIDARG);
  EXPECT_EQ(BuildShapedKernelSet(set, 2, 0, 0.0f, KernelShape::Lanczos, 3), E_INVALIDARG);
}

// Every shape: normalised sets sum to 1 in each phase; at ratio 1 and phase 0 the interpolating
// shapes reduce to the impulse and the B-spline to [1/6, 2/3, 1/6].
TEST(BuildResampleKernelSet, ShapesTable) {
  struct Case {
    KernelShape shape;
    float param;
    int32_t S, D;
    std::vector<float> identity;  // the single kernel at S = D = 1, or empty to skip
  };
  const Case cases[] = {
      {KernelShape::Tent, 0, 3, 1, {1.0f}},
      {KernelShape::KeysCubic, 0, 5, 3, {1.0f}},
      {KernelShape::CubicBSpline, 0, 2, 3, {1.0f / 6, 2.0f / 3, 1.0f / 6}},
      {KernelShape::Lanczos, 2, 7, 2, {1.0f}},
      {KernelShape::Lanczos, 3, 4, 1, {1.0f}},
      {KernelShape::Lanczos, 4, 1, 3, {1.0f}},
      {KernelShape::WindowedSinc, 0, 3, 2, {1.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "shape " << static_cast<int>(c.shape) << " " << c.S << "/" << c.D);
    CKernelSet1D set;
    ASSERT_EQ(BuildShapedKernelSet(set, c.S, c.D, 0.0f, c.shape, c.param), S_OK);
    // The phase count and cycle are the ratio reduced by its gcd. For example, 5/3 gives three
    // phases over five inputs, 2/3 gives three phases over two inputs, and 7/2 gives two phases
    // over seven.
    const int32_t g = std::gcd(c.S, c.D);
    ASSERT_EQ(set.Count(), c.D / g);
    EXPECT_EQ(set.Cycle(), static_cast<uint32_t>(c.S / g));
    for (int32_t k = 0; k < set.Count(); ++k) {
      float sum = 0;
      for (int32_t i = 0; i < set.Kernel(k).Taps(); ++i) sum += set.Kernel(k)[i];
      EXPECT_NEAR(sum, 1.0f, 1e-5f) << "phase " << k;
      // Wider shrink ratios widen the support: never fewer taps than the ratio.
      EXPECT_GE(set.Kernel(k).Taps(), c.S / c.D);
    }
    // At ratio 1 and phase 0 the single output sits on input 0, and the expected taps are centred
    // there. The offset is therefore minus half the tap count: 0 for the impulse and -1 for the
    // three-tap B-spline.
    ASSERT_EQ(BuildShapedKernelSet(set, 1, 1, 0.0f, c.shape, c.param), S_OK);
    ASSERT_EQ(set.Count(), 1);
    ASSERT_EQ(set.Kernel(0).Taps(), static_cast<int32_t>(c.identity.size()));
    for (size_t i = 0; i < c.identity.size(); ++i) EXPECT_NEAR(set.Kernel(0)[i], c.identity[i], 1e-6f);
    EXPECT_EQ(set.Offset(0), -static_cast<int32_t>(c.identity.size() / 2));
  }
}

TEST(BuildResampleKernelSet, PixelIntegratedGaussian) {
  CKernelSet1D set;
  // At 1.0 with radius 3 the Gaussian has 7 taps at offsets -3..3. Each expected weight is the
  // standard normal mass over the pixel interval [i - 0.5, i + 0.5], computed through erf of the
  // distance over sqrt 2 and renormalised so the seven weights sum to 1.
  ASSERT_EQ(BuildShapedKernelSet(set, 1, 1, 0.0f, KernelShape::Gaussian, 1.0f, 3), S_OK);
  ASSERT_EQ(set.Kernel(0).Taps(), 7);
  EXPECT_EQ(set.Offset(0), -3);
  const double d = std::sqrt(2.0);
  double sum = 0;
  for (int i = -3; i <= 3; ++i) sum += 0.5 * (std::erf((i + 0.5) / d) - std::erf((i - 0.5) / d));
  for (int i = -3; i <= 3; ++i) {
    const double w = 0.5 * (std::erf((i + 0.5) / d) - std::erf((i - 0.5) / d)) / sum;
    EXPECT_NEAR(set.Kernel(0)[i + 3], w, 1e-6);
  }
}

// ---------------------------------------------------------------------------------------------
// Filters against a direct oracle.

// One axis of a kernel set, written out independently of the library: output x reads
// offsets[k] + q * cycle onwards with k, q the floor remainder and quotient of x by N.
struct AxisRef {
  // Holds one coefficient vector per phase, in the set's kernel order. offsets[k] is the first
  // input that phase k reads when the quotient is 0.
  std::vector<std::vector<float>> kernels;
  std::vector<int32_t> offsets;
  // The number of inputs the start moves after a full turn through all phases; a lone kernel uses
  // 1.
  int32_t cycle = 1;

  // A lone kernel becomes a one-phase set whose offset is minus its center, so output x reads from
  // x - Center() onwards.
  static AxisRef FromKernel(const CKernel1D& k) {
    AxisRef a;
    a.kernels.push_back(std::vector<float>(k.Coefficients(), k.Coefficients() + k.Taps()));
    a.offsets.push_back(-k.Center());
    return a;
  }
  // Copies each phase's coefficients and offset plus the set's cycle, so the oracle sees the set
  // only through its public accessors.
  static AxisRef FromSet(const CKernelSet1D& s) {
    AxisRef a;
    for (int32_t k = 0; k < s.Count(); ++k) {
      a.kernels.push_back(
          std::vector<float>(s.Kernel(k).Coefficients(), s.Kernel(k).Coefficients() + s.Kernel(k).Taps()));
      a.offsets.push_back(s.Offset(k));
    }
    a.cycle = static_cast<int32_t>(s.Cycle());
    return a;
  }
  void At(int32_t x, const std::vector<float>** k, int32_t* start) const {
    const int32_t n = static_cast<int32_t>(kernels.size());
    // The floor is taken through double because C++ integer division truncates toward zero. For x
    // = -3 and n = 2 this gives q = -2 and r = 1, where truncation would give q = -1 and r = -1.
    const int32_t q = static_cast<int32_t>(std::floor(static_cast<double>(x) / n));
    const int32_t r = x - q * n;
    *k = &kernels[r];
    *start = offsets[r] + q * cycle;
  }
};

// The filtered stored numbers of `src` over `rect`, in double, replicate or zero borders.
std::vector<double> DirectFilter(const CImg& src, const ImgRect& rect, const AxisRef& ax, const AxisRef& ay,
                                 uint32_t mode) {
  // Values are pushed row by row, then column, then band, which is the order ExpectMatchesOracle
  // walks dst.
  std::vector<double> out;
  for (int32_t y = rect.top; y < rect.bottom; ++y) {
    for (int32_t x = rect.left; x < rect.right; ++x) {
      const std::vector<float>*kx, *ky;
      int32_t sx, sy;
      ax.At(x, &kx, &sx);
      ay.At(y, &ky, &sy);
      for (uint32_t b = 0; b < src.Bands(); ++b) {
        double acc = 0;
        for (size_t j = 0; j < ky->size(); ++j) {
          for (size_t i = 0; i < kx->size(); ++i) {
            int32_t px = sx + static_cast<int32_t>(i), py = sy + static_cast<int32_t>(j);
            // Zero mode drops taps that fall outside the source. Every other mode reaches the
            // clamp, which replicates the edge, so the callers here pass only zero or replicate.
            if (mode == ExtendZero && (px < 0 || py < 0 || px >= src.Width() || py >= src.Height())) continue;
            px = Clamp(px, 0, src.Width() - 1);
            py = Clamp(py, 0, src.Height() - 1);
            // Weights multiply the stored element, for example 0..255 for 8-bit, and the sum is
            // kept in double.
            acc += static_cast<double>((*ky)[j]) * (*kx)[i] * Elem(src, px, py, b);
          }
        }
        out.push_back(acc);
      }
    }
  }
  return out;
}

// Compares dst with the oracle: floats within 1e-5 (relative to the value range 1), integers
// within one level (the oracle sums in double, the filter in float, so a sum that lands within
// float error of a .5 may round the other way).
void ExpectMatchesOracle(const CImg& dst, const std::vector<double>& want) {
  // The oracle must hold exactly one value per element of dst.
  ASSERT_EQ(want.size(), static_cast<size_t>(dst.Width()) * dst.Height() * dst.Bands());
  size_t n = 0;
  for (int32_t y = 0; y < dst.Height(); ++y) {
    for (int32_t x = 0; x < dst.Width(); ++x) {
      for (uint32_t b = 0; b < dst.Bands(); ++b, ++n) {
        const double got = Elem(dst, x, y, b);
        // Floats are compared directly. Integers are compared against the oracle rounded to
        // nearest and clamped to the type's range, so a U8 sum of 261.4 becomes 255; every non-U8
        // integer type is clamped at 65535.
        if (dst.Elem() == ElemF32) {
          ASSERT_NEAR(got, want[n], 1e-5) << "at " << x << "," << y << " band " << b;
        } else {
          const double hi = dst.Elem() == ElemU8 ? 255.0 : 65535.0;
          ASSERT_NEAR(got, std::min(std::max(std::nearbyint(want[n]), 0.0), hi), 1.0)
              << "at " << x << "," << y << " band " << b;
        }
      }
    }
  }
}

// The function returns by value, so it uses EXPECT rather than ASSERT, because gtest's ASSERT
// macros compile only in functions returning void.
CKernel1D MakeKernel(std::vector<float> c, int32_t center) {
  CKernel1D k;
  EXPECT_EQ(k.Create(static_cast<int32_t>(c.size()), center, c.data()), S_OK);
  return k;
}

TEST(SeparableFilter, MatchesDirectOracle) {
  // The kernels are a symmetric 9-tap smooth, a centred derivative with a negative tap, and a
  // 4-tap kernel with center 0. The last one reads only x..x+3, so it tests offsets to one side.
  const CKernel1D gauss9 = MakeKernel({0.02f, 0.05f, 0.12f, 0.2f, 0.22f, 0.2f, 0.12f, 0.05f, 0.02f}, 4);
  const CKernel1D deriv = MakeKernel({-0.5f, 0.0f, 0.5f}, 1);
  const CKernel1D skew = MakeKernel({0.7f, 0.2f, 0.1f, -0.3f}, 0);
  struct Case {
    ImgType type;
    int32_t w, h;
    ImgRect rect;
    const CKernel1D* kx;
    const CKernel1D* ky;
    uint32_t mode;
  };
  // Rectangles that start at negative coordinates or outrun the source push reads past the edges.
  // The 2-, 4- and 512-band types and the 9- and 4-row images cover multiband layouts and short
  // images.
  const Case cases[] = {
      {kTypeLumaF32, 300, 170, {0, 0, 300, 170}, &gauss9, &gauss9, ExtendReplicate},
      {kTypeLumaF32, 37, 29, {-5, -3, 40, 33}, &deriv, &skew, ExtendZero},
      {kTypeLumaU8, 150, 140, {0, 0, 150, 140}, &gauss9, &deriv, ExtendReplicate},
      {kTypeRGBU8, 61, 45, {3, 2, 58, 45}, &skew, &gauss9, ExtendReplicate},
      {MakeImgType(ElemU16, 2), 33, 20, {0, 0, 33, 20}, &gauss9, &skew, ExtendZero},
      {MakeImgType(ElemF32, 4), 140, 9, {-2, 0, 138, 9}, &gauss9, &deriv, ExtendReplicate},
      {MakeImgType(ElemF32, 512), 5, 4, {-1, -1, 6, 5}, &deriv, &skew, ExtendReplicate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.type << std::dec << " " << c.w << "x" << c.h);
    const CImg src = test::RandomImage(c.w, c.h, c.type, 7);
    CImg dst;
    // dst starts empty, so the filter must size it to the rectangle and give it the source's type.
    ASSERT_EQ(SeparableFilter(dst, c.rect, src, *c.kx, *c.ky, BorderExtend(c.mode)), S_OK);
    ASSERT_EQ(dst.Width(), c.rect.Width());
    ASSERT_EQ(dst.Height(), c.rect.Height());
    EXPECT_TRUE(SameType(dst.Type(), src.Type()));
    ExpectMatchesOracle(dst, DirectFilter(src, c.rect, AxisRef::FromKernel(*c.kx), AxisRef::FromKernel(*c.ky), c.mode));
  }
}

TEST(SeparableFilterSet, MatchesDirectOracle) {
  CKernelSet1D reduce, halve, expand, lanczos;
  // The reduction and halving sets come from the library. expand is the hand-built two-phase
  // interpolator from the Locate test, and lanczos takes 5 inputs to 3 outputs at a quarter phase.
  ASSERT_EQ(MakeBinomialReduceKernelSet(reduce), S_OK);
  ASSERT_EQ(MakeHalvingKernelSet(halve), S_OK);
  ASSERT_EQ(expand.Resize(2), S_OK);
  ASSERT_EQ(expand.SetKernel(0, MakeKernel({0.125f, 0.75f, 0.125f}, 1), -1), S_OK);
  ASSERT_EQ(expand.SetKernel(1, MakeKernel({0.5f, 0.5f}, 0), 0), S_OK);
  ASSERT_EQ(BuildShapedKernelSet(lanczos, 5, 3, 0.25f, KernelShape::Lanczos, 3), S_OK);
  struct Case {
    ImgType type;
    int32_t w, h;
    ImgRect rect;
    const CKernelSet1D* sx;
    const CKernelSet1D* sy;
  };
  // expand has two phases per input, so 70 inputs supply the 140 outputs asked for. Rectangles
  // starting at -3 ask for outputs before the first input.
  const Case cases[] = {
      {kTypeLumaF32, 301, 263, {0, 0, 150, 131}, &reduce, &reduce},
      {kTypeLumaU8, 101, 77, {0, 0, 51, 39}, &reduce, &reduce},
      {kTypeRGBU8, 64, 31, {0, 0, 32, 16}, &halve, &reduce},
      {kTypeLumaF32, 70, 60, {0, 0, 140, 120}, &expand, &expand},
      {kTypeLumaF32, 70, 60, {-3, 1, 137, 120}, &expand, &expand},
      {MakeImgType(ElemF32, 2), 45, 50, {-3, 2, 30, 33}, &lanczos, &expand},
      {kTypeLumaU8, 200, 10, {0, 0, 120, 6}, &lanczos, &lanczos},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.type << std::dec << " " << c.w << "x" << c.h);
    const CImg src = test::RandomImage(c.w, c.h, c.type, 11);
    CImg dst;
    ASSERT_EQ(SeparableFilterSet(dst, c.rect, src, *c.sx, *c.sy, BorderExtend(ExtendReplicate)), S_OK);
    ExpectMatchesOracle(dst,
                        DirectFilter(src, c.rect, AxisRef::FromSet(*c.sx), AxisRef::FromSet(*c.sy), ExtendReplicate));
  }
}

TEST(SeparableFilter, ImpulseCopiesExactly) {
  // Five taps with 1 at the center give every neighbour, inside or outside the image, a weight of
  // 0. For each type and border mode the result must therefore equal the source byte for byte,
  // with no rounding drift in 8 or 16 bits.
  CKernel1D impulse;
  ASSERT_EQ(impulse.Create(5, 2), S_OK);
  for (const ImgType type :
       {kTypeLumaU8, kTypeRGBU8, kTypeRGBAU8, kTypeLumaF32, MakeImgType(ElemU16, 1), MakeImgType(ElemS16, 1)}) {
    for (const uint32_t mode : {ExtendZero, ExtendReplicate, ExtendWrap}) {
      SCOPED_TRACE(testing::Message() << std::hex << type << std::dec << " mode " << mode);
      const CImg src = test::RandomImage(131, 35, type, 3);
      CImg dst;
      ASSERT_EQ(SeparableFilter(dst, src.Rect(), src, impulse, impulse, BorderExtend(mode)), S_OK);
      EXPECT_TRUE(test::SameBytes(dst, src));
    }
  }
}

TEST(SeparableFilter, ConstantStaysConstantWithReplicateOnly) {
  // Every weight is a power of two, so products with 0.75 are exact in float and equality can be
  // required.
  const CKernel1D k3 = MakeKernel({0.25f, 0.5f, 0.25f}, 1);
  const CImg src = test::ConstantImage(140, 20, kTypeLumaF32, 0.75);
  CImg dst;
  ASSERT_EQ(SeparableFilter(dst, src.Rect(), src, k3, k3, BorderExtend(ExtendReplicate)), S_OK);
  for (int32_t y = 0; y < dst.Height(); ++y)
    for (int32_t x = 0; x < dst.Width(); ++x) ASSERT_EQ(Elem(dst, x, y, 0), 0.75f) << x << "," << y;
  // With a zero border, the corner loses the 0.25 outside tap on each axis, giving 0.75 * 0.75 of
  // weight times the pixel value 0.75, which is 0.421875. An edge pixel loses one factor, and the
  // interior pixel at (70, 10) loses none.
  ASSERT_EQ(SeparableFilter(dst, src.Rect(), src, k3, k3, BorderExtend(ExtendZero)), S_OK);
  EXPECT_EQ(Elem(dst, 0, 0, 0), 0.75f * 0.75f * 0.75f);  // a quarter missing on each axis
  EXPECT_EQ(Elem(dst, 5, 0, 0), 0.75f * 0.75f);
  EXPECT_EQ(Elem(dst, 139, 10, 0), 0.75f * 0.75f);
  EXPECT_EQ(Elem(dst, 70, 10, 0), 0.75f);
}

// Each output depends only on its position: filtering the rectangle piecewise, with pieces that
// straddle the 128-pixel block grid differently, gives the same bytes as one call.
TEST(SeparableFilter, BlocksEqualOneLargeBlock) {
  // The kernel reaches two pixels each way. The pieces start or end at 90, 100, 120, 140 and 250,
  // and the last piece is two rows that straddle row 128.
  const CKernel1D k = MakeKernel({0.1f, 0.2f, 0.4f, 0.2f, 0.1f}, 2);
  for (const ImgType type : {kTypeLumaF32, kTypeRGBU8}) {
    SCOPED_TRACE(std::hex);
    SCOPED_TRACE(type);
    const CImg src = test::RandomImage(300, 270, type, 5);
    CImg whole;
    ASSERT_EQ(SeparableFilter(whole, src.Rect(), src, k, k, BorderExtend(ExtendReplicate)), S_OK);
    for (const ImgRect piece :
         {ImgRect{0, 0, 100, 90}, ImgRect{100, 90, 300, 270}, ImgRect{120, 0, 140, 270}, ImgRect{250, 127, 300, 129}}) {
      CImg part, expected;
      ASSERT_EQ(SeparableFilter(part, piece, src, k, k, BorderExtend(ExtendReplicate)), S_OK);
      // expected is the whole-image result restricted to the piece through Share.
      ASSERT_EQ(whole.Share(expected, &piece), S_OK);
      EXPECT_TRUE(test::SameBytes(part, expected)) << piece.left << "," << piece.top;
    }
  }
}

// Rows of blocks split over threads give the bytes of one thread: kernels, kernel sets (the
// pyramid's reduction and expansion), types that convert, rectangles that start inside the
// image or leave it, and a failure in the destination's type reported the same way.
TEST(SeparableFilter, AnyThreadCountGivesTheBytesOfOne) {
  const CKernel1D k = MakeKernel({0.1f, 0.2f, 0.4f, 0.2f, 0.1f}, 2);
  CKernelSet1D reduce;
  ASSERT_EQ(MakeBinomialReduceKernelSet(reduce), S_OK);
  struct Case {
    ImgType srcType, dstType;
    ImgRect rect;
    bool set;
    uint32_t mode;
  };
  // The cases mix a rectangle starting left of the source under wrap borders, a conversion from
  // RGB 8-bit to float luminance, the reduction set asking 75 x 265 outputs from 150 x 530 inputs,
  // and a rectangle starting at row 1.
  const Case cases[] = {
      {kTypeLumaF32, kTypeLumaF32, ImgRect{0, 0, 150, 530}, false, ExtendReplicate},
      {kTypeRGBU8, kTypeRGBU8, ImgRect{-7, 3, 160, 300}, false, ExtendWrap},
      {kTypeRGBU8, kTypeLumaF32, ImgRect{0, 0, 150, 400}, false, ExtendZero},
      {kTypeLumaF32, kTypeLumaF32, ImgRect{0, 0, 75, 265}, true, ExtendReplicate},
      {kTypeLumaF32, kTypeLumaF32, ImgRect{0, 1, 150, 257}, false, ExtendReplicate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.srcType << " -> " << c.dstType << std::dec << " rows "
                                    << c.rect.top << ".." << c.rect.bottom);
    const CImg src = test::RandomImage(150, 530, c.srcType, 9);
    const BorderExtend ext(c.mode);
    // dst is created at the rectangle size with the case's destination type before the call, so
    // the converting case writes into that preset type rather than into one taken from the source.
    auto run = [&](int32_t threads, CImg& out) {
      SetParallelThreads(threads);
      CImg dst;
      EXPECT_EQ(dst.Create(c.rect.Width(), c.rect.Height(), c.dstType), S_OK);
      const HRESULT hr = c.set ? SeparableFilterSet(dst, c.rect, src, reduce, reduce, ext)
                               : SeparableFilter(dst, c.rect, src, k, k, ext);
      EXPECT_EQ(hr, S_OK);
      out = std::move(dst);
    };
    CImg one;
    run(1, one);
    // Each thread count must reproduce the one-thread result exactly, not merely within rounding.
    for (int32_t threads : {2, 3, 7}) {
      CImg many;
      run(threads, many);
      EXPECT_TRUE(test::SameBytes(many, one)) << threads << " threads";
    }
  }
  // Restores a single thread, because SetParallelThreads changes a global setting.
  SetParallelThreads(1);
}

// Two filters sharing their vertical kernel, in one call: the bytes of the two calls, for float
// sources (one vertical pass) and others (two filters), any border rule, rectangles reaching
// outside the source, and on several threads.
TEST(SeparableFilterPair, GivesTheBytesOfTwoFilters) {
  // ka and ky have negative taps, and kb is a derivative whose taps sum to 0. The two horizontal
  // kernels have different widths (5 and 3 taps) while sharing the 7-tap vertical ky.
  const CKernel1D ka = MakeKernel({0.1f, -0.2f, 0.5f, 0.3f, 0.3f}, 2);
  const CKernel1D kb = MakeKernel({-0.25f, 0.0f, 0.25f}, 1);
  const CKernel1D ky = MakeKernel({0.2f, 0.3f, 0.1f, -0.4f, 0.3f, 0.2f, 0.3f}, 3);
  struct Case {
    ImgType type;
    int32_t w, h;
    ImgRect rect;
    uint32_t mode;
    int32_t threads;
  };
  const Case cases[] = {
      {kTypeLumaF32, 23, 17, ImgRect{0, 0, 23, 17}, ExtendReplicate, 1},
      {kTypeLumaF32, 23, 17, ImgRect{-5, -4, 29, 20}, ExtendZero, 1},
      {MakeImgType(ElemF32, 3), 19, 11, ImgRect{-2, 3, 25, 9}, ExtendWrap, 1},
      {kTypeLumaF32, 150, 530, ImgRect{-3, 0, 150, 530}, ExtendReplicate, 3},
      {kTypeLumaU8, 23, 17, ImgRect{-5, -4, 29, 20}, ExtendReplicate, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.type << std::dec << " mode " << c.mode << ", " << c.threads
                                    << " threads");
    const CImg src = test::RandomImage(c.w, c.h, c.type, 21);
    const BorderExtend ext(c.mode);
    // The thread count is set before the pair call and both reference calls, and put back to 1
    // before comparing.
    SetParallelThreads(c.threads);
    CImg a, b, wantA, wantB;
    ASSERT_EQ(SeparableFilterPair(a, b, c.rect, src, ka, kb, ky, ext), S_OK);
    ASSERT_EQ(SeparableFilter(wantA, c.rect, src, ka, ky, ext), S_OK);
    ASSERT_EQ(SeparableFilter(wantB, c.rect, src, kb, ky, ext), S_OK);
    SetParallelThreads(1);
    EXPECT_TRUE(test::SameBytes(a, wantA));
    EXPECT_TRUE(test::SameBytes(b, wantB));
  }

  const CImg src = test::RandomImage(20, 20, kTypeLumaF32, 1);
  CImg a, b, none, view;
  // Each call here must be refused: the same image given as both destinations, an empty horizontal
  // kernel, an empty source, and an 8 x 8 shared view of src used as a destination for a 20 x 20
  // rectangle.
  EXPECT_EQ(SeparableFilterPair(a, a, src.Rect(), src, ka, kb, ky, BorderExtend()), E_INVALIDARG);
  EXPECT_EQ(SeparableFilterPair(a, b, src.Rect(), src, ka, CKernel1D(), ky, BorderExtend()), E_INVALIDARG);
  EXPECT_EQ(SeparableFilterPair(a, b, src.Rect(), none, ka, kb, ky, BorderExtend()), E_IMG_BAD_INPUT);
  const ImgRect r{2, 2, 10, 10};
  ASSERT_EQ(src.Share(view, &r), S_OK);
  EXPECT_EQ(SeparableFilterPair(view, b, src.Rect(), src, ka, kb, ky, BorderExtend()), E_IMG_BAD_OUTPUT);
  // The second destination a view of the first (already of the right size and type): refused.
  ASSERT_EQ(a.Create(8, 8, kTypeLumaF32), S_OK);
  const ImgRect all = a.Rect();
  ASSERT_EQ(a.Share(view, &all), S_OK);
  EXPECT_EQ(SeparableFilterPair(a, view, r, src, ka, kb, ky, BorderExtend()), E_IMG_BAD_OUTPUT);
}

// Every pair of border rules gives what filtering the explicitly extended region gives (the
// region fetch is the definition; the filter may apply the rules without fetching).
TEST(SeparableFilter, BorderRulesEqualFilteringTheFetchedRegion) {
  // This kernel reaches two pixels on each side of the center.
  const CKernel1D k = MakeKernel({0.1f, -0.2f, 0.5f, 0.3f, 0.3f}, 2);
  for (const ImgType type : {kTypeLumaU8, kTypeRGBAU8, kTypeLumaF32}) {
    const CImg src = test::RandomImage(23, 17, type, 77);
    for (const uint32_t mx :
         {ExtendZero, ExtendWrap, ExtendReplicate, ExtendReplicateTransparent, ExtendConstant, ExtendMax, ExtendMin}) {
      for (const uint32_t my : {ExtendZero, ExtendWrap, ExtendReplicate, ExtendConstant, ExtendMax, ExtendMin}) {
        SCOPED_TRACE(testing::Message() << std::hex << type << std::dec << " modes " << mx << "," << my);
        BorderExtend ext(mx, my);
        // The constant-mode values are given as float luminance. cx and cy differ, so a mix-up
        // between the axes would change the bytes.
        const float cx = 0.25f, cy = 0.75f;
        ASSERT_EQ(ext.valueX.Set(kTypeLumaF32, &cx), S_OK);
        ASSERT_EQ(ext.valueY.Set(kTypeLumaF32, &cy), S_OK);
        const ImgRect rect{-5, -4, 29, 20};
        CImg direct, region, want;
        ASSERT_EQ(SeparableFilter(direct, rect, src, k, k, ext), S_OK);
        // The fetched region is the rectangle grown by 2, the kernel's reach: -5 - 2 = -7 and 29 +
        // 2 = 31, and likewise on y.
        ASSERT_EQ(FetchRegionExtended(region, ImgRect{-7, -6, 31, 22}, SourceLayout::Of(src), src, ext), S_OK);
        // Region pixel 0 is source pixel -7, so {2, 2, 36, 26} is the source rectangle {-5, -4,
        // 29, 20}. Its taps read only region columns 0..37 and rows 0..27, so the zero border
        // given here is never used.
        ASSERT_EQ(SeparableFilter(want, ImgRect{2, 2, 36, 26}, region, k, k, BorderExtend(ExtendZero)), S_OK);
        EXPECT_TRUE(test::SameBytes(direct, want));
      }
    }
  }
}

TEST(SeparableFilter, ConvertsBetweenTypes) {
  const CKernel1D k = MakeKernel({0.25f, 0.5f, 0.25f}, 1);
  // 8-bit to float: the filter of x / 255.
  const CImg gray = test::RandomImage(40, 30, kTypeLumaU8, 9);
  CLumaFloatImg f;
  // CLumaFloatImg fixes the destination type, so the 8-bit source is filtered into float. Each
  // result must equal the oracle's sum over stored 0..255 values divided by 255.
  ASSERT_EQ(SeparableFilter(f, gray.Rect(), gray, k, k, BorderExtend(ExtendReplicate)), S_OK);
  EXPECT_EQ(f.Type() & kTypeMask, kTypeLumaF32);
  const std::vector<double> want =
      DirectFilter(gray, gray.Rect(), AxisRef::FromKernel(k), AxisRef::FromKernel(k), ExtendReplicate);
  for (int32_t y = 0, n = 0; y < 30; ++y)
    for (int32_t x = 0; x < 40; ++x, ++n) ASSERT_NEAR(f.Pix(x, y)->y, want[n] / 255.0, 1e-6) << x << "," << y;

  // Colour to float luminance: filtering the luminance (one band filtered).
  const CImg rgb = test::RandomImage(40, 30, kTypeRGBU8, 10);
  CLumaFloatImg lumF, direct;
  // As the reference, ConvertImage first gives the float luminance, and the same kernel then
  // filters it. The direct call on RGB into a float luma image must agree within 1e-6.
  ASSERT_EQ(ConvertImage(lumF, rgb), S_OK);
  CImg want2;
  ASSERT_EQ(SeparableFilter(want2, lumF.Rect(), lumF, k, k, BorderExtend(ExtendReplicate)), S_OK);
  ASSERT_EQ(SeparableFilter(direct, rgb.Rect(), rgb, k, k, BorderExtend(ExtendReplicate)), S_OK);
  for (int32_t y = 0; y < 30; ++y)
    for (int32_t x = 0; x < 40; ++x) ASSERT_NEAR(direct.Pix(x, y)->y, Elem(want2, x, y, 0), 1e-6) << x << "," << y;
}

TEST(SeparableFilter, Errors) {
  const CKernel1D k = MakeKernel({0.25f, 0.5f, 0.25f}, 1);
  CImg src = test::RandomImage(20, 20, kTypeLumaU8, 1);
  CImg none, dst;
  EXPECT_EQ(SeparableFilter(dst, src.Rect(), none, k, k, BorderExtend()), E_IMG_BAD_INPUT);
  CImg view;
  const ImgRect r{2, 2, 10, 10};
  ASSERT_EQ(src.Share(view, &r), S_OK);
  // view shares src's pixels and has a fixed 8 x 8 size, and it is refused as a destination for
  // the 20 x 20 rectangle. src itself is refused as the destination when view, which shares its
  // pixels, is the source.
  EXPECT_EQ(SeparableFilter(view, src.Rect(), src, k, k, BorderExtend()), E_IMG_BAD_OUTPUT);
  EXPECT_EQ(SeparableFilter(src, src.Rect(), view, k, k, BorderExtend()), E_IMG_BAD_OUTPUT);
  CKernelSet1D set;
  ASSERT_EQ(MakeHalvingKernelSet(set), S_OK);
  EXPECT_EQ(SeparableFilterSet(view, r, src, set, set, BorderExtend()), E_IMG_BAD_OUTPUT);
  EXPECT_EQ(HalveImage(view, r, src), E_IMG_BAD_OUTPUT);
  EXPECT_EQ(HalveImage(dst, r, none), E_IMG_BAD_INPUT);
  CIntImg ints;  // 8-bit to 32-bit integer is no conversion of the library
  EXPECT_EQ(SeparableFilter(ints, src.Rect(), src, k, k, BorderExtend()), E_INVALIDARG);
  CKernel1D empty;
  // An empty kernel, or an empty kernel set on one axis, is an argument error.
  EXPECT_EQ(SeparableFilter(dst, src.Rect(), src, empty, k, BorderExtend()), E_INVALIDARG);
  CKernelSet1D emptySet;
  EXPECT_EQ(SeparableFilterSet(dst, src.Rect(), src, emptySet, set, BorderExtend()), E_INVALIDARG);
  // An empty rectangle does nothing.
  CImg untouched;
  // Width 0 (left = right = 5) succeeds and leaves the destination without pixels.
  EXPECT_EQ(SeparableFilter(untouched, ImgRect{5, 5, 5, 9}, src, k, k, BorderExtend()), S_OK);
  EXPECT_FALSE(untouched.HasPixels());
}

TEST(HalveImage, EightByEightExample) {
  // Output x reads inputs 2x - 1 .. 2x + 1 with weights 0.25, 0.5 and 0.25, clamped to 0..7 as the
  // replicate border. The loop below is that rule written out on both axes.
  const CImg src = test::RandomImage(8, 8, kTypeLumaF32, 4);
  CImg dst;
  ASSERT_EQ(HalveImage(dst, ImgRect{0, 0, 4, 4}, src), S_OK);
  ASSERT_EQ(dst.Width(), 4);
  const float w[3] = {0.25f, 0.5f, 0.25f};
  for (int32_t y = 0; y < 4; ++y) {
    for (int32_t x = 0; x < 4; ++x) {
      double acc = 0;
      for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i)
          acc += w[j] * w[i] * Elem(src, Clamp(2 * x - 1 + i, 0, 7), Clamp(2 * y - 1 + j, 0, 7), 0);
      EXPECT_NEAR(Elem(dst, x, y, 0), acc, 1e-6) << x << "," << y;
    }
  }
  // The first output column replicates column 0: 0.75 * src(0) + 0.25 * src(1) on row 0 of a
  // row-constant image.
  CImg ramp = test::ConstantImage(8, 8, kTypeLumaU8, 0);
  // Column x holds 16x and every row is the same, so vertical smoothing changes nothing and row 2
  // shows the horizontal weights alone. Further along, 0.25*48 + 0.5*64 + 0.25*80 = 64 and 0.25*80
  // + 0.5*96 + 0.25*112 = 96, all exact in 8 bits.
  for (int32_t y = 0; y < 8; ++y)
    for (int32_t x = 0; x < 8; ++x) test::SetElem(ramp, x, y, 0, 16 * x);
  CImg dst8;
  ASSERT_EQ(HalveImage(dst8, ImgRect{0, 0, 4, 4}, ramp), S_OK);
  const float want[4] = {4, 32, 64, 96};  // 0.75*0+0.25*16; 0.25*16+0.5*32+0.25*48; ...
  for (int32_t x = 0; x < 4; ++x) EXPECT_EQ(Elem(dst8, x, 2, 0), want[x]);
}

TEST(HalveImage, MatchesDirectOracleForEveryType) {
  CKernelSet1D halve;
  ASSERT_EQ(MakeHalvingKernelSet(halve), S_OK);
  // The oracle takes the halving set's phases. The odd 211 x 97 source with a 106 x 49 rectangle
  // makes the last output read input 211, one past the right edge, and likewise at the bottom.
  const AxisRef a = AxisRef::FromSet(halve);
  for (const ImgType type : {kTypeLumaU8, kTypeRGBU8, kTypeRGBAU8, kTypeLumaF32, MakeImgType(ElemU16, 3)}) {
    SCOPED_TRACE(testing::Message() << std::hex << type);
    const CImg src = test::RandomImage(211, 97, type, 21);
    CImg dst;
    const ImgRect rect{0, 0, 106, 49};
    ASSERT_EQ(HalveImage(dst, rect, src), S_OK);
    ExpectMatchesOracle(dst, DirectFilter(src, rect, a, a, ExtendReplicate));
  }
}

// ---------------------------------------------------------------------------------------------
// Vector kernels against the scalar reference, on every target of this processor.

class SeparableVectorTest : public hwy::TestWithParamTarget {};
// Runs each TEST_P of this suite once for every Highway target that is compiled in and supported
// by the processor.
HWY_TARGET_INSTANTIATE_TEST_SUITE_P(SeparableVectorTest);

// Runs `op` with the vector kernels off and on and requires identical bytes.
template <typename Op>
void ExpectVectorEqualsScalar(Op&& op) {
  // Each ScopedVectorKernels is confined to its braces, so the scalar call and the vector call
  // each run under their own setting.
  CImg scalar, vector;
  {
    ScopedVectorKernels off(false);
    ASSERT_EQ(op(scalar), S_OK);
  }
  {
    ScopedVectorKernels on(true);
    ASSERT_EQ(op(vector), S_OK);
  }
  // The vector path must round every element exactly as the scalar path does.
  EXPECT_TRUE(test::SameBytes(scalar, vector));
}

TEST_P(SeparableVectorTest, FiltersMatchScalarOverSizesAndViews) {
  // The values 0.021, 0.13 and 0.51 break the symmetry and unit sum that these kernels would
  // otherwise have.
  const CKernel1D k9 = MakeKernel({0.02f, 0.05f, 0.12f, 0.2f, 0.22f, 0.2f, 0.12f, 0.05f, 0.021f}, 4);
  const CKernel1D k2 = MakeKernel({-1.3f, 1.1f}, 1);
  CKernelSet1D reduce, halve, expand;
  ASSERT_EQ(MakeBinomialReduceKernelSet(reduce), S_OK);
  ASSERT_EQ(MakeHalvingKernelSet(halve), S_OK);
  ASSERT_EQ(expand.Resize(2), S_OK);
  ASSERT_EQ(expand.SetKernel(0, MakeKernel({0.125f, 0.75f, 0.13f}, 1), -1), S_OK);
  ASSERT_EQ(expand.SetKernel(1, MakeKernel({0.5f, 0.51f}, 0), 0), S_OK);
  const CImg bigF = test::RandomImage(160, 12, kTypeLumaF32, 31);
  const CImg bigU8 = test::RandomImage(160, 12, kTypeLumaU8, 32);
  const CImg bigRgb = test::RandomImage(160, 12, kTypeRGBU8, 33);
  for (const CImg* parent : {&bigF, &bigU8, &bigRgb}) {
    // Widths go one by one up to 20, then 27, 34, 41 and 48, giving many row-tail lengths. Heights
    // of 1..4 and a view starting at column 3 add short images and rows that begin away from the
    // parent's row start.
    for (int32_t w = 1; w <= 50; w += (w < 20 ? 1 : 7)) {
      for (int32_t h = 1; h <= 4; ++h) {
        for (int32_t x0 : {0, 3}) {
          SCOPED_TRACE(testing::Message()
                       << std::hex << parent->Type() << std::dec << " w " << w << " h " << h << " x0 " << x0);
          CImg view;
          const ImgRect r{x0, 1, x0 + w, 1 + h};
          ASSERT_EQ(parent->Share(view, &r), S_OK);
          // The output reaches two columns left of the view, one column right of it and one row
          // above it, so both paths run their border handling.
          const ImgRect out{-2, -1, w + 1, h};
          ExpectVectorEqualsScalar(
              [&](CImg& d) { return SeparableFilter(d, out, view, k9, k2, BorderExtend(ExtendReplicate)); });
          ExpectVectorEqualsScalar([&](CImg& d) {
            // Reduction and halving ask for (w + 1) / 2 outputs per axis. Expansion asks for 2w +
            // 1 - left columns, with left of 0, 1 or -3.
            return SeparableFilterSet(d, ImgRect{0, 0, (w + 1) / 2, (h + 1) / 2}, view, reduce, reduce,
                                      BorderExtend(ExtendReplicate));
          });
          ExpectVectorEqualsScalar([&](CImg& d) {
            return HalveImage(d, ImgRect{0, 0, (w + 1) / 2, (h + 1) / 2}, view);
          });
          for (const int32_t left : {0, 1, -3}) {
            ExpectVectorEqualsScalar([&](CImg& d) {
              return SeparableFilterSet(d, ImgRect{left, 0, 2 * w + 1, 2 * h}, view, expand, expand,
                                        BorderExtend(ExtendReplicate));
            });
          }
        }
      }
    }
  }
  // Several blocks, with block edges inside the rectangle and an odd offset.
  for (const ImgType type : {kTypeLumaF32, kTypeLumaU8}) {
    SCOPED_TRACE(testing::Message() << std::hex << type);
    // The expand rectangle {-1, 3, 601, 540} asks for 602 x 537 outputs from 301 x 270 inputs,
    // starting one output before the first input.
    const CImg big = test::RandomImage(301, 270, type, 34);
    ExpectVectorEqualsScalar([&](CImg& d) {
      return SeparableFilter(d, ImgRect{-3, 5, 290, 270}, big, k9, k9, BorderExtend(ExtendReplicate));
    });
    ExpectVectorEqualsScalar([&](CImg& d) {
      return SeparableFilterSet(d, ImgRect{1, 0, 151, 135}, big, reduce, reduce, BorderExtend(ExtendReplicate));
    });
    ExpectVectorEqualsScalar([&](CImg& d) {
      return SeparableFilterSet(d, ImgRect{-1, 3, 601, 540}, big, expand, expand, BorderExtend(ExtendReplicate));
    });
  }
  // Values that exercise rounding to 8 bits: ties, negatives, overflow.
  const CKernel1D half = MakeKernel({0.5f, 0.5f}, 0);
  // half gives (a + b) / 2, which lands exactly on .5 whenever a + b is odd. big computes -3a +
  // 4.5b, which goes below 0 and above 255, so clamping must match as well.
  const CKernel1D big = MakeKernel({-3.0f, 4.5f}, 0);
  CImg ramp = test::ConstantImage(67, 3, kTypeLumaU8, 0);
  // Only the middle row holds the spread of values (x * 37) & 255; the rows above and below are
  // zero, and the zero border adds sums near 0 at the edges.
  for (int32_t x = 0; x < 67; ++x) test::SetElem(ramp, x, 1, 0, (x * 37) & 255);
  for (const CKernel1D* k : {&half, &big}) {
    ExpectVectorEqualsScalar(
        [&](CImg& d) { return SeparableFilter(d, ramp.Rect(), ramp, *k, *k, BorderExtend(ExtendZero)); });
  }
}

}  // namespace
}  // namespace kx
