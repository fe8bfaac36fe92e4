// A transfer: one request on its transport's multi handle.
//
// The caller's thread sets the easy handle up, has the pump add it and waits
// for the final response's head; Read waits for body bytes. Waits wake when
// the pump has news for this transfer (Touched), when the request's context
// is done (its stop token), or at the stall deadline. A transfer buffers at
// most kMaxBuffered bytes (or its request's BufferLimit) in the chunks curl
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

#include "base/strings.h"
#include "base/url.h"

namespace korvane::httpc {

namespace {

constexpr size_t kMaxBuffered = 128 * 1024;  // per transfer, before pausing it

}  // namespace

Transfer::Transfer(std::shared_ptr<Transport> tr, const Request& req, std::chrono::milliseconds stallTimeout)
    : tr_(std::move(tr)), req_(req), stallTimeout_(stallTimeout) {}

// ---- curl's callbacks (on the pump, with the transport's Mu held) ----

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
      t->statusText_ = std::string(base::TrimSpace(std::string_view(line).substr(sp + 1)));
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
      h.Add(last.first, last.second + " " + std::string(base::TrimSpace(line)));
      t->headers_ = std::move(h);
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string::npos) return len;
  const std::string_view lv(line);
  t->headers_.Add(std::string(base::TrimSpace(lv.substr(0, colon))), std::string(base::TrimSpace(lv.substr(colon + 1))));
  return len;
}

size_t Transfer::OnWrite(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  t->lastActivity_ = Clock::now();
  if (!t->headersDone_) return len;  // body of a response we do not hand out
  if (t->buffered_ >= std::max(kMaxBuffered, t->req_.BufferLimit)) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->chunks_.emplace_back(p, len);
  t->buffered_ += len;
  if (t->req_.OnData) t->req_.OnData(len);
  t->tr_->Touched(t);
  return len;
}

int Transfer::OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(ud);
  return t->req_.Ctx.Done() ? 1 : 0;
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
  bool ok = tls::ConfigureContext(static_cast<SSL_CTX*>(sslctx), t->tr_->Roots(), t->capture_);
  return ok ? CURLE_OK : CURLE_SSL_CIPHER;
}

void Transfer::Finished(CURLcode code) {
  done_ = true;
  result_ = code;
  if (req_.OnFinish) tr_->AfterRound(std::exchange(req_.OnFinish, nullptr));
}

// ---- the caller's side ----

base::Result<std::unique_ptr<Response>> Transfer::Start(const std::string& proxy) {
  if (base::Error e = Setup(proxy)) return e;
  std::unique_lock<std::mutex> lk(tr_->Mu);
  tr_->Add(this);
  attached_ = true;
  base::Error err = Wait(lk, [this] { return headersDone_ || done_; });
  if (!err && !headersDone_) {
    err = result_ == CURLE_OK ? base::New("unexpected EOF") : TransferError();
  }
  if (err) {
    if (base::Error ctxErr = req_.Ctx.Err()) err = ctxErr;
    return err;
  }
  auto resp = std::make_unique<Response>();
  resp->Status = status_;
  resp->StatusText = statusText_;
  resp->Headers = headers_;
  std::string te = headers_.Get("Transfer-Encoding");
  std::string cl = headers_.Get("Content-Length");
  if (te.empty() && !cl.empty() &&
      std::all_of(cl.begin(), cl.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) &&
      cl.size() < 19) {
    resp->ContentLength = std::stoll(cl);
  }
  resp->URL = EffectiveURL();
  resp->Request = req_;
  // The callbacks stay with the transfer.
  resp->Request.OnData = nullptr;
  resp->Request.OnFinish = nullptr;
  return resp;
}

base::Error Transfer::Wait(std::unique_lock<std::mutex>& lk, const std::function<bool()>& ready) {
  const Clock::time_point waitStart = Clock::now();
  for (;;) {
    if (ready()) return base::Error();
    if (base::Error e = req_.Ctx.Err()) return e;
    if (base::Error e = StallError(waitStart)) return e;
    // The stall deadline as it stands; without one (no time-out, nothing
    // sent yet, paused) only the pump's news or the context end the wait.
    const uint64_t seen = news_;
    auto news = [&] { return news_ != seen; };
    if (stallTimeout_.count() > 0 && requestSent_ && !paused_) {
      const Clock::time_point since = headersDone_ ? std::max(lastActivity_, waitStart) : std::max(sentAt_, waitStart);
      cv_.wait_until(lk, req_.Ctx.Token(), since + stallTimeout_, news);
    } else {
      cv_.wait(lk, req_.Ctx.Token(), news);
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
  return URLError(URLErrorOp(req_.Method), req_.URL,
                  base::Errorf("net/http: timeout reading response body: no data for {}", secs));
}

std::string Transfer::EffectiveURL() {
  char* u = nullptr;
  if (easy_ && curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &u) == CURLE_OK && u && *u) return u;
  return req_.URL;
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
  std::unique_lock<std::mutex> lk(tr_->Mu);
  const size_t limit = std::max(kMaxBuffered, req_.BufferLimit);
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
  std::lock_guard<std::mutex> lk(tr_->Mu);
  return buffered_;
}

base::Error Transfer::Close() {
  if (closed_) return base::Error();
  closed_ = true;
  std::function<void()> onFinish;
  {
    std::unique_lock<std::mutex> lk(tr_->Mu);
    // Removing an unfinished transfer makes curl close its connection.
    Detach(lk);
    onFinish = std::exchange(req_.OnFinish, nullptr);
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
