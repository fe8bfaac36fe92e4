// The command-line client: resolve and pull through a running service.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "oci/descriptor.h"

namespace korvane::app {

// args[0] is "client", args[1] the subcommand.
base::Error RunClientCmd(const std::vector<std::string>& args);

// OCI ChainID over the layers' Diff digests, base layer first.
std::string getChainID(const std::vector<oci::Layer>& layers);
// The size figure in MiB printed by the resolve command.
int64_t SizeFigure(const std::vector<oci::Layer>& layers);

}  // namespace korvane::app
