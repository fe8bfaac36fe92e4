// Resolution against a registry of the test's own that lies: documents that
// are not what their digest names, sizes beyond every limit, nested or
// looping indexes, silence, and requests cancelled half way. Every case must
// end promptly with the right error code and leave no thread or socket.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "image/client.h"
#include "oci/digest.h"
#include "api/protocol_error.h"
#include "image/fakeregistry.h"
#include "common/media_types.h"
#include "oci/manifest.h"

namespace korvane::image {
namespace {

using testing::Desc;
using testing::Doc;
using testing::FakeRegistry;
using testing::MiniRequest;
using testing::MiniResponse;
using testing::MiniServer;

const char* kIndexType = oci::MediaTypeImageIndex;
const char* kManifestType = oci::MediaTypeImageManifest;
const char* kConfigType = testing::kImageConfigType;
const char* kLayerType = oci::MediaTypeImageLayerGzip;
const char* kSchema1Type = oci::MediaTypeDockerSchema1ManifestSigned;

// A blob that ends with the gzip trailer's little-endian size field.
std::string GzipLike(size_t size, uint32_t isize) {
  std::string b(size, 'x');
  b[0] = '\x1f';
  b[1] = '\x8b';
  b[2] = '\x08';
  for (int i = 0; i < 4; ++i) b[size - 4 + i] = static_cast<char>((isize >> (8 * i)) & 0xFF);
  return b;
}

// An honest single-platform image of two gzip layers; returns the manifest's digest.
struct Image {
  std::string Config, Manifest;
  std::string ConfigDigest, ManifestDigest;
  std::vector<std::string> LayerDigests;
};
Image Honest(FakeRegistry& reg, const std::string& tag = "v1") {
  Image img;
  std::string l1 = GzipLike(400, 1000), l2 = GzipLike(500, 2000);
  img.LayerDigests = {reg.Blob(l1), reg.Blob(l2)};
  img.Config = R"({"architecture":"amd64","os":"linux","config":{"Env":["A=1"]},"rootfs":{"type":"layers","diff_ids":[")" +
               oci::FromBytes("d1") + R"(",")" + oci::FromBytes("d2") + R"("]}})";
  img.ConfigDigest = reg.Blob(img.Config);
  img.Manifest = R"({"schemaVersion":2,"mediaType":")" + std::string(kManifestType) + R"(","config":)" +
                 Desc(kConfigType, img.ConfigDigest, static_cast<int64_t>(img.Config.size())) + R"(,"layers":[)" +
                 Desc(kLayerType, img.LayerDigests[0], 400) + "," + Desc(kLayerType, img.LayerDigests[1], 500) + "]}";
  img.ManifestDigest = reg.Manifest(kManifestType, img.Manifest, {tag});
  return img;
}

std::string IndexOf(const std::string& digest, int64_t size, const std::string& mediaType = kManifestType) {
  return R"({"schemaVersion":2,"mediaType":")" + std::string(kIndexType) + R"(","manifests":[)" +
         Desc(mediaType, digest, size, true) + "]}";
}

base::Result<ResolvedImage> Resolve(const std::string& ref,
                                                  const base::Context& ctx = base::Context::Background(),
                                                  const Deps& deps = Deps{}) {
  RegistryAccess t;
  t.PlainHTTP = true;
  return newDefaultClient(t, ref, deps)->ResolveImage(ctx);
}

api::protocol::ErrorType Code(const base::Error& e) { return api::ProtocolError(api::Service::Image, e).first; }

// Log lines written while the object lives.
struct Logs {
  std::mutex Mu;
  std::vector<std::string> Lines;
  Logs() {
    log::SetLevel(log::Level::Trace);
    log::SetSink([this](std::string_view l) {
      std::lock_guard<std::mutex> g(Mu);
      Lines.emplace_back(l);
    });
  }
  ~Logs() {
    log::SetSink(nullptr);
    log::SetLevel(log::Level::Info);
  }
  bool Any(const std::string& needle) {
    std::lock_guard<std::mutex> g(Mu);
    for (const auto& l : Lines) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
};

int Threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (struct dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

TEST(RegistryFaults, HonestImageResolvesWithTheUsualRequests) {
  FakeRegistry reg;
  Image img = Honest(reg);
  std::string index = IndexOf(img.ManifestDigest, static_cast<int64_t>(img.Manifest.size()));
  reg.Manifest(kIndexType, index, {"multi"});
  auto r = Resolve(reg.Host() + "/x:multi");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->ID, img.ConfigDigest);
  ASSERT_EQ(r->Layers.size(), 2u);
  EXPECT_EQ(r->Layers[0].Diff.Digest, oci::FromBytes("d1"));
  EXPECT_EQ(r->Layers[1].Diff.Digest, oci::FromBytes("d2"));
  EXPECT_EQ(r->Layers[0].Diff.Size, 1000);
  EXPECT_EQ(r->Layers[1].Diff.Size, 2000);
  // HEAD, index, manifest, config, one trailer read per layer: nothing else.
  EXPECT_EQ(reg.Server().Requests().size(), 6u);
  EXPECT_EQ(reg.Count("GET", "/v2/x/blobs/" + img.ConfigDigest), 1);
}

// Every document is checked against the digest that named it: a registry
// that answers with other content fails the request as corrupted image
// data (code 0), after a bounded number of requests.
TEST(RegistryFaults, DocumentsMustMatchTheirDigest) {
  struct Case {
    std::string Name;
    std::function<std::string(FakeRegistry&)> Setup;  // returns the reference
    std::string Text;                                 // part of the error
  } cases[] = {
      {"index answered for its own entry",
       [](FakeRegistry& reg) {
         // The entry names a manifest; the registry answers that digest with
         // the index itself, again and again.
         // Its size is told right: only the digest can give it away.
         std::string entry = oci::FromBytes("some manifest"), index;
         for (int64_t n = 100; index.size() != static_cast<size_t>(n); ++n) index = IndexOf(entry, n, kIndexType);
         reg.Manifest(kIndexType, index, {"loop"});
         reg.Put("/v2/x/manifests/" + entry, Doc{kIndexType, index, entry});
         return reg.Host() + "/x:loop";
       },
       "digest mismatch"},
      {"manifest asked for by digest",
       [](FakeRegistry& reg) {
         Image img = Honest(reg);
         std::string other = oci::FromBytes("what the reference names");
         reg.Put("/v2/x/manifests/" + other, Doc{kManifestType, img.Manifest, other});
         return reg.Host() + "/x@" + other;
       },
       "digest mismatch"},
      {"configuration",
       [](FakeRegistry& reg) {
         Image img = Honest(reg);
         std::string changed = img.Config;
         changed.replace(changed.find("A=1"), 3, "A=2");
         reg.Put("/v2/x/blobs/" + img.ConfigDigest, Doc{"", changed, ""});
         return reg.Host() + "/x:v1";
       },
       "digest mismatch"},
      {"manifest named by the tag's digest header",
       [](FakeRegistry& reg) {
         Image img = Honest(reg);
         std::string other = oci::FromBytes("header digest");
         reg.Put("/v2/x/manifests/v2", Doc{kManifestType, img.Manifest, other});
         reg.Put("/v2/x/manifests/" + other, Doc{kManifestType, img.Manifest, other});
         return reg.Host() + "/x:v2";
       },
       "digest mismatch"},
      {"schema 1 manifest asked for by digest",
       [](FakeRegistry& reg) {
         std::string other = oci::FromBytes("schema 1");
         std::string body = R"({"schemaVersion":1,"fsLayers":[{"blobSum":")" + oci::FromBytes("l") +
                            R"("}],"history":[{"v1Compatibility":"{}"}]})";
         reg.Put("/v2/x/manifests/" + other, Doc{kSchema1Type, body, other});
         return reg.Host() + "/x@" + other;
       },
       "digest mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeRegistry reg;
    std::string ref = c.Setup(reg);
    auto r = Resolve(ref);
    ASSERT_FALSE(r.ok()) << "resolved to " << r->ID;
    EXPECT_EQ(Code(r.error()), api::protocol::ErrorTypeUnsupportedImage) << r.error().Text();
    EXPECT_NE(r.error().Text().find(c.Text), std::string::npos) << r.error().Text();
    EXPECT_LE(reg.Server().Requests().size(), 5u);
  }
}

// A descriptor's digest becomes part of a request path: one that is not a
// digest is never sent anywhere (here it would name the tag's manifest).
TEST(RegistryFaults, DigestsThatAreNoDigestsAreNeverRequested) {
  FakeRegistry reg;
  Image img = Honest(reg);
  std::string m = R"({"schemaVersion":2,"config":)" +
                  Desc(kConfigType, img.ConfigDigest, static_cast<int64_t>(img.Config.size())) + R"(,"layers":[)" +
                  Desc(kLayerType, "../manifests/v1", 400) + "," + Desc(kLayerType, img.LayerDigests[1], 500) + "]}";
  reg.Manifest(kManifestType, m, {"odd"});
  auto r = Resolve(reg.Host() + "/x:odd");
  // The configuration counts two layers: the answer stands, the odd layer
  // as far as it got.
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Layers[0].Diff.Size, -1);
  EXPECT_EQ(r->Layers[1].Diff.Size, 2000);
  for (const auto& q : reg.Server().Requests()) EXPECT_EQ(q.Path.find(".."), std::string::npos) << q.Path;
  EXPECT_EQ(reg.Server().Requests().size(), 4u);  // HEAD, manifest, configuration, one trailer
}

// Honest indexes inside each other: the root and eight below it resolve,
// one more is refused with the walker's error.
TEST(RegistryFaults, NestedIndexesAreBounded) {
  for (int indexes : {9, 10}) {
    SCOPED_TRACE(indexes);
    FakeRegistry reg;
    Image img = Honest(reg);
    std::string digest = img.ManifestDigest, type = kManifestType;
    int64_t size = static_cast<int64_t>(img.Manifest.size());
    for (int i = 0; i < indexes; ++i) {
      std::string index = IndexOf(digest, size, type);
      digest = reg.Manifest(kIndexType, index, i + 1 == indexes ? std::vector<std::string>{"top"} : std::vector<std::string>{});
      size = static_cast<int64_t>(index.size());
      type = kIndexType;
    }
    auto r = Resolve(reg.Host() + "/x:top");
    if (indexes <= 9) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->Layers.size(), 2u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().Text().find("indexes nested deeper than 8"), std::string::npos) << r.error().Text();
      EXPECT_EQ(Code(r.error()), api::protocol::ErrorTypeUnknown);  // the walker's own errors carry no kind
    }
  }
}

// No document is read past its limit, whatever its descriptor claims; a
// document that claims too much is not even asked for.
TEST(RegistryFaults, DocumentSizesAreBounded) {
  const int64_t terabyte = int64_t(1) << 40;
  const std::string endless = oci::FromBytes("endless");
  struct Case {
    std::string Name;
    std::function<std::string(FakeRegistry&)> Setup;  // returns the reference
    std::string Unread;                               // path that must not be fetched ("" none)
  } cases[] = {
      {"index entry of a terabyte",
       [&](FakeRegistry& reg) {
         reg.Manifest(kIndexType, IndexOf(endless, terabyte), {"big"});
         return reg.Host() + "/x:big";
       },
       "/v2/x/manifests/" + endless},
      {"configuration of a terabyte",
       [&](FakeRegistry& reg) {
         std::string m = R"({"schemaVersion":2,"config":)" + Desc(kConfigType, endless, terabyte) + R"(,"layers":[]})";
         reg.Manifest(kManifestType, m, {"bigconfig"});
         return reg.Host() + "/x:bigconfig";
       },
       "/v2/x/blobs/" + endless},
      {"configuration of unknown size that never ends",
       [&](FakeRegistry& reg) {
         std::string m = R"({"schemaVersion":2,"config":)" + Desc(kConfigType, endless, -1) + R"(,"layers":[]})";
         reg.Manifest(kManifestType, m, {"endless"});
         return reg.Host() + "/x:endless";
       },
       ""},
      {"index entry of unknown size that never ends",
       [&](FakeRegistry& reg) {
         reg.Manifest(kIndexType, IndexOf(endless, -1), {"endlesschild"});
         return reg.Host() + "/x:endlesschild";
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeRegistry reg;
    Doc forever{kManifestType, "x", "", false, std::string::npos, true};
    reg.Put("/v2/x/manifests/" + endless, forever);
    reg.Put("/v2/x/blobs/" + endless, forever);
    std::string ref = c.Setup(reg);
    auto r = Resolve(ref);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(Code(r.error()), api::protocol::ErrorTypeUnsupportedImage) << r.error().Text();
    EXPECT_NE(r.error().Text().find(" bytes allowed"), std::string::npos) << r.error().Text();
    if (!c.Unread.empty()) {
      EXPECT_EQ(reg.Count("GET", c.Unread), 0);
    }
  }
}

// A registry that goes silent fails the request as a network error (code 2,
// which the handler follows with a traceroute), before the headers or in
// the middle of a body.
TEST(RegistryFaults, SilentRegistryIsANetworkError) {
  EXPECT_EQ(Deps{}.RegistryStallTimeout, std::chrono::seconds(60));
  Deps deps;
  deps.RegistryStallTimeout = std::chrono::seconds(1);
  struct Case {
    std::string Name;
    std::function<void(FakeRegistry&, Image&)> Stall;
    std::string Text;
  } cases[] = {
      {"no answer to the HEAD",
       [](FakeRegistry& reg, Image& img) {
         reg.Put("/v2/x/manifests/v1", Doc{kManifestType, img.Manifest, "", true});
       },
       "net/http: timeout awaiting response headers"},
      {"manifest body stops",
       [](FakeRegistry& reg, Image& img) {
         reg.Put("/v2/x/manifests/" + img.ManifestDigest, Doc{kManifestType, img.Manifest, "", true, 20});
       },
       "net/http: timeout reading response body: no data for 1s"},
      {"configuration never answered",
       [](FakeRegistry& reg, Image& img) {
         reg.Put("/v2/x/blobs/" + img.ConfigDigest, Doc{"", img.Config, "", true});
       },
       "net/http: timeout awaiting response headers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeRegistry reg;
    Image img = Honest(reg);
    c.Stall(reg, img);
    auto r = Resolve(reg.Host() + "/x:v1", base::Context::Background(), deps);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(Code(r.error()), api::protocol::ErrorTypeNetwork) << r.error().Text();
    EXPECT_NE(r.error().Text().find(c.Text), std::string::npos) << r.error().Text();
  }
}

// Interim responses are no progress: a registry that answers "100 Continue"
// again and again (here five times a second for ten seconds) before each
// answer fails the request like a silent one.
TEST(RegistryFaults, InterimResponsesAreNoProgress) {
  Deps deps;
  deps.RegistryStallTimeout = std::chrono::seconds(1);
  auto interims = [](const MiniRequest&, MiniResponse& out) {
    out.Interims = 50;
    out.InterimGapMs = 200;
  };
  struct Case {
    std::string Name;
    std::function<void(FakeRegistry&, Image&)> Setup;
  } cases[] = {
      {"manifest HEAD",
       [&](FakeRegistry& reg, Image& img) {
         Doc d{kManifestType, img.Manifest};
         d.Answer = interims;
         reg.Put("/v2/x/manifests/v1", d);
       }},
      {"configuration GET",
       [&](FakeRegistry& reg, Image& img) {
         Doc d{"", img.Config};
         d.Answer = interims;
         reg.Put("/v2/x/blobs/" + img.ConfigDigest, d);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeRegistry reg;
    Image img = Honest(reg);
    c.Setup(reg, img);
    auto r = Resolve(reg.Host() + "/x:v1", base::Context::Background(), deps);
    ASSERT_FALSE(r.ok()) << "resolved through the interim responses";
    EXPECT_EQ(Code(r.error()), api::protocol::ErrorTypeNetwork) << r.error().Text();
    EXPECT_NE(r.error().Text().find("net/http: timeout awaiting response headers"), std::string::npos)
        << r.error().Text();
  }
}

// A resolve whose context is cancelled while the registry holds every
// request ends at once and leaves no worker thread and no connection.
TEST(RegistryFaults, CancelledResolveReleasesThreadsAndSockets) {
  FakeRegistry reg;
  Image img = Honest(reg);
  for (const auto& l : img.LayerDigests) reg.Put("/v2/x/blobs/" + l, Doc{"", "", "", true});
  reg.Put("/v2/x/blobs/" + img.ConfigDigest, Doc{"", img.Config, "", true});
  const int before = Threads();

  base::Context ctx = base::Context::Background().WithCancel();
  base::Result<ResolvedImage> result = base::New("not run");
  std::thread resolver([&] { result = Resolve(reg.Host() + "/x:v1", ctx); });
  // The configuration and both trailers are in flight and held.
  ASSERT_TRUE(MiniServer::WaitFor([&] { return reg.Server().Open() >= 3; })) << reg.Server().Open();
  EXPECT_GT(Threads(), before + 2) << "layer workers run";
  ctx.Cancel();
  resolver.join();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(base::Is(result.error(), base::Context::Canceled())) << result.error().Text();
  EXPECT_TRUE(MiniServer::WaitFor([&] { return reg.Server().Open() == 0; })) << reg.Server().Open() << " open";
  EXPECT_TRUE(MiniServer::WaitFor([&] { return Threads() == before; })) << Threads() << " threads, " << before
                                                                        << " before";
}

// References that are not references fail as invalid (code 5) before any
// request, and no password reaches a log line or a printed record, whatever
// characters it holds. An empty path component is no repository path.
TEST(RegistryFaults, InvalidReferencesContactNothing) {
  FakeRegistry reg, other;
  Honest(reg);
  Honest(other);
  const std::string port = other.Host().substr(other.Host().rfind(':') + 1);
  Logs logs;
  for (const std::string& ref :
       {"user:pa55word@" + reg.Host() + "/x:v1", "user:pa55/word@" + reg.Host() + "/x:v1",
        "user:pa55#word@" + reg.Host() + "/x:v1", "user:pa55?word@" + reg.Host() + "/x:v1",
        "user:pa55@word@" + reg.Host() + "/x:v1", "user:pa55/word@" + reg.Host(),
        "user:pa55/word@" + reg.Host() + "/x@" + oci::FromBytes("m"), reg.Host() + "/../localhost:" + port + "/x:v1",
        std::string("127.0.0.1:99999/x:v1"), reg.Host() + "/x:v1/../../other", reg.Host() + "/x:..",
        reg.Host() + "//x:v1", reg.Host() + "/x/:v1", reg.Host() + "/x//:v1"}) {
    SCOPED_TRACE(ref);
    auto r = Resolve(ref);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(Code(r.error()), api::protocol::ErrorTypeInvalidReference) << r.error().Text();
  }
  EXPECT_TRUE(reg.Server().Requests().empty());
  EXPECT_TRUE(other.Server().Requests().empty());
  EXPECT_TRUE(logs.Any("Failed to resolve image user:xxxxx@"));
  EXPECT_FALSE(logs.Any("pa55"));
  EXPECT_FALSE(logs.Any("word@"));

}

}  // namespace
}  // namespace korvane::image
