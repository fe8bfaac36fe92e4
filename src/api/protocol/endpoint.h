// Where the service listens in live-debug mode and where the client
// subcommand connects.
#pragma once

namespace korvane::api::protocol {

inline constexpr const char kSocketPath[] = "/tmp/korvane.sock";

}  // namespace korvane::api::protocol
