/*
 * Checks how a Docker schema 1 manifest is turned into a layer list and an image record, and how
 * the image ID follows from that record. The tests build manifest text from v1Compatibility
 * documents, decode it with the default platform selector, then look at the layers, the JSON
 * rendered from the record and the digest of that JSON. Blob digests encode the index of the entry
 * they belong to, so an expected digest also says which entry survived and where it landed. Input
 * runs newest first, while decoded layers and history run oldest first.
 */
#include <gtest/gtest.h>

#include "base/jsonw.h"
#include "image/manager.h"
#include "oci/digest.h"

namespace korvane::image {
namespace {

// The repeated character makes a digest recognisable at sight: Sum('5') is the blob of entry 5.
std::string Sum(char c) { return "sha256:" + std::string(64, c); }

// A schema 1 manifest from v1Compatibility documents, newest first; blob
// sums are sha256:000..., sha256:111..., in the same order.
std::string Manifest(const std::vector<std::string>& compat, bool signed_ = false) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("schemaVersion").Int(1);
  w.Key("name").String("test/schema1");
  w.Key("fsLayers").BeginArray();
  // One blob is written per document, so both arrays always have equal length; a mismatch has to
  // be written by hand, as in the Errors test. The digit is '0' + i, so more than ten entries
  // would give characters that are not digits.
  for (size_t i = 0; i < compat.size(); ++i) w.BeginObject().Key("blobSum").String(Sum(char('0' + i))).EndObject();
  w.EndArray();
  w.Key("history").BeginArray();
  // The document goes in as a JSON string, not as nested JSON. Malformed text such as "not json"
  // therefore leaves the outer manifest valid and reaches the second parsing step.
  for (const auto& c : compat) w.BeginObject().Key("v1Compatibility").String(c).EndObject();
  w.EndArray();
  if (signed_) w.Key("signatures").Raw(R"([{"header":{"alg":"ES256"},"signature":"x","protected":"y"}])");
  w.EndObject();
  return w.Take();
}

// The expectations below need a default selector that accepts linux/amd64 and rejects linux/arm64.
base::Result<SchemaV1Image> Decode(const std::vector<std::string>& compat) {
  return DecodeSchemaV1("reg/test/schema1:v1", Manifest(compat), *NewPlatformSelector());
}

std::string ID(const std::vector<std::string>& compat) {
  auto img = Decode(compat);
  // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void. The
  // error text is evaluated only when the check fails.
  EXPECT_TRUE(img.ok()) << img.error().Text();
  // There is no record to hash after a failed decode. The empty result differs from any digest,
  // and the failure above has already been recorded.
  if (!img.ok()) return "";
  return *schemaV1ImageMgr::getImageID(img->Record);
}

TEST(SchemaV1, KeptLayersAndImageJSON) {
  const std::vector<std::string> compat = {
      // 0, newest: kept (throwaway false beats Size 0); its config is the image's.
      R"({"architecture":"amd64","os":"linux","created":"2024-05-06T07:08:09.123456780+02:00",
          "author":"Ann \"A\" <ann@example.com>","comment":"tab\there\u2028","Size":0,"throwaway":false,
          "config":{"User":"app","Env":["PATH=/bin","Q=a&&b"],"Cmd":["/bin/sh","-c","echo <hi>"],
                    "ExposedPorts":{"80/tcp":{},"443/tcp":{}},"Labels":{"b":"2","a":"1","B":"0"},
                    "Volumes":{"/data":{}},"WorkingDir":"/w","StopSignal":"SIGTERM","ArgsEscaped":true}})",
      // 1: Size 0 without throwaway: empty.
      R"({"created":"2024-05-06T07:00:00Z","Size":0,"author":"dropped"})",
      // 2: other platform.
      R"({"architecture":"arm64","os":"linux","created":"2024-05-06T06:00:00Z","Size":100})",
      // 3: throwaway wins over a large Size.
      R"({"created":"2024-05-06T05:00:00Z","throwaway":true,"Size":99999})",
      // 4: neither Size nor throwaway: kept, diff size unknown; no created.
      R"({"author":"x"})",
      // 5, oldest: kept with its Size.
      R"({"created":"2024-05-06T04:00:00.5Z","Size":1234})",
  };
  auto img = Decode(compat);
  ASSERT_TRUE(img.ok()) << img.error().Text();

  // Entries 1, 2 and 3 are dropped, which leaves 5, 4 and 0 in that order. ASSERT, since the loop
  // below indexes three layers.
  ASSERT_EQ(img->Layers.size(), 3u);
  struct Want {
    std::string Digest;
    // -1 means unknown, as for entry 4, which states no Size. Entry 0 states Size 0, so its 0 is a
    // known value.
    int64_t DiffSize;
  } want[] = {{Sum('5'), 1234}, {Sum('4'), -1}, {Sum('0'), 0}};
  for (size_t i = 0; i < 3; ++i) {
    // Schema 1 gives a layer only its blobSum, so the blob's media type stays empty and its size
    // -1, and the same digest serves for both blob and diff.
    const auto& l = img->Layers[i];
    EXPECT_EQ(l.blobDesc.MediaType, "");
    EXPECT_EQ(l.blobDesc.Digest, want[i].Digest);
    EXPECT_EQ(l.blobDesc.Size, -1);
    EXPECT_EQ(l.diffDesc.MediaType, "application/vnd.docker.image.rootfs.diff.tar");
    EXPECT_EQ(l.diffDesc.Digest, want[i].Digest);
    EXPECT_EQ(l.diffDesc.Size, want[i].DiffSize);
  }
  EXPECT_EQ(img->Config.User, "app");
  EXPECT_EQ(img->Config.Env, (std::vector<std::string>{"PATH=/bin", "Q=a&&b"}));

  const std::string wantJSON = R"({
   "architecture": "",
   "os": "",
   "config": {
      "User": "app",
      "ExposedPorts": {
         "443/tcp": {},
         "80/tcp": {}
      },
      "Env": [
         "PATH=/bin",
         "Q=a\u0026\u0026b"
      ],
      "Cmd": [
         "/bin/sh",
         "-c",
         "echo \u003chi\u003e"
      ],
      "Volumes": {
         "/data": {}
      },
      "WorkingDir": "/w",
      "Labels": {
         "B": "0",
         "a": "1",
         "b": "2"
      },
      "StopSignal": "SIGTERM",
      "ArgsEscaped": true
   },
   "rootfs": {
      "type": "layers",
      "diff_ids": [
         "sha256:5555555555555555555555555555555555555555555555555555555555555555",
         "sha256:4444444444444444444444444444444444444444444444444444444444444444",
         "sha256:0000000000000000000000000000000000000000000000000000000000000000"
      ]
   },
   "history": [
      {
         "created": "2024-05-06T04:00:00.5Z"
      },
      {
         "created": "0001-01-01T00:00:00Z",
         "author": "x"
      },
      {
         "created": "2024-05-06T07:08:09.12345678+02:00",
         "author": "Ann \"A\" \u003cann@example.com\u003e",
         "comment": "tab\there\u2028"
      }
   ]
})";
  EXPECT_EQ(SchemaV1ImageJSON(img->Record), wantJSON);
  // sha256 of wantJSON, computed outside this program.
  EXPECT_EQ(*schemaV1ImageMgr::getImageID(img->Record),
            "sha256:0adeacf39691b5cd46019e3f119ddc0e0b0842fe08ec5cdccdd3aecf742ff46d");
}

// One entry for each reason to drop: Size 0, throwaway, and another platform. Losing every entry
// is still a successful decode, unlike an empty history.
TEST(SchemaV1, AllEntriesDropped) {
  auto img = Decode({R"({"Size":0})", R"({"throwaway":true})", R"({"architecture":"arm64","os":"linux"})"});
  ASSERT_TRUE(img.ok()) << img.error().Text();
  EXPECT_TRUE(img->Layers.empty());
  // With nothing kept, diff_ids is null rather than an empty array, and the history member is left
  // out altogether.
  const std::string wantJSON = R"({
   "architecture": "",
   "os": "",
   "config": {},
   "rootfs": {
      "type": "layers",
      "diff_ids": null
   }
})";
  EXPECT_EQ(SchemaV1ImageJSON(img->Record), wantJSON);
  EXPECT_EQ(*schemaV1ImageMgr::getImageID(img->Record), oci::FromBytes(wantJSON));
}

// Entry 0 matches only once x86_64 and Linux are normalised. Entries 2 and 3 name a foreign
// architecture or os but lack the other member, so they are not tested and stay.
TEST(SchemaV1, PlatformNormalisedAndOnlyTestedWithBothMembers) {
  auto img = Decode({R"({"architecture":"x86_64","os":"Linux"})", R"({"architecture":"i386","os":""})",
                     R"({"architecture":"arm64"})", R"({"os":"windows"})", R"({"architecture":"","os":"linux"})"});
  ASSERT_TRUE(img.ok()) << img.error().Text();
  std::vector<std::string> got;
  for (const auto& l : img->Layers) got.push_back(l.blobDesc.Digest);
  // Oldest first; entry 4 has an empty architecture and is dropped.
  EXPECT_EQ(got, (std::vector<std::string>{Sum('3'), Sum('2'), Sum('1'), Sum('0')}));
}

TEST(SchemaV1, IDFollowsKeptEntriesOnly) {
  // Entries 0 and 3 are kept; 1 is empty and 2 is for another platform, so edits to those two must
  // leave the ID alone.
  const std::vector<std::string> base = {
      R"({"created":"2024-01-01T00:00:00Z","author":"a","comment":"c","config":{"Env":["X=1"]}})",
      R"({"created":"2023-01-01T00:00:00Z","Size":0,"author":"dropped","comment":"dropped"})",
      R"({"created":"2022-01-01T00:00:00Z","architecture":"arm64","os":"linux","author":"other"})",
      R"({"created":"2021-01-01T00:00:00Z","author":"b","Size":10})",
  };
  const std::string id = ID(base);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(ID(base), id);  // deterministic

  // Replaces one entry of the base list; Changes says whether the ID must then differ.
  struct Change {
    size_t Entry;
    std::string Compat;
    bool Changes;
  } changes[] = {
      {0, R"({"created":"2024-01-01T00:00:01Z","author":"a","comment":"c","config":{"Env":["X=1"]}})", true},
      {0, R"({"created":"2024-01-01T00:00:00Z","author":"A","comment":"c","config":{"Env":["X=1"]}})", true},
      {0, R"({"created":"2024-01-01T00:00:00Z","author":"a","comment":"C","config":{"Env":["X=1"]}})", true},
      {0, R"({"created":"2024-01-01T00:00:00Z","author":"a","comment":"c","config":{"Env":["X=2"]}})", true},
      {3, R"({"created":"2021-01-01T00:00:00.1Z","author":"b","Size":10})", true},
      {3, R"({"created":"2021-01-01T00:00:00Z","author":"b","comment":"new","Size":10})", true},
      // The size does not enter the record.
      {3, R"({"created":"2021-01-01T00:00:00Z","author":"b","Size":11})", false},
      // Same instant, other offset: the offset is part of the text.
      {3, R"({"created":"2021-01-01T01:00:00+01:00","author":"b","Size":10})", true},
      {1, R"({"created":"2020-01-01T00:00:00Z","Size":0,"author":"changed","comment":"changed"})", false},
      {2, R"({"created":"2020-01-01T00:00:00Z","architecture":"arm64","os":"linux","author":"changed"})", false},
      // Config of an older entry is not used.
      {3, R"({"created":"2021-01-01T00:00:00Z","author":"b","Size":10,"config":{"User":"u"}})", false},
  };
  for (const auto& c : changes) {
    // A fresh copy each time, so that every change is measured against the base alone.
    auto compat = base;
    compat[c.Entry] = c.Compat;
    EXPECT_EQ(ID(compat) != id, c.Changes) << "entry " << c.Entry << ": " << c.Compat;
  }
}

TEST(SchemaV1, SignedManifestDecodes) {
  auto img = DecodeSchemaV1("r", Manifest({R"({"Size":5})"}, true), *NewPlatformSelector());
  ASSERT_TRUE(img.ok()) << img.error().Text();
  EXPECT_EQ(img->Layers.size(), 1u);
}

TEST(SchemaV1, Errors) {
  const std::string suffix = ": Unsupported or corrupted container image data format";
  // The second case has one layer and no history, yet expects the empty-history message: that
  // check comes before the length comparison.
  struct Case {
    std::string Manifest;
    std::string Prefix;  // of the message, before the suffix
  } cases[] = {
      {Manifest({}), "Invalid V1 image manifest format. Manifest history empty"},
      {R"({"fsLayers":[{"blobSum":"a"}],"history":[]})", "Invalid V1 image manifest format. Manifest history empty"},
      {R"({"fsLayers":[],"history":[{"v1Compatibility":"{}"}]})", "Length of history not equal to number of layers"},
      {"not json", "Image manifest data could not be unmarshalled. Err "},
      {R"({"fsLayers":{},"history":[]})", "Image manifest data could not be unmarshalled. Err "},
      {Manifest({"{}", "not json"}), "Image manifest V1Compatibility could not be unmarshalled. Err "},
      {Manifest({R"({"Size":"12"})"}), "Image manifest V1Compatibility could not be unmarshalled. Err "},
      {Manifest({"{}", R"({"throwaway":1})"}), "Image manifest V1Compatibility could not be unmarshalled. Err "},
      {Manifest({R"({"created":"yesterday"})"}), "Image manifest V1Compatibility could not be unmarshalled. Err "},
  };
  for (const auto& c : cases) {
    auto img = DecodeSchemaV1("r", c.Manifest, *NewPlatformSelector());
    // Stops here on an unexpected success, since error() is read next.
    ASSERT_FALSE(img.ok()) << c.Manifest;
    const auto& text = img.error().Text();
    // Only the start and the end of the message are compared, which leaves the parser's own
    // wording in between free to vary.
    EXPECT_EQ(text.rfind(c.Prefix, 0), 0u) << text;
    // The length test comes first so that the subtraction cannot wrap around on a short message.
    EXPECT_TRUE(text.size() > suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0)
        << text;
    // The root cause must stay recognisable beneath the added message text, so callers can test
    // for the error itself instead of its wording.
    EXPECT_TRUE(base::RootCause(img.error()).SameAs(registry::ErrUnsupportedImageFormat())) << text;
  }
}

}  // namespace
}  // namespace korvane::image
