#include "examples/edgedetection/batch_threads.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/files.h"

namespace kx {
namespace {

// An image's angles rows are written as the table's first rows; the writer moves the formula's
// row references below the rows of the images before it, and leaves every other byte alone.
TEST(AppendAnglesRows, MovesFormulaRowsBelowEarlierRows) {
  struct Case {
    std::string rows;
    int32_t before;
    std::string want;
    int32_t count;
  };
  const Case cases[] = {
      {"", 5, "", 0},
      {"a-\t1\t2\t-20\t0.1\t\n", 4, "a-\t1\t2\t-20\t0.1\t\n", 1},
      {"a-\t1\t2.00\t3.00\t=ABS(J2/TAN(RADIANS(D2)))\n", 0, "a-\t1\t2.00\t3.00\t=ABS(J2/TAN(RADIANS(D2)))\n", 1},
      {"a-\t1\t=ABS(J2/TAN(RADIANS(D2)))\nb-\t2\t\n", 7, "a-\t1\t=ABS(J9/TAN(RADIANS(D9)))\nb-\t2\t\n", 2},
      {"x\t\nx\t=ABS(J3/TAN(RADIANS(D3)))\n", 98, "x\t\nx\t=ABS(J101/TAN(RADIANS(D101)))\n", 2},
      // A name that looks like the formula, in a row without it, stays as it is.
      {"=ABS(J2/TAN(RADIANS(D2)))-\t1\t\n", 3, "=ABS(J2/TAN(RADIANS(D2)))-\t1\t\n", 1},
  };
  for (const Case& c : cases) {
    test::CapturedStream table;
    EXPECT_EQ(AppendAnglesRows(table.File(), c.rows, c.before), c.count) << c.rows;
    EXPECT_EQ(table.Text(), c.want) << c.rows;
  }
}

}  // namespace
}  // namespace kx
