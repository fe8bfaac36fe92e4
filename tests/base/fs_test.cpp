// Removing trees below a directory descriptor (RemoveAllAt,
// RemoveContentsAt) and listing a directory through one (DirReader), on a
// scratch directory: symbolic links are removed as links and never followed,
// ".." in a tree leads nowhere outside it, deep trees need no more
// descriptors, and no descriptor is left open.
#include "base/dir.h"
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace korvane::base {
namespace {

namespace fs = std::filesystem;

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = fs::temp_directory_path() / "korvane-fs-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fd_ = UniqueFd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd_);
    // What a tree must never reach: a directory beside it.
    fs::create_directories(Outside() + "/sub");
    WriteFile(Outside() + "/precious", "keep");
    WriteFile(Outside() + "/sub/precious", "keep");
  }
  void TearDown() override {
    fd_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Outside() const { return dir_ + "/outside"; }
  void ExpectOutsideIntact() const {
    EXPECT_TRUE(Exists(Outside() + "/precious"));
    EXPECT_TRUE(Exists(Outside() + "/sub/precious"));
  }

  std::string dir_;
  UniqueFd fd_;
};

// A tree holding what a layer may put on the disk: links to the outside (to
// a directory, to a file, to "..", to "/", dangling), nested directories and
// files. It all goes, and nothing a link names is touched.
TEST_F(FsTest, RemoveAllAtRemovesLinksAsLinks) {
  const std::string t = dir_ + "/tree";
  fs::create_directories(t + "/a/b/c");
  WriteFile(t + "/a/b/c/f", "x");
  WriteFile(t + "/a/f", "x");
  fs::create_directory_symlink(Outside(), t + "/a/to-outside");
  fs::create_directory_symlink(Outside() + "/sub", t + "/a/b/to-sub");
  fs::create_symlink(Outside() + "/precious", t + "/a/b/c/to-file");
  fs::create_directory_symlink("..", t + "/a/b/up");
  fs::create_directory_symlink("../../..", t + "/a/b/c/up3");
  fs::create_directory_symlink("/", t + "/root");
  fs::create_symlink("missing", t + "/dangling");
  const size_t before = OpenDescriptors();
  ASSERT_FALSE(RemoveAllAt(fd_.get(), "tree"));
  EXPECT_FALSE(Exists(t));
  ExpectOutsideIntact();
  EXPECT_EQ(OpenDescriptors(), before);
}

// name itself a link: the link goes, never what it names, for both calls
// (RemoveContentsAt refuses to open a link as a directory: ENOTDIR).
TEST_F(FsTest, ANameThatIsALinkIsNotFollowed) {
  fs::create_directory_symlink(Outside(), dir_ + "/link");
  base::Error err = RemoveContentsAt(fd_.get(), "link");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "open link: Not a directory");
  ExpectOutsideIntact();
  ASSERT_FALSE(RemoveAllAt(fd_.get(), "link"));
  EXPECT_FALSE(Exists(dir_ + "/link"));
  ExpectOutsideIntact();
}

// Cases of name: a file, a missing name (success), an empty directory, a
// directory (RemoveContentsAt keeps it, empty), a file for RemoveContentsAt.
TEST_F(FsTest, RemoveAllAtAndRemoveContentsAtCases) {
  WriteFile(dir_ + "/file", "x");
  ASSERT_FALSE(RemoveAllAt(fd_.get(), "file"));
  EXPECT_FALSE(Exists(dir_ + "/file"));
  EXPECT_FALSE(RemoveAllAt(fd_.get(), "missing"));
  EXPECT_FALSE(RemoveContentsAt(fd_.get(), "missing"));
  fs::create_directory(dir_ + "/empty");
  ASSERT_FALSE(RemoveAllAt(fd_.get(), "empty"));
  EXPECT_FALSE(Exists(dir_ + "/empty"));

  fs::create_directories(dir_ + "/keep/x/y");
  WriteFile(dir_ + "/keep/x/y/f", "x");
  WriteFile(dir_ + "/keep/g", "x");
  fs::create_directory_symlink(Outside(), dir_ + "/keep/link");
  ASSERT_FALSE(RemoveContentsAt(fd_.get(), "keep"));
  EXPECT_TRUE(fs::is_directory(dir_ + "/keep"));
  EXPECT_TRUE(fs::is_empty(dir_ + "/keep"));
  ExpectOutsideIntact();

  WriteFile(dir_ + "/plain", "x");
  base::Error err = RemoveContentsAt(fd_.get(), "plain");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "open plain: Not a directory");
  EXPECT_TRUE(Exists(dir_ + "/plain"));
}

// A tree deeper than the descriptors a process may hold at once goes with
// two open at most: the limit is lowered below the depth for the call.
TEST_F(FsTest, DeepTreesNeedNoMoreDescriptors) {
  constexpr int kDepth = 300;
  std::string p = dir_ + "/deep";
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(::mkdir(p.c_str(), 0755), 0) << i;
    WriteFile(p + "/f", "x");
    UniqueFd d(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(d);
    // Each level below is reached through its parent's descriptor, so the
    // path never grows past the limit of one path name.
    ASSERT_EQ(::fchdir(d.get()), 0);
    p = "d";
  }
  ASSERT_EQ(::chdir("/"), 0);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = OpenDescriptors() + 8;
  ASSERT_LT(low.rlim_cur, static_cast<rlim_t>(kDepth));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  base::Error err = RemoveAllAt(fd_.get(), "deep");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(Exists(dir_ + "/deep"));
}

// DirReader: every entry but "." and "..", from the first entry even when
// the descriptor was listed before; the caller's descriptor stays open
// (Dup), is closed on failure (Take); failures are path errors.
TEST_F(FsTest, DirReaderListsThroughADescriptor) {
  fs::create_directories(dir_ + "/list/sub");
  WriteFile(dir_ + "/list/a", "x");
  fs::create_symlink("missing", dir_ + "/list/l");
  UniqueFd d(::open((dir_ + "/list").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(d);
  const size_t before = OpenDescriptors();
  for (int round = 0; round < 2; ++round) {  // the second listing starts again
    auto r = DirReader::Dup(d.get(), "list");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    std::set<std::string> names;
    while (const dirent* de = r->Next()) names.insert(de->d_name);
    EXPECT_EQ(names, (std::set<std::string>{"a", "l", "sub"})) << round;
    EXPECT_EQ(r->Next(), nullptr);
  }
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_GE(::fcntl(d.get(), F_GETFD), 0) << "the caller's descriptor stays open";

  fs::create_directory(dir_ + "/none");
  {
    auto empty = DirReader::Open(dir_ + "/none");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->Next(), nullptr);
  }

  UniqueFd file(::open((dir_ + "/list/a").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file);
  const int raw = file.get();
  auto notDir = DirReader::Take(std::move(file), "list/a");
  ASSERT_FALSE(notDir.ok());
  EXPECT_EQ(notDir.error().Text(), "opendir list/a: Not a directory");
  errno = 0;
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "Take closes the descriptor it could not list";
  EXPECT_EQ(errno, EBADF);

  auto bad = DirReader::Dup(-1, "nothing");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "open nothing: Bad file descriptor");
  auto missing = DirReader::Open(dir_ + "/missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "opendir " + dir_ + "/missing: No such file or directory");
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace korvane::base
