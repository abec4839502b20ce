// orlix: extracts edgels, curves, line segments, ellipses, bitangents and vanishing points from
// a directory of photographs. See examples/edgedetection/driver.h for the command line.
#include "examples/edgedetection/driver.h"

int main(int argc, char** argv) { return kx::OrlixMain(argc, argv); }
