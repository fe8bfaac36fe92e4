/*
 * Checks how ProtocolError turns an internal error chain into the pair of code and message that a
 * caller receives. Small helpers build chains of the shapes a pull can produce, with the telling
 * error placed at various depths. A table then pairs each chain with its expected code, and one
 * loop runs them all. The message is expected to be the chain's full text whatever the code, and a
 * second test pins that text literally.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "content/content.h"
#include "httpc/client.h"
#include "imgregistry/client.h"
#include "remotes/reference.h"
#include "remotes/resolver.h"

namespace korvane::imgregistry {
namespace {

// The text is the same for each type, so rows built from it differ only in the attached kind, not
// in wording.
base::Error Cert(httpc::CertErrorType t) {
  return base::Error::New("x509: certificate problem", std::make_shared<httpc::CertErrorKind>(t));
}
base::Error URLErr(const base::Error& cause) { return httpc::URLError("Head", "https://127.0.0.1:5000/v2/", cause); }
// Several layers of message wrapping around err.
base::Error Deep(const base::Error& err) {
  // The last wrap ends up in front: the text reads "outer: middle: inner: " and then err's own
  // text. A classifier that looked only at the top error would fail these rows.
  return base::Wrap(base::Wrap(base::Wrap(err, "inner"), "middle"), "outer");
}

TEST(ProtocolError, Table) {
  auto parseErr = remotes::Parse("busybox:latest");
  // The table below calls parseErr.error(), so the test has to stop here if the parse succeeds.
  ASSERT_FALSE(parseErr.ok());
  // Rows holding two candidate causes fix the precedence: ENOSPC alone gives NoSpace but inside a
  // URL error gives Network, and a path kind wrapped around the unsupported-format error gives
  // System. Near neighbours differ too: ErrImageNotFound has its own code, while
  // remotes::ErrNotFound stays Unknown.
  struct Case {
    const char* name;
    base::Error err;
    protocol::ErrorType want;
  } cases[] = {
      {"unknown authority", Deep(URLErr(Cert(httpc::CertErrorType::UnknownAuthority))), protocol::ErrorTypeCertificate},
      {"host mismatch", URLErr(base::Errorf("tls: %w", Cert(httpc::CertErrorType::HostnameMismatch))),
       protocol::ErrorTypeCertificate},
      {"invalid cert", URLErr(Cert(httpc::CertErrorType::CertificateInvalid)), protocol::ErrorTypeCertificate},
      {"insecure algorithm", URLErr(Cert(httpc::CertErrorType::InsecureAlgorithm)), protocol::ErrorTypeCertificate},
      {"connection refused", Deep(URLErr(base::Errorf("dial tcp: %w", base::SyscallError("connect", ECONNREFUSED)))),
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
       base::Error::WrapFormatted("mkdir /t: bad", content::ErrUnsupportedImageFormat(),
                                  std::make_shared<base::PathKind>("mkdir", "/t")),
       protocol::ErrorTypeSystem},
      {"authorization",
       Deep(base::Errorf("pull access denied, repository does not exist or may require authorization: %w",
                         base::Errorf("%w: basic auth credentials rejected", remotes::ErrAuthorizationFailed()))),
       protocol::ErrorTypeAuthorization},
      {"invalid reference", Deep(remotes::ErrInvalid()), protocol::ErrorTypeInvalidReference},
      {"object required", remotes::ErrObjectRequired(), protocol::ErrorTypeInvalidReference},
      {"hostname required", base::Errorf("x: %w", remotes::ErrHostnameRequired()),
       protocol::ErrorTypeInvalidReference},
      {"unsupported", Deep(base::Wrap(content::ErrUnsupportedImageFormat(), "Mismatched number of image diffs and blobs.")),
       protocol::ErrorTypeUnsupportedImage},
      {"image not found", Deep(content::ErrImageNotFound()), protocol::ErrorTypeImageNotFound},
      {"manifest not found",
       base::Wrap(remotes::ErrNotFound(), "content at http://127.0.0.1/v2/a/manifests/b not found"),
       protocol::ErrorTypeUnknown},
      {"plain", base::New("something else"), protocol::ErrorTypeUnknown},
  };
  for (const auto& c : cases) {
    auto [code, msg] = ProtocolError(c.err);
    // EXPECT lets the remaining rows run after a mismatch, and the row's name tells which one
    // failed.
    EXPECT_EQ(code, c.want) << c.name << ": " << c.err.Text();
    EXPECT_EQ(msg, c.err.Text()) << c.name;
  }
}

TEST(ProtocolError, MessageIsTheWholeText) {
  auto err = base::Wrapf(base::Wrap(content::ErrImageNotFound(), "layer"), "Failed %s", "resolve");
  auto [code, msg] = ProtocolError(err);
  EXPECT_EQ(code, protocol::ErrorTypeImageNotFound);
  // Written out by hand, because the table compares against Text() itself and would miss a change
  // in how wrapping joins messages.
  EXPECT_EQ(msg, "Failed resolve: layer: Image not found");
}

}  // namespace
}  // namespace korvane::imgregistry
