// A burst of requests at the service's Unix socket, sent from one thread:
// every request on a connection of its own, all connected and sent before
// the first answer is read, and the answers collected as they come (epoll).
// Beside it, ProcPeak samples what a process holds (threads, descriptors)
// while the burst runs. Used by the burst tests and by bench/burst.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/service.h"

namespace korvane::testing {

struct BurstAnswer {
  int Status = 0;          // 0: no complete answer (the connection closed or the time ran out)
  std::string Body;
  std::map<std::string, std::string> Headers;  // lower-case names
  double Seconds = 0;      // from the burst's start to the whole answer
};

struct BurstResult {
  std::vector<BurstAnswer> Answers;  // in the order the requests were made
  double Seconds = 0;                // from the first connect to the last answer
  // Answers by status (0: none).
  std::map<int, size_t> ByStatus() const {
    std::map<int, size_t> m;
    for (const auto& a : Answers) ++m[a.Status];
    return m;
  }
  // The p-th percentile (0..100) of the answered requests' times.
  double Percentile(double p) const {
    std::vector<double> t;
    for (const auto& a : Answers)
      if (a.Status != 0) t.push_back(a.Seconds);
    if (t.empty()) return 0;
    std::sort(t.begin(), t.end());
    size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(t.size() - 1) + 0.5);
    return t[std::min(i, t.size() - 1)];
  }
};

// An HTTP/1.1 POST with "Connection: close".
inline std::string PostRequest(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: korvane\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

namespace burst_detail {

// Parses a complete answer out of raw (Content-Length framed); false while incomplete.
inline bool ParseAnswer(const std::string& raw, BurstAnswer& a) {
  auto h = raw.find("\r\n\r\n");
  if (h == std::string::npos || raw.size() < 12) return false;
  std::map<std::string, std::string> headers;
  size_t pos = raw.find("\r\n") + 2;
  while (pos < h) {
    size_t e = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, e - pos);
    pos = e + 2;
    AddHeaderLine(line, headers);
  }
  size_t len = headers.count("content-length") ? std::stoul(headers["content-length"]) : 0;
  if (raw.size() < h + 4 + len) return false;
  a.Status = std::stoi(raw.substr(9, 3));
  a.Headers = std::move(headers);
  a.Body = raw.substr(h + 4, len);
  return true;
}

}  // namespace burst_detail

// Sends every request of requests on its own connection to socketPath, all
// at once, and waits (at most limit) for every answer. A connect that finds
// the listen backlog full is tried again every 10 ms.
inline BurstResult Burst(const std::string& socketPath, const std::vector<std::string>& requests,
                         std::chrono::seconds limit) {
  using Clock = std::chrono::steady_clock;
  struct Conn {
    int Fd = -1;
    size_t Sent = 0;
    std::string Raw;
    bool Done = false;
  };
  const size_t n = requests.size();
  BurstResult result;
  result.Answers.resize(n);
  std::vector<Conn> conns(n);
  const auto start = Clock::now();
  const auto deadline = start + limit;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  auto since = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  auto finish = [&](size_t i) {
    Conn& c = conns[i];
    if (c.Done) return;
    c.Done = true;
    if (burst_detail::ParseAnswer(c.Raw, result.Answers[i])) result.Answers[i].Seconds = since();
    epoll_ctl(ep, EPOLL_CTL_DEL, c.Fd, nullptr);
    close(c.Fd);
  };
  // Writes what the socket takes of request i.
  auto push = [&](size_t i) {
    Conn& c = conns[i];
    while (c.Sent < requests[i].size()) {
      ssize_t w = send(c.Fd, requests[i].data() + c.Sent, requests[i].size() - c.Sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
        c.Sent += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && (errno == EAGAIN || errno == EINTR)) return;
      finish(i);  // the service closed: no answer
      return;
    }
  };
  size_t connected = 0, finished = 0;
  std::vector<size_t> pending;
  for (size_t i = 0; i < n; ++i) pending.push_back(i);
  while (finished < n && Clock::now() < deadline) {
    // Connect whatever the backlog takes now.
    std::vector<size_t> again;
    for (size_t i : pending) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        if (errno == EAGAIN) {
          again.push_back(i);
          continue;
        }
        conns[i].Done = true;  // nothing listens: no answer
        ++finished;
        continue;
      }
      conns[i].Fd = fd;
      ++connected;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
      ev.data.u64 = i;
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
      push(i);
      if (conns[i].Done) ++finished;
    }
    pending.swap(again);
    epoll_event evs[256];
    int got = epoll_wait(ep, evs, 256, pending.empty() ? 200 : 10);
    for (int k = 0; k < got; ++k) {
      size_t i = evs[k].data.u64;
      Conn& c = conns[i];
      if (c.Done) continue;
      if (evs[k].events & EPOLLOUT) {
        push(i);
        if (c.Sent == requests[i].size()) {
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLRDHUP;
          ev.data.u64 = i;
          epoll_ctl(ep, EPOLL_CTL_MOD, c.Fd, &ev);
        }
      }
      if (c.Done) {
        ++finished;
        continue;
      }
      if (evs[k].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        char buf[65536];
        while (true) {
          ssize_t r = recv(c.Fd, buf, sizeof buf, MSG_DONTWAIT);
          if (r > 0) {
            c.Raw.append(buf, static_cast<size_t>(r));
            continue;
          }
          if (r < 0 && (errno == EAGAIN || errno == EINTR)) break;
          finish(i);  // end of stream or error
          break;
        }
        if (!c.Done) {
          BurstAnswer probe;
          if (burst_detail::ParseAnswer(c.Raw, probe)) finish(i);
        }
        if (c.Done) ++finished;
      }
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (!conns[i].Done && conns[i].Fd >= 0) finish(i);
  }
  close(ep);
  result.Seconds = since();
  (void)connected;
  return result;
}

// Samples, every 10 ms on a thread of its own, the threads and open
// descriptors of a process and keeps the largest counts seen.
class ProcPeak {
 public:
  explicit ProcPeak(int pid) : pid_(pid), thread_([this] { Run(); }) {}
  ~ProcPeak() { Stop(); }
  ProcPeak(const ProcPeak&) = delete;
  ProcPeak& operator=(const ProcPeak&) = delete;

  void Stop() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  long Threads() const { return threads_; }
  long Fds() const { return fds_; }

  // A figure of /proc/<pid>/status in its own unit (kB, or a count); -1 when absent.
  static long Status(int pid, const std::string& key) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return -1;
  }
  static long CountFds(int pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d) return -1;
    long n = 0;
    while (struct dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> l(mu_);
    while (!stop_) {
      l.unlock();
      threads_ = std::max(threads_.load(), Status(pid_, "Threads"));
      fds_ = std::max(fds_.load(), CountFds(pid_));
      l.lock();
      cv_.wait_for(l, std::chrono::milliseconds(10), [&] { return stop_; });
    }
  }

  int pid_;
  std::atomic<long> threads_{0}, fds_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace korvane::testing
