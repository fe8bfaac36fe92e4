// Access to the registry test bed started by tests/testbed/up.
//
// The env file named by the environment variable KORVANE_TESTBED_ENV holds
// KEY=VALUE lines (README.md in this directory lists the keys). Integration
// tests call Available() to decide whether to run, then Get() for hosts,
// paths and image names, and TakeCountLog()/TakeTokenLog() to count the
// requests that reached the counting proxies and the token server.
//
// Header-only, standard library only.
#ifndef KORVANE_TESTS_TESTBED_TESTBED_H_
#define KORVANE_TESTS_TESTBED_TESTBED_H_

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace korvane {
namespace testbed {

namespace detail {

[[noreturn]] inline void Fail(const std::string& msg) {
  std::fprintf(stderr, "testbed: %s\n", msg.c_str());
  std::fflush(stderr);
  std::abort();
}

struct EnvFile {
  bool Loaded = false;
  std::string Path;
  std::map<std::string, std::string> Values;
};

inline EnvFile LoadEnv() {
  EnvFile env;
  const char* path = std::getenv("KORVANE_TESTBED_ENV");
  if (path == nullptr || *path == '\0') return env;
  env.Path = path;
  std::ifstream in(path);
  if (!in) return env;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::string::size_type eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    env.Values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  env.Loaded = !env.Values.empty();
  return env;
}

inline const EnvFile& Env() {
  static const EnvFile env = LoadEnv();
  return env;
}

inline std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  for (;;) {
    std::string::size_type tab = line.find('\t', start);
    if (tab == std::string::npos) {
      out.push_back(line.substr(start));
      return out;
    }
    out.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
}

// Reads all lines of `path` and truncates the file. The writers append with
// O_APPEND and write each line with one write(), so no line is split.
inline std::vector<std::string> TakeLines(const std::string& path) {
  std::vector<std::string> lines;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) Fail("cannot open log " + path);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      Fail("cannot read log " + path);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (::ftruncate(fd, 0) != 0) {
    ::close(fd);
    Fail("cannot truncate log " + path);
  }
  ::close(fd);
  std::istringstream in(data);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

}  // namespace detail

// True when KORVANE_TESTBED_ENV names a readable, non-empty env file.
inline bool Available() { return detail::Env().Loaded; }

// The value of `key`; aborts with a message naming the key when the test bed
// or the key is missing.
inline std::string Get(const std::string& key) {
  const detail::EnvFile& env = detail::Env();
  if (!env.Loaded) {
    detail::Fail("test bed not available (KORVANE_TESTBED_ENV=" +
                 (env.Path.empty() ? std::string("<unset>") : env.Path) +
                 "); run tests/testbed/up <statedir> and export "
                 "KORVANE_TESTBED_ENV=<statedir>/testbed.env");
  }
  auto it = env.Values.find(key);
  if (it == env.Values.end()) {
    detail::Fail("key " + key + " missing from " + env.Path);
  }
  return it->second;
}

// Like Get() but answers `fallback` for a missing key (the test bed itself
// must still be available).
inline std::string GetOr(const std::string& key, const std::string& fallback) {
  if (!Available()) return Get(key);  // aborts with the message
  auto it = detail::Env().Values.find(key);
  return it == detail::Env().Values.end() ? fallback : it->second;
}

// Splits a comma-separated value (layer lists and the like).
inline std::vector<std::string> GetList(const std::string& key) {
  std::vector<std::string> out;
  std::string v = Get(key);
  std::string::size_type start = 0;
  for (;;) {
    std::string::size_type comma = v.find(',', start);
    out.push_back(v.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Whole content of the file whose path is the value of `key` (CA_CERT ...).
inline std::string ReadFileOf(const std::string& key) {
  std::string path = Get(key);
  std::ifstream in(path, std::ios::binary);
  if (!in) detail::Fail("cannot read " + path + " (" + key + ")");
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One request seen by a counting proxy.
struct CountedRequest {
  std::string Method;               // "GET", "HEAD", ...
  std::string Path;                 // path with query string, as sent
  std::string Range;                // Range header, empty when absent
  bool Auth = false;                // an Authorization header was present
  int Status = 0;                   // upstream status (502: upstream unreachable)
  std::vector<std::string> Accept;  // each Accept header line, in order
};

// Reads and clears the log of a counting proxy. `key` names the log in the
// env file: COUNT_LOG (in front of PLAIN), COUNT_TLS_LOG, COUNT_BASIC_LOG or
// COUNT_TOKEN_LOG.
inline std::vector<CountedRequest> TakeCountLog(const std::string& key = "COUNT_LOG") {
  std::vector<CountedRequest> out;
  for (const std::string& line : detail::TakeLines(Get(key))) {
    std::vector<std::string> f = detail::SplitTabs(line);
    if (f.size() < 5) detail::Fail("malformed count log line: " + line);
    CountedRequest r;
    r.Method = f[0];
    r.Path = f[1];
    r.Range = f[2];
    r.Auth = f[3] == "1";
    r.Status = std::atoi(f[4].c_str());
    r.Accept.assign(f.begin() + 5, f.end());
    out.push_back(r);
  }
  return out;
}

// Clears a counting proxy's log (same keys as TakeCountLog).
inline void ClearCountLog(const std::string& key = "COUNT_LOG") { detail::TakeLines(Get(key)); }

// One request seen by the token server.
struct TokenRequest {
  std::string Method;   // "GET" or "POST"
  std::string Path;     // "/token"
  std::string Query;    // raw query (GET) or form body with password hidden (POST)
  bool Auth = false;    // an Authorization header was present
  int Status = 0;       // 200, 401, ...
  std::string User;     // authenticated user, empty for anonymous
  std::string Granted;  // granted scopes "type:name:actions", space-separated
};

// Reads and clears the token server's request log (TOKEN_LOG).
inline std::vector<TokenRequest> TakeTokenLog() {
  std::vector<TokenRequest> out;
  for (const std::string& line : detail::TakeLines(Get("TOKEN_LOG"))) {
    std::vector<std::string> f = detail::SplitTabs(line);
    if (f.size() != 7) detail::Fail("malformed token log line: " + line);
    TokenRequest r;
    r.Method = f[0];
    r.Path = f[1];
    r.Query = f[2];
    r.Auth = f[3] == "1";
    r.Status = std::atoi(f[4].c_str());
    r.User = f[5];
    r.Granted = f[6];
    out.push_back(r);
  }
  return out;
}

inline void ClearTokenLog() { detail::TakeLines(Get("TOKEN_LOG")); }

}  // namespace testbed
}  // namespace korvane

#endif  // KORVANE_TESTS_TESTBED_TESTBED_H_
