// Layer apply against the raw pipeline, in one run:
//   korvane: ApplyLayer (read file -> inflate -> SHA-256 -> tar entries) + syncfs
//   raw:     igzip -dc layer.tar.gz | tar -x  + sync   (verifies nothing)
// on the same ~1 GB gzip layer of this machine's /usr subtrees, into fresh
// directories of the same file system, rounds alternating.
//
//   archive_bench [rounds] [work dir]     (defaults: 3, /var/tmp/korvane-archive-bench)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "layer/archive.h"

// Builds the test layer once under the work directory, then times both ways of unpacking it in
// each round and prints medians over the rounds. A way's wall time is taken in two parts, the
// unpacking itself and a flush of the file system, so data still waiting in memory is charged to
// whoever wrote it. Korvane's half runs inside this process and the raw half in shell children,
// which decides whose CPU counters each half reads. Korvane's half goes first in a round because
// the raw half's decoded rate uses the byte count it reports.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Blocks until the shell ends and gives its exit code; a failed spawn or a death by signal gives
// -1, so comparing with 0 covers every failure. The wait is repeated because a signal can
// interrupt it.
int RunShell(const std::string& cmd) {
  // Fixed command lines of this program only.
  pid_t pid;
  const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class FileReader : public korvane::base::Reader {
 public:
  // A failed open leaves fd_ at -1 and shows up as the error of the first Read.
  explicit FileReader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FileReader() override { ::close(fd_); }
  size_t Read(std::span<uint8_t> buf, korvane::base::Error* err) override {
    *err = korvane::base::Error();
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) {
      *err = korvane::base::Errno(errno);
      return 0;
    }
    // read() marks the end of the file by returning 0, which the Reader interface expresses as an
    // error value instead.
    if (n == 0) *err = korvane::base::EOF_();
    return static_cast<size_t>(n);
  }

 private:
  int fd_;
};

std::string CpuModel() {
  std::ifstream f("/proc/cpuinfo");
  std::string line;
  while (std::getline(f, line)) {
    // The + 2 skips the colon and the blank after it.
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "?";
}

std::string StatusField(const char* name) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // name includes its colon, so the + 1 skips just the tab that follows it in /proc.
    if (line.rfind(name, 0) == 0) return line.substr(std::strlen(name) + 1);
  }
  return "?";
}

// User + system CPU seconds of this process (or of its waited-for children).
double CpuSeconds(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Sorts its own copy, so the caller's rounds keep their order. An even count takes the upper of
// the two middle values: index 2 of 4. At least one sample is needed.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Flushes the whole file system that holds dir, not dir alone, which is why leftovers of earlier
// steps are synced away before a timing starts.
double SyncfsOf(const std::string& dir) {
  const auto t0 = Clock::now();
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ::syncfs(fd);
  ::close(fd);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::string work = argc > 2 ? argv[2] : "/var/tmp/korvane-archive-bench";
  const std::string layer = work + "/layer.tar.gz";
  ::mkdir(work.c_str(), 0755);
  struct stat st;
  // A layer from an earlier run is used again, so later runs measure the same bytes.
  if (::stat(layer.c_str(), &st) != 0) {
    std::printf("building %s from /usr subtrees...\n", layer.c_str());
    // The rename comes last, so an interrupted build never leaves a partial file under the name
    // tested above. A pipeline's status is that of its last command, here igzip.
    const std::string cmd = "tar -C / -cf - usr/include usr/lib/gcc usr/bin usr/share/perl usr/libexec 2>/dev/null"
                            " | igzip -c > " + layer + ".part && mv " + layer + ".part " + layer;
    if (RunShell(cmd) != 0) {
      std::fprintf(stderr, "building the layer failed\n");
      return 1;
    }
    ::stat(layer.c_str(), &st);
  }
  const double compressedMB = static_cast<double>(st.st_size) / 1e6;
  std::printf("CPU: %s, %ld cores\n", CpuModel().c_str(), sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("layer: %s, %.0f MB compressed\n", layer.c_str(), compressedMB);
  RunShell("cat " + layer + " > /dev/null");  // both read it from the page cache

  std::vector<double> ours, oursSync, raw, rawSync, oursCpu, rawCpu;
  double decodedMB = 0;
  for (int r = 0; r < rounds; ++r) {
    const std::string a = work + "/korvane", b = work + "/raw";
    // The sync keeps the write-back of these deletions out of the timings below.
    RunShell("rm -rf " + a + " " + b + " && sync");
    ::mkdir(a.c_str(), 0755);
    {
      FileReader src(layer);
      const double c0 = CpuSeconds(RUSAGE_SELF);
      const auto t0 = Clock::now();
      auto res = korvane::layer::ApplyLayer(korvane::base::Context::Background(), src,
                                              korvane::layer::Decoding::Detect, a, {});
      const double s = std::chrono::duration<double>(Clock::now() - t0).count();
      if (!res.ok()) {
        std::fprintf(stderr, "apply failed: %s\n", res.error().Text().c_str());
        return 1;
      }
      // Read before the flush, so the CPU figure covers the apply alone.
      const double cpu = CpuSeconds(RUSAGE_SELF) - c0;
      const double f = SyncfsOf(a);
      decodedMB = static_cast<double>(res->DecodedBytes) / 1e6;
      ours.push_back(s);
      oursSync.push_back(s + f);
      oursCpu.push_back(cpu);
      // Rates divide by the time including the flush: 400 MB compressed in 2.0 s + 0.5 s prints
      // 160 MB/s.
      std::printf("round %d korvane: apply %.2f s + syncfs %.2f s = %.2f s (%.0f MB/s compressed, %.0f MB/s decoded),"
                  " CPU %.2f s\n", r + 1, s, f, s + f, compressedMB / (s + f), decodedMB / (s + f), cpu);
    }
    RunShell("rm -rf " + a + " && sync");
    ::mkdir(b.c_str(), 0755);
    {
      // Children count only once waited for. The shell waits for igzip and tar and RunShell waits
      // for the shell, so the difference holds all three.
      const double c0 = CpuSeconds(RUSAGE_CHILDREN);
      const auto t0 = Clock::now();
      if (RunShell("igzip -dc " + layer + " | tar -x -C " + b) != 0) {
        std::fprintf(stderr, "raw pipeline failed\n");
        return 1;
      }
      const double s = std::chrono::duration<double>(Clock::now() - t0).count();
      const double cpu = CpuSeconds(RUSAGE_CHILDREN) - c0;
      const double f = SyncfsOf(b);
      raw.push_back(s);
      rawSync.push_back(s + f);
      rawCpu.push_back(cpu);
      std::printf("round %d raw igzip|tar: %.2f s + sync %.2f s = %.2f s (%.0f MB/s compressed, %.0f MB/s decoded),"
                  " CPU %.2f s\n", r + 1, s, f, s + f, compressedMB / (s + f), decodedMB / (s + f), cpu);
    }
    RunShell("rm -rf " + b);
  }
  std::printf("decoded: %.0f MB\n", decodedMB);
  std::printf("median korvane %.2f s (%.2f s with syncfs), raw %.2f s (%.2f s with sync)\n", Median(ours),
              Median(oursSync), Median(raw), Median(rawSync));
  // Below 1 korvane is the faster one. The two medians are picked separately and may come from
  // different rounds.
  std::printf("ratio korvane/raw (with flush): %.2f; korvane %.0f MB/s decoded\n", Median(oursSync) / Median(rawSync),
              decodedMB / Median(oursSync));
  std::printf("CPU seconds (user+sys): korvane %.2f (inflate + SHA-256 + entries), raw %.2f (inflate + tar, no digest)\n",
              Median(oursCpu), Median(rawCpu));
  double load[1] = {0};
  if (::getloadavg(load, 1) == 1) std::printf("load average during the run: %.1f\n", load[0]);
  // The raw pipeline runs in processes of its own, so its memory is not part of this peak.
  std::printf("peak RSS of this process (VmHWM): %s\n", StatusField("VmHWM:").c_str());
  return 0;
}
