// The HTTP client: a thin handle on the transport its settings share
// (transport.h) that checks each request's URL and picks its proxy.
#include "httpc/client.h"

#include "base/url.h"
#include "httpc/transfer.h"
#include "httpc/transport.h"

namespace korvane::httpc {

namespace {

class ClientImpl final : public Client {
 public:
  // opts_ is declared before tr_ and so is initialised first; Transport::For must read the member,
  // as the parameter has been moved from by then.
  explicit ClientImpl(TransportOptions opts) : opts_(std::move(opts)), tr_(Transport::For(opts_)) {}
  base::Result<std::unique_ptr<Response>> Do(const Request& req) override;
  std::chrono::milliseconds StallTimeout() const override { return opts_.StallTimeout; }

 private:
  const TransportOptions opts_;
  const std::shared_ptr<Transport> tr_;
};

base::Result<std::unique_ptr<Response>> ClientImpl::Do(const Request& req) {
  std::string op = URLErrorOp(req.Method.empty() ? "GET" : req.Method);
  // A context that is already done ends the request before the URL is looked at or a proxy is
  // asked for.
  if (base::Error e = req.Ctx.Err()) return URLError(op, req.URL, e);
  auto u = base::SplitURL(req.URL);
  if (!u) return URLError(op, req.URL, base::New("invalid URL"));
  if (u->Scheme != "http" && u->Scheme != "https") {
    return URLError(op, req.URL, base::Errorf("unsupported protocol scheme {:q}", u->Scheme));
  }
  std::string proxy;
  if (opts_.Proxy) {
    auto p = opts_.Proxy(req.URL);
    if (!p.ok()) return URLError(op, req.URL, p.error());
    proxy = *p;
  }
  // A copy, because req is const and an empty method has to be filled in before the transfer sees
  // it.
  Request r = req;
  if (r.Method.empty()) r.Method = "GET";
  auto t = std::make_unique<Transfer>(tr_, r, opts_.StallTimeout);
  // The transfer itself becomes the response's body below, so it lives as long as the caller keeps
  // that body; on failure it is closed here instead.
  auto resp = t->Start(proxy);
  if (!resp.ok()) {
    std::string url = req.URL;
    (void)t->Close();
    return URLError(op, url, resp.error());
  }
  (*resp)->Body = std::move(t);
  return std::move(resp).value();
}

}  // namespace

std::shared_ptr<Client> Client::New(TransportOptions opts) { return std::make_shared<ClientImpl>(std::move(opts)); }

}  // namespace korvane::httpc
