// The connection loop.
//
//   accept -> Head -> Body -> Queued -> Running -> (keep-alive) Idle -> Head ...
//   (the loop: heads, small bodies,      (a lane's thread: the rest of a large
//    idle connections; 4xx and 503        body, the handler, the answer)
//    answered here)
//
// One thread (Serve's) runs an epoll loop over the listener and every
// connection. It reads the head within headerTimeout of the first byte
// (of the connection, or of a kept-alive connection's next request), then a
// body of up to kLoopBodyBytes within bodyTimeout, and queues the request in
// the lane its path belongs to. A lane runs its requests on at most
// `workers` threads (a base::WorkerPool), in arrival order; a larger body,
// or one whose client waits for "100 Continue", is read by the lane's
// thread. A waiting connection costs its descriptor and its bytes, never a
// thread; the bytes of all waiting requests together are capped
// (maxBufferedBytes), and a request that finds its lane's queue full, or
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

#include <execinfo.h>
#include <fcntl.h>
#include <linux/vm_sockets.h>
#include <poll.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "base/fd.h"
#include "base/log.h"
#include "base/pool.h"
#include "base/strings.h"
#include "api/protocol/records.h"
#include "api/reader.h"

namespace korvane::api {

using Clock = std::chrono::steady_clock;

std::string Request::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

base::Result<std::string> Request::ReadBody() const {
  if (!bodyRead_) {
    bodyRead_ = true;
    if (bodyReader) body_ = bodyReader();
  }
  return body_;
}

const base::Error& ErrBodyTooLarge() {
  static const base::Error e = base::New("http: request body too large");
  return e;
}

void WriteError(ResponseWriter& w, const std::string& body, int status) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(body);
}

namespace {

const char* StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
  }
}

std::string HttpDate() {
  char buf[64];
  std::time_t t = std::time(nullptr);
  struct tm tm;
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Waits until fd is ready for events or deadline passes. True when ready.
bool WaitReady(int fd, short events, Clock::time_point deadline) {
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    struct pollfd p = {fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60000)));
    if (r < 0 && errno != EINTR) return false;
    if (r > 0) return true;
  }
}

bool SendAll(int fd, const std::string& data, Clock::time_point deadline) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!WaitReady(fd, POLLOUT, deadline)) return false;
        continue;
      }
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads what is there into buf, waiting until deadline. Returns bytes read,
// 0 at end of stream, -1 on error or time-out.
ssize_t ReadSome(int fd, std::string& buf, Clock::time_point deadline) {
  while (true) {
    if (!WaitReady(fd, POLLIN, deadline)) return -1;
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return -1;
    }
    buf.append(tmp, static_cast<size_t>(n));
    return n;
  }
}

// Buffers one answer and sends it with a Content-Length when the handler is done.
class BufferedWriter : public ResponseWriter {
 public:
  void SetHeader(const std::string& name, const std::string& value) override {
    if (wroteHeader_) return;
    for (auto& [k, v] : headers_) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) {
        v = value;
        return;
      }
    }
    headers_.emplace_back(name, value);
  }
  void WriteHeader(int status) override {
    if (wroteHeader_) return;
    wroteHeader_ = true;
    status_ = status;
  }
  base::Error Write(const std::string& data) override {
    if (!wroteHeader_) WriteHeader(200);
    body_ += data;
    return base::Error();
  }
  std::string Serialize(bool head, bool keepAlive) {
    bool hasType = false;
    for (const auto& [k, v] : headers_) {
      if (strcasecmp(k.c_str(), "Content-Type") == 0) hasType = true;
    }
    if (!hasType && !body_.empty()) headers_.emplace_back("Content-Type", "text/plain; charset=utf-8");
    std::string out = "HTTP/1.1 " + std::to_string(status_) + " " + StatusText(status_) + "\r\n";
    for (const auto& [k, v] : headers_) out += k + ": " + v + "\r\n";
    out += "Date: " + HttpDate() + "\r\n";
    out += "Content-Length: " + std::to_string(body_.size()) + "\r\n";
    if (!keepAlive) out += "Connection: close\r\n";
    out += "\r\n";
    if (!head) out += body_;
    return out;
  }

 private:
  bool wroteHeader_ = false;
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
};

void LogPanic(const std::string& remote, const std::string& what) {
  std::string msg = "http: panic serving " + remote + ": " + what + "\n";
  (void)!::write(2, msg.data(), msg.size());
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, 2);
}

// A body the handler did not read is read past, up to this much, to keep the
// connection; a larger rest closes it instead.
constexpr uint64_t kMaxDrainBytes = 256 * 1024;

// Closes a connection whose client may still be sending: stop writing, then
// read what is in flight for a moment, so that the answer is not lost to a
// reset caused by unread bytes.
void LingeringClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  auto deadline = Clock::now() + std::chrono::milliseconds(500);
  size_t total = 0;
  std::string sink;
  while (total < (1u << 20)) {
    sink.clear();
    ssize_t n = ReadSome(fd, sink, deadline);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
}

bool TemporaryAcceptError(int e) {
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED || e == EINTR ||
         e == EAGAIN || e == EPROTO || e == ETIMEDOUT || e == ECONNRESET;
}

}  // namespace

namespace {

// Bodies up to this size are read by the loop before the request is queued.
constexpr size_t kLoopBodyBytes = 64 * 1024;
// What one read of a connection takes at most.
constexpr size_t kReadChunk = 16 * 1024;
// Once the stop has cancelled the requests in flight, their answers have
// this long to go out.
constexpr auto kStopWriteSlack = std::chrono::seconds(1);
// How long a connection answered by the loop is read past before it closes.
constexpr auto kDrainTime = std::chrono::milliseconds(500);
constexpr size_t kDrainBytes = 1 << 20;

// epoll ids of the listener and of the loop's wake-up; connections count from 2.
constexpr uint64_t kListenId = 0;
constexpr uint64_t kWakeId = 1;

enum class Phase {
  Head,      // reading a head (the loop)
  Body,      // reading a small body (the loop)
  Queued,    // waiting in its lane
  Running,   // in a lane's thread
  Idle,      // kept alive between requests (the loop)
  Draining,  // answered by the loop; read past until it closes
};

}  // namespace

struct Conn {
  uint64_t id = 0;
  base::UniqueFd fd;
  // Set by the loop, except Queued -> Running (by the lane's thread, under State::mu).
  std::atomic<Phase> phase{Phase::Head};
  bool started = false;  // Head: bytes of this request have come
  std::string buf;  // read and not yet parsed
  std::unique_ptr<RequestReader> reader;
  std::string body;        // the decoded body read so far
  bool bodyRead = false;   // the whole body is in `body`
  base::Error bodyErr;     // reading the body failed (the handler's read reports it)
  size_t lane = 0;
  base::Context ctx = base::Context::Background();  // the request's, once queued
  std::optional<Clock::time_point> timer;
  size_t held = 0;     // bytes of this connection counted in State::buffered
  size_t drained = 0;  // Draining: bytes read past
  uint32_t events = 0;
};

struct Server::State : std::enable_shared_from_this<State> {
  Handler handler;
  Limits limits;
  ReadLimits readLimits;
  // The parent of every request's context: cancelled once the stop's grace is over.
  base::Context serverCtx = base::Context::Background().WithCancel();
  base::UniqueFd wake;  // eventfd: workers and Shutdown wake the loop

  // Shared with the lanes' threads and with Shutdown and Close, under mu.
  mutable std::mutex mu;
  std::condition_variable loopEnded;
  struct LaneState {
    Lane cfg;
    std::deque<Conn*> waiting;
    size_t running = 0;  // taken by the lane's threads
    std::unique_ptr<base::WorkerPool> pool;
  };
  std::vector<LaneState> lanes;
  std::vector<std::pair<Conn*, bool>> inbox;  // requests done, and whether their connection stays
  bool stopRequested = false;
  Clock::time_point cancelAt;  // when the requests in flight are cancelled
  bool serving = false, ended = false;

  std::atomic<bool> stopping{false};  // set with stopRequested, read without the lock
  std::atomic<size_t> open{0}, running{0}, buffered{0};

  // The loop's own.
  base::UniqueFd ep;
  int listenFd = -1;
  bool listenArmed = false;
  std::optional<Clock::time_point> acceptResume;  // accepting pauses after a transient failure
  std::chrono::milliseconds acceptPause{0};
  base::Error acceptErr;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
  std::set<std::pair<Clock::time_point, uint64_t>> timers;
  uint64_t nextId = 2;
  bool stopBegun = false, cancelled = false;

  void requestStop(std::chrono::milliseconds grace);
  size_t laneOf(const std::string& path) const;
  void wakeLoop();

  // The loop.
  base::Error run(int fd);
  void acceptAll();
  void armListener();
  void addConn(int fd);
  void closeConn(Conn& c);
  void setEvents(Conn& c, uint32_t events);
  void setTimer(Conn& c, std::optional<Clock::time_point> t);
  void recount(Conn& c);
  void onEvent(Conn& c, uint32_t events);
  void readInput(Conn& c);
  void advance(Conn& c, bool eof, int err);
  void enqueue(Conn& c);
  void answer(Conn& c, const std::string& bytes);
  void answerBusy(Conn& c, const std::string& why, bool stoppingNow);
  void drain(Conn& c);
  void onTimer(Conn& c);
  void takeInbox();
  void checkStop();
  void beginStop();

  // The lanes' threads.
  void runNext(size_t lane);
  bool serveRequest(Conn& c);
  Clock::time_point writeDeadline() const;
};

size_t Server::State::laneOf(const std::string& path) const {
  size_t fallback = lanes.size() - 1;
  for (size_t i = 0; i < lanes.size(); i++) {
    const auto& paths = lanes[i].cfg.paths;
    if (paths.empty()) fallback = std::min(fallback, i);
    if (std::find(paths.begin(), paths.end(), path) != paths.end()) return i;
  }
  return fallback;
}

void Server::State::wakeLoop() {
  uint64_t one = 1;
  (void)!::write(wake.get(), &one, sizeof one);
}

void Server::State::setEvents(Conn& c, uint32_t events) {
  if (c.events == events) return;
  struct epoll_event ev = {};
  ev.events = events;
  ev.data.u64 = c.id;
  ::epoll_ctl(ep.get(), EPOLL_CTL_MOD, c.fd.get(), &ev);
  c.events = events;
}

void Server::State::setTimer(Conn& c, std::optional<Clock::time_point> t) {
  if (c.timer) timers.erase({*c.timer, c.id});
  c.timer = t;
  if (t) timers.emplace(*t, c.id);
}

// What the connection holds in the loop: its head, its unparsed bytes and its body.
void Server::State::recount(Conn& c) {
  size_t now = c.buf.size() + c.body.size() + (c.reader ? static_cast<size_t>(c.reader->HeadBytes()) : 0);
  if (now >= c.held) buffered += now - c.held;
  else buffered -= c.held - now;
  c.held = now;
}

void Server::State::addConn(int fd) {
  auto c = std::make_unique<Conn>();
  c->id = nextId++;
  c->fd.reset(fd);
  c->reader = std::make_unique<RequestReader>(readLimits);
  c->events = EPOLLIN | EPOLLRDHUP;
  struct epoll_event ev = {};
  ev.events = c->events;
  ev.data.u64 = c->id;
  if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    log::Errorf("http: cannot watch a connection: {}", base::SyscallError("epoll_ctl", errno));
    return;  // closed with c
  }
  setTimer(*c, Clock::now() + limits.headerTimeout);
  conns.emplace(c->id, std::move(c));
  open++;
}

void Server::State::closeConn(Conn& c) {
  setTimer(c, std::nullopt);
  buffered -= c.held;
  c.held = 0;
  ::epoll_ctl(ep.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
  conns.erase(c.id);  // closes the descriptor
  open--;
  armListener();
}

// Accepts while connections may be added; otherwise leaves the backlog alone.
void Server::State::armListener() {
  if (listenFd < 0) return;
  bool want = !stopBegun && !acceptResume && conns.size() < limits.maxConns;
  if (want == listenArmed) return;
  struct epoll_event ev = {};
  ev.events = want ? uint32_t{EPOLLIN} : 0u;
  ev.data.u64 = kListenId;
  ::epoll_ctl(ep.get(), EPOLL_CTL_MOD, listenFd, &ev);
  listenArmed = want;
}

void Server::State::acceptAll() {
  while (!stopBegun && conns.size() < limits.maxConns) {
    int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) break;
      if (TemporaryAcceptError(e)) {
        acceptPause = acceptPause.count() == 0 ? std::chrono::milliseconds(5)
                                               : std::min(acceptPause * 2, std::chrono::milliseconds(1000));
        log::Errorf("http: Accept error: {}; retrying in {}ms", base::SyscallError("accept", e),
                    static_cast<int64_t>(acceptPause.count()));
        acceptResume = Clock::now() + acceptPause;
        break;
      }
      acceptErr = base::SyscallError("accept", e);
      break;
    }
    acceptPause = std::chrono::milliseconds(0);
    addConn(c);
  }
  armListener();
}

void Server::State::onEvent(Conn& c, uint32_t events) {
  switch (c.phase) {
    case Phase::Head:
    case Phase::Body:
    case Phase::Idle:
      readInput(c);
      return;
    case Phase::Draining:
      drain(c);
      return;
    case Phase::Queued:
    case Phase::Running:
      break;
  }
  // Queued or Running: the client went away (hang-up, reset or half-close;
  // the watch is one-shot). A queued request is dropped; a running one is
  // cancelled and its thread answers and hands the connection back.
  bool dropped = false;
  {
    std::lock_guard lk(mu);
    if (c.phase == Phase::Queued) {
      auto& w = lanes[c.lane].waiting;
      w.erase(std::find(w.begin(), w.end(), &c));
      dropped = true;
    }
  }
  if (dropped) {
    closeConn(c);
    return;
  }
  c.ctx.Cancel();
}

void Server::State::readInput(Conn& c) {
  bool eof = false;
  int err = 0;
  for (int chunks = 0; chunks < 4; chunks++) {
    // The loop holds a head and a small body, no more.
    if (c.phase == Phase::Body && c.buf.size() + c.body.size() > kLoopBodyBytes) break;
    char tmp[kReadChunk];
    ssize_t n = ::recv(c.fd.get(), tmp, sizeof tmp, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) err = errno;
      break;
    }
    if (n == 0) {
      eof = true;
      break;
    }
    if (buffered + static_cast<size_t>(n) > limits.maxBufferedBytes) {
      answerBusy(c, "too much request data waiting", false);
      return;
    }
    c.buf.append(tmp, static_cast<size_t>(n));
    c.started = true;
    recount(c);
    if (static_cast<size_t>(n) < sizeof tmp) break;
  }
  advance(c, eof, err);
}

// Moves the connection on with what it has read.
void Server::State::advance(Conn& c, bool eof, int err) {
  if (c.phase == Phase::Idle) {
    if (c.buf.empty()) {
      if (eof || err) closeConn(c);
      return;
    }
    c.phase = Phase::Head;
    setTimer(c, Clock::now() + limits.headerTimeout);
  }
  if (c.phase == Phase::Head) {
    RequestReader::Status st = c.reader->ReadHead(c.buf);
    recount(c);
    if (st == RequestReader::Status::NeedMore) {
      if (eof || err) closeConn(c);  // no answer
      return;
    }
    if (st == RequestReader::Status::Failed) {
      int status = c.reader->FailStatus();
      std::string text = std::to_string(status) + " " + StatusText(status) + ": " + c.reader->FailReason();
      answer(c, "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(text.size()) +
                    "\r\nConnection: close\r\n\r\n" + text);
      return;
    }
    if (stopBegun) {
      answerBusy(c, "the service is stopping", true);
      return;
    }
    const RequestHead& head = c.reader->Head();
    c.lane = laneOf(head.target.substr(0, head.target.find('?')));
    if (head.expectContinue) {
      // The client sends the body once the handler asks for it.
      enqueue(c);
      return;
    }
    c.phase = Phase::Body;
    setTimer(c, Clock::now() + limits.bodyTimeout);
  }
  if (c.phase == Phase::Body) {
    RequestReader::Status st = c.reader->ReadBody(c.buf, &c.body);
    recount(c);
    if (st == RequestReader::Status::Done) {
      c.bodyRead = true;
    } else if (st == RequestReader::Status::Failed) {
      c.bodyErr = c.reader->FailStatus() == 413 ? ErrBodyTooLarge() : base::New(c.reader->FailReason());
    } else if (eof || err) {
      closeConn(c);  // the rest of the request can never come: nobody to answer
      return;
    } else if (c.buf.size() + c.body.size() <= kLoopBodyBytes) {
      return;  // more to come
    }
    // A larger body goes on in the lane's thread.
    enqueue(c);
  }
}

void Server::State::enqueue(Conn& c) {
  setTimer(c, std::nullopt);
  if (stopBegun) {
    answerBusy(c, "", true);
    return;
  }
  LaneState& lane = lanes[c.lane];
  size_t waiting;
  bool queued = false;
  {
    std::lock_guard lk(mu);
    waiting = lane.waiting.size();
    // Up to `workers` run (or are about to), and `queue` more wait.
    if (waiting + lane.running < lane.cfg.workers + lane.cfg.queue) {
      c.ctx = serverCtx.WithCancel();
      c.phase = Phase::Queued;
      lane.waiting.push_back(&c);
      queued = true;
    }
  }
  if (!queued) {
    log::Warnf("http: {} {} requests wait already; answering 503", static_cast<int64_t>(waiting), lane.cfg.name);
    answerBusy(c, base::Sprintf("too many {} requests wait already ({})", lane.cfg.name, static_cast<int64_t>(waiting)),
               false);
    return;
  }
  setEvents(c, EPOLLRDHUP | EPOLLONESHOT);
  if (lane.pool->Submit([st = shared_from_this(), l = c.lane] { st->runNext(l); })) return;
  // No thread at all for the lane: this request is refused, the next may fare better.
  bool refused = false;
  {
    std::lock_guard lk(mu);
    auto it = std::find(lane.waiting.begin(), lane.waiting.end(), &c);
    if (it != lane.waiting.end()) {
      lane.waiting.erase(it);
      refused = true;
    }
  }
  if (refused) answerBusy(c, "no thread for the request", false);
}

// Sends what the socket takes of an answer written by the loop, then reads
// past what the client still sends until it closes.
void Server::State::answer(Conn& c, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(c.fd.get(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::shutdown(c.fd.get(), SHUT_WR);
  c.phase = Phase::Draining;
  c.buf.clear();
  c.body.clear();
  c.reader.reset();
  recount(c);
  setEvents(c, EPOLLIN | EPOLLRDHUP);
  setTimer(c, Clock::now() + kDrainTime);
}

void Server::State::answerBusy(Conn& c, const std::string& why, bool stoppingNow) {
  const std::string msg = stoppingNow ? "The service is stopping" : "The service is busy: " + why + ". Retry later";
  const std::string body = protocol::EncodeError(protocol::ErrorTypeSystem, msg) + "\n";
  answer(c, "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\n" +
                std::string(stoppingNow ? "" : "Retry-After: 1\r\n") + "Date: " + HttpDate() +
                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

void Server::State::drain(Conn& c) {
  char tmp[kReadChunk];
  while (true) {
    ssize_t n = ::recv(c.fd.get(), tmp, sizeof tmp, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) break;
    c.drained += static_cast<size_t>(n);
    if (c.drained > kDrainBytes) break;
  }
  closeConn(c);
}

void Server::State::onTimer(Conn& c) {
  c.timer.reset();
  if (c.phase == Phase::Body) {
    // The handler's read of the body reports it.
    c.bodyErr = base::New("i/o timeout: the body did not arrive in time");
    enqueue(c);
    return;
  }
  closeConn(c);  // a head that did not come in time (no answer), an idle or a drained connection
}

// Connections the lanes' threads are done with.
void Server::State::takeInbox() {
  std::vector<std::pair<Conn*, bool>> done;
  {
    std::lock_guard lk(mu);
    done.swap(inbox);
  }
  for (auto& [cp, keep] : done) {
    Conn& c = *cp;
    if (!keep || stopBegun) {
      closeConn(c);
      continue;
    }
    c.reader = std::make_unique<RequestReader>(readLimits);
    c.body.clear();
    c.bodyRead = false;
    c.bodyErr = base::Error();
    c.ctx = base::Context::Background();
    c.started = false;
    c.phase = Phase::Idle;
    recount(c);
    setEvents(c, EPOLLIN | EPOLLRDHUP);
    setTimer(c, Clock::now() + limits.idleTimeout);
    // A request that came with the last one is read at once.
    if (!c.buf.empty()) advance(c, false, 0);
  }
}

void Server::State::checkStop() {
  Clock::time_point at;
  {
    std::lock_guard lk(mu);
    if (!stopRequested) return;
    at = cancelAt;
  }
  if (!stopBegun) beginStop();
  if (!cancelled && Clock::now() >= at) {
    cancelled = true;
    serverCtx.Cancel();
  }
}

void Server::State::beginStop() {
  stopBegun = true;
  if (listenFd >= 0) {
    // What waits in the backlog is told, not dropped.
    while (true) {
      int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) {
        if (errno == EINTR) continue;
        break;
      }
      addConn(c);
      auto it = conns.find(nextId - 1);
      if (it != conns.end()) answerBusy(*it->second, "", true);
    }
    ::epoll_ctl(ep.get(), EPOLL_CTL_DEL, listenFd, nullptr);
    ::close(listenFd);
    listenFd = -1;
  }
  std::vector<Conn*> idle, queued;
  for (auto& [id, c] : conns) {
    if (c->phase == Phase::Idle || (c->phase == Phase::Head && !c->started)) {
      idle.push_back(c.get());
    }
  }
  {
    std::lock_guard lk(mu);
    for (auto& lane : lanes) {
      queued.insert(queued.end(), lane.waiting.begin(), lane.waiting.end());
      lane.waiting.clear();
    }
  }
  for (Conn* c : idle) closeConn(*c);
  for (Conn* c : queued) answerBusy(*c, "", true);
}

base::Error Server::State::run(int fd) {
  listenFd = fd;
  ep.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!ep) return base::SyscallError("epoll_create1", errno);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return base::SyscallError("fcntl", errno);
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, wake.get(), &ev) != 0) return base::SyscallError("epoll_ctl", errno);
  ev.events = EPOLLIN;
  ev.data.u64 = kListenId;
  if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return base::SyscallError("epoll_ctl", errno);
  listenArmed = true;

  struct epoll_event events[256];
  while (true) {
    takeInbox();
    checkStop();
    if (acceptErr && !stopBegun) {
      requestStop(std::chrono::milliseconds(0));
      continue;
    }
    if (stopBegun && conns.empty()) break;

    // The nearest of: a connection's timer, the end of the stop's grace,
    // the end of an accept pause.
    std::optional<Clock::time_point> next;
    if (!timers.empty()) next = timers.begin()->first;
    if (stopBegun && !cancelled) {
      std::lock_guard lk(mu);
      if (!next || cancelAt < *next) next = cancelAt;
    }
    if (acceptResume && (!next || *acceptResume < *next)) next = acceptResume;
    int timeout = -1;
    if (next) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count() + 1;
      timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 60000));
    }
    int n = ::epoll_wait(ep.get(), events, 256, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SyscallError("epoll_wait", errno);
    }
    for (int i = 0; i < n; i++) {
      const uint64_t id = events[i].data.u64;
      if (id == kWakeId) {
        uint64_t v;
        (void)!::read(wake.get(), &v, sizeof v);
      } else if (id == kListenId) {
        if (listenFd >= 0) acceptAll();
      } else if (auto it = conns.find(id); it != conns.end()) {
        onEvent(*it->second, events[i].events);
      }
    }
    const auto now = Clock::now();
    if (acceptResume && now >= *acceptResume) {
      acceptResume.reset();
      armListener();
    }
    while (!timers.empty() && timers.begin()->first <= now) {
      const uint64_t id = timers.begin()->second;
      timers.erase(timers.begin());
      if (auto it = conns.find(id); it != conns.end()) onTimer(*it->second);
    }
  }
  return acceptErr;
}

// ---- the lanes' threads ----

void Server::State::runNext(size_t lane) {
  Conn* c = nullptr;
  {
    std::lock_guard lk(mu);
    auto& w = lanes[lane].waiting;
    if (w.empty()) return;  // taken out of the queue meanwhile
    c = w.front();
    w.pop_front();
    lanes[lane].running++;
    c->phase = Phase::Running;
    buffered -= c->held;
    c->held = 0;
  }
  running++;
  bool keep = serveRequest(*c);
  running--;
  {
    std::lock_guard lk(mu);
    lanes[lane].running--;
    inbox.emplace_back(c, keep);
  }
  wakeLoop();
}

Clock::time_point Server::State::writeDeadline() const {
  auto t = Clock::now() + limits.writeTimeout;
  if (stopping) {
    std::lock_guard lk(mu);
    t = std::min(t, std::max(cancelAt, Clock::now()) + kStopWriteSlack);
  }
  return t;
}

// Runs the handler of c's request and writes its answer. False when the
// connection is to be closed.
bool Server::State::serveRequest(Conn& c) {
  const int fd = c.fd.get();
  RequestReader& reader = *c.reader;
  const RequestHead& head = reader.Head();
  Request req;
  req.method = head.method;
  req.target = head.target;
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  req.headers = head.headers;
  req.remoteAddr = "@";
  req.ctx = c.ctx;

  // What the loop did not read of the body is read here, from now on.
  auto bodyDeadline = Clock::now() + limits.bodyTimeout;
  bool bodyBroken = false;
  bool invited = !head.expectContinue;
  // A client that asked to be told before it sends the body gets the
  // interim answer once the handler wants the body (never otherwise).
  req.bodyReader = [&]() -> base::Result<std::string> {
    if (c.bodyErr) {
      bodyBroken = true;
      return c.bodyErr;
    }
    if (c.bodyRead) return std::move(c.body);
    if (!invited && !reader.BodyDone() && c.buf.empty()) {
      invited = true;
      if (!SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n", writeDeadline())) {
        bodyBroken = true;
        return base::New(std::string("write: ") + std::strerror(errno));
      }
    }
    invited = true;
    std::string body = std::move(c.body);
    while (true) {
      auto rs = reader.ReadBody(c.buf, &body);
      if (rs == RequestReader::Status::Done) return body;
      if (rs == RequestReader::Status::Failed) {
        bodyBroken = true;
        if (reader.FailStatus() == 413) return ErrBodyTooLarge();
        return base::New(reader.FailReason());
      }
      ssize_t r = ReadSome(fd, c.buf, bodyDeadline);
      if (r <= 0) {
        bodyBroken = true;
        if (r == 0) return base::New("unexpected EOF");
        if (Clock::now() >= bodyDeadline) return base::New("i/o timeout: the body did not arrive in time");
        return base::New(std::string("read: ") + std::strerror(errno));
      }
    }
  };

  BufferedWriter w;
  try {
    handler(w, req);
  } catch (const std::exception& e) {
    LogPanic(req.remoteAddr, e.what());
    return false;
  } catch (...) {
    LogPanic(req.remoteAddr, "unknown exception");
    return false;
  }

  // Keep the connection in step: read past a body the handler left.
  bool keepAlive = head.keepAlive && !stopping;
  if (!reader.BodyDone() && !bodyBroken && !c.bodyErr) {
    if (!invited) {
      keepAlive = false;  // the body was never invited; do not wait for it
    } else {
      while (true) {
        auto rs = reader.ReadBody(c.buf, nullptr);
        if (rs == RequestReader::Status::Done) break;
        if (rs == RequestReader::Status::Failed || reader.BodyBytes() > kMaxDrainBytes ||
            ReadSome(fd, c.buf, bodyDeadline) <= 0) {
          keepAlive = false;
          break;
        }
      }
    }
  }
  if (bodyBroken || c.bodyErr) keepAlive = false;
  if (!SendAll(fd, w.Serialize(req.method == "HEAD", keepAlive), writeDeadline())) return false;
  if (!keepAlive) {
    if (!reader.BodyDone()) LingeringClose(fd);
    return false;
  }
  return true;
}

base::Result<int> ListenUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::SyscallError("socket", errno);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return base::PathError("listen", path, ENAMETOOLONG);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    int e = errno;
    ::close(fd);
    return base::Errorf("listen unix {}: {}", path, base::Cause(base::SyscallError("bind", e)));
  }
  if (::listen(fd, 4096) < 0) {
    int e = errno;
    ::close(fd);
    return base::Errorf("listen unix {}: {}", path, base::Cause(base::SyscallError("listen", e)));
  }
  return fd;
}

base::Result<int> ListenVsock(unsigned port, int backlog) {
  int fd = ::socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::SyscallError("socket", errno);
  struct sockaddr_vm addr = {};
  addr.svm_family = AF_VSOCK;
  addr.svm_cid = VMADDR_CID_ANY;
  addr.svm_port = port;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    int e = errno;
    ::close(fd);
    return base::SyscallError("bind", e);
  }
  if (::listen(fd, backlog) < 0) {
    int e = errno;
    ::close(fd);
    return base::SyscallError("listen", e);
  }
  return fd;
}

base::Error ParseLimits(std::string_view text, Limits& l) {
  Limits out = l;
  base::Error err = base::ForEachSetting(text, "limit", [&](const base::Setting& s) -> base::Error {
    uint64_t v = 0;
    if (!base::ParseDecimal(s.value, uint64_t{1} << 40, v))
      return base::Errorf("limit {:q}: bad number", std::string(s.item));
    auto ms = std::chrono::milliseconds(static_cast<int64_t>(v));
    std::string_view name = s.name;
    auto lane = std::find_if(out.lanes.begin(), out.lanes.end(), [&](const Lane& ln) {
      return name.size() > ln.name.size() + 1 && name.substr(0, ln.name.size()) == ln.name &&
             name[ln.name.size()] == '.';
    });
    std::string_view laneKey = lane == out.lanes.end() ? std::string_view() : name.substr(lane->name.size() + 1);
    if (name == "headerTimeout") out.headerTimeout = ms;
    else if (name == "bodyTimeout") out.bodyTimeout = ms;
    else if (name == "idleTimeout") out.idleTimeout = ms;
    else if (name == "writeTimeout") out.writeTimeout = ms;
    else if (name == "stopGrace") out.stopGrace = ms;
    else if (name == "maxHeaderBytes") out.maxHeaderBytes = static_cast<size_t>(v);
    else if (name == "maxBodyBytes") out.maxBodyBytes = v;
    else if (name == "maxConns" && v > 0) out.maxConns = static_cast<size_t>(v);
    else if (name == "maxBufferedBytes" && v > 0) out.maxBufferedBytes = static_cast<size_t>(v);
    else if (laneKey == "workers" && v > 0) lane->workers = static_cast<size_t>(v);
    else if (laneKey == "queue") lane->queue = static_cast<size_t>(v);
    else return base::Errorf("limit {:q}: unknown name or value", std::string(s.item));
    return base::Error();
  });
  if (err) return err;
  l = out;
  return base::Error();
}

Server::Server(Handler handler, Limits limits) : st_(std::make_shared<State>()) {
  st_->handler = std::move(handler);
  if (limits.lanes.empty()) limits.lanes = Limits().lanes;
  st_->limits = limits;
  st_->readLimits = ReadLimits{limits.maxHeaderBytes, limits.maxBodyBytes};
  st_->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  for (const Lane& lane : limits.lanes) {
    st_->lanes.push_back(State::LaneState{
        lane, {}, 0, std::make_unique<base::WorkerPool>(lane.workers, "korvane-" + lane.name)});
  }
}

Server::~Server() { Close(); }

const base::Error& Server::ErrServerClosed() {
  static const base::Error e = base::New("http: Server closed");
  return e;
}

size_t Server::ActiveConnections() const { return st_->open; }

size_t Server::RunningRequests() const { return st_->running; }

base::Error Server::Serve(int listenFd) {
  auto st = st_;
  {
    std::lock_guard lk(st->mu);
    st->serving = true;
  }
  base::Error err = st->wake ? st->run(listenFd) : base::SyscallError("eventfd", EMFILE);
  if (st->listenFd >= 0) {
    ::close(st->listenFd);
    st->listenFd = -1;
  }
  // A loop that failed leaves its connections: their requests are cancelled
  // and waited for, so that nothing a handler does outlives Serve.
  st->serverCtx.Cancel();
  for (auto& lane : st->lanes) lane.pool.reset();  // runs what is queued (nothing) and joins
  st->conns.clear();
  {
    std::lock_guard lk(st->mu);
    st->ended = true;
  }
  st->loopEnded.notify_all();
  return err ? err : ErrServerClosed();
}

void Server::State::requestStop(std::chrono::milliseconds grace) {
  {
    std::lock_guard lk(mu);
    auto at = Clock::now() + grace;
    if (!stopRequested || at < cancelAt) cancelAt = at;
    stopRequested = true;
    stopping = true;
  }
  if (wake) wakeLoop();
}

void Server::Shutdown(std::chrono::milliseconds grace) { st_->requestStop(grace); }

void Server::Close() {
  Shutdown(std::chrono::milliseconds(0));
  std::unique_lock lk(st_->mu);
  st_->loopEnded.wait(lk, [&] { return !st_->serving || st_->ended; });
}

}  // namespace korvane::api
