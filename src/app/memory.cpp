/*
 * Samples the resident page count and acts when it passes either of two marks. DumpMemoryStats
 * repeats MemoryPass, which gets the count from procOSMemStats, which in turn has rssFromStatmData
 * parse the text. A file that cannot be read or parsed is logged and counts as 0 pages, so that
 * pass does nothing more.
 */
#include "app/memory.h"

#include <malloc.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "base/format.h"
#include "base/log.h"

namespace korvane::app {
namespace {
// A type of our own around the C library's struct, to which the formatter below can be attached.
struct HeapStats {
  struct mallinfo2 Info;
};
}  // namespace
}  // namespace korvane::app

// Must stand outside korvane::app and before the log call that formats a HeapStats, hence the
// namespace closed above and reopened below.
template <>
struct fmt::formatter<korvane::app::HeapStats> : korvane::base::StructFormatter {
  format_context::iterator format(const korvane::app::HeapStats& s, format_context& ctx) const {
    return korvane::base::Struct(ctx.out(), Plus)
        .Field("Arena", static_cast<uint64_t>(s.Info.arena))
        .Field("Mmap", static_cast<uint64_t>(s.Info.hblkhd))
        .Field("MmapChunks", static_cast<uint64_t>(s.Info.hblks))
        .Field("InUse", static_cast<uint64_t>(s.Info.uordblks))
        .Field("Free", static_cast<uint64_t>(s.Info.fordblks))
        .Field("FreeChunks", static_cast<uint64_t>(s.Info.ordblks))
        .Field("Releasable", static_cast<uint64_t>(s.Info.keepcost))
        .End();
  }
};

namespace korvane::app {

// For "2500 1200 300" the second field gives 1200. Fields are split at every single space, so a
// doubled space yields an empty field.
int64_t rssFromStatmData(const std::string& statm) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    size_t sp = statm.find(' ', start);
    fields.push_back(statm.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
    if (sp == std::string::npos) break;
    start = sp + 1;
  }
  if (fields.size() < 2) {
    log::Errorf("Invalid statm data {}", statm);
    return 0;
  }
  const std::string& f = fields[1];
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success.
  errno = 0;
  long long v = f.empty() ? 0 : std::strtoll(f.c_str(), &end, 10);
  // The empty test must come first: strtoll was not called then, and end is still null.
  if (f.empty() || *end != '\0' || errno == ERANGE) {
    log::Errorf("Invalid statm data {}", statm);
    return 0;
  }
  return v;
}

std::pair<std::string, int64_t> procOSMemStats(const std::string& statm) {
  std::ifstream in(statm, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) data.clear();
  if (data.empty()) {
    log::Errorf("Failed to read {}", statm);
    return {"", 0};
  }
  // Drops the trailing newline; the check above guarantees there is a byte to remove.
  data.pop_back();
  return {data, rssFromStatmData(data)};
}

void MemoryPass(const std::string& statmPath) {
  auto [statm, pages] = procOSMemStats(statmPath);
  // At 8000 pages a pass only logs. At 12000 it trims first, so the allocator figures show the
  // heap after the trim while the logged statm text dates from before it.
  if (pages > kReleaseMarkPages) malloc_trim(0);
  if (pages > kReportMarkPages) {
    HeapStats s{mallinfo2()};
    log::Warnf("{} {}, malloc stats {:+}", statmPath, statm, s);
  }
}

void DumpMemoryStats(const base::Context& ctx, std::chrono::milliseconds period, const std::string& statm) {
  // The first pass runs at once, before any waiting.
  do {
    MemoryPass(statm);
  } while (!ctx.WaitFor(period));
}

}  // namespace korvane::app
