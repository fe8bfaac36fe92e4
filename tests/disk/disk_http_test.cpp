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

class PrivateTmp : public ::testing::Environment {
 public:
  // Before any thread or scratch directory exists.
  void SetUp() override { korvane::testing::EnterPrivateTmp(); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PrivateTmp);

struct Disk {
  Disk(std::string dev, std::string path, uint32_t perm = 0755, int64_t flags = 0,
       std::string type = "ext4", std::vector<std::string> opts = {})
      : Device(std::move(dev)), MountPath(std::move(path)), Perm(perm), MountFlags(flags),
        FSType(std::move(type)), MkfsOptions(std::move(opts)) {}
  std::string Device, MountPath;
  uint32_t Perm;
  int64_t MountFlags;
  std::string FSType;
  std::vector<std::string> MkfsOptions;
};

std::string mountBody(const std::vector<Disk>& disks) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& d : disks) {
    list.push_back({{"Device", d.Device},
                    {"MountPath", d.MountPath},
                    {"Perm", d.Perm},
                    {"MountFlags", d.MountFlags},
                    {"FSType", d.FSType},
                    {"MkfsOptions", d.MkfsOptions}});
  }
  return list.dump();
}

std::string unmountBody(const std::vector<std::string>& paths) { return nlohmann::json(paths).dump(); }

mode_t modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

class DiskHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_->path().empty());
    svc_ = std::make_unique<korvane::testing::Service>();
  }
  void TearDown() override {
    if (svc_ && HasFailure()) std::cerr << "---- service log ----\n" << svc_->Log().substr(0, 20000);
    svc_.reset();   // the service first: it holds nothing open then
    loops_.clear();
    dir_.reset();   // detaches every mount below the scratch directory
  }
  const LoopDevice& loop(const std::string& name) {
    loops_.push_back(std::make_unique<LoopDevice>(*dir_ / (name + ".img"), 64ll << 20));
    EXPECT_TRUE(loops_.back()->ok());
    return *loops_.back();
  }
  std::string at(const std::string& rel) const { return *dir_ / rel; }
  korvane::testing::Answer mount(const std::vector<Disk>& disks) {
    return svc_->Post("/disk/mount", mountBody(disks));
  }
  korvane::testing::Answer unmount(const std::vector<std::string>& paths) {
    return svc_->Post("/disk/unmount", unmountBody(paths));
  }
  int countMsg(const std::string& msg) const {
    int n = 0;
    for (const auto& l : svc_->LogLines()) n += l.msg == msg;
    return n;
  }
  int countContaining(const std::string& part) const {
    int n = 0;
    for (const auto& l : svc_->LogLines()) n += l.msg.find(part) != std::string::npos;
    return n;
  }
  static void expectError(const korvane::testing::Answer& a, api::protocol::ErrorType code,
                          const std::string& msg) {
    EXPECT_EQ(a.status, 400) << a.raw;
    auto [t, m] = api::protocol::DecodeError(a.body);
    EXPECT_EQ(t, code) << a.body;
    EXPECT_EQ(m, msg);
  }

  std::unique_ptr<ScratchDir> dir_ = std::make_unique<ScratchDir>();
  std::vector<std::unique_ptr<LoopDevice>> loops_;
  std::unique_ptr<korvane::testing::Service> svc_;
};

TEST_F(DiskHttpTest, FormatsMountsAndUnmountsReadWrite) {
  const auto& dev = loop("a");
  const std::string mnt = at("mnt");
  auto a = mount({{dev.path(), mnt}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body, "");
  MountEntry m;
  ASSERT_TRUE(FindMount(mnt, &m));
  EXPECT_EQ(m.fsType, "ext4");
  EXPECT_EQ(m.source, dev.path());
  EXPECT_FALSE(disktest::IsReadOnly(m));
  EXPECT_TRUE(disktest::WriteFile(mnt + "/f", "data"));
  EXPECT_EQ(countMsg("Formatting disk " + dev.path() + " cmd /sbin/mkfs.ext4 [" + dev.path() + "]"), 1);
  EXPECT_EQ(countMsg("Received request to mount disks. Request [{Device:" + dev.path() +
                     " MountPath:" + mnt +
                     " Perm:-rwxr-xr-x MountFlags:0 FSType:ext4 MkfsOptions:[]}]"),
            1);
  EXPECT_EQ(countMsg("Successfully mounted disks."), 1);

  a = unmount({mnt});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_FALSE(FindMount(mnt, &m));
  EXPECT_EQ(countMsg("Successfully unmounted disks."), 1);
}

TEST_F(DiskHttpTest, ReadOnlyEntryMountsExistingExt4WithoutFormatting) {
  const auto& dev = loop("a");
  auto mk = disktest::Run({"/sbin/mkfs.ext4", "-q", "-L", "keep", dev.path()});
  ASSERT_EQ(mk.status, 0) << mk.err;
  ASSERT_EQ(mount({{dev.path(), at("rw"), 0755, 0, "ext4", {"-L", "keep"}}}).status, 200);
  ASSERT_TRUE(disktest::WriteFile(at("rw/content"), "survives"));
  ASSERT_EQ(unmount({at("rw")}).status, 200);

  svc_->Mark();
  auto a = mount({{dev.path(), at("ro"), 0755, MS_RDONLY, "ext4", {"-L", "gone"}}});
  ASSERT_EQ(a.status, 200) << a.raw;
  for (const auto& l : svc_->LinesSinceMark()) EXPECT_EQ(l.msg.find("Formatting disk"), std::string::npos);
  MountEntry m;
  ASSERT_TRUE(FindMount(at("ro"), &m));
  EXPECT_TRUE(disktest::IsReadOnly(m)) << m.options;
  std::string text;
  ASSERT_TRUE(disktest::ReadFile(at("ro/content"), &text));
  EXPECT_EQ(text, "survives");
  EXPECT_EQ(disktest::Ext4Label(dev.path()), "keep");
}

TEST_F(DiskHttpTest, MkfsOptionsReachMkfsInOrder) {
  const auto& dev = loop("a");
  auto a = mount({{dev.path(), at("mnt"), 0755, 0, "ext4", {"-F", "-L", "first", "-L", "data"}}});
  ASSERT_EQ(a.status, 200) << a.raw;
  auto blkid = disktest::Run({"/sbin/blkid", "-o", "value", "-s", "LABEL", dev.path()});
  EXPECT_EQ(blkid.out, "data\n") << blkid.err;
  EXPECT_EQ(countMsg("Formatting disk " + dev.path() + " cmd /sbin/mkfs.ext4 [-F -L first -L data " +
                     dev.path() + "]"),
            1);
}

TEST_F(DiskHttpTest, NestedMountPathIsCreatedWithPerm) {
  const auto& dev = loop("a");
  const std::string mnt = at("p/q/r");
  auto a = mount({{dev.path(), mnt, 0750 | (1u << 20)}});  // rwxr-x---, sticky
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(modeOf(at("p")), static_cast<mode_t>(S_ISVTX | 0750));
  EXPECT_EQ(modeOf(at("p/q")), static_cast<mode_t>(S_ISVTX | 0750));
  ASSERT_EQ(unmount({mnt}).status, 200);
  EXPECT_EQ(modeOf(mnt), static_cast<mode_t>(S_ISVTX | 0750));
}

TEST_F(DiskHttpTest, UnsupportedTypeFailsWithCode7) {
  const auto& dev = loop("a");
  for (const char* type : {"xfs", "EXT4"}) {
    auto a = mount({{dev.path(), at("mnt"), 0755, 0, type}});
    expectError(a, api::protocol::ErrorTypeInvalidArgument, "Unsupported Filesystem Type");
  }
  EXPECT_EQ(countContaining("Formatting disk"), 0);
  EXPECT_EQ(countContaining("retrying"), 0);  // the device was there at once
  EXPECT_EQ(countMsg("Failed to format/mount disk {" + dev.path() + " " + at("mnt") +
                     " -rwxr-xr-x 0 xfs []}. Err Given fsType xfs: Unsupported Filesystem Type"),
            1);
  EXPECT_FALSE(Exists(at("mnt")));
}

TEST_F(DiskHttpTest, OnlyBlockDevicesAreFormatted) {
  // Things that are not block devices, as the Device of an entry: refused
  // with code 7 before mkfs runs, and left exactly as they were.
  const std::string file = at("disk.img");
  const std::string content(1 << 20, 'k');
  ASSERT_TRUE(disktest::WriteFile(file, content));
  ASSERT_EQ(::mkdir(at("dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(file.c_str(), at("link-to-file").c_str()), 0);
  for (const std::string& device : {file, at("dir"), at("link-to-file"), std::string("/dev/null")}) {
    for (int64_t flags : {int64_t{0}, int64_t{MS_RDONLY}}) {
      SCOPED_TRACE(device + (flags ? " read-only" : ""));
      auto a = mount({{device, at("mnt"), 0755, flags, "ext4"}});
      expectError(a, api::protocol::ErrorTypeInvalidArgument, "Device is not a block device");
      EXPECT_EQ(countContaining("Formatting disk"), 0);
      EXPECT_EQ(countContaining("Failed to format/mount disk {" + device + " " + at("mnt") + " -rwxr-xr-x " +
                                std::to_string(flags) + " ext4 []}. Err Given device " + device +
                                ": Device is not a block device"),
                1);
      EXPECT_FALSE(Exists(at("mnt")));
    }
  }
  std::string after;
  ASSERT_TRUE(disktest::ReadFile(file, &after));
  EXPECT_TRUE(after == content) << "the regular file was written to";
  // A loop device over the same kind of file is a block device: formatted.
  const auto& dev = loop("b");
  auto a = mount({{dev.path(), at("mnt")}});
  ASSERT_EQ(a.status, 200) << a.raw;
  MountEntry m;
  EXPECT_TRUE(FindMount(at("mnt"), &m));
}

TEST_F(DiskHttpTest, DeviceAppearing200msLateIsFound) {
  const auto& dev = loop("a");
  const std::string late = at("late-disk");
  std::thread maker([&] {
    std::this_thread::sleep_for(200ms);
    ::symlink(dev.path().c_str(), late.c_str());
  });
  auto start = Clock::now();
  auto a = mount({{late, at("mnt")}});
  maker.join();
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_GE(countMsg("Failed to find disk " + late + ". retrying..."), 20);
  MountEntry m;
  ASSERT_TRUE(FindMount(at("mnt"), &m));
}

TEST_F(DiskHttpTest, UnmountOfNonMountPointSucceedsAndOfMissingPathFails) {
  ASSERT_EQ(::mkdir(at("plain").c_str(), 0755), 0);
  auto a = unmount({at("plain")});
  EXPECT_EQ(a.status, 200) << a.raw;
  a = unmount({at("missing")});
  expectError(a, api::protocol::ErrorTypeSystem,
              "Unmount system call failed for mountPath " + at("missing") + ": " +
                  std::strerror(ENOENT));
}

TEST_F(DiskHttpTest, SecondEntryFailingLeavesFirstMountedAndNeverTouchesThird) {
  const auto& d1 = loop("one");
  const auto& d2 = loop("two");
  const auto& d3 = loop("three");
  auto a = mount({{d1.path(), at("m1"), 0755, 0, "ext4", {"-L", "one"}},
                  {d2.path(), at("m2"), 0755, 0, "xfs"},
                  {d3.path(), at("m3"), 0755, 0, "ext4", {"-L", "three"}}});
  expectError(a, api::protocol::ErrorTypeInvalidArgument, "Unsupported Filesystem Type");
  MountEntry m;
  EXPECT_TRUE(FindMount(at("m1"), &m));
  EXPECT_FALSE(FindMount(at("m2"), &m));
  EXPECT_FALSE(FindMount(at("m3"), &m));
  EXPECT_FALSE(Exists(at("m3")));
  EXPECT_EQ(disktest::Ext4Label(d1.path()), "one");
  EXPECT_EQ(disktest::Ext4Label(d3.path()), "");  // never formatted
  EXPECT_EQ(countContaining(d3.path()), 1);        // only in the received line
}

TEST_F(DiskHttpTest, FailingMkfsReportsItsRealStderr) {
  const auto& dev = loop("a");
  auto direct = disktest::Run({"/sbin/mkfs.ext4", "-b", "12345", dev.path()});
  ASSERT_NE(direct.status, 0);
  auto a = mount({{dev.path(), at("mnt"), 0755, 0, "ext4", {"-b", "12345"}}});
  expectError(a, api::protocol::ErrorTypeSystem,
              "Failed to format disk " + dev.path() + ". Stderr " + direct.err + ": exit status " +
                  std::to_string(direct.status));
}

TEST_F(DiskHttpTest, ShellCharactersInDevicePathsAndOptionsAreNeverInterpreted) {
  const auto& dev = loop("a");
  const std::string tmpx = "/tmp/korvane-injection-marker";  // the service shares this test's private /tmp
  ASSERT_FALSE(Exists(tmpx));
  const std::string m1 = at("pwned1"), m2 = at("pwned2");
  const std::string odd =
      at("d e;touch " + tmpx + ";$(touch " + m1 + ")`touch " + m2 + "`\n|&<>'\"*");
  ASSERT_FALSE(MkdirAll(odd.substr(0, odd.rfind('/')), 0755));
  ASSERT_EQ(::symlink(dev.path().c_str(), odd.c_str()), 0);
  auto a = mount({{odd, at("mnt"), 0755, 0, "ext4", {"-L", "a;b$(c)`d`"}}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(disktest::Ext4Label(dev.path()), "a;b$(c)`d`");
  ASSERT_EQ(unmount({at("mnt")}).status, 200);
  a = mount({{dev.path(), at("mnt2"), 0755, 0, "ext4", {";touch " + tmpx, "$(touch " + m1 + ")"}}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(api::protocol::DecodeError(a.body).second.rfind("Failed to format disk " + dev.path() + ". Stderr ", 0), 0u);
  EXPECT_FALSE(Exists(tmpx));
  EXPECT_FALSE(Exists(m1));
  EXPECT_FALSE(Exists(m2));
}

TEST_F(DiskHttpTest, BadInputGivesClearErrors) {
  const auto& dev = loop("a");
  // Relative mount path: refused before anything is formatted.
  auto a = mount({{dev.path(), "mnt/rel"}});
  expectError(a, api::protocol::ErrorTypeSystem, "Failed to make mount path dir mnt/rel: mount path is not absolute");
  EXPECT_EQ(countContaining("Formatting disk"), 0);
  // An option too long for execve.
  a = mount({{dev.path(), at("mnt"), 0755, 0, "ext4", {"-L", std::string(200 * 1024, 'L')}}});
  expectError(a, api::protocol::ErrorTypeSystem,
              "Failed to format disk " + dev.path() + ". Stderr : fork/exec /sbin/mkfs.ext4: " +
                  std::strerror(E2BIG));
  // A device path that names nothing because of a NUL byte: at once, code 8.
  auto start = Clock::now();
  a = svc_->Post("/disk/mount", "[{\"Device\":\"" + dev.path() + "\\u0000x\",\"MountPath\":\"" +
                                    at("mnt") + "\",\"FSType\":\"ext4\"}]");
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(api::protocol::DecodeError(a.body).first, api::protocol::ErrorTypeSystem);
  EXPECT_EQ(disktest::Ext4Label(dev.path()), "");
  // Bodies that do not decode.
  a = svc_->Post("/disk/mount", "{\"Device\":\"/dev/sdb\"}");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(api::protocol::DecodeError(a.body).first, api::protocol::ErrorTypeInvalidArgument);
  EXPECT_EQ(api::protocol::DecodeError(a.body).second.rfind("Disks mount request failed. Err ", 0), 0u);
  a = svc_->Post("/disk/unmount", "[1]");
  EXPECT_EQ(api::protocol::DecodeError(a.body).first, api::protocol::ErrorTypeInvalidArgument);
  EXPECT_EQ(api::protocol::DecodeError(a.body).second.rfind("Disks unmount request failed. Err ", 0), 0u);
  // Empty lists: 200 at once.
  EXPECT_EQ(svc_->Post("/disk/mount", "[]").status, 200);
  EXPECT_EQ(svc_->Post("/disk/unmount", "[]").status, 200);
}

}  // namespace
}  // namespace korvane::disk
