// A clock that moves only when the test (or a fake link) moves it, and a fake
// link whose scripted server answers the client's messages at chosen times.
#pragma once

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/netaddr.h"
#include "net/dhcp4/clock.h"
#include "net/dhcp4/conn.h"
#include "net/dhcp4/message.h"
#include "net/dhcp4/packet.h"

namespace korvane::net::dhcp4::testing {

// Starts at an arbitrary point; real threads that sleep on it wake when it
// is advanced past their deadline (or when their context is done).
class FakeClock : public Clock {
 public:
  FakeClock() : now_(TimePoint(std::chrono::hours(1000))) {}
  TimePoint Start() const { return TimePoint(std::chrono::hours(1000)); }

  TimePoint Now() override {
    std::lock_guard<std::mutex> g(mu_);
    return now_;
  }
  void Advance(Duration d) {
    std::lock_guard<std::mutex> g(mu_);
    now_ += d;
    cv_.notify_all();
  }
  void AdvanceTo(TimePoint t) {
    std::lock_guard<std::mutex> g(mu_);
    if (t > now_) now_ = t;
    cv_.notify_all();
  }

  bool SleepUntil(TimePoint t, const base::Context& ctx) override {
    // Registered before the lock is taken: it runs at once when ctx is done.
    auto wake = ctx.OnDone([this] {
      { std::lock_guard<std::mutex> g(mu_); }
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> l(mu_);
    sleepers_.push_back(t);
    cv_.notify_all();
    bool reached;
    while (true) {
      if (ctx.Done()) {
        reached = false;
        break;
      }
      if (now_ >= t) {
        reached = true;
        break;
      }
      cv_.wait(l);
    }
    sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), t));
    cv_.notify_all();
    return reached;
  }

  // The descriptor is real and its readiness is not driven by this clock:
  // look at it, the time and the context now and then.
  base::Result<bool> WaitReadable(int fd, TimePoint t, const base::Context& ctx) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      ++readers_;
      cv_.notify_all();
    }
    struct Leave {
      FakeClock& Clock;
      ~Leave() {
        std::lock_guard<std::mutex> g(Clock.mu_);
        --Clock.readers_;
      }
    } leave{*this};
    while (true) {
      if (auto err = ctx.Err()) return err;
      if (Now() >= t) return false;
      struct pollfd p = {fd, POLLIN, 0};
      int n = ::poll(&p, 1, 2);
      if (n > 0) return true;
    }
  }

  // Waits (real time, at most timeout) until a thread sleeps until t.
  bool WaitSleeper(TimePoint t, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [&] { return std::find(sleepers_.begin(), sleepers_.end(), t) != sleepers_.end(); });
  }
  // Moves the time on by d once a thread waits for a packet (real time, at
  // most timeout): a deadline the client takes after its send is then taken
  // before the time moves. False when nobody came to wait.
  bool AdvanceWhenReading(Duration d, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> l(mu_);
    if (!cv_.wait_for(l, timeout, [&] { return readers_ > 0; })) return false;
    now_ += d;
    cv_.notify_all();
    return true;
  }
  // Waits until some thread sleeps; returns its deadline.
  std::optional<TimePoint> WaitAnySleeper(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> l(mu_);
    if (!cv_.wait_for(l, timeout, [&] { return !sleepers_.empty(); })) return std::nullopt;
    return sleepers_.back();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_;
  std::vector<TimePoint> sleepers_;
  int readers_ = 0;  // threads in WaitReadable
};

// What the client sent, decoded.
struct Sent {
  Duration At;  // since the clock's start
  base::IP Src, Dst;
  uint16_t SrcPort, DstPort;
  Message Msg;
};

// The server's script: given a message the client sent (and when), the
// packets to deliver and how long after the send each arrives.
struct Reply {
  Duration After;
  Bytes Packet;  // a whole IPv4 packet
};
using Script = std::function<std::vector<Reply>(const Sent&)>;

// An IPv4 packet from a server to the client port carrying m.
inline Bytes ServerPacket(const Message& m, const base::IP& server = base::IP::V4(10, 0, 0, 1)) {
  Bytes payload = m.ToBytes();
  return BuildUDP4(server, kBroadcastIP, kServerPort, kClientPort, payload);
}

class FakeConn : public Conn {
 public:
  FakeConn(FakeClock& clock, Script script) : clock_(clock), script_(std::move(script)) {}

  base::Error Send(std::span<const uint8_t> packet) override {
    if (SendError) return SendError;
    auto udp = ParseUDP4(packet);
    if (!udp.ok()) return udp.error();
    auto m = Message::FromBytes(udp->Payload);
    if (!m.ok()) return m.error();
    Sent s{clock_.Now() - clock_.Start(), udp->Src, udp->Dst, udp->SrcPort, udp->DstPort, *m};
    Outgoing.push_back(s);
    for (auto& r : script_(s)) queue_.push_back({clock_.Now() + r.After, std::move(r.Packet)});
    std::stable_sort(queue_.begin(), queue_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return base::Error();
  }

  base::Result<std::optional<Bytes>> Receive(TimePoint deadline, const base::Context& ctx) override {
    if (auto err = ctx.Err()) return err;
    if (!queue_.empty() && queue_.front().first <= deadline) {
      clock_.AdvanceTo(queue_.front().first);
      Bytes b = std::move(queue_.front().second);
      queue_.pop_front();
      return std::optional<Bytes>(std::move(b));
    }
    clock_.AdvanceTo(deadline);
    return std::optional<Bytes>();
  }

  base::Error Close() override {
    ++Closed;
    return CloseError;
  }

  std::vector<Sent> Outgoing;
  int Closed = 0;
  base::Error SendError, CloseError;

 private:
  FakeClock& clock_;
  Script script_;
  std::deque<std::pair<TimePoint, Bytes>> queue_;
};

}  // namespace korvane::net::dhcp4::testing
