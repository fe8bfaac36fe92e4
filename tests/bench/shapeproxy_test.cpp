// The benchmarks' shaping proxy, against a small upstream of the test's own:
// the bytes arrive intact in both directions, a download on one connection
// takes at least its size over the cap plus a round trip, downloads through a
// shared link cap take at least their bytes over it and share it fairly,
// every chunk waits the round trip, and the stats count what went through. Only lower bounds
// on time are checked: a busy machine only makes things slower.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/ports.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

uint8_t PatternByte(uint64_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 24); }

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(PatternByte(i));
  return s;
}

int Listen(int& port) {
  int s = korvane::testing::BindLoopback(port);
  return s >= 0 && listen(s, 16) == 0 ? s : -1;
}

int Connect(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  // No read waits forever (the test's own deadline comes well before).
  timeval tv{30, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return s;
}

bool WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads until end of stream (or max bytes); false on error or time-out.
bool ReadUpTo(int fd, std::string& out, size_t max) {
  char buf[65536];
  while (out.size() < max) {
    ssize_t n = read(fd, buf, std::min(sizeof buf, max - out.size()));
    if (n < 0) return false;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// The upstream: each connection sends one command line, "D <n>" (answer n
// bytes of the pattern, then close) or "E" (echo everything until the end of
// the stream, then close).
class Upstream {
 public:
  Upstream() {
    fd_ = Listen(port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread(Handle, c).detach();
      }
    });
  }
  ~Upstream() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int Port() const { return port_; }

 private:
  static void Handle(int c) {
    std::string line;
    char ch;
    while (line.size() < 64 && read(c, &ch, 1) == 1 && ch != '\n') line += ch;
    if (line.rfind("D ", 0) == 0) {
      WriteAll(c, Pattern(std::stoul(line.substr(2))));
    } else if (line == "E") {
      char buf[65536];
      ssize_t n;
      while ((n = read(c, buf, sizeof buf)) > 0)
        if (!WriteAll(c, std::string(buf, static_cast<size_t>(n)))) break;
    }
    close(c);
  }
  int fd_ = -1, port_ = 0;
  std::thread thread_;
};

class Proxy {
 public:
  Proxy(int upstreamPort, int rttMs, uint64_t rate, uint64_t linkRate = 0) {
    char tmpl[] = "/tmp/shapeproxy_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::string up = "127.0.0.1:" + std::to_string(upstreamPort), rtt = std::to_string(rttMs),
                r = std::to_string(rate), link = std::to_string(linkRate), portFile = dir_ + "/port",
                stats = dir_ + "/stats";
    std::vector<const char*> argv = {SHAPEPROXY_BIN, "--upstream", up.c_str(), "--rtt-ms",    rtt.c_str(),
                                     "--rate",       r.c_str(),    "--port-file", portFile.c_str(),
                                     "--stats-file", stats.c_str()};
    if (linkRate != 0) {
      argv.push_back("--link-rate");
      argv.push_back(link.c_str());
    }
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, SHAPEPROXY_BIN, nullptr, nullptr, const_cast<char**>(argv.data()), environ) != 0) pid_ = -1;
    for (int i = 0; i < 1000 && pid_ > 0; i++) {
      std::ifstream f(portFile);
      if (f >> port_) break;
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  ~Proxy() {
    Stop();
    std::filesystem::remove_all(dir_);
  }
  int Port() const { return port_; }
  // Ends the proxy (SIGTERM) and returns its last stats.
  std::map<std::string, uint64_t> Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    std::map<std::string, uint64_t> stats;
    std::ifstream f(dir_ + "/stats");
    std::string key;
    uint64_t value;
    while (f >> key >> value) stats[key] = value;
    return stats;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Two downloads at once, each on its own connection: each is paced to the
// cap on its own and delayed by the round trip; the bytes are intact; the
// stats count both connections, both open at once, and every byte.
TEST(ShapeProxy, DownloadsArePacedPerConnectionAndIntact) {
  constexpr size_t kSize = 1'500'000;
  constexpr uint64_t kRate = 1'000'000;
  constexpr int kRttMs = 100;
  Upstream upstream;
  Proxy proxy(upstream.Port(), kRttMs, kRate);
  ASSERT_NE(proxy.Port(), 0) << "proxy did not start";
  int fds[2] = {Connect(proxy.Port()), Connect(proxy.Port())};
  ASSERT_GE(fds[0], 0);
  ASSERT_GE(fds[1], 0);
  std::string got[2];
  double took[2] = {0, 0};
  bool ok[2] = {false, false};
  std::vector<std::thread> clients;
  for (int i = 0; i < 2; i++) {
    clients.emplace_back([&, i] {
      auto t0 = Clock::now();
      ok[i] = WriteAll(fds[i], "D " + std::to_string(kSize) + "\n") && ReadUpTo(fds[i], got[i], 2 * kSize);
      took[i] = Seconds(Clock::now() - t0);
    });
  }
  for (auto& t : clients) t.join();
  // Closed only now, so both were open at once.
  close(fds[0]);
  close(fds[1]);
  const std::string want = Pattern(kSize);
  // The link may hold 1 ms of credit at the start.
  const double floor = static_cast<double>(kSize) / kRate + kRttMs / 1000.0 - 0.001;
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(ok[i]) << "connection " << i;
    ASSERT_EQ(got[i].size(), kSize) << "connection " << i;
    EXPECT_TRUE(got[i] == want) << "connection " << i << ": bytes differ";
    EXPECT_GE(took[i], floor) << "connection " << i;
  }
  auto stats = proxy.Stop();
  EXPECT_EQ(stats["connections"], 2u);
  EXPECT_EQ(stats["max_open"], 2u);
  EXPECT_EQ(stats["bytes_down"], 2 * kSize);
  EXPECT_EQ(stats["bytes_up"], 2 * std::string("D 1500000\n").size());
}

// Downloads on several connections at once through a link cap shared by
// all of them (--link-rate, here below the per-connection rate): together
// they take at least their bytes over the link's rate plus the round trip,
// and the link is shared fairly, so even the first to finish waited for most
// of the others' bytes (a link that served the connections one after the
// other would end the first after a quarter of the time). The bytes are
// intact.
TEST(ShapeProxy, LinkRateIsSharedFairlyByAllConnections) {
  constexpr int kConns = 4;
  constexpr size_t kSize = 1'000'000;
  constexpr uint64_t kRate = 4'000'000, kLinkRate = 1'000'000;
  constexpr int kRttMs = 40;
  Upstream upstream;
  Proxy proxy(upstream.Port(), kRttMs, kRate, kLinkRate);
  ASSERT_NE(proxy.Port(), 0) << "proxy did not start";
  int fds[kConns];
  for (int& fd : fds) {
    fd = Connect(proxy.Port());
    ASSERT_GE(fd, 0);
  }
  std::string got[kConns];
  double took[kConns] = {};
  bool ok[kConns] = {};
  auto t0 = Clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < kConns; i++) {
    clients.emplace_back([&, i] {
      ok[i] = WriteAll(fds[i], "D " + std::to_string(kSize) + "\n") && ReadUpTo(fds[i], got[i], 2 * kSize);
      took[i] = Seconds(Clock::now() - t0);
    });
  }
  for (auto& t : clients) t.join();
  const double all = Seconds(Clock::now() - t0);
  for (int fd : fds) close(fd);
  const std::string want = Pattern(kSize);
  for (int i = 0; i < kConns; i++) {
    ASSERT_TRUE(ok[i]) << "connection " << i;
    ASSERT_EQ(got[i].size(), kSize) << "connection " << i;
    EXPECT_TRUE(got[i] == want) << "connection " << i << ": bytes differ";
  }
  // The shared link may hold 1 ms of credit at the start.
  const double floor = static_cast<double>(kConns * kSize) / kLinkRate + kRttMs / 1000.0 - 0.001;
  EXPECT_GE(all, floor) << "the connections together outran the link";
  const double first = *std::min_element(took, took + kConns);
  EXPECT_GE(first, 0.4 * floor) << "one connection had the link to itself";
  auto stats = proxy.Stop();
  EXPECT_EQ(stats["connections"], static_cast<uint64_t>(kConns));
  EXPECT_EQ(stats["bytes_down"], kConns * kSize);
}

// Each one-byte exchange on a kept connection waits the full round trip
// (every chunk is delayed, not just the first); a 1 MB echo comes back
// intact, no faster than the cap allows; half-closes pass through.
TEST(ShapeProxy, EveryChunkWaitsTheRoundTripBothWays) {
  constexpr int kRttMs = 200;
  constexpr uint64_t kRate = 1'000'000;
  Upstream upstream;
  Proxy proxy(upstream.Port(), kRttMs, kRate);
  ASSERT_NE(proxy.Port(), 0) << "proxy did not start";
  int fd = Connect(proxy.Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteAll(fd, "E\n"));
  for (int i = 0; i < 4; i++) {
    auto t0 = Clock::now();
    std::string b(1, static_cast<char>('a' + i)), got;
    ASSERT_TRUE(WriteAll(fd, b));
    ASSERT_TRUE(ReadUpTo(fd, got, 1));
    double took = Seconds(Clock::now() - t0);
    EXPECT_EQ(got, b);
    EXPECT_GE(took, kRttMs / 1000.0) << "exchange " << i;
  }

  constexpr size_t kSize = 1'000'000;
  const std::string data = Pattern(kSize);
  auto t0 = Clock::now();
  std::thread writer([&] {
    WriteAll(fd, data);
    shutdown(fd, SHUT_WR);
  });
  std::string got;
  bool ok = ReadUpTo(fd, got, 2 * kSize);  // to the end of the stream
  double took = Seconds(Clock::now() - t0);
  writer.join();
  close(fd);
  ASSERT_TRUE(ok);
  ASSERT_EQ(got.size(), kSize);
  EXPECT_TRUE(got == data) << "echoed bytes differ";
  EXPECT_GE(took, static_cast<double>(kSize) / kRate + kRttMs / 1000.0 - 0.001);
  auto stats = proxy.Stop();
  EXPECT_EQ(stats["connections"], 1u);
  EXPECT_EQ(stats["bytes_down"], kSize + 4);
  EXPECT_EQ(stats["bytes_up"], kSize + 4 + 2);
}

// An upstream that refuses: the client's connection is closed, not left open.
TEST(ShapeProxy, RefusedUpstreamClosesTheClient) {
  // A port bound but not listening: connections are refused, and nothing
  // else can take the port while the test holds it.
  int port = 0;
  int bound = korvane::testing::BindLoopback(port);
  ASSERT_GE(bound, 0);
  Proxy proxy(port, 10, 1'000'000);
  ASSERT_NE(proxy.Port(), 0) << "proxy did not start";
  int fd = Connect(proxy.Port());
  ASSERT_GE(fd, 0);
  std::string got;
  EXPECT_TRUE(ReadUpTo(fd, got, 1));
  EXPECT_EQ(got, "");
  close(fd);
  auto stats = proxy.Stop();
  close(bound);
  EXPECT_EQ(stats["connections"], 1u);
  EXPECT_EQ(stats["bytes_down"], 0u);
}

}  // namespace
