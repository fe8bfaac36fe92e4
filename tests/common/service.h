// Runs the real korvane binary for end-to-end tests and talks to it over its
// Unix socket.
//
// The test process moves itself into a private mount namespace with its own
// tmpfs on /tmp (EnterPrivateTmp, called by Service before anything starts
// threads), so the fixed socket path /tmp/korvane.sock, and any mount a test
// or the service makes, never reach the host. The service runs as a child in
// the same namespace.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "api/protocol/endpoint.h"

namespace korvane::testing {

// Where the service listens in live-debug mode (its own constant).
using api::protocol::kSocketPath;

// Idempotent; throws when isolation is impossible. The new /tmp is a tmpfs
// that still shows every entry of the old one (bind mounts), so a checkout or
// build directory below /tmp stays reachable; only what is created from now
// on, like the service's socket, stays private.
inline void EnterPrivateTmp() {
  static bool done = false;
  if (done) return;
  if (unshare(CLONE_NEWNS) != 0) throw std::runtime_error(std::string("unshare(CLONE_NEWNS): ") + strerror(errno));
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    throw std::runtime_error(std::string("make / private: ") + strerror(errno));
  int oldTmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (oldTmp < 0) throw std::runtime_error(std::string("open /tmp: ") + strerror(errno));
  std::vector<std::pair<std::string, bool>> entries;  // name, is directory
  if (DIR* d = opendir("/tmp")) {
    while (struct dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || "/tmp/" + name == kSocketPath) continue;
      struct stat st;
      if (fstatat(oldTmp, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) continue;
      entries.emplace_back(name, S_ISDIR(st.st_mode));
    }
    closedir(d);
  }
  if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
    throw std::runtime_error(std::string("mount tmpfs on /tmp: ") + strerror(errno));
  for (const auto& [name, isDir] : entries) {
    std::string target = "/tmp/" + name;
    if (isDir) mkdir(target.c_str(), 0700);
    else close(open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    std::string source = "/proc/self/fd/" + std::to_string(oldTmp) + "/" + name;
    mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
  }
  close(oldTmp);
  done = true;
}

// Adds the header line "Name: value" (without its CRLF) to headers, under
// its lower-case name; a line without a colon is skipped.
inline void AddHeaderLine(const std::string& line, std::map<std::string, std::string>& headers) {
  auto c = line.find(':');
  if (c == std::string::npos) return;
  std::string v = line.substr(c + 1);
  while (!v.empty() && v[0] == ' ') v.erase(0, 1);
  headers[base::ToLower(line.substr(0, c))] = v;
}

struct Answer {
  int Status = 0;
  std::map<std::string, std::string> Headers;  // lower-case names
  std::string Body;
  std::string Raw;  // whole answer as received
};

struct LogLine {
  std::string Level;
  std::string Msg;
  std::string Raw;
};

// Decodes a quoted value of a log line (the logger's escapes: \n \t \xNN \uNNNN ...;
// malformed escapes are taken loosely).
inline std::string UnquoteLogValue(const std::string& q) {
  std::string out;
  for (size_t i = 1; i + 1 < q.size(); ++i) {
    char c = q[i];
    if (c != '\\') { out += c; continue; }
    char e = q[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      case 'x': out += static_cast<char>(std::stoi(q.substr(i + 1, 2), nullptr, 16)); i += 2; break;
      case 'u': {
        unsigned cp = std::stoul(q.substr(i + 1, 4), nullptr, 16);
        i += 4;
        if (cp < 0x80) out += static_cast<char>(cp);
        else if (cp < 0x800) { out += static_cast<char>(0xC0 | (cp >> 6)); out += static_cast<char>(0x80 | (cp & 0x3F)); }
        else { out += static_cast<char>(0xE0 | (cp >> 12)); out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)); out += static_cast<char>(0x80 | (cp & 0x3F)); }
        break;
      }
      default: out += e;
    }
  }
  return out;
}

// Splits a logger line time=... level=... msg=... into its values.
inline LogLine ParseLogLine(const std::string& line) {
  LogLine l;
  l.Raw = line;
  auto value = [&](const std::string& key) -> std::string {
    auto p = line.find(key + "=");
    if (p == std::string::npos) return "";
    p += key.size() + 1;
    if (p < line.size() && line[p] == '"') {
      size_t e = p + 1;
      while (e < line.size() && line[e] != '"') e += line[e] == '\\' ? 2 : 1;
      return UnquoteLogValue(line.substr(p, e - p + 1));
    }
    auto e = line.find(' ', p);
    return line.substr(p, e == std::string::npos ? std::string::npos : e - p);
  };
  l.Level = value("level");
  l.Msg = value("msg");
  return l;
}

// The time of a logger line in milliseconds since the epoch, read from its
// time="2026-03-01T09:15:02.047Z" (-1 when it has none).
inline int64_t LogTimeMs(const LogLine& l) {
  auto p = l.Raw.find("time=\"");
  if (p == std::string::npos || l.Raw.size() < p + 6 + 23) return -1;
  std::string t = l.Raw.substr(p + 6, 23);
  struct tm tm = {};
  if (strptime(t.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) return -1;
  return static_cast<int64_t>(timegm(&tm)) * 1000 + std::stoi(t.substr(20, 3));
}

// Connects to a Unix stream socket; -1 (errno set) when nothing accepts there.
inline int ConnectUnix(const std::string& socketPath) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// A request whose handler waits for its body, which the client sends only
// once told to ("Expect: 100-continue"): it holds a thread of its lane.
inline constexpr const char kHeldRequest[] =
    "POST /disk/unmount HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n";

// Reads the interim answer ("100 Continue") off fd, waiting 30 s at most;
// false when none came.
inline bool ReadInterim(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 30000) != 1) return false;
  char interim[64];
  return recv(fd, interim, sizeof interim, 0) > 0;
}

// Sends one HTTP/1.1 request on a fresh connection and reads the answer.
// Reads one answer with a Content-Length from fd (keep-alive), 30 s at most.
inline std::string ReadAnswer(int fd) {
  using Clock = std::chrono::steady_clock;
  std::string buf;
  char tmp[4096];
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    auto h = buf.find("\r\n\r\n");
    if (h != std::string::npos) {
      auto cl = buf.find("Content-Length: ");
      size_t len = cl == std::string::npos ? 0 : std::stoul(buf.substr(cl + 16));
      if (buf.size() >= h + 4 + len) return buf.substr(0, h + 4 + len);
    }
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return buf;
    buf.append(tmp, static_cast<size_t>(n));
  }
  return buf;
}

inline Answer HttpRequest(const std::string& socketPath, const std::string& method, const std::string& target,
                          const std::string& body, const std::vector<std::string>& extraHeaders = {}) {
  // The request is made before the connection: the server gives a new
  // connection one second for its head, and copying a large body can take
  // longer than that on a busy machine.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: unix\r\nConnection: close\r\n";
  for (const auto& h : extraHeaders) req += h + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  int fd = ConnectUnix(socketPath);
  if (fd < 0) throw std::runtime_error("connect " + socketPath + ": " + strerror(errno));
  size_t off = 0;
  while (off < req.size()) {
    ssize_t n = send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  Answer a;
  char buf[65536];
  while (true) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    a.Raw.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  auto hend = a.Raw.find("\r\n\r\n");
  if (hend == std::string::npos) return a;
  std::istringstream hs(a.Raw.substr(0, hend));
  std::string line;
  std::getline(hs, line);
  if (line.size() > 12) a.Status = std::stoi(line.substr(9, 3));
  while (std::getline(hs, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    AddHeaderLine(line, a.Headers);
  }
  a.Body = a.Raw.substr(hend + 4);
  return a;
}

class Service {
 public:
  // Starts `korvane -livedebug` plus args with env entries ("K=V") added.
  // With a root directory the service runs chrooted there (KORVANE_BIN then
  // names the executable as seen inside it) and its socket is that root's
  // /tmp/korvane.sock.
  explicit Service(std::vector<std::string> args = {}, std::vector<std::string> env = {}, std::string root = {})
      : socketPath_(root + kSocketPath) {
    EnterPrivateTmp();
    const char* bin = std::getenv("KORVANE_BIN");
    if (!bin) throw std::runtime_error("KORVANE_BIN is not set");
    char dir[] = "/tmp/korvane-test-XXXXXX";
    if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
    logPath_ = std::string(dir) + "/stderr.log";
    std::vector<std::string> argv = {bin, "-livedebug"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      int lfd = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(lfd, 2);
      int nfd = open("/dev/null", O_RDWR);
      dup2(nfd, 0);
      dup2(nfd, 1);
      for (const auto& e : env) putenv(strdup(e.c_str()));
      if (!root.empty() && (chroot(root.c_str()) != 0 || chdir("/") != 0)) _exit(126);
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
      cargv.push_back(nullptr);
      execv(bin, cargv.data());
      _exit(127);
    }
    // Ready once the socket accepts connections.
    for (int i = 0; i < 500; ++i) {
      int fd = ConnectUnix(socketPath_);
      if (fd >= 0) {
        close(fd);
        return;
      }
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("korvane exited early: " + Log());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("korvane did not start listening: " + Log());
  }
  ~Service() { Stop(); }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void Stop() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  int Pid() const { return pid_; }
  // Sends sig to the service itself.
  void Kill(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }
  // Waits up to timeout for the service to end; its wait status then (the
  // service is reaped), nothing while it still runs.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return std::nullopt;
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
      struct pollfd p = {pidfd, POLLIN, 0};
      int r;
      while ((r = poll(&p, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
      }
      close(pidfd);
      if (r == 0) return std::nullopt;
    }
    int status = 0;
    if (waitpid(pid_, &status, pidfd >= 0 ? 0 : WNOHANG) != pid_) return std::nullopt;
    kill(-pid_, SIGKILL);  // what it started, if anything is left
    pid_ = -1;
    return status;
  }

  Answer Post(const std::string& path, const std::string& body) { return Request("POST", path, body); }
  Answer Request(const std::string& method, const std::string& target, const std::string& body,
                 const std::vector<std::string>& headers = {}) {
    return HttpRequest(socketPath_, method, target, body, headers);
  }

  std::string Log() const {
    std::ifstream f(logPath_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::vector<LogLine> LogLines() const {
    std::vector<LogLine> out;
    std::istringstream in(Log());
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("time=", 0) == 0) out.push_back(ParseLogLine(line));
    }
    return out;
  }
  // Messages logged from now on: Mark() then LinesSinceMark().
  void Mark() { mark_ = LogLines().size(); }
  std::vector<LogLine> LinesSinceMark() const {
    auto all = LogLines();
    return std::vector<LogLine>(all.begin() + static_cast<std::ptrdiff_t>(std::min(mark_, all.size())), all.end());
  }

 private:
  std::string socketPath_;
  pid_t pid_ = -1;
  std::string logPath_;
  size_t mark_ = 0;
};

}  // namespace korvane::testing
