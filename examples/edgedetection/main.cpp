// orlix: extracts edgels, curves, line segments, ellipses, bitangents and vanishing points from
// a directory of photographs. See examples/edgedetection/driver.h for the command line.
#include <malloc.h>

#include "examples/edgedetection/driver.h"

namespace {

// Every image allocates the same few dozen buffers of up to tens of megabytes and frees them at
// the end. With glibc's defaults most of them are mapped afresh for each image and unmapped at
// its end, so each image pays for clearing every page again (a batch of small photos took five
// times as many page faults as it had to, and a fifth of its time in the kernel). Keeping freed
// memory in the heap (up to the largest threshold glibc allows for a heap block) lets the next
// image reuse it; the peak stays that of the largest image.
void KeepFreedMemory() {
  constexpr int kMmapThreshold = 32 << 20;
  constexpr int kTrimThreshold = 512 << 20;
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

}  // namespace

int main(int argc, char** argv) {
  KeepFreedMemory();
  return kx::OrlixMain(argc, argv);
}
