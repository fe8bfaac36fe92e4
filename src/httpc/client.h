// HTTP/1.1 client on libcurl: connections (and TLS sessions) reused by every
// client with the same settings, TLS trust settings, per-request proxy
// choice, streamed response bodies that arrive whether or not they are being
// read, up to what each may buffer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "httpc/headers.h"
#include "httpc/url_error.h"

namespace korvane::httpc {

struct Request {
  std::string Method = "GET";
  std::string URL;
  httpc::Headers Headers;
  base::Context Ctx;
  // Request body (POST/PUT); sent as is with Content-Length. Empty: none.
  std::string Body;
  // Body bytes the transfer may hold unread before it stops taking more from
  // the connection (0: a small default, 128 KiB). A range fetched ahead of
  // its reader sets its own length here, so that it arrives whole meanwhile.
  size_t BufferLimit = 0;
  // Told of every body byte as it arrives (called while the client's lock
  // is held: keep it to an atomic update).
  std::function<void(size_t)> OnData;
  // Called once, without any lock of the client, when the transfer no longer
  // needs its connection: the response arrived in full, the transfer failed,
  // or the body was closed before its end.
  std::function<void()> OnFinish;
};

// The response body: read until EOF, then Close (Close without reading all
// drops the connection's remaining bytes).
class Body : public base::Reader, public base::Closer {
 public:
  // Bytes a Read would return without waiting (0 when unknown).
  virtual size_t Buffered() const { return 0; }
};

struct Response {
  int Status = 0;
  std::string StatusText;             // "401 Unauthorized"
  httpc::Headers Headers;
  int64_t ContentLength = -1;         // -1 when unknown
  std::string URL;                    // final URL after redirects
  httpc::Request Request;             // the request that was sent (first hop)
  std::unique_ptr<httpc::Body> Body;  // never null for a successful Do
};

// Returns the proxy URL to use for a request URL ("" = direct), or an error.
using ProxyFunc = std::function<base::Result<std::string>(const std::string& url)>;

struct TransportOptions {
  bool InsecureSkipVerify = false;
  // PEM bundle that replaces the system roots (the system pool plus extra
  // CAs, as assembled by the caller); nullopt: the system roots.
  std::optional<std::string> RootCAsPEM;
  ProxyFunc Proxy;  // empty: direct
  long DialTimeoutSec = 60;
  long TLSHandshakeTimeoutSec = 60;
  long ExpectContinueTimeoutSec = 30;
  int MaxIdleConns = 10;
  long IdleConnTimeoutSec = 90;
  // Dial this Unix-domain socket instead of the URL's host ("" = TCP).
  std::string UnixSocketPath;
  // A peer that sends nothing for this long fails the request: no final
  // response headers (interim 1xx responses do not count) this long after
  // the request went out, or no body byte for this
  // long while the body's reader waits. Zero: no such deadline. Connecting
  // is bounded by the dial and handshake time-outs instead.
  std::chrono::milliseconds StallTimeout{0};
};

class Client {
 public:
  static std::shared_ptr<Client> New(TransportOptions opts);
  virtual ~Client() = default;
  // Sends the request and returns once the response headers arrived. Follows
  // redirects (Authorization is not sent to another host). A failed request
  // is a URL error: `Get "https://host/path": <cause>`.
  virtual base::Result<std::unique_ptr<Response>> Do(const Request& req) = 0;
  // TransportOptions::StallTimeout of this client.
  virtual std::chrono::milliseconds StallTimeout() const = 0;
};

// PEM bundle for TransportOptions::RootCAsPEM: the system's trusted roots
// plus every CERTIFICATE block of `rootCAs` that parses (other blocks are
// skipped). Logs an error and starts empty when the system roots cannot be
// read; warns when `rootCAs` added nothing.
std::string BuildRootCAs(const std::string& rootCAs);

}  // namespace korvane::httpc
