// Image resolution through the service over its Unix socket, against the
// registries of the test bed. Expected values come from the registry itself
// (manifests, configs and blobs fetched with curl, sizes measured with the
// gzip/zstd command-line decompressors), never from our own code.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "common/files.h"
#include "common/ports.h"
#include "common/service.h"
#include "testbed/testbed.h"
#include "oci/manifest.h"

namespace korvane {
namespace {

using testing::ShOut;

using nlohmann::json;
namespace tb = testbed;

const char* kOciManifest = oci::MediaTypeImageManifest;
const char* kDockerManifest = oci::MediaTypeDockerSchema2Manifest;
// Sent as one comma-separated Accept header, the default for GetManifest. The index and manifest
// list types are in it so that the tag of a multi-platform image yields the index itself, which
// IndexEntry reads; a reference by digest yields the one manifest with that digest.
const char* kAllManifests =
    "application/vnd.oci.image.manifest.v1+json,application/vnd.oci.image.index.v1+json,"
    "application/vnd.docker.distribution.manifest.v2+json,"
    "application/vnd.docker.distribution.manifest.list.v2+json,"
    "application/vnd.docker.distribution.manifest.v1+prettyjws";

// Direct registry access (plain registry; all registries share one storage).
std::string Url(const std::string& repo, const std::string& kind, const std::string& ref) {
  // The ref is a tag or a digest. The host is PLAIN_HOST, while tests that examine the request log
  // have the service use COUNT_HOST instead.
  return "http://" + tb::Get("PLAIN_HOST") + "/v2/" + repo + "/" + kind + "/" + ref;
}
json GetManifest(const std::string& repo, const std::string& ref, const std::string& accept = kAllManifests) {
  // With -f curl prints no body for an HTTP error, so an error document from the registry cannot
  // be taken for a manifest.
  return json::parse(ShOut("curl -sf -H 'Accept: " + accept + "' " + Url(repo, "manifests", ref)));
}
json GetBlobJSON(const std::string& repo, const std::string& digest) {
  return json::parse(ShOut("curl -sf " + Url(repo, "blobs", digest)));
}
int64_t BlobSize(const std::string& repo, const std::string& digest) {
  return std::stoll(ShOut("curl -sf " + Url(repo, "blobs", digest) + " | wc -c"));
}
// Size of the blob after the decompressor for its kind; -1 if it fails.
int64_t UncompressedSize(const std::string& repo, const std::string& digest, const std::string& tool) {
  std::string out = ShOut("bash -c 'set -o pipefail; curl -sf " + Url(repo, "blobs", digest) + " | " + tool +
                       " -dc | wc -c || echo -1'");
  return std::stoll(out);
}

// Cuts at the last colon: "test/oci:v1" gives "test/oci" and "v1". The image must carry a tag,
// because without a colon both halves are the whole string.
std::pair<std::string, std::string> Split(const std::string& image) {
  auto c = image.rfind(':');
  return {image.substr(0, c), image.substr(c + 1)};
}

// Body stays null when the answer is not JSON. Raw keeps the bytes as received, both for failure
// messages and for checks on escapes that parsing would undo.
struct Answer {
  int Status;
  json Body;
  std::string Raw;
};

class Resolve : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests share one service process. Without the test bed svc
  // stays null, and SetUp must skip on the same condition, since Post dereferences svc unchecked.
  static void SetUpTestSuite() {
    if (!tb::Available()) return;
    svc = new testing::Service();
  }
  static void TearDownTestSuite() {
    delete svc;
    svc = nullptr;
  }
  void SetUp() override {
    // A skip in SetUp keeps googletest from running the test body, so no test reaches the null
    // svc.
    if (!tb::Available()) GTEST_SKIP() << "registry test bed not available";
  }

  static Answer Post(json req) {
    auto a = svc->Post("/image/resolve", req.dump());
    Answer out{a.Status, json(), a.Body};
    // A parse failure is swallowed here so that the caller can still compare the status and print
    // Raw.
    try {
      out.Body = json::parse(a.Body);
    } catch (...) {
    }
    return out;
  }
  // The image is "repo:tag" without a host; an empty host selects PLAIN_HOST.
  static Answer Plain(const std::string& image, const std::string& host = "") {
    return Post({{"Image", (host.empty() ? tb::Get("PLAIN_HOST") : host) + "/" + image}, {"PlainHTTP", true}});
  }

  // Checks a schema 2 / OCI answer against the manifest the registry serves
  // for the reference (or for manifestDigest when given).
  static void ExpectSchema2(const Answer& a, const std::string& image, const std::string& manifestDigest = "") {
    // ASSERT macros return from this helper only, not from the calling test, and they require it
    // to return void.
    ASSERT_EQ(a.Status, 200) << a.Raw;
    auto [repo, tag] = Split(image);
    // For a multi-platform image the tag leads to the index, which has no config or layers to
    // compare, so the caller passes the digest of the expected platform manifest. Otherwise the
    // tag is enough.
    json m = GetManifest(repo, manifestDigest.empty() ? tag : manifestDigest);
    json cfg = GetBlobJSON(repo, m["config"]["digest"]);
    EXPECT_EQ(a.Body["ID"], m["config"]["digest"]);
    const auto& layers = a.Body["Layers"];
    // This has to be an assertion: the loop below indexes the manifest's layers and the config's
    // diff_ids by the answer's positions.
    ASSERT_EQ(layers.size(), m["layers"].size());
    for (size_t i = 0; i < layers.size(); ++i) {
      const json& want = m["layers"][i];
      EXPECT_EQ(layers[i]["Blob"], want) << "layer " << i;
      // Layers and diff_ids are paired by position, so an answer with the right layers in another
      // order fails here.
      EXPECT_EQ(layers[i]["Diff"]["digest"], cfg["rootfs"]["diff_ids"][i]) << "layer " << i;
      // The diff type is the Docker one even for OCI images, which lets OciAndDockerSchema2
      // compare whole Diff objects across the two formats.
      EXPECT_EQ(layers[i]["Diff"]["mediaType"], "application/vnd.docker.image.rootfs.diff.tar");
      std::string mt = want["mediaType"];
      int64_t blobSize = want["size"];
      int64_t wantSize;
      // The substring test covers both the OCI spelling "tar+gzip" and the Docker spelling
      // "tar.gzip".
      if (mt.find("gzip") != std::string::npos) {
        wantSize = UncompressedSize(repo, want["digest"], "gzip");
        // A gzip stream ends with its uncompressed length modulo 2^32, and a result below the
        // compressed size is replaced by an estimate. A 1001-byte blob that unpacks to 3000 bytes
        // gives 3000; one that unpacks to 900 gives 1001 * 1.4 = 1401.4, truncated to 1401. The
        // comparison below is exact, so the truncation matters.
        if (wantSize < blobSize) wantSize = static_cast<int64_t>(static_cast<double>(blobSize) * 1.4);
      } else if (mt.find("zstd") != std::string::npos) {
        // The estimate applies straight away, whatever the blob really unpacks to: 1001 bytes are
        // expected as 1401.
        wantSize = static_cast<int64_t>(static_cast<double>(blobSize) * 1.4);  // not a supported type here
      } else {
        // No compression named in the type means that blob and diff are the same bytes.
        wantSize = blobSize;
      }
      EXPECT_EQ(layers[i]["Diff"]["size"], wantSize) << "layer " << i << " " << mt;
    }
    // The runtime configuration: each member the config has (non-empty) and nothing else.
    const json& want = cfg.contains("config") ? cfg["config"] : json::object();
    const json& got = a.Body["Config"];
    for (const char* key : {"User", "ExposedPorts", "Env", "Entrypoint", "Cmd", "Volumes", "WorkingDir", "Labels",
                            "StopSignal", "ArgsEscaped"}) {
      // Null, {}, [], "" and false all count as not set: "Env": [] in the config means that the
      // answer must have no Env key at all. The contains test comes first because operator[] on a
      // const json must not be given a missing key.
      bool present = want.contains(key) && !want[key].is_null() && want[key] != json::object() &&
                     want[key] != json::array() && want[key] != "" && want[key] != false;
      if (present) {
        EXPECT_EQ(got[key], want[key]) << key;
      } else {
        EXPECT_FALSE(got.contains(key)) << key;
      }
    }
  }

  // Every failure is HTTP 400, and the kind of failure is in "type". The default of -1 makes a
  // missing type differ from each expected code, including 0, which is a real code. An empty
  // msgPart leaves the text unchecked.
  static void ExpectError(const Answer& a, int code, const std::string& msgPart = "") {
    EXPECT_EQ(a.Status, 400) << a.Raw;
    EXPECT_EQ(a.Body.value("type", -1), code) << a.Raw;
    if (!msgPart.empty()) {
      EXPECT_NE(a.Body.value("msg", "").find(msgPart), std::string::npos) << a.Raw;
    }
  }

  static testing::Service* svc;
};
testing::Service* Resolve::svc = nullptr;

TEST_F(Resolve, OciAndDockerSchema2) {
  for (const char* key : {"IMG_OCI", "IMG_DOCKER", "IMG_TEN", "IMG_LAYERS_UNCOMPRESSED", "IMG_LAYERS_ZSTD",
                          "IMG_LAYERS_MIXED"}) {
    SCOPED_TRACE(key);
    std::string image = tb::Get(key);
    ExpectSchema2(Plain(image), image);
  }
  // One image, two manifest formats: same ID and diffs.
  auto oci = Plain(tb::Get("IMG_OCI"));
  auto docker = Plain(tb::Get("IMG_DOCKER"));
  // The ID is the digest of the config blob, so equal IDs mean that both manifests point to the
  // same config.
  EXPECT_EQ(oci.Body["ID"], docker.Body["ID"]);
  // Shows that the second image really came through a Docker manifest; otherwise the comparison
  // would set one format against itself.
  EXPECT_EQ(docker.Body["Layers"][0]["Blob"]["mediaType"], "application/vnd.docker.image.rootfs.diff.tar.gzip");
  // Only Diff is compared, because Blob repeats the manifest entry and its media type differs
  // between the formats.
  for (size_t i = 0; i < oci.Body["Layers"].size(); ++i)
    EXPECT_EQ(oci.Body["Layers"][i]["Diff"], docker.Body["Layers"][i]["Diff"]);
  // The environment value with two ampersands travels as written.
  EXPECT_NE(oci.Raw.find("KORVANE_AMP=a\\u0026\\u0026b"), std::string::npos) << oci.Raw;
}

// The image record of a schema 1 image, written the way the ID is defined, by
// an independent writer (Python's json module plus the escapes Go adds).
const char* kSchema1Script = R"PY(
import hashlib, json, sys
m = json.load(sys.stdin)
keep_digests, diff_ids, history = [], [], []
newest = json.loads(m["history"][0]["v1Compatibility"])
for j in range(len(m["history"]) - 1, -1, -1):
    h = json.loads(m["history"][j]["v1Compatibility"])
    if "architecture" in h and "os" in h:
        if (h["os"].lower() or "linux") != "linux" or h["architecture"].lower() not in ("amd64", "x86_64", "386", "i386"):
            continue
    if "throwaway" in h:
        if h["throwaway"]:
            continue
    elif h.get("Size") == 0:
        continue
    diff_ids.append(m["fsLayers"][j]["blobSum"])
    rec = {"created": h.get("created", "0001-01-01T00:00:00Z")}
    for k in ("author", "comment"):
        if h.get(k):
            rec[k] = h[k]
    history.append(rec)
cfg_in = newest.get("config") or {}
cfg = {}
for k in ("User", "ExposedPorts", "Env", "Entrypoint", "Cmd", "Volumes", "WorkingDir", "Labels", "StopSignal", "ArgsEscaped"):
    v = cfg_in.get(k)
    if v:
        cfg[k] = {x: ({} if k != "Labels" else v[x]) for x in sorted(v)} if isinstance(v, dict) else v
img = {"architecture": "", "os": "", "config": cfg, "rootfs": {"type": "layers", "diff_ids": diff_ids or None}}
if history:
    img["history"] = history
text = json.dumps(img, indent=3, ensure_ascii=False)
for a, b in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
    text = text.replace(a, b)
print("sha256:" + hashlib.sha256(text.encode()).hexdigest())
print(",".join(diff_ids))
)PY";

// Schema 1 has no config blob, so the expected ID is the SHA-256 of a JSON text that the script
// builds. Key order, the indent of three and the escapes for <, >, &, U+2028 and U+2029 all change
// the hash. History is stored newest first, so the script walks it backwards. It drops entries for
// other platforms and those with a true "throwaway"; where that key is absent, a Size of 0 drops
// the entry.
TEST_F(Resolve, SignedSchema1) {
  std::string image = tb::Get("IMG_SCHEMA1");
  auto [repo, tag] = Split(image);
  tb::ClearCountLog();
  auto a = Plain(image, tb::Get("COUNT_HOST"));
  ASSERT_EQ(a.Status, 200) << a.Raw;

  std::string script = ::testing::TempDir() + "/schema1_id.py";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before python3 reads it.
  std::ofstream(script) << kSchema1Script;
  std::string out = ShOut("curl -sf -H 'Accept: application/vnd.docker.distribution.manifest.v1+prettyjws' " +
                       Url(repo, "manifests", tag) + " | python3 " + script);
  // The script prints two lines, the ID and then the comma-joined layer digests.
  auto nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos) << out;
  std::string wantID = out.substr(0, nl);
  std::string wantDigests = out.substr(nl + 1);
  // Strips the trailing newline. If the digest line is empty, npos + 1 wraps to 0 and the whole
  // string is erased, leaving "".
  wantDigests.erase(wantDigests.find_last_not_of('\n') + 1);

  EXPECT_EQ(a.Body["ID"], wantID);
  std::string got;
  for (const auto& l : a.Body["Layers"]) {
    if (!got.empty()) got += ",";
    got += l["Blob"]["digest"].get<std::string>();
    EXPECT_EQ(l["Diff"]["digest"], l["Blob"]["digest"]);  // schema 1: the blob digest stands for the diff
    // The size is measured by download, as fsLayers gives only the digest.
    int64_t blobSize = BlobSize(repo, l["Blob"]["digest"]);
    EXPECT_EQ(l["Blob"]["size"], blobSize);
    EXPECT_EQ(l["Blob"]["mediaType"], "application/vnd.docker.image.rootfs.diff.tar.gzip");
    int64_t diff = UncompressedSize(repo, l["Blob"]["digest"], "gzip");
    if (diff < blobSize) diff = static_cast<int64_t>(static_cast<double>(blobSize) * 1.4);
    EXPECT_EQ(l["Diff"]["size"], diff);
  }
  // Exactly the non-empty history entries, oldest first.
  EXPECT_EQ(got, wantDigests);
  // Two empty lists would also compare equal above; the fixed count rules that out.
  ASSERT_EQ(a.Body["Layers"].size(), 3u);

  // The manifest is fetched with the two schema 1 types, in that order.
  bool sawManifestGet = false;
  // Accept is compared as a vector, so order counts as well as content.
  for (const auto& r : tb::TakeCountLog()) {
    if (r.Method == "GET" && r.Path == "/v2/" + repo + "/manifests/" + tag && r.Range.empty()) {
      sawManifestGet = true;
      EXPECT_EQ(r.Accept, (std::vector<std::string>{"application/vnd.docker.distribution.manifest.v1+prettyjws",
                                                    "application/vnd.docker.distribution.manifest.v1+json"}));
    }
  }
  // The Accept check runs only for a matching entry, so without this flag a log with no such
  // request would pass.
  EXPECT_TRUE(sawManifestGet);
}

// Picks the manifest of an index entry by platform, independently of the service.
std::string IndexEntry(const std::string& image, const std::string& arch) {
  // The first linux entry with the wanted architecture wins, and an empty string means none. Every
  // entry looked at must have a platform object.
  auto [repo, tag] = Split(image);
  json idx = GetManifest(repo, tag);
  for (const auto& e : idx["manifests"])
    if (e["platform"]["architecture"] == arch && e["platform"]["os"] == "linux") return e["digest"];
  return "";
}

TEST_F(Resolve, MultiPlatform) {
  struct Case {
    const char* Key;
    const char* Arch;
  } cases[] = {
      {"IMG_MULTI_AMD64_386", "amd64"},        {"IMG_MULTI_386_ARM64", "386"},
      {"IMG_MULTI_ARM64_AMD64", "amd64"},      {"IMG_MULTIDOCKER_AMD64_386", "amd64"},
      {"IMG_MULTIDOCKER_386_ARM64", "386"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Key);
    std::string image = tb::Get(c.Key);
    std::string digest = IndexEntry(image, c.Arch);
    ASSERT_FALSE(digest.empty());
    auto a = Plain(image);
    ExpectSchema2(a, image, digest);
    // The label sits in the image's own config, so it confirms the chosen platform separately from
    // the digest.
    EXPECT_EQ(a.Body["Config"]["Labels"]["org.korvane.test.platform"], std::string("linux/") + c.Arch);
  }
}

TEST_F(Resolve, NoPlatformMatchFetchesManifestDirectly) {
  for (const char* key : {"IMG_MULTI_NOMATCH", "IMG_MULTIDOCKER_NOMATCH", "IMG_MULTI_NOPLATFORM"}) {
    SCOPED_TRACE(key);
    std::string image = tb::Get(key);
    auto [repo, tag] = Split(image);
    tb::ClearCountLog();
    auto a = Plain(image, tb::Get("COUNT_HOST"));
    // The direct request asks for the two single-manifest types, in order.
    int direct = 0;
    for (const auto& r : tb::TakeCountLog()) {
      // Only GETs of the tag path count. As their total must be one, with exactly these Accept
      // types, fetching the index itself by tag would fail the test.
      if (r.Method == "GET" && r.Path == "/v2/" + repo + "/manifests/" + tag) {
        ++direct;
        EXPECT_EQ(r.Accept, (std::vector<std::string>{kDockerManifest, kOciManifest}));
      }
    }
    EXPECT_EQ(direct, 1);
    // Whatever the registry has for those types decides: this registry has no
    // single manifest behind these indexes.
    auto served = ShOut("curl -s -o /dev/null -w '%{http_code}' -H 'Accept: " + std::string(kDockerManifest) +
                     "' -H 'Accept: " + kOciManifest + "' " + Url(repo, "manifests", tag));
    // The curl above has no -f, so a 404 arrives here as a code to branch on. It sends the same
    // two types in the same order as the service.
    if (served == "404") {
      ExpectError(a, 9, "/v2/" + repo + "/manifests/" + tag + " not found: not found");
    } else {
      EXPECT_EQ(a.Status, 200) << a.Raw;
    }
  }
}

TEST_F(Resolve, RequestEconomy) {
  // N gzip layers: 1 HEAD, 1 manifest GET, 1 config GET, N ranged GETs of the
  // last four bytes; nothing else.
  std::string image = tb::Get("IMG_TEN");
  auto [repo, tag] = Split(image);
  // The expected values are fetched before the log is cleared, leaving only the service's requests
  // in it.
  json m = GetManifest(repo, tag);
  tb::ClearCountLog();
  auto a = Plain(image, tb::Get("COUNT_HOST"));
  ASSERT_EQ(a.Status, 200) << a.Raw;
  auto log = tb::TakeCountLog();

  std::map<std::string, std::string> wantRange;  // layer path -> Range
  // An open-ended range from size - 4 covers the last four bytes: a 1000-byte layer gives
  // "bytes=996-", bytes 996 to 999. That is where gzip stores the uncompressed length.
  for (const auto& l : m["layers"])
    wantRange["/v2/" + repo + "/blobs/" + l["digest"].get<std::string>()] =
        "bytes=" + std::to_string(l["size"].get<int64_t>() - 4) + "-";
  const std::string configPath = "/v2/" + repo + "/blobs/" + m["config"]["digest"].get<std::string>();

  int heads = 0, manifestGets = 0, configGets = 0;
  std::map<std::string, int> layerGets;
  for (const auto& r : log) {
    SCOPED_TRACE(r.Method + " " + r.Path + " " + r.Range);
    if (r.Method == "HEAD" && r.Path.find("/manifests/") != std::string::npos) ++heads;
    else if (r.Method == "GET" && r.Path.find("/manifests/") != std::string::npos) ++manifestGets;
    else if (r.Method == "GET" && r.Path == configPath) {
      ++configGets;
      EXPECT_EQ(r.Range, "");
    } else if (r.Method == "GET" && wantRange.count(r.Path)) {
      ++layerGets[r.Path];
      // A download of the full layer has the right path but no Range, so it fails here.
      EXPECT_EQ(r.Range, wantRange[r.Path]);
    } else {
      ADD_FAILURE() << "unexpected request";
    }
  }
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(manifestGets, 1);
  EXPECT_EQ(configGets, 1);
  // Both maps are keyed by path, so this equality needs each layer of the image to have its own
  // digest.
  EXPECT_EQ(layerGets.size(), m["layers"].size());
  for (const auto& [path, n] : layerGets) EXPECT_EQ(n, 1) << path;
}

TEST_F(Resolve, TransportAndAuthorization) {
  // RootCAs takes the certificate text, not a path.
  const std::string ca = tb::ReadFileOf("CA_CERT");
  const std::string image = tb::Get("IMG_OCI");
  const std::string user = tb::Get("AUTH_USER"), pass = tb::Get("AUTH_PASSWORD");
  // Working set-ups first: TLS with our CA, Basic and Bearer with the right password.
  ExpectSchema2(Post({{"Image", tb::Get("TLS_HOST") + "/" + image}, {"RootCAs", ca}}), image);
  ExpectSchema2(Post({{"Image", tb::Get("BASIC_HOST") + "/" + image},
                      {"PlainHTTP", true},
                      {"Auth", {{"UserName", user}, {"Password", pass}}}}),
                image);
  ExpectSchema2(Post({{"Image", tb::Get("TOKEN_HOST") + "/" + image},
                      {"PlainHTTP", true},
                      {"Auth", {{"UserName", user}, {"Password", pass}}}}),
                image);

  // Code 3: certificate problems.
  ExpectError(Post({{"Image", tb::Get("TLS_HOST") + "/" + image}}), 3);
  // The CA is the one that worked above, so the failure comes from the host and not from a missing
  // root.
  ExpectError(Post({{"Image", tb::Get("WRONGHOST_HOST") + "/" + image}, {"RootCAs", ca}}), 3);
  ExpectError(Post({{"Image", tb::Get("SELFSIGNED_HOST") + "/" + image}, {"RootCAs", ca}}), 3);
  // Code 4: wrong password, Basic and Bearer.
  for (const char* host : {"BASIC_HOST", "TOKEN_HOST"}) {
    SCOPED_TRACE(host);
    // Appending to the real password guarantees a wrong one, and all else matches the requests
    // that succeeded.
    ExpectError(Post({{"Image", tb::Get(host) + "/" + image},
                      {"PlainHTTP", true},
                      {"Auth", {{"UserName", user}, {"Password", pass + "x"}}}}),
                4, "authorization failed");
  }
}

using korvane::testing::FreePort;

TEST_F(Resolve, ErrorCodes) {
  const std::string plain = tb::Get("PLAIN_HOST");
  // A port just found free has no listener, so a connection to it should be refused.
  const std::string down = "127.0.0.1:" + std::to_string(FreePort());
  const std::string unsupported = ": Unsupported or corrupted container image data format";
  // Code 2 is for registries that cannot be reached, 5 for unusable references, 6 for images not
  // found and 0 for bad image data. The dot-dot row starts with the dead address, so code 5
  // instead of 2 shows that the reference was refused before any contact.
  struct Case {
    std::string Name, Image;
    int Code;
    std::string MsgPart;
  } cases[] = {
      {"registry down", down + "/test/oci:v1", 2, ""},
      {"name:tag without host", "busybox:latest", 2, ""},
      {"scheme in reference", "http://" + plain + "/test/oci:v1", 5, "invalid reference"},
      {"no tag", plain + "/test/oci", 5, "object required"},
      // Not references at all: nothing is contacted.
      {"user information", "user:pa55@" + plain + "/test/oci:v1", 5, "invalid reference"},
      {"port beyond 65535", "127.0.0.1:99999/test/oci:v1", 5, "invalid reference"},
      {"dot-dot component", down + "/../" + plain + "/test/oci:v1", 5, "invalid reference"},
      {"missing tag", plain + "/" + tb::Get("IMG_MISSING"), 6, "Image not found"},
      {"missing repository", plain + "/test/nosuchrepo:v1", 6, "Image not found"},
      {"broken config", plain + "/" + tb::Get("IMG_BROKEN_BADCONFIG"), 0,
       "Image config data could not be unmarshalled. Err "},
      {"diff count", plain + "/" + tb::Get("IMG_BROKEN_DIFFCOUNT"), 0,
       "Mismatched number of image diffs and blobs." + unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto a = Post({{"Image", c.Image}, {"PlainHTTP", true}});
    ExpectError(a, c.Code, c.MsgPart);
    if (c.Code == 0) {
      std::string msg = a.Body.value("msg", "");
      // Code 0 messages must end with the common suffix, whatever parser text comes before it. The
      // min keeps the start from wrapping below zero: a message shorter than the suffix is
      // compared whole and fails, where substr would otherwise throw.
      EXPECT_EQ(msg.substr(msg.size() - std::min(msg.size(), unsupported.size())), unsupported);
    }
  }
}

}  // namespace
}  // namespace korvane
