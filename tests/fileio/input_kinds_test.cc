// Inputs that are not regular files (a FIFO, a directory, a device) named like images are
// refused at once, never waited on.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/image.h"
#include "fileio/imagefile.h"
#include "tests/support/files.h"
#include "tests/support/image_files.h"

namespace kx {
namespace {

using test::ScratchDir;
using test::W;

TEST(InputKinds, NonRegularFilesAreRefusedWithoutBlocking) {
  ScratchDir dir;
  ASSERT_EQ(mkfifo(dir.Path("fifo.png").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(dir.Path("fifo.kxi").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.Path("dir.png"));
  const std::string paths[] = {dir.Path("fifo.png"), dir.Path("fifo.kxi"), dir.Path("dir.png"), "/dev/null",
                               "/dev/zero"};
  for (const std::string& path : paths) {
    // In a child with an alarm: an open that waits for a writer ends it by the signal.
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(20);
      CImg img;
      const HRESULT hr = LoadImage(W(path), img);
      _exit(hr == E_ACCESSDENIED ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << path << " blocked";
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << path;
  }
}

// The pixel bound is checked from the header: an image of exactly the bound loads, one more
// pixel than allowed is refused before the destination gets any memory.
TEST(InputKinds, PixelBoundIsCheckedBeforeAnyAllocation) {
  ScratchDir dir;
  CRGBByteImg src;
  ASSERT_EQ(src.Create(30, 20), S_OK);
  const RGBType<uint8_t> grey{90, 90, 90};
  src.Fill(&grey);
  for (const char* name : {"a.png", "a.tif", "a.bmp", "a.kxi"}) {
    const std::string path = dir.Path(name);
    ASSERT_EQ(SaveImage(W(path), src), S_OK) << name;
    CImg img;
    EXPECT_EQ(LoadImage(W(path), img, 599), E_IMG_TOO_LARGE) << name;
    EXPECT_TRUE(img.IsEmpty()) << name;
    EXPECT_EQ(LoadImage(W(path), img, 600), S_OK) << name;
    EXPECT_EQ(img.Width(), 30) << name;
  }
}

}  // namespace
}  // namespace kx
