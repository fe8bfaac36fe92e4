// Test support for package disk: a private mount namespace for the whole test
// process, loop devices on sparse files, mount-table queries, a log capture
// and a tiny process runner (argument vectors only, never a shell).
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace korvane::disktest {

// Enters a private mount namespace (unshare(CLONE_NEWNS), then "/" made
// MS_REC|MS_PRIVATE), so mounts made by the tests never reach the host.
// Returns false (with a reason) when that is not possible (not root...).
bool EnterPrivateMountNamespace(std::string* why);

// A directory with a tmpfs of its own (inside the private namespace); the
// destructor detaches the tmpfs and every mount below it, then removes it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// A loop device over a sparse file, attached with autoclear: it is detached
// when the last user (this object, a mount) lets go of it, even if the test
// process dies.
class LoopDevice {
 public:
  // size in bytes; the backing file is created sparse at backingFile.
  LoopDevice(const std::string& backingFile, long long size);
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  const std::string& Path() const { return path_; }
  bool Ok() const { return fd_ >= 0; }

 private:
  std::string path_;
  int fd_ = -1;
};

struct MountEntry {
  std::string Target, FsType, Source, Options;  // options: per-mount ("rw,relatime")
};
// The mount of target in this process's namespace (the last one), if any.
bool FindMount(const std::string& target, MountEntry* out);
bool IsReadOnly(const MountEntry& m);

struct RunResult {
  int Status = -1;  // exit status, or -1 if it did not exit normally
  std::string Out, Err;
};
// Runs argv[0] by path with argv; stdin on /dev/null.
RunResult Run(const std::vector<std::string>& argv);

// The ext4 volume label read from the device's superblock ("" if none).
std::string Ext4Label(const std::string& device);

// Captures the logger's lines while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> Lines() const;
  // Number of lines whose message is exactly msg.
  int Count(const std::string& msg) const;
  // Number of lines whose message contains part.
  int CountContaining(const std::string& part) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Writes text to a file.
bool WriteFile(const std::string& path, const std::string& text);
bool ReadFile(const std::string& path, std::string* text);
bool Exists(const std::string& path);

}  // namespace korvane::disktest
