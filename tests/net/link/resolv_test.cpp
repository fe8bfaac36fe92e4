// The resolver file's pieces that need no network: the options line appended
// after a configuration, and the parsing of a host's DNS server texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/netns.h"
#include "net/link/resolv.h"

namespace korvane::net::link {
namespace {

TEST(ResolvOptions, AppendsToAnExistingFileOnly) {
  char dir[] = "/tmp/kvresolv.XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string path = std::string(dir) + "/resolv.conf";
  korvane::testing::WriteFile(path, "nameserver 10.0.0.2\n");
  ASSERT_FALSE(ConfigureDNSResolvOptions(path, 5));
  EXPECT_EQ(korvane::testing::ReadFile(path), "nameserver 10.0.0.2\n\noptions attempts:5");

  std::string missing = std::string(dir) + "/missing";
  auto err = ConfigureDNSResolvOptions(missing, 5);
  EXPECT_EQ(err.Text(), "open " + missing + ": No such file or directory");
  EXPECT_NE(access(missing.c_str(), F_OK), 0) << "not created";
  korvane::testing::Sh(std::string("rm -rf ") + dir);
}

// One parser for the static entries and the lease holder: the first text
// that is not an address names the failure, which is an invalid argument.
TEST(ResolvDNSServers, AddressesInOrderOrTheFirstBadOne) {
  auto good = ParseDNSServers({"10.0.0.2", "fd00::53", "::ffff:10.0.0.3"});
  ASSERT_TRUE(good.ok()) << good.error().Text();
  EXPECT_EQ(base::Sprintf("{}", *good), "[10.0.0.2 fd00::53 10.0.0.3]");
  EXPECT_TRUE(ParseDNSServers({})->empty());

  struct Case {
    std::vector<std::string> Servers;
    std::string Bad;  // the one the failure names
  };
  const std::string nul("10.0.0.2\0x", 10);  // no address, whatever comes before the NUL
  const Case cases[] = {
      {{"10.0.0.2", "dns.example", "nonsense"}, "dns.example"},
      {{"10.0.0.256"}, "10.0.0.256"},
      {{"10.0.0.2/24"}, "10.0.0.2/24"},
      {{"10.0.0.2", nul}, nul},
  };
  for (const auto& c : cases) {
    auto bad = ParseDNSServers(c.Servers);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().Text(), "Invalid DNS server IP " + c.Bad + ": Invalid ip address format");
    EXPECT_TRUE(base::RootCause(bad.error()).SameAs(base::ErrInvalidIPAddrFormat())) << "message wrapping";
  }
}

}  // namespace
}  // namespace korvane::net::link
