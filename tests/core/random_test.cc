#include "core/random.h"

#include <gtest/gtest.h>

namespace kx {
namespace {

// The first values of the sequence from state 1, as the classic C library generator with this
// recurrence gives them.
TEST(Random, StartsFromStateOneWithTheKnownSequence) {
  CRandom r;
  for (const int32_t want : {41, 18467, 6334, 26500, 19169, 15724, 11478, 29358, 26962, 24464}) {
    EXPECT_EQ(r.Next(), want);
  }
}

TEST(Random, ValuesStayInRangeAndStateWrapsModulo32Bits) {
  CRandom r(0xFFFFFFFFu);
  const int32_t v = r.Next();
  EXPECT_EQ(r.State(), 0xFFFFFFFFu * 214013u + 2531011u);
  EXPECT_EQ(v, static_cast<int32_t>((r.State() >> 16) & 0x7FFF));
  for (int i = 0; i < 100000; ++i) {
    const int32_t x = r.Next();
    ASSERT_GE(x, 0);
    ASSERT_LE(x, CRandom::kMax);
  }
}

TEST(Random, ProcessGeneratorIsOneSharedSequence) {
  CRandom& a = ProcessRandom();
  CRandom& b = ProcessRandom();
  EXPECT_EQ(&a, &b);
  const uint32_t before = a.State();
  CRandom copy(before);
  const int32_t want = copy.Next();
  EXPECT_EQ(b.Next(), want);
  EXPECT_EQ(a.State(), copy.State());
}

}  // namespace
}  // namespace kx
