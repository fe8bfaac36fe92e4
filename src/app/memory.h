// Watches the process's resident memory: gives free heap back to the system
// above the release mark and logs allocator statistics above the report mark.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "base/context.h"

namespace korvane::app {

// The file the service's monitor reads its resident size from; the tests of
// the monitor (tests/app) pass a file of their own instead.
inline constexpr const char* statmFilePath = "/proc/self/statm";
inline constexpr int64_t kReleaseMarkPages = 10240;
inline constexpr int64_t kReportMarkPages = 6400;

// A pass every period from now on, until ctx is done (the service cancels it
// at shutdown and joins the monitor's thread). statm is the file read for the
// resident size (statmFilePath in the service).
void DumpMemoryStats(const base::Context& ctx, std::chrono::milliseconds period, const std::string& statm);
// One pass of the monitor (what DumpMemoryStats repeats).
void MemoryPass(const std::string& statm);
// statm text (without its newline) and the resident page count.
std::pair<std::string, int64_t> procOSMemStats(const std::string& statm);
int64_t rssFromStatmData(const std::string& statm);

}  // namespace korvane::app
