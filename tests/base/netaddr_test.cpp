// Addresses, masks and prefixes: what parses, how they compare and print,
// and the descriptor owner with its write loop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/fd.h"
#include "base/netaddr.h"

namespace korvane::base {
namespace {

TEST(IP, ParseStrictForms) {
  EXPECT_EQ(IP::Parse("10.0.0.1"), IP::V4(10, 0, 0, 1));
  EXPECT_EQ(IP::Parse("10.0.0.1")->size(), 4u);
  for (const char* bad : {"10.0.0", "10.0.0.256", "10.0.0.1.", "010.0.0.1", "a.b.c.d", "", "1.2.3.4 ", "10.0.0.1/24",
                          "fd00::1::2", "[::1]"})
    EXPECT_FALSE(IP::Parse(bad)) << bad;
  EXPECT_FALSE(IP::Parse(std::string_view("10.0.0.1\0junk", 13))) << "an embedded NUL";

  auto v6 = IP::Parse("FD00:0::53");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->size(), 16u);
  EXPECT_EQ(v6->String(), "fd00::53");
  EXPECT_FALSE(v6->To4());
  auto mapped = IP::Parse("::ffff:10.0.0.1");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->String(), "10.0.0.1");
  EXPECT_EQ(*mapped, IP::V4(10, 0, 0, 1)) << "IPv4 equals its IPv4-mapped form";
  EXPECT_EQ(IP::V4(10, 0, 0, 1).To16(), mapped->To16());
  EXPECT_NE(*v6, IP::V4(10, 0, 0, 1));
  EXPECT_EQ(IP().String(), "<nil>");
  EXPECT_NE(IP(), IP::V4(0, 0, 0, 0));
}

TEST(IP, Classes) {
  struct Case {
    const char* IP;
    bool Loopback, Unspecified;
  } cases[] = {
      {"127.0.0.1", true, false}, {"127.255.0.9", true, false}, {"::1", true, false},
      {"::ffff:127.0.0.1", true, false}, {"0.0.0.0", false, true}, {"::", false, true},
      {"10.0.0.1", false, false}, {"fd00::1", false, false},
  };
  for (const auto& c : cases) {
    auto ip = IP::Parse(c.IP);
    ASSERT_TRUE(ip) << c.IP;
    EXPECT_EQ(ip->IsLoopback(), c.Loopback) << c.IP;
    EXPECT_EQ(ip->IsUnspecified(), c.Unspecified) << c.IP;
  }
  EXPECT_FALSE(IP().IsUnspecified());
  EXPECT_FALSE(IP().IsLoopback());
}

TEST(IPNet, ParseCIDRKeepsTheHostAndPrints) {
  auto n = ParseCIDR("10.200.0.7/24");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->String(), "10.200.0.7/24");
  EXPECT_EQ(n->Mask.size(), 4u);
  EXPECT_EQ(Sprintf("{:+}", *n), "{IP:10.200.0.7 Mask:ffffff00}");
  EXPECT_EQ(Sprintf("{}", *n), "{10.200.0.7 ffffff00}");
  EXPECT_EQ(ParseCIDR("fd00:200::7/64")->String(), "fd00:200::7/64");
  for (const char* bad : {"10.200.0.7", "10.200.0.7/33", "10.200.0.7/", "/24", "10.200.0.7/2a", "10.200.0.7/0024",
                          "fd00::7/129", ""})
    EXPECT_FALSE(ParseCIDR(bad)) << bad;

  const uint8_t holey[4] = {0xff, 0x00, 0xff, 0x00};
  IPNet odd{IP::V4(10, 200, 0, 7), IPMask::FromBytes(holey, 4)};
  EXPECT_EQ(odd.PrefixLen(), -1);
  EXPECT_EQ(odd.String(), "10.200.0.7/ff00ff00");
  EXPECT_EQ(IPNet().String(), "<nil>");
}

TEST(IPNet, Contains) {
  struct Case {
    const char* Net;
    const char* IP;
    bool In;
  } cases[] = {
      {"10.1.2.3/16", "10.1.200.9", true},   {"10.1.2.3/16", "10.2.0.1", false},
      {"10.1.2.3/16", "::ffff:10.1.0.1", true}, {"10.0.0.0/8", "fd00::1", false},
      {"fd00::/8", "fd12::1", true},         {"fd00::/16", "fd12::1", false},
      {"0.0.0.0/0", "192.0.2.1", true},      {"::ffff:10.0.0.0/104", "10.9.9.9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCIDR(c.Net)->Contains(*IP::Parse(c.IP)), c.In) << c.Net << " " << c.IP;
}

TEST(IPMask, OnesOfContiguousMasksOnly) {
  EXPECT_EQ(IPMask::CIDR(24, 32).String(), "ffffff00");
  EXPECT_EQ(IPMask::CIDR(24, 32).Ones(), 24);
  EXPECT_EQ(IPMask::CIDR(0, 32).Ones(), 0);
  EXPECT_EQ(IPMask::CIDR(64, 128).Ones(), 64);
  EXPECT_TRUE(IPMask::CIDR(33, 32).empty());
  EXPECT_EQ(IPMask().Ones(), -1);
  const uint8_t holey[4] = {0xff, 0xff, 0xff, 0x01};
  EXPECT_EQ(IPMask::FromBytes(holey, 4).Ones(), -1);
}

TEST(HardwareAddr, Text) {
  const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x0a, 0x1b, 0x2c};
  EXPECT_EQ(HardwareAddrString(mac), "02:00:00:0a:1b:2c");
  EXPECT_EQ(HardwareAddrString({}), "");
}

TEST(UniqueFd, OneOwnerClosesOnce) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  const int readFd = p[0], writeFd = p[1];
  {
    UniqueFd r(readFd), w(writeFd);
    UniqueFd moved = std::move(w);
    EXPECT_FALSE(w.valid());
    EXPECT_EQ(moved.get(), writeFd);
    // A buffer larger than the pipe goes through the write loop whole.
    const std::string data(300000, 'x');
    std::string got;
    std::thread reader([&] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(r.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    });
    EXPECT_EQ(WriteAll(moved.get(), data), 0);
    EXPECT_FALSE(moved.Close());
    reader.join();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_FALSE(moved.Close()) << "nothing left to close";
  }
  EXPECT_EQ(fcntl(readFd, F_GETFD), -1) << "closed at the end of the scope";
  EXPECT_EQ(errno, EBADF);

  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    UniqueFd u(fd);
    EXPECT_EQ(u.release(), fd);
  }
  EXPECT_NE(fcntl(fd, F_GETFD), -1) << "released, not closed";
  UniqueFd again(fd);
  again.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "reset closes what it held";
  EXPECT_EQ(WriteAll(-1, "x"), EBADF);
}

}  // namespace
}  // namespace korvane::base
