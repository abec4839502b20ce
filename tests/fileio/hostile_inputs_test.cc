// Inputs the fuzz targets (tests/fuzz) found troublesome, checked in the normal build: each saved
// regression input loads to a failure code, without taking memory or time out of proportion to
// its size.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "core/image.h"
#include "fileio/fileutil.h"
#include "fileio/imagefile.h"

namespace kx {
namespace {

struct ChildRun {
  int exitCode = -1;
  long peakKiB = 0;  // the child's peak resident memory
};

// Loads `path` in a child process (so its peak memory is its own); exit 0 when the load failed.
ChildRun LoadInChild(const std::string& path) {
  const pid_t pid = fork();
  if (pid == 0) {
    CRGBByteImg img;
    _exit(Failed(LoadImage(Utf8ToWide(path), img)) ? 0 : 1);
  }
  int status = 0;
  rusage usage{};
  ChildRun run;
  if (wait4(pid, &status, 0, &usage) != pid) return run;
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.peakKiB = usage.ru_maxrss;
  return run;
}

// A 100-byte PNG whose iTXt chunk claims 1.1 GB: libpng took (and cleared) a buffer of the
// claimed size before finding the file ends.
TEST(HostileInputs, PngChunkLengthsDoNotSizeBuffers) {
  const std::string path = std::string(KX_TEST_DATA_DIR) + "/fuzz/regressions/load_png/itxt-length-1gib";
  const ChildRun run = LoadInChild(path);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_LT(run.peakKiB, 512L * 1024) << "peak memory in KiB";
}

// TIFF headers whose scratch for one strip or tile is out of all proportion to the image: a
// 696-byte file of 65531x7 pixels with 63,747 samples each (4.2 GB a row), and a one-pixel
// image in one 65520x65520 tile. Both took their scratch (under the 4 GiB cap) before reading a
// byte of pixel data; now they are refused as layouts this reader does not take.
TEST(HostileInputs, TiffScratchStaysInProportionToTheImage) {
  for (const char* name : {"samples-per-pixel-63747", "tile-4gib-on-one-pixel"}) {
    const std::string path = std::string(KX_TEST_DATA_DIR) + "/fuzz/regressions/load_tiff/" + name;
    CRGBByteImg img;
    EXPECT_EQ(LoadImage(Utf8ToWide(path), img), E_NOTIMPL) << name;
  }
}

}  // namespace
}  // namespace kx
