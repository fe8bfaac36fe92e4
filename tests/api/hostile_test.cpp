// The real binary against hostile and careless clients over its socket:
// oversized heads and bodies, transfer codings that would smuggle a second
// request, huge lists, slow and idle connections, too many connections, and
// clients that leave while their request runs. Each test checks the answer,
// that the service keeps serving, and where memory or threads are the point,
// the service's own figures in /proc.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/ports.h"
#include "common/service.h"
#include "common/stalling.h"
#include "api/protocol/records.h"

namespace korvane {
namespace {

namespace protocol = api::protocol;

using testing::ReadAnswer;
using testing::Service;
using testing::StallingRegistry;
using Clock = std::chrono::steady_clock;

int Connect() {
  int fd = testing::ConnectUnix(testing::kSocketPath);
  if (fd < 0) throw std::runtime_error("connect failed");
  return fd;
}

// Sends as much of data as the peer takes (it may close early).
void SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, std::min<size_t>(data.size() - off, 1 << 20), MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Reads until the peer closes or resets (or 30 s pass: then "TIMEOUT" is appended).
std::string ReadToClose(int fd) {
  std::string out;
  auto deadline = Clock::now() + std::chrono::seconds(30);
  char buf[65536];
  while (Clock::now() < deadline) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
  return out + "TIMEOUT";
}

// Whether fd has been closed by the peer within the deadline (bytes before
// the close are skipped).
bool ClosedWithin(int fd, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  char buf[4096];
  while (Clock::now() < deadline) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    if (recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}


int StatusOf(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

std::string BodyOf(const std::string& answer) {
  auto h = answer.find("\r\n\r\n");
  return h == std::string::npos ? "" : answer.substr(h + 4);
}

size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// A figure of /proc/<pid>/status, in its own unit (kB, or a count).
long ProcStatus(int pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Threads of pid named name (a lane's threads are "korvane-<lane>").
long NamedThreads(int pid, const std::string& name) {
  long n = 0;
  std::string task = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& t : std::filesystem::directory_iterator(task)) {
    std::ifstream f(t.path() / "comm");
    std::string comm;
    std::getline(f, comm);
    if (comm == name) ++n;
  }
  return n;
}

// Polls cond every 50 ms until it holds or limit passes.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

void ExpectStillServing(Service& svc) {
  auto a = svc.Request("GET", "/debug/pprof/cmdline", "");
  EXPECT_EQ(a.Status, 200) << "the service stopped serving";
}

std::string Post(const std::string& path, const std::string& body, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

TEST(Hostile, MalformedFramingIsRefusedAndTheConnectionClosed) {
  Service svc;
  const std::string smuggled = "GET /debug/pprof/cmdline HTTP/1.1\r\nHost: x\r\n\r\n";
  auto withTE = [&](const std::string& te) {
    return "POST /net/shutdown HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + te + "\r\n\r\n" + smuggled;
  };
  struct Case {
    const char* Name;
    std::string Request;
    int Status;
  } cases[] = {
      {"header line of 64 KiB", "GET /debug/pprof/ HTTP/1.1\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n", 431},
      {"header line of 1 MiB", "GET /debug/pprof/ HTTP/1.1\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n", 431},
      {"headers beyond the cap", "GET /debug/pprof/ HTTP/1.1\r\n" + [] {
         std::string s;
         for (int i = 0; i < 2000; ++i) s += "X-" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
         return s;
       }() + "\r\n",
       431},
      {"gzip", withTE("gzip"), 501},
      {"identity", withTE("identity"), 501},
      {"xchunked", withTE("xchunked"), 501},
      {"chunked, identity", withTE("chunked, identity"), 501},
      {"two transfer encodings",
       "POST /net/shutdown HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
           smuggled,
       501},
      {"chunked and a length",
       "POST /net/shutdown HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" +
           smuggled,
       400},
      {"absurd length", "POST /image/resolve HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775807\r\n\r\n{}", 413},
      {"length past the body limit", "POST /net/shutdown HTTP/1.1\r\nHost: x\r\nContent-Length: 33554433\r\n\r\n", 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    int fd = Connect();
    SendAll(fd, c.Request);
    std::string answer = ReadToClose(fd);
    close(fd);
    EXPECT_EQ(StatusOf(answer), c.Status) << answer.substr(0, 200);
    EXPECT_EQ(Count(answer, "HTTP/1.1 "), 1u) << "exactly one answer, no smuggled second one: " << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos);
  }
  ExpectStillServing(svc);
}

TEST(Hostile, BodiesPastTheLimitAre413AndCostNoMoreThanTheLimit) {
  Service svc;
  long rssBefore = ProcStatus(svc.Pid(), "VmRSS");
  // Content-Length past 32 MiB: refused from the head, the body is never read.
  {
    // The request is made before the connection: making 33 MiB can take
    // longer than the one second the server gives a new connection for its
    // head on a busy machine.
    const std::string request = Post("/image/resolve", std::string(33 << 20, 'x'));
    int fd = Connect();
    SendAll(fd, request);
    std::string answer = ReadToClose(fd);
    close(fd);
    EXPECT_EQ(StatusOf(answer), 413) << answer.substr(0, 200);
  }
  // A chunked body that grows past 32 MiB: the handler's read fails and the
  // route answers with its record, code 7.
  {
    int fd = Connect();
    std::string head = "POST /disk/mount HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    SendAll(fd, head);
    std::string chunk(1 << 20, ' ');
    std::string framed = "100000\r\n" + chunk + "\r\n";
    for (int i = 0; i < 40; ++i) SendAll(fd, framed);
    std::string answer = ReadToClose(fd);
    close(fd);
    ASSERT_EQ(StatusOf(answer), 413) << answer.substr(0, 300);
    auto [type, msg] = protocol::DecodeError(BodyOf(answer));
    EXPECT_EQ(type, protocol::ErrorTypeInvalidArgument);
    EXPECT_EQ(msg, "Disks mount request failed. Err Can't read HTTP request body.: http: request body too large");
  }
  // A body on a route that takes none is not kept: 20 MiB to /debug/pprof/
  // in chunks (no Content-Length to refuse up front).
  {
    int fd = Connect();
    SendAll(fd, "GET /debug/pprof/cmdline HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    std::string framed = "100000\r\n" + std::string(1 << 20, 'y') + "\r\n";
    std::thread sender([&] {
      for (int i = 0; i < 20; ++i) SendAll(fd, framed);
      SendAll(fd, "0\r\n\r\n");
    });
    std::string answer = ReadToClose(fd);
    sender.join();
    close(fd);
    EXPECT_EQ(StatusOf(answer), 200) << answer.substr(0, 200);
  }
  long hwm = ProcStatus(svc.Pid(), "VmHWM");
  EXPECT_LT(hwm - rssBefore, 96 * 1024) << "kB above the resident set at start";
  ExpectStillServing(svc);
}

TEST(Hostile, ListsAreCappedWhileReadingAndDecodingStaysSmall) {
  Service svc({}, {"DEBUG_TRACEROUTE=false"});
  auto list = [](size_t n, const std::string& item) {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + item;
    return s + "]";
  };
  // At the cap the lists decode (and the request fails later, elsewhere).
  auto a = svc.Post("/disk/unmount", list(protocol::kMaxRequestListEntries, "\"/nonexistent-korvane\""));
  EXPECT_EQ(protocol::DecodeError(a.Body).first, protocol::ErrorTypeSystem) << a.Body.substr(0, 200);
  struct Case {
    const char* Path;
    std::string Body;
    std::string Prefix;
  } cases[] = {
      {"/disk/unmount", list(protocol::kMaxRequestListEntries + 1, "\"/m\""), "Disks unmount request failed. Err "},
      {"/disk/mount", list(protocol::kMaxRequestListEntries + 1, "{}"), "Disks mount request failed. Err "},
      {"/image/pulllayers", "{\"Layers\":" + list(protocol::kMaxRequestListEntries + 1, "{}") + "}",
       "Image pull request failed. Err "},
      {"/net/configure", "{\"DNSServers\":" + list(protocol::kMaxRequestListEntries + 1, "\"1.1.1.1\"") + "}",
       "network configure request failed. Err "},
      {"/net/configure", "{\"IfaceMapping\":" + list(protocol::kMaxRequestListEntries + 1, "{}") + "}",
       "network configure request failed. Err "},
      {"/disk/mount", "[{\"MkfsOptions\":" + list(protocol::kMaxRequestListEntries + 1, "\"-F\"") + "}]",
       "Disks mount request failed. Err "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Path) + " " + c.Body.substr(0, 40));
    auto r = svc.Post(c.Path, c.Body);
    EXPECT_EQ(r.Status, 400);
    auto [type, msg] = protocol::DecodeError(r.Body);
    EXPECT_EQ(type, protocol::ErrorTypeInvalidArgument);
    EXPECT_EQ(msg.rfind(c.Prefix + "Invalid HTTP request data.: json: too many entries in ", 0), 0u) << msg;
  }

  // Two million empty layers (about 6 MB): refused at entry 4097, long
  // before a document tree of the whole body could be built.
  long rssBefore = ProcStatus(svc.Pid(), "VmRSS");
  auto big = svc.Post("/image/pulllayers", "{\"Layers\":" + list(2000000, "{}") + "}");
  EXPECT_EQ(big.Status, 400);
  EXPECT_EQ(protocol::DecodeError(big.Body).first, protocol::ErrorTypeInvalidArgument);
  long hwm = ProcStatus(svc.Pid(), "VmHWM");
  EXPECT_LT(hwm - rssBefore, 48 * 1024) << "kB above the resident set before the request";
  ExpectStillServing(svc);
}

TEST(Hostile, LogLinesCarryNoHugeFields) {
  Service svc;
  std::string path = "/" + std::string(20 << 20, 'p');
  size_t before = svc.Log().size();
  auto a = svc.Post("/disk/unmount", "[\"" + path + "\"]");
  EXPECT_EQ(a.Status, 400);
  EXPECT_EQ(protocol::DecodeError(a.Body).first, protocol::ErrorTypeSystem);
  std::string added = svc.Log().substr(before);
  EXPECT_LT(added.size(), 128u * 1024) << "the log grew by the field";
  EXPECT_NE(added.find("more bytes not logged)"), std::string::npos) << added.substr(0, 500);
  // Normal requests keep their lines unchanged.
  svc.Mark();
  svc.Post("/disk/unmount", R"(["/nonexistent-korvane"])");
  auto lines = svc.LinesSinceMark();
  ASSERT_GE(lines.size(), 2u);
  // The memory monitor's warnings may come in between: after the 20 MiB
  // request above the service can stay above its report mark for a while.
  auto received = std::find_if(lines.begin(), lines.end(), [](const testing::LogLine& l) {
    return l.Msg.rfind("Received request to unmount disks.", 0) == 0;
  });
  ASSERT_NE(received, lines.end());
  EXPECT_EQ(received->Msg, "Received request to unmount disks. Request [/nonexistent-korvane]");
}

TEST(Hostile, SlowBodiesAndIdleConnectionsAreCut) {
  Service svc({}, {"KORVANE_SERVER_LIMITS=bodyTimeout=300,idleTimeout=300"});
  // A body that never arrives: the handler's read ends at the deadline.
  int slow = Connect();
  SendAll(slow, "POST /disk/unmount HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n[\"/a\"");
  std::string answer = ReadToClose(slow);
  close(slow);
  ASSERT_EQ(StatusOf(answer), 400) << answer;
  auto [type, msg] = protocol::DecodeError(BodyOf(answer));
  EXPECT_EQ(type, protocol::ErrorTypeInvalidArgument);
  EXPECT_EQ(msg.rfind("Disks unmount request failed. Err Can't read HTTP request body.: ", 0), 0u) << msg;

  // A kept-alive connection with nothing more to say is closed.
  int idle = Connect();
  SendAll(idle, "GET /debug/pprof/cmdline HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(StatusOf(ReadAnswer(idle)), 200);
  EXPECT_TRUE(ClosedWithin(idle, std::chrono::seconds(20)));
  close(idle);
  ExpectStillServing(svc);
}

// Requests run on their lane's threads, at most `workers` at once; at most
// `queue` more wait, in order, and a request beyond that is answered 503
// at once. Connections that wait (for their body, in the queue, idle) cost
// no thread.
TEST(Hostile, LanesCapThreadsQueueInOrderAndAnswer503WhenFull) {
  Service svc({}, {"KORVANE_SERVER_LIMITS=other.workers=2,other.queue=3,bodyTimeout=60000"});
  // Once every lane thread has ended (they linger a second after work),
  // the service's own threads are what is left.
  ExpectStillServing(svc);
  ASSERT_TRUE(WaitUntil([&] { return NamedThreads(svc.Pid(), "korvane-other") == 0; }));
  const long idle = ProcStatus(svc.Pid(), "Threads");
  // Fifty requests whose bodies never come, and fifty connections that say
  // nothing: the loop holds them all without a thread.
  std::vector<int> waiting;
  for (int i = 0; i < 50; ++i) {
    int fd = Connect();
    SendAll(fd, "POST /disk/unmount HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n[");
    waiting.push_back(fd);
    waiting.push_back(Connect());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(ProcStatus(svc.Pid(), "Threads"), idle);
  for (int fd : waiting) close(fd);

  // Two requests that wait in their handler for a body the client sends
  // only once told to: the lane's two threads are taken.
  std::vector<int> held;
  for (int i = 0; i < 2; ++i) {
    int fd = Connect();
    SendAll(fd, testing::kHeldRequest);
    ASSERT_TRUE(testing::ReadInterim(fd)) << "no interim answer";
    held.push_back(fd);
  }
  EXPECT_EQ(NamedThreads(svc.Pid(), "korvane-other"), 2);
  // Three more wait for them, in order, without a thread of their own.
  std::vector<int> queued;
  for (int i = 0; i < 3; ++i) {
    int fd = Connect();
    SendAll(fd, "GET /debug/pprof/cmdline HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    queued.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(NamedThreads(svc.Pid(), "korvane-other"), 2);
  for (int fd : queued) {
    struct pollfd p = {fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "a queued request was served before its turn";
  }
  // The next one finds the queue full: a clear answer at once, not a dropped connection.
  {
    int fd = Connect();
    SendAll(fd, "GET /debug/pprof/cmdline HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string answer = ReadToClose(fd);
    close(fd);
    ASSERT_EQ(StatusOf(answer), 503) << answer;
    EXPECT_NE(answer.find("\r\nRetry-After: 1\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    auto [type, msg] = protocol::DecodeError(BodyOf(answer));
    EXPECT_EQ(type, protocol::ErrorTypeSystem);
    EXPECT_EQ(msg, "The service is busy: too many other requests wait already (3). Retry later");
  }
  // A request on another lane does not wait behind them.
  EXPECT_EQ(svc.Post("/image/resolve", "{").Status, 400);
  // The bodies come: the held requests are answered, then the queued ones.
  for (int fd : held) {
    SendAll(fd, "[]");
    EXPECT_EQ(StatusOf(ReadAnswer(fd)), 200);
    close(fd);
  }
  for (int fd : queued) {
    EXPECT_EQ(StatusOf(ReadToClose(fd)), 200);
    close(fd);
  }
  EXPECT_TRUE(WaitUntil([&] { return ProcStatus(svc.Pid(), "Threads") == idle; }));
}

// Disk and network requests never wait behind pulls: with the pull lane's
// one thread and its queue taken by pulls stuck on a registry, they are
// answered at once.
TEST(Hostile, DisksAndNetworkDoNotWaitBehindPulls) {
  StallingRegistry registry;
  Service svc({}, {"DEBUG_TRACEROUTE=false", "KORVANE_SERVER_LIMITS=pull.workers=1,pull.queue=1"});
  const std::string pull = R"({"PlainHTTP":true,"Image":"127.0.0.1:)" + std::to_string(registry.Port()) +
                           R"(/stall/x:latest","TargetPath":"/nonexistent-korvane","Layers":[]})";
  std::vector<int> pulls;
  for (int i = 0; i < 2; ++i) {
    pulls.push_back(Connect());
    SendAll(pulls.back(), Post("/image/pulllayers", pull));
  }
  ASSERT_TRUE(WaitUntil([&] { return registry.Accepted() > 0; })) << "the pull never reached the registry";
  // A third pull finds the lane's queue full.
  int third = Connect();
  SendAll(third, Post("/image/pulllayers", pull));
  EXPECT_EQ(StatusOf(ReadToClose(third)), 503) << svc.Log();
  close(third);
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/disk/unmount", "[]"}, {"/disk/mount", "[]"}, {"/net/shutdown", ""}}) {
    SCOPED_TRACE(path);
    int fd = Connect();
    SendAll(fd, Post(path, body, "Connection: close\r\n"));
    EXPECT_EQ(StatusOf(ReadToClose(fd)), 200);
    close(fd);
  }
  for (int fd : pulls) close(fd);
}

// The bytes of everything waiting (heads being read, queued requests) are
// capped together: past the cap a request is answered 503 at once, and the
// connections within it keep waiting.
TEST(Hostile, WaitingBytesAreCappedTogether) {
  Service svc({}, {"KORVANE_SERVER_LIMITS=maxBufferedBytes=1048576,headerTimeout=60000"});
  // Forty heads of 50 KiB that never end (whole header lines, which the
  // parser takes as they come): about twenty fit.
  std::string partial = "GET /debug/pprof/cmdline HTTP/1.1\r\n";
  for (int i = 0; partial.size() < 50 * 1024; ++i) partial += "X-" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
  std::vector<int> fds;
  for (int i = 0; i < 40; ++i) {
    fds.push_back(Connect());
    SendAll(fds.back(), partial);
  }
  // Once the service has read every byte sent (nothing left in the
  // sockets' queues), every answer it gives has been written.
  auto unread = [&] {
    int total = 0;
    for (int fd : fds) {
      int n = 0;
      if (ioctl(fd, SIOCOUTQ, &n) == 0) total += n;
    }
    return total;
  };
  ASSERT_TRUE(WaitUntil([&] { return unread() == 0; }, std::chrono::seconds(60))) << unread() << " bytes unread";
  int busy = 0, waiting = 0;
  for (int fd : fds) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 0) == 0) {
      ++waiting;
      continue;
    }
    std::string answer = ReadToClose(fd);
    ASSERT_EQ(StatusOf(answer), 503) << answer.substr(0, 300);
    auto [type, msg] = protocol::DecodeError(BodyOf(answer));
    EXPECT_EQ(type, protocol::ErrorTypeSystem);
    EXPECT_EQ(msg, "The service is busy: too much request data waiting. Retry later");
    ++busy;
  }
  EXPECT_GE(busy, 15);
  EXPECT_GE(waiting, 10);
  EXPECT_LE(waiting, 20) << "more than the cap was held";
  for (int fd : fds) close(fd);
  ExpectStillServing(svc);
}

// A client that leaves cancels its running request (whose threads then
// end), and takes its queued request out of the queue before it runs: a host
// that gives up and asks again does not get the work done twice.
TEST(Hostile, AClientThatLeavesCancelsItsRequest) {
  StallingRegistry registry;
  Service svc({}, {"DEBUG_TRACEROUTE=false", "KORVANE_SERVER_LIMITS=resolve.workers=1"});
  ExpectStillServing(svc);
  ASSERT_TRUE(WaitUntil([&] { return NamedThreads(svc.Pid(), "korvane-other") == 0; }));
  const long idle = ProcStatus(svc.Pid(), "Threads");
  const std::string body =
      R"({"PlainHTTP":true,"Image":"127.0.0.1:)" + std::to_string(registry.Port()) + R"(/stall/x:latest"})";
  int running = Connect();
  SendAll(running, Post("/image/resolve", body));
  ASSERT_TRUE(WaitUntil([&] { return registry.Accepted() > 0; })) << "the resolve never reached the registry";
  EXPECT_EQ(NamedThreads(svc.Pid(), "korvane-resolve"), 1);
  // A second resolve waits for the lane's one thread; its client leaves.
  int queued = Connect();
  SendAll(queued, Post("/image/resolve", body));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  close(queued);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  close(running);
  EXPECT_TRUE(WaitUntil([&] { return ProcStatus(svc.Pid(), "Threads") == idle; }))
      << ProcStatus(svc.Pid(), "Threads") << " threads, " << idle << " idle: the resolve went on";
  ExpectStillServing(svc);
  EXPECT_EQ(registry.Accepted(), 1) << "the request whose client left ran all the same";
  int logged = 0;
  for (const auto& l : svc.LogLines()) logged += l.Msg.rfind("Received request to resolve image", 0) == 0;
  EXPECT_EQ(logged, 1);
}

}  // namespace
}  // namespace korvane
