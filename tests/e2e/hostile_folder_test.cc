// A batch over a folder where good photographs sit among hostile files: cut files of every
// container, corrupted headers, headers claiming impossible or zero sizes, misleading names, a
// FIFO and a directory named like images. Every good file must come out exactly as in a run of
// the good files alone; every bad one must be reported on standard error and leave no output.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/image.h"
#include "fileio/fileutil.h"
#include "fileio/imagefile.h"
#include "tests/support/files.h"
#include "tests/support/runner.h"

namespace kx {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::RunOrlixProgram;
using test::RunResult;
using test::ScratchDir;
using test::WriteFile;

uint32_t Crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (const unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void PutBe32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (24 - 8 * i));
}
void PutLe32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// A PNG whose header chunk claims width x height, with a correct checksum, so that only the
// size itself is wrong.
std::string PngClaiming(std::string png, uint32_t width, uint32_t height) {
  PutBe32(png, 16, width);
  PutBe32(png, 20, height);
  PutBe32(png, 29, Crc32(png.substr(12, 17)));  // over "IHDR" and its 13 data bytes
  return png;
}

// A BMP whose info header claims width x height.
std::string BmpClaiming(std::string bmp, int32_t width, int32_t height) {
  PutLe32(bmp, 18, static_cast<uint32_t>(width));
  PutLe32(bmp, 22, static_cast<uint32_t>(height));
  return bmp;
}

std::string Flipped(std::string bytes, size_t from, size_t to) {
  for (size_t i = from; i < to && i < bytes.size(); ++i) bytes[i] = static_cast<char>(~bytes[i]);
  return bytes;
}

std::string FirstHalf(const std::string& bytes) { return bytes.substr(0, bytes.size() / 2); }

// The angles table without its columns from "angle" on that derive from the image number (angle,
// and u, v, f and the formula, which use it): an image's number counts every name listed before
// it, the bad ones too, so they differ from a run of the good files alone by design.
std::string WithoutImageNumbers(const std::string& table) {
  std::string kept;
  size_t at = 0;
  while (at < table.size()) {
    size_t end = table.find('\n', at);
    end = end == std::string::npos ? table.size() : end + 1;
    const std::string line = table.substr(at, end - at);
    size_t field = 0, start = 0;
    for (size_t i = 0; i <= line.size(); ++i) {
      if (i == line.size() || line[i] == '\t') {
        if (field != 3 && (field < 9 || line.rfind("=MEDIAN", start) == start)) kept += line.substr(start, i - start);
        kept += '|';
        ++field;
        start = i + 1;
      }
    }
    at = end;
  }
  return kept;
}

// Every regular file under `dir`, relative to it, with its bytes.
std::vector<std::pair<std::string, std::string>> Tree(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_directory()) continue;
    const std::string name = fs::relative(e.path(), dir).string();
    const std::string bytes = ReadFile(e.path());
    files.emplace_back(name, name == "text/angles.txt" ? WithoutImageNumbers(bytes) : bytes);
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> Names(const std::vector<std::pair<std::string, std::string>>& tree) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : tree) names.push_back(name);
  return names;
}

TEST(HostileFolder, GoodPhotosComeOutWholeAndEveryBadFileIsReported) {
  ASSERT_TRUE(fs::exists(test::OrlixPath())) << "build the orlix program first";
  ScratchDir dir{ScratchDir::kEnter};
  const fs::path photos = fs::path(KX_TEST_DATA_DIR) / "e2e" / "photos";
  const std::string png = ReadFile(photos / "pic1.png");
  // The same photograph in the other containers, as the library writes them.
  CRGBByteImg pic;
  ASSERT_EQ(LoadImage(Utf8ToWide((photos / "pic1.png").string()), pic), S_OK);
  fs::create_directories("made");
  std::string jpeg, tiff, gif, bmp;
  for (auto [ext, bytes] : {std::pair{".jpg", &jpeg}, {".tif", &tiff}, {".gif", &gif}, {".bmp", &bmp}}) {
    const std::string path = std::string("made/pic1") + ext;
    ASSERT_EQ(SaveImage(Utf8ToWide(path), pic), S_OK) << ext;
    *bytes = ReadFile(path);
  }

  // The good files: two photographs, and a PNG named .jpg (files are read by their content).
  fs::create_directories("good");
  fs::copy_file(photos / "pic1.png", "good/pic1.png");
  fs::copy_file(photos / "box.png", "good/box.png");
  fs::copy_file(photos / "pic1.png", "good/png-named.jpg");
  fs::create_directories("in");
  for (const auto& e : fs::directory_iterator("good")) fs::copy_file(e.path(), "in" / e.path().filename());

  const std::vector<std::pair<std::string, std::string>> hostile = {
      {"cut.png", FirstHalf(png)},
      {"cut.jpg", FirstHalf(jpeg)},
      {"cut.tif", FirstHalf(tiff)},
      {"cut.gif", FirstHalf(gif)},
      {"cut.bmp", FirstHalf(bmp)},
      {"flipped.png", Flipped(png, 12, 16)},   // the header chunk's type
      {"flipped.jpg", Flipped(jpeg, 2, 400)},  // every table after the start marker
      {"flipped.tif", Flipped(tiff, 4, 8)},    // the first directory's offset
      {"flipped.gif", Flipped(gif, 3, 6)},     // the version
      {"flipped.bmp", Flipped(bmp, 14, 18)},   // the info header's size
      {"huge.png", PngClaiming(png, 100000, 100000)},
      {"huge.bmp", BmpClaiming(bmp, 100000, 100000)},
      {"zero-width.png", PngClaiming(png, 0, 300)},
      {"zero-height.png", PngClaiming(png, 400, 0)},
      {"zero-height.bmp", BmpClaiming(bmp, 400, 0)},
      {"text.png", "This is not an image.\n"},
      {"empty.png", ""},
  };
  for (const auto& [name, bytes] : hostile) WriteFile("in/" + name, bytes);
  ASSERT_EQ(mkfifo("in/fifo.png", 0600), 0);
  fs::create_directories("in/folder.png");
  std::vector<std::string> bad = {"fifo.png", "folder.png"};
  for (const auto& [name, bytes] : hostile) bad.push_back(name);

  const RunResult alone = RunOrlixProgram({"-indir", "good", "-infile", "*", "-outdir", "out-good", "-outFlags", "63"});
  ASSERT_EQ(alone.status, 0) << alone.err;
  const RunResult r = RunOrlixProgram({"-indir", "in", "-infile", "*", "-outdir", "out", "-outFlags", "63"});
  EXPECT_EQ(r.status, 1) << r.err;
  for (const std::string& name : bad) {
    // Oversized headers keep the message of -maxMegapixels.
    const std::string line = name.rfind("huge", 0) == 0 ? "Error: in/" + name + " has more pixels than maxMegapixels"
                                                        : "Error: could not load in/" + name + ": ";
    EXPECT_NE(r.err.find(line), std::string::npos) << name << "\n" << r.err;
  }
  // Exactly the good files' outputs, byte for byte: nothing for the bad ones, no temporary file.
  const auto want = Tree("out-good"), got = Tree("out");
  EXPECT_EQ(Names(got), Names(want));
  for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
    EXPECT_TRUE(got[i] == want[i]) << got[i].first << " differs from a run of the good files alone";
  }
  for (const std::string& name : Names(got)) {
    EXPECT_EQ(fs::path(name).filename().string()[0] == '.', false) << name;
  }
  // The photographs' tables are there (a run that wrote nothing would also match).
  for (const char* table : {"text/pic1-edgels.txt", "text/box-lines.txt", "text/png-named-edgels.txt"}) {
    EXPECT_TRUE(fs::exists(fs::path("out") / table)) << table;
  }
  EXPECT_EQ(ReadFile("out/text/png-named-edgels.txt"), ReadFile("out/text/pic1-edgels.txt"));

  // The same with images in flight on two threads: the same files, the same reports in order.
  const RunResult threads =
      RunOrlixProgram({"-indir", "in", "-infile", "*", "-outdir", "out-threads", "-outFlags", "63", "-threads", "2"});
  EXPECT_EQ(threads.status, 1) << threads.err;
  EXPECT_EQ(threads.err, r.err);
  EXPECT_TRUE(Tree("out-threads") == got);
}

}  // namespace
}  // namespace kx
