// Fires a burst of requests at a running service and prints what it cost:
// the answers by status, whether the 200 answers are identical, the wall
// time and the answers' median, and the service's peak threads, peak
// descriptors (sampled from /proc every 10 ms) and VmHWM after the burst.
//
//   burst <socket> <pid> <path> -n <count> <body file>     count copies of one body
//   burst <socket> <pid> <path> <body file> <body file>... one request per body
//
// One line on standard output, key=value pairs:
//   ok=1 answers=200:1000 identical=1 wall_ms=... p50_ms=... max_ms=...
//   threads=... fds=... hwm_kib=...
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/burst.h"

namespace {

std::string ReadAll(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  using korvane::testing::Burst;
  using korvane::testing::PostRequest;
  using korvane::testing::ProcPeak;
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <socket> <pid> <path> (-n <count> <body file> | <body file>...)\n", argv[0]);
    return 2;
  }
  const std::string socket = argv[1];
  const int pid = std::atoi(argv[2]);
  const std::string path = argv[3];
  std::vector<std::string> requests;
  if (std::string(argv[4]) == "-n" && argc == 7) {
    const std::string req = PostRequest(path, ReadAll(argv[6]));
    requests.assign(static_cast<size_t>(std::atol(argv[5])), req);
  } else {
    for (int i = 4; i < argc; ++i) requests.push_back(PostRequest(path, ReadAll(argv[i])));
  }
  ProcPeak peak(pid);
  auto result = Burst(socket, requests, std::chrono::seconds(1800));
  peak.Stop();
  const long hwm = ProcPeak::Status(pid, "VmHWM");

  std::string answers;
  for (const auto& [status, count] : result.ByStatus()) {
    answers += (answers.empty() ? "" : ",") + std::to_string(status) + ":" + std::to_string(count);
  }
  bool identical = true, allOk = true;
  for (const auto& a : result.Answers) {
    allOk = allOk && a.Status == 200;
    identical = identical && a.Status == 200 && a.Body == result.Answers[0].Body;
  }
  std::printf("ok=%d answers=%s identical=%d wall_ms=%ld p50_ms=%ld max_ms=%ld threads=%ld fds=%ld hwm_kib=%ld\n",
              allOk ? 1 : 0, answers.c_str(), identical ? 1 : 0, static_cast<long>(result.Seconds * 1000),
              static_cast<long>(result.Percentile(50) * 1000), static_cast<long>(result.Percentile(100) * 1000),
              peak.Threads(), peak.Fds(), hwm);
  if (std::getenv("BURST_DUMP")) {
    std::map<std::string, size_t> distinct;
    for (const auto& a : result.Answers) ++distinct[a.Body];
    for (const auto& [b, c] : distinct) std::fprintf(stderr, "%zu x %s\n", c, b.c_str());
  }
  if (!allOk) {
    for (const auto& a : result.Answers) {
      if (a.Status != 200) {
        std::fprintf(stderr, "first failed answer: %d %s\n", a.Status, a.Body.c_str());
        break;
      }
    }
  }
  return allOk ? 0 : 1;
}
