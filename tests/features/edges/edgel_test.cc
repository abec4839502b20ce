#include "features/edges/edgel.h"

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

namespace kx {
namespace {

TEST(Edgel, FieldOrderIsFixed) {
  // Writing the 15 words in order must land in the named fields in order.
  float words[15];
  for (int i = 0; i < 15; ++i) words[i] = static_cast<float>(i + 1);
  Edgel e;
  std::memcpy(&e, words, sizeof(e));
  const float named[] = {e.x,   e.y,  e.n_x, e.n_y, e.theta, e.length,   e.strength,
                         e.phi, e.x1, e.y1,  e.x2,  e.y2,    e.curvature};
  const int slot[] = {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14};
  for (int i = 0; i < 13; ++i) EXPECT_EQ(named[i], words[slot[i]]) << "field " << i;
  uint32_t aux[2];
  std::memcpy(aux, &words[8], sizeof(aux));
  EXPECT_EQ(e.aux0, aux[0]);
  EXPECT_EQ(e.aux1, aux[1]);
}

TEST(Edgel, UpdateThetaWrapsToHalfOpenRange) {
  struct Case {
    float n_x, n_y, theta;
  };
  const Case cases[] = {
      {1, 0, 0.0f},         {0, 1, 90.0f}, {0, -1, -90.0f}, {-1, 0, -180.0f},  // +180 from atan2 wraps to -180
      {-1, -0.0f, -180.0f}, {1, 1, 45.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n_x << "," << c.n_y);
    Edgel e;
    e.n_x = c.n_x;
    e.n_y = c.n_y;
    UpdateTheta(e);
    EXPECT_NEAR(e.theta, c.theta, 1e-4f);
    EXPECT_GE(e.theta, -180.0f);
    EXPECT_LT(e.theta, 180.0f);
  }
}

TEST(Edgel, NormaliseDirectionKeepsMagnitudeInLength) {
  Edgel e;
  e.n_x = 3.0f;
  e.n_y = -4.0f;
  NormaliseDirection(e);
  EXPECT_FLOAT_EQ(e.length, 5.0f);
  EXPECT_FLOAT_EQ(e.n_x, 0.6f);
  EXPECT_FLOAT_EQ(e.n_y, -0.8f);
  Edgel z;
  NormaliseDirection(z);
  EXPECT_EQ(z.length, 0.0f);
  EXPECT_EQ(z.n_x, 1.0f);
  EXPECT_EQ(z.n_y, 0.0f);
}

}  // namespace
}  // namespace kx
