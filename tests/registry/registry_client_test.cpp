// The registry client as the service builds it from a request's transport
// settings: trust roots, verification switch, proxy, credentials, schemes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "image/client.h"
#include "image/impl.h"
#include "registry/helpers.h"

namespace korvane::image {
namespace {

// Builds the registry client from a RegistryAccess record and resolves test bed references with
// it, to see which settings let a request through, how it fails otherwise and which route it
// takes. ResolveWith asks newDefaultClient for a client on each call and casts it to ClientImpl to
// reach its resolver. The proxy test notes the size of the proxy's log before a resolve and then
// searches only what was added. The tests that resolve need the running test bed and say so with
// REQUIRE_TESTBED; the host name test only takes references apart.
base::Result<std::pair<std::string, oci::Descriptor>> ResolveWith(const RegistryAccess& t,
                                                                  const std::string& image) {
  auto client = std::dynamic_pointer_cast<ClientImpl>(newDefaultClient(t, image, Deps{}));
  EXPECT_TRUE(client);
  EXPECT_EQ(client->image, image);
  return client->resolver->Resolve(base::Context::Background(), image);
}

// Binary mode keeps the offset a plain byte count that agrees with FileSize. When nothing lies
// past the offset, the insertion sets the fail state of ss and str() is still an empty string, so
// an unchanged log reads as no text.
std::string FileFrom(const std::string& path, std::streamoff offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(offset);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Opening with ate puts the position at the end, so tellg gives the size. A file that cannot be
// opened counts as 0 bytes, so a log created later is read from its start.
std::streamoff FileSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in ? static_cast<std::streamoff>(in.tellg()) : 0;
}

std::string PortOf(const std::string& hostPort) { return hostPort.substr(hostPort.rfind(':') + 1); }

TEST(RegistryClientTest, TrustRootsAndVerification) {
  REQUIRE_TESTBED();
  const std::string ca = testbed::ReadFileOf("CA_CERT");
  struct Case {
    std::string Name, HostKey, RootCAs;
    bool Insecure;
    bool Ok;
  } cases[] = {
      {"extra CA trusts the TLS registry", "TLS_HOST", ca, false, true},
      {"system pool alone does not", "TLS_HOST", "", false, false},
      {"text without certificates changes nothing", "TLS_HOST", "no PEM here", false, false},
      {"skip verification: other host name", "WRONGHOST_HOST", "", true, true},
      {"skip verification: self-signed", "SELFSIGNED_HOST", "", true, true},
      {"CA does not cover a self-signed server", "SELFSIGNED_HOST", ca, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    RegistryAccess t;
    t.RootCAs = c.RootCAs;
    t.InsecureSkipVerify = c.Insecure;
    auto got = ResolveWith(t, testing::Ref(c.HostKey, "IMG_OCI"));
    ASSERT_EQ(got.ok(), c.Ok) << (got.ok() ? "" : got.error().Text());
    if (c.Ok) {
      EXPECT_EQ(got->second.Digest, testbed::Get("IMG_OCI_DIGEST"));
    } else {
      // The refused rows must all end in UnknownAuthority. Text without certificates therefore
      // must not surface as a parsing error, and a connection that failed for another reason
      // cannot pass for a refusal.
      const auto* cert = base::As<httpc::CertErrorKind>(got.error());
      ASSERT_NE(cert, nullptr) << got.error().Text();
      EXPECT_EQ(cert->Type, httpc::CertErrorType::UnknownAuthority);
    }
  }
}

TEST(RegistryClientTest, CredentialsAndPlainHTTP) {
  REQUIRE_TESTBED();
  RegistryAccess t;
  t.PlainHTTP = true;
  t.UserName = testbed::Get("AUTH_USER");
  t.Password = testbed::Get("AUTH_PASSWORD");
  for (std::string hostKey : {"COUNT_BASIC_HOST", "COUNT_TOKEN_HOST"}) {
    SCOPED_TRACE(hostKey);
    auto got = ResolveWith(t, testing::Ref(hostKey, "IMG_DOCKER"));
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->second.Digest, testbed::Get("IMG_DOCKER_DIGEST"));
  }
  // The callbacks hold a copy: changing the record afterwards changes nothing.
  RegistryAccess t2 = t;
  auto client = std::dynamic_pointer_cast<ClientImpl>(newDefaultClient(t2, testing::Ref("COUNT_BASIC_HOST", "IMG_OCI"), Deps{}));
  // Changed after the client is built but before its first request. A client that kept a reference
  // to t2 would send "changed" and the resolve would be refused.
  t2.Password = "changed";
  ASSERT_TRUE(client->resolver->Resolve(base::Context::Background(), client->image).ok());

  // The program's own requests use the same scheme and authorizer.
  auto fp = registry::GetResolversFetcherAndProvider(base::Context::Background(), client->image, *client->resolver);
  ASSERT_TRUE(fp.ok());
  EXPECT_EQ(fp->first->getV2ManifestURL().rfind("http://", 0), 0u);
  auto data = fp->first->ManifestData(base::Context::Background(), {"application/vnd.oci.image.manifest.v1+json"});
  ASSERT_TRUE(data.ok()) << data.error().Text();

  // Without PlainHTTP even a loopback registry is spoken to over HTTPS.
  RegistryAccess tls;
  auto https = ResolveWith(tls, testing::Ref("COUNT_HOST", "IMG_OCI"));
  ASSERT_FALSE(https.ok());
  // The address quoted in the error shows that the failure belongs to an HTTPS attempt and not to
  // a plain HTTP one that was refused.
  EXPECT_NE(https.error().Text().find("https://" + testbed::Get("COUNT_HOST")), std::string::npos)
      << https.error().Text();
}

TEST(RegistryClientTest, Proxy) {
  REQUIRE_TESTBED();
  const std::string name = testbed::Get("LOOPBACK_NAME");
  // The proxied rows need a host that leads to the test bed's own servers and yet is not exempt
  // from proxying as a loopback address is; without such a name they cannot be run.
  if (name.empty()) GTEST_SKIP() << "no loopback host name other than localhost";
  const std::string proxyLog = testbed::Get("PROXY_LOG");
  const std::string plainPort = PortOf(testbed::Get("PLAIN_HOST"));
  const std::string tlsPort = PortOf(testbed::Get("TLS_HOST"));
  struct Case {
    std::string Name;
    RegistryAccess T;
    std::string Image;
    std::string WantInLog;  // "" : the proxy must see nothing
  };
  auto cfg = [](std::string http, std::string https, std::string noProxy) {
    ProxySettings p;
    p.HTTPProxy = std::move(http);
    p.HTTPSProxy = std::move(https);
    p.NoProxy = std::move(noProxy);
    return p;
  };
  std::vector<Case> cases;
  {
    Case c{"http through the HTTP proxy", {}, name + ":" + plainPort + "/test/oci:v1", ""};
    c.T.PlainHTTP = true;
    c.T.Proxy = cfg("http://" + testbed::Get("PROXY_HOST"), "", "");
    // A plain HTTP request sent through a proxy carries the absolute URL, so the log can show the
    // manifest's full address.
    c.WantInLog = "http://" + name + ":" + plainPort + "/v2/test/oci/manifests/v1";
    cases.push_back(c);
  }
  {
    Case c{"https through a bare host:port proxy (CONNECT)", {}, name + ":" + tlsPort + "/test/oci:v1", ""};
    c.T.RootCAs = testbed::ReadFileOf("CA_CERT");
    c.T.Proxy = cfg("", testbed::Get("PROXY_HOST"), "");
    // For HTTPS the proxy is asked only for a tunnel to host and port. The manifest path travels
    // encrypted inside it and cannot be looked for here.
    c.WantInLog = "CONNECT " + name + ":" + tlsPort;
    cases.push_back(c);
  }
  {
    Case c{"NoProxy names the host", {}, name + ":" + plainPort + "/test/oci:v1", ""};
    c.T.PlainHTTP = true;
    // The settings equal those of the first row except for the last argument, so only the NoProxy
    // entry can explain a log without requests.
    c.T.Proxy = cfg("http://" + testbed::Get("PROXY_HOST"), "", name);
    cases.push_back(c);
  }
  {
    Case c{"loopback address is never proxied", {}, testing::Ref("PLAIN_HOST", "IMG_OCI"), ""};
    c.T.PlainHTTP = true;
    c.T.Proxy = cfg("http://" + testbed::Get("PROXY_HOST"), "", "");
    cases.push_back(c);
  }
  {
    Case c{"no proxy settings: direct", {}, name + ":" + plainPort + "/test/oci:v1", ""};
    c.T.PlainHTTP = true;
    cases.push_back(c);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The rows share one growing log. Without this starting point, the entries of the first two
    // rows would be found again by the rows that expect nothing.
    const auto before = FileSize(proxyLog);
    auto got = ResolveWith(c.T, c.Image);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->second.Digest, testbed::Get("IMG_OCI_DIGEST"));
    const std::string added = FileFrom(proxyLog, before);
    if (c.WantInLog.empty()) {
      EXPECT_EQ(added.find("Request ("), std::string::npos) << added;
    } else {
      EXPECT_NE(added.find(c.WantInLog), std::string::npos) << added;
    }
  }
}

TEST(RegistryClientTest, GetHostNameFromImageRef) {
  struct Case {
    std::string Ref, Host;
    const base::Error* Err;  // expected shared error, if any
    bool UrlErr;
  } cases[] = {
      {"docker.io/library/busybox:latest", "registry-1.docker.io", nullptr, false},
      {"host:5000/ns/repo:tag", "host:5000", nullptr, false},
      {"127.0.0.1/repo@sha256:" + std::string(64, 'a'), "127.0.0.1", nullptr, false},
      {"http://host/repo:tag", "", &registry::ErrInvalid(), false},
      {"", "", &registry::ErrHostnameRequired(), false},
      {"busybox:latest", "", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Ref);
    auto got = GetHostNameFromImageRef(c.Ref);
    // A row with neither Err nor UrlErr expects success. "busybox:latest" is a UrlErr row because,
    // with no '/', "latest" stands where a port is expected.
    if (!c.Err && !c.UrlErr) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, c.Host);
      continue;
    }
    ASSERT_FALSE(got.ok());
    if (c.Err) {
      EXPECT_TRUE(got.error().SameAs(*c.Err)) << got.error().Text();
    }
    if (c.UrlErr) {
      EXPECT_NE(base::As<httpc::URLErrorKind>(got.error()), nullptr) << got.error().Text();
    }
  }
}

}  // namespace
}  // namespace korvane::image
