// Watches the process's resident memory: gives free heap back to the system
// above the release mark and logs allocator statistics above the report mark.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "base/context.h"

namespace korvane::debug {

// The file the monitor reads its resident size from ("/proc/self/statm").
// Replaceable: the memory monitor's tests (tests/debug) point it at a file of
// their own.
extern std::string statmFilePath;
inline constexpr int64_t kReleaseMarkPages = 10240;
inline constexpr int64_t kReportMarkPages = 6400;

// A pass every period from now on, until ctx is done (the service cancels it
// at shutdown and joins the monitor's thread).
void DumpMemoryStats(const base::Context& ctx, std::chrono::milliseconds period);
// One pass of the monitor (what DumpMemoryStats repeats).
void memoryPass();
// statm text (without its newline) and the resident page count.
std::pair<std::string, int64_t> procOSMemStats();
int64_t rssFromStatmData(const std::string& statm);

}  // namespace korvane::debug
