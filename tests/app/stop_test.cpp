// The end of serving, with the real binary: SIGTERM and SIGINT stop taking
// requests, answer what waits with 503, give what runs its grace period and
// then cancel it (its answer is still written), release the DHCP leases and
// exit 0; a second signal exits at once, and a request that ignores its
// cancellation does not hold the process past the grace plus its slack.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "api/protocol/records.h"
#include "common/netns.h"
#include "common/service.h"
#include "common/stalling.h"

namespace korvane {
namespace {

namespace protocol = api::protocol;
using namespace std::chrono_literals;
using testing::Service;
using testing::StallingRegistry;
using Clock = std::chrono::steady_clock;

// The stop's grace in these tests (the service's own is 5 s), and the slack
// main gives cancelled requests after it.
constexpr auto kGrace = 1500ms;
constexpr auto kSlack = 1500ms;

// The first line whose message begins with prefix.
const testing::LogLine* Find(const std::vector<testing::LogLine>& lines, const std::string& prefix) {
  for (const auto& l : lines)
    if (l.Msg.rfind(prefix, 0) == 0) return &l;
  return nullptr;
}

// Milliseconds between the service's "Received SIGTERM" line and the line
// beginning with last (its last word on the way out).
int64_t StopTook(const Service& svc, const std::string& last) {
  auto lines = svc.LogLines();
  const testing::LogLine* from = Find(lines, "Received SIGTERM: stopping");
  const testing::LogLine* to = Find(lines, last);
  if (from == nullptr || to == nullptr) return -1;
  return testing::LogTimeMs(*to) - testing::LogTimeMs(*from);
}

int Connect() { return testing::ConnectUnix(testing::kSocketPath); }

void Send(int fd, const std::string& data) {
  ASSERT_EQ(send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
}

// Everything until the peer closes (30 s at most).
std::string ReadToClose(int fd) {
  std::string out;
  char buf[4096];
  auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

int StatusOf(const std::string& answer) {
  return answer.rfind("HTTP/1.1 ", 0) == 0 && answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0;
}
std::string BodyOf(const std::string& answer) {
  auto h = answer.find("\r\n\r\n");
  return h == std::string::npos ? "" : answer.substr(h + 4);
}

std::string ResolveRequest(const StallingRegistry& registry) {
  const std::string body =
      R"({"PlainHTTP":true,"Image":"127.0.0.1:)" + std::to_string(registry.Port()) + R"(/stall/x:latest"})";
  return "POST /image/resolve HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

bool Exited0(const std::optional<int>& status) { return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0; }

TEST(Stop, AnIdleServiceExits0AndLeavesNoSocket) {
  Service svc;
  // A kept-alive connection with nothing in flight is simply closed.
  int idle = Connect();
  Send(idle, "GET /debug/pprof/cmdline HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(StatusOf(testing::ReadAnswer(idle)), 200);
  svc.Kill(SIGTERM);
  auto status = svc.WaitExit(30s);
  ASSERT_TRUE(status) << "still running: " << svc.Log();
  EXPECT_TRUE(Exited0(status)) << *status << svc.Log();
  EXPECT_EQ(ReadToClose(idle), "");
  close(idle);
  EXPECT_NE(access(testing::kSocketPath, F_OK), 0) << "the socket file is left";
  auto lines = svc.LogLines();
  EXPECT_NE(Find(lines, "Received SIGTERM: stopping"), nullptr) << svc.Log();
  ASSERT_NE(Find(lines, "Stopped"), nullptr) << svc.Log();
  EXPECT_EQ(lines.back().Msg, "Stopped");
}

// What runs gets the grace and then its cancellation (and still its
// answer); what finishes within the grace is answered as usual; what waits
// in a queue or arrives later is told 503 or finds no listener.
TEST(Stop, RequestsInFlightFinishOrAreCancelledAfterTheGrace) {
  StallingRegistry registry;
  Service svc({}, {"DEBUG_TRACEROUTE=false",
                   "KORVANE_SERVER_LIMITS=resolve.workers=1,stopGrace=" + std::to_string(kGrace.count())});
  // A resolve stuck on the registry, and one queued behind it.
  int running = Connect();
  Send(running, ResolveRequest(registry));
  auto deadline = Clock::now() + 30s;
  while (registry.Accepted() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_GT(registry.Accepted(), 0) << "the resolve never reached the registry";
  int queued = Connect();
  Send(queued, ResolveRequest(registry));
  // A request whose handler waits for a body the client sends only when told to.
  int slow = Connect();
  Send(slow, testing::kHeldRequest);
  ASSERT_TRUE(testing::ReadInterim(slow)) << "no interim answer";

  const auto signalled = Clock::now();
  svc.Kill(SIGTERM);
  // The queued request is told at once that the service stops.
  std::string q = ReadToClose(queued);
  close(queued);
  ASSERT_EQ(StatusOf(q), 503) << q;
  EXPECT_EQ(BodyOf(q), R"({"type":8,"msg":"The service is stopping"})" "\n");
  // No new connection is taken.
  int late = Connect();
  EXPECT_LT(late, 0) << "a connection was taken after the stop began";
  if (late >= 0) close(late);
  // The slow request finishes within the grace: it is answered as usual.
  Send(slow, "[]");
  std::string s = ReadToClose(slow);
  close(slow);
  EXPECT_EQ(StatusOf(s), 200) << s;
  EXPECT_NE(s.find("\r\nConnection: close\r\n"), std::string::npos) << s;
  // The stuck resolve is cancelled when the grace is over, and answered.
  std::string r = ReadToClose(running);
  close(running);
  EXPECT_GE(Clock::now() - signalled, kGrace) << "cancelled before the grace was over";
  ASSERT_EQ(StatusOf(r), 400) << r;
  EXPECT_NE(protocol::DecodeError(BodyOf(r)).second.find("context canceled"), std::string::npos) << r;

  auto status = svc.WaitExit(30s);
  ASSERT_TRUE(status) << "still running: " << svc.Log();
  EXPECT_TRUE(Exited0(status)) << *status;
  const int64_t took = StopTook(svc, "Stopped");
  EXPECT_GE(took, 0) << svc.Log();
  EXPECT_LE(took, std::chrono::duration_cast<std::chrono::milliseconds>(kGrace + 2s).count()) << svc.Log();
  EXPECT_EQ(registry.Accepted(), 1) << "the queued resolve ran";
}

TEST(Stop, ASecondSignalExitsAtOnce) {
  StallingRegistry registry;
  Service svc({}, {"DEBUG_TRACEROUTE=false", "KORVANE_SERVER_LIMITS=stopGrace=600000"});
  int running = Connect();
  Send(running, ResolveRequest(registry));
  auto deadline = Clock::now() + 30s;
  while (registry.Accepted() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_GT(registry.Accepted(), 0);
  svc.Kill(SIGTERM);
  // The stop has begun once the listener is gone.
  deadline = Clock::now() + 30s;
  int probe;
  while ((probe = Connect()) >= 0 && Clock::now() < deadline) {
    close(probe);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(svc.WaitExit(200ms)) << "it did not wait for the running request";
  svc.Kill(SIGINT);
  auto status = svc.WaitExit(30s);
  ASSERT_TRUE(status) << "the second signal did not end it: " << svc.Log();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + SIGINT) << *status;
  EXPECT_NE(Find(svc.LogLines(), "Received SIGINT again: exiting at once"), nullptr) << svc.Log();
  close(running);
}

// The end of serving releases every DHCP lease: dnsmasq sees the release.
TEST(Stop, SIGTERMReleasesTheDHCPLeases) {
  testing::VMNet net;
  auto dnsmasq = net.StartDnsmasq(0);
  Service svc;
  auto a = svc.Post("/net/configure", R"({"IfaceMapping":[{"Mode":0}]})");
  ASSERT_EQ(a.Status, 200) << a.Body << svc.Log() << net.DnsmasqLog(0);
  const std::string leased = a.Body.substr(a.Body.find("10.200.0."), a.Body.find('/') - a.Body.find("10.200.0."));
  ASSERT_NE(net.DnsmasqLeases(0).find(leased), std::string::npos) << net.DnsmasqLeases(0);

  svc.Kill(SIGTERM);
  auto status = svc.WaitExit(30s);
  ASSERT_TRUE(status) << "still running: " << svc.Log();
  EXPECT_TRUE(Exited0(status)) << *status << svc.Log();
  // The release went out before the process ended: dnsmasq has seen it.
  auto deadline = Clock::now() + 30s;
  while (net.DnsmasqLeases(0).find(leased) != std::string::npos && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(net.DnsmasqLeases(0).find(leased), std::string::npos) << net.DnsmasqLeases(0);
  EXPECT_NE(net.DnsmasqLog(0).find("DHCPRELEASE(peer0) " + leased), std::string::npos) << net.DnsmasqLog(0);
}

// A request that does not end when cancelled (a network configuration
// waiting for a link that never comes up, which takes no context) does not
// hold the stop: after the grace and the slack the process shuts the network
// down and exits 0 all the same.
TEST(Stop, ARequestThatIgnoresItsCancellationDoesNotHoldTheExit) {
  testing::VMNet net(testing::VMNet::Options{.Ifaces = 1, .VmLinksUp = false, .PeerLinksUp = false});
  Service svc({}, {"KORVANE_SERVER_LIMITS=stopGrace=" + std::to_string(kGrace.count())});
  auto configure = std::async(std::launch::async, [&] {
    return svc.Post("/net/configure", R"({"IfaceMapping":[{"IPCidr":"10.200.0.7/24","Mode":1}]})");
  });
  auto deadline = Clock::now() + 30s;
  while (Find(svc.LogLines(), "Received request to configure network.") == nullptr && Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_NE(Find(svc.LogLines(), "Received request to configure network."), nullptr) << svc.Log();
  svc.Kill(SIGTERM);
  auto status = svc.WaitExit(60s);
  ASSERT_TRUE(status) << "still running: " << svc.Log();
  EXPECT_TRUE(Exited0(status)) << *status << svc.Log();
  const int64_t took = StopTook(svc, "Stopping took longer than");
  EXPECT_GE(took, std::chrono::duration_cast<std::chrono::milliseconds>(kGrace + kSlack).count() - 50) << svc.Log();
  EXPECT_LE(took, std::chrono::duration_cast<std::chrono::milliseconds>(kGrace + 2s).count()) << svc.Log();
  EXPECT_EQ(configure.get().Status, 0) << "no answer: the process ended under it";
}

}  // namespace
}  // namespace korvane
