/*
 * Builds a small network for tests out of Linux namespaces and watches what crosses it. VMNet
 * first calls EnterNetTestEnv for a private /tmp and resolv.conf, then moves the calling thread
 * into a new network namespace, has a forked child hold a second one, and joins the two with veth
 * pairs. Commands, threads and Process children then run on either side, and FrameCapture records
 * frames arriving at a peer interface. Network namespaces belong to threads, so which thread makes
 * a call matters throughout. Setup failures are thrown as std::runtime_error.
 */
#include "common/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/service.h"

namespace korvane::testing {

namespace {

// Empty until EnterNetTestEnv has run. The file behind it is only ever rewritten in place, since
// the bind mount follows the file itself and not its name.
std::string gResolvBacking;

// Reads errno, so it has to be called before anything else can overwrite it.
[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what + ": " + strerror(errno)); }

// Moves the calling thread into the network namespace at path.
void EnterNetns(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("open " + path);
  int rc = setns(fd, CLONE_NEWNET);
  // close may change errno; it is kept here so that Fail reports the error of setns.
  int e = errno;
  close(fd);
  errno = e;
  if (rc != 0) Fail("setns " + path);
}

// 18 bytes: six pairs of hex digits, five colons and the closing zero.
std::string MacText(const uint8_t (&m)[6]) {
  char buf[18];
  snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return buf;
}

}  // namespace

void EnterNetTestEnv() {
  // Set only at the end, so a call that threw half way does not count as done.
  static bool done = false;
  if (done) return;
  EnterPrivateTmp();  // private mount namespace (and /tmp)
  char dir[] = "/tmp/kvnet.XXXXXX";
  if (!mkdtemp(dir)) Fail("mkdtemp");
  gResolvBacking = std::string(dir) + "/resolv.conf";
  WriteFile(gResolvBacking, "");
  // Makes the mode independent of the umask, so that processes of other users can read the file
  // too.
  chmod(gResolvBacking.c_str(), 0644);
  // /etc/resolv.conf may be a symbolic link: mount(2) follows it, which still
  // covers what every reader of /etc/resolv.conf opens.
  if (mount(gResolvBacking.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    Fail("bind mount over /etc/resolv.conf");
  done = true;
}

std::string ResolvConfBacking() { return gResolvBacking; }

// True only for exit status 0. The shell inherits the namespaces of the calling thread.
bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// ---- Process ----

Process::Process(const std::vector<std::string>& argv, const std::string& logPath, const std::string& netnsPath) {
  // Built before the fork, because the child must not allocate. The pointers refer to argv's own
  // strings, and execvp needs the null at the end.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::string log = logPath.empty() ? "/dev/null" : logPath;
  int nsfd = -1;
  if (!netnsPath.empty()) {
    // Opened in the parent, where a failure can still be thrown; the child can only report by its
    // exit status.
    nsfd = open(netnsPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) Fail("open " + netnsPath);
  }
  int logfd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (logfd < 0) Fail("open " + log);
  pid_t pid = fork();
  if (pid < 0) Fail("fork");
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (nsfd >= 0 && setns(nsfd, CLONE_NEWNET) != 0) _exit(126);
    // Descriptors made by dup2 are not close-on-exec, so the output survives execvp while logfd
    // itself closes.
    dup2(logfd, 1);
    dup2(logfd, 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (nsfd >= 0) close(nsfd);
  close(logfd);
  pid_ = pid;
}

// The source is left with -1, so its destructor signals nothing.
Process::Process(Process&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    Stop();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}
Process::~Process() { Stop(); }

// Also reaps a child that has ended and forgets its pid, so that a later Stop cannot signal
// another process that was given the same number.
bool Process::Running() {
  if (pid_ < 0) return false;
  int st;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void Process::Stop() {
  if (pid_ < 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 500; ++i) {  // up to 5 s for a clean exit
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    usleep(10000);
  }
  // SIGKILL cannot be caught, so the wait that follows may block without a limit of its own.
  kill(pid_, SIGKILL);
  int st;
  waitpid(pid_, &st, 0);
  pid_ = -1;
}

// ---- FrameCapture ----

FrameCapture::FrameCapture(const std::string& netnsPath, const std::string& ifName, uint16_t ethertype) {
  std::string err;
  // The socket belongs to the namespace of the thread that creates it.
  std::thread opener([&] {
    // An exception leaving a thread's function would end the program, so its text goes out through
    // err, which is read only after the join.
    try {
      EnterNetns(netnsPath);
      int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ethertype));
      if (fd < 0) Fail("socket(AF_PACKET)");
      sockaddr_ll sll{};
      sll.sll_family = AF_PACKET;
      sll.sll_protocol = htons(ethertype);
      sll.sll_ifindex = static_cast<int>(if_nametoindex(ifName.c_str()));
      if (sll.sll_ifindex == 0) Fail("if_nametoindex " + ifName);
      if (bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) Fail("bind AF_PACKET " + ifName);
      fd_ = fd;
    } catch (const std::exception& e) {
      err = e.what();
    }
  });
  opener.join();
  if (!err.empty()) throw std::runtime_error(err);
  // Wakes the reader out of its endless poll when the capture is destroyed.
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  reader_ = std::thread([this] {
    std::vector<uint8_t> buf(65536);
    while (true) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      // MSG_DONTWAIT returns here when there is nothing to read after all; the loop goes back to
      // poll, where a stop is still noticed.
      if (n < 0) continue;
      // Keeps only what arrives at the interface, not what its own side sends.
      if (from.sll_pkttype == PACKET_OUTGOING) continue;
      // Taken before the lock, so that waiting for a slow predicate does not shift the frame's
      // time.
      auto now = std::chrono::steady_clock::now();
      std::lock_guard<std::mutex> g(mu_);
      frames_.push_back({std::vector<uint8_t>(buf.begin(), buf.begin() + n), now});
      cv_.notify_all();
    }
  });
}

FrameCapture::~FrameCapture() {
  uint64_t one = 1;
  if (write(stopFd_, &one, sizeof one) < 0) {
  }
  // The reader polls both descriptors, so it must have ended before they are closed.
  if (reader_.joinable()) reader_.join();
  close(stopFd_);
  close(fd_);
}

std::vector<FrameCapture::Frame> FrameCapture::Frames() {
  std::lock_guard<std::mutex> g(mu_);
  return frames_;
}

bool FrameCapture::WaitFor(const std::function<bool(const std::vector<Frame>&)>& pred,
                           std::chrono::milliseconds timeout) {
  // pred runs with mu_ held and must not call back into this capture. It is tested at once, so
  // frames captured earlier count as well.
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] { return pred(frames_); });
}

bool FrameCapture::WaitCount(size_t n, std::chrono::milliseconds timeout) {
  return WaitFor([n](const std::vector<Frame>& f) { return f.size() >= n; }, timeout);
}

// ---- VMNet ----

std::string VMNet::VMMac(int i) {
  // The last byte is 0x2c + i: interface 1 gets 02:00:00:0a:1b:2d. VMMacBytes must give the same
  // bytes.
  const uint8_t m[6] = {0x02, 0x00, 0x00, 0x0a, 0x1b, static_cast<uint8_t>(0x2c + i)};
  return MacText(m);
}
std::vector<uint8_t> VMNet::VMMacBytes(int i) { return {0x02, 0x00, 0x00, 0x0a, 0x1b, static_cast<uint8_t>(0x2c + i)}; }
std::string VMNet::PeerMac(int i) {
  const uint8_t m[6] = {0x02, 0x00, 0x00, 0x0b, 0x00, static_cast<uint8_t>(i)};
  return MacText(m);
}

VMNet::VMNet(const Options& opts) : opts_(opts) {
  EnterNetTestEnv();
  WriteFile(gResolvBacking, "");
  // Moves only the calling thread; threads already running stay where they were.
  if (unshare(CLONE_NEWNET) != 0) Fail("unshare(CLONE_NEWNET)");
  char dir[] = "/tmp/kvvm.XXXXXX";
  if (!mkdtemp(dir)) Fail("mkdtemp");
  dir_ = dir;

  // The peer namespace is held by a child that waits for its parent's end.
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) Fail("pipe");
  pid_t pid = fork();
  if (pid < 0) Fail("fork");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    char ok = unshare(CLONE_NEWNET) == 0 ? 1 : 0;
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    while (true) pause();
  }
  // With the parent's copy of the write end closed, read returns 0 if the child dies before it
  // reports, instead of blocking forever.
  close(ready[1]);
  char ok = 0;
  ssize_t n = read(ready[0], &ok, 1);
  close(ready[0]);
  holder_ = pid;
  if (n != 1 || !ok) throw std::runtime_error("peer namespace could not be made");
  // Usable only once the child has reported: before its unshare, this path would still name the vm
  // side's namespace.
  peerNs_ = "/proc/" + std::to_string(pid) + "/ns/net";

  if (!Sh("ip link set lo up")) throw std::runtime_error("lo up in the vm namespace");
  if (!InPeer("ip link set lo up")) throw std::runtime_error("lo up in the peer namespace");
  for (int i = 0; i < opts_.Ifaces; ++i) {
    // The peer end is created directly in the holder's namespace, which ip finds by the holder's
    // pid.
    std::string cmd = "ip link add " + VMIface(i) + " address " + VMMac(i) + " type veth peer name " + PeerIface(i) +
                      " address " + PeerMac(i) + " netns " + std::to_string(holder_);
    if (!Sh(cmd)) throw std::runtime_error("failed: " + cmd);
    if (!InPeer("ip addr add " + PeerAddr(i) + "/24 dev " + PeerIface(i)))
      throw std::runtime_error("peer address on " + PeerIface(i));
    if (opts_.PeerLinksUp && !InPeer("ip link set " + PeerIface(i) + " up"))
      throw std::runtime_error("peer link up " + PeerIface(i));
    if (opts_.VmLinksUp && !Sh("ip link set " + VMIface(i) + " up"))
      throw std::runtime_error("vm link up " + VMIface(i));
  }
}

VMNet::~VMNet() {
  if (holder_ > 0) {
    kill(holder_, SIGKILL);
    int st;
    waitpid(holder_, &st, 0);
  }
  // Never back to the machine's namespace: on into an empty one.
  if (unshare(CLONE_NEWNET) != 0) std::abort();
  if (!dir_.empty()) Sh("rm -rf '" + dir_ + "'");
}

bool VMNet::InPeer(const std::string& cmd) const {
  // cmd is placed between single quotes, so it must not contain one itself.
  return Sh("nsenter --net=" + peerNs_ + " sh -c '" + cmd + "'");
}

std::string VMNet::InPeerOut(const std::string& cmd) const {
  return ShOut("nsenter --net=" + peerNs_ + " sh -c '" + cmd + "'");
}

std::thread VMNet::PeerThread(std::function<void()> fn) const {
  // Copied, so the thread does not refer to this object.
  std::string ns = peerNs_;
  return std::thread([ns, fn = std::move(fn)] {
    EnterNetns(ns);
    fn();
  });
}

Process VMNet::StartDnsmasq(int i, const std::vector<std::string>& extraArgs, const std::string& leaseTime) {
  std::string idx = std::to_string(i);
  std::vector<std::string> argv = {
      "dnsmasq",
      "--keep-in-foreground",
      "--conf-file=/dev/null",
      "--no-resolv",
      "--no-hosts",
      "--port=0",
      "--user=root",
      "--bind-interfaces",
      "--interface=" + PeerIface(i),
      "--except-interface=lo",
      "--dhcp-authoritative",
      "--log-dhcp",
      "--log-facility=" + dir_ + "/dnsmasq" + idx + ".log",
      "--pid-file=" + dir_ + "/dnsmasq" + idx + ".pid",
      "--dhcp-leasefile=" + dir_ + "/dnsmasq" + idx + ".leases",
      "--dhcp-range=" + Subnet(i) + "50," + Subnet(i) + "150,255.255.255.0," + leaseTime,
  };
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  Process p(argv, dir_ + "/dnsmasq" + idx + ".out", peerNs_);
  // Listening once UDP port 67 is bound in the peer namespace.
  for (int t = 0; t < 2000; ++t) {
    // Up to 2000 tries with 10 ms between them, so at least 20 s before giving up. When this
    // function throws, p's destructor stops dnsmasq.
    if (InPeerOut("ss -Hlun sport = :67").find(":67") != std::string::npos) return p;
    if (!p.Running())
      throw std::runtime_error("dnsmasq ended: " + ReadFile(dir_ + "/dnsmasq" + idx + ".out") +
                               ReadFile(dir_ + "/dnsmasq" + idx + ".log"));
    usleep(10000);
  }
  throw std::runtime_error("dnsmasq does not listen on port 67");
}

std::unique_ptr<FrameCapture> VMNet::Capture(int i, uint16_t ethertype) const {
  // The reader thread holds the capture's address, so the object stays on the heap and only the
  // pointer moves.
  return std::make_unique<FrameCapture>(peerNs_, PeerIface(i), ethertype);
}

}  // namespace korvane::testing
