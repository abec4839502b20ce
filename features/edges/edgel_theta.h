// The angles of many edgels at once.
//
// UpdateTheta (edgel.h) costs a libm arctangent an edgel, a good part of what a detector spends
// on each. UpdateThetas gives every edgel of a run the very theta UpdateTheta would give it, bit
// for bit: a vector arctangent good to a relative 1e-14 forms each angle, and a lane whose angle
// in degrees lies too near half-way between two floats for that to decide the rounding (or whose
// direction is zero, huge, tiny or not finite) takes UpdateTheta's own path. The detectors set
// no theta while they work (nothing reads it before their output is complete) and call this
// once on what they found.
#pragma once

#include <cstddef>

#include "features/edges/edgel.h"

namespace kx {

// theta of edgels[0, count) from their n_x, n_y, as UpdateTheta sets it. Follows
// kx::VectorKernelsEnabled(); the scalar path is UpdateTheta itself.
void UpdateThetas(Edgel* edgels, size_t count);

}  // namespace kx
