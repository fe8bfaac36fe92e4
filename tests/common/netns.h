// A virtual machine's network for tests, built from network namespaces of the
// test's own, so nothing reaches the machine's interfaces, routes, resolver
// file or sysctls:
//
//   test process (the "vm")            peer namespace
//     lo, eth0 ... ethN-1   <- veth ->   peer0 ... peerN-1 (addresses 10.200.i.1/24,
//                                        dnsmasq, frame capture, scripted servers)
//
// EnterNetTestEnv() moves the process into a private mount namespace (a
// private /tmp, see service.h) where /etc/resolv.conf is a bind mount of a
// file of the test's own; call it before the process starts any thread
// (VMNet's constructor calls it too). Each VMNet then moves the calling thread
// into a fresh network namespace: threads and child processes it starts
// afterwards (the package code, the korvane binary of service.h) live there.
// On destruction the thread moves on into another empty namespace, never back
// to the machine's own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"

namespace korvane::testing {

// Private mount namespace with the test's own /etc/resolv.conf. Idempotent;
// throws when isolation is impossible.
void EnterNetTestEnv();

// The file bound over /etc/resolv.conf (also reachable as /etc/resolv.conf).
std::string ResolvConfBacking();

// Runs /bin/sh -c cmd; true on exit status 0.
bool Sh(const std::string& cmd);

// A child process (killed and reaped on destruction).
class Process {
 public:
  Process() = default;
  // Starts argv with standard output and error appended to logPath ("" = /dev/null),
  // inside the network namespace of netnsPath ("" = the caller's).
  Process(const std::vector<std::string>& argv, const std::string& logPath, const std::string& netnsPath = "");
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  ~Process();
  pid_t Pid() const { return pid_; }
  bool Running();
  // SIGTERM, then SIGKILL after a grace period; reaps the child.
  void Stop();

 private:
  pid_t pid_ = -1;
};

// Frames received on one interface (AF_PACKET), read by a thread of its own.
class FrameCapture {
 public:
  struct Frame {
    std::vector<uint8_t> Bytes;  // from the destination MAC, without FCS
    std::chrono::steady_clock::time_point At;
  };
  // Captures frames of ethertype (ETH_P_ALL for every frame) arriving on
  // ifName of the namespace netnsPath. Outgoing frames are not kept.
  FrameCapture(const std::string& netnsPath, const std::string& ifName, uint16_t ethertype);
  ~FrameCapture();
  FrameCapture(const FrameCapture&) = delete;
  FrameCapture& operator=(const FrameCapture&) = delete;

  std::vector<Frame> Frames();
  // Waits until pred(frames so far) holds or timeout passes; returns pred's last value.
  bool WaitFor(const std::function<bool(const std::vector<Frame>&)>& pred, std::chrono::milliseconds timeout);
  // Waits until at least n frames arrived.
  bool WaitCount(size_t n, std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  int stopFd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Frame> frames_;
};

class VMNet {
 public:
  struct Options {
    int Ifaces = 1;          // eth0 ... eth<ifaces-1>
    bool VmLinksUp = false;  // leave the vm's ethN down (as a VM boots) unless true
    bool PeerLinksUp = true;
  };
  VMNet() : VMNet(Options{}) {}
  explicit VMNet(const Options& opts);
  ~VMNet();
  VMNet(const VMNet&) = delete;
  VMNet& operator=(const VMNet&) = delete;

  int Ifaces() const { return opts_.Ifaces; }
  static std::string VMIface(int i) { return "eth" + std::to_string(i); }
  static std::string PeerIface(int i) { return "peer" + std::to_string(i); }
  // 02:00:00:0a:1b:2c for eth0, :2d for eth1 ...
  static std::string VMMac(int i);
  static std::vector<uint8_t> VMMacBytes(int i);
  static std::string PeerMac(int i);  // 02:00:00:0b:00:0<i>
  // 10.200.<i>.1 (the peer end's address, a /24).
  static std::string PeerAddr(int i) { return "10.200." + std::to_string(i) + ".1"; }
  // The subnet prefix "10.200.<i>." for building addresses in it.
  static std::string Subnet(int i) { return "10.200." + std::to_string(i) + "."; }

  // /proc/<pid>/ns/net of the peer namespace.
  const std::string& PeerNs() const { return peerNs_; }
  // Shell commands in the vm (the caller's namespace) or in the peer namespace.
  bool InVM(const std::string& cmd) const { return Sh(cmd); }
  bool InPeer(const std::string& cmd) const;
  std::string InPeerOut(const std::string& cmd) const;
  // Runs fn on a thread that entered the peer namespace (for a scripted
  // server); join the returned thread.
  std::thread PeerThread(std::function<void()> fn) const;

  // A directory for this network's files (dnsmasq leases and logs...).
  const std::string& Dir() const { return dir_; }

  // dnsmasq serving DHCP on peer<i>: range Subnet(i)+"50" to Subnet(i)+"150",
  // /24, lease file Dir()/dnsmasq<i>.leases, log Dir()/dnsmasq<i>.log,
  // no DNS service; extraArgs are appended (e.g. "--dhcp-option=3,10.200.0.1").
  // Returns once dnsmasq listens on port 67.
  Process StartDnsmasq(int i, const std::vector<std::string>& extraArgs = {}, const std::string& leaseTime = "1h");
  std::string DnsmasqLeases(int i) const { return ReadFile(dir_ + "/dnsmasq" + std::to_string(i) + ".leases"); }
  std::string DnsmasqLog(int i) const { return ReadFile(dir_ + "/dnsmasq" + std::to_string(i) + ".log"); }

  // Capture on peer<i>.
  std::unique_ptr<FrameCapture> Capture(int i, uint16_t ethertype) const;

 private:
  Options opts_;
  pid_t holder_ = -1;  // keeps the peer namespace alive
  std::string peerNs_;
  std::string dir_;
};

}  // namespace korvane::testing
