// End-to-end runs of the built orlix program on scratch folders: exit status, console output
// and the files a run leaves behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/image.h"
#include "fileio/imagefile.h"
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
using test::TimedStages;
using test::WithoutTiming;
using test::WriteFile;

void WriteImage(const fs::path& path, int32_t width, int32_t height) {
  CRGBByteImg img;
  ASSERT_EQ(img.Create(width, height), S_OK);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      *img.Pix(x, y) = {static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y * 5), 128};
    }
  }
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  ASSERT_EQ(SaveImage(path.wstring(), img), S_OK);
}

const char kAnglesHeader[] = "Image name\twidth\theight\tangle\tvx\tvy\tvz\troll\ttilt\tu\tv\tf\tf-formula\n";

class OrlixCliTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs::exists(OrlixPath())) << "build the orlix program first: " << OrlixPath(); }
  ScratchDir dir_{ScratchDir::kEnter};
};

TEST_F(OrlixCliTest, OneArgumentPrintsTheUsage) {
  // Too few words is a bad command line: the usage, and status 2.
  const RunResult r = RunOrlixProgram({"-indir"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out.rfind("Usage: Orlix.exe  -params\t\t", 0), 0u) << r.out;
  EXPECT_EQ(r.out.size(), std::string("Usage: Orlix.exe \n").size() + 634 +
                              std::string("Legacy: Orlix.exe <input images directory> "
                                          "<output directory>")
                                  .size() +
                              22 +
                              std::string("<0=UseDoG or 1=UseSteerableFilter> <0=ExtractEdges "
                                          "or 1=ExtractSilhouettes> <output_flags> "
                                          "<break_curves_first>\n")
                                  .size());
  EXPECT_EQ(r.err, "");
}

TEST_F(OrlixCliTest, MissingParameterFileEndsTheRunWithStatus2) {
  WriteImage("a.png", 8, 8);
  const RunResult r = RunOrlixProgram({"-outdir", "o", "-params", "missing.txt"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "CParamsIO: could not open file <missing.txt>\n");
  EXPECT_FALSE(fs::exists("o"));
}

TEST_F(OrlixCliTest, PositionalRun) {
  WriteImage("in/b.png", 12, 9);
  WriteImage("in/a.png", 10, 8);
  WriteFile("in/c.png", "not an image");
  WriteImage("in/d.jpg", 8, 8);
  fs::create_directories("out");
  const RunResult r = RunOrlixProgram({"in", "out"});
  // c.png cannot be loaded: the run as a whole failed.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(TimedStages(r.out),
            "edgels curves lines ellipses vanishing points edgels curves lines ellipses vanishing points");
  EXPECT_EQ(WithoutTiming(r.out),
            "Processing in => out/a--Steerable, UseSteerableFilter=1, ExtractSilhouettes=0\n"
            "Processing image = 0, a.png\n"
            "Processing image = 1, b.png\n"
            "Processing image = 2, c.png\n"
            "Error in loading image in/c.png");
  EXPECT_EQ(r.err, "Error: could not load in/c.png: not an image format this program reads (0x88982F50)\n");
  EXPECT_TRUE(fs::is_directory("out/a--Steerable/text"));
  // outFlags -1 includes the bitangent table, named after the first image; no image has a
  // bitangent, so there is nothing to take medians of.
  EXPECT_EQ(ReadFile("out/a--Steerable/text/a-angles.txt"), std::string(kAnglesHeader) + "\t\t\t\t\t\t\t\t\t\t\t\t\n");

  // The Difference-of-Gaussians choice names the directory "-DoG"; only JPG files here.
  fs::remove("in/a.png");
  fs::remove("in/b.png");
  fs::remove("in/c.png");
  const RunResult dog = RunOrlixProgram({"in", "out", "0", "0", "5", "1"});
  EXPECT_EQ(dog.status, 0);
  EXPECT_EQ(TimedStages(dog.out), "edgels curves break lines");
  EXPECT_EQ(WithoutTiming(dog.out),
            "Processing in => out/d--DoG, UseSteerableFilter=0, ExtractSilhouettes=0\n"
            "Processing image = 0, d.jpg\n");
  EXPECT_TRUE(fs::is_directory("out/d--DoG/text"));
  EXPECT_FALSE(fs::exists("out/d--DoG/text/d-angles.txt"));
}

TEST_F(OrlixCliTest, NamedRunWithParameterFile) {
  WriteImage("my in/x.png", 8, 8);
  WriteImage("my in/y.png", 8, 8);
  WriteFile("my in/x.txt", "1 1\n5 5\n0\n");
  WriteFile("run.params",
            "# a run of the bitangent chain\n"
            "indir \"my in\"\n"
            "outdir \"my out\" # created by the run\n"
            "outFlags \\\n"
            "  24\n"
            "colour 3 margin 2\n");
  const RunResult r = RunOrlixProgram({"-params", "run.params", "-outFlags", "16"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(TimedStages(r.out), "edgels curves edgels curves");
  EXPECT_EQ(WithoutTiming(r.out),
            "CParamsIO: unknown parameter <colour> in file\n"
            "CParamsIO: unknown parameter <3> in file\n"
            "Processing my in => my out, UseSteerableFilter=1, ExtractSilhouettes=0\n"
            "Processing image = 0, x.png\n"
            "Processing image = 1, y.png\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile("my out/text/angles.txt"), std::string(kAnglesHeader) + "\t\t\t\t\t\t\t\t\t\t\t\t\n");
}

// With input and output both the current folder, a second run takes the same images as the
// first, not the first run's overlays; a picture the user named alike is still an input.
TEST_F(OrlixCliTest, SecondRunInTheSameFolderSkipsItsOwnOutputs) {
  WriteImage("pic1.png", 20, 16);
  WriteImage("pic2.PNG", 18, 16);
  WriteImage("pic1-holiday.png", 16, 16);
  const RunResult first = RunOrlixProgram({"-outFlags", "3", "-silhouette", "0"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  ASSERT_TRUE(fs::exists("pic1-edgels.png"));
  ASSERT_TRUE(fs::exists("pic2-curves.png"));
  const RunResult second = RunOrlixProgram({"-outFlags", "3", "-silhouette", "0"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(WithoutTiming(second.out), WithoutTiming(first.out));
  EXPECT_EQ(WithoutTiming(second.out),
            "Processing . => ., UseSteerableFilter=1, ExtractSilhouettes=0\n"
            "Processing image = 0, pic1-holiday.png\n"
            "Processing image = 1, pic1.png\n"
            "Processing image = 2, pic2.PNG\n");
  EXPECT_EQ(second.err,
            "Note: left out 6 files that this program writes for other images of the folder "
            "(pic1-curves.png, ...)\n");

  // A folder of JPEG photos: the overlays of the first run do not hide the photos.
  WriteImage("j/IMG_0001.JPG", 20, 16);
  const RunResult jpgFirst = RunOrlixProgram({"-indir", "j", "-outdir", "j", "-outFlags", "1"});
  ASSERT_EQ(jpgFirst.status, 0) << jpgFirst.err;
  ASSERT_TRUE(fs::exists("j/IMG_0001-edgels.png"));
  const RunResult jpgSecond = RunOrlixProgram({"-indir", "j", "-outdir", "j", "-outFlags", "1"});
  EXPECT_EQ(jpgSecond.status, 0);
  EXPECT_EQ(WithoutTiming(jpgSecond.out),
            "Processing j => j, UseSteerableFilter=1, ExtractSilhouettes=0\n"
            "Processing image = 0, IMG_0001.JPG\n");
  // Into another folder nothing is left out.
  const RunResult elsewhere = RunOrlixProgram({"-indir", "j", "-outdir", "k", "-outFlags", "1"});
  EXPECT_EQ(WithoutTiming(elsewhere.out),
            "Processing j => k, UseSteerableFilter=1, ExtractSilhouettes=0\n"
            "Processing image = 0, IMG_0001-edgels.png\n");
}

// A stage that fails on an image is reported on stderr; the batch goes on and the run fails.
TEST_F(OrlixCliTest, StageFailureIsReportedAndTheBatchGoesOn) {
  WriteImage("in/a.png", 20, 16);
  WriteImage("in/b.png", 20, 16);
  const RunResult r = RunOrlixProgram({"-indir", "in", "-outdir", "o", "-steerableFilterScale", "0.5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Processing in => o, UseSteerableFilter=1, ExtractSilhouettes=0\n"
            "Processing image = 0, a.png\n"
            "Processing image = 1, b.png\n");
  EXPECT_EQ(r.err,
            "Error: edgels failed on in/a.png: 0x80070057\n"
            "Error: edgels failed on in/b.png: 0x80070057\n");

  // A silhouette whose mask cannot be saved (a folder holds its name): a.png fails, b.png not.
  fs::create_directories("s/a-binary.png");
  const RunResult s = RunOrlixProgram({"-indir", "in", "-outdir", "s", "-silhouette", "1", "-useDoG", "1"});
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.err.rfind("Error: silhouette failed on in/a.png: 0x8", 0), 0u) << s.err;
  EXPECT_EQ(s.err.find("b.png"), std::string::npos) << s.err;
  EXPECT_TRUE(fs::exists("s/b-binary.png"));
}

TEST_F(OrlixCliTest, NoImagesEndsTheRunWithStatus1) {
  WriteFile("in/readme.txt", "");
  const RunResult r = RunOrlixProgram({"-indir", "in", "-outdir", "o", "-bogus"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "CParamsIO: unknown parameter <-bogus>\n"
            "Could not find any .png or .jpg images\n");
  EXPECT_FALSE(fs::exists("o"));
}

}  // namespace
}  // namespace kx

namespace kx {
namespace {

// Positional form with the DoG detector and silhouettes: a dark disc on white gives a closed
// outline and every silhouette file; an all-white image gives only the masks.
TEST_F(OrlixCliTest, SilhouetteRun) {
  CRGBByteImg disc;
  ASSERT_EQ(disc.Create(200, 160), S_OK);
  for (int32_t y = 0; y < 160; ++y)
    for (int32_t x = 0; x < 200; ++x) {
      const bool in = (x - 100) * (x - 100) + (y - 80) * (y - 80) < 60 * 60;
      const uint8_t v = in ? 40 : 255;
      *disc.Pix(x, y) = {v, v, v};
    }
  fs::create_directories("in");
  ASSERT_EQ(SaveImage(L"in/disc.png", disc), S_OK);
  const uint8_t white[3] = {255, 255, 255};
  ASSERT_EQ(disc.Fill(white), S_OK);
  ASSERT_EQ(SaveImage(L"in/white.png", disc), S_OK);
  fs::create_directories("out");

  const RunResult r = RunOrlixProgram({"in", "out", "0", "1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(TimedStages(r.out), "closed");
  EXPECT_NE(r.out.find("[TIMING] Found closed silhouette with "), std::string::npos);
  EXPECT_EQ(WithoutTiming(r.out),
            "Processing in => out/disc--DoG, UseSteerableFilter=0, ExtractSilhouettes=1\n"
            "Processing image = 0, disc.png\n"
            "Processing image = 1, white.png\n");
  const fs::path dir = "out/disc--DoG";
  for (const char* name : {"disc-binary.png", "disc-boutput.png", "disc-outlines.png", "disc-edges.png",
                           "text/disc-curves.txt", "white-binary.png", "white-boutput.png"}) {
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  }
  EXPECT_FALSE(fs::exists(dir / "white-outlines.png"));
  EXPECT_FALSE(fs::exists(dir / "text" / "white-curves.txt"));
}

}  // namespace
}  // namespace kx

namespace kx {
namespace {

// A file cut short is reported and skipped; the batch goes on with the next image.
TEST_F(OrlixCliTest, TruncatedJpegIsSkipped) {
  fs::create_directories("in");
  fs::copy_file(fs::path(KX_TEST_DATA_DIR) / "fileio" / "data" / "truncated.jpg", "in/a.jpg");
  WriteImage("in/b.jpg", 16, 12);
  const RunResult r = RunOrlixProgram({"-indir", "in", "-outdir", "out", "-outFlags", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(TimedStages(r.out), "edgels curves");
  EXPECT_EQ(WithoutTiming(r.out),
            "Processing in => out, UseSteerableFilter=1, ExtractSilhouettes=0\n"
            "Processing image = 0, a.jpg\n"
            "Error in loading image in/a.jpgProcessing image = 1, b.jpg\n");
  EXPECT_TRUE(fs::exists("out/b-edgels.png"));
  EXPECT_FALSE(fs::exists("out/a-edgels.png"));
}

}  // namespace
}  // namespace kx

namespace kx {
namespace {

// Two dark discs side by side: two ellipses, a bitangent with its diagnostic lines, the
// rectified ("W") ellipse overlay, the bitangent table and two angles rows (score above 0).
// The discs' radii differ (20 and 21): two equal circles have parallel outer tangents, whose
// meeting point at infinity leaves the pair to rounding noise in the fitted ellipses.
TEST_F(OrlixCliTest, BitangentRun) {
  CRGBByteImg img;
  ASSERT_EQ(img.Create(440, 400), S_OK);
  for (int32_t y = 0; y < 400; ++y)
    for (int32_t x = 0; x < 440; ++x) {
      const bool disc =
          (x - 100) * (x - 100) + (y - 200) * (y - 200) < 400 || (x - 320) * (x - 320) + (y - 200) * (y - 200) < 441;
      const uint8_t v = disc ? 30 : 230;
      *img.Pix(x, y) = {v, v, v};
    }
  fs::create_directories("in");
  ASSERT_EQ(SaveImage(L"in/discs.png", img), S_OK);

  const RunResult r = RunOrlixProgram({"-indir", "in", "-outdir", "out", "-outFlags", "24"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(TimedStages(r.out), "edgels curves ellipses bitangent");
  EXPECT_NE(r.out.find("ar = 10.8"), std::string::npos);  // the pair's ratio in the diagnostic line
  for (const char* name :
       {"discs-ellipses.png", "discs-Wellipses.png", "text/discs-ellipses.txt", "text/discs-bitangents.txt"}) {
    EXPECT_TRUE(fs::exists(fs::path("out") / name)) << name;
  }
  const std::string table = ReadFile("out/text/discs-bitangents.txt");
  size_t lines = 0;
  for (const char c : table) lines += c == '\n';
  EXPECT_GT(lines, 0u);
  EXPECT_EQ(lines % 12, 0u);  // twelve lines per bitangent
  EXPECT_EQ(table.rfind("px\tpy\n", 0), 0u);
  const std::string angles = ReadFile("out/text/angles.txt");
  EXPECT_EQ(angles.rfind(kAnglesHeader, 0), 0u);
  size_t rows = 0;
  for (size_t at = 0; (at = angles.find("\ndiscs-\t440\t400\t-10\t", at)) != std::string::npos; ++at) ++rows;
  EXPECT_EQ(rows, 2u);
  // The medians cover exactly the two rows.
  EXPECT_NE(angles.find("\t=MEDIAN(K2:K3)\t=MEDIAN(L2:L3)\t=MEDIAN(M2:M3)\n"), std::string::npos);
}

}  // namespace
}  // namespace kx
