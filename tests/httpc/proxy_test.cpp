// Proxy choice: the selector's rules as a table, and real requests through
// tinyproxy to a registry name that only a private /etc/hosts knows.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>
#include <sys/socket.h>
#include <netinet/in.h>

#include "base/url.h"
#include "helpers.h"
#include "httpc/client.h"
#include "httpc/proxy.h"

namespace korvane::httpc {
namespace {

TEST(ProxySelector, Table) {
  const std::string hp = "http.proxy:3128", hsp = "https://sproxy:8443";
  struct Case {
    std::string HttpProxy, HttpsProxy, NoProxy;
    bool Cgi;
    std::string Url;
    std::string Want;  // "" = direct, "ERR" = CGI refusal
  } cases[] = {
      // scheme picks the proxy; scheme-less values get "http://"
      {hp, hsp, "", false, "https://registry.example.com/v2/", "https://sproxy:8443"},
      {hp, hsp, "", false, "http://registry.example.com/v2/", "http://http.proxy:3128"},
      {"", hsp, "", false, "http://registry.example.com/v2/", ""},
      {hp, "", "", false, "https://registry.example.com/v2/", ""},
      {hp, "10.0.0.1:8080", "", false, "https://r.example.com/", "http://10.0.0.1:8080"},
      {hp, "user:pw@proxy.corp:3128", "", false, "https://r.example.com/", "http://user:pw@proxy.corp:3128"},
      {hp, "socks5://socks.corp:1080", "", false, "https://r.example.com/", "socks5://socks.corp:1080"},
      {hp, "[::1", "", false, "https://r.example.com/", ""},  // unparsable either way: ignored
      {hp, "bad host:x", "", false, "https://r.example.com/", ""},
      // does not parse, but does with "http://" in front (as odd as that is)
      {hp, "http://[::1", "", false, "https://r.example.com/", "http://http://[::1"},
      // never proxied: localhost and loopback addresses
      {hp, hsp, "", false, "https://localhost:5000/v2/", ""},
      {hp, hsp, "", false, "http://localhost/v2/", ""},
      {hp, hsp, "", false, "https://127.0.0.1:5000/v2/", ""},
      {hp, hsp, "", false, "https://127.8.9.10/v2/", ""},
      {hp, hsp, "", false, "https://[::1]:5000/v2/", ""},
      {hp, hsp, "", false, "https://localhost.example.com/v2/", "https://sproxy:8443"},
      // "*" excludes everything, wherever it stands
      {hp, hsp, "*", false, "https://registry.example.com/", ""},
      {hp, hsp, "foo.org,*", false, "http://registry.example.com/", ""},
      // plain names: the host and its sub-domains
      {hp, hsp, "example.com", false, "https://example.com/", ""},
      {hp, hsp, "example.com", false, "https://a.b.example.com/", ""},
      {hp, hsp, "example.com", false, "https://notexample.com/", "https://sproxy:8443"},
      {hp, hsp, "example.com", false, "https://example.com.evil.org/", "https://sproxy:8443"},
      // leading "." or "*.": sub-domains only
      {hp, hsp, ".example.com", false, "https://example.com/", "https://sproxy:8443"},
      {hp, hsp, ".example.com", false, "https://a.example.com/", ""},
      {hp, hsp, "*.example.com", false, "https://example.com/", "https://sproxy:8443"},
      {hp, hsp, "*.example.com", false, "https://a.example.com/", ""},
      // blanks and case are ignored
      {hp, hsp, " Example.COM , foo.org ", false, "https://Sub.EXAMPLE.com/", ""},
      {hp, hsp, " Example.COM , foo.org ", false, "http://foo.org:8080/", ""},
      {hp, hsp, " , ,", false, "http://foo.org/", "http://http.proxy:3128"},
      // ports: an entry with a port matches that port only; no port = 80/443
      {hp, hsp, "example.com:5000", false, "https://example.com:5000/", ""},
      {hp, hsp, "example.com:5000", false, "https://example.com/", "https://sproxy:8443"},
      {hp, hsp, "example.com:443", false, "https://example.com/", ""},
      {hp, hsp, "example.com:443", false, "http://example.com/", "http://http.proxy:3128"},
      {hp, hsp, "example.com:80", false, "http://example.com/", ""},
      {hp, hsp, ".example.com:80", false, "http://a.example.com/x", ""},
      // IP addresses and CIDR ranges
      {hp, hsp, "192.168.1.5", false, "https://192.168.1.5:5000/", ""},
      {hp, hsp, "192.168.1.5", false, "https://192.168.1.6/", "https://sproxy:8443"},
      {hp, hsp, "192.168.1.5:5000", false, "https://192.168.1.5:5000/", ""},
      {hp, hsp, "192.168.1.5:5000", false, "https://192.168.1.5:5001/", "https://sproxy:8443"},
      {hp, hsp, "10.0.0.0/8", false, "https://10.200.3.4/", ""},
      {hp, hsp, "10.0.0.0/8", false, "https://11.0.0.1/", "https://sproxy:8443"},
      {hp, hsp, "172.16.0.0/12", false, "http://172.31.255.255:5000/", ""},
      {hp, hsp, "172.16.0.0/12", false, "http://172.32.0.1:5000/", "http://http.proxy:3128"},
      {hp, hsp, "fd00::/8", false, "https://[fd12::5]/", ""},
      {hp, hsp, "fd00::/8", false, "https://[fe80::1]/", "https://sproxy:8443"},
      {hp, hsp, "[fd00::1]:443", false, "https://[fd00::1]/", ""},
      {hp, hsp, "fd00::1", false, "https://[fd00::1]:5000/", ""},
      {hp, hsp, "10.0.0.0/8", false, "https://ten.example.com/", "https://sproxy:8443"},  // ranges match IPs only
      // malformed entries are skipped
      {hp, hsp, ":80,example.com", false, "https://example.com/", ""},
      {hp, hsp, ":80", false, "https://example.com/", "https://sproxy:8443"},
      // CGI: an http URL that would use the HTTP proxy is refused
      {hp, hsp, "", true, "http://registry.example.com/", "ERR"},
      {hp, hsp, "", true, "https://registry.example.com/", "https://sproxy:8443"},
      {"", hsp, "", true, "http://registry.example.com/", ""},
      // a URL whose host and port cannot be told apart: direct
      {hp, hsp, "", false, "https://[::1/", ""},
      {hp, hsp, "", false, "registry.example.com/v2/", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE("http=" + tc.HttpProxy + " https=" + tc.HttpsProxy + " no=" + tc.NoProxy +
                 (tc.Cgi ? " cgi" : "") + " url=" + tc.Url);
    ProxySelector sel(tc.HttpProxy, tc.HttpsProxy, tc.NoProxy, tc.Cgi);
    auto got = sel.ProxyFor(tc.Url);
    if (tc.Want == "ERR") {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(base::Is(got.error(), ErrCGIProxyRefused()));
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, tc.Want);
  }
}

TEST(RedactURL, HidesPasswordsOnly) {
  using base::RedactURL;
  EXPECT_EQ(RedactURL("http://user:secret@proxy:3128"), "http://user:xxxxx@proxy:3128");
  EXPECT_EQ(RedactURL("http://us%40er:p@ss@proxy:3128/x?y=1"), "http://us%40er:xxxxx@proxy:3128/x?y=1");
  EXPECT_EQ(RedactURL("http://user@proxy:3128"), "http://user@proxy:3128");
  EXPECT_EQ(RedactURL("http://proxy:3128/a@b"), "http://proxy:3128/a@b");
  // Image references carry user information without a scheme.
  EXPECT_EQ(RedactURL("user:pa55@127.0.0.1:5000/x:t"), "user:xxxxx@127.0.0.1:5000/x:t");
  EXPECT_EQ(RedactURL("127.0.0.1:5000/x@sha256:abc"), "127.0.0.1:5000/x@sha256:abc");
  EXPECT_EQ(RedactURL("registry/ns/x:t"), "registry/ns/x:t");
}

// A reference's password may hold any character, '/', '#', '?' and '@'
// included: every '@' but the one of a digest ends user information.
TEST(RedactReference, HidesPasswordsWhateverTheyHold) {
  const std::string d = "sha256:" + std::string(64, 'a');
  struct Case {
    std::string Ref, Want;
  } cases[] = {
      {"kvuser:SECRETPW77@127.0.0.1:5761/x/y:t", "kvuser:xxxxx@127.0.0.1:5761/x/y:t"},
      {"u:pa/ss@host/x:t", "u:xxxxx@host/x:t"},
      {"u:pa#ss@host/x:t", "u:xxxxx@host/x:t"},
      {"u:pa?ss@host/x:t", "u:xxxxx@host/x:t"},
      {"u:pa@ss@host/x:t", "u:xxxxx@host/x:t"},
      {"u:pa/ss@host:5000", "u:xxxxx@host:5000"},
      {"u:pa/ss@host/x@" + d, "u:xxxxx@host/x@" + d},
      {"u:pa55@" + d, "u:xxxxx@" + d},
      {"user@host/x:t", "user@host/x:t"},
      {"host:5000/x@" + d, "host:5000/x@" + d},
      {"host:5000/x:t@" + d, "host:5000/x:t@" + d},
      {"[::1]:5000/x@" + d, "[::1]:5000/x@" + d},
      {"host/ns/x:t", "host/ns/x:t"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::RedactReference(c.Ref), c.Want) << c.Ref;
}

using testing::FreePort;
using testing::WaitListening;

// Runs in a private mount namespace (this thread and what it starts) where
// /etc/hosts maps registry.korvane.test to 127.0.0.1; tinyproxy and the
// servers run in it too, so the proxy resolves the name the same way.
TEST(ProxyThroughTinyproxy, NamedRegistryGoesThroughTheProxy) {
  if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no private mount namespace: " << std::strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  std::string dir = testing::TempDir();
  chmod(dir.c_str(), 0777);
  {
    std::ofstream hosts(dir + "/hosts");
    hosts << "127.0.0.1 localhost\n127.0.0.1 registry.korvane.test\n";
  }
  ASSERT_EQ(mount((dir + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);

  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                         "-subj /CN=registry.korvane.test -addext subjectAltName=DNS:registry.korvane.test -keyout " +
                         dir + "/k.pem -out " + dir + "/c.pem 2>/dev/null")
                            .c_str()),
            0);
  testing::TestServer plain, secure(dir + "/c.pem", dir + "/k.pem");
  int proxyPort = FreePort();
  std::string log = dir + "/tinyproxy.log";
  {
    std::ofstream conf(dir + "/tinyproxy.conf");
    conf << "Port " << proxyPort << "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" << log
         << "\"\nLogLevel Info\nMaxClients 20\nAllow 127.0.0.1\nConnectPort " << secure.Port() << "\n";
    if (getuid() == 0) conf << "User nobody\nGroup nogroup\n";
  }
  testing::Child proxy({"tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"});
  ASSERT_TRUE(WaitListening(proxyPort)) << testing::ReadFile(log);

  std::string proxyAddr = "127.0.0.1:" + std::to_string(proxyPort);
  auto clientWith = [&](const std::string& noProxy) {
    TransportOptions o;
    o.RootCAsPEM = testing::ReadFile(dir + "/c.pem");
    auto sel = std::make_shared<ProxySelector>(proxyAddr, proxyAddr, noProxy, false);
    o.Proxy = [sel](const std::string& url) { return sel->ProxyFor(url); };
    return Client::New(o);
  };
  auto c = clientWith("");
  std::string named = "http://registry.korvane.test:" + std::to_string(plain.Port()) + "/echo";
  auto r = testing::Get(*c, named);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  std::string echo = testing::BodyOf(**r);
  EXPECT_NE(echo.find("tinyproxy"), std::string::npos) << "no Via header of the proxy:\n" << echo;

  // https: a CONNECT tunnel, the server's certificate checked end to end.
  std::string namedTLS = "https://registry.korvane.test:" + std::to_string(secure.Port()) + "/echo";
  r = testing::Get(*c, namedTLS);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)->Status, 200);
  EXPECT_EQ(testing::BodyOf(**r).rfind("GET /echo", 0), 0u);
  EXPECT_NE(testing::ReadFile(log).find("CONNECT registry.korvane.test:" + std::to_string(secure.Port())),
            std::string::npos)
      << testing::ReadFile(log);

  // Loopback addresses and excluded names go direct.
  r = testing::Get(*c, plain.URL("/echo"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(testing::BodyOf(**r).find("tinyproxy"), std::string::npos);
  auto direct = clientWith("korvane.test");
  r = testing::Get(*direct, named);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(testing::BodyOf(**r).find("tinyproxy"), std::string::npos);

  proxy.Stop();
  umount("/etc/hosts");
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace korvane::httpc
