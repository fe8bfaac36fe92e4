// One request and its response on a transport: the easy handle, curl's
// callbacks, the buffered body and the waits of its caller.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <curl/curl.h>

#include "base/url.h"
#include "httpc/client.h"
#include "httpc/tls.h"
#include "httpc/transport.h"

namespace korvane::httpc {

class Transfer final : public Body {
 public:
  using Clock = std::chrono::steady_clock;

  Transfer(std::shared_ptr<Transport> tr, const Request& req, std::chrono::milliseconds stallTimeout);
  ~Transfer() override { (void)Close(); }

  size_t Read(std::span<uint8_t> buf, base::Error* err) override;
  base::Error Close() override;
  size_t Buffered() const override;

  // Sends the request (through proxy, "" for none) and waits for the final
  // response's head.
  base::Result<std::unique_ptr<Response>> Start(const std::string& proxy);

  // For the transport's pump (with its Mu held).
  CURL* Easy() const { return easy_; }
  void Finished(CURLcode code);
  void Notify() {
    news_++;
    cv_.notify_all();
  }

 private:
  static size_t OnHeader(char* p, size_t size, size_t n, void* ud);
  static size_t OnWrite(char* p, size_t size, size_t n, void* ud);
  static int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static int OnPrereq(void* ud, char*, char*, int, int);
  static CURLcode OnSSLContext(CURL*, void* sslctx, void* ud);

  // The easy handle's settings, by concern.
  base::Error Setup(const std::string& proxy);
  void SetupConnection();
  void SetupTLS();
  void SetupProxy(const std::string& proxy);
  void SetupMethod();
  base::Error SetupHeaders();
  void SetupCallbacks();

  // With Mu held: waits until ready() holds, the request's context is done
  // or the stall time-out ends the wait (its error).
  base::Error Wait(std::unique_lock<std::mutex>& lk, const std::function<bool()>& ready);
  // With Mu held: the stall error once the peer has been silent for the
  // stall time-out while someone waited since waitStart.
  base::Error StallError(Clock::time_point waitStart);
  base::Error TransferError();  // the cause of a failed transfer
  // What the failed transfer dialled, as its errors name it: the Unix socket,
  // the peer's address, the proxy's, or the URL's host and port.
  std::string DialAddress(const std::optional<base::URLParts>& cur) const;
  base::Error BodyError();
  // With Mu held: takes the easy handle off the transport.
  void Detach(std::unique_lock<std::mutex>& lk);
  std::string EffectiveURL();

  const std::shared_ptr<Transport> tr_;
  Request req_;
  const std::chrono::milliseconds stallTimeout_;
  CURL* easy_ = nullptr;
  curl_slist* headerList_ = nullptr;
  bool attached_ = false;
  bool closed_ = false;
  bool usesProxy_ = false;
  std::string proxyAddr_;  // host:port of the proxy in use
  std::shared_ptr<tls::CertCapture> capture_ = std::make_shared<tls::CertCapture>();
  char errbuf_[CURL_ERROR_SIZE] = {0};
  // Woken by the pump when this transfer got something, and by the
  // request's context (its stop token) when that is done.
  std::condition_variable_any cv_;
  uint64_t news_ = 0;  // Notify calls so far

  // stall deadline (with Mu held)
  bool requestSent_ = false;
  Clock::time_point sentAt_;        // the request went out
  Clock::time_point lastActivity_;  // request sent, header line or body bytes received, unpaused

  // response head (of the current hop until headersDone_)
  int status_ = 0;
  std::string statusText_;
  Headers headers_;
  bool headersDone_ = false;

  // body: the chunks as curl delivered them, the first one read up to off_
  std::deque<std::string> chunks_;
  size_t off_ = 0;
  size_t buffered_ = 0;  // unread bytes in chunks_
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  base::Error stickyErr_;
};

}  // namespace korvane::httpc
