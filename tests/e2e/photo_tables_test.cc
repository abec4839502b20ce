// Regression test on real photographs: the edge chain's tables (edgels, curves, broken curves,
// lines) must match the checked-in references; the overlays must be written at the image's
// size. tests/e2e/photos/README.md says how to refresh the references.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/image.h"
#include "fileio/imagefile.h"
#include "tests/e2e/orlix_runner.h"

namespace kx {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Compares two table lines field by field: text fields exactly, numbers within `tol`.
bool SameRow(const std::string& got, const std::string& want, double tol) {
  std::istringstream g(got), w(want);
  std::string a, b;
  while (true) {
    const bool ga = static_cast<bool>(std::getline(g, a, '\t'));
    const bool wb = static_cast<bool>(std::getline(w, b, '\t'));
    if (ga != wb) return false;
    if (!ga) return true;
    char* endA = nullptr;
    char* endB = nullptr;
    const double va = std::strtod(a.c_str(), &endA), vb = std::strtod(b.c_str(), &endB);
    const bool numbers = *endA == '\0' && *endB == '\0' && !a.empty() && !b.empty();
    if (numbers ? std::fabs(va - vb) > tol : a != b) return false;
  }
}

TEST(PhotoTables, EdgeChainMatchesReferences) {
  const fs::path photos = fs::path(KX_TEST_DATA_DIR) / "e2e" / "photos";
  testing::ScratchDir scratch;
  const testing::RunResult r = testing::RunOrlixProgram(
      {"-indir", photos.string(), "-outdir", "out", "-outFlags", "7", "-breakCurves", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing::TimedStages(r.out), "edgels curves break lines edgels curves break lines");

  int tables = 0;
  for (const auto& entry : fs::directory_iterator(photos / "ref")) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    ++tables;
    const std::vector<std::string> want = Lines(testing::ReadFile(entry.path()));
    const std::vector<std::string> got = Lines(testing::ReadFile(fs::path("out") / "text" / name));
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_TRUE(SameRow(got[i], want[i], 0.01)) << "line " << i + 1 << ":\n  got  " << got[i] << "\n  want "
                                                  << want[i];
    }
  }
  EXPECT_EQ(tables, 8);

  for (const char* base : {"box", "pic1"}) {
    CRGBByteImg photo;
    ASSERT_EQ(LoadImage((photos / (std::string(base) + ".png")).wstring(), photo), S_OK);
    for (const char* kind : {"edgels", "curves", "brokencurves", "lines"}) {
      SCOPED_TRACE(std::string(base) + "-" + kind);
      CRGBByteImg overlay;
      ASSERT_EQ(LoadImage((fs::path("out") / (std::string(base) + "-" + kind + ".png")).wstring(), overlay), S_OK);
      EXPECT_EQ(overlay.Width(), photo.Width());
      EXPECT_EQ(overlay.Height(), photo.Height());
    }
  }
}

}  // namespace
}  // namespace kx
