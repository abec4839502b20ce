#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "examples/edgedetection/driver.h"
#include "examples/edgedetection/output_files.h"
#include "examples/edgedetection/pipeline.h"
#include "examples/edgedetection/run_params.h"
#include "features/geometry/bitangent.h"
#include "fileio/imagefile.h"
#include "tests/support/files.h"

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
  // u and v are the vanishing point's pixels from the principal point (vpH is relative to it);
  // the formula reads the cells of the spreadsheet row the line becomes.
  const struct {
    const char* what;
    Vec3 vpH, vpV;
    int32_t image, sheetRow;
    const char* row;
  } cases[] = {
      {"vpH (0, 0, -2) is written as (0, 0, 1); image 2 has angle 0",
       {0, 0, -2},
       {0, 1, 0},
       2,
       2,
       "img-\t640\t480\t0\t0.000000\t0.000000\t1.000000\t0.000000\t0.000000\t0.00\t0.00\t0.00\t"
       "=ABS(J2/TAN(RADIANS(D2)))\n"},
      {"vz < 0 negates all three; tan 0 becomes 1e-10",
       {0.5, 0, -1},
       {0, 1, 0},
       2,
       9,
       "img-\t640\t480\t0\t-0.447214\t0.000000\t0.894427\t0.000000\t0.000000\t-0.50\t0.00\t5000000000.00\t"
       "=ABS(J9/TAN(RADIANS(D9)))\n"},
      {"a level camera of focal length 800 turned by 30 degrees",
       {461.8802153517006, 0, 1},
       {0, 2, 0},
       5,
       3,
       "img-\t640\t480\t30\t0.999998\t0.000000\t0.002165\t0.000000\t0.000000\t461.88\t0.00\t800.00\t"
       "=ABS(J3/TAN(RADIANS(D3)))\n"},
      {"horizon 400 pixels above the principal point: inside the band",
       {0, -400, 1},
       {0, 1, 0},
       2,
       4,
       "img-\t640\t480\t0\t0.000000\t-0.999997\t0.002500\t0.000000\t0.000000\t0.00\t-400.00\t0.00\t"
       "=ABS(J4/TAN(RADIANS(D4)))\n"},
      {"vanishing point at infinity: no u, v, f",
       {1, 0, 0},
       {0, 1, 0},
       3,
       2,
       "img-\t640\t480\t10\t1.000000\t0.000000\t0.000000\t0.000000\t0.000000\t\n"},
      {"rolled vertical: no u, v, f",
       {0, 0, 1},
       {0.1, 1, 0},
       1,
       2,
       "img-\t640\t480\t-10\t0.000000\t0.000000\t1.000000\t0.099669\t0.000000\t\n"},
      {"horizon below the band",
       {0, 300, 1},
       {0, 1, 0},
       2,
       2,
       "img-\t640\t480\t0\t0.000000\t0.999994\t0.003333\t0.000000\t0.000000\t\n"},
      {"zero vectors give zeros, not NaN",
       {0, 0, 0},
       {0, 0, 0},
       2,
       2,
       "img-\t640\t480\t0\t0.000000\t0.000000\t0.000000\t0.000000\t0.000000\t\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bitangent b = Sample(5.0f);
    b.vpH = c.vpH;
    b.vpV = c.vpV;
    test::CapturedStream out;
    WriteAnglesRow(out.File(), L"img-", 640, 480, c.image, c.sheetRow, b);
    EXPECT_EQ(out.Text(), c.row);
  }
}

TEST(BitangentTable, TwelveLinesPerBitangent) {
  Bitangent second = Sample(3.0f);
  second.vpH = {0.0, 0.0, 0.0};  // degenerate: written as zeros
  second.vpV = {0.0, 3.0, 4.0};
  test::CapturedStream out;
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
    test::CapturedStream out;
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
  // A focal length given without a principal point: the image centre, not the corner.
  rp.vp.focalLength = 700.0f;
  c = BitangentCamera(rp, 640, 480);
  EXPECT_EQ(c.focalLength, 700.0f);
  EXPECT_EQ(c.cx, 320.0f);
  EXPECT_EQ(c.cy, 240.0f);
  // A given principal point stays as it is, also with one coordinate 0.
  rp.vp.cx = 100.0f;
  c = BitangentCamera(rp, 640, 480);
  EXPECT_EQ(c.cx, 100.0f);
  EXPECT_EQ(c.cy, 0.0f);
  rp.vp.focalLength = 0.0f;
  rp.vp.cx = 0.0f;
  rp.vp.cy = 50.0f;
  c = BitangentCamera(rp, 640, 480);
  EXPECT_EQ(c.focalLength, 0.0f);
  EXPECT_EQ(c.cx, 0.0f);
  EXPECT_EQ(c.cy, 50.0f);

  const struct {
    float first;
    int32_t selector, ignore, mode, offset;
  } cases[] = {
      {0.0f, 1, 0, kNoModel, -1},
      {1.0f, 0, 0, kTwoModelSets, 0},
      {1.0f, 1, 0, kOneModelSet, 0},
      {1.0f, 2, 0, kOneModelSet, 12},
      {1.0f, 2, 8, kTwoModelSets, 0},
      {1.0f, 2, 7, kOneModelSet, 12},
      // Selectors naming no set of the file use both sets instead of reading past them.
      {1.0f, 3, 0, kTwoModelSets, 0},
      {1.0f, -1, 0, kTwoModelSets, 0},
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
    std::vector<std::string> names = test::WrittenOutputFiles();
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
    return test::ReadFile("out/text/angles.txt");
  }
  test::ScratchDir scratch_{test::ScratchDir::kEnter};
  RunParams rp_;
  CRGBByteImg canvas_;
};

TEST_F(BitangentFiles, PositiveScoreWritesTheRectifiedOverlayAndTwoRows) {
  int32_t ties = -1;
  EXPECT_EQ(WriteBitangentOutputs(rp_, canvas_, 160, 120, 3, {Sample(5.0f), Sample(4.0f)}, ties), S_OK);
  EXPECT_EQ(ties, 0);
  EXPECT_EQ(Written(),
            (std::vector<std::string>{"angles.txt", "img-Wellipses.png", "img-bitangents.txt", "img-ellipses.png"}));
  EXPECT_EQ(rp_.imagePrefix, L"img-");
  EXPECT_EQ(CountLines(Angles()), 2u);
  EXPECT_EQ(CountLines(test::ReadFile("out/text/img-bitangents.txt")), 24u);
  // The canvas itself carries the bitangent too: T1-T3 extended runs down x = 100.
  EXPECT_EQ(canvas_.Pix(100, 50)->r, 255);
  EXPECT_EQ(canvas_.Pix(50, 50)->r, 61);
  EXPECT_EQ(rp_.priorBitangent.f, 0.0f);  // no model: no prior bitangent
}

// A canvas magnified twice (an input of 160 x 120): the bitangent is drawn at twice its image
// coordinates, and the rectified image covers the whole canvas with H acting in image pixels.
TEST_F(BitangentFiles, MagnifiedCanvasGetsTheBitangentAndTheRectificationAtItsScale) {
  rp_.magnification = 2.0f;
  CRGBByteImg big;
  ASSERT_EQ(big.Create(320, 240), S_OK);
  const RGBType<uint8_t> grey{60, 60, 60};
  big.Fill(&grey);
  Bitangent b = Sample(5.0f);
  b.line1 = {40.0, 30.0, 120.0, 30.0, 80.0f};  // T1, T2
  b.line2 = {40.0, 90.0, 120.0, 90.0, 80.0f};  // T3, T4
  b.H(0, 2) = 10.0, b.H(1, 2) = 5.0;           // moves image points by (10, 5)
  int32_t ties = 0;
  ASSERT_EQ(WriteBitangentOutputs(rp_, big, 160, 120, 3, {b}, ties), S_OK);
  const auto white = [](const CRGBByteImg& img, int x, int y) { return img.Pix(x, y)->r == 255; };
  // line1, line2 at y = 60, 180; T1-T3 and T2-T4 at x = 80, 240. Not at the 1x places.
  EXPECT_TRUE(white(big, 160, 60));
  EXPECT_TRUE(white(big, 160, 180));
  EXPECT_TRUE(white(big, 80, 120));
  EXPECT_TRUE(white(big, 240, 120));
  EXPECT_FALSE(white(big, 160, 30));
  EXPECT_FALSE(white(big, 160, 90));
  EXPECT_FALSE(white(big, 120, 120));

  CRGBByteImg rectified;
  ASSERT_EQ(LoadImage(L"out/img-Wellipses.png", rectified), S_OK);
  ASSERT_EQ(rectified.Width(), 320);
  ASSERT_EQ(rectified.Height(), 240);
  // Moved by (10, 5) image pixels, (20, 10) canvas pixels: line1 at y = 70, line2 at 190, the
  // sides at x = 100 and 260, all the way to the canvas's far corner.
  EXPECT_TRUE(white(rectified, 160, 70));
  EXPECT_TRUE(white(rectified, 160, 190));
  EXPECT_TRUE(white(rectified, 100, 200));
  EXPECT_TRUE(white(rectified, 260, 230));
  EXPECT_TRUE(white(rectified, 300, 190));
  EXPECT_FALSE(white(rectified, 160, 65));
  EXPECT_EQ(rectified.Pix(10, 5)->r, 0);         // from outside the canvas: zero
  EXPECT_NEAR(rectified.Pix(30, 20)->r, 60, 2);  // the canvas's grey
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
  EXPECT_EQ(CountLines(test::ReadFile("out/text/projection_cube_img-.txt")), 14u);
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

// The angles table as a spreadsheet sees it: row 1 is the header, columns A, B, ... the
// tab-separated cells. Numbers stand as written; the two formula forms the table uses,
// =ABS(Jr/TAN(RADIANS(Dr))) and =MEDIAN(Xa:Xb), are evaluated as a spreadsheet evaluates them
// (MEDIAN skips empty and text cells of its range). A reference to an empty or text cell, a
// formula whose range holds itself, a division by zero and any other formula give NaN.
class Sheet {
 public:
  explicit Sheet(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      std::vector<std::string> cells;
      size_t start = 0;
      for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
        cells.push_back(line.substr(start, tab - start));
      }
      cells.push_back(line.substr(start));
      rows_.push_back(cells);
    }
  }
  int Rows() const { return static_cast<int>(rows_.size()); }
  std::string Cell(int row, char column) const {
    if (row < 1 || row > Rows()) return "";
    const std::vector<std::string>& cells = rows_[static_cast<size_t>(row - 1)];
    const size_t c = static_cast<size_t>(column - 'A');
    return c < cells.size() ? cells[c] : "";
  }
  // The cells a formula reads: (column, first row, last row) per reference.
  struct Reference {
    char column;
    int first, last;
  };
  static std::vector<Reference> References(const std::string& formula) {
    char c1 = 0, c2 = 0;
    int r1 = 0, r2 = 0, used = 0;
    if (std::sscanf(formula.c_str(), "=ABS(%c%d/TAN(RADIANS(%c%d)))%n", &c1, &r1, &c2, &r2, &used) == 4 &&
        used == static_cast<int>(formula.size())) {
      return {{c1, r1, r1}, {c2, r2, r2}};
    }
    if (std::sscanf(formula.c_str(), "=MEDIAN(%c%d:%c%d)%n", &c1, &r1, &c2, &r2, &used) == 4 &&
        used == static_cast<int>(formula.size()) && c1 == c2) {
      return {{c1, std::min(r1, r2), std::max(r1, r2)}};
    }
    return {};
  }
  double Value(int row, char column) const { return Evaluate(row, column, 0); }

 private:
  static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

  static bool Number(const std::string& text, double& value) {
    if (text.empty() || text[0] == '=') return false;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return *end == '\0';
  }

  double Evaluate(int row, char column, int depth) const {
    const std::string text = Cell(row, column);
    double value = 0.0;
    if (Number(text, value)) return value;
    if (text.empty() || text[0] != '=' || depth > 4) return kNaN;
    const std::vector<Reference> refs = References(text);
    if (refs.size() == 2) {
      const double t = std::tan(Evaluate(refs[1].first, refs[1].column, depth + 1) * 3.14159265358979323846 / 180.0);
      return t == 0.0 ? kNaN : std::fabs(Evaluate(refs[0].first, refs[0].column, depth + 1) / t);
    }
    if (refs.size() != 1 || (refs[0].column == column && refs[0].first <= row && row <= refs[0].last)) return kNaN;
    std::vector<double> values;
    for (int r = refs[0].first; r <= refs[0].last; ++r) {
      const std::string cell = Cell(r, refs[0].column);
      if (!Number(cell, value) && (cell.empty() || cell[0] != '=')) continue;  // text and empty cells
      values.push_back(Evaluate(r, refs[0].column, depth + 1));
    }
    if (values.empty()) return kNaN;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
  }

  std::vector<std::vector<std::string>> rows_;
};

// A turntable seen by a camera of focal length 800: image n is turned by (n - 2) * 10 degrees,
// so its horizontal vanishing point lies 800 tan(angle) pixels beside the principal point.
// Images write two rows (score above 0), one row (score 0) or none (no bitangent, image 2);
// every f and every f-formula must come out as 800, each formula reading its own row, and the
// closing medians must span exactly the eight data rows.
TEST_F(BitangentFiles, TurntableRowsAndTheirFormulasGiveTheFocalLength) {
  rp_.outFlags = 8 | 16;
  std::fputs("Image name\twidth\theight\tangle\tvx\tvy\tvz\troll\ttilt\tu\tv\tf\tf-formula\n", rp_.anglesFile.get());
  const struct {
    int32_t image;
    float score;  // < 0: no bitangent
  } images[] = {{1, 5.0f}, {2, -1.0f}, {3, 0.0f}, {4, 5.0f}, {5, 4.0f}, {6, 0.0f}};
  for (const auto& im : images) {
    std::vector<Bitangent> list;
    if (im.score >= 0.0f) {
      Bitangent b = Sample(im.score);
      b.vpH = {800.0 * std::tan((im.image - 2) * 10.0 * 3.14159265358979323846 / 180.0), 0.0, 1.0};
      list.push_back(b);
    }
    rp_.imagePrefix = L"t" + std::to_wstring(im.image) + L"-";
    int32_t ties = 0;
    ASSERT_EQ(WriteBitangentOutputs(rp_, canvas_, 160, 120, im.image, list, ties), S_OK);
  }
  EXPECT_EQ(rp_.anglesRows, 8);
  FinishAnglesTable(rp_);
  const Sheet sheet(test::ReadFile("out/text/angles.txt"));
  ASSERT_EQ(sheet.Rows(), 10);  // header, eight rows, medians
  for (int row = 2; row <= 9; ++row) {
    SCOPED_TRACE(row);
    EXPECT_NEAR(sheet.Value(row, 'L'), 800.0, 0.01);
    EXPECT_NEAR(sheet.Value(row, 'K'), 0.0, 0.01);
    const std::vector<Sheet::Reference> refs = Sheet::References(sheet.Cell(row, 'M'));
    ASSERT_EQ(refs.size(), 2u) << sheet.Cell(row, 'M');
    EXPECT_EQ(refs[0].column, 'J');
    EXPECT_EQ(refs[0].first, row);
    EXPECT_EQ(refs[1].column, 'D');
    EXPECT_EQ(refs[1].first, row);
    // u is printed with two decimals: f from it is good to 0.005 / tan(10 degrees).
    EXPECT_NEAR(sheet.Value(row, 'M'), 800.0, 0.03);
  }
  for (const char column : {'K', 'L', 'M'}) {
    SCOPED_TRACE(column);
    const std::vector<Sheet::Reference> refs = Sheet::References(sheet.Cell(10, column));
    ASSERT_EQ(refs.size(), 1u) << sheet.Cell(10, column);
    EXPECT_EQ(refs[0].column, column);
    EXPECT_EQ(refs[0].first, 2);
    EXPECT_EQ(refs[0].last, 9);
  }
  EXPECT_NEAR(sheet.Value(10, 'K'), 0.0, 0.01);
  EXPECT_NEAR(sheet.Value(10, 'L'), 800.0, 0.01);
  EXPECT_NEAR(sheet.Value(10, 'M'), 800.0, 0.03);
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
  const std::string table = test::ReadFile("out/text/two-bitangents.txt");
  EXPECT_EQ(table.find("nan"), std::string::npos);
  EXPECT_EQ(CountLines(table) % 12, 0u);
  EXPECT_EQ(CountLines(Angles()), 2u);
}

}  // namespace
}  // namespace kx
