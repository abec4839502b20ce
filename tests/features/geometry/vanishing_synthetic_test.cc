// The whole chain on a drawn image: three families of thin wedges converging to known points,
// through edgels, curves and line segments to vanishing points.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "core/image.h"
#include "features/edges/linesegments.h"
#include "features/edges/linking.h"
#include "features/edges/steerable.h"
#include "features/geometry/vanishing.h"

namespace kx {
namespace {

// A thin wedge whose two long sides lie on lines through the vanishing point (vx, vy): the
// pixels at distance r in [r0, r1] from it along u, within halfSlope * r of the ray. Both of
// its edges thus converge to the point exactly, as the images of parallel scene edges do.
struct Wedge {
  double vx, vy, ux, uy, r0, r1, halfSlope;
};

// One wedge through each target, 140 pixels long and 6 pixels wide at the target.
void AddFamily(std::vector<Wedge>& wedges, double vx, double vy, double tx0, double ty0, double dtx, double dty,
               int n) {
  for (int i = 0; i < n; ++i) {
    const double tx = tx0 + dtx * i, ty = ty0 + dty * i;
    const double r = std::hypot(tx - vx, ty - vy);
    wedges.push_back({vx, vy, (tx - vx) / r, (ty - vy) / r, r - 70, r + 70, 3.0 / r});
  }
}

// Light wedges on a dark ground, edges smoothed over one pixel.
CRGBByteImg DrawWedges(int32_t width, int32_t height, const std::vector<Wedge>& wedges) {
  CRGBByteImg img;
  EXPECT_EQ(img.Create(width, height), S_OK);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      double cover = 0.0;
      for (const Wedge& w : wedges) {
        const double along = (x - w.vx) * w.ux + (y - w.vy) * w.uy;
        const double across = std::fabs(-(x - w.vx) * w.uy + (y - w.vy) * w.ux);
        const double inside = std::min({w.halfSlope * along - across, along - w.r0, w.r1 - along});
        cover = std::max(cover, std::clamp(inside + 0.5, 0.0, 1.0));
      }
      const auto v = static_cast<uint8_t>(40 + 180 * cover);
      *img.Pix(x, y) = RGBType<uint8_t>{v, v, v};
    }
  }
  return img;
}

TEST(VanishingSynthetic, ThreeFamiliesWithinOneDegree) {
  // Two points left and right of a 640 x 480 image and one far below it (near vertical). The
  // left and right families stay well above the line joining their points, so that no wedge of
  // one family also points at the other family's point.
  const Vec3 truth[3] = {{-350, 200, 1}, {1300, 260, 1}, {300, 2600, 1}};
  std::vector<Wedge> wedges;
  AddFamily(wedges, truth[0][0], truth[0][1], 170, 16, 0, 12, 12);
  AddFamily(wedges, truth[1][0], truth[1][1], 470, 16, 0, 12, 12);
  AddFamily(wedges, truth[2][0], truth[2][1], 50, 370, 45, 0, 12);
  const CRGBByteImg img = DrawWedges(640, 480, wedges);

  std::vector<Edgel> edgels;
  std::vector<Curve> curves;
  std::vector<LineSegment> segments;
  ASSERT_EQ(DetectEdgelsSteerable(edgels, img, EdgelParams{}), S_OK);
  ASSERT_EQ(LinkEdgels(curves, edgels, 640, 480, false, LinkingParams{}), S_OK);
  ASSERT_EQ(FitLineSegments(segments, edgels, curves, LinkingParams{}), S_OK);

  VPParams p;
  InitCameraParams(p, 640, 480);
  std::vector<VanishingPoint> points;
  CRandom random;
  ASSERT_EQ(DetectVanishingPoints(points, segments, p, random), S_OK);
  ASSERT_EQ(points.size(), 3u);
  bool matched[3] = {};
  for (const VanishingPoint& vp : points) {
    ASSERT_GT(vp.score, 0.0f);
    double best = 1e9;
    int which = -1;
    for (int k = 0; k < 3; ++k) {
      VanishingPoint t;
      t.SetPoint(truth[k]);
      const double angle = MinAngleToVPs(vp.Point(), std::span<const VanishingPoint>(&t, 1), p);
      if (angle < best) {
        best = angle;
        which = k;
      }
    }
    SCOPED_TRACE(which);
    EXPECT_LT(best, 1.0);
    EXPECT_FALSE(matched[which]) << "two points found for one family";
    matched[which] = true;
  }
}

}  // namespace
}  // namespace kx
