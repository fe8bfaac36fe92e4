/*
 * Opens Unix and vsock listening sockets and serves HTTP on a listening descriptor. Serve gives
 * each accepted connection its own detached thread, where ServeConn parses one request after
 * another, runs the handler and sends the buffered answer. The body is read at the first ReadBody,
 * by the handler or afterwards by ServeConn, so that the next request starts at the right byte.
 * Open connections stand in gConns, whose mutex orders the closing of sockets by their threads
 * against Server::Close, which wakes blocked threads by shutting the sockets down.
 */
#include "server/server.h"

#include <execinfo.h>
#include <linux/vm_sockets.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.h"

namespace korvane::server {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

// Names compare without regard to case and the first match wins. A missing header and an empty one
// both give an empty string.
std::string Request::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

base::Result<std::string> Request::ReadBody() const {
  if (!bodyRead_) {
    // Set before the read, so a failed read is not repeated either: later calls get the stored
    // result, error included. ServeConn relies on this when it calls ReadBody after the handler.
    bodyRead_ = true;
    if (bodyReader) body_ = bodyReader();
  }
  return body_;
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
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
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

bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // send may take only part of the data, so off moves by what it took. MSG_NOSIGNAL makes a
    // write to a closed peer fail with EPIPE; the SIGPIPE raised otherwise would by default end
    // the process.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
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
    // The first status stands. Later calls are ignored, as is SetHeader from then on, although
    // nothing has been sent yet.
    if (wroteHeader_) return;
    wroteHeader_ = true;
    status_ = status;
  }
  base::Error Write(const std::string& data) override {
    if (!wroteHeader_) WriteHeader(200);
    body_ += data;
    return base::Error();
  }
  // Meant for one call per answer, since the default Content-Type is appended to headers_ itself.
  // For HEAD the Content-Length still gives the size of the body that is left out.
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

// Reads into buf; waits until deadline (none: forever). Returns bytes read,
// 0 at end of stream, -1 on error or time-out.
ssize_t ReadSome(int fd, std::string& buf, std::optional<Clock::time_point> deadline) {
  while (true) {
    int waitMs = -1;
    if (deadline) {
      // Rounded down to whole milliseconds, so less than 1 ms left already counts as timed out. It
      // is worked out anew on each pass, so interrupted waits do not extend the deadline.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return -1;
      waitMs = static_cast<int>(left);
    }
    struct pollfd p = {fd, POLLIN, 0};
    int r = ::poll(&p, 1, waitMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) return -1;
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    buf.append(tmp, static_cast<size_t>(n));
    return n;
  }
}

void LogPanic(const std::string& remote, const std::string& what) {
  std::string msg = "http: panic serving " + remote + ": " + what + "\n";
  (void)!::write(2, msg.data(), msg.size());
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, 2);
}

struct ConnState {
  std::mutex mu;
  std::set<int> conns;
};

// Leaves fd open on return; the thread in Serve closes it. buf outlives a single request because
// it can already hold bytes of the next one when the client pipelines.
void ServeConn(int fd, const Handler& handler, std::chrono::milliseconds headerTimeout) {
  std::string buf;
  bool first = true;
  while (true) {
    if (!first && buf.empty()) {
      // Idle keep-alive connection: wait for the next request without limit.
      if (ReadSome(fd, buf, std::nullopt) <= 0) return;
    }
    // One deadline covers the whole header, however many reads it takes. On a new connection it
    // runs at once; on an idle one it starts when the first bytes of the next request are there.
    auto deadline = Clock::now() + headerTimeout;
    first = false;

    http::request_parser<http::string_body> parser;
    parser.header_limit(1 << 20);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::system::error_code ec;
    while (true) {
      if (!buf.empty()) {
        // put stops at the end of the header and the erase drops only what it consumed, so the
        // start of the body stays in buf. need_more is no failure, only a call for more input.
        size_t n = parser.put(boost::asio::buffer(buf.data(), buf.size()), ec);
        buf.erase(0, n);
        if (!ec && parser.is_header_done()) break;
        if (ec && ec != http::error::need_more) break;
        ec = {};
      }
      if (ReadSome(fd, buf, deadline) <= 0) return;  // time-out, EOF or error: no answer
    }
    if (ec) {
      int status = ec == http::error::header_limit ? 431 : 400;
      std::string text = std::to_string(status) + " " + StatusText(status);
      // No request exists for a handler, so this answer bypasses BufferedWriter. It has no
      // Content-Length; the closing of the connection marks its end.
      SendAll(fd, "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text);
      return;
    }

    const auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.remoteAddr = "@";
    bool bodyBroken = false;
    // A client that asked to be told before it sends the body gets the
    // interim answer once the handler wants the body (never otherwise).
    bool expectContinue = msg.version() >= 11 && strcasecmp(std::string(msg[http::field::expect]).c_str(), "100-continue") == 0;
    // Captures the parser, buf and flags of this pass by reference, so req must not be read from
    // after the pass ends.
    req.bodyReader = [&]() -> base::Result<std::string> {
      boost::system::error_code bec;
      // Bytes already in buf mean that the client did not wait, so no interim answer is sent.
      if (expectContinue && !parser.is_done() && buf.empty()) {
        expectContinue = false;
        if (!SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
          bodyBroken = true;
          return base::New(std::string("write: ") + std::strerror(errno));
        }
      }
      while (!parser.is_done()) {
        if (!buf.empty()) {
          size_t n = parser.put(boost::asio::buffer(buf.data(), buf.size()), bec);
          buf.erase(0, n);
          if (bec == http::error::need_more) bec = {};
          if (bec) {
            bodyBroken = true;
            return base::New(bec.message());
          }
          if (parser.is_done()) break;
          // The parser may stop after each part of a chunked body, so the rest of buf is offered
          // again before more is read. If it consumed nothing, it needs more bytes than buf holds.
          if (n > 0) continue;
        }
        ssize_t r = ReadSome(fd, buf, std::nullopt);
        if (r <= 0) {
          bodyBroken = true;
          return base::New(r == 0 ? "unexpected EOF" : std::string("read: ") + std::strerror(errno));
        }
      }
      return std::string(parser.get().body());
    };

    BufferedWriter w;
    // An exception that left the connection's thread would end the process through std::terminate.
    // Caught here, it costs only this connection, which closes without an answer.
    try {
      handler(w, req);
    } catch (const std::exception& e) {
      LogPanic(req.remoteAddr, e.what());
      return;
    } catch (...) {
      LogPanic(req.remoteAddr, "unknown exception");
      return;
    }
    // Keep the connection in step: consume a body the handler did not read.
    bool keepAlive = parser.keep_alive();
    if (expectContinue && !parser.is_done()) {
      keepAlive = false;  // the body was never invited; do not wait for it
    } else {
      (void)req.ReadBody();
    }
    // After a failed body read, the start of the next request cannot be found. The answer is still
    // sent, then the connection ends.
    if (bodyBroken) keepAlive = false;
    if (!SendAll(fd, w.Serialize(req.method == "HEAD", keepAlive))) return;
    if (!keepAlive) return;
  }
}

bool TemporaryAcceptError(int e) {
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED || e == EINTR ||
         e == EAGAIN || e == EPROTO || e == ETIMEDOUT || e == ECONNRESET;
}

// One set for the whole process. Each thread holds its own shared_ptr, so the set stays alive for
// threads that outlast this static at exit.
std::shared_ptr<ConnState> gConns = std::make_shared<ConnState>();

}  // namespace

base::Result<int> ListenUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::SyscallError("socket", errno);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // sun_path needs room for the closing NUL: with its 108 bytes on Linux, 107 is the longest path
  // that fits.
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return base::PathError("listen", path, ENAMETOOLONG);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    // Saved first, because close may change errno.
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

Server::Server(Handler handler, std::chrono::milliseconds headerTimeout)
    : handler_(std::move(handler)), headerTimeout_(headerTimeout) {}

const base::Error& Server::ErrServerClosed() {
  static const base::Error e = base::New("http: Server closed");
  return e;
}

base::Error Server::Serve(int listenFd) {
  fd_ = listenFd;
  // Detached threads can outlive this call and the Server, so they share a copy of the handler and
  // capture no pointer to the Server.
  auto handler = std::make_shared<Handler>(handler_);
  auto conns = gConns;
  std::chrono::milliseconds pause{0};
  while (true) {
    int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      int e = errno;
      // Tested before the error is classed, so a shutdown by Close is reported as closed whatever
      // errno accept gave.
      if (closed_) return ErrServerClosed();
      if (TemporaryAcceptError(e)) {
        // The pauses run 5, 10, 20 ms and so on up to 1 s, and a successful accept starts them
        // over. Without them, a lasting error such as EMFILE would make this loop spin.
        pause = pause.count() == 0 ? std::chrono::milliseconds(5) : std::min(pause * 2, std::chrono::milliseconds(1000));
        log::Errorf("http: Accept error: %v; retrying in %dms", base::SyscallError("accept", e),
                    static_cast<int64_t>(pause.count()));
        std::this_thread::sleep_for(pause);
        continue;
      }
      return base::SyscallError("accept", e);
    }
    pause = std::chrono::milliseconds(0);
    {
      std::lock_guard<std::mutex> g(conns->mu);
      conns->conns.insert(c);
    }
    auto timeout = headerTimeout_;
    std::thread([c, handler, conns, timeout] {
      ServeConn(c, *handler, timeout);
      {
        // Taken out of the set before the close: the kernel may hand out the number again at once,
        // and Close would then shut down, or this erase would drop, a different connection.
        std::lock_guard<std::mutex> g(conns->mu);
        conns->conns.erase(c);
      }
      ::close(c);
    }).detach();
  }
}

void Server::Close() {
  // Set before the shutdown, so that an accept ended by it finds the flag. Close does not wait for
  // the connection threads; they close their own sockets.
  closed_ = true;
  int fd = fd_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  std::lock_guard<std::mutex> g(gConns->mu);
  for (int c : gConns->conns) ::shutdown(c, SHUT_RDWR);
}

}  // namespace korvane::server
