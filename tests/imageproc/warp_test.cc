#include "imageproc/warp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/parallel.h"
#include "core/simd.h"
#include "hwy/tests/hwy_gtest.h"
#include "imageproc/separable.h"
#include "tests/support/images.h"

namespace kx {
namespace {

using test::Clamp;
using test::Elem;

const float kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

TEST(WarpImage, IdentityCopiesInEveryMode) {
  for (const ImgType type : {kTypeLumaU8, kTypeRGBU8, kTypeRGBAU8, kTypeLumaF32, MakeImgType(ElemU16, 2)}) {
    for (const int32_t mode : {InterpNearest, InterpBilinear, InterpBicubic}) {
      SCOPED_TRACE(testing::Message() << std::hex << type << std::dec << " mode " << mode);
      const CImg src = test::RandomImage(150, 131, type, 1);
      CImg dst;
      ASSERT_EQ(WarpImage(dst, src.Rect(), src, kIdentity, mode, BorderExtend(ExtendZero)), S_OK);
      EXPECT_TRUE(test::SameBytes(dst, src));
    }
  }
}

// A typed destination takes the conversion: colour into a 4-band image gains opaque alpha, 8-bit
// into float gains the 1/255 scale (integer and float samplers both).
TEST(WarpImage, ConvertsIntoTypedDestinations) {
  const CImg src = test::RandomImage(37, 21, kTypeRGBU8, 15);
  const float shift[9] = {1, 0, 2, 0, 1, 1, 0, 0, 1};
  for (const int32_t mode : {InterpNearest, InterpBilinear}) {
    SCOPED_TRACE(mode);
    CRGBAByteImg rgba;
    ASSERT_EQ(WarpImage(rgba, ImgRect{0, 0, 30, 20}, src, shift, mode, BorderExtend(ExtendZero)), S_OK);
    CCompositeImg<RGBType<float>> rgbf;
    ASSERT_EQ(WarpImage(rgbf, ImgRect{0, 0, 30, 20}, src, shift, mode, BorderExtend(ExtendZero)), S_OK);
    for (int32_t y = 0; y < 20; ++y) {
      for (int32_t x = 0; x < 30; ++x) {
        for (uint32_t b = 0; b < 3; ++b) {
          ASSERT_EQ(Elem(rgba, x, y, b), Elem(src, x + 2, y + 1, b)) << x << "," << y;
          ASSERT_NEAR(Elem(rgbf, x, y, b), Elem(src, x + 2, y + 1, b) / 255.0f, 1e-6) << x << "," << y;
        }
        ASSERT_EQ(Elem(rgba, x, y, 3), 255.0f);
      }
    }
  }
}

// A whole-pixel translation is a shift with the border rule filling the rest; a rotation by
// 90 degrees about the centre is the transposed-and-flipped image. Both in every sampling mode
// and through both the general warp and the resize path.
TEST(WarpImage, TranslationAndQuarterTurnAreExact) {
  const int32_t W = 40, H = 27;
  struct Case {
    const char* name;
    float M[9];
    int32_t dw, dh;
    // source pixel for destination (x, y)
    std::pair<int32_t, int32_t> (*at)(int32_t x, int32_t y);
  };
  const Case cases[] = {
      {"shift",
       {1, 0, 3, 0, 1, -2, 0, 0, 1},
       W,
       H,
       [](int32_t x, int32_t y) {
         return std::pair{x + 3, y - 2};
       }},
      {"quarter turn",
       {0, 1, 0, -1, 0, H - 1, 0, 0, 1},
       H,
       W,
       [](int32_t x, int32_t y) {
         return std::pair{y, H - 1 - x};
       }},
      {"projective shift",
       {2, 0, 6, 0, 2, -4, 0, 0, 2},
       W,
       H,
       [](int32_t x, int32_t y) {
         return std::pair{x + 3, y - 2};
       }},
  };
  for (const ImgType type : {kTypeLumaU8, kTypeRGBAU8, kTypeRGBU8, kTypeLumaF32}) {
    const CImg src = test::RandomImage(W, H, type, 2);
    for (const Case& c : cases) {
      for (const int32_t mode : {InterpNearest, InterpBilinear, InterpBicubic}) {
        SCOPED_TRACE(testing::Message() << c.name << " " << std::hex << type << std::dec << " mode " << mode);
        CImg dst;
        ASSERT_EQ(WarpImage(dst, ImgRect{0, 0, c.dw, c.dh}, src, c.M, mode, BorderExtend(ExtendZero)), S_OK);
        for (int32_t y = 0; y < c.dh; ++y) {
          for (int32_t x = 0; x < c.dw; ++x) {
            const auto [sx, sy] = c.at(x, y);
            const bool inside = sx >= 0 && sy >= 0 && sx < W && sy < H;
            for (uint32_t b = 0; b < src.Bands(); ++b) {
              ASSERT_EQ(Elem(dst, x, y, b), inside ? Elem(src, sx, sy, b) : 0.0f) << x << "," << y << " band " << b;
            }
          }
        }
      }
    }
  }
}

// Bilinear sampling written out in double.
double DirectBilinear(const CImg& src, double u, double v, uint32_t b, uint32_t mode) {
  const int32_t i = static_cast<int32_t>(std::floor(u)), j = static_cast<int32_t>(std::floor(v));
  const double fx = u - i, fy = v - j;
  auto p = [&](int32_t x, int32_t y) -> double {
    if (mode == ExtendZero && (x < 0 || y < 0 || x >= src.Width() || y >= src.Height())) return 0.0;
    return Elem(src, Clamp(x, 0, src.Width() - 1), Clamp(y, 0, src.Height() - 1), b);
  };
  return (1 - fx) * (1 - fy) * p(i, j) + fx * (1 - fy) * p(i + 1, j) + (1 - fx) * fy * p(i, j + 1) +
         fx * fy * p(i + 1, j + 1);
}

TEST(WarpImage, BilinearMatchesDirectOracle) {
  struct Case {
    const char* name;
    float M[9];
    double tol;  // float: dyadic affine coordinates are exact, so only the blend's rounding; a
                 // projective division per pixel in float moves coordinates by ~1e-5 pixel
  };
  const Case cases[] = {
      {"affine", {0.75f, -0.5f, 3.25f, 0.5f, 0.875f, -2.5f, 0, 0, 1}, 1e-5},
      {"scale", {0.625f, 0, 1.5f, 0, 1.375f, -0.75f, 0, 0, 1}, 1e-5},
      {"projective", {0.9f, 0.1f, 2.0f, -0.05f, 1.1f, 1.0f, 0.001f, 0.0005f, 1.0f}, 2e-4},
  };
  for (const ImgType type : {kTypeLumaF32, MakeImgType(ElemF32, 3), kTypeLumaU8, kTypeRGBAU8, kTypeRGBU8}) {
    const CImg src = test::RandomImage(90, 70, type, 3);
    for (const Case& c : cases) {
      for (const uint32_t border : {ExtendZero, ExtendReplicate}) {
        SCOPED_TRACE(testing::Message() << c.name << " " << std::hex << type << std::dec << " border " << border);
        CImg dst;
        const ImgRect rect{-10, -5, 150, 130};
        ASSERT_EQ(WarpImage(dst, rect, src, c.M, InterpBilinear, BorderExtend(border)), S_OK);
        for (int32_t y = 0; y < dst.Height(); ++y) {
          for (int32_t x = 0; x < dst.Width(); ++x) {
            const double X = rect.left + x, Y = rect.top + y;
            const double w = c.M[6] * X + c.M[7] * Y + c.M[8];
            const double u = (c.M[0] * X + c.M[1] * Y + c.M[2]) / w, v = (c.M[3] * X + c.M[4] * Y + c.M[5]) / w;
            for (uint32_t b = 0; b < dst.Bands(); ++b) {
              const double want = DirectBilinear(src, u, v, b, border);
              if (type == kTypeLumaF32 || TypeElem(type) == ElemF32) {
                ASSERT_NEAR(Elem(dst, x, y, b), want, c.tol) << x << "," << y;
              } else {
                // Weights in 1/256 with a rounded blend: within one level of the exact value where
                // the coordinates are multiples of 1/256 (the dyadic cases); the projective
                // coordinates are rounded to 1/256 first, which moves up to 255/512 more.
                ASSERT_NEAR(Elem(dst, x, y, b), want, c.tol > 1e-5 ? 2.0 : 1.0) << x << "," << y;
              }
            }
          }
        }
      }
    }
  }
}

TEST(WarpImage, EightBitIntegerWeights) {
  CImg src = test::ConstantImage(4, 2, kTypeLumaU8, 0);
  test::SetElem(src, 0, 0, 0, 10);
  test::SetElem(src, 1, 0, 0, 20);
  test::SetElem(src, 0, 1, 0, 10);
  test::SetElem(src, 1, 1, 0, 20);
  // Through the resize path (scale and translate) and the general warp (a shear that vanishes on
  // row 0).
  const float shift[9] = {1, 0, 0.5f, 0, 1, 0, 0, 0, 1};
  const float shear[9] = {1, 1, 0.5f, 0, 1, 0, 0, 0, 1};
  for (const float* M : {shift, shear}) {
    CImg dst;
    ASSERT_EQ(WarpImage(dst, ImgRect{0, 0, 1, 2}, src, M, InterpBilinear, BorderExtend(ExtendZero)), S_OK);
    EXPECT_EQ(Elem(dst, 0, 0, 0), 15.0f);  // (128 * 10 + 128 * 20 + 128) >> 8 = 15
  }
  // On a pixel the pixel comes back.
  CImg dst;
  const float onPixel[9] = {1, 1e-3f, 1, 0, 1, 0, 0, 0, 1};
  ASSERT_EQ(WarpImage(dst, ImgRect{0, 0, 1, 1}, src, onPixel, InterpBilinear, BorderExtend(ExtendZero)), S_OK);
  EXPECT_EQ(Elem(dst, 0, 0, 0), 20.0f);
}

// Nearest sampling takes the pixel whose centre is closest: a shift by (0.7, -0.3) reads the
// pixel one to the right on the same row.
TEST(WarpImage, NearestTakesTheClosestPixel) {
  const CImg src = test::RandomImage(30, 20, kTypeLumaU8, 14);
  const float M[9] = {1, 0, 0.7f, 0, 1, -0.3f, 0, 0, 1};
  CImg dst;
  ASSERT_EQ(WarpImage(dst, src.Rect(), src, M, InterpNearest, BorderExtend(ExtendReplicate)), S_OK);
  for (int32_t y = 0; y < 20; ++y)
    for (int32_t x = 0; x < 29; ++x) ASSERT_EQ(Elem(dst, x, y, 0), Elem(src, x + 1, y, 0)) << x << "," << y;
}

TEST(WarpImage, PointsBehindTheCameraAreZero) {
  const CImg src = test::ConstantImage(100, 10, kTypeLumaU8, 200);
  const float M[9] = {1, 0.5f, 0, 0, 1, 0, -0.02f, 0, 1};  // w' = 1 - 0.02 x
  for (const int32_t mode : {InterpNearest, InterpBilinear, InterpBicubic}) {
    SCOPED_TRACE(mode);
    CImg dst;
    ASSERT_EQ(WarpImage(dst, ImgRect{0, 0, 100, 10}, src, M, mode, BorderExtend(ExtendReplicate)), S_OK);
    for (int32_t y = 0; y < 10; ++y) {
      for (int32_t x = 0; x < 100; ++x) ASSERT_EQ(Elem(dst, x, y, 0), x < 50 ? 200.0f : 0.0f) << x << "," << y;
    }
  }
}

TEST(WarpImage, BicubicReproducesARamp) {
  CImg src = test::ConstantImage(30, 20, kTypeLumaF32, 0);
  for (int32_t y = 0; y < 20; ++y)
    for (int32_t x = 0; x < 30; ++x) test::SetElem(src, x, y, 0, 0.01 * x + 0.02 * y);
  const float M[9] = {1, 0, 0.3f, 0, 1, 0.6f, 0, 0, 1};
  CImg dst;
  ASSERT_EQ(WarpImage(dst, src.Rect(), src, M, InterpBicubic, BorderExtend(ExtendReplicate)), S_OK);
  // Interior only (the replicated border bends the ramp); the table quantises the fraction to
  // 1/256, so 0.3 reads as 77/256.
  for (int32_t y = 2; y < 17; ++y)
    for (int32_t x = 2; x < 27; ++x) ASSERT_NEAR(Elem(dst, x, y, 0), 0.01 * (x + 0.3) + 0.02 * (y + 0.6), 1e-4);
}

// Sampling prefiltered coefficients at the pixel centres gives the samples back, through the
// resize path (identity) and the general warp (a quarter turn). Away from the borders only: the
// prefilter mirrors the ends while the sampler extends them, and the difference decays by
// 0.27 per pixel.
TEST(WarpImage, BSplinePrefilteredInterpolates) {
  const int32_t W = 64, H = 48;
  const CImg src = test::RandomImage(W, H, MakeImgType(ElemF32, 1), 6);
  CImg dst;
  ASSERT_EQ(WarpImage(dst, src.Rect(), src, kIdentity, InterpBSplinePrefiltered, BorderExtend(ExtendReplicate)), S_OK);
  for (int32_t y = 10; y < H - 10; ++y)
    for (int32_t x = 10; x < W - 10; ++x) ASSERT_NEAR(Elem(dst, x, y, 0), Elem(src, x, y, 0), 1e-4) << x << "," << y;
  const float turn[9] = {0, 1, 0, -1, 0, H - 1, 0, 0, 1};
  ASSERT_EQ(WarpImage(dst, ImgRect{0, 0, H, W}, src, turn, InterpBSplinePrefiltered, BorderExtend(ExtendReplicate)),
            S_OK);
  for (int32_t y = 10; y < W - 10; ++y)
    for (int32_t x = 10; x < H - 10; ++x)
      ASSERT_NEAR(Elem(dst, x, y, 0), Elem(src, y, H - 1 - x, 0), 1e-4) << x << "," << y;
}

TEST(WarpImage, Errors) {
  CImg src = test::RandomImage(20, 20, kTypeLumaU8, 1);
  const float rot[9] = {0.8f, -0.6f, 0, 0.6f, 0.8f, 0, 0, 0, 1};
  CImg dst, none;
  EXPECT_EQ(WarpImage(dst, src.Rect(), src, rot, InterpLanczos4, BorderExtend()), E_NOTIMPL);
  EXPECT_EQ(WarpImage(dst, src.Rect(), src, rot, 12, BorderExtend()), E_NOTIMPL);
  EXPECT_EQ(WarpImage(dst, src.Rect(), src, rot, InterpBSpline, BorderExtend()), E_INVALIDARG);
  EXPECT_EQ(WarpImage(dst, src.Rect(), src, kIdentity, InterpBSpline, BorderExtend()), E_INVALIDARG);
  EXPECT_EQ(WarpImage(dst, src.Rect(), none, rot, InterpBilinear, BorderExtend()), E_IMG_BAD_INPUT);
  CImg view;
  const ImgRect r{0, 0, 5, 5};
  ASSERT_EQ(src.Share(view, &r), S_OK);
  EXPECT_EQ(WarpImage(view, r, src, rot, InterpBilinear, BorderExtend()), E_INVALIDARG);
  EXPECT_EQ(WarpImage(view, r, src, kIdentity, InterpBilinear, BorderExtend()), E_INVALIDARG);
  EXPECT_EQ(ResizeScaleTranslate(dst, r, none, 1, 0, 1, 0, InterpBilinear, BorderExtend()), E_IMG_BAD_INPUT);
  EXPECT_EQ(ResizeRational(dst, r, src, 2, 1, 0, 2, 1, 0, InterpNearest, BorderExtend()), E_INVALIDARG);
  EXPECT_EQ(ResizeRational(dst, r, src, 2, 1, 0, 2, 1, 0, 12, BorderExtend()), E_INVALIDARG);
  CIntImg ints;
  EXPECT_EQ(WarpImage(ints, src.Rect(), src, rot, InterpBilinear, BorderExtend()), E_INVALIDARG);
}

TEST(WarpImage, ScaleWarpBecomesRationalResize) {
  const CImg src = test::RandomImage(200, 200, kTypeLumaU8, 7);
  const float M[9] = {2, 0, 0, 0, 2, 0, 0, 0, 1};
  CImg warped, resized;
  ASSERT_EQ(WarpImage(warped, ImgRect{0, 0, 100, 100}, src, M, InterpLanczos3, BorderExtend(ExtendReplicate)), S_OK);
  ASSERT_EQ(ResizeRational(resized, ImgRect{0, 0, 100, 100}, src, 200, 100, 0, 200, 100, 0, InterpLanczos3Direct,
                           BorderExtend(ExtendReplicate)),
            S_OK);
  EXPECT_TRUE(test::SameBytes(warped, resized));  // no pre-reduction at a ratio of 2
}

TEST(ResizeRational, StrongLanczosReductionHalvesFirst) {
  const CImg src = test::RandomImage(320, 160, kTypeLumaF32, 8);
  CImg direct;
  ASSERT_EQ(ResizeRational(direct, ImgRect{0, 0, 20, 10}, src, 320, 20, 0, 160, 10, 0, InterpLanczos3,
                           BorderExtend(ExtendReplicate)),
            S_OK);
  // floor(log2(16) + 0.2) - 2 = 2 halvings, then a reduction by 4.
  CImg h1, h2, want;
  ASSERT_EQ(HalveImage(h1, ImgRect{0, 0, 160, 80}, src), S_OK);
  ASSERT_EQ(HalveImage(h2, ImgRect{0, 0, 80, 40}, h1), S_OK);
  ASSERT_EQ(ResizeRational(want, ImgRect{0, 0, 20, 10}, h2, 320, 80, 0, 160, 40, 0, InterpLanczos3Direct,
                           BorderExtend(ExtendReplicate)),
            S_OK);
  EXPECT_TRUE(test::SameBytes(direct, want));
}

// The phase is a position of the original image also when the source is halved first: on a
// ramp, output j lands on input j * S / D + phase.
TEST(ResizeRational, PhaseSurvivesPreReduction) {
  CImg ramp = test::ConstantImage(640, 40, kTypeLumaF32, 0);
  for (int32_t y = 0; y < 40; ++y)
    for (int32_t x = 0; x < 640; ++x) test::SetElem(ramp, x, y, 0, 0.001 * x);
  for (const int32_t mode : {InterpLanczos3, InterpLanczos3Direct}) {
    SCOPED_TRACE(mode);
    CImg dst;
    ASSERT_EQ(ResizeRational(dst, ImgRect{0, 0, 40, 10}, ramp, 640, 40, 5.0f, 40, 10, 0.0f, mode,
                             BorderExtend(ExtendReplicate)),
              S_OK);
    // Interior columns, away from the replicated ends; Lanczos reproduces a ramp to ~1e-5.
    for (int32_t j = 3; j < 37; ++j) EXPECT_NEAR(Elem(dst, j, 5, 0), 0.001 * (16 * j + 5), 1e-4) << j;
  }
}

TEST(ResizeScaleTranslate, BilinearEnlargementMatchesOracle) {
  for (const ImgType type : {kTypeLumaF32, kTypeRGBU8}) {
    SCOPED_TRACE(std::hex);
    SCOPED_TRACE(type);
    const CImg src = test::RandomImage(60, 50, type, 9);
    CImg dst;
    const ImgRect rect{0, 0, 300, 260};  // 256-pixel blocks: two in each direction
    ASSERT_EQ(ResizeScaleTranslate(dst, rect, src, 0.25f, -0.5f, 0.1875f, 0.25f, InterpBilinear,
                                   BorderExtend(ExtendReplicate)),
              S_OK);
    for (int32_t y = 0; y < 260; ++y) {
      for (int32_t x = 0; x < 300; ++x) {
        for (uint32_t b = 0; b < src.Bands(); ++b) {
          const double want = DirectBilinear(src, 0.25 * x - 0.5, 0.1875 * y + 0.25, b, ExtendReplicate);
          ASSERT_NEAR(Elem(dst, x, y, b), want, type == kTypeLumaF32 ? 1e-5 : 1.0) << x << "," << y;
        }
      }
    }
  }
}

// Rows of blocks go to the workers: the general warp (every mode, a turn that leaves part of the
// output without a source, an error-free border fetch) and the bilinear resize give the same
// bytes on any number of threads.
TEST(WarpImage, SameOnAnyThreadCount) {
  const float turn[9] = {0.93f, -0.35f, 30.0f, 0.33f, 0.95f, -20.0f, 1e-4f, -2e-4f, 1.0f};
  struct Case {
    ImgType type;
    int32_t mode;
    bool resize;
  };
  const Case cases[] = {
      {kTypeRGBU8, InterpBilinear, false},  {kTypeRGBAU8, InterpNearest, false},
      {kTypeLumaF32, InterpBicubic, false}, {MakeImgType(ElemF32, 1), InterpBSplinePrefiltered, false},
      {kTypeRGBU8, InterpBilinear, true},   {kTypeLumaF32, InterpBilinear, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.type << std::dec << " mode " << c.mode << " resize " << c.resize);
    const CImg src = test::RandomImage(301, 283, c.type, 4);
    const ImgRect rect{-7, 3, 420, 610};  // several block rows, the last one partial
    auto run = [&](int32_t threads, CImg& out) {
      SetParallelThreads(threads);
      const HRESULT hr = c.resize ? ResizeScaleTranslate(out, rect, src, 0.7f, 1.5f, 0.45f, -2.0f, c.mode,
                                                         BorderExtend(ExtendReplicate))
                                  : WarpImage(out, rect, src, turn, c.mode, BorderExtend(ExtendZero));
      EXPECT_EQ(hr, S_OK);
    };
    CImg one;
    run(1, one);
    for (const int32_t threads : {2, 3}) {
      CImg many;
      run(threads, many);
      EXPECT_TRUE(test::SameBytes(many, one)) << threads << " threads";
    }
  }
  SetParallelThreads(1);
}

// A coordinate just below a whole number (1.02829 x 199 + 0.37 = 204.99971) rounds up to it on the
// 8-bit path's 1/256 grid, so its right neighbour lies one pixel past the bounding box of the
// block's positions: the fetched region has to reach it, or the sample reads zero. A constant
// image must stay constant wherever a position lies inside the source, in every block, with the
// scalar and the vector samplers, through the resize path and the general warp (small turns).
TEST(WarpImage, ConstantStaysConstantOnBlockEdges) {
  const int32_t N = 300;
  const float s = 1.02829f, tx = 0.37f, ty = 0.11f;
  struct Case {
    const char* name;
    double degrees;  // 0 goes through ResizeScaleTranslate
    int32_t size;    // destination rectangle (0, 0, size, size): puts such a position on a block's edge
  };
  const Case cases[] = {{"resize", 0.0, 200},   {"turn 0.1", 0.1, 200}, {"turn 0.2", 0.2, 123},
                        {"turn 0.5", 0.5, 146}, {"turn 1", 1.0, 130},   {"turn -0.2", -0.2, 290}};
  for (const ImgType type : {kTypeLumaU8, kTypeRGBU8}) {
    const CImg src = test::ConstantImage(N, N, type, 200);
    for (const Case& c : cases) {
      for (const bool vector : {false, true}) {
        SCOPED_TRACE(testing::Message() << std::hex << type << std::dec << " " << c.name << " vector " << vector);
        ScopedVectorKernels kernels(vector);
        const double a = c.degrees * M_PI / 180.0;
        const float M[9] = {static_cast<float>(s * std::cos(a)),
                            static_cast<float>(-s * std::sin(a)),
                            tx,
                            static_cast<float>(s * std::sin(a)),
                            static_cast<float>(s * std::cos(a)),
                            ty,
                            0,
                            0,
                            1};
        const ImgRect rect{0, 0, c.size, c.size};
        CImg dst;
        if (c.degrees == 0.0) {
          ASSERT_EQ(ResizeScaleTranslate(dst, rect, src, s, tx, s, ty, InterpBilinear, BorderExtend(ExtendReplicate)),
                    S_OK);
        } else {
          ASSERT_EQ(WarpImage(dst, rect, src, M, InterpBilinear, BorderExtend(ExtendReplicate)), S_OK);
        }
        int32_t wrong = 0;
        for (int32_t y = 0; y < c.size; ++y) {
          for (int32_t x = 0; x < c.size; ++x) {
            const double u = M[0] * x + M[1] * y + M[2], v = M[3] * x + M[4] * y + M[5];
            if (u < 0 || v < 0 || u > N - 1 || v > N - 1) continue;
            for (uint32_t b = 0; b < src.Bands(); ++b) {
              if (Elem(dst, x, y, b) != 200.0f && wrong++ < 5) {
                ADD_FAILURE() << "dst (" << x << ", " << y << ") band " << b << " reads " << Elem(dst, x, y, b)
                              << " at source (" << u << ", " << v << ")";
              }
            }
          }
        }
        EXPECT_EQ(wrong, 0);
      }
    }
  }
}

// The 8-bit sampler serves sources of any size: a source wider than 32767 pixels samples the same
// bytes as a narrow view of its left part, and a strong reduction whose blocks span more than
// 32767 source pixels reads true pixels (dyadic positions: within one level of the exact blend).
TEST(ResizeScaleTranslate, EightBitPathDoesNotDependOnSourceSize) {
  for (const ImgType type : {kTypeLumaU8, kTypeRGBU8}) {
    SCOPED_TRACE(testing::Message() << std::hex << type);
    const CImg wide = test::RandomImage(40001, 3, type, 21);
    CImg narrow;
    const ImgRect left{0, 0, 400, 3};
    ASSERT_EQ(wide.Share(narrow, &left), S_OK);
    CImg a, b;
    const ImgRect rect{0, 0, 300, 3};
    ASSERT_EQ(ResizeScaleTranslate(a, rect, wide, 1.02829f, 0.37f, 0.7f, 0.11f, InterpBilinear,
                                   BorderExtend(ExtendReplicate)),
              S_OK);
    ASSERT_EQ(ResizeScaleTranslate(b, rect, narrow, 1.02829f, 0.37f, 0.7f, 0.11f, InterpBilinear,
                                   BorderExtend(ExtendReplicate)),
              S_OK);
    EXPECT_TRUE(test::SameBytes(a, b));

    for (const bool vector : {false, true}) {
      SCOPED_TRACE(vector ? "vector" : "scalar");
      ScopedVectorKernels kernels(vector);
      CImg dst;
      const ImgRect few{0, 0, 260, 2};  // one 256-wide block spans 256 x 150 source pixels
      ASSERT_EQ(ResizeScaleTranslate(dst, few, wide, 150.0f, 0.25f, 0.5f, 0.5f, InterpBilinear,
                                     BorderExtend(ExtendReplicate)),
                S_OK);
      for (int32_t x = 0; x < 260; ++x) {
        for (uint32_t band = 0; band < wide.Bands(); ++band) {
          const double want = DirectBilinear(wide, 150.0 * x + 0.25, 0.5, band, ExtendReplicate);
          ASSERT_NEAR(Elem(dst, x, 0, band), want, 1.0) << x;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Vector samplers against the scalar reference, on every target of this processor.

class WarpVectorTest : public hwy::TestWithParamTarget {};
HWY_TARGET_INSTANTIATE_TEST_SUITE_P(WarpVectorTest);

TEST_P(WarpVectorTest, BilinearMatchesScalar) {
  const float affine[9] = {0.93f, -0.31f, 4.1f, 0.29f, 0.97f, -3.3f, 0, 0, 1};
  const float projective[9] = {0.9f, 0.1f, 2.0f, -0.05f, 1.1f, 1.0f, 0.003f, -0.002f, 1.0f};
  for (const ImgType type : {kTypeLumaF32, kTypeLumaU8, kTypeRGBAU8, kTypeRGBU8}) {
    const CImg parent = test::RandomImage(75, 40, type, 12);
    for (const int32_t w : {1, 2, 3, 5, 8, 17, 33, 70}) {
      for (const int32_t x0 : {0, 3}) {
        SCOPED_TRACE(testing::Message() << std::hex << type << std::dec << " w " << w << " x0 " << x0);
        CImg view;
        const ImgRect r{x0, 1, x0 + w, 39};
        ASSERT_EQ(parent.Share(view, &r), S_OK);
        for (const float* M : {affine, projective}) {
          for (const uint32_t border : {ExtendZero, ExtendReplicate}) {
            CImg scalar, vector;
            const ImgRect out{-3, -2, w + 4, 41};
            {
              ScopedVectorKernels off(false);
              ASSERT_EQ(WarpImage(scalar, out, view, M, InterpBilinear, BorderExtend(border)), S_OK);
            }
            ASSERT_EQ(WarpImage(vector, out, view, M, InterpBilinear, BorderExtend(border)), S_OK);
            EXPECT_TRUE(test::SameBytes(scalar, vector));
          }
        }
        CImg scalar, vector;
        {
          ScopedVectorKernels off(false);
          ASSERT_EQ(ResizeScaleTranslate(scalar, ImgRect{0, 0, 2 * w + 1, 50}, view, 0.45f, 0.3f, 0.7f, -0.2f,
                                         InterpBilinear, BorderExtend(ExtendReplicate)),
                    S_OK);
        }
        ASSERT_EQ(ResizeScaleTranslate(vector, ImgRect{0, 0, 2 * w + 1, 50}, view, 0.45f, 0.3f, 0.7f, -0.2f,
                                       InterpBilinear, BorderExtend(ExtendReplicate)),
                  S_OK);
        EXPECT_TRUE(test::SameBytes(scalar, vector));
      }
    }
  }
}

TEST_P(WarpVectorTest, LargeWarpsMatchScalar) {
  const float rotate[9] = {0.98f, -0.17f, 30.0f, 0.17f, 0.98f, -25.0f, 0, 0, 1};
  const float tilt[9] = {1.0f, 0.05f, 3.0f, 0.02f, 1.1f, -2.0f, 0.0004f, 0.0002f, 1.0f};
  for (const ImgType type : {kTypeRGBU8, kTypeLumaU8, kTypeLumaF32, kTypeRGBAU8}) {
    const CImg src = test::RandomImage(300, 270, type, 13);
    for (const float* M : {rotate, tilt}) {
      SCOPED_TRACE(testing::Message() << std::hex << type);
      CImg scalar, vector;
      const ImgRect out{-7, 3, 310, 280};
      {
        ScopedVectorKernels off(false);
        ASSERT_EQ(WarpImage(scalar, out, src, M, InterpBilinear, BorderExtend(ExtendReplicate)), S_OK);
      }
      ASSERT_EQ(WarpImage(vector, out, src, M, InterpBilinear, BorderExtend(ExtendReplicate)), S_OK);
      EXPECT_TRUE(test::SameBytes(scalar, vector));
    }
  }
}

// Blocks whose positions span more than 32767 source pixels (a strong reduction of a wide
// source): the vector split of coordinates agrees with the scalar one there too.
TEST_P(WarpVectorTest, WideRegionsMatchScalar) {
  for (const ImgType type : {kTypeLumaU8, kTypeRGBU8, kTypeRGBAU8}) {
    SCOPED_TRACE(testing::Message() << std::hex << type);
    const CImg src = test::RandomImage(50001, 2, type, 22);
    CImg scalar, vector;
    const ImgRect rect{0, 0, 300, 2};
    {
      ScopedVectorKernels off(false);
      ASSERT_EQ(ResizeScaleTranslate(scalar, rect, src, 166.37f, 0.3f, 0.61f, 0.2f, InterpBilinear,
                                     BorderExtend(ExtendReplicate)),
                S_OK);
    }
    ASSERT_EQ(ResizeScaleTranslate(vector, rect, src, 166.37f, 0.3f, 0.61f, 0.2f, InterpBilinear,
                                   BorderExtend(ExtendReplicate)),
              S_OK);
    EXPECT_TRUE(test::SameBytes(scalar, vector));
  }
}

}  // namespace
}  // namespace kx
