// What the HTTP server may take: its time limits, sizes and kinds of work.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvane::api {

// A kind of work with threads of its own: the requests whose paths it names
// run on at most `Workers` threads, in the order they arrived; at most
// `Queue` more wait for one (a request beyond that is answered 503 at once).
// The lane without paths takes every other request.
struct Lane {
  std::string Name;
  std::vector<std::string> Paths;
  size_t Workers = 8;
  size_t Queue = 256;
};

// What the server may take. The defaults are the service's values.
struct Limits {
  // The request line and all headers must arrive within this time of the
  // server starting to read the request.
  std::chrono::milliseconds HeaderTimeout{1000};
  // The whole body must arrive within this time after the server starts
  // reading it (after the head, or, for a body the handler reads itself,
  // once the request has left its queue).
  std::chrono::milliseconds BodyTimeout{30000};
  // A kept-alive connection with no request in flight is closed after this.
  std::chrono::milliseconds IdleTimeout{180000};
  // An answer must be taken by the client within this time.
  std::chrono::milliseconds WriteTimeout{30000};
  size_t MaxHeaderBytes = 64 * 1024;  // 431 beyond
  uint64_t MaxBodyBytes = uint64_t{32} << 20;  // 413 beyond
  // Connections open at once (each costs a descriptor and a few hundred
  // bytes while it waits); further ones wait in the listen backlog.
  size_t MaxConns = 4096;
  // Bytes read from clients and not yet in a handler's hands (heads being
  // read, small bodies, queued requests); a request that would go past it
  // is answered 503.
  size_t MaxBufferedBytes = 16u << 20;
  // After Shutdown, requests in flight have this long to finish before
  // their contexts are cancelled.
  std::chrono::milliseconds StopGrace{5000};
  // The kinds of work, each with its threads and queue.
  std::vector<Lane> Lanes = {Lane{"all", {}, 16, 1024}};
};

// Replaces values of l from "name=value,..." (headerTimeout, bodyTimeout,
// idleTimeout, writeTimeout, stopGrace in milliseconds; maxHeaderBytes,
// maxBodyBytes, maxConns, maxBufferedBytes; <lane>.workers and <lane>.queue
// for the lanes of l). Unknown names and bad numbers are errors; l is then
// unchanged.
base::Error ParseLimits(std::string_view text, Limits& l);

}  // namespace korvane::api
