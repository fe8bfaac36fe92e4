// The errors of failed requests: a URL error names the method and the
// (redacted) URL around the cause, and classifies it as a certificate or a
// network failure.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace korvane::httpc {

// A failed request: Op ("Get", "Head"), URL and the underlying cause.
// Certificate when its chain holds a refused peer certificate (any
// CertErrorType), else Network.
struct URLErrorKind : base::Kind {
  URLErrorKind(std::string o, std::string u) : Op(std::move(o)), URL(std::move(u)) {}
  base::ErrorClass Class(const base::Error& self) const override;
  std::string Op, URL;
};
enum class CertErrorType { UnknownAuthority, HostnameMismatch, CertificateInvalid, InsecureAlgorithm };
struct CertErrorKind : base::Kind {
  explicit CertErrorKind(CertErrorType t) : Type(t) {}
  CertErrorType Type;
};
base::Error URLError(const std::string& op, const std::string& url, const base::Error& cause);

// The request method as a URL error names it: "Get", "Head", "Post".
std::string URLErrorOp(const std::string& method);

}  // namespace korvane::httpc
