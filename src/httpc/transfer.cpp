// A transfer: one request on its transport's multi handle.
//
// The caller's thread sets the easy handle up, has the pump add it and waits
// for the final response's head; Read waits for body bytes. Waits wake when
// the pump has news for this transfer (Touched), when the request's context
// is done (its stop token), or at the stall deadline. A transfer buffers at
// most kMaxBuffered bytes (or its request's bufferLimit) in the chunks curl
// delivered; beyond that its write callback pauses it, which stops curl
// reading that socket until Read drains the buffer.
//
// Deadlines: with a stall time-out set, a request whose final response
// headers do not arrive within that time after it was sent (interim 1xx
// responses do not count as progress), or whose body brings no byte for that
// time while its reader waits, fails (time spent paused because the reader
// did not read is not counted); there is no total deadline.
#include "httpc/transfer.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "httpc/url.h"

namespace korvane::httpc {

namespace {

constexpr size_t kMaxBuffered = 128 * 1024;  // per transfer, before pausing it
constexpr long kCurlBufferSize = 64 * 1024;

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

}  // namespace

Transfer::Transfer(std::shared_ptr<Transport> tr, const Request& req, std::chrono::milliseconds stallTimeout)
    : tr_(std::move(tr)), req_(req), stallTimeout_(stallTimeout) {}

// ---- curl's callbacks (on the pump, with the transport's mu held) ----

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
    if (s >= 200 && !redirect) {
      t->headersDone_ = true;
      t->tr_->Touched(t);
    }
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
  if (t->buffered_ >= std::max(kMaxBuffered, t->req_.bufferLimit)) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->chunks_.emplace_back(p, len);
  t->buffered_ += len;
  if (t->req_.onData) t->req_.onData(len);
  t->tr_->Touched(t);
  return len;
}

int Transfer::OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(ud);
  return t->req_.ctx.Done() ? 1 : 0;
}

int Transfer::OnPrereq(void* ud, char*, char*, int, int) {
  // The connection stands (new or reused); the request goes out now, and
  // the stall deadline starts.
  auto* t = static_cast<Transfer*>(ud);
  t->requestSent_ = true;
  t->sentAt_ = t->lastActivity_ = Clock::now();
  t->tr_->Touched(t);
  return CURL_PREREQFUNC_OK;
}

CURLcode Transfer::OnSSLContext(CURL*, void* sslctx, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  bool ok = tls::ConfigureContext(static_cast<SSL_CTX*>(sslctx), t->tr_->roots(), t->capture_);
  return ok ? CURLE_OK : CURLE_SSL_CIPHER;
}

void Transfer::Finished(CURLcode code) {
  done_ = true;
  result_ = code;
  if (req_.onFinish) tr_->AfterRound(std::exchange(req_.onFinish, nullptr));
}

// ---- set-up ----

base::Error Transfer::Setup(const std::string& proxy) {
  easy_ = curl_easy_init();
  if (!easy_) return base::New("cannot create a curl handle");
  curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  if (curl_easy_setopt(easy_, CURLOPT_URL, req_.url.c_str()) != CURLE_OK) return base::Errorf("invalid URL");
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
  const TransportOptions& o = tr_->opts();
  CURL* e = easy_;
  curl_easy_setopt(e, CURLOPT_SHARE, tr_->share());
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects keep the scheme: http is never upgraded, https never downgraded.
  const auto u = SplitURL(req_.url);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, u ? u->scheme.c_str() : "");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // curl's connect time-out covers TCP connect and TLS handshake together:
  // give it the sum of the two budgets.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, (o.dialTimeoutSec + o.tlsHandshakeTimeoutSec) * 1000L);
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, o.expectContinueTimeoutSec * 1000L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, o.idleConnTimeoutSec);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 15L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kCurlBufferSize);
  if (!o.unixSocketPath.empty()) curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, o.unixSocketPath.c_str());
}

// TLS 1.2 at least, approved suites and groups, our trust store and the
// verification capture.
void Transfer::SetupTLS() {
  CURL* e = easy_;
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_CIPHER_LIST, tls::kTLS12Ciphers);
  curl_easy_setopt(e, CURLOPT_TLS13_CIPHERS, tls::kTLS13Ciphers);
  curl_easy_setopt(e, CURLOPT_SSL_EC_CURVES, tls::kGroups);
  curl_easy_setopt(e, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_CIPHER_LIST, tls::kTLS12Ciphers);
  curl_easy_setopt(e, CURLOPT_PROXY_TLS13_CIPHERS, tls::kTLS13Ciphers);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Transfer::OnSSLContext);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
  const long verify = tr_->opts().insecureSkipVerify ? 0L : 1L;
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, verify);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, verify ? 2L : 0L);
  if (tr_->roots()) {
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
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    return;
  }
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  usesProxy_ = true;
  if (auto pu = SplitURL(proxy)) {
    if (pu->port.empty()) pu->port = pu->scheme == "https" ? "443" : pu->scheme.rfind("socks", 0) == 0 ? "1080" : "80";
    proxyAddr_ = pu->HostPort();
  }
}

void Transfer::SetupMethod() {
  CURL* e = easy_;
  const std::string& m = req_.method;
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (m == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, req_.body.c_str());
  } else if (m != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    if (!req_.body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body.size()));
      curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, req_.body.c_str());
    }
  }
}

// Headers exactly as given: curl's own defaults are removed.
base::Error Transfer::SetupHeaders() {
  for (const auto& [name, value] : req_.headers.All()) {
    if (name.empty() || HasCtl(name) || name.find(':') != std::string::npos || HasCtl(value)) {
      return base::Errorf("net/http: invalid header field {:q}", name);
    }
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headerList_ = curl_slist_append(headerList_, line.c_str());
  }
  if (!req_.headers.Has("Accept")) headerList_ = curl_slist_append(headerList_, "Accept:");
  if (!req_.headers.Has("Content-Type")) headerList_ = curl_slist_append(headerList_, "Content-Type:");
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_);
  return base::Error();
}

void Transfer::SetupCallbacks() {
  CURL* e = easy_;
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::OnPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
}

// ---- the caller's side ----

base::Result<std::unique_ptr<Response>> Transfer::Start(const std::string& proxy) {
  if (base::Error e = Setup(proxy)) return e;
  std::unique_lock<std::mutex> lk(tr_->mu);
  tr_->Add(this);
  attached_ = true;
  base::Error err = Wait(lk, [this] { return headersDone_ || done_; });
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
  if (te.empty() && !cl.empty() &&
      std::all_of(cl.begin(), cl.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) &&
      cl.size() < 19) {
    resp->contentLength = std::stoll(cl);
  }
  resp->url = EffectiveURL();
  resp->request = req_;
  // The callbacks stay with the transfer.
  resp->request.onData = nullptr;
  resp->request.onFinish = nullptr;
  return resp;
}

base::Error Transfer::Wait(std::unique_lock<std::mutex>& lk, const std::function<bool()>& ready) {
  const Clock::time_point waitStart = Clock::now();
  for (;;) {
    if (ready()) return base::Error();
    if (base::Error e = req_.ctx.Err()) return e;
    if (base::Error e = StallError(waitStart)) return e;
    // The stall deadline as it stands; without one (no time-out, nothing
    // sent yet, paused) only the pump's news or the context end the wait.
    const uint64_t seen = news_;
    auto news = [&] { return news_ != seen; };
    if (stallTimeout_.count() > 0 && requestSent_ && !paused_) {
      const Clock::time_point since = headersDone_ ? std::max(lastActivity_, waitStart) : std::max(sentAt_, waitStart);
      cv_.wait_until(lk, req_.ctx.Token(), since + stallTimeout_, news);
    } else {
      cv_.wait(lk, req_.ctx.Token(), news);
    }
  }
}

base::Error Transfer::StallError(Clock::time_point waitStart) {
  const auto limit = stallTimeout_;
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
                  base::Errorf("net/http: timeout reading response body: no data for {}", secs));
}

std::string Transfer::EffectiveURL() {
  char* u = nullptr;
  if (easy_ && curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &u) == CURLE_OK && u && *u) return u;
  return req_.url;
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
  if (!tr_->opts().unixSocketPath.empty()) {
    network = "unix";
    addr = tr_->opts().unixSocketPath;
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
      return base::Errorf("dial tcp: lookup {}: no such host", cur ? cur->host : std::string("?"));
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
  tr_->Remove(lk, this);
  attached_ = false;
}

size_t Transfer::Read(std::span<uint8_t> out, base::Error* err) {
  *err = base::Error();
  if (closed_) {
    *err = base::New("http: read on closed response body");
    return 0;
  }
  if (out.empty()) return 0;
  std::unique_lock<std::mutex> lk(tr_->mu);
  const size_t limit = std::max(kMaxBuffered, req_.bufferLimit);
  for (;;) {
    if (buffered_ > 0) {
      size_t n = 0;
      while (n < out.size() && !chunks_.empty()) {
        const std::string& c = chunks_.front();
        const size_t k = std::min(c.size() - off_, out.size() - n);
        std::memcpy(out.data() + n, c.data() + off_, k);
        n += k;
        off_ += k;
        if (off_ == c.size()) {
          chunks_.pop_front();
          off_ = 0;
        }
      }
      buffered_ -= n;
      if (paused_ && buffered_ <= limit / 2) {
        // Room again: let curl go on while the reader works.
        paused_ = false;
        lastActivity_ = Clock::now();  // the time it stood paused was ours, not the peer's
        tr_->Unpause(this);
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
      paused_ = false;
      lastActivity_ = Clock::now();
      tr_->Unpause(this);
    }
    if (base::Error e = Wait(lk, [this] { return buffered_ > 0 || done_; })) {
      // Cancelled or stalled: give up the transfer (its connection is closed).
      stickyErr_ = e;
      Detach(lk);
      *err = e;
      return 0;
    }
  }
}

size_t Transfer::Buffered() const {
  std::lock_guard<std::mutex> lk(tr_->mu);
  return buffered_;
}

base::Error Transfer::Close() {
  if (closed_) return base::Error();
  closed_ = true;
  std::function<void()> onFinish;
  {
    std::unique_lock<std::mutex> lk(tr_->mu);
    // Removing an unfinished transfer makes curl close its connection.
    Detach(lk);
    onFinish = std::exchange(req_.onFinish, nullptr);
  }
  if (easy_) curl_easy_cleanup(easy_);
  easy_ = nullptr;
  curl_slist_free_all(headerList_);
  headerList_ = nullptr;
  chunks_.clear();
  off_ = buffered_ = 0;
  if (onFinish) onFinish();
  return base::Error();
}

}  // namespace korvane::httpc
