/*
 * Keeps the vector-kernel switch in one atomic flag, written and read with relaxed ordering only.
 */
#include "core/simd.h"

#include <atomic>

namespace kx {
namespace {
std::atomic<bool> g_vectorKernels{true};
}  // namespace

void SetVectorKernelsEnabled(bool enabled) { g_vectorKernels.store(enabled, std::memory_order_relaxed); }

bool VectorKernelsEnabled() { return g_vectorKernels.load(std::memory_order_relaxed); }

}  // namespace kx
