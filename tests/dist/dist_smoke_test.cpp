// The deployable executable (make dist, KORVANE_DIST_BIN) where it is meant
// to run: a bare root that holds only that executable, glibc's libraries,
// mkfs.ext4 with its own libraries, busybox-static, /proc, /sys, /dev and a
// CA file of the test's own (of a CA that signed nothing the test bed
// serves). Chrooted there, in the test's private mount namespace, the
// service formats and mounts a loop disk through "/disk/mount", resolves and
// pulls an image from the test bed's TLS registry with Basic auth and the
// registry's CA in the request, and the mount records it writes, mounted by
// busybox inside the root, show the image's tree.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "common/files.h"
#include "common/pulled.h"
#include "common/service.h"
#include "disk/testenv.h"
#include "testbed/testbed.h"

namespace korvane {
namespace {

using testing::ReadFile;
using testing::ChainID;

namespace fs = std::filesystem;
namespace tb = testbed;
using nlohmann::json;

std::string DistBin() {
  const char* p = std::getenv("KORVANE_DIST_BIN");
  return p ? p : "";
}

// The libraries `ldd` resolves for an executable: name -> path ("" when the
// line has no path, like the vDSO; "not found" lines keep that text).
std::map<std::string, std::string> Ldd(const std::string& bin) {
  auto r = disktest::Run({"/usr/bin/ldd", bin});
  EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
  std::map<std::string, std::string> libs;
  std::istringstream in(r.Out);
  std::string line;
  static const std::regex withPath(R"(^\s*(\S+)\s+=>\s+(\S+.*?)\s+\(0x[0-9a-f]+\)\s*$)");
  static const std::regex plain(R"(^\s*(\S+)\s+\(0x[0-9a-f]+\)\s*$)");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, withPath)) libs[fs::path(m[1].str()).filename()] = m[2];
    else if (std::regex_match(line, m, plain)) libs[fs::path(m[1].str()).filename()] = m[1];
    else ADD_FAILURE() << "unexpected ldd line: " << line;
  }
  return libs;
}

// What glibc itself is made of; anything else must be linked in.
const std::set<std::string> kGlibc = {"linux-vdso.so.1", "libc.so.6",     "ld-linux-x86-64.so.2", "libm.so.6",
                                      "libpthread.so.0", "libdl.so.2", "libresolv.so.2"};

TEST(DistTest, NeedsOnlyGlibc) {
  const std::string bin = DistBin();
  ASSERT_TRUE(!bin.empty() && fs::exists(bin)) << "no dist executable at '" << bin << "': run make dist";
  auto libs = Ldd(bin);
  ASSERT_FALSE(libs.empty());
  for (const auto& [name, path] : libs) {
    EXPECT_TRUE(kGlibc.count(name)) << name << " => " << path;
    EXPECT_EQ(path.find("not found"), std::string::npos) << name;
  }
  EXPECT_TRUE(libs.count("libc.so.6"));
  // The ELF's own list, which ldd follows.
  auto r = disktest::Run({"/usr/bin/readelf", "-d", bin});
  ASSERT_EQ(r.Status, 0) << r.Err;
  std::regex needed(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  int n = 0;
  for (std::sregex_iterator it(r.Out.begin(), r.Out.end(), needed), end; it != end; ++it, ++n)
    EXPECT_TRUE(kGlibc.count((*it)[1])) << (*it)[1];
  EXPECT_GT(n, 0);
}

// The service runs as root facing the host: the executable keeps the
// hardening of a normal Debian build (position-independent, so its own
// addresses are randomised; relocated data read-only after start, symbols
// bound at start; no executable stack).
TEST(DistTest, HardenedExecutable) {
  const std::string bin = DistBin();
  ASSERT_TRUE(!bin.empty() && fs::exists(bin)) << "no dist executable at '" << bin << "': run make dist";
  auto r = disktest::Run({"/usr/bin/readelf", "-h", "-l", "-d", "-W", bin});
  ASSERT_EQ(r.Status, 0) << r.Err;
  const std::string& out = r.Out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(Type:\s+DYN )"))) << "not position-independent";
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\(FLAGS_1\)\s+Flags:.*\bPIE\b)"))) << "not PIE";
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\bGNU_RELRO\b)"))) << "no RELRO segment";
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\(FLAGS\)\s+BIND_NOW|\(FLAGS_1\)\s+Flags:.*\bNOW\b)")))
      << "symbols not bound at start";
  std::smatch stack;
  ASSERT_TRUE(std::regex_search(out, stack, std::regex(R"(GNU_STACK(\s+0x[0-9a-f]+){5}\s+(\S+))")));
  EXPECT_EQ(stack[2].str(), "RW") << "executable stack";
}

class BareRoot {
 public:
  // Builds the root below scratch; false (with a failure recorded) on error.
  bool Build(const disktest::ScratchDir& scratch) {
    root_ = scratch / "root";
    for (const char* d : {"bin", "sbin", "etc/ssl/certs", "proc", "sys", "dev", "tmp", "mnt"})
      fs::create_directories(root_ + "/" + d);
    if (!Copy(DistBin(), "/korvane") || !CopyLibs(DistBin())) return false;
    // mkfs.ext4 with what it links; busybox-static for the test's own steps.
    if (!Copy("/sbin/mkfs.ext4", "/sbin/mkfs.ext4") || !CopyLibs("/sbin/mkfs.ext4")) return false;
    if (!Copy("/bin/busybox", "/bin/busybox")) return false;
    // A CA that signed nothing here: the registry is trusted only through
    // the request's RootCAs.
    auto r = disktest::Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-keyout", scratch / "other-ca.key", "-out",
                            root_ + "/etc/ssl/certs/ca-certificates.crt", "-days", "2", "-subj", "/CN=unrelated CA"});
    if (r.Status != 0) return Fail("openssl: " + r.Err);
    if (::mount("proc", (root_ + "/proc").c_str(), "proc", 0, nullptr) != 0) return Fail("mount proc");
    if (::mount("sysfs", (root_ + "/sys").c_str(), "sysfs", 0, nullptr) != 0) return Fail("mount sysfs");
    if (::mount("/dev", (root_ + "/dev").c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return Fail("bind /dev");
    return true;
  }
  const std::string& Path() const { return root_; }
  std::string operator/(const std::string& inRoot) const { return root_ + inRoot; }

  // Runs argv inside the root (chroot, then argv[0] by its path there).
  disktest::RunResult RunInside(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"/usr/sbin/chroot", root_});
    return disktest::Run(argv);
  }

 private:
  bool Fail(const std::string& why) {
    ADD_FAILURE() << why << ": " << strerror(errno);
    return false;
  }
  bool Copy(const std::string& from, const std::string& inRoot) {
    std::error_code ec;
    fs::create_directories(fs::path(root_ + inRoot).parent_path());
    fs::copy_file(from, root_ + inRoot, fs::copy_options::overwrite_existing, ec);
    if (ec) return Fail("copy " + from + ": " + ec.message());
    return true;
  }
  // The shared libraries of an executable, each at the path ldd resolved
  // (the dynamic loader finds them there without a cache).
  bool CopyLibs(const std::string& bin) {
    for (const auto& [name, path] : Ldd(bin)) {
      if (path.empty() || path[0] != '/') continue;  // the vDSO
      if (!Copy(path, path)) return false;
    }
    return true;
  }

  std::string root_;
};

TEST(DistTest, PullsIntoBareRootFromTLSRegistryWithBasicAuth) {
  if (!tb::Available()) GTEST_SKIP() << "registry test bed not available";
  ASSERT_TRUE(fs::exists(DistBin())) << "no dist executable at '" << DistBin() << "': run make dist";
  testing::EnterPrivateTmp();
  disktest::ScratchDir scratch;
  ASSERT_FALSE(scratch.Path().empty());
  BareRoot root;
  ASSERT_TRUE(root.Build(scratch));
  disktest::LoopDevice loop(scratch / "disk.img", 256ll << 20);
  ASSERT_TRUE(loop.Ok());

  ::setenv("KORVANE_BIN", "/korvane", 1);
  testing::Service svc({}, {"DEBUG_TRACEROUTE=false"}, root.Path());
  auto fail = [&] { return "service log:\n" + svc.Log(); };

  json disk = json::array({{{"Device", loop.Path()},
                            {"MountPath", "/mnt/disk"},
                            {"Perm", 0755},
                            {"MountFlags", 0},
                            {"FSType", "ext4"},
                            {"MkfsOptions", json::array({"-q"})}}});
  auto a = svc.Post("/disk/mount", disk.dump());
  ASSERT_EQ(a.Status, 200) << a.Raw << fail();
  disktest::MountEntry m;
  ASSERT_TRUE(disktest::FindMount(root / "/mnt/disk", &m));
  EXPECT_EQ(m.FsType, "ext4");

  const std::string ref = tb::Get("BASIC_TLS_HOST") + "/" + tb::Get("IMG_OCI");
  const json auth = {{"UserName", tb::Get("AUTH_USER")}, {"Password", tb::Get("AUTH_PASSWORD")}};
  const std::string ca = tb::ReadFileOf("CA_CERT");

  // Without the registry's CA the root's own file does not trust it.
  a = svc.Post("/image/resolve", json{{"Image", ref}, {"Auth", auth}}.dump());
  ASSERT_EQ(a.Status, 400) << a.Raw;
  EXPECT_EQ(json::parse(a.Body, nullptr, false).value("type", -1), 3) << a.Body;

  a = svc.Post("/image/resolve", json{{"Image", ref}, {"Auth", auth}, {"RootCAs", ca}}.dump());
  ASSERT_EQ(a.Status, 200) << a.Raw << fail();
  json layers = json::parse(a.Body, nullptr, false)["Layers"];
  ASSERT_EQ(layers.size(), 3u) << a.Body;

  a = svc.Post("/image/pulllayers", json{{"Image", ref},
                                         {"Auth", auth},
                                         {"RootCAs", ca},
                                         {"TargetPath", "/mnt/disk/rootfs"},
                                         {"Layers", layers}}
                                        .dump());
  ASSERT_EQ(a.Status, 200) << a.Raw << fail();

  // The records, mounted inside the root by busybox as the VM would.
  json records = json::parse(ReadFile(root / ("/mnt/disk/rootfs/" + ChainID(layers))), nullptr, false);
  ASSERT_TRUE(records.is_array() && records.size() == 1u) << records.dump();
  ASSERT_EQ(records[0]["Type"], "overlay") << records.dump();
  std::string opts;
  for (const auto& o : records[0]["Options"]) opts += (opts.empty() ? "" : ",") + o.get<std::string>();
  fs::create_directories(root / "/mnt/view");
  auto r = root.RunInside({"/bin/busybox", "mount", "-t", "overlay", "-o", "ro," + opts,
                           records[0]["Source"].get<std::string>(), "/mnt/view"});
  ASSERT_EQ(r.Status, 0) << r.Out << r.Err;

  // The image's tree (tests/testbed/README.md): layer 3 over layers 1-2.
  const std::string view = root / "/mnt/view";
  EXPECT_EQ(ReadFile(view + "/etc/korvane/hello.txt"), "hello from layer 3\n");
  EXPECT_TRUE(fs::exists(view + "/etc/korvane/layer3.txt"));
  EXPECT_FALSE(fs::exists(view + "/data/remove-me.txt"));  // whiteouts
  EXPECT_FALSE(fs::exists(view + "/data/emptydir"));
  EXPECT_EQ(fs::read_symlink(view + "/data/link-to-a"), "dir/a.txt");
  struct stat b1, b2, owned;
  ASSERT_EQ(::stat((view + "/data/hardlink-to-b").c_str(), &b1), 0);
  ASSERT_EQ(::stat((view + "/data/dir/b.txt").c_str(), &b2), 0);
  EXPECT_EQ(b1.st_ino, b2.st_ino);
  ASSERT_EQ(::stat((view + "/data/owned.txt").c_str(), &owned), 0);
  EXPECT_EQ(owned.st_uid, 1000u);
  EXPECT_EQ(owned.st_mode & 07777, 0600u);
  EXPECT_EQ(fs::file_size(view + "/data/random.bin"), 65536u);
  // The image's own command, run in its tree.
  r = disktest::Run({"/usr/sbin/chroot", view, "/bin/sh", "-c", "cat /etc/korvane/hello.txt"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "hello from layer 3\n");
  ::umount2(view.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace korvane
