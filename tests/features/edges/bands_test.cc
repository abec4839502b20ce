// The edgel detectors split an image into row bands that run on any number of threads; the
// edgels, their order and every bit of every field must be those of one thread, on a photograph
// and on sizes around the band height (less than one band, one band and a row, one row, one
// column).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "features/edges/dog.h"
#include "features/edges/edgel.h"
#include "features/edges/steerable.h"
#include "fileio/imagefile.h"

namespace kx {
namespace {

class RowBands : public ::testing::Test {
 protected:
  void TearDown() override { SetParallelThreads(1); }
};

// Rings, a slanted step and noise: edgels in every direction on every row, close enough to
// merge across band borders.
CRGBByteImg Pattern(int32_t w, int32_t h, uint32_t seed) {
  CRGBByteImg img;
  EXPECT_EQ(img.Create(w, h), S_OK);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-12, 12);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const double r = std::hypot(x - 0.37 * w, y - 0.61 * h);
      double v = 128 + 70 * std::sin(r / 3.1) + (x * 0.7 + y > 0.8 * h ? 40 : -40);
      v += noise(rng);
      const uint8_t g = static_cast<uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, v))));
      *img.Pix(x, y) = {g, static_cast<uint8_t>(255 - g), static_cast<uint8_t>((g + x) & 255)};
    }
  }
  return img;
}

using Detector = HRESULT (*)(std::vector<Edgel>&, const CImg&, const EdgelParams&);

// Runs `detect` with 1, 2, 3 and 7 threads and expects the same code and the same bytes.
void ExpectSameOnAnyThreadCount(Detector detect, const CImg& img, const EdgelParams& params) {
  SetParallelThreads(1);
  std::vector<Edgel> one;
  const HRESULT hrOne = detect(one, img, params);
  for (int32_t threads : {2, 3, 7}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    SetParallelThreads(threads);
    for (int round = 0; round < 2; ++round) {  // a second call reuses the vector's room
      std::vector<Edgel> many;
      if (round == 1) many.reserve(one.size() + 100);
      EXPECT_EQ(detect(many, img, params), hrOne);
      ASSERT_EQ(many.size(), one.size());
      if (!one.empty()) {
        EXPECT_EQ(std::memcmp(many.data(), one.data(), one.size() * sizeof(Edgel)), 0);
      }
    }
  }
}

struct DetectorCase {
  const char* name;
  Detector detect;
  EdgelParams params;
};

std::vector<DetectorCase> Detectors() {
  EdgelParams colour;
  colour.useColorChannels = 1;
  EdgelParams noMargin;
  noMargin.margin = 0;
  EdgelParams wide;
  wide.steerableFilterScale = 2.5f;
  wide.orientationEnergyThreshold = 50.0f;
  EdgelParams dogNoBlur;
  dogNoBlur.numLevelsForDoG = -2;
  dogNoBlur.margin = 0;
  return {{"steerable", DetectEdgelsSteerable, EdgelParams{}},
          {"steerable colour", DetectEdgelsSteerable, colour},
          {"steerable margin 0", DetectEdgelsSteerable, noMargin},
          {"steerable scale 2.5", DetectEdgelsSteerable, wide},
          {"dog", DetectEdgelsDoG, EdgelParams{}},
          {"dog margin 0, no blur", DetectEdgelsDoG, dogNoBlur}};
}

TEST_F(RowBands, PhotographGivesTheSameEdgelsOnAnyThreadCount) {
  CImg photo;
  const std::string path = std::string(KX_SOURCE_DIR) + "/examples/data/building.jpg";
  ASSERT_EQ(LoadImage(std::wstring(path.begin(), path.end()), photo), S_OK);
  for (const DetectorCase& d : Detectors()) {
    SCOPED_TRACE(d.name);
    std::vector<Edgel> edgels;
    ASSERT_EQ(d.detect(edgels, photo, d.params), S_OK);
    EXPECT_GT(edgels.size(), 1000u);  // the comparison below compares something
    ExpectSameOnAnyThreadCount(d.detect, photo, d.params);
  }
}

TEST_F(RowBands, OddSizesGiveTheSameEdgelsOnAnyThreadCount) {
  // Heights around one band of 125 candidate rows (with margin 4 an image of h rows scans
  // h - 9 of them), a single row or column, and a single pixel.
  const std::pair<int32_t, int32_t> sizes[] = {{61, 40},  {50, 126}, {37, 133}, {37, 134}, {37, 135}, {23, 136},
                                               {19, 260}, {1, 50},   {50, 1},   {1, 1},    {2, 300},  {300, 2}};
  for (auto [w, h] : sizes) {
    SCOPED_TRACE(testing::Message() << w << " x " << h);
    const CRGBByteImg img = Pattern(w, h, static_cast<uint32_t>(w * 1000 + h));
    for (const DetectorCase& d : Detectors()) {
      SCOPED_TRACE(d.name);
      ExpectSameOnAnyThreadCount(d.detect, img, d.params);
    }
  }
}

}  // namespace
}  // namespace kx
