/*
 * Gives the replaceable flush hook its turn, then throws the failure.
 */
#include "base/verify.h"

namespace korvane::verify {

std::function<void()> flush = [] {};

void Fail(std::string msg) {
  if (flush) flush();
  throw AssertionFailure(std::move(msg));
}

}  // namespace korvane::verify
