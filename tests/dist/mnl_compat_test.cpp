// scripts/dist/mnl (the libmnl functions the static build links when
// Debian's libmnl source cannot be fetched) against Debian's libmnl itself:
// both are loaded with dlopen and given the same work. Built messages must be
// byte for byte the same, parsing and validation must agree on every crafted
// case (results and errno), and the socket calls must fetch the same answers
// from the kernel, in a network namespace of the test's own.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>

#include <libmnl/libmnl.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Api {
  std::string Name;
#define KV_FN(f) decltype(&::f) f = nullptr;
  KV_FN(mnl_socket_open2)
  KV_FN(mnl_socket_bind)
  KV_FN(mnl_socket_get_fd)
  KV_FN(mnl_socket_get_portid)
  KV_FN(mnl_socket_sendto)
  KV_FN(mnl_socket_recvfrom)
  KV_FN(mnl_socket_close)
  KV_FN(mnl_nlmsg_size)
  KV_FN(mnl_nlmsg_put_header)
  KV_FN(mnl_nlmsg_put_extra_header)
  KV_FN(mnl_nlmsg_get_payload)
  KV_FN(mnl_nlmsg_ok)
  KV_FN(mnl_nlmsg_next)
  KV_FN(mnl_attr_get_type)
  KV_FN(mnl_attr_get_payload)
  KV_FN(mnl_attr_get_payload_len)
  KV_FN(mnl_attr_get_str)
  KV_FN(mnl_attr_parse)
  KV_FN(mnl_attr_validate)
  KV_FN(mnl_attr_put)
  KV_FN(mnl_attr_put_u32)
  KV_FN(mnl_attr_put_strz)
#undef KV_FN
};

Api Load(const std::string& name, const std::string& path) {
  Api a;
  a.Name = name;
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    ADD_FAILURE() << "dlopen " << path << ": " << dlerror();
    return a;
  }
#define KV_SYM(f)                                                  \
  a.f = reinterpret_cast<decltype(a.f)>(dlsym(h, #f));             \
  if (!a.f) ADD_FAILURE() << name << " has no " #f;
  KV_SYM(mnl_socket_open2)
  KV_SYM(mnl_socket_bind)
  KV_SYM(mnl_socket_get_fd)
  KV_SYM(mnl_socket_get_portid)
  KV_SYM(mnl_socket_sendto)
  KV_SYM(mnl_socket_recvfrom)
  KV_SYM(mnl_socket_close)
  KV_SYM(mnl_nlmsg_size)
  KV_SYM(mnl_nlmsg_put_header)
  KV_SYM(mnl_nlmsg_put_extra_header)
  KV_SYM(mnl_nlmsg_get_payload)
  KV_SYM(mnl_nlmsg_ok)
  KV_SYM(mnl_nlmsg_next)
  KV_SYM(mnl_attr_get_type)
  KV_SYM(mnl_attr_get_payload)
  KV_SYM(mnl_attr_get_payload_len)
  KV_SYM(mnl_attr_get_str)
  KV_SYM(mnl_attr_parse)
  KV_SYM(mnl_attr_validate)
  KV_SYM(mnl_attr_put)
  KV_SYM(mnl_attr_put_u32)
  KV_SYM(mnl_attr_put_strz)
#undef KV_SYM
  return a;
}

class MnlCompat : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    debian = new Api(Load("libmnl.so.0", "libmnl.so.0"));
    const char* p = std::getenv("KORVANE_MNL_COMPAT");
    compat = new Api(Load("compat", p ? p : ""));
  }
  static inline Api* debian = nullptr;
  static inline Api* compat = nullptr;
};

// A request as the netlink helpers build them, on a buffer full of garbage
// so that every byte the functions leave unset shows.
std::vector<unsigned char> Build(const Api& m, unsigned char fill) {
  std::vector<unsigned char> buf(1024, fill);
  nlmsghdr* nlh = m.mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_NEWADDR;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE;
  nlh->nlmsg_seq = 7;
  auto* ifa = static_cast<ifaddrmsg*>(m.mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = AF_INET;
  ifa->ifa_prefixlen = 24;
  m.mnl_nlmsg_put_extra_header(nlh, 3);  // padded to 4
  const unsigned char addr[4] = {10, 0, 0, 5};
  m.mnl_attr_put(nlh, IFA_LOCAL, sizeof addr, addr);
  m.mnl_attr_put_u32(nlh, IFA_FLAGS, 0x80);
  m.mnl_attr_put_strz(nlh, IFA_LABEL, "eth0");
  for (size_t len : {0, 1, 2, 3, 5, 7}) m.mnl_attr_put(nlh, 100 + static_cast<uint16_t>(len), len, "abcdefg");
  buf.resize(nlh->nlmsg_len);
  return buf;
}

TEST_F(MnlCompat, BuildsTheSameBytes) {
  EXPECT_EQ(Build(*compat, 0), Build(*debian, 0));
  // On a used buffer the only difference: the padding after an attribute,
  // which libmnl 1.0.4 leaves as it was and the compat code zeroes (as
  // libmnl does from 1.0.5 on).
  auto want = Build(*debian, 0xA5), got = Build(*compat, 0xA5);
  ASSERT_EQ(got.size(), want.size());
  int padding = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] == want[i]) continue;
    EXPECT_TRUE(want[i] == 0xA5 && got[i] == 0) << "byte " << i;
    ++padding;
  }
  EXPECT_EQ(padding, 3 + 3 + 2 + 1 + 3 + 1);  // strz "eth0" and payloads of 1, 2, 3, 5, 7 bytes
  for (size_t n : {0, 1, 16, 17}) EXPECT_EQ(compat->mnl_nlmsg_size(n), debian->mnl_nlmsg_size(n));
}

struct Seen {
  const Api* M;
  int StopAfter;
  std::vector<std::string> Items;
};

int Record(const nlattr* a, void* data) {
  auto* s = static_cast<Seen*>(data);
  const Api& m = *s->M;
  std::string payload(static_cast<const char*>(m.mnl_attr_get_payload(a)), m.mnl_attr_get_payload_len(a));
  s->Items.push_back(std::to_string(m.mnl_attr_get_type(a)) + ":" + payload + ":" +
                     std::to_string(m.mnl_attr_get_str(a) == m.mnl_attr_get_payload(a)));
  if (static_cast<int>(s->Items.size()) == s->StopAfter) return MNL_CB_STOP;
  return MNL_CB_OK;
}

// Each case: the message (header, 4-byte extra header, attribute bytes as
// given) and how many attributes the callback takes before it stops.
TEST_F(MnlCompat, ParsesAndValidatesTheSame) {
  struct Case {
    const char* Name;
    std::vector<unsigned char> Attrs;
    int StopAfter;
  } cases[] = {
      {"two attributes", {8, 0, 1, 0, 'a', 'b', 'c', 0, 5, 0, 0x82, 0x80, 'x', 0, 0, 0}, 0},
      {"stop after one", {8, 0, 1, 0, 'a', 'b', 'c', 0, 5, 0, 2, 0, 'x', 0, 0, 0}, 1},
      {"length below the header", {3, 0, 1, 0, 'a', 'b', 'c', 0}, 0},
      {"length past the message", {8, 0, 1, 0, 'a', 'b', 'c', 0, 40, 0, 2, 0, 'x', 0, 0, 0}, 0},
      {"empty attribute", {4, 0, 9, 0}, 0},
      {"trailing bytes", {8, 0, 1, 0, 'a', 'b', 'c', 0, 1, 2}, 0},
      {"nothing", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<unsigned char> msg(NLMSG_HDRLEN + 4 + c.Attrs.size(), 0);
    if (!c.Attrs.empty()) std::memcpy(msg.data() + NLMSG_HDRLEN + 4, c.Attrs.data(), c.Attrs.size());
    reinterpret_cast<nlmsghdr*>(msg.data())->nlmsg_len = static_cast<uint32_t>(msg.size());
    std::vector<std::vector<std::string>> seen;
    std::vector<int> rets;
    for (const Api* m : {debian, compat}) {
      Seen s{m, c.StopAfter, {}};
      rets.push_back(m->mnl_attr_parse(reinterpret_cast<nlmsghdr*>(msg.data()), 4, Record, &s));
      seen.push_back(s.Items);
    }
    EXPECT_EQ(rets[1], rets[0]);
    EXPECT_EQ(seen[1], seen[0]);
  }

  // Every data type (and one past the last) against payloads of 0-9 bytes,
  // ending in NUL or not.
  for (int type = 0; type <= MNL_TYPE_MAX; ++type) {
    for (int len = 0; len <= 9; ++len) {
      for (char last : {'\0', 'z'}) {
        std::vector<unsigned char> a(MNL_ATTR_HDRLEN + 12, 'q');
        reinterpret_cast<nlattr*>(a.data())->nla_len = static_cast<uint16_t>(MNL_ATTR_HDRLEN + len);
        reinterpret_cast<nlattr*>(a.data())->nla_type = 1;
        if (len > 0) a[MNL_ATTR_HDRLEN + len - 1] = static_cast<unsigned char>(last);
        std::vector<std::pair<int, int>> got;
        for (const Api* m : {debian, compat}) {
          errno = 0;
          int r = m->mnl_attr_validate(reinterpret_cast<nlattr*>(a.data()), static_cast<mnl_attr_data_type>(type));
          got.emplace_back(r, r < 0 ? errno : 0);
        }
        EXPECT_EQ(got[1], got[0]) << "type " << type << " len " << len << " last " << int(last);
      }
    }
  }

  // Walking a buffer of messages, the last one cut short.
  std::vector<unsigned char> buf(512, 0);
  size_t end = 0;
  for (uint32_t len : {16u, 21u, 40u, 30u}) {
    reinterpret_cast<nlmsghdr*>(buf.data() + end)->nlmsg_len = len;
    end += NLMSG_ALIGN(len);
  }
  buf.resize(end);
  buf.resize(buf.size() - 10);
  std::vector<std::vector<int>> walks;
  for (const Api* m : {debian, compat}) {
    std::vector<int> w;
    int len = static_cast<int>(buf.size());
    auto* nlh = reinterpret_cast<nlmsghdr*>(buf.data());
    while (m->mnl_nlmsg_ok(nlh, len)) {
      w.push_back(static_cast<int>(reinterpret_cast<unsigned char*>(m->mnl_nlmsg_get_payload(nlh)) - buf.data()));
      nlh = m->mnl_nlmsg_next(nlh, &len);
      w.push_back(len);
    }
    walks.push_back(w);
  }
  EXPECT_EQ(walks[1], walks[0]);
  EXPECT_EQ(walks[0].size(), 6u);
}

// The interfaces of a fresh network namespace (lo), by a link dump.
std::vector<std::string> DumpLinks(const Api& m, size_t bufSize, int* err) {
  std::vector<std::string> names;
  *err = 0;
  mnl_socket* nl = m.mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (!nl) {
    *err = errno;
    return names;
  }
  EXPECT_EQ(m.mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID), 0) << strerror(errno);
  EXPECT_NE(m.mnl_socket_get_portid(nl), 0u);
  EXPECT_GE(m.mnl_socket_get_fd(nl), 0);
  std::vector<unsigned char> buf(std::max<size_t>(bufSize, 64));
  nlmsghdr* nlh = m.mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_GETLINK;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  nlh->nlmsg_seq = 1;
  auto* ifm = static_cast<ifinfomsg*>(m.mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifm->ifi_family = AF_UNSPEC;
  EXPECT_EQ(m.mnl_socket_sendto(nl, nlh, nlh->nlmsg_len), static_cast<ssize_t>(nlh->nlmsg_len));
  buf.assign(bufSize, 0);
  bool done = false;
  while (!done) {
    ssize_t n = m.mnl_socket_recvfrom(nl, buf.data(), buf.size());
    if (n < 0) {
      *err = errno;
      break;
    }
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); m.mnl_nlmsg_ok(h, len); h = m.mnl_nlmsg_next(h, &len)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      Seen s{&m, 0, {}};
      m.mnl_attr_parse(h, sizeof(ifinfomsg), Record, &s);
      for (const auto& item : s.Items)
        if (item.rfind(std::to_string(IFLA_IFNAME) + ":", 0) == 0) names.push_back(item);
    }
  }
  EXPECT_EQ(m.mnl_socket_close(nl), 0);
  return names;
}

TEST_F(MnlCompat, SocketsFetchTheSame) {
  ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
  int e1, e2;
  auto want = DumpLinks(*debian, MNL_SOCKET_BUFFER_SIZE, &e1);
  auto got = DumpLinks(*compat, MNL_SOCKET_BUFFER_SIZE, &e2);
  EXPECT_EQ(e1, 0);
  EXPECT_EQ(e2, 0);
  ASSERT_EQ(want.size(), 1u);  // lo
  EXPECT_EQ(got, want);
  // An answer larger than the buffer is refused alike (ENOSPC).
  DumpLinks(*debian, 32, &e1);
  DumpLinks(*compat, 32, &e2);
  EXPECT_EQ(e1, ENOSPC);
  EXPECT_EQ(e2, e1);
}

}  // namespace
