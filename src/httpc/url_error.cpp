/*
 * Wraps the cause of a failed request in a URLErrorKind, which stores no class: Class works it out
 * from the error it is handed.
 */
#include "httpc/url_error.h"

#include <algorithm>
#include <string_view>

#include "base/strings.h"
#include "base/url.h"

namespace korvane::httpc {

std::string URLErrorOp(const std::string& method) {
  const std::string_view m(method);
  // "GET" splits into "G" and "et"; the min keeps an empty method from making substr throw.
  return base::ToUpper(m.substr(0, 1)) + base::ToLower(m.substr(std::min<size_t>(1, m.size())));
}

base::ErrorClass URLErrorKind::Class(const base::Error& self) const {
  if (const auto* cert = base::As<CertErrorKind>(self)) {
    switch (cert->Type) {
      case CertErrorType::UnknownAuthority:
      case CertErrorType::HostnameMismatch:
      case CertErrorType::CertificateInvalid:
      case CertErrorType::InsecureAlgorithm:
        return base::ErrorClass::Certificate;
    }
  }
  return base::ErrorClass::Network;
}

base::Error URLError(const std::string& op, const std::string& url, const base::Error& cause) {
  // Redacted once for both the message and the kind, so neither gets the raw `url` from here.
  std::string redacted = base::RedactURL(url);
  return base::Error::WrapFormatted(op + " \"" + redacted + "\": " + cause.Text(), cause,
                                    std::make_shared<URLErrorKind>(op, redacted));
}

}  // namespace korvane::httpc
