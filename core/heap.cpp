#include "core/heap.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <limits>

namespace kx {
namespace {

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

// Extends the heap by `reserve` bytes of address space now and asks for transparent huge pages
// on them. The kernel gives the heap's pages one at a time on first touch otherwise, and each
// of those faults is costly on virtual machines (a 12 MP photo took 12,500 of them, a tenth of
// its time); with huge pages one fault serves 2 MB. The address space costs nothing until it is
// touched. Where the heap cannot grow (a strict overcommit limit) or the kernel has no huge
// pages, nothing changes.
void ReserveHugeHeap(size_t reserve, size_t mmapThreshold) {
  const int kDefaultTopPad = 128 * 1024;  // glibc's own
  void* const before = sbrk(0);
  if (before == reinterpret_cast<void*>(-1)) return;
  // A block larger than what is left at the heap's top (what the start-up freed) but below the
  // mmap threshold makes glibc grow the heap by the block and the pad; freed, it stays in the
  // heap (the trim threshold is far above it).
  mallopt(M_TOP_PAD, static_cast<int>(reserve));
  // volatile: the compiler may drop a malloc whose block is only freed.
  void* volatile block = std::malloc(mmapThreshold - 4096);
  std::free(block);
  mallopt(M_TOP_PAD, kDefaultTopPad);
  void* const after = sbrk(0);
  if (after == reinterpret_cast<void*>(-1)) return;
  const uintptr_t first = (reinterpret_cast<uintptr_t>(before) + kHugePage - 1) / kHugePage * kHugePage;
  const uintptr_t last = reinterpret_cast<uintptr_t>(after) / kHugePage * kHugePage;
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace

void KeepFreedMemoryInHeap() {
  constexpr int kMmapThreshold = 32 << 20;  // glibc's largest
  // Never trimmed: a top above the threshold would give the advised span back at the first free
  // and grow again without the advice.
  constexpr int kTrimThreshold = std::numeric_limits<int>::max();
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  mallopt(M_ARENA_MAX, 1);
  ReserveHugeHeap(size_t{1} << 30, kMmapThreshold);
  // Then no block is mapped on its own (glibc still maps one when the heap cannot grow).
  mallopt(M_MMAP_MAX, 0);
}

}  // namespace kx
