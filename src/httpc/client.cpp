// The transport on libcurl's multi interface.
//
// One multi handle per Client holds the connection cache (so connections are
// reused within the client only, and transfers running at the same time get
// connections of their own: HTTP/1.1 is never pipelined). Each request is an
// easy handle on it. No thread of our own runs the transfers: whoever waits
// for data (Do waiting for headers, Body::Read waiting for bytes) drives the
// multi handle for everyone ("leader"), the others wait on a condition
// variable. The multi handle is only changed (handles added or removed,
// transfers unpaused) while no leader sits in curl_multi_poll: a thread that
// wants to change it wakes the leader with curl_multi_wakeup and waits until
// it has left the poll; the change is then made at once, so a transfer added
// from any thread starts without waiting for the leader's poll to time out.
// Callbacks run under the client's mutex and only touch their own transfer.
// A transfer buffers at most kMaxBuffered bytes; beyond that its write
// callback pauses it, which stops curl reading that socket until Read drains
// the buffer.
//
// Deadlines: every waiter looks at its context at least every kPollMs. With a
// stall time-out set, a request whose final response headers do not arrive
// within that time after it was sent (interim 1xx responses do not count as
// progress), or whose body brings no byte for that time while its reader
// waits, fails (time spent paused because the reader did not read is not
// counted); there is no total deadline.
#include "httpc/client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>

#include "base/log.h"
#include "httpc/tls.h"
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

constexpr size_t kMaxBuffered = 128 * 1024;  // per transfer, before pausing it
constexpr long kCurlBufferSize = 64 * 1024;
constexpr int kPollMs = 100;  // how often waiters look at their context and deadlines

using Clock = std::chrono::steady_clock;

std::once_flag gCurlInit;

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

bool HasCtl(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::string TrimSpace(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// State shared by a client and every transfer it started (transfers may
// outlive the client object).
struct Shared {
  TransportOptions opts;
  std::shared_ptr<tls::TrustStore> roots;  // set when rootCAsPEM was given

  std::mutex mu;
  std::condition_variable cv;
  CURLM* multi = nullptr;
  bool polling = false;  // a leader waits in curl_multi_poll without mu
  int opWaiters = 0;     // threads waiting to change the multi handle

  ~Shared() {
    if (multi) curl_multi_cleanup(multi);
  }

  // With mu held: waits until nobody polls, so that the multi handle may be
  // changed (add/remove handles, unpause).
  void WaitForOp(std::unique_lock<std::mutex>& lk) {
    opWaiters++;
    while (polling) {
      curl_multi_wakeup(multi);
      cv.wait_for(lk, std::chrono::milliseconds(10));
    }
    opWaiters--;
  }

  // With mu held: drives the transfers until cond() holds, ctx is done or
  // check() reports an error (looked at every kPollMs at least).
  base::Error Pump(std::unique_lock<std::mutex>& lk, const std::function<bool()>& cond, const base::Context& ctx,
                   const std::function<base::Error()>& check);
};

class Transfer;

}  // namespace

namespace {

class Transfer final : public Body {
 public:
  Transfer(std::shared_ptr<Shared> sh, const Request& req) : sh_(std::move(sh)), req_(req) {}
  ~Transfer() override { (void)Close(); }

  size_t Read(std::span<uint8_t> buf, base::Error* err) override;
  base::Error Close() override;

  base::Result<std::unique_ptr<Response>> Start(const std::string& proxy);

  // Called by the pump when curl reports the transfer finished.
  void Finished(CURLcode code) {
    done_ = true;
    result_ = code;
  }

 private:
  static size_t OnHeader(char* p, size_t size, size_t n, void* ud);
  static size_t OnWrite(char* p, size_t size, size_t n, void* ud);
  static int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static int OnPrereq(void* ud, char*, char*, int, int);
  static CURLcode OnSSLContext(CURL*, void* sslctx, void* ud);

  base::Error Setup(const std::string& proxy);
  // With mu held: the stall error once the peer has been silent for the
  // stall time-out while someone waited since waitStart.
  base::Error StallError(Clock::time_point waitStart);
  base::Error TransferError();  // the cause of a failed transfer
  base::Error BodyError();
  // With mu held: removes the easy handle from the multi handle.
  void Detach(std::unique_lock<std::mutex>& lk);
  std::string EffectiveURL();

  std::shared_ptr<Shared> sh_;
  Request req_;
  CURL* easy_ = nullptr;
  curl_slist* headerList_ = nullptr;
  bool attached_ = false;
  bool closed_ = false;
  bool usesProxy_ = false;
  std::string proxyAddr_;  // host:port of the proxy in use
  std::shared_ptr<tls::CertCapture> capture_ = std::make_shared<tls::CertCapture>();
  char errbuf_[CURL_ERROR_SIZE] = {0};

  // stall deadline (with mu held)
  bool requestSent_ = false;
  Clock::time_point sentAt_;        // the request went out
  Clock::time_point lastActivity_;  // request sent, header line or body bytes received, unpaused

  // response head (of the current hop until headersDone_)
  int status_ = 0;
  std::string statusText_;
  Headers headers_;
  bool headersDone_ = false;

  // body
  std::string buf_;
  size_t off_ = 0;
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  base::Error stickyErr_;
};

base::Error Shared::Pump(std::unique_lock<std::mutex>& lk, const std::function<bool()>& cond,
                         const base::Context& ctx, const std::function<base::Error()>& check) {
  for (;;) {
    if (cond()) return base::Error();
    if (base::Error e = ctx.Err()) return e;
    if (base::Error e = check()) return e;
    if (polling || opWaiters > 0) {
      cv.wait_for(lk, std::chrono::milliseconds(kPollMs));
      continue;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
      if (t) t->Finished(msg->data.result);
    }
    cv.notify_all();
    if (mc != CURLM_OK) return base::Errorf("curl multi: %s", std::string(curl_multi_strerror(mc)));
    if (cond()) return base::Error();
    polling = true;
    lk.unlock();
    curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
    lk.lock();
    polling = false;
    cv.notify_all();
  }
}

size_t Transfer::OnHeader(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  t->lastActivity_ = Clock::now();
  if (t->headersDone_) return len;  // trailers
  std::string line(p, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (1xx, redirect hop or final): start over.
    t->headers_ = Headers();
    t->status_ = 0;
    t->statusText_.clear();
    size_t sp = line.find(' ');
    if (sp != std::string::npos) {
      t->statusText_ = TrimSpace(line.substr(sp + 1));
      t->status_ = std::atoi(t->statusText_.c_str());
    }
    return len;
  }
  if (line.empty()) {
    int s = t->status_;
    bool redirect = (s == 300 || s == 301 || s == 302 || s == 303 || s == 307 || s == 308) &&
                    t->headers_.Has("Location");
    if (s >= 200 && !redirect) t->headersDone_ = true;
    return len;
  }
  if ((line[0] == ' ' || line[0] == '\t')) {
    // obsolete line folding: continues the previous value
    if (!t->headers_.All().empty()) {
      auto all = t->headers_.All();
      auto last = all.back();
      all.pop_back();
      Headers h;
      for (auto& kv : all) h.Add(kv.first, kv.second);
      h.Add(last.first, last.second + " " + TrimSpace(line));
      t->headers_ = std::move(h);
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string::npos) return len;
  t->headers_.Add(TrimSpace(line.substr(0, colon)), TrimSpace(line.substr(colon + 1)));
  return len;
}

size_t Transfer::OnWrite(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  t->lastActivity_ = Clock::now();
  if (!t->headersDone_) return len;  // body of a response we do not hand out
  size_t have = t->buf_.size() - t->off_;
  if (have >= kMaxBuffered) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->off_ > 0 && t->off_ >= t->buf_.size() / 2) {
    t->buf_.erase(0, t->off_);
    t->off_ = 0;
  }
  t->buf_.append(p, len);
  return len;
}

int Transfer::OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(ud);
  return t->req_.ctx.Done() ? 1 : 0;
}

int Transfer::OnPrereq(void* ud, char*, char*, int, int) {
  // The connection stands (new or reused); the request goes out now.
  auto* t = static_cast<Transfer*>(ud);
  t->requestSent_ = true;
  t->sentAt_ = t->lastActivity_ = Clock::now();
  return CURL_PREREQFUNC_OK;
}

base::Error Transfer::StallError(Clock::time_point waitStart) {
  const auto limit = sh_->opts.stallTimeout;
  if (limit.count() <= 0 || !requestSent_ || paused_) return base::Error();
  if (!headersDone_) {
    // Interim (1xx) responses and header lines are no progress: the final
    // response's headers arrive within the limit after the request, or never.
    if (Clock::now() - std::max(sentAt_, waitStart) < limit) return base::Error();
    return base::New("net/http: timeout awaiting response headers");
  }
  if (Clock::now() - std::max(lastActivity_, waitStart) < limit) return base::Error();
  const std::string secs = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + "s";
  return URLError(URLErrorOp(req_.method), req_.url,
                  base::Errorf("net/http: timeout reading response body: no data for %s", secs));
}

CURLcode Transfer::OnSSLContext(CURL*, void* sslctx, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  bool ok = tls::ConfigureContext(static_cast<SSL_CTX*>(sslctx), t->sh_->roots.get(), t->capture_);
  return ok ? CURLE_OK : CURLE_SSL_CIPHER;
}

std::string Transfer::EffectiveURL() {
  char* u = nullptr;
  if (easy_ && curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &u) == CURLE_OK && u && *u) return u;
  return req_.url;
}

base::Error Transfer::Setup(const std::string& proxy) {
  const TransportOptions& o = sh_->opts;
  auto u = SplitURL(req_.url);
  easy_ = curl_easy_init();
  if (!easy_) return base::New("cannot create a curl handle");
  CURL* e = easy_;
  auto set = [&](CURLoption opt, auto v) { return curl_easy_setopt(e, opt, v); };
  set(CURLOPT_PRIVATE, this);
  set(CURLOPT_ERRORBUFFER, errbuf_);
  set(CURLOPT_NOSIGNAL, 1L);
  if (set(CURLOPT_URL, req_.url.c_str()) != CURLE_OK) {
    return base::Errorf("invalid URL");
  }
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects keep the scheme: http is never upgraded, https never downgraded.
  set(CURLOPT_REDIR_PROTOCOLS_STR, u->scheme.c_str());
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  // curl's connect time-out covers TCP connect and TLS handshake together:
  // give it the sum of the two budgets.
  set(CURLOPT_CONNECTTIMEOUT_MS, (o.dialTimeoutSec + o.tlsHandshakeTimeoutSec) * 1000L);
  set(CURLOPT_EXPECT_100_TIMEOUT_MS, o.expectContinueTimeoutSec * 1000L);
  set(CURLOPT_MAXAGE_CONN, o.idleConnTimeoutSec);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, 15L);
  set(CURLOPT_TCP_KEEPINTVL, 15L);
  set(CURLOPT_BUFFERSIZE, kCurlBufferSize);
  if (!o.unixSocketPath.empty()) set(CURLOPT_UNIX_SOCKET_PATH, o.unixSocketPath.c_str());

  // TLS: 1.2 minimum, approved suites, groups and signature algorithms.
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_CIPHER_LIST, tls::kTLS12Ciphers);
  set(CURLOPT_TLS13_CIPHERS, tls::kTLS13Ciphers);
  set(CURLOPT_SSL_EC_CURVES, tls::kGroups);
  set(CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_PROXY_SSL_CIPHER_LIST, tls::kTLS12Ciphers);
  set(CURLOPT_PROXY_TLS13_CIPHERS, tls::kTLS13Ciphers);
  set(CURLOPT_SSL_CTX_FUNCTION, &Transfer::OnSSLContext);
  set(CURLOPT_SSL_CTX_DATA, this);
  long verify = o.insecureSkipVerify ? 0L : 1L;
  set(CURLOPT_SSL_VERIFYPEER, verify);
  set(CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  set(CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, verify ? 2L : 0L);
  if (sh_->roots) {
    // Our store replaces curl's in the context callback; keep curl from
    // loading the system bundle for nothing.
    set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
    set(CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr));
    set(CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
  }

  // Proxy: only the one chosen for this request, never the environment.
  if (proxy.empty()) {
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
  } else {
    set(CURLOPT_PROXY, proxy.c_str());
    set(CURLOPT_NOPROXY, "");
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    usesProxy_ = true;
    if (auto pu = SplitURL(proxy)) {
      if (pu->port.empty()) pu->port = pu->scheme == "https" ? "443" : pu->scheme.rfind("socks", 0) == 0 ? "1080" : "80";
      proxyAddr_ = pu->HostPort();
    }
  }

  // Method and body.
  const std::string& m = req_.method;
  if (m == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (m == "POST") {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body.size()));
    set(CURLOPT_COPYPOSTFIELDS, req_.body.c_str());
  } else if (m != "GET") {
    set(CURLOPT_CUSTOMREQUEST, m.c_str());
    if (!req_.body.empty()) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body.size()));
      set(CURLOPT_COPYPOSTFIELDS, req_.body.c_str());
    }
  }

  // Headers exactly as given: curl's own defaults are removed.
  for (const auto& [name, value] : req_.headers.All()) {
    if (name.empty() || HasCtl(name) || name.find(':') != std::string::npos || HasCtl(value)) {
      return base::Errorf("net/http: invalid header field %q", name);
    }
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headerList_ = curl_slist_append(headerList_, line.c_str());
  }
  if (!req_.headers.Has("Accept")) headerList_ = curl_slist_append(headerList_, "Accept:");
  if (!req_.headers.Has("Content-Type")) headerList_ = curl_slist_append(headerList_, "Content-Type:");
  set(CURLOPT_HTTPHEADER, headerList_);

  set(CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
  set(CURLOPT_XFERINFODATA, this);
  set(CURLOPT_PREREQFUNCTION, &Transfer::OnPrereq);
  set(CURLOPT_PREREQDATA, this);
  return base::Error();
}

base::Result<std::unique_ptr<Response>> Transfer::Start(const std::string& proxy) {
  if (base::Error e = Setup(proxy)) return e;
  std::unique_lock<std::mutex> lk(sh_->mu);
  sh_->WaitForOp(lk);
  if (CURLMcode mc = curl_multi_add_handle(sh_->multi, easy_); mc != CURLM_OK) {
    return base::Errorf("curl multi: %s", std::string(curl_multi_strerror(mc)));
  }
  attached_ = true;
  const Clock::time_point waitStart = Clock::now();
  base::Error err = sh_->Pump(
      lk, [this] { return headersDone_ || done_; }, req_.ctx, [&] { return StallError(waitStart); });
  if (!err && !headersDone_) {
    err = result_ == CURLE_OK ? base::New("unexpected EOF") : TransferError();
  }
  if (err) {
    if (base::Error ctxErr = req_.ctx.Err()) err = ctxErr;
    return err;
  }
  auto resp = std::make_unique<Response>();
  resp->status = status_;
  resp->statusText = statusText_;
  resp->headers = headers_;
  std::string te = headers_.Get("Transfer-Encoding");
  std::string cl = headers_.Get("Content-Length");
  if (te.empty() && !cl.empty() && std::all_of(cl.begin(), cl.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) &&
      cl.size() < 19) {
    resp->contentLength = std::stoll(cl);
  }
  resp->url = EffectiveURL();
  resp->request = req_;
  return resp;
}

base::Error Transfer::TransferError() {
  std::string detail = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(result_));
  long osErr = 0;
  curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &osErr);
  char* ipp = nullptr;
  long port = 0;
  curl_easy_getinfo(easy_, CURLINFO_PRIMARY_IP, &ipp);
  curl_easy_getinfo(easy_, CURLINFO_PRIMARY_PORT, &port);
  auto cur = SplitURL(EffectiveURL());
  std::string addr;
  std::string network = "tcp";
  if (!sh_->opts.unixSocketPath.empty()) {
    network = "unix";
    addr = sh_->opts.unixSocketPath;
  } else if (ipp && *ipp && port > 0) {
    std::string ip = ipp;
    addr = (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
  } else if (usesProxy_ && !proxyAddr_.empty()) {
    addr = proxyAddr_;
  } else if (cur) {
    URLParts p = *cur;
    p.port = p.PortOrDefault();
    addr = p.HostPort();
  }
  std::string prefix = usesProxy_ ? "proxyconnect tcp: " : "";
  switch (result_) {
    case CURLE_ABORTED_BY_CALLBACK:
      if (base::Error e = req_.ctx.Err()) return e;
      return base::New("net/http: request canceled");
    case CURLE_PEER_FAILED_VERIFICATION: {
      long vr = 0;
      curl_easy_getinfo(easy_, CURLINFO_SSL_VERIFYRESULT, &vr);
      std::string host = cur ? cur->host : "";
      return base::Wrap(tls::VerificationError(*capture_, vr, host), "tls: failed to verify certificate");
    }
    case CURLE_COULDNT_RESOLVE_HOST:
      return base::Errorf("dial tcp: lookup %s: no such host", cur ? cur->host : std::string("?"));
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
      if (connected == 0) return base::New(prefix + "dial " + network + " " + addr + ": i/o timeout");
      if (cur && cur->scheme == "https" && handshaken == 0) return base::New("net/http: TLS handshake timeout");
      return base::New(detail);
    }
    case CURLE_TOO_MANY_REDIRECTS:
      return base::New("stopped after 10 redirects");
    case CURLE_UNSUPPORTED_PROTOCOL:
      return base::Errorf("redirect refused: %s", detail);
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

base::Error Transfer::BodyError() {
  if (base::Error e = req_.ctx.Err()) return e;
  switch (result_) {
    case CURLE_PARTIAL_FILE:
      return base::ErrUnexpectedEOF();
    default:
      return TransferError();
  }
}

void Transfer::Detach(std::unique_lock<std::mutex>& lk) {
  if (!attached_) return;
  sh_->WaitForOp(lk);
  curl_multi_remove_handle(sh_->multi, easy_);
  attached_ = false;
  sh_->cv.notify_all();
}

size_t Transfer::Read(std::span<uint8_t> out, base::Error* err) {
  *err = base::Error();
  if (closed_) {
    *err = base::New("http: read on closed response body");
    return 0;
  }
  if (out.empty()) return 0;
  std::unique_lock<std::mutex> lk(sh_->mu);
  for (;;) {
    size_t have = buf_.size() - off_;
    if (have > 0) {
      size_t n = std::min(have, out.size());
      std::memcpy(out.data(), buf_.data() + off_, n);
      off_ += n;
      if (off_ == buf_.size()) {
        buf_.clear();
        off_ = 0;
      }
      return n;
    }
    if (stickyErr_) {
      *err = stickyErr_;
      return 0;
    }
    if (done_) {
      stickyErr_ = result_ == CURLE_OK ? base::EOF_() : BodyError();
      *err = stickyErr_;
      return 0;
    }
    if (paused_) {
      sh_->WaitForOp(lk);
      paused_ = false;
      lastActivity_ = Clock::now();  // the time it stood paused was ours, not the peer's
      curl_easy_pause(easy_, CURLPAUSE_CONT);  // may deliver the held data right away
      sh_->cv.notify_all();
      continue;
    }
    const Clock::time_point waitStart = Clock::now();
    if (base::Error e = sh_->Pump(
            lk, [this] { return buf_.size() > off_ || done_ || paused_; }, req_.ctx,
            [&] { return StallError(waitStart); })) {
      // Cancelled or stalled: give up the transfer (its connection is closed).
      stickyErr_ = e;
      Detach(lk);
      *err = e;
      return 0;
    }
  }
}

base::Error Transfer::Close() {
  if (closed_) return base::Error();
  closed_ = true;
  if (easy_) {
    std::unique_lock<std::mutex> lk(sh_->mu);
    // Removing an unfinished transfer makes curl close its connection.
    Detach(lk);
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
  }
  curl_slist_free_all(headerList_);
  headerList_ = nullptr;
  buf_.clear();
  buf_.shrink_to_fit();
  return base::Error();
}

class ClientImpl final : public Client {
 public:
  explicit ClientImpl(std::shared_ptr<Shared> sh) : sh_(std::move(sh)) {}
  base::Result<std::unique_ptr<Response>> Do(const Request& req) override;

 private:
  std::shared_ptr<Shared> sh_;
};

base::Result<std::unique_ptr<Response>> ClientImpl::Do(const Request& req) {
  std::string op = URLErrorOp(req.method.empty() ? "GET" : req.method);
  if (base::Error e = req.ctx.Err()) return URLError(op, req.url, e);
  auto u = SplitURL(req.url);
  if (!u) return URLError(op, req.url, base::New("invalid URL"));
  if (u->scheme != "http" && u->scheme != "https") {
    return URLError(op, req.url, base::Errorf("unsupported protocol scheme %q", u->scheme));
  }
  std::string proxy;
  if (sh_->opts.proxy) {
    auto p = sh_->opts.proxy(req.url);
    if (!p.ok()) return URLError(op, req.url, p.error());
    proxy = *p;
  }
  Request r = req;
  if (r.method.empty()) r.method = "GET";
  auto t = std::make_unique<Transfer>(sh_, r);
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

std::shared_ptr<Client> Client::New(TransportOptions opts) {
  std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto sh = std::make_shared<Shared>();
  if (opts.rootCAsPEM) sh->roots = tls::TrustStore::FromPEM(*opts.rootCAsPEM);
  sh->opts = std::move(opts);
  sh->multi = curl_multi_init();
  curl_multi_setopt(sh->multi, CURLMOPT_MAXCONNECTS, static_cast<long>(sh->opts.maxIdleConns));
  // A transfer that finds every connection to its host busy opens another
  // one at once instead of waiting to share one.
  curl_multi_setopt(sh->multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
  return std::make_shared<ClientImpl>(std::move(sh));
}

}  // namespace korvane::httpc
