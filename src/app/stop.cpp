/*
 * Turns SIGTERM and SIGINT into a stop with a time limit, run on an ordinary thread. The handler
 * only writes the signal's number to a pipe; Run polls that pipe, calls the Stop action on the
 * first signal and starts the limit. A second signal ends the process at once, and an expired
 * limit ends it unless Overdue declines. The handler reaches the pipe through one global, so only
 * one StopSignals object may exist at a time.
 */
#include "app/stop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/log.h"

namespace korvane::app {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT};

// Write end of the pipe the handlers write to (held by the StopSignals
// object; a plain int, which is all a handler may read).
int gSignalPipe = -1;

// Restricted to write, which is async-signal-safe. errno is restored because the interrupted code
// may be about to read it. The pipe is non-blocking, so a full one drops the byte instead of
// hanging the handler.
extern "C" void OnStopSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(gSignalPipe, &b, 1);
  errno = saved;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    default: return "a signal";
  }
}

}  // namespace

StopSignals::StopSignals(Actions actions) : actions_(std::move(actions)) {
  int p[2];
  // On failure no handler is installed and no thread starts, so the signals keep their previous
  // effect.
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
    log::Errorf("Cannot watch for stop signals. Err {}", base::SyscallError("pipe2", errno));
    return;
  }
  signals_.reset(p[0]);
  signalsWriter_.reset(p[1]);
  gSignalPipe = p[1];
  done_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  struct sigaction sa = {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  // Installed only once the pipe is in place, since a signal may arrive immediately.
  for (int sig : kStopSignals) ::sigaction(sig, &sa, nullptr);
  thread_ = std::thread([this] { Run(); });
}

StopSignals::~StopSignals() {
  struct sigaction sa = {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  // The default action returns before the pipe is closed, so later signals do not write to a
  // closed descriptor.
  for (int sig : kStopSignals) ::sigaction(sig, &sa, nullptr);
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!::write(done_.get(), &one, sizeof one);
    thread_.join();
  }
  gSignalPipe = -1;
  signalsWriter_.reset();
}

void StopSignals::Run() {
  using Clock = std::chrono::steady_clock;
  bool stopping = false;
  bool timing = false;  // the stop's limit runs
  Clock::time_point overdueAt{};
  while (true) {
    int timeout = -1;
    if (timing) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(overdueAt - Clock::now()).count();
      // A negative timeout would make poll wait forever, so a limit already passed becomes 0.
      timeout = static_cast<int>(std::max<int64_t>(ms, 0));
    }
    struct pollfd p[2] = {{signals_.get(), POLLIN, 0}, {done_.get(), POLLIN, 0}};
    int n = ::poll(p, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (p[1].revents != 0) return;
    if (n == 0) {
      // The stop takes too long: what runs is left to the end of the process.
      timing = false;
      // False means another thread is already finishing. With timing off, the loop then waits
      // without limit for the destructor or another signal.
      if (actions_.Overdue && !actions_.Overdue()) continue;
      log::Errorf("Stopping took longer than {}ms; exiting without waiting for the requests that still run",
                  static_cast<int64_t>(actions_.Limit.count()));
      // Skips destructors and exit handlers, which could wait for or collide with threads still
      // running.
      std::_Exit(0);
    }
    unsigned char sig;
    while (::read(signals_.get(), &sig, 1) == 1) {
      if (stopping) {
        log::Errorf("Received {} again: exiting at once", SignalName(sig));
        // The shell's convention for death by signal: SIGINT (2) gives 130, SIGTERM (15) gives
        // 143.
        std::_Exit(128 + sig);
      }
      log::Infof("Received {}: stopping", SignalName(sig));
      stopping = true;
      timing = true;
      // Set before Stop is called, so time spent there counts. Stop runs on this thread and should
      // return quickly: until it does, neither the limit nor a second signal is noticed.
      overdueAt = Clock::now() + actions_.Limit;
      if (actions_.Stop) actions_.Stop();
    }
  }
}

}  // namespace korvane::app
