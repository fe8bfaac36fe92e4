// Pulls in process against a registry of the test's own (fakeregistry.h),
// onto tmpfs scratch directories and small ext4 loop devices, in a private
// mount namespace: blobs that run past their size, transfers whose cause
// must survive, schema 1 blob digests of every algorithm, images too deep for
// the kernel's mount options, and a disk whose inodes a layer used up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "layer/testutil.h"
#include "base/context.h"
#include "base/log.h"
#include "disk/testenv.h"
#include "image/client.h"
#include "image/fakeregistry.h"
#include "image/pull.h"
#include "mount/mount.h"
#include "oci/digest.h"
#include "api/protocol_error.h"
#include "snapshots/store.h"
#include "common/media_types.h"
#include "oci/manifest.h"

namespace korvane::image {
namespace {

using korvane::testing::ReadFile;

namespace fs = std::filesystem;
using archivetest::TarBuilder;
using testing::Desc;
using testing::Doc;
using testing::FakeRegistry;
using testing::MiniRequest;
using testing::MiniResponse;

const char* kManifestType = oci::MediaTypeImageManifest;
const char* kConfigType = testing::kImageConfigType;
const char* kTarType = oci::MediaTypeImageLayer;
const char* kGzipType = oci::MediaTypeImageLayerGzip;
const char* kDiffType = oci::MediaTypeDockerSchema2Layer;
const char* kSchema1Type = oci::MediaTypeDockerSchema1Manifest;

class Namespace : public ::testing::Environment {
 public:
  void SetUp() override { Ok = disktest::EnterPrivateMountNamespace(&Reason); }
  static inline bool Ok = false;
  static inline std::string Reason;
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Namespace);

oci::Layer LayerOf(const std::string& tar, const std::string& blob, const std::string& mediaType) {
  oci::Layer l;
  l.Diff.MediaType = kDiffType;
  l.Diff.Digest = oci::FromBytes(tar);
  l.Diff.Size = static_cast<int64_t>(tar.size());
  l.Blob.MediaType = mediaType;
  l.Blob.Digest = oci::FromBytes(blob);
  l.Blob.Size = static_cast<int64_t>(blob.size());
  return l;
}

// Stores an OCI image of these layers under tag (the blobs are the caller's
// business); returns its reference.
std::string PushImage(FakeRegistry& reg, const std::vector<oci::Layer>& layers, const std::string& tag) {
  std::string diffs, descs;
  for (const auto& l : layers) {
    diffs += (diffs.empty() ? "\"" : ",\"") + l.Diff.Digest + "\"";
    descs += (descs.empty() ? "" : ",") + Desc(l.Blob.MediaType, l.Blob.Digest, l.Blob.Size);
  }
  std::string config = R"({"architecture":"amd64","os":"linux","config":{},"rootfs":{"type":"layers","diff_ids":[)" +
                       diffs + "]}}";
  std::string cd = reg.Blob(config);
  std::string m = R"({"schemaVersion":2,"mediaType":")" + std::string(kManifestType) + R"(","config":)" +
                  Desc(kConfigType, cd, static_cast<int64_t>(config.size())) + R"(,"layers":[)" + descs + "]}";
  reg.Manifest(kManifestType, m, {tag});
  return reg.Host() + "/x:" + tag;
}

// A layer of one file, stored as an uncompressed blob.
oci::Layer TinyLayer(FakeRegistry& reg, const std::string& name) {
  std::string tar = TarBuilder().File(name, "content of " + name + "\n").Finish();
  reg.Blob(tar);
  return LayerOf(tar, tar, kTarType);
}

int BlobGets(FakeRegistry& reg) {
  int n = 0;
  for (const auto& r : reg.Server().Requests()) n += r.Method == "GET" && r.Path.find("/blobs/") != std::string::npos;
  return n;
}

base::Error Pull(const std::string& ref, const std::string& target, const std::vector<oci::Layer>& layers,
                 const base::Context& ctx = base::Context::Background(), const Deps& deps = Deps{}) {
  RegistryAccess t;
  t.PlainHTTP = true;
  return newDefaultClient(t, ref, deps)->PullImageLayers(ctx, target, layers);
}

// A pull that has not ended within the limit is cancelled (and waited for)
// and reported as hung.
base::Error PullWithin(const std::string& ref, const std::string& target, const std::vector<oci::Layer>& layers,
                       bool* hung) {
  base::Context ctx = base::Context::Background().WithCancel();
  auto f = std::async(std::launch::async, [&] { return Pull(ref, target, layers, ctx); });
  *hung = f.wait_for(std::chrono::seconds(90)) != std::future_status::ready;
  if (*hung) ctx.Cancel();
  return f.get();
}

api::protocol::ErrorType Code(const base::Error& e) { return api::ProtocolError(api::Service::Image, e).first; }

// "<alg>:<hex>" of data, by OpenSSL directly.
std::string DigestOf(const char* alg, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_get_digestbyname(alg), nullptr);
  std::string out = std::string(alg) + ":";
  static const char kHex[] = "0123456789abcdef";
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

class PullFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Namespace::Ok) GTEST_SKIP() << Namespace::Reason;
    ASSERT_FALSE(dir_.Path().empty());
    // Temporary mounts (schema 1 layers) go below the scratch directory.
    fs::create_directories(dir_ / "tmp");
    setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    log::SetLevel(log::Level::Debug);
    log::SetSink([this](std::string_view l) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.emplace_back(l);
    });
  }
  void TearDown() override {
    log::SetSink(nullptr);
    log::SetLevel(log::Level::Info);
    unsetenv("TMPDIR");
  }
  int LogCount(const std::string& needle) {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::string LogLine(const std::string& needle) {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) return l;
    }
    return "";
  }

  disktest::ScratchDir dir_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A blob of known size is read one byte past it at most, whatever the
// registry sends: more bytes, or a body without a length that never ends.
TEST_F(PullFaults, BlobsAreNotReadPastTheirSize) {
  const std::string tar = TarBuilder().File("f", std::string(10000, 'a')).Finish();
  struct Case {
    std::string Name;
    std::function<void(MiniResponse&)> Shape;
    bool Ok;
  } cases[] = {
      {"exact, without a length", [](MiniResponse& r) { r.ContentLength = false; }, true},
      {"a MiB more, without a length",
       [](MiniResponse& r) {
         r.ContentLength = false;
         r.Body += std::string(1 << 20, '\0');
       },
       false},
      {"a MiB more, with its length", [](MiniResponse& r) { r.Body += std::string(1 << 20, '\0'); }, false},
      {"endless, without a length",
       [](MiniResponse& r) {
         r.ContentLength = false;
         r.Endless = true;
       },
       false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeRegistry reg;
    oci::Layer layer = LayerOf(tar, tar, kTarType);
    Doc d{"", tar};
    d.Answer = [shape = c.Shape](const MiniRequest&, MiniResponse& r) { shape(r); };
    reg.Put("/v2/x/blobs/" + layer.Blob.Digest, d);
    const std::string ref = PushImage(reg, {layer}, "v1");
    bool hung = false;
    base::Error err = PullWithin(ref, dir_ / ("t" + std::to_string(i++)), {layer}, &hung);
    ASSERT_FALSE(hung) << "the blob was read on and on";
    if (c.Ok) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("content runs past its size of " + std::to_string(tar.size()) + " bytes"),
              std::string::npos)
        << err.Text();
    EXPECT_EQ(Code(err), api::protocol::ErrorTypeUnsupportedImage) << err.Text();
  }
}

// Transport failures keep their cause through the retries of a cut blob: a
// registry that closes every blob connection right after its headers is a
// network error (not an empty blob), and a refused authorization of the
// request that resumes a cut blob is an authorization error.
TEST_F(PullFaults, TransportCausesAreKept) {
  std::string random(64 * 1024, '\0');
  for (size_t k = 0; k < random.size(); ++k) random[k] = static_cast<char>((k * 2654435761u) >> 13);
  const std::string tar = TarBuilder().File("r", random).Finish();
  const std::string gz = archivetest::Gzip(tar);
  struct Case {
    std::string Name;
    std::function<void(const MiniRequest&, MiniResponse&)> Answer;
    api::protocol::ErrorType Code;
    std::string Text;
  } cases[] = {
      {"every connection closes after its headers",
       [](const MiniRequest&, MiniResponse& r) { r.TruncateAt = 0; }, api::protocol::ErrorTypeNetwork, "unexpected EOF"},
      {"the resuming request is refused",
       [&](const MiniRequest& q, MiniResponse& r) {
         if (q.Header("range").empty()) {
           r.TruncateAt = gz.size() / 2;
           return;
         }
         r = MiniResponse{};
         r.Status = 401;
         r.Reason = "Unauthorized";
         r.Headers.emplace_back("WWW-Authenticate", R"(Basic realm="registry")");
       },
       api::protocol::ErrorTypeAuthorization, "authorization failed"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeRegistry reg;
    oci::Layer layer = LayerOf(tar, gz, kGzipType);
    Doc d{"", gz};
    d.Answer = c.Answer;
    reg.Put("/v2/x/blobs/" + layer.Blob.Digest, d);
    const std::string ref = PushImage(reg, {layer}, "v1");
    bool hung = false;
    base::Error err = PullWithin(ref, dir_ / ("t" + std::to_string(i++)), {layer}, &hung);
    ASSERT_FALSE(hung);
    ASSERT_TRUE(err);
    EXPECT_EQ(Code(err), c.Code) << err.Text();
    EXPECT_NE(err.Text().find(c.Text), std::string::npos) << err.Text();
    EXPECT_EQ(err.Text().find("Unrecognized archive format"), std::string::npos) << err.Text();
    EXPECT_LE(BlobGets(reg), 5);
  }
}

// A schema 1 layer's blob digest is its only check: sha256, sha384 and
// sha512 digests are all verified, and a digest of another algorithm refuses
// the layer before its blob is asked for.
TEST_F(PullFaults, SchemaOneBlobDigestsOfEveryAlgorithm) {
  const std::string tar = TarBuilder().File("f", "the real layer\n").Finish();
  const std::string other = TarBuilder().File("f", "a substitute\n").Finish();
  struct Case {
    std::string BlobSum;
    std::string Served;
    std::string Error;  // "" for success
  } cases[] = {
      {DigestOf("sha512", tar), tar, ""},
      {DigestOf("sha384", tar), tar, ""},
      {DigestOf("sha256", tar), tar, ""},
      {DigestOf("sha512", tar), other, "blob digest mismatch"},
      {DigestOf("sha384", tar), other, "blob digest mismatch"},
      {DigestOf("sha256", tar), other, "blob digest mismatch"},
      {"md5:" + std::string(32, 'a'), tar, "cannot verify blob digest"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.BlobSum + (c.Error.empty() ? "" : " -> " + c.Error));
    FakeRegistry reg;
    reg.Put("/v2/x/blobs/" + c.BlobSum, Doc{"", c.Served});
    std::string m = R"({"schemaVersion":1,"name":"x","tag":"s1","architecture":"amd64","fsLayers":[{"blobSum":")" +
                    c.BlobSum + R"("}],"history":[{"v1Compatibility":"{\"id\":\"a\"}"}]})";
    reg.Manifest(kSchema1Type, m, {"s1"});
    oci::Layer layer;
    layer.Diff.MediaType = kDiffType;
    layer.Diff.Digest = c.BlobSum;
    layer.Diff.Size = -1;
    layer.Blob.Digest = c.BlobSum;
    layer.Blob.Size = -1;
    const std::string t = dir_ / ("t" + std::to_string(i++));
    base::Error err = Pull(reg.Host() + "/x:s1", t, {layer});
    if (c.Error.empty()) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(ReadFile(t + "/snapshots/1/fs/f"), "the real layer\n");
      EXPECT_TRUE(fs::exists(t + "/" + c.BlobSum));
      continue;
    }
    EXPECT_TRUE(err) << "committed";
    if (!err) continue;
    EXPECT_NE(err.Text().find(c.Error), std::string::npos) << err.Text();
    EXPECT_FALSE(fs::exists(t + "/" + c.BlobSum));
    // Nothing of the refused layer stays.
    auto store = snapshots::Store::Open(base::Context::Background(), t);
    ASSERT_TRUE(store.ok()) << store.error().Text();
    auto all = (*store)->List(base::Context::Background());
    ASSERT_TRUE(all.ok());
    EXPECT_TRUE(all->empty());
    if (c.BlobSum.rfind("md5:", 0) == 0) {
      EXPECT_EQ(BlobGets(reg), 0);
    }
  }
}

// Mount records must mount whole: an image whose records would exceed the
// kernel's one page of mount options is refused with code 0, in a text that
// names the limit, before any blob is fetched when the layer count and the
// target path tell (120 layers on a path like /mnt/disk0/rootfs).
TEST_F(PullFaults, ImagesTooDeepToMountAreRefusedBeforeFetching) {
  FakeRegistry reg;
  std::vector<oci::Layer> layers;
  for (int k = 0; k < 120; ++k) layers.push_back(TinyLayer(reg, "l" + std::to_string(k)));
  const std::string ref = PushImage(reg, layers, "deep");
  const std::string t = dir_ / "mnt/disk0/rootfs";
  base::Error err = Pull(ref, t, layers);
  ASSERT_TRUE(err) << "a 120-layer image was pulled onto " << t;
  EXPECT_EQ(Code(err), api::protocol::ErrorTypeUnsupportedImage) << err.Text();
  EXPECT_NE(err.Text().find("Image of 120 layers cannot be mounted"), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find("more than the 4095 bytes the kernel takes"), std::string::npos) << err.Text();
  EXPECT_EQ(BlobGets(reg), 0);
}

// ... and otherwise before its records are written: here the layer count
// and the path fit the shortest snapshot ids, but not the ten-digit ids of
// this store.
TEST_F(PullFaults, RecordsTooLongToMountAreNeverWritten) {
  const std::string base = dir_.Path() + "/";
  ASSERT_LT(base.size(), 38u);
  const std::string t = base + std::string(38 - base.size(), 'p');
  {
    auto s = snapshots::Store::Open(base::Context::Background(), t);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    ASSERT_TRUE((*s)->Prepare(base::Context::Background(), "seed", "").ok());
    ASSERT_FALSE((*s)->Remove(base::Context::Background(), "seed"));
    ASSERT_FALSE((*s)->Close());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((t + "/metadata.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "UPDATE sqlite_sequence SET seq = 1000000000 WHERE name = 'snapshots'", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  FakeRegistry reg;
  std::vector<oci::Layer> layers;
  for (int k = 0; k < 70; ++k) layers.push_back(TinyLayer(reg, "l" + std::to_string(k)));
  const std::string ref = PushImage(reg, layers, "long");
  base::Error err = Pull(ref, t, layers);
  ASSERT_TRUE(err) << "records of a 70-layer image with ten-digit ids were written";
  EXPECT_EQ(Code(err), api::protocol::ErrorTypeUnsupportedImage) << err.Text();
  EXPECT_NE(err.Text().find("Image of 70 layers cannot be mounted"), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find("more than the 4095 bytes the kernel takes"), std::string::npos) << err.Text();
  EXPECT_EQ(BlobGets(reg), 70);
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(t)) files += e.path().filename().string().rfind("sha256:", 0) == 0;
  EXPECT_EQ(files, 0u) << "a mount-info file was written";
}

// An image that fits is pulled, and its records mount with every layer.
TEST_F(PullFaults, ImagesThatFitMountWhole) {
  FakeRegistry reg;
  std::vector<oci::Layer> layers;
  std::vector<std::string> diffs;
  for (int k = 0; k < 30; ++k) {
    layers.push_back(TinyLayer(reg, "l" + std::to_string(k)));
    diffs.push_back(layers.back().Diff.Digest);
  }
  const std::string ref = PushImage(reg, layers, "fits");
  const std::string t = dir_ / "fits";
  base::Error err = Pull(ref, t, layers);
  ASSERT_FALSE(err) << err.Text();
  auto records = nlohmann::json::parse(ReadFile(t + "/" + oci::ChainID(diffs)));
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0]["Type"], "overlay");
  std::vector<std::string> opts = records[0]["Options"];
  const std::string data = mount::ParseOptions(opts).Data;
  ASSERT_LE(data.size(), mount::kMaxMountData);
  const std::string m = dir_ / "merged";
  fs::create_directories(m);
  ASSERT_EQ(::mount("overlay", m.c_str(), "overlay", MS_RDONLY, data.c_str()), 0) << strerror(errno) << " " << data;
  for (int k = 0; k < 30; ++k) {
    EXPECT_EQ(ReadFile(m + "/l" + std::to_string(k)), "content of l" + std::to_string(k) + "\n") << k;
  }
  ::umount2(m.c_str(), MNT_DETACH);
}

// A small ext4 disk with few inodes, on a loop device mounted below the
// scratch directory.
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, int inodes) : loop_(dir + "/disk.img", 32ll << 20), mnt_(dir + "/disk") {
    if (!loop_.Ok()) return;
    auto r = disktest::Run({"/sbin/mkfs.ext4", "-q", "-F", "-N", std::to_string(inodes), loop_.Path()});
    if (r.Status != 0) return;
    fs::create_directories(mnt_);
    mounted_ = ::mount(loop_.Path().c_str(), mnt_.c_str(), "ext4", 0, nullptr) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(mnt_.c_str(), MNT_DETACH);
  }
  bool Ok() const { return mounted_; }
  const std::string& Path() const { return mnt_; }
  unsigned long FreeInodes() const {
    struct statvfs st;
    return ::statvfs(mnt_.c_str(), &st) == 0 ? st.f_favail : 0;
  }

 private:
  disktest::LoopDevice loop_;
  std::string mnt_;
  bool mounted_ = false;
};

std::vector<snapshots::Info> SnapshotsOf(const std::string& target) {
  auto store = snapshots::Store::Open(base::Context::Background(), target);
  EXPECT_TRUE(store.ok()) << store.error().Text();
  if (!store.ok()) return {};
  auto all = (*store)->List(base::Context::Background());
  EXPECT_TRUE(all.ok());
  EXPECT_FALSE((*store)->Close());
  return all.ok() ? *all : std::vector<snapshots::Info>{};
}

// A layer of more empty files than the disk has inodes fails with code 1;
// its files go with its snapshot, so the next pull of an image that fits
// succeeds, onto the same directory or another one of the disk. A disk that
// a killed pull filled is cleaned by the next pull onto its directory before
// that pull needs an inode of its own.
TEST_F(PullFaults, OutOfInodesLeavesNothingBehind) {
  SmallDisk disk(dir_.Path(), 256);
  ASSERT_TRUE(disk.Ok());
  const unsigned long freeAtStart = disk.FreeInodes();
  ASSERT_GT(freeAtStart, 100u);
  ASSERT_LT(freeAtStart, 1000u);

  FakeRegistry reg;
  TarBuilder many;
  for (unsigned long k = 0; k < freeAtStart + 100; ++k) many.File("e" + std::to_string(k), "");
  const std::string manyTar = many.Finish();
  reg.Blob(manyTar);
  const oci::Layer manyLayer = LayerOf(manyTar, manyTar, kTarType);
  const std::string manyRef = PushImage(reg, {manyLayer}, "many");
  const oci::Layer tiny = TinyLayer(reg, "tiny");
  const std::string tinyRef = PushImage(reg, {tiny}, "tiny");

  const std::string a = disk.Path() + "/a", b = disk.Path() + "/b", c = disk.Path() + "/c";
  base::Error err = Pull(manyRef, a, {manyLayer});
  ASSERT_TRUE(err);
  EXPECT_EQ(Code(err), api::protocol::ErrorTypeNoSpace) << err.Text();
  EXPECT_EQ(LogCount("extraction snapshot removal failed"), 0) << LogLine("extraction snapshot removal failed");
  for (const auto& s : SnapshotsOf(a)) ADD_FAILURE() << "left in the store: " << s.Name;
  // The store itself (directory, database, snapshots directory) is all that stays.
  EXPECT_GE(disk.FreeInodes() + 3, freeAtStart);

  EXPECT_FALSE(Pull(tinyRef, b, {tiny})) << "onto another directory of the disk";
  EXPECT_FALSE(Pull(tinyRef, a, {tiny})) << "onto the failed pull's directory";
  EXPECT_EQ(ReadFile(a + "/snapshots/" + std::to_string(2) + "/fs/tiny"), "content of tiny\n");

  // What a killed pull leaves: an active extraction snapshot that holds
  // every free inode of the disk.
  {
    auto s = snapshots::Store::Open(base::Context::Background(), c);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    auto m = (*s)->Prepare(base::Context::Background(), "extract-1 sha256:killed", "");
    ASSERT_TRUE(m.ok()) << m.error().Text();
    const std::string fsDir = m->at(0).Source;
    for (int k = 0;; ++k) {
      int fd = ::open((fsDir + "/f" + std::to_string(k)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) {
        ASSERT_EQ(errno, ENOSPC) << strerror(errno);
        break;
      }
      ::close(fd);
    }
    ASSERT_FALSE((*s)->Close());
  }
  ASSERT_EQ(disk.FreeInodes(), 0u);
  err = Pull(tinyRef, c, {tiny});
  EXPECT_FALSE(err) << err.Text();
  auto left = SnapshotsOf(c);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Kind, snapshots::Kind::Committed);
  EXPECT_GT(disk.FreeInodes(), freeAtStart / 2);
}

// A substitute applier (given to the client in its Deps) fails a layer and
// leaves the store's directory immutable, so that the removal of the
// layer's snapshot cannot change the database: the log line tells why.
TEST_F(PullFaults, FailedRemovalLogsItsReason) {
  SmallDisk disk(dir_.Path(), 256);
  ASSERT_TRUE(disk.Ok());
  const std::string t = disk.Path() + "/t";

  class Failing : public DiffApplier {
   public:
    explicit Failing(std::string root) : root_(std::move(root)) {}
    base::Result<AppliedLayer> Apply(const base::Context&, const oci::Descriptor&, const ApplyTarget&) override {
      int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      int flags = FS_IMMUTABLE_FL;
      if (fd >= 0) {
        (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        ::close(fd);
      }
      return base::New("substitute applier failed");
    }

   private:
    std::string root_;
  };
  Deps deps;
  deps.defaultV2DiffApplier = [t](std::shared_ptr<registry::Provider>) { return std::make_shared<Failing>(t); };
  FakeRegistry reg;
  const oci::Layer tiny = TinyLayer(reg, "tiny");
  base::Error err = Pull(PushImage(reg, {tiny}, "tiny"), t, {tiny}, base::Context::Background(), deps);
  int fd = ::open(t.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int flags = 0;
  EXPECT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << strerror(errno);
  ::close(fd);

  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("substitute applier failed"), std::string::npos) << err.Text();
  const std::string line = LogLine("extraction snapshot removal failed");
  EXPECT_NE(line.find("extraction snapshot removal failed. Err metadata.db"), std::string::npos) << line;
  // The next pull removes what stayed, and succeeds.
  EXPECT_FALSE(Pull(PushImage(reg, {tiny}, "tiny"), t, {tiny}));
  auto left = SnapshotsOf(t);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Kind, snapshots::Kind::Committed);
}

}  // namespace
}  // namespace korvane::image
