// Mount records on real mounts: option parsing, read-only binds, stacked
// unmounts and temporary mounts with their failure paths. Everything runs in
// a private mount namespace below a tmpfs scratch directory.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "base/context.h"
#include "mount/mount.h"
#include "disk/testenv.h"

namespace korvane::mount {
namespace {

namespace fs = std::filesystem;
using disktest::Exists;
using disktest::FindMount;
using disktest::MountEntry;
using disktest::ReadFile;
using disktest::ScratchDir;
using disktest::WriteFile;

const base::Context kCtx = base::Context::Background();

class Namespace : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string why;
    Ok = disktest::EnterPrivateMountNamespace(&why);
    Reason = why;
  }
  static inline bool Ok = false;
  static inline std::string Reason;
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Namespace);

class MountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Namespace::Ok) GTEST_SKIP() << Namespace::Reason;
    ASSERT_FALSE(dir_.Path().empty());
    // Temporary mounts go below the scratch directory.
    tmp_ = dir_ / "tmp";
    fs::create_directories(tmp_);
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override { unsetenv("TMPDIR"); }
  std::string Mkdir(const std::string& rel) {
    fs::create_directories(dir_ / rel);
    return dir_ / rel;
  }
  size_t TmpEntries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(tmp_), fs::directory_iterator()));
  }

  ScratchDir dir_;
  std::string tmp_;
};

TEST(ParseOptions, FlagsAndData) {
  struct Case {
    std::vector<std::string> Opts;
    unsigned long Flags;
    std::string Data;
  } cases[] = {
      {{"ro", "rbind"}, MS_RDONLY | MS_BIND | MS_REC, ""},
      {{"rw", "rbind"}, MS_BIND | MS_REC, ""},
      {{"ro", "rw"}, 0, ""},
      {{"bind", "nosuid", "nodev", "noexec"}, MS_BIND | MS_NOSUID | MS_NODEV | MS_NOEXEC, ""},
      {{"index=off", "lowerdir=/a:/b"}, 0, "index=off,lowerdir=/a:/b"},
      {{"userxattr", "index=off", "workdir=/w", "upperdir=/u", "lowerdir=/l"},
       0,
       "userxattr,index=off,workdir=/w,upperdir=/u,lowerdir=/l"},
      {{"nosuid", "suid", "noatime", "size=1m"}, MS_NOATIME, "size=1m"},
      {{}, 0, ""},
  };
  for (const auto& c : cases) {
    auto p = ParseOptions(c.Opts);
    EXPECT_EQ(p.Flags, c.Flags) << ::testing::PrintToString(c.Opts);
    EXPECT_EQ(p.Data, c.Data) << ::testing::PrintToString(c.Opts);
  }
}

TEST_F(MountTest, ReadOnlyBindIsReadOnlyAndReadWriteBindWrites) {
  std::string src = Mkdir("src"), ro = Mkdir("ro"), rw = Mkdir("rw");
  ASSERT_TRUE(WriteFile(src + "/f", "content"));
  ASSERT_FALSE(MountAt({"bind", src, "", {"ro", "rbind"}}, ro));
  ASSERT_FALSE(MountAt({"bind", src, "", {"rw", "rbind"}}, rw));
  MountEntry m;
  ASSERT_TRUE(FindMount(ro, &m));
  EXPECT_TRUE(disktest::IsReadOnly(m)) << m.Options;
  std::string text;
  EXPECT_TRUE(ReadFile(ro + "/f", &text));
  EXPECT_EQ(text, "content");
  errno = 0;
  EXPECT_NE(::mkdir((ro + "/new").c_str(), 0755), 0);
  EXPECT_EQ(errno, EROFS);
  EXPECT_TRUE(WriteFile(rw + "/g", "written"));
  EXPECT_TRUE(Exists(src + "/g"));
  EXPECT_FALSE(UnmountAll(kCtx, ro));
  EXPECT_FALSE(UnmountAll(kCtx, rw));
  EXPECT_FALSE(FindMount(ro, &m));
}

TEST_F(MountTest, UnmountAllTakesOffStackedMountsAndAcceptsNoMountPoint) {
  std::string t = Mkdir("t");
  for (int i = 0; i < 3; i++) ASSERT_EQ(::mount("tmpfs", t.c_str(), "tmpfs", 0, nullptr), 0);
  EXPECT_FALSE(UnmountAll(kCtx, t));
  MountEntry m;
  EXPECT_FALSE(FindMount(t, &m));
  EXPECT_FALSE(UnmountAll(kCtx, t));  // nothing mounted: success
  base::Error err = UnmountAll(kCtx, dir_ / "missing");
  EXPECT_TRUE(err);
  EXPECT_EQ(base::ErrnoOf(err), ENOENT);
}

// A busy mount point is looked at again for about five seconds, but not for
// a caller whose context has ended: the busy error comes at once (the 4 s
// bound is far above one unmount call and below the five seconds of looks).
TEST_F(MountTest, UnmountAllOfABusyMountEndsWithTheContext) {
  std::string t = Mkdir("busy");
  ASSERT_EQ(::mount("tmpfs", t.c_str(), "tmpfs", 0, nullptr), 0);
  ASSERT_TRUE(WriteFile(t + "/f", "held"));
  const int held = ::open((t + "/f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  base::Context ended = base::Context::Background().WithCancel();
  ended.Cancel();
  const auto start = std::chrono::steady_clock::now();
  base::Error err = UnmountAll(ended, t);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "unmount " + t + ": Device or resource busy");
  MountEntry m;
  EXPECT_TRUE(FindMount(t, &m)) << "still mounted";
  ::close(held);
  EXPECT_FALSE(UnmountAll(kCtx, t));
  EXPECT_FALSE(FindMount(t, &m));
}

// A request that ends while its temporary mount is busy does not wait for
// it: the mount is detached, the directory goes, the call succeeds, and what
// still holds a file of it keeps reading it.
TEST_F(MountTest, TempMountOfAnEndedRequestIsDetached) {
  std::string src = Mkdir("src");
  ASSERT_TRUE(WriteFile(src + "/f", "content"));
  base::Context ctx = base::Context::Background().WithCancel();
  int held = -1;
  base::Error err = WithTempMount(ctx, {{"bind", src, "", {"rw", "rbind"}}}, [&](const std::string& root) {
    held = ::open((root + "/f").c_str(), O_RDONLY | O_CLOEXEC);
    ctx.Cancel();  // the request ends while the mount is in use
    return base::Error();
  });
  ASSERT_GE(held, 0);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(TmpEntries(), 0u) << "the mount point is removed";
  char buf[16] = {};
  EXPECT_EQ(::pread(held, buf, sizeof buf, 0), 7);
  EXPECT_EQ(std::string(buf), "content");
  ::close(held);
}

TEST_F(MountTest, MountErrorsAreMountPathErrors) {
  std::string t = Mkdir("t");
  base::Error err = MountAt({"overlay", "overlay", "", {"lowerdir=" + dir_ / "does-not-exist"}}, t);
  ASSERT_TRUE(err);
  EXPECT_NE(base::ErrnoOf(err), 0);
  EXPECT_EQ(err.Text().rfind("mount " + t + ": ", 0), 0u) << err.Text();
  EXPECT_TRUE(MountAt({"bind", std::string("a\0b", 3), "", {"rbind"}}, t));
}

// The overlay records a snapshot store hands out: an active snapshot over two
// lower directories writes into its upper directory only.
TEST_F(MountTest, TempMountOfOverlayWritesToUpperAndCleansUp) {
  std::string l1 = Mkdir("l1"), l2 = Mkdir("l2"), up = Mkdir("up"), work = Mkdir("work");
  ASSERT_TRUE(WriteFile(l1 + "/base", "from l1"));
  ASSERT_TRUE(WriteFile(l2 + "/base", "from l2"));
  ASSERT_TRUE(WriteFile(l1 + "/only1", "1"));
  std::vector<Mount> records = {{"overlay",
                                 "overlay",
                                 "",
                                 {"workdir=" + work, "upperdir=" + up, "lowerdir=" + l2 + ":" + l1}}};
  std::string seenRoot;
  base::Error err = WithTempMount(base::Context::Background(), records, [&](const std::string& root) {
    seenRoot = root;
    std::string text;
    EXPECT_TRUE(ReadFile(root + "/base", &text));
    EXPECT_EQ(text, "from l2");  // the first lower directory is on top
    EXPECT_TRUE(Exists(root + "/only1"));
    EXPECT_TRUE(WriteFile(root + "/new", "new"));
    return base::Error();
  });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(seenRoot.rfind(tmp_ + "/", 0), 0u) << seenRoot;
  EXPECT_TRUE(Exists(up + "/new"));
  EXPECT_FALSE(Exists(l1 + "/new"));
  EXPECT_FALSE(Exists(seenRoot));
  EXPECT_EQ(TmpEntries(), 0u);
}

TEST_F(MountTest, TempMountFailuresUnmountAndKeepContent) {
  std::string src = Mkdir("src");
  ASSERT_TRUE(WriteFile(src + "/keep", "keep"));
  const base::Error cause = base::New("callback broke");

  // The callback fails: its error is wrapped, the source is untouched, the
  // mount point is gone.
  std::string root;
  base::Error err = WithTempMount(base::Context::Background(), {{"bind", src, "", {"rw", "rbind"}}},
                                  [&](const std::string& r) {
                                    root = r;
                                    return cause;
                                  });
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, cause));
  EXPECT_EQ(err.Text(), "mount callback failed on " + root + ": callback broke");
  EXPECT_TRUE(Exists(src + "/keep"));
  EXPECT_EQ(TmpEntries(), 0u);

  // The second record fails to mount: the first is taken off again and the
  // callback never runs.
  bool called = false;
  err = WithTempMount(base::Context::Background(),
                      {{"bind", src, "", {"rw", "rbind"}}, {"overlay", "overlay", "", {"lowerdir=/nonexistent-dir"}}},
                      [&](const std::string&) {
                        called = true;
                        return base::Error();
                      });
  ASSERT_TRUE(err);
  EXPECT_FALSE(called);
  EXPECT_EQ(err.Text().rfind("failed to mount " + tmp_ + "/korvane-mount-", 0), 0u) << err.Text();
  EXPECT_TRUE(Exists(src + "/keep"));
  EXPECT_EQ(TmpEntries(), 0u);

  // No temporary directory can be made.
  setenv("TMPDIR", (dir_ / "no-such-dir").c_str(), 1);
  err = WithTempMount(base::Context::Background(), {}, [](const std::string&) { return base::Error(); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("failed to create temp dir: ", 0), 0u) << err.Text();
}

// The kernel takes one page of mount data and silently cuts the rest: an
// overlay whose lower directories run past it would lose its bottom layers
// without an error (here the cut falls right after the 61st of 70, so the
// kernel would mount the 61). Options up to the limit mount whole; longer
// ones are refused, also inside a temporary mount, and nothing is mounted.
TEST_F(MountTest, OptionsBeyondOnePageAreRefused) {
  // 61 paths of 66 bytes with their ':' take exactly 4095 bytes after "lowerdir=".
  const size_t nameLen = 66 - (dir_.Path().size() + 1);
  ASSERT_GT(nameLen, 8u);
  std::vector<std::string> lowers;
  for (int i = 0; i < 70; ++i) {
    std::string n = "lower" + std::to_string(i);
    n += std::string(nameLen - n.size(), 'x');
    lowers.push_back(Mkdir(n));
    ASSERT_EQ(lowers.back().size(), 66u);
    ASSERT_TRUE(WriteFile(lowers.back() + "/f" + std::to_string(i), "x"));
  }
  auto lowerdir = [&](size_t n) {
    std::string s = "lowerdir=";
    for (size_t i = 0; i < n; ++i) s += (i ? ":" : "") + lowers[i];
    return s;
  };
  ASSERT_EQ(lowerdir(61).size(), kMaxMountData);
  const std::string target = Mkdir("merged");

  ASSERT_FALSE(MountAt({"overlay", "overlay", "", {lowerdir(61)}}, target));
  EXPECT_TRUE(Exists(target + "/f0"));
  EXPECT_TRUE(Exists(target + "/f60"));
  ASSERT_FALSE(UnmountAll(kCtx, target));

  base::Error err = MountAt({"overlay", "overlay", "", {lowerdir(70)}}, target);
  ASSERT_TRUE(err) << "mounted with " << (Exists(target + "/f69") ? "every" : "only some") << " lower directory";
  EXPECT_EQ(err.Text(), "mount options of 4698 bytes, more than the 4095 bytes the kernel takes: mount " + target +
                            ": Argument list too long");
  MountEntry m;
  EXPECT_FALSE(FindMount(target, &m));

  bool called = false;
  err = WithTempMount(base::Context::Background(), {{"overlay", "overlay", "", {lowerdir(70)}}},
                      [&](const std::string&) {
                        called = true;
                        return base::Error();
                      });
  ASSERT_TRUE(err);
  EXPECT_FALSE(called);
  EXPECT_NE(err.Text().find("more than the 4095 bytes the kernel takes"), std::string::npos) << err.Text();
  EXPECT_EQ(TmpEntries(), 0u);
}

}  // namespace
}  // namespace korvane::mount
