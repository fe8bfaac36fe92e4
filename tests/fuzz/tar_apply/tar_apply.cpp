// Fuzz target of the tar entry writer: random tar streams applied into a
// scratch root. Promise checked: nothing outside the root appears, changes
// or disappears, whatever the archive holds ("..", absolute names, symlinks
// and hard links pointing out, whiteouts reaching out, entries swapped for
// other kinds).
//
// Input: one flag byte, then the tar stream.
//   bit 0: overlay whiteout conversion (then settled against a lower directory)
//   bit 1: the root already holds a tree (as an overlay mount shows the
//          layers below), so opaque directories must prune it
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <string>

#include "layer/entry_writer.h"
#include "layer/settle.h"
#include "layer/tar.h"
#include "base/log.h"

namespace fs = std::filesystem;
using namespace korvane;

namespace {

std::string scratch;  // <tmp>/korvane-fuzz-tar.<pid>: outside/, lower/, a/b/root/

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Everything below dir but the root, with type, size, mode and content.
std::map<std::string, std::string> Snapshot() {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(scratch, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    const std::string p = it->path().string();
    if (p == scratch + "/a/b/root") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::string d = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                    std::to_string(st.st_uid) + " " + std::to_string(st.st_nlink);
    if (S_ISREG(st.st_mode)) {
      std::ifstream f(p, std::ios::binary);
      d += " " + std::string(std::istreambuf_iterator<char>(f), {});
    }
    out[p] = d;
  }
  return out;
}

std::map<std::string, std::string> before;

void MakeTree(const std::string& dir) {
  fs::create_directories(dir + "/etc/sub");
  fs::create_directories(dir + "/usr/lib");
  WriteFile(dir + "/etc/passwd", "root:x:0:0\n");
  WriteFile(dir + "/etc/sub/f", "f");
  std::error_code ec;
  fs::create_symlink("usr/lib", dir + "/lib", ec);
  fs::create_symlink("/etc", dir + "/etclink", ec);
}

class MemSource final : public layer::ChunkSource {
 public:
  explicit MemSource(std::span<const uint8_t> data) : data_(data) {}
  std::span<const uint8_t> Next(base::Error*) override {
    // Uneven chunks, so headers and data straddle them.
    const size_t n = std::min(data_.size(), static_cast<size_t>(1 + (calls_++ * 7919) % 1500));
    auto c = data_.first(n);
    data_ = data_.subspan(n);
    return c;
  }

 private:
  std::span<const uint8_t> data_;
  size_t calls_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::SetLevel(log::Level::Error);
  const char* tmp = std::getenv("TMPDIR");
  scratch = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvane-fuzz-tar." + std::to_string(::getpid());
  fs::remove_all(scratch);
  fs::create_directories(scratch + "/outside");
  fs::create_directories(scratch + "/a/b");
  WriteFile(scratch + "/outside/canary", "canary");
  WriteFile(scratch + "/a/canary", "canary");
  fs::create_directories(scratch + "/a/b/root");
  MakeTree(scratch + "/lower");
  before = Snapshot();
  std::atexit([] { fs::remove_all(scratch); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  const std::string root = scratch + "/a/b/root";
  fs::remove_all(root);
  fs::create_directories(root);
  if (flags & 2) MakeTree(root);

  layer::WriterOptions wo;
  wo.OverlayWhiteouts = flags & 1;
  auto w = layer::EntryWriter::Open(root, wo);
  if (!w.ok()) std::abort();
  MemSource src(std::span<const uint8_t>(data + 1, size - 1));
  base::Error err = layer::ApplyTar(src, **w);
  if (!err) err = (*w)->Finish();
  // Written as an upper directory: settled against a lower one, which must
  // stay as it is too.
  if (!err && wo.OverlayWhiteouts) err = layer::SettleLayer(root, {scratch + "/lower"}, (*w)->TakeFixups());
  (void)err;  // failing is fine; escaping is not

  if (Snapshot() != before) {
    for (const auto& [k, v] : Snapshot()) {
      if (before[k] != v) std::fprintf(stderr, "changed: %s: %s -> %s\n", k.c_str(), before[k].c_str(), v.c_str());
    }
    std::fprintf(stderr, "tar_apply: something outside the root changed\n");
    std::abort();
  }
  return 0;
}
