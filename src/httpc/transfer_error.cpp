// The errors of a failed transfer: curl's result turned into the texts the
// program reports (what was dialled, and the system's error where there is
// one).
#include <cstring>
#include <string_view>

#include "base/strings.h"
#include "base/url.h"
#include "httpc/transfer.h"

namespace korvane::httpc {

namespace {

// A system error text as the errors quote it: "connection refused".
std::string LowerFirst(std::string_view s) { return base::ToLower(s.substr(0, 1)) + std::string(s.substr(s.empty() ? 0 : 1)); }

}  // namespace

std::string Transfer::DialAddress(const std::optional<base::URLParts>& cur) const {
  // The socket path comes first because curl connects there whatever host the URL names.
  if (!tr_->Opts().UnixSocketPath.empty()) return tr_->Opts().UnixSocketPath;
  char* ipp = nullptr;
  long port = 0;
  curl_easy_getinfo(easy_, CURLINFO_PRIMARY_IP, &ipp);
  curl_easy_getinfo(easy_, CURLINFO_PRIMARY_PORT, &port);
  // curl reports an IPv6 address without brackets, so one is recognised by its colon: "::1" with
  // port 8443 becomes "[::1]:8443". When no address was reached, the names below stand in.
  if (ipp && *ipp && port > 0) {
    std::string ip = ipp;
    return (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
  }
  if (usesProxy_ && !proxyAddr_.empty()) return proxyAddr_;
  if (!cur) return std::string();
  base::URLParts p = *cur;
  p.Port = p.PortOrDefault();
  return p.HostPort();
}

// Needs result_ as Finished left it and an easy handle that Close has not yet cleaned up, since
// most cases ask curl for details. Start calls it for a failure before the final head, BodyError
// for one after it.
base::Error Transfer::TransferError() {
  // curl may leave the buffer empty; its generic text for the code is used then.
  std::string detail = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(result_));
  long osErr = 0;
  curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &osErr);
  // After a redirect this is the hop that failed, not the URL first asked for.
  const auto cur = base::SplitURL(EffectiveURL());
  const std::string network = tr_->Opts().UnixSocketPath.empty() ? "tcp" : "unix";
  const std::string addr = DialAddress(cur);
  std::string prefix = usesProxy_ ? "proxyconnect tcp: " : "";
  switch (result_) {
    case CURLE_ABORTED_BY_CALLBACK:
      // OnProgress returns 1 once the context is done, which ends the transfer with this code; the
      // context's own error tells the caller why.
      if (base::Error e = req_.Ctx.Err()) return e;
      return base::New("net/http: request canceled");
    case CURLE_PEER_FAILED_VERIFICATION: {
      long vr = 0;
      curl_easy_getinfo(easy_, CURLINFO_SSL_VERIFYRESULT, &vr);
      std::string host = cur ? cur->Host : "";
      return base::Wrap(tls::VerificationError(*capture_, vr, host), "tls: failed to verify certificate");
    }
    case CURLE_COULDNT_RESOLVE_HOST:
      return base::Errorf("dial tcp: lookup {}: no such host", cur ? cur->Host : std::string("?"));
    case CURLE_COULDNT_RESOLVE_PROXY:
      return base::Errorf("proxyconnect tcp: dial tcp: lookup proxy: no such host");
    case CURLE_COULDNT_CONNECT:
      if (osErr != 0) {
        return base::Error::WrapFormatted(
            prefix + "dial " + network + " " + addr + ": connect: " + LowerFirst(std::strerror(static_cast<int>(osErr))),
            base::Errno(static_cast<int>(osErr)), std::make_shared<base::SyscallKind>("connect"));
      }
      return base::New(prefix + "dial " + network + " " + addr + ": " + detail);
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0, handshaken = 0;
      curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connected);
      curl_easy_getinfo(easy_, CURLINFO_APPCONNECT_TIME_T, &handshaken);
      // The order matters: a zero connect time means that not even the dial finished, so the
      // handshake is looked at only after that. Plain http has no handshake time either, hence the
      // scheme test.
      if (connected == 0) return base::New(prefix + "dial " + network + " " + addr + ": i/o timeout");
      if (cur && cur->Scheme == "https" && handshaken == 0) return base::New("net/http: TLS handshake timeout");
      return base::New(detail);
    }
    case CURLE_TOO_MANY_REDIRECTS:
      return base::New("stopped after 10 redirects");
    case CURLE_UNSUPPORTED_PROTOCOL:
      return base::Errorf("redirect refused: {}", detail);
    case CURLE_GOT_NOTHING:
      return base::New("EOF");
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (osErr != 0) {
        std::string op = result_ == CURLE_RECV_ERROR ? "read" : "write";
        return base::Error::WrapFormatted(
            prefix + op + " " + network + " " + addr + ": " + op + ": " + LowerFirst(std::strerror(static_cast<int>(osErr))),
            base::Errno(static_cast<int>(osErr)), std::make_shared<base::SyscallKind>(op));
      }
      return base::New(detail);
    default:
      return base::New(detail);
  }
}

// A done context outranks curl's code, as the broken transfer is then only its consequence. A body
// that ends short of its announced length becomes the unexpected EOF error.
base::Error Transfer::BodyError() {
  if (base::Error e = req_.Ctx.Err()) return e;
  switch (result_) {
    case CURLE_PARTIAL_FILE:
      return base::ErrUnexpectedEOF();
    default:
      return TransferError();
  }
}

}  // namespace korvane::httpc
