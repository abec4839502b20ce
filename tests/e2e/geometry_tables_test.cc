// Reference tables of the geometry stages on small drawn scenes: two discs (ellipses, a
// bitangent and the angles table), three rotated ellipses, and three families of lines meeting
// in three points (vanishing points). The scenes are drawn here, with exact integer coverage,
// so they are the same on every machine; the tables must match tests/e2e/geometry/ref byte for
// byte. tests/e2e/geometry/README.md says how to refresh them when a change is meant to move
// these values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/image.h"
#include "fileio/imagefile.h"
#include "tests/support/runner.h"

namespace kx {
namespace {

namespace fs = std::filesystem;

// Grey level of each pixel from the share of its 8x8 sub-pixel centres inside the shape.
HRESULT Draw(int32_t w, int32_t h, const std::function<bool(double, double)>& inside, const fs::path& file) {
  CRGBByteImg img;
  HRESULT hr = img.Create(w, h);
  if (Failed(hr)) return hr;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      int32_t in = 0;
      for (int32_t sy = 0; sy < 8; ++sy)
        for (int32_t sx = 0; sx < 8; ++sx) in += inside(x - 0.4375 + sx / 8.0, y - 0.4375 + sy / 8.0) ? 1 : 0;
      const uint8_t v = static_cast<uint8_t>(225 - (185 * in) / 64);
      *img.Pix(x, y) = {v, v, v};
    }
  return SaveImage(file.wstring(), img);
}

bool InEllipse(double x, double y, double cx, double cy, double a, double b, double degrees) {
  const double t = degrees * M_PI / 180.0, c = std::cos(t), s = std::sin(t);
  const double u = (x - cx) * c + (y - cy) * s, v = -(x - cx) * s + (y - cy) * c;
  return (u * u) / (a * a) + (v * v) / (b * b) < 1.0;
}

// Within half of `width` of the segment from (x0, y0), `length` long, aimed at (vx, vy).
bool OnSegmentTowards(double x, double y, double x0, double y0, double vx, double vy, double length, double width) {
  const double dx = vx - x0, dy = vy - y0, n = std::hypot(dx, dy);
  const double ux = dx / n, uy = dy / n;
  const double along = (x - x0) * ux + (y - y0) * uy, across = -(x - x0) * uy + (y - y0) * ux;
  return along >= 0 && along <= length && std::fabs(across) <= width / 2;
}

void DrawScenes(const fs::path& dir) {
  fs::create_directories(dir);
  ASSERT_EQ(Draw(
                320, 240,
                [](double x, double y) {
                  return InEllipse(x, y, 90, 120, 40, 40, 0) || InEllipse(x, y, 232, 118, 47, 47, 0);
                },
                dir / "discs.png"),
            S_OK);
  ASSERT_EQ(Draw(
                360, 260,
                [](double x, double y) {
                  return InEllipse(x, y, 80, 80, 50, 30, 20) || InEllipse(x, y, 250, 90, 60, 35, -35) ||
                         InEllipse(x, y, 170, 200, 45, 25, 80);
                },
                dir / "ellipses.png"),
            S_OK);
  struct Family {
    double vx, vy;
    std::vector<std::pair<double, double>> starts;
  };
  const std::vector<Family> families = {{-700, 140, {{250, 40}, {280, 95}, {300, 150}, {270, 205}, {330, 250}}},
                                        {1100, 120, {{40, 60}, {60, 120}, {30, 170}, {80, 230}}},
                                        {210, 2200, {{120, 20}, {180, 30}, {240, 25}, {300, 40}, {150, 70}}}};
  ASSERT_EQ(Draw(
                420, 300,
                [&](double x, double y) {
                  for (const Family& f : families)
                    for (const auto& [x0, y0] : f.starts)
                      if (OnSegmentTowards(x, y, x0, y0, f.vx, f.vy, 110, 3.5)) return true;
                  return false;
                },
                dir / "families.png"),
            S_OK);
}

struct Case {
  const char* image;
  const char* outFlags;
};

TEST(GeometryTables, MatchTheReferencesByteForByte) {
  const fs::path refs = fs::path(KX_TEST_DATA_DIR) / "e2e" / "geometry" / "ref";
  const char* refresh = std::getenv("ORLIX_REFRESH_GEOMETRY_REFS");
  test::ScratchDir scratch{test::ScratchDir::kEnter};
  DrawScenes("scenes");
  // Each scene on its own, with the outputs its geometry needs: the discs with ellipses and
  // bitangents (and so the angles table), the ellipses alone, the line families with vanishing
  // points.
  const Case cases[] = {{"discs.png", "24"}, {"ellipses.png", "8"}, {"families.png", "32"}};
  std::set<std::string> written;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    const std::string stem = fs::path(c.image).stem().string();
    fs::create_directories("in-" + stem);
    fs::copy_file(fs::path("scenes") / c.image, fs::path("in-" + stem) / c.image);
    const test::RunResult r =
        test::RunOrlixProgram({"-indir", "in-" + stem, "-outdir", "out-" + stem, "-outFlags", c.outFlags});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& entry : fs::directory_iterator(fs::path("out-" + stem) / "text")) {
      const std::string name = stem + "--" + entry.path().filename().string();
      written.insert(name);
      const std::string got = test::ReadFile(entry.path());
      if (refresh != nullptr) {
        fs::copy_file(entry.path(), refs / name, fs::copy_options::overwrite_existing);
        continue;
      }
      ASSERT_TRUE(fs::exists(refs / name)) << name << " has no reference";
      EXPECT_EQ(got, test::ReadFile(refs / name)) << name;
    }
  }
  // No reference table goes missing from the run, and the scenes do find their geometry.
  std::set<std::string> expected;
  for (const auto& entry : fs::directory_iterator(refs)) expected.insert(entry.path().filename().string());
  if (refresh == nullptr) {
    EXPECT_EQ(written, expected);
  }
  for (const char* name : {"discs--discs-ellipses.txt", "discs--discs-bitangents.txt", "discs--angles.txt",
                           "ellipses--ellipses-ellipses.txt"}) {
    EXPECT_TRUE(written.count(name)) << name;
  }
}

}  // namespace
}  // namespace kx
