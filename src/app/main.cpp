// korvane: the service (default) or, with the first argument "client", its
// command-line client.
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/flags.h"
#include "base/log.h"
#include "app/client.h"
#include "app/memory.h"
#include "app/stop.h"
#include "app/wiring.h"
#include "net/dhcp/logger.h"
#include "net/net.h"
#include "api/listener.h"
#include "api/protocol/endpoint.h"
#include "api/router.h"
#include "api/server.h"

extern char** environ;

namespace korvane {
namespace {

constexpr unsigned kVsockPort = 8500;
constexpr int kVsockBacklog = 4096;
using api::protocol::kSocketPath;
constexpr auto kHeaderTimeout = std::chrono::seconds(1);
// Once the stop's grace is over and the requests still running are
// cancelled, they have this long to answer and end before the process exits
// without them.
constexpr auto kStopSlack = std::chrono::milliseconds(1500);
// Descriptors kept for what is not a connection: registry connections,
// snapshot stores, netlink and DHCP sockets, the logger's files.
constexpr size_t kReservedDescriptors = 512;

std::string serviceLogLevel = "debug";
bool liveDebugMode = false;

void setupGlobalLogging() {
  log::SetLevel(log::Level::Info);
  auto level = log::ParseLevel(serviceLogLevel);
  if (!level.ok()) {
    log::Errorf("Invalid log level {}. Err {}", serviceLogLevel, level.error());
    return;
  }
  log::SetLevel(*level);
}

void runPreStartCmds() {
  if (liveDebugMode) return;
  const char* path = "/sbin/haveged";
  char* const argv[] = {const_cast<char*>(path), const_cast<char*>("-w"), const_cast<char*>("1024"),
                        const_cast<char*>("--Foreground"), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, path, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    log::Errorf("Error running haveged. Err {}", base::Errorf("fork/exec {}: {}", path, base::Cause(base::Errno(rc))));
    std::exit(1);
  }
  // Left running; never waited for.
}

// Raises the soft limit of open descriptors to the hard one (every waiting
// connection holds one) and returns it.
size_t RaiseDescriptorLimit() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    struct rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  return rl.rlim_cur == RLIM_INFINITY ? size_t{1} << 20 : static_cast<size_t>(rl.rlim_cur);
}

// The HTTP server's limits: the service's own values and lanes. Tests
// shorten them through the environment variable KORVANE_SERVER_LIMITS
// ("name=value,...", see api::ParseLimits); a malformed value is logged and
// ignored. Connections are held to what the descriptor limit leaves.
api::Limits ServerLimits(size_t descriptors) {
  api::Limits l;
  l.HeaderTimeout = kHeaderTimeout;
  l.Lanes = api::ServiceLanes();
  if (const char* v = std::getenv("KORVANE_SERVER_LIMITS")) {
    if (auto err = api::ParseLimits(v, l)) log::Errorf("Ignoring KORVANE_SERVER_LIMITS. Err {}", err);
  }
  const size_t room = descriptors > 2 * kReservedDescriptors ? descriptors - kReservedDescriptors : descriptors / 2;
  if (l.MaxConns > room) {
    log::Infof("Serving at most {} connections at once ({} descriptors)", static_cast<int64_t>(room),
               static_cast<int64_t>(descriptors));
    l.MaxConns = room;
  }
  return l;
}

// The listener of the service's mode: AF_VSOCK port 8500, or the Unix socket.
base::UniqueFd OpenListener() {
  if (!liveDebugMode) {
    log::Infof("Listening for requests...");
    auto fd = api::ListenVsock(kVsockPort, kVsockBacklog);
    if (!fd.ok()) log::Fatalf("Failed to open vsock listener. Err {}", fd.error());
    return std::move(*fd);
  }
  std::error_code ec;
  std::filesystem::remove_all(kSocketPath, ec);
  if (ec) log::Fatalf("Unable to cleanup {}. Err {}", kSocketPath, base::PathError("unlinkat", kSocketPath, ec.value()));
  log::Infof("Listening for requests on {}...", kSocketPath);
  auto fd = api::ListenUnix(kSocketPath);
  if (!fd.ok()) log::Fatalf("Failed to open uds listener. Err {}", fd.error());
  return std::move(*fd);
}

// Serves until a stop signal (or a failure of the listener) and shuts the
// service down in order.
int Serve() {
  const base::Context stopping = base::Context::Background().WithCancel();
  std::thread monitor([&stopping] { app::DumpMemoryStats(stopping, std::chrono::seconds(1), app::statmFilePath); });

  // The guest network, the registry clients and the disks, as the service
  // runs them.
  app::ServiceParts parts;
  net::Network& network = parts.Network();

  const api::Limits limits = ServerLimits(RaiseDescriptorLimit());
  api::Server srv(parts.Handler(), limits);
  // The end of serving, once: DHCP leases released, interfaces brought down.
  std::atomic<bool> finishing{false};
  auto shutdownNet = [&network] {
    if (auto err = network.ShutdownNet()) log::Errorf("Failed to shutdown network: {}", err);
  };
  app::StopSignals signals({
      .Stop =
          [&srv, &limits] {
            log::Infof("No new requests; those in flight have {}ms to finish",
                       static_cast<int64_t>(limits.StopGrace.count()));
            srv.Shutdown(limits.StopGrace);
          },
      .Limit = limits.StopGrace + kStopSlack,
      .Overdue =
          [&finishing, &shutdownNet] {
            if (finishing.exchange(true)) return false;  // this thread is finishing already
            shutdownNet();
            return true;
          },
  });

  base::Error err = srv.Serve(OpenListener());
  if (!base::Is(err, api::Server::ErrServerClosed())) log::Fatalf("Stopped listening unexpectedly with error: {}", err);
  srv.Close();  // returns once no handler runs any more
  if (liveDebugMode) ::unlink(kSocketPath);
  if (finishing.exchange(true)) {
    // The stop ran late: the signal watcher shuts the network down and exits.
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  shutdownNet();
  parts.StopAnnouncing();
  stopping.Cancel();
  monitor.join();
  log::Infof("Stopped");
  return 0;
}

void PrintUsage(base::FlagSet& fs) {
  fs.Print("Available subcommand: client\n");
  fs.Print("Default flags:\n");
  fs.PrintDefaults();
}

int Run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  base::FlagSet fs(argc > 0 ? argv[0] : "korvane", base::FlagErrorHandling::Exit);
  std::string* loglevel = fs.String("loglevel", "debug", "Service log level. One of panic, fatal, error, warn, info, debug, trace.");
  bool* livedebug = fs.Bool("livedebug", false, "To enable live-debug mode of korvane.");
  net::dhcp::RegisterLogFlags(fs);
  fs.SetUsage([&fs] { PrintUsage(fs); });

  if (!args.empty() && args[0] == "client") {
    if (auto err = app::RunClientCmd(args)) {
      std::printf("Error: %s\n", err.Text().c_str());
      std::fflush(stdout);
      return 1;
    }
    return 0;
  }

  (void)fs.Parse(args);
  serviceLogLevel = *loglevel;
  liveDebugMode = *livedebug;
  setupGlobalLogging();
  if (std::getenv("LIVE_DEBUG") != nullptr) liveDebugMode = true;
  log::Infof("live debug mode: {}", liveDebugMode);
  runPreStartCmds();
  return Serve();
}

}  // namespace
}  // namespace korvane

int main(int argc, char** argv) {
  // A pull runs a few dozen short-lived threads; glibc would give most of
  // them a malloc arena of their own (up to eight per core), and what those
  // arenas keep after the pull stays resident. Two arenas serve the service
  // as fast. GLIBC_TUNABLES=glibc.malloc.arena_max=N still decides.
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables == nullptr || std::string(tunables).find("glibc.malloc.arena_max") == std::string::npos) {
    (void)mallopt(M_ARENA_MAX, 2);
  }
  return korvane::Run(argc, argv);
}
