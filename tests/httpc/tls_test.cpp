// TLS: trust roots, verification failures told apart, the skip switch, and
// the approved protocol settings, against the test bed's registries and
// openssl s_server instances with certificates made here.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>

#include "helpers.h"
#include "httpc/client.h"
#include "httpc/tls.h"
#include "base/log.h"
#include "testbed/testbed.h"

namespace korvane::httpc {
namespace {

using testing::ReadFile;

using testing::FreePort;
using testing::WaitListening;

void Shell(const std::string& cmd) { ASSERT_EQ(std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()), 0) << cmd; }

// A CA and server certificates made with openssl for one test suite.
class Certs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = testing::TempDir();
    const std::string d = dir_;
    Shell("cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=httpc-test-ca -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign "
        "-keyout ca.key -out ca.crt");
    Shell("cd " + d + " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=leaf "
        "-keyout leaf.key -out leaf.csr && printf 'subjectAltName=IP:127.0.0.1,DNS:registry.test\\n' > ext");
    Shell("cd " + d + " && openssl x509 -req -in leaf.csr -CA ca.crt -CAkey ca.key -CAcreateserial -sha256 -days 2 "
        "-extfile ext -out leaf.crt");
    // Signed with SHA-1, and one that expired long ago.
    Shell("cd " + d + " && openssl x509 -req -in leaf.csr -CA ca.crt -CAkey ca.key -CAcreateserial -sha1 -days 2 "
        "-extfile ext -out sha1.crt");
    Shell("cd " + d + " && mkdir db && touch db/index && echo 01 > db/serial && printf '"
        "[ca]\\ndefault_ca = c\\n[c]\\ndatabase = db/index\\nserial = db/serial\\nnew_certs_dir = db\\n"
        "policy = p\\ndefault_md = sha256\\n[p]\\ncommonName = supplied\\n' > ca.cnf && "
        "openssl ca -batch -config ca.cnf -cert ca.crt -keyfile ca.key -in leaf.csr -out expired.crt "
        "-startdate 20200101000000Z -enddate 20200201000000Z -extfile ext");
    // An Ed25519 server key (not an approved signature algorithm here).
    Shell("cd " + d + " && openssl req -new -newkey ed25519 -nodes -subj /CN=ed -keyout ed.key -out ed.csr && "
        "openssl x509 -req -in ed.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile ext -out ed.crt");
  }
  static void TearDownTestSuite() { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  static std::string Path(const std::string& name) { return dir_ + "/" + name; }

  // openssl s_server answering GET with its status page. It serves one
  // connection at a time: requests to it go through Once, which closes the
  // response and its client before returning.
  struct SServer {
    SServer(const std::vector<std::string>& extra, const std::string& cert, const std::string& key) {
      Port = FreePort();
      std::vector<std::string> argv = {"openssl", "s_server", "-quiet", "-www", "-accept", std::to_string(Port),
                                       "-cert", cert, "-key", key};
      argv.insert(argv.end(), extra.begin(), extra.end());
      Child = std::make_unique<testing::Child>(argv);
      Ok = WaitListening(Port);
    }
    std::string URL() const { return "https://127.0.0.1:" + std::to_string(Port) + "/"; }
    int Port;
    bool Ok;
    std::unique_ptr<testing::Child> Child;
  };

  TransportOptions TrustingCA() {
    TransportOptions o;
    o.RootCAsPEM = ReadFile(Path("ca.crt"));
    return o;
  }

  // One GET on a client of its own; the status, or the failure. Nothing of
  // the connection is left open afterwards.
  static base::Result<int> Once(const TransportOptions& o, const std::string& url) {
    auto r = testing::Get(*Client::New(o), url);
    if (!r.ok()) return r.error();
    int status = (*r)->Status;
    (void)(*r)->Body->Close();
    return status;
  }

  static std::string dir_;
};
std::string Certs::dir_;

const CertErrorKind* CertKind(const base::Error& e) { return base::As<CertErrorKind>(e); }

TEST_F(Certs, ApprovedProtocolSettingsOnly) {
  struct Case {
    std::string Name;
    std::vector<std::string> ServerArgs;
    std::string Cert = "leaf.crt", Key = "leaf.key";
    bool Ok;
  } cases[] = {
      {"defaults (TLS 1.3)", {}, "leaf.crt", "leaf.key", true},
      {"TLS 1.2 AES-GCM", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384"}, "leaf.crt", "leaf.key", true},
      {"TLS 1.3 AES-256-GCM", {"-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384"}, "leaf.crt", "leaf.key", true},
      {"group P-384", {"-groups", "P-384"}, "leaf.crt", "leaf.key", true},
      {"TLS 1.3 ChaCha20", {"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"}, "leaf.crt", "leaf.key", false},
      {"TLS 1.2 ChaCha20", {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"}, "leaf.crt", "leaf.key", false},
      {"TLS 1.2 CBC", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA"}, "leaf.crt", "leaf.key", false},
      {"group X25519", {"-groups", "X25519"}, "leaf.crt", "leaf.key", false},
      {"TLS 1.1", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, "leaf.crt", "leaf.key", false},
      {"Ed25519 key", {}, "ed.crt", "ed.key", false},
  };
  auto c = TrustingCA();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    SServer s(tc.ServerArgs, Path(tc.Cert), Path(tc.Key));
    ASSERT_TRUE(s.Ok) << "s_server did not start";
    auto r = Once(c, s.URL());
    EXPECT_EQ(r.ok(), tc.Ok) << (r.ok() ? "handshake succeeded" : r.error().Text());
    if (r.ok()) {
      EXPECT_EQ(*r, 200);
    } else {
      EXPECT_NE(base::As<URLErrorKind>(r.error()), nullptr);
      EXPECT_EQ(CertKind(r.error()), nullptr) << "a handshake failure is not a certificate error";
    }
  }
}

TEST_F(Certs, VerificationFailuresAreToldApart) {
  struct Case {
    std::string Name, Cert;
    std::vector<std::string> ServerArgs;
    std::string Host;  // URL host
    CertErrorType Type;
    std::string Text;
  } cases[] = {
      {"expired", "expired.crt", {}, "127.0.0.1", CertErrorType::CertificateInvalid,
       "x509: certificate has expired or is not yet valid: current time "},
      {"SHA-1 signature", "sha1.crt", {"-cipher", "DEFAULT@SECLEVEL=0"}, "127.0.0.1", CertErrorType::InsecureAlgorithm,
       "x509: cannot verify signature: insecure algorithm ECDSA-SHA1"},
  };
  auto c = TrustingCA();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    SServer s(tc.ServerArgs, Path(tc.Cert), Path("leaf.key"));
    ASSERT_TRUE(s.Ok);
    auto r = Once(c, s.URL());
    ASSERT_FALSE(r.ok());
    const auto* k = CertKind(r.error());
    ASSERT_NE(k, nullptr) << r.error().Text();
    EXPECT_EQ(k->Type, tc.Type) << r.error().Text();
    std::string prefix = "Get \"" + s.URL() + "\": tls: failed to verify certificate: " + tc.Text;
    EXPECT_EQ(r.error().Text().rfind(prefix, 0), 0u) << r.error().Text();
    EXPECT_NE(base::As<URLErrorKind>(base::RootCause(r.error())), nullptr);
  }
  // The good certificate from the same CA passes; the skip switch accepts
  // the bad ones.
  SServer good({}, Path("leaf.crt"), Path("leaf.key"));
  auto r = Once(c, good.URL());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  TransportOptions insecure;
  insecure.InsecureSkipVerify = true;
  SServer expired({}, Path("expired.crt"), Path("leaf.key"));
  r = Once(insecure, expired.URL());
  ASSERT_TRUE(r.ok()) << r.error().Text();
}

TEST_F(Certs, BuildRootCAs) {
  std::vector<std::string> lines;
  std::mutex mu;
  korvane::log::SetSink([&](std::string_view l) {
    std::lock_guard<std::mutex> g(mu);
    lines.emplace_back(l);
  });
  std::string ca = ReadFile(Path("ca.crt"));
  std::string leafKey = ReadFile(Path("leaf.key"));
  std::string corrupt = "-----BEGIN CERTIFICATE-----\nTm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  std::string system = ReadFile(Path("leaf.crt"));  // stands for the system bundle
  std::string sysPath = Path("system.pem");
  { std::ofstream(sysPath) << system; }

  // Junk, a key, a corrupt block and one good certificate: one added.
  std::string pem = tls::BuildRootCAsFrom(sysPath, "junk\n" + leafKey + corrupt + "more junk\n" + ca);
  EXPECT_EQ(pem.rfind(system, 0), 0u) << "starts with the system bundle";
  auto store = tls::TrustStore::FromPEM(pem);
  EXPECT_EQ(store->Count(), 2);
  EXPECT_TRUE(lines.empty()) << lines[0];

  // Nothing usable: a warning, and the system bundle alone.
  pem = tls::BuildRootCAsFrom(sysPath, corrupt + leafKey);
  EXPECT_EQ(tls::TrustStore::FromPEM(pem)->Count(), 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=warning msg=\"No certificates we parsed successfully from given additional CAs.\""),
            std::string::npos)
      << lines[0];

  // No system bundle: an error line, and only the given certificates.
  lines.clear();
  pem = tls::BuildRootCAsFrom(Path("missing.pem"), ca);
  EXPECT_EQ(pem, tls::BuildRootCAsFrom(Path("missing.pem"), ca));
  EXPECT_EQ(tls::TrustStore::FromPEM(pem)->Count(), 1);
  ASSERT_GE(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=error msg=\"Failed to get system cert pool. Attempting with empty pool. Err open " +
                          Path("missing.pem")),
            std::string::npos)
      << lines[0];
  korvane::log::SetSink(nullptr);

  // The bundle is the only trust: the system roots are not consulted, and an
  // empty pool trusts nothing. A threaded server: the two clients' connections
  // never wait for each other.
  testing::TestServer s(Path("leaf.crt"), Path("leaf.key"));
  const std::string url = s.URL("/status?code=200", "https");
  TransportOptions o;
  o.RootCAsPEM = pem;
  auto r = Once(o, url);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  o.RootCAsPEM = std::string();
  r = Once(o, url);
  ASSERT_FALSE(r.ok());
  ASSERT_NE(CertKind(r.error()), nullptr) << r.error().Text();
  EXPECT_EQ(CertKind(r.error())->Type, CertErrorType::UnknownAuthority);
}

// ---- against the test bed's registries ----

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testbed::Available()) GTEST_SKIP() << "test bed not available (KORVANE_TESTBED_ENV)";
  }
  static std::string V2(const std::string& hostKey) { return "https://" + testbed::Get(hostKey) + "/v2/"; }
};

TEST_F(Registry, TrustAndVerification) {
  TransportOptions withCA;
  withCA.RootCAsPEM = BuildRootCAs(testbed::ReadFileOf("CA_CERT"));
  TransportOptions system;
  TransportOptions empty;
  empty.RootCAsPEM = std::string();
  TransportOptions selfTrust;
  selfTrust.RootCAsPEM = BuildRootCAs(testbed::ReadFileOf("SELFSIGNED_CERT"));
  TransportOptions insecure;
  insecure.InsecureSkipVerify = true;

  struct Case {
    std::string Name;
    TransportOptions* Opts;
    std::string Url;
    std::optional<CertErrorType> Failure;  // nullopt: 200
    std::string Text;                      // cause text after `Get "url": `
  };
  std::vector<Case> cases = {
      {"CA bundle", &withCA, V2("TLS_HOST"), std::nullopt, ""},
      {"system roots", &system, V2("TLS_HOST"), CertErrorType::UnknownAuthority,
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
      {"empty pool", &empty, V2("TLS_HOST"), CertErrorType::UnknownAuthority,
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
      {"wrong host", &withCA, V2("WRONGHOST_HOST"), CertErrorType::HostnameMismatch,
       "tls: failed to verify certificate: x509: cannot validate certificate for 127.0.0.1 because it doesn't "
       "contain any IP SANs"},
      {"self-signed", &withCA, V2("SELFSIGNED_HOST"), CertErrorType::UnknownAuthority,
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
      {"self-signed trusted", &selfTrust, V2("SELFSIGNED_HOST"), std::nullopt, ""},
      {"insecure wrong host", &insecure, V2("WRONGHOST_HOST"), std::nullopt, ""},
      {"insecure self-signed", &insecure, V2("SELFSIGNED_HOST"), std::nullopt, ""},
  };
  std::string name = testbed::GetOr("LOOPBACK_NAME", "");
  if (!name.empty()) {
    std::string port = testbed::Get("WRONGHOST_HOST").substr(testbed::Get("WRONGHOST_HOST").rfind(':') + 1);
    cases.push_back({"wrong name", &withCA, "https://" + name + ":" + port + "/v2/", CertErrorType::HostnameMismatch,
                     "tls: failed to verify certificate: x509: certificate is valid for " +
                         testbed::Get("WRONGHOST_CERT_NAME") + ", not " + name});
  }
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name + " " + tc.Url);
    auto c = Client::New(*tc.Opts);
    auto r = testing::Get(*c, tc.Url);
    if (!tc.Failure) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ((*r)->Status, 200);
      (void)(*r)->Body->Close();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "Get \"" + tc.Url + "\": " + tc.Text);
    const auto* k = CertKind(r.error());
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->Type, *tc.Failure);
  }
}

}  // namespace
}  // namespace korvane::httpc
