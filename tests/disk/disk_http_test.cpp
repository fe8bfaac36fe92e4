// "/disk/mount" and "/disk/unmount" end to end: the real korvane binary in
// live-debug mode (tests/common/service.h), real loop devices on sparse
// files. The test process and the service share one private mount namespace
// (with its own /tmp), so every mount checked here is the service's own and
// none reaches the host.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "common/service.h"
#include "disk/mkdir.h"
#include "api/protocol/records.h"
#include "testenv.h"

namespace korvane::disk {
namespace {

using namespace std::chrono_literals;
using disktest::Exists;
using disktest::FindMount;
using disktest::LoopDevice;
using disktest::MountEntry;
using disktest::ScratchDir;
using Clock = std::chrono::steady_clock;

// Registered with gtest, whose environments are set up once before the first fixture is built.
// Leaving this to the call in Service's constructor would be too late: dir_ is created with the
// fixture, before SetUp starts the service. That later call returns at once, because
// EnterPrivateTmp remembers that it has run.
class PrivateTmp : public ::testing::Environment {
 public:
  // Before any thread or scratch directory exists.
  void SetUp() override { korvane::testing::EnterPrivateTmp(); }
};
// The variable exists so that registration happens during static initialization, ahead of
// RUN_ALL_TESTS. gtest owns the object and deletes it, so nothing here may.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PrivateTmp);

// One entry of a mount request. The defaults let a test write {device, path} for a writable ext4
// mount with mode 0755 and no mkfs options; the later arguments are positional.
struct Disk {
  Disk(std::string dev, std::string path, uint32_t perm = 0755, int64_t flags = 0,
       std::string type = "ext4", std::vector<std::string> opts = {})
      : Device(std::move(dev)), MountPath(std::move(path)), Perm(perm), MountFlags(flags),
        FSType(std::move(type)), MkfsOptions(std::move(opts)) {}
  std::string Device, MountPath;
  // Permission bits in the low nine bits, with sticky at 1 << 20 rather than at mode_t's 01000, so
  // a value with special bits can't be compared directly with ModeOf.
  uint32_t Perm;
  int64_t MountFlags;
  std::string FSType;
  std::vector<std::string> MkfsOptions;
};

// Entries are sent unchecked, so that bad values reach the service. The list starts as an explicit
// array because a default json value would dump as null for an empty vector, not as [].
std::string MountBody(const std::vector<Disk>& disks) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& d : disks) {
    // The inner braces are all pairs that begin with a string, which nlohmann turns into one
    // object with those keys instead of an array of arrays.
    list.push_back({{"Device", d.Device},
                    {"MountPath", d.MountPath},
                    {"Perm", d.Perm},
                    {"MountFlags", d.MountFlags},
                    {"FSType", d.FSType},
                    {"MkfsOptions", d.MkfsOptions}});
  }
  return list.dump();
}

std::string UnmountBody(const std::vector<std::string>& paths) { return nlohmann::json(paths).dump(); }

// Follows symlinks, and on a mount point reports the root of the mounted filesystem, not the
// directory underneath. The failure value has bits outside 07777, so it can't equal a real masked
// mode and a missing path fails the comparison.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

class DiskHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_->Path().empty());
    svc_ = std::make_unique<korvane::testing::Service>();
  }
  // svc_ is still null when SetUp stopped at its assertion, hence the check. The log has to be
  // printed before the reset, since it is read through svc_.
  void TearDown() override {
    if (svc_ && HasFailure()) std::cerr << "---- service log ----\n" << svc_->Log().substr(0, 20000);
    svc_.reset();   // the service first: it holds nothing open then
    loops_.clear();
    dir_.reset();   // detaches every mount below the scratch directory
  }
  // Makes a 64 MiB image (64 << 20 = 67108864 bytes); name must be unique within a test because it
  // names the file. The reference stays valid when later calls grow loops_, as the vector holds
  // pointers. EXPECT is used because a gtest ASSERT can't return from a non-void function.
  const LoopDevice& Loop(const std::string& name) {
    loops_.push_back(std::make_unique<LoopDevice>(*dir_ / (name + ".img"), 64ll << 20));
    EXPECT_TRUE(loops_.back()->Ok());
    return *loops_.back();
  }
  std::string At(const std::string& rel) const { return *dir_ / rel; }
  korvane::testing::Answer Mount(const std::vector<Disk>& disks) {
    return svc_->Post("/disk/mount", MountBody(disks));
  }
  korvane::testing::Answer Unmount(const std::vector<std::string>& paths) {
    return svc_->Post("/disk/unmount", UnmountBody(paths));
  }
  // Counts exact matches of the decoded msg value over the whole log since the service started;
  // Mark() has no effect here. Callers check right after an answer, so the service must have
  // written the line by then.
  int CountMsg(const std::string& msg) const {
    int n = 0;
    for (const auto& l : svc_->LogLines()) n += l.Msg == msg;
    return n;
  }
  int CountContaining(const std::string& part) const {
    int n = 0;
    for (const auto& l : svc_->LogLines()) n += l.Msg.find(part) != std::string::npos;
    return n;
  }
  // The HTTP status is 400 whatever the error type; the type and the message are told apart only
  // by decoding the body. The message must match in full.
  static void ExpectError(const korvane::testing::Answer& a, api::protocol::ErrorType code,
                          const std::string& msg) {
    EXPECT_EQ(a.Status, 400) << a.Raw;
    auto [t, m] = api::protocol::DecodeError(a.Body);
    EXPECT_EQ(t, code) << a.Body;
    EXPECT_EQ(m, msg);
  }

  // Built with the fixture, so At() works before SetUp. Members are destroyed in reverse order,
  // which gives the same sequence as TearDown: service, loop devices, directory.
  std::unique_ptr<ScratchDir> dir_ = std::make_unique<ScratchDir>();
  std::vector<std::unique_ptr<LoopDevice>> loops_;
  std::unique_ptr<korvane::testing::Service> svc_;
};

TEST_F(DiskHttpTest, FormatsMountsAndUnmountsReadWrite) {
  const auto& dev = Loop("a");
  const std::string mnt = At("mnt");
  auto a = Mount({{dev.Path(), mnt}});
  ASSERT_EQ(a.Status, 200) << a.Raw;
  EXPECT_EQ(a.Body, "");
  MountEntry m;
  ASSERT_TRUE(FindMount(mnt, &m));
  EXPECT_EQ(m.FsType, "ext4");
  EXPECT_EQ(m.Source, dev.Path());
  EXPECT_FALSE(disktest::IsReadOnly(m));
  EXPECT_TRUE(disktest::WriteFile(mnt + "/f", "data"));
  EXPECT_EQ(CountMsg("Formatting disk " + dev.Path() + " cmd /sbin/mkfs.ext4 [" + dev.Path() + "]"), 1);
  // The log shows the decoded request: Perm is sent as the number 493 (0755) and printed as
  // -rwxr-xr-x, while MountFlags stays decimal.
  EXPECT_EQ(CountMsg("Received request to mount disks. Request [{Device:" + dev.Path() +
                     " MountPath:" + mnt +
                     " Perm:-rwxr-xr-x MountFlags:0 FSType:ext4 MkfsOptions:[]}]"),
            1);
  EXPECT_EQ(CountMsg("Successfully mounted disks."), 1);

  a = Unmount({mnt});
  ASSERT_EQ(a.Status, 200) << a.Raw;
  EXPECT_FALSE(FindMount(mnt, &m));
  EXPECT_EQ(CountMsg("Successfully unmounted disks."), 1);
}

TEST_F(DiskHttpTest, ReadOnlyEntryMountsExistingExt4WithoutFormatting) {
  const auto& dev = Loop("a");
  auto mk = disktest::Run({"/sbin/mkfs.ext4", "-q", "-L", "keep", dev.Path()});
  ASSERT_EQ(mk.Status, 0) << mk.Err;
  // Repeating -L keep makes the label the same whether or not this writable mount formats the
  // device again, so the label check at the end depends on the read-only mount alone.
  ASSERT_EQ(Mount({{dev.Path(), At("rw"), 0755, 0, "ext4", {"-L", "keep"}}}).Status, 200);
  ASSERT_TRUE(disktest::WriteFile(At("rw/content"), "survives"));
  ASSERT_EQ(Unmount({At("rw")}).Status, 200);

  // Set after the preparation, so the search for a formatting message below covers just the
  // read-only request.
  svc_->Mark();
  // The label "gone" is a tracer: had mkfs run with these options, the device would carry it and
  // the content file would be lost.
  auto a = Mount({{dev.Path(), At("ro"), 0755, MS_RDONLY, "ext4", {"-L", "gone"}}});
  ASSERT_EQ(a.Status, 200) << a.Raw;
  for (const auto& l : svc_->LinesSinceMark()) EXPECT_EQ(l.Msg.find("Formatting disk"), std::string::npos);
  MountEntry m;
  ASSERT_TRUE(FindMount(At("ro"), &m));
  EXPECT_TRUE(disktest::IsReadOnly(m)) << m.Options;
  std::string text;
  ASSERT_TRUE(disktest::ReadFile(At("ro/content"), &text));
  EXPECT_EQ(text, "survives");
  EXPECT_EQ(disktest::Ext4Label(dev.Path()), "keep");
}

TEST_F(DiskHttpTest, MkfsOptionsReachMkfsInOrder) {
  const auto& dev = Loop("a");
  // mkfs.ext4 lets the last -L win, so the label shows the order: swapped options would leave
  // "first" on the device.
  auto a = Mount({{dev.Path(), At("mnt"), 0755, 0, "ext4", {"-F", "-L", "first", "-L", "data"}}});
  ASSERT_EQ(a.Status, 200) << a.Raw;
  auto blkid = disktest::Run({"/sbin/blkid", "-o", "value", "-s", "LABEL", dev.Path()});
  EXPECT_EQ(blkid.Out, "data\n") << blkid.Err;
  EXPECT_EQ(CountMsg("Formatting disk " + dev.Path() + " cmd /sbin/mkfs.ext4 [-F -L first -L data " +
                     dev.Path() + "]"),
            1);
}

TEST_F(DiskHttpTest, NestedMountPathIsCreatedWithPerm) {
  const auto& dev = Loop("a");
  const std::string mnt = At("p/q/r");
  // 0750 is 488 and 1 << 20 is 1048576, so the request carries 1049064. On disk this must come out
  // as 01750, on the created parents as well as on the last directory.
  auto a = Mount({{dev.Path(), mnt, 0750 | (1u << 20)}});  // rwxr-x---, sticky
  ASSERT_EQ(a.Status, 200) << a.Raw;
  EXPECT_EQ(ModeOf(At("p")), static_cast<mode_t>(S_ISVTX | 0750));
  EXPECT_EQ(ModeOf(At("p/q")), static_cast<mode_t>(S_ISVTX | 0750));
  // Unmounting comes before the check of the last directory, since stat would otherwise see the
  // root of the ext4 filesystem that covers it.
  ASSERT_EQ(Unmount({mnt}).Status, 200);
  EXPECT_EQ(ModeOf(mnt), static_cast<mode_t>(S_ISVTX | 0750));
}

TEST_F(DiskHttpTest, UnsupportedTypeFailsWithCode7) {
  const auto& dev = Loop("a");
  // "EXT4" is in the list to show that the type is compared with case.
  for (const char* type : {"xfs", "EXT4"}) {
    auto a = Mount({{dev.Path(), At("mnt"), 0755, 0, type}});
    ExpectError(a, api::protocol::ErrorTypeInvalidArgument, "Unsupported Filesystem Type");
  }
  EXPECT_EQ(CountContaining("Formatting disk"), 0);
  EXPECT_EQ(CountContaining("retrying"), 0);  // the device was there at once
  // The log line puts "Given fsType xfs: " in front of the text that the client gets, so the two
  // are checked separately.
  EXPECT_EQ(CountMsg("Failed to format/mount disk {" + dev.Path() + " " + At("mnt") +
                     " -rwxr-xr-x 0 xfs []}. Err Given fsType xfs: Unsupported Filesystem Type"),
            1);
  // The type is refused before the mount path is created, so a rejected entry leaves no directory
  // behind.
  EXPECT_FALSE(Exists(At("mnt")));
}

TEST_F(DiskHttpTest, OnlyBlockDevicesAreFormatted) {
  // Things that are not block devices, as the Device of an entry: refused
  // with code 7 before mkfs runs, and left exactly as they were.
  const std::string file = At("disk.img");
  // 1 MiB of one letter, so that filesystem structures written into the file would show up in the
  // comparison at the end.
  const std::string content(1 << 20, 'k');
  ASSERT_TRUE(disktest::WriteFile(file, content));
  ASSERT_EQ(::mkdir(At("dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(file.c_str(), At("link-to-file").c_str()), 0);
  // /dev/null is a character device, so being a device node is not enough. The link must be judged
  // by its target, as links to block devices are accepted in other tests.
  for (const std::string& device : {file, At("dir"), At("link-to-file"), std::string("/dev/null")}) {
    // Read-only entries skip mkfs, so they need their own proof that the device check still
    // applies. The flags appear in the log line as 0 or 1, which keeps the expected count at 1 for
    // each of the eight combinations.
    for (int64_t flags : {int64_t{0}, int64_t{MS_RDONLY}}) {
      SCOPED_TRACE(device + (flags ? " read-only" : ""));
      auto a = Mount({{device, At("mnt"), 0755, flags, "ext4"}});
      ExpectError(a, api::protocol::ErrorTypeInvalidArgument, "Device is not a block device");
      EXPECT_EQ(CountContaining("Formatting disk"), 0);
      EXPECT_EQ(CountContaining("Failed to format/mount disk {" + device + " " + At("mnt") + " -rwxr-xr-x " +
                                std::to_string(flags) + " ext4 []}. Err Given device " + device +
                                ": Device is not a block device"),
                1);
      EXPECT_FALSE(Exists(At("mnt")));
    }
  }
  std::string after;
  ASSERT_TRUE(disktest::ReadFile(file, &after));
  // Compared inside EXPECT_TRUE so that a failure doesn't print two strings of 1 MiB.
  EXPECT_TRUE(after == content) << "the regular file was written to";
  // A loop device over the same kind of file is a block device: formatted.
  const auto& dev = Loop("b");
  auto a = Mount({{dev.Path(), At("mnt")}});
  ASSERT_EQ(a.Status, 200) << a.Raw;
  MountEntry m;
  EXPECT_TRUE(FindMount(At("mnt"), &m));
}

TEST_F(DiskHttpTest, DeviceAppearing200msLateIsFound) {
  const auto& dev = Loop("a");
  const std::string late = At("late-disk");
  std::thread maker([&] {
    std::this_thread::sleep_for(200ms);
    ::symlink(dev.Path().c_str(), late.c_str());
  });
  auto start = Clock::now();
  auto a = Mount({{late, At("mnt")}});
  // Joined before the assertion: an early return from ASSERT_EQ with a joinable thread would end
  // the process through std::terminate.
  maker.join();
  ASSERT_EQ(a.Status, 200) << a.Raw;
  EXPECT_GE(Clock::now() - start, 200ms);
  // Twenty retries in about 200 ms allow an average pause of roughly 10 ms between looks at the
  // path.
  EXPECT_GE(CountMsg("Failed to find disk " + late + ". retrying..."), 20);
  MountEntry m;
  ASSERT_TRUE(FindMount(At("mnt"), &m));
}

// umount(2) fails with EINVAL on a directory that is not a mount point, and the service treats
// that as done. ENOENT is passed on to the client.
TEST_F(DiskHttpTest, UnmountOfNonMountPointSucceedsAndOfMissingPathFails) {
  ASSERT_EQ(::mkdir(At("plain").c_str(), 0755), 0);
  auto a = Unmount({At("plain")});
  EXPECT_EQ(a.Status, 200) << a.Raw;
  a = Unmount({At("missing")});
  ExpectError(a, api::protocol::ErrorTypeSystem,
              "Unmount system call failed for mountPath " + At("missing") + ": " +
                  std::strerror(ENOENT));
}

// Entries are handled in list order and the first failure ends the request. What was mounted
// before it stays mounted; there is no rollback.
TEST_F(DiskHttpTest, SecondEntryFailingLeavesFirstMountedAndNeverTouchesThird) {
  const auto& d1 = Loop("one");
  const auto& d2 = Loop("two");
  const auto& d3 = Loop("three");
  auto a = Mount({{d1.Path(), At("m1"), 0755, 0, "ext4", {"-L", "one"}},
                  {d2.Path(), At("m2"), 0755, 0, "xfs"},
                  {d3.Path(), At("m3"), 0755, 0, "ext4", {"-L", "three"}}});
  ExpectError(a, api::protocol::ErrorTypeInvalidArgument, "Unsupported Filesystem Type");
  MountEntry m;
  EXPECT_TRUE(FindMount(At("m1"), &m));
  EXPECT_FALSE(FindMount(At("m2"), &m));
  EXPECT_FALSE(FindMount(At("m3"), &m));
  EXPECT_FALSE(Exists(At("m3")));
  EXPECT_EQ(disktest::Ext4Label(d1.Path()), "one");
  EXPECT_EQ(disktest::Ext4Label(d3.Path()), "");  // never formatted
  EXPECT_EQ(CountContaining(d3.Path()), 1);        // only in the received line
}

TEST_F(DiskHttpTest, FailingMkfsReportsItsRealStderr) {
  const auto& dev = Loop("a");
  // Running the same mkfs directly supplies the expected stderr and exit status, so the test
  // doesn't depend on the wording of the installed version. 12345 is refused because a block size
  // must be a power of two.
  auto direct = disktest::Run({"/sbin/mkfs.ext4", "-b", "12345", dev.Path()});
  ASSERT_NE(direct.Status, 0);
  auto a = Mount({{dev.Path(), At("mnt"), 0755, 0, "ext4", {"-b", "12345"}}});
  ExpectError(a, api::protocol::ErrorTypeSystem,
              "Failed to format disk " + dev.Path() + ". Stderr " + direct.Err + ": exit status " +
                  std::to_string(direct.Status));
}

TEST_F(DiskHttpTest, ShellCharactersInDevicePathsAndOptionsAreNeverInterpreted) {
  const auto& dev = Loop("a");
  const std::string tmpx = "/tmp/korvane-injection-marker";  // the service shares this test's private /tmp
  ASSERT_FALSE(Exists(tmpx));
  const std::string m1 = At("pwned1"), m2 = At("pwned2");
  const std::string odd =
      At("d e;touch " + tmpx + ";$(touch " + m1 + ")`touch " + m2 + "`\n|&<>'\"*");
  // The name contains slashes from the embedded paths, so everything before the last one becomes
  // real directories. The link itself is the remainder, starting with "pwned2".
  ASSERT_FALSE(MkdirAll(odd.substr(0, odd.rfind('/')), 0755));
  ASSERT_EQ(::symlink(dev.Path().c_str(), odd.c_str()), 0);
  auto a = Mount({{odd, At("mnt"), 0755, 0, "ext4", {"-L", "a;b$(c)`d`"}}});
  ASSERT_EQ(a.Status, 200) << a.Raw;
  EXPECT_EQ(disktest::Ext4Label(dev.Path()), "a;b$(c)`d`");
  ASSERT_EQ(Unmount({At("mnt")}).Status, 200);
  // Here the shell text stands as separate mkfs arguments, which mkfs rejects. Only the start of
  // the message is compared, since the rest is mkfs's own output.
  a = Mount({{dev.Path(), At("mnt2"), 0755, 0, "ext4", {";touch " + tmpx, "$(touch " + m1 + ")"}}});
  EXPECT_EQ(a.Status, 400);
  EXPECT_EQ(api::protocol::DecodeError(a.Body).second.rfind("Failed to format disk " + dev.Path() + ". Stderr ", 0), 0u);
  EXPECT_FALSE(Exists(tmpx));
  EXPECT_FALSE(Exists(m1));
  EXPECT_FALSE(Exists(m2));
}

TEST_F(DiskHttpTest, BadInputGivesClearErrors) {
  const auto& dev = Loop("a");
  // Relative mount path: refused before anything is formatted.
  auto a = Mount({{dev.Path(), "mnt/rel"}});
  ExpectError(a, api::protocol::ErrorTypeSystem, "Failed to make mount path dir mnt/rel: mount path is not absolute");
  EXPECT_EQ(CountContaining("Formatting disk"), 0);
  // An option too long for execve.
  a = Mount({{dev.Path(), At("mnt"), 0755, 0, "ext4", {"-L", std::string(200 * 1024, 'L')}}});
  // The option is 204800 bytes, above Linux's limit of 131072 for a single argument with 4 KiB
  // pages, so execve fails with E2BIG. mkfs never starts, which is why nothing stands after
  // "Stderr".
  ExpectError(a, api::protocol::ErrorTypeSystem,
              "Failed to format disk " + dev.Path() + ". Stderr : fork/exec /sbin/mkfs.ext4: " +
                  std::strerror(E2BIG));
  // A device path that names nothing because of a NUL byte: at once, code 8.
  auto start = Clock::now();
  // The JSON escape decodes to a NUL inside the string. Cut there, as a C call would do, the path
  // names the real loop device, so the label check below makes sure that it was not formatted.
  a = svc_->Post("/disk/mount", "[{\"Device\":\"" + dev.Path() + "\\u0000x\",\"MountPath\":\"" +
                                    At("mnt") + "\",\"FSType\":\"ext4\"}]");
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(a.Status, 400);
  EXPECT_EQ(api::protocol::DecodeError(a.Body).first, api::protocol::ErrorTypeSystem);
  EXPECT_EQ(disktest::Ext4Label(dev.Path()), "");
  // Bodies that do not decode.
  a = svc_->Post("/disk/mount", "{\"Device\":\"/dev/sdb\"}");
  EXPECT_EQ(a.Status, 400);
  EXPECT_EQ(api::protocol::DecodeError(a.Body).first, api::protocol::ErrorTypeInvalidArgument);
  // rfind with position 0 tests for a prefix; the decoder's own explanation follows it and is left
  // open.
  EXPECT_EQ(api::protocol::DecodeError(a.Body).second.rfind("Disks mount request failed. Err ", 0), 0u);
  a = svc_->Post("/disk/unmount", "[1]");
  EXPECT_EQ(api::protocol::DecodeError(a.Body).first, api::protocol::ErrorTypeInvalidArgument);
  EXPECT_EQ(api::protocol::DecodeError(a.Body).second.rfind("Disks unmount request failed. Err ", 0), 0u);
  // Empty lists: 200 at once.
  EXPECT_EQ(svc_->Post("/disk/mount", "[]").Status, 200);
  EXPECT_EQ(svc_->Post("/disk/unmount", "[]").Status, 200);
}

}  // namespace
}  // namespace korvane::disk
