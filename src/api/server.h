// Listeners and the connection loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "api/http.h"

namespace korvane::api {

// Removes whatever stands at path, then listens on a Unix stream socket there.
base::Result<int> ListenUnix(const std::string& path);
// AF_VSOCK stream socket bound to any CID on port, listening with backlog.
base::Result<int> ListenVsock(unsigned port, int backlog);

// What one connection may take. The defaults are the service's values.
struct Limits {
  // The request line and all headers must arrive within this time of the
  // server starting to read the request.
  std::chrono::milliseconds headerTimeout{1000};
  // The whole body must arrive within this time after the headers.
  std::chrono::milliseconds bodyTimeout{30000};
  // A kept-alive connection with no request in flight is closed after this.
  std::chrono::milliseconds idleTimeout{180000};
  // An answer must be taken by the client within this time.
  std::chrono::milliseconds writeTimeout{30000};
  size_t maxHeaderBytes = 64 * 1024;  // 431 beyond
  uint64_t maxBodyBytes = uint64_t{32} << 20;  // 413 beyond
  // Connections served at once; further ones wait in the listen backlog.
  size_t maxConns = 1024;
};

// Replaces values of l from "name=value,..." (headerTimeout, bodyTimeout,
// idleTimeout, writeTimeout in milliseconds; maxHeaderBytes, maxBodyBytes,
// maxConns). Unknown names and bad numbers are errors; l is then unchanged.
base::Error ParseLimits(std::string_view text, Limits& l);

class Server {
 public:
  Server(Handler handler, Limits limits = Limits());
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts until Close; a thread per connection, at most Limits::maxConns
  // at once. Returns the closed error after Close, or the accept failure
  // that ended it.
  base::Error Serve(int listenFd);
  // Stops accepting, closes this server's connections (handlers still
  // running see their request's context cancelled) and waits until every
  // connection's thread has ended, so no handler runs once it returns. Not
  // to be called from a handler.
  void Close();
  static const base::Error& ErrServerClosed();

  // Connections being served now.
  size_t ActiveConnections() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace korvane::api
