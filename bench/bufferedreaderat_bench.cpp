// Sequential read of a large blob from the local plain registry through the
// registry provider's reader, against `curl -s -o /dev/null` of the same URL
// in the same run. Prints the times and the throughput ratio curl/ours.
//
// Needs a test bed with the big blob (tests/testbed/bigblob); bench/run
// sets that up.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "registry/content.h"
#include "httpc/client.h"
#include "testbed/testbed.h"

using namespace korvane;
using Clock = std::chrono::steady_clock;

namespace {

// Times three ways of fetching one blob in every round: curl, then the provider's reader with
// large and with small reads. Taking them in turn spreads any drift of the machine over all three,
// and the medians are compared at the end. A failed or short transfer ends the program, so no
// partial time reaches a median.
double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The time includes starting the shell and curl. The URL stands in single quotes for the shell, so
// it must not contain one.
double TimeCurl(const std::string& url) {
  std::string cmd = "curl -s -o /dev/null '" + url + "'";
  auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "curl failed\n");
    std::exit(1);
  }
  return Seconds(t0, Clock::now());
}

// Opening and closing the reader are part of the time, as connecting is part of curl's.
double TimeOurs(registry::Provider& provider, const oci::Descriptor& desc, size_t chunk) {
  auto t0 = Clock::now();
  auto r = provider.ReaderAt(base::Context::Background(), desc);
  if (!r.ok()) {
    std::fprintf(stderr, "ReaderAt: %s\n", r.error().Text().c_str());
    std::exit(1);
  }
  std::vector<uint8_t> buf(chunk);
  int64_t off = 0;
  for (;;) {
    base::Error err;
    size_t n = (*r)->ReadAt(buf, off, &err);
    // Advanced before the error is looked at, so bytes that arrive together with the end of the
    // blob still count.
    off += static_cast<int64_t>(n);
    if (err) {
      if (base::IsEOF(err)) break;
      std::fprintf(stderr, "ReadAt: %s\n", err.Text().c_str());
      std::exit(1);
    }
    // Stops without another call just to see the end. With full reads of 4096, a blob of 10000
    // bytes takes three: 4096, 4096 and 1808.
    if (off == desc.Size) break;
  }
  (void)(*r)->Close();
  double s = Seconds(t0, Clock::now());
  // An end of data before desc.Size also leaves the loop, and is caught here.
  if (off != desc.Size) {
    std::fprintf(stderr, "read %lld of %lld bytes\n", static_cast<long long>(off), static_cast<long long>(desc.Size));
    std::exit(1);
  }
  return s;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (!testbed::Available()) {
    std::fprintf(stderr, "set KORVANE_TESTBED_ENV to a test bed's testbed.env (see bench/run)\n");
    return 2;
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string host = testbed::Get("PLAIN_HOST");
  const std::string repo = testbed::Get("BIGBLOB_REPO");
  oci::Descriptor desc;
  desc.MediaType = "application/octet-stream";
  desc.Digest = testbed::Get("BIGBLOB_DIGEST");
  desc.Size = std::stoll(testbed::Get("BIGBLOB_SIZE"));
  // The same blob the provider is asked for through desc, so both sides move equal bytes.
  const std::string url = "http://" + host + "/v2/" + repo + "/blobs/" + desc.Digest;

  registry::ResolverOptions o;
  o.Client = httpc::Client::New({});
  o.PlainHTTP = true;
  o.Hosts = registry::ConfigureDefaultRegistries(o.Client, nullptr, true);
  auto resolver = registry::NewResolverEx(std::make_shared<registry::ResolverOptions>(o));
  auto fp = registry::GetResolversFetcherAndProvider(base::Context::Background(), host + "/" + repo + ":x", *resolver);
  if (!fp.ok()) {
    std::fprintf(stderr, "%s\n", fp.error().Text().c_str());
    return 1;
  }
  // Refers to what fp holds, so fp has to outlive the timings.
  auto& provider = *fp->second;

  const double mib = static_cast<double>(desc.Size) / (1 << 20);
  std::printf("blob %s, %.0f MiB, %d rounds (median)\n", url.c_str(), mib, rounds);
  TimeCurl(url);  // warm the page cache of the registry's storage
  std::vector<double> curl, big, small;
  for (int i = 0; i < rounds; ++i) {
    curl.push_back(TimeCurl(url));
    big.push_back(TimeOurs(provider, desc, 1 << 20));
    small.push_back(TimeOurs(provider, desc, 4096));
  }
  const double c = Median(curl), b = Median(big), s = Median(small);
  std::printf("%-34s %8.3f s %8.1f MiB/s\n", "curl -s -o /dev/null", c, mib / c);
  // Time of curl over time of ours equals our throughput over curl's: 2.0 s against 2.5 s gives
  // 0.80, and above 1 ours is faster.
  std::printf("%-34s %8.3f s %8.1f MiB/s  ratio %.2f\n", "bufferedReaderAt, 1 MiB reads", b, mib / b, c / b);
  std::printf("%-34s %8.3f s %8.1f MiB/s  ratio %.2f\n", "bufferedReaderAt, 4 KiB reads", s, mib / s, c / s);
  return 0;
}
