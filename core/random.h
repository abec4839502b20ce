// CRandom: the program's pseudo-random generator, a linear congruential generator of integers in
// 0 ... 32767.
//
//   state' = state * 214013 + 2531011 (mod 2^32),   value = (state' >> 16) & 0x7FFF
//
// Every instance starts from state 1, so a sequence is fully determined by how many values were
// drawn before it; results never depend on the platform's rand(). ProcessRandom() is the one
// instance of the program: it is never reseeded, so the values one image gets depend on the
// images processed before it in the same run. Tests that need their own sequence make a local
// instance. Not synchronised: the program draws from one thread only.
#pragma once

#include <cstdint>

namespace kx {

class CRandom {
 public:
  static constexpr int32_t kMax = 0x7FFF;  // largest value Next() returns

  CRandom() = default;
  explicit CRandom(uint32_t state) : state_(state) {}

  int32_t Next() {
    state_ = state_ * 214013u + 2531011u;
    return static_cast<int32_t>((state_ >> 16) & 0x7FFFu);
  }
  uint32_t State() const { return state_; }

 private:
  uint32_t state_ = 1;
};

// The process-wide generator, created on first use with state 1.
CRandom& ProcessRandom();

}  // namespace kx
