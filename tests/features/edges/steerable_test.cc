#include "features/edges/steerable.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>

#include <limits>
#include <vector>

#include "core/simd.h"
#include "features/edges/linking.h"
#include "features/edges/steerable_rows.h"
#include "hwy/tests/hwy_gtest.h"

namespace kx {
namespace {

constexpr double kPi = 3.14159265358979323846;

// An 8-bit RGB image of a straight edge: dark (50) on the side where
// (x - cx) cos(a) + (y - cy) sin(a) < 0, bright (200) on the other, each pixel the mean of
// 16 x 16 sub-samples so the edge sits at a known sub-pixel position.
CRGBByteImg EdgeImage(int32_t w, int32_t h, double cx, double cy, double normalDeg) {
  CRGBByteImg img;
  EXPECT_EQ(img.Create(w, h), S_OK);
  const double c = std::cos(normalDeg * kPi / 180), s = std::sin(normalDeg * kPi / 180);
  constexpr int kSub = 16;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      int inside = 0;
      for (int j = 0; j < kSub; ++j)
        for (int i = 0; i < kSub; ++i) {
          const double px = x - 0.5 + (i + 0.5) / kSub, py = y - 0.5 + (j + 0.5) / kSub;
          inside += ((px - cx) * c + (py - cy) * s) >= 0;
        }
      const uint8_t v = static_cast<uint8_t>(std::lround(50 + 150.0 * inside / (kSub * kSub)));
      *img.Pix(x, y) = {v, v, v};
    }
  }
  return img;
}

TEST(DetectEdgelsSteerable, UniformImageHasNoEdgels) {
  CRGBByteImg img;
  ASSERT_EQ(img.Create(32, 24), S_OK);
  const uint8_t grey[3] = {90, 90, 90};
  ASSERT_EQ(img.Fill(grey), S_OK);
  std::vector<Edgel> edgels(3);
  ASSERT_EQ(DetectEdgelsSteerable(edgels, img, EdgelParams{}), S_OK);
  EXPECT_TRUE(edgels.empty());
}

TEST(DetectEdgelsSteerable, VerticalStepGivesOneEdgelPerRow) {
  const CRGBByteImg img = EdgeImage(40, 30, 19.5, 0, 0);  // step between columns 19 and 20
  std::vector<Edgel> edgels;
  ASSERT_EQ(DetectEdgelsSteerable(edgels, img, EdgelParams{}), S_OK);
  // Rows margin .. height - margin - 2 are scanned.
  ASSERT_EQ(edgels.size(), static_cast<size_t>(30 - 4 - 1 - 4));
  for (size_t i = 0; i < edgels.size(); ++i) {
    const Edgel& e = edgels[i];
    SCOPED_TRACE(i);
    EXPECT_NEAR(e.x, 19.5f, 0.1f);
    EXPECT_EQ(e.y, static_cast<float>(4 + i));
    EXPECT_NEAR(e.n_x, 0.0f, 1e-4f);
    EXPECT_NEAR(std::fabs(e.n_y), 1.0f, 1e-6f);
    EXPECT_NEAR(std::fabs(e.theta), 90.0f, 0.01f);
    EXPECT_GE(e.phi, 0.0f);
    EXPECT_LE(e.phi, 180.0f);
    EXPECT_EQ(e.length, 1.0f);
    EXPECT_NEAR(e.x2 - e.x1, e.n_x, 1e-6f);
    EXPECT_NEAR(e.y2 - e.y1, e.n_y, 1e-6f);
    EXPECT_EQ(e.curvature, 0.0f);
  }
}

// Tall images go through in bands of rows: no row is lost or repeated at a band's edge, and the
// rows next to the image's bottom see the replicated border as before.
TEST(DetectEdgelsSteerable, TallImagesKeepEveryRow) {
  for (const int32_t h : {127, 128, 129, 131, 253, 400}) {
    SCOPED_TRACE(h);
    const CRGBByteImg img = EdgeImage(24, h, 11.5, 0, 0);
    std::vector<Edgel> edgels;
    ASSERT_EQ(DetectEdgelsSteerable(edgels, img, EdgelParams{}), S_OK);
    ASSERT_EQ(edgels.size(), static_cast<size_t>(h - 4 - 1 - 4));
    for (size_t i = 0; i < edgels.size(); ++i) {
      ASSERT_EQ(edgels[i].y, static_cast<float>(4 + i)) << i;
      ASSERT_EQ(edgels[i].x, edgels[0].x) << i;  // the same column everywhere, to the bit
      ASSERT_EQ(edgels[i].phi, edgels[0].phi) << i;
    }
  }
}

// Dark-to-bright and bright-to-dark steps differ in the sense of the tangent only.
TEST(DetectEdgelsSteerable, PolarityFlipsTangent) {
  const CRGBByteImg up = EdgeImage(40, 30, 19.5, 0, 0);
  const CRGBByteImg down = EdgeImage(40, 30, 19.5, 0, 180);
  std::vector<Edgel> a, b;
  ASSERT_EQ(DetectEdgelsSteerable(a, up, EdgelParams{}), S_OK);
  ASSERT_EQ(DetectEdgelsSteerable(b, down, EdgelParams{}), S_OK);
  ASSERT_FALSE(a.empty());
  ASSERT_EQ(a.size(), b.size());
  EXPECT_NEAR(a[5].n_y, -b[5].n_y, 1e-5f);
}

TEST(DetectEdgelsSteerable, FilterTypes) {
  const CRGBByteImg img = EdgeImage(40, 30, 19.3, 0, 0);
  struct Case {
    int32_t type;
    bool any;
    float phiA;
    float phiB;
  };
  const Case cases[] = {{2, true, 0.0f, 180.0f}, {1, true, 90.0f, 90.0f}, {0, false, 0, 0}, {4, false, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EdgelParams p;
    p.filterType = c.type;
    std::vector<Edgel> edgels;
    ASSERT_EQ(DetectEdgelsSteerable(edgels, img, p), S_OK);
    EXPECT_EQ(!edgels.empty(), c.any);
    for (const Edgel& e : edgels) {
      EXPECT_TRUE(std::fabs(e.phi - c.phiA) < 1e-3f || std::fabs(e.phi - c.phiB) < 1e-3f) << e.phi;
    }
  }
}

TEST(DetectEdgelsSteerable, MarginLimitsExaminedPixels) {
  // A 20 x 20 image with edges everywhere: a fine checkerboard of 3-pixel squares.
  CRGBByteImg img;
  ASSERT_EQ(img.Create(20, 20), S_OK);
  for (int32_t y = 0; y < 20; ++y)
    for (int32_t x = 0; x < 20; ++x) {
      const uint8_t v = ((x / 3 + y / 3) & 1) ? 220 : 30;
      *img.Pix(x, y) = {v, v, v};
    }
  std::vector<Edgel> edgels;
  ASSERT_EQ(DetectEdgelsSteerable(edgels, img, EdgelParams{}), S_OK);
  ASSERT_FALSE(edgels.empty());
  for (const Edgel& e : edgels) {
    // Sub-pixel positions move at most one pixel from the examined pixel (4..14), merges average.
    EXPECT_GE(e.x, 3.0f);
    EXPECT_LE(e.x, 15.0f);
    EXPECT_GE(e.y, 3.0f);
    EXPECT_LE(e.y, 15.0f);
  }
}

TEST(DetectEdgelsSteerable, MarginOutsideTheImageIsClamped) {
  // Edges reach the border: the checkerboard of the test above, 24 x 17.
  CRGBByteImg img;
  ASSERT_EQ(img.Create(24, 17), S_OK);
  for (int32_t y = 0; y < 17; ++y)
    for (int32_t x = 0; x < 24; ++x) {
      const uint8_t v = ((x / 3 + y / 3) & 1) ? 220 : 30;
      *img.Pix(x, y) = {v, v, v};
    }
  EdgelParams p;
  p.margin = 0;
  std::vector<Edgel> atZero;
  ASSERT_EQ(DetectEdgelsSteerable(atZero, img, p), S_OK);
  ASSERT_FALSE(atZero.empty());
  // A negative margin is no margin: the same edgels, none outside the image.
  for (const int32_t margin : {-1, -50, INT32_MIN}) {
    SCOPED_TRACE(margin);
    p.margin = margin;
    std::vector<Edgel> edgels;
    ASSERT_EQ(DetectEdgelsSteerable(edgels, img, p), S_OK);
    ASSERT_EQ(edgels.size(), atZero.size());
    for (size_t i = 0; i < edgels.size(); ++i) {
      EXPECT_EQ(edgels[i].x, atZero[i].x);
      EXPECT_EQ(edgels[i].y, atZero[i].y);
      EXPECT_GE(edgels[i].x, -1.0f);
      EXPECT_LE(edgels[i].x, 24.0f);
      EXPECT_GE(edgels[i].y, -1.0f);
      EXPECT_LE(edgels[i].y, 17.0f);
    }
  }
  // A margin wider than the image leaves nothing to examine.
  for (const int32_t margin : {12, 100, INT32_MAX}) {
    p.margin = margin;
    std::vector<Edgel> edgels;
    ASSERT_EQ(DetectEdgelsSteerable(edgels, img, p), S_OK);
    EXPECT_TRUE(edgels.empty()) << margin;
  }
}

TEST(DetectEdgelsSteerable, ScalesOutsideTheSaneRangeFail) {
  const CRGBByteImg img = EdgeImage(20, 20, 9.5, 0, 0);
  for (const float scale : {0.5f, std::nanf(""), HUGE_VALF, -HUGE_VALF, 256.5f, 1e9f, 3e38f}) {
    SCOPED_TRACE(scale);
    EdgelParams p;
    p.steerableFilterScale = scale;
    std::vector<Edgel> edgels;
    EXPECT_EQ(DetectEdgelsSteerable(edgels, img, p), E_INVALIDARG);
    CSteerableFilterBank bank;
    EXPECT_EQ(bank.Initialize(20, 20, 3, scale, 1), E_INVALIDARG);
  }
  CSteerableFilterBank bank;
  EXPECT_EQ(bank.Initialize(20, 20, 3, CSteerableFilterBank::kMaxScale, 1), S_OK);
}

TEST(DetectEdgelsSteerable, Errors) {
  CRGBByteImg empty;
  std::vector<Edgel> edgels;
  EXPECT_EQ(DetectEdgelsSteerable(edgels, empty, EdgelParams{}), E_IMG_BAD_INPUT);
  const CRGBByteImg img = EdgeImage(20, 20, 9.5, 0, 0);
  ASSERT_EQ(DetectEdgelsSteerable(edgels, img, EdgelParams{}), S_OK);
  ASSERT_FALSE(edgels.empty());
  EdgelParams p;
  p.steerableFilterScale = 0.5f;
  EXPECT_EQ(DetectEdgelsSteerable(edgels, img, p), E_INVALIDARG);
  EXPECT_TRUE(edgels.empty());  // no stale edgels of the previous call
  CSteerableFilterBank bank;
  EXPECT_EQ(bank.Initialize(10, 10, 3, 0.5f, 1), E_INVALIDARG);
}

TEST(SteerableFilterBank, KernelsAndSteering) {
  CSteerableFilterBank bank;
  ASSERT_EQ(bank.Initialize(8, 8, 3, 1.0f, 1), S_OK);
  const CKernel1D& k1 = bank.Kernel(1);
  ASSERT_EQ(k1.Taps(), 9);  // r = ceil(4 s) = 4
  EXPECT_EQ(k1.Center(), 4);
  EXPECT_FLOAT_EQ(k1[4], 1.0f);                                          // e at u = 0
  EXPECT_FLOAT_EQ(bank.Kernel(0)[4], -0.9213f);                          // 0.9213 (2u^2 - 1) e at u = 0
  EXPECT_FLOAT_EQ(k1[5], std::exp(-0.67f * 0.67f));                      // u = 0.67
  EXPECT_FLOAT_EQ(bank.Kernel(4)[3], 0.67f * std::exp(-0.67f * 0.67f));  // -u e at u = -0.67
  const float* w = bank.Coefficients(static_cast<float>(kPi / 6));
  const float c = std::cos(static_cast<float>(kPi / 6)), s = std::sin(static_cast<float>(kPi / 6));
  EXPECT_FLOAT_EQ(w[0], c * c);
  EXPECT_FLOAT_EQ(w[1], -2 * c * s);
  EXPECT_FLOAT_EQ(w[6], -3 * c * c * s);
  EXPECT_FLOAT_EQ(w[8], -s * s * s);
  const float* t = bank.Table() + 1024 * 11;  // entry 1024: pi / 4
  EXPECT_NEAR(t[0], 0.5f, 1e-6f);
  EXPECT_NEAR(t[2], 0.5f, 1e-6f);
}

TEST(CubicInterpolate, ReproducesCubicsAndClampsAtBorder) {
  CImg img;
  ASSERT_EQ(img.Create(6, 5, kTypeLumaF32), S_OK);
  for (int32_t y = 0; y < 5; ++y)
    for (int32_t x = 0; x < 6; ++x) *reinterpret_cast<float*>(img.PixelAddress(x, y)) = 2.0f * x + 3.0f * y;
  EXPECT_NEAR(CubicInterpolate(img, 2.25f, 1.5f), 9.0f, 1e-5f);  // linear functions exactly
  EXPECT_NEAR(CubicInterpolate(img, 3.0f, 2.0f), 12.0f, 1e-6f);
  EXPECT_EQ(CubicInterpolate(img, -0.1f, 1.0f), 0.0f);
  EXPECT_EQ(CubicInterpolate(img, 1.0f, 4.01f), 0.0f);
  EXPECT_NEAR(CubicInterpolate(img, 5.0f, 4.0f), 22.0f, 1e-5f);  // the last pixel, clamped taps
}

// The detector's own sub-pixel accuracy on clean straight edges at several orientations and
// offsets: edgels away from the image border lie on the true edge and point along it.
// At scale 2 the mean errors stay below 0.05 px and 0.5 degrees. At the default scale 1 the
// 9-tap kernels (sigma about 1 px) are sampled too coarsely to steer exactly: orientation bias
// peaks near 1 degree around 17 and 71 degrees, and the three-sample parabola that places the
// edgel is off by up to 0.075 px for an edge a quarter pixel from a pixel centre. Those are
// properties of the method; the bounds below hold them so that a regression shows.
TEST(DetectEdgelsSteerable, SubPixelAccuracyOnStraightEdges) {
  struct Bound {
    float scale;
    double pos;
    double deg;
  };
  for (const Bound& bound : {Bound{1.0f, 0.09, 1.1}, Bound{2.0f, 0.05, 0.5}}) {
    for (const double angle : {0.0, 17.0, 33.0, 45.0, 71.0, 90.0, 128.0}) {
      for (const double offset : {0.0, 0.23, 0.5, 0.81}) {
        SCOPED_TRACE(testing::Message() << "scale " << bound.scale << " normal " << angle << " offset " << offset);
        const double cx = 32 + offset, cy = 32 + offset / 3;
        const CRGBByteImg img = EdgeImage(64, 64, cx, cy, angle);
        std::vector<Edgel> edgels;
        EdgelParams params;
        params.steerableFilterScale = bound.scale;
        ASSERT_EQ(DetectEdgelsSteerable(edgels, img, params), S_OK);
        const double c = std::cos(angle * kPi / 180), s = std::sin(angle * kPi / 180);
        double posErr = 0, angErr = 0;
        int n = 0;
        for (const Edgel& e : edgels) {
          if (e.x < 12 || e.x > 52 || e.y < 12 || e.y > 52) continue;
          posErr += std::fabs((e.x - cx) * c + (e.y - cy) * s);
          const double cross = std::fabs(e.n_x * c + e.n_y * s);  // sine of the tangent's error
          angErr += std::asin(std::min(1.0, cross)) * 180 / kPi;
          ++n;
        }
        ASSERT_GT(n, 20);
        EXPECT_LT(posErr / n, bound.pos);
        EXPECT_LT(angErr / n, bound.deg);
      }
    }
  }
}

// The vector orientation pass equals the scalar one bit for bit, for one and several bands and
// widths that leave tails.
// A band of rows filtered alone gives, to the bit, the rows of the whole image's responses,
// energy and angle, and the steered responses at its pixels.
TEST(SteerableFilterBank, RowBandsEqualTheWholeImage) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(0.0f, 255.0f);
  const int32_t w = 29, h = 61;
  for (const uint32_t bands : {1u, 4u}) {
    for (const int32_t filterType : {3, 1}) {
      SCOPED_TRACE(testing::Message() << bands << " bands, filter type " << filterType);
      CImg working;
      ASSERT_EQ(working.Create(w, h, MakeImgType(ElemF32, bands)), S_OK);
      for (int32_t y = 0; y < h; ++y) {
        float* row = reinterpret_cast<float*>(working.RowPtr(y));
        for (uint32_t i = 0; i < w * bands; ++i) row[i] = dist(rng);
      }
      CSteerableFilterBank whole, band;
      ASSERT_EQ(whole.Initialize(w, h, filterType, 1.5f, static_cast<int32_t>(bands)), S_OK);
      ASSERT_EQ(band.Initialize(w, h, filterType, 1.5f, static_cast<int32_t>(bands)), S_OK);
      ASSERT_EQ(whole.Apply(working), S_OK);
      CImg energy, angle, bandEnergy, bandAngle;
      ASSERT_EQ(whole.ComputeOrientation(energy, angle), S_OK);
      ASSERT_EQ(bandEnergy.Create(w, h, kTypeLumaF32), S_OK);
      ASSERT_EQ(bandAngle.Create(w, h, kTypeLumaF32), S_OK);
      const int32_t cuts[][3] = {{0, 0, 5}, {3, 5, 20}, {17, 20, 21}, {21, 21, 61}};  // first, top, bottom
      for (const auto& c : cuts) {
        SCOPED_TRACE(testing::Message() << "rows " << c[1] << ".." << c[2]);
        ASSERT_EQ(band.ApplyRows(working, c[0], c[2]), S_OK);
        for (int32_t i = 0; i < 7; ++i) {
          const CImg& r = band.Response(i);
          if (!whole.Response(i).HasPixels()) {
            EXPECT_FALSE(r.HasPixels());
            continue;
          }
          ASSERT_EQ(r.Height(), c[2] - c[0]);
          for (int32_t y = c[0]; y < c[2]; ++y) {
            EXPECT_EQ(std::memcmp(r.RowPtr(y - c[0]), whole.Response(i).RowPtr(y), w * bands * 4), 0) << i << " " << y;
          }
        }
        // The same responses from only the rows the filters read (the detector's band buffers).
        CSteerableFilterBank fromRows;
        ASSERT_EQ(fromRows.Initialize(w, h, filterType, 1.5f, static_cast<int32_t>(bands)), S_OK);
        const int32_t r = fromRows.Radius();
        ASSERT_EQ(r, 6);
        const int32_t rowsTop = std::max(0, c[0] - r);
        const ImgRect needed{0, rowsTop, w, std::min(h, c[2] + r)};
        CImg rows;
        ASSERT_EQ(working.Share(rows, &needed), S_OK);
        ASSERT_EQ(fromRows.ApplyRows(rows, rowsTop, c[0], c[2]), S_OK);
        for (int32_t i = 0; i < 7; ++i) {
          if (!band.Response(i).HasPixels()) continue;
          for (int32_t y = 0; y < c[2] - c[0]; ++y) {
            EXPECT_EQ(std::memcmp(fromRows.Response(i).RowPtr(y), band.Response(i).RowPtr(y), w * bands * 4), 0)
                << i << " " << y;
          }
        }
        // One row short at either end (where that is not the image's edge) is refused.
        const ImgRect shortTop{0, rowsTop + 1, w, needed.bottom}, shortBottom{0, rowsTop, w, needed.bottom - 1};
        if (rowsTop > 0 || c[0] > 0) {
          ASSERT_EQ(working.Share(rows, &shortTop), S_OK);
          EXPECT_EQ(fromRows.ApplyRows(rows, rowsTop + 1, c[0], c[2]), E_INVALIDARG);
        }
        ASSERT_EQ(working.Share(rows, &shortBottom), S_OK);
        EXPECT_EQ(fromRows.ApplyRows(rows, rowsTop, c[0], c[2]), E_INVALIDARG);
        ASSERT_EQ(band.OrientationRows(c[1], c[2], bandEnergy, bandAngle), S_OK);
        for (int32_t y = c[1]; y < c[2]; ++y) {
          EXPECT_EQ(std::memcmp(bandEnergy.RowPtr(y), energy.RowPtr(y), w * 4), 0) << y;
          EXPECT_EQ(std::memcmp(bandAngle.RowPtr(y), angle.RowPtr(y), w * 4), 0) << y;
          for (int32_t x = 0; x < w; x += 7) {
            EXPECT_EQ(band.SteeredG(x, y, 0.3f), whole.SteeredG(x, y, 0.3f));
            EXPECT_EQ(band.SteeredH(x, y, -1.1f), whole.SteeredH(x, y, -1.1f));
          }
        }
      }
      // Rows the band does not hold are refused, not read.
      EXPECT_EQ(band.OrientationRows(5, 10, bandEnergy, bandAngle), E_INVALIDARG);
      EXPECT_EQ(band.ApplyRows(working, 10, 10), E_INVALIDARG);
      EXPECT_EQ(band.ApplyRows(working, 0, h + 1), E_INVALIDARG);
    }
  }
}

class SteerableVectorTest : public hwy::TestWithParamTarget {};
HWY_TARGET_INSTANTIATE_TEST_SUITE_P(SteerableVectorTest);

steerable::SteeringTable Steering(const CSteerableFilterBank& bank) {
  return {bank.Table(), bank.TableCosines(), bank.TableSines()};
}

// Seven response rows of `width` pixels of `bands` interleaved bands, random values in r.
steerable::ResponseRow RandomResponses(size_t width, int32_t bands, std::mt19937& rng, std::vector<float> (&r)[7]) {
  std::uniform_real_distribution<float> dist(-300.0f, 300.0f);
  steerable::ResponseRow row;
  for (int i = 0; i < 7; ++i) {
    r[i].resize(width * static_cast<size_t>(bands));
    for (float& v : r[i]) v = dist(rng);
    row.r[i] = r[i].data();
  }
  return row;
}

// The energy kernel on each compiled target equals the scalar one at every entry of the
// steering table (it rebuilds the coefficients from the entry's cosine and sine), for one band
// and for interleaved colour bands.
TEST_P(SteerableVectorTest, EnergyMatchesScalarAtEveryTableEntry) {
  CSteerableFilterBank bank;
  ASSERT_EQ(bank.Initialize(4, 4, 3, 1.0f, 1), S_OK);
  const size_t width = CSteerableFilterBank::kTableSize + 5;  // a tail too
  std::mt19937 rng(17);
  std::vector<int32_t> k(width);
  for (size_t x = 0; x < width; ++x) k[x] = static_cast<int32_t>(x % CSteerableFilterBank::kTableSize);
  for (const int32_t bands : {1, 4}) {
    std::vector<float> r[7];
    const steerable::ResponseRow row = RandomResponses(width, bands, rng, r);
    std::vector<float> want(width), got(width);
    steerable::EnergyScalar(row, bands, bank.Table(), k.data(), width, want.data());
    steerable::EnergyVector(row, bands, Steering(bank), k.data(), width, got.data());
    for (size_t x = 0; x < width; ++x) {
      ASSERT_EQ(std::bit_cast<uint32_t>(want[x]), std::bit_cast<uint32_t>(got[x]))
          << "entry " << k[x] << ", " << bands << " bands";
    }
  }
}

// The orientation row kernel on each compiled target (the fixture selects it) equals the
// scalar rule bit for bit, tails included.
TEST_P(SteerableVectorTest, OrientationRowMatchesScalar) {
  std::mt19937 rng(7);
  CSteerableFilterBank bank;
  ASSERT_EQ(bank.Initialize(4, 4, 3, 1.0f, 1), S_OK);
  for (const int32_t bands : {1, 3, 4}) {
    for (size_t width = 1; width <= 37; width += 3) {
      SCOPED_TRACE(testing::Message() << bands << " bands, width " << width);
      std::vector<float> r[7];
      const steerable::ResponseRow row = RandomResponses(width, bands, rng, r);
      std::vector<float> e0(width), a0(width), e1(width), a1(width), scratch(3 * width + 1);
      {
        ScopedVectorKernels off(false);
        steerable::OrientationRow(row, bands, 1.0f / bands, Steering(bank), width, e0.data(), a0.data(),
                                  scratch.data());
      }
      {
        ScopedVectorKernels on(true);
        steerable::OrientationRow(row, bands, 1.0f / bands, Steering(bank), width, e1.data(), a1.data(),
                                  scratch.data());
      }
      EXPECT_EQ(std::memcmp(e0.data(), e1.data(), width * 4), 0);
      EXPECT_EQ(std::memcmp(a0.data(), a1.data(), width * 4), 0);
    }
  }
}

TEST(DetectEdgelsSteerable, ColourBandsAndVectorPathAgree) {
  CRGBByteImg img;
  ASSERT_EQ(img.Create(53, 41), S_OK);
  std::mt19937 rng(3);
  for (int32_t y = 0; y < 41; ++y)
    for (int32_t x = 0; x < 53; ++x) {
      const bool in = (x - 26) * (x - 26) + (y - 20) * (y - 20) < 150;
      *img.Pix(x, y) = {static_cast<uint8_t>(in ? 40 : 200), static_cast<uint8_t>(rng() % 30 + (in ? 180 : 60)),
                        static_cast<uint8_t>(x * 4)};
    }
  for (const int32_t colour : {0, 1})
    for (const int32_t filters : {kOddFilters, kEvenFilters, kOddAndEvenFilters}) {
      SCOPED_TRACE(testing::Message() << "colour " << colour << " filters " << filters);
      EdgelParams p;
      p.useColorChannels = colour;
      p.filterType = filters;
      p.orientationEnergyThreshold = filters == kOddAndEvenFilters ? 400.0f : 100.0f;
      std::vector<Edgel> scalar, vec;
      {
        ScopedVectorKernels off(false);
        ASSERT_EQ(DetectEdgelsSteerable(scalar, img, p), S_OK);
      }
      ASSERT_EQ(DetectEdgelsSteerable(vec, img, p), S_OK);
      ASSERT_FALSE(scalar.empty());
      ASSERT_EQ(scalar.size(), vec.size());
      EXPECT_EQ(std::memcmp(scalar.data(), vec.data(), scalar.size() * sizeof(Edgel)), 0);
    }
}

// The band buffers are kept from call to call: what a call finds must not depend on the calls
// before it (other sizes, filters, scales, colour, tall images of several bands), nor may a kept
// buffer hold an earlier input's pixels.
TEST(DetectEdgelsSteerable, ResultsDoNotDependOnEarlierCalls) {
  const CRGBByteImg tall = EdgeImage(61, 300, 30.0, 150.0, 20.0);
  const CRGBByteImg small = EdgeImage(40, 30, 20.0, 15.0, 70.0);
  EdgelParams plain, other;
  other.filterType = 1;
  other.steerableFilterScale = 2.0f;
  other.useColorChannels = 1;
  std::vector<Edgel> first, again, scratch;
  ASSERT_EQ(DetectEdgelsSteerable(first, tall, plain), S_OK);
  ASSERT_FALSE(first.empty());
  for (const EdgelParams& p : {other, plain}) {
    ASSERT_EQ(DetectEdgelsSteerable(scratch, small, p), S_OK);
    ASSERT_EQ(DetectEdgelsSteerable(scratch, tall, p), S_OK);
  }
  {
    // An input gone since: its pixels must not be what the next call reads.
    CRGBByteImg gone = EdgeImage(61, 300, 10.0, 100.0, 80.0);
    ASSERT_EQ(DetectEdgelsSteerable(scratch, gone, plain), S_OK);
  }
  ASSERT_EQ(DetectEdgelsSteerable(again, tall, plain), S_OK);
  ASSERT_EQ(again.size(), first.size());
  EXPECT_EQ(std::memcmp(again.data(), first.data(), first.size() * sizeof(Edgel)), 0);
}

// For linking: the same records but for theta, left 0; linking with Gaussian smoothing then
// leaves every edgel as it leaves the whole detector's.
TEST(DetectEdgelsSteerable, ForLinkingLeavesOnlyTheAngles) {
  const CRGBByteImg img = EdgeImage(61, 300, 30.0, 150.0, 20.0);
  std::vector<Edgel> whole, bare;
  ASSERT_EQ(DetectEdgelsSteerable(whole, img, EdgelParams{}), S_OK);
  ASSERT_EQ(DetectEdgelsSteerableForLinking(bare, img, EdgelParams{}), S_OK);
  ASSERT_EQ(bare.size(), whole.size());
  ASSERT_FALSE(whole.empty());
  for (size_t i = 0; i < whole.size(); ++i) {
    EXPECT_EQ(bare[i].theta, 0.0f);
    Edgel e = bare[i];
    e.theta = whole[i].theta;
    ASSERT_EQ(std::memcmp(&e, &whole[i], sizeof(Edgel)), 0) << i;
  }
  LinkingParams linking;
  ASSERT_GT(linking.curveSmoothingSigma, 0.0f);
  std::vector<Curve> a, b;
  ASSERT_EQ(LinkEdgels(a, whole, img.Width(), img.Height(), false, linking), S_OK);
  ASSERT_EQ(LinkEdgels(b, bare, img.Width(), img.Height(), false, linking), S_OK);
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::memcmp(bare.data(), whole.data(), whole.size() * sizeof(Edgel)), 0);
  std::vector<Edgel> none;
  EXPECT_EQ(DetectEdgelsSteerableForLinking(none, CImg(), EdgelParams{}), E_IMG_BAD_INPUT);
}

// ---------------------------------------------------------------------------------------------
// The single-precision atan2 of the orientation pass.

TEST(SteerableAtan2, QuadrantsSignsAndAccuracy) {
  const float kPi = 3.14159265358979323846f, kHalf = 1.57079632679489661923f;
  struct Case {
    float y, x, expected;
  };
  const Case exact[] = {{0.0f, 0.0f, 0.0f}, {-0.0f, 0.0f, -0.0f}, {0.0f, -0.0f, kPi},  {-0.0f, -0.0f, -kPi},
                        {0.0f, -2.0f, kPi}, {-0.0f, -2.0f, -kPi}, {3.0f, 0.0f, kHalf}, {-3.0f, -0.0f, -kHalf},
                        {0.0f, 5.0f, 0.0f}, {5.0f, 1e-30f, kHalf}};
  for (const Case& c : exact) {
    SCOPED_TRACE(testing::Message() << "atan2(" << c.y << ", " << c.x << ")");
    const float a = steerable::Atan2(c.y, c.x);
    EXPECT_EQ(a, c.expected);
    EXPECT_EQ(std::signbit(a), std::signbit(c.expected));
  }
  // Against the double-precision library value over all directions and many magnitudes. The
  // polynomial is good to about 2 units in the last place of pi/4; the reductions pi/2 - a and
  // pi - a add one rounding each, so 4e-7 rad (about 1.5 ulp of pi) bounds the error.
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> angle(-kPi, kPi), mag(-20.0, 20.0);
  double worst = 0.0;
  for (int i = 0; i < 200000; ++i) {
    const double a = angle(rng), r = std::exp(mag(rng));
    const float y = static_cast<float>(r * std::sin(a)), x = static_cast<float>(r * std::cos(a));
    const double err = std::fabs(steerable::Atan2(y, x) - std::atan2(static_cast<double>(y), static_cast<double>(x)));
    worst = std::max(worst, err);
  }
  EXPECT_LT(worst, 4e-7);
  EXPECT_TRUE(std::isnan(steerable::Atan2(std::numeric_limits<float>::quiet_NaN(), 1.0f)));
}

// Angles and table indices from the vector kernel equal the scalar ones bit for bit, for every
// width (tails included) and for the values where the reductions switch: |y| = |x|, signed
// zeros, x of either sign, NaN.
// The cubic interpolation at many points on each compiled target equals the scalar one bit for
// bit: points inside, on and just past every border, in the interior, at whole and half
// pixels, NaN and infinite; of a buffer holding only some rows of the image (the first held
// row not 0), with rows wider than the image; counts covering the tails; runs of interior points
// alone.
TEST_P(SteerableVectorTest, CubicPointsMatchScalar) {
  const int32_t w = 37, h = 29, baseRow = 9, held = 12;  // rows 9 ... 20 held
  const size_t stride = 41;
  std::mt19937 rng(13);
  std::uniform_real_distribution<float> value(-500.0f, 500.0f);
  // The rows start on a page whose predecessor is unreadable: a lane reading before them
  // (a point outside the image taken at row 0, which is not held) faults.
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t bytes = (stride * held * sizeof(float) + page - 1) / page * page;
  void* map = mmap(nullptr, page + bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  ASSERT_EQ(mprotect(map, page, PROT_NONE), 0);
  float* rowsHeld = reinterpret_cast<float*>(static_cast<char*>(map) + page);
  for (size_t i = 0; i < stride * held; ++i) rowsHeld[i] = value(rng);
  const float* base = rowsHeld;
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  std::vector<float> fx, fy;
  // Rows 10 ... 19 need only held rows (the taps reach one above and two below).
  std::uniform_real_distribution<float> across(-1.5f, w + 0.5f), down(10.0f, 18.99f);
  // First a run of points whose taps need no clamping, which vectors of them read by rows.
  std::uniform_real_distribution<float> interior(1.0f, static_cast<float>(w - 3)), interiorDown(10.0f, 17.99f);
  for (int i = 0; i < 200; ++i) {
    fx.push_back(i % 9 == 0 ? std::floor(interior(rng)) : interior(rng));
    fy.push_back(interiorDown(rng));
  }
  for (int i = 0; i < 4000; ++i) {
    fx.push_back(i % 7 == 0 ? std::round(across(rng) * 2.0f) / 2.0f : across(rng));
    fy.push_back(i % 5 == 0 ? std::round(down(rng)) : down(rng));
  }
  for (const float x : {0.0f, -0.0f, -1e-6f, 1.0f, 35.5f, 36.0f, 36.00001f, nan, inf, -inf}) {
    for (const float y : {10.0f, 18.5f, nan}) {
      fx.push_back(x);
      fy.push_back(y);
    }
  }
  for (const size_t count : {size_t{0}, size_t{1}, size_t{5}, size_t{16}, size_t{17}, size_t{31}, fx.size()}) {
    SCOPED_TRACE(count);
    std::vector<float> want(count), got(count, -1.0f);
    steerable::CubicPointsScalar(base, stride, baseRow, w, h, fx.data(), fy.data(), count, want.data());
    steerable::CubicPointsVector(base, stride, baseRow, w, h, fx.data(), fy.data(), count, got.data());
    EXPECT_TRUE(count == 0 || std::memcmp(want.data(), got.data(), count * sizeof(float)) == 0);
    size_t nonzero = 0;
    for (const float v : want) nonzero += v != 0.0f;
    if (count == fx.size()) {
      EXPECT_GT(nonzero, count / 2);
    }
  }
  munmap(map, page + bytes);
}

TEST_P(SteerableVectorTest, AnglesMatchScalar) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> special = {0.0f, -0.0f, 1.0f, -1.0f, 1e-38f, -1e-38f, 3e38f, -3e38f, 0.5f, nan};
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> dist(-1e6f, 1e6f);
  std::vector<float> c2, c3;
  for (float a : special)
    for (float b : special) {
      c2.push_back(a);
      c3.push_back(b);
    }
  for (int i = 0; i < 3000; ++i) {
    const float v = dist(rng);
    c2.push_back(v);
    c3.push_back(i % 3 == 0 ? v : (i % 3 == 1 ? -v : dist(rng)));
  }
  for (size_t width : {size_t{1}, size_t{3}, size_t{7}, size_t{16}, size_t{17}, size_t{33}, c2.size()}) {
    SCOPED_TRACE(width);
    std::vector<float> a0(width), a1(width);
    std::vector<int32_t> k0(width), k1(width);
    steerable::AnglesScalar(c2.data(), c3.data(), width, a0.data(), k0.data());
    steerable::AnglesVector(c2.data(), c3.data(), width, a1.data(), k1.data());
    EXPECT_EQ(std::memcmp(a0.data(), a1.data(), width * sizeof(float)), 0);
    EXPECT_EQ(k0, k1);
    for (size_t i = 0; i < width; ++i) {
      ASSERT_GE(k0[i], 0);
      ASSERT_LT(k0[i], 4096);
    }
  }
}

// The columns over the threshold on each compiled target equal the scalar rule's: energies at,
// above and below it and NaN, angles passed through bit for bit (NaN and signed zeros among
// them), for starts and widths around the vector length.
TEST_P(SteerableVectorTest, AboveThresholdMatchesScalar) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const float special[] = {0.0f, -0.0f, 1e-40f, -1.5707964f, nan, inf};
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> energy(0.0f, 20.0f), turn(-1.5707964f, 1.5707964f);
  const int32_t width = 300;
  std::vector<float> e(width), a(width);
  for (int32_t x = 0; x < width; ++x) {
    e[x] = x % 23 == 0 ? nan : (x % 29 == 0 ? 10.0f : energy(rng));
    a[x] = x % 5 == 0 ? special[(x / 5) % std::size(special)] : turn(rng);
  }
  const size_t room = width + steerable::kCandidateSlack;
  for (const float threshold : {10.0f, 0.0f, 25.0f, -inf}) {
    for (const int32_t begin : {0, 1, 7}) {
      for (const int32_t end : {begin, begin + 1, begin + 15, begin + 17, begin + 33, width}) {
        SCOPED_TRACE(testing::Message() << "threshold " << threshold << " columns " << begin << ".." << end);
        std::vector<int32_t> x0(room, -1), x1(room, -1);
        std::vector<float> t0(room), t1(room);
        const size_t n0 =
            steerable::AboveThresholdScalar(e.data(), a.data(), begin, end, threshold, x0.data(), t0.data());
        const size_t n1 =
            steerable::AboveThresholdVector(e.data(), a.data(), begin, end, threshold, x1.data(), t1.data());
        size_t expected = 0;
        for (int32_t x = begin; x < end; ++x) expected += !(threshold > e[x]);
        ASSERT_EQ(n0, expected);
        ASSERT_EQ(n1, expected);
        EXPECT_EQ(std::memcmp(x0.data(), x1.data(), n0 * sizeof(int32_t)), 0);
        EXPECT_EQ(std::memcmp(t0.data(), t1.data(), n0 * sizeof(float)), 0);
      }
    }
  }
}

// The points either side of the candidates, on each compiled target, equal the scalar ones bit
// for bit: columns up to 2^24 and past it (where the conversion to float rounds), directions of
// any sign and size, NaN, tails.
TEST_P(SteerableVectorTest, SamplePointsMatchScalar) {
  std::mt19937 rng(23);
  std::uniform_real_distribution<float> turn(-1.0f, 1.0f);
  const size_t count = 301;
  std::vector<int32_t> xs(count);
  std::vector<float> cs(count), sn(count);
  for (size_t k = 0; k < count; ++k) {
    xs[k] = k % 13 == 0 ? (1 << 24) + static_cast<int32_t>(k) : static_cast<int32_t>(3 * k);
    cs[k] = k % 17 == 0 ? std::numeric_limits<float>::quiet_NaN() : turn(rng);
    sn[k] = k % 19 == 0 ? 1e30f : turn(rng);
  }
  for (const size_t n : {size_t{0}, size_t{3}, size_t{8}, size_t{21}, count}) {
    SCOPED_TRACE(n);
    std::vector<float> want(4 * count, -1.0f), got(4 * count, -1.0f);
    const auto arrays = [n = count](std::vector<float>& v) {
      return steerable::SamplePointArrays{v.data(), v.data() + n, v.data() + 2 * n, v.data() + 3 * n};
    };
    steerable::SamplePointsScalar(xs.data(), cs.data(), sn.data(), 1234.5f, n, arrays(want));
    steerable::SamplePointsVector(xs.data(), cs.data(), sn.data(), 1234.5f, n, arrays(got));
    EXPECT_EQ(std::memcmp(want.data(), got.data(), want.size() * sizeof(float)), 0);
  }
}

// The peak test on each compiled target keeps the very candidates of the scalar rule, with the
// same values: energies exactly at the bar (ea = eb = e, and e at hi - (hi - lo) / 6 in floats),
// just below it, negative interpolated energies, NaN on either side or at the pixel, for counts
// around the vector length.
TEST_P(SteerableVectorTest, PeaksMatchScalar) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> energy(-5.0f, 40.0f), turn(-1.0f, 1.0f);
  const size_t count = 400;
  std::vector<float> erow(2 * count);
  std::vector<int32_t> xs(count);
  std::vector<float> cs(count), sn(count), ea(count), eb(count);
  for (size_t k = 0; k < count; ++k) {
    xs[k] = static_cast<int32_t>(2 * k + k % 2);
    float& e = erow[static_cast<size_t>(xs[k])];
    e = energy(rng);
    ea[k] = energy(rng);
    eb[k] = energy(rng);
    cs[k] = turn(rng);
    sn[k] = turn(rng);
    switch (k % 11) {
      case 0:  // a flat neighbourhood: kept
        ea[k] = eb[k] = e;
        break;
      case 1: {  // exactly at the bar, then one float below it
        const float hi = std::max(ea[k], eb[k]), lo = std::min(ea[k], eb[k]);
        e = hi - (hi - lo) * 0.16666666f;
        if (k % 2 == 1) e = std::nextafter(e, -1e30f);
        break;
      }
      case 2:
        ea[k] = nan;
        break;
      case 3:
        eb[k] = nan;
        break;
      case 4:
        e = nan;
        break;
      default:
        break;
    }
  }
  const steerable::PeakCandidates in = {xs.data(), cs.data(), sn.data(), ea.data(), eb.data(), erow.data()};
  for (const size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{17}, size_t{33}, count}) {
    SCOPED_TRACE(n);
    const size_t room = n + steerable::kCandidateSlack;
    std::vector<int32_t> x[2] = {std::vector<int32_t>(room, -1), std::vector<int32_t>(room, -1)};
    std::vector<float> f[2] = {std::vector<float>(5 * room, -1.0f), std::vector<float>(5 * room, -1.0f)};
    size_t found[2];
    for (int v = 0; v < 2; ++v) {
      float* a = f[v].data();
      const steerable::Peaks out = {x[v].data(), a, a + room, a + 2 * room, a + 3 * room, a + 4 * room};
      found[v] = v == 0 ? steerable::PeaksScalar(in, n, out) : steerable::PeaksVector(in, n, out);
    }
    ASSERT_EQ(found[0], found[1]);
    EXPECT_TRUE(std::equal(x[0].begin(), x[0].begin() + static_cast<ptrdiff_t>(found[0]), x[1].begin()));
    for (size_t q = 0; q < 5; ++q) {
      EXPECT_EQ(std::memcmp(f[0].data() + q * room, f[1].data() + q * room, found[0] * sizeof(float)), 0) << q;
    }
    if (n == count) {
      EXPECT_GT(found[0], count / 10);
      EXPECT_LT(found[0], count * 9 / 10);
    }
  }
}

// The steered responses at the peaks on each compiled target equal the scalar form, which
// equals CSteerableFilterBank::SteeredPair, for one band and interleaved colour bands, and give
// exactly +0 for a filter set not computed (where a sum of signed zeros could give -0).
TEST_P(SteerableVectorTest, SteeredPairsMatchScalarAndTheBank) {
  std::mt19937 rng(13);
  std::uniform_real_distribution<float> turn(-1.5707964f, 1.5707964f);
  const size_t count = 203;
  std::vector<int32_t> x(count);
  std::vector<float> c(count), s(count);
  for (size_t j = 0; j < count; ++j) {
    x[j] = static_cast<int32_t>((j * 37) % 150);
    const float a = j % 17 == 0 ? 1.5707964f : turn(rng);  // cos slightly below 0 there
    c[j] = std::cos(a);
    s[j] = std::sin(a);
  }
  for (const int32_t bands : {1, 4}) {
    std::vector<float> r[7];
    const steerable::ResponseRow all = RandomResponses(150, bands, rng, r);
    for (const int32_t filters : {kOddFilters, kEvenFilters, kOddAndEvenFilters}) {
      SCOPED_TRACE(testing::Message() << "bands " << bands << " filters " << filters);
      steerable::ResponseRow row = all;
      for (int i = 0; i < 7; ++i) {
        if ((i < 3 && filters == kOddFilters) || (i >= 3 && filters == kEvenFilters)) row.r[i] = nullptr;
      }
      for (const size_t n : {size_t{5}, size_t{16}, count}) {
        std::vector<float> g0(n), h0(n), g1(n, -1.0f), h1(n, -1.0f);
        steerable::SteeredPairsScalar(row, bands, x.data(), c.data(), s.data(), n, g0.data(), h0.data());
        steerable::SteeredPairsVector(row, bands, x.data(), c.data(), s.data(), n, g1.data(), h1.data());
        EXPECT_EQ(std::memcmp(g0.data(), g1.data(), n * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(h0.data(), h1.data(), n * sizeof(float)), 0);
        for (size_t j = 0; j < n; ++j) {
          if (filters == kOddFilters) {
            ASSERT_EQ(std::bit_cast<uint32_t>(g0[j]), 0u);
          }
          if (filters == kEvenFilters) {
            ASSERT_EQ(std::bit_cast<uint32_t>(h0[j]), 0u);
          }
        }
      }
    }
  }
  // The bank's own pair at a pixel of a filtered image.
  CSteerableFilterBank bank;
  ASSERT_EQ(bank.Initialize(40, 30, kOddAndEvenFilters, 1.0f, 1), S_OK);
  CLumaFloatImg img;
  ASSERT_EQ(img.Create(40, 30), S_OK);
  for (int32_t y = 0; y < 30; ++y)
    for (int32_t xx = 0; xx < 40; ++xx) img.Pix(xx, y)->y = static_cast<float>((xx * 7 + y * y) % 23) * 10.0f;
  ASSERT_EQ(bank.Apply(img), S_OK);
  const int32_t px[3] = {3, 17, 31};
  for (const int32_t y : {2, 15}) {
    float g[3], h[3];
    steerable::ResponseRow responses;
    bank.ResponsesAt(y, responses.r);
    steerable::SteeredPairsVector(responses, 1, px, c.data() + 1, s.data() + 1, 3, g, h);
    for (int j = 0; j < 3; ++j) {
      float bg, bh;
      bank.SteeredPair(px[j], y, c[1 + j], s[1 + j], &bg, &bh);
      EXPECT_EQ(std::bit_cast<uint32_t>(bg), std::bit_cast<uint32_t>(g[j]));
      EXPECT_EQ(std::bit_cast<uint32_t>(bh), std::bit_cast<uint32_t>(h[j]));
    }
  }
}

// The record fields of the peaks on each compiled target equal the scalar form's bit for bit:
// offsets inside and clamped to a pixel (ties, flat energies, NaN), phases of either sign and
// -0, and non-finite tangents that take the library's hypot.
TEST_P(SteerableVectorTest, PeakEdgelsMatchScalar) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> energy(0.0f, 900.0f), turn(-1.5707964f, 1.5707964f), phase(-180.0f, 180.0f);
  const size_t count = 301;
  std::vector<int32_t> x(count);
  std::vector<float> c(count), s(count), ea(count), eb(count), e(count), phi(count);
  for (size_t j = 0; j < count; ++j) {
    x[j] = static_cast<int32_t>(j * 13 % 4000);
    const float a = turn(rng);
    c[j] = std::cos(a);
    s[j] = std::sin(a);
    ea[j] = energy(rng);
    eb[j] = energy(rng);
    e[j] = std::max(ea[j], eb[j]) + energy(rng) * 0.1f;
    phi[j] = phase(rng);
    switch (j % 13) {
      case 0:
        ea[j] = eb[j] = e[j];  // flat: offset 0
        break;
      case 1:
        e[j] = ea[j] + (eb[j] - ea[j]) * 0.25f;  // beyond a pixel: clamped
        break;
      case 2:
        ea[j] = nan;
        break;
      case 3:
        phi[j] = -0.0f;
        break;
      case 4:
        c[j] = inf;  // a non-finite tangent
        break;
      case 5:
        s[j] = nan;
        break;
      case 6:
        c[j] = s[j] = 0.0f;  // no direction: (1, 0)
        break;
      default:
        break;
    }
  }
  const steerable::Peaks peaks = {x.data(), c.data(), s.data(), ea.data(), eb.data(), e.data()};
  for (const size_t n : {size_t{1}, size_t{9}, size_t{16}, count}) {
    SCOPED_TRACE(n);
    std::vector<float> f[2] = {std::vector<float>(12 * n, -1.0f), std::vector<float>(12 * n, 2.0f)};
    for (int v = 0; v < 2; ++v) {
      float* a = f[v].data();
      const steerable::PeakEdgels out = {a,         a + n,     a + 2 * n, a + 3 * n, a + 4 * n,  a + 5 * n,
                                         a + 6 * n, a + 7 * n, a + 8 * n, a + 9 * n, a + 10 * n, a + 11 * n};
      if (v == 0) {
        steerable::PeakEdgelsScalar(peaks, phi.data(), 1234.0f, n, out);
      } else {
        steerable::PeakEdgelsVector(peaks, phi.data(), 1234.0f, n, out);
      }
    }
    // NaN lanes only need to stay NaN: which NaN an addition of two passes on depends on the
    // order of its operands, which the compiler is free to swap in either form.
    for (size_t i = 0; i < 12 * n; ++i) {
      const float a = f[0][i], b = f[1][i];
      ASSERT_TRUE(std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b) || (std::isnan(a) && std::isnan(b)))
          << "field " << i / n << " peak " << i % n << ": " << a << " against " << b;
    }
  }
}

// The phase kernel on each compiled target against the C library's atan2f, bit for bit: at the
// bounds of the library's argument intervals (ratios 2^-29, 7/16, 11/16, 19/16, 39/16, 2^25 and
// one float either side), of its exponent-gap cases (2^+-60 and +-61), in all four quadrants;
// for zeros, infinities, NaN, subnormals and x = 1; and on `randomPairs` random pairs over all
// magnitudes.
void PhasesAgainstLibrary(uint64_t randomPairs, uint32_t seed) {
  std::vector<float> h, g;
  const auto both = [&](float y, float x) {
    for (const float sy : {1.0f, -1.0f}) {
      for (const float sx : {1.0f, -1.0f}) {
        h.push_back(sy * y);
        g.push_back(sx * x);
      }
    }
  };
  for (const uint32_t bound : {0x31000000u, 0x3ee00000u, 0x3f300000u, 0x3f980000u, 0x401c0000u, 0x4c000000u}) {
    for (int32_t d = -3; d <= 3; ++d) {
      const float ratio = std::bit_cast<float>(bound + static_cast<uint32_t>(d));
      both(ratio * 2.0f, 2.0f);    // y / x = ratio exactly
      both(ratio * 0.75f, 0.75f);  // nearly
      both(std::nextafter(ratio * 3.0f, 0.0f), 3.0f);
    }
  }
  for (const int32_t k : {-62, -61, -60, -59, 59, 60, 61, 62}) {
    for (const float m : {1.0f, 1.5f, 1.9999999f}) {
      both(std::ldexp(m, k), 1.25f);
      both(std::ldexp(1.25f, k), m);
    }
  }
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  for (const float a : {0.0f, 1e-45f, 1e-40f, 1.0f, 0.5f, 3.0f, 1e30f, inf, nan}) {
    for (const float b : {0.0f, 1e-45f, 1e-40f, 1.0f, 0.5f, 3.0f, 1e30f, inf, nan}) both(a, b);
  }
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> exponent(-45.0f, 45.0f), turn(-3.1415926f, 3.1415926f);
  std::uniform_int_distribution<uint32_t> any;
  const size_t fixed = h.size();
  for (uint64_t n = 0; n < randomPairs; ++n) {
    if (n % 4 == 3) {  // any bits at all
      h.push_back(std::bit_cast<float>(any(rng)));
      g.push_back(std::bit_cast<float>(any(rng)));
    } else {  // the responses of real images: a magnitude and a direction
      const float r = std::exp(exponent(rng)), a = turn(rng);
      h.push_back(r * std::sin(a));
      g.push_back(r * std::cos(a));
    }
    if (h.size() < (1u << 20) && n + 1 < randomPairs) continue;
    std::vector<float> want(h.size()), got(h.size());
    steerable::PhasesScalar(h.data(), g.data(), h.size(), want.data());
    steerable::PhasesVector(h.data(), g.data(), h.size(), got.data());
    for (size_t i = 0; i < h.size(); ++i) {
      ASSERT_EQ(std::bit_cast<uint32_t>(want[i]), std::bit_cast<uint32_t>(got[i]))
          << "atan2(" << h[i] << ", " << g[i] << ") " << (i < fixed ? "(a bound)" : "");
    }
    h.clear();
    g.clear();
  }
}

TEST_P(SteerableVectorTest, PhasesMatchLibrary) { PhasesAgainstLibrary(1u << 21, 31); }

// Two billion pairs (some minutes a target): run by hand after a change of the C library.
TEST_P(SteerableVectorTest, DISABLED_PhasesMatchLibraryAtLength) { PhasesAgainstLibrary(uint64_t{1} << 31, 77); }

// The cosine and sine kernel on each compiled target against the C library, bit for bit: the
// bounds of the library's argument ranges (2^-12, 0.75, pi/4 and pi/2 and a float either side),
// zeros, subnormals, angles past the range the kernel computes itself, infinities and NaN, every
// `step`-th float of [-1.6, 1.6] and every `wideStep`-th one from 0.25 on (the floats of large
// angles are few, and only there do the polynomials' last terms change the rounding).
void SinCosAgainstLibrary(uint32_t step, uint32_t wideStep) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  std::vector<float> angle = {0.0f, -0.0f, 1e-45f, -1e-40f, 1.6f, -1.6f, 1.6000001f, 2.0f, -3.0f, 1e6f, inf, -inf, nan};
  for (const float bound : {0x1p-12f, 0.75f, 0.78539819f, 1.5707964f}) {
    for (const float a : {std::nextafter(bound, 0.0f), bound, std::nextafter(bound, 2.0f)}) {
      angle.push_back(a);
      angle.push_back(-a);
    }
  }
  const uint32_t top = std::bit_cast<uint32_t>(1.6f);
  const uint32_t wide = std::bit_cast<uint32_t>(0.25f);  // where the polynomials' last terms count
  for (uint64_t bits = 0; bits <= top; bits += bits >= wide ? wideStep : step) {
    angle.push_back(std::bit_cast<float>(static_cast<uint32_t>(bits)));
    angle.push_back(std::bit_cast<float>(static_cast<uint32_t>(bits) | 0x80000000u));
    if (angle.size() < (1u << 20) && bits + step <= top && bits + wideStep <= top) continue;
    std::vector<float> c0(angle.size()), s0(angle.size()), c1(angle.size()), s1(angle.size());
    steerable::SinCosScalar(angle.data(), angle.size(), c0.data(), s0.data());
    steerable::SinCosVector(angle.data(), angle.size(), c1.data(), s1.data());
    for (size_t i = 0; i < angle.size(); ++i) {
      ASSERT_EQ(std::bit_cast<uint32_t>(c0[i]), std::bit_cast<uint32_t>(c1[i])) << "cos " << angle[i];
      ASSERT_EQ(std::bit_cast<uint32_t>(s0[i]), std::bit_cast<uint32_t>(s1[i])) << "sin " << angle[i];
    }
    angle.clear();
  }
}

TEST_P(SteerableVectorTest, SinCosMatchLibrary) { SinCosAgainstLibrary(251, 7); }

// Every float of [-1.6, 1.6] (a minute or so a target): run by hand after a change of the C
// library, also with GLIBC_TUNABLES=glibc.cpu.hwcaps=-FMA for its variant without fused
// multiply-add.
TEST_P(SteerableVectorTest, DISABLED_SinCosMatchLibraryOnEveryAngle) { SinCosAgainstLibrary(1, 1); }
}  // namespace
}  // namespace kx
