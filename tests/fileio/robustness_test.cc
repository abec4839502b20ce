// Damaged files: every sample cut at random lengths and with random bytes changed. Loading
// must never crash, and a cut file may only succeed with exactly the pixels of the whole file
// (all of frame 0 was still there). Run under the address and undefined-behaviour sanitizers
// as well (KX_SANITIZE=address,undefined).
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "core/image.h"
#include "fileio/imagefile.h"
#include "tests/support/files.h"
#include "tests/support/image_files.h"
#include "tests/support/images.h"

namespace kx {
namespace {

using test::DataPath;
using test::W;

const char* const kFiles[] = {
    "astronaut.png",
    "box.png",
    "camera.png",
    "chessboard.png",
    "coins.png",
    "pic1.png",
    "smarties.png",
    "foo3x5x4indexed.png",
    "green_palette.png",
    "palette_color.png",
    "palette_gray.png",
    "board.jpg",
    "building.jpg",
    "ela_original.jpg",
    "multipage.tif",
    "chessboard_GRAY_U16.tif",
    "chessboard_GRAY_U16B.tif",
    "multipage_rgb.tif",
    "truncated.jpg",
};

TEST(ImageFileRobustness, CutAndCorruptedFilesNeverCrash) {
  test::ScratchDir dir;
  std::mt19937 rng(20240613);
  // The other containers, written by the library itself, join the samples.
  CRGBByteImg pic;
  ASSERT_EQ(LoadImage(W(DataPath("pic1.png")), pic), S_OK);
  std::vector<std::string> files;
  for (const char* f : kFiles) files.push_back(DataPath(f));
  for (const char* ext : {"gif", "bmp", "tif"}) {
    files.push_back(dir.Path(std::string("pic1.") + ext));
    ASSERT_EQ(SaveImage(W(files.back()), pic), S_OK);
  }
  const std::string damaged = dir.Path("damaged");
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const std::vector<uint8_t> bytes = test::ReadBytes(file);
    ASSERT_FALSE(bytes.empty());
    CRGBByteImg whole;
    const bool wholeLoads = Succeeded(LoadImage(W(file), whole));
    std::uniform_int_distribution<size_t> at(0, bytes.size() - 1);
    // Random cuts, and cuts at the very end: without the last 2 bytes a JPEG has lost only its
    // end-of-image marker and must load whole; any shorter is cut inside its data.
    const bool jpeg = file.size() > 4 && file.compare(file.size() - 4, 4, ".jpg") == 0;
    for (int i = 0; i < 24; ++i) {
      const size_t fromEnd[4] = {2, 3, 8, 64};
      const size_t length = i < 20 ? at(rng) : bytes.size() - std::min(bytes.size(), fromEnd[i - 20]);
      SCOPED_TRACE(::testing::Message() << "cut at " << length);
      ASSERT_TRUE(test::WriteBytes(damaged, bytes.data(), length));
      CRGBByteImg img;
      const HRESULT hr = LoadImage(W(damaged), img);
      if (Succeeded(hr)) {
        EXPECT_TRUE(wholeLoads);
        EXPECT_TRUE(test::SameBytes(img, whole)) << "a cut file produced other pixels";
      }
      if (jpeg && wholeLoads && length + 2 == bytes.size() && bytes[length] == 0xFF && bytes[length + 1] == 0xD9) {
        EXPECT_EQ(hr, S_OK) << "a JPEG without its end marker";
      }
      CImg untyped;
      LoadImage(W(damaged), untyped);
    }
    for (int i = 0; i < 20; ++i) {
      // Changed bytes: anywhere, and within the first kilobyte where the headers are.
      std::vector<uint8_t> copy = bytes;
      const int flips = 1 + static_cast<int>(rng() % 8);
      for (int k = 0; k < flips; ++k) {
        const size_t pos = (k % 2 == 0) ? at(rng) : at(rng) % std::min<size_t>(copy.size(), 1024);
        copy[pos] = static_cast<uint8_t>(copy[pos] ^ (1u + rng() % 255));
      }
      SCOPED_TRACE(::testing::Message() << "variant " << i);
      ASSERT_TRUE(test::WriteBytes(damaged, copy.data(), copy.size()));
      CRGBByteImg img;
      const HRESULT hr = LoadImage(W(damaged), img);
      if (Succeeded(hr)) {
        EXPECT_GT(img.Width(), 0);
        EXPECT_GT(img.Height(), 0);
      }
      CImg untyped;
      LoadImage(W(damaged), untyped);
    }
  }
}

}  // namespace
}  // namespace kx
