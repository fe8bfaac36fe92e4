// Blocking reads and writes with a deadline on the non-blocking sockets of
// the server's connections, for the lanes' threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace korvane::api {

using Clock = std::chrono::steady_clock;

// Waits until fd is ready for events (poll's) or deadline passes. True when ready.
bool WaitReady(int fd, short events, Clock::time_point deadline);
// Sends all of data by deadline; false when the peer or the time failed (errno tells).
bool SendAll(int fd, const std::string& data, Clock::time_point deadline);
// Reads what is there into buf, waiting until deadline. Returns bytes read,
// 0 at end of stream, -1 on error or time-out.
ssize_t ReadSome(int fd, std::string& buf, Clock::time_point deadline);
// Closes a connection whose client may still be sending: stop writing, then
// read what is in flight for a moment, so that the answer is not lost to a
// reset caused by unread bytes.
void LingeringClose(int fd);

}  // namespace korvane::api
