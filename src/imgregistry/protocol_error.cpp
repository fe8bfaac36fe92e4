/*
 * Sorts an error into one of the protocol's error types and pairs it with the error's text. The
 * checks run in a fixed order, transport errors first, then system call and path errors, then the
 * sentinel errors of remotes and content. The first match wins, and an error that matches none is
 * reported as unknown.
 */
#include <cerrno>

#include "content/content.h"
#include "httpc/client.h"
#include "imgregistry/client.h"
#include "remotes/reference.h"
#include "remotes/resolver.h"

namespace korvane::imgregistry {

namespace {

// Walks down the chain because the certificate error may sit beneath the URL error; a kind not
// listed here lets the walk go on.
bool isCertificateError(const base::Error& err) {
  for (base::Error e = err; e; e = e.Unwrap()) {
    if (auto* k = dynamic_cast<const httpc::CertErrorKind*>(e.KindData())) {
      switch (k->type) {
        case httpc::CertErrorType::UnknownAuthority:
        case httpc::CertErrorType::HostnameMismatch:
        case httpc::CertErrorType::CertificateInvalid:
        case httpc::CertErrorType::InsecureAlgorithm:
          return true;
      }
    }
  }
  return false;
}

}  // namespace

std::pair<protocol::ErrorType, std::string> ProtocolError(const base::Error& err) {
  // The text keeps the wrapping context, while the checks below look at the root cause alone.
  const std::string msg = err.Text();
  const base::Error cause = base::RootCause(err);

  if (base::Error urlErr = base::FindKind<httpc::URLErrorKind>(cause)) {
    return {isCertificateError(urlErr) ? protocol::ErrorTypeCertificate : protocol::ErrorTypeNetwork, msg};
  }
  // ENOSPC gets a type of its own here and for path errors, so a full disk can be told from other
  // system failures.
  if (base::Error sys = base::FindKind<base::SyscallKind>(cause)) {
    return {base::ErrnoOf(sys) == ENOSPC ? protocol::ErrorTypeNoSpace : protocol::ErrorTypeSystem, msg};
  }
  if (base::Error path = base::FindKind<base::PathKind>(cause)) {
    return {base::ErrnoOf(path) == ENOSPC ? protocol::ErrorTypeNoSpace : protocol::ErrorTypeSystem, msg};
  }
  if (base::Is(cause, remotes::ErrAuthorizationFailed())) return {protocol::ErrorTypeAuthorization, msg};
  if (base::Is(cause, remotes::ErrInvalid()) || base::Is(cause, remotes::ErrObjectRequired()) ||
      base::Is(cause, remotes::ErrHostnameRequired()))
    return {protocol::ErrorTypeInvalidReference, msg};
  if (base::Is(cause, content::ErrUnsupportedImageFormat())) return {protocol::ErrorTypeUnsupportedImage, msg};
  if (base::Is(cause, content::ErrImageNotFound())) return {protocol::ErrorTypeImageNotFound, msg};
  return {protocol::ErrorTypeUnknown, msg};
}

}  // namespace korvane::imgregistry
