/*
 * Applies one gzip-compressed layer tar to an empty directory and checks the digest and the files
 * it leaves, after a global environment has moved the process into a private mount namespace.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "archive/archive.h"
#include "disk/testenv.h"
#include "testutil.h"

namespace korvane::archive {
namespace {

using archivetest::TarBuilder;

class Namespace : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(disktest::EnterPrivateMountNamespace(&why)) << why;
  }
};
// Registered during static initialization, so before the tests run; Google Test owns the object
// and deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Namespace);

TEST(ApplyLayer, Smoke) {
  disktest::ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string root = scratch / "root";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  TarBuilder tb;
  tb.Dir("etc").File("etc/hello", "hello\n").Symlink("etc/lnk", "hello");
  const std::string tar = tb.Finish();
  archivetest::MemReader r(archivetest::Gzip(tar));
  auto res = ApplyLayer(base::Context::Background(), r, Decoding::Detect, root, {});
  ASSERT_TRUE(res.ok()) << res.error().Text();
  // The diffID is the digest of the uncompressed tar, not of the gzip bytes read.
  EXPECT_EQ(res->diffID, "sha256:" + archivetest::Sha256Hex(tar));
  EXPECT_EQ(archivetest::ReadFileOrEmpty(root + "/etc/hello"), "hello\n");
  EXPECT_EQ(archivetest::Describe(root + "/etc/lnk").substr(0, 6), "120000");
}

}  // namespace
}  // namespace korvane::archive
