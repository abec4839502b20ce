// End-to-end runs whose output files cannot be written whole, or whose names are symbolic
// links: nothing partial stays under a final name, links are replaced, and the run fails.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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
using test::WriteFile;

std::vector<std::string> RegularFiles(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() || e.is_symlink()) names.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class OutputSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(OrlixPath())) << "build the orlix program first: " << OrlixPath();
    fs::create_directories("in");
    fs::copy_file(fs::path(KX_TEST_DATA_DIR) / "e2e" / "photos" / "pic1.png", "in/pic1.png");
  }
  ScratchDir dir_{ScratchDir::kEnter};
};

TEST_F(OutputSafety, FullDiskLeavesNoPartialFileAndFailsTheRun) {
  // Tables and overlays of an earlier run: they must not pass for this run's output.
  fs::create_directories("out/text");
  WriteFile("out/pic1-edgels.png", "old");
  WriteFile("out/text/pic1-edgels.txt", "old");
  // Every output of this photo is larger than 4 KiB; the console stays below.
  const RunResult r = RunOrlixProgram({"-indir", "in", "-outdir", "out", "-outFlags", "3"}, 4096);
  EXPECT_EQ(r.status, 1) << r.err;
  for (const char* name :
       {"out/pic1-edgels.png", "out/text/pic1-edgels.txt", "out/pic1-curves.png", "out/text/pic1-curves.txt"}) {
    EXPECT_NE(r.err.find(std::string("Error: could not write ") + name + ": "), std::string::npos) << r.err;
  }
  EXPECT_EQ(RegularFiles("out"), std::vector<std::string>{});
  // Written beside the next stage on several threads, the failures are reported the same, in
  // the same order.
  for (const char* threads : {"1", "3"}) {
    const RunResult t =
        RunOrlixProgram({"-indir", "in", "-outdir", "out", "-outFlags", "3", "-threads", threads}, 4096);
    EXPECT_EQ(t.status, 1) << threads;
    EXPECT_EQ(t.err, r.err) << threads;
    EXPECT_EQ(RegularFiles("out"), std::vector<std::string>{}) << threads;
  }

  // The same run with room to write leaves every file, and succeeds.
  const RunResult ok = RunOrlixProgram({"-indir", "in", "-outdir", "out", "-outFlags", "3"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.err, "");
  EXPECT_EQ(RegularFiles("out"), (std::vector<std::string>{"pic1-curves.png", "pic1-edgels.png", "text/pic1-curves.txt",
                                                           "text/pic1-edgels.txt"}));
}

TEST_F(OutputSafety, LinksInTheOutputFolderAreReplacedNotFollowed) {
  fs::create_directories("out/text");
  WriteFile("elsewhere.txt", "precious");
  WriteFile("elsewhere.png", "precious");
  fs::create_symlink("../../elsewhere.txt", "out/text/pic1-edgels.txt");
  fs::create_symlink("../elsewhere.png", "out/pic1-edgels.png");
  fs::create_symlink("../../dangling.txt", "out/text/pic1-curves.txt");
  fs::create_symlink("../dangling.png", "out/pic1-curves.png");
  const RunResult r = RunOrlixProgram({"-indir", "in", "-outdir", "out", "-outFlags", "3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile("elsewhere.txt"), "precious");
  EXPECT_EQ(ReadFile("elsewhere.png"), "precious");
  EXPECT_FALSE(fs::exists(fs::symlink_status("dangling.txt")));
  EXPECT_FALSE(fs::exists(fs::symlink_status("dangling.png")));
  for (const char* name :
       {"out/text/pic1-edgels.txt", "out/pic1-edgels.png", "out/text/pic1-curves.txt", "out/pic1-curves.png"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(name))) << name;
    EXPECT_GT(fs::file_size(name), 8u) << name;
  }
}

}  // namespace
}  // namespace kx

namespace kx {
namespace {

// A FIFO and a directory named like images, and a FIFO as a region file: the batch refuses
// them at once and goes on to the good image.
TEST(InputKindsRun, NonRegularInputsAreSkipped) {
  ASSERT_TRUE(std::filesystem::exists(test::OrlixPath()));
  test::ScratchDir dir{test::ScratchDir::kEnter};
  std::filesystem::create_directories("in/b.png");
  ASSERT_EQ(mkfifo("in/a.png", 0600), 0);
  std::filesystem::copy_file(std::filesystem::path(KX_TEST_DATA_DIR) / "e2e" / "photos" / "pic1.png", "in/c.png");
  ASSERT_EQ(mkfifo("in/c.txt", 0600), 0);
  const test::RunResult r = test::RunOrlixProgram({"-indir", "in", "-outdir", "out", "-outFlags", "1"});
  EXPECT_NE(r.out.find("Error in loading image in/a.png"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Error in loading image in/b.png"), std::string::npos) << r.out;
  EXPECT_TRUE(std::filesystem::exists("out/c-edgels.png"));
  EXPECT_TRUE(std::filesystem::exists("out/text/c-edgels.txt"));
  EXPECT_FALSE(std::filesystem::exists("out/a-edgels.png"));
  EXPECT_FALSE(std::filesystem::exists("out/b-edgels.png"));
}

}  // namespace
}  // namespace kx

namespace kx {
namespace {

// A run writing into a folder that another run holds says so, and still writes its files.
TEST(FolderLockRun, SecondRunIntoTheSameFolderIsWarned) {
  ASSERT_TRUE(std::filesystem::exists(test::OrlixPath()));
  test::ScratchDir dir{test::ScratchDir::kEnter};
  std::filesystem::create_directories("in");
  std::filesystem::create_directories("out");
  std::filesystem::copy_file(std::filesystem::path(KX_TEST_DATA_DIR) / "e2e" / "photos" / "box.png", "in/box.png");
  const std::vector<std::string> args = {"-indir", "in", "-outdir", "out", "-outFlags", "1"};

  const test::RunResult alone = test::RunOrlixProgram(args);
  EXPECT_EQ(alone.status, 0);
  EXPECT_EQ(alone.err, "");

  // The other run, as this test: it holds the folder the way orlix does.
  const int held = open("out", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  const test::RunResult second = test::RunOrlixProgram(args);
  close(held);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.err, "Warning: another orlix run is writing out\n");
  EXPECT_TRUE(std::filesystem::exists("out/box-edgels.png"));
  EXPECT_TRUE(std::filesystem::exists("out/text/box-edgels.txt"));
}

}  // namespace
}  // namespace kx

namespace kx {
namespace {

// An image over -maxMegapixels is refused from its header, reported, and the batch goes on.
TEST(MaxMegapixelsRun, LargerImagesAreRefusedFromTheirHeader) {
  ASSERT_TRUE(std::filesystem::exists(test::OrlixPath()));
  test::ScratchDir dir{test::ScratchDir::kEnter};
  std::filesystem::create_directories("in");
  const std::filesystem::path photos = std::filesystem::path(KX_TEST_DATA_DIR) / "e2e" / "photos";
  std::filesystem::copy_file(photos / "pic1.png", "in/a.png");  // 400 x 300: 0.12 megapixels
  std::filesystem::copy_file(photos / "box.png", "in/b.png");
  const test::RunResult r =
      test::RunOrlixProgram({"-indir", "in", "-outdir", "out", "-outFlags", "1", "-maxMegapixels", "0.1"});
  EXPECT_NE(r.out.find("Error in loading image in/a.png"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Error: in/a.png has more pixels than maxMegapixels allows"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists("out/a-edgels.png"));
  EXPECT_TRUE(std::filesystem::exists("out/b-edgels.png"));
}

}  // namespace
}  // namespace kx
