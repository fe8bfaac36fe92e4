// Package-level tests of disk on real loop devices backed by sparse
// files, inside a private mount namespace of the test process.
#include "disk/disk.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>

#include "base/waitfor.h"
#include "disk/mkdir.h"
#include "api/protocol_error.h"
#include "testenv.h"

namespace korvane::disk {
namespace {

using namespace std::chrono_literals;
using disktest::Exists;
using disktest::FindMount;
using disktest::LogCapture;
using disktest::LoopDevice;
using disktest::MountEntry;
using disktest::ScratchDir;
using Clock = std::chrono::steady_clock;

// The error answer the handlers give for a failure of the disk operations.
std::pair<api::protocol::ErrorType, std::string> ProtocolError(const base::Error& err) {
  // The service is fixed to Disk here, so the tests compare just the resulting code and message.
  return api::ProtocolError(api::Service::Disk, err);
}

// GoogleTest runs global environments before the first test, so this is settled by the time the
// DiskTest fixture reads it in SetUp and TearDown.
std::string gNoNamespace;  // why the namespace could not be entered ("" = entered)

class PrivateNamespace : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string why;
    // An empty reason would read as "entered" and let the tests mount in the namespace they
    // started in, so "?" stands in for it.
    if (!disktest::EnterPrivateMountNamespace(&why)) gNoNamespace = why.empty() ? "?" : why;
  }
};
// Registration must happen before RUN_ALL_TESTS, hence the static initializer. GoogleTest takes
// ownership of the object and deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PrivateNamespace);

// Follows symbolic links. On failure it returns all bits set, which no real answer can equal
// because real modes are masked with 07777.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

// With the default flags of 0 the entry is read-write, so passing it to FormatAndMount also
// formats the device. Tests that must keep the contents pass MS_RDONLY.
MountRequest Entry(const std::string& dev, const std::string& path, std::vector<std::string> opts = {},
                   int64_t flags = 0) {
  MountRequest i;
  i.Device = dev;
  i.MountPath = path;
  i.Perm = 0755;
  i.MountFlags = flags;
  i.FSType = "ext4";
  i.MkfsOptions = std::move(opts);
  return i;
}

class DiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at this point and the test body is not run, but GoogleTest
    // still calls TearDown.
    if (!gNoNamespace.empty()) GTEST_SKIP() << "no private mount namespace: " << gNoNamespace;
    ASSERT_FALSE(dir_.Path().empty()) << "scratch tmpfs";
    // A known umask makes the expected directory modes exact: 0755 & ~022 stays 0755, while an
    // inherited 077 would turn it into 0700.
    oldMask_ = ::umask(022);
  }
  void TearDown() override {
    // After a skip the umask was never changed or saved, so there is nothing to restore.
    if (gNoNamespace.empty()) ::umask(oldMask_);
  }
  // A new loop device over a sparse file of 64 MiB.
  const LoopDevice& Loop(const std::string& name = "disk") {
    // Held by unique_ptr so that the returned reference stays valid when the vector grows. The
    // name selects the backing file, so a second loop in the same test needs a name of its own.
    loops_.push_back(std::make_unique<LoopDevice>(dir_ / (name + ".img"), 64ll << 20));
    // EXPECT rather than ASSERT, because fatal assertions cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(loops_.back()->Ok()) << "loop device";
    return *loops_.back();
  }
  // The operations under test, over the dependencies this test set.
  base::Error FormatAndMount(const MountRequest& info) { return Disks(deps_).FormatAndMount(base::Context::Background(), info); }
  // A new Disks is built from deps_ for each call, so a change a test makes to deps_ takes effect
  // on the next operation.
  base::Error Unmount(const std::string& mountPath) { return Disks(deps_).Unmount(mountPath); }
  // The caller must include the device as the last element of args: it appears twice in the line,
  // once after "disk" and once as the final mkfs argument.
  std::string FormattingLine(const std::string& dev, const std::vector<std::string>& args) {
    return base::Sprintf("Formatting disk {} cmd {} {}", dev, std::string("/sbin/mkfs.ext4"), args);
  }

  // Destroyed in reverse order: loops are released before the scratch
  // directory (and every mount below it) goes.
  ScratchDir dir_;
  std::vector<std::unique_ptr<LoopDevice>> loops_;
  Deps deps_;  // the service's; a test shortens the wait or replaces OpImpl
  LogCapture log_;
  mode_t oldMask_ = 022;
};

// ---- dependencies ---------------------------------------------------------

TEST(DiskDeps, ProductionValues) {
  const Deps deps;
  EXPECT_EQ(deps.DiskFindRetryDeadline, Clock::duration(30s));
  EXPECT_EQ(deps.DiskFindRetryInterval, Clock::duration(1ms));
  // The pointer form of dynamic_cast yields null for another type, so a wrong default fails the
  // check instead of throwing.
  EXPECT_NE(dynamic_cast<defaultOpImpl*>(deps.OpImpl.get()), nullptr);
  EXPECT_EQ(ErrUnsupportedFSType().Text(), "Unsupported Filesystem Type");
}

// ---- real devices -------------------------------------------------------

TEST_F(DiskTest, FormatsAndMountsReadWrite) {
  const auto& dev = Loop();
  const std::string mnt = dir_ / "mnt";
  // An Error tests true when it holds a failure, so ASSERT_FALSE on one means the operation
  // succeeded.
  base::Error err = FormatAndMount(Entry(dev.Path(), mnt));
  ASSERT_FALSE(err) << err.Text();
  MountEntry m;
  ASSERT_TRUE(FindMount(mnt, &m));
  EXPECT_EQ(m.FsType, "ext4");
  EXPECT_EQ(m.Source, dev.Path());
  EXPECT_FALSE(disktest::IsReadOnly(m)) << m.Options;
  EXPECT_TRUE(disktest::WriteFile(mnt + "/hello", "world"));
  EXPECT_EQ(log_.Count(FormattingLine(dev.Path(), {dev.Path()})), 1);

  ASSERT_FALSE(Unmount(mnt));
  EXPECT_FALSE(FindMount(mnt, &m));
  // The file vanishes with the mount, which shows it was written to the ext4 file system and not
  // to the directory underneath.
  EXPECT_FALSE(Exists(mnt + "/hello"));
  // No longer a mount point: still success.
  err = Unmount(mnt);
  EXPECT_FALSE(err) << err.Text();
}

// Formatting is unconditional for a read-write entry: an ext4 file system already on the device is
// not detected and kept. The second request therefore removes /old and replaces the label "one"
// with "two".
TEST_F(DiskTest, EveryReadWriteMountFormatsAgain) {
  const auto& dev = Loop();
  const std::string mnt = dir_ / "mnt";
  ASSERT_FALSE(FormatAndMount(Entry(dev.Path(), mnt, {"-L", "one"})));
  ASSERT_TRUE(disktest::WriteFile(mnt + "/old", "x"));
  ASSERT_FALSE(Unmount(mnt));
  base::Error err = FormatAndMount(Entry(dev.Path(), mnt, {"-L", "two"}));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(Exists(mnt + "/old"));
  EXPECT_EQ(disktest::Ext4Label(dev.Path()), "two");
}

// The MS_RDONLY flag alone decides this. The entry still carries "-L wiped", but as mkfs is
// skipped the label stays "keep" and the file written earlier can be read back.
TEST_F(DiskTest, ReadOnlyEntryMountsExistingExt4WithoutFormatting) {
  const auto& dev = Loop();
  const std::string rw = dir_ / "rw", ro = dir_ / "ro";
  ASSERT_FALSE(FormatAndMount(Entry(dev.Path(), rw, {"-L", "keep"})));
  ASSERT_TRUE(disktest::WriteFile(rw + "/content", "survives"));
  ASSERT_FALSE(Unmount(rw));

  // A second capture is needed because log_ already holds the formatting line of the read-write
  // mount above.
  LogCapture fresh;  // only what the read-only request logs
  base::Error err = FormatAndMount(Entry(dev.Path(), ro, {"-L", "wiped"}, MS_RDONLY));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(fresh.CountContaining("Formatting disk"), 0);
  MountEntry m;
  ASSERT_TRUE(FindMount(ro, &m));
  EXPECT_TRUE(disktest::IsReadOnly(m)) << m.Options;
  std::string text;
  ASSERT_TRUE(disktest::ReadFile(ro + "/content", &text));
  EXPECT_EQ(text, "survives");
  EXPECT_EQ(disktest::Ext4Label(dev.Path()), "keep");
  EXPECT_NE(::access((ro + "/new").c_str(), F_OK), 0);
  EXPECT_FALSE(disktest::WriteFile(ro + "/new", "x"));  // read-only file system
}

TEST_F(DiskTest, MkfsOptionsReachMkfsInOrderBeforeTheDevice) {
  const auto& dev = Loop();
  const std::string mnt = dir_ / "mnt";
  // mke2fs keeps the last -L: "second" proves the order was kept.
  const std::vector<std::string> opts = {"-F", "-L", "first", "-L", "second", "-m", "0"};
  base::Error err = FormatAndMount(Entry(dev.Path(), mnt, opts));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(disktest::Ext4Label(dev.Path()), "second");
  // Reads the label with a separate program, so the result does not rest on the Ext4Label helper
  // alone.
  auto blkid = disktest::Run({"/sbin/blkid", "-o", "value", "-s", "LABEL", dev.Path()});
  EXPECT_EQ(blkid.Out, "second\n") << blkid.Err;
  std::vector<std::string> args = opts;
  args.push_back(dev.Path());
  EXPECT_EQ(log_.Count(FormattingLine(dev.Path(), args)), 1);
  // Pins the line as literal text. The other checks build their expectation with the same Sprintf,
  // so they could miss a change in how lists are printed.
  EXPECT_EQ(FormattingLine("/dev/sdb", {"-F", "-L", "data", "/dev/sdb"}),
            "Formatting disk /dev/sdb cmd /sbin/mkfs.ext4 [-F -L data /dev/sdb]");
}

TEST_F(DiskTest, NestedMountPathIsCreatedWithPerm) {
  const auto& dev = Loop();
  const std::string existing = dir_ / "existing";
  ASSERT_EQ(::mkdir(existing.c_str(), 0700), 0);
  const std::string mnt = existing + "/a/b/c";
  auto e = Entry(dev.Path(), mnt);
  // Perm uses Go's mode bits, where sticky is 1<<20 and not 01000. SyscallMode translates it, and
  // umask 022 removes nothing from 0751, so the directories end up as 01751.
  e.Perm = 0751 | (1u << 20);  // rwxr-x--x, sticky
  base::Error err = FormatAndMount(e);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ModeOf(existing), 0700u);  // left as it was
  EXPECT_EQ(ModeOf(existing + "/a"), static_cast<mode_t>(S_ISVTX | 0751));
  EXPECT_EQ(ModeOf(existing + "/a/b"), static_cast<mode_t>(S_ISVTX | 0751));
  // While the device is mounted, stat on this path reports the root of the ext4 file system. The
  // mode of the created directory shows again after the unmount.
  ASSERT_FALSE(Unmount(mnt));
  EXPECT_EQ(ModeOf(mnt), static_cast<mode_t>(S_ISVTX | 0751));
}

TEST_F(DiskTest, CreatedDirectoriesAreSubjectToTheUmask) {
  const auto& dev = Loop();
  ::umask(027);
  const std::string mnt = dir_ / "x/y";
  auto e = Entry(dev.Path(), mnt);
  e.Perm = 0777;
  ASSERT_FALSE(FormatAndMount(e));
  // 0777 & ~027 = 0750. The parent and the mount point itself both follow this, so Perm is an
  // upper limit and not the final mode.
  EXPECT_EQ(ModeOf(dir_ / "x"), 0750u);
  ASSERT_FALSE(Unmount(mnt));
  EXPECT_EQ(ModeOf(mnt), 0750u);
}

// The form in which the mount handler and a failed mount log a request.
TEST(MountRequestForm, PrintsAsLogLinesShowIt) {
  const std::vector<MountRequest> l = {{"/dev/sdb", "/m", 0755, 1, "ext4", {"-F", "-L", "data"}}};
  // The "+" form adds the field names, and Perm prints as a mode string, so 0755 becomes
  // -rwxr-xr-x.
  EXPECT_EQ(base::Sprintf("{:+}", l),
            "[{Device:/dev/sdb MountPath:/m Perm:-rwxr-xr-x MountFlags:1 FSType:ext4 MkfsOptions:[-F -L data]}]");
  EXPECT_EQ(base::Sprintf("{}", l[0]), "{/dev/sdb /m -rwxr-xr-x 1 ext4 [-F -L data]}");
  // A pointer gets a leading "&", the form that appears in the error text of a failed mount.
  EXPECT_EQ(base::Sprintf("{:+}", &l[0]).substr(0, 2), "&{");
}

// Go keeps setuid, setgid and sticky in high bits (23, 22 and 20), while the kernel expects 04000,
// 02000 and 01000. Passing Perm to the kernel untranslated would lose them.
TEST(DiskMode, GoModeBitsTranslateToKernelBits) {
  EXPECT_EQ(SyscallMode(0755), 0755u);
  EXPECT_EQ(SyscallMode(0755 | (1u << 23)), static_cast<mode_t>(S_ISUID | 0755));
  EXPECT_EQ(SyscallMode(0755 | (1u << 22)), static_cast<mode_t>(S_ISGID | 0755));
  EXPECT_EQ(SyscallMode(0755 | (1u << 20)), static_cast<mode_t>(S_ISVTX | 0755));
  // Other bits (directory 1<<31, the kernel's own 04000...) are ignored.
  EXPECT_EQ(SyscallMode(0755 | (1u << 31) | 07000), 0755u);
}

TEST_F(DiskTest, MountPathThatIsAFileFails) {
  const auto& dev = Loop();
  const std::string file = dir_ / "file";
  ASSERT_TRUE(disktest::WriteFile(file, ""));
  base::Error err = FormatAndMount(Entry(dev.Path(), file + "/sub"));
  ASSERT_TRUE(err);
  // The error names the component where mkdir failed, which is the regular file in the parent
  // position, after a prefix with the full path that was asked for.
  EXPECT_EQ(err.Text(), "Failed to make mount path dir " + file + "/sub: mkdir " + file +
                            ": " + std::strerror(ENOTDIR));
  EXPECT_EQ(ProtocolError(err).first, api::protocol::ErrorTypeSystem);
  EXPECT_EQ(ProtocolError(err).second, err.Text());
}

// The type is checked after the device lookup but before mkfs and before the mount directory is
// made, so a refused request leaves no formatting line in the log, no label and no directory.
TEST_F(DiskTest, UnsupportedTypeFailsWithCode7AfterTheDeviceIsFound) {
  const auto& dev = Loop();
  // The match is exact and case-sensitive, so "EXT4" is refused just like a different file system.
  for (const char* type : {"xfs", "EXT4", "", "ext3"}) {
    auto e = Entry(dev.Path(), dir_ / "mnt");
    e.FSType = type;
    base::Error err = FormatAndMount(e);
    ASSERT_TRUE(err) << type;
    EXPECT_EQ(err.Text(), std::string("Given fsType ") + type + ": Unsupported Filesystem Type");
    auto [code, msg] = ProtocolError(err);
    EXPECT_EQ(code, api::protocol::ErrorTypeInvalidArgument);
    // For this error the client gets the bare text without the "Given fsType" prefix. The system
    // errors checked in other tests keep their full text.
    EXPECT_EQ(msg, "Unsupported Filesystem Type");
  }
  EXPECT_EQ(log_.CountContaining("Formatting disk"), 0);
  EXPECT_EQ(disktest::Ext4Label(dev.Path()), "");
  EXPECT_FALSE(Exists(dir_ / "mnt"));
}

TEST_F(DiskTest, UnsupportedTypeOnAMissingDeviceWaitsForTheDeviceFirst) {
  deps_.DiskFindRetryDeadline = 100ms;
  auto e = Entry(dir_ / "nodev", dir_ / "mnt");
  e.FSType = "xfs";
  auto start = Clock::now();
  base::Error err = FormatAndMount(e);
  // A wrong type does not shorten the wait: the lookup runs to its deadline first, and its timeout
  // is what gets reported.
  EXPECT_GE(Clock::now() - start, 100ms);
  EXPECT_EQ(err.Text(), "Failed to find disk " + (dir_ / "nodev") + ": Timedout");
  EXPECT_EQ(ProtocolError(err).first, api::protocol::ErrorTypeSystem);
}

TEST_F(DiskTest, DeviceSymlinkAppearing200msLateIsFound) {
  const auto& dev = Loop();
  const std::string late = dir_ / "late-disk";
  // Taken before the thread starts, so the link cannot appear earlier than 200 ms after this point
  // and the lower bound below holds.
  auto start = Clock::now();
  std::thread maker([&] {
    std::this_thread::sleep_for(200ms);
    ::symlink(dev.Path().c_str(), late.c_str());
  });
  base::Error err = FormatAndMount(Entry(late, dir_ / "mnt"));
  // Joined before any fatal assertion, because leaving the test with a joinable std::thread would
  // call std::terminate.
  maker.join();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_GE(Clock::now() - start, 200ms);
  const int retries = log_.Count("Failed to find disk " + late + ". retrying...");
  // At a 1 ms interval about 200 looks fit into the 200 ms. The floor of 20 leaves room for a slow
  // or busy machine.
  EXPECT_GE(retries, 20);  // one per look, about every millisecond
  EXPECT_EQ(log_.CountContaining("retrying"), retries);
  MountEntry m;
  ASSERT_TRUE(FindMount(dir_ / "mnt", &m));
  EXPECT_EQ(m.FsType, "ext4");
}

// Here the late arrival is a real device node and not a link. It is given st_rdev, the number of
// the loop device itself; st_dev would name the file system holding its node.
TEST_F(DiskTest, DeviceNodeMadeWithMknod200msLateIsFound) {
  const auto& dev = Loop();
  struct stat st;
  ASSERT_EQ(::stat(dev.Path().c_str(), &st), 0);
  const std::string node = dir_ / "sdz";
  std::thread maker([&] {
    std::this_thread::sleep_for(200ms);
    ::mknod(node.c_str(), S_IFBLK | 0600, st.st_rdev);
  });
  base::Error err = FormatAndMount(Entry(node, dir_ / "mnt"));
  maker.join();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_GE(log_.Count("Failed to find disk " + node + ". retrying..."), 20);
  MountEntry m;
  ASSERT_TRUE(FindMount(dir_ / "mnt", &m));
}

TEST_F(DiskTest, MissingDeviceTimesOutWithTheShortenedDeadline) {
  deps_.DiskFindRetryDeadline = 150ms;
  const std::string missing = dir_ / "never";
  auto start = Clock::now();
  base::Error err = FormatAndMount(Entry(missing, dir_ / "mnt"));
  auto took = Clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Failed to find disk " + missing + ": Timedout");
  // The timeout can still be recognized through the added "Failed to find disk" context, so
  // callers need not compare text.
  EXPECT_TRUE(base::Is(err, waitFor::ErrTimedout()));
  EXPECT_GE(took, 150ms);
  // Far below the default of 30 s, so passing shows that the shortened deadline was the one used.
  EXPECT_LT(took, 5s);
  EXPECT_GE(log_.Count("Failed to find disk " + missing + ". retrying..."), 10);
  auto [code, msg] = ProtocolError(err);
  EXPECT_EQ(code, api::protocol::ErrorTypeSystem);
  EXPECT_EQ(msg, "Failed to find disk " + missing + ": Timedout");
  EXPECT_FALSE(Exists(dir_ / "mnt"));
}

TEST_F(DiskTest, OtherLookupFailureEndsTheWaitAtOnce) {
  // Production deadline (30 s) left in place: the answer must come at once.
  auto start = Clock::now();
  // /dev/null is not a directory, so stat on a path below it fails with ENOTDIR. Waiting cannot
  // cure that, unlike a name that does not exist yet, so the lookup gives up without a retry.
  base::Error err = FormatAndMount(Entry("/dev/null/disk", dir_ / "mnt"));
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(err.Text(), std::string("Failed to find disk /dev/null/disk: stat /dev/null/disk: ") +
                            std::strerror(ENOTDIR));
  EXPECT_EQ(log_.CountContaining("retrying"), 0);
  EXPECT_EQ(ProtocolError(err).first, api::protocol::ErrorTypeSystem);
}

TEST_F(DiskTest, UnmountOfAMissingPathFailsWithCode8) {
  const std::string missing = dir_ / "no/such/dir";
  base::Error err = Unmount(missing);
  ASSERT_TRUE(err);
  // ENOENT is reported, while EINVAL, the kernel's answer for a path that is not a mount point,
  // counts as success. The plain directory below takes that second route.
  EXPECT_EQ(err.Text(), "Unmount system call failed for mountPath " + missing +
                            ": " + std::strerror(ENOENT));
  auto [code, msg] = ProtocolError(err);
  EXPECT_EQ(code, api::protocol::ErrorTypeSystem);
  EXPECT_EQ(msg, err.Text());
  // A directory that is not a mount point: success.
  ASSERT_EQ(::mkdir((dir_ / "plain").c_str(), 0755), 0);
  EXPECT_FALSE(Unmount(dir_ / "plain"));
}

TEST_F(DiskTest, FailingMkfsReportsItsRealStderr) {
  const auto& dev = Loop();
  const std::vector<std::string> opts = {"-b", "12345"};
  // What mkfs itself writes for these arguments.
  auto direct = disktest::Run({"/sbin/mkfs.ext4", "-b", "12345", dev.Path()});
  // Without a failing status and some error text, the comparison below would prove nothing.
  ASSERT_NE(direct.Status, 0);
  ASSERT_FALSE(direct.Err.empty());
  const std::string mnt = dir_ / "mnt";
  base::Error err = FormatAndMount(Entry(dev.Path(), mnt, opts));
  ASSERT_TRUE(err);
  // The expected text comes from the direct run, so the test does not depend on the wording of the
  // installed mkfs.
  EXPECT_EQ(err.Text(), "Failed to format disk " + dev.Path() + ". Stderr " + direct.Err +
                            ": exit status " + std::to_string(direct.Status));
  EXPECT_EQ(ProtocolError(err).first, api::protocol::ErrorTypeSystem);
  EXPECT_FALSE(Exists(mnt));  // formatting comes before the directory
}

TEST_F(DiskTest, MissingMkfsProgramIsAStartFailure) {
  const auto& dev = Loop();
  defaultOpImpl op;
  // Calls the operation directly, because FormatAndMount refuses this type before it reaches
  // Format.
  base::Error err = op.Format(dev.Path(), "nosuchfs", {"-x"});
  // The program never ran, so the stderr part is empty and the reason for the failed start follows
  // it.
  EXPECT_EQ(err.Text(), "Failed to format disk " + dev.Path() +
                            ". Stderr : fork/exec /sbin/mkfs.nosuchfs: " + std::strerror(ENOENT));
  // The line is logged even though the program could not be started.
  EXPECT_EQ(log_.Count("Formatting disk " + dev.Path() + " cmd /sbin/mkfs.nosuchfs [-x " +
                       dev.Path() + "]"),
            1);
}

TEST_F(DiskTest, MountFailurePrintsTheRecordWithFieldNames) {
  const auto& dev = Loop();  // never formatted: ext4 cannot mount it
  // MS_RDONLY makes FormatAndMount skip mkfs, so the mount meets a blank device. Its value is 1,
  // which is the MountFlags:1 in the expected text.
  auto e = Entry(dev.Path(), dir_ / "mnt", {}, MS_RDONLY);
  base::Error err = FormatAndMount(e);
  ASSERT_TRUE(err);
  // The errno is read from the returned error and not fixed in the test. What matters is that the
  // text ends with the message for that same number.
  const int errnum = base::ErrnoOf(err);
  ASSERT_NE(errnum, 0);
  EXPECT_EQ(err.Text(), "Failed to mount disk. MountInfo &{Device:" + dev.Path() +
                            " MountPath:" + (dir_ / "mnt") +
                            " Perm:-rwxr-xr-x MountFlags:1 FSType:ext4 MkfsOptions:[]}: " +
                            std::strerror(errnum));
  EXPECT_TRUE(Exists(dir_ / "mnt"));  // nothing is undone
}

// ---- bad input ------------------------------------------------------------

TEST_F(DiskTest, ShellCharactersInTheDevicePathAreNeverInterpreted) {
  const auto& dev = Loop();
  // One marker for each way a shell could run an embedded command: after a semicolon, inside $( )
  // and between backquotes. An existing marker afterwards would mean that a shell had parsed the
  // path.
  const std::string m1 = dir_ / "pwned1", m2 = dir_ / "pwned2", m3 = dir_ / "pwned3";
  const std::string tmpx = "/tmp/korvane-disk-pwned-" + std::to_string(::getpid());
  // A leftover from another run would make the final check fail for the wrong reason.
  ASSERT_FALSE(Exists(tmpx));
  // Slashes of the embedded commands make directories; the last one is the
  // device's name (a symbolic link to the loop device).
  const std::string odd = dir_ / ("dev x;touch " + tmpx + ";touch " + m1 + ";$(touch " + m2 +
                                  ")`touch " + m3 + "`\n|&<>'\"*?");
  // Creates the part before the last slash; the remainder becomes the name of the link.
  ASSERT_FALSE(MkdirAll(odd.substr(0, odd.rfind('/')), 0755));
  ASSERT_EQ(::symlink(dev.Path().c_str(), odd.c_str()), 0) << std::strerror(errno);
  base::Error err = FormatAndMount(Entry(odd, dir_ / "mnt", {"-L", "odd"}));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(log_.Count(FormattingLine(odd, {"-L", "odd", odd})), 1);
  EXPECT_EQ(disktest::Ext4Label(dev.Path()), "odd");
  MountEntry m;
  EXPECT_TRUE(FindMount(dir_ / "mnt", &m));
  EXPECT_FALSE(Exists(m1));
  EXPECT_FALSE(Exists(m2));
  EXPECT_FALSE(Exists(m3));
  EXPECT_FALSE(Exists(tmpx));
}

TEST_F(DiskTest, ShellCharactersInAMissingDevicePathGiveAClearError) {
  deps_.DiskFindRetryDeadline = 50ms;
  const std::string marker = dir_ / "pwned";
  // None of these paths exists, so each one waits out the 50 ms deadline. The error must repeat
  // the path unchanged, newline included.
  for (std::string dev : {"/dev/sdb;touch " + marker, "/dev/sdb$(touch " + marker + ")",
                          "/dev/sd b\n;touch " + marker, "`touch " + marker + "`"}) {
    base::Error err = FormatAndMount(Entry(dev, dir_ / "mnt"));
    EXPECT_EQ(err.Text(), "Failed to find disk " + dev + ": Timedout");
  }
  EXPECT_FALSE(Exists(marker));
}

TEST_F(DiskTest, ShellCharactersInMkfsOptionsArePassedLiterally) {
  const auto& dev = Loop();
  const std::string marker = dir_ / "pwned";
  // A label made of shell syntax is stored as it is.
  const std::string label = "a;b$(c)`d`|e";
  // The label is 12 bytes long, within the 16 that ext4 can store, so it comes back complete.
  ASSERT_FALSE(FormatAndMount(Entry(dev.Path(), dir_ / "m1", {"-L", label})));
  EXPECT_EQ(disktest::Ext4Label(dev.Path()), label);
  ASSERT_FALSE(Unmount(dir_ / "m1"));
  // Extra words reach mkfs as single arguments, which it rejects.
  base::Error err = FormatAndMount(
      Entry(dev.Path(), dir_ / "m2", {";touch " + marker, "$(touch " + marker + ")"}));
  ASSERT_TRUE(err);
  // rfind with position 0 tests for a prefix. The rest is mkfs's own wording and is left open.
  EXPECT_EQ(err.Text().rfind("Failed to format disk " + dev.Path() + ". Stderr ", 0), 0u);
  EXPECT_FALSE(Exists(marker));
}

TEST_F(DiskTest, RelativeMountPathIsRefusedBeforeFormatting) {
  const auto& dev = Loop();
  for (std::string path : {"mnt/rel", "", "./x", "../up"}) {
    base::Error err = FormatAndMount(Entry(dev.Path(), path));
    ASSERT_TRUE(err) << path;
    // The message shares its prefix with a failed mkdir, but this check comes before formatting,
    // so a bad path does not cost the contents of the device.
    EXPECT_EQ(err.Text(), "Failed to make mount path dir " + path + ": mount path is not absolute");
    auto [code, msg] = ProtocolError(err);
    EXPECT_EQ(code, api::protocol::ErrorTypeSystem);
    EXPECT_EQ(msg, err.Text());
  }
  EXPECT_EQ(log_.CountContaining("Formatting disk"), 0);
  EXPECT_FALSE(Exists("mnt/rel"));
  EXPECT_EQ(disktest::Ext4Label(dev.Path()), "");
}

TEST_F(DiskTest, OddButAbsoluteMountPathIsUsedLiterally) {
  const auto& dev = Loop();
  const std::string mnt = dir_ / "m p;$(x)\nq";
  base::Error err = FormatAndMount(Entry(dev.Path(), mnt));
  ASSERT_FALSE(err) << err.Text();
  MountEntry m;
  ASSERT_TRUE(FindMount(mnt, &m));
  // The same string with its space, semicolon, $(x) and newline must also serve for the unmount,
  // so neither direction may quote or alter it.
  EXPECT_FALSE(Unmount(mnt));
  EXPECT_FALSE(FindMount(mnt, &m));
}

TEST_F(DiskTest, LongOptionListsArePassedOrRefusedClearly) {
  const auto& dev = Loop();
  // A long list that fits the kernel's limits reaches mkfs intact.
  std::vector<std::string> opts(2000, "-q");
  // Placed at the end, so the label can be set only if the tail of the list arrived too.
  opts.insert(opts.end(), {"-L", "long"});
  base::Error err = FormatAndMount(Entry(dev.Path(), dir_ / "m1", opts));
  ASSERT_FALSE(err) << err.Text().substr(0, 300);
  EXPECT_EQ(disktest::Ext4Label(dev.Path()), "long");
  ASSERT_FALSE(Unmount(dir_ / "m1"));

  // Too long for execve: a clear start failure, nothing formatted or mounted.
  const std::string expected = "Failed to format disk " + dev.Path() +
                               ". Stderr : fork/exec /sbin/mkfs.ext4: " + std::strerror(E2BIG);
  // Each "-q" takes 3 bytes with its terminator, about 3,000,000 bytes in all. That exceeds the 2
  // MiB which Linux allows for arguments under the usual 8 MiB stack limit.
  err = FormatAndMount(Entry(dev.Path(), dir_ / "m2", std::vector<std::string>(1000000, "-q")));
  EXPECT_EQ(err.Text(), expected);
  // Here the list is short but one string is too long: 256 KiB against the Linux limit of 128 KiB
  // for a single argument with 4 KiB pages.
  err = FormatAndMount(Entry(dev.Path(), dir_ / "m3", {"-L", std::string(256 * 1024, 'L')}));
  EXPECT_EQ(err.Text(), expected);
  EXPECT_EQ(disktest::Ext4Label(dev.Path()), "long");
  EXPECT_FALSE(Exists(dir_ / "m2"));
}

TEST_F(DiskTest, NulBytesNeverTruncateToAnotherPath) {
  const auto& dev = Loop();
  // "/dev/loopN\0x" must not be taken for /dev/loopN.
  const std::string dev0 = dev.Path() + std::string("\0x", 2);
  auto start = Clock::now();
  base::Error err = FormatAndMount(Entry(dev0, dir_ / "mnt"));
  // The invalid name is refused at once and not retried until the 30 s deadline.
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(err.Text(), "Failed to find disk " + dev0 + ": stat " + dev0 + ": " + std::strerror(EINVAL));
  EXPECT_EQ(disktest::Ext4Label(dev.Path()), "");
  // In options: mkfs is not started.
  err = FormatAndMount(Entry(dev.Path(), dir_ / "mnt", {std::string("-L\0x", 4)}));
  EXPECT_EQ(err.Text(), "Failed to format disk " + dev.Path() +
                            ". Stderr : fork/exec /sbin/mkfs.ext4: " + std::strerror(EINVAL));
  // In the mount path.
  err = FormatAndMount(Entry(dev.Path(), dir_ / std::string("m\0x", 3)));
  EXPECT_EQ(err.Text().rfind("Failed to make mount path dir ", 0), 0u) << err.Text();
  EXPECT_NE(err.Text().find(std::strerror(EINVAL)), std::string::npos);
}

// ---- replaced operations ----------------------------------------------------

struct Call {
  // The meaning of A, B and C depends on Op. Format stores device and type, Mount stores source,
  // target and file system type, and Unmount stores the target; slots without a value stay empty.
  std::string Op, A, B, C;
  unsigned long Flags = 0;
  std::vector<std::string> Opts;
};

// Stands in for the real operations: each call is recorded first and then answered with the error
// set for it, so failing calls show up in Calls as well. Errors left unset mean success.
class RecordingOp : public Op {
 public:
  base::Error FormatErr, MountErr, UnmountErr;
  std::vector<Call> Calls;
  base::Error Format(const std::string& d, const std::string& t,
                     const std::vector<std::string>& o) override {
    Calls.push_back({"Format", d, t, "", 0, o});
    return FormatErr;
  }
  base::Error Mount(const std::string& s, const std::string& t, const std::string& fs,
                    unsigned long f, const std::string& data) override {
    // The data string is stored as the single element of Opts, so empty data is recorded as {""}
    // and not as an empty list.
    Calls.push_back({"Mount", s, t, fs, f, {data}});
    return MountErr;
  }
  base::Error Unmount(const std::string& t, int f) override {
    Calls.push_back({"Unmount", t, "", "", static_cast<unsigned long>(f), {}});
    return UnmountErr;
  }
};

class FakeOpTest : public DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so it has to be checked again
    // before going on to create the device node.
    if (IsSkipped()) return;
    deps_.OpImpl = op_;
    // Any block device node will do: the recording op never opens it.
    ASSERT_EQ(::mknod((dir_ / "dev").c_str(), S_IFBLK | 0600, ::makedev(7, 250)), 0) << std::strerror(errno);
  }
  // Shared with deps_, so a test can set errors and read the recorded calls on the very object
  // that Disks uses.
  std::shared_ptr<RecordingOp> op_ = std::make_shared<RecordingOp>();
};

TEST_F(FakeOpTest, GoesThroughOpImplInOrder) {
  auto e = Entry(dir_ / "dev", dir_ / "mnt", {"-F", "-L", "data"},
                 MS_NOSUID | MS_NODEV | MS_NOATIME);
  ASSERT_FALSE(FormatAndMount(e));
  // Creating the mount directory is not part of Op, so a complete read-write request makes two
  // calls, and the real directory still appears even with the operations replaced.
  ASSERT_EQ(op_->Calls.size(), 2u);
  EXPECT_EQ(op_->Calls[0].Op, "Format");
  EXPECT_EQ(op_->Calls[0].A, dir_ / "dev");
  EXPECT_EQ(op_->Calls[0].B, "ext4");
  EXPECT_EQ(op_->Calls[0].Opts, (std::vector<std::string>{"-F", "-L", "data"}));
  EXPECT_EQ(op_->Calls[1].Op, "Mount");
  EXPECT_EQ(op_->Calls[1].A, dir_ / "dev");
  EXPECT_EQ(op_->Calls[1].B, dir_ / "mnt");
  EXPECT_EQ(op_->Calls[1].C, "ext4");
  EXPECT_EQ(op_->Calls[1].Flags, static_cast<unsigned long>(MS_NOSUID | MS_NODEV | MS_NOATIME));
  // The mkfs options do not leak into the mount call: its data string is empty, and mount settings
  // travel in the flags alone.
  EXPECT_EQ(op_->Calls[1].Opts, (std::vector<std::string>{""}));
  EXPECT_TRUE(Exists(dir_ / "mnt"));
}

TEST_F(FakeOpTest, ReadOnlySkipsFormat) {
  // MS_NOEXEC is added to show that the read-only bit is tested on its own, not the whole flags
  // value.
  ASSERT_FALSE(FormatAndMount(Entry(dir_ / "dev", dir_ / "mnt", {"-F"}, MS_RDONLY | MS_NOEXEC)));
  ASSERT_EQ(op_->Calls.size(), 1u);
  EXPECT_EQ(op_->Calls[0].Op, "Mount");
  EXPECT_EQ(op_->Calls[0].Flags, static_cast<unsigned long>(MS_RDONLY | MS_NOEXEC));
}

TEST_F(FakeOpTest, FormatErrorIsReturnedUnchanged) {
  op_->FormatErr = base::New("mkfs broke");
  base::Error err = FormatAndMount(Entry(dir_ / "dev", dir_ / "mnt"));
  // Compares identity and not text, so adding context to the error on its way out would fail here.
  EXPECT_TRUE(err.SameAs(op_->FormatErr));
  // The failed format ends the request: no mount is attempted and no directory is created.
  EXPECT_EQ(op_->Calls.size(), 1u);
  EXPECT_FALSE(Exists(dir_ / "mnt"));
}

TEST_F(FakeOpTest, UnmountPassesFlagsZeroAndTreatsEinvalAsSuccess) {
  ASSERT_FALSE(Unmount("/some/path"));
  ASSERT_EQ(op_->Calls.size(), 1u);
  EXPECT_EQ(op_->Calls[0].Op, "Unmount");
  EXPECT_EQ(op_->Calls[0].A, "/some/path");
  // Zero flags mean an ordinary unmount, neither lazy nor forced, so a busy mount is reported as
  // EBUSY, as in the last case below.
  EXPECT_EQ(op_->Calls[0].Flags, 0u);
  op_->UnmountErr = base::Errno(EINVAL);
  EXPECT_FALSE(Unmount("/some/path"));
  op_->UnmountErr = base::Errno(EBUSY);
  base::Error err = Unmount("/some/path");
  EXPECT_EQ(err.Text(), "Unmount system call failed for mountPath /some/path: " +
                            std::string(std::strerror(EBUSY)));
  EXPECT_EQ(ProtocolError(err).first, api::protocol::ErrorTypeSystem);
}

}  // namespace
}  // namespace korvane::disk
