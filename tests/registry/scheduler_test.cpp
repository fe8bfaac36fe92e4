// The connection scheduler of a registry host (on a clock of the test's
// own where it adapts), and the sending of requests through it against a
// scripted server that throttles.
#include "registry/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "registry/miniserver.h"

namespace korvane::registry {
namespace {

using namespace std::chrono_literals;
using Clock = HostScheduler::Clock;
using testing::MiniRequest;
using testing::MiniResponse;
using testing::MiniServer;

// Log lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    log::SetLevel(log::Level::Debug);
    log::SetSink([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    });
  }
  ~LogCapture() { log::SetSink(nullptr); }
  std::vector<std::string> With(const std::string& part) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A clock that moves only when told.
struct FakeClock {
  Clock::time_point T = Clock::now();
  std::function<Clock::time_point()> Fn() {
    return [this] { return T; };
  }
};

// Connections go to the lowest order waiting, first come first served among
// equals; a waiter whose context ends gives up; no more are handed out than
// the limit.
TEST(HostScheduler, LowestOrderFirstWithinTheLimit) {
  auto s = std::make_shared<HostScheduler>("http://test:1");
  std::vector<std::shared_ptr<HostScheduler::Ticket>> held;
  for (int i = 0; i < kStartConnections; i++) {
    auto t = s->Acquire(base::Context::Background(), Order{});
    ASSERT_TRUE(t.ok());
    held.push_back(*t);
  }
  EXPECT_EQ(s->InFlight(), kStartConnections);

  std::mutex mu;
  std::vector<int> served;
  std::vector<std::thread> waiters;
  const std::vector<Order> orders = {{.Pull = 1, .Layer = 2}, {.Pull = 0, .Layer = 5}, {},
                                     {.Pull = 0, .Layer = 2, .Part = 3}, {.Pull = 0, .Layer = 2, .Part = 1}};
  std::atomic<int> started{0};
  for (size_t i = 0; i < orders.size(); i++) {
    waiters.emplace_back([&, i] {
      started++;
      auto t = s->Acquire(base::Context::Background(), orders[i]);
      ASSERT_TRUE(t.ok());
      std::lock_guard lk(mu);
      served.push_back(static_cast<int>(i));
      // Held until the test is done with the order: one at a time.
      (*t)->Release();
    });
    // In the order of the list, so that equal orders would be first come.
    while (started.load() <= static_cast<int>(i)) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);
  }
  auto quit = base::Context::Background().WithCancel();
  std::thread quitter([&] { EXPECT_FALSE(s->Acquire(quit, Order{}).ok()); });
  quit.Cancel();
  quitter.join();
  // Nobody is served while the limit is used up.
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(served.empty());
  }
  held.back()->Release();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(served, (std::vector<int>{2, 4, 3, 1, 0}));
  held.clear();
  EXPECT_EQ(s->InFlight(), 0);
}

// A 429 or a refused connection halves the limit once for all the requests
// that were out at the old limit; the limit then stays below the count that
// was refused, and never goes under one.
TEST(HostScheduler, RefusalsHalveOncePerStep) {
  LogCapture logs;
  FakeClock clock;
  auto s = std::make_shared<HostScheduler>("http://test:2", clock.Fn());
  auto a = s->Acquire(base::Context::Background(), Order{});
  auto b = s->Acquire(base::Context::Background(), Order{});
  ASSERT_TRUE(a.ok() && b.ok());
  s->Refused(**a, "429 Too Many Requests");
  s->Refused(**b, "429 Too Many Requests");
  EXPECT_EQ(s->Limit(), kStartConnections / 2) << "one halving for both";
  a->reset();
  auto c = s->Acquire(base::Context::Background(), Order{});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(s->InFlight(), 2);
  s->Refused(**c, "connection refused");
  EXPECT_EQ(s->Limit(), 1);
  auto lines = logs.With("Registry http://test:2: up to");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("up to 2 connections at once (was 4): 429 Too Many Requests"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("up to 1 connections at once (was 2): connection refused"), std::string::npos) << lines[1];
  b->reset();
  c->reset();
  auto d = s->Acquire(base::Context::Background(), Order{});
  ASSERT_TRUE(d.ok());
  s->Refused(**d, "429 Too Many Requests");
  EXPECT_EQ(s->Limit(), 1) << "never below one";
}

// Requests that wait for a connection and hold it once they have one.
class Crowd {
 public:
  Crowd(std::shared_ptr<HostScheduler> s, int n) : s_(std::move(s)) {
    for (int i = 0; i < n; i++) {
      threads_.emplace_back([this] {
        auto t = s_->Acquire(stop_, Order{.Pull = 9});
        stop_.WaitUntil(Clock::time_point::max());
      });
    }
  }
  ~Crowd() {
    stop_.Cancel();
    for (auto& t : threads_) t.join();
  }
  // Until every connection the limit allows is taken (or the crowd is).
  void Settle() const {
    ASSERT_TRUE(MiniServer::WaitFor([&] {
      return s_->InFlight() == s_->Limit() || s_->Waiting() == 0;
    }));
  }

 private:
  std::shared_ptr<HostScheduler> s_;
  base::Context stop_ = base::Context::Background().WithCancel();
  std::vector<std::thread> threads_;
};

// While requests wait for connections, the limit doubles as long as each
// step brings more bytes, holds once a step brings nothing, and stops at
// kMaxHostConnections; without waiters it does not move.
TEST(HostScheduler, ProbesUpWhileThroughputGrows) {
  LogCapture logs;
  FakeClock clock;
  // One window: a second of bytes on the test's own connection, then an
  // answer, at which the scheduler looks at it.
  auto window = [&](HostScheduler& s, HostScheduler::Ticket& mine, double bytes) {
    clock.T += 1s;
    mine.Received(static_cast<size_t>(bytes));
    s.Answered(1ms);
  };

  // A link that carries what the connections bring.
  {
    auto s = std::make_shared<HostScheduler>("http://test:3", clock.Fn());
    auto mine = s->Acquire(base::Context::Background(), Order{});
    ASSERT_TRUE(mine.ok());
    Crowd crowd(s, 2 * kMaxHostConnections);
    crowd.Settle();
    window(*s, **mine, 1e6 * s->InFlight());
    EXPECT_EQ(s->Limit(), 2 * kStartConnections) << "first window with waiters: a step up";
    crowd.Settle();
    window(*s, **mine, 1e6 * s->InFlight());
    EXPECT_EQ(s->Limit(), kMaxHostConnections) << "twice the bytes: up again, to the cap";
    crowd.Settle();
    window(*s, **mine, 1e6 * s->InFlight());
    EXPECT_EQ(s->Limit(), kMaxHostConnections);
    EXPECT_EQ(logs.With("Registry http://test:3: up to").size(), 2u);
  }
  // A link that is full: the same bytes with more connections. The step up
  // to 8 brought nothing, so it stays at 8.
  {
    auto s = std::make_shared<HostScheduler>("http://test:4", clock.Fn());
    auto mine = s->Acquire(base::Context::Background(), Order{});
    ASSERT_TRUE(mine.ok());
    Crowd crowd(s, 2 * kMaxHostConnections);
    for (int i = 0; i < 4; i++) {
      crowd.Settle();
      window(*s, **mine, 8e6);
      EXPECT_EQ(s->Limit(), 2 * kStartConnections) << "window " << i;
    }
  }
  // Without waiters the limit stays where it is, whatever the bytes.
  {
    auto s = std::make_shared<HostScheduler>("http://test:5", clock.Fn());
    auto mine = s->Acquire(base::Context::Background(), Order{});
    ASSERT_TRUE(mine.ok());
    for (int i = 0; i < 3; i++) window(*s, **mine, 50e6);
    EXPECT_EQ(s->Limit(), kStartConnections);
  }
}

// A hold (Retry-After) keeps every new request back until it has passed.
TEST(HostScheduler, HoldKeepsNewRequestsBack) {
  auto s = std::make_shared<HostScheduler>("http://test:6");
  const auto start = Clock::now();
  s->HoldUntil(start + 300ms);
  auto t = s->Acquire(base::Context::Background(), Order{});
  ASSERT_TRUE(t.ok());
  EXPECT_GE(Clock::now() - start, 300ms);
}

TEST(HostScheduler, PartsOutlastTheirRoundTrips) {
  FakeClock clock;
  auto s = std::make_shared<HostScheduler>("http://test:7", clock.Fn());
  EXPECT_EQ(s->PartSize(), 2 * HostScheduler::kMinPart) << "nothing learnt yet";
  // 80 ms round trips, 5 MB/s on each of 4 connections.
  std::vector<std::shared_ptr<HostScheduler::Ticket>> held;
  for (int i = 0; i < 4; i++) held.push_back(*s->Acquire(base::Context::Background(), Order{}));
  for (int i = 0; i < 20; i++) {
    clock.T += 1s;
    held[0]->Received(20'000'000);
    s->Answered(80ms);
  }
  const int64_t size = s->PartSize();
  EXPECT_GE(size, 1'200'000);  // three round trips of 5 MB/s: 1.2 MB
  EXPECT_LE(size, 1'600'000);
  EXPECT_EQ(size % (256 << 10), 0);
}

TEST(RetryAfter, SecondsAndDates) {
  const auto now = std::chrono::system_clock::from_time_t(1700000000);  // Tue, 14 Nov 2023 22:13:20 GMT
  struct Case {
    std::string Value;
    std::optional<std::chrono::milliseconds> Want;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"1", 1s},
      {"0", 0s},
      {"120", 120s},
      {"Tue, 14 Nov 2023 22:13:25 GMT", 5s},
      {"Tuesday, 14-Nov-23 22:13:30 GMT", 10s},
      {"Tue Nov 14 22:13:22 2023", 2s},
      {"Tue, 14 Nov 2023 22:13:00 GMT", 0s},  // in the past: at once
      {"soon", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"99999999999999999999", std::chrono::hours(24 * 365)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    httpc::Headers h;
    if (!c.Value.empty()) h.Set("Retry-After", c.Value);
    EXPECT_EQ(RetryAfter(h, now), c.Want);
  }
}

// A server that answers a path with a script of statuses, recording when each
// request came and when each answer went out.
class ThrottlingServer {
 public:
  struct Step {
    int Status;
    std::string Reason;
    std::string RetryAfter;  // "": none
  };
  explicit ThrottlingServer(std::vector<Step> script)
      : script_(std::move(script)), server_([this](const MiniRequest& r) { return Answer(r); }) {}
  std::string URL(const std::string& path) const { return "http://" + server_.Host() + path; }
  std::vector<Clock::time_point> Arrivals() {
    std::lock_guard lk(mu_);
    return arrivals_;
  }

 private:
  MiniResponse Answer(const MiniRequest&) {
    std::lock_guard lk(mu_);
    arrivals_.push_back(Clock::now());
    const Step& st = script_[std::min(next_++, script_.size() - 1)];
    MiniResponse r;
    r.Status = st.Status;
    r.Reason = st.Reason;
    r.Body = "body " + std::to_string(next_);
    if (!st.RetryAfter.empty()) r.Headers.emplace_back("Retry-After", st.RetryAfter);
    return r;
  }

  std::mutex mu_;
  std::vector<Step> script_;
  size_t next_ = 0;
  std::vector<Clock::time_point> arrivals_;
  MiniServer server_;
};

base::Result<std::unique_ptr<httpc::Response>> Send(httpc::Client& c, const std::string& url) {
  httpc::Request req;
  req.URL = url;
  return SendScheduled(base::Context::Background(), c, req, Order{});
}

// Throttling answers are sent again: after Retry-After (never sooner), else
// after a back-off; other answers come back as they are.
TEST(SendScheduled, SendsAgainAsTheRegistryAsks) {
  auto c = httpc::Client::New({});
  {
    ThrottlingServer srv({{429, "Too Many Requests", "1"}, {503, "Service Unavailable", ""},
                          {502, "Bad Gateway", ""}, {504, "Gateway Timeout", ""}, {200, "OK", ""}});
    auto r = Send(*c, srv.URL("/a"));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ((*r)->Status, 200);
    auto at = srv.Arrivals();
    ASSERT_EQ(at.size(), 5u);
    EXPECT_GE(at[1] - at[0], 1s) << "not before Retry-After";
    for (size_t i = 2; i < at.size(); i++) EXPECT_GE(at[i] - at[i - 1], 100ms) << "a back-off before " << i;
  }
  for (int status : {400, 401, 404, 500}) {
    ThrottlingServer srv({{status, "Whatever", "1"}, {200, "OK", ""}});
    auto r = Send(*c, srv.URL("/b"));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ((*r)->Status, status) << "final";
    EXPECT_EQ(srv.Arrivals().size(), 1u);
  }
}

// A registry that keeps throttling fails the request once the budget (the
// client's stall time-out) is spent, or at once when the wait it asks for
// would end past it: a network error that names the status, the URL without
// credentials and how long it tried.
TEST(SendScheduled, GivesUpPastTheBudget) {
  httpc::TransportOptions o;
  o.StallTimeout = 2s;
  auto c = httpc::Client::New(o);
  {
    ThrottlingServer srv({{503, "Service Unavailable", ""}});
    const auto start = Clock::now();
    std::string url = srv.URL("/v2/x/blobs/sha256:abc");
    url.insert(7, "user:secret@");
    auto r = Send(*c, url);
    ASSERT_FALSE(r.ok());
    EXPECT_LE(Clock::now() - start, 2s + 500ms);
    const std::string& text = r.error().Text();
    EXPECT_EQ(base::ClassOf(r.error()), base::ErrorClass::Network) << text;
    EXPECT_NE(text.find("503 Service Unavailable, still after"), std::string::npos) << text;
    EXPECT_NE(text.find("/v2/x/blobs/sha256:abc"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_NE(text.find(" s"), std::string::npos) << text;
    EXPECT_GE(srv.Arrivals().size(), 3u);
  }
  {
    // A wait longer than the budget allows is not started.
    ThrottlingServer srv({{429, "Too Many Requests", "20"}});
    auto r = Send(*c, srv.URL("/c"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(base::ClassOf(r.error()), base::ErrorClass::Network);
    EXPECT_NE(r.error().Text().find("429 Too Many Requests, still after 1 tries in"), std::string::npos)
        << r.error().Text();
    EXPECT_EQ(srv.Arrivals().size(), 1u);
  }
}

}  // namespace
}  // namespace korvane::registry
