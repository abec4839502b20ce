// Several images in flight must not change what a run writes: every output file byte for byte,
// the console line for line (the figures of the "[TIMING] " lines aside) and the messages on
// standard error are those of -threads 1, for 2 and 3 threads. The batch mixes what carries
// state from image to image: a region file that stays in force for the next image, an image
// that cannot be loaded (its region file is not read), two inputs with one base name, the
// vanishing-point search drawing from the process-wide generator, the camera block filled in
// by the first search and the numbered rows of the angles table.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/runner.h"

namespace kx {
namespace {

namespace fs = std::filesystem;

// The console with the figures of the "[TIMING] " lines blanked out; the lines stay.
std::string MaskTimes(const std::string& out) {
  std::string masked;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    end = end == std::string::npos ? out.size() : end + 1;
    std::string line = out.substr(at, end - at);
    if (line.rfind("[TIMING] ", 0) == 0) {
      const size_t in = line.rfind(" in ");
      if (in != std::string::npos) line = line.substr(0, in) + " in <time>\n";
      const size_t took = line.find("Took ");
      if (took != std::string::npos) line = "[TIMING] Took <time> to break curves.\n";
    }
    masked += line;
    at = end;
  }
  return masked;
}

struct RunOutput {
  test::RunResult result;
  std::map<std::string, std::string> files;
};

RunOutput RunWithThreads(const fs::path& inputs, const std::vector<std::string>& extra, int threads) {
  const fs::path out = fs::path("out");
  fs::remove_all(out);
  std::vector<std::string> args = {"-indir",  inputs.string(), "-infile",  "*.*g",
                                   "-outdir", out.string(),    "-threads", std::to_string(threads)};
  args.insert(args.end(), extra.begin(), extra.end());
  RunOutput run;
  run.result = test::RunOrlixProgram(args);
  run.files = test::FilesBelow(out);
  return run;
}

TEST(Threads, EveryOutputAndTheConsoleAsWithOneThread) {
  test::ScratchDir scratch{test::ScratchDir::kEnter};
  const fs::path data = fs::path(KX_SOURCE_DIR) / "examples" / "data";
  const fs::path inputs = fs::absolute("in");
  fs::create_directories(inputs);
  for (const char* name : {"board.jpg", "box.png", "building.jpg", "pic1.png"}) {
    fs::copy_file(data / name, inputs / name);
  }
  fs::copy_file(data / "pic1.png", inputs / "pic1.jpeg");  // same base name as pic1.png
  std::ofstream(inputs / "broken.jpg") << "not an image";
  // board's region stays in force for box; broken.jpg cannot be loaded, so its region is not
  // read; building has its own.
  std::ofstream(inputs / "board.txt") << "40 30\n600 420\n1\n";
  std::ofstream(inputs / "broken.txt") << "0 0\n5 5\n2\n";
  std::ofstream(inputs / "building.txt") << "100 50\n800 560\n2\n";

  // Vanishing points alone leave the searches of several images running side by side; with
  // every output the bitangent step's turn comes first.
  const std::vector<std::vector<std::string>> settings = {
      {"-outFlags", "32"},
      {"-outFlags", "63"},
      {"-outFlags", "63", "-useDoG", "1", "-breakCurves", "1"},
  };
  for (const std::vector<std::string>& extra : settings) {
    const RunOutput one = RunWithThreads(inputs, extra, 1);
    std::string label;
    for (const std::string& word : extra) label += word + " ";
    SCOPED_TRACE(label);
    ASSERT_EQ(one.result.status, 1) << one.result.err;  // broken.jpg
    ASSERT_NE(one.result.out.find("Error in loading image"), std::string::npos);
    ASSERT_NE(one.result.out.find("vanishing points"), std::string::npos);
    if (extra[1] == "63") {
      ASSERT_TRUE(one.files.count("text/angles.txt"));
      ASSERT_GT(one.files.size(), 40u);
    }
    for (const int threads : {2, 3}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      const RunOutput many = RunWithThreads(inputs, extra, threads);
      EXPECT_EQ(many.result.status, one.result.status);
      EXPECT_EQ(MaskTimes(many.result.out), MaskTimes(one.result.out));
      EXPECT_EQ(many.result.err, one.result.err);
      ASSERT_EQ(many.files.size(), one.files.size());
      for (const auto& [name, bytes] : one.files) {
        const auto found = many.files.find(name);
        ASSERT_NE(found, many.files.end()) << name;
        EXPECT_TRUE(found->second == bytes) << name << " differs";
      }
    }
  }
}

}  // namespace
}  // namespace kx
