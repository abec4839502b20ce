#include "examples/edgedetection/synthetic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "core/random.h"
#include "examples/edgedetection/run_params.h"
#include "fileio/imagefile.h"
#include "tests/support/files.h"

namespace kx {
namespace {

namespace fs = std::filesystem;
using test::CapturedStream;
using test::ReadFile;
using test::ScratchDir;

TestEntry Entry(float angle, float curvature, float noise = 0.0f) {
  TestEntry e;
  e.angle = angle;
  e.curvature = curvature;
  e.noise_stddev = noise;
  return e;
}

uint8_t Grey(const CRGBByteImg& img, int32_t x, int32_t y) {
  const RGBType<uint8_t>& p = *img.Pix(x, y);
  EXPECT_TRUE(p.r == p.g && p.g == p.b) << "at " << x << "," << y;
  return p.g;
}

// Grid ---------------------------------------------------------------------------------------

TEST(SyntheticGridTest, DefaultGridOrderAndValues) {
  TestParams tp;
  ASSERT_EQ(BuildTestGrid(tp), S_OK);
  ASSERT_EQ(tp.testTable.size(), 200u);
  for (int a = 0; a < 10; ++a) {
    for (int c = 0; c < 5; ++c) {
      for (int k = 0; k < 4; ++k) {
        const TestEntry& e = tp.testTable[static_cast<size_t>((a * 5 + c) * 4 + k)];
        SCOPED_TRACE(::testing::Message() << a << " " << c << " " << k);
        EXPECT_EQ(e.angle, static_cast<float>(a) * 5.0f);
        EXPECT_EQ(e.curvature, static_cast<float>(c) * 0.01f);
        EXPECT_EQ(e.noise_stddev, static_cast<float>(k) * 1.0f);
      }
    }
  }
  EXPECT_EQ(TestImageName(tp.testTable.front()), L"test-a0.00-c0.00-n0.00.png");
  EXPECT_EQ(TestImageName(tp.testTable.back()), L"test-a45.00-c0.04-n3.00.png");
}

TEST(SyntheticGridTest, CountsAndIncrements) {
  const struct {
    int angle_n, curve_n, noise_n;
    size_t expected;
  } cases[] = {{2, 3, 1, 6}, {1, 1, 1, 1}, {0, 5, 4, 0}, {3, -1, 2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.angle_n << "x" << c.curve_n << "x" << c.noise_n);
    TestParams tp;
    tp.angle_n = c.angle_n;
    tp.curve_n = c.curve_n;
    tp.noise_n = c.noise_n;
    tp.angle_incr = 7.5f;
    tp.curve_incr = 0.03f;
    tp.noise_incr = 2.5f;
    tp.testTable.resize(9);  // a second build replaces the table
    ASSERT_EQ(BuildTestGrid(tp), S_OK);
    ASSERT_EQ(tp.testTable.size(), c.expected);
    if (c.expected == 6) {
      // Noise index innermost, then curvature, then angle.
      EXPECT_EQ(tp.testTable[1].curvature, 0.03f);
      EXPECT_EQ(tp.testTable[2].curvature, 0.06f);
      EXPECT_EQ(tp.testTable[3].angle, 7.5f);
      EXPECT_EQ(tp.testTable[3].curvature, 0.0f);
      EXPECT_EQ(tp.testTable[5].noise_stddev, 0.0f);
    }
  }
}

// Curve distance -------------------------------------------------------------------------------

TEST(SyntheticCurveTest, StraightLinesThroughTheCentre) {
  const struct {
    float angle;
    float x, y;
    float expected;
  } cases[] = {
      {0.0f, 5.0f, 40.0f, 8.0f},    // below the horizontal line: positive
      {0.0f, 60.0f, 30.0f, -2.0f},  // above
      {90.0f, 35.0f, 0.0f, -3.0f},  // right of the downward line: negative
      {90.0f, 29.0f, 63.0f, 3.0f},
      {45.0f, 40.0f, 40.0f, 0.0f},  // on the diagonal
      {45.0f, 32.0f, 34.0f, static_cast<float>(std::sqrt(2.0))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.angle << " at " << c.x << "," << c.y);
    float orientation = -1.0f;
    EXPECT_NEAR(CurveDistance(Entry(c.angle, 0.0f), 64, c.x, c.y, &orientation), c.expected, 1e-5);
    EXPECT_EQ(orientation, c.angle);
  }
}

TEST(SyntheticCurveTest, ArcIsACircleOfRadiusOneOverCurvature) {
  // Tangent direction 0 at the centre (32, 32), curvature 0.05: centre of the circle (32, 12).
  const TestEntry e = Entry(0.0f, 0.05f);
  const double radius = 1.0 / 0.05f;
  for (int i = 0; i < 12; ++i) {
    const double phi = i * 3.14159265358979 / 6.0;
    for (double r : {radius - 3.0, radius, radius + 4.0}) {
      SCOPED_TRACE(::testing::Message() << "phi " << phi << " r " << r);
      const float x = static_cast<float>(32.0 + r * std::cos(phi));
      const float y = static_cast<float>(12.0 + r * std::sin(phi));
      float orientation = 0.0f;
      EXPECT_NEAR(CurveDistance(e, 64, x, y, &orientation), r - radius, 1e-4);
      // The tangent turns towards the circle's centre: direction phi - 90 degrees (mod 360).
      const double turn = std::remainder(orientation - (phi * 180.0 / 3.14159265358979 - 90.0), 360.0);
      EXPECT_NEAR(turn, 0.0, 1e-3);
    }
  }
  // Sign of the curvature does not matter, the arc bends the same way.
  EXPECT_EQ(CurveDistance(Entry(0.0f, -0.05f), 64, 40.0f, 20.0f), CurveDistance(e, 64, 40.0f, 20.0f));
}

// Image generator ------------------------------------------------------------------------------

class SyntheticImageTest : public ::testing::Test {
 protected:
  void SetUp() override { ProcessRandom() = CRandom(); }
};

TEST_F(SyntheticImageTest, HorizontalStepAndBar) {
  CRGBByteImg img;
  ASSERT_EQ(GenerateTestImage(Entry(0.0f, 0.0f), img, 256, false), S_OK);
  ASSERT_EQ(img.Width(), 256);
  ASSERT_EQ(img.Height(), 256);
  for (int32_t y = 0; y < 256; ++y) {
    const uint8_t expected = y < 128 ? 192 : y == 128 ? 128 : 64;
    for (int32_t x = 0; x < 256; x += 17) ASSERT_EQ(Grey(img, x, y), expected) << x << "," << y;
  }
  ASSERT_EQ(GenerateTestImage(Entry(0.0f, 0.0f), img, 256, true), S_OK);
  for (int32_t y = 0; y < 256; ++y) {
    for (int32_t x = 0; x < 256; x += 17) {
      ASSERT_EQ(Grey(img, x, y), y == 128 ? 192 : 64) << x << "," << y;
    }
  }
}

TEST_F(SyntheticImageTest, EdgesAtAnAngleAndArcs) {
  CRGBByteImg img;
  // Vertical edge (direction 90, downwards): the bright side is on its right.
  ASSERT_EQ(GenerateTestImage(Entry(90.0f, 0.0f), img, 32, false), S_OK);
  for (int32_t x = 0; x < 32; ++x) {
    EXPECT_EQ(Grey(img, x, 5), x < 16 ? 64 : x == 16 ? 128 : 192) << x;
  }
  // Diagonal: pixels on the line are half-way, a pixel off it on either side is saturated.
  ASSERT_EQ(GenerateTestImage(Entry(45.0f, 0.0f), img, 32, false), S_OK);
  for (int32_t t = -10; t <= 10; t += 5) {
    EXPECT_EQ(Grey(img, 16 + t, 16 + t), 128);
    EXPECT_EQ(Grey(img, 16 + t, 17 + t), 64);
    EXPECT_EQ(Grey(img, 17 + t, 16 + t), 192);
  }

  // Arc of radius 20 around (32, 12) in a 64 x 64 image: bright disc, grey on its rim.
  ASSERT_EQ(GenerateTestImage(Entry(0.0f, 0.05f), img, 64, false), S_OK);
  for (const auto& [x, y] : {std::pair{12, 12}, {52, 12}, {32, 32}, {44, 28}, {20, 28}}) {
    EXPECT_EQ(Grey(img, x, y), 128) << x << "," << y;
  }
  EXPECT_EQ(Grey(img, 32, 12), 192);
  EXPECT_EQ(Grey(img, 32, 30), 192);
  EXPECT_EQ(Grey(img, 32, 34), 64);
  EXPECT_EQ(Grey(img, 10, 12), 64);
  EXPECT_EQ(Grey(img, 14, 12), 192);
  // The same arc as a bar: only the rim is bright.
  ASSERT_EQ(GenerateTestImage(Entry(0.0f, 0.05f), img, 64, true), S_OK);
  EXPECT_EQ(Grey(img, 52, 12), 192);
  EXPECT_EQ(Grey(img, 32, 12), 64);
  EXPECT_EQ(Grey(img, 32, 34), 64);
}

// The expected grey level of one pixel, drawing the noise from `random` as the generator does.
uint8_t ExpectedNoisy(float grey, float noise, CRandom& random) {
  const float u1 = static_cast<float>(random.Next()) / 32767.0f;
  const float u2 = static_cast<float>(random.Next()) / 32767.0f;
  const float g = static_cast<float>(std::sqrt(-2.0 * std::log(u1 == 0.0f ? 1.0 : u1)) *
                                     std::cos(2.0 * 3.14159265358979323846 * u2));
  const double v = static_cast<double>(g * noise + grey) + 0.5;
  return static_cast<uint8_t>(v < 0.0 ? 0 : v > 255.0 ? 255 : static_cast<int>(v));
}

TEST_F(SyntheticImageTest, NoiseComesFromTheProcessGenerator) {
  // Some draws before: the image continues the process-wide sequence, it does not restart it.
  for (int i = 0; i < 5; ++i) ProcessRandom().Next();
  CRandom reference;
  for (int i = 0; i < 5; ++i) reference.Next();

  CRGBByteImg img;
  ASSERT_EQ(GenerateTestImage(Entry(0.0f, 0.0f, 2.0f), img, 8, false), S_OK);
  int changed = 0;
  for (int32_t y = 0; y < 8; ++y) {
    const float grey = y < 4 ? 192.0f : y == 4 ? 128.0f : 64.0f;
    for (int32_t x = 0; x < 8; ++x) {
      const uint8_t expected = ExpectedNoisy(grey, 2.0f, reference);
      EXPECT_EQ(Grey(img, x, y), expected) << x << "," << y;
      changed += expected != static_cast<uint8_t>(grey);
    }
  }
  EXPECT_GT(changed, 32);
  EXPECT_EQ(ProcessRandom().State(), reference.State());

  // Two draws per pixel also without noise.
  ASSERT_EQ(GenerateTestImage(Entry(0.0f, 0.0f, 0.0f), img, 8, false), S_OK);
  for (int i = 0; i < 128; ++i) reference.Next();
  EXPECT_EQ(ProcessRandom().State(), reference.State());
}

TEST_F(SyntheticImageTest, StrongNoiseSaturatesInsteadOfWrapping) {
  CRGBByteImg img;
  ASSERT_EQ(GenerateTestImage(Entry(0.0f, 0.0f, 300.0f), img, 16, false), S_OK);
  CRandom reference;
  int black = 0, white = 0;
  for (int32_t y = 0; y < 16; ++y) {
    const float grey = y < 8 ? 192.0f : y == 8 ? 128.0f : 64.0f;
    for (int32_t x = 0; x < 16; ++x) {
      const uint8_t expected = ExpectedNoisy(grey, 300.0f, reference);
      ASSERT_EQ(Grey(img, x, y), expected) << x << "," << y;
      black += expected == 0;
      white += expected == 255;
    }
  }
  EXPECT_GT(black, 20);
  EXPECT_GT(white, 20);
}

TEST_F(SyntheticImageTest, AnImpossibleSizeIsReported) {
  CRGBByteImg img;
  EXPECT_LT(GenerateTestImage(Entry(0.0f, 0.0f), img, -4, false), 0);
}

// Scoring and rows -----------------------------------------------------------------------------

Edgel At(float x, float y, float theta, float curvature) {
  Edgel e;
  e.x = x;
  e.y = y;
  e.theta = theta;
  e.curvature = curvature;
  return e;
}

std::string Row(const TestEntry& e) {
  CapturedStream s;
  WriteTestRow(e, s.File());
  return s.Text();
}

TEST(SyntheticScoreTest, ErrorsOfHandBuiltEdgels) {
  // Horizontal line through (32, 32) of a 64 x 64 image.
  TestEntry e = Entry(0.0f, 0.0f);
  const std::vector<Edgel> edgels = {
      At(10.0f, 32.5f, 2.0f, 0.01f),    // d 0.5
      At(20.0f, 31.5f, -1.0f, -0.01f),  // d -0.5
      At(30.0f, 35.0f, 40.0f, 1.0f),    // d 3: beyond distThresh 2, ignored
      At(40.0f, 30.0f, 0.5f, 0.0f),     // d -2: on the threshold, counted
  };
  ScoreTestEntry(e, edgels, 64, 2.0f);
  // Positions 0.5, -0.5, -2; orientations 2, -1, 0.5; curvatures 0.01, -0.01, 0.
  EXPECT_NEAR(e.loc_bias, -2.0 / 3.0, 1e-6);
  EXPECT_NEAR(e.loc_stddev, std::sqrt(4.5 / 3.0 - 4.0 / 9.0), 1e-6);
  EXPECT_NEAR(e.angle_bias, 0.5, 1e-6);
  EXPECT_NEAR(e.angle_stddev, std::sqrt(5.25 / 3.0 - 0.25), 1e-6);  // 1.2247
  EXPECT_NEAR(e.curve_bias, 0.0, 1e-9);
  EXPECT_NEAR(e.curve_stddev, std::sqrt(0.0002 / 3.0), 1e-7);
  EXPECT_EQ(Row(e), "0.00\t0.0000\t0.00\t-0.6667\t1.0274\t0.50\t1.22\t0.0000\t0.0082\n");

  // A tighter threshold leaves only the first two.
  ScoreTestEntry(e, edgels, 64, 0.5f);
  EXPECT_NEAR(e.loc_bias, 0.0, 1e-7);
  EXPECT_NEAR(e.loc_stddev, 0.5, 1e-7);
  EXPECT_NEAR(e.curve_stddev, 0.01, 1e-7);
}

TEST(SyntheticScoreTest, CurvatureAndOrientationFollowTheArc) {
  // On the arc of curvature 0.05 the edgels have the tangent and curvature of the circle: along
  // the curve's direction the arc turns by -0.05 per pixel (towards negative theta), against it
  // by +0.05.
  TestEntry e = Entry(30.0f, 0.05f);
  std::vector<Edgel> edgels;
  for (double phi : {0.0, 0.5, 1.0, 2.5}) {
    // Circle centre: (32, 32) + 20 * (sin 30, -cos 30).
    const double cx = 32.0 + 20.0 * 0.5, cy = 32.0 - 20.0 * std::sqrt(0.75);
    const double a = phi + 120.0 * 3.14159265358979323846 / 180.0;
    edgels.push_back(
        At(static_cast<float>(cx + 20.0 * std::cos(a)), static_cast<float>(cy + 20.0 * std::sin(a)), 0.0f, -0.06f));
    float o = 0.0f;
    CurveDistance(e, 64, edgels.back().x, edgels.back().y, &o);
    // One degree off, in [-180, 180]; one of them with the other tangent sense, along which the
    // arc turns the other way: its curvature is positive.
    edgels.back().theta = std::remainder(o + (phi == 1.0 ? 181.0f : 1.0f), 360.0f);
    if (phi == 1.0) edgels.back().curvature = 0.06f;
  }
  ScoreTestEntry(e, edgels, 64, 0.1f);
  EXPECT_NEAR(e.loc_bias, 0.0, 1e-4);
  EXPECT_NEAR(e.angle_bias, 1.0, 1e-3);
  EXPECT_NEAR(e.angle_stddev, 0.0, 2e-2);
  EXPECT_NEAR(e.curve_bias, 0.01, 1e-6);
  EXPECT_NEAR(e.curve_stddev, 0.0, 1e-4);
  // A negative curvature draws the same arc, but the curvature error keeps the sign.
  TestEntry negative = Entry(30.0f, -0.05f);
  ScoreTestEntry(negative, edgels, 64, 0.1f);
  EXPECT_NEAR(negative.loc_bias, 0.0, 1e-4);
  EXPECT_NEAR(negative.curve_bias, 0.11, 1e-6);
}

TEST(SyntheticScoreTest, OrientationErrorIsTheDifferenceOfTheLines) {
  // Direction 170 degrees. -175 is 15 degrees off (the same as 185); -10 is the same line with
  // the other tangent sense, i.e. the other polarity: no orientation error.
  const struct {
    float theta;
    double expected;
  } cases[] = {{-175.0f, 15.0}, {160.0f, -10.0}, {-10.0f, 0.0},   {-20.0f, -10.0},
               {84.0f, -86.0},  {75.0f, 85.0},   {-100.0f, -90.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.theta);
    TestEntry e = Entry(170.0f, 0.0f);
    ScoreTestEntry(e, {At(32.0f, 32.0f, c.theta, 0.0f)}, 64, 2.0f);
    EXPECT_NEAR(e.angle_bias, c.expected, 1e-5);
    EXPECT_EQ(e.angle_stddev, 0.0f);
  }
  TestEntry e = Entry(170.0f, 0.0f);
  ScoreTestEntry(e, {At(32.0f, 32.0f, -175.0f, 0.0f), At(32.0f, 32.0f, 160.0f, 0.0f)}, 64, 2.0f);
  EXPECT_NEAR(e.angle_bias, 2.5, 1e-5);
  EXPECT_NEAR(e.angle_stddev, 12.5, 1e-5);
}

// The curvature error does not depend on the tangent sense. On an arc of curvature 0.03 an edgel
// whose tangent follows the curve's direction (the orientation modulo folds it by whole turns,
// whichever side of the theta seam) sees the arc turn by -0.03, one whose tangent runs against
// it (an odd number of half turns) by +0.03: both score no error.
TEST(SyntheticScoreTest, CurvatureErrorFollowsTheFoldedTangent) {
  const struct {
    float theta;      // the arc runs at 170 degrees
    float curvature;  // signed along the edgel's own tangent
  } cases[] = {{170.0f, -0.03f},  {-10.0f, 0.03f},  {-190.0f, -0.03f}, {350.0f, 0.03f},
               {-530.0f, -0.03f}, {-370.0f, 0.03f}, {-15.0f, 0.03f},   {-175.0f, -0.03f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.theta);
    TestEntry e = Entry(170.0f, 0.03f);  // at the image centre the arc runs at exactly 170
    ScoreTestEntry(e, {At(32.0f, 32.0f, c.theta, c.curvature)}, 64, 2.0f);
    EXPECT_NEAR(e.curve_bias, 0.0, 1e-7);
  }
}

TEST(SyntheticScoreTest, NoEdgelNearTheCurveGivesNaN) {
  TestEntry e = Entry(5.0f, 0.02f, 1.0f);
  ScoreTestEntry(e, {At(0.0f, 0.0f, 0.0f, 0.0f)}, 64, 2.0f);
  for (float v : {e.loc_bias, e.loc_stddev, e.angle_bias, e.angle_stddev, e.curve_bias, e.curve_stddev}) {
    EXPECT_TRUE(std::isnan(v));
  }
  EXPECT_EQ(Row(e), "5.00\t0.0200\t1.00\tnan\tnan\tnan\tnan\tnan\tnan\n");
  ScoreTestEntry(e, {}, 64, 2.0f);
  EXPECT_TRUE(std::isnan(e.loc_bias));
}

TEST(SyntheticScoreTest, HeaderAndRowFormats) {
  CapturedStream s;
  WriteTestHeader(s.File());
  EXPECT_EQ(s.Text(),
            "angle\tcurvature\tnoise_stddev\tloc_bias\tloc_stddev\tangle_bias\tangle_stddev\t"
            "curve_bias\tcurve_stddev\n");
  TestEntry e = Entry(12.5f, 0.015f, 0.25f);
  e.loc_bias = -0.12344f;
  e.loc_stddev = 1.5f;
  e.angle_bias = -3.456f;
  e.angle_stddev = 10.0f;
  e.curve_bias = 0.00126f;
  e.curve_stddev = 123.45678f;
  EXPECT_EQ(Row(e), "12.50\t0.0150\t0.25\t-0.1234\t1.5000\t-3.46\t10.00\t0.0013\t123.4568\n");
}

// The whole run --------------------------------------------------------------------------------

class SyntheticRunTest : public ::testing::Test {
 protected:
  SyntheticRunTest() {
    RegisterParameters(rp_, tp_);
    rp_.outFlags = 0;  // edgels and curves only
    rp_.outputDir = L"o";
    rp_.textDir = L"o/text";
    fs::create_directories("o/text");
    tp_.testSize = 48;
    tp_.angle_n = 2;
    tp_.angle_incr = 30.0f;
    tp_.curve_n = 2;
    tp_.curve_incr = 0.02f;
    tp_.noise_n = 1;
    ProcessRandom() = CRandom();
  }

  ScratchDir dir_{ScratchDir::kEnter};
  RunParams rp_;
  TestParams tp_;
};

TEST_F(SyntheticRunTest, WritesTheTableAndTheImages) {
  tp_.testStats = L"stats.txt";
  ASSERT_EQ(BuildTestGrid(tp_), S_OK);
  CapturedStream out;
  ASSERT_EQ(RunSyntheticTests(tp_, rp_, out.File()), S_OK) << out.Text();
  EXPECT_EQ(out.Text(),
            "Processing test-a0.00-c0.00-n0.00.png\nProcessing test-a0.00-c0.02-n0.00.png\n"
            "Processing test-a30.00-c0.00-n0.00.png\nProcessing test-a30.00-c0.02-n0.00.png\n");
  const std::string table = ReadFile("stats.txt");
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = table.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(table.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].rfind("angle\tcurvature\t", 0), 0u);
  EXPECT_EQ(lines[1].rfind("0.00\t0.0000\t0.00\t", 0), 0u);
  EXPECT_EQ(lines[4].rfind("30.00\t0.0200\t0.00\t", 0), 0u);
  for (size_t i = 0; i < 4; ++i) {
    const TestEntry& e = tp_.testTable[i];
    SCOPED_TRACE(lines[i + 1]);
    // A clean edge is found where it is, along its direction.
    EXPECT_LT(std::fabs(e.loc_bias), 0.25f);
    EXPECT_LT(std::fabs(e.angle_bias), 3.0f);
    EXPECT_EQ(lines[i + 1] + "\n", Row(e));
  }
  // The dumped images are the rendered ones.
  for (const TestEntry& e : tp_.testTable) {
    CRGBByteImg saved, rendered;
    ASSERT_EQ(LoadImage(TestImageName(e), saved), S_OK);
    ASSERT_EQ(GenerateTestImage(e, rendered, 48, false), S_OK);
    for (int32_t y = 0; y < 48; ++y) {
      for (int32_t x = 0; x < 48; ++x) ASSERT_EQ(saved.Pix(x, y)->g, rendered.Pix(x, y)->g);
    }
  }
  // The pipeline ran with each test's name as the prefix.
  EXPECT_EQ(rp_.currentFileName, L"test-a30.00-c0.02-n0.00.png");
  EXPECT_EQ(rp_.imagePrefix, L"test-a30.00-c0.02-n0.00-");
}

// A clean arc of curvature 0.04 at 15 degrees: the two detectors keep opposite tangent senses
// on it (the sense encodes the edge's polarity), so their edgels carry curvatures of opposite
// signs; both must score close to the arc's curvature.
TEST_F(SyntheticRunTest, CurvatureErrorDoesNotDependOnTheDetector) {
  tp_.testStats = L"stats.txt";
  tp_.dumpTests = 0;
  tp_.testSize = 64;
  for (const int32_t dog : {0, 1}) {
    SCOPED_TRACE(dog);
    rp_.useDoG = dog;
    tp_.testTable = {Entry(15.0f, 0.04f)};
    CapturedStream out;
    ASSERT_EQ(RunSyntheticTests(tp_, rp_, out.File()), S_OK) << out.Text();
    const TestEntry& e = tp_.testTable[0];
    EXPECT_LT(std::fabs(e.curve_bias), 0.25f * 0.04f);
  }
}

TEST_F(SyntheticRunTest, OneCharacterPrintsTheTableOnTheConsole) {
  tp_.testStats = L"-";
  tp_.dumpTests = 0;
  tp_.noise_n = 2;
  tp_.noise_incr = 1.5f;
  rp_.outFlags = 1;  // the pipeline's edgel files are still written
  ASSERT_EQ(BuildTestGrid(tp_), S_OK);
  CapturedStream out;
  ASSERT_EQ(RunSyntheticTests(tp_, rp_, out.File()), S_OK) << out.Text();
  const std::string text = out.Text();
  EXPECT_EQ(text.rfind("angle\tcurvature\tnoise_stddev\t", 0), 0u);
  const size_t first = text.find("Processing test-a0.00-c0.00-n0.00.png\n");
  const size_t row = text.find("\n0.00\t0.0000\t0.00\t");
  const size_t second = text.find("Processing test-a0.00-c0.00-n1.50.png\n");
  EXPECT_LT(first, row);
  EXPECT_LT(row, second);
  EXPECT_NE(second, std::string::npos);
  EXPECT_FALSE(fs::exists("test-a0.00-c0.00-n0.00.png"));
  EXPECT_TRUE(fs::exists("o/test-a0.00-c0.00-n1.50-edgels.png"));
  EXPECT_TRUE(fs::exists("o/text/test-a30.00-c0.02-n1.50-edgels.txt"));
}

TEST_F(SyntheticRunTest, SameSettingsGiveTheSameTable) {
  tp_.testStats = L"-";
  tp_.dumpTests = 0;
  tp_.noise_incr = 3.0f;
  tp_.noise_n = 2;
  ASSERT_EQ(BuildTestGrid(tp_), S_OK);
  std::string tables[3];
  for (int run = 0; run < 3; ++run) {
    if (run < 2) ProcessRandom() = CRandom();  // the third run continues the sequence
    CapturedStream out;
    ASSERT_EQ(RunSyntheticTests(tp_, rp_, out.File()), S_OK) << out.Text();
    tables[run] = out.Text();
  }
  EXPECT_EQ(tables[0], tables[1]);
  EXPECT_NE(tables[0], tables[2]);  // the noise differs, and so do the noisy rows
}

TEST_F(SyntheticRunTest, FailuresEndTheTests) {
  tp_.testStats = L"stats.txt";
  ASSERT_EQ(BuildTestGrid(tp_), S_OK);
  {
    // A save that fails: a directory holds the second image's name.
    CRGBByteImg probe;
    ASSERT_EQ(probe.Create(4, 4), S_OK);
    fs::create_directory("test-a0.00-c0.02-n0.00.png");
    const HRESULT saveFailure = SaveImage(L"test-a0.00-c0.02-n0.00.png", probe);
    ASSERT_LT(saveFailure, 0);
    fs::create_directory("test-a0.00-c0.02-n0.00.png");
    CapturedStream out;
    EXPECT_EQ(RunSyntheticTests(tp_, rp_, out.File()), saveFailure);
    EXPECT_EQ(out.Text(), "Processing test-a0.00-c0.00-n0.00.png\n");
    const std::string table = ReadFile("stats.txt");
    EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 2) << table;
  }
  {
    // A failing pipeline ends the tests with its own code, and no row is written for it.
    tp_.dumpTests = 0;
    rp_.edge.steerableFilterScale = 0.5f;
    CapturedStream out;
    EXPECT_EQ(RunSyntheticTests(tp_, rp_, out.File()), E_INVALIDARG);
    EXPECT_EQ(out.Text(), "Processing test-a0.00-c0.00-n0.00.png\n");
    const std::string table = ReadFile("stats.txt");
    EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 1) << table;
  }
  {
    // A table that cannot be created: nothing runs.
    tp_.testStats = L"missing/stats.txt";
    CapturedStream out;
    EXPECT_EQ(RunSyntheticTests(tp_, rp_, out.File()), E_FAIL);
    EXPECT_EQ(out.Text(), "Error in creating statistics file missing/stats.txt\n");
  }
}

}  // namespace
}  // namespace kx
