// The HTTP/1.1 server of the service.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "base/error.h"
#include "base/fd.h"
#include "api/http.h"
#include "api/limits.h"

namespace korvane::api {

// One thread (Serve's) runs the event loop: it accepts connections, reads
// heads and small bodies, keeps idle connections, and hands each whole
// request to its lane, whose threads run the handler and write the answer.
// A connection waiting anywhere costs no thread. While a request waits or
// runs, the loop watches its connection: a client that goes away takes its
// request out of the queue, or cancels its context.
class Server {
 public:
  Server(Handler handler, Limits limits = Limits());
  ~Server();  // Close
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves the listener (and closes it once the stop begins) until the stop
  // is complete: every connection closed and no handler running. Returns
  // the closed error then, or the accept failure that ended it.
  base::Error Serve(base::UniqueFd listener);
  // Begins an orderly stop and returns at once: no connection is accepted
  // any more (what waits in the backlog is answered 503), queued requests
  // are answered 503, idle connections closed, and requests in flight have
  // `grace` to finish before their contexts are cancelled; their answers are
  // still written. A later call may shorten the grace, never lengthen it.
  void Shutdown(std::chrono::milliseconds grace);
  // Shutdown with no grace, then waits until no handler runs any more (and
  // Serve has returned). Not to be called from a handler.
  void Close();
  static const base::Error& ErrServerClosed();

  // Connections open now.
  size_t ActiveConnections() const;
  // Handlers running now.
  size_t RunningRequests() const;

 private:
  class State;
  std::shared_ptr<State> st_;
};

}  // namespace korvane::api
