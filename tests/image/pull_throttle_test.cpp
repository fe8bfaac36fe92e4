// Resolves and pulls in process against the test bed's plain registry behind
// tests/image/pull_partsproxy.py, which plays a registry (or its front end)
// that asks its clients to slow down: 429 past a number of blob requests in
// flight, 429 once, 503 for a while or for good, Retry-After in seconds or as
// a date; or one that answers another range than asked. Some pulls also go
// through bench/shapeproxy, a thin link whose rate all connections share.
// The proxy logs every request with its own monotonic clock: retry timing is
// read from that log (when a 429/503 went out, its Retry-After, when the same
// request came again), never from sleeps here.
//
// The image is pull_images.py's PARALLEL: three small layers and one of
// 48 MiB that comes in ranged parts. Pulled trees are compared with an
// independent `umoci unpack` of the image. Targets are tmpfs directories in a
// private mount namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/protocol_error.h"
#include "base/context.h"
#include "base/log.h"
#include "common/files.h"
#include "common/pulled.h"
#include "disk/testenv.h"
#include "image/client.h"
#include "image/partsproxy.h"
#include "layer/testutil.h"
#include "registry/scheduler.h"
#include "snapshots/store.h"
#include "testbed/testbed.h"

extern char** environ;

namespace korvane::image {
namespace {

namespace fs = std::filesystem;
namespace tb = testbed;
using korvane::testing::PartsProxy;
using korvane::testing::ReadFile;
using korvane::testing::ShellQuote;
using korvane::testing::ShOut;
using Clock = std::chrono::steady_clock;
using Exchange = PartsProxy::Exchange;

class Namespace : public ::testing::Environment {
 public:
  void SetUp() override { Ok = disktest::EnterPrivateMountNamespace(&Reason); }
  static inline bool Ok = false;
  static inline std::string Reason;
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Namespace);

// A retried request may come this much before its Retry-After ends by the
// proxy's clock: the client counts from when it read the answer, the proxy
// from just before it wrote it; this only covers rounding to milliseconds.
constexpr double kClockSlack = 0.010;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

api::protocol::ErrorType Code(const base::Error& e) { return api::ProtocolError(api::Service::Image, e).first; }

// bench/shapeproxy in front of upstream: a round trip, a rate per connection
// and a link rate shared by all connections.
class Link {
 public:
  // dir: a directory of its own (port and stats files).
  Link(const std::string& upstream, int rttMs, uint64_t rate, uint64_t linkRate, const std::string& dir) {
    fs::create_directories(dir);
    const std::string portFile = dir + "/port";
    stats_ = dir + "/stats";
    fs::remove(portFile);
    fs::remove(stats_);
    std::vector<std::string> args = {SHAPEPROXY_BIN,
                                     "--upstream", upstream,
                                     "--rtt-ms", std::to_string(rttMs),
                                     "--rate", std::to_string(rate),
                                     "--link-rate", std::to_string(linkRate),
                                     "--port-file", portFile,
                                     "--stats-file", stats_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, SHAPEPROXY_BIN, nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return;
    }
    for (int i = 0; i < 1000; i++) {
      std::ifstream f(portFile);
      int port = 0;
      if (f >> port) {
        host_ = "127.0.0.1:" + std::to_string(port);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Link() { Stop(); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  const std::string& Host() const { return host_; }
  // Ends the proxy; its last stats ("connections", "max_open", "bytes_down").
  std::map<std::string, uint64_t> Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    std::map<std::string, uint64_t> stats;
    std::ifstream f(stats_);
    std::string key;
    uint64_t value;
    while (f >> key >> value) stats[key] = value;
    return stats;
  }

 private:
  pid_t pid_ = -1;
  std::string host_, stats_;
};

std::string Describe(const Exchange& x) {
  std::ostringstream o;
  o << "#" << x.N << " " << x.Method << " " << x.Path << (x.Range.empty() ? "" : " " + x.Range) << " came at "
    << x.T << ", answered " << x.Status << " at " << x.Answered
    << (x.RetryAfter.empty() ? "" : " (Retry-After: " + x.RetryAfter + ")");
  return o.str();
}

// The requests and their answers, one a line, for failure messages.
std::string Dump(const std::vector<Exchange>& xs) {
  std::string out;
  for (const auto& x : xs) out += Describe(x) + "\n";
  return out.size() > 20000 ? out.substr(0, 20000) + "...\n" : out;
}

bool Refused(const Exchange& x) { return x.Status == 429 || x.Status == 503; }
bool Same(const Exchange& a, const Exchange& b) {
  return a.Method == b.Method && a.Path == b.Path && a.Range == b.Range;
}

// Every request refused with a Retry-After came again no sooner than that
// said. Answers how many refused requests came again.
int ExpectRetriesWaited(const std::vector<Exchange>& xs) {
  int retried = 0;
  std::vector<std::string> early;
  for (size_t i = 0; i < xs.size(); i++) {
    if (!Refused(xs[i])) continue;
    for (size_t j = i + 1; j < xs.size(); j++) {
      if (!Same(xs[i], xs[j])) continue;
      retried++;
      if (xs[i].NotBefore && xs[j].T < *xs[i].NotBefore - kClockSlack) {
        early.push_back(Describe(xs[j]) + ": came again " + std::to_string(xs[j].T - xs[i].Answered) +
                        " s after " + Describe(xs[i]));
      }
      break;
    }
  }
  EXPECT_TRUE(early.empty()) << early.size() << " request(s) came again before their Retry-After ended, e.g.\n"
                             << ::testing::PrintToString(std::vector<std::string>(
                                    early.begin(), early.begin() + std::min<size_t>(early.size(), 3)));
  return retried;
}

// Every blob and manifest that was refused was fetched in the end.
void ExpectRefusedWereFetched(const std::vector<Exchange>& xs) {
  std::set<std::string> refused, fetched;
  for (const auto& x : xs) {
    if (Refused(x)) refused.insert(x.Method + " " + x.Path);
    if (x.Status >= 200 && x.Status < 300) fetched.insert(x.Method + " " + x.Path);
  }
  for (const auto& r : refused) EXPECT_TRUE(fetched.count(r)) << r << " was refused and never fetched";
}

// The proxy's log once every request has ended there.
std::vector<Exchange> Settled(const PartsProxy& proxy) {
  EXPECT_TRUE(proxy.Settle()) << "requests still open at the proxy 30 s after the client was done";
  return proxy.Exchanges();
}

int BlobGetsFetched(const std::vector<Exchange>& xs) {
  int n = 0;
  for (const auto& x : xs) n += !x.Blob.empty() && (x.Status == 200 || x.Status == 206);
  return n;
}

class PullThrottle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!tb::Available() || !Namespace::Ok) return;
    scratch = new disktest::ScratchDir();
    int st = -1;
    const std::string src = getenv("KORVANE_SOURCE_DIR");
    std::string out = ShOut("python3 " + ShellQuote(src + "/tests/image/pull_images.py") + " " +
                                tb::Get("PLAIN_HOST"),
                            &st);
    ASSERT_EQ(st, 0) << out;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      if (eq != std::string::npos && line.rfind("PULL_", 0) == 0) images[line.substr(5, eq - 5)] = line.substr(eq + 1);
    }
    ASSERT_TRUE(images.count(kImage) && images.count(kWide)) << out;
    for (const std::string key : {kImage, kWide}) {
      // The tree an independent unpacker makes of the image.
      const std::string dir = *scratch / ("umoci-" + key);
      out = ShOut("set -e; mkdir -p " + ShellQuote(dir) + "; skopeo --policy " + ShellQuote(tb::Get("SKOPEO_POLICY")) +
                      " copy -q --src-tls-verify=false docker://" +
                      ShellQuote(tb::Get("PLAIN_HOST") + "/" + images[key]) + " oci:" + ShellQuote(dir + "/layout:x") +
                      " 2>&1; umoci unpack --image " + ShellQuote(dir + "/layout:x") + " " +
                      ShellQuote(dir + "/bundle") + " 2>&1",
                  &st);
      ASSERT_EQ(st, 0) << out;
      trees[key] = Tree(dir + "/bundle/rootfs");
      ASSERT_GT(trees[key].size(), 5u);
      fs::remove_all(dir);
    }
    ready = true;
  }
  static void TearDownTestSuite() {
    delete scratch;
    scratch = nullptr;
  }
  void SetUp() override {
    if (!Namespace::Ok) GTEST_SKIP() << Namespace::Reason;
    if (!tb::Available()) GTEST_SKIP() << "registry test bed not available";
    ASSERT_TRUE(ready) << "the suite's set-up failed";
    log::SetLevel(log::Level::Info);
    log::SetSink([this](std::string_view l) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.emplace_back(l);
    });
  }
  void TearDown() override {
    log::SetSink(nullptr);
    log::SetLevel(log::Level::Info);
    if (HasFailure()) {
      std::lock_guard<std::mutex> g(mu_);
      std::string tail;
      for (size_t i = lines_.size() > 40 ? lines_.size() - 40 : 0; i < lines_.size(); i++) {
        tail += lines_[i].size() > 400 ? lines_[i].substr(0, 400) + "...\n" : lines_[i];
      }
      std::cerr << "---- log (tail) ----\n" << tail;
    }
  }

  // A tree as ListTree describes it, without the modification times of
  // directories (an unpacker sets those of the directories it makes on its
  // own to when it made them).
  static std::map<std::string, std::string> Tree(const std::string& dir) {
    auto tree = archivetest::ListTree(dir);
    for (auto& [path, d] : tree) {
      if (d.rfind("40000 ", 0) == 0) d = d.substr(0, d.find(" mtime="));
    }
    return tree;
  }

  std::string NewTarget(const std::string& name) const { return *scratch / name; }

  static RegistryAccess Plain() {
    RegistryAccess a;
    a.PlainHTTP = true;
    return a;
  }

  // Runs op under a context that is cancelled if op has not ended within
  // limit (a hang is reported, not waited for by ctest).
  template <typename T>
  static T Within(std::chrono::seconds limit, const std::function<T(const base::Context&)>& op) {
    base::Context ctx = base::Context::Background().WithCancel();
    auto f = std::async(std::launch::async, [&] { return op(ctx); });
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "still running after " << limit.count() << " s: cancelled";
      ctx.Cancel();
    }
    return f.get();
  }

  static base::Result<ResolvedImage> Resolve(const std::string& host, const Deps& deps = Deps{},
                                             const RegistryAccess& access = Plain(), const std::string& key = kImage) {
    return Within<base::Result<ResolvedImage>>(std::chrono::seconds(180), [&](const base::Context& ctx) {
      return newDefaultClient(access, host + "/" + images[key], deps)->ResolveImage(ctx);
    });
  }
  static base::Error Pull(const std::string& host, const std::string& target, const std::vector<oci::Layer>& layers,
                          const Deps& deps = Deps{}, const RegistryAccess& access = Plain(),
                          const std::string& key = kImage) {
    return Within<base::Error>(std::chrono::seconds(300), [&](const base::Context& ctx) {
      return newDefaultClient(access, host + "/" + images[key], deps)->PullImageLayers(ctx, target, layers);
    });
  }
  // The layers as the registry itself tells them.
  static std::vector<oci::Layer> Layers(const std::string& key = kImage) {
    auto r = Resolve(tb::Get("PLAIN_HOST"), Deps{}, Plain(), key);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? r->Layers : std::vector<oci::Layer>{};
  }

  // The records of the target's mount-info file, mounted, show the tree
  // umoci unpacks; then the target is removed.
  void ExpectExactTree(const std::string& target, const std::vector<oci::Layer>& layers,
                       const std::string& key = kImage) {
    const auto& want = trees[key];
    std::vector<std::string> diffs;
    for (const auto& l : layers) diffs.push_back(l.Diff.Digest);
    const std::string info = target + "/" + korvane::testing::ChainID(diffs);
    nlohmann::json records = nlohmann::json::parse(ReadFile(info), nullptr, false);
    ASSERT_TRUE(records.is_array()) << info << ": " << ReadFile(info);
    const std::string mnt = target + "-view";
    fs::create_directories(mnt);
    std::string why;
    ASSERT_TRUE(korvane::testing::MountRecords(records, mnt, &why)) << why;
    auto got = Tree(mnt);
    ::umount2(mnt.c_str(), MNT_DETACH);
    std::vector<std::string> diff;
    for (const auto& [p, d] : want) {
      auto it = got.find(p);
      if (it == got.end()) diff.push_back("missing " + p);
      else if (it->second != d) diff.push_back(p + ": " + it->second + " != " + d);
    }
    for (const auto& [p, d] : got) {
      if (!want.count(p)) diff.push_back("unexpected " + p);
    }
    EXPECT_TRUE(diff.empty()) << ::testing::PrintToString(diff);
    fs::remove_all(target);
    fs::remove_all(mnt);
  }

  // Nothing half-written stays on a target whose pull failed.
  static void ExpectNothingActive(const std::string& target) {
    if (!fs::exists(target + "/metadata.db")) return;
    auto store = snapshots::Store::Open(base::Context::Background(), target);
    ASSERT_TRUE(store.ok()) << store.error().Text();
    auto all = (*store)->List(base::Context::Background());
    ASSERT_TRUE(all.ok());
    for (const auto& s : *all) EXPECT_NE(s.Kind, snapshots::Kind::Active) << "left active: " << s.Name;
    EXPECT_FALSE((*store)->Close());
  }

  // Info lines about the connections to host.
  std::vector<std::string> ConnectionLines(const std::string& host) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      std::string lower = l;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (l.find("level=info") != std::string::npos && l.find(host) != std::string::npos &&
          lower.find("connection") != std::string::npos) {
        out.push_back(l);
      }
    }
    return out;
  }
  // The scheduler tells when it changes its connection count to host, in
  // one line a change: at least one, and fewer than the blob requests.
  void ExpectConnectionCountLines(const std::string& host, int blobRequests) {
    auto lines = ConnectionLines(host);
    EXPECT_GE(lines.size(), 1u) << "no info line about the connections to " << host;
    EXPECT_LT(static_cast<int>(lines.size()), blobRequests)
        << "a line per request, not per change: " << ::testing::PrintToString(lines);
  }

  // The images: three small layers and a large one; and two large ones.
  static constexpr const char* kImage = "PARALLEL";
  static constexpr const char* kWide = "WIDE";
  static inline disktest::ScratchDir* scratch = nullptr;
  static inline bool ready = false;
  static inline std::map<std::string, std::string> images;                        // key -> repository:tag
  static inline std::map<std::string, std::map<std::string, std::string>> trees;  // key -> umoci's tree
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A registry that asks to wait is waited for: resolve and pull succeed with
// the exact tree; every refused request comes again, and no sooner than its
// Retry-After; the requests in flight never exceed the host's connections.
TEST_F(PullThrottle, RegistryThatAsksToWaitIsWaitedFor) {
  const std::vector<oci::Layer> layers = Layers();
  ASSERT_EQ(layers.size(), 4u);
  struct Case {
    std::string Name, Mode;
    std::vector<std::string> Flags;
    bool RefusesForSure;  // the mode refuses some request whatever the client does
    bool HoldsEverything;  // the first request is refused alone: nothing may come before its Retry-After ends
    bool FewRefusals;  // refusals follow from how many requests the client has in flight
  } cases[] = {
      {"429 past 2 blob GETs in flight, Retry-After: 1", "limit", {"--max-in-flight", "2", "--retry-after", "1"},
       false, false, true},
      {"429 past 2 blob GETs in flight, Retry-After as a date", "limit",
       {"--max-in-flight", "2", "--retry-after", "1", "--retry-after-date"}, false, false, true},
      {"429 on the first blob GET, Retry-After: 1", "once429", {"--retry-after", "1"}, true, false, false},
      {"429 on the first blob GET, Retry-After as a date", "once429", {"--retry-after", "2", "--retry-after-date"},
       true, false, false},
      {"503 for 2 s from the first request", "unavailable", {"--window", "2", "--window-from", "request"}, true,
       false, false},
      {"503 for 2 s from the first blob GET", "unavailable", {"--window", "2", "--window-from", "blob"}, true, false, false},
      {"503 for 2 s from the first blob GET, Retry-After: 1", "unavailable",
       {"--window", "2", "--window-from", "blob", "--retry-after", "1"}, true, false, false},
      {"503 for 2 s from the first request, Retry-After: 2", "unavailable",
       {"--window", "2", "--window-from", "request", "--retry-after", "2"}, true, true, false},
      {"503 for 2 s from the first request, Retry-After as a date", "unavailable",
       {"--window", "2", "--window-from", "request", "--retry-after", "2", "--retry-after-date"}, true, true, false},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    PartsProxy proxy(c.Mode, {}, *scratch / ("wait-" + std::to_string(k) + ".log"), c.Flags);
    ASSERT_FALSE(proxy.Host().empty());
    const std::string t = NewTarget("wait-" + std::to_string(k++));
    auto resolved = Resolve(proxy.Host());
    base::Error err;
    if (!resolved.ok()) {
      err = resolved.error();
    } else {
      EXPECT_EQ(resolved->Layers.size(), layers.size());
      err = Pull(proxy.Host(), t, resolved->Layers);
    }
    auto xs = Settled(proxy);

    // Whatever the outcome: retries waited as asked, the host was held back,
    // the connections were not exceeded.
    int refused = 0;
    for (const auto& x : xs) refused += Refused(x);
    const int retried = ExpectRetriesWaited(xs);
    if (c.RefusesForSure) {
      EXPECT_GE(refused, 1) << Dump(xs);
    }
    if (c.HoldsEverything && !xs.empty() && Refused(xs[0]) && xs[0].NotBefore) {
      for (const auto& x : xs) {
        if (x.N == xs[0].N) continue;
        EXPECT_GE(x.T, *xs[0].NotBefore - kClockSlack)
            << Describe(x) << " came while " << Describe(xs[0]) << " held the host back";
      }
    }
    EXPECT_LE(proxy.MostInFlight().first, registry::kMaxHostConnections) << Dump(xs);

    if (err) {
      ADD_FAILURE() << (resolved.ok() ? "pull" : "resolve") << " failed with code " << Code(err) << ": "
                    << err.Text() << "\n"
                    << Dump(xs);
      continue;
    }
    ExpectExactTree(t, resolved->Layers);
    EXPECT_GE(retried, refused > 0 ? 1 : 0) << Dump(xs);
    ExpectRefusedWereFetched(xs);
    // Not a flood of refusals: a client that slows down meets fewer of them
    // than it has requests answered.
    if (c.FewRefusals) {
      EXPECT_LE(refused, static_cast<int>(xs.size()) - refused) << Dump(xs);
    }
  }
}

// A Retry-After longer than 30 s is waited for 30 s, and no less: the pull
// goes on then and succeeds.
TEST_F(PullThrottle, RetryAfterIsCappedAt30Seconds) {
  const std::vector<oci::Layer> layers = Layers();
  ASSERT_EQ(layers.size(), 4u);
  PartsProxy proxy("once429", {}, *scratch / "capped.log", {"--retry-after", "3600"});
  ASSERT_FALSE(proxy.Host().empty());
  const std::string t = NewTarget("capped");
  base::Error err = Pull(proxy.Host(), t, layers);
  auto xs = Settled(proxy);
  ASSERT_FALSE(xs.empty());
  std::optional<double> waited;
  for (size_t i = 0; i < xs.size() && !waited; i++) {
    if (!Refused(xs[i])) continue;
    for (size_t j = i + 1; j < xs.size(); j++) {
      if (Same(xs[i], xs[j])) {
        waited = xs[j].T - xs[i].Answered;
        break;
      }
    }
  }
  ASSERT_TRUE(waited) << "the refused request never came again\n" << Dump(xs);
  EXPECT_GE(*waited, 30 - kClockSlack) << Dump(xs);
  EXPECT_LE(*waited, 30 + 30) << Dump(xs);
  ASSERT_FALSE(err) << err.Text() << "\n" << Dump(xs);
  ExpectExactTree(t, layers);
}

// Throttled by a front end that allows 2 blob GETs in flight, the scheduler
// changes its connection count, and says so in one info line a change.
TEST_F(PullThrottle, ConnectionCountChangesAreLoggedOnce) {
  PartsProxy proxy("limit", {}, *scratch / "count.log", {"--max-in-flight", "2", "--retry-after", "1"});
  ASSERT_FALSE(proxy.Host().empty());
  auto resolved = Resolve(proxy.Host());
  ASSERT_TRUE(resolved.ok()) << resolved.error().Text() << "\n" << Dump(Settled(proxy));
  const std::string t = NewTarget("count");
  base::Error err = Pull(proxy.Host(), t, resolved->Layers);
  auto xs = Settled(proxy);
  ASSERT_FALSE(err) << err.Text() << "\n" << Dump(xs);
  ExpectExactTree(t, resolved->Layers);
  ExpectConnectionCountLines(proxy.Host(), BlobGetsFetched(xs));
}

// A registry that answers 503 for good fails the resolve and the pull with
// a network error once the budget of a request (the stall time-out, short
// here) is spent: the message names the status, the URL (without the
// credentials) and how long it tried; the pull leaves nothing half-written.
TEST_F(PullThrottle, RegistryUnavailableForGoodFailsWithinTheBudget) {
  const std::vector<oci::Layer> layers = Layers();
  ASSERT_EQ(layers.size(), 4u);
  Deps deps;
  deps.RegistryStallTimeout = std::chrono::seconds(3);
  const double budget = 3;
  // Credentials that the plain registry never asks for: they must not show.
  RegistryAccess access = Plain();
  access.UserName = "throttleuser";
  access.Password = "secret-b9f3c1";
  const std::regex tried(R"(\b[0-9]+(\.[0-9]+)? ?(ms|s|sec|secs|second|seconds)\b)");
  struct Case {
    std::string Name;
    bool Pull;
    std::vector<std::string> Flags;
  } cases[] = {
      {"resolve", false, {"--window", "forever"}},
      {"pull, from the first blob GET", true, {"--window", "forever", "--window-from", "blob"}},
      {"pull, from the first blob GET, Retry-After: 1", true,
       {"--window", "forever", "--window-from", "blob", "--retry-after", "1"}},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    PartsProxy proxy("unavailable", {}, *scratch / ("forever-" + std::to_string(k) + ".log"), c.Flags);
    ASSERT_FALSE(proxy.Host().empty());
    const std::string t = NewTarget("forever-" + std::to_string(k++));
    auto t0 = Clock::now();
    base::Error err;
    if (c.Pull) {
      err = Pull(proxy.Host(), t, layers, deps, access);
    } else {
      auto r = Resolve(proxy.Host(), deps, access);
      if (!r.ok()) err = r.error();
    }
    const double took = Seconds(Clock::now() - t0);
    auto xs = Settled(proxy);
    if (!err) {
      ADD_FAILURE() << "succeeded against a registry that is never available";
      continue;
    }
    const std::string msg = err.Text();
    SCOPED_TRACE("failed after " + std::to_string(took) + " s with code " + std::to_string(Code(err)) + ": " + msg);
    EXPECT_EQ(Code(err), api::protocol::ErrorTypeNetwork) << msg;
    EXPECT_NE(msg.find("503 Service Unavailable"), std::string::npos) << msg;
    EXPECT_NE(msg.find("http://" + proxy.Host() + "/v2/"), std::string::npos) << "the URL: " << msg;
    EXPECT_EQ(msg.find(access.Password), std::string::npos) << msg;
    EXPECT_EQ(msg.find(access.UserName + ":"), std::string::npos) << msg;
    EXPECT_TRUE(std::regex_search(msg, tried)) << "how long it tried: " << msg;
    // Retried within the budget, and given up soon after it.
    EXPECT_LE(took, budget + 20) << Dump(xs);
    std::map<std::string, std::pair<double, int>> tries;  // first came, how many
    for (const auto& x : xs) {
      auto& [first, n] = tries.try_emplace(x.Method + " " + x.Path + " " + x.Range, x.T, 0).first->second;
      n++;
      EXPECT_LE(x.T - first, budget + 1) << Describe(x) << " came past the budget";
    }
    int most = 0;
    for (const auto& [r, v] : tries) most = std::max(most, v.second);
    EXPECT_GE(most, 2) << "never retried:\n" << Dump(xs);
    ExpectRetriesWaited(xs);
    if (c.Pull) {
      ExpectNothingActive(t);
    }
    fs::remove_all(t);
  }
}

// A 206 for another range than the one asked fails the pull with a network
// error that names both ranges, and leaves nothing half-written.
TEST_F(PullThrottle, PartOfAnotherRangeFails) {
  const std::vector<oci::Layer> layers = Layers();
  ASSERT_EQ(layers.size(), 4u);
  const std::string big = layers[1].Blob.Digest;
  // A client that takes such an answer for a passing fault and tries again
  // gives up soon.
  Deps deps;
  deps.RegistryStallTimeout = std::chrono::seconds(5);
  for (const std::string mode : {"rangebefore", "rangeshort"}) {
    SCOPED_TRACE(mode);
    PartsProxy proxy(mode, {big}, *scratch / (mode + ".log"));
    ASSERT_FALSE(proxy.Host().empty());
    const std::string t = NewTarget(mode);
    base::Error err = Pull(proxy.Host(), t, layers, deps);
    auto xs = Settled(proxy);
    if (!err) {
      ADD_FAILURE() << "a part of another range was taken\n" << Dump(xs);
      continue;
    }
    const std::string msg = err.Text();
    EXPECT_EQ(Code(err), api::protocol::ErrorTypeNetwork) << msg;
    // Some request whose answer had another range: the message holds the
    // range asked and the Content-Range got.
    bool named = false;
    int mismatched = 0;
    for (const auto& x : xs) {
      if (x.Blob != big || x.Status != 206) continue;
      long long a = -1, b = -1, ca = -1, cb = -1;
      if (std::sscanf(x.Range.c_str(), "bytes=%lld-%lld", &a, &b) != 2) continue;
      if (std::sscanf(x.ContentRange.c_str(), "bytes %lld-%lld/", &ca, &cb) != 2) continue;
      if (a == ca && b == cb) continue;
      mismatched++;
      named = named || (msg.find(x.Range) != std::string::npos && msg.find(x.ContentRange) != std::string::npos);
    }
    EXPECT_GE(mismatched, 1) << "the proxy changed no range\n" << Dump(xs);
    EXPECT_TRUE(named) << "both ranges: " << msg << "\n" << Dump(xs);
    ExpectNothingActive(t);
    fs::remove_all(t);
  }
}

// Through a thin link (a round trip, a rate per connection, a rate for all of
// them together), one pull and then four pulls at once onto four targets, of
// an image with two large layers (many ranged parts at once):
// the exact trees; the requests in flight at the registry never exceed the
// host's connections; the connection count changes are told.
TEST_F(PullThrottle, PullsThroughAThinLinkShareTheHostConnections) {
  const std::vector<oci::Layer> layers = Layers(kWide);
  ASSERT_EQ(layers.size(), 4u);
  for (int pulls : {1, 4}) {
    SCOPED_TRACE(std::to_string(pulls) + " pull(s) at once");
    PartsProxy proxy("log", {}, *scratch / ("link-" + std::to_string(pulls) + ".log"));
    ASSERT_FALSE(proxy.Host().empty());
    // 20 ms round trip, 5 MB/s a connection, 40 MB/s for the whole link.
    Link link(proxy.Host(), 20, 5'000'000, 40'000'000, *scratch / ("link-" + std::to_string(pulls)));
    ASSERT_FALSE(link.Host().empty()) << "shapeproxy did not start";
    std::vector<std::future<base::Error>> running;
    for (int i = 0; i < pulls; i++) {
      const std::string t = NewTarget("link-" + std::to_string(pulls) + "-" + std::to_string(i));
      running.push_back(
          std::async(std::launch::async, [&, t] { return Pull(link.Host(), t, layers, Deps{}, Plain(), kWide); }));
    }
    for (int i = 0; i < pulls; i++) {
      base::Error err = running[i].get();
      EXPECT_FALSE(err) << "pull " << i << ": " << err.Text();
    }
    auto stats = link.Stop();
    auto xs = Settled(proxy);
    for (int i = 0; i < pulls; i++) {
      SCOPED_TRACE("pull " + std::to_string(i));
      ExpectExactTree(NewTarget("link-" + std::to_string(pulls) + "-" + std::to_string(i)), layers, kWide);
    }
    auto [most, mostBlobs] = proxy.MostInFlight();
    std::cout << pulls << " pull(s) through the link: at most " << most << " requests (" << mostBlobs
              << " blob GETs) in flight at the registry, " << stats["max_open"] << " connections open at the link\n";
    EXPECT_LE(most, registry::kMaxHostConnections)
        << "blob GETs at once: " << mostBlobs << ", link connections most open: " << stats["max_open"] << "\n"
        << Dump(xs);
    EXPECT_GE(BlobGetsFetched(xs), pulls * static_cast<int>(layers.size()));
    if (pulls == 1) {
      ExpectConnectionCountLines(link.Host(), BlobGetsFetched(xs));
    }
  }
}

}  // namespace
}  // namespace korvane::image
