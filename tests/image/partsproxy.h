// The image tests' proxy scripts (tests/image/*.py) as objects: started with
// python3 in front of a registry of the test bed, killed with the object; and
// the log of tests/image/pull_partsproxy.py, read back.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/files.h"
#include "testbed/testbed.h"

extern char** environ;

namespace korvane::testing {

// A proxy script of these tests, run with python3 in front of upstream (the
// plain registry when empty); it prints "PORT <n>" once it listens.
class ScriptProxy {
 public:
  ScriptProxy(const std::string& script, std::vector<std::string> args, const std::string& upstream = "") {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    args.insert(args.begin(), {"/usr/bin/python3", std::string(getenv("KORVANE_SOURCE_DIR")) + "/tests/image/" + script,
                               "--upstream", upstream.empty() ? testbed::Get("PLAIN_HOST") : upstream});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(p[0]);
      return;
    }
    std::string line;
    char c;
    while (::read(p[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(p[0]);
    if (line.rfind("PORT ", 0) == 0) host_ = "127.0.0.1:" + line.substr(5);
  }
  ~ScriptProxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ScriptProxy(const ScriptProxy&) = delete;
  ScriptProxy& operator=(const ScriptProxy&) = delete;
  // "127.0.0.1:<port>", or "" when the script did not start.
  const std::string& Host() const { return host_; }

 private:
  pid_t pid_ = -1;
  std::string host_;
};

// tests/image/pull_partsproxy.py in front of a registry: logs every request
// (when it came, was answered and ended, its Range and status; blob GETs also
// as they open and end) and misbehaves as its mode says.
class PartsProxy : public ScriptProxy {
 public:
  // A blob GET, from its "open" line and the line that ended it.
  struct Request {
    int ID = -1;
    std::string Digest, Range, End;  // end: "sent", "gone", "cut" or "" (still open)
    int Status = 0;
  };
  // Any request that has ended ("req" lines). Times are seconds of the
  // proxy's own monotonic clock.
  struct Exchange {
    int N = -1;  // in the order the requests came
    std::string Client, Method, Path, Range, Blob;  // blob: the digest of a blob GET
    double T = 0;         // the request came
    double Answered = 0;  // its status line went out (0: never)
    double End = 0;       // it ended
    int Status = 0;
    std::string How;           // "sent", "gone", "cut", "held"
    std::string ContentRange;  // as answered
    std::string RetryAfter;    // as answered
    std::optional<double> NotBefore;  // when that Retry-After ends
  };

  PartsProxy(const std::string& mode, const std::vector<std::string>& digests, const std::string& logFile,
             const std::vector<std::string>& extra = {}, const std::string& upstream = "")
      : ScriptProxy("pull_partsproxy.py", Args(mode, digests, logFile, extra), upstream), log_(logFile) {}

  // The blob requests so far, in the order they opened.
  std::vector<Request> Requests() const {
    std::vector<Request> out;
    for (const auto& e : Events()) {
      const int id = e.value("id", -1);
      if (e["ev"] == "open") {
        out.push_back({id, e.value("digest", ""), e.value("range", ""), "", 0});
        continue;
      }
      if (!Ends(e)) continue;
      for (auto& r : out) {
        if (r.ID != id) continue;
        r.End = e["ev"];
        r.Status = e.value("status", 0);
      }
    }
    return out;
  }
  // How many requests stall now (mode "stall").
  int Stalled() const {
    int n = 0;
    for (const auto& e : Events()) n += e["ev"] == "stalled";
    return n;
  }
  // The most blobs (distinct digests) whose requests were open at once.
  int MostBlobsAtOnce() const {
    std::map<int, std::string> open;
    int most = 0;
    for (const auto& e : Events()) {
      if (e["ev"] == "open") {
        open[e["id"]] = e["digest"];
        std::set<std::string> blobs;
        for (const auto& [id, d] : open) blobs.insert(d);
        most = std::max(most, static_cast<int>(blobs.size()));
      } else if (Ends(e)) {
        open.erase(e.value("id", -1));
      }
    }
    return most;
  }
  // Every request that has ended, in the order they came.
  std::vector<Exchange> Exchanges() const {
    std::vector<Exchange> out;
    for (const auto& e : Events()) {
      if (e["ev"] != "req") continue;
      Exchange x;
      x.N = e.value("n", -1);
      x.Client = e.value("client", "");
      x.Method = e.value("method", "");
      x.Path = e.value("path", "");
      x.Range = e.value("range", "");
      x.Blob = e.value("blob", "");
      x.T = e.value("t", 0.0);
      x.Answered = e["answered"].is_number() ? e["answered"].get<double>() : 0.0;
      x.End = e.value("end", 0.0);
      x.Status = e.value("status", 0);
      x.How = e.value("how", "");
      x.ContentRange = e.value("content_range", "");
      x.RetryAfter = e.value("retry_after", "");
      if (e["not_before"].is_number()) x.NotBefore = e["not_before"].get<double>();
      out.push_back(x);
    }
    std::sort(out.begin(), out.end(), [](const Exchange& a, const Exchange& b) { return a.N < b.N; });
    return out;
  }
  // Waits (at most limit) until every request that came has ended: a client
  // that gave up may have left before the proxy noticed. False if some
  // request is still open then.
  bool Settle(std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::set<int> open;
      for (const auto& e : Events()) {
        if (e["ev"] == "came") open.insert(e.value("n", -1));
        if (e["ev"] == "req") open.erase(e.value("n", -1));
      }
      if (open.empty()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The most requests in flight at once so far: {all, blob GETs}.
  std::pair<int, int> MostInFlight() const {
    std::pair<int, int> most{0, 0};
    for (const auto& e : Events()) {
      if (e["ev"] == "most") most = {e.value("all", 0), e.value("blob", 0)};
    }
    return most;
  }

 private:
  static std::vector<std::string> Args(const std::string& mode, const std::vector<std::string>& digests,
                                       const std::string& logFile, const std::vector<std::string>& extra) {
    std::vector<std::string> a = {"--log", logFile, "--mode", mode};
    for (const auto& d : digests) {
      a.push_back("--digest");
      a.push_back(d);
    }
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // The lines that end a blob GET.
  static bool Ends(const nlohmann::json& e) {
    return e["ev"] == "sent" || e["ev"] == "gone" || e["ev"] == "cut";
  }
  std::vector<nlohmann::json> Events() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(ReadFile(log_));
    std::string line;
    while (std::getline(in, line)) {
      nlohmann::json e = nlohmann::json::parse(line, nullptr, false);
      if (!e.is_discarded() && e.is_object() && e.contains("ev")) out.push_back(std::move(e));
    }
    return out;
  }

  std::string log_;
};

}  // namespace korvane::testing
