// A connection's steps in the server's event loop: reading heads and small
// bodies, answering what the loop answers itself (4xx, 503), reading past a
// closing connection, and watching a connection whose request waits or runs.
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "base/log.h"
#include "api/response.h"
#include "api/server_state.h"

namespace korvane::api {

namespace {

// What one read of a connection takes at most.
constexpr size_t kReadChunk = 16 * 1024;
// How long a connection answered by the loop is read past before it closes.
constexpr auto kDrainTime = std::chrono::milliseconds(500);
constexpr size_t kDrainBytes = 1 << 20;

}  // namespace

// Watches a new connection for its head; nothing when it cannot be watched.
Conn* Server::State::AddConn(base::UniqueFd fd) {
  auto c = std::make_unique<Conn>();
  c->Id = nextId_++;
  c->Fd = std::move(fd);
  c->Reader = std::make_unique<RequestReader>(readLimits_);
  c->Events = EPOLLIN | EPOLLRDHUP;
  struct epoll_event ev = {};
  ev.events = c->Events;
  ev.data.u64 = c->Id;
  if (::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, c->Fd.get(), &ev) != 0) {
    log::Errorf("http: cannot watch a connection: {}", base::SyscallError("epoll_ctl", errno));
    return nullptr;  // closed with c
  }
  SetTimer(*c, Clock::now() + limits_.HeaderTimeout);
  Conn* added = c.get();
  conns_.emplace(c->Id, std::move(c));
  open_++;
  return added;
}

void Server::State::CloseConn(Conn& c) {
  SetTimer(c, std::nullopt);
  buffered_ -= c.Held;
  c.Held = 0;
  ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, c.Fd.get(), nullptr);
  conns_.erase(c.Id);  // closes the descriptor
  open_--;
  ArmListener();
}

void Server::State::SetEvents(Conn& c, uint32_t events) {
  if (c.Events == events) return;
  struct epoll_event ev = {};
  ev.events = events;
  ev.data.u64 = c.Id;
  ::epoll_ctl(ep_.get(), EPOLL_CTL_MOD, c.Fd.get(), &ev);
  c.Events = events;
}

void Server::State::SetTimer(Conn& c, std::optional<Clock::time_point> t) {
  if (c.Timer) timers_.erase({*c.Timer, c.Id});
  c.Timer = t;
  if (t) timers_.emplace(*t, c.Id);
}

// What the connection holds in the loop: its head, its unparsed bytes and its body.
void Server::State::Recount(Conn& c) {
  size_t now = c.Buf.size() + c.Body.size() + (c.Reader ? static_cast<size_t>(c.Reader->HeadBytes()) : 0);
  if (now >= c.Held) buffered_ += now - c.Held;
  else buffered_ -= c.Held - now;
  c.Held = now;
}

void Server::State::OnEvent(Conn& c) {
  switch (c.Phase) {
    case ConnPhase::Head:
    case ConnPhase::Body:
    case ConnPhase::Idle:
      ReadInput(c);
      return;
    case ConnPhase::Draining:
      Drain(c);
      return;
    case ConnPhase::Queued:
    case ConnPhase::Running:
      break;
  }
  // Queued or Running: the client went away (hang-up, reset or half-close;
  // the watch is one-shot). A queued request is dropped; a running one is
  // cancelled and its thread answers and hands the connection back.
  if (Unqueue(c)) {
    CloseConn(c);
    return;
  }
  c.Ctx.Cancel();
}

void Server::State::ReadInput(Conn& c) {
  bool eof = false;
  int err = 0;
  for (int chunks = 0; chunks < 4; chunks++) {
    // The loop holds a head and a small body, no more.
    if (c.Phase == ConnPhase::Body && c.Buf.size() + c.Body.size() > kLoopBodyBytes) break;
    char tmp[kReadChunk];
    ssize_t n = ::recv(c.Fd.get(), tmp, sizeof tmp, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) err = errno;
      break;
    }
    if (n == 0) {
      eof = true;
      break;
    }
    if (buffered_ + static_cast<size_t>(n) > limits_.MaxBufferedBytes) {
      AnswerBusy(c, "too much request data waiting", false);
      return;
    }
    c.Buf.append(tmp, static_cast<size_t>(n));
    c.Started = true;
    Recount(c);
    if (static_cast<size_t>(n) < sizeof tmp) break;
  }
  Advance(c, eof, err);
}

// Moves the connection on with what it has read.
void Server::State::Advance(Conn& c, bool eof, int err) {
  if (c.Phase == ConnPhase::Idle) {
    if (c.Buf.empty()) {
      if (eof || err) CloseConn(c);
      return;
    }
    c.Phase = ConnPhase::Head;
    SetTimer(c, Clock::now() + limits_.HeaderTimeout);
  }
  if (c.Phase == ConnPhase::Head && !AdvanceHead(c, eof, err)) return;
  if (c.Phase == ConnPhase::Body) AdvanceBody(c, eof, err);
}

// Reads the head; true when the body is to be read by the loop next.
bool Server::State::AdvanceHead(Conn& c, bool eof, int err) {
  RequestReader::Status st = c.Reader->ReadHead(c.Buf);
  Recount(c);
  if (st == RequestReader::Status::NeedMore) {
    if (eof || err) CloseConn(c);  // no answer
    return false;
  }
  if (st == RequestReader::Status::Failed) {
    Answer(c, HeadFailureAnswer(c.Reader->FailStatus(), c.Reader->FailReason()));
    return false;
  }
  if (stopBegun_) {
    AnswerBusy(c, "the service is stopping", true);
    return false;
  }
  const RequestHead& head = c.Reader->Head();
  c.LaneIndex = LaneOf(head.Target.substr(0, head.Target.find('?')));
  if (head.ExpectContinue) {
    // The client sends the body once the handler asks for it.
    Enqueue(c);
    return false;
  }
  c.Phase = ConnPhase::Body;
  SetTimer(c, Clock::now() + limits_.BodyTimeout);
  return true;
}

// Reads a small body; a larger one goes on in the lane's thread.
void Server::State::AdvanceBody(Conn& c, bool eof, int err) {
  RequestReader::Status st = c.Reader->ReadBody(c.Buf, &c.Body);
  Recount(c);
  if (st == RequestReader::Status::Done) {
    c.BodyRead = true;
  } else if (st == RequestReader::Status::Failed) {
    c.BodyErr = c.Reader->FailStatus() == 413 ? ErrBodyTooLarge() : base::New(c.Reader->FailReason());
  } else if (eof || err) {
    CloseConn(c);  // the rest of the request can never come: nobody to answer
    return;
  } else if (c.Buf.size() + c.Body.size() <= kLoopBodyBytes) {
    return;  // more to come
  }
  Enqueue(c);
}

// Sends what the socket takes of an answer written by the loop, then reads
// past what the client still sends until it closes.
void Server::State::Answer(Conn& c, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(c.Fd.get(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::shutdown(c.Fd.get(), SHUT_WR);
  c.Phase = ConnPhase::Draining;
  c.Buf.clear();
  c.Body.clear();
  c.Reader.reset();
  Recount(c);
  SetEvents(c, EPOLLIN | EPOLLRDHUP);
  SetTimer(c, Clock::now() + kDrainTime);
}

void Server::State::AnswerBusy(Conn& c, const std::string& why, bool stoppingNow) {
  Answer(c, BusyAnswer(why, stoppingNow));
}

void Server::State::Drain(Conn& c) {
  char tmp[kReadChunk];
  while (true) {
    ssize_t n = ::recv(c.Fd.get(), tmp, sizeof tmp, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) break;
    c.Drained += static_cast<size_t>(n);
    if (c.Drained > kDrainBytes) break;
  }
  CloseConn(c);
}

void Server::State::OnTimer(Conn& c) {
  c.Timer.reset();
  if (c.Phase == ConnPhase::Body) {
    // The handler's read of the body reports it.
    c.BodyErr = base::New("i/o timeout: the body did not arrive in time");
    Enqueue(c);
    return;
  }
  CloseConn(c);  // a head that did not come in time (no answer), an idle or a drained connection
}

}  // namespace korvane::api
