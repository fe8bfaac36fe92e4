// The signals that end serving. SIGTERM (what systemd sends to stop the
// unit) and SIGINT (Ctrl-C) begin an orderly stop; a second one exits at
// once with 128 + its number, as a shell reports a process it killed. A stop
// that takes longer than its limit is cut short: after the caller's last
// words (`Overdue`), the process exits with status 0.
//
// The handlers only write the signal's number to a pipe; a thread of this
// object's reads it and acts, so the actions may log and take locks. No
// signal is blocked anywhere, so child processes start with the usual mask.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "base/fd.h"

namespace korvane::app {

class StopSignals {
 public:
  struct Actions {
    // The first signal: begins the stop (returns at once).
    std::function<void()> Stop;
    // How long the stop may take from the first signal.
    std::chrono::milliseconds Limit{0};
    // Past the limit: what the process still owes the world before it
    // exits with status 0 (it runs in this object's thread); false when the
    // process is finishing on its own already and must not exit here.
    std::function<bool()> Overdue;
  };

  // Installs the handlers of SIGTERM and SIGINT and starts the thread.
  explicit StopSignals(Actions actions);
  // Stops the thread; the signals' default actions are restored.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  void Run();

  Actions actions_;
  base::UniqueFd signals_;        // read end of the handlers' pipe
  base::UniqueFd signalsWriter_;  // its write end (the handlers write to it)
  base::UniqueFd done_;     // eventfd: the destructor ends the thread
  std::thread thread_;
};

}  // namespace korvane::app
