// Files that appear only when whole: writes that fail (a full disk, seen as EFBIG under a file
// size limit) leave nothing under the final name, and links there are replaced, not followed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/image.h"
#include "fileio/fileutil.h"
#include "fileio/imagefile.h"
#include "tests/support/files.h"
#include "tests/support/image_files.h"

namespace kx {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::ScratchDir;
using test::W;

void WriteText(const std::string& path, const std::string& text) {
  ASSERT_TRUE(test::WriteBytes(path, reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// An image whose PNG is far larger than 4 KiB: noise does not compress.
CRGBByteImg Noise() {
  CRGBByteImg img;
  EXPECT_EQ(img.Create(200, 200), S_OK);
  uint32_t s = 12345;
  for (int32_t y = 0; y < 200; ++y) {
    for (int32_t x = 0; x < 200; ++x) {
      s = s * 1664525u + 1013904223u;
      *img.Pix(x, y) = {static_cast<uint8_t>(s >> 24), static_cast<uint8_t>(s >> 16), static_cast<uint8_t>(s >> 8)};
    }
  }
  return img;
}

// Runs `body` in a child whose files may not grow past `limit` bytes; its exit status.
int InChildWithFileLimit(rlim_t limit, const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead of killing
    const rlimit r{limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &r) != 0) _exit(100);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(AtomicFile, WritesThatFailLeaveNothingUnderTheName) {
  ScratchDir dir;
  const std::string table = dir.Path("table.txt"), png = dir.Path("pic.png"), tif = dir.Path("pic.tif");
  const std::string kxi = dir.Path("pic.kxi");
  // Files of an earlier run under the same names: they must not pass for this one.
  for (const std::string& p : {table, png, tif, kxi}) WriteText(p, "old");
  const CRGBByteImg noise = Noise();
  // Exit 0: every write failed; 1..: which step went wrong.
  const int status = InChildWithFileLimit(4096, [&]() {
    AtomicFile f;
    if (f.Create(W(table)) != S_OK) return 1;
    for (int i = 0; i < 2000; ++i) std::fprintf(f.get(), "%d\t%d\t0.1234\n", i, i * i);
    if (Succeeded(f.Commit())) return 2;
    if (Succeeded(SaveImage(W(png), noise))) return 3;
    if (Succeeded(SaveImage(W(tif), noise))) return 4;
    if (Succeeded(SaveImage(W(kxi), noise))) return 5;
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Entries(dir.Path("")), std::vector<std::string>{});  // no temporary file either

  // The same writes without the limit.
  AtomicFile f;
  ASSERT_EQ(f.Create(W(table)), S_OK);
  std::fprintf(f.get(), "a\tb\n");
  EXPECT_FALSE(fs::exists(table));  // not before the commit
  ASSERT_EQ(f.Commit(), S_OK);
  EXPECT_EQ(ReadFile(table), "a\tb\n");
  EXPECT_EQ(SaveImage(W(png), noise), S_OK);
  EXPECT_EQ(SaveImage(W(tif), noise), S_OK);
  EXPECT_EQ(SaveImage(W(kxi), noise), S_OK);
  EXPECT_EQ(Entries(dir.Path("")), (std::vector<std::string>{"pic.kxi", "pic.png", "pic.tif", "table.txt"}));
}

TEST(AtomicFile, DroppedWithoutCommitRemovesTheName) {
  ScratchDir dir;
  const std::string path = dir.Path("t.txt");
  WriteText(path, "old");
  {
    AtomicFile f;
    ASSERT_EQ(f.Create(W(path)), S_OK);
    std::fprintf(f.get(), "half");
  }
  EXPECT_EQ(Entries(dir.Path("")), std::vector<std::string>{});
  AtomicFile missing;
  EXPECT_TRUE(Failed(missing.Create(W(dir.Path("no/such/dir/t.txt")))));
  EXPECT_FALSE(missing);
}

TEST(AtomicFile, LinksAreReplacedAndTheirTargetsUntouched) {
  ScratchDir dir;
  fs::create_directory(dir.Path("out"));
  WriteText(dir.Path("target.txt"), "precious");
  WriteText(dir.Path("target.png"), "precious");
  WriteText(dir.Path("target.kxi"), "precious");
  struct Case {
    const char* name;
    const char* target;  // relative to out/
    bool image;
  };
  const Case cases[] = {{"a.txt", "../target.txt", false},   {"a.png", "../target.png", true},
                        {"b.txt", "../dangling.txt", false}, {"b.png", "../dangling.png", true},
                        {"a.kxi", "../target.kxi", true},    {"b.kxi", "../dangling.kxi", true}};
  const CRGBByteImg noise = Noise();
  for (const Case& c : cases) {
    const std::string link = dir.Path(std::string("out/") + c.name);
    fs::create_symlink(c.target, link);
    if (c.image) {
      EXPECT_EQ(SaveImage(W(link), noise), S_OK) << c.name;
    } else {
      AtomicFile f;
      ASSERT_EQ(f.Create(W(link)), S_OK) << c.name;
      std::fprintf(f.get(), "new");
      ASSERT_EQ(f.Commit(), S_OK) << c.name;
      EXPECT_EQ(ReadFile(link), "new");
    }
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link))) << c.name;
  }
  EXPECT_EQ(ReadFile(dir.Path("target.txt")), "precious");
  EXPECT_EQ(ReadFile(dir.Path("target.png")), "precious");
  EXPECT_EQ(ReadFile(dir.Path("target.kxi")), "precious");
  EXPECT_EQ(Entries(dir.Path("out")).size(), std::size(cases));  // no temporary file left
  EXPECT_EQ(Entries(dir.Path("")), (std::vector<std::string>{"out", "target.kxi", "target.png", "target.txt"}));
}

TEST(AtomicFile, ModeIsThatOfANewFile) {
  ScratchDir dir;
  const mode_t saved = umask(027);
  AtomicFile f;
  ASSERT_EQ(f.Create(W(dir.Path("m.txt"))), S_OK);
  ASSERT_EQ(f.Commit(), S_OK);
  umask(saved);
  struct stat st {};
  ASSERT_EQ(stat(dir.Path("m.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(AtomicFile, LongNamesStillGetATemporaryName) {
  ScratchDir dir;
  const std::string path = dir.Path(std::string(250, 'n') + ".txt");
  AtomicFile f;
  ASSERT_EQ(f.Create(W(path)), S_OK);
  ASSERT_EQ(f.Commit(), S_OK);
  EXPECT_TRUE(fs::exists(path));
}

}  // namespace
}  // namespace kx
