// ApplyLayer over real file systems: a tmpfs per test (and overlay mounts
// over it) in a private mount namespace of the test process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <set>
#include <thread>
#include <fstream>

#include "layer/archive.h"
#include "layer/settle.h"
#include "disk/testenv.h"
#include "testutil.h"

namespace korvane::layer {
namespace {

using archivetest::Describe;
using archivetest::EntryOpts;
using archivetest::Gzip;
using archivetest::ListTree;
using archivetest::MemReader;
using archivetest::Mode;
using archivetest::PathExists;
using archivetest::ReadFileOrEmpty;
using archivetest::TarBuilder;

class Namespace : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(disktest::EnterPrivateMountNamespace(&why)) << why;
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Namespace);

void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

struct stat LstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

std::string XattrOf(const std::string& path, const std::string& name) {
  char buf[256];
  const ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), buf, sizeof buf);
  return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
}

// A tmpfs with root/ (the layer root) beside outside/ (what no archive may
// touch): outside/secret, outside/dir/inner.
class Sandbox {
 public:
  Sandbox() {
    EXPECT_FALSE(s_.Path().empty());
    Root = s_ / "root";
    Outside = s_ / "outside";
    ::mkdir(Root.c_str(), 0755);
    ::mkdir(Outside.c_str(), 0755);
    ::mkdir((Outside + "/dir").c_str(), 0755);
    WriteFile(Outside + "/secret", "secret");
    WriteFile(Outside + "/dir/inner", "inner");
  }
  std::string operator/(const std::string& rel) const { return s_ / rel; }
  // Everything but the root.
  std::map<std::string, std::string> OutsideState() const {
    auto all = ListTree(s_.Path());
    std::map<std::string, std::string> out;
    for (auto& [k, v] : all) {
      if (k != "root" && k.rfind("root/", 0) != 0) out[k] = v;
    }
    return out;
  }

  std::string Root, Outside;

 private:
  disktest::ScratchDir s_;
};

base::Result<ApplyResult> ApplyBlob(const std::string& root, const std::string& blob, ApplyOptions o = {},
                                Decoding d = Decoding::Detect, size_t chunk = 1 << 16) {
  MemReader r(blob, chunk);
  return ApplyLayer(base::Context::Background(), r, d, root, o);
}

#define ASSERT_APPLIED(res) ASSERT_TRUE((res).ok()) << (res).error().Text()

TEST(ApplyLayer, EveryEntryKindWithItsAttributes) {
  Sandbox sb;
  EntryOpts dirOpts = Mode(0750);
  dirOpts.Uid = 1000;
  dirOpts.Gid = 1001;
  dirOpts.Mtime = 1500000000;
  EntryOpts suid = Mode(04755);
  suid.Uid = 1;
  suid.Gid = 2;
  suid.Mtime = 1400000000;
  suid.MtimeNsec = 123456789;
  suid.Atime = 1300000000;
  EntryOpts sgid = Mode(02711);
  sgid.Gid = 50;
  EntryOpts sticky = Mode(01777);
  EntryOpts xattrs = Mode(0600);
  xattrs.Xattrs = {{"user.comment", "hello"}, {"trusted.note", std::string("a\0b", 3)}};
  EntryOpts link = Mode(0777);
  link.Uid = 7;
  link.Gid = 8;
  link.Mtime = 1200000000;
  EntryOpts dev = Mode(0620);
  dev.Gid = 5;
  TarBuilder tb;
  tb.Dir("app", dirOpts)
      .File("app/suid", "#!/bin/sh\n", suid)
      .File("app/sgid", "x", sgid)
      .Dir("tmp", sticky)
      .File("app/attrs", "a", xattrs)
      .Symlink("app/link", "../tmp/nowhere", link)
      .Hardlink("app/hard", "app/suid")
      .CharDev("dev/tty0", 4, 0, dev)
      .BlockDev("dev/loop9", 7, 9)
      .Fifo("run/fifo", Mode(0600))
      .File("app/empty", "")
      .File("big", std::string(3 << 20, 'z'));
  auto res = ApplyBlob(sb.Root, Gzip(tb.Finish()));
  ASSERT_APPLIED(res);
  const std::string r = sb.Root;

  auto st = LstatOf(r + "/app");
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 1001u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000) << "directory times are set after its content";

  st = LstatOf(r + "/app/suid");
  EXPECT_EQ(st.st_mode & 07777, 04755u) << "setuid survives the owner change";
  EXPECT_EQ(st.st_uid, 1u);
  EXPECT_EQ(st.st_gid, 2u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1400000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(st.st_atim.tv_sec, 1300000000);
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(ReadFileOrEmpty(r + "/app/hard"), "#!/bin/sh\n");
  EXPECT_EQ(LstatOf(r + "/app/hard").st_ino, st.st_ino);

  st = LstatOf(r + "/app/sgid");
  EXPECT_EQ(st.st_mode & 07777, 02711u);
  EXPECT_EQ(st.st_gid, 50u);
  EXPECT_EQ(LstatOf(r + "/tmp").st_mode & 07777, 01777u);

  EXPECT_EQ(XattrOf(r + "/app/attrs", "user.comment"), "hello");
  EXPECT_EQ(XattrOf(r + "/app/attrs", "trusted.note"), std::string("a\0b", 3));

  st = LstatOf(r + "/app/link");
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Describe(r + "/app/link"), "120000 777 7:8 -> ../tmp/nowhere");
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);

  st = LstatOf(r + "/dev/tty0");
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, makedev(4, 0));
  EXPECT_EQ(st.st_mode & 07777, 0620u);
  EXPECT_EQ(st.st_gid, 5u);
  st = LstatOf(r + "/dev/loop9");
  EXPECT_TRUE(S_ISBLK(st.st_mode));
  EXPECT_EQ(st.st_rdev, makedev(7, 9));
  EXPECT_TRUE(S_ISFIFO(LstatOf(r + "/run/fifo").st_mode));
  EXPECT_EQ(LstatOf(r + "/run").st_mode & 07777, 0755u) << "implied directory";
  EXPECT_EQ(LstatOf(r + "/app/empty").st_size, 0);
  EXPECT_EQ(ReadFileOrEmpty(r + "/big"), std::string(3 << 20, 'z'));
}

// Archives made by GNU tar itself: long names and link targets, sparse
// files, pax xattrs; the tree read back equals the tree packed, also when the
// archive is cut off at its end-of-archive marker.
TEST(ApplyLayer, ArchivesOfTheTarTool) {
  Sandbox sb;
  const std::string src = sb / "src";
  const std::string longDir = src + "/" + std::string(120, 'd') + "/" + std::string(90, 'e');
  ASSERT_EQ(disktest::Run({"/bin/mkdir", "-p", longDir}).Status, 0);
  WriteFile(longDir + "/" + std::string(150, 'f'), "long name");
  ASSERT_EQ(::symlink((std::string(200, 't') + "/x").c_str(), (src + "/longlink").c_str()), 0);
  ASSERT_EQ(::link((longDir + "/" + std::string(150, 'f')).c_str(), (src + "/hardlong").c_str()), 0);
  {
    // Holes at the start, in the middle and at the end.
    const int fd = ::open((src + "/sparse").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "middle", 6, 5 << 20), 6);
    ASSERT_EQ(::pwrite(fd, "later", 5, 9 << 20), 5);
    ASSERT_EQ(::ftruncate(fd, 12 << 20), 0);
    ::close(fd);
  }
  WriteFile(src + "/caf\xc3\xa9", "utf-8 name");
  WriteFile(src + "/lat\xe9", "latin-1 name");
  ASSERT_EQ(::setxattr((src + "/caf\xc3\xa9").c_str(), "user.k", "v", 1, 0), 0);
  ::utimes(src.c_str(), nullptr);

  for (const std::string fmt : {"gnu", "posix"}) {
    SCOPED_TRACE(fmt);
    const std::string tarFile = sb / ("layer-" + fmt + ".tar");
    auto run = disktest::Run({"/usr/bin/tar", "--format=" + fmt, "--sparse", "--xattrs", "--xattrs-include=user.*",
                              "--numeric-owner", "-cf", tarFile, "-C", src, "."});
    ASSERT_EQ(run.Status, 0) << run.Err;
    const std::string root = sb / ("root-" + fmt);
    ::mkdir(root.c_str(), 0755);
    const std::string whole = ReadFileOrEmpty(tarFile);
    // Where the marker starts, as GNU tar lists it: "block N: ** Block of NULs **".
    auto list = disktest::Run({"/usr/bin/tar", "-tRf", tarFile});
    ASSERT_EQ(list.Status, 0) << list.Err;
    const std::string tag = ": ** Block of NULs **";
    const size_t at = list.Out.find(tag);
    ASSERT_NE(at, std::string::npos) << list.Out;
    const size_t from = list.Out.rfind("block ", at);
    ASSERT_NE(from, std::string::npos) << list.Out;
    const size_t end = std::stoul(list.Out.substr(from + 6, at - from - 6)) * 512;
    ASSERT_LT(end, whole.size());
    ASSERT_EQ(whole.find_first_not_of('\0', end), std::string::npos) << "only zeros after the entries";
    for (const bool cut : {false, true}) {
      SCOPED_TRACE(cut ? "without the marker" : "as written");
      const std::string root = sb / ("root-" + fmt + (cut ? "-cut" : ""));
      ::mkdir(root.c_str(), 0755);
      const std::string layer = cut ? whole.substr(0, end) : whole;
      auto res = ApplyBlob(root, layer);
      ASSERT_APPLIED(res);
      EXPECT_EQ(res->DiffID, "sha256:" + archivetest::Sha256Hex(layer));
      EXPECT_EQ(ListTree(root), ListTree(src));
      EXPECT_EQ(XattrOf(root + "/caf\xc3\xa9", "user.k"), "v");
      struct stat st = LstatOf(root + "/sparse");
      EXPECT_EQ(st.st_size, 12 << 20);
      EXPECT_LT(st.st_blocks * 512, 1 << 20) << "holes stay holes";
    }
  }
}

TEST(ApplyLayer, ReplacesEntriesOfAnotherKind) {
  Sandbox sb;
  const std::string r = sb.Root;
  // What the lower layers left, then a layer that puts another kind in place.
  ::mkdir((r + "/dir2file").c_str(), 0755);
  WriteFile(r + "/dir2file/child", "c");
  WriteFile(r + "/file2dir", "f");
  ASSERT_EQ(::symlink(sb.Outside.c_str(), (r + "/link2dir").c_str()), 0);
  ASSERT_EQ(::symlink((sb.Outside + "/secret").c_str(), (r + "/link2file").c_str()), 0);
  ::mkdir((r + "/dir2link").c_str(), 0755);
  WriteFile(r + "/dir2link/child", "c");
  ASSERT_EQ(::mkfifo((r + "/fifo2file").c_str(), 0644), 0);
  WriteFile(r + "/file2link", "f");
  ::mkdir((r + "/dir2dir").c_str(), 0700);
  WriteFile(r + "/dir2dir/kept", "k");
  WriteFile(r + "/file2file", "old");
  ASSERT_EQ(::link((r + "/file2file").c_str(), (r + "/otherlink").c_str()), 0);
  const auto outside = sb.OutsideState();

  TarBuilder tb;
  tb.File("dir2file", "now a file")
      .Dir("file2dir", Mode(0711))
      .File("file2dir/x", "x")
      .Dir("link2dir", Mode(0755))
      .File("link2dir/secret", "inside")
      .File("link2file", "replaced the link")
      .Symlink("dir2link", "target")
      .File("fifo2file", "f")
      .Symlink("file2link", "/etc/passwd")
      .Dir("dir2dir", Mode(0751))
      .File("file2file", "new");
  auto res = ApplyBlob(r, tb.Finish());
  ASSERT_APPLIED(res);
  EXPECT_EQ(ReadFileOrEmpty(r + "/dir2file"), "now a file");
  EXPECT_TRUE(S_ISDIR(LstatOf(r + "/file2dir").st_mode));
  EXPECT_EQ(ReadFileOrEmpty(r + "/file2dir/x"), "x");
  EXPECT_TRUE(S_ISDIR(LstatOf(r + "/link2dir").st_mode));
  EXPECT_EQ(ReadFileOrEmpty(r + "/link2dir/secret"), "inside");
  EXPECT_TRUE(S_ISREG(LstatOf(r + "/link2file").st_mode));
  EXPECT_EQ(ReadFileOrEmpty(r + "/link2file"), "replaced the link");
  EXPECT_EQ(Describe(r + "/dir2link").substr(0, 6), "120000");
  EXPECT_TRUE(S_ISREG(LstatOf(r + "/fifo2file").st_mode));
  EXPECT_EQ(Describe(r + "/file2link"), "120000 777 0:0 -> /etc/passwd");
  EXPECT_EQ(LstatOf(r + "/dir2dir").st_mode & 07777, 0751u);
  EXPECT_EQ(ReadFileOrEmpty(r + "/dir2dir/kept"), "k") << "a directory over a directory keeps its content";
  EXPECT_EQ(ReadFileOrEmpty(r + "/file2file"), "new");
  EXPECT_EQ(ReadFileOrEmpty(r + "/otherlink"), "old") << "a replaced file is a new inode, not a rewrite";
  EXPECT_EQ(sb.OutsideState(), outside);
}

// Whiteouts applied to a root that already shows the layers below (as an
// overlay mount does): deletions and opaque directories remove for real.
TEST(ApplyLayer, WhiteoutsWithoutConversion) {
  Sandbox sb;
  const std::string r = sb.Root;
  for (const char* d : {"/etc", "/etc/old.d", "/opq", "/opq/sub", "/opq/keep", "/gone"}) ::mkdir((r + d).c_str(), 0755);
  WriteFile(r + "/etc/passwd", "p");
  WriteFile(r + "/etc/group", "g");
  WriteFile(r + "/etc/old.d/x", "x");
  WriteFile(r + "/opq/old", "old");
  WriteFile(r + "/opq/sub/old", "old");
  WriteFile(r + "/opq/keep/old", "old");
  WriteFile(r + "/gone/file", "f");

  TarBuilder tb;
  tb.File("etc/.wh.passwd", "")
      .File("etc/.wh.old.d", "")
      .File(".wh.gone", "")
      .File("etc/.wh.missing", "")
      .File("opq/keep/new", "new")  // written before the marker: stays
      .File("opq/.wh..wh..opq", "")
      .File("opq/newer", "newer")
      .File("etc/.wh..wh.plnk", "");  // AUFS bookkeeping: ignored
  auto res = ApplyBlob(r, tb.Finish());
  ASSERT_APPLIED(res);
  std::map<std::string, std::string> want = {
      {"etc", ""}, {"etc/group", ""}, {"opq", ""}, {"opq/keep", ""}, {"opq/keep/new", ""}, {"opq/newer", ""}};
  auto got = ListTree(r);
  for (auto& [k, v] : got) v = "";
  EXPECT_EQ(got, want);
}

// With the conversion the layer goes straight into an upper directory;
// mounting the overlay shows the right tree.
TEST(ApplyLayer, OverlayConversionMountsRight) {
  Sandbox sb;
  const std::string lower = sb / "lower", upper = sb.Root, work = sb / "work", merged = sb / "merged";
  for (const auto& d : {lower, work, merged}) ::mkdir(d.c_str(), 0755);
  for (const char* d : {"/etc", "/opq", "/opq/sub", "/tmp", "/var", "/var/lib"}) ::mkdir((lower + d).c_str(), 0755);
  ::chmod((lower + "/tmp").c_str(), 01777);
  ASSERT_EQ(::chown((lower + "/var/lib").c_str(), 33, 34), 0);
  ::chmod((lower + "/var/lib").c_str(), 0700);
  ASSERT_EQ(::setxattr((lower + "/var/lib").c_str(), "user.from", "lower", 5, 0), 0);
  WriteFile(lower + "/etc/passwd", "p");
  WriteFile(lower + "/etc/group", "g");
  WriteFile(lower + "/opq/old", "old");
  WriteFile(lower + "/opq/sub/old", "old");
  ASSERT_EQ(::symlink("/opq", (lower + "/opqlink").c_str()), 0);

  TarBuilder tb;
  tb.File("etc/.wh.passwd", "")
      .File("opq/.wh..wh..opq", "")
      .File("opq/new", "new")
      .File("tmp/file", "in tmp")  // tmp has no entry: it keeps 1777 from below
      .File("var/lib/db", "db")
      .File("ovl", "x", [] {
        EntryOpts o = Mode(0644);
        o.Xattrs = {{"trusted.overlay.redirect", "/etc"}, {"user.ok", "1"}};
        return o;
      }());
  ApplyOptions o;
  o.OverlayWhiteouts = true;
  auto res = ApplyBlob(upper, tb.Finish(), o);
  ASSERT_APPLIED(res);
  ASSERT_FALSE(res->Fixups.RootListed);
  base::Error serr = SettleLayer(upper, {lower}, res->Fixups);
  ASSERT_FALSE(serr) << serr.Text();

  struct stat st = LstatOf(upper + "/etc/passwd");
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, makedev(0, 0));
  EXPECT_EQ(XattrOf(upper + "/opq", "trusted.overlay.opaque"), "y");
  EXPECT_EQ(LstatOf(upper + "/tmp").st_mode & 07777, 01777u);
  st = LstatOf(upper + "/var/lib");
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 33u);
  EXPECT_EQ(st.st_gid, 34u);
  EXPECT_EQ(XattrOf(upper + "/var/lib", "user.from"), "lower");
  EXPECT_EQ(XattrOf(upper + "/ovl", "trusted.overlay.redirect"), "<none>") << "overlay's own attributes are not taken";
  EXPECT_EQ(XattrOf(upper + "/ovl", "user.ok"), "1");

  const std::string opts = "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
  ASSERT_EQ(::mount("overlay", merged.c_str(), "overlay", 0, opts.c_str()), 0) << std::strerror(errno);
  auto tree = ListTree(merged);
  ::umount2(merged.c_str(), MNT_DETACH);
  std::set<std::string> names;
  for (auto& [k, v] : tree) names.insert(k);
  // passwd deleted; opq shows only this layer's content; tmp and var/lib
  // from below plus the new files.
  EXPECT_EQ(names, (std::set<std::string>{"etc", "etc/group", "opq", "opq/new", "opqlink", "ovl", "tmp",
                                          "tmp/file", "var", "var/lib", "var/lib/db"}));
  EXPECT_EQ(tree["tmp"].substr(0, 11), "40000 1777 ");
}

}  // namespace
}  // namespace korvane::layer

namespace korvane::layer {
namespace {

// Layers written each into an upper directory of its own, in any order (as
// a parallel pull does), then settled bottom-up against the ones below and
// mounted as an overlay: the merged tree is what unpacking the layers one
// over the other shows.
class Stack {
 public:
  explicit Stack(Sandbox& sb) : sb_(sb) {}

  // Applies every layer (the top one first: none may depend on another),
  // then settles them bottom-up. Returns the merged tree's root.
  std::string Build(const std::vector<std::string>& layers) {
    std::vector<LayerFixups> fixups(layers.size());
    for (size_t i = layers.size(); i-- > 0;) {
      dirs_.push_back(sb_ / ("layer" + std::to_string(i)));
      ::mkdir(dirs_.back().c_str(), 0755);
    }
    std::reverse(dirs_.begin(), dirs_.end());  // dirs_[i]: layer i, bottom first
    for (size_t i = layers.size(); i-- > 0;) {
      ApplyOptions o;
      o.OverlayWhiteouts = true;
      auto res = ApplyBlob(dirs_[i], layers[i], o);
      EXPECT_TRUE(res.ok()) << res.error().Text();
      if (res) fixups[i] = res->Fixups;
    }
    for (size_t i = 0; i < layers.size(); i++) {
      std::vector<std::string> lowers(dirs_.rend() - static_cast<std::ptrdiff_t>(i), dirs_.rend());
      base::Error err = SettleLayer(dirs_[i], lowers, fixups[i]);
      EXPECT_FALSE(err) << "layer " << i << ": " << err.Text();
    }
    if (layers.size() == 1) return dirs_[0];
    merged_ = sb_ / "merged";
    ::mkdir(merged_.c_str(), 0755);
    std::string lowerdir;
    for (size_t i = layers.size(); i-- > 0;) lowerdir += (lowerdir.empty() ? "" : ":") + dirs_[i];
    const std::string opts = "lowerdir=" + lowerdir;
    EXPECT_EQ(::mount("overlay", merged_.c_str(), "overlay", MS_RDONLY, opts.c_str()), 0) << std::strerror(errno);
    return merged_;
  }
  const std::string& Upper(size_t i) const { return dirs_[i]; }
  ~Stack() {
    if (!merged_.empty()) ::umount2(merged_.c_str(), MNT_DETACH);
  }

 private:
  Sandbox& sb_;
  std::vector<std::string> dirs_;
  std::string merged_;
};

EntryOpts Attrs(unsigned mode, int64_t uid, int64_t gid, int64_t mtime) {
  EntryOpts o = Mode(mode);
  o.Uid = uid;
  o.Gid = gid;
  o.Mtime = mtime;
  return o;
}

TEST(SettleLayer, StackedLayersShowTheImage) {
  constexpr int64_t k1960 = -315619200;
  struct Case {
    std::string Name;
    std::vector<std::string> Layers;  // bottom first
    std::map<std::string, std::string> Want;  // path -> Describe(), "missing" for absent
  };
  std::vector<Case> cases;
  {
    // The root takes mode, owner and times of the root below when the
    // layer has no "./" entry of its own; one that has it wins.
    TarBuilder base, noRoot, ownRoot;
    base.Dir("./", Attrs(0750, 1000, 1000, k1960)).File("etc/hostname", "h");
    noRoot.File("etc/motd", "m");
    ownRoot.Dir("./", Attrs(0711, 7, 8, 1700000000)).File("x", "x");
    cases.push_back({"root from below", {base.Finish(), noRoot.Finish()}, {{"", "40000 750 1000:1000 mtime=-315619200"}}});
    TarBuilder base2;
    base2.Dir("./", Attrs(0750, 1000, 1000, k1960));
    TarBuilder mid;
    mid.File("a", "a");
    cases.push_back({"root through two layers", {base2.Finish(), mid.Finish(), ownRoot.Finish()},
                     {{"", "40000 711 7:8 mtime=1700000000"}}});
  }
  {
    // Whiteouts of names nothing below has leave nothing behind, also in a
    // directory only the upper layer has, and in one it only implies.
    TarBuilder base, up;
    base.Dir("etc", Attrs(0755, 0, 0, 1000)).File("etc/passwd", "p");
    up.Dir("newdir", Attrs(0755, 0, 0, 2000))
        .File("newdir/.wh.ghost", "")
        .File("etc/.wh.passwd", "")
        .File("etc/.wh.nothere", "")
        .File("nodir/.wh.x", "");
    cases.push_back({"ghost whiteouts",
                     {base.Finish(), up.Finish()},
                     {{"newdir", "40000 755 0:0 mtime=2000"},
                      {"newdir/ghost", "missing"},
                      {"etc/passwd", "missing"},
                      {"etc/nothere", "missing"},
                      {"etc", "40000 755 0:0 mtime=1000"},
                      {"nodir", "missing"}}});
  }
  {
    // A directory below replaced by a file and then by a directory again
    // in one layer: nothing of the old one shows.
    TarBuilder base, up;
    base.Dir("d", Attrs(0755, 0, 0, 1000)).File("d/old", "old");
    up.File("d", "file").Dir("d", Attrs(0700, 0, 0, 3000)).File("d/new", "new");
    TarBuilder wh;  // the same after a whiteout of the directory
    wh.File(".wh.d", "").Dir("d", Attrs(0700, 0, 0, 3000)).File("d/new", "new");
    const std::map<std::string, std::string> want = {
        {"d", "40000 700 0:0 mtime=3000"}, {"d/old", "missing"}, {"d/new", ""}};
    cases.push_back({"directory replaced twice", {base.Finish(), up.Finish()}, want});
    TarBuilder base2;
    base2.Dir("d", Attrs(0755, 0, 0, 1000)).File("d/old", "old");
    cases.push_back({"directory after its whiteout", {base2.Finish(), wh.Finish()}, want});
  }
  {
    // Parents written into without being listed keep what they are below.
    TarBuilder base, up;
    base.Dir("usr", Attrs(0755, 0, 0, 1000))
        .Dir("usr/lib", Attrs(0750, 5, 6, 2000))
        .Dir("var", Attrs(0755, 0, 0, 1100))
        .Dir("var/lib", Attrs(0755, 0, 0, 1200))
        .Dir("var/lib/dpkg", Attrs(0755, 0, 0, 1300))
        .Dir("var/lib/dpkg/triggers", Attrs(0755, 0, 0, 1400))
        .File("var/lib/dpkg/triggers/Lock", "");
    up.File("usr/lib/libx.so", "x").File("var/lib/dpkg/triggers/File", "f");
    cases.push_back({"unlisted parents",
                     {base.Finish(), up.Finish()},
                     {{"usr", "40000 755 0:0 mtime=1000"},
                      {"usr/lib", "40000 750 5:6 mtime=2000"},
                      {"var/lib/dpkg/triggers", "40000 755 0:0 mtime=1400"},
                      {"var/lib/dpkg", "40000 755 0:0 mtime=1300"}}});
  }
  {
    // A base layer alone (shown by a bind mount): no whiteout devices, and
    // a whiteout's implied directory goes with it.
    TarBuilder only;
    only.Dir("etc", Attrs(0755, 0, 0, 1000)).File("etc/.wh.gone", "").File("tmp/.wh.x", "").File("keep", "k");
    cases.push_back({"base layer", {only.Finish()}, {{"etc", "40000 755 0:0 mtime=1000"}, {"etc/gone", "missing"}, {"tmp", "missing"}}});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Sandbox sb;
    Stack stack(sb);
    const std::string root = stack.Build(c.Layers);
    for (const auto& [path, want] : c.Want) {
      const std::string got = Describe(path.empty() ? root : root + "/" + path);
      if (want.empty()) {
        EXPECT_NE(got, "missing") << path;
      } else {
        EXPECT_EQ(got, want) << path;
      }
    }
    for (const auto& [path, d] : ListTree(root)) {
      EXPECT_EQ(d.find(" dev=0,0"), std::string::npos) << path << " shows a whiteout device";
    }
  }
}

// Overlay marks stay only where they mean something, and a directory listed
// again carries only its entry's extended attributes.
TEST(SettleLayer, OverlayMarksAndExtendedAttributes) {
  Sandbox sb;
  Stack stack(sb);
  TarBuilder base, up;
  EntryOpts lowerX = Mode(0755);
  lowerX.Xattrs = {{"user.dir", "lower"}};
  base.Dir("x", lowerX).Dir("opq", Mode(0755)).File("opq/old", "o");
  EntryOpts upperX = Mode(0755);
  upperX.Xattrs = {{"user.upper", "2"}};
  up.Dir("x", upperX)
      .File("opq/.wh..wh..opq", "")
      .File("opq/new", "n")
      .Dir("fresh", Mode(0755))
      .File("fresh/.wh..wh..opq", "")
      .File("fresh/f", "f");
  const std::string root = stack.Build({base.Finish(), up.Finish()});
  EXPECT_EQ(XattrOf(root + "/x", "user.upper"), "2");
  EXPECT_EQ(XattrOf(root + "/x", "user.dir"), "<none>");
  EXPECT_FALSE(PathExists(root + "/opq/old"));
  EXPECT_EQ(XattrOf(stack.Upper(1) + "/opq", "trusted.overlay.opaque"), "y");
  EXPECT_EQ(XattrOf(stack.Upper(1) + "/fresh", "trusted.overlay.opaque"), "<none>") << "nothing below to hide";

  // Without the conversion (a root that already shows the layers below),
  // a directory listed again loses the attributes its entry does not have.
  Sandbox sb2;
  ::mkdir((sb2.Root + "/x").c_str(), 0755);
  ASSERT_EQ(::setxattr((sb2.Root + "/x").c_str(), "user.dir", "lower", 5, 0), 0);
  TarBuilder again;
  again.Dir("x", upperX);
  auto res = ApplyBlob(sb2.Root, again.Finish());
  ASSERT_APPLIED(res);
  EXPECT_EQ(XattrOf(sb2.Root + "/x", "user.upper"), "2");
  EXPECT_EQ(XattrOf(sb2.Root + "/x", "user.dir"), "<none>");
}

}  // namespace
}  // namespace korvane::layer

namespace korvane::layer {
namespace {

// Hostile layers: whatever they hold, nothing outside the root changes. Each
// case either fails or lands inside the root.
TEST(ApplyLayer, NothingOutsideTheRootChanges) {
  struct Case {
    std::string Name;
    std::function<std::string(const Sandbox&)> Layer;
    bool Overlay = false;
    std::function<void(const Sandbox&)> Lower;  // what the root holds before
    std::vector<std::string> LandsInside;      // paths below the root the layer made ("@": outside's absolute path)
  };
  const auto abs = [](const Sandbox& sb) { return sb.Outside; };  // an absolute path outside the root
  std::vector<Case> cases = {
      {"dot-dot names",
       [](const Sandbox&) {
         TarBuilder tb;
         tb.File("../outside/secret", "pwn").File("../../../../outside/new", "pwn").File("a/../../b", "b");
         return tb.Finish();
       },
       false, nullptr, {"outside/secret", "outside/new", "b"}},
      {"absolute names",
       [abs](const Sandbox& sb) {
         TarBuilder tb;
         tb.File(abs(sb) + "/secret", "pwn").Dir("/", Mode(0700));
         return tb.Finish();
       },
       false, nullptr, {"@/secret"}},
      {"symlink in the layer, then entries through it",
       [abs](const Sandbox& sb) {
         TarBuilder tb;
         tb.Symlink("rel", "../../../outside")
             .File("rel/secret", "pwn")
             .Symlink("absl", abs(sb))
             .File("absl/secret", "pwn")
             .Dir("absl/dir", Mode(0700))
             .File("absl/dir/inner", "pwn")
             .Symlink("up", "..")
             .File("up/up/outside/secret", "pwn");
         return tb.Finish();
       },
       false, nullptr, {"outside/secret", "@/secret", "@/dir/inner"}},
      {"symlinks of a lower layer",
       [](const Sandbox&) {
         TarBuilder tb;
         tb.File("lowrel/secret", "pwn").File("lowabs/dir/inner", "pwn").File("lowabs/.wh.secret", "");
         return tb.Finish();
       },
       false,
       [](const Sandbox& sb) {
         ASSERT_EQ(::symlink("../outside", (sb.Root + "/lowrel").c_str()), 0);
         ASSERT_EQ(::symlink(sb.Outside.c_str(), (sb.Root + "/lowabs").c_str()), 0);
       },
       {"outside/secret", "@/dir/inner"}},
      {"hard links to outside",
       [abs](const Sandbox& sb) {
         TarBuilder tb;
         tb.Symlink("out", abs(sb)).Hardlink("h1", "../outside/secret").Hardlink("h2", abs(sb) + "/secret");
         tb.Hardlink("h3", "out/secret");
         return tb.Finish();
       },
       false, nullptr, {}},
      {"whiteouts reaching out",
       [abs](const Sandbox& sb) {
         TarBuilder tb;
         tb.File("../outside/.wh.secret", "")
             .File(abs(sb) + "/.wh.secret", "")
             .Symlink("out", abs(sb))
             .File("out/.wh.secret", "")
             .File("out/.wh.dir", "")
             .File("out/dir/.wh..wh..opq", "")
             .File("out/.wh..wh..opq", "");
         return tb.Finish();
       },
       false, [](const Sandbox& sb) { WriteFile(sb.Root + "/present", "so opaque directories prune"); }, {}},
      {"whiteouts reaching out, converted",
       [abs](const Sandbox& sb) {
         TarBuilder tb;
         tb.Symlink("out", abs(sb)).File("out/.wh.secret", "").File("out/dir/.wh..wh..opq", "");
         tb.File("../.wh.outside", "");
         return tb.Finish();
       },
       true, nullptr, {"@/secret", "@/dir"}},
      {"directory swapped for a symlink",
       [abs](const Sandbox& sb) {
         TarBuilder tb;
         tb.Dir("d").File("d/a", "a").Symlink("d", abs(sb)).File("d/secret", "pwn").Dir("d/dir").File("d/dir/inner", "pwn");
         return tb.Finish();
       },
       false, nullptr, {"@/secret", "@/dir/inner"}},
      {"file replaced through a symlink of the same name",
       [abs](const Sandbox& sb) {
         TarBuilder tb;
         tb.Symlink("s", abs(sb) + "/secret").File("s", "replaces the link only").Symlink("t", abs(sb) + "/secret");
         tb.Hardlink("t", "s");
         return tb.Finish();
       },
       false, nullptr, {"s", "t"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Sandbox sb;
    if (c.Lower) c.Lower(sb);
    const auto before = sb.OutsideState();
    ApplyOptions o;
    o.OverlayWhiteouts = c.Overlay;
    auto res = ApplyBlob(sb.Root, c.Layer(sb), o);
    EXPECT_EQ(sb.OutsideState(), before) << (res.ok() ? "applied" : res.error().Text());
    for (std::string p : c.LandsInside) {
      if (p[0] == '@') p = sb.Outside.substr(1) + p.substr(1);  // an absolute name, inside the root
      EXPECT_TRUE(PathExists(sb.Root + "/" + p)) << p << " (" << (res.ok() ? "applied" : res.error().Text()) << ")";
    }
  }
}

}  // namespace
}  // namespace korvane::layer

namespace korvane::layer {
namespace {

std::string SomeTar(int files = 40, size_t size = 20000) {
  TarBuilder tb;
  tb.Dir("d");
  for (int i = 0; i < files; ++i) {
    std::string content(size, static_cast<char>('a' + i % 26));
    content += std::to_string(i);
    tb.File("d/f" + std::to_string(i), content);
  }
  return tb.Finish();
}

// The smallest streams of one regular file that end right after the entry
// (its data and padding), without the end-of-archive marker: a ustar header,
// a PAX extended header before it, a GNU long-name header before it.
struct Unterminated {
  std::string Ustar, Pax, Gnu;
  Unterminated() {
    TarBuilder u(TarBuilder::Format::Ustar);
    Ustar = u.File("f", "ustar\n").FinishWithoutMarker();
    TarBuilder p(TarBuilder::Format::Pax);
    Pax = p.File(longName, "pax\n").FinishWithoutMarker();
    TarBuilder g(TarBuilder::Format::Gnu);
    Gnu = g.File(longName, "gnu\n").FinishWithoutMarker();
  }
  // Longer than a ustar name field holds: the name goes in a header of its own.
  static inline const std::string longName = "dir/" + std::string(120, 'n');
};

char TypeflagAt(const std::string& tar, size_t block) { return tar.size() > block * 512 + 156 ? tar[block * 512 + 156] : 0; }

// A broken stream fails the layer, never a quiet partial success.
TEST(ApplyLayer, BrokenStreamsFail) {
  const std::string tar = SomeTar();
  const std::string gz = Gzip(tar), zs = archivetest::Zstd(tar);
  std::string gzCorrupt = gz;
  gzCorrupt[gz.size() / 2] ^= 0x40;
  std::string damaged = tar;
  damaged[512 + 100] ^= 0x01;  // inside the second header: checksum mismatch
  // The ustar file: header, "ustar\n", padding; then a second entry cut short.
  const Unterminated un;
  ASSERT_EQ(un.Ustar.size(), 1024u);
  TarBuilder two(TarBuilder::Format::Ustar);
  const std::string twoFiles = two.File("f", "ustar\n").File("g", std::string(600, 'g')).FinishWithoutMarker();
  ASSERT_EQ(twoFiles.size(), 1024u + 512 + 1024);
  // The PAX and GNU files: the name's header and its one block of data, then the entry's header.
  ASSERT_EQ(TypeflagAt(un.Pax, 0), 'x');
  ASSERT_EQ(TypeflagAt(un.Pax, 2), '0');
  ASSERT_EQ(TypeflagAt(un.Gnu, 0), 'L');
  ASSERT_EQ(TypeflagAt(un.Gnu, 2), '0');
  const std::string marker(1024, '\0');
  struct Case {
    std::string Name, Blob;
    layer::Decoding Decoding = layer::Decoding::Detect;
  } cases[] = {
      {"tar cut inside an entry's data", tar.substr(0, tar.size() / 2)},
      {"tar cut inside a header", tar.substr(0, 512 * 3 + 100)},
      {"second header cut short", twoFiles.substr(0, 1024 + 100)},
      {"second header cut short, gzip", Gzip(twoFiles.substr(0, 1024 + 100))},
      {"cut after the second header", twoFiles.substr(0, 1024 + 512)},
      {"cut at a block boundary inside the data", twoFiles.substr(0, 1024 + 1024)},
      {"cut inside the data's padding", twoFiles.substr(0, 1024 + 512 + 600 + 100)},
      {"cut right after the data, without its padding", twoFiles.substr(0, 1024 + 512 + 600)},
      {"PAX header without its entry", un.Pax.substr(0, 1024)},
      {"PAX header without its entry, then the marker", un.Pax.substr(0, 1024) + marker},
      {"GNU long-name header without its entry", un.Gnu.substr(0, 1024)},
      {"GNU long-name header without its entry, then the marker", un.Gnu.substr(0, 1024) + marker},
      {"short garbage after the last entry", un.Ustar + "garbage"},
      {"a block of garbage after the last entry", un.Ustar + std::string(512, 'g')},
      {"empty blob", ""},
      {"damaged header", damaged},
      {"gzip of a tar cut short", Gzip(tar.substr(0, tar.size() / 2))},
      {"gzip cut short", gz.substr(0, gz.size() - 100)},
      {"gzip corrupt", gzCorrupt},
      {"gzip with trailing garbage", gz + "trailing"},
      {"zstd with trailing garbage", zs + "trailing"},
      {"zstd cut short", zs.substr(0, zs.size() - 10)},
      {"gzip content declared uncompressed", gz, Decoding::None},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    auto res = ApplyBlob(sb.Root, c.Blob, {}, c.Decoding, 3000);
    EXPECT_FALSE(res.ok()) << c.Name;
    if (!res.ok()) {
      EXPECT_FALSE(base::Is(res.error(), base::EOF_())) << c.Name;
    }
  }
}

// A stream that ends right after its last entry, without the end-of-archive
// marker (or with one zero block of it), is complete, as GNU tar and bsdtar
// take it: the entries are written, the diff ID is the digest of every byte.
TEST(ApplyLayer, StreamEndingAfterItsLastEntryIsComplete) {
  const Unterminated un;
  const std::string zeroBlock(512, '\0');
  struct Case {
    std::string Name, Tar, Path, Content;
  } cases[] = {
      {"ustar file", un.Ustar, "f", "ustar\n"},
      {"PAX-headed file", un.Pax, Unterminated::longName, "pax\n"},
      {"GNU long-name file", un.Gnu, Unterminated::longName, "gnu\n"},
      {"ustar file and one zero block", un.Ustar + zeroBlock, "f", "ustar\n"},
      {"PAX-headed file and one zero block", un.Pax + zeroBlock, Unterminated::longName, "pax\n"},
  };
  for (const auto& c : cases) {
    for (const bool gzip : {false, true}) {
      SCOPED_TRACE(c.Name + (gzip ? ", gzip" : ""));
      Sandbox sb;
      // Chunks of 100 bytes: the end of the stream comes in a read of its own.
      auto res = ApplyBlob(sb.Root, gzip ? Gzip(c.Tar) : c.Tar, {}, Decoding::Detect, 100);
      ASSERT_APPLIED(res);
      EXPECT_EQ(ReadFileOrEmpty(sb.Root + "/" + c.Path), c.Content);
      EXPECT_EQ(ListTree(sb.Root).size(), c.Path.find('/') == std::string::npos ? 1u : 2u);
      EXPECT_EQ(res->DiffID, "sha256:" + archivetest::Sha256Hex(c.Tar));
      EXPECT_EQ(res->DecodedBytes, static_cast<int64_t>(c.Tar.size()));
    }
  }
}

// A read error of the blob, on its first read or later, for every kind of
// content, is the layer's error.
TEST(ApplyLayer, ReadErrorOfTheBlobIsTheLayersError) {
  const base::Error cut = base::New("registry cut the body");
  const std::string tar = SomeTar();
  for (const std::string& blob : {Gzip(tar), archivetest::Zstd(tar), tar}) {
    for (size_t at : {size_t(0), blob.size() / 2}) {
      Sandbox sb;
      MemReader r(blob, 1000);
      r.FailAt(at, cut);
      auto res = ApplyLayer(base::Context::Background(), r, Decoding::Detect, sb.Root, {});
      ASSERT_FALSE(res.ok()) << "cut at " << at;
      EXPECT_TRUE(base::Is(res.error(), cut)) << res.error().Text();
    }
  }
}

// The diff ID covers the whole decoded stream, bytes after the end-of-archive
// marker included, and the counts are the stream's.
TEST(ApplyLayer, DiffIDIsTheDigestOfTheWholeDecodedStream) {
  const std::string tar = SomeTar(3) + std::string(4096, '\0') + "bytes after the marker count too";
  const std::string want = "sha256:" + archivetest::Sha256Hex(tar);
  const std::string multi = Gzip(tar.substr(0, 777)) + Gzip(tar.substr(777, 20000)) + Gzip(tar.substr(20777));
  const std::string skippy = archivetest::SkippableFrame("x") + archivetest::Zstd(tar) + archivetest::SkippableFrame("y", 3);
  struct Case {
    std::string Name, Blob;
    layer::Decoding Decoding;
    Compression C;
  } cases[] = {
      {"uncompressed", tar, Decoding::Detect, Compression::Uncompressed},
      {"not decoded", tar, Decoding::None, Compression::Uncompressed},
      {"gzip", Gzip(tar), Decoding::Detect, Compression::Gzip},
      {"multi-member gzip", multi, Decoding::Detect, Compression::Gzip},
      {"zstd with skippable frames", skippy, Decoding::Detect, Compression::Zstd},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    auto res = ApplyBlob(sb.Root, c.Blob, {}, c.Decoding, 5000);
    ASSERT_TRUE(res.ok()) << c.Name << ": " << res.error().Text();
    EXPECT_EQ(res->DiffID, want) << c.Name;
    EXPECT_EQ(res->DecodedBytes, static_cast<int64_t>(tar.size())) << c.Name;
    EXPECT_EQ(res->CompressedBytes, static_cast<int64_t>(c.Blob.size())) << c.Name;
    EXPECT_EQ(res->Compression, c.C) << c.Name;
    EXPECT_EQ(ReadFileOrEmpty(sb.Root + "/d/f2"), std::string(20000, 'c') + "2") << c.Name;
  }
}

// An endless layer: the reader cancels the context once it has served some
// megabytes; ApplyLayer returns the cancellation with every thread joined
// (no read after it returned).
class EndlessLayer : public base::Reader {
 public:
  EndlessLayer(base::Context ctx, int64_t cancelAfter) : ctx_(std::move(ctx)), cancelAfter_(cancelAfter) {}
  size_t Read(std::span<uint8_t> buf, base::Error* err) override {
    *err = base::Error();
    if (Returned) LateReads++;
    if (served_ >= cancelAfter_) ctx_.Cancel();
    if (pending_.empty()) {
      TarBuilder tb;
      tb.File("f" + std::to_string(n_++), std::string(100000, 'x'));
      pending_ = tb.FinishWithoutMarker();
      off_ = 0;
    }
    const size_t k = std::min(buf.size(), pending_.size() - off_);
    std::memcpy(buf.data(), pending_.data() + off_, k);
    off_ += k;
    if (off_ == pending_.size()) pending_.clear();
    served_ += static_cast<int64_t>(k);
    return k;
  }
  std::atomic<bool> Returned{false};
  std::atomic<int> LateReads{0};

 private:
  base::Context ctx_;
  int64_t cancelAfter_;
  int64_t served_ = 0;
  int n_ = 0;
  std::string pending_;
  size_t off_ = 0;
};

TEST(ApplyLayer, CancellationStopsAndJoinsEveryThread) {
  Sandbox sb;
  const base::Context ctx = base::Context::Background().WithCancel();
  EndlessLayer src(ctx, 8 << 20);
  auto res = ApplyLayer(ctx, src, Decoding::Detect, sb.Root, {});
  src.Returned = true;
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(base::Is(res.error(), base::Context::Canceled())) << res.error().Text();
  EXPECT_EQ(src.LateReads.load(), 0);
  // A context cancelled before the start reads nothing.
  EndlessLayer src2(ctx, 0);
  auto res2 = ApplyLayer(ctx, src2, Decoding::Detect, sb.Root, {});
  EXPECT_TRUE(base::Is(res2.error(), base::Context::Canceled()));
}

// Serves an uncompressed layer and, once holdAt bytes have gone, holds the
// rest back until a progress report has counted every one of them (up to a
// deadline), so the apply is still running when its reports are due.
class HeldLayer : public base::Reader {
 public:
  HeldLayer(std::string blob, size_t holdAt) : blob_(std::move(blob)), holdAt_(holdAt) {}
  size_t Read(std::span<uint8_t> buf, base::Error* err) override {
    *err = base::Error();
    if (off_ == holdAt_) {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, std::chrono::seconds(120), [&] { return released_; });
    }
    if (off_ == blob_.size()) {
      *err = base::EOF_();
      return 0;
    }
    const size_t end = off_ < holdAt_ ? holdAt_ : blob_.size();
    const size_t k = std::min(buf.size(), end - off_);
    std::memcpy(buf.data(), blob_.data() + off_, k);
    off_ += k;
    return k;
  }
  // The progress callback: records the report, releases the rest once the
  // held part has been counted in full.
  void Report(int64_t compressed, int64_t decoded) {
    std::lock_guard lk(mu_);
    Reports.emplace_back(compressed, decoded);
    if (compressed == static_cast<int64_t>(holdAt_) && decoded == static_cast<int64_t>(holdAt_)) released_ = true;
    cv_.notify_all();
  }
  std::vector<std::pair<int64_t, int64_t>> Reports;  // read after the apply

 private:
  std::string blob_;
  size_t holdAt_, off_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// A layer that takes longer than ten seconds reports its progress every ten
// seconds while it runs, with the bytes read and decoded so far.
TEST(ApplyLayer, ProgressIsReportedWhileALayerTakesLong) {
  Sandbox sb;
  const std::string tar = SomeTar(40, 64 << 10);
  const size_t holdAt = 1 << 20;  // whole ring chunks: all of it is decoded while held
  ASSERT_GT(tar.size(), holdAt);
  HeldLayer src(tar, holdAt);
  ApplyOptions o;
  o.Progress = [&](int64_t c, int64_t d) { src.Report(c, d); };
  const auto start = std::chrono::steady_clock::now();
  auto res = ApplyLayer(base::Context::Background(), src, Decoding::Detect, sb.Root, o);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_APPLIED(res);
  ASSERT_FALSE(src.Reports.empty()) << "no progress report in " << took << " s";
  EXPECT_GE(took, 10.0);
  for (const auto& [c, d] : src.Reports) {
    EXPECT_LE(d, c);
    EXPECT_LE(c, static_cast<int64_t>(holdAt));
  }
  EXPECT_EQ(src.Reports.back(), std::make_pair(static_cast<int64_t>(holdAt), static_cast<int64_t>(holdAt)));
  EXPECT_EQ(res->DecodedBytes, static_cast<int64_t>(tar.size()));
  EXPECT_EQ(ReadFileOrEmpty(sb.Root + "/d/f39"), std::string(64 << 10, 'n') + "39");
  // A layer done within ten seconds reports nothing.
  Sandbox sb2;
  int quick = 0;
  ApplyOptions o2;
  o2.Progress = [&](int64_t, int64_t) { ++quick; };
  auto res2 = ApplyBlob(sb2.Root, tar, o2);
  ASSERT_APPLIED(res2);
  EXPECT_EQ(quick, 0);
}

TEST(ApplyLayer, NoSpaceIsRecognisable) {
  Sandbox sb;
  const std::string small = sb / "small";
  ::mkdir(small.c_str(), 0755);
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k"), 0);
  TarBuilder tb;
  tb.File("big", std::string(2 << 20, 'x')).File("after", "a");
  auto res = ApplyBlob(small, Gzip(tb.Finish()));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(base::ErrnoOf(res.error()), ENOSPC) << res.error().Text();
  EXPECT_NE(res.error().Text().find("/big"), std::string::npos) << res.error().Text();
}

// Several pulls run at once in one process: nothing is shared between applies.
TEST(ApplyLayer, ConcurrentAppliesStayApart) {
  Sandbox sb;
  std::vector<std::string> roots, blobs;
  for (int i = 0; i < 4; ++i) {
    roots.push_back(sb / ("r" + std::to_string(i)));
    ::mkdir(roots.back().c_str(), 0755);
    TarBuilder tb;
    tb.Dir("d");
    for (int f = 0; f < 200; ++f) tb.File("d/" + std::to_string(f), std::string(5000, 'a' + i) + std::to_string(f));
    tb.Symlink("d/self", "/d").File("d/self/marker", std::to_string(i));
    blobs.push_back(i % 2 ? Gzip(tb.Finish()) : archivetest::Zstd(tb.Finish()));
  }
  std::vector<base::Result<ApplyResult>> results(4, base::Error());
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] { results[i] = ApplyBlob(roots[i], blobs[i], {}, Decoding::Detect, 777); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(results[i].ok()) << results[i].error().Text();
    EXPECT_EQ(ReadFileOrEmpty(roots[i] + "/d/marker"), std::to_string(i));
    EXPECT_EQ(ReadFileOrEmpty(roots[i] + "/d/199"), std::string(5000, 'a' + i) + "199");
    EXPECT_EQ(ListTree(roots[i]).size(), 203u);
  }
}

// Sectors written to a block device so far (/sys/block/<dev>/stat).
long long SectorsWritten(const std::string& dev) {
  std::ifstream in("/sys/block/" + dev.substr(dev.rfind('/') + 1) + "/stat");
  long long f[7] = {};
  for (auto& v : f) in >> v;
  return in ? f[6] : -1;
}

// Serves an uncompressed layer; once stallAt bytes have gone, it waits until
// the disk under the root has been written to (up to a deadline), so the
// apply cannot finish before an early flush had its chance.
class StallingLayer : public base::Reader {
 public:
  StallingLayer(std::string blob, size_t stallAt, std::string dev)
      : blob_(std::move(blob)), stallAt_(stallAt), dev_(std::move(dev)), before_(SectorsWritten(dev_)) {}
  size_t Read(std::span<uint8_t> buf, base::Error* err) override {
    *err = base::Error();
    if (off_ >= stallAt_ && !stalled_) {
      stalled_ = true;
      const auto start = std::chrono::steady_clock::now();
      while (SectorsWritten(dev_) - before_ < kWantSectors &&
             std::chrono::steady_clock::now() - start < std::chrono::seconds(120)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      Waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      FlushedInTime = SectorsWritten(dev_) - before_ >= kWantSectors;
    }
    if (off_ == blob_.size()) {
      *err = base::EOF_();
      return 0;
    }
    const size_t k = std::min({buf.size(), blob_.size() - off_, size_t{64 << 10}});
    std::memcpy(buf.data(), blob_.data() + off_, k);
    off_ += k;
    return k;
  }
  static constexpr long long kWantSectors = (4 << 20) / 512;
  double Waited = 0;
  bool FlushedInTime = false;

 private:
  std::string blob_;
  size_t stallAt_, off_ = 0;
  bool stalled_ = false;
  std::string dev_;
  long long before_;
};

// With flushEvery, the layer's data reaches the disk while the layer is
// still being applied, long before the kernel's own writeback would write
// it (dirty_expire_centisecs, 30 s by default); the apply is unchanged.
TEST(ApplyLayer, EarlyFlushesWriteTheLayerOutWhileItRuns) {
  Sandbox sb;
  disktest::LoopDevice dev(sb / "disk.img", 64ll << 20);
  ASSERT_TRUE(dev.Ok());
  // Inode tables and journal written now: no writes of mkfs's own later.
  auto mk = disktest::Run({"/sbin/mkfs.ext4", "-q", "-E", "lazy_itable_init=0,lazy_journal_init=0", dev.Path()});
  ASSERT_EQ(mk.Status, 0) << mk.Err;
  const std::string mnt = sb / "mnt";
  ::mkdir(mnt.c_str(), 0755);
  ASSERT_EQ(::mount(dev.Path().c_str(), mnt.c_str(), "ext4", 0, nullptr), 0) << std::strerror(errno);
  long long expireCs = 3000;
  std::ifstream("/proc/sys/vm/dirty_expire_centisecs") >> expireCs;

  // 16 MiB in files too small for the writer to start their writeback itself.
  const std::string tar = SomeTar(256, 64 << 10);
  StallingLayer src(tar, 10 << 20, dev.Path());
  ApplyOptions o;
  o.FlushEvery = 1 << 20;
  auto res = ApplyLayer(base::Context::Background(), src, Decoding::Detect, mnt, o);
  ASSERT_APPLIED(res);
  EXPECT_TRUE(src.FlushedInTime) << "nothing reached the disk in " << src.Waited << " s";
  EXPECT_LT(src.Waited, static_cast<double>(expireCs) / 100) << "written back by the kernel, not by the apply";
  EXPECT_EQ(res->DiffID, "sha256:" + archivetest::Sha256Hex(tar));
  EXPECT_EQ(ReadFileOrEmpty(mnt + "/d/f255"), std::string(64 << 10, 'v') + "255");
  EXPECT_EQ(ListTree(mnt + "/d").size(), 256u);

  // A layer that breaks while the flushes run fails as always, every thread joined.
  const std::string blob = Gzip(tar);
  MemReader cut(blob, 1 << 16);
  cut.FailAt(blob.size() / 2, base::New("registry cut the body"));
  ::mkdir((mnt + "/second").c_str(), 0755);
  auto res2 = ApplyLayer(base::Context::Background(), cut, Decoding::Detect, mnt + "/second", o);
  ASSERT_FALSE(res2.ok());
  EXPECT_NE(res2.error().Text().find("registry cut the body"), std::string::npos) << res2.error().Text();
  ASSERT_EQ(::umount(mnt.c_str()), 0) << std::strerror(errno);
}

// Out of threads (a process limit): the apply fails with its error, and the
// stage it started is stopped and joined; it neither hangs nor ends the
// process. Run in a child under a user id of its own with a limit of two
// tasks: the fetching stage starts, no other does. The layer is larger than
// the ring, so the fetching stage, having no reader, is still there when the
// others fail to start.
TEST(ApplyLayer, NoThreadToSpareIsAnError) {
  Sandbox sb;
  const uid_t uid = 40000 + static_cast<uid_t>(::getpid() % 20000);
  ASSERT_EQ(::chown(sb.Root.c_str(), uid, uid), 0);
  const std::string blob = SomeTar(64, 64 << 10);  // 4 MiB, uncompressed
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlimit lim{2, 2};
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0 ||
        ::setrlimit(RLIMIT_NPROC, &lim) != 0) {
      ::_exit(2);
    }
    MemReader r(blob, 1 << 12);
    auto res = ApplyLayer(base::Context::Background(), r, Decoding::Detect, sb.Root, {});
    const bool want = !res.ok() && res.error().Text().find("layer apply: cannot start a thread") != std::string::npos;
    if (!want) std::fprintf(stderr, "apply: %s\n", res.ok() ? "ok" : res.error().Text().c_str());
    ::_exit(want ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ApplyLayer, RootMustExist) {
  Sandbox sb;
  auto res = ApplyBlob(sb / "missing", SomeTar(1));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(base::ErrnoOf(res.error()), ENOENT);
}

}  // namespace
}  // namespace korvane::layer
