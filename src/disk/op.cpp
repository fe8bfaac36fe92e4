#include "disk/op.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"

extern char** environ;

namespace korvane::disk {

namespace {

// Text of a child's wait status as the service reports it: "exit status N",
// or "signal: " and the signal's description starting in lower case.
std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    std::string s = name ? name : "signal " + std::to_string(WTERMSIG(status));
    if (!s.empty()) s = base::ToLower(s.substr(0, 1)) + s.substr(1);
    s = "signal: " + s;
    if (WCOREDUMP(status)) s += " (core dumped)";
    return s;
  }
  return "exit status unknown";
}

// Runs path with argv (argv[0] = path), stdin and stdout on /dev/null, and
// collects standard error. Never involves a shell. Returns the run error:
// "fork/exec <path>: <errno text>" when it cannot be started, "exit status N"
// or "signal: <name>" when it does not end with status 0.
base::Error RunCapturingStderr(const std::string& path, const std::vector<std::string>& args,
                               std::string* stderrText) {
  // A text holding a NUL byte cannot be passed as a C string: EINVAL, before
  // anything is started.
  if (base::HasNul(path)) return base::PathError("fork/exec", path, EINVAL);
  for (const auto& a : args) {
    if (base::HasNul(a)) return base::PathError("fork/exec", path, EINVAL);
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return base::PathError("fork/exec", path, errno);
  base::UniqueFd rd(p[0]), wr(p[1]);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // Standard error first, so that a pipe that landed on fd 0 or 1 is not lost.
  posix_spawn_file_actions_adddup2(&fa, wr.get(), 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // A clean signal state for the child whatever the service blocks or ignores.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  wr.reset();
  if (rc != 0) return base::PathError("fork/exec", path, rc);

  char buf[4096];
  while (true) {
    ssize_t n = ::read(rd.get(), buf, sizeof buf);
    if (n > 0) {
      stderrText->append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // end of stream (or a read error: the child's status still decides)
  }
  rd.reset();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::SyscallError("wait", errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return base::Error();
  return base::New(ExitText(status));
}

}  // namespace

base::Error defaultOpImpl::Format(const std::string& device, const std::string& fsType,
                                  const std::vector<std::string>& options) {
  const std::string program = "/sbin/mkfs." + fsType;
  std::vector<std::string> args(options);
  args.push_back(device);
  log::Infof("Formatting disk {} cmd {} {}", device, program, args);
  std::string stderrText;
  base::Error err = RunCapturingStderr(program, args, &stderrText);
  if (err) return base::Wrapf(err, "Failed to format disk {}. Stderr {}", device, stderrText);
  return base::Error();
}

base::Error defaultOpImpl::Mount(const std::string& source, const std::string& target,
                                 const std::string& fsType, unsigned long flags,
                                 const std::string& data) {
  if (base::HasNul(source) || base::HasNul(target) || base::HasNul(fsType) || base::HasNul(data)) {
    return base::Errno(EINVAL);
  }
  if (::mount(source.c_str(), target.c_str(), fsType.c_str(), flags,
              data.empty() ? nullptr : data.c_str()) != 0) {
    return base::Errno(errno);
  }
  return base::Error();
}

base::Error defaultOpImpl::Unmount(const std::string& target, int flags) {
  if (base::HasNul(target)) return base::Errno(EINVAL);
  if (::umount2(target.c_str(), flags) != 0) return base::Errno(errno);
  return base::Error();
}

}  // namespace korvane::disk
