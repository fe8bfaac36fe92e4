// The process's pseudo-random numbers (not for secrets): one generator,
// seeded from the kernel's random source at first use, drawn from under a
// lock.
#pragma once

#include <cstdint>

namespace korvane::base {

uint64_t RandomUint64();
// Uniform in [0, 1).
double RandomUnit();

}  // namespace korvane::base
