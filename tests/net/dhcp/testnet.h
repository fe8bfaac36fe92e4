// Test parts for the lease holder on a VMNet: an Iface that drives the vm's
// ethN with ip(8) and records what it was asked, and a scripted DHCP server
// in the peer namespace for the answers dnsmasq will not give.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/netaddr.h"
#include "common/netns.h"
#include "net/dhcp4/message.h"
#include "net/link/link.h"

namespace korvane::net::dhcp::testing {

using korvane::testing::ReadFile;
using korvane::testing::ShOut;
using korvane::testing::VMNet;
using korvane::testing::WriteFile;

// Gives a lease test both ends of the wire: an interface object that turns each request into ip(8)
// commands and keeps a log, and a server thread that answers DHCP messages by callback. ShellIface
// serves the code under test, while ScriptedServer receives a client broadcast, asks its handler
// for an answer, broadcasts that answer and only then records the message. Tests follow progress
// through the recorded messages, which a mutex shares between the server thread and the test. A
// ScriptedServer is listening once its constructor returns, and its destructor stops and joins the
// thread.
class ShellIface : public link::Iface {
 public:
  explicit ShellIface(int i) : i_(i), name_(VMNet::VMIface(i)) {}

  base::Error Configure(const link::IfaceConfig& c) override {
    std::lock_guard<std::mutex> g(mu_);
    // Logged before any command runs, so a configuration that fails below is still recorded.
    Configured.push_back(c);
    for (const auto& a : c.Addresses) {
      if (!korvane::testing::Sh("ip addr add " + a.IPNet.String() + " broadcast + dev " + name_))
        return base::Errorf("cannot configure {} on {}", a.IPNet.String(), name_);
    }
    std::string text;
    for (const auto& s : c.DNSServers) text += "nameserver " + s.String() + "\n";
    if (!c.DNSSearchList.empty()) {
      text += "search";
      for (const auto& d : c.DNSSearchList) text += " " + d;
      text += "\n";
    }
    // Replaces the whole file, so a configuration without DNS settings empties it.
    WriteFile("/etc/resolv.conf", text);
    return base::Error();
  }
  base::Error Down() override {
    std::lock_guard<std::mutex> g(mu_);
    ++downs_;
    if (!korvane::testing::Sh("ip link set " + name_ + " down")) return base::New("ip link set down failed");
    return base::Error();
  }
  std::string GetIfaceName() const override { return name_; }
  // The index is looked up on each call and is 0 when the calling thread's namespace has no such
  // interface. The hardware address comes from VMNet's numbering, not from the link.
  link::LinkRecord GetLink() const override {
    link::LinkRecord r;
    r.Name = name_;
    r.Index = static_cast<int>(if_nametoindex(name_.c_str()));
    r.HardwareAddr = VMNet::VMMacBytes(i_);
    return r;
  }
  base::Error Up(std::chrono::nanoseconds) override {
    std::lock_guard<std::mutex> g(mu_);
    ++Ups;
    if (!korvane::testing::Sh("ip link set " + name_ + " up")) return base::New("ip link set up failed");
    return base::Error();
  }

  int Downs() {
    std::lock_guard<std::mutex> g(mu_);
    return downs_;
  }
  // The vm's addresses on the interface ("10.200.0.77/24 brd 10.200.0.255" ...).
  std::string Addresses() const { return ShOut("ip -4 -o addr show dev " + name_); }
  // The comma matters: ",UP" matches the administrative flag in <BROADCAST,MULTICAST,UP,LOWER_UP>
  // but not LOWER_UP, so a link without carrier still counts as up.
  bool LinkUp() const { return ShOut("ip -o link show dev " + name_).find(",UP") != std::string::npos; }

  std::vector<link::IfaceConfig> Configured;
  int Ups = 0;

 private:
  std::mutex mu_;
  int downs_ = 0;
  int i_;
  std::string name_;
};

// A DHCP server on UDP port 67 of peer<i> whose answers a handler picks.
class ScriptedServer {
 public:
  using Handler = std::function<std::optional<dhcp4::Message>(const dhcp4::Message& request, int nth)>;

  ScriptedServer(const VMNet& net, int i, Handler handler) : handler_(std::move(handler)) {
    std::string ifname = VMNet::PeerIface(i);
    std::mutex readyMu;
    std::condition_variable readyCv;
    int state = 0;  // 1 listening, -1 failed
    // The thread borrows the constructor's locals by reference. That works because the constructor
    // waits for state to change, and the thread leaves those locals alone once it has reported.
    thread_ = net.PeerThread([&, ifname] {
      base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      int one = 1;
      bool ok = fd && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
                ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) == 0 &&
                ::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(), ifname.size()) == 0;
      struct sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_port = htons(67);
      ok = ok && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      {
        // Notifying under the lock keeps the constructor from returning, and destroying readyCv,
        // while notify_all is still running.
        std::lock_guard<std::mutex> g(readyMu);
        state = ok ? 1 : -1;
        readyCv.notify_all();
      }
      if (ok) Serve(fd.get());
    });
    std::unique_lock<std::mutex> l(readyMu);
    readyCv.wait(l, [&] { return state != 0; });
    if (state < 0) {
      l.unlock();
      stop_ = true;
      // A constructor that throws gets no destructor call, and destroying a joinable std::thread
      // would terminate the process.
      thread_.join();
      throw std::runtime_error("scripted DHCP server could not listen");
    }
  }
  ~ScriptedServer() {
    // Serve sees the flag after at most one 20 ms poll, plus any handler call in progress.
    stop_ = true;
    thread_.join();
  }

  std::vector<dhcp4::Message> Received() {
    std::lock_guard<std::mutex> g(mu_);
    return received_;
  }
  size_t Count(uint8_t type) {
    std::lock_guard<std::mutex> g(mu_);
    size_t n = 0;
    for (const auto& m : received_) n += m.Type() == type;
    return n;
  }
  // Waits (real time) until at least n messages of the type arrived.
  bool WaitCount(uint8_t type, size_t n, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> l(mu_);
    // Counts the whole history, so messages that arrived before the call count too. Returns false
    // on timeout.
    return cv_.wait_for(l, timeout, [&] {
      size_t k = 0;
      for (const auto& m : received_) k += m.Type() == type;
      return k >= n;
    });
  }

  static inline const base::IP kServerID = base::IP::V4(10, 200, 0, 1);

  // An answer to req: OFFER/ACK for addr with a /24 mask and the lease time
  // (none when 0), from kServerID.
  static dhcp4::Message Answer(const dhcp4::Message& req, uint8_t type, base::IP addr, uint32_t leaseSeconds) {
    dhcp4::Message m;
    m.OpCode = dhcp4::BootReply;
    // The transaction id and hardware address are echoed because a client uses them to recognize
    // its answer.
    m.TransactionID = req.TransactionID;
    m.Flags = req.Flags;
    m.ClientHWAddr = req.ClientHWAddr;
    m.YourIPAddr = addr;
    m.Opts.Set(dhcp4::OptionDHCPMessageType, {type});
    m.Opts.Set(dhcp4::OptionServerIdentifier, dhcp4::IPBytes(kServerID));
    m.Opts.Set(dhcp4::OptionSubnetMask, {255, 255, 255, 0});
    if (leaseSeconds) m.Opts.Set(dhcp4::OptionIPAddressLeaseTime, dhcp4::U32Bytes(leaseSeconds));
    return m;
  }

 private:
  void Serve(int fd) {
    std::vector<uint8_t> buf(4096);
    while (!stop_) {
      struct pollfd p = {fd, POLLIN, 0};
      // The short timeout bounds how long a stop request goes unseen. Timeouts and errors both
      // lead back to the stop_ check.
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) continue;
      auto m = dhcp4::Message::FromBytes({buf.data(), static_cast<size_t>(n)});
      if (!m.ok() || m->OpCode != dhcp4::BootRequest) continue;
      // Numbered from 1 for each message type: after two DISCOVERs the first REQUEST still gets 1.
      int nth = ++seen_[m->Type()];
      // Runs on the server thread without mu_ held. An empty result sends nothing, but the message
      // is still recorded.
      auto answer = handler_(*m, nth);
      if (answer) {
        auto bytes = answer->ToBytes();
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(68);
        // Broadcast whatever the request's flags say, since the client may not have an address
        // yet.
        to.sin_addr.s_addr = INADDR_BROADCAST;
        (void)::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
      // Waiters see a message once its answer is on its way.
      std::lock_guard<std::mutex> g(mu_);
      received_.push_back(*m);
      cv_.notify_all();
    }
  }

  Handler handler_;
  std::atomic<bool> stop_{false};
  // Guards received_; cv_ signals its growth.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<dhcp4::Message> received_;
  std::map<uint8_t, int> seen_;  // server thread only
  std::thread thread_;
};

}  // namespace korvane::net::dhcp::testing
