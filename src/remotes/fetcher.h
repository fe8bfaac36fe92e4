// The fetcher of one reference: lazily opened, seekable content streams.
#pragma once

#include <memory>

#include "remotes/request.h"
#include "remotes/resolver.h"

namespace korvane::remotes {

std::shared_ptr<Fetcher> NewDockerFetcher(RefBase base);

}  // namespace korvane::remotes
