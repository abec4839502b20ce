/*
 * Prints a failed argument check's file, line and condition text to standard error.
 */
#include "core/result.h"

#include <cstdio>

namespace kx::detail {

void LogFailedCheck(const char* file, int line, const char* cond) {
  std::fprintf(stderr, "%s:%d: argument check failed: %s\n", file, line, cond);
}

}  // namespace kx::detail
