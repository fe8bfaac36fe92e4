// Test helpers: local servers started by the tests and small utilities.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "base/io.h"
#include "common/ports.h"
#include "httpc/client.h"

namespace korvane::httpc::testing {

using korvane::testing::FreePort;

// Waits until something accepts connections on 127.0.0.1:port, with a
// deadline generous enough for a start on a busy machine.
inline bool WaitListening(int port) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!korvane::testing::WaitListening(port)) {
    if (std::chrono::steady_clock::now() > end) return false;
  }
  return true;
}

inline std::string SourceDir() {
  const char* d = std::getenv("KORVANE_SOURCE_DIR");
  return d ? d : KORVANE_SOURCE_DIR_FALLBACK;
}

inline std::string TempDir() {
  std::string tmpl = (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : "/tmp") + "/httpc-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp");
  return buf.data();
}

using korvane::testing::ReadFile;

// A child process killed (by its pid) when the object goes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      execvp(a[0], a.data());
      _exit(127);
    }
  }
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// tests/httpc/testserver.py on 127.0.0.1 (TLS when cert and key are given).
class TestServer {
 public:
  explicit TestServer(const std::string& cert = "", const std::string& key = "") {
    dir_ = TempDir();
    std::vector<std::string> argv = {"python3", SourceDir() + "/tests/httpc/testserver.py", dir_ + "/port"};
    if (!cert.empty()) {
      argv.push_back(cert);
      argv.push_back(key);
    }
    child_ = std::make_unique<Child>(argv);
    // The port file appears (renamed into place) once the server listens.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      std::string p = ReadFile(dir_ + "/port");
      if (!p.empty()) {
        port_ = std::stoi(p);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (port_ == 0) throw std::runtime_error("test server did not start");
  }
  ~TestServer() {
    child_->Stop();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  int Port() const { return port_; }
  std::string URL(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::string dir_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

// Byte i of the servers' /data pattern.
inline uint8_t PatternByte(uint64_t i, int seed) { return static_cast<uint8_t>((i * 7 + seed) % 251); }

inline base::Result<std::unique_ptr<Response>> Get(Client& c, const std::string& url, Headers h = Headers(),
                                                   const std::string& method = "GET") {
  Request r;
  r.Method = method;
  r.URL = url;
  r.Headers = std::move(h);
  r.Ctx = base::Context::Background();
  return c.Do(r);
}

inline std::string BodyOf(Response& r) {
  auto all = base::ReadAll(*r.Body);
  (void)r.Body->Close();
  return all.ok() ? *all : "<read error: " + all.error().Text() + ">";
}

}  // namespace korvane::httpc::testing
