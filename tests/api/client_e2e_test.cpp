// The client subcommand against a running service and a real registry.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>

#include "common/service.h"
#include "testbed/testbed.h"

namespace korvane {
namespace {

std::string Sha256Hex(const std::string& s) {
  unsigned char md[32];
  unsigned len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  char b[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(b, sizeof b, "%02x", md[i]);
    out += b;
  }
  return out;
}

std::pair<int, std::string> RunClient(const std::string& args) {
  std::string cmd = std::string(getenv("KORVANE_BIN")) + " client " + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  int st = pclose(p);
  return {WEXITSTATUS(st), out};
}

TEST(ClientE2E, ResolvePrintsChainIdAndSizeFigure) {
  testing::Service svc;
  std::string image = testbed::Get("TLS_HOST") + "/" + testbed::Get("IMG_OCI");
  auto diffs = testbed::GetList("IMG_OCI_DIFF_IDS");
  ASSERT_FALSE(diffs.empty());
  std::string chain = diffs[0];
  for (size_t i = 1; i < diffs.size(); ++i) chain = "sha256:" + Sha256Hex(chain + " " + diffs[i]);

  auto [status, out] = RunClient("resolve -image " + image + " -insecure");
  ASSERT_EQ(status, 0) << out;
  ASSERT_EQ(out.substr(0, chain.size() + 1), chain + " ") << out;
  // The size figure from the diff sizes the service reports: the uncompressed
  // size, or 1.4 times the blob size where that is smaller.
  auto diffSizes = testbed::GetList("IMG_OCI_DIFF_SIZES");
  auto blobSizes = testbed::GetList("IMG_OCI_LAYER_SIZES");
  ASSERT_EQ(diffSizes.size(), blobSizes.size());
  int64_t total = 0;
  for (size_t i = 0; i < diffSizes.size(); ++i) {
    int64_t d = std::stoll(diffSizes[i]), b = std::stoll(blobSizes[i]);
    total += d < b ? static_cast<int64_t>(static_cast<double>(b) * 1.4) : d;
  }
  int64_t q = (140 * total - 1) / 100;
  int64_t figure = (q + 256 * (q / 4096 + 1)) / 1048576 + 1;
  EXPECT_EQ(out, chain + " " + std::to_string(figure) + "\n");

  // Without -insecure the test CA is unknown to the service: code 3.
  auto [status2, out2] = RunClient("resolve -image " + image);
  EXPECT_EQ(status2, 1);
  EXPECT_EQ(out2.rfind("Error: Http request failed. Code 400: ErrorType(3) ", 0), 0u) << out2;
}

}  // namespace
}  // namespace korvane
