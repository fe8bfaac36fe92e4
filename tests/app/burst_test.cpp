// A burst at the real service through the test bed's registry: a thousand
// resolves at once, with the service in a memory cgroup of a small VM's
// share for it. Every answer is 200 and the same; the threads and
// descriptors it holds meanwhile (sampled from /proc) stay within what its
// configuration allows, not what the burst asks for; it lives through the
// burst (the kernel kills nothing) and serves on.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/burst.h"
#include "common/cgroup.h"
#include "common/service.h"
#include "testbed/testbed.h"

namespace korvane {
namespace {

namespace tb = testbed;
using testing::Service;

constexpr size_t kBurst = 1000;
// The service's share of a small VM (256 MiB for everything).
constexpr long long kMemoryLimit = 96ll << 20;
// Threads the configuration allows: the resolve lane (8), the layer
// look-ups (16), a lane for the rest (8) and the service's own (the loop,
// the memory monitor, the signal watcher, the deadline timer) with room.
constexpr long kThreadBound = 8 + 16 + 8 + 8;
// Descriptors: one per connection of the burst, the registry connections
// of the running resolves, and the service's own.
constexpr long kDescriptorBound = static_cast<long>(kBurst) + 256;

TEST(Burst, AThousandResolvesAtOnceInASmallVMsMemory) {
  if (!tb::Available()) GTEST_SKIP() << "registry test bed not available";
  testing::MemoryCgroup cgroup(kMemoryLimit);
  ASSERT_TRUE(cgroup.Ok()) << cgroup.Why();
  Service svc({"-loglevel", "info"}, {"DEBUG_TRACEROUTE=false"});
  ASSERT_TRUE(cgroup.Add(svc.Pid())) << cgroup.Dir();

  const std::string body = R"({"Image":")" + tb::Get("PLAIN_HOST") + "/" + tb::Get("IMG_OCI") + R"(","PlainHTTP":true})";
  const auto one = svc.Post("/image/resolve", body);
  ASSERT_EQ(one.Status, 200) << one.Raw;

  testing::ProcPeak peak(svc.Pid());
  auto result = testing::Burst(testing::kSocketPath, std::vector<std::string>(kBurst, testing::PostRequest("/image/resolve", body)),
                               std::chrono::seconds(600));
  peak.Stop();

  size_t ok = 0, same = 0;
  for (const auto& a : result.Answers) {
    ok += a.Status == 200;
    same += a.Body == one.Body;
  }
  EXPECT_EQ(ok, kBurst) << ::testing::PrintToString(result.ByStatus());
  EXPECT_EQ(same, kBurst) << "answers differ from a resolve alone";
  EXPECT_LE(peak.Threads(), kThreadBound);
  EXPECT_LE(peak.Fds(), kDescriptorBound);
  EXPECT_EQ(cgroup.OomKills(), 0);
  EXPECT_EQ(svc.Post("/image/resolve", body).Body, one.Body) << "the service did not live through the burst";
  std::cout << "burst of " << kBurst << " resolves: " << result.Seconds << " s (median answer " << result.Percentile(50)
            << " s), peak " << peak.Threads() << " threads, " << peak.Fds() << " descriptors, cgroup peak "
            << (cgroup.Peak() >> 20) << " MiB of " << (kMemoryLimit >> 20) << " MiB, VmHWM "
            << (testing::ProcPeak::Status(svc.Pid(), "VmHWM") >> 10) << " MiB\n";
}

}  // namespace
}  // namespace korvane
