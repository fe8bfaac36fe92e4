// Registry connections of the whole process, scheduled per registry host.
//
// Every request to a registry host (documents, tokens, blobs, ranged parts)
// of every resolve and pull takes a connection of that host's scheduler
// before it is sent, and gives it back as soon as its transfer no longer
// needs one (its answer arrived in full, failed, or was closed). The
// scheduler decides:
//  - how many are in flight at once: its limit starts at kStartConnections
//    and, while requests wait for a connection, probes upward (doubling while
//    each step brings kGain more bytes per second, then by a quarter), holds
//    when more connections bring no more bytes (probing again after a
//    while), and halves on a 429 or a refused or reset connection, never
//    below one nor above kMaxHostConnections; after a halving it stays below
//    the count that was refused for a while;
//  - who goes next: the waiter with the lowest Order (documents and tokens
//    first, then the layers of the oldest pull, lowest layer first, a blob's
//    parts in order);
//  - when: a Retry-After holds every new request to the host back until it
//    has passed.
// It also learns the host's round trip and what a connection carries, from
// which ranged parts are sized (PartSize). One info line is logged whenever
// the limit changes.
//
// SendScheduled is the one way a request goes to a registry: through the
// scheduler of its URL's host, and again after 429, 502, 503 and 504 answers
// as the registry asks (Retry-After, in seconds or as a date, up to
// kMaxRetryAfter, else an exponential back-off with jitter), within the
// client's stall time-out (60 s when it has none); past that the request
// fails as a network error naming the status, the URL and how long it tried.
#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "httpc/client.h"

namespace korvane::registry {

// The most requests (each on a connection of its own) in flight to one
// registry host at any time, whatever the number of pulls and resolves.
inline constexpr int kMaxHostConnections = 16;
// Where the limit of a host not seen before starts.
inline constexpr int kStartConnections = 4;
// The longest wait a Retry-After gets; a registry that asks for more is asked
// again after this long.
inline constexpr std::chrono::seconds kMaxRetryAfter{30};

// Where a request queues for a connection: lower goes first.
struct Order {
  // The pull the request serves (in the order pulls started); -1 for what no
  // layer's blob waits on (documents, tokens, resolves), which goes first.
  int64_t Pull = -1;
  int64_t Layer = 0;  // base layer 0
  int64_t Part = 0;   // ranged part of the layer's blob
  auto operator<=>(const Order&) const = default;
};

class HostScheduler : public std::enable_shared_from_this<HostScheduler> {
 public:
  using Clock = std::chrono::steady_clock;

  // The scheduler of origin ("scheme://host[:port]") for the whole process.
  static std::shared_ptr<HostScheduler> For(const std::string& origin);

  // A connection of the host, given back by Release (or when dropped).
  class Ticket {
   public:
    Ticket(std::shared_ptr<HostScheduler> s, uint64_t epoch) : s_(std::move(s)), epoch_(epoch) {}
    ~Ticket() { Release(); }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    void Release();
    // Body bytes that arrived on it.
    void Received(size_t n) { s_->bytes_.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed); }
    HostScheduler& Scheduler() const { return *s_; }
    uint64_t Epoch() const { return epoch_; }

   private:
    std::shared_ptr<HostScheduler> s_;
    const uint64_t epoch_;  // the limit's epoch when it was handed out
    std::atomic<bool> released_{false};
  };

  // now: the clock the windows, holds and back-offs are measured on (tests
  // drive their own).
  explicit HostScheduler(std::string origin, std::function<Clock::time_point()> now = Clock::now);

  // Waits for a connection: the lowest Order among the waiters gets the next
  // one while fewer than Limit() are in flight and no Retry-After holds the
  // host back. Fails only when ctx is done (its error).
  base::Result<std::shared_ptr<Ticket>> Acquire(const base::Context& ctx, const Order& order);

  // The answer to a request sent on ticket t came after d (its round trip,
  // with the registry's own time).
  void Answered(Clock::duration d);
  // The registry refused a request sent on t for throttling (429), or its
  // connection was refused or reset: halves the limit (once for all
  // requests sent before the last change).
  void Refused(const Ticket& t, const std::string& why);
  // No new request before `until` (a Retry-After).
  void HoldUntil(Clock::time_point until);

  // The size of the next ranged part of a blob: long enough that a part
  // outlasts its round trip several times over at what one connection
  // carries, between kMinPart and kMaxPart.
  int64_t PartSize() const;
  static constexpr int64_t kMinPart = 1 << 20;
  static constexpr int64_t kMaxPart = 8 << 20;

  int Limit() const;
  int InFlight() const;
  int Waiting() const;
  const std::string& Origin() const { return origin_; }

 private:
  // With mu_ held: the length of a throughput window; looks at the window
  // that ended, if one did, and moves the limit.
  Clock::duration Window() const;
  void Adapt(Clock::time_point now);
  // With mu_ held: inFlight_ changes by `change` at `now`; the connection
  // seconds of the window grow by what was in use since the last change.
  void Count(Clock::time_point now, int change);
  // With mu_ held: a new limit, and the line that says so (news_).
  void SetLimit(int limit, const std::string& why);
  // Logs news_, if any, without holding mu_.
  void LogNews(std::unique_lock<std::mutex>& lk);
  void Release();

  const std::string origin_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  int limit_ = kStartConnections;
  int inFlight_ = 0;
  uint64_t epoch_ = 0;  // changes whenever the limit goes down
  uint64_t seq_ = 0;
  uint64_t gen_ = 0;  // changes whenever a waiter may have to look again
  std::string news_;  // a log line to write once mu_ is released
  std::set<std::pair<Order, uint64_t>> waiting_;
  Clock::time_point holdUntil_{};

  // Throughput windows.
  std::atomic<int64_t> bytes_{0};
  Clock::time_point windowStart_;
  int64_t windowBytes_ = 0;  // bytes_ when the window started
  bool demand_ = false;      // a request waited for want of a connection during the window
  double connSeconds_ = 0;   // connections in use over the window, times seconds
  Clock::time_point lastCount_{};
  double lastRate_ = 0;      // bytes/s of the window before the last step (0: none yet)
  bool doubling_ = true;     // still in the first, doubling probe
  Clock::time_point quietUntil_{};   // no probing before
  int ceiling_ = kMaxHostConnections + 1;  // stay below, until ceilingUntil_
  Clock::time_point ceilingUntil_{};

  // Estimates (EWMA): round trip in seconds, bytes/s one connection carries.
  double rtt_ = 0;
  double connRate_ = 0;
};

// Sends req with client through the scheduler of req.URL's host, in order,
// and again after throttling answers (see above). The response comes back
// with its body open and its connection still counted until the transfer
// ends; req's OnData and OnFinish are the scheduler's.
base::Result<std::unique_ptr<httpc::Response>> SendScheduled(const base::Context& ctx, httpc::Client& client,
                                                             httpc::Request& req, const Order& order);

// "scheme://host:port" of a URL (the port spelled out): the key of its
// host's scheduler.
std::string OriginOf(const std::string& url);

// How long a throttling answer asks to wait: Retry-After in seconds or as an
// HTTP date (relative to now), or nothing when absent or malformed.
std::optional<std::chrono::milliseconds> RetryAfter(const httpc::Headers& headers,
                                                   std::chrono::system_clock::time_point now);

}  // namespace korvane::registry
