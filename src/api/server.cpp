// The server's event loop and its lanes.
//
// One thread (Serve's) runs an epoll loop over the listener and every
// connection. It reads the head within the header time-out of the first
// byte (of the connection, or of a kept-alive connection's next request),
// then a body of up to kLoopBodyBytes within the body time-out, and queues
// the request in the lane its path belongs to. A lane runs its requests on
// at most `Workers` threads (a base::WorkerPool), in arrival order; a larger
// body, or one whose client waits for "100 Continue", is read by the lane's
// thread. A waiting connection costs its descriptor and its bytes, never a
// thread; the bytes of all waiting requests together are capped
// (MaxBufferedBytes), and a request that finds its lane's queue full, or
// the cap reached, is answered 503 with the wire's error record (code 8,
// system) at once. While a request waits, a hang-up takes it out of the
// queue; while it runs, a hang-up, reset or half-close cancels its context.
//
// Stop (Shutdown): the listener is closed after the connections in its
// backlog were answered 503, idle connections are closed, queued requests
// answered 503, and requests in flight get the grace period before their
// contexts are cancelled; every connection closes after its answer. The
// loop ends once no connection is left, and the lanes' threads are joined
// before Serve returns.
#include "api/server.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/log.h"
#include "base/strings.h"
#include "api/listener.h"
#include "api/server_state.h"

namespace korvane::api {

namespace {

// epoll ids of the listener and of the loop's wake-up; connections count from 2.
constexpr uint64_t kListenId = 0;
constexpr uint64_t kWakeId = 1;
// What one epoll_wait reports at most.
constexpr int kMaxEvents = 256;

}  // namespace

Server::State::State(Handler handler, Limits limits) : handler_(std::move(handler)) {
  if (limits.Lanes.empty()) limits.Lanes = Limits().Lanes;
  limits_ = limits;
  readLimits_ = ReadLimits{limits.MaxHeaderBytes, limits.MaxBodyBytes};
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  for (const Lane& lane : limits.Lanes) {
    lanes_.push_back(
        LaneState{lane, {}, 0, std::make_unique<base::WorkerPool>(lane.Workers, "korvane-" + lane.Name)});
  }
}

base::Error Server::State::Serve(base::UniqueFd listener) {
  {
    std::lock_guard lk(mu_);
    serving_ = true;
  }
  listener_ = std::move(listener);
  base::Error err = wake_ ? Run() : base::SyscallError("eventfd", EMFILE);
  listener_.reset();
  // A loop that failed leaves its connections: their requests are cancelled
  // and waited for, so that nothing a handler does outlives Serve.
  serverCtx_.Cancel();
  for (auto& lane : lanes_) lane.Pool.reset();  // runs what is queued (nothing) and joins
  conns_.clear();
  {
    std::lock_guard lk(mu_);
    ended_ = true;
  }
  loopEnded_.notify_all();
  return err ? err : ErrServerClosed();
}

void Server::State::RequestStop(std::chrono::milliseconds grace) {
  {
    std::lock_guard lk(mu_);
    auto at = Clock::now() + grace;
    if (!stopRequested_ || at < cancelAt_) cancelAt_ = at;
    stopRequested_ = true;
    stopping_ = true;
  }
  if (wake_) WakeLoop();
}

void Server::State::WaitEnded() {
  std::unique_lock lk(mu_);
  loopEnded_.wait(lk, [&] { return !serving_ || ended_; });
}

void Server::State::WakeLoop() {
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

// ---- the loop ----

// Watches the wake-up and the (now non-blocking) listener.
base::Error Server::State::Watch() {
  ep_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!ep_) return base::SyscallError("epoll_create1", errno);
  const int fd = listener_.get();
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return base::SyscallError("fcntl", errno);
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  if (::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0) return base::SyscallError("epoll_ctl", errno);
  ev.events = EPOLLIN;
  ev.data.u64 = kListenId;
  if (::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return base::SyscallError("epoll_ctl", errno);
  listenArmed_ = true;
  return base::Error();
}

base::Error Server::State::Run() {
  if (auto err = Watch()) return err;
  struct epoll_event events[kMaxEvents];
  while (true) {
    TakeInbox();
    CheckStop();
    if (acceptErr_ && !stopBegun_) {
      RequestStop(std::chrono::milliseconds(0));
      continue;
    }
    if (stopBegun_ && conns_.empty()) break;
    int n = ::epoll_wait(ep_.get(), events, kMaxEvents, NextTimeout());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SyscallError("epoll_wait", errno);
    }
    for (int i = 0; i < n; i++) {
      const uint64_t id = events[i].data.u64;
      if (id == kWakeId) {
        uint64_t v;
        (void)!::read(wake_.get(), &v, sizeof v);
      } else if (id == kListenId) {
        if (listener_) AcceptAll();
      } else if (auto it = conns_.find(id); it != conns_.end()) {
        OnEvent(*it->second);
      }
    }
    FireTimers();
  }
  return acceptErr_;
}

// The wait of epoll_wait until the nearest of: a connection's timer, the
// end of the stop's grace, the end of an accept pause (-1: none).
int Server::State::NextTimeout() {
  std::optional<Clock::time_point> next;
  if (!timers_.empty()) next = timers_.begin()->first;
  if (stopBegun_ && !cancelled_) {
    std::lock_guard lk(mu_);
    if (!next || cancelAt_ < *next) next = cancelAt_;
  }
  if (acceptResume_ && (!next || *acceptResume_ < *next)) next = acceptResume_;
  if (!next) return -1;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count() + 1;
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 60000));
}

// Ends an accept pause and runs the timers that are due.
void Server::State::FireTimers() {
  const auto now = Clock::now();
  if (acceptResume_ && now >= *acceptResume_) {
    acceptResume_.reset();
    ArmListener();
  }
  while (!timers_.empty() && timers_.begin()->first <= now) {
    const uint64_t id = timers_.begin()->second;
    timers_.erase(timers_.begin());
    if (auto it = conns_.find(id); it != conns_.end()) OnTimer(*it->second);
  }
}

// Accepts while connections may be added; otherwise leaves the backlog alone.
void Server::State::ArmListener() {
  if (!listener_) return;
  bool want = !stopBegun_ && !acceptResume_ && conns_.size() < limits_.MaxConns;
  if (want == listenArmed_) return;
  struct epoll_event ev = {};
  ev.events = want ? uint32_t{EPOLLIN} : 0u;
  ev.data.u64 = kListenId;
  ::epoll_ctl(ep_.get(), EPOLL_CTL_MOD, listener_.get(), &ev);
  listenArmed_ = want;
}

void Server::State::AcceptAll() {
  while (!stopBegun_ && conns_.size() < limits_.MaxConns) {
    base::UniqueFd c = AcceptConn(listener_.get());
    if (!c) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) break;
      if (TemporaryAcceptError(e)) {
        acceptPause_ = acceptPause_.count() == 0 ? std::chrono::milliseconds(5)
                                                 : std::min(acceptPause_ * 2, std::chrono::milliseconds(1000));
        log::Errorf("http: Accept error: {}; retrying in {}ms", base::SyscallError("accept", e),
                    static_cast<int64_t>(acceptPause_.count()));
        acceptResume_ = Clock::now() + acceptPause_;
        break;
      }
      acceptErr_ = base::SyscallError("accept", e);
      break;
    }
    acceptPause_ = std::chrono::milliseconds(0);
    AddConn(std::move(c));
  }
  ArmListener();
}

// Connections the lanes' threads are done with.
void Server::State::TakeInbox() {
  std::vector<std::pair<Conn*, bool>> done;
  {
    std::lock_guard lk(mu_);
    done.swap(inbox_);
  }
  for (auto& [cp, keep] : done) {
    if (!keep || stopBegun_) {
      CloseConn(*cp);
      continue;
    }
    Reuse(*cp);
  }
}

// Keeps c alive for its next request.
void Server::State::Reuse(Conn& c) {
  c.Reader = std::make_unique<RequestReader>(readLimits_);
  c.Body.clear();
  c.BodyRead = false;
  c.BodyErr = base::Error();
  c.Ctx = base::Context::Background();
  c.Started = false;
  c.Phase = ConnPhase::Idle;
  Recount(c);
  SetEvents(c, EPOLLIN | EPOLLRDHUP);
  SetTimer(c, Clock::now() + limits_.IdleTimeout);
  // A request that came with the last one is read at once.
  if (!c.Buf.empty()) Advance(c, false, 0);
}

void Server::State::CheckStop() {
  Clock::time_point at;
  {
    std::lock_guard lk(mu_);
    if (!stopRequested_) return;
    at = cancelAt_;
  }
  if (!stopBegun_) BeginStop();
  if (!cancelled_ && Clock::now() >= at) {
    cancelled_ = true;
    serverCtx_.Cancel();
  }
}

void Server::State::BeginStop() {
  stopBegun_ = true;
  if (listener_) {
    // What waits in the backlog is told, not dropped.
    while (base::UniqueFd fd = AcceptConn(listener_.get())) {
      if (Conn* c = AddConn(std::move(fd))) AnswerBusy(*c, "", true);
    }
    ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, listener_.get(), nullptr);
    listener_.reset();
  }
  std::vector<Conn*> idle, queued;
  for (auto& [id, c] : conns_) {
    if (c->Phase == ConnPhase::Idle || (c->Phase == ConnPhase::Head && !c->Started)) idle.push_back(c.get());
  }
  {
    std::lock_guard lk(mu_);
    for (auto& lane : lanes_) {
      queued.insert(queued.end(), lane.Waiting.begin(), lane.Waiting.end());
      lane.Waiting.clear();
    }
  }
  for (Conn* c : idle) CloseConn(*c);
  for (Conn* c : queued) AnswerBusy(*c, "", true);
}

// ---- the lanes ----

size_t Server::State::LaneOf(const std::string& path) const {
  size_t fallback = lanes_.size() - 1;
  for (size_t i = 0; i < lanes_.size(); i++) {
    const auto& paths = lanes_[i].Config.Paths;
    if (paths.empty()) fallback = std::min(fallback, i);
    if (std::find(paths.begin(), paths.end(), path) != paths.end()) return i;
  }
  return fallback;
}

// Puts c's request in its lane's queue, or answers 503 when the lane is full
// or has no thread.
void Server::State::Enqueue(Conn& c) {
  SetTimer(c, std::nullopt);
  if (stopBegun_) {
    AnswerBusy(c, "", true);
    return;
  }
  LaneState& lane = lanes_[c.LaneIndex];
  size_t waiting = 0;
  if (!Queue(c, waiting)) {
    log::Warnf("http: {} {} requests wait already; answering 503", static_cast<int64_t>(waiting), lane.Config.Name);
    AnswerBusy(c,
               base::Sprintf("too many {} requests wait already ({})", lane.Config.Name, static_cast<int64_t>(waiting)),
               false);
    return;
  }
  SetEvents(c, EPOLLRDHUP | EPOLLONESHOT);
  if (lane.Pool->Submit([st = shared_from_this(), l = c.LaneIndex] { st->RunNext(l); })) return;
  // No thread at all for the lane: this request is refused, the next may fare better.
  if (Unqueue(c)) AnswerBusy(c, "no thread for the request", false);
}

// Queues c when its lane has room: up to `Workers` run (or are about to),
// and `Queue` more wait. waiting: how many waited before.
bool Server::State::Queue(Conn& c, size_t& waiting) {
  LaneState& lane = lanes_[c.LaneIndex];
  std::lock_guard lk(mu_);
  waiting = lane.Waiting.size();
  if (waiting + lane.Running >= lane.Config.Workers + lane.Config.Queue) return false;
  c.Ctx = serverCtx_.WithCancel();
  c.Phase = ConnPhase::Queued;
  lane.Waiting.push_back(&c);
  return true;
}

// Takes c out of its lane's queue; false when it was not there (any more).
bool Server::State::Unqueue(Conn& c) {
  std::lock_guard lk(mu_);
  auto& w = lanes_[c.LaneIndex].Waiting;
  auto it = std::find(w.begin(), w.end(), &c);
  if (it == w.end()) return false;
  w.erase(it);
  return true;
}

// ---- Server ----

Server::Server(Handler handler, Limits limits) : st_(std::make_shared<State>(std::move(handler), std::move(limits))) {}

Server::~Server() { Close(); }

const base::Error& Server::ErrServerClosed() {
  static const base::Error e = base::New("http: Server closed");
  return e;
}

size_t Server::ActiveConnections() const { return st_->OpenConnections(); }

size_t Server::RunningRequests() const { return st_->RunningRequests(); }

base::Error Server::Serve(base::UniqueFd listener) {
  auto st = st_;
  return st->Serve(std::move(listener));
}

void Server::Shutdown(std::chrono::milliseconds grace) { st_->RequestStop(grace); }

void Server::Close() {
  Shutdown(std::chrono::milliseconds(0));
  st_->WaitEnded();
}

}  // namespace korvane::api
