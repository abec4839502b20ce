// The default named-form run on a photograph of a building: vanishing points only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/runner.h"

namespace kx {
namespace {

namespace fs = std::filesystem;

// A unit viewing direction through the default camera of an 868 x 600 image (focal length 434,
// principal point (434, 300)).
std::vector<double> Direction(double vx, double vy, double vz) {
  // Removes the principal point (434, 300), weighted by vz, and puts the focal length 434 as the
  // depth, so a point at infinity (vz = 0) gives a ray lying in the image plane.
  const double d[3] = {vx - 434 * vz, vy - 300 * vz, 434 * vz};
  const double n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  return {d[0] / n, d[1] / n, d[2] / n};
}

// The cross product's length of two unit vectors is the sine of their angle, clamped to 1 against
// rounding. asin yields 0 to 90 degrees, so (1, 0, 0) and (-1, 0, 0) give 0 and count as one
// direction.
double AngleDegrees(const std::vector<double>& a, const std::vector<double>& b) {
  const double c[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  return std::asin(std::min(1.0, std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]))) * 180 / 3.14159265358979;
}

TEST(VanishingPhoto, BuildingGivesThreePointsOneVerticalAndRunsRepeat) {
  test::ScratchDir scratch{test::ScratchDir::kEnter};
  fs::create_directories("in");
  fs::copy_file(fs::path(KX_SOURCE_DIR) / "examples" / "data" / "building.jpg", "in/building.jpg");

  const test::RunResult r = test::RunOrlixProgram({"-indir", "in", "-outdir", "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  // With no output flags given, only these three stages report timings, so the run must not have
  // fitted lines or ellipses.
  EXPECT_EQ(test::TimedStages(r.out), "edgels curves vanishing points");
  EXPECT_NE(r.out.find("[TIMING] Found     3 vanishing points in  "), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists("out/building-vanishingpoints.png"));
  EXPECT_FALSE(fs::exists("out/text/building-lines.txt"));

  const std::string table = test::ReadFile("out/text/building-vanishingpoints.txt");
  std::istringstream in(table);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "vx\tvy\tvz\tscore\tnumLines");
  std::vector<std::vector<double>> directions;
  int vertical = 0;
  while (std::getline(in, line)) {
    SCOPED_TRACE(line);
    std::istringstream row(line);
    double vx, vy, vz, score;
    int lines = 0;
    // lines starts at 0, so a row cut short before numLines fails the check of at least 20 lines.
    row >> vx >> vy >> vz >> score >> lines;
    EXPECT_GT(score, 0.0);
    EXPECT_GE(lines, 20);
    EXPECT_NEAR(vx * vx + vy * vy + vz * vz, 1.0, 1e-6);
    directions.push_back(Direction(vx, vy, vz));
    // The bool adds 1 for a direction within 10 degrees of the image's y axis, in either sense.
    vertical += AngleDegrees(directions.back(), {0, 1, 0}) < 10.0;
  }
  ASSERT_EQ(directions.size(), 3u) << table;
  EXPECT_EQ(vertical, 1) << table;
  for (size_t i = 0; i < 3; ++i) {
    // Each pair of the three directions must be at least 16 degrees apart, so no point is one
    // direction found twice.
    for (size_t j = i + 1; j < 3; ++j) EXPECT_GE(AngleDegrees(directions[i], directions[j]), 16.0);
  }

  // A second process starts the random sequence afresh: the same files, byte for byte.
  const test::RunResult again = test::RunOrlixProgram({"-indir", "in", "-outdir", "again"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(test::ReadFile("again/text/building-vanishingpoints.txt"), table);
  EXPECT_EQ(test::ReadFile("again/building-vanishingpoints.png"), test::ReadFile("out/building-vanishingpoints.png"));
}

}  // namespace
}  // namespace kx
