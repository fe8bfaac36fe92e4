/*
 * Draws numbers from one shared Mersenne Twister, which callers reach through RandomUint64 and its
 * lock.
 */
#include "base/random.h"

#include <sys/random.h>

#include <chrono>
#include <mutex>
#include <random>

namespace korvane::base {

namespace {

std::mutex gMu;

std::mt19937_64& Generator() {
  static std::mt19937_64 g([] {
    uint64_t seed = 0;
    if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
      seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    }
    return seed;
  }());
  return g;
}

}  // namespace

uint64_t RandomUint64() {
  std::lock_guard lk(gMu);
  return Generator()();
}

// The top 53 bits fit a double exactly, so the largest result is 1 - 2^-53, never 1.
double RandomUnit() { return static_cast<double>(RandomUint64() >> 11) * 0x1.0p-53; }

}  // namespace korvane::base
