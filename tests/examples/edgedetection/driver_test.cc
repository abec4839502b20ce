#include "examples/edgedetection/driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/examples/edgedetection/app_test_util.h"

namespace kx {
namespace {

namespace fs = std::filesystem;
using testing::CapturedStream;
using testing::ReadFile;
using testing::ScratchDir;
using testing::WriteFile;

std::vector<std::wstring> Args(std::initializer_list<const wchar_t*> words) {
  std::vector<std::wstring> args = {L"orlix"};
  for (const wchar_t* w : words) args.emplace_back(w);
  return args;
}

std::string ExpectedUsage() {
  return std::string("Usage: Orlix.exe ") +
         " -params\t\tadditional parameters in parameter-name value pairs\n"
         " -input\t\tinput image file\n"
         " -indir\t\tinput image file directory (looks for *.png first, *.jpg if none exist)\n"
         "    Note:  if input image file has rooted name, e.g., C:\\dir\\img.png, split it into "
         "indir + img.png\n"
         " -outdir\t\toutput directory\n"
         " -genTests   generate synthetic curved line tests\n"
         "\n"
         " -useDoG\t\tuse Different of Gaussian instead of 2nd order steerable filters\n"
         " -silhouette    extract the silhoutte instead of local edges\n"
         " -outFlags      which features to extract (edges, curves, lines, ellipses, "
         "bitangents, VPs)\n"
         " -breakCurvesFirst  break curves at high curvature points\n"
         " \n"
         "Legacy: Orlix.exe <input images directory> <output directory>" +
         std::string(22, ' ') +
         "<0=UseDoG or 1=UseSteerableFilter> <0=ExtractEdges or 1=ExtractSilhouettes> "
         "<output_flags> <break_curves_first>\n";
}

class DriverTest : public ::testing::Test {
 protected:
  int32_t Parse(const std::vector<std::wstring>& args) {
    return ParseRunParams(rp_, search_, args, tp_, out_.File());
  }

  ScratchDir dir_;
  CapturedStream out_;
  RunParams rp_;
  TestParams tp_;
  InputSearch search_;
};

TEST_F(DriverTest, UsageText) {
  EXPECT_EQ(std::wstring(kUsageHelp).size(), 634u);
  for (const auto& args : {Args({}), Args({L"-indir"}), Args({L"in"})}) {
    SCOPED_TRACE(args.size());
    RunParams rp;
    TestParams tp;
    InputSearch search;
    CapturedStream out;
    EXPECT_EQ(ParseRunParams(rp, search, args, tp, out.File()), -1);
    EXPECT_EQ(out.Text(), ExpectedUsage());
    EXPECT_TRUE(fs::is_empty(fs::current_path()));
  }
}

TEST_F(DriverTest, PositionalFormDefaults) {
  WriteFile("in/b.png", "");
  WriteFile("in/a.png", "");
  fs::create_directories("out");
  ASSERT_EQ(Parse(Args({L"in", L"out"})), 1);
  EXPECT_EQ(rp_.indir, L"in");
  EXPECT_EQ(rp_.useDoG, 0);
  EXPECT_EQ(rp_.silhouette, 0);
  EXPECT_EQ(rp_.outFlags, -1);
  EXPECT_EQ(rp_.breakCurves, 0);
  EXPECT_EQ(rp_.edge.minLineSegmentLength, 10);
  EXPECT_EQ(rp_.imagePrefix, L"a-");
  EXPECT_EQ(rp_.outputDir, L"out/a--Steerable");
  EXPECT_EQ(rp_.textDir, L"out/a--Steerable/text");
  EXPECT_TRUE(fs::is_directory("out/a--Steerable/text"));
  EXPECT_EQ(search_.names, (std::vector<std::wstring>{L"a.png", L"b.png"}));
  EXPECT_EQ(out_.Text(),
            "Processing in => out/a--Steerable, UseSteerableFilter=1, ExtractSilhouettes=0\n");
  // Every bit of outFlags is set, so the angles table is open, named after the first image.
  EXPECT_TRUE(rp_.anglesFile);
  EXPECT_EQ(rp_.anglesPath, L"out/a--Steerable/text/a-angles.txt");
}

TEST_F(DriverTest, PositionalFormChoices) {
  const struct {
    std::vector<std::wstring> args;
    int32_t useDoG, silhouette, outFlags, breakCurves;
    const char* outputDir;
  } cases[] = {
      {Args({L"in", L"out", L"0", L"0", L"5", L"1"}), 1, 0, 5, 1, "out/p--DoG"},
      {Args({L"in", L"out", L"1", L"1"}), 0, 1, -1, 0, "out/p--Steerable"},
      {Args({L"in", L"out", L"-2", L"7", L"0", L"0"}), 1, 1, 0, 0, "out/p--DoG"},
      {Args({L"in", L"out", L"x", L"x", L"x", L"x"}), 1, 0, 0, 0, "out/p--DoG"},
      {Args({L"in", L"out", L"2abc", L"1", L"32", L"3"}), 0, 1, 32, 1, "out/p--Steerable"},
  };
  WriteFile("in/p.png", "");
  fs::create_directories("out");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outputDir);
    RunParams rp;
    TestParams tp;
    InputSearch search;
    CapturedStream out;
    ASSERT_EQ(ParseRunParams(rp, search, c.args, tp, out.File()), 1);
    EXPECT_EQ(rp.useDoG, c.useDoG);
    EXPECT_EQ(rp.silhouette, c.silhouette);
    EXPECT_EQ(rp.outFlags, c.outFlags);
    EXPECT_EQ(rp.breakCurves, c.breakCurves);
    EXPECT_EQ(rp.outputDir, fs::path(c.outputDir).wstring());
    EXPECT_TRUE(fs::is_directory(fs::path(c.outputDir) / "text"));
  }
}

TEST_F(DriverTest, NamedFormDefaults) {
  WriteFile("in/a.png", "");
  ASSERT_EQ(Parse(Args({L"-indir", L"in"})), 1);
  EXPECT_EQ(rp_.outFlags, 32);
  EXPECT_EQ(rp_.breakCurves, 0);
  EXPECT_EQ(rp_.useDoG, 0);
  EXPECT_EQ(rp_.edge.minLineSegmentLength, 2);
  EXPECT_EQ(rp_.edge.filterType, 3);
  EXPECT_TRUE(rp_.imagePrefix.empty());
  EXPECT_EQ(rp_.outputDir, L".");
  EXPECT_TRUE(fs::is_directory("text"));
  EXPECT_FALSE(rp_.anglesFile);
  EXPECT_EQ(out_.Text(), "Processing in => ., UseSteerableFilter=1, ExtractSilhouettes=0\n");
}

TEST_F(DriverTest, NonzeroPolarityForcesFilterType1) {
  WriteFile("a.png", "");
  ASSERT_EQ(Parse(Args({L"-filterType", L"2", L"-min_polarity", L"0.5", L"-outdir", L"o"})), 1);
  EXPECT_EQ(rp_.edge.filterType, 1);
  EXPECT_EQ(rp_.ellipse.min_polarity, 0.5f);
}

TEST_F(DriverTest, NamedFormAnglesTable) {
  WriteFile("a.png", "");
  ASSERT_EQ(Parse(Args({L"-outFlags", L"16", L"-outdir", L"o"})), 1);
  ASSERT_TRUE(rp_.anglesFile);
  EXPECT_EQ(rp_.anglesPath, L"o/text/angles.txt");
  // Three rows written: the medians cover spreadsheet rows 2 to 4.
  rp_.anglesRows = 3;
  FinishAnglesTable(rp_);
  EXPECT_FALSE(rp_.anglesFile);
  EXPECT_EQ(ReadFile("o/text/angles.txt"),
            "Image name\twidth\theight\tangle\tvx\tvy\tvz\troll\ttilt\tu\tv\tf\tf-formula\n"
            "\t\t\t\t\t\t\t\t\t\t=MEDIAN(K2:K4)\t=MEDIAN(L2:L4)\t=MEDIAN(M2:M4)\n");
}

TEST_F(DriverTest, InputSearch) {
  const struct {
    const char* what;
    std::vector<const char*> files;
    std::vector<const wchar_t*> extraArgs;
    std::vector<std::wstring> expected;
  } cases[] = {
      {"PNG before JPG", {"b.png", "a.jpg", "a.png", "c.txt"}, {}, {L"a.png", L"b.png"}},
      {"JPG only", {"z.jpg", "y.jpg", "x.txt"}, {}, {L"y.jpg", L"z.jpg"}},
      {"infile names one file", {"a.png", "b.png", "c.jpg"}, {L"-infile", L"b.png"}, {L"b.png"}},
      {"infile missing falls back to JPG", {"a.png", "c.jpg"}, {L"-infile", L"q.png"}, {L"c.jpg"}},
      {"infile wildcard",
       {"im1.png", "im2.png", "x.png"},
       {L"-infile", L"im?.png"},
       {L"im1.png", L"im2.png"}},
      {"name order by bytes",
       {"b.png", "B.png", "a10.png", "a2.png"},
       {},
       {L"B.png", L"a10.png", L"a2.png", L"b.png"}},
      {"hidden files are not matched by a wildcard", {".h.png", "v.png"}, {}, {L"v.png"}},
      {"case matters", {"A.PNG", "b.png"}, {}, {L"b.png"}},
      {"non-ASCII names", {"\xC3\xA9t\xC3\xA9.png"}, {}, {L"\u00E9t\u00E9.png"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all("in");
    fs::create_directories("in");
    for (const char* f : c.files) WriteFile(fs::path("in") / f, "");
    std::vector<std::wstring> args = Args({L"-indir", L"in", L"-outdir", L"o"});
    for (const wchar_t* a : c.extraArgs) args.emplace_back(a);
    RunParams rp;
    TestParams tp;
    InputSearch search;
    CapturedStream out;
    ASSERT_EQ(ParseRunParams(rp, search, args, tp, out.File()), 1);
    EXPECT_EQ(search.names, c.expected);
  }
}

TEST_F(DriverTest, NoInputEndsTheRunUnlessTestsAreRequested) {
  WriteFile("in/a.bmp", "");
  EXPECT_EQ(Parse(Args({L"-indir", L"in", L"-outdir", L"o"})), -1);
  EXPECT_EQ(out_.Text(), "Could not find any .png or .jpg images\n");
  EXPECT_FALSE(fs::exists("o"));

  RunParams rp;
  TestParams tp;
  InputSearch search;
  CapturedStream out;
  EXPECT_EQ(ParseRunParams(rp, search,
                           Args({L"-indir", L"in", L"-outdir", L"o", L"-testStats", L"stats.txt"}),
                           tp, out.File()),
            1);
  EXPECT_TRUE(search.names.empty());
  EXPECT_TRUE(fs::is_directory("o/text"));

  // A missing input directory is simply an empty search.
  RunParams rp2;
  TestParams tp2;
  CapturedStream out2;
  EXPECT_EQ(ParseRunParams(rp2, search, Args({L"nothere", L"out"}), tp2, out2.File()), -1);
  EXPECT_EQ(out2.Text(), "Could not find any .png or .jpg images\n");
}

TEST_F(DriverTest, OutputDirectories) {
  WriteFile("a.png", "");
  fs::create_directories("o/text");
  ASSERT_EQ(Parse(Args({L"-outdir", L"o"})), 1);
  EXPECT_EQ(out_.Text(), "Processing . => o, UseSteerableFilter=1, ExtractSilhouettes=0\n");

  const struct {
    const char* what;
    std::vector<std::wstring> args;
    const char* failing;
  } failures[] = {
      {"output path is a file", Args({L"-outdir", L"file"}), "file"},
      {"text path is a file", Args({L"-outdir", L"d"}), "d/text"},
      {"parent missing", Args({L"-outdir", L"x/y"}), "x/y"},
      {"positional base missing", Args({L".", L"base"}), "base/a--Steerable"},
  };
  WriteFile("file", "");
  WriteFile("d/text", "");
  for (const auto& f : failures) {
    SCOPED_TRACE(f.what);
    RunParams rp;
    TestParams tp;
    InputSearch search;
    CapturedStream out;
    EXPECT_EQ(ParseRunParams(rp, search, f.args, tp, out.File()), -1);
    EXPECT_EQ(out.Text(), std::string("Error in creating directory ") + f.failing + "\n");
  }
}

TEST_F(DriverTest, OverlongPaths) {
  const std::wstring longName(250, L'd');
  fs::create_directories(longName);
  WriteFile(fs::path(longName) / "a.png", "");
  // "<250 d>/*.png" has 256 characters.
  EXPECT_EQ(Parse(Args({L"-indir", longName.c_str(), L"-outdir", L"o"})), -1);
  EXPECT_EQ(out_.Text(),
            "Error: path longer than 255 characters: " + std::string(250, 'd') + "/*.png\n");
  EXPECT_FALSE(fs::exists("o"));

  // "<250 d>/text" has 255 characters and fits; the output directory itself may be 255 too.
  RunParams rp;
  TestParams tp;
  InputSearch search;
  CapturedStream out;
  WriteFile("a.png", "");
  ASSERT_EQ(ParseRunParams(rp, search,
                           Args({L"-outdir", std::wstring(245, L'o').c_str(), L"-outFlags", L"16"}),
                           tp, out.File()),
            1);
  EXPECT_TRUE(fs::is_directory(std::string(245, 'o') + "/text"));
  // The angles table's path does not fit: reported, and the run goes on without the table.
  EXPECT_FALSE(rp.anglesFile);
  EXPECT_EQ(out.Text(), "Processing . => " + std::string(245, 'o') +
                            ", UseSteerableFilter=1, ExtractSilhouettes=0\n"
                            "Error: path longer than 255 characters: " +
                            std::string(245, 'o') + "/text/angles.txt\n");

  RunParams rp2;
  CapturedStream out2;
  const std::wstring tooLong(251, L'o');
  EXPECT_EQ(ParseRunParams(rp2, search, Args({L"-outdir", tooLong.c_str()}), tp, out2.File()), -1);
  EXPECT_EQ(out2.Text(),
            "Error: path longer than 255 characters: " + std::string(251, 'o') + "/text\n");
}

TEST_F(DriverTest, ParameterFileErrorsLeaveTheScanner) {
  WriteFile("a.png", "");
  try {
    Parse(Args({L"-params", L"missing.txt", L"-outdir", L"o"}));
    FAIL() << "no exception";
  } catch (const CParamsIOException& e) {
    EXPECT_EQ(e.Message(), L"CParamsIO: could not open file <missing.txt>");
  }
  EXPECT_FALSE(fs::exists("o"));
}

TEST_F(DriverTest, ModelFile) {
  WriteFile("a.png", "");
  WriteFile("m/cube-left-model.txt", "1 2 3\n4\t5 x 7 8\n");
  ASSERT_EQ(Parse(Args({L"-indir", L"m", L"-infile", L"../a.png", L"-projPts",
                        L"cube-left-model.txt", L"-outdir", L"o"})),
            1);
  EXPECT_EQ(rp_.modelName, L"cube-left");
  const std::array<float, 5> read = {1, 2, 3, 4, 5};
  for (size_t i = 0; i < rp_.modelPoints.size(); ++i) {
    EXPECT_EQ(rp_.modelPoints[i], i < read.size() ? read[i] : 0.0f) << i;
  }

  // Bit 1 of ignoreROIorModel skips the reading, and a missing file leaves the model cleared.
  for (const auto& args :
       {Args({L"-projPts", L"m/cube-left-model.txt", L"-indir", L"", L"-ignoreROIorModel", L"2",
              L"-infile", L"a.png", L"-outdir", L"o"}),
        Args({L"-projPts", L"none.txt", L"-outdir", L"o"})}) {
    RunParams rp;
    TestParams tp;
    InputSearch search;
    CapturedStream out;
    rp.modelPoints.fill(9.0f);
    ASSERT_EQ(ParseRunParams(rp, search, args, tp, out.File()), 1);
    for (const float v : rp.modelPoints) EXPECT_EQ(v, 0.0f);
  }
  RunParams rp;
  rp.projPts = L"nodash.txt";
  rp.indir = L"";
  CapturedStream out;
  EXPECT_EQ(ReadModelFile(rp, out.File()), -1);
  EXPECT_EQ(rp.modelName, L"nodash.txt");
}

TEST_F(DriverTest, RegionFilePersistsUntilTheNextOne) {
  WriteFile("in/a.txt", "10 20\n30 40\n2\n");
  WriteFile("in/c.txt", "5 6\n7 x\n");
  rp_.indir = L"in";
  rp_.currentFileName = L"a.png";
  EXPECT_EQ(ReadRegionFile(rp_), 1);
  EXPECT_EQ(rp_.roi, (ImgRect{10, 20, 30, 40}));
  EXPECT_EQ(rp_.modelSelector, 2);

  rp_.currentFileName = L"b.png";
  EXPECT_EQ(ReadRegionFile(rp_), -1);
  EXPECT_EQ(rp_.roi, (ImgRect{10, 20, 30, 40}));
  EXPECT_EQ(rp_.modelSelector, 2);

  // A partial file changes only what it holds.
  rp_.currentFileName = L"c.jpeg";
  EXPECT_EQ(ReadRegionFile(rp_), 1);
  EXPECT_EQ(rp_.roi, (ImgRect{5, 6, 7, 40}));
  EXPECT_EQ(rp_.modelSelector, 2);
}

TEST_F(DriverTest, BatchGoesOnAfterImagesThatCannotBeLoaded) {
  // Neither file holds an image; a file name too long for a path is skipped before loading.
  const std::string longName = std::string(250, 'x') + ".png";
  WriteFile("in/a.png", "not an image");
  WriteFile("in/" + longName, "");
  WriteFile("in/z.png", "not an image");
  fs::create_directories("o");
  CapturedStream out, err;
  EXPECT_EQ(RunOrlix(Args({L"-indir", L"in", L"-outdir", L"o", L"-outFlags", L"16"}), out.File(),
                     err.File()),
            0);
  EXPECT_EQ(out.Text(),
            "Processing in => o, UseSteerableFilter=1, ExtractSilhouettes=0\n"
            "Processing image = 0, a.png\n"
            "Error in loading image in/a.png"
            "Processing image = 1, " +
                longName +
                "\n"
                "Error: path longer than 255 characters: in/" +
                longName +
                "\n"
                "Processing image = 2, z.png\n"
                "Error in loading image in/z.png");
  EXPECT_EQ(err.Text(), "");
  // No image wrote a row: the closing line has no medians (of nothing) and no range reaches
  // into the header or the line itself.
  EXPECT_EQ(ReadFile("o/text/angles.txt"),
            "Image name\twidth\theight\tangle\tvx\tvy\tvz\troll\ttilt\tu\tv\tf\tf-formula\n"
            "\t\t\t\t\t\t\t\t\t\t\t\t\n");
}

TEST_F(DriverTest, RunOrlixExitStatus) {
  {
    CapturedStream out, err;
    EXPECT_EQ(RunOrlix(Args({L"-outdir"}), out.File(), err.File()), 0);
    EXPECT_EQ(out.Text(), ExpectedUsage());
    EXPECT_EQ(err.Text(), "");
  }
  {
    CapturedStream out, err;
    EXPECT_EQ(RunOrlix(Args({L"-params", L"nope.txt"}), out.File(), err.File()), 2);
    EXPECT_EQ(out.Text(), "");
    EXPECT_EQ(err.Text(), "CParamsIO: could not open file <nope.txt>\n");
  }
  {
    CapturedStream out, err;
    EXPECT_EQ(RunOrlix(Args({L"in", L"out"}), out.File(), err.File()), 0);
    EXPECT_EQ(out.Text(), "Could not find any .png or .jpg images\n");
  }
}

}  // namespace
}  // namespace kx
