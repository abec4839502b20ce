#include "core/parallel.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kx {
namespace {

int32_t CoresOfProcess() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

struct Split {
  const std::function<void(int64_t, int64_t)>* fn = nullptr;
  int64_t n = 0;
  int64_t grain = 1;
  int64_t ranges = 0;
  int32_t helpersAllowed = 0;  // workers that may join, the caller not counted
  std::atomic<int64_t> next{0};
  std::atomic<int32_t> helpers{0};
  // Guarded by the pool's lock.
  int64_t finished = 0;
  int32_t active = 0;  // workers inside RunRanges or about to report
  std::condition_variable allDone;

  // Runs ranges until none is left; returns how many this thread ran.
  int64_t RunRanges() {
    int64_t ran = 0;
    for (;;) {
      int64_t r = next.fetch_add(1, std::memory_order_relaxed);
      if (r >= ranges) return ran;
      int64_t begin = r * grain;
      (*fn)(begin, std::min(n, begin + grain));
      ++ran;
    }
  }
};

class Workers {
 public:
  static Workers& Get() {
    // Never destroyed: workers may still be parked when static destructors run.
    static Workers* workers = new Workers;
    return *workers;
  }

  void SetThreads(int32_t threads) {
    std::lock_guard<std::mutex> hold(lock_);
    threads_ = threads <= 0 ? CoresOfProcess() : threads;
  }

  int32_t Threads() {
    std::lock_guard<std::mutex> hold(lock_);
    return threads_;
  }

  void Run(Split& split) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      split.helpersAllowed = static_cast<int32_t>(std::min<int64_t>(threads_ - 1, split.ranges - 1));
      if (split.helpersAllowed > 0) {
        while (static_cast<int32_t>(pool_.size()) < threads_ - 1) pool_.emplace_back([this] { Work(); });
        open_.push_back(&split);
        wake_.notify_all();
      }
    }
    int64_t ran = split.RunRanges();
    std::unique_lock<std::mutex> hold(lock_);
    if (split.helpersAllowed > 0) {
      auto it = std::find(open_.begin(), open_.end(), &split);
      if (it != open_.end()) open_.erase(it);
    }
    split.finished += ran;
    // Ranges all done is not enough: a worker that found none left still has to report before
    // the split (on this thread's stack) may go away.
    split.allDone.wait(hold, [&] { return split.finished == split.ranges && split.active == 0; });
  }

 private:
  void Work() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      wake_.wait(hold, [&] { return !open_.empty(); });
      Split* split = open_.front();
      // A split that has all the helpers it may have, or no range left to hand out, takes no
      // one else; it stays listed only until its caller removes it.
      if (split->helpers.fetch_add(1) >= split->helpersAllowed ||
          split->next.load(std::memory_order_relaxed) >= split->ranges) {
        open_.pop_front();
        continue;
      }
      ++split->active;
      hold.unlock();
      int64_t ran = split->RunRanges();
      hold.lock();
      split->finished += ran;
      if (--split->active == 0 && split->finished == split->ranges) split->allDone.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Split*> open_;
  std::vector<std::thread> pool_;
  int32_t threads_ = 1;
};

}  // namespace

void SetParallelThreads(int32_t threads) { Workers::Get().SetThreads(threads); }

int32_t ParallelThreads() { return Workers::Get().Threads(); }

void ParallelFor(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn) {
  if (n <= 0) return;
  grain = std::max<int64_t>(1, grain);
  Split split;
  split.fn = &fn;
  split.n = n;
  split.grain = grain;
  split.ranges = (n + grain - 1) / grain;
  if (split.ranges == 1 || ParallelThreads() == 1) {
    split.RunRanges();
    return;
  }
  Workers::Get().Run(split);
}

}  // namespace kx
