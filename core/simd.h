// The process-wide switch for vector kernels.
//
// Every operation of the library that has a vector kernel keeps its scalar twin as the
// reference and picks between them in one place, consulting this switch. The vector kernels are
// chosen at run time from the processor's features (Highway dynamic dispatch) and give results
// identical to the scalar rules, so the switch changes speed only. Tests use it to compare the
// two paths; benchmarks use it for A/B timing. Kernels are on by default.
#pragma once

namespace kx {

void SetVectorKernelsEnabled(bool enabled);
bool VectorKernelsEnabled();

// Restores the previous setting when it goes out of scope.
class ScopedVectorKernels {
 public:
  explicit ScopedVectorKernels(bool enabled) : previous_(VectorKernelsEnabled()) { SetVectorKernelsEnabled(enabled); }
  ~ScopedVectorKernels() { SetVectorKernelsEnabled(previous_); }
  ScopedVectorKernels(const ScopedVectorKernels&) = delete;
  ScopedVectorKernels& operator=(const ScopedVectorKernels&) = delete;

 private:
  bool previous_;
};

}  // namespace kx
