/*
 * Tests ParallelFor, which splits the indices [0, n) into ranges of about grain indices and calls
 * a callback once per range, possibly from several threads. SetParallelThreads sets a thread count
 * shared by every caller, so the fixture sets it back to 1 after each test. RangesSeen records
 * each range handed out and counts visits per index, so the tests can check both the split and its
 * coverage.
 */
#include "core/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace kx {
namespace {

class ParallelTest : public ::testing::Test {
 protected:
  void TearDown() override { SetParallelThreads(1); }
};

using Ranges = std::set<std::pair<int64_t, int64_t>>;

// Visit counters are written without the lock because each index falls in exactly one range; only
// the shared set insert needs the mutex.
Ranges RangesSeen(int64_t n, int64_t grain, std::vector<int>* visits) {
  std::mutex lock;
  Ranges seen;
  ParallelFor(n, grain, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) ++(*visits)[static_cast<size_t>(i)];
    std::lock_guard<std::mutex> hold(lock);
    seen.insert({begin, end});
  });
  return seen;
}

// The ranges depend on n and grain only, whatever the thread count, and cover every index once.
TEST_F(ParallelTest, SameRangesOnAnyThreadCountEachIndexOnce) {
  const std::pair<int64_t, int64_t> cases[] = {{1, 1}, {7, 3}, {100, 7}, {1000, 1}, {5, 64}, {64, 64}};
  for (auto [n, grain] : cases) {
    Ranges first;
    for (int32_t threads : {1, 2, 3, 8}) {
      SetParallelThreads(threads);
      std::vector<int> visits(static_cast<size_t>(n), 0);
      Ranges seen = RangesSeen(n, grain, &visits);
      EXPECT_TRUE(std::all_of(visits.begin(), visits.end(), [](int v) { return v == 1; }))
          << "n " << n << " grain " << grain << " threads " << threads;
      // The thread list starts at 1, so first holds the single-threaded split, and every later
      // count must match it.
      if (threads == 1) first = seen;
      EXPECT_EQ(seen, first) << "n " << n << " grain " << grain << " threads " << threads;
    }
    // The range count is n divided by grain, rounded up: n 100 with grain 7 gives (100 + 6) / 7 =
    // 15 ranges, fourteen of 7 and one of 2.
    EXPECT_EQ(first.size(), static_cast<size_t>((n + grain - 1) / grain));
  }
}

TEST_F(ParallelTest, NothingToDoAndBadGrain) {
  SetParallelThreads(4);
  int calls = 0;
  ParallelFor(0, 8, [&](int64_t, int64_t) { ++calls; });
  // A negative n is treated like zero and never calls the callback.
  ParallelFor(-5, 8, [&](int64_t, int64_t) { ++calls; });
  EXPECT_EQ(calls, 0);
  std::vector<int> visits(10, 0);
  // With grain 0 taken as 1, n 10 gives ten ranges of one index each.
  EXPECT_EQ(RangesSeen(10, 0, &visits).size(), 10u);  // a grain below 1 counts as 1
}

// Several callers splitting at once (images of a batch in flight) share the workers and each
// gets all of its own ranges done, and no one else's.
TEST_F(ParallelTest, ConcurrentCallersShareTheWorkers) {
  SetParallelThreads(3);
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int c = 0; c < 6; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 50; ++round) {
        const int64_t n = 200 + c * 13 + round;
        // The counters are atomic because this caller's ranges may run on several workers at once;
        // n differs per caller and round, so each caller checks a differently sized split.
        std::vector<std::atomic<int>> visits(static_cast<size_t>(n));
        ParallelFor(n, 9, [&](int64_t begin, int64_t end) {
          for (int64_t i = begin; i < end; ++i) visits[static_cast<size_t>(i)].fetch_add(1);
        });
        for (auto& v : visits)
          if (v.load() != 1) wrong.fetch_add(1);
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ParallelTest, ZeroMeansEveryCore) {
  SetParallelThreads(0);
  // Zero asks for one thread per core, and the core count depends on the host, so only the lower
  // bound of 1 is checked.
  EXPECT_GE(ParallelThreads(), 1);
  SetParallelThreads(2);
  EXPECT_EQ(ParallelThreads(), 2);
}

}  // namespace
}  // namespace kx
