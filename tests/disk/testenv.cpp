/*
 * Sets up real mounts and loop devices for the disk tests and reads back what the code under test
 * did to them. The mount namespace has to be entered before a ScratchDir or any other mount is
 * made, or those mounts land in the host's table. A failed constructor does not report an error:
 * it leaves an empty path or a negative descriptor, which callers check and the destructors use to
 * skip cleanup. Results are then observed through the mount table, the raw superblock, a child
 * process's output or the captured log lines.
 */
#include "testenv.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/log.h"

extern char** environ;

namespace korvane::disktest {

bool EnterPrivateMountNamespace(std::string* why) {
  if (::geteuid() != 0) {
    *why = "not running as root";
    return false;
  }
  if (::unshare(CLONE_NEWNS) != 0) {
    *why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    return false;
  }
  // The new namespace starts as a copy whose mounts may still be shared with the host's, so
  // propagation has to be cut too. This must follow unshare: done earlier, it would change the
  // host's own mounts.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *why = std::string("making / private: ") + std::strerror(errno);
    return false;
  }
  return true;
}

ScratchDir::ScratchDir() {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/korvane-disktest-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return;
  path_ = tmpl;
  if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    ::rmdir(path_.c_str());
    path_.clear();
  }
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  // Lazy unmount detaches the tmpfs and every mount below it at once.
  ::umount2(path_.c_str(), MNT_DETACH);
  ::rmdir(path_.c_str());
}

LoopDevice::LoopDevice(const std::string& backingFile, long long size) {
  int bf = ::open(backingFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (bf < 0) return;
  // Sets the length without writing data, so the file takes up almost no space. An existing file
  // is not emptied first: its bytes up to size stay.
  if (::ftruncate(bf, size) != 0) {
    ::close(bf);
    return;
  }
  int ctl = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (ctl < 0) {
    ::close(bf);
    return;
  }
  for (int attempt = 0; attempt < 50 && fd_ < 0; attempt++) {
    // This reports a free number but does not reserve it, so another process can attach to the
    // device before LOOP_CONFIGURE below. That is why the loop asks again, up to 50 times.
    int n = ::ioctl(ctl, LOOP_CTL_GET_FREE);
    if (n < 0) break;
    std::string p = "/dev/loop" + std::to_string(n);
    // The node may be missing in a container's /dev: make it.
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) ::mknod(p.c_str(), S_IFBLK | 0600, makedev(7, n));
    int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    struct loop_config cfg;
    std::memset(&cfg, 0, sizeof cfg);
    cfg.fd = static_cast<unsigned>(bf);
    // With autoclear the kernel detaches the device at its last close, which covers a test process
    // that dies before the destructor runs.
    cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (::ioctl(fd, LOOP_CONFIGURE, &cfg) == 0) {
      fd_ = fd;
      path_ = p;
      break;
    }
    ::close(fd);  // taken by someone else meanwhile: try the next free one
  }
  ::close(ctl);
  ::close(bf);  // the loop device holds its own reference
}

LoopDevice::~LoopDevice() {
  if (fd_ < 0) return;
  // Detaches now, or (still mounted) as soon as the last mount goes.
  ::ioctl(fd_, LOOP_CLR_FD, 0);
  ::close(fd_);
}

namespace {
// The kernel writes space, tab, newline and backslash in mountinfo as a backslash and three octal
// digits. For example \040 gives 0, then 4, then 4 * 8 + 0 = 32, a space. A backslash without
// three octal digits after it is kept as it stands.
std::string UnescapeMountinfo(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\') {
      int v = 0;
      bool octal = true;
      for (size_t k = 1; k <= 3; k++) {
        if (i + k >= s.size() || s[i + k] < '0' || s[i + k] > '7') { octal = false; break; }
        v = v * 8 + (s[i + k] - '0');
      }
      if (octal) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}
}  // namespace

bool FindMount(const std::string& target, MountEntry* out) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  bool found = false;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string id, parent, devno, root, mnt, opts, f;
    ls >> id >> parent >> devno >> root >> mnt >> opts;
    // A varying number of optional fields, possibly none, precedes the lone "-", so the type and
    // source can't be found by a fixed position.
    while (ls >> f && f != "-") {
    }
    std::string type, source;
    ls >> type >> source;
    if (UnescapeMountinfo(mnt) != target) continue;
    out->Target = target;
    out->FsType = type;
    out->Source = UnescapeMountinfo(source);
    out->Options = opts;
    found = true;  // keep going: the last one is on top
  }
  return found;
}

bool IsReadOnly(const MountEntry& m) {
  // The per-mount options start with ro or rw, so "ro,relatime" matches and "rw,relatime" does
  // not. The comma keeps a longer word that begins with "ro" from matching.
  return m.Options == "ro" || m.Options.rfind("ro,", 0) == 0;
}

namespace {
// Reads until end of file, which comes once all write ends of the pipe are closed. A read
// interrupted by a signal is repeated.
void Drain(int fd, std::string* out) {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) { out->append(buf, static_cast<size_t>(n)); continue; }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
}
}  // namespace

RunResult Run(const std::vector<std::string>& argv) {
  RunResult r;
  int po[2], pe[2];
  if (::pipe2(po, O_CLOEXEC) != 0) return r;
  if (::pipe2(pe, O_CLOEXEC) != 0) return r;
  std::vector<char*> av;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The pipes are close-on-exec, but the copies made by dup2 are not, so the child keeps just
  // descriptors 1 and 2 of them.
  posix_spawn_file_actions_adddup2(&fa, po[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pe[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid;
  int rc = ::posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(po[1]);
  ::close(pe[1]);
  // posix_spawn returns the error number itself, so rc is used here and not errno. Status stays at
  // -1.
  if (rc != 0) {
    ::close(po[0]);
    ::close(pe[0]);
    r.Err = std::strerror(rc);
    return r;
  }
  // Both pipes are drained at the same time. Read one after the other, a child that fills the
  // stderr pipe would block while this side still waits for the end of stdout.
  std::thread t([&] { Drain(pe[0], &r.Err); });
  Drain(po[0], &r.Out);
  t.join();
  ::close(po[0]);
  ::close(pe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string Ext4Label(const std::string& device) {
  int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  unsigned char sb[1024];
  // The superblock starts 1024 bytes into the device, whatever the block size.
  ssize_t n = ::pread(fd, sb, sizeof sb, 1024);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof sb)) return "";
  if (sb[0x38] != 0x53 || sb[0x39] != 0xEF) return "";  // not ext2/3/4
  const char* name = reinterpret_cast<const char*>(sb + 0x78);
  // A label of the full 16 bytes has no terminating NUL, hence the bound.
  return std::string(name, ::strnlen(name, 16));
}

LogCapture::LogCapture() {
  // The sink holds this object's address, so the destructor has to remove it before the members
  // go.
  log::SetSink([this](std::string_view line) {
    std::lock_guard<std::mutex> g(mu_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() { log::SetSink(nullptr); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> g(mu_);
  return lines_;
}

int LogCapture::Count(const std::string& msg) const {
  // Matches the end of the line, so the message must be the last field and be quoted as the logger
  // quotes it. A longer message that merely starts with msg does not count.
  const std::string tail = "msg=" + log::QuoteValue(msg) + "\n";
  int n = 0;
  for (const auto& l : Lines()) {
    if (l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0) n++;
  }
  return n;
}

int LogCapture::CountContaining(const std::string& part) const {
  int n = 0;
  // Lines() returns a copy taken under the lock, so the search runs without holding mu_. Taking
  // mu_ here as well would deadlock.
  for (const auto& l : Lines()) {
    if (l.find(part) != std::string::npos) n++;
  }
  return n;
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return static_cast<bool>(f);
}

bool ReadFile(const std::string& path, std::string* text) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream s;
  // An empty file sets the fail bit on s, not on f; the result is still true with empty text.
  s << f.rdbuf();
  *text = s.str();
  return true;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace korvane::disktest
