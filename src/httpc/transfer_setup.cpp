// The set-up of a transfer's easy handle, by concern: the connection, TLS,
// the proxy, the method and body, the headers and curl's callbacks.
#include <openssl/ssl.h>

#include <algorithm>

#include "base/url.h"
#include "httpc/transfer.h"

namespace korvane::httpc {

namespace {

// A long, because curl_easy_setopt is variadic and reads this option's argument as one.
constexpr long kCurlBufferSize = 64 * 1024;

// CR or LF would end the header line early and let the rest pass as another header; a NUL would
// cut the line short, as curl takes it as a C string.
bool HasCtl(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

}  // namespace

// Runs on the caller's thread before Add, so the pump does not know the handle yet and no lock is
// needed. An early return leaves the handle and header list to Close, which frees both.
base::Error Transfer::Setup(const std::string& proxy) {
  easy_ = curl_easy_init();
  if (!easy_) return base::New("cannot create a curl handle");
  // Run reads this pointer back with CURLINFO_PRIVATE to find the transfer a finished handle
  // belongs to.
  curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  // Transfers run on the pump's thread, where curl must not use signals for its time-outs.
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  if (curl_easy_setopt(easy_, CURLOPT_URL, req_.URL.c_str()) != CURLE_OK) return base::Errorf("invalid URL");
  SetupConnection();
  SetupTLS();
  SetupProxy(proxy);
  SetupMethod();
  if (base::Error err = SetupHeaders()) return err;
  SetupCallbacks();
  return base::Error();
}

// HTTP/1.1 only, redirects within the scheme, the dial and idle limits.
void Transfer::SetupConnection() {
  const TransportOptions& o = tr_->Opts();
  CURL* e = easy_;
  // Shares the DNS and TLS session caches; open connections are reused through the multi handle
  // instead.
  curl_easy_setopt(e, CURLOPT_SHARE, tr_->Share());
  // Keeps curl from squashing dot segments: "/a/../b" goes out as it is, not as "/b".
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects keep the scheme: http is never upgraded, https never downgraded.
  const auto u = base::SplitURL(req_.URL);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, u ? u->Scheme.c_str() : "");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // curl's connect time-out covers TCP connect and TLS handshake together:
  // give it the sum of the two budgets.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, (o.DialTimeoutSec + o.TLSHandshakeTimeoutSec) * 1000L);
  // When no 100 response arrives within this time, curl sends the body anyway.
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, o.ExpectContinueTimeoutSec * 1000L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, o.IdleConnTimeoutSec);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 15L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kCurlBufferSize);
  if (!o.UnixSocketPath.empty()) curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, o.UnixSocketPath.c_str());
}

// TLS 1.2 at least, approved suites and groups, our trust store and the
// verification capture.
void Transfer::SetupTLS() {
  CURL* e = easy_;
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_CIPHER_LIST, tls::kTLS12Ciphers);
  curl_easy_setopt(e, CURLOPT_TLS13_CIPHERS, tls::kTLS13Ciphers);
  curl_easy_setopt(e, CURLOPT_SSL_EC_CURVES, tls::kGroups);
  // An https proxy has a TLS handshake of its own, which curl configures through separate options.
  curl_easy_setopt(e, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_CIPHER_LIST, tls::kTLS12Ciphers);
  curl_easy_setopt(e, CURLOPT_PROXY_TLS13_CIPHERS, tls::kTLS13Ciphers);
  // curl calls this after applying its own TLS options to a new context, so what ConfigureContext
  // sets comes last.
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Transfer::OnSSLContext);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
  const long verify = tr_->Opts().InsecureSkipVerify ? 0L : 1L;
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, verify);
  // 2 is the value that makes curl match the certificate against the host name; 0 turns the check
  // off.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, verify ? 2L : 0L);
  if (tr_->Roots()) {
    // Our store replaces curl's in the context callback; keep curl from
    // loading the system bundle for nothing.
    curl_easy_setopt(e, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
  }
}

// Only the proxy chosen for this request, never the environment's.
void Transfer::SetupProxy(const std::string& proxy) {
  CURL* e = easy_;
  if (proxy.empty()) {
    // An empty string switches proxies off, while a null pointer would let curl read the
    // environment's variables.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    return;
  }
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  // Overrides a no_proxy variable, which could otherwise send the request past the chosen proxy.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  // Without this OnHeader would see the proxy's answer to CONNECT: its 200 and blank line would
  // set headersDone_, and Start would return the proxy's head as the final response.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  usesProxy_ = true;
  // The address is kept for DialAddress; if the proxy cannot be split it stays empty, and
  // DialAddress goes on to the URL's host.
  if (auto pu = base::SplitURL(proxy)) {
    if (pu->Port.empty()) pu->Port = pu->Scheme == "https" ? "443" : pu->Scheme.rfind("socks", 0) == 0 ? "1080" : "80";
    proxyAddr_ = pu->HostPort();
  }
}

// GET is what a new handle does by default, so it needs no option.
void Transfer::SetupMethod() {
  CURL* e = easy_;
  const std::string& m = req_.Method;
  // Setting just the method word to HEAD would leave curl waiting for a body that never comes.
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (m == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // The size must be set before the copy: curl then copies that many bytes instead of stopping
    // at the first NUL. A body of "ab", NUL, "cd" is sent as 5 bytes, not 2.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.Body.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, req_.Body.c_str());
  } else if (m != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    // The body options make curl build a POST, and the custom word replaces only its method name,
    // so a PUT with a body goes out as PUT.
    if (!req_.Body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.Body.size()));
      curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, req_.Body.c_str());
    }
  }
}

// Headers exactly as given: curl's own defaults are removed.
base::Error Transfer::SetupHeaders() {
  for (const auto& [name, value] : req_.Headers.All()) {
    // A colon inside a name would move the split: "A:B" would be sent as header A with a value
    // starting with B.
    if (name.empty() || HasCtl(name) || name.find(':') != std::string::npos || HasCtl(value)) {
      return base::Errorf("net/http: invalid header field {:q}", name);
    }
    // curl sends an empty header only when given as "X-Empty;", since "X-Empty:" means to leave
    // that header out.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headerList_ = curl_slist_append(headerList_, line.c_str());
  }
  if (!req_.Headers.Has("Accept")) headerList_ = curl_slist_append(headerList_, "Accept:");
  if (!req_.Headers.Has("Content-Type")) headerList_ = curl_slist_append(headerList_, "Content-Type:");
  // curl keeps the pointer without copying the list, so Close frees it only after cleaning up the
  // handle.
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_);
  return base::Error();
}

void Transfer::SetupCallbacks() {
  CURL* e = easy_;
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  // curl calls OnProgress only with this at 0; otherwise a done context would not abort the
  // transfer from within curl.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
  // OnPrereq sets requestSent_; without it StallError would return early and the stall time-out
  // would never fire.
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::OnPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
}

}  // namespace korvane::httpc
