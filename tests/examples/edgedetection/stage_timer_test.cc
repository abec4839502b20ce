#include "examples/edgedetection/stage_timer.h"

#include <gtest/gtest.h>

namespace kx {
namespace {

// ((c - s) * 10^7 + F / 2) / F with F = 10^9, evaluated directly where it cannot overflow.
uint64_t Reference(uint64_t s, uint64_t c) {
  const uint64_t f = StageTimer::kFrequency;
  return ((c - s) * 10000000ull + f / 2) / f;
}

TEST(StageTimerTest, TicksRoundToTheNearest100Nanoseconds) {
  const struct {
    uint64_t s, c, ticks;
  } cases[] = {
      {0, 0, 0}, {0, 49, 0}, {0, 50, 1}, {0, 149, 1}, {0, 150, 2}, {1000, 1100, 1}, {5, 1000000005, 10000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.c - c.s);
    EXPECT_EQ(StageTimer::TicksBetween(c.s, c.c), c.ticks);
    EXPECT_EQ(StageTimer::TicksBetween(c.s, c.c), Reference(c.s, c.c));
  }
  // A day of nanoseconds would overflow the unreduced product; the ticks stay exact.
  const uint64_t day = 86400ull * StageTimer::kFrequency;
  EXPECT_EQ(StageTimer::TicksBetween(7, 7 + day), 864000000000ull);
}

TEST(StageTimerTest, SecondsFromTicks) {
  EXPECT_DOUBLE_EQ(StageTimer::Seconds(100, 12445), 12345 * 1e-7);
  EXPECT_EQ(StageTimer::Seconds(5, 5), 0.0);
}

}  // namespace
}  // namespace kx
