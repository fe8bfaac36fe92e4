// Layer pull end to end: the real service over its Unix socket, the test
// bed's registries, real ext4 loop devices prepared through the service's own
// "/disk/mount", and the trees that mounting the records of the mount-info
// file shows, compared with an independent `umoci unpack` of the same image.
//
// The test process and the service share one private mount namespace with
// its own /tmp (tests/common/service.h); every mount, loop device and
// directory made here goes away with the test.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "common/files.h"
#include "common/pulled.h"
#include "common/service.h"
#include "disk/testenv.h"
#include "image/partsproxy.h"
#include "api/protocol/records.h"
#include "snapshots/store.h"
#include "testbed/testbed.h"

namespace korvane {
namespace {

using testing::ShOut;
using testing::ShellQuote;
using testing::ReadFile;
using testing::ChainID;
using testing::DiffIDs;
using testing::MountRecords;
using testing::PartsProxy;

namespace protocol = api::protocol;

namespace fs = std::filesystem;
namespace tb = testbed;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// ---- trees ----

// Differences between two trees (type, permission bits, owner, size and
// content of files, link counts of files, link targets, device numbers),
// at most a few dozen lines.
std::vector<std::string> CompareTrees(const std::string& want, const std::string& got) {
  std::vector<std::string> diffs;
  std::map<std::string, struct stat> a, b;
  auto walk = [](const std::string& root, std::map<std::string, struct stat>& out) {
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none); it != fs::end(it); ++it) {
      struct stat st;
      if (::lstat(it->path().c_str(), &st) == 0) out[it->path().string().substr(root.size())] = st;
    }
  };
  walk(want, a);
  walk(got, b);
  for (const auto& [p, sa] : a) {
    if (diffs.size() > 40) break;
    auto it = b.find(p);
    if (it == b.end()) {
      diffs.push_back("missing " + p);
      continue;
    }
    const struct stat& sb = it->second;
    const std::string& path = p;
    auto diff = [&](const char* what, long long x, long long y) {
      if (x != y) diffs.push_back(path + ": " + what + " " + std::to_string(x) + " != " + std::to_string(y));
    };
    diff("type", sa.st_mode & S_IFMT, sb.st_mode & S_IFMT);
    if ((sa.st_mode & S_IFMT) != (sb.st_mode & S_IFMT)) continue;
    if (!S_ISLNK(sa.st_mode)) diff("mode", sa.st_mode & 07777, sb.st_mode & 07777);
    diff("uid", sa.st_uid, sb.st_uid);
    diff("gid", sa.st_gid, sb.st_gid);
    if (S_ISREG(sa.st_mode)) {
      diff("size", sa.st_size, sb.st_size);
      diff("nlink", sa.st_nlink, sb.st_nlink);
      diff("mtime", sa.st_mtim.tv_sec, sb.st_mtim.tv_sec);
      if (ReadFile(want + p) != ReadFile(got + p)) diffs.push_back(p + ": content differs");
    } else if (S_ISLNK(sa.st_mode)) {
      if (fs::read_symlink(want + p) != fs::read_symlink(got + p)) diffs.push_back(p + ": link target differs");
    } else if (S_ISCHR(sa.st_mode) || S_ISBLK(sa.st_mode)) {
      diff("rdev", static_cast<long long>(sa.st_rdev), static_cast<long long>(sb.st_rdev));
    }
  }
  for (const auto& [p, sb] : b) {
    if (diffs.size() > 40) break;
    if (!a.count(p)) diffs.push_back("unexpected " + p);
  }
  return diffs;
}

// No traceroute after the network failures these tests provoke.
const std::vector<std::string> kServiceEnv = {"DEBUG_TRACEROUTE=false"};

// The snapshots on a target, read while no pull runs.
std::vector<snapshots::Info> SnapshotsOf(const std::string& target) {
  std::vector<snapshots::Info> all;
  auto store = snapshots::Store::Open(base::Context::Background(), target);
  EXPECT_TRUE(store.ok()) << store.error().Text();
  if (!store.ok()) return all;
  auto listed = (*store)->List(base::Context::Background());
  EXPECT_TRUE(listed.ok());
  if (listed.ok()) all = *listed;
  EXPECT_FALSE((*store)->Close());
  return all;
}

class PullTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!tb::Available()) return;
    testing::EnterPrivateTmp();
    scratch = new disktest::ScratchDir();
    // The pull tests' own images, pushed once per run (idempotent).
    int st = -1;
    std::string out = ShOut("python3 " + ShellQuote(std::string(getenv("KORVANE_SOURCE_DIR")) +
                                           "/tests/image/pull_images.py") +
                             " " + tb::Get("PLAIN_HOST"),
                         &st);
    ASSERT_EQ(st, 0) << out;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      if (eq != std::string::npos && line.rfind("PULL_", 0) == 0) images[line.substr(5, eq - 5)] = line.substr(eq + 1);
    }
    svc = new testing::Service({}, kServiceEnv);
    disk = MountDisk("disk", 1ll << 30);
  }
  static void TearDownTestSuite() {
    if (svc != nullptr && ::testing::UnitTest::GetInstance()->failed_test_count() > 0) {
      std::string log = svc->Log();
      std::cerr << "---- service log (tail) ----\n" << log.substr(log.size() > 30000 ? log.size() - 30000 : 0);
    }
    delete svc;
    svc = nullptr;
    loops.clear();
    delete scratch;  // detaches every mount below it
    scratch = nullptr;
  }
  void SetUp() override {
    if (!tb::Available()) GTEST_SKIP() << "registry test bed not available";
    ASSERT_NE(svc, nullptr);
    ASSERT_FALSE(disk.empty());
  }

  // A fresh ext4 disk of that size, formatted and mounted by the service.
  static std::string MountDisk(const std::string& name, long long size) {
    loops.push_back(std::make_unique<disktest::LoopDevice>(*scratch / (name + ".img"), size));
    if (!loops.back()->Ok()) return "";
    std::string mnt = *scratch / ("mnt-" + name);
    json body = json::array({{{"Device", loops.back()->Path()},
                              {"MountPath", mnt},
                              {"Perm", 0755},
                              {"MountFlags", 0},
                              {"FSType", "ext4"},
                              {"MkfsOptions", json::array({"-q"})}}});
    auto a = svc->Post("/disk/mount", body.dump());
    if (a.Status != 200) {
      ADD_FAILURE() << "disk mount: " << a.Raw;
      return "";
    }
    return mnt;
  }

  static std::string Ref(const std::string& key, const std::string& hostKey = "PLAIN_HOST") {
    return tb::Get(hostKey) + "/" + Image(key);
  }
  static std::string Image(const std::string& key) {
    return images.count(key) ? images[key] : tb::Get("IMG_" + key);
  }
  static json Resolve(const std::string& ref) {
    auto a = svc->Post("/image/resolve", json{{"Image", ref}, {"PlainHTTP", true}}.dump());
    EXPECT_EQ(a.Status, 200) << a.Raw;
    json j = json::parse(a.Body, nullptr, false);
    return j.is_discarded() ? json() : j["Layers"];
  }
  static testing::Answer Pull(const std::string& ref, const std::string& target, const json& layers) {
    return svc->Post("/image/pulllayers",
                     json{{"Image", ref}, {"PlainHTTP", true}, {"TargetPath", target}, {"Layers", layers}}.dump());
  }
  std::string Target(const std::string& name) const { return disk + "/" + name; }

  // The tree umoci unpacks for the image (cached per image).
  static std::string UmociTree(const std::string& key) {
    static std::map<std::string, std::string> cache;
    if (cache.count(key)) return cache[key];
    std::string dir = *scratch / ("umoci-" + key);
    std::string image = images.count(key) ? images[key] : tb::Get("IMG_" + key);
    int st = -1;
    std::string out = ShOut("set -e; mkdir -p " + ShellQuote(dir) + "; skopeo --policy " + ShellQuote(tb::Get("SKOPEO_POLICY")) +
                             " copy -q --src-tls-verify=false docker://" + ShellQuote(tb::Get("PLAIN_HOST") + "/" + image) +
                             " oci:" + ShellQuote(dir + "/layout:x") + " 2>&1; umoci unpack --image " +
                             ShellQuote(dir + "/layout:x") + " " + ShellQuote(dir + "/bundle") + " 2>&1",
                         &st);
    EXPECT_EQ(st, 0) << out;
    return cache[key] = dir + "/bundle/rootfs";
  }

  // Mounts the records of T/<chain ID> and compares the tree with want.
  void ExpectTree(const std::string& t, const std::string& chainID, const std::string& want) {
    const std::string info = t + "/" + chainID;
    struct stat st;
    ASSERT_EQ(::stat(info.c_str(), &st), 0) << info;
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    json records = json::parse(ReadFile(info), nullptr, false);
    ASSERT_TRUE(records.is_array()) << ReadFile(info);
    std::string mnt = *scratch / ("view-" + std::to_string(views++));
    fs::create_directories(mnt);
    std::string why;
    ASSERT_TRUE(MountRecords(records, mnt, &why)) << why;
    auto diffs = CompareTrees(want, mnt);
    ::umount2(mnt.c_str(), MNT_DETACH);
    EXPECT_TRUE(diffs.empty()) << ::testing::PrintToString(diffs);
  }

  // Snapshot directories that still have a work directory: active snapshots.
  static std::vector<std::string> ActiveSnapshots(const std::string& t) {
    std::vector<std::string> out;
    if (!fs::exists(t + "/snapshots")) return out;
    for (const auto& e : fs::directory_iterator(t + "/snapshots")) {
      if (fs::exists(e.path() / "work")) out.push_back(e.path().filename());
    }
    return out;
  }
  // Snapshot directories without a work directory: committed snapshots.
  static size_t CommittedSnapshots(const std::string& t) {
    size_t n = 0;
    if (!fs::exists(t + "/snapshots")) return n;
    for (const auto& e : fs::directory_iterator(t + "/snapshots")) {
      if (fs::exists(e.path() / "fs") && !fs::exists(e.path() / "work")) ++n;
    }
    return n;
  }
  static std::vector<tb::CountedRequest> BlobRequests() {
    std::vector<tb::CountedRequest> out;
    for (auto& r : tb::TakeCountLog()) {
      if (r.Path.find("/blobs/") != std::string::npos) out.push_back(r);
    }
    return out;
  }

  static inline testing::Service* svc = nullptr;
  static inline disktest::ScratchDir* scratch = nullptr;
  static inline std::vector<std::unique_ptr<disktest::LoopDevice>> loops;
  static inline std::string disk;
  static inline std::map<std::string, std::string> images;
  static inline int views = 0;
};

// OCI, Docker schema 2 and schema 1, gzip, zstd and uncompressed layers,
// whiteouts and opaque directories: the mounted records show what umoci
// unpacks.
TEST_F(PullTest, TreeEqualsUmociUnpack) {
  // umoci cannot read zstd layers; those images hold the same files as OCI.
  const std::pair<std::string, std::string> cases[] = {{"OCI", "OCI"},       {"DOCKER", "DOCKER"},
                                                       {"SCHEMA1", "SCHEMA1"}, {"OPAQUE", "OPAQUE"},
                                                       {"LAYERS_ZSTD", "OCI"}, {"LAYERS_MIXED", "OCI"}};
  for (const auto& [key, same] : cases) {
    SCOPED_TRACE(key);
    json layers = Resolve(Ref(key));
    ASSERT_FALSE(layers.empty());
    std::string t = Target("tree-" + key);
    auto a = Pull(Ref(key), t, layers);
    ASSERT_EQ(a.Status, 200) << a.Raw;
    EXPECT_EQ(a.Body, "");
    ExpectTree(t, ChainID(layers), UmociTree(same));
    EXPECT_TRUE(ActiveSnapshots(t).empty());
  }
}

TEST_F(PullTest, ExactRecordsAndStoreLayout) {
  const std::string index = fs::exists("/sys/module/overlay/parameters/index") ? "\"index=off\"," : "";
  struct Case {
    std::string Key;
    std::string Want;  // with T for the target
  } cases[] = {
      {"ONE", R"([{"Type":"bind","Source":"T/snapshots/1/fs","Target":"","Options":["ro","rbind"]}])"},
      {"OCI", R"([{"Type":"overlay","Source":"overlay","Target":"","Options":[)" + index +
                  R"("lowerdir=T/snapshots/3/fs:T/snapshots/2/fs:T/snapshots/1/fs"]}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Key);
    json layers = Resolve(Ref(c.Key));
    std::string t = Target("exact-" + c.Key);
    auto a = Pull(Ref(c.Key), t, layers);
    ASSERT_EQ(a.Status, 200) << a.Raw;
    std::string want = c.Want;
    for (size_t p; (p = want.find("T/")) != std::string::npos;) want.replace(p, 1, t);
    EXPECT_EQ(ReadFile(t + "/" + ChainID(layers)), want);
    struct stat st;
    ASSERT_EQ(::stat(t.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((t + "/metadata.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  // The log tells each layer's sizes and speed.
  int applied = 0;
  for (const auto& l : svc->LogLines()) applied += l.Msg.rfind("Applied layer sha256:", 0) == 0;
  EXPECT_GE(applied, 4);
}

// A re-pull and a pull sharing base layers fetch only what is missing.
TEST_F(PullTest, RePullAndSharedLayersFetchOnlyWhatIsMissing) {
  const std::string t = Target("shared");
  json a = Resolve(Ref("SHARED_A", "COUNT_HOST"));
  json b = Resolve(Ref("SHARED_B", "COUNT_HOST"));
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 3u);
  BlobRequests();
  ASSERT_EQ(Pull(Ref("SHARED_A", "COUNT_HOST"), t, a).Status, 200);
  EXPECT_EQ(BlobRequests().size(), 3u);

  std::string before = ReadFile(t + "/" + ChainID(a));
  ::unlink((t + "/" + ChainID(a)).c_str());
  ASSERT_EQ(Pull(Ref("SHARED_A", "COUNT_HOST"), t, a).Status, 200);
  auto reqs = BlobRequests();
  EXPECT_TRUE(reqs.empty()) << reqs.size() << " blob requests, first " << reqs[0].Path;
  EXPECT_EQ(ReadFile(t + "/" + ChainID(a)), before);

  ASSERT_EQ(Pull(Ref("SHARED_B", "COUNT_HOST"), t, b).Status, 200);
  reqs = BlobRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "GET");
  EXPECT_NE(reqs[0].Path.find(b[2]["Blob"]["digest"].get<std::string>()), std::string::npos);
  std::string tree = *scratch / "want-shared-b";
  fs::create_directories(tree + "/base");
  std::ofstream(tree + "/base/one") << "one\n";
  std::ofstream(tree + "/base/two") << "two\n";
  std::ofstream(tree + "/b") << "b\n";
  // Owners, modes and times come from the layers: compare names and content.
  std::string mnt = *scratch / "view-shared-b";
  fs::create_directories(mnt);
  std::string why;
  ASSERT_TRUE(MountRecords(json::parse(ReadFile(t + "/" + ChainID(b))), mnt, &why)) << why;
  EXPECT_EQ(ReadFile(mnt + "/base/one"), "one\n");
  EXPECT_EQ(ReadFile(mnt + "/base/two"), "two\n");
  EXPECT_EQ(ReadFile(mnt + "/b"), "b\n");
  EXPECT_FALSE(fs::exists(mnt + "/a"));
  ::umount2(mnt.c_str(), MNT_DETACH);
  // Four distinct layers: four snapshots.
  EXPECT_EQ(std::distance(fs::directory_iterator(t + "/snapshots"), fs::directory_iterator()), 4);
}

// Failing pulls: the error code and text, no mount-info file, no active
// snapshot left behind, and the service goes on serving.
TEST_F(PullTest, FailuresLeaveNothingHalfDone) {
  struct Case {
    std::string Name;
    std::string Key;
    bool EmptyLayers;
    int Code;
    std::string Text;  // part of the message
    int Committed;     // snapshots left committed (the good layers below the bad one), -1: not checked
  } cases[] = {
      {"empty layer list", "OCI", true, 8, ": Is a directory", 0},
      {"unknown media type", "UNKNOWNTYPE", false, 9,
       "failed to get stream processor for application/vnd.example.layer.v1.tar+lzma: ", -1},
      {"wrong diff ID", "BROKEN_DIFFMISMATCH", false, 9, "wrong diff id calculated on extraction \"sha256:", 1},
      {"truncated tar", "TRUNCTAR", false, -1, "failed to extract layer ", -1},
      {"tar cut inside a header", "CUTHEADER", false, -1, "failed to extract layer ", 0},
      {"corrupt gzip", "CORRUPTGZIP", false, -1, "failed to extract layer ", -1},
      {"gzip ending early", "BROKEN_TRUNCGZIP", false, -1, "failed to extract layer ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string t = Target("fail-" + c.Key + (c.EmptyLayers ? "-empty" : ""));
    json layers = c.EmptyLayers ? json::array() : Resolve(Ref(c.Key));
    auto a = Pull(Ref(c.Key), t, layers);
    EXPECT_EQ(a.Status, 400) << a.Raw;
    auto [code, msg] = protocol::DecodeError(a.Body);
    if (c.Code >= 0) {
      EXPECT_EQ(code, c.Code) << msg;
    }
    EXPECT_NE(msg.find(c.Text), std::string::npos) << msg;
    EXPECT_TRUE(ActiveSnapshots(t).empty()) << ::testing::PrintToString(ActiveSnapshots(t));
    if (c.Committed >= 0) {
      EXPECT_EQ(CommittedSnapshots(t), static_cast<size_t>(c.Committed));
    }
    for (const auto& e : fs::directory_iterator(t)) {
      std::string n = e.path().filename();
      EXPECT_TRUE(n == "metadata.db" || n == "snapshots") << "unexpected " << n;
    }
  }
  // Still serving: a good image pulls.
  json layers = Resolve(Ref("ONE"));
  EXPECT_EQ(Pull(Ref("ONE"), Target("fail-after"), layers).Status, 200);
}

// Layers whose tars end right after their last entry, without the
// end-of-archive marker (a gzip one of a ustar file, an uncompressed one of a
// PAX-headed file), are complete: they commit and show what umoci unpacks.
TEST_F(PullTest, LayersWithoutEndOfArchiveMarker) {
  json layers = Resolve(Ref("NOMARKER"));
  ASSERT_EQ(layers.size(), 2u);
  const std::string t = Target("nomarker");
  auto a = Pull(Ref("NOMARKER"), t, layers);
  ASSERT_EQ(a.Status, 200) << a.Raw;
  EXPECT_EQ(CommittedSnapshots(t), 2u);
  EXPECT_TRUE(ActiveSnapshots(t).empty()) << ::testing::PrintToString(ActiveSnapshots(t));
  std::string mnt = *scratch / "view-nomarker";
  fs::create_directories(mnt);
  std::string why;
  ASSERT_TRUE(MountRecords(json::parse(ReadFile(t + "/" + ChainID(layers))), mnt, &why)) << why;
  EXPECT_EQ(ReadFile(mnt + "/ustar"), "ustar\n");
  EXPECT_EQ(ReadFile(mnt + "/pax/" + std::string(120, 'n')), "pax\n");
  ::umount2(mnt.c_str(), MNT_DETACH);
  ExpectTree(t, ChainID(layers), UmociTree("NOMARKER"));
}

// A blob cut off mid-body fails the pull without leaving a half-done
// snapshot (either schema) and the next pull succeeds.
TEST_F(PullTest, BlobCutMidBody) {
  for (const std::string key : {"OCI", "SCHEMA1"}) {
    SCOPED_TRACE(key);
    json layers = Resolve(Ref(key));
    ASSERT_GE(layers.size(), 2u);
    PartsProxy proxy("cut", {layers[1]["Blob"]["digest"].get<std::string>()}, *scratch / ("cut-" + key));
    ASSERT_FALSE(proxy.Host().empty());
    const std::string t = Target("cut-" + key);
    auto a = Pull(proxy.Host() + "/" + Image(key), t, layers);
    EXPECT_EQ(a.Status, 400) << a.Raw;
    EXPECT_FALSE(fs::exists(t + "/" + ChainID(layers)));
    EXPECT_TRUE(ActiveSnapshots(t).empty()) << ::testing::PrintToString(ActiveSnapshots(t));
    a = Pull(Ref(key), t, layers);
    ASSERT_EQ(a.Status, 200) << a.Raw;
    ExpectTree(t, ChainID(layers), UmociTree(key));
  }
}

// A disk too small for the layer: code 1, nothing active left, still serving.
TEST_F(PullTest, DiskTooSmallIsNoSpace) {
  const std::string small = MountDisk("small", 24ll << 20);
  ASSERT_FALSE(small.empty());
  json layers = Resolve(Ref("BIG"));
  ASSERT_EQ(layers.size(), 1u);
  auto a = Pull(Ref("BIG"), small + "/t", layers);
  ASSERT_EQ(a.Status, 400) << a.Raw;
  auto [code, msg] = protocol::DecodeError(a.Body);
  EXPECT_EQ(code, protocol::ErrorTypeNoSpace) << msg;
  EXPECT_NE(msg.find("No space left on device"), std::string::npos) << msg;
  EXPECT_TRUE(ActiveSnapshots(small + "/t").empty());
  EXPECT_EQ(Pull(Ref("ONE"), small + "/one", Resolve(Ref("ONE"))).Status, 200);
}

// Layers whose names, links and whiteouts lead outside their root change
// nothing outside the target, and the service keeps serving.
TEST_F(PullTest, HostileLayersStayInside) {
  const std::string sentinel = disk + "/sentinel";
  std::ofstream(sentinel) << "sentinel";
  auto escaped = [](const std::string& dir, const std::string& skip) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         it != fs::end(it); it.increment(ec)) {
      if (ec) break;
      if (!skip.empty() && it->path().string().rfind(skip, 0) == 0) {
        it.disable_recursion_pending();
        continue;
      }
      if (it->path().filename().string().rfind("escaped-", 0) == 0) found.push_back(it->path());
    }
    return found;
  };
  for (const std::string key : {"HOSTILE_NAMES", "HOSTILE_SYMLINK", "HOSTILE_LOWER", "HOSTILE_HARDLINK"}) {
    SCOPED_TRACE(key);
    const std::string t = Target("hostile-" + key);
    auto a = Pull(Ref(key), t, Resolve(Ref(key)));
    EXPECT_TRUE(a.Status == 200 || a.Status == 400) << a.Raw;
    EXPECT_EQ(ReadFile(sentinel), "sentinel");
    struct stat st;
    ASSERT_EQ(::stat(sentinel.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    // Whatever a layer names stays inside its own target.
    EXPECT_TRUE(escaped(disk, disk + "/hostile-").empty()) << ::testing::PrintToString(escaped(disk, disk + "/hostile-"));
    EXPECT_TRUE(escaped(scratch->Path(), disk).empty());
    for (const std::string top : {"/", "/tmp", "/etc"}) {
      for (const auto& e : fs::directory_iterator(top)) {
        EXPECT_NE(e.path().filename().string().rfind("escaped-", 0), 0u) << e.path();
      }
    }
  }
  EXPECT_EQ(Pull(Ref("ONE"), Target("hostile-after"), Resolve(Ref("ONE"))).Status, 200);
}

// Two pulls onto one target at once: the second waits for the first's store
// and finds its layers committed.
TEST_F(PullTest, ConcurrentPullsOntoOneTarget) {
  json layers = Resolve(Ref("OCI"));
  const std::string t = Target("concurrent");
  auto first = std::async(std::launch::async, [&] { return Pull(Ref("OCI"), t, layers); });
  auto second = std::async(std::launch::async, [&] { return Pull(Ref("OCI"), t, layers); });
  EXPECT_EQ(first.get().Status, 200);
  EXPECT_EQ(second.get().Status, 200);
  EXPECT_EQ(std::distance(fs::directory_iterator(t + "/snapshots"), fs::directory_iterator()), 3);
  ExpectTree(t, ChainID(layers), UmociTree("OCI"));
}

// kill -9 of the service in the middle of a layer; after a restart the same
// pull succeeds with the right tree and removes what the killed one left.
TEST_F(PullTest, KilledMidPullThenRePullSucceeds) {
  json layers = Resolve(Ref("BIG"));
  ASSERT_EQ(layers.size(), 1u);
  const std::string t = Target("killed");
  {
    PartsProxy proxy("stall", {layers[0]["Blob"]["digest"].get<std::string>()}, *scratch / "stall-log");
    ASSERT_FALSE(proxy.Host().empty());
    auto pull = std::async(std::launch::async, [&] { return Pull(proxy.Host() + "/" + Image("BIG"), t, layers); });
    auto deadline = Clock::now() + std::chrono::seconds(120);
    while (proxy.Stalled() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GT(proxy.Stalled(), 0);
    svc->Stop();
    EXPECT_EQ(pull.get().Status, 0);  // no answer: the service died
  }
  delete svc;
  svc = new testing::Service({}, kServiceEnv);
  // What the killed pull left: its half-written extraction snapshot.
  auto left = SnapshotsOf(t);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Kind, snapshots::Kind::Active);
  EXPECT_EQ(left[0].Name.rfind("extract-", 0), 0u) << left[0].Name;

  auto a = Pull(Ref("BIG"), t, layers);
  ASSERT_EQ(a.Status, 200) << a.Raw;
  ExpectTree(t, ChainID(layers), UmociTree("BIG"));
  // The re-pull removed it: only the committed layer is left on the disk.
  auto after = SnapshotsOf(t);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].Kind, snapshots::Kind::Committed);
  EXPECT_EQ(std::distance(fs::directory_iterator(t + "/snapshots"), fs::directory_iterator()), 1);
}

// A view key left by an interrupted pull is removed and taken again.
TEST_F(PullTest, StaleViewKeyIsReplaced) {
  json layers = Resolve(Ref("OCI"));
  const std::string t = Target("stale-view");
  ASSERT_EQ(Pull(Ref("OCI"), t, layers).Status, 200);
  const std::string chain = ChainID(layers);
  {
    auto store = snapshots::Store::Open(base::Context::Background(), t);
    ASSERT_TRUE(store.ok()) << store.error().Text();
    ASSERT_TRUE((*store)->View(base::Context::Background(), chain + "-view-key", chain).ok());
    ASSERT_FALSE((*store)->Close());
  }
  ::unlink((t + "/" + chain).c_str());
  auto a = Pull(Ref("OCI"), t, layers);
  ASSERT_EQ(a.Status, 200) << a.Raw;
  ExpectTree(t, chain, UmociTree("OCI"));
  auto store = snapshots::Store::Open(base::Context::Background(), t);
  ASSERT_TRUE(store.ok());
  EXPECT_TRUE(base::IsNotFound((*store)->Stat(base::Context::Background(), chain + "-view-key").error()));
}

// `korvane client pull` resolves, pulls and prints nothing.
TEST_F(PullTest, ClientSubcommandPulls) {
  const std::string t = Target("client");
  std::string ref = tb::Get("TLS_HOST") + "/" + Image("OCI");
  int st = -1;
  std::string out = ShOut(std::string(getenv("KORVANE_BIN")) + " client pull -image " + ShellQuote(ref) + " -target " +
                           ShellQuote(t) + " -insecure 2>&1",
                       &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_EQ(out, "");
  json layers = Resolve(Ref("OCI"));
  ExpectTree(t, ChainID(layers), UmociTree("OCI"));
}

// The committed snapshots are exactly what a layer-by-layer pull makes: one
// per layer, ids in layer order, each named by its chain ID and the parent
// of the next; nothing else on the store.
void ExpectLayerByLayerStore(const std::string& t, const std::vector<std::string>& diffs) {
  auto all = SnapshotsOf(t);  // by id
  ASSERT_EQ(all.size(), diffs.size());
  auto store = snapshots::Store::Open(base::Context::Background(), t);
  ASSERT_TRUE(store.ok()) << store.error().Text();
  std::vector<std::string> chain;
  std::string parent;
  long lastID = 0;
  for (size_t i = 0; i < diffs.size(); i++) {
    chain.push_back(diffs[i]);
    EXPECT_EQ(all[i].Kind, snapshots::Kind::Committed) << i;
    EXPECT_EQ(all[i].Name, ChainID(chain)) << i;
    EXPECT_EQ(all[i].Parent, parent) << i;
    parent = all[i].Name;
    auto dir = (*store)->ContentDir(base::Context::Background(), all[i].Name);
    ASSERT_TRUE(dir.ok()) << i;
    const std::string snap = fs::path(*dir).parent_path();
    const long id = std::stol(fs::path(snap).filename().string());
    EXPECT_GT(id, lastID) << i;
    lastID = id;
    EXPECT_TRUE(fs::exists(*dir)) << i;
    EXPECT_FALSE(fs::exists(snap + "/work")) << i;
  }
  EXPECT_FALSE((*store)->Close());
  EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(t + "/snapshots"), fs::directory_iterator())),
            diffs.size());
}

// Through a proxy that holds each blob until two are asked for at once:
// the layers are fetched side by side and the large one in ranged parts;
// the tree, the records and the store are a layer-by-layer pull's.
TEST_F(PullTest, LayersAndPartsComeSideBySide) {
  json layers = Resolve(Ref("PARALLEL"));
  ASSERT_EQ(layers.size(), 4u);
  PartsProxy proxy("barrier", {}, *scratch / "parallel.log");
  ASSERT_FALSE(proxy.Host().empty());
  const std::string t = Target("parallel");
  auto a = Pull(proxy.Host() + "/" + Image("PARALLEL"), t, layers);
  ASSERT_EQ(a.Status, 200) << a.Raw;

  EXPECT_GE(proxy.MostBlobsAtOnce(), 2);
  const std::string big = layers[1]["Blob"]["digest"];
  const int64_t size = layers[1]["Blob"]["size"];
  // Parts go side by side, so they may reach the registry in any order;
  // together they cover the blob once.
  std::vector<std::pair<long long, long long>> ranges;
  for (const auto& r : proxy.Requests()) {
    if (r.Digest != big) continue;
    long long from = -1, to = -1;
    ASSERT_EQ(std::sscanf(r.Range.c_str(), "bytes=%lld-%lld", &from, &to), 2) << r.Range;
    EXPECT_EQ(r.Status, 206);
    ranges.emplace_back(from, to);
  }
  std::sort(ranges.begin(), ranges.end());
  int64_t covered = 0;
  for (const auto& [from, to] : ranges) {
    EXPECT_EQ(from, covered) << "none missing, none twice";
    covered = to + 1;
  }
  EXPECT_GE(ranges.size(), 2u);
  EXPECT_EQ(covered, size);

  const std::string chain = ChainID(layers);
  ExpectTree(t, chain, UmociTree("PARALLEL"));
  const std::string index = fs::exists("/sys/module/overlay/parameters/index") ? "\"index=off\"," : "";
  EXPECT_EQ(ReadFile(t + "/" + chain), R"([{"Type":"overlay","Source":"overlay","Target":"","Options":[)" + index +
                                           "\"lowerdir=" + t + "/snapshots/4/fs:" + t + "/snapshots/3/fs:" + t +
                                           "/snapshots/2/fs:" + t + "/snapshots/1/fs\"]}]");
  ExpectLayerByLayerStore(t, DiffIDs(layers));
}

// A registry that answers ranges with the whole blob: one stream per layer.
TEST_F(PullTest, RegistryWithoutRangesGetsOneStreamPerLayer) {
  json layers = Resolve(Ref("PARALLEL"));
  ASSERT_EQ(layers.size(), 4u);
  const std::string big = layers[1]["Blob"]["digest"];
  PartsProxy proxy("norange", {big}, *scratch / "norange.log");
  ASSERT_FALSE(proxy.Host().empty());
  const std::string t = Target("norange");
  auto a = Pull(proxy.Host() + "/" + Image("PARALLEL"), t, layers);
  ASSERT_EQ(a.Status, 200) << a.Raw;
  int gets = 0;
  for (const auto& r : proxy.Requests()) {
    if (r.Digest != big) continue;
    gets++;
    EXPECT_EQ(r.Status, 200);
  }
  EXPECT_EQ(gets, 1);
  ExpectTree(t, ChainID(layers), UmociTree("PARALLEL"));
  ExpectLayerByLayerStore(t, DiffIDs(layers));
}

// The second of four layers fails its diff ID while the third and fourth
// are in flight (their answers held): those are stopped at once, the first
// stays committed, nothing else is left, and a good pull then succeeds.
TEST_F(PullTest, AFailingLayerStopsTheLayersAboveIt) {
  json layers = Resolve(Ref("PARALLEL_BADDIFF"));
  ASSERT_EQ(layers.size(), 4u);
  const std::string third = layers[2]["Blob"]["digest"], fourth = layers[3]["Blob"]["digest"];
  PartsProxy proxy("hold", {third, fourth}, *scratch / "baddiff.log",
                   {"--gate", layers[1]["Blob"]["digest"].get<std::string>()});
  ASSERT_FALSE(proxy.Host().empty());
  const std::string t = Target("baddiff");
  auto a = Pull(proxy.Host() + "/" + Image("PARALLEL_BADDIFF"), t, layers);
  ASSERT_EQ(a.Status, 400) << a.Raw;
  auto [code, msg] = protocol::DecodeError(a.Body);
  EXPECT_EQ(code, protocol::ErrorTypeUnknown) << msg;
  EXPECT_NE(msg.find("wrong diff id calculated on extraction \"sha256:"), std::string::npos) << msg;
  // The held requests were given up by the service, not answered.
  auto deadline = Clock::now() + std::chrono::seconds(60);
  auto held = [&] {
    int gone = 0;
    for (const auto& r : proxy.Requests()) gone += (r.Digest == third || r.Digest == fourth) && r.End == "gone";
    return gone;
  };
  while (held() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(held(), 2);
  auto left = SnapshotsOf(t);
  ASSERT_EQ(left.size(), 1u) << "only the first layer";
  EXPECT_EQ(left[0].Kind, snapshots::Kind::Committed);
  EXPECT_EQ(left[0].Name, layers[0]["Diff"]["digest"]);
  EXPECT_TRUE(ActiveSnapshots(t).empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(t + "/snapshots"), fs::directory_iterator()), 1);

  json good = Resolve(Ref("PARALLEL"));
  a = Pull(Ref("PARALLEL"), t, good);
  ASSERT_EQ(a.Status, 200) << a.Raw;
  ExpectTree(t, ChainID(good), UmociTree("PARALLEL"));
}

// kill -9 while three layers are being written; after a restart the pull
// succeeds with the right tree and nothing of the killed one is left.
TEST_F(PullTest, KilledWhileLayersApplyThenRePullSucceeds) {
  json layers = Resolve(Ref("PARALLEL"));
  ASSERT_EQ(layers.size(), 4u);
  const std::string t = Target("killed-parallel");
  {
    std::vector<std::string> blobs;
    for (int i = 0; i < 3; i++) blobs.push_back(layers[i]["Blob"]["digest"]);
    PartsProxy proxy("stall", blobs, *scratch / "killed.log");
    ASSERT_FALSE(proxy.Host().empty());
    auto pull = std::async(std::launch::async, [&] { return Pull(proxy.Host() + "/" + Image("PARALLEL"), t, layers); });
    auto deadline = Clock::now() + std::chrono::seconds(120);
    auto stalledBlobs = [&] {
      std::set<std::string> s;
      for (const auto& r : proxy.Requests()) s.insert(r.Digest);
      return proxy.Stalled() >= 3 ? static_cast<int>(s.size()) : 0;
    };
    while (stalledBlobs() < 3 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(stalledBlobs(), 3);
    svc->Stop();
    EXPECT_EQ(pull.get().Status, 0);  // no answer: the service died
  }
  delete svc;
  svc = new testing::Service({}, kServiceEnv);
  int extracting = 0;
  for (const auto& i : SnapshotsOf(t)) extracting += i.Kind == snapshots::Kind::Active && i.Name.rfind("extract-", 0) == 0;
  EXPECT_GE(extracting, 3);

  auto a = Pull(Ref("PARALLEL"), t, layers);
  ASSERT_EQ(a.Status, 200) << a.Raw;
  ExpectTree(t, ChainID(layers), UmociTree("PARALLEL"));
  ExpectLayerByLayerStore(t, DiffIDs(layers));
}

// Pulls at once share the process's layers: with two layers unpacked at a
// time, six pulls of a four-layer image onto six targets never have more
// than two blobs in flight at the registry, and every pull is answered 200
// with its whole tree.
TEST_F(PullTest, PullsAtOnceShareTheProcesssLayerLimit) {
  delete svc;
  svc = new testing::Service({}, {"DEBUG_TRACEROUTE=false", "KORVANE_IMAGE_LIMITS=layersApplied=2"});
  json layers = Resolve(Ref("PARALLEL"));
  ASSERT_EQ(layers.size(), 4u);
  {
    PartsProxy proxy("log", {}, *scratch / "shared-limit.log");
    ASSERT_FALSE(proxy.Host().empty());
    std::vector<std::future<testing::Answer>> pulls;
    for (int i = 0; i < 6; i++) {
      pulls.push_back(std::async(std::launch::async, [&, i] {
        return Pull(proxy.Host() + "/" + Image("PARALLEL"), Target("shared-" + std::to_string(i)), layers);
      }));
    }
    for (auto& p : pulls) EXPECT_EQ(p.get().Status, 200);
    EXPECT_LE(proxy.MostBlobsAtOnce(), 2);
    EXPECT_FALSE(proxy.Requests().empty()) << "the pulls did not go through the proxy";
  }
  for (int i = 0; i < 6; i++) ExpectTree(Target("shared-" + std::to_string(i)), ChainID(layers), UmociTree("PARALLEL"));
  delete svc;
  svc = new testing::Service({}, kServiceEnv);
}

// SIGTERM while three layers are being written: the pull gets the stop's
// grace, is then cancelled and answered; its active snapshots are removed
// as for any failed pull, the service exits 0, and after a restart the same
// pull succeeds with a layer-by-layer store.
TEST_F(PullTest, SIGTERMWhileLayersApplyLeavesNothingHalfWritten) {
  json layers = Resolve(Ref("PARALLEL"));
  ASSERT_EQ(layers.size(), 4u);
  const std::string t = Target("sigterm");
  {
    std::vector<std::string> blobs;
    for (int i = 0; i < 3; i++) blobs.push_back(layers[i]["Blob"]["digest"]);
    PartsProxy proxy("stall", blobs, *scratch / "sigterm.log");
    ASSERT_FALSE(proxy.Host().empty());
    auto pull = std::async(std::launch::async, [&] { return Pull(proxy.Host() + "/" + Image("PARALLEL"), t, layers); });
    auto deadline = Clock::now() + std::chrono::seconds(120);
    auto stalledBlobs = [&] {
      std::set<std::string> s;
      for (const auto& r : proxy.Requests()) s.insert(r.Digest);
      return proxy.Stalled() >= 3 ? static_cast<int>(s.size()) : 0;
    };
    while (stalledBlobs() < 3 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(stalledBlobs(), 3);
    svc->Kill(SIGTERM);
    auto status = svc->WaitExit(std::chrono::seconds(60));
    ASSERT_TRUE(status) << "still running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    auto a = pull.get();
    ASSERT_EQ(a.Status, 400) << "the pull was not answered: " << a.Raw;
    EXPECT_NE(protocol::DecodeError(a.Body).second.find("context canceled"), std::string::npos) << a.Body;
  }
  // From the signal to the last line: the grace (5 s) and a little.
  const auto lines = svc->LogLines();
  int64_t signalled = -1, stopped = -1;
  for (const auto& l : lines) {
    if (l.Msg == "Received SIGTERM: stopping") signalled = testing::LogTimeMs(l);
    if (l.Msg == "Stopped") stopped = testing::LogTimeMs(l);
  }
  ASSERT_GE(signalled, 0);
  ASSERT_GE(stopped, 0) << "no orderly end";
  EXPECT_LE(stopped - signalled, 7000);
  EXPECT_TRUE(ActiveSnapshots(t).empty()) << ::testing::PrintToString(ActiveSnapshots(t));
  for (const auto& i : SnapshotsOf(t)) EXPECT_EQ(i.Kind, snapshots::Kind::Committed) << i.Name;

  delete svc;
  svc = new testing::Service({}, kServiceEnv);
  auto a = Pull(Ref("PARALLEL"), t, layers);
  ASSERT_EQ(a.Status, 200) << a.Raw;
  ExpectTree(t, ChainID(layers), UmociTree("PARALLEL"));
  ExpectLayerByLayerStore(t, DiffIDs(layers));
}

// A ranged part cut once is opened again from where it stopped; a registry
// that cuts every answer at the same place fails the pull as a network error.
TEST_F(PullTest, CutPartsAreResumedButARepeatedCutFails) {
  json layers = Resolve(Ref("PARALLEL"));
  ASSERT_EQ(layers.size(), 4u);
  const std::string big = layers[1]["Blob"]["digest"];
  {
    PartsProxy proxy("cutonce", {big}, *scratch / "cutonce.log");
    ASSERT_FALSE(proxy.Host().empty());
    const std::string t = Target("cutonce");
    auto a = Pull(proxy.Host() + "/" + Image("PARALLEL"), t, layers);
    ASSERT_EQ(a.Status, 200) << a.Raw;
    bool cut = false, resumed = false;
    for (const auto& r : proxy.Requests()) {
      if (r.Digest != big) continue;
      cut = cut || r.End == "cut";
      long long from = -1, to = -1;
      if (std::sscanf(r.Range.c_str(), "bytes=%lld-%lld", &from, &to) == 2 && from % (8 << 20) != 0) resumed = true;
    }
    EXPECT_TRUE(cut);
    EXPECT_TRUE(resumed) << "a request from the middle of a part";
    ExpectTree(t, ChainID(layers), UmociTree("PARALLEL"));
  }
  {
    PartsProxy proxy("cutat", {big}, *scratch / "cutat.log", {"--offset", std::to_string((12 << 20) + 12345)});
    ASSERT_FALSE(proxy.Host().empty());
    const std::string t = Target("cutat");
    auto a = Pull(proxy.Host() + "/" + Image("PARALLEL"), t, layers);
    ASSERT_EQ(a.Status, 400) << a.Raw;
    auto [code, msg] = protocol::DecodeError(a.Body);
    EXPECT_EQ(code, protocol::ErrorTypeNetwork) << msg;
    EXPECT_TRUE(ActiveSnapshots(t).empty());
    EXPECT_FALSE(fs::exists(t + "/" + ChainID(layers)));
  }
}

}  // namespace
}  // namespace korvane
