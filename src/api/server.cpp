// The connection loop. Each accepted connection is served by a thread of its
// own, at most Limits::maxConns at once (the accept loop waits for a free
// slot, so further clients wait in the listen backlog). A connection reads
// one request at a time: the head within headerTimeout of the first byte,
// the body (only as the handler asks for it) within bodyTimeout after the
// head, and between requests it may idle for idleTimeout. While a handler
// runs, the server's DisconnectWatcher cancels the request's context when
// the client goes away. Answers are buffered and sent within writeTimeout.
// The server owns the connection threads: the accept loop joins the ones
// that have ended, and Close joins the rest, so that nothing a handler does
// outlives it.
#include "api/server.h"

#include <execinfo.h>
#include <linux/vm_sockets.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "api/reader.h"
#include "api/watcher.h"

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

}  // namespace

struct Server::State {
  Handler handler;
  Limits limits;
  std::atomic<bool> closed{false};
  std::atomic<int> listenFd{-1};
  std::mutex mu;
  std::condition_variable slotFree;
  std::set<int> conns;
  size_t active = 0;
  // Connection threads; an ended one moves to finished until it is joined.
  std::list<std::thread> threads, finished;
  base::Context serverCtx = base::Context::Background().WithCancel();
  std::unique_ptr<DisconnectWatcher> watcher;

  void ServeConn(int fd);
};

void Server::State::ServeConn(int fd) {
  const Limits& lim = limits;
  ReadLimits readLimits{lim.maxHeaderBytes, lim.maxBodyBytes};
  std::string buf;
  bool first = true;
  while (!closed) {
    if (!first && buf.empty()) {
      // Idle keep-alive connection: wait for the next request.
      if (ReadSome(fd, buf, Clock::now() + lim.idleTimeout) <= 0) return;
    }
    first = false;
    auto headerDeadline = Clock::now() + lim.headerTimeout;

    RequestReader reader(readLimits);
    RequestReader::Status st;
    while ((st = reader.ReadHead(buf)) == RequestReader::Status::NeedMore) {
      if (ReadSome(fd, buf, headerDeadline) <= 0) return;  // time-out, EOF or error: no answer
    }
    if (st == RequestReader::Status::Failed) {
      int status = reader.FailStatus();
      std::string text = std::to_string(status) + " " + StatusText(status) + ": " + reader.FailReason();
      std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) +
                           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                           std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
      if (SendAll(fd, answer, Clock::now() + lim.writeTimeout)) LingeringClose(fd);
      return;
    }

    const RequestHead& head = reader.Head();
    Request req;
    req.method = head.method;
    req.target = head.target;
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    req.headers = head.headers;
    req.remoteAddr = "@";
    req.ctx = serverCtx.WithCancel();

    auto bodyDeadline = Clock::now() + lim.bodyTimeout;
    bool bodyBroken = false;
    bool invited = !head.expectContinue;
    // A client that asked to be told before it sends the body gets the
    // interim answer once the handler wants the body (never otherwise).
    req.bodyReader = [&]() -> base::Result<std::string> {
      if (!invited && !reader.BodyDone() && buf.empty()) {
        invited = true;
        if (!SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n", Clock::now() + lim.writeTimeout)) {
          bodyBroken = true;
          return base::New(std::string("write: ") + std::strerror(errno));
        }
      }
      invited = true;
      std::string body;
      while (true) {
        auto rs = reader.ReadBody(buf, &body);
        if (rs == RequestReader::Status::Done) return body;
        if (rs == RequestReader::Status::Failed) {
          bodyBroken = true;
          if (reader.FailStatus() == 413) return ErrBodyTooLarge();
          return base::New(reader.FailReason());
        }
        ssize_t r = ReadSome(fd, buf, bodyDeadline);
        if (r <= 0) {
          bodyBroken = true;
          if (r == 0) return base::New("unexpected EOF");
          if (Clock::now() >= bodyDeadline) return base::New("i/o timeout: the body did not arrive in time");
          return base::New(std::string("read: ") + std::strerror(errno));
        }
      }
    };

    BufferedWriter w;
    uint64_t watch = watcher ? watcher->Watch(fd, req.ctx) : 0;
    bool panicked = false;
    try {
      handler(w, req);
    } catch (const std::exception& e) {
      LogPanic(req.remoteAddr, e.what());
      panicked = true;
    } catch (...) {
      LogPanic(req.remoteAddr, "unknown exception");
      panicked = true;
    }
    if (watcher) watcher->Unwatch(fd, watch);
    if (panicked) return;

    // Keep the connection in step: read past a body the handler left.
    bool keepAlive = head.keepAlive && !closed;
    if (!reader.BodyDone() && !bodyBroken) {
      if (!invited) {
        keepAlive = false;  // the body was never invited; do not wait for it
      } else {
        while (true) {
          auto rs = reader.ReadBody(buf, nullptr);
          if (rs == RequestReader::Status::Done) break;
          if (rs == RequestReader::Status::Failed || reader.BodyBytes() > kMaxDrainBytes ||
              ReadSome(fd, buf, bodyDeadline) <= 0) {
            keepAlive = false;
            break;
          }
        }
      }
    }
    if (bodyBroken) keepAlive = false;
    if (!SendAll(fd, w.Serialize(req.method == "HEAD", keepAlive), Clock::now() + lim.writeTimeout)) return;
    if (!keepAlive) {
      if (!reader.BodyDone()) LingeringClose(fd);
      return;
    }
  }
}

bool TemporaryAcceptError(int e) {
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED || e == EINTR ||
         e == EAGAIN || e == EPROTO || e == ETIMEDOUT || e == ECONNRESET;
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
    return base::Errorf("listen unix %s: %w", path, base::SyscallError("bind", e));
  }
  if (::listen(fd, 4096) < 0) {
    int e = errno;
    ::close(fd);
    return base::Errorf("listen unix %s: %w", path, base::SyscallError("listen", e));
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
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(',', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = text.substr(pos, end - pos);
    pos = end + 1;
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) return base::Errorf("limit %q: want name=value", std::string(item));
    std::string_view name = item.substr(0, eq), value = item.substr(eq + 1);
    uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec != std::errc() || ptr != value.data() + value.size() || v > (uint64_t{1} << 40))
      return base::Errorf("limit %q: bad number", std::string(item));
    auto ms = std::chrono::milliseconds(static_cast<int64_t>(v));
    if (name == "headerTimeout") out.headerTimeout = ms;
    else if (name == "bodyTimeout") out.bodyTimeout = ms;
    else if (name == "idleTimeout") out.idleTimeout = ms;
    else if (name == "writeTimeout") out.writeTimeout = ms;
    else if (name == "maxHeaderBytes") out.maxHeaderBytes = static_cast<size_t>(v);
    else if (name == "maxBodyBytes") out.maxBodyBytes = v;
    else if (name == "maxConns" && v > 0) out.maxConns = static_cast<size_t>(v);
    else return base::Errorf("limit %q: unknown name or value", std::string(item));
  }
  l = out;
  return base::Error();
}

Server::Server(Handler handler, Limits limits) : st_(std::make_shared<State>()) {
  st_->handler = std::move(handler);
  st_->limits = limits;
}

Server::~Server() { Close(); }

const base::Error& Server::ErrServerClosed() {
  static const base::Error e = base::New("http: Server closed");
  return e;
}

size_t Server::ActiveConnections() const {
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->active;
}

base::Error Server::Serve(int listenFd) {
  auto st = st_;
  st->listenFd = listenFd;
  {
    std::lock_guard<std::mutex> g(st->mu);
    if (!st->watcher) st->watcher = std::make_unique<DisconnectWatcher>();
  }
  std::chrono::milliseconds pause{0};
  while (true) {
    std::list<std::thread> ended;
    {
      std::unique_lock<std::mutex> lk(st->mu);
      st->slotFree.wait(lk, [&] { return st->active < st->limits.maxConns || st->closed; });
      ended.swap(st->finished);
    }
    for (auto& t : ended) t.join();
    if (st->closed) return ErrServerClosed();
    int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      int e = errno;
      if (st->closed) return ErrServerClosed();
      if (TemporaryAcceptError(e)) {
        pause = pause.count() == 0 ? std::chrono::milliseconds(5) : std::min(pause * 2, std::chrono::milliseconds(1000));
        log::Errorf("http: Accept error: %v; retrying in %dms", base::SyscallError("accept", e),
                    static_cast<int64_t>(pause.count()));
        std::this_thread::sleep_for(pause);
        continue;
      }
      return base::SyscallError("accept", e);
    }
    pause = std::chrono::milliseconds(0);
    std::unique_lock<std::mutex> lk(st->mu);
    if (st->closed) {  // closed since the accept: Close may be waiting already
      lk.unlock();
      ::close(c);
      return ErrServerClosed();
    }
    st->conns.insert(c);
    ++st->active;
    auto self = st->threads.emplace(st->threads.end());
    // The connection's last act: leave the lists (under the lock, after its
    // descriptor is closed) for the accept loop or Close to join it.
    auto done = [c, st, self] {
      {
        std::lock_guard<std::mutex> g(st->mu);
        st->conns.erase(c);
      }
      ::close(c);
      {
        std::lock_guard<std::mutex> g(st->mu);
        --st->active;
        st->finished.splice(st->finished.end(), st->threads, self);
      }
      st->slotFree.notify_all();
    };
    try {
      *self = std::thread([c, st, done] {
        st->ServeConn(c);
        done();
      });
    } catch (const std::system_error& ex) {
      // Out of threads (a process or cgroup limit): this connection is
      // closed unanswered and the loop goes on after a pause, since the
      // next one would fare no better at once.
      st->threads.erase(self);
      st->conns.erase(c);
      --st->active;
      lk.unlock();
      ::close(c);
      pause = std::chrono::milliseconds(100);
      log::Errorf("http: no thread for a connection: %s; retrying in %dms", ex.what(),
                  static_cast<int64_t>(pause.count()));
      std::this_thread::sleep_for(pause);
      continue;
    }
    // Named before the next accept, so that a thread listing tells
    // connections from the rest.
    ::pthread_setname_np(self->native_handle(), "korvane-conn");
  }
}

void Server::Close() {
  if (!st_->closed.exchange(true)) {
    st_->serverCtx.Cancel();
    int fd = st_->listenFd.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    {
      std::lock_guard<std::mutex> g(st_->mu);
      for (int c : st_->conns) ::shutdown(c, SHUT_RDWR);
    }
    st_->slotFree.notify_all();
  }
  // Every connection thread leaves `threads` when it ends; once none is
  // left, join them all.
  std::list<std::thread> ended;
  {
    std::unique_lock<std::mutex> lk(st_->mu);
    st_->slotFree.wait(lk, [&] { return st_->threads.empty(); });
    ended.swap(st_->finished);
  }
  for (auto& t : ended) t.join();
}

}  // namespace korvane::api
