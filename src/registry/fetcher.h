// The fetcher of one reference: lazily opened, seekable content streams.
#pragma once

#include <memory>

#include "registry/request.h"
#include "registry/resolver.h"

namespace korvane::registry {

std::shared_ptr<Fetcher> NewDockerFetcher(RefBase refBase);

}  // namespace korvane::registry
