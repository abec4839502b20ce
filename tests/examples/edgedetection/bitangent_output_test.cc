#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "examples/edgedetection/output_files.h"
#include "examples/edgedetection/pipeline.h"
#include "examples/edgedetection/run_params.h"
#include "features/geometry/bitangent.h"
#include "tests/examples/edgedetection/app_test_util.h"

namespace kx {
namespace {

namespace fs = std::filesystem;

size_t CountLines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

Bitangent Sample(float sc) {
  Bitangent b;
  b.ellipseA = 1;
  b.ellipseB = 0;
  b.line1 = {100.0, 180.0, 320.0, 180.0, 220.0f};
  b.line2 = {100.0, 220.0, 320.0, 220.0, 220.0f};
  b.vpH = {1.0, 0.0, 0.0};
  b.vpV = {0.0, 1.0, 0.0};
  b.f = 500.0f;
  b.R = CMtx33::Identity();
  b.H = CMtx33::Identity();
  b.sc = sc;
  b.ar = 11.0f;
  return b;
}

TEST(AnglesRow, Formats) {
  const struct {
    const char* what;
    Vec3d vpH, vpV;
    int32_t image;
    const char* row;
  } cases[] = {
      {"vpH (0, 0, -2) is written as (0, 0, 1); image 2 has angle 0, tan 0 becomes 1e-10",
       {0, 0, -2}, {0, 1, 0}, 2,
       "img-\t640\t480\t0\t0.000000\t0.000000\t1.000000\t0.000000\t0.000000\t-320.00\t-240.00\t3200000000000.00\t"
       "=ABS(J2/TAN(RADIANS(D2)))\n"},
      {"a level camera at 30 degrees", {0.6, 0.0, 0.8}, {0, 2, 0}, 5,
       "img-\t640\t480\t30\t0.600000\t0.000000\t0.800000\t0.000000\t0.000000\t-319.25\t-240.00\t552.96\t"
       "=ABS(J5/TAN(RADIANS(D5)))\n"},
      {"vanishing point at infinity: no u, v, f", {1, 0, 0}, {0, 1, 0}, 3,
       "img-\t640\t480\t10\t1.000000\t0.000000\t0.000000\t0.000000\t0.000000\t\n"},
      {"rolled vertical: no u, v, f", {0, 0, 1}, {0.1, 1, 0}, 1,
       "img-\t640\t480\t-10\t0.000000\t0.000000\t1.000000\t0.099669\t0.000000\t\n"},
      {"horizon below the band", {0, 300, 1}, {0, 1, 0}, 2,
       "img-\t640\t480\t0\t0.000000\t0.999994\t0.003333\t0.000000\t0.000000\t\n"},
      {"zero vectors give zeros, not NaN", {0, 0, 0}, {0, 0, 0}, 2,
       "img-\t640\t480\t0\t0.000000\t0.000000\t0.000000\t0.000000\t0.000000\t\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bitangent b = Sample(5.0f);
    b.vpH = c.vpH;
    b.vpV = c.vpV;
    testing::CapturedStream out;
    WriteAnglesRow(out.File(), L"img-", 640, 480, c.image, b);
    EXPECT_EQ(out.Text(), c.row);
  }
}

TEST(BitangentTable, TwelveLinesPerBitangent) {
  Bitangent second = Sample(3.0f);
  second.vpH = {0.0, 0.0, 0.0};  // degenerate: written as zeros
  second.vpV = {0.0, 3.0, 4.0};
  testing::CapturedStream out;
  WriteBitangentTable(out.File(), {Sample(5.0f), second});
  const std::string text = out.Text();
  EXPECT_EQ(CountLines(text), 24u);
  EXPECT_EQ(text.find("nan"), std::string::npos);
  EXPECT_EQ(text.substr(0, text.size() / 2),
            "px\tpy\n100.00\t180.00\n320.00\t180.00\n100.00\t220.00\n320.00\t220.00\n"
            "vx\tvy\tvz\tellipseID\tscore\n1.000000\t0.000000\t0.000000\t1\t5.00\n"
            "0.000000\t1.000000\t0.000000\t0\t5.00\n"
            "r00\tr01\tr02\tf\n1.000000\t0.000000\t0.000000\t500.00\n0.000000\t1.000000\t0.000000\t500.00\n"
            "0.000000\t0.000000\t1.000000\t500.00\n");
  EXPECT_NE(text.find("0.000000\t0.000000\t0.000000\t1\t3.00\n0.000000\t0.600000\t0.800000\t0\t3.00\n"),
            std::string::npos);
}

TEST(ProjectionTable, SevenLinesPerBitangent) {
  Bitangent b = Sample(5.0f);
  b.K = CMtx33::Identity();
  b.K(0, 0) = b.K(1, 1) = 800.0;
  b.K(0, 2) = 320.0, b.K(1, 2) = 240.0;
  b.A(0, 1) = 1.0, b.A(1, 2) = -1.0, b.A(2, 0) = -1.0;
  b.t = {1.5, -2.0, 900.0};
  for (const int32_t count : {0, 1, 2, 5}) {
    SCOPED_TRACE(count);
    testing::CapturedStream out;
    WriteProjectionTable(out.File(), {b, b}, count);
    const std::string text = out.Text();
    EXPECT_EQ(CountLines(text), 7u * static_cast<size_t>(std::clamp(count, 0, 2)));
    if (count == 1) {
      EXPECT_EQ(text,
                "800.000000 0.000000 320.000000\n0.000000 800.000000 240.000000\n0.000000 0.000000 1.000000\n"
                "0.000000 1.000000 0.000000\n0.000000 0.000000 -1.000000\n-1.000000 0.000000 0.000000\n"
                "1.500000 -2.000000 900.000000\n");
    }
  }
}

TEST(BitangentStep, CameraAndModelChoice) {
  RunParams rp;
  CameraBlock c = BitangentCamera(rp, 640, 480);
  EXPECT_EQ(c.imageWidth, 640);
  EXPECT_EQ(c.focalLength, 0.0f);
  EXPECT_EQ(c.cx, 320.0f);
  EXPECT_EQ(c.cy, 240.0f);
  rp.vp.focalLength = 700.0f;
  c = BitangentCamera(rp, 640, 480);
  EXPECT_EQ(c.focalLength, 700.0f);
  EXPECT_EQ(c.cx, 0.0f);  // given values stay as they are

  const struct {
    float first;
    int32_t selector, ignore, mode, offset;
  } cases[] = {
      {0.0f, 1, 0, kNoModel, -1}, {1.0f, 0, 0, kTwoModelSets, 0}, {1.0f, 1, 0, kOneModelSet, 0},
      {1.0f, 2, 0, kOneModelSet, 12}, {1.0f, 2, 8, kTwoModelSets, 0}, {1.0f, 2, 7, kOneModelSet, 12},
      // Selectors naming no set of the file use both sets instead of reading past them.
      {1.0f, 3, 0, kTwoModelSets, 0}, {1.0f, -1, 0, kTwoModelSets, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.first << " " << k.selector << " " << k.ignore);
    rp.modelPoints[0] = k.first;
    rp.modelSelector = k.selector;
    rp.ignoreROIorModel = k.ignore;
    const BitangentModel m = ChooseBitangentModel(rp);
    EXPECT_EQ(m.mode, k.mode);
    EXPECT_EQ(m.sets, k.offset < 0 ? nullptr : rp.modelPoints.data() + k.offset);
  }
}

class BitangentFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories("out/text");
    rp_.outputDir = L"out";
    rp_.textDir = L"out/text";
    rp_.imagePrefix = L"img-";
    ASSERT_EQ(rp_.anglesFile.Create(L"out/text/angles.txt"), S_OK);
    ASSERT_EQ(canvas_.Create(160, 120), S_OK);
    const RGBType<uint8_t> grey{60, 60, 60};
    canvas_.Fill(&grey);
  }
  // The angles table gets its name when the run ends: until then it counts under that name.
  std::vector<std::string> Written() const {
    std::vector<std::string> names = testing::WrittenOutputFiles();
    std::erase_if(names, [](const std::string& n) { return n.starts_with("."); });
    if (rp_.anglesFile) names.push_back("angles.txt");
    std::sort(names.begin(), names.end());
    return names;
  }
  void FinishAngles() {
    if (rp_.anglesFile) {
      ASSERT_EQ(rp_.anglesFile.Commit(), S_OK);
    }
  }
  std::string Angles() {
    FinishAngles();
    return testing::ReadFile("out/text/angles.txt");
  }
  testing::ScratchDir scratch_;
  RunParams rp_;
  CRGBByteImg canvas_;
};

TEST_F(BitangentFiles, PositiveScoreWritesTheRectifiedOverlayAndTwoRows) {
  int32_t ties = -1;
  EXPECT_EQ(WriteBitangentOutputs(rp_, canvas_, 160, 120, 3, {Sample(5.0f), Sample(4.0f)}, ties), S_OK);
  EXPECT_EQ(ties, 0);
  EXPECT_EQ(Written(), (std::vector<std::string>{"angles.txt", "img-Wellipses.png", "img-bitangents.txt",
                                                 "img-ellipses.png"}));
  EXPECT_EQ(rp_.imagePrefix, L"img-");
  EXPECT_EQ(CountLines(Angles()), 2u);
  EXPECT_EQ(CountLines(testing::ReadFile("out/text/img-bitangents.txt")), 24u);
  // The canvas itself carries the bitangent too: T1-T3 extended runs down x = 100.
  EXPECT_EQ(canvas_.Pix(100, 50)->r, 255);
  EXPECT_EQ(canvas_.Pix(50, 50)->r, 61);
  EXPECT_EQ(rp_.priorBitangent.f, 0.0f);        // no model: no prior bitangent
}

TEST_F(BitangentFiles, NonPositiveScoreWritesTablesAndOneRowOnly) {
  int32_t ties = -1;
  // The row carries the input's size, which a magnified canvas exceeds.
  EXPECT_EQ(WriteBitangentOutputs(rp_, canvas_, 80, 60, 3, {Sample(0.0f)}, ties), S_OK);
  EXPECT_EQ(Written(), (std::vector<std::string>{"angles.txt", "img-bitangents.txt"}));
  const std::string angles = Angles();
  EXPECT_EQ(CountLines(angles), 1u);
  EXPECT_EQ(angles.rfind("img-\t80\t60\t10\t", 0), 0u) << angles;
}

TEST_F(BitangentFiles, ModelTiesGoToTheProjectionTableAndTheModelOverlays) {
  rp_.modelPoints = {1, -110, 20, 1, -110, -20, 1, 110, 20, 1, 110, -20};
  rp_.modelName = L"cube";
  std::vector<Bitangent> list = {Sample(5.0f), Sample(5.0f), Sample(4.0f)};
  list[1].ellipseA = 7;
  int32_t ties = 0;
  EXPECT_EQ(WriteBitangentOutputs(rp_, canvas_, 160, 120, 2, list, ties), S_OK);
  EXPECT_EQ(ties, 2);
  EXPECT_EQ(CountLines(testing::ReadFile("out/text/projection_cube_img-.txt")), 14u);
  EXPECT_EQ(rp_.priorBitangent.ellipseA, 1);
  DrawModelOverlays(rp_, canvas_, list, ties);
  EXPECT_EQ(rp_.priorBitangent.ellipseA, 7);  // the last one drawn
  EXPECT_TRUE(fs::exists("out/img-model-cube-0.png"));
  EXPECT_TRUE(fs::exists("out/img-model-cube-1.png"));
  EXPECT_FALSE(fs::exists("out/img-model-cube-2.png"));

  // A later image without bitangents shows the model posed by the prior one.
  rp_.imagePrefix = L"next-";
  DrawModelOverlays(rp_, canvas_, {}, 0);
  EXPECT_TRUE(fs::exists("out/next-model-cube-0.png"));
  // Without a model nothing is drawn.
  rp_.modelPoints[0] = 0.0f;
  rp_.imagePrefix = L"none-";
  DrawModelOverlays(rp_, canvas_, {}, 0);
  EXPECT_FALSE(fs::exists("out/none-model-cube-0.png"));
}

// Dark discs of radius 20 on white, on the row y = 100.
CRGBByteImg Discs(std::vector<double> centres) {
  CRGBByteImg img;
  EXPECT_EQ(img.Create(420, 200), S_OK);
  for (int32_t y = 0; y < 200; ++y) {
    for (int32_t x = 0; x < 420; ++x) {
      double d = 1e9;
      for (double c : centres) d = std::min(d, std::hypot(x - c, y - 100.0));
      const double v = std::clamp((d - 20.0) + 0.5, 0.0, 1.0) * 200.0 + 30.0;
      const uint8_t b = static_cast<uint8_t>(v);
      *img.Pix(x, y) = {b, b, b};
    }
  }
  return img;
}

TEST_F(BitangentFiles, PipelineRunsTheStepForTwoEllipsesOrMore) {
  rp_.outFlags = 8 | 16;
  rp_.breakCurves = 0;
  CRGBByteImg one = Discs({200.0});
  EXPECT_EQ(ProcessImage(rp_, one, 1), 1);
  EXPECT_EQ(Written(), (std::vector<std::string>{"angles.txt", "img-ellipses.png", "img-ellipses.txt"}));

  rp_.imagePrefix = L"two-";
  CRGBByteImg two = Discs({100.0, 320.0});
  EXPECT_EQ(ProcessImage(rp_, two, 2), 1);
  const std::vector<std::string> files = Written();
  for (const char* name : {"two-Wellipses.png", "two-bitangents.txt", "two-ellipses.png", "two-ellipses.txt"}) {
    EXPECT_NE(std::find(files.begin(), files.end(), name), files.end()) << name;
  }
  const std::string table = testing::ReadFile("out/text/two-bitangents.txt");
  EXPECT_EQ(table.find("nan"), std::string::npos);
  EXPECT_EQ(CountLines(table) % 12, 0u);
  EXPECT_EQ(CountLines(Angles()), 2u);
}

}  // namespace
}  // namespace kx
