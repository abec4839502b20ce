/*
 * Checks the text tables and image files the edge-detection pipeline writes. Covered are the
 * headers and decimal places of the edgel, curve, line and ellipse tables, a match against
 * snprintf's formatting of the same values, and which files ProcessImage writes for each outFlags
 * bit. The table tests write into a CapturedStream. The PipelineFiles fixture works in a scratch
 * folder, makes out/text with an "sq-" prefix in SetUp, and compares test::WrittenOutputFiles
 * against the expected names.
 */
#include "examples/edgedetection/output_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>

#include "examples/edgedetection/pipeline.h"
#include "features/edges/breaking.h"
#include "features/edges/linking.h"
#include "features/edges/steerable.h"
#include "fileio/imagefile.h"
#include "tests/support/files.h"

namespace kx {
namespace {

namespace fs = std::filesystem;

// Counts newline characters, so a final line without its newline is not counted.
size_t CountLines(const std::string& text) {
  size_t n = 0;
  for (const char c : text) n += c == '\n';
  return n;
}

// Positions, length, strength and theta get two decimals and the normal components four, so
// 1234.5678 prints as 1234.57. An empty list gives the header alone.
TEST(OutputTables, EdgelTableFormat) {
  test::CapturedStream out;
  Edgel e;
  e.x = 12.345f;
  e.y = 7.0f;
  e.n_x = 0.6f;
  e.n_y = -0.8f;
  e.length = 1.0f;
  e.strength = 1234.5678f;
  e.theta = -53.13f;
  WriteEdgelTable(out.File(), {e});
  EXPECT_EQ(out.Text(),
            "x\ty\tn_x\tn_y\tlength\tstrength\ttheta\n"
            "12.35\t7.00\t0.6000\t-0.8000\t1.00\t1234.57\t-53.13\n");
  test::CapturedStream empty;
  WriteEdgelTable(empty.File(), {});
  EXPECT_EQ(empty.Text(), "x\ty\tn_x\tn_y\tlength\tstrength\ttheta\n");
}

// Each curve is written as one row per edgel index followed by an empty line, so curves of 3 and 2
// give 1 + 3 + 1 + 2 + 1 = 8 lines. Curvature gets four decimals, so 0.12345 prints as 0.1235.
TEST(OutputTables, CurveTableBlocksEndWithEmptyLines) {
  std::vector<Edgel> edgels(5);
  for (int i = 0; i < 5; ++i) edgels[i].x = static_cast<float>(i);
  edgels[4].curvature = 0.12345f;
  edgels[4].phi = 90.0f;
  test::CapturedStream out;
  WriteCurveTable(out.File(), edgels, {{0, 1, 2}, {3, 4}});
  const std::string text = out.Text();
  EXPECT_EQ(CountLines(text), 1u + 3 + 1 + 2 + 1);
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), "x\ty\tn_x\tn_y\tlength\tstrength\ttheta\tphi\tcurvature\n");
  EXPECT_NE(text.find("4.00\t0.00\t0.0000\t0.0000\t0.00\t0.00\t0.00\t90.00\t0.1235\n\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
}

TEST(OutputTables, LineTableFormat) {
  test::CapturedStream out;
  // A segment is written as two rows, one per end point, each repeating the length, followed by an
  // empty line.
  WriteLineTable(out.File(), {LineSegment{1.0, 2.0, 4.0, 6.0, 5.0f}});
  EXPECT_EQ(out.Text(), "x\ty\tlength\n1.00\t2.00\t5.00\n4.00\t6.00\t5.00\n\n");
}

// The big tables format their numbers without printf; every row must still read exactly as
// printf's would, field order and decimals included. The values are the awkward ones: ties of
// the binary value, negatives that round to zero, signed zeros, non-finite values, and
// magnitudes beyond 2^64.
TEST(OutputTables, RowsReadAsPrintfWritesThem) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const float values[] = {0.125f, 0.375f, -0.001f, -0.0f, 0.005f,   0.00005f,  -0.00005f,  2.5f,   1e20f, -3e38f,
                          inf,    -inf,   nan,     -nan,  7.99999f, -179.995f, 1234.5678f, 0.015f, 1e-40f};
  const size_t count = sizeof(values) / sizeof(values[0]);
  // There are 19 values. Because 7 and 19 share no factor, index (i * 7 + field * 3) mod 19 walks
  // every value in each field as i runs over 19 consecutive rows.
  const auto pick = [&](size_t i, size_t field) { return values[(i * 7 + field * 3) % count]; };
  // Three times as many edgels as values, so every value appears in every field, beside different
  // neighbours.
  std::vector<Edgel> edgels(count * 3);
  std::vector<LineSegment> lines(count);
  char row[1024];
  std::string edgelRows, curveRows, lineRows;
  for (size_t i = 0; i < edgels.size(); ++i) {
    Edgel& e = edgels[i];
    e.x = pick(i, 0), e.y = pick(i, 1), e.n_x = pick(i, 2), e.n_y = pick(i, 3), e.length = pick(i, 4);
    e.strength = pick(i, 5), e.theta = pick(i, 6), e.phi = pick(i, 7), e.curvature = pick(i, 8);
    std::snprintf(row, sizeof(row), "%.2f\t%.2f\t%.4f\t%.4f\t%.2f\t%.2f\t%.2f\n", e.x, e.y, e.n_x, e.n_y, e.length,
                  e.strength, e.theta);
    edgelRows += row;
    std::snprintf(row, sizeof(row), "%.2f\t%.2f\t%.4f\t%.4f\t%.2f\t%.2f\t%.2f\t%.2f\t%.4f\n", e.x, e.y, e.n_x, e.n_y,
                  e.length, e.strength, e.theta, e.phi, e.curvature);
    curveRows += row;
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    LineSegment& s = lines[i];
    // Dividing by 3, scaling by a factor just above 1 and adding just under 0.005 push the doubles
    // onto or near rounding boundaries at two decimals.
    s = LineSegment{pick(i, 0) / 3.0, pick(i, 1) * 1.0000001, pick(i, 2) + 0.004999999999999, pick(i, 3), pick(i, 4)};
    std::snprintf(row, sizeof(row), "%.2f\t%.2f\t%.2f\n%.2f\t%.2f\t%.2f\n\n", s.x1, s.y1, s.length, s.x2, s.y2,
                  s.length);
    lineRows += row;
  }
  // A single curve over every edgel, so the curve table ends with exactly one empty line.
  std::vector<Curve> curves(1);
  for (size_t i = 0; i < edgels.size(); ++i) curves[0].push_back(static_cast<int32_t>(i));

  test::CapturedStream edgelOut, curveOut, lineOut;
  WriteEdgelTable(edgelOut.File(), edgels);
  WriteCurveTable(curveOut.File(), edgels, curves);
  WriteLineTable(lineOut.File(), lines);
  EXPECT_EQ(edgelOut.Text(), "x\ty\tn_x\tn_y\tlength\tstrength\ttheta\n" + edgelRows);
  EXPECT_EQ(curveOut.Text(), "x\ty\tn_x\tn_y\tlength\tstrength\ttheta\tphi\tcurvature\n" + curveRows + "\n");
  EXPECT_EQ(lineOut.Text(), "x\ty\tlength\n" + lineRows);
}

// An Ellipse left default-constructed is not written. diff_t is max_t - min_t, here 2 - (-1) =
// 3.00, n_points prints as an integer and polarity with four decimals.
TEST(OutputTables, EllipseTableSkipsEmptyEllipses) {
  Ellipse e;
  e.n_points = 40;
  e.cx = 50.0f;
  e.cy = 40.0f;
  e.ax = 20.0f;
  e.ay = 10.0f;
  e.theta = 0.25f;
  e.min_t = -1.0f;
  e.max_t = 2.0f;
  e.strength = 30.0f;
  e.density = 1.5f;
  e.score = 48.0f;
  e.polarity = -0.5f;
  Ellipse none;
  test::CapturedStream out;
  WriteEllipseTable(out.File(), {e, none});
  EXPECT_EQ(out.Text(),
            "cx\tcy\tax\tay\ttheta\tmin_t\tmax_t\tdiff_t\tstrength\tdensity\tscore\tn_points\tpolarity\n"
            "50.00\t40.00\t20.00\t10.00\t0.25\t-1.00\t2.00\t3.00\t30.00\t1.50\t48.00\t40\t-0.5000\n");
}

// A bright square on a dark background: edgels, a closed curve with corners, straight pieces.
CRGBByteImg Square() {
  CRGBByteImg img;
  EXPECT_EQ(img.Create(64, 48), S_OK);
  for (int32_t y = 0; y < 48; ++y)
    for (int32_t x = 0; x < 64; ++x) {
      const uint8_t v = (x >= 16 && x < 48 && y >= 12 && y < 36) ? 220 : 30;
      *img.Pix(x, y) = {v, v, v};
    }
  return img;
}

// SetUp makes out/text and points rp_ at it with the "sq-" prefix; tests that loop call it again
// after removing "out".
class PipelineFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories("out/text");
    rp_.outputDir = L"out";
    rp_.textDir = L"out/text";
    rp_.imagePrefix = L"sq-";
  }
  std::vector<std::string> Written() const { return test::WrittenOutputFiles(); }
  test::ScratchDir scratch_{test::ScratchDir::kEnter};
  RunParams rp_;
};

// Each outFlags bit alone gives its own image and table pair, and with breakCurves 1 the curve bit
// also writes the broken-curve pair. Flags 0 writes nothing, yet ProcessImage still returns 1.
TEST_F(PipelineFiles, OutFlagsChooseTheFiles) {
  struct Case {
    int32_t flags;
    int32_t breakCurves;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {0, 1, {}},
      {1, 0, {"sq-edgels.png", "sq-edgels.txt"}},
      {2, 1, {"sq-brokencurves.png", "sq-brokencurves.txt", "sq-curves.png", "sq-curves.txt"}},
      {4, 0, {"sq-lines.png", "sq-lines.txt"}},
      {8, 0, {"sq-ellipses.png", "sq-ellipses.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    fs::remove_all("out");
    SetUp();
    rp_.outFlags = c.flags;
    rp_.breakCurves = c.breakCurves;
    CRGBByteImg img = Square();
    EXPECT_EQ(ProcessImage(rp_, img, 1), 1);
    EXPECT_EQ(Written(), c.files);
  }
}

// Breaking cuts at corners with curvatureThreshold, or (when lines are asked for) wherever the
// curve is not flat, with -flatnessThreshold: the table shows the pieces of the right rule.
TEST_F(PipelineFiles, BreakingThresholdFollowsTheLineFlag) {
  CRGBByteImg img = Square();
  std::vector<Edgel> edgels;
  std::vector<Curve> curves;
  ASSERT_EQ(DetectEdgelsSteerable(edgels, img, rp_.edge), S_OK);
  ASSERT_EQ(LinkEdgels(curves, edgels, 64, 48, false, rp_.edge), S_OK);
  // Flags 6 adds the line bit 4 to the curve bit 2, which switches the break threshold to minus
  // flatnessThreshold. In both cases the table must hold the header, one row per index and one
  // empty line per piece.
  for (const int32_t flags : {2, 6}) {
    SCOPED_TRACE(flags);
    const float threshold = flags == 6 ? -rp_.edge.flatnessThreshold : rp_.edge.curvatureThreshold;
    std::vector<Curve> broken;
    ASSERT_EQ(BreakCurves(broken, edgels, curves, threshold, rp_.edge.minLineSegmentLength), S_OK);
    size_t indices = 0;
    for (const Curve& c : broken) indices += c.size();
    rp_.outFlags = flags;
    CRGBByteImg copy = Square();
    EXPECT_EQ(ProcessImage(rp_, copy, 1), 1);
    const std::string table = test::ReadFile("out/text/sq-brokencurves.txt");
    EXPECT_EQ(CountLines(table), 1 + indices + broken.size());
  }
}

// A flat grey image has no edgels, so the table holds only its header and the overlay is the input
// dimmed to about a quarter.
TEST_F(PipelineFiles, ImageWithoutEdgelsWritesHeaderAndDimmedImage) {
  CRGBByteImg img;
  ASSERT_EQ(img.Create(20, 10), S_OK);
  const uint8_t grey[3] = {100, 100, 100};
  ASSERT_EQ(img.Fill(grey), S_OK);
  rp_.outFlags = 1;
  EXPECT_EQ(ProcessImage(rp_, img, 1), 1);
  EXPECT_EQ(test::ReadFile("out/text/sq-edgels.txt"), "x\ty\tn_x\tn_y\tlength\tstrength\ttheta\n");
  CRGBByteImg overlay;
  ASSERT_EQ(LoadImage(L"out/sq-edgels.png", overlay), S_OK);
  EXPECT_EQ(overlay.Pix(5, 5)->g, 25);  // 100 * 0.25 + 0.25, rounded
}

}  // namespace
}  // namespace kx
