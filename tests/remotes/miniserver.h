// A tiny HTTP/1.1 server on 127.0.0.1 for the behaviours a real registry
// will not show on demand (endless 401s, throttling, ignored ranges, missing
// digest headers). One connection at a time, "Connection: close" on every
// answer. Records the requests it saw.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvane::testing {

// Listens on a loopback port picked by the kernel and runs a background thread that accepts a
// client, parses its request head, records it and passes it to the caller's handler, whose
// MiniResponse is written back. The handler runs on that thread, so state it shares with the test
// needs its own synchronisation. Recorded requests cross threads under mu_, and stop_ ends the
// loop.
struct MiniRequest {
  std::string method, path;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

  // Compares exactly, so the argument must be lower case. The first match wins; an absent header
  // and an empty one both give "".
  std::string Header(const std::string& lowerName) const {
    for (const auto& [k, v] : headers) {
      if (k == lowerName) return v;
    }
    return "";
  }
  std::vector<std::string> Values(const std::string& lowerName) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
      if (k == lowerName) out.push_back(v);
    }
    return out;
  }
};

struct MiniResponse {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool contentLength = true;  // false: no Content-Length (body ends with the connection)
  // Content-Length still announces the full body: with 10 bytes and truncateAt 4, the client is
  // promised 10 and gets 4.
  size_t truncateAt = std::string::npos;  // send only this many body bytes, then close
};

class MiniServer {
 public:
  using Handler = std::function<MiniResponse(const MiniRequest&)>;

  explicit MiniServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Zeroing leaves the port 0, which asks bind for a free one; getsockname then reads back the
    // number.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started in the body, once every member is constructed: mu_ and requests_ are declared after
    // thread_, and loop() uses them.
    thread_ = std::thread([this] { loop(); });
  }
  ~MiniServer() {
    stop_ = true;
    // Joining before the close keeps loop() from polling a closed descriptor; a connection being
    // served is finished first.
    thread_.join();
    ::close(fd_);
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<MiniRequest> Requests() {
    std::lock_guard<std::mutex> lk(mu_);
    return requests_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu_);
    requests_.clear();
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout bounds how long an idle loop takes to notice stop_.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }

  void serve(int c) {
    std::string data;
    char buf[4096];
    // Reads up to the blank line only; a request body is not parsed. A client that goes silent for
    // 5 s or hangs up earlier is dropped unrecorded.
    while (data.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
    }
    MiniRequest req;
    size_t pos = data.find("\r\n");
    std::string line = data.substr(0, pos);
    // "GET /v2/ HTTP/1.1" gives sp1 = 3 and sp2 = 8, so the path is the 4 characters from index 4.
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    req.method = line.substr(0, sp1);
    req.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t end = data.find("\r\n\r\n");
    // pos sits on the CRLF before the next header. The last header's CRLF begins the blank line,
    // so pos then equals end.
    while (pos < end) {
      size_t next = data.find("\r\n", pos + 2);
      std::string h = data.substr(pos + 2, next - pos - 2);
      pos = next;
      size_t colon = h.find(':');
      if (colon == std::string::npos) continue;
      std::string name = h.substr(0, colon), value = h.substr(colon + 1);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers.emplace_back(name, value);
    }
    {
      // Recorded before the handler runs, and unlocked again by then, so the handler may call
      // Requests() or Clear() without deadlock.
      std::lock_guard<std::mutex> lk(mu_);
      requests_.push_back(req);
    }
    MiniResponse r = handler_(req);
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    bool hasLength = false;
    for (const auto& [k, v] : r.headers) {
      // A length set by the handler in this exact spelling replaces the computed one.
      if (k == "Content-Length") hasLength = true;
    }
    if (r.contentLength && !hasLength) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (req.method != "HEAD") out += r.body.substr(0, r.truncateAt);
    size_t off = 0;
    while (off < out.size()) {
      // send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a vanished
      // client into an error instead of a SIGPIPE.
      ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(c, SHUT_WR);
    // Let the client read everything before the socket goes.
    for (;;) {
      // Closing with unread input can make TCP reset the connection and lose the answer, so input
      // is drained until end of stream or 200 ms of silence.
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) break;
      if (::read(c, buf, sizeof buf) <= 0) break;
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<MiniRequest> requests_;
};

}  // namespace korvane::testing
