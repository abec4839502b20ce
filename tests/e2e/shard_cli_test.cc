// A batch split with "-shard K/N": the N runs together write exactly the files of one run over
// all images, each image's files byte-identical, as long as the vanishing-point search (whose
// random draws run on from image to image within a process) is not asked for.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/image.h"
#include "fileio/imagefile.h"
#include "tests/support/files.h"
#include "tests/support/runner.h"

namespace kx {
namespace {

namespace fs = std::filesystem;
using test::FilesBelow;
using test::OrlixPath;
using test::ReadFile;
using test::RunOrlixProgram;
using test::RunResult;
using test::ScratchDir;

// 80 x 60: two dark discs (ellipses, a bitangent pair) and bars, placed a little differently in
// each image so that every image has tables of its own.
void WriteScene(const fs::path& path, int32_t shift) {
  CRGBByteImg img;
  ASSERT_EQ(img.Create(80, 60), S_OK);
  for (int32_t y = 0; y < 60; ++y) {
    for (int32_t x = 0; x < 80; ++x) {
      const auto inside = [&](double cx, double cy, double r) {
        return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
      };
      const bool bar =
          (x >= 64 && x <= 66 && y >= 4 + shift) || (y >= 36 + shift && y <= 38 + shift && x >= 4 && x <= 58);
      const bool dark = inside(18 + shift, 17, 10) || inside(47, 19 + shift, 8 - shift / 2.0) || bar;
      const uint8_t v = dark ? 40 : 210;
      *img.Pix(x, y) = {v, static_cast<uint8_t>(v + 5), v};
    }
  }
  fs::create_directories(path.parent_path());
  ASSERT_EQ(SaveImage(path.wstring(), img), S_OK);
}

// The data rows of an angles table (no header, no closing median line), each without its
// last field when that is the spreadsheet formula, which names the row of its own table.
std::vector<std::string> AnglesRows(const std::string& table) {
  std::vector<std::string> rows;
  size_t at = table.find('\n') + 1;
  while (at < table.size()) {
    const size_t end = table.find('\n', at);
    std::string row = table.substr(at, end - at);
    at = end + 1;
    if (row.rfind("\t\t\t\t\t\t\t\t\t\t", 0) == 0) continue;  // the median line
    const size_t formula = row.rfind("\t=ABS(");
    if (formula != std::string::npos) row.erase(formula);
    rows.push_back(row);
  }
  return rows;
}

TEST(ShardCli, SlicesTogetherWriteWhatOneRunWrites) {
  ASSERT_TRUE(fs::exists(OrlixPath())) << "build the orlix program first: " << OrlixPath();
  ScratchDir dir{ScratchDir::kEnter};
  for (int32_t i = 0; i < 5; ++i) WriteScene("in/scene" + std::to_string(i) + ".png", i);
  // Edgels, curves, lines, ellipses and bitangents with their angles table.
  const RunResult whole = RunOrlixProgram({"-indir", "in", "-outdir", "whole", "-outFlags", "31"});
  ASSERT_EQ(whole.status, 0) << whole.err;
  std::map<std::string, std::string> expected = FilesBelow("whole");
  const std::vector<std::string> expectedAngles = AnglesRows(expected["text/angles.txt"]);
  expected.erase("text/angles.txt");
  ASSERT_FALSE(expectedAngles.empty()) << "the scenes give no bitangent";

  // Also more slices than images: the empty ones write nothing but their folders.
  for (const int parts : {2, 3, 7}) {
    SCOPED_TRACE(std::to_string(parts) + " slices");
    std::map<std::string, std::string> joined;
    std::vector<std::string> angles;
    for (int k = 0; k < parts; ++k) {
      const std::string out = "part" + std::to_string(parts) + "-" + std::to_string(k);
      const std::string shard = std::to_string(k) + "/" + std::to_string(parts);
      const RunResult r = RunOrlixProgram({"-indir", "in", "-outdir", out, "-outFlags", "31", "-shard", shard});
      ASSERT_EQ(r.status, 0) << r.err;
      std::map<std::string, std::string> files = FilesBelow(out);
      const std::vector<std::string> rows = AnglesRows(files["text/angles.txt"]);
      angles.insert(angles.end(), rows.begin(), rows.end());
      files.erase("text/angles.txt");
      for (auto& [name, contents] : files) {
        EXPECT_TRUE(joined.emplace(name, std::move(contents)).second) << name << " written twice";
      }
    }
    EXPECT_EQ(joined, expected);
    // The angle column follows the image's number, which a slice keeps.
    EXPECT_EQ(angles, expectedAngles);
  }
}

}  // namespace
}  // namespace kx
