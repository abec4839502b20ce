// End-to-end runs of the orlix program's synthetic edgel tests ("-testStats").
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/runner.h"

namespace kx {
namespace {

namespace fs = std::filesystem;
using test::OrlixPath;
using test::ReadFile;
using test::RunOrlixProgram;
using test::RunResult;
using test::ScratchDir;
using test::WithoutTiming;

// The stats table's header line, nine tab-separated columns; tests compare it with a read line
// plus the newline that Lines strips.
const char kStatsHeader[] =
    "angle\tcurvature\tnoise_stddev\tloc_bias\tloc_stddev\tangle_bias\tangle_stddev\t"
    "curve_bias\tcurve_stddev\n";

// Splits at each '\n' and keeps the text before it, so text after the last newline is dropped and
// empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

// Entering the scratch directory makes every relative output path of the program land there, apart
// from other tests.
class SyntheticCliTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs::exists(OrlixPath())) << "build the orlix program first: " << OrlixPath(); }
  ScratchDir dir_{ScratchDir::kEnter};
};

TEST_F(SyntheticCliTest, SmallGridWritesTheTableAndTheImages) {
  // Two values per axis give 2 x 2 x 2 = 8 images: angles 0 and 5, curvatures 0 and 0.01, noise 0
  // and 2 (from -noise_incr 2), as the file names below show.
  const std::vector<std::string> args = {"-testStats",  "stats.txt", "-testSize", "64",       "-angle_n",
                                         "2",           "-curve_n",  "2",         "-noise_n", "2",
                                         "-noise_incr", "2",         "-outdir",   "o"};
  const RunResult r = RunOrlixProgram(args);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const char* names[] = {"test-a0.00-c0.00-n0.00.png", "test-a0.00-c0.00-n2.00.png", "test-a0.00-c0.01-n0.00.png",
                         "test-a0.00-c0.01-n2.00.png", "test-a5.00-c0.00-n0.00.png", "test-a5.00-c0.00-n2.00.png",
                         "test-a5.00-c0.01-n0.00.png", "test-a5.00-c0.01-n2.00.png"};
  // The first line reports the folders and switches; each image then gets its own "Processing"
  // line, in the order of `names`.
  std::string expectedOut = "Processing . => o, UseSteerableFilter=1, ExtractSilhouettes=0\n";
  for (const char* name : names) {
    expectedOut += std::string("Processing ") + name + "\n";
    EXPECT_TRUE(fs::exists(name)) << name;
  }
  EXPECT_EQ(WithoutTiming(r.out), expectedOut);

  const std::string stats = ReadFile("stats.txt");
  const std::vector<std::string> lines = Lines(stats);
  // Header plus one row per image: 1 + 8 = 9.
  ASSERT_EQ(lines.size(), 9u) << stats;
  EXPECT_EQ(lines[0] + "\n", kStatsHeader);
  const char* leads[] = {"0.00\t0.0000\t0.00\t", "0.00\t0.0000\t2.00\t", "0.00\t0.0100\t0.00\t",
                         "0.00\t0.0100\t2.00\t", "5.00\t0.0000\t0.00\t", "5.00\t0.0000\t2.00\t",
                         "5.00\t0.0100\t0.00\t", "5.00\t0.0100\t2.00\t"};
  // Rows follow the same order as the images (angle outermost, noise innermost), and each row's
  // nine fields need exactly eight tabs.
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(lines[i + 1].rfind(leads[i], 0), 0u) << lines[i + 1];
    EXPECT_EQ(std::count(lines[i + 1].begin(), lines[i + 1].end(), '\t'), 8) << lines[i + 1];
  }
  // The named form's default asks for vanishing points: the pipeline's tables carry the names.
  EXPECT_TRUE(fs::exists("o/text/test-a0.00-c0.00-n0.00-vanishingpoints.txt"));
  EXPECT_TRUE(fs::exists("o/test-a5.00-c0.01-n2.00-vanishingpoints.png"));

  // A second run with the same settings draws the same noise and gives the same table.
  fs::create_directory("again");
  // The repeat runs in its own folder so that it writes a fresh stats.txt instead of overwriting
  // the first one, which is kept for the comparison.
  fs::current_path("again");
  const RunResult again = RunOrlixProgram(args);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(ReadFile("stats.txt"), stats);
  // Goes back to the scratch directory before the test ends.
  fs::current_path("..");
}

// A one-character name sends the table to standard output. Four lines come out: the opening
// "Processing" line, the header, the single image's line and its row. With -dumpTests 0 no test
// image is kept on disk.
TEST_F(SyntheticCliTest, OneCharacterPutsTheTableOnTheConsole) {
  const RunResult r = RunOrlixProgram({"-testStats", "x", "-testSize", "48", "-angle_n", "1", "-curve_n", "1",
                                       "-noise_n", "1", "-dumpTests", "0", "-outFlags", "0"});
  EXPECT_EQ(r.status, 0);
  const std::vector<std::string> lines = Lines(WithoutTiming(r.out));
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[1] + "\n", kStatsHeader);
  EXPECT_EQ(lines[2], "Processing test-a0.00-c0.00-n0.00.png");
  EXPECT_EQ(lines[3].rfind("0.00\t0.0000\t0.00\t", 0), 0u) << lines[3];
  EXPECT_FALSE(fs::exists("test-a0.00-c0.00-n0.00.png"));
}

// The folder "missing" does not exist, so the table cannot be opened. The run reports it on
// standard output, exits with status 1 and writes the exact code message to standard error.
TEST_F(SyntheticCliTest, TableThatCannotBeCreated) {
  const RunResult r = RunOrlixProgram({"-testStats", "missing/stats.txt", "-outFlags", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(WithoutTiming(r.out),
            "Processing . => ., UseSteerableFilter=1, ExtractSilhouettes=0\n"
            "Error in creating statistics file missing/stats.txt\n");
  EXPECT_EQ(r.err, "orlix: the synthetic tests ended with code 0x80004005\n");
}

}  // namespace
}  // namespace kx
