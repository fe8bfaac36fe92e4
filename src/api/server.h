// Listeners and the connection loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "api/http.h"

namespace korvane::api {

// Removes whatever stands at path, then listens on a Unix stream socket there.
base::Result<int> ListenUnix(const std::string& path);
// AF_VSOCK stream socket bound to any CID on port, listening with backlog.
base::Result<int> ListenVsock(unsigned port, int backlog);

// A kind of work with threads of its own: the requests whose paths it names
// run on at most `workers` threads, in the order they arrived; at most
// `queue` more wait for one (a request beyond that is answered 503 at once).
// The lane without paths takes every other request.
struct Lane {
  std::string name;
  std::vector<std::string> paths;
  size_t workers = 8;
  size_t queue = 256;
};

// What the server may take. The defaults are the service's values.
struct Limits {
  // The request line and all headers must arrive within this time of the
  // server starting to read the request.
  std::chrono::milliseconds headerTimeout{1000};
  // The whole body must arrive within this time after the server starts
  // reading it (after the head, or, for a body the handler reads itself,
  // once the request has left its queue).
  std::chrono::milliseconds bodyTimeout{30000};
  // A kept-alive connection with no request in flight is closed after this.
  std::chrono::milliseconds idleTimeout{180000};
  // An answer must be taken by the client within this time.
  std::chrono::milliseconds writeTimeout{30000};
  size_t maxHeaderBytes = 64 * 1024;  // 431 beyond
  uint64_t maxBodyBytes = uint64_t{32} << 20;  // 413 beyond
  // Connections open at once (each costs a descriptor and a few hundred
  // bytes while it waits); further ones wait in the listen backlog.
  size_t maxConns = 4096;
  // Bytes read from clients and not yet in a handler's hands (heads being
  // read, small bodies, queued requests); a request that would go past it
  // is answered 503.
  size_t maxBufferedBytes = 16u << 20;
  // After Shutdown, requests in flight have this long to finish before
  // their contexts are cancelled.
  std::chrono::milliseconds stopGrace{5000};
  // The kinds of work, each with its threads and queue.
  std::vector<Lane> lanes = {Lane{"all", {}, 16, 1024}};
};

// Replaces values of l from "name=value,..." (headerTimeout, bodyTimeout,
// idleTimeout, writeTimeout, stopGrace in milliseconds; maxHeaderBytes,
// maxBodyBytes, maxConns, maxBufferedBytes; <lane>.workers and <lane>.queue
// for the lanes of l). Unknown names and bad numbers are errors; l is then
// unchanged.
base::Error ParseLimits(std::string_view text, Limits& l);

// The HTTP/1.1 server. One thread (Serve's) runs the event loop: it accepts
// connections, reads heads and small bodies, keeps idle connections, and
// hands each whole request to its lane, whose threads run the handler and
// write the answer. A connection waiting anywhere costs no thread. While a
// request waits or runs, the loop watches its connection: a client that goes
// away takes its request out of the queue, or cancels its context.
class Server {
 public:
  Server(Handler handler, Limits limits = Limits());
  ~Server();  // Close
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves the listener (and closes it once the stop begins) until the stop
  // is complete: every connection closed and no handler running. Returns
  // the closed error then, or the accept failure that ended it.
  base::Error Serve(int listenFd);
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
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace korvane::api
