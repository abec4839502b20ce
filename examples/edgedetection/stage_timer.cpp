/*
 * Reads CLOCK_MONOTONIC and folds seconds and nanoseconds into one nanosecond count.
 */
#include "examples/edgedetection/stage_timer.h"

#include <time.h>

namespace kx {

uint64_t StageTimer::Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * kFrequency + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace kx
