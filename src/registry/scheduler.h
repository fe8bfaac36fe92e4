// Registry connections of the whole process, scheduled per registry host.
#pragma once

namespace korvane::registry {

// The most requests (each on a connection of its own) in flight to one
// registry host at any time, whatever the number of pulls and resolves.
inline constexpr int kMaxHostConnections = 16;

}  // namespace korvane::registry
