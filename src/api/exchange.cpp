// One request in a lane's thread: the rest of its body, its handler, and
// its answer.
#include <execinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "api/response.h"
#include "api/server_state.h"

namespace korvane::api {

namespace {

// A body the handler did not read is read past, up to this much, to keep the
// connection; a larger rest closes it instead.
constexpr uint64_t kMaxDrainBytes = 256 * 1024;
// Once the stop has cancelled the requests in flight, their answers have
// this long to go out.
constexpr auto kStopWriteSlack = std::chrono::seconds(1);

Request MakeRequest(const RequestHead& head, const base::Context& ctx) {
  Request req;
  req.Method = head.Method;
  req.Target = head.Target;
  auto q = req.Target.find('?');
  req.Path = req.Target.substr(0, q);
  if (q != std::string::npos) req.Query = req.Target.substr(q + 1);
  req.Headers = head.Headers;
  req.RemoteAddr = "@";
  req.Ctx = ctx;
  return req;
}

// The body of one request as its handler reads it: what the loop read,
// then the rest off the connection by the body's deadline. A client that
// asked to be told before it sends the body gets the interim answer once
// the handler wants the body (never otherwise).
class BodyReading {
 public:
  BodyReading(Conn& c, Clock::time_point deadline, std::function<Clock::time_point()> writeDeadline)
      : c_(c),
        deadline_(deadline),
        writeDeadline_(std::move(writeDeadline)),
        invited_(!c.Reader->Head().ExpectContinue) {}

  base::Result<std::string> Read() {
    if (c_.BodyErr) {
      broken_ = true;
      return c_.BodyErr;
    }
    if (c_.BodyRead) return std::move(c_.Body);
    if (!invited_ && !c_.Reader->BodyDone() && c_.Buf.empty()) {
      invited_ = true;
      if (!SendAll(c_.Fd.get(), "HTTP/1.1 100 Continue\r\n\r\n", writeDeadline_())) {
        broken_ = true;
        return base::New(std::string("write: ") + std::strerror(errno));
      }
    }
    invited_ = true;
    return ReadRest(std::move(c_.Body));
  }

  // Reading the body failed (the connection is out of step).
  bool Broken() const { return broken_; }
  // The client was told to send the body (or did not wait to be).
  bool Invited() const { return invited_; }
  Clock::time_point Deadline() const { return deadline_; }

 private:
  base::Result<std::string> ReadRest(std::string body) {
    RequestReader& reader = *c_.Reader;
    while (true) {
      auto rs = reader.ReadBody(c_.Buf, &body);
      if (rs == RequestReader::Status::Done) return body;
      if (rs == RequestReader::Status::Failed) {
        broken_ = true;
        if (reader.FailStatus() == 413) return ErrBodyTooLarge();
        return base::New(reader.FailReason());
      }
      ssize_t r = ReadSome(c_.Fd.get(), c_.Buf, deadline_);
      if (r <= 0) {
        broken_ = true;
        if (r == 0) return base::New("unexpected EOF");
        if (Clock::now() >= deadline_) return base::New("i/o timeout: the body did not arrive in time");
        return base::New(std::string("read: ") + std::strerror(errno));
      }
    }
  }

  Conn& c_;
  const Clock::time_point deadline_;
  const std::function<Clock::time_point()> writeDeadline_;
  bool invited_;
  bool broken_ = false;
};

void LogPanic(const std::string& remote, const std::string& what) {
  std::string msg = "http: panic serving " + remote + ": " + what + "\n";
  (void)!::write(2, msg.data(), msg.size());
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, 2);
}

// Runs the handler; false when it threw (logged with the stack).
bool RunHandler(const Handler& handler, ResponseWriter& w, const Request& req) {
  try {
    handler(w, req);
    return true;
  } catch (const std::exception& e) {
    LogPanic(req.RemoteAddr, e.what());
  } catch (...) {
    LogPanic(req.RemoteAddr, "unknown exception");
  }
  return false;
}

// Reads past the body the handler left, so that the connection's next
// request starts where it should; false when that cannot be done (a broken
// or too large rest).
bool ReadPastBody(Conn& c, Clock::time_point deadline) {
  RequestReader& reader = *c.Reader;
  while (true) {
    auto rs = reader.ReadBody(c.Buf, nullptr);
    if (rs == RequestReader::Status::Done) return true;
    if (rs == RequestReader::Status::Failed || reader.BodyBytes() > kMaxDrainBytes ||
        ReadSome(c.Fd.get(), c.Buf, deadline) <= 0) {
      return false;
    }
  }
}

}  // namespace

void Server::State::RunNext(size_t lane) {
  Conn* c = nullptr;
  {
    std::lock_guard lk(mu_);
    auto& w = lanes_[lane].Waiting;
    if (w.empty()) return;  // taken out of the queue meanwhile
    c = w.front();
    w.pop_front();
    lanes_[lane].Running++;
    c->Phase = ConnPhase::Running;
    buffered_ -= c->Held;
    c->Held = 0;
  }
  running_++;
  bool keep = ServeRequest(*c);
  running_--;
  {
    std::lock_guard lk(mu_);
    lanes_[lane].Running--;
    inbox_.emplace_back(c, keep);
  }
  WakeLoop();
}

Clock::time_point Server::State::WriteDeadline() const {
  auto t = Clock::now() + limits_.WriteTimeout;
  if (stopping_) {
    std::lock_guard lk(mu_);
    t = std::min(t, std::max(cancelAt_, Clock::now()) + kStopWriteSlack);
  }
  return t;
}

// Runs the handler of c's request and writes its answer. False when the
// connection is to be closed.
bool Server::State::ServeRequest(Conn& c) {
  const RequestHead& head = c.Reader->Head();
  Request req = MakeRequest(head, c.Ctx);
  // What the loop did not read of the body is read here, from now on.
  BodyReading body(c, Clock::now() + limits_.BodyTimeout, [this] { return WriteDeadline(); });
  req.BodyReader = [&body] { return body.Read(); };

  BufferedWriter w;
  if (!RunHandler(handler_, w, req)) return false;

  // Keep the connection in step: read past a body the handler left.
  bool keepAlive = head.KeepAlive && !stopping_;
  if (!c.Reader->BodyDone() && !body.Broken() && !c.BodyErr) {
    // A body never invited is not waited for.
    if (!body.Invited() || !ReadPastBody(c, body.Deadline())) keepAlive = false;
  }
  if (body.Broken() || c.BodyErr) keepAlive = false;
  if (!SendAll(c.Fd.get(), w.Serialize(req.Method == "HEAD", keepAlive), WriteDeadline())) return false;
  if (!keepAlive) {
    if (!c.Reader->BodyDone()) LingeringClose(c.Fd.get());
    return false;
  }
  return true;
}

}  // namespace korvane::api
