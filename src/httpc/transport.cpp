#include "httpc/transport.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <pthread.h>

#include "base/log.h"
#include "base/lru.h"
#include "base/sha256.h"
#include "httpc/transfer.h"

namespace korvane::httpc {

namespace {

using Clock = std::chrono::steady_clock;

// Transports kept for clients to come; idle ones beyond this are dropped.
constexpr size_t kMaxIdleTransports = 8;
// A pump with no transfer for this long ends; the next transfer starts
// another. Idle connections stay in the multi handle's cache meanwhile.
constexpr int kIdleExitMs = 2000;

std::once_flag gCurlInit;

// What makes two clients' connections interchangeable.
std::string KeyOf(const TransportOptions& o) {
  std::string key = o.InsecureSkipVerify ? "insecure" : "verify";
  key += o.RootCAsPEM ? " roots " + base::Sha256Hex(*o.RootCAsPEM) : " system roots";
  key += " dial " + std::to_string(o.DialTimeoutSec) + " tls " + std::to_string(o.TLSHandshakeTimeoutSec) +
         " continue " + std::to_string(o.ExpectContinueTimeoutSec) + " idle " + std::to_string(o.MaxIdleConns) + "/" +
         std::to_string(o.IdleConnTimeoutSec) + " unix " + o.UnixSocketPath;
  return key;
}

// The transports of the process by KeyOf: an unused one goes when its
// connections have expired, or, beyond kMaxIdleTransports, the longest unused.
base::SharedLru<Transport>& Pool() {
  static auto* pool = new base::SharedLru<Transport>([](const Transport& t, auto lastAsked, size_t idle) {
    return idle > kMaxIdleTransports ||
           Clock::now() - lastAsked >= std::chrono::seconds(t.Opts().IdleConnTimeoutSec);
  });
  return *pool;
}

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* ud) {
  static_cast<std::mutex*>(ud)[static_cast<int>(data) % 8].lock();
}
void UnlockShare(CURL*, curl_lock_data data, void* ud) { static_cast<std::mutex*>(ud)[static_cast<int>(data) % 8].unlock(); }

}  // namespace

std::shared_ptr<Transport> Transport::For(const TransportOptions& opts) {
  std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return Pool().Get(KeyOf(opts), [&] { return std::shared_ptr<Transport>(new Transport(opts)); });
}

Transport::Transport(const TransportOptions& opts) : opts_([&] {
  TransportOptions o = opts;
  o.Proxy = nullptr;
  return o;
}()) {
  if (opts_.RootCAsPEM) roots_ = tls::TrustStore::FromPEM(*opts_.RootCAsPEM);
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(opts_.MaxIdleConns));
  // A transfer that finds every connection to its host busy opens another
  // one at once instead of waiting to share one.
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &LockShare);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &UnlockShare);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, shareMu_);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

Transport::~Transport() {
  {
    std::lock_guard lk(Mu);
    stop_ = true;
  }
  curl_multi_wakeup(multi_);
  if (pump_.joinable()) {
    if (pump_.get_id() == std::this_thread::get_id()) {
      pump_.detach();  // cannot happen: the pump holds no reference to its transport
    } else {
      pump_.join();
    }
  }
  curl_multi_cleanup(multi_);
  curl_share_cleanup(share_);
}

void Transport::Add(Transfer* t) {
  ops_.push_back(Op{Op::Add, t});
  attached_++;
  if (!running_) {
    // The last pump has ended (or is about to: it needs the lock no more).
    if (pump_.joinable()) pump_.join();
    running_ = true;
    pump_ = std::thread([this] { Run(); });
    ::pthread_setname_np(pump_.native_handle(), "korvane-http");
  }
  curl_multi_wakeup(multi_);
}

void Transport::Unpause(Transfer* t) {
  ops_.push_back(Op{Op::Unpause, t});
  curl_multi_wakeup(multi_);
}

void Transport::Remove(std::unique_lock<std::mutex>& lk, Transfer* t) {
  // An add or unpause of this transfer still queued goes with it.
  ops_.erase(std::remove_if(ops_.begin(), ops_.end(), [&](const Op& o) { return o.Target == t; }), ops_.end());
  bool done = false;
  ops_.push_back(Op{Op::Remove, t, &done});
  curl_multi_wakeup(multi_);
  opDone_.wait(lk, [&] { return done || stop_; });
}

void Transport::Touched(Transfer* t) {
  if (std::find(touched_.begin(), touched_.end(), t) == touched_.end()) touched_.push_back(t);
}

void Transport::AfterRound(std::function<void()> fn) { after_.push_back(std::move(fn)); }

void Transport::ApplyOps() {
  bool removed = false;
  while (!ops_.empty()) {
    const Op op = ops_.front();
    ops_.pop_front();
    CURL* e = op.Target->Easy();
    switch (op.What) {
      case Op::Add:
        if (CURLMcode mc = curl_multi_add_handle(multi_, e); mc != CURLM_OK) {
          log::Errorf("curl multi: {}", std::string(curl_multi_strerror(mc)));
          op.Target->Finished(CURLE_FAILED_INIT);
          Touched(op.Target);
        }
        break;
      case Op::Unpause:
        // May deliver the data curl held back at once.
        curl_easy_pause(e, CURLPAUSE_CONT);
        break;
      case Op::Remove:
        curl_multi_remove_handle(multi_, e);
        attached_--;
        *op.Done = true;
        removed = true;
        break;
    }
  }
  if (removed) opDone_.notify_all();
}

void Transport::Run() {
  std::unique_lock lk(Mu);
  auto idleSince = std::chrono::steady_clock::now();
  while (!stop_) {
    ApplyOps();
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) log::Errorf("curl multi: {}", std::string(curl_multi_strerror(mc)));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
      if (!t) continue;
      t->Finished(msg->data.result);
      Touched(t);
    }
    for (Transfer* t : touched_) t->Notify();
    touched_.clear();
    if (!after_.empty()) {
      std::vector<std::function<void()>> fns;
      fns.swap(after_);
      lk.unlock();
      for (auto& fn : fns) fn();
      lk.lock();
    }
    if (!ops_.empty() || stop_) continue;
    int wait = 1000;
    if (attached_ == 0) {
      const auto now = std::chrono::steady_clock::now();
      if (now - idleSince >= std::chrono::milliseconds(kIdleExitMs)) break;
      wait = kIdleExitMs;
    } else {
      idleSince = std::chrono::steady_clock::now();
      long timeout = -1;
      curl_multi_timeout(multi_, &timeout);
      if (timeout >= 0) wait = static_cast<int>(std::min(timeout, 1000L));
    }
    lk.unlock();
    curl_multi_poll(multi_, nullptr, 0, wait, nullptr);
    lk.lock();
  }
  // Ended for want of work (Add starts another) or with the transport
  // (nothing is attached then).
  running_ = false;
}

}  // namespace korvane::httpc
