// The server's inside, shared by its files (server.cpp: the event loop and
// the lanes; connection.cpp: a connection's steps in the loop; exchange.cpp:
// a request in a lane's thread). Included by those files only.
//
//   accept -> Head -> Body -> Queued -> Running -> (keep-alive) Idle -> Head ...
//   (the loop: heads, small bodies,      (a lane's thread: the rest of a large
//    idle connections; 4xx and 503        body, the handler, the answer)
//    answered here)
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/fd.h"
#include "base/pool.h"
#include "api/reader.h"
#include "api/server.h"
#include "api/socket_io.h"

namespace korvane::api {

enum class ConnPhase {
  Head,      // reading a head (the loop)
  Body,      // reading a small body (the loop)
  Queued,    // waiting in its lane
  Running,   // in a lane's thread
  Idle,      // kept alive between requests (the loop)
  Draining,  // answered by the loop; read past until it closes
};

struct Conn {
  uint64_t Id = 0;
  base::UniqueFd Fd;
  // Set by the loop, except Queued -> Running (by the lane's thread, under the state's lock).
  std::atomic<ConnPhase> Phase{ConnPhase::Head};
  bool Started = false;  // Head: bytes of this request have come
  std::string Buf;       // read and not yet parsed
  std::unique_ptr<RequestReader> Reader;
  std::string Body;       // the decoded body read so far
  bool BodyRead = false;  // the whole body is in Body
  base::Error BodyErr;    // reading the body failed (the handler's read reports it)
  size_t LaneIndex = 0;
  base::Context Ctx = base::Context::Background();  // the request's, once queued
  std::optional<Clock::time_point> Timer;
  size_t Held = 0;     // bytes of this connection counted in the state's buffered bytes
  size_t Drained = 0;  // Draining: bytes read past
  uint32_t Events = 0;
};

class Server::State : public std::enable_shared_from_this<State> {
 public:
  State(Handler handler, Limits limits);

  // Runs the loop over listener until the stop is complete; see Server::Serve.
  base::Error Serve(base::UniqueFd listener);
  // Begins the stop (or shortens its grace); see Server::Shutdown.
  void RequestStop(std::chrono::milliseconds grace);
  // Waits until Serve has returned, if it runs.
  void WaitEnded();
  size_t OpenConnections() const { return open_; }
  size_t RunningRequests() const { return running_; }

 private:
  struct LaneState {
    Lane Config;
    std::deque<Conn*> Waiting;
    size_t Running = 0;  // taken by the lane's threads
    std::unique_ptr<base::WorkerPool> Pool;
  };

  // The loop (server.cpp).
  base::Error Run();
  base::Error Watch();
  int NextTimeout();
  void FireTimers();
  void AcceptAll();
  void ArmListener();
  void TakeInbox();
  void Reuse(Conn& c);
  void CheckStop();
  void BeginStop();
  void WakeLoop();
  size_t LaneOf(const std::string& path) const;
  void Enqueue(Conn& c);
  bool Queue(Conn& c, size_t& waiting);
  bool Unqueue(Conn& c);

  // A connection's steps in the loop (connection.cpp).
  Conn* AddConn(base::UniqueFd fd);
  void CloseConn(Conn& c);
  void SetEvents(Conn& c, uint32_t events);
  void SetTimer(Conn& c, std::optional<Clock::time_point> t);
  void Recount(Conn& c);
  void OnEvent(Conn& c);
  void ReadInput(Conn& c);
  void Advance(Conn& c, bool eof, int err);
  bool AdvanceHead(Conn& c, bool eof, int err);
  void AdvanceBody(Conn& c, bool eof, int err);
  void Answer(Conn& c, const std::string& bytes);
  void AnswerBusy(Conn& c, const std::string& why, bool stoppingNow);
  void Drain(Conn& c);
  void OnTimer(Conn& c);

  // The lanes' threads (exchange.cpp).
  void RunNext(size_t lane);
  bool ServeRequest(Conn& c);
  Clock::time_point WriteDeadline() const;

  Handler handler_;
  Limits limits_;
  ReadLimits readLimits_;
  // The parent of every request's context: cancelled once the stop's grace is over.
  base::Context serverCtx_ = base::Context::Background().WithCancel();
  base::UniqueFd wake_;  // eventfd: workers and Shutdown wake the loop

  // Shared with the lanes' threads and with Shutdown and Close, under mu_.
  mutable std::mutex mu_;
  std::condition_variable loopEnded_;
  std::vector<LaneState> lanes_;
  std::vector<std::pair<Conn*, bool>> inbox_;  // requests done, and whether their connection stays
  bool stopRequested_ = false;
  Clock::time_point cancelAt_;  // when the requests in flight are cancelled
  bool serving_ = false, ended_ = false;

  std::atomic<bool> stopping_{false};  // set with stopRequested_, read without the lock
  std::atomic<size_t> open_{0}, running_{0}, buffered_{0};

  // The loop's own.
  base::UniqueFd ep_;
  base::UniqueFd listener_;
  bool listenArmed_ = false;
  std::optional<Clock::time_point> acceptResume_;  // accepting pauses after a transient failure
  std::chrono::milliseconds acceptPause_{0};
  base::Error acceptErr_;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns_;
  std::set<std::pair<Clock::time_point, uint64_t>> timers_;
  uint64_t nextId_ = 2;
  bool stopBegun_ = false, cancelled_ = false;
};

// Bodies up to this size are read by the loop before the request is queued.
inline constexpr size_t kLoopBodyBytes = 64 * 1024;

}  // namespace korvane::api
