// The snapshot store on real file systems (tmpfs scratch directories and an
// ext4 loop device), in a private mount namespace: layout and modes, the
// mount records of every kind of snapshot, error kinds, ids, the exclusive
// lock, clean-up of leftovers, and removal that never follows what a layer
// left in a snapshot.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "base/context.h"
#include "disk/testenv.h"
#include "mount/mount.h"
#include "snapshots/fsutil.h"
#include "snapshots/store.h"

namespace korvane::snapshots {
namespace {

namespace fs = std::filesystem;
using disktest::Exists;
using disktest::ReadFile;
using disktest::ScratchDir;
using disktest::WriteFile;
using mount::Mount;

const base::Context kCtx = base::Context::Background();

class Namespace : public ::testing::Environment {
 public:
  void SetUp() override { Ok = disktest::EnterPrivateMountNamespace(&Reason); }
  static inline bool Ok = false;
  static inline std::string Reason;
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Namespace);

mode_t ModeOf(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

std::vector<std::string> IndexOff() {
  std::vector<std::string> v;
  if (Exists("/sys/module/overlay/parameters/index")) v.push_back("index=off");
  return v;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Namespace::Ok) GTEST_SKIP() << Namespace::Reason;
    ASSERT_FALSE(dir_.Path().empty());
    root_ = dir_ / "a/b/store";
  }
  std::unique_ptr<Store> Open() {
    auto s = Store::Open(kCtx, root_);
    EXPECT_TRUE(s.ok()) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }
  std::string P(int id) const { return root_ + "/snapshots/" + std::to_string(id) + "/fs"; }
  std::string W(int id) const { return root_ + "/snapshots/" + std::to_string(id) + "/work"; }

  ScratchDir dir_;
  std::string root_;
};

TEST_F(StoreTest, LayoutModesAndExtraOptions) {
  auto s = Open();
  ASSERT_TRUE(s);
  EXPECT_EQ(ModeOf(root_), 0700u);
  EXPECT_EQ(ModeOf(root_ + "/metadata.db"), 0600u);
  EXPECT_EQ(ModeOf(root_ + "/snapshots"), 0700u);
  EXPECT_EQ(s->ExtraOptions(), IndexOff());  // never "userxattr" outside a user namespace

  ASSERT_TRUE(s->Prepare(kCtx, "a", "").ok());
  EXPECT_EQ(ModeOf(P(1)), 0755u);
  EXPECT_EQ(ModeOf(W(1)), 0711u);
  ASSERT_FALSE(s->Commit(kCtx, "A", "a"));
  EXPECT_TRUE(Exists(P(1)));
  EXPECT_FALSE(Exists(W(1)));  // work directories are for active snapshots only
  ASSERT_TRUE(s->View(kCtx, "v", "A").ok());
  EXPECT_EQ(ModeOf(P(2)), 0755u);
  EXPECT_FALSE(Exists(W(2)));
  // Nothing but the numbered directories stays in snapshots/.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_ + "/snapshots")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"1", "2"}));
}

// The records of each kind of snapshot, on a chain base <- mid <- top.
TEST_F(StoreTest, MountRecordsOfEveryKind) {
  auto s = Open();
  ASSERT_TRUE(s);
  const auto x = IndexOff();
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> v = x;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  struct Step {
    std::string What, Key, Parent;
    bool View;
    std::string CommitAs;  // commit after preparing
    std::vector<Mount> Want;
  } steps[] = {
      {"active, no parent", "k1", "", false, "base", {{"bind", P(1), "", {"rw", "rbind"}}}},
      {"view, no parent", "v-none", "", true, "", {{"bind", P(2), "", {"ro", "rbind"}}}},
      {"active, one parent",
       "k3",
       "base",
       false,
       "mid",
       {{"overlay", "overlay", "", with({"workdir=" + W(3), "upperdir=" + P(3), "lowerdir=" + P(1)})}}},
      {"view, one parent", "v-one", "base", true, "", {{"bind", P(1), "", {"ro", "rbind"}}}},
      {"view, two parents", "v-two", "mid", true, "", {{"overlay", "overlay", "", with({"lowerdir=" + P(3) + ":" + P(1)})}}},
      {"active, two parents",
       "k6",
       "mid",
       false,
       "top",
       {{"overlay", "overlay", "", with({"workdir=" + W(6), "upperdir=" + P(6), "lowerdir=" + P(3) + ":" + P(1)})}}},
      {"view, three parents",
       "v-three",
       "top",
       true,
       "",
       {{"overlay", "overlay", "", with({"lowerdir=" + P(6) + ":" + P(3) + ":" + P(1)})}}},
  };
  for (const auto& st : steps) {
    auto m = st.View ? s->View(kCtx, st.Key, st.Parent) : s->Prepare(kCtx, st.Key, st.Parent);
    ASSERT_TRUE(m.ok()) << st.What << ": " << m.error().Text();
    EXPECT_EQ(*m, st.Want) << st.What;
    auto again = s->Mounts(kCtx, st.Key);
    ASSERT_TRUE(again.ok()) << st.What;
    EXPECT_EQ(*again, st.Want) << st.What;
    if (!st.CommitAs.empty()) {
      ASSERT_FALSE(s->Commit(kCtx, st.CommitAs, st.Key)) << st.What;
    }
  }
  auto info = s->Stat(kCtx, "top");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Kind, Kind::Committed);
  EXPECT_EQ(info->Parent, "mid");
  info = s->Stat(kCtx, "v-two");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Kind, Kind::View);
}

TEST_F(StoreTest, ErrorKinds) {
  auto s = Open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Prepare(kCtx, "a", "").ok());
  ASSERT_FALSE(s->Commit(kCtx, "A", "a"));
  ASSERT_TRUE(s->Prepare(kCtx, "b", "A").ok());

  EXPECT_TRUE(base::IsNotFound(s->Stat(kCtx, "missing").error()));
  EXPECT_TRUE(base::IsAlreadyExists(s->Prepare(kCtx, "b", "A").error()));
  EXPECT_TRUE(base::IsAlreadyExists(s->Prepare(kCtx, "A", "").error()));
  EXPECT_TRUE(base::IsAlreadyExists(s->View(kCtx, "A", "A").error()));
  EXPECT_TRUE(base::IsNotFound(s->Prepare(kCtx, "c", "missing").error()));
  // Only committed snapshots are parents.
  base::Error err = s->Prepare(kCtx, "c", "b").error();
  EXPECT_TRUE(err);
  EXPECT_FALSE(base::IsNotFound(err) || base::IsAlreadyExists(err)) << err.Text();
  // A commit onto a taken name keeps the active snapshot.
  ASSERT_TRUE(s->Prepare(kCtx, "d", "").ok());
  EXPECT_TRUE(base::IsAlreadyExists(s->Commit(kCtx, "A", "d")));
  EXPECT_EQ(s->Stat(kCtx, "d")->Kind, Kind::Active);
  EXPECT_TRUE(base::IsNotFound(s->Commit(kCtx, "X", "missing")));
  EXPECT_TRUE(s->Commit(kCtx, "X", "A"));  // not active
  EXPECT_TRUE(base::IsNotFound(s->Remove(kCtx, "missing")));
  // A parent with children stays.
  EXPECT_TRUE(s->Remove(kCtx, "A"));
  EXPECT_TRUE(s->Stat(kCtx, "A").ok());
  // A closed store refuses everything.
  EXPECT_FALSE(s->Close());
  EXPECT_TRUE(s->Stat(kCtx, "A").error());
  EXPECT_TRUE(s->Prepare(kCtx, "e", "").error());
}

TEST_F(StoreTest, IdsAreNeverReusedAndCommittedSnapshotsPersist) {
  {
    auto s = Open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Prepare(kCtx, "a", "").ok());  // 1
    ASSERT_TRUE(WriteFile(P(1) + "/file", "one"));
    ASSERT_FALSE(s->Commit(kCtx, "A", "a"));
    ASSERT_TRUE(s->Prepare(kCtx, "b", "A").ok());  // 2
    ASSERT_FALSE(s->Remove(kCtx, "b"));
    EXPECT_FALSE(Exists(root_ + "/snapshots/2"));
    ASSERT_EQ(*s->Prepare(kCtx, "c", "A"), (std::vector<Mount>{{"overlay", "overlay", "", [&] {
                                                                   auto v = IndexOff();
                                                                   v.push_back("workdir=" + W(3));
                                                                   v.push_back("upperdir=" + P(3));
                                                                   v.push_back("lowerdir=" + P(1));
                                                                   return v;
                                                                 }()}}));
    ASSERT_FALSE(s->Close());
  }
  auto s = Open();
  ASSERT_TRUE(s);
  auto a = s->Stat(kCtx, "A");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Kind, Kind::Committed);
  std::string text;
  EXPECT_TRUE(ReadFile(P(1) + "/file", &text));
  EXPECT_EQ(text, "one");
  EXPECT_EQ(s->Stat(kCtx, "c")->Kind, Kind::Active);
  ASSERT_FALSE(s->Remove(kCtx, "c"));
  // After removing the newest one, the next id still goes up.
  auto m = s->View(kCtx, "v", "A");
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(s->Prepare(kCtx, "d", "").ok());
  EXPECT_TRUE(Exists(P(5)));
  auto list = s->List(kCtx);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Name, "A");
  EXPECT_EQ((*list)[1].Name, "v");
  EXPECT_EQ((*list)[1].Parent, "A");
  EXPECT_EQ((*list)[2].Name, "d");
}

TEST_F(StoreTest, OpenRemovesLeftoversAndOrphans) {
  {
    auto s = Open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Prepare(kCtx, "a", "").ok());
    ASSERT_FALSE(s->Commit(kCtx, "A", "a"));
    ASSERT_FALSE(s->Close());
  }
  // What a crash can leave: a "new-" directory, a half-removed "rm-" one and
  // a numbered directory whose record never got committed.
  for (const char* d : {"new-x1y2z3/fs/deep", "rm-7/fs", "2/fs", "2/work"}) fs::create_directories(root_ + "/snapshots/" + d);
  ASSERT_TRUE(WriteFile(root_ + "/snapshots/2/fs/file", "stale"));
  auto s = Open();
  ASSERT_TRUE(s);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_ + "/snapshots")) names.push_back(e.path().filename());
  EXPECT_EQ(names, (std::vector<std::string>{"1"}));
  // The id handed out again gets a fresh directory.
  ASSERT_TRUE(s->Prepare(kCtx, "b", "A").ok());
  EXPECT_FALSE(Exists(P(2) + "/file"));
}

TEST_F(StoreTest, ContentOwnedLikeTheParentContent) {
  auto s = Open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Prepare(kCtx, "a", "").ok());
  ASSERT_EQ(::chown(P(1).c_str(), 1000, 1001), 0);
  ASSERT_FALSE(s->Commit(kCtx, "A", "a"));
  ASSERT_TRUE(s->Prepare(kCtx, "b", "A").ok());
  struct stat st;
  ASSERT_EQ(::stat(P(2).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 1001u);
}

// A second store on the same root waits until the first is closed; stores on
// different roots do not wait for each other.
TEST_F(StoreTest, ExclusiveLockPerRoot) {
  auto first = Open();
  ASSERT_TRUE(first);
  std::atomic<bool> opened{false};
  auto second = std::async(std::launch::async, [&] {
    auto s = Store::Open(kCtx, root_);
    opened = true;
    return s;
  });
  // A store on another root opens at once although the first is held.
  auto other = Store::Open(kCtx, dir_ / "other");
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(opened.load());  // never true before first->Close() below
  ASSERT_TRUE(first->Prepare(kCtx, "a", "").ok());
  EXPECT_FALSE(opened.load());
  ASSERT_FALSE(first->Close());
  ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto s = second.get();
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ((*s)->Stat(kCtx, "a")->Kind, Kind::Active);
}

// An Open waiting for the lock ends when its context does, with the context's
// error, and leaves the lock to its holder; the holder's store goes on, and
// once it is closed the next Open gets the lock. The cancel comes from this
// thread while the waiter runs in another; whether it has tried the lock yet
// or not, it must end with the cancellation.
TEST_F(StoreTest, WaitForTheLockEndsWithTheContext) {
  auto first = Open();
  ASSERT_TRUE(first);
  base::Context ctx = base::Context::Background().WithCancel();
  auto second = std::async(std::launch::async, [&] { return Store::Open(ctx, root_); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "the lock is held";
  ctx.Cancel();
  ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the cancel woke the wait";
  auto s = second.get();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(base::Is(s.error(), base::Context::Canceled())) << s.error().Text();
  EXPECT_EQ(s.error().Text(), "waiting for the lock on " + root_ + "/metadata.db: " +
                                  base::Context::Canceled().Text());
  ASSERT_TRUE(first->Prepare(kCtx, "a", "").ok()) << "the holder still has its store";
  ASSERT_FALSE(first->Close());
  auto again = Store::Open(base::Context::Background().WithCancel(), root_);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ((*again)->Stat(kCtx, "a")->Kind, Kind::Active);
}

// Removing a snapshot removes what a layer put there and nothing else:
// symbolic links to the outside are removed as links, deep trees and
// unreadable directories go too.
TEST_F(StoreTest, RemoveNeverFollowsLinksAndHandlesDeepTrees) {
  const std::string outside = dir_ / "outside";
  fs::create_directories(outside + "/dir");
  ASSERT_TRUE(WriteFile(outside + "/dir/precious", "keep"));
  auto s = Open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Prepare(kCtx, "a", "").ok());
  const std::string p = P(1);
  fs::create_symlink(outside, p + "/link-dir");
  fs::create_symlink(outside + "/dir/precious", p + "/link-file");
  std::string deep = p;
  for (int i = 0; i < 300; i++) deep += "/d";
  fs::create_directories(deep);
  ASSERT_TRUE(WriteFile(deep + "/leaf", "x"));
  fs::create_directories(p + "/locked/inner");
  ASSERT_EQ(::chmod((p + "/locked").c_str(), 0), 0);
  ASSERT_FALSE(s->Remove(kCtx, "a"));
  EXPECT_FALSE(Exists(root_ + "/snapshots/1"));
  EXPECT_TRUE(Exists(outside + "/dir/precious"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_ + "/snapshots")) names.push_back(e.path().filename());
  EXPECT_TRUE(names.empty()) << ::testing::PrintToString(names);
}

// The records work as mounts: content of committed parents shows through a
// view, and an active snapshot's writes land in its own directory.
TEST_F(StoreTest, RecordsMountOnExt4) {
  disktest::LoopDevice dev(dir_ / "disk.img", 64ll << 20);
  ASSERT_TRUE(dev.Ok());
  auto mk = disktest::Run({"/sbin/mkfs.ext4", "-q", dev.Path()});
  ASSERT_EQ(mk.Status, 0) << mk.Err;
  const std::string mnt = dir_ / "mnt";
  fs::create_directories(mnt);
  ASSERT_FALSE(mount::MountAt({"ext4", dev.Path(), "", {}}, mnt));
  root_ = mnt + "/target";
  setenv("TMPDIR", dir_.Path().c_str(), 1);
  {
    auto s = Open();
    ASSERT_TRUE(s);
    auto m1 = s->Prepare(kCtx, "a", "");
    ASSERT_TRUE(m1.ok());
    ASSERT_FALSE(mount::WithTempMount(kCtx, *m1, [](const std::string& r) {
      EXPECT_TRUE(WriteFile(r + "/base", "base"));
      EXPECT_TRUE(WriteFile(r + "/gone", "gone"));
      return base::Error();
    }));
    ASSERT_FALSE(s->Commit(kCtx, "A", "a"));
    auto m2 = s->Prepare(kCtx, "b", "A");
    ASSERT_TRUE(m2.ok());
    ASSERT_FALSE(mount::WithTempMount(kCtx, *m2, [](const std::string& r) {
      EXPECT_TRUE(WriteFile(r + "/top", "top"));
      EXPECT_EQ(::unlink((r + "/gone").c_str()), 0);
      return base::Error();
    }));
    ASSERT_FALSE(s->Commit(kCtx, "B", "b"));
    EXPECT_TRUE(Exists(P(2) + "/top"));
    EXPECT_FALSE(Exists(P(1) + "/top"));
    auto v = s->View(kCtx, "v", "B");
    ASSERT_TRUE(v.ok());
    ASSERT_FALSE(s->Remove(kCtx, "v"));  // the records stay valid without the view
    ASSERT_FALSE(mount::WithTempMount(kCtx, *v, [](const std::string& r) {
      std::string text;
      EXPECT_TRUE(ReadFile(r + "/base", &text));
      EXPECT_EQ(text, "base");
      EXPECT_TRUE(Exists(r + "/top"));
      EXPECT_FALSE(Exists(r + "/gone"));
      return base::Error();
    }));
    ASSERT_FALSE(s->Close());
  }
  unsetenv("TMPDIR");
  EXPECT_FALSE(mount::UnmountAll(kCtx, mnt));
}

TEST_F(StoreTest, DTypeCheck) {
  auto ok = SupportsDType(dir_.Path());
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(*ok);
  EXPECT_TRUE(SupportsDType(dir_ / "missing").error());
  // A root that cannot be made fails the open with a path error.
  ASSERT_TRUE(WriteFile(dir_ / "file", "x"));
  auto s = Store::Open(kCtx, dir_ / "file/store");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(base::ErrnoOf(s.error()), 0);
}

// A disk without a free inode (a tmpfs with few of them): every change of
// the database needs one for its journal. Removing an active snapshot that
// holds the disk's inodes frees them first, and a store opened with a prefix
// removes such leftovers before anything needs an inode of its own (the
// d_type check reads the entries that are there).
TEST_F(StoreTest, LeftoversThatFilledTheDiskAreRemoved) {
  const std::string small = dir_ / "small";
  fs::create_directories(small);
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "nr_inodes=64"), 0) << strerror(errno);
  root_ = small + "/store";
  auto fill = [](const std::string& dir) {
    for (int k = 0;; ++k) {
      int fd = ::open((dir + "/f" + std::to_string(k)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) return errno;
      ::close(fd);
    }
  };
  {
    auto s = Open();
    ASSERT_TRUE(s);
    auto m = s->Prepare(kCtx, "extract-1 a", "");
    ASSERT_TRUE(m.ok()) << m.error().Text();
    ASSERT_EQ(fill(m->at(0).Source), ENOSPC);
    base::Error err = s->Remove(kCtx, "extract-1 a");
    EXPECT_FALSE(err) << err.Text();
    EXPECT_TRUE(base::IsNotFound(s->Stat(kCtx, "extract-1 a").error()));

    m = s->Prepare(kCtx, "extract-2 b", "");
    ASSERT_TRUE(m.ok()) << m.error().Text();
    ASSERT_EQ(fill(m->at(0).Source), ENOSPC);
    ASSERT_FALSE(s->Close());
  }
  {
    // Without the prefix the leftover stays.
    auto s = Open();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->Stat(kCtx, "extract-2 b").ok());
    ASSERT_FALSE(s->Close());
  }
  OpenOptions opts;
  opts.RemoveActivePrefix = "extract-";
  auto s = Store::Open(kCtx, root_, opts);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_TRUE(base::IsNotFound((*s)->Stat(kCtx, "extract-2 b").error()));
  EXPECT_TRUE((*s)->Prepare(kCtx, "next", "").ok());
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/snapshots"), fs::directory_iterator()), 1);
  ASSERT_FALSE((*s)->Close());
  ::umount2(small.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace korvane::snapshots
