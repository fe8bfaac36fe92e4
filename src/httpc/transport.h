// The connections of the clients that share connection settings: one curl
// multi handle driven by one thread of its own.
//
// Every client with the same trust roots, verification switch, time-outs and
// Unix socket gets the same Transport (Transport::For), so connections and
// TLS sessions made for one request are reused by the next one, whichever
// client it comes from. Only the pump thread calls into the multi handle:
// other threads queue what they want done (add, remove, unpause a transfer)
// and wake it with curl_multi_wakeup; the pump starts with the first
// transfer and ends once none has been attached for a while. It runs curl's
// work with `Mu`
// held, so curl's callbacks (which only touch their own transfer) see the
// transfers' state under the same lock as their readers; it wakes the
// transfers that got something, and runs the OnFinish callbacks it collected
// after it has let go of `Mu`. Between rounds it sleeps in curl_multi_poll,
// which wakes on socket activity, on curl's own timers and on every
// curl_multi_wakeup. Transfers therefore move whether or not anyone reads
// them, up to what each may buffer.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "httpc/client.h"
#include "httpc/tls.h"

namespace korvane::httpc {

class Transfer;

class Transport {
 public:
  // The transport of every client made with these settings (the proxy choice
  // and the stall time-out are per request and do not count).
  static std::shared_ptr<Transport> For(const TransportOptions& opts);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The settings it was made with (without a proxy function).
  const TransportOptions& Opts() const { return opts_; }
  // The trust roots of its connections (null: the system's).
  const tls::TrustStore* Roots() const { return roots_.get(); }
  // The shared caches (TLS sessions, DNS) a transfer's easy handle joins.
  CURLSH* Share() const { return share_; }

  // Guards the op queue and the state of every transfer of this transport.
  std::mutex Mu;

  // With Mu held: has the pump add the transfer's easy handle (it starts at
  // once), or resume one that its write callback paused.
  void Add(Transfer* t);
  void Unpause(Transfer* t);
  // With Mu held (lk): has the pump remove the easy handle and waits until
  // it has (curl closes the connection of an unfinished transfer then).
  void Remove(std::unique_lock<std::mutex>& lk, Transfer* t);
  // With Mu held, from the pump only (curl's callbacks): the transfer has
  // news for its waiter; `fn`, when given, is run after the round.
  void Touched(Transfer* t);
  void AfterRound(std::function<void()> fn);

 private:
  explicit Transport(const TransportOptions& opts);
  void Run();
  // With Mu held: carries out the queued ops.
  void ApplyOps();

  struct Op {
    enum Kind { Add, Remove, Unpause };
    Kind What;
    Transfer* Target;
    bool* Done = nullptr;  // Remove: set once carried out
  };

  const TransportOptions opts_;
  std::shared_ptr<tls::TrustStore> roots_;
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  std::mutex shareMu_[8];  // curl's share lock, per kind of shared data
  std::deque<Op> ops_;
  std::condition_variable opDone_;
  std::vector<Transfer*> touched_;
  std::vector<std::function<void()>> after_;
  bool stop_ = false;
  int attached_ = 0;      // easy handles added or about to be
  bool running_ = false;  // a pump runs (it ends when idle for a while)
  std::thread pump_;
};

}  // namespace korvane::httpc
