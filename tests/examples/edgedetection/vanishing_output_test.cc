// The vanishing-point step of the pipeline and its files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "examples/edgedetection/output_files.h"
#include "examples/edgedetection/pipeline.h"
#include "tests/support/files.h"

namespace kx {
namespace {

namespace fs = std::filesystem;

// The length is passed separately and not derived from the end points, so a test can give any
// value and see it echoed back unchanged.
LineSegment Seg(double x1, double y1, double x2, double y2, float length) {
  LineSegment s;
  s.x1 = x1;
  s.y1 = y1;
  s.x2 = x2;
  s.y2 = y2;
  s.length = length;
  return s;
}

TEST(VanishingPointTable, OneLinePerPointOfPositiveScore) {
  const std::vector<LineSegment> segs = {Seg(1, 2, 3, 4, 2.83f), Seg(10.126, 20, 30, 40.5, 28.4f)};
  std::vector<VanishingPoint> points(3);
  points[0].score = 0.0f;  // dropped after the search: an empty slot before a kept point
  points[0].lines = {0};
  points[1].score = 123.456f;
  points[1].SetPoint({0.6, -0.8, 0.0});
  points[1].lines = {0, 1};
  points[2].score = 7.0f;
  points[2].SetPoint({-0.123456789, 0.5, 0.857142857});
  points[2].lines = {1};
  {
    test::CapturedStream out;
    WriteVanishingPointTable(out.File(), points, segs, false);
    EXPECT_EQ(out.Text(),
              "vx\tvy\tvz\tscore\tnumLines\n"
              "0.60000000\t-0.80000000\t0.00000000\t123.46\t2\n"
              "-0.12345679\t0.50000000\t0.85714286\t7.00\t1\n");
  }
  test::CapturedStream out;
  WriteVanishingPointTable(out.File(), points, segs, true);
  EXPECT_EQ(out.Text(),
            "vx\tvy\tvz\tscore\tnumLines\n"
            "0.60000000\t-0.80000000\t0.00000000\t123.46\t2\n"
            "-0.12345679\t0.50000000\t0.85714286\t7.00\t1\n"
            "\nnLines\tx1\ty1\tx2\ty2\tlength\n"
            "2\n"
            "\t1.00\t2.00\t3.00\t4.00\t2.83\n"
            "\t10.13\t20.00\t30.00\t40.50\t28.40\n"
            "1\n"
            "\t10.13\t20.00\t30.00\t40.50\t28.40\n");
}

// A segment is discarded when a pure black pixel lies within one pixel of either rounded end; the
// end (11.4, 6.4) lands on (11, 6), diagonally next to the black (10, 5), while (11.5, 6.0) lands
// on (12, 6), two columns away. Passing over black between the ends does not count, and ends
// outside the image are not looked up.
TEST(DiscardSegmentsTouchingBlack, WithinOnePixelOfEitherEnd) {
  CRGBByteImg img;
  ASSERT_EQ(img.Create(20, 10), S_OK);
  const RGBType<uint8_t> white{255, 255, 255};
  img.Fill(&white);
  *img.Pix(10, 5) = RGBType<uint8_t>{0, 0, 0};
  *img.Pix(3, 5) = RGBType<uint8_t>{0, 0, 1};  // not black: one element is not 0
  struct Case {
    const char* what;
    LineSegment s;
    bool discarded;
  };
  const Case cases[] = {
      {"first end on the black pixel", Seg(10, 5, 19, 9, 9.8f), true},
      {"second end diagonally next to it", Seg(0, 0, 11.4, 6.4, 13.1f), true},
      {"second end rounds to two pixels away", Seg(0, 0, 11.5, 6.0, 13.0f), false},
      {"passing over it between the ends", Seg(5, 5, 15, 5, 10.0f), false},
      {"nearly black is not black", Seg(3, 5, 3, 9, 4.0f), false},
      {"ends outside the image are skipped", Seg(-5, -5, 25, -3, 30.1f), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<LineSegment> segs = {c.s};
    DiscardSegmentsTouchingBlack(img, segs);
    const LineSegment& s = segs[0];
    // A discarded segment has x1, y1 and x2 set to -1 and length 0, while y2 keeps its value.
    if (c.discarded) {
      EXPECT_EQ(s.x1, -1.0);
      EXPECT_EQ(s.y1, -1.0);
      EXPECT_EQ(s.x2, -1.0);
      EXPECT_EQ(s.y2, c.s.y2);
      EXPECT_EQ(s.length, 0.0f);
    } else {
      EXPECT_EQ(s.x1, c.s.x1);
      EXPECT_EQ(s.length, c.s.length);
    }
  }
}

// A light ground with dark horizontal and vertical bars: two families of parallel lines.
CRGBByteImg Grid(int32_t width, int32_t height) {
  // Vertical bars cover x % 40 in [30, 40) and horizontal bars y % 40 in [32, 40); the gaps where
  // y % 80 >= 70 or x % 80 >= 60 cut them into finite segments. Bars are grey 40 on a ground of
  // 210.
  CRGBByteImg img;
  EXPECT_EQ(img.Create(width, height), S_OK);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      const bool bar = (x % 40 >= 30 && y % 80 < 70) || (y % 40 >= 32 && x % 80 < 60);
      const auto v = static_cast<uint8_t>(bar ? 40 : 210);
      *img.Pix(x, y) = RGBType<uint8_t>{v, v, v};
    }
  }
  return img;
}

class VanishingStep : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories("out/text");
    rp_.outputDir = L"out";
    rp_.textDir = L"out/text";
    rp_.imagePrefix = L"g-";
    // With these flags the tests below expect the step to write exactly the vanishing-point image
    // and table.
    rp_.outFlags = 32;
    rp_.breakCurves = 0;
    rp_.edge.minLineSegmentLength = 2;
  }
  std::vector<std::string> Written() const { return test::WrittenOutputFiles(); }
  test::ScratchDir scratch_{test::ScratchDir::kEnter};
  RunParams rp_;
};

// The first processed image sets the camera: centre at half the width and height (320, 240) and
// focal length half the width (320). A later image of another size updates imageWidth and
// imageHeight but leaves centre and focal length as they were.
TEST_F(VanishingStep, SegmentsAreFittedSilentlyAndTheCameraStaysFromTheFirstImage) {
  CRGBByteImg first = Grid(640, 480);
  ASSERT_EQ(ProcessImage(rp_, first, 1), 1);
  EXPECT_EQ(Written(), (std::vector<std::string>{"g-vanishingpoints.png", "g-vanishingpoints.txt"}));
  EXPECT_EQ(rp_.vp.imageWidth, 640);
  EXPECT_EQ(rp_.vp.cx, 320.0f);
  EXPECT_EQ(rp_.vp.cy, 240.0f);
  EXPECT_EQ(rp_.vp.focalLength, 320.0f);
  // The two families give the horizontal and the vertical point at infinity; dumpVPlines 0
  // keeps the table to the header and one line per point.
  const std::string table = test::ReadFile("out/text/g-vanishingpoints.txt");
  std::istringstream in(table);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "vx\tvy\tvz\tscore\tnumLines");
  int rows = 0;
  bool horizontal = false, vertical = false;
  while (std::getline(in, line)) {
    ++rows;
    double v[3];
    std::istringstream row(line);
    row >> v[0] >> v[1] >> v[2];
    // Within a degree of the image axes as viewing directions.
    const double d[3] = {v[0] - 320 * v[2], v[1] - 240 * v[2], 320 * v[2]};
    const double n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    const double sin1 = std::sin(3.14159265358979 / 180);
    horizontal |= std::hypot(d[1], d[2]) < sin1 * n;
    vertical |= std::hypot(d[0], d[2]) < sin1 * n;
  }
  EXPECT_EQ(rows, 2);
  EXPECT_TRUE(horizontal && vertical) << table;

  // A new prefix gives the second image its own output file names.
  rp_.imagePrefix = L"h-";
  CRGBByteImg second = Grid(1000, 800);
  ASSERT_EQ(ProcessImage(rp_, second, 2), 1);
  EXPECT_EQ(rp_.vp.imageWidth, 1000);
  EXPECT_EQ(rp_.vp.imageHeight, 800);
  EXPECT_EQ(rp_.vp.cx, 320.0f);
  EXPECT_EQ(rp_.vp.cy, 240.0f);
  EXPECT_EQ(rp_.vp.focalLength, 320.0f);
}

TEST_F(VanishingStep, SegmentsNearTheMaskedOutAreaDoNotVote) {
  // Pixels outside this region are blacked out, so segment ends near its border are discarded
  // before the vanishing-point search.
  rp_.roi = {100, 60, 500, 420};
  rp_.vp.dumpVPlines = 1;
  CRGBByteImg img = Grid(640, 480);
  ASSERT_EQ(ProcessImage(rp_, img, 1), 1);
  const std::string table = test::ReadFile("out/text/g-vanishingpoints.txt");
  const size_t listed = table.find("\nnLines\tx1\ty1\tx2\ty2\tlength\n");
  ASSERT_NE(listed, std::string::npos) << table;
  // listed is the newline just before nLines, so +2 starts inside the header and the first getline
  // drops its remainder. Count lines are skipped because only segment rows start with a tab.
  std::istringstream in(table.substr(listed + 2));
  std::string line;
  std::getline(in, line);
  int segments = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] != '\t') continue;
    double x1, y1, x2, y2;
    std::istringstream row(line);
    row >> x1 >> y1 >> x2 >> y2;
    ++segments;
    SCOPED_TRACE(line);
    // Every end point keeps a pixel of the kept region between itself and the black.
    for (const double x : {x1, x2}) {
      // Each end, moved one pixel either way and rounded, must stay inside x 100 to 499; e.g. x =
      // 100.4 gives floor(99.9) = 99 and fails, x = 101.2 gives 100 and passes.
      EXPECT_GE(std::floor(x - 1 + 0.5), 100);
      EXPECT_LE(std::floor(x + 1 + 0.5), 499);
    }
    for (const double y : {y1, y2}) {
      EXPECT_GE(std::floor(y - 1 + 0.5), 60);
      EXPECT_LE(std::floor(y + 1 + 0.5), 419);
    }
  }
  // A segment shared by two points is listed, and counted, under each of them.
  EXPECT_GT(segments, 20);
}

}  // namespace
}  // namespace kx
