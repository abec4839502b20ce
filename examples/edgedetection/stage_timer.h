// StageTimer: the per-image stopwatch behind the "[TIMING] " lines.
//
// Start() takes the counter's start reading S once per image; Ticks() turns a later reading C
// into 100-nanosecond ticks, ((C - S) * 10^7 + F / 2) / F with the counter frequency F, rounded
// to the nearest tick in unsigned 64-bit arithmetic. A stage's time in seconds is the difference
// of the ticks taken around it times 1e-7. The counter is CLOCK_MONOTONIC (F = 10^9 per
// second), unaffected by changes of the wall clock.
#pragma once

#include <cstdint>

namespace kx {

class StageTimer {
 public:
  static constexpr uint64_t kFrequency = 1000000000;  // CLOCK_MONOTONIC counts nanoseconds

  StageTimer() { Start(); }
  void Start() { start_ = Now(); }
  uint64_t Ticks() const { return TicksBetween(start_, Now()); }

  // ((c - s) * 10^7 + F/2) / F with F = 10^9, reduced by 10^7 so that it cannot overflow.
  static constexpr uint64_t TicksBetween(uint64_t s, uint64_t c) { return (c - s + 50) / 100; }
  static double Seconds(uint64_t ticksBefore, uint64_t ticksAfter) {
    return static_cast<double>(ticksAfter - ticksBefore) * 1e-7;
  }
  // Counter reading in nanoseconds.
  static uint64_t Now();

 private:
  uint64_t start_ = 0;
};

}  // namespace kx
