/*
 * Gives the single process-wide generator, built on its first call with state 1.
 */
#include "core/random.h"

namespace kx {

CRandom& ProcessRandom() {
  static CRandom generator;
  return generator;
}

}  // namespace kx
