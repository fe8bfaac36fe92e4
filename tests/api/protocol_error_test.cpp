// The error answers of the three services: each error's class, given where
// it starts, against the codes the wire tells apart.
#include "api/protocol_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "registry/content.h"
#include "disk/disk.h"
#include "httpc/client.h"
#include "net/net.h"
#include "registry/reference.h"
#include "registry/resolver.h"

namespace korvane::api {
namespace {

base::Error Cert(httpc::CertErrorType t) {
  return base::Error::New("x509: certificate problem", std::make_shared<httpc::CertErrorKind>(t));
}
base::Error URLErr(const base::Error& cause) { return httpc::URLError("Head", "https://127.0.0.1:5000/v2/", cause); }
// Several layers of message wrapping around err.
base::Error Deep(const base::Error& err) {
  return base::Wrap(base::Wrap(base::Wrap(err, "inner"), "middle"), "outer");
}

TEST(ProtocolError, Table) {
  auto parseErr = registry::Parse("busybox:latest");
  ASSERT_FALSE(parseErr.ok());
  struct Case {
    const char* Name;
    base::Error Err;
    protocol::ErrorType Want;
  } cases[] = {
      {"unknown authority", Deep(URLErr(Cert(httpc::CertErrorType::UnknownAuthority))), protocol::ErrorTypeCertificate},
      {"host mismatch", URLErr(base::Errorf("tls: {}", base::Cause(Cert(httpc::CertErrorType::HostnameMismatch)))),
       protocol::ErrorTypeCertificate},
      {"invalid cert", URLErr(Cert(httpc::CertErrorType::CertificateInvalid)), protocol::ErrorTypeCertificate},
      {"insecure algorithm", URLErr(Cert(httpc::CertErrorType::InsecureAlgorithm)), protocol::ErrorTypeCertificate},
      {"connection refused", Deep(URLErr(base::Errorf("dial tcp: {}", base::Cause(base::SyscallError("connect", ECONNREFUSED))))),
       protocol::ErrorTypeNetwork},
      // A URL error wins over the ENOSPC inside it.
      {"url before syscall", URLErr(base::SyscallError("write", ENOSPC)), protocol::ErrorTypeNetwork},
      {"reference without host", Deep(parseErr.error()), protocol::ErrorTypeNetwork},
      {"no space", Deep(base::SyscallError("write", ENOSPC)), protocol::ErrorTypeNoSpace},
      {"no space in syscall chain",
       base::Error::WrapFormatted("write failed", base::Errno(ENOSPC), std::make_shared<base::SyscallKind>("write")),
       protocol::ErrorTypeNoSpace},
      {"other syscall", Deep(base::SyscallError("open", EACCES)), protocol::ErrorTypeSystem},
      {"path no space", Deep(base::PathError("write", "/t/x", ENOSPC)), protocol::ErrorTypeNoSpace},
      {"path other", Deep(base::PathError("open", "/t/x", EIO)), protocol::ErrorTypeSystem},
      {"path before unsupported",
       base::Error::WrapFormatted("mkdir /t: bad", registry::ErrUnsupportedImageFormat(),
                                  std::make_shared<base::PathKind>("mkdir", "/t")),
       protocol::ErrorTypeSystem},
      {"authorization",
       Deep(base::Errorf("pull access denied, repository does not exist or may require authorization: {}",
                         base::Cause(base::Errorf("{}: basic auth credentials rejected", base::Cause(registry::ErrAuthorizationFailed()))))),
       protocol::ErrorTypeAuthorization},
      {"invalid reference", Deep(registry::ErrInvalid()), protocol::ErrorTypeInvalidReference},
      {"object required", registry::ErrObjectRequired(), protocol::ErrorTypeInvalidReference},
      {"hostname required", base::Errorf("x: {}", base::Cause(registry::ErrHostnameRequired())),
       protocol::ErrorTypeInvalidReference},
      {"unsupported", Deep(base::Wrap(registry::ErrUnsupportedImageFormat(), "Mismatched number of image diffs and blobs.")),
       protocol::ErrorTypeUnsupportedImage},
      {"image not found", Deep(registry::ErrImageNotFound()), protocol::ErrorTypeImageNotFound},
      {"manifest not found",
       base::Wrap(registry::ErrNotFound(), "content at http://127.0.0.1/v2/a/manifests/b not found"),
       protocol::ErrorTypeUnknown},
      {"plain", base::New("something else"), protocol::ErrorTypeUnknown},
  };
  for (const auto& c : cases) {
    auto [code, msg] = ProtocolError(Service::Image, c.Err);
    EXPECT_EQ(code, c.Want) << c.Name << ": " << c.Err.Text();
    EXPECT_EQ(msg, c.Err.Text()) << c.Name;
  }
}

TEST(ProtocolError, MessageIsTheWholeText) {
  auto err = base::Wrapf(base::Wrap(registry::ErrImageNotFound(), "layer"), "Failed {}", "resolve");
  auto [code, msg] = ProtocolError(Service::Image, err);
  EXPECT_EQ(code, protocol::ErrorTypeImageNotFound);
  EXPECT_EQ(msg, "Failed resolve: layer: Image not found");
}

TEST(ProtocolError, DiskMapsUnsupportedTypeAnywhereInTheChainTo7) {
  base::Error wrapped = base::Wrapf(disk::ErrUnsupportedFSType(), "Given fsType {}", std::string("xfs"));
  EXPECT_EQ(ProtocolError(Service::Disk, wrapped),
            std::make_pair(protocol::ErrorTypeInvalidArgument, std::string("Unsupported Filesystem Type")));
  base::Error outer = base::Wrap(wrapped, "more");
  EXPECT_EQ(ProtocolError(Service::Disk, outer).first, protocol::ErrorTypeInvalidArgument);
  EXPECT_EQ(ProtocolError(Service::Disk, outer).second, "Unsupported Filesystem Type");
  // A lookalike text is not the shared value.
  base::Error lookalike = base::New("Unsupported Filesystem Type");
  EXPECT_EQ(ProtocolError(Service::Disk, lookalike).first, protocol::ErrorTypeSystem);
  base::Error sys = base::Wrap(base::Errno(EIO), "Failed x");
  EXPECT_EQ(ProtocolError(Service::Disk, sys),
            std::make_pair(protocol::ErrorTypeSystem, std::string("Failed x: ") + std::strerror(EIO)));
}

// Net: the caller's mistakes are invalid arguments answered with the root
// cause's text (a format wrapper around the shared value ends the walk to
// the root cause and is sent whole); everything else is a system error.
TEST(ProtocolError, NetInvalidArgumentsAndSystemErrors) {
  const base::Error dns = base::Wrapf(base::ErrInvalidIPAddrFormat(), "Invalid DNS server IP {}", std::string("x"));
  const base::Error dhcp = base::Errorf("getDHCPNetConf failed for interface: {} {}", std::string("eth0"), base::Cause(dns));
  struct Case {
    const char* Name;
    base::Error Err;
    protocol::ErrorType Want;
    std::string Msg;
  } cases[] = {
      {"count", net::ErrInvalidIfaceMapping(), protocol::ErrorTypeInvalidArgument,
       "Interface count is less than specified interface config count"},
      {"static address", base::Wrap(dns, "outer"), protocol::ErrorTypeInvalidArgument, "Invalid ip address format"},
      {"dhcp dns server", base::Wrap(dhcp, "failed to configure device eth0 with dhcp"),
       protocol::ErrorTypeInvalidArgument, dhcp.Text()},
      {"lookalike", base::New("Invalid ip address format"), protocol::ErrorTypeSystem, "Invalid ip address format"},
      {"no space is a system error", base::Wrap(base::SyscallError("write", ENOSPC), "w"), protocol::ErrorTypeSystem,
       std::string("w: write: ") + std::strerror(ENOSPC)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProtocolError(Service::Net, c.Err), std::make_pair(c.Want, c.Msg)) << c.Name;
  }
}

}  // namespace
}  // namespace korvane::api
