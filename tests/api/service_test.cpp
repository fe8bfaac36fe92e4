// The korvane binary end to end: start-up, flags, listeners, routing,
// request decoding and connection handling over the real socket.
#include <gtest/gtest.h>
#include <linux/vm_sockets.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/service.h"
#include "api/protocol/records.h"

namespace korvane {
namespace {

namespace protocol = api::protocol;

using testing::Answer;
using testing::ReadAnswer;
using testing::Service;

struct RunResult {
  int Status = -1;
  std::string Out, Err;
};

// Runs the binary with args (and env additions), capturing both streams.
RunResult RunBinary(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
              const std::function<void()>& inChild = nullptr) {
  testing::EnterPrivateTmp();
  std::string dir = "/tmp/run-" + std::to_string(getpid()) + "-" + std::to_string(rand());
  std::filesystem::create_directories(dir);
  pid_t pid = fork();
  if (pid == 0) {
    if (inChild) inChild();
    int o = open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open((dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    for (const auto& v : env) putenv(strdup(v.c_str()));
    std::vector<char*> argv;
    const char* bin = getenv("KORVANE_BIN");
    argv.push_back(const_cast<char*>(bin));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(bin, argv.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  RunResult r;
  r.Status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  auto slurp = [](const std::string& p) {
    std::ifstream f(p);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  };
  r.Out = slurp(dir + "/out");
  r.Err = slurp(dir + "/err");
  std::filesystem::remove_all(dir);
  return r;
}

TEST(Flags, HelpAndMalformedFlags) {
  RunResult help = RunBinary({"-h"});
  EXPECT_EQ(help.Status, 0);
  EXPECT_EQ(help.Err.rfind("Available subcommand: client\nDefault flags:\n", 0), 0u) << help.Err;
  auto ll = help.Err.find("  -livedebug\n    \tTo enable live-debug mode of korvane.\n");
  auto lv = help.Err.find(
      "  -loglevel string\n    \tService log level. One of panic, fatal, error, warn, info, debug, trace. (default "
      "\"debug\")\n");
  EXPECT_NE(ll, std::string::npos) << help.Err;
  EXPECT_NE(lv, std::string::npos) << help.Err;
  EXPECT_LT(ll, lv) << "flags are listed alphabetically";

  for (const auto& args : std::vector<std::vector<std::string>>{{"-nosuchflag"}, {"-livedebug=maybe"}, {"-loglevel"}}) {
    RunResult bad = RunBinary(args);
    EXPECT_EQ(bad.Status, 2) << args[0];
    EXPECT_NE(bad.Err.find("Available subcommand: client"), std::string::npos);
  }
}

TEST(Client, ArgumentErrors) {
  struct Case {
    std::vector<std::string> Args;
    std::string Out;
    bool Usage;
  };
  const Case cases[] = {
      {{"client"}, "Error: insufficient args\n", true},
      {{"client", "list"}, "Error: list is not a valid command\n", true},
      {{"client", "resolve"}, "Error: -image field is mandatory.\n", false},
      {{"client", "pull", "-image", "x"}, "Error: -image and -target fields are mandatory.\n", false},
  };
  for (const auto& c : cases) {
    RunResult r = RunBinary(c.Args);
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Out, c.Out);
    EXPECT_EQ(r.Err.find("Available subcommands: resolve, pull") != std::string::npos, c.Usage) << r.Err;
  }
}

TEST(Client, NoServiceListening) {
  RunResult r = RunBinary({"client", "resolve", "-image", "127.0.0.1:1/a:b"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out.rfind("POST request failed. Err ", 0), 0u) << r.Out;
  EXPECT_NE(r.Out.find("\nError: "), std::string::npos) << r.Out;
}

TEST(Client, FailedRequestPrintsTheServiceError) {
  Service svc;
  RunResult r = RunBinary({"client", "resolve", "-image", "not a reference"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out.rfind("Error: Http request failed. Code 400: ErrorType(", 0), 0u) << r.Out;
}

TEST(Startup, LogLevelAndLiveDebugFromEnvironment) {
  {
    Service svc({"-loglevel", "verbose"});
    auto lines = svc.LogLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].Level, "error");
    EXPECT_EQ(lines[0].Msg.rfind("Invalid log level verbose. Err ", 0), 0u) << lines[0].Msg;
    EXPECT_EQ(lines[1].Msg, "live debug mode: true");
    EXPECT_EQ(lines[2].Msg, "Listening for requests on /tmp/korvane.sock...");
  }
  {
    Service svc({"-loglevel", "WARNING"});
    svc.Post("/net/shutdown", "");
    for (const auto& l : svc.LogLines()) {
      // The memory monitor may warn (sanitizer builds are large); info is below the level.
      EXPECT_TRUE(l.Level == "warning" || l.Level == "error") << l.Raw;
    }
  }
}

TEST(Startup, LineFormIsKeyValueWithMillisecondTimestamp) {
  Service svc;
  std::string log = svc.Log();
  std::string first = log.substr(0, log.find('\n'));
  // time="2026-03-01T09:15:02.047Z" level=info msg="live debug mode: true"
  ASSERT_EQ(first.rfind("time=\"", 0), 0u) << first;
  std::string ts = first.substr(6, first.find('"', 6) - 6);
  EXPECT_TRUE(ts.size() == 24 || ts.size() == 29) << ts;
  EXPECT_EQ(ts[10], 'T');
  EXPECT_EQ(ts[19], '.');
  EXPECT_EQ(first.substr(first.find("\" level=")), "\" level=info msg=\"live debug mode: true\"");
}

TEST(Startup, LeftoverSocketPathIsRemoved) {
  testing::EnterPrivateTmp();
  std::filesystem::remove_all(testing::kSocketPath);
  std::filesystem::create_directories(std::string(testing::kSocketPath) + "/sub/dir");
  std::ofstream(std::string(testing::kSocketPath) + "/sub/file") << "x";
  Service svc;
  Answer a = svc.Post("/net/shutdown", "");
  EXPECT_EQ(a.Status, 200);
}

TEST(Startup, EmptyLiveDebugVariableSelectsLiveDebug) {
  testing::EnterPrivateTmp();
  // Without -livedebug: LIVE_DEBUG alone must pick the Unix socket and skip haveged.
  std::filesystem::remove_all(testing::kSocketPath);
  pid_t pid = fork();
  if (pid == 0) {
    int n = open("/dev/null", O_RDWR);
    dup2(n, 1);
    dup2(n, 2);
    setenv("LIVE_DEBUG", "", 1);
    execl(getenv("KORVANE_BIN"), getenv("KORVANE_BIN"), nullptr);
    _exit(127);
  }
  bool up = false;
  for (int i = 0; i < 300 && !up; ++i) {
    up = std::filesystem::exists(testing::kSocketPath);
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_TRUE(up);
}

// Hides a file behind an empty, non-executable one in this process's mount namespace.
void HideFile(const char* path) {
  const char* empty = "/tmp/hidden-empty";
  std::ofstream(empty).close();
  if (mount(empty, path, nullptr, MS_BIND, nullptr) != 0) _exit(90);
}

TEST(Startup, MissingEntropyDaemonExitsWithStatus1) {
  RunResult r = RunBinary({}, {}, [] {
    if (unshare(CLONE_NEWNS) != 0) _exit(91);
    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    HideFile("/sbin/haveged");
  });
  EXPECT_EQ(r.Status, 1) << r.Err;
  EXPECT_NE(r.Err.find("level=error msg=\"Error running haveged. Err "), std::string::npos) << r.Err;
  EXPECT_EQ(r.Err.find("Listening for requests"), std::string::npos);
}

TEST(Startup, ServiceModeBindsTheVsockPort) {
  testing::EnterPrivateTmp();
  int probe = socket(AF_VSOCK, SOCK_STREAM, 0);
  if (probe < 0) GTEST_SKIP() << "no AF_VSOCK on this kernel";
  close(probe);
  // A stand-in entropy daemon so that nothing outlives the test.
  const char* fake = "/tmp/fake-haveged";
  {
    std::ofstream f(fake);
    f << "#!/bin/sh\nexec sleep 60\n";
  }
  chmod(fake, 0755);
  std::string log = "/tmp/vsock-run.log";
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (unshare(CLONE_NEWNS) != 0) _exit(91);
    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    if (mount(fake, "/sbin/haveged", nullptr, MS_BIND, nullptr) != 0) _exit(92);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    execl(getenv("KORVANE_BIN"), getenv("KORVANE_BIN"), nullptr);
    _exit(127);
  }
  bool bound = false;
  for (int i = 0; i < 300 && !bound; ++i) {
    usleep(10000);
    int s = socket(AF_VSOCK, SOCK_STREAM, 0);
    sockaddr_vm addr{};
    addr.svm_family = AF_VSOCK;
    addr.svm_cid = VMADDR_CID_ANY;
    addr.svm_port = 8500;
    bound = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
    close(s);
  }
  killpg(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  std::ifstream f(log);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(bound) << text;
  EXPECT_NE(text.find("msg=\"live debug mode: false\""), std::string::npos) << text;
  EXPECT_NE(text.find("msg=\"Listening for requests...\""), std::string::npos) << text;
}

TEST(Routing, CleanPathsMethodsAndUnknownPaths) {
  Service svc;
  Answer get = svc.Request("GET", "/image/resolve", "");
  EXPECT_EQ(get.Status, 405);
  EXPECT_EQ(get.Body, "");
  Answer slash = svc.Post("/image/resolve/", "{}");
  EXPECT_EQ(slash.Status, 404);
  EXPECT_EQ(slash.Body, "404 page not found\n");
  EXPECT_EQ(slash.Headers["x-content-type-options"], "nosniff");
  Answer dbl = svc.Post("//image/resolve", "{}");
  EXPECT_EQ(dbl.Status, 301);
  EXPECT_EQ(dbl.Headers["location"], "/image/resolve");
  Answer dots = svc.Post("/disk/../image/./resolve?x=1", "{}");
  EXPECT_EQ(dots.Status, 301);
  EXPECT_EQ(dots.Headers["location"], "/image/resolve?x=1");
  Answer cmdline = svc.Request("GET", "/debug/pprof/cmdline", "");
  EXPECT_EQ(cmdline.Status, 200);
  EXPECT_NE(cmdline.Body.find("-livedebug"), std::string::npos);
  EXPECT_EQ(svc.Request("GET", "/debug/pprof/", "").Status, 200);
  EXPECT_EQ(svc.Request("GET", "/debug/pprof/nosuchprofile", "").Status, 404);
}

TEST(Decoding, MalformedBodiesAnswer400Code7) {
  Service svc;
  std::string deep(100000, '[');
  std::string big = "{\"Image\":\"" + std::string(10 * 1024 * 1024, 'a') + "\"";  // 10 MB, unterminated
  const std::pair<const char*, std::string> cases[] = {
      {"truncated", R"({"Image":"a)"},
      {"wrong type", R"({"Image":5})"},
      {"wrong nested type", R"({"Auth":{"UserName":[]}})"},
      {"huge number", R"({"Image":1e400})"},
      {"trailing data", R"({"Image":"a"} {})"},
      {"deep nesting", deep},
      {"invalid utf-8", std::string("{\"Image\":\"\xff\xfe\"}")},
      {"ten megabytes", big},
      {"not an object", R"(["a"])"},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    Answer a = svc.Post("/image/resolve", body);
    EXPECT_EQ(a.Status, 400);
    auto [type, msg] = protocol::DecodeError(a.Body);
    EXPECT_EQ(type, protocol::ErrorTypeInvalidArgument) << a.Body.substr(0, 300);
    EXPECT_EQ(msg.rfind("Invalid HTTP request data.: ", 0), 0u) << msg.substr(0, 300);
  }
  const std::pair<const char*, std::string> mountCases[] = {
      {"fraction in integer field", R"([{"Device":"/dev/x","MountFlags":1.5}])"},
      {"exponent in integer field", R"([{"Perm":1e3}])"},
      {"negative unsigned", R"([{"Perm":-1}])"},
      {"uint32 overflow", R"([{"Perm":4294967296}])"},
      {"int64 overflow", R"([{"MountFlags":9223372036854775808}])"},
      {"object instead of list", R"({"Device":"/dev/x"})"},
  };
  for (const auto& [name, body] : mountCases) {
    SCOPED_TRACE(name);
    Answer a = svc.Post("/disk/mount", body);
    EXPECT_EQ(a.Status, 400);
    auto [type, msg] = protocol::DecodeError(a.Body);
    EXPECT_EQ(type, protocol::ErrorTypeInvalidArgument);
    EXPECT_EQ(msg.rfind("Disks mount request failed. Err Invalid HTTP request data.: ", 0), 0u) << msg;
  }
  EXPECT_EQ(svc.Post("/net/shutdown", "").Status, 200) << "still serving";
}

int Connect() { return testing::ConnectUnix(testing::kSocketPath); }


TEST(Connections, StalledHeadersAreCutWithoutAnswer) {
  Service svc;
  int fd = Connect();
  ASSERT_GE(fd, 0);
  std::string partial = "POST /net/shutdown HTTP/1.1\r\nHost: x\r\n";
  send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
  struct pollfd p = {fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 15000), 1) << "the service never closed the stalled connection";
  char c;
  EXPECT_EQ(recv(fd, &c, 1, 0), 0) << "closed without an answer";
  close(fd);
}

TEST(Connections, ExpectContinueIsAnsweredBeforeTheBody) {
  Service svc;
  int fd = Connect();
  ASSERT_GE(fd, 0);
  std::string body = "[]";
  std::string head = "POST /disk/unmount HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n";
  send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string interim;
  char c;
  while (interim.find("\r\n\r\n") == std::string::npos) {
    struct pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 15000), 1) << "no interim answer: " << interim;
    ASSERT_EQ(recv(fd, &c, 1, 0), 1);
    interim += c;
  }
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  send(fd, body.data(), body.size(), MSG_NOSIGNAL);
  std::string a = ReadAnswer(fd);
  EXPECT_EQ(a.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << a;
  close(fd);
}

TEST(Connections, ManyConcurrentKeepAliveConnections) {
  Service svc;
  std::vector<int> fds;
  for (int i = 0; i < 200; ++i) {
    int fd = Connect();
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
  }
  const std::string req = "POST /net/shutdown HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  for (int round = 0; round < 2; ++round) {
    for (int fd : fds) ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    for (int fd : fds) {
      std::string a = ReadAnswer(fd);
      ASSERT_EQ(a.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << a;
    }
  }
  for (int fd : fds) close(fd);
}

}  // namespace
}  // namespace korvane
