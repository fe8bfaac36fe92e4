// Root filesystems that are exact: each image of the table is pulled by the
// real service (resolve, then pull onto an ext4 loop disk it mounted itself),
// the records of its mount-info file are mounted, and the tree they show is
// compared attribute by attribute with an independent `umoci unpack` of the
// same image onto the same file system.
//
// The images (tests/image/tree_images.py, debian_rootfs): a Debian 12
// root filesystem made by debootstrap plus layers of package operations, and
// small images, one for each way a layer changes a tree that an unpacker can
// get wrong; each pushed as OCI and as Docker schema 1 (Debian also as
// Docker schema 2), so each path of the service is checked on each image.
//
// Compared, per path: kind; permission bits with setuid, setgid and sticky;
// owner; size and SHA-256 of regular files; symlink targets; the hard-link
// group (the names that share the inode, within the tree); device numbers;
// extended attributes (security.capability included; trusted.overlay.*
// excluded: overlayfs keeps them for itself and hides them in a mount);
// mtime in seconds and nanoseconds. Not compared: atime and ctime (no
// unpacker can set a ctime), sizes of directories and the blocks of sparse
// files (file-system choices), link counts (an overlay lower layer's file
// keeps the count of its own layer, where a name whited out above still
// counts: the group is what the image defines).
//
// Where umoci is not the image's truth:
// - umoci restores a directory's mtime after writing an entry into it, but
//   not after it has made a directory that a deeper entry needs without
//   listing it (MkdirAll): the directory above then keeps the time of the
//   unpack. A directory's mtime is therefore taken from its last entry in the
//   layers (tree_images.py reads them, applying whiteouts and opaque
//   markers), not from umoci's tree.
// - A directory that no layer lists (the root of an image without "./"
//   entries, or a parent made for a deeper entry) has no mtime in the image:
//   each unpacker stamps its own, so its mtime is not compared; its kind,
//   mode and owner are (0755 root:root from both).
//
// Besides the mounted tree, each case checks the service's snapshots for
// overlayfs metadata that only a layer applied through a mounted overlay
// leaves (copy-up origins, impure markers, the upper root's uuid: every
// trusted.overlay.* attribute but the opaque marker). A mount hides it, so
// the tree cannot show it; a layer written straight into its snapshot
// directory has none.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "common/files.h"
#include "common/pulled.h"
#include "common/service.h"
#include "disk/testenv.h"
#include "testbed/testbed.h"

namespace korvane {
namespace {

using testing::ShOut;
using testing::ShellQuote;
using testing::ReadFile;
using testing::ChainID;
using testing::MountRecords;

namespace fs = std::filesystem;
namespace tb = testbed;
using nlohmann::json;

// ---- small helpers ----

std::string Tail(const std::string& s, size_t n) { return s.size() > n ? "..." + s.substr(s.size() - n) : s; }

// A value as text: printable as is, else hex.
std::string Printable(const std::string& v) {
  bool text = !v.empty();
  for (unsigned char c : v) text = text && c >= 0x20 && c < 0x7f;
  if (text) return "\"" + v + "\"";
  static const char* hex = "0123456789abcdef";
  std::string out = "0x";
  for (unsigned char c : v) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

bool IsOverlayXattr(const std::string& name) { return name.rfind("trusted.overlay.", 0) == 0; }

std::map<std::string, std::string> Xattrs(const std::string& path, std::string* err) {
  std::map<std::string, std::string> out;
  std::vector<char> names(1 << 16);
  ssize_t n = ::llistxattr(path.c_str(), names.data(), names.size());
  if (n < 0) {
    if (errno != ENOTSUP) *err = std::string("listxattr: ") + strerror(errno);
    return out;
  }
  std::vector<char> value(1 << 16);
  for (ssize_t i = 0; i < n;) {
    std::string name(names.data() + i);
    i += static_cast<ssize_t>(name.size()) + 1;
    ssize_t vn = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (vn < 0) {
      *err = "getxattr " + name + ": " + strerror(errno);
      continue;
    }
    out[name] = std::string(value.data(), static_cast<size_t>(vn));
  }
  return out;
}

// ---- trees ----

struct Node {
  std::string Err;  // lstat (or read) failure: an entry that cannot be looked at
  struct stat St {};
  std::string Hash;    // regular files
  std::string Target;  // symlinks
  std::map<std::string, std::string> Xattrs;  // trusted.overlay.* left out
  std::string Group;   // hard links: every name of the inode in the tree, sorted
  bool Implied = false;  // directory listed by no layer: no mtime to compare
};
using Tree = std::map<std::string, Node>;  // "/" is the root, "/a/b" below it

std::string Join(const std::string& rel, const std::string& name) { return rel == "/" ? "/" + name : rel + "/" + name; }

void Fill(const std::string& abs, Node& n) {
  if (::lstat(abs.c_str(), &n.St) != 0) {
    n.Err = std::string("lstat: ") + strerror(errno);
    return;
  }
  std::string xerr;
  for (auto& [k, v] : Xattrs(abs, &xerr)) {
    if (!IsOverlayXattr(k)) n.Xattrs[k] = v;
  }
  if (!xerr.empty()) n.Err = xerr;
  if (S_ISREG(n.St.st_mode)) {
    int fd = ::open(abs.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      n.Err = std::string("open: ") + strerror(errno);
      return;
    }
    base::Sha256 h;
    std::vector<uint8_t> buf(1 << 20);
    ssize_t r;
    while ((r = ::read(fd, buf.data(), buf.size())) > 0) h.Update(std::span<const uint8_t>(buf.data(), size_t(r)));
    if (r < 0) n.Err = std::string("read: ") + strerror(errno);
    ::close(fd);
    n.Hash = h.Digest();
  } else if (S_ISLNK(n.St.st_mode)) {
    std::vector<char> t(PATH_MAX + 1);
    ssize_t r = ::readlink(abs.c_str(), t.data(), t.size());
    if (r >= 0) n.Target.assign(t.data(), static_cast<size_t>(r));
  }
}

void WalkInto(const std::string& root, const std::string& rel, Tree& t) {
  std::string abs = rel == "/" ? root : root + rel;
  DIR* d = ::opendir(abs.c_str());
  if (d == nullptr) {
    t[rel].Err = std::string("opendir: ") + strerror(errno);
    return;
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  for (const auto& name : names) {
    std::string r = Join(rel, name);
    Node& n = t[r];
    Fill(root + r, n);
    if (n.Err.empty() && S_ISDIR(n.St.st_mode)) WalkInto(root, r, t);
  }
}

Tree Walk(const std::string& root) {
  Tree t;
  Fill(root, t["/"]);
  WalkInto(root, "/", t);
  std::map<std::pair<dev_t, ino_t>, std::vector<std::string>> inodes;
  for (const auto& [p, n] : t) {
    if (n.Err.empty() && S_ISREG(n.St.st_mode)) inodes[{n.St.st_dev, n.St.st_ino}].push_back(p);
  }
  for (const auto& [_, names] : inodes) {
    if (names.size() < 2) continue;
    std::string g;
    for (const auto& p : names) g += (g.empty() ? "" : " ") + p;
    for (const auto& p : names) t[p].Group = g;
  }
  return t;
}

std::string Kind(mode_t m) {
  switch (m & S_IFMT) {
    case S_IFREG: return "file";
    case S_IFDIR: return "directory";
    case S_IFLNK: return "symlink";
    case S_IFCHR: return "char device";
    case S_IFBLK: return "block device";
    case S_IFIFO: return "fifo";
    case S_IFSOCK: return "socket";
  }
  return "?";
}

std::string Octal(unsigned v) {
  char b[16];
  snprintf(b, sizeof b, "%04o", v);
  return b;
}

std::string Time(const timespec& t) {
  char b[48];
  snprintf(b, sizeof b, "%lld.%09ld", static_cast<long long>(t.tv_sec), t.tv_nsec);
  return b;
}

// Every difference of got (korvane) from want (the reference), one line each:
// "path: attribute: korvane X vs reference Y".
std::vector<std::string> Compare(const Tree& want, const Tree& got) {
  std::vector<std::string> out;
  auto line = [&](const std::string& p, const std::string& what, const std::string& k, const std::string& r) {
    out.push_back(p + ": " + what + ": korvane " + k + " vs reference " + r);
  };
  for (const auto& [p, w] : want) {
    auto it = got.find(p);
    if (it == got.end()) {
      out.push_back(p + ": missing in korvane's tree (reference has a " + Kind(w.St.st_mode) + ")");
      continue;
    }
    const Node& g = it->second;
    if (!g.Err.empty()) {
      out.push_back(p + ": korvane's entry cannot be read (" + g.Err + "); reference has a " + Kind(w.St.st_mode));
      continue;
    }
    const mode_t wt = w.St.st_mode & S_IFMT, gt = g.St.st_mode & S_IFMT;
    if (wt != gt) {
      line(p, "kind", Kind(gt), Kind(wt));
      continue;
    }
    if (wt != S_IFLNK && (w.St.st_mode & 07777) != (g.St.st_mode & 07777)) {
      line(p, "mode", Octal(g.St.st_mode & 07777), Octal(w.St.st_mode & 07777));
    }
    if (w.St.st_uid != g.St.st_uid || w.St.st_gid != g.St.st_gid) {
      line(p, "owner", std::to_string(g.St.st_uid) + ":" + std::to_string(g.St.st_gid),
           std::to_string(w.St.st_uid) + ":" + std::to_string(w.St.st_gid));
    }
    if (wt == S_IFREG) {
      if (w.St.st_size != g.St.st_size) line(p, "size", std::to_string(g.St.st_size), std::to_string(w.St.st_size));
      if (w.Hash != g.Hash) line(p, "content", g.Hash, w.Hash);
      if (w.Group != g.Group) {
        line(p, "hard-link group", g.Group.empty() ? "(own inode)" : "{" + g.Group + "}",
             w.Group.empty() ? "(own inode)" : "{" + w.Group + "}");
      }
    }
    if (wt == S_IFLNK && w.Target != g.Target) line(p, "symlink target", "\"" + g.Target + "\"", "\"" + w.Target + "\"");
    if ((wt == S_IFCHR || wt == S_IFBLK) && w.St.st_rdev != g.St.st_rdev) {
      auto dev = [](dev_t d) { return std::to_string(major(d)) + ":" + std::to_string(minor(d)); };
      line(p, "device", dev(g.St.st_rdev), dev(w.St.st_rdev));
    }
    for (const auto& [k, v] : w.Xattrs) {
      auto x = g.Xattrs.find(k);
      if (x == g.Xattrs.end()) line(p, "xattr " + k, "(absent)", Printable(v));
      else if (x->second != v) line(p, "xattr " + k, Printable(x->second), Printable(v));
    }
    for (const auto& [k, v] : g.Xattrs) {
      if (!w.Xattrs.count(k)) line(p, "xattr " + k, Printable(v), "(absent)");
    }
    if (!w.Implied && (w.St.st_mtim.tv_sec != g.St.st_mtim.tv_sec || w.St.st_mtim.tv_nsec != g.St.st_mtim.tv_nsec)) {
      line(p, "mtime", Time(g.St.st_mtim), Time(w.St.st_mtim));
    }
  }
  for (const auto& [p, g] : got) {
    if (want.count(p)) continue;
    if (!g.Err.empty()) out.push_back(p + ": only in korvane's tree, and cannot be read (" + g.Err + ")");
    else out.push_back(p + ": only in korvane's tree (a " + Kind(g.St.st_mode) + ")");
  }
  return out;
}

// Overlay metadata in the store's snapshots that only a mounted overlay
// writes (copy-up origins, impure markers, the upper root's uuid): every
// trusted.overlay.* attribute but the opaque marker.
std::vector<std::string> CopyUpLeftovers(const std::string& target) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& snap : fs::directory_iterator(target + "/snapshots", ec)) {
    const std::string fsDir = snap.path() / "fs";
    std::vector<std::string> paths = {fsDir};
    for (auto it = fs::recursive_directory_iterator(fsDir, ec); !ec && it != fs::end(it); it.increment(ec)) {
      paths.push_back(it->path());
    }
    for (const auto& p : paths) {
      std::string err;
      for (const auto& [k, v] : Xattrs(p, &err)) {
        if (IsOverlayXattr(k) && k != "trusted.overlay.opaque") {
          out.push_back("snapshots/" + snap.path().filename().string() + "/fs" + p.substr(fsDir.size()) + ": " + k +
                        " = " + Printable(v) + " (written by a mounted overlay)");
        }
      }
    }
  }
  return out;
}

std::string Report(const std::vector<std::string>& lines, size_t max = 80) {
  std::string s;
  for (size_t i = 0; i < lines.size() && i < max; ++i) s += "  " + lines[i] + "\n";
  if (lines.size() > max) s += "  ... and " + std::to_string(lines.size() - max) + " more\n";
  return s;
}

// ---- the cases ----
// What each image holds: the top of tree_images.py and debian_rootfs.

struct Case {
  const char* Name;   // test name
  const char* Image;  // TREE_<image>_... of tree_images.py
  const char* Form;   // OCI, SCHEMA2, SCHEMA1
};

const Case kCases[] = {
    {"DebianOci", "DEBIAN", "OCI"},
    {"DebianSchema2", "DEBIAN", "SCHEMA2"},
    {"DebianSchema1", "DEBIAN", "SCHEMA1"},
    {"RootUnlistedOci", "ROOT_UNLISTED", "OCI"},
    {"RootUnlistedSchema1", "ROOT_UNLISTED", "SCHEMA1"},
    {"RootRelistedOci", "ROOT_RELISTED", "OCI"},
    {"RootRelistedSchema1", "ROOT_RELISTED", "SCHEMA1"},
    {"WhiteoutNoLowerOci", "WHITEOUT_NOLOWER", "OCI"},
    {"WhiteoutNoLowerSchema1", "WHITEOUT_NOLOWER", "SCHEMA1"},
    {"DirFileDirOci", "DIR_FILE_DIR", "OCI"},
    {"DirFileDirSchema1", "DIR_FILE_DIR", "SCHEMA1"},
    {"WhiteoutThenDirOci", "WHITEOUT_THEN_DIR", "OCI"},
    {"WhiteoutThenDirSchema1", "WHITEOUT_THEN_DIR", "SCHEMA1"},
    {"RelistedXattrsOci", "RELISTED_XATTRS", "OCI"},
    {"RelistedXattrsSchema1", "RELISTED_XATTRS", "SCHEMA1"},
    {"OpaqueOci", "OPAQUE", "OCI"},
    {"OpaqueSchema1", "OPAQUE", "SCHEMA1"},
    {"UnlistedParentsOci", "UNLISTED_PARENTS", "OCI"},
    {"UnlistedParentsSchema1", "UNLISTED_PARENTS", "SCHEMA1"},
    {"KindsGnuTarOci", "KINDS_GNU", "OCI"},
    {"KindsGnuTarSchema1", "KINDS_GNU", "SCHEMA1"},
    {"KindsGnuFormatOci", "KINDS_GNUFMT", "OCI"},
    {"KindsGnuFormatSchema1", "KINDS_GNUFMT", "SCHEMA1"},
    {"KindsBsdtarOci", "KINDS_BSD", "OCI"},
    {"KindsBsdtarSchema1", "KINDS_BSD", "SCHEMA1"},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.Name; }

class TreeExactTest : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    if (!tb::Available()) return;
    ::umask(022);  // the mode umoci gives the directories it makes unasked
    testing::EnterPrivateTmp();
    scratch = new disktest::ScratchDir();
    svc = new testing::Service({}, {"DEBUG_TRACEROUTE=false"});
    loop = new disktest::LoopDevice(*scratch / "disk.img", 4ll << 30);
    if (!loop->Ok()) return;
    std::string mnt = *scratch / "mnt";
    json body = json::array({{{"Device", loop->Path()},
                              {"MountPath", mnt},
                              {"Perm", 0755},
                              {"MountFlags", 0},
                              {"FSType", "ext4"},
                              {"MkfsOptions", json::array({"-q"})}}});
    auto a = svc->Post("/disk/mount", body.dump());
    if (a.Status == 200) disk = mnt;
    else setupError = "disk mount: " + a.Raw;
  }
  static void TearDownTestSuite() {
    if (svc != nullptr && ::testing::UnitTest::GetInstance()->failed_test_count() > 0) {
      std::string log = svc->Log();
      std::cerr << "---- service log (tail) ----\n" << Tail(log, 20000) << "\n";
    }
    delete svc;
    svc = nullptr;
    delete loop;
    loop = nullptr;
    delete scratch;  // detaches every mount below it
    scratch = nullptr;
  }
  void SetUp() override {
    if (!tb::Available()) GTEST_SKIP() << "registry test bed not available";
    ASSERT_TRUE(setupError.empty()) << setupError;
    ASSERT_FALSE(disk.empty());
  }

  // KEY=VALUE lines of tree_images.py for one set of images, made once.
  static const std::map<std::string, std::string>& Images(bool debian) {
    static std::map<std::string, std::string> small, deb;
    static bool smallDone = false, debDone = false;
    auto& env = debian ? deb : small;
    bool& done = debian ? debDone : smallDone;
    if (done) return env;
    done = true;
    const std::string src = std::string(getenv("KORVANE_SOURCE_DIR")) + "/tests/image/";
    std::string args = "--set small";
    if (debian) {
      std::string layout;
      if (const char* rec = getenv("KORVANE_DEBIAN_ROOTFS_RECORD"); rec != nullptr) {
        // Made by the fixture test before this one: its path, or why it failed.
        layout = fs::exists(rec) ? ReadFile(rec) : std::string("error: no ") + rec + " (did its fixture time out?)";
        while (!layout.empty() && layout.back() == '\n') layout.pop_back();
      } else {
        // Run outside ctest: build or find the cached layout here.
        int st = -1;
        std::string log = disk + "/debian_rootfs.log";
        layout = ShOut(ShellQuote(src + "debian_rootfs") + " 2>" + ShellQuote(log), &st);
        while (!layout.empty() && layout.back() == '\n') layout.pop_back();
        if (st != 0) layout = "error: debian_rootfs exited " + std::to_string(st) + ": " + Tail(ReadFile(log), 3000);
      }
      if (layout.rfind("error", 0) == 0) {
        env["TREE_DEBIAN_ERROR"] = layout;
        return env;
      }
      args = "--set debian --debian " + ShellQuote(layout);
    }
    int st = -1;
    std::string out = ShOut("python3 " + ShellQuote(src + "tree_images.py") + " --registry " + ShellQuote(tb::Get("PLAIN_HOST")) +
                             " --work " + ShellQuote(disk + "/images") + " --policy " + ShellQuote(tb::Get("SKOPEO_POLICY")) +
                             " " + args + " 2>&1",
                         &st);
    if (st != 0) {
      env["TREE_ERROR"] = "tree_images.py exited " + std::to_string(st) + ": " + Tail(out, 3000);
      return env;
    }
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      if (eq != std::string::npos && line.rfind("TREE_", 0) == 0) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
  }

  // The reference tree of an image: umoci unpack of its OCI layout, with the
  // directory times the layers give (see the top of this file).
  static const Tree* Reference(const std::string& image, const std::map<std::string, std::string>& env,
                               std::string* err) {
    static std::map<std::string, Tree> cache;
    if (auto it = cache.find(image); it != cache.end()) return &it->second;
    const std::string dir = disk + "/reference-" + image;
    int st = -1;
    std::string out = ShOut("rm -rf " + ShellQuote(dir) + "; umoci unpack --image " +
                             ShellQuote(env.at("TREE_" + image + "_LAYOUT")) + " " + ShellQuote(dir) + " 2>&1",
                         &st);
    if (st != 0) {
      *err = "umoci unpack: " + Tail(out, 2000);
      return nullptr;
    }
    Tree t = Walk(dir + "/rootfs");
    std::ifstream dirs(env.at("TREE_" + image + "_DIRS"));
    std::string line;
    int retimed = 0;
    while (std::getline(dirs, line)) {
      std::istringstream ls(line);
      std::string kind, path;
      long long sec = 0, nsec = 0;
      ls >> kind;
      if (kind == "L") ls >> sec >> nsec;
      ls.get();
      std::getline(ls, path);
      path = path == "." ? "/" : "/" + path;
      auto it = t.find(path);
      if (it == t.end() || !S_ISDIR(it->second.St.st_mode)) {
        *err = "the layers list directory " + path + " but umoci's tree has " +
               (it == t.end() ? std::string("nothing") : Kind(it->second.St.st_mode)) + " there";
        return nullptr;
      }
      if (kind == "I") {
        it->second.Implied = true;
      } else if (it->second.St.st_mtim.tv_sec != sec || it->second.St.st_mtim.tv_nsec != nsec) {
        it->second.St.st_mtim = timespec{static_cast<time_t>(sec), static_cast<long>(nsec)};
        ++retimed;
      }
    }
    if (retimed > 0) std::cerr << image << ": " << retimed << " directory times of umoci's tree taken from the layers\n";
    ShOut("rm -rf " + ShellQuote(dir));
    return &(cache[image] = std::move(t));
  }

  static inline testing::Service* svc = nullptr;
  static inline disktest::ScratchDir* scratch = nullptr;
  static inline disktest::LoopDevice* loop = nullptr;
  static inline std::string disk, setupError;
};

TEST_P(TreeExactTest, MountedTreeEqualsIndependentUnpack) {
  const Case& c = GetParam();
  const bool debian = std::string(c.Image) == "DEBIAN";
  const auto& env = Images(debian);
  ASSERT_FALSE(env.count("TREE_ERROR")) << env.at("TREE_ERROR");
  ASSERT_FALSE(env.count("TREE_DEBIAN_ERROR")) << env.at("TREE_DEBIAN_ERROR");
  const std::string key = std::string("TREE_") + c.Image + "_" + c.Form;
  ASSERT_TRUE(env.count(key)) << key << " not made";
  const std::string ref = tb::Get("PLAIN_HOST") + "/" + env.at(key);

  std::string err;
  const Tree* want = Reference(c.Image, env, &err);
  ASSERT_NE(want, nullptr) << err;

  auto a = svc->Post("/image/resolve", json{{"Image", ref}, {"PlainHTTP", true}}.dump());
  ASSERT_EQ(a.Status, 200) << a.Raw;
  json resolved = json::parse(a.Body, nullptr, false);
  ASSERT_TRUE(resolved.is_object() && resolved["Layers"].is_array()) << a.Body;
  json layers = resolved["Layers"];
  ASSERT_FALSE(layers.empty());
  const std::string target = disk + "/pull-" + c.Name;
  a = svc->Post("/image/pulllayers",
                json{{"Image", ref}, {"PlainHTTP", true}, {"TargetPath", target}, {"Layers", layers}}.dump());
  ASSERT_EQ(a.Status, 200) << a.Raw;

  json records = json::parse(ReadFile(target + "/" + ChainID(layers)), nullptr, false);
  ASSERT_TRUE(records.is_array());
  const std::string view = *scratch / (std::string("view-") + c.Name);
  fs::create_directories(view);
  std::string why;
  ASSERT_TRUE(MountRecords(records, view, &why)) << why;
  Tree got = Walk(view);
  ::umount2(view.c_str(), MNT_DETACH);

  auto diffs = Compare(*want, got);
  EXPECT_TRUE(diffs.empty()) << ref << ": " << diffs.size() << " differences from umoci's unpack (" << want->size()
                             << " paths):\n"
                             << Report(diffs);
  auto leftovers = CopyUpLeftovers(target);
  EXPECT_TRUE(leftovers.empty()) << ref << ": " << leftovers.size() << " overlay attributes in the snapshots:\n"
                                 << Report(leftovers, 20);
  ShOut("rm -rf " + ShellQuote(target));
}

INSTANTIATE_TEST_SUITE_P(Images, TreeExactTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.Name); });

}  // namespace
}  // namespace korvane
