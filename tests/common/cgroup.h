// A memory cgroup of the test's own, below the one the test runs in: the
// v2 controller (memory.max) where it is mounted at /sys/fs/cgroup, else the
// v1 one (/sys/fs/cgroup/memory: memory.limit_in_bytes, and the same for
// memory and swap together, so that nothing escapes into swap). Removed on
// destruction (what is still in it moves back to the parent first).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/files.h"

namespace korvane::testing {

class MemoryCgroup {
 public:
  // limit in bytes. ok() tells whether the group could be made.
  explicit MemoryCgroup(long long limit) {
    std::ifstream self("/proc/self/cgroup");
    std::string line, v1, v2;
    while (std::getline(self, line)) {
      if (line.rfind("0::", 0) == 0) v2 = line.substr(3);
      auto m = line.find(":memory:");
      if (m != std::string::npos) v1 = line.substr(m + 8);
    }
    const std::string name = "/korvane-test-" + std::to_string(getpid());
    if (ReadFile("/sys/fs/cgroup/cgroup.controllers").find("memory") != std::string::npos) {
      v2_ = true;
      parent_ = "/sys/fs/cgroup" + (v2 == "/" ? std::string() : v2);
      WriteFile(parent_ + "/cgroup.subtree_control", "+memory");
      dir_ = parent_ + name;
      if (mkdir(dir_.c_str(), 0755) != 0 || !Write("memory.max", std::to_string(limit))) {
        why_ = "cannot make " + dir_;
      } else if (access((dir_ + "/memory.swap.max").c_str(), F_OK) == 0) {
        Write("memory.swap.max", "0");
      }
    } else if (access("/sys/fs/cgroup/memory/memory.limit_in_bytes", F_OK) == 0) {
      parent_ = "/sys/fs/cgroup/memory" + (v1 == "/" ? std::string() : v1);
      dir_ = parent_ + name;
      if (mkdir(dir_.c_str(), 0755) != 0 || !Write("memory.limit_in_bytes", std::to_string(limit))) {
        why_ = "cannot make " + dir_;
      } else if (access((dir_ + "/memory.memsw.limit_in_bytes").c_str(), F_OK) == 0) {
        Write("memory.memsw.limit_in_bytes", std::to_string(limit));
      }
    } else {
      why_ = "no memory controller";
    }
  }
  ~MemoryCgroup() {
    if (dir_.empty()) return;
    std::istringstream procs(ReadFile(dir_ + "/cgroup.procs"));
    std::string pid;
    while (std::getline(procs, pid)) WriteFile(parent_ + "/cgroup.procs", pid);
    rmdir(dir_.c_str());
  }
  MemoryCgroup(const MemoryCgroup&) = delete;
  MemoryCgroup& operator=(const MemoryCgroup&) = delete;

  bool Ok() const { return why_.empty(); }
  const std::string& Why() const { return why_; }
  const std::string& Dir() const { return dir_; }
  bool V2() const { return v2_; }

  // Moves a process (all its threads) into the group.
  bool Add(int pid) { return Write("cgroup.procs", std::to_string(pid)); }
  // The most the group has used so far, in bytes (-1 when the kernel does not tell).
  long long Peak() const {
    std::string v = ReadFile(dir_ + (v2_ ? "/memory.peak" : "/memory.max_usage_in_bytes"));
    return v.empty() ? -1 : std::stoll(v);
  }
  // Processes of the group the kernel killed for want of memory.
  long long OomKills() const {
    std::istringstream in(ReadFile(dir_ + (v2_ ? "/memory.events" : "/memory.oom_control")));
    std::string key;
    long long value;
    while (in >> key >> value) {
      if (key == "oom_kill") return value;
    }
    return 0;
  }

 private:
  bool Write(const std::string& file, const std::string& value) {
    std::ofstream out(dir_ + "/" + file);
    out << value;
    out.flush();
    return static_cast<bool>(out);
  }

  bool v2_ = false;
  std::string parent_, dir_, why_;
};

}  // namespace korvane::testing
