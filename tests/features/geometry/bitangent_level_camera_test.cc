// Two discs in an upright plane photographed by level cameras (no roll) turned sideways and
// pitched: the images are rendered, then go through the real edgel, linking, ellipse and
// bitangent stages. Every pose must give an accepted bitangent whose rotation and focal length
// are the camera's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/image.h"
#include "features/edges/linking.h"
#include "features/edges/steerable.h"
#include "features/geometry/bitangent.h"
#include "features/geometry/ellipse.h"

namespace kx {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int32_t kWidth = 800, kHeight = 600;
constexpr double kFocal = 700.0, kCx = 400.0, kCy = 300.0;
// Discs of radius 50 whose centres are 550 apart (the default distance ratio of 11), in the
// plane z = 0 of the scene, 1000 in front of the camera.
constexpr double kRadius = 50.0, kHalfSpacing = 275.0, kDistance = 1000.0;

CMtx33 AxisRotation(int axis, double degrees) {
  const double a = degrees * kPi / 180.0, c = std::cos(a), s = std::sin(a);
  const int i = (axis + 1) % 3, j = (axis + 2) % 3;
  CMtx33 r = CMtx33::Identity();
  r(i, i) = c, r(i, j) = -s;
  r(j, i) = s, r(j, j) = c;
  return r;
}

// Scene (x right, y down, z into the plane) to camera for a level camera: turned about the
// vertical by `yaw`, then pitched about its own (horizontal) x axis. Its x axis stays
// horizontal, so the scene's vertical has no x component in the camera: no roll.
CMtx33 LevelCamera(double yaw, double pitch) { return AxisRotation(0, pitch) * AxisRotation(1, yaw); }

// Dark discs (30) on a light ground (220), 4 x 4 samples per pixel.
CRGBByteImg Render(const CMtx33& rwc) {
  CRGBByteImg img;
  EXPECT_EQ(img.Create(kWidth, kHeight), S_OK);
  const double tz[3] = {rwc(2, 0) * kDistance, rwc(2, 1) * kDistance, rwc(2, 2) * kDistance};  // R^T T
  for (int32_t y = 0; y < kHeight; ++y) {
    for (int32_t x = 0; x < kWidth; ++x) {
      int inside = 0;
      for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
          const double ray[3] = {(x - 0.375 + 0.25 * sx - kCx) / kFocal, (y - 0.375 + 0.25 * sy - kCy) / kFocal, 1.0};
          // Scene point s R^T ray - R^T T on the plane z = 0.
          double d[3];
          for (int i = 0; i < 3; ++i) d[i] = rwc(0, i) * ray[0] + rwc(1, i) * ray[1] + rwc(2, i) * ray[2];
          if (!(d[2] != 0.0)) continue;
          const double s = tz[2] / d[2];
          if (!(s > 0.0)) continue;
          const double px = s * d[0] - tz[0], py = s * d[1] - tz[1];
          const double near = std::min(std::hypot(px + kHalfSpacing, py), std::hypot(px - kHalfSpacing, py));
          inside += near < kRadius ? 1 : 0;
        }
      }
      const uint8_t v = static_cast<uint8_t>(220 - (190 * inside + 8) / 16);
      *img.Pix(x, y) = {v, v, v};
    }
  }
  return img;
}

CameraBlock Camera(float f) {
  CameraBlock c;
  c.imageWidth = kWidth;
  c.imageHeight = kHeight;
  c.focalLength = f;
  c.cx = static_cast<float>(kCx);
  c.cy = static_cast<float>(kCy);
  return c;
}

// Largest angle in degrees between corresponding rows.
double RowAngle(const CMtx33& a, const CMtx33& b) {
  double worst = 0.0;
  for (int i = 0; i < 3; ++i) {
    double dot = 0.0;
    for (int j = 0; j < 3; ++j) dot += a(i, j) * b(i, j);
    worst = std::max(worst, std::acos(std::clamp(dot, -1.0, 1.0)) * 180.0 / kPi);
  }
  return worst;
}

// Tolerances. The tangent points come from least-squares ellipses through edgels that sit
// within about a tenth of a pixel of the rendered (anti-aliased) edges, so they are good to a
// few tenths of a pixel. Over the 100 to 500 pixels between them that tilts the vanishing
// directions by well under a degree; measured: at most 0.17 degrees with the focal length given
// and 0.07 degrees with it estimated from the 40 to 70 pixel square around one disc, whose
// focal length comes out 0.2 to 0.6 percent short (the fitted ellipses sit slightly inside the
// discs' grey-level edges). The bounds leave three times that room.
constexpr double kRotationDegrees = 0.5, kFocalFraction = 0.02;

TEST(BitangentLevelCamera, TurnedAndPitchedCamerasAreAcceptedAndRecovered) {
  const struct {
    double yaw, pitch;
  } poses[] = {{15, 0}, {30, 10}, {45, -20}, {60, 0}, {60, 25}, {-60, 25}, {50, 30}, {-40, -30}, {60, -30}};
  for (const auto& pose : poses) {
    SCOPED_TRACE(testing::Message() << "yaw " << pose.yaw << " pitch " << pose.pitch);
    const CMtx33 rwc = LevelCamera(pose.yaw, pose.pitch);
    // The stage's rotation has the scene axes as its rows.
    CMtx33 truth;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) truth(i, j) = rwc(j, i);
    }
    const CRGBByteImg img = Render(rwc);
    std::vector<Edgel> edgels;
    ASSERT_EQ(DetectEdgelsSteerable(edgels, img, EdgelParams{}), S_OK);
    std::vector<Curve> curves;
    ASSERT_EQ(LinkEdgels(curves, edgels, kWidth, kHeight, false, LinkingParams{}), S_OK);
    std::vector<Ellipse> ellipses;
    ASSERT_EQ(DetectEllipses(ellipses, curves, edgels, EllipseParams{}), S_OK);
    ASSERT_GE(ellipses.size(), 2u);

    // Focal length given: the rotation from the vanishing points, and the vertical stands
    // upright in the image (vR, the third angle of the diagnostic line, is near 0).
    {
      std::vector<Bitangent> list;
      std::vector<std::string> lines;
      ASSERT_EQ(DetectBitangents(list, ellipses, EllipseParams{}, Camera(static_cast<float>(kFocal)), nullptr, kNoModel,
                                 [&lines](const std::string& l) { lines.push_back(l); }),
                S_OK);
      ASSERT_FALSE(list.empty());
      EXPECT_LT(RowAngle(list[0].R, truth), kRotationDegrees);
      double vR = 99.0;
      ASSERT_EQ(std::sscanf(lines[0].c_str(), "(%*d,%*d): hR = %*f, hY = %*f, vR = %lf", &vR), 1) << lines[0];
      EXPECT_LT(vR, 1.0) << lines[0];
    }
    // Focal length estimated: of the two mirror solutions of the best pair, one is the camera.
    {
      std::vector<Bitangent> list;
      ASSERT_EQ(DetectBitangents(list, ellipses, EllipseParams{}, Camera(0.0f), nullptr, kNoModel), S_OK);
      ASSERT_FALSE(list.empty());
      double bestAngle = 180.0;
      float focal = 0.0f;
      for (const Bitangent& b : list) {
        if (b.sc != list[0].sc) continue;
        const double angle = RowAngle(b.R, truth);
        if (angle < bestAngle) bestAngle = angle, focal = b.f;
      }
      EXPECT_LT(bestAngle, kRotationDegrees);
      EXPECT_NEAR(focal, kFocal, kFocal * kFocalFraction);
    }
  }
}

}  // namespace
}  // namespace kx
