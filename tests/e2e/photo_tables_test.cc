// Regression tests on real photographs: the edge chain's tables (edgels, curves, broken curves,
// lines) must match the checked-in references; the overlays must be written at the image's
// size; and every table of every sample photograph (all outputs, each detector, with and without
// curve breaking) must stay byte for byte as recorded in photos/digests.txt, so that work on
// speed cannot change a result unnoticed. tests/e2e/photos/README.md says how to refresh both.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/image.h"
#include "fileio/imagefile.h"
#include "tests/support/runner.h"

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
  test::ScratchDir scratch{test::ScratchDir::kEnter};
  const test::RunResult r =
      test::RunOrlixProgram({"-indir", photos.string(), "-outdir", "out", "-outFlags", "7", "-breakCurves", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::TimedStages(r.out), "edgels curves break lines edgels curves break lines");

  int tables = 0;
  for (const auto& entry : fs::directory_iterator(photos / "ref")) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    ++tables;
    const std::vector<std::string> want = Lines(test::ReadFile(entry.path()));
    const std::vector<std::string> got = Lines(test::ReadFile(fs::path("out") / "text" / name));
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_TRUE(SameRow(got[i], want[i], 0.01))
          << "line " << i + 1 << ":\n  got  " << got[i] << "\n  want " << want[i];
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

// The POSIX cksum of a byte string (CRC-32, polynomial 0x04C11DB7, the length appended), so
// that the digests can be made and checked with the shell's cksum.
uint32_t Cksum(const std::string& data) {
  uint32_t table[256];
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 24;
    for (int b = 0; b < 8; ++b) c = (c & 0x80000000u) != 0 ? (c << 1) ^ 0x04C11DB7u : c << 1;
    table[i] = c;
  }
  uint32_t crc = 0;
  const auto step = [&](uint8_t byte) { crc = (crc << 8) ^ table[(crc >> 24) ^ byte]; };
  for (const char c : data) step(static_cast<uint8_t>(c));
  for (uint64_t n = data.size(); n != 0; n >>= 8) step(static_cast<uint8_t>(n & 0xFF));
  return ~crc;
}

TEST(PhotoTables, CksumIsThePosixOne) {
  EXPECT_EQ(Cksum(""), 4294967295u);   // printf '' | cksum
  EXPECT_EQ(Cksum("a"), 1220704766u);  // printf a | cksum
  EXPECT_EQ(Cksum("123456789"), 930766865u);
}

// "config/photo/table" -> "crc size", as refresh-digests.sh writes them.
std::map<std::string, std::string> ReadDigests() {
  std::map<std::string, std::string> digests;
  std::istringstream in(test::ReadFile(fs::path(KX_TEST_DATA_DIR) / "e2e" / "photos" / "digests.txt"));
  for (std::string key, crc, size; in >> key >> crc >> size;) digests[key] = crc + " " + size;
  return digests;
}

class PhotoDigests : public ::testing::TestWithParam<const char*> {};

TEST_P(PhotoDigests, EveryTableIsByteIdentical) {
  const std::string photo = GetParam();
  const std::map<std::string, std::string> digests = ReadDigests();
  test::ScratchDir scratch{test::ScratchDir::kEnter};
  fs::create_directories("in");
  fs::copy_file(fs::path(KX_SOURCE_DIR) / "examples" / "data" / photo, fs::path("in") / photo);
  struct Config {
    const char* name;
    const char* useDoG;
    const char* breakCurves;
  };
  const Config configs[] = {
      {"steerable", "0", "0"}, {"steerable-broken", "0", "1"}, {"dog", "1", "0"}, {"dog-broken", "1", "1"}};
  for (const Config& c : configs) {
    SCOPED_TRACE(c.name);
    const std::string out = std::string("out-") + c.name;
    const test::RunResult r = test::RunOrlixProgram({"-indir", "in", "-infile", photo, "-outdir", out, "-outFlags",
                                                     "63", "-useDoG", c.useDoG, "-breakCurves", c.breakCurves});
    ASSERT_EQ(r.status, 0) << r.err;
    // Every recorded table is written again, with the same bytes, and no other table appears.
    const std::string prefix = std::string(c.name) + "/" + photo + "/";
    int recorded = 0;
    for (const auto& [key, digest] : digests) {
      if (key.rfind(prefix, 0) != 0) continue;
      ++recorded;
      const fs::path table = fs::path(out) / "text" / key.substr(prefix.size());
      ASSERT_TRUE(fs::exists(table)) << key;
      const std::string bytes = test::ReadFile(table);
      EXPECT_EQ(std::to_string(Cksum(bytes)) + " " + std::to_string(bytes.size()), digest) << key;
    }
    int written = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(out) / "text")) {
      ++written;
      EXPECT_EQ(digests.count(prefix + entry.path().filename().string()), 1u) << entry.path();
    }
    EXPECT_EQ(written, recorded);
    // Edgels, curves, lines, ellipses, vanishing points and the angles table at least.
    EXPECT_GE(recorded, 6);
  }
}

INSTANTIATE_TEST_SUITE_P(SamplePhotos, PhotoDigests,
                         ::testing::Values("building.jpg", "board.jpg", "box.png", "pic1.png"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           return name.substr(0, name.find('.'));
                         });

}  // namespace
}  // namespace kx
