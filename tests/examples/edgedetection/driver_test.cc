/*
 * Exercises the edge-detection example's command-line driver through ParseRunParams and RunOrlix.
 * It checks how the positional and named argument forms fill RunParams, which input images the
 * search finds and in what order, and which output folders get created. It also checks the exit
 * statuses and the messages written to the captured output and error streams. Each test works in a
 * scratch folder entered as the current directory, so relative paths such as "in" and "o" land in
 * a fresh place. Most cases build their own RunParams, TestParams, InputSearch and CapturedStream,
 * so nothing carries over between cases; the fixture members serve tests that make a single call
 * through Parse.
 */
#include "examples/edgedetection/driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "examples/edgedetection/batch_threads.h"
#include "fileio/imagefile.h"
#include "tests/support/files.h"

namespace kx {
namespace {

namespace fs = std::filesystem;
using test::CapturedStream;
using test::ReadFile;
using test::ScratchDir;
using test::WriteFile;

// Builds an argument vector as the driver receives it: the program name comes first, so the words
// under test start at index 1, and an empty list gives just the program name.
std::vector<std::wstring> Args(std::initializer_list<const wchar_t*> words) {
  std::vector<std::wstring> args = {L"orlix"};
  for (const wchar_t* w : words) args.emplace_back(w);
  return args;
}

// The exact usage text the driver prints, compared byte for byte. The legacy line carries a run of
// 22 spaces between its two halves, which is why it is built from a repeated-character string.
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

// ScratchDir is the first member, so it is constructed, and enters its folder, before the captured
// stream and parameter structs are built.
class DriverTest : public ::testing::Test {
 protected:
  // Passes the fixture's members and the captured output stream, so a test inspects rp_, search_
  // and out_ after one call.
  int32_t Parse(const std::vector<std::wstring>& args) { return ParseRunParams(rp_, search_, args, tp_, out_.File()); }

  ScratchDir dir_{ScratchDir::kEnter};
  CapturedStream out_;
  RunParams rp_;
  TestParams tp_;
  InputSearch search_;
};

// The usage is checked as 634 wide characters. Three argument lists are rejected: none, a flag
// without its value, and a single positional word. Each returns -1 and prints the usage, and the
// empty current folder shows that nothing was created.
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

// Two positional words, the input and output folders, give the positional defaults: steerable
// filter, edges, outFlags -1 and minLineSegmentLength 10. The output folder is named after the
// first image in name order, so a.png gives prefix "a-" and out/a--Steerable. The images are
// written b before a, so the order comes from sorting, not from creation.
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
  EXPECT_EQ(out_.Text(), "Processing in => out/a--Steerable, UseSteerableFilter=1, ExtractSilhouettes=0\n");
  // Every bit of outFlags is set, so the angles table is open, named after the first image.
  EXPECT_TRUE(rp_.anglesFile);
  EXPECT_EQ(rp_.anglesPath, L"out/a--Steerable/text/a-angles.txt");
}

// The third word selects the steerable filter only when it reads as a positive number, so "0",
// "-2" and "x" give DoG while "1" and "2abc" give steerable. The fourth and sixth words count as
// on when nonzero ("7" and "3" give 1). A missing fifth word leaves outFlags at -1, and "x" reads
// as 0. The folder suffix follows the filter choice.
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
  // The same input folder serves every case; each case gets fresh structs so no value leaks from
  // the previous one.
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

// The named form with only -indir gives different defaults: outFlags 32 instead of -1,
// minLineSegmentLength 2 and filterType 3. The output stays "." with no image prefix, and its text
// subfolder is made under the current folder. With 32 the angles table stays closed, while
// -outFlags 16 opens it in NamedFormAnglesTable.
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

// The thread count: -threads in the named form, ORLIX_THREADS in the positional form (and as the
// named form's default); 0, a negative or a missing variable means every core.
TEST_F(DriverTest, ThreadCountFromParameterOrEnvironment) {
  WriteFile("in/a.png", "");
  struct Case {
    const char* env;  // null: unset
    std::vector<std::wstring> args;
    int32_t threads;
  };
  // In the first four cases -threads overrides ORLIX_THREADS in the named form. In the last four
  // the positional form takes only the variable, and both "-3" and "many" end as 0.
  const Case cases[] = {
      {nullptr, Args({L"-indir", L"in"}), 0}, {nullptr, Args({L"-indir", L"in", L"-threads", L"3"}), 3},
      {"2", Args({L"-indir", L"in"}), 2},     {"2", Args({L"-indir", L"in", L"-threads", L"1"}), 1},
      {nullptr, Args({L"in", L"out"}), 0},    {"4", Args({L"in", L"out"}), 4},
      {"-3", Args({L"in", L"out"}), 0},       {"many", Args({L"in", L"out"}), 0},
  };
  for (const Case& c : cases) {
    // setenv with overwrite 1 replaces a value left by the previous case, and unset cases remove
    // the variable, so each case sees only its own environment.
    if (c.env != nullptr) {
      setenv("ORLIX_THREADS", c.env, 1);
    } else {
      unsetenv("ORLIX_THREADS");
    }
    RunParams rp;
    TestParams tp;
    InputSearch search;
    CapturedStream out;
    ASSERT_EQ(ParseRunParams(rp, search, c.args, tp, out.File()), 1);
    EXPECT_EQ(rp.threads, c.threads) << (c.env ? c.env : "unset") << " " << ToUtf8(c.args.back());
  }
  // Cleared so that later tests run without the variable.
  unsetenv("ORLIX_THREADS");
  // ResolveThreadCount passes a positive count through unchanged and turns 0 into the number of
  // usable cores, which is at least one.
  EXPECT_EQ(ResolveThreadCount(5), 5);
  EXPECT_EQ(ResolveThreadCount(0), UsableCores());
  EXPECT_GE(UsableCores(), 1);
  // A negative count is refused like any value outside its limits.
  CapturedStream out, err;
  // A refused value makes RunOrlix return 2, not the parser's -1, and standard error names the
  // flag and its value.
  EXPECT_EQ(RunOrlix(Args({L"-indir", L"in", L"-threads", L"-1"}), out.File(), err.File()), 2);
  EXPECT_NE(err.Text().find("-threads -1 refused"), std::string::npos) << err.Text();
}

// filterType 2 asked for with a nonzero min_polarity ends as filterType 1, while the polarity
// itself is stored as given.
TEST_F(DriverTest, NonzeroPolarityForcesFilterType1) {
  WriteFile("a.png", "");
  ASSERT_EQ(Parse(Args({L"-filterType", L"2", L"-min_polarity", L"0.5", L"-outdir", L"o"})), 1);
  EXPECT_EQ(rp_.edge.filterType, 1);
  EXPECT_EQ(rp_.ellipse.min_polarity, 0.5f);
}

// In the named form, -outFlags 16 opens the angles table at <outdir>/text/angles.txt, with no
// image prefix in its name.
TEST_F(DriverTest, NamedFormAnglesTable) {
  WriteFile("a.png", "");
  ASSERT_EQ(Parse(Args({L"-outFlags", L"16", L"-outdir", L"o"})), 1);
  ASSERT_TRUE(rp_.anglesFile);
  EXPECT_EQ(rp_.anglesPath, L"o/text/angles.txt");
  // Three rows written: the medians cover spreadsheet rows 2 to 4.
  rp_.anglesRows = 3;
  // FinishAnglesTable appends a closing line and closes the file, leaving anglesFile false. After
  // ten empty fields, columns K, L and M each hold the median of their own column over rows 2 to
  // anglesRows + 1, here 2 to 4.
  FinishAnglesTable(rp_);
  EXPECT_FALSE(rp_.anglesFile);
  EXPECT_EQ(ReadFile("o/text/angles.txt"),
            "Image name\twidth\theight\tangle\tvx\tvy\tvz\troll\ttilt\tu\tv\tf\tf-formula\n"
            "\t\t\t\t\t\t\t\t\t\t=MEDIAN(K2:K4)\t=MEDIAN(L2:L4)\t=MEDIAN(M2:M4)\n");
}

// Names are listed in byte order, so "B.png" sorts before "a10.png" and "a10" before "a2". The
// built-in *.png and *.jpg searches ignore case and skip names starting with a dot, and they count
// .jpeg but not .jpe or .jpgx. A user's -infile pattern keeps its case, and when it matches
// nothing the search falls back to the JPG search.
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
      {"infile wildcard", {"im1.png", "im2.png", "x.png"}, {L"-infile", L"im?.png"}, {L"im1.png", L"im2.png"}},
      {"name order by bytes", {"b.png", "B.png", "a10.png", "a2.png"}, {}, {L"B.png", L"a10.png", L"a2.png", L"b.png"}},
      {"hidden files are not matched by a wildcard", {".h.png", "v.png"}, {}, {L"v.png"}},
      {"built-in searches ignore case", {"A.PNG", "b.png", "c.Png", "d.jpg"}, {}, {L"A.PNG", L"b.png", L"c.Png"}},
      {"camera names: .JPG and .jpeg in name order",
       {"IMG_0002.JPG", "IMG_0001.jpeg", "a.JPEG", "b.jpe", "c.jpgx", "d.gif"},
       {},
       {L"IMG_0001.jpeg", L"IMG_0002.JPG", L"a.JPEG"}},
      {"infile keeps its own case", {"A.PNG", "b.png"}, {L"-infile", L"*.png"}, {L"b.png"}},
      {"infile that matches nothing: the JPG search ignores case",
       {"A.PNG", "x.JPG"},
       {L"-infile", L"*.png"},
       {L"x.JPG"}},
      {"non-ASCII names", {"\xC3\xA9t\xC3\xA9.png"}, {}, {L"\u00E9t\u00E9.png"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The input folder is rebuilt for each case, so files of earlier cases are never found.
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
    // The non-ASCII case writes its name as UTF-8 bytes and expects the same name back as wide
    // characters.
    EXPECT_EQ(search.names, c.expected);
  }
}

TEST_F(DriverTest, SearchInTheOutputFolderLeavesOutWhatTheProgramWritesThere) {
  for (const char* f : {"pic1.png", "pic1-Wellipses.png", "pic1-model-cube-left-0.png", "pic1-model-cube-12.png",
                        "pic1-binary.png", "pic1-boutput.png", "pic1-vanishingpoints.png", "pic3-lines.png",
                        // Not this program's names, or not for an image of the folder:
                        "pic1-model-x.png", "pic1-model--0.png", "pic1-edgels.PNG", "pic1-holiday.png",
                        "pic2-edgels.png", "pic1edgels.png"}) {
    WriteFile(fs::path("in") / f, "");
  }
  WriteFile("in/pic3.JPG", "");
  const std::vector<std::wstring> kept = {L"pic1-edgels.PNG",  L"pic1-holiday.png", L"pic1-model--0.png",
                                          L"pic1-model-x.png", L"pic1.png",         L"pic1edgels.png",
                                          L"pic2-edgels.png"};
  // The three spellings of the same folder are all recognised as the input folder.
  for (const wchar_t* outdir : {L"in", L"in/", L"./in"}) {
    RunParams rp;
    TestParams tp;
    InputSearch search;
    CapturedStream out, err;
    ASSERT_EQ(ParseRunParams(rp, search, Args({L"-indir", L"in", L"-outdir", outdir}), tp, out.File(), err.File()), 1);
    EXPECT_EQ(search.names, kept);
    // The note counts the 7 dropped files but names only the first in byte order, where uppercase
    // "W" sorts before "b" and "m".
    EXPECT_EQ(err.Text(),
              "Note: left out 7 files that this program writes for other images of the folder "
              "(pic1-Wellipses.png, ...)\n");
  }
  // Another output folder, or a pattern of the user's own (case-sensitive: not *.PNG): nothing
  // is left out.
  const struct {
    std::vector<std::wstring> args;
    size_t found;
  } whole[] = {{Args({L"-indir", L"in", L"-outdir", L"o"}), 14},
               {Args({L"-indir", L"in", L"-outdir", L"in", L"-infile", L"*.png"}), 13}};
  // With a separate output folder all 14 PNGs, .PNG included, are found. A case-sensitive *.png of
  // the user's own finds 13, and in both runs standard error stays empty.
  for (const auto& c : whole) {
    RunParams rp;
    TestParams tp;
    InputSearch search;
    CapturedStream out, err;
    ASSERT_EQ(ParseRunParams(rp, search, c.args, tp, out.File(), err.File()), 1);
    EXPECT_EQ(search.names.size(), c.found);
    EXPECT_EQ(err.Text(), "");
  }
}

// With no .png or .jpg present, the parser returns -1 before making the output folder. Adding
// -testStats lets the run go on with an empty list and its folders created.
TEST_F(DriverTest, NoInputEndsTheRunUnlessTestsAreRequested) {
  WriteFile("in/a.bmp", "");
  EXPECT_EQ(Parse(Args({L"-indir", L"in", L"-outdir", L"o"})), -1);
  EXPECT_EQ(out_.Text(), "Could not find any .png or .jpg images\n");
  EXPECT_FALSE(fs::exists("o"));

  RunParams rp;
  TestParams tp;
  InputSearch search;
  CapturedStream out;
  EXPECT_EQ(ParseRunParams(rp, search, Args({L"-indir", L"in", L"-outdir", L"o", L"-testStats", L"stats.txt"}), tp,
                           out.File()),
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
  // An output folder that already exists, together with its text subfolder, is accepted without
  // error.
  ASSERT_EQ(Parse(Args({L"-outdir", L"o"})), 1);
  EXPECT_EQ(out_.Text(), "Processing . => o, UseSteerableFilter=1, ExtractSilhouettes=0\n");

  // Missing parents are created, as mkdir -p does, also through doubled and trailing slashes.
  for (const wchar_t* nested : {L"x/y/z", L"p//q/", L"o/deeper/still"}) {
    RunParams rp;
    TestParams tp;
    InputSearch search;
    CapturedStream out;
    EXPECT_EQ(ParseRunParams(rp, search, Args({L"-outdir", nested}), tp, out.File()), 1);
    EXPECT_TRUE(fs::is_directory(fs::path(nested) / "text"));
  }
  {
    RunParams rp;
    TestParams tp;
    InputSearch search;
    CapturedStream out;
    // In the positional form the image-named folder is created under b1/b2, whose parents need not
    // exist.
    EXPECT_EQ(ParseRunParams(rp, search, Args({L".", L"b1/b2"}), tp, out.File()), 1);
    EXPECT_TRUE(fs::is_directory("b1/b2/a--Steerable/text"));
  }

  const struct {
    const char* what;
    std::vector<std::wstring> args;
    const char* failing;
  } failures[] = {
      {"output path is a file", Args({L"-outdir", L"file"}), "file"},
      {"text path is a file", Args({L"-outdir", L"d"}), "d/text"},
      {"a parent is a file", Args({L"-outdir", L"file/y/z"}), "file/y/z"},
      {"positional base is a file", Args({L".", L"file"}), "file/a--Steerable"},
  };
  // Plain files block each path. The message names the output folder, or its text subfolder when
  // only that fails, never the blocking file: a file at "file" makes "file/y/z" the reported path.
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

TEST_F(DriverTest, LongPaths) {
  // Paths are limited only by the system (4095 bytes); each folder name by its 255 bytes.
  // A 2100-byte input folder and a 2100-byte output folder work.
  std::wstring deep;
  // Ten names of 209 bytes joined by nine slashes: 10 * 209 + 9 = 2099 bytes.
  for (int i = 0; i < 10; ++i) deep += (i ? L"/" : L"") + std::wstring(209, L'a' + i);
  ASSERT_EQ(ToUtf8(deep).size(), 2099u);
  fs::create_directories(ToUtf8(deep));
  WriteFile(fs::path(ToUtf8(deep)) / "a.png", "");
  // Prefixing "o/" makes the output path 2101 bytes, still within the limit.
  const std::wstring outDeep = L"o/" + deep;
  ASSERT_EQ(Parse(Args({L"-indir", deep.c_str(), L"-outdir", outDeep.c_str(), L"-outFlags", L"16"})), 1);
  EXPECT_EQ(search_.names, std::vector<std::wstring>{L"a.png"});
  EXPECT_TRUE(fs::is_directory(ToUtf8(outDeep) + "/text"));
  EXPECT_TRUE(rp_.anglesFile);

  // Beyond the system's limit: reported, and the run ends before anything is created.
  WriteFile("a.png", "");
  // The output folder itself has 4092 bytes; its "text" folder is one too many.
  std::wstring tooDeep = deep;
  // Nine more "/" + 200-byte names and a final "/" + 183 bytes give 2099 + 9 * 201 + 184 = 4092.
  // The "/text" subfolder adds 5 more, reaching 4097.
  for (int i = 0; i < 9; ++i) tooDeep += L"/" + std::wstring(200, L'z');
  tooDeep += L"/" + std::wstring(183, L'y');
  ASSERT_EQ(ToUtf8(tooDeep).size(), 4092u);
  RunParams rp;
  TestParams tp;
  InputSearch search;
  CapturedStream out;
  EXPECT_EQ(ParseRunParams(rp, search, Args({L"-outdir", tooDeep.c_str()}), tp, out.File()), -1);
  EXPECT_EQ(out.Text(), "Error: path longer than the system allows (4095 bytes): " + ToUtf8(tooDeep) + "/text\n");
  // The first new folder below deep does not exist, so the length is checked before any folder is
  // made.
  EXPECT_FALSE(fs::exists(ToUtf8(deep) + "/" + std::string(200, 'z')));

  // The limit counts bytes: 2048 two-byte characters do not fit.
  RunParams rp2;
  CapturedStream out2;
  const std::wstring wide(2048, L'\u00E9');
  EXPECT_EQ(ParseRunParams(rp2, search, Args({L"-indir", wide.c_str()}), tp, out2.File()), -1);
  EXPECT_EQ(out2.Text(), "Error: path longer than the system allows (4095 bytes): " + ToUtf8(wide) + "/*.png\n");
}

TEST_F(DriverTest, ParameterFileErrorsLeaveTheScanner) {
  WriteFile("a.png", "");
  // A missing -params file throws CParamsIOException out of ParseRunParams rather than returning a
  // status, and the -outdir that follows is never acted on.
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
  // projPts is looked up relative to indir, which is why "m" plus "cube-left-model.txt" finds the
  // file, while -infile reaches the image with "../a.png".
  ASSERT_EQ(
      Parse(Args({L"-indir", L"m", L"-infile", L"../a.png", L"-projPts", L"cube-left-model.txt", L"-outdir", L"o"})),
      1);
  // From cube-left-model.txt the model name is cube-left; a name without a dash is kept whole, as
  // nodash.txt shows below.
  EXPECT_EQ(rp_.modelName, L"cube-left");
  // Reading stops at "x", so only the five numbers before it land, and every later slot of
  // modelPoints is 0.
  const std::array<float, 5> read = {1, 2, 3, 4, 5};
  for (size_t i = 0; i < rp_.modelPoints.size(); ++i) {
    EXPECT_EQ(rp_.modelPoints[i], i < read.size() ? read[i] : 0.0f) << i;
  }

  // Bit 1 of ignoreROIorModel skips the reading, and a missing file leaves the model cleared.
  for (const auto& args : {Args({L"-projPts", L"m/cube-left-model.txt", L"-indir", L"", L"-ignoreROIorModel", L"2",
                                 L"-infile", L"a.png", L"-outdir", L"o"}),
                           Args({L"-projPts", L"none.txt", L"-outdir", L"o"})}) {
    RunParams rp;
    TestParams tp;
    InputSearch search;
    CapturedStream out;
    // The array is filled with 9 first, so the zeros checked below prove that both paths clear it.
    rp.modelPoints.fill(9.0f);
    ASSERT_EQ(ParseRunParams(rp, search, args, tp, out.File()), 1);
    for (const float v : rp.modelPoints) EXPECT_EQ(v, 0.0f);
  }
  RunParams rp;
  rp.projPts = L"nodash.txt";
  rp.indir = L"";
  CapturedStream out;
  // A file that cannot be opened gives -1, but modelName is still set from the path.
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
  // There is no b.txt, so the call returns -1 and the ROI and selector keep a.txt's values.
  EXPECT_EQ(ReadRegionFile(rp_), -1);
  EXPECT_EQ(rp_.roi, (ImgRect{10, 20, 30, 40}));
  EXPECT_EQ(rp_.modelSelector, 2);

  // A partial file changes only what it holds.
  rp_.currentFileName = L"c.jpeg";
  EXPECT_EQ(ReadRegionFile(rp_), 1);
  // c.txt gives 5, 6 and 7, then stops at "x", so the fourth ROI value keeps 40 and the selector
  // keeps 2.
  EXPECT_EQ(rp_.roi, (ImgRect{5, 6, 7, 40}));
  EXPECT_EQ(rp_.modelSelector, 2);
}

TEST_F(DriverTest, BatchGoesOnAfterImagesThatCannotBeLoaded) {
  // None of the files holds an image; a name of 254 bytes is fine for a path.
  const std::string longName = std::string(250, 'x') + ".png";
  WriteFile("in/a.png", "not an image");
  WriteFile("in/" + longName, "");
  WriteFile("in/z.png", "not an image");
  fs::create_directories("o");
  CapturedStream out, err;
  // Images that could not be loaded make the run a failed one.
  EXPECT_EQ(RunOrlix(Args({L"-indir", L"in", L"-outdir", L"o", L"-outFlags", L"16"}), out.File(), err.File()), 1);
  EXPECT_EQ(out.Text(),
            "Processing in => o, UseSteerableFilter=1, ExtractSilhouettes=0\n"
            "Processing image = 0, a.png\n"
            "Error in loading image in/a.png"
            "Processing image = 1, " +
                longName +
                "\n"
                "Error in loading image in/" +
                longName +
                "Processing image = 2, z.png\n"
                "Error in loading image in/z.png");
  // Each is also said on standard error, with the reason.
  EXPECT_EQ(err.Text(),
            "Error: could not load in/a.png: not an image format this program reads (0x88982F50)\n"
            "Error: could not load in/" +
                longName +
                ": not an image format this program reads (0x88982F50)\n"
                "Error: could not load in/z.png: not an image format this program reads (0x88982F50)\n");
  // No image wrote a row: the closing line has no medians (of nothing) and no range reaches
  // into the header or the line itself.
  EXPECT_EQ(ReadFile("o/text/angles.txt"),
            "Image name\twidth\theight\tangle\tvx\tvy\tvz\troll\ttilt\tu\tv\tf\tf-formula\n"
            "\t\t\t\t\t\t\t\t\t\t\t\t\n");
}

// Saves a 24x20 image whose left half has red 40 and right half red 200, giving one vertical edge
// to detect. Parent folders are made first, and the format follows SaveImage's handling of the
// path.
void WriteTinyImage(const fs::path& path) {
  CRGBByteImg img;
  ASSERT_EQ(img.Create(24, 20), S_OK);
  for (int32_t y = 0; y < 20; ++y)
    for (int32_t x = 0; x < 24; ++x) *img.Pix(x, y) = {static_cast<uint8_t>(x < 12 ? 40 : 200), 90, 90};
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  ASSERT_EQ(SaveImage(path.wstring(), img), S_OK);
}

// The exit statuses seen here are as follows. Status 0 means every image was processed. Status 1
// covers an image that cannot be loaded, a stage failing, no image found, or an output folder that
// cannot be made. Status 2 covers too few words, a missing parameter file and refused values.
TEST_F(DriverTest, RunOrlixExitStatus) {
  WriteTinyImage("in/a.png");
  WriteTinyImage("in/b.png");
  WriteTinyImage("two/a.png");
  WriteFile("two/b.png", "not an image");
  WriteFile("file", "");
  const std::string usage = ExpectedUsage();
  const struct {
    const char* what;
    std::vector<std::wstring> args;
    int status;
    std::string out;  // "*" accepts any output
    std::string err;
  } cases[] = {
      {"too few words: the usage", Args({L"-outdir"}), 2, usage, ""},
      {"every image processed", Args({L"-indir", L"in", L"-outdir", L"o1", L"-outFlags", L"1"}), 0, "*", ""},
      {"an image that cannot be loaded", Args({L"-indir", L"two", L"-outdir", L"o2"}), 1, "*",
       "Error: could not load two/b.png: not an image format this program reads (0x88982F50)\n"},
      {"a stage fails on every image: reported, the batch goes on",
       Args({L"-indir", L"in", L"-outdir", L"o3", L"-steerableFilterScale", L"0.5"}), 1,
       "Processing in => o3, UseSteerableFilter=1, ExtractSilhouettes=0\n"
       "Processing image = 0, a.png\n"
       "Processing image = 1, b.png\n",
       "Error: edgels failed on in/a.png: 0x80070057\n"
       "Error: edgels failed on in/b.png: 0x80070057\n"},
      {"no image found", Args({L"nothere", L"out"}), 1, "Could not find any .png or .jpg images\n", ""},
      {"output directory cannot be made", Args({L"-indir", L"in", L"-outdir", L"file/x"}), 1,
       "Error in creating directory file/x\n", ""},
      {"parameter file missing", Args({L"-params", L"nope.txt"}), 2, "", "CParamsIO: could not open file <nope.txt>\n"},
      {"values refused",
       Args({L"-indir", L"in", L"-steerableFilterScale", L"inf", L"-margin", L"-3", L"-max_dist", L"nan"}), 2, "",
       "Error: -steerableFilterScale inf refused: it must be a finite number at most 256: the "
       "filter kernel would be too large (2 * ceil(4 * scale) + 1 taps)\n"
       "Error: -max_dist nan refused: not a number\n"},
  };
  // An expected output of "*" skips the standard-output check, while standard error is always
  // compared exactly.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CapturedStream out, err;
    EXPECT_EQ(RunOrlix(c.args, out.File(), err.File()), c.status);
    if (std::string(c.out) != "*") {
      EXPECT_EQ(out.Text(), c.out);
    }
    EXPECT_EQ(err.Text(), c.err);
  }
  // Run o3 made its text folder, but no edgel image was written once the stage failed.
  EXPECT_TRUE(fs::exists("o3/text"));
  EXPECT_FALSE(fs::exists("o3/a-edgels.png"));
}

// --help, -h and -help print the usage followed by more text, including the exit-status summary,
// even after other arguments, and return 0.
TEST_F(DriverTest, HelpVersionAndParameterList) {
  const std::string usage = ExpectedUsage();
  for (const auto& args : {Args({L"--help"}), Args({L"-h"}), Args({L"-help"}), Args({L"-indir", L"x", L"--help"}),
                           Args({L"in", L"out", L"-h"})}) {
    CapturedStream out, err;
    EXPECT_EQ(RunOrlix(args, out.File(), err.File()), 0);
    const std::string text = out.Text();
    EXPECT_EQ(text.substr(0, usage.size()), usage);
    EXPECT_NE(text.find("Exit status: 0 every image found was processed, 1 "), std::string::npos);
    EXPECT_EQ(err.Text(), "");
  }
  {
    CapturedStream out, err;
    EXPECT_EQ(RunOrlix(Args({L"--version"}), out.File(), err.File()), 0);
    EXPECT_EQ(out.Text(), std::string("orlix ") + kOrlixVersion + "\n");
    EXPECT_EQ(std::string(kOrlixVersion), "0.9.0");
  }

  // The list comes from the registrations: one line for each, then "params".
  CapturedStream listed, listedErr;
  EXPECT_EQ(RunOrlix(Args({L"--params"}), listed.File(), listedErr.File()), 0);
  const std::string list = listed.Text();
  RunParams rp;
  TestParams tp;
  RegisterParameters(rp, tp);
  std::vector<std::string> lines;
  // Cuts the listed text into lines at each newline; each line holds a name, a tab, its type and
  // its default.
  for (size_t at = 0; at < list.size();) {
    const size_t end = list.find('\n', at);
    lines.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  // One line per registered entry, in registration order, plus the closing "params" line.
  ASSERT_EQ(lines.size(), rp.paramsIO.Entries().size() + 1);
  for (size_t i = 0; i < rp.paramsIO.Entries().size(); ++i) {
    EXPECT_EQ(lines[i].substr(0, lines[i].find('\t')), ToUtf8(rp.paramsIO.Entries()[i].name));
  }
  // Strings show their default in quotes, integers and floats bare; the float defaults print with
  // at most five decimals, as 0.99619 shows.
  for (const char* line : {"indir\tstring\t\".\"", "infile\tstring\t\"\"", "outFlags\tint\t32", "margin\tint\t4",
                           "minLineSegmentLength\tint\t2", "steerableFilterScale\tfloat\t1",
                           "lineSegmentMergingAngleThreshold\tfloat\t0.99619", "flatnessThreshold\tfloat\t0.02",
                           "listParams\tint\t0", "params\tfiles\t\"\""}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
  // -listParams 1 in the named form prints the same and runs nothing.
  CapturedStream named, namedErr;
  // -listParams 1 prints the same list and returns 0 before the output folder would be made.
  EXPECT_EQ(RunOrlix(Args({L"-listParams", L"1", L"-outdir", L"never"}), named.File(), namedErr.File()), 0);
  EXPECT_EQ(named.Text(), list);
  EXPECT_FALSE(fs::exists("never"));
}

}  // namespace
}  // namespace kx
