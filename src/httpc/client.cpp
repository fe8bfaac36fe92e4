// The HTTP client: headers, the URL errors of failed requests, and the
// client, a thin handle on the transport its settings share (transport.h)
// that picks each request's proxy.
#include "httpc/client.h"

#include <strings.h>

#include <algorithm>
#include <cctype>

#include "httpc/transfer.h"
#include "httpc/transport.h"
#include "httpc/url.h"

namespace korvane::httpc {

// ---- headers ----

namespace {
// Header names compare without regard to ASCII letter case.
bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

void Headers::Set(const std::string& name, std::string value) {
  Del(name);
  Add(name, std::move(value));
}

void Headers::Del(const std::string& name) {
  h_.erase(std::remove_if(h_.begin(), h_.end(), [&](const auto& kv) { return SameName(kv.first, name); }),
           h_.end());
}

std::string Headers::Get(const std::string& name) const {
  for (const auto& kv : h_) {
    if (SameName(kv.first, name)) return kv.second;
  }
  return "";
}

std::vector<std::string> Headers::Values(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& kv : h_) {
    if (SameName(kv.first, name)) out.push_back(kv.second);
  }
  return out;
}

bool Headers::Has(const std::string& name) const {
  return std::any_of(h_.begin(), h_.end(), [&](const auto& kv) { return SameName(kv.first, name); });
}

// ---- errors ----

std::string URLErrorOp(const std::string& method) {
  std::string op;
  for (size_t i = 0; i < method.size(); i++) {
    auto c = static_cast<unsigned char>(method[i]);
    op += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return op;
}

base::ErrorClass URLErrorKind::Class(const base::Error& self) const {
  if (const auto* cert = base::As<CertErrorKind>(self)) {
    switch (cert->type) {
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
  std::string redacted = base::RedactURL(url);
  return base::Error::WrapFormatted(op + " \"" + redacted + "\": " + cause.Text(), cause,
                                    std::make_shared<URLErrorKind>(op, redacted));
}

namespace {

class ClientImpl final : public Client {
 public:
  explicit ClientImpl(TransportOptions opts) : opts_(std::move(opts)), tr_(Transport::For(opts_)) {}
  base::Result<std::unique_ptr<Response>> Do(const Request& req) override;
  std::chrono::milliseconds StallTimeout() const override { return opts_.stallTimeout; }

 private:
  const TransportOptions opts_;
  const std::shared_ptr<Transport> tr_;
};

base::Result<std::unique_ptr<Response>> ClientImpl::Do(const Request& req) {
  std::string op = URLErrorOp(req.method.empty() ? "GET" : req.method);
  if (base::Error e = req.ctx.Err()) return URLError(op, req.url, e);
  auto u = SplitURL(req.url);
  if (!u) return URLError(op, req.url, base::New("invalid URL"));
  if (u->scheme != "http" && u->scheme != "https") {
    return URLError(op, req.url, base::Errorf("unsupported protocol scheme {:q}", u->scheme));
  }
  std::string proxy;
  if (opts_.proxy) {
    auto p = opts_.proxy(req.url);
    if (!p.ok()) return URLError(op, req.url, p.error());
    proxy = *p;
  }
  Request r = req;
  if (r.method.empty()) r.method = "GET";
  auto t = std::make_unique<Transfer>(tr_, r, opts_.stallTimeout);
  auto resp = t->Start(proxy);
  if (!resp.ok()) {
    std::string url = req.url;
    (void)t->Close();
    return URLError(op, url, resp.error());
  }
  (*resp)->body = std::move(t);
  return std::move(resp).value();
}

}  // namespace

std::shared_ptr<Client> Client::New(TransportOptions opts) { return std::make_shared<ClientImpl>(std::move(opts)); }

}  // namespace korvane::httpc
