// A tiny HTTP/1.1 server on 127.0.0.1 for the behaviours a real registry
// will not show on demand (endless 401s, throttling, ignored ranges, missing
// digest headers, documents that lie about their digest or size, peers that
// stall or keep sending interim responses). Every connection is served by a thread of its own, so a client
// that keeps one connection waiting never holds up another; every answer
// carries "Connection: close". Records the requests it saw and counts the
// connections still open.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvane::testing {

struct MiniRequest {
  std::string Method, Path;
  std::vector<std::pair<std::string, std::string>> Headers;  // names in lower case

  std::string Header(const std::string& lowerName) const {
    for (const auto& [k, v] : Headers) {
      if (k == lowerName) return v;
    }
    return "";
  }
  std::vector<std::string> Values(const std::string& lowerName) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : Headers) {
      if (k == lowerName) out.push_back(v);
    }
    return out;
  }
};

struct MiniResponse {
  int Status = 200;
  std::string Reason = "OK";
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  bool ContentLength = true;  // false: no Content-Length (body ends with the connection)
  size_t TruncateAt = std::string::npos;  // send only this many body bytes, then close
  // Send nothing at all, or nothing after the first truncateAt body bytes,
  // until the client goes away or the server stops.
  bool Stall = false;
  // After the body, send this byte for ever (until the client goes away).
  bool Endless = false;
  // Before the answer, this many interim "100 Continue" responses, one every
  // interimGapMs.
  int Interims = 0;
  int InterimGapMs = 0;
};

class MiniServer {
 public:
  using Handler = std::function<MiniResponse(const MiniRequest&)>;

  explicit MiniServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) stopPipe_[0] = stopPipe_[1] = -1;
    thread_ = std::thread([this] { Loop(); });
  }
  ~MiniServer() {
    stop_ = true;
    if (stopPipe_[1] >= 0) (void)::write(stopPipe_[1], "x", 1);
    thread_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard<std::mutex> lk(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    ::close(fd_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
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
  // Connections accepted and not yet closed.
  int Open() const { return open_.load(); }
  // Waits (up to a generous deadline) until `cond` holds; true if it did.
  static bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) <= 0 || (p[1].revents & POLLIN)) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++open_;
      std::lock_guard<std::mutex> lk(mu_);
      conns_.emplace_back([this, c] {
        Serve(c);
        ::close(c);
        --open_;
      });
    }
  }

  // Waits until the client closes its side, the server stops or limit passes
  // (-1: no limit). Reads and drops what the client sends meanwhile.
  void WaitForClient(int c, int limitMs) {
    char buf[4096];
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
      int left = limitMs < 0 ? -1
                             : static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    end - std::chrono::steady_clock::now())
                                                    .count());
      if (limitMs >= 0 && left <= 0) return;
      pollfd p[2] = {{c, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
      if (::poll(p, 2, left) <= 0 || (p[1].revents & POLLIN)) return;
      if (::read(c, buf, sizeof buf) <= 0) return;
    }
  }

  // Sends everything unless the client goes away or the server stops.
  bool SendAll(int c, const std::string& out) {
    size_t off = 0;
    while (off < out.size()) {
      pollfd p[2] = {{c, POLLOUT, 0}, {stopPipe_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) <= 0 || (p[1].revents & POLLIN)) return false;
      ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  void Serve(int c) {
    std::string data;
    char buf[4096];
    while (data.find("\r\n\r\n") == std::string::npos) {
      pollfd p[2] = {{c, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
      if (::poll(p, 2, 60000) <= 0 || (p[1].revents & POLLIN)) return;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
    }
    MiniRequest req;
    size_t pos = data.find("\r\n");
    std::string line = data.substr(0, pos);
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    req.Method = line.substr(0, sp1);
    req.Path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t end = data.find("\r\n\r\n");
    while (pos < end) {
      size_t next = data.find("\r\n", pos + 2);
      std::string h = data.substr(pos + 2, next - pos - 2);
      pos = next;
      size_t colon = h.find(':');
      if (colon == std::string::npos) continue;
      std::string name = h.substr(0, colon), value = h.substr(colon + 1);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.Headers.emplace_back(name, value);
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      requests_.push_back(req);
    }
    MiniResponse r = handler_(req);
    for (int i = 0; i < r.Interims; ++i) {
      if (!SendAll(c, "HTTP/1.1 100 Continue\r\n\r\n")) return;
      WaitForClient(c, r.InterimGapMs);
      if (stop_) return;
    }
    if (r.Stall && r.TruncateAt == std::string::npos) {
      WaitForClient(c, -1);
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(r.Status) + " " + r.Reason + "\r\n";
    for (const auto& [k, v] : r.Headers) out += k + ": " + v + "\r\n";
    bool hasLength = false;
    for (const auto& [k, v] : r.Headers) {
      if (k == "Content-Length") hasLength = true;
    }
    if (r.ContentLength && !hasLength) out += "Content-Length: " + std::to_string(r.Body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (req.Method != "HEAD") out += r.Body.substr(0, r.TruncateAt);
    if (!SendAll(c, out)) return;
    if (r.Stall) {
      WaitForClient(c, -1);
      return;
    }
    if (r.Endless && req.Method != "HEAD") {
      const std::string chunk(65536, r.Body.empty() ? 'x' : r.Body.back());
      while (!stop_ && SendAll(c, chunk)) {
      }
      return;
    }
    ::shutdown(c, SHUT_WR);
    // Let the client read everything before the socket goes.
    WaitForClient(c, 2000);
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  int stopPipe_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<int> open_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<MiniRequest> requests_;
  std::vector<std::thread> conns_;
};

}  // namespace korvane::testing
