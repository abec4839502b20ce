// orlix: extracts edgels, curves, line segments, ellipses, bitangents and vanishing points from
// a directory of photographs. See examples/edgedetection/driver.h for the command line.
#include "core/heap.h"
#include "examples/edgedetection/driver.h"

int main(int argc, char** argv) {
  kx::KeepFreedMemoryInHeap();
  return kx::OrlixMain(argc, argv);
}
