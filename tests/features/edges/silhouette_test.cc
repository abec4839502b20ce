#include "features/edges/silhouette.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fileio/fileutil.h"
#include "fileio/imagefile.h"
#include "tests/support/files.h"

namespace kx {
namespace {

namespace fs = std::filesystem;

// An 8-bit RGB image with grey level f(x, y), the form the program hands over.
CRGBByteImg MakeGrey(int32_t w, int32_t h, const std::function<uint8_t(int32_t, int32_t)>& f) {
  CRGBByteImg img;
  EXPECT_EQ(img.Create(w, h), S_OK);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const uint8_t v = f(x, y);
      img.PixRow(y)[x] = RGBType<uint8_t>{v, v, v};
    }
  }
  return img;
}

constexpr int32_t kW = 200, kH = 180;
constexpr double kCx = 100.3, kCy = 90.6, kRadius = 60.0;

bool InDisc(int32_t x, int32_t y, double cx = kCx, double cy = kCy) { return std::hypot(x - cx, y - cy) < kRadius; }

// Masks are saved in a scratch directory that goes away with the fixture.
class SilhouetteTest : public ::testing::Test {
 protected:
  std::wstring Dir() const { return Utf8ToWide(dir_); }
  std::string File(const std::string& name) const { return dir_ + "/" + name; }

  // The saved mask `name` as 8-bit grey.
  CLumaByteImg LoadMask(const std::string& name) const {
    CLumaByteImg mask;
    EXPECT_EQ(LoadImage(Utf8ToWide(File(name)), mask), S_OK) << name;
    return mask;
  }

  // Runs extraction and selection; returns the extraction's code.
  HRESULT Run(const CImg& input, const std::wstring& prefix = L"img_") {
    HRESULT hr = ExtractSilhouette(curves_, edgels_, Dir(), prefix, input);
    if (Succeeded(hr)) hr = SelectSilhouette(curves_, edgels_, silhouette_);
    return hr;
  }

  test::ScratchDir scratch_;
  std::string dir_ = scratch_.Path().string();
  std::vector<Curve> curves_;
  std::vector<Edgel> edgels_;
  Silhouette silhouette_;
};

TEST_F(SilhouetteTest, DarkDiscGivesOneClosedOutlineOnTheCircle) {
  // With a white speck inside the disc and a dark speck in the background: the cleaned mask
  // loses both, the outline is the same as without them.
  struct Case {
    const char* name;
    bool specks;
  };
  std::vector<size_t> lengths;
  for (const Case& c : {Case{"plain", false}, Case{"specks", true}}) {
    SCOPED_TRACE(c.name);
    const CRGBByteImg img = MakeGrey(kW, kH, [&](int32_t x, int32_t y) {
      if (c.specks && x == 100 && y == 90) return uint8_t{255};
      if (c.specks && x == 20 && y == 25) return uint8_t{0};
      return uint8_t(InDisc(x, y) ? 0 : 255);
    });
    ASSERT_EQ(Run(img), S_OK);
    ASSERT_EQ(curves_.size(), 1u);
    ASSERT_EQ(silhouette_.curve, 0);
    EXPECT_TRUE(silhouette_.closed);
    const Curve& curve = curves_[0];
    EXPECT_EQ(curve.front(), curve.back());
    EXPECT_GT(curve.size(), 300u);
    EXPECT_LT(curve.size(), 800u);
    lengths.push_back(curve.size());
    for (int32_t i : curve) {
      const Edgel& e = edgels_[static_cast<size_t>(i)];
      EXPECT_NEAR(std::hypot(e.x - kCx, e.y - kCy), kRadius, 1.0) << e.x << "," << e.y;
    }

    // binary.png is the plain threshold, boutput.png the cleaned mask.
    const CLumaByteImg binary = LoadMask("img_binary.png");
    const CLumaByteImg cleaned = LoadMask("img_boutput.png");
    ASSERT_EQ(binary.Width(), kW);
    ASSERT_EQ(cleaned.Height(), kH);
    for (int32_t y = 0; y < kH; ++y) {
      for (int32_t x = 0; x < kW; ++x) {
        const uint8_t grey = img.PixRow(y)[x].g;
        ASSERT_EQ(binary.Row(y)[x], grey < 251 ? 0 : 255) << x << "," << y;
        // Away from the circle the cleaned mask is the disc without specks.
        if (std::fabs(std::hypot(x - kCx, y - kCy) - kRadius) > 2.0) {
          ASSERT_EQ(cleaned.Row(y)[x], InDisc(x, y) ? 0 : 255) << x << "," << y;
        }
      }
    }
  }
  EXPECT_EQ(lengths[0], lengths[1]);
}

TEST_F(SilhouetteTest, ShapeTouchingTheBorderIsOpen) {
  const CRGBByteImg img =
      MakeGrey(kW, kH, [](int32_t x, int32_t y) { return uint8_t(InDisc(x, y, 15.0, 90.0) ? 40 : 255); });
  ASSERT_EQ(Run(img), S_OK);
  ASSERT_GE(curves_.size(), 1u);
  ASSERT_GE(silhouette_.curve, 0);
  EXPECT_FALSE(silhouette_.closed);
  const Curve& curve = curves_[static_cast<size_t>(silhouette_.curve)];
  EXPECT_NE(curve.front(), curve.back());
  // The ends are where the arc meets the detector's margin, far apart.
  const Edgel& f = edgels_[static_cast<size_t>(curve.front())];
  const Edgel& l = edgels_[static_cast<size_t>(curve.back())];
  EXPECT_GT(std::hypot(f.x - l.x, f.y - l.y), 100.0);
}

TEST_F(SilhouetteTest, AllWhiteImageHasNoSilhouette) {
  const CRGBByteImg img = MakeGrey(64, 48, [](int32_t, int32_t) { return uint8_t{255}; });
  ASSERT_EQ(Run(img), S_OK);
  EXPECT_TRUE(edgels_.empty());
  EXPECT_TRUE(curves_.empty());
  EXPECT_EQ(silhouette_.curve, -1);
  EXPECT_FALSE(silhouette_.closed);
  for (const char* name : {"img_binary.png", "img_boutput.png"}) {
    SCOPED_TRACE(name);
    const CLumaByteImg mask = LoadMask(name);
    ASSERT_EQ(mask.Width(), 64);
    ASSERT_EQ(mask.Height(), 48);
    for (int32_t y = 0; y < 48; ++y) {
      for (int32_t x = 0; x < 64; ++x) ASSERT_EQ(mask.Row(y)[x], 255);
    }
  }
}

TEST_F(SilhouetteTest, BackgroundStartsAtLuminance251) {
  // Bands of 10 columns with these grey levels, given as RGB, one-band 8-bit and float images.
  const uint8_t levels[] = {0, 128, 249, 250, 251, 252, 255};
  const int32_t n = static_cast<int32_t>(sizeof(levels));
  const CRGBByteImg rgb = MakeGrey(10 * n, 12, [&](int32_t x, int32_t) { return levels[x / 10]; });
  CLumaByteImg grey;
  ASSERT_EQ(grey.Create(10 * n, 12), S_OK);
  for (int32_t y = 0; y < 12; ++y) {
    for (int32_t x = 0; x < 10 * n; ++x) grey.Row(y)[x] = levels[x / 10];
  }
  // Float luminance whose 0-255 value is exactly the level, so that 251.0 itself is tried.
  CLumaFloatImg exact;
  ASSERT_EQ(exact.Create(10 * n, 12), S_OK);
  for (int32_t y = 0; y < 12; ++y) {
    for (int32_t x = 0; x < 10 * n; ++x) exact.Row(y)[x] = levels[x / 10] / 255.0f;
  }
  ASSERT_EQ(251.0f / 255.0f * 255.0f, 251.0f);
  const CImg* inputs[] = {&rgb, &grey, &exact};
  for (const CImg* input : inputs) {
    SCOPED_TRACE(testing::Message() << "type " << std::hex << input->Type());
    ASSERT_EQ(Run(*input), S_OK);
    const CLumaByteImg binary = LoadMask("img_binary.png");
    for (int32_t b = 0; b < n; ++b) {
      SCOPED_TRACE(static_cast<int>(levels[b]));
      EXPECT_EQ(binary.Row(6)[10 * b + 5], levels[b] < 251 ? 0 : 255);
    }
  }
}

TEST_F(SilhouetteTest, PathsBeyondTheSystemLimitAreRefusedBeforeAnyWork) {
  const CRGBByteImg img = MakeGrey(kW, kH, [](int32_t x, int32_t y) { return uint8_t(InDisc(x, y) ? 0 : 255); });
  // A deep folder, so that dir + "/" + prefix + "boutput.png" (the longer of the two names)
  // reaches 4095 and 4096 bytes with a 100-byte prefix: every name stays within 255 bytes.
  std::string deep = dir_;
  while (deep.size() + 1 + 100 + 11 + 210 < kMaxSilhouettePathBytes) deep.append(1, '/').append(200, 'd');
  const size_t last = kMaxSilhouettePathBytes - deep.size() - 1 - 100 - 11 - 1;
  deep.append(1, '/').append(last, 'e');
  fs::create_directories(deep);
  ASSERT_EQ(deep.size() + 1 + 100 + 11, kMaxSilhouettePathBytes);
  const std::wstring fits(100, L'p');
  // Two-byte characters count twice: 50 of them and one more byte are one too many.
  const std::wstring tooLong = std::wstring(50, L'\u00E9') + L"q";

  edgels_.resize(3);
  curves_.resize(2);
  EXPECT_EQ(ExtractSilhouette(curves_, edgels_, Utf8ToWide(deep), tooLong, img), E_PATH_TOO_LONG);
  EXPECT_TRUE(fs::is_empty(deep));  // not even binary.png, whose path would fit
  EXPECT_TRUE(edgels_.empty());
  EXPECT_TRUE(curves_.empty());

  ASSERT_EQ(ExtractSilhouette(curves_, edgels_, Utf8ToWide(deep), fits, img), S_OK);
  EXPECT_TRUE(fs::exists(deep + "/" + std::string(100, 'p') + "binary.png"));
  EXPECT_TRUE(fs::exists(deep + "/" + std::string(100, 'p') + "boutput.png"));
  EXPECT_EQ(curves_.size(), 1u);
}

TEST_F(SilhouetteTest, FailedSaveStopsTheExtraction) {
  const CRGBByteImg img = MakeGrey(kW, kH, [](int32_t x, int32_t y) { return uint8_t(InDisc(x, y) ? 0 : 255); });
  const HRESULT hr = ExtractSilhouette(curves_, edgels_, Dir() + L"/missing", L"x", img);
  EXPECT_TRUE(Failed(hr));
  EXPECT_NE(hr, E_PATH_TOO_LONG);
  EXPECT_TRUE(edgels_.empty());
  EXPECT_TRUE(curves_.empty());
}

TEST_F(SilhouetteTest, EmptyInputIsRefused) {
  CRGBByteImg empty;
  EXPECT_EQ(ExtractSilhouette(curves_, edgels_, Dir(), L"img_", empty), E_IMG_BAD_INPUT);
  EXPECT_TRUE(fs::is_empty(dir_));
}

// ------------------------------------------------------------ SelectSilhouette

Edgel At(float x, float y) {
  Edgel e;
  e.x = x;
  e.y = y;
  return e;
}

TEST(SelectSilhouette, LongestCurveClosedWhenItsEndsMeet) {
  // Edgels 0..3 along x; 4 at 1.9 from edgel 0, 5 at exactly 2.0 from it.
  const std::vector<Edgel> edgels = {At(10, 10), At(11, 10), At(12, 10), At(13, 10), At(10, 11.9f), At(10, 12)};
  struct Case {
    const char* name;
    std::vector<Curve> curves;
    int32_t curve;
    bool closed;
    Curve after;  // the chosen curve afterwards
  };
  const Case cases[] = {
      {"no curves", {}, -1, false, {}},
      {"only empty curves", {{}, {}}, -1, false, {}},
      {"longest wins", {{0, 1}, {1, 2, 3}, {2, 3}}, 1, false, {1, 2, 3}},
      {"first of equals wins", {{0, 1, 2}, {1, 2, 3}}, 0, false, {0, 1, 2}},
      {"same first and last index", {{0, 1, 2, 0}}, 0, true, {0, 1, 2, 0}},
      {"ends 1.9 apart get joined", {{0, 1, 2, 4}}, 0, true, {0, 1, 2, 4, 0}},
      {"ends 2.0 apart stay open", {{0, 1, 2, 5}}, 0, false, {0, 1, 2, 5}},
      {"single edgel", {{3}}, 0, true, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Curve> curves = c.curves;
    Silhouette s;
    s.curve = 7;
    s.closed = true;
    ASSERT_EQ(SelectSilhouette(curves, edgels, s), S_OK);
    EXPECT_EQ(s.curve, c.curve);
    EXPECT_EQ(s.closed, c.closed);
    if (c.curve >= 0) {
      EXPECT_EQ(curves[static_cast<size_t>(c.curve)], c.after);
    }
  }
}

TEST(SelectSilhouette, EndIndexOutsideTheEdgelsIsRefused) {
  const std::vector<Edgel> edgels = {At(0, 0), At(1, 0)};
  for (const Curve& bad : {Curve{0, 2}, Curve{-1, 1}}) {
    std::vector<Curve> curves = {bad};
    Silhouette s;
    EXPECT_EQ(SelectSilhouette(curves, edgels, s), E_INVALIDARG);
    EXPECT_EQ(s.curve, -1);
    EXPECT_EQ(curves[0], bad);
  }
}

}  // namespace
}  // namespace kx
