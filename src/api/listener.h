// The service's listening sockets, and taking connections off them.
#pragma once

#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace korvane::api {

// Listens on a Unix stream socket at path (where nothing may stand yet).
base::Result<base::UniqueFd> ListenUnix(const std::string& path);
// AF_VSOCK stream socket bound to any CID on port, listening with backlog.
base::Result<base::UniqueFd> ListenVsock(unsigned port, int backlog);

// Takes one waiting connection off the listener, non-blocking and closed on
// exec; nothing (errno set) when none can be taken.
base::UniqueFd AcceptConn(int listenFd);

// Whether an accept failure passes by itself (descriptors or memory short
// for now, a connection gone before it was taken): accepting pauses and
// resumes instead of ending the server.
bool TemporaryAcceptError(int err);

}  // namespace korvane::api
