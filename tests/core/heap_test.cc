#include "core/heap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace kx {
namespace {

// The sanitizers bring allocators of their own, which leave the brk heap alone.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

// The largest span of the brk heap that asks for transparent huge pages ("hg" among its
// VmFlags), in bytes.
uint64_t AdvisedHeapBytes() {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  uint64_t size = 0, best = 0;
  bool heap = false;
  while (std::getline(smaps, line)) {
    if (line.find("[heap]") != std::string::npos) {
      heap = true;
      size = 0;
    } else if (line.rfind("Size:", 0) == 0) {
      std::istringstream(line.substr(5)) >> size;
    } else if (line.rfind("VmFlags:", 0) == 0) {
      if (heap && (line + " ").find(" hg ") != std::string::npos && size * 1024 > best) best = size * 1024;
      heap = false;
    }
  }
  return best;
}

// The heap is grown ahead and advised for huge pages, and blocks larger than glibc would ever
// keep in it (a 12 MP photo's edgel table) come from that span too. In a child, so this
// process's heap stays as it is.
TEST(KeepFreedMemoryInHeap, ReservesAHeapOnHugePages) {
  if (!std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled")) GTEST_SKIP() << "no transparent huge pages";
  EXPECT_EXIT(
      {
        KeepFreedMemoryInHeap();
        const char* const top = static_cast<const char*>(sbrk(0));
        void* volatile block = std::malloc(size_t{100} << 20);
        const bool inHeap = static_cast<const char*>(block) < top;
        std::free(block);
        _exit(AdvisedHeapBytes() >= (uint64_t{900} << 20) && inHeap ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace kx
