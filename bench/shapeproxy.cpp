// A shaping TCP proxy for benchmarks: a registry one round trip away, behind
// a link that gives each connection a fixed download rate, and optionally
// caps all of them together.
//
//   shapeproxy --upstream HOST:PORT --rtt-ms MS --rate BYTES_PER_S
//              [--link-rate BYTES_PER_S] --port-file FILE [--stats-file FILE]
//
// Listens on a free port of 127.0.0.1 and writes the port number to the port
// file (by rename, last). Every connection accepted is forwarded to the
// upstream on a connection of its own. Each chunk of data, in both directions,
// is held RTT/2 before it is passed on: a request reaches the upstream RTT/2
// after the client sent it, and the answer's bytes reach the client RTT/2
// after the upstream sent them. Downstream (upstream -> client) every
// connection is also paced to --rate bytes per second (0: no cap) by a token
// bucket 1 ms deep: a read of n bytes occupies the connection's link for
// n/rate, and its bytes are delivered when that time and the delay are over.
// The upload direction is delayed, not capped.
//
// --link-rate (0 or absent: none) caps the downstream of all connections
// together, as one thin link would: a second token bucket, 1 ms deep, shared
// by every connection. A read of n bytes also occupies the shared link for
// n/link-rate, queued behind what the other connections read before it, and
// its bytes are delivered when both links are through with them. A
// connection reads its next chunk only once the shared link has sent its
// last one, so the connections with data take turns, chunk by chunk: the
// link is shared fairly.
//
// Each direction of a connection has a reader thread (blocking reads of at
// most 64 KiB, stamped with their delivery time) and a writer thread that
// sends them when due; the queue between the two is bounded, so a slow
// client stops the reads from the upstream (as a full TCP window would).
//
// The stats file (rewritten by rename whenever a connection opens or closes,
// and when the proxy ends on SIGTERM/SIGINT) holds lines "key value":
//   connections  connections accepted
//   max_open     most connections open at once
//   bytes_down   bytes passed on to clients
//   bytes_up     bytes passed on to the upstream
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::duration<double>;

constexpr size_t kReadSize = 64 * 1024;
constexpr int kMaxConnections = 256;
// Credit a connection's link may keep while idle or while a thread wakes
// late: the depth of the token bucket, as time at the rate.
constexpr auto kSlack = std::chrono::milliseconds(1);

struct Options {
  std::string Upstream;
  double RttMs = 0;
  uint64_t Rate = 0;
  uint64_t LinkRate = 0;
  std::string PortFile;
  std::string StatsFile;
};
Options opt;
sockaddr_storage upstreamAddr{};
socklen_t upstreamLen = 0;

std::atomic<uint64_t> bytesDown{0}, bytesUp{0};

// The link shared by every connection's downstream (--link-rate): when it has
// sent everything reserved on it so far.
std::mutex linkMu;
Clock::time_point linkFreeAt = Clock::time_point::min();
std::mutex statsMu;
uint64_t connections = 0;
int openNow = 0, maxOpen = 0;

[[noreturn]] void Die(const std::string& msg) {
  fprintf(stderr, "shapeproxy: %s\n", msg.c_str());
  exit(2);
}

// Writes the file by rename, so a reader sees the old or the new content.
void WriteFileAtomic(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  FILE* f = fopen(tmp.c_str(), "w");
  if (!f) return;
  fwrite(text.data(), 1, text.size(), f);
  if (fclose(f) == 0) rename(tmp.c_str(), path.c_str());
}

// Called with statsMu held.
void WriteStatsLocked() {
  if (opt.StatsFile.empty()) return;
  char buf[256];
  snprintf(buf, sizeof buf, "connections %llu\nmax_open %d\nbytes_down %llu\nbytes_up %llu\n",
           static_cast<unsigned long long>(connections), maxOpen,
           static_cast<unsigned long long>(bytesDown.load()), static_cast<unsigned long long>(bytesUp.load()));
  WriteFileAtomic(opt.StatsFile, buf);
}

// Threads with small stacks: four per connection.
void Spawn(std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* heap = new std::function<void()>(std::move(fn));
  pthread_t t;
  int rc = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
        (*f)();
        return nullptr;
      },
      heap);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete heap;
    Die(std::string("pthread_create: ") + strerror(rc));
  }
}

struct Chunk {
  Clock::time_point Due;
  std::unique_ptr<char[]> Data;
  size_t Len = 0;  // 0: end of stream
};

// One direction of a connection.
struct Pipe {
  int From = -1, To = -1;
  uint64_t Rate = 0;  // bytes/s, 0: no cap
  bool Shared = false;  // also through the shared link (--link-rate)
  size_t Cap = 0;     // bytes queued at most
  std::atomic<uint64_t>* Counter = nullptr;

  std::mutex Mu;
  std::condition_variable Filled, Drained;
  std::deque<Chunk> Queue;
  size_t Queued = 0;
  bool Aborted = false;
};

struct Conn {
  int Client = -1, Upstream = -1;
  Pipe Up, Down;
  std::atomic<int> Running{4};

  ~Conn() {
    close(Client);
    close(Upstream);
  }

  // Ends both directions at once: blocked reads and writes return, waiting
  // threads wake.
  void Abort() {
    shutdown(Client, SHUT_RDWR);
    shutdown(Upstream, SHUT_RDWR);
    for (Pipe* p : {&Up, &Down}) {
      std::lock_guard lk(p->Mu);
      p->Aborted = true;
      p->Filled.notify_all();
      p->Drained.notify_all();
    }
  }
};

Duration Delay() { return Duration(opt.RttMs / 2000.0); }
Duration Transmit(size_t n, uint64_t rate) { return Duration(static_cast<double>(n) / static_cast<double>(rate)); }
Clock::time_point At(Clock::time_point base, Duration d) {
  return base + std::chrono::duration_cast<Clock::duration>(d);
}
// (sleep_until itself subtracts now from the time point, which overflows for
// time_point::min.)
void SleepUntil(Clock::time_point t) {
  if (t > Clock::now()) std::this_thread::sleep_until(t);
}

// Reserves n bytes on the shared link, behind everything reserved before;
// answers when the link has sent them.
Clock::time_point ReserveSharedLink(Clock::time_point now, size_t n) {
  std::lock_guard lk(linkMu);
  linkFreeAt = At(std::max(linkFreeAt, now - kSlack), Transmit(n, opt.LinkRate));
  return linkFreeAt;
}

void ReadLoop(Conn& c, Pipe& p) {
  // When the connection's link has sent everything read so far.
  Clock::time_point linkFree = Clock::time_point::min();
  // When the shared link has sent this connection's last chunk.
  Clock::time_point sharedDone = Clock::time_point::min();
  for (;;) {
    if (p.Rate != 0) SleepUntil(linkFree);
    if (p.Shared) SleepUntil(sharedDone);
    {
      std::unique_lock lk(p.Mu);
      p.Drained.wait(lk, [&] { return p.Aborted || p.Queued < p.Cap; });
      if (p.Aborted) return;
    }
    Chunk ch;
    ch.Data = std::make_unique_for_overwrite<char[]>(kReadSize);
    ssize_t n;
    do n = read(p.From, ch.Data.get(), kReadSize);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
      c.Abort();
      return;
    }
    auto now = Clock::now();
    ch.Len = static_cast<size_t>(n);
    // The credit shortens the time on the link, never the delay.
    if (p.Rate != 0 && n > 0) linkFree = At(std::max(linkFree, now - kSlack), Transmit(ch.Len, p.Rate));
    if (p.Shared && n > 0) sharedDone = ReserveSharedLink(now, ch.Len);
    ch.Due = At(std::max({now, linkFree, sharedDone}), Delay());
    {
      std::lock_guard lk(p.Mu);
      if (p.Aborted) return;
      p.Queued += ch.Len;
      p.Queue.push_back(std::move(ch));
      p.Filled.notify_one();
    }
    if (n == 0) return;
  }
}

void WriteLoop(Conn& c, Pipe& p) {
  // When the last chunk sent was through (its planned time, or the end of a
  // write that blocked on a full client less the slack).
  Clock::time_point lastEnd = Clock::time_point::min();
  for (;;) {
    Chunk ch;
    {
      std::unique_lock lk(p.Mu);
      p.Filled.wait(lk, [&] { return p.Aborted || !p.Queue.empty(); });
      if (p.Aborted) return;
      ch = std::move(p.Queue.front());
      p.Queue.pop_front();
      p.Queued -= ch.Len;
      p.Drained.notify_one();
    }
    auto at = ch.Due;
    if (p.Rate != 0 && ch.Len != 0 && lastEnd != Clock::time_point::min())
      at = std::max(at, At(lastEnd, Transmit(ch.Len, p.Rate)));
    SleepUntil(at);
    if (ch.Len == 0) {
      shutdown(p.To, SHUT_WR);
      return;
    }
    // Counted before it is sent, so a peer that has the bytes finds them
    // counted.
    *p.Counter += ch.Len;
    size_t off = 0;
    while (off < ch.Len) {
      ssize_t n = send(p.To, ch.Data.get() + off, ch.Len - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        c.Abort();
        return;
      }
      off += static_cast<size_t>(n);
    }
    lastEnd = std::max(at, Clock::now() - kSlack);
  }
}

void Finished(const std::shared_ptr<Conn>& c) {
  if (--c->Running != 0) return;
  std::lock_guard lk(statsMu);
  openNow--;
  WriteStatsLocked();
}

void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void Serve(int client) {
  int up = socket(upstreamAddr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (up < 0 || connect(up, reinterpret_cast<sockaddr*>(&upstreamAddr), upstreamLen) != 0) {
    if (up >= 0) close(up);
    close(client);
    std::lock_guard lk(statsMu);
    openNow--;
    WriteStatsLocked();
    return;
  }
  SetNoDelay(client);
  SetNoDelay(up);
  auto c = std::make_shared<Conn>();
  c->Client = client;
  c->Upstream = up;
  auto delayBytes = [](uint64_t rate) { return static_cast<size_t>(static_cast<double>(rate) * opt.RttMs / 2000.0); };
  c->Up.From = client;
  c->Up.To = up;
  c->Up.Rate = 0;
  c->Up.Cap = 4 << 20;
  c->Up.Counter = &bytesUp;
  c->Down.From = up;
  c->Down.To = client;
  c->Down.Rate = opt.Rate;
  c->Down.Shared = opt.LinkRate != 0;
  // Enough to keep the link busy through the delay, and a few reads more.
  uint64_t paced = opt.Rate;
  if (opt.LinkRate != 0) paced = paced == 0 ? opt.LinkRate : std::min(paced, opt.LinkRate);
  c->Down.Cap = paced != 0 ? delayBytes(paced) + 4 * kReadSize : 4 << 20;
  c->Down.Counter = &bytesDown;
  for (Pipe* p : {&c->Up, &c->Down}) {
    Spawn([c, p] {
      ReadLoop(*c, *p);
      Finished(c);
    });
    Spawn([c, p] {
      WriteLoop(*c, *p);
      Finished(c);
    });
  }
}

void ParseArgs(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc) Die("missing value for " + a);
    std::string v = argv[++i];
    char* end = nullptr;
    if (a == "--upstream") {
      opt.Upstream = v;
    } else if (a == "--rtt-ms") {
      opt.RttMs = strtod(v.c_str(), &end);
      if (*end != '\0' || opt.RttMs < 0 || opt.RttMs > 60000) Die("bad --rtt-ms " + v);
    } else if (a == "--rate") {
      opt.Rate = strtoull(v.c_str(), &end, 10);
      if (*end != '\0' || v.empty() || v[0] == '-') Die("bad --rate " + v);
    } else if (a == "--link-rate") {
      opt.LinkRate = strtoull(v.c_str(), &end, 10);
      if (*end != '\0' || v.empty() || v[0] == '-') Die("bad --link-rate " + v);
    } else if (a == "--port-file") {
      opt.PortFile = v;
    } else if (a == "--stats-file") {
      opt.StatsFile = v;
    } else {
      Die("unknown flag " + a);
    }
  }
  if (opt.Upstream.empty() || opt.PortFile.empty())
    Die("usage: shapeproxy --upstream HOST:PORT --rtt-ms MS --rate BYTES_PER_S [--link-rate BYTES_PER_S] "
        "--port-file FILE [--stats-file FILE]");
  auto colon = opt.Upstream.rfind(':');
  if (colon == std::string::npos) Die("bad --upstream " + opt.Upstream);
  std::string host = opt.Upstream.substr(0, colon), port = opt.Upstream.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    Die("upstream " + opt.Upstream + ": " + gai_strerror(rc));
  memcpy(&upstreamAddr, res->ai_addr, res->ai_addrlen);
  upstreamLen = res->ai_addrlen;
  freeaddrinfo(res);
}

}  // namespace

int main(int argc, char** argv) {
  ParseArgs(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  // SIGTERM / SIGINT: the last stats, then exit. Blocked here, so every
  // thread inherits the mask and only the waiting thread takes them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig;
    sigwait(&set, &sig);
    std::lock_guard lk(statsMu);
    WriteStatsLocked();
    _exit(0);
  }).detach();

  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(ls, 128) != 0)
    Die(std::string("listen: ") + strerror(errno));
  socklen_t len = sizeof addr;
  getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
  {
    std::lock_guard lk(statsMu);
    WriteStatsLocked();
  }
  WriteFileAtomic(opt.PortFile, std::to_string(ntohs(addr.sin_port)) + "\n");

  for (;;) {
    int c = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      Die(std::string("accept: ") + strerror(errno));
    }
    {
      std::lock_guard lk(statsMu);
      if (openNow >= kMaxConnections) {
        close(c);
        continue;
      }
      connections++;
      openNow++;
      maxOpen = std::max(maxOpen, openNow);
      WriteStatsLocked();
    }
    Serve(c);
  }
}
