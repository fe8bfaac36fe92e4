#include "registry/scheduler.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include "base/log.h"
#include "base/lru.h"
#include "base/random.h"
#include "base/url.h"

namespace korvane::registry {

namespace {

using Clock = HostScheduler::Clock;

// Schedulers kept for hosts that no request uses right now (what they
// learnt serves the next pull); beyond this, the longest unused go.
constexpr size_t kMaxIdleHosts = 64;
// Throughput is compared over windows of this length at least (and of four
// round trips).
constexpr auto kMinWindow = std::chrono::milliseconds(300);
// A step up pays off when the next window brings this much more.
constexpr double kGain = 0.1;
// After a step that brought nothing, or a halving, no probe for this long.
constexpr auto kQuiet = std::chrono::seconds(5);
// After a halving, the limit stays below the refused count for this long.
constexpr auto kCeilingHold = std::chrono::seconds(30);
// A part lasts this many round trips at what one connection carries.
constexpr double kPartRoundTrips = 3;
// Back-off without Retry-After: from this, doubling, up to kMaxBackoff, with
// jitter (half of it random).
constexpr auto kFirstBackoff = std::chrono::milliseconds(250);
constexpr auto kMaxBackoff = std::chrono::seconds(10);
// The retry budget of a client without a stall time-out.
constexpr auto kDefaultBudget = std::chrono::seconds(60);

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

double Ewma(double avg, double sample) { return avg <= 0 ? sample : 0.8 * avg + 0.2 * sample; }

// The schedulers of the process by origin; beyond kMaxIdleHosts unused ones,
// the longest unused go.
base::SharedLru<HostScheduler>& Hosts() {
  static auto* hosts =
      new base::SharedLru<HostScheduler>([](const HostScheduler&, auto, size_t idle) { return idle > kMaxIdleHosts; });
  return *hosts;
}

}  // namespace

std::shared_ptr<HostScheduler> HostScheduler::For(const std::string& origin) {
  return Hosts().Get(origin, [&] { return std::make_shared<HostScheduler>(origin); });
}

HostScheduler::HostScheduler(std::string origin, std::function<Clock::time_point()> now)
    : origin_(std::move(origin)), now_(std::move(now)), windowStart_(now_()) {}

void HostScheduler::Ticket::Release() {
  if (released_.exchange(true)) return;
  s_->Release();
}

void HostScheduler::LogNews(std::unique_lock<std::mutex>& lk) {
  if (news_.empty()) return;
  const std::string line = std::exchange(news_, "");
  lk.unlock();
  log::Infof("{}", line);
  lk.lock();
}

base::Result<std::shared_ptr<HostScheduler::Ticket>> HostScheduler::Acquire(const base::Context& ctx,
                                                                            const Order& order) {
  std::unique_lock lk(mu_);
  const auto me = std::make_pair(order, seq_++);
  waiting_.insert(me);
  for (;;) {
    if (ctx.Done()) {
      waiting_.erase(me);
      gen_++;
      cv_.notify_all();
      return ctx.Err();
    }
    const auto now = now_();
    if (inFlight_ >= limit_) demand_ = true;
    Adapt(now);
    LogNews(lk);
    if (*waiting_.begin() == me && inFlight_ < limit_ && now >= holdUntil_) break;
    // Woken by a change (a release, a new limit, a waiter leaving), at the
    // end of a hold, or at the end of the window (to look at it).
    const uint64_t seen = gen_;
    Clock::time_point until = windowStart_ + Window();
    if (now < holdUntil_) until = std::min(until, holdUntil_);
    cv_.wait_for(lk, ctx.Token(), until - now, [&] { return gen_ != seen; });
  }
  waiting_.erase(me);
  Count(now_(), +1);
  gen_++;
  cv_.notify_all();  // the next waiter may be first now
  return std::make_shared<Ticket>(shared_from_this(), epoch_);
}

void HostScheduler::Release() {
  std::unique_lock lk(mu_);
  Count(now_(), -1);
  gen_++;
  Adapt(now_());
  cv_.notify_all();
  LogNews(lk);
}

void HostScheduler::Answered(Clock::duration d) {
  std::unique_lock lk(mu_);
  rtt_ = Ewma(rtt_, Seconds(d));
  Adapt(now_());
  LogNews(lk);
}

void HostScheduler::Refused(const Ticket& t, const std::string& why) {
  std::unique_lock lk(mu_);
  if (t.Epoch() != epoch_) return;  // sent before the last change: already answered for
  const auto now = now_();
  epoch_++;
  ceiling_ = limit_;
  ceilingUntil_ = now + kCeilingHold;
  doubling_ = false;
  lastRate_ = 0;
  quietUntil_ = now + kQuiet;
  SetLimit(std::max(1, limit_ / 2), why);
  LogNews(lk);
}

void HostScheduler::HoldUntil(Clock::time_point until) {
  std::lock_guard lk(mu_);
  if (until <= holdUntil_) return;
  holdUntil_ = until;
  gen_++;
  cv_.notify_all();
}

void HostScheduler::Count(Clock::time_point now, int change) {
  if (now > lastCount_) connSeconds_ += inFlight_ * Seconds(now - lastCount_);
  lastCount_ = std::max(lastCount_, now);
  inFlight_ += change;
}

Clock::duration HostScheduler::Window() const {
  const auto rtts = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(4 * rtt_));
  return std::max<Clock::duration>(kMinWindow, rtts);
}

void HostScheduler::Adapt(Clock::time_point now) {
  const auto length = now - windowStart_;
  if (length < Window()) return;
  const int64_t total = bytes_.load(std::memory_order_relaxed);
  const double rate = static_cast<double>(total - windowBytes_) / Seconds(length);
  Count(now, 0);
  const double connections = connSeconds_ / Seconds(length);  // in use, on average
  if (rate > 0 && connections > 0.5) connRate_ = Ewma(connRate_, rate / connections);
  log::Tracef("Registry {}: {} MB/s over {} s on {} connections ({} of {} in use now, {} waiting)", origin_,
              Fixed(rate / 1e6, 1), Fixed(Seconds(length), 2), Fixed(connections, 1), inFlight_, limit_,
              static_cast<int64_t>(waiting_.size()));
  // Requests waited for want of a connection during the window, or wait now.
  const bool demand = demand_ || (!waiting_.empty() && inFlight_ >= limit_);
  if (demand && now >= quietUntil_ && limit_ < kMaxHostConnections) {
    if (lastRate_ <= 0 || rate >= lastRate_ * (1 + kGain)) {
      int next = std::min(kMaxHostConnections, limit_ + (doubling_ ? limit_ : std::max(1, limit_ / 4)));
      if (now < ceilingUntil_) next = std::min(next, ceiling_ - 1);
      if (next > limit_) {
        lastRate_ = rate;
        SetLimit(next, "throughput " + Fixed(rate / 1e6, 1) + " MB/s still growing");
      }
    } else {
      // The last step brought no more bytes: hold here, look again later.
      doubling_ = false;
      lastRate_ = 0;
      quietUntil_ = now + kQuiet;
    }
  }
  windowStart_ = now;
  windowBytes_ = total;
  connSeconds_ = 0;
  demand_ = false;
}

void HostScheduler::SetLimit(int limit, const std::string& why) {
  if (limit == limit_) return;
  news_ = base::Sprintf("Registry {}: up to {} connections at once (was {}): {}", origin_, limit, limit_, why);
  limit_ = limit;
  gen_++;
  cv_.notify_all();
}

int64_t HostScheduler::PartSize() const {
  std::lock_guard lk(mu_);
  if (rtt_ <= 0 || connRate_ <= 0) return 2 * kMinPart;
  const double want = kPartRoundTrips * rtt_ * connRate_;
  constexpr int64_t kGrain = 256 << 10;
  const int64_t size = (static_cast<int64_t>(want) + kGrain - 1) / kGrain * kGrain;
  return std::clamp(size, kMinPart, kMaxPart);
}

int HostScheduler::Limit() const {
  std::lock_guard lk(mu_);
  return limit_;
}

int HostScheduler::InFlight() const {
  std::lock_guard lk(mu_);
  return inFlight_;
}

int HostScheduler::Waiting() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(waiting_.size());
}

// ---- sending ----

std::string OriginOf(const std::string& url) {
  auto u = base::SplitURL(url);
  if (!u) return url;
  base::URLParts p = *u;
  p.Port = p.PortOrDefault();
  return p.Scheme + "://" + p.HostPort();
}

std::optional<std::chrono::milliseconds> RetryAfter(const httpc::Headers& headers,
                                                   std::chrono::system_clock::time_point now) {
  const std::string v = headers.Get("Retry-After");
  if (v.empty()) return std::nullopt;
  if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (v.size() > 9) return std::chrono::hours(24 * 365);  // more than anyone waits
    return std::chrono::seconds(std::stoll(v));
  }
  // An HTTP date: IMF-fixdate, or the obsolete RFC 850 and asctime forms.
  for (const char* form : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    struct tm tm = {};
    const char* end = ::strptime(v.c_str(), form, &tm);
    if (!end || *end != '\0') continue;
    const auto at = std::chrono::system_clock::from_time_t(::timegm(&tm));
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(at - now));
  }
  return std::nullopt;
}

base::Result<std::unique_ptr<httpc::Response>> SendScheduled(const base::Context& ctx, httpc::Client& client,
                                                             httpc::Request& req, const Order& order) {
  const std::shared_ptr<HostScheduler> sched = HostScheduler::For(OriginOf(req.URL));
  const Clock::duration budget = client.StallTimeout().count() > 0 ? Clock::duration(client.StallTimeout())
                                                                   : Clock::duration(kDefaultBudget);
  const auto start = Clock::now();
  Clock::duration backoff = kFirstBackoff;
  for (int tries = 1;; tries++) {
    auto ticket = sched->Acquire(ctx, order);
    if (!ticket) return ticket.error();
    req.OnData = [t = *ticket](size_t n) { t->Received(n); };
    req.OnFinish = [t = *ticket] { t->Release(); };
    const auto sent = Clock::now();
    auto resp = client.Do(req);
    if (!resp) {
      const int e = base::ErrnoOf(resp.error());
      if (e == ECONNREFUSED || e == ECONNRESET) {
        sched->Refused(**ticket, e == ECONNREFUSED ? "connection refused" : "connection reset");
      }
      (*ticket)->Release();
      return resp.error();
    }
    const auto now = Clock::now();
    sched->Answered(now - sent);
    const int status = (*resp)->Status;
    if (status != 429 && status != 502 && status != 503 && status != 504) return resp;

    // The registry asks us to slow down, or is not there for now.
    const std::string statusText = (*resp)->StatusText;
    if (status == 429) sched->Refused(**ticket, statusText);
    const auto asked = RetryAfter((*resp)->Headers, std::chrono::system_clock::now());
    (void)(*resp)->Body->Close();
    const std::string op = httpc::URLErrorOp(req.Method.empty() ? "GET" : req.Method);
    const Clock::duration wait =
        asked ? Clock::duration(std::min<std::chrono::milliseconds>(*asked, kMaxRetryAfter))
              : backoff / 2 + std::chrono::duration_cast<Clock::duration>(backoff / 2 * base::RandomUnit());
    backoff = std::min<Clock::duration>(backoff * 2, kMaxBackoff);
    if (asked) sched->HoldUntil(now + wait);
    if (now + wait - start > budget) {
      return httpc::URLError(op, req.URL,
                             base::Errorf("{}, still after {} tries in {} s", statusText, tries,
                                          Fixed(Seconds(now - start), 1)));
    }
    log::Debugf("{} {}: {}, sending it again in {} s", req.Method, base::RedactURL(req.URL), statusText,
                Fixed(Seconds(wait), 2));
    if (ctx.WaitFor(wait)) return ctx.Err();
  }
}

}  // namespace korvane::registry
