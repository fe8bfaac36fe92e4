/*
 * Checks the reading of image documents, from timestamps and media types up to the walk that finds
 * a manifest for a platform. The walker tests build small JSON documents in an in-memory Store,
 * which names each by its hash and records every read made through its fetch function.
 * FindManifest starts from a root descriptor, follows indexes down to a manifest and asks for
 * amd64 throughout. Each generated manifest carries its architecture as an annotation, which is
 * how a test sees which one was chosen. The list of reads shows what the walk did not need to
 * fetch.
 */
#include <gtest/gtest.h>

#include <map>

#include "oci/digest.h"
#include "oci/manifest.h"

namespace korvane::oci {
namespace {

// ---------------------------------------------------------------- times

TEST(Time, RoundTrip) {
  // Formatting normalizes without moving the time: trailing zeros of the fraction go (.120 becomes
  // .12), digits past the ninth are dropped, and +00:00 becomes Z. Other offsets stay as written
  // and are not converted to UTC.
  struct Case {
    const char* In;
    const char* Out;
  } cases[] = {
      {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05.000000000Z", "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05.120Z", "2024-01-02T03:04:05.12Z"},
      {"2024-01-02T03:04:05.000000001Z", "2024-01-02T03:04:05.000000001Z"},
      {"2024-01-02T03:04:05.1234567891234Z", "2024-01-02T03:04:05.123456789Z"},
      {"2016-02-29T23:59:59+02:00", "2016-02-29T23:59:59+02:00"},
      {"2016-06-01T00:00:00.5-07:30", "2016-06-01T00:00:00.5-07:30"},
      {"2016-06-01T00:00:00+00:00", "2016-06-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.In);
    ASSERT_TRUE(t.ok()) << c.In << ": " << t.error().Text();
    EXPECT_EQ(FormatRFC3339Nano(*t), c.Out);
  }
  // A default Time is the first instant of year 1, not the Unix epoch.
  EXPECT_EQ(FormatRFC3339Nano(Time{}), "0001-01-01T00:00:00Z");
}

// Near misses, each wrong in one place: a day missing from that year (2023 has no 29 February),
// hour 24, second 60, a dot without digits, an offset without a colon or of 24 hours, a lower-case
// "t", and text after the zone.
TEST(Time, RejectsMalformed) {
  for (const char* bad : {"", "2024-01-02", "2024-01-02 03:04:05Z", "2024-01-02T03:04:05", "2024-13-02T03:04:05Z",
                          "2023-02-29T03:04:05Z", "2024-01-02T24:00:00Z", "2024-01-02T03:04:60Z",
                          "2024-01-02T03:04:05.Z", "2024-01-02T03:04:05+0200", "2024-01-02T03:04:05+24:00",
                          "2024-01-02t03:04:05Z", "2024-01-02T03:04:05Zx"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
}

// ---------------------------------------------------------------- documents

TEST(Manifest, ValidateMediaType) {
  // The body must not contradict its declared type. A telling key counts whatever its case and
  // even when its value is null, so "FSLAYERS":null is still refused. A type that is neither
  // manifest nor index is not held to this, so a body with both config and manifests passes there.
  struct Case {
    const char* Doc;
    const char* Mt;
    bool Ok;
  } cases[] = {
      {R"({"config":{},"layers":[]})", MediaTypeImageManifest, true},
      {R"({"manifests":[]})", MediaTypeImageIndex, true},
      {R"({"fsLayers":[]})", MediaTypeImageManifest, false},
      {R"({"FSLAYERS":null})", MediaTypeDockerSchema2Manifest, false},
      {R"({"manifests":[]})", MediaTypeImageManifest, false},
      {R"({"mediaType":"application/vnd.oci.image.index.v1+json"})", MediaTypeDockerSchema2Manifest, false},
      {R"({"config":{}})", MediaTypeImageIndex, false},
      {R"({"layers":null})", MediaTypeDockerSchema2ManifestList, false},
      {R"({"mediaType":"application/vnd.oci.image.manifest.v1+json"})", MediaTypeImageIndex, false},
      {R"({"config":{},"manifests":[]})", "application/x-other", true},
      {R"({"mediaType":5})", MediaTypeImageManifest, false},
      {"not json", MediaTypeImageManifest, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateMediaType(c.Doc, c.Mt).ok(), c.Ok) << c.Doc << " as " << c.Mt;
}

// Keys match in any case, so "OS" fills the same field as "os". One field of the wrong type fails
// the whole document instead of being left empty.
TEST(Manifest, ParseImageRejectsWrongTypes) {
  auto img = ParseImage(R"({"architecture":"amd64","OS":"linux","rootfs":{"type":"layers","diff_ids":["a","b"]},
                            "config":{"Env":["A=1"]},"created":"2024-01-02T03:04:05Z","history":[{"created_by":"x"}]})");
  ASSERT_TRUE(img.ok()) << img.error().Text();
  EXPECT_EQ(img->OS, "linux");
  EXPECT_EQ(img->RootFS.DiffIDs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(img->Config.Env, (std::vector<std::string>{"A=1"}));
  for (const char* bad : {R"({"rootfs":{"diff_ids":"a"}})", R"({"config":[]})", R"({"created":"yesterday"})",
                          R"({"architecture":1})", R"([])", "this is not JSON {"}) {
    EXPECT_FALSE(ParseImage(bad).ok()) << bad;
  }
}

// ---------------------------------------------------------------- walker

const base::Error& TestNotFound() {
  // Static, so the returned reference stays valid and the tests can look for this same error
  // inside what FindManifest returns.
  static const base::Error e = base::NotFound("not found");
  return e;
}

// Documents by digest; counts reads.
struct Store {
  std::map<std::string, std::string> Blobs;
  std::vector<std::string> Reads;

  // The digest and size come from the data itself, so the descriptor fits its blob. Adding the
  // same data twice keeps one entry.
  Descriptor Add(const std::string& mediaType, const std::string& data, std::optional<Platform> p = std::nullopt) {
    Descriptor d;
    d.MediaType = mediaType;
    d.Digest = FromBytes(data);
    d.Size = static_cast<int64_t>(data.size());
    d.Platform = std::move(p);
    Blobs[d.Digest] = data;
    return d;
  }
  // The returned function holds a pointer to this Store, which must outlive it. A read is recorded
  // before the lookup, so failed reads count too.
  FetchFunc Fetch() {
    return [this](const Descriptor& d) -> base::Result<std::string> {
      Reads.push_back(d.Digest);
      auto it = Blobs.find(d.Digest);
      if (it == Blobs.end()) return base::New("blob " + d.Digest + " missing");
      return it->second;
    };
  }
};

Platform P(const std::string& arch) {
  Platform p;
  p.OS = "linux";
  p.Architecture = arch;
  return p;
}

// Strings are joined without escaping, so media types, digests and platform names must hold no
// quotes or backslashes. The platform key is written only when the descriptor has one.
std::string DescJSON(const Descriptor& d) {
  std::string s = R"({"mediaType":")" + d.MediaType + R"(","digest":")" + d.Digest +
                  R"(","size":)" + std::to_string(d.Size);
  if (d.Platform)
    s += R"(,"platform":{"architecture":")" + d.Platform->Architecture + R"(","os":")" + d.Platform->OS + R"("})";
  return s + "}";
}

class Walker : public ::testing::Test {
 protected:
  // One single-platform manifest per architecture, each with its own config.
  Descriptor ManifestFor(const std::string& arch) {
    // The config is stored as a blob of its own because the walk reads it to judge an entry that
    // has no platform in its index.
    auto cfg = store.Add("application/vnd.oci.image.config.v1+json",
                         R"({"architecture":")" + arch + R"(","os":"linux","rootfs":{"type":"layers","diff_ids":[]}})");
    return store.Add(MediaTypeImageManifest,
                     R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":)" +
                         DescJSON(cfg) + R"(,"layers":[],"annotations":{"arch":")" + arch + R"("}})");
  }
  static std::string IndexOfJSON(const std::vector<Descriptor>& entries) {
    std::string s = R"({"schemaVersion":2,"manifests":[)";
    for (size_t i = 0; i < entries.size(); ++i) s += (i ? "," : "") + DescJSON(entries[i]);
    return s + "]}";
  }
  // The body has no mediaType key, so the same JSON can be stored as an OCI index or as a Docker
  // manifest list.
  Descriptor IndexOf(const std::vector<Descriptor>& entries, const std::string& mt = MediaTypeImageIndex) {
    return store.Add(mt, IndexOfJSON(entries));
  }
  // Works on a copy and changes only the descriptor. The platform is not part of the manifest
  // body, so the digest stays right.
  Descriptor WithPlatform(Descriptor d, const std::string& arch) {
    d.Platform = P(arch);
    return d;
  }
  // The matcher made by Only is a temporary that lives until this call has returned.
  base::Result<Manifest> Find(const Descriptor& root) {
    return FindManifest(store.Fetch(), root, *Only(P("amd64")), TestNotFound());
  }
  // Each test gets a new fixture, so blobs and reads start empty. A test that walks more than once
  // must clear Reads itself before counting.
  Store store;
};

// A root that is already a manifest leaves nothing to choose from, so arm64 is returned although
// amd64 was asked for.
TEST_F(Walker, RootManifestIsTakenWithoutPlatformTest) {
  auto root = ManifestFor("arm64");
  auto m = Find(root);
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_EQ(m->Annotations["arch"], "arm64");
  EXPECT_EQ(store.Reads, std::vector<std::string>{root.Digest});  // no config read
}

// Preference beats list order: amd64 wins even when listed last, and 386 is taken only when there
// is no amd64.
TEST_F(Walker, IndexPicksPreferredPlatform) {
  struct Case {
    std::vector<std::string> Archs;
    std::string Want;
  } cases[] = {
      {{"amd64", "386"}, "amd64"},
      {{"386", "amd64"}, "amd64"},
      {{"386", "arm64"}, "386"},
      {{"arm64", "s390x", "amd64"}, "amd64"},
  };
  for (const auto& c : cases) {
    std::vector<Descriptor> entries;
    for (const auto& a : c.Archs) entries.push_back(WithPlatform(ManifestFor(a), a));
    auto root = IndexOf(entries);
    // Reads pile up over the cases, so the count below needs a fresh start.
    store.Reads.clear();
    auto m = Find(root);
    ASSERT_TRUE(m.ok()) << m.error().Text();
    EXPECT_EQ(m->Annotations["arch"], c.Want);
    // The index and the chosen manifest, nothing else.
    EXPECT_EQ(store.Reads.size(), 2u);
  }
}

// The entry says "i386" while the selector knows "386", so this also shows that index platforms
// are normalized before matching.
TEST_F(Walker, DockerManifestListIsAnIndex) {
  auto m386 = ManifestFor("386");
  m386.MediaType = MediaTypeImageManifest;
  auto root = IndexOf({WithPlatform(ManifestFor("arm64"), "arm64"), WithPlatform(m386, "i386")},
                      MediaTypeDockerSchema2ManifestList);
  auto m = Find(root);
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_EQ(m->Annotations["arch"], "386");
}

TEST_F(Walker, NoMatchIsNotFound) {
  auto root = IndexOf({WithPlatform(ManifestFor("arm64"), "arm64"), WithPlatform(ManifestFor("s390x"), "s390x")});
  auto m = Find(root);
  ASSERT_FALSE(m.ok());
  // The text names the index searched, and the caller's own not-found error stays reachable
  // beneath it.
  EXPECT_EQ(m.error().Text(), "no match for platform in manifest " + root.Digest + ": not found");
  EXPECT_TRUE(base::IsNotFound(m.error()));
  EXPECT_TRUE(base::Is(m.error(), TestNotFound()));
}

TEST_F(Walker, EntriesWithoutPlatformComeLastAndAreTestedByTheirConfig) {
  // The platform-less entry goes after the amd64 one even though listed first.
  auto root = IndexOf({ManifestFor("386"), WithPlatform(ManifestFor("amd64"), "amd64")});
  auto m = Find(root);
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_EQ(m->Annotations["arch"], "amd64");

  // Only the first kept entry is followed: its config says arm64, so nothing
  // is found even though a later entry is amd64.
  auto root2 = IndexOf({ManifestFor("arm64"), ManifestFor("amd64")});
  auto m2 = Find(root2);
  ASSERT_FALSE(m2.ok());
  EXPECT_TRUE(base::IsNotFound(m2.error()));

  // The same two architectures in the other order: the first config now says amd64, so that
  // manifest is taken.
  auto root3 = IndexOf({ManifestFor("amd64"), ManifestFor("arm64")});
  auto m3 = Find(root3);
  ASSERT_TRUE(m3.ok()) << m3.error().Text();
  EXPECT_EQ(m3->Annotations["arch"], "amd64");
}

// The inner index has no platform in the outer one, yet it is entered, and the choice is made
// among its entries.
TEST_F(Walker, NestedIndexIsFollowed) {
  auto inner = IndexOf({WithPlatform(ManifestFor("amd64"), "amd64")});
  auto root = IndexOf({inner});
  auto m = Find(root);
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_EQ(m->Annotations["arch"], "amd64");
}

// Indexes that lead back to a document already read, or ever deeper: the walk
// ends with its own error after a bounded number of reads (a registry can
// answer a digest with whatever it likes).
TEST_F(Walker, CyclesAndDeepNestingEndTheWalk) {
  // a -> b -> a, and a -> a, with documents served whatever their hash.
  auto entry = [](const std::string& digest) {
    Descriptor d;
    d.MediaType = MediaTypeImageIndex;
    d.Digest = digest;
    // Any size will do, as the fetch function below looks only at the digest.
    d.Size = 100;
    return d;
  };
  // These serve only as well-formed names. The bodies given under them do not hash to them, since
  // a real cycle would need documents that contain their own hashes.
  const std::string a = FromBytes("a"), b = FromBytes("b");
  std::map<std::string, std::string> lies = {{a, IndexOfJSON({entry(b)})}, {b, IndexOfJSON({entry(a)})}};
  int reads = 0;
  FetchFunc fetch = [&](const Descriptor& d) -> base::Result<std::string> {
    ++reads;
    // A digest outside the map makes at() throw, so a walk that strays fails the test.
    return lies.at(d.Digest);
  };
  // Root a is the first read and b the second. The entry in b names a again, which is refused
  // before a third read.
  auto m = FindManifest(fetch, entry(a), *Only(P("amd64")), TestNotFound());
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Text(), "manifest: " + b + " refers back to " + a);
  EXPECT_FALSE(base::IsNotFound(m.error())) << "no fallback fetch for a cycle";
  EXPECT_EQ(reads, 2);

  // The shortest cycle: a is read once, and its entry is refused because it names a itself.
  lies[a] = IndexOfJSON({entry(a)});
  reads = 0;
  m = FindManifest(fetch, entry(a), *Only(P("amd64")), TestNotFound());
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Text(), "manifest: " + a + " refers back to " + a);
  EXPECT_EQ(reads, 1);

  // Honest indexes nested as deep as allowed are followed; one more is refused.
  for (int extra : {0, 1}) {
    SCOPED_TRACE(extra);
    Descriptor d = WithPlatform(ManifestFor("amd64"), "amd64");
    // Each wrapping index contains its child's digest and so has a different one itself, which
    // keeps the cycle check out of this test. The root added afterwards does not count towards the
    // limit: with a limit of 8, nine indexes in a row pass and ten do not.
    for (int i = 0; i < kMaxIndexDepth + extra; ++i) d = IndexOf({d});
    Descriptor root = IndexOf({d});
    store.Reads.clear();
    auto found = Find(root);
    if (extra == 0) {
      ASSERT_TRUE(found.ok()) << found.error().Text();
    } else {
      ASSERT_FALSE(found.ok());
      // Only the start is compared, because the digest at the end belongs to whichever index was
      // refused.
      EXPECT_EQ(found.error().Text().rfind("manifest: indexes nested deeper than 8 at sha256:", 0), 0u)
          << found.error().Text();
      // The root and the indexes down to the limit are read, nine in all for a limit of 8. The
      // next one is refused before it is fetched.
      EXPECT_EQ(store.Reads.size(), static_cast<size_t>(kMaxIndexDepth + 1));
    }
  }
}

TEST_F(Walker, Refusals) {
  // A document whose body does not fit its declared media type.
  auto idxBody = IndexOf({WithPlatform(ManifestFor("amd64"), "amd64")});
  // Same digest and body, but declared as a manifest, so the fetch succeeds and the check of the
  // body has to catch it.
  Descriptor asManifest = idxBody;
  asManifest.MediaType = MediaTypeImageManifest;
  auto m = Find(asManifest);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Text(), "manifest: invalid desc " + idxBody.Digest +
                                  ": media-type: expected manifest but found index (" +
                                  MediaTypeImageManifest + ")");
  // A contradictory document must not look like a missing one, or the caller would try its
  // fallback.
  EXPECT_FALSE(base::IsNotFound(m.error()));

  auto s1 = store.Add(MediaTypeDockerSchema2Manifest, R"({"schemaVersion":1,"fsLayers":[],"history":[]})");
  m = Find(s1);
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().Text().find("schema 1 not supported"), std::string::npos) << m.error().Text();

  // Unknown media types are "not found" (the caller falls back to a direct fetch).
  Descriptor odd = ManifestFor("amd64");
  odd.MediaType = "";
  m = Find(odd);
  ASSERT_FALSE(m.ok());
  // The two spaces are where the empty media type is printed.
  EXPECT_EQ(m.error().Text(), "unexpected media type  for " + odd.Digest + ": not found");
  EXPECT_TRUE(base::IsNotFound(m.error()));

  // Read errors pass unchanged.
  Descriptor missing = odd;
  // The media type is made valid again so that the walk gets as far as the fetch, which fails
  // because nothing was stored under this digest.
  missing.MediaType = MediaTypeImageManifest;
  missing.Digest = FromBytes("nothing");
  m = Find(missing);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Text(), "blob " + missing.Digest + " missing");
}

}  // namespace
}  // namespace korvane::oci
