/*
 * Turns a Docker schema 1 manifest into an image's layers, config and ID. getImageInfo fetches and
 * verifies the manifest, then DecodeSchemaV1 parses it along with the second JSON document held as
 * a string in each history entry. The layers that pass its filters go to the registry resolver.
 * The record built beside them is only an input to the ID: SchemaV1ImageJSON serialises it and
 * getImageID hashes the bytes, so a change in either decoding or serialising can change image IDs.
 */
#include "base/jsonread.h"
#include "base/jsonw.h"
#include "base/log.h"
#include "image/manager.h"
#include "oci/descriptor_json.h"
#include "oci/digest.h"

namespace korvane::image {

namespace json = base::json;

namespace {

struct fsLayer {
  std::string BlobSum;
};
// V1Compatibility is JSON inside a JSON string: ParseManifest leaves it as text and ParseHistory
// decodes it later.
struct history {
  std::string V1Compatibility;
};
// The two lists run in parallel, newest entry first: FSLayers[i] is the blob of History[i].
struct schemaV1Manifest {
  std::vector<fsLayer> FSLayers;
  std::vector<history> History;
};

}  // namespace
}  // namespace korvane::image

// These specialisations must stand outside korvane::image and before the Debugf call that formats
// a manifest. The manifest's formatter relies on the other two for its list elements.
template <>
struct fmt::formatter<korvane::image::fsLayer> : korvane::base::StructFormatter {
  format_context::iterator format(const korvane::image::fsLayer& l, format_context& ctx) const {
    return korvane::base::Struct(ctx.out(), Plus).Field("BlobSum", l.BlobSum).End();
  }
};
template <>
struct fmt::formatter<korvane::image::history> : korvane::base::StructFormatter {
  format_context::iterator format(const korvane::image::history& h, format_context& ctx) const {
    return korvane::base::Struct(ctx.out(), Plus).Field("V1Compatibility", h.V1Compatibility).End();
  }
};
template <>
struct fmt::formatter<korvane::image::schemaV1Manifest> : korvane::base::StructFormatter {
  format_context::iterator format(const korvane::image::schemaV1Manifest& m, format_context& ctx) const {
    return korvane::base::Struct(ctx.out(), Plus).Field("FSLayers", m.FSLayers).Field("History", m.History).End();
  }
};

namespace korvane::image {
namespace {

// The decoded "v1Compatibility" document; optionals tell absent from zero.
struct schemaV1History {
  std::string Author;
  std::optional<oci::Time> Created;
  std::string Comment;
  std::optional<bool> ThrowAway;
  // Absent means unknown, while 0 marks an entry without a layer unless ThrowAway says otherwise.
  std::optional<int64_t> Size;
  std::optional<std::string> Architecture;
  std::optional<std::string> OS;
  oci::ImageConfig Config;
};

// Describes the expected JSON as targets bound to m's own fields, which json::Read then fills, so
// m must outlive the call.
base::Error ParseManifest(const std::string& data, schemaV1Manifest& m) {
  auto target = json::Object(m, {.Type = "struct schema1.Manifest", .What = "schema1.Manifest"}, [](json::Fields& f, schemaV1Manifest& doc) {
    f.Add("fsLayers", json::List<fsLayer>(doc.FSLayers, "[]schema1.FSLayer", "schema1.FSLayer", [](fsLayer& l) {
      return json::Object(l, {.Type = "struct schema1.FSLayer", .What = "schema1.FSLayer", .Record = "FSLayer"},
                          [](json::Fields& fields, fsLayer& layer) { fields.Add("blobSum", layer.BlobSum); });
    }));
    f.Add("history", json::List<history>(doc.History, "[]schema1.History", "schema1.History", [](history& h) {
      return json::Object(h, {.Type = "struct schema1.History", .What = "schema1.History", .Record = "History"},
                          [](json::Fields& fields, history& entry) { fields.Add("v1Compatibility", entry.V1Compatibility); });
    }));
  });
  return json::Read(data, *target);
}

base::Error ParseHistory(const std::string& data, schemaV1History& out) {
  auto target = json::Object(out, {.Type = "struct schema1.v1History", .What = "schema1.v1History"}, [](json::Fields& f, schemaV1History& h) {
    f.Add("author", h.Author);
    f.Add("created", oci::TimeTarget(h.Created));
    f.Add("comment", h.Comment);
    f.Add("throwaway", h.ThrowAway);
    // Spelled with a capital S, unlike the other keys here.
    f.Add("Size", h.Size);
    f.Add("architecture", h.Architecture);
    f.Add("os", h.OS);
    f.Add("config", oci::ImageConfigTarget(h.Config));
  });
  return json::Read(data, *target);
}

// Gives the decoding failures of DecodeSchemaV1 one common error kind, with msg as the detail.
base::Error Unsupported(const std::string& msg) { return base::Wrap(registry::ErrUnsupportedImageFormat(), msg); }

}  // namespace

base::Result<SchemaV1Image> DecodeSchemaV1(const std::string& name, const std::string& data,
                                           const oci::PlatformMatcher& selector) {
  schemaV1Manifest m;
  if (auto e = ParseManifest(data, m))
    return Unsupported(base::Sprintf("Image manifest data could not be unmarshalled. Err {}", e));
  // Guards the History[0] access below.
  if (m.History.empty()) return Unsupported("Invalid V1 image manifest format. Manifest history empty");
  // The loop below uses one index for both lists, so unequal lengths would pair entries with the
  // wrong blobs or read out of bounds.
  if (m.History.size() != m.FSLayers.size()) return Unsupported("Length of history not equal to number of layers");
  log::Debugf("Image {} v1 manifest data {:+}", name, m);

  auto compatErr = [](const base::Error& e) {
    return Unsupported(base::Sprintf("Image manifest V1Compatibility could not be unmarshalled. Err {}", e));
  };
  // Entry 0 is the newest and supplies the config of the whole image, whether or not the loop
  // below keeps its layer.
  schemaV1History newest;
  if (auto e = ParseHistory(m.History[0].V1Compatibility, newest)) return compatErr(e);

  SchemaV1Image out;
  out.Config = newest.Config;
  out.Record.Config = newest.Config;
  out.Record.RootFS.Type = "layers";

  // Walks from oldest to newest, so layers, diff IDs and history come out base layer first. The
  // decrement sits in the test because j is unsigned: three entries give 2, 1, 0 and then stop.
  for (size_t j = m.History.size(); j-- > 0;) {
    schemaV1History h;
    if (auto e = ParseHistory(m.History[j].V1Compatibility, h)) return compatErr(e);
    // Only an entry naming both architecture and OS can be filtered out; one lacking either is
    // kept for every platform.
    if (h.Architecture && h.OS) {
      oci::Platform p;
      p.Architecture = *h.Architecture;
      p.OS = *h.OS;
      if (!selector.Match(p)) continue;
    }
    // An explicit throwaway wins over the size: false with Size 0 keeps the layer, no throwaway
    // with Size 0 drops it, and with neither present it is kept.
    bool empty = h.ThrowAway ? *h.ThrowAway : (h.Size && *h.Size == 0);
    if (empty) continue;

    oci::History rec;
    rec.Author = h.Author;
    rec.Comment = h.Comment;
    rec.Created = h.Created.value_or(oci::Time{});
    out.Record.History.push_back(std::move(rec));

    const std::string& blobSum = m.FSLayers[j].BlobSum;
    // Schema 1 carries no digest of the uncompressed layer, so the blob digest stands in for the
    // diff ID here and in diff below.
    out.Record.RootFS.DiffIDs.push_back(blobSum);
    oci::Descriptor blob;
    blob.Digest = blobSum;
    // The manifest gives no blob size; -1 marks it as unknown.
    blob.Size = -1;
    oci::Descriptor diff;
    diff.MediaType = oci::MediaTypeDockerSchema2Layer;
    diff.Digest = blobSum;
    diff.Size = h.Size.value_or(-1);
    out.Layers.emplace_back(std::move(blob), std::move(diff));
  }
  return out;
}

// The exact bytes returned are hashed into the image ID, so key order, indentation and the choice
// between null, empty and omitted values must stay stable.
std::string SchemaV1ImageJSON(const oci::Image& image) {
  base::JsonWriter w("   ");
  w.BeginObject();
  w.Key("architecture").String("");
  w.Key("os").String("");
  w.Key("config");
  oci::WriteImageConfig(w, image.Config);
  w.Key("rootfs").BeginObject();
  w.Key("type").String(image.RootFS.Type);
  w.Key("diff_ids");
  // An empty list is written as null, not [], whereas an empty history below is left out
  // altogether.
  if (image.RootFS.DiffIDs.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& d : image.RootFS.DiffIDs) w.String(d);
    w.EndArray();
  }
  w.EndObject();
  if (!image.History.empty()) {
    w.Key("history").BeginArray();
    for (const auto& h : image.History) {
      w.BeginObject();
      // A missing time is written as the zero time, so this key is present in each entry, unlike
      // author and comment.
      w.Key("created").String(oci::FormatRFC3339Nano(h.Created.value_or(oci::Time{})));
      if (!h.Author.empty()) w.Key("author").String(h.Author);
      if (!h.Comment.empty()) w.Key("comment").String(h.Comment);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

// Schema 2 uses the config blob's digest as ID; here the ID is computed from the generated JSON
// instead.
base::Result<std::string> schemaV1ImageMgr::getImageID(const oci::Image& image) {
  return oci::FromBytes(SchemaV1ImageJSON(image));
}

base::Result<ResolvedImage> schemaV1ImageMgr::getImageInfo(const base::Context& ctx,
                                                                         const std::string& name,
                                                                         const registry::FetcherEx& fetcher,
                                                                         std::shared_ptr<registry::Provider> provider,
                                                                         const oci::Descriptor& desc,
                                                                         const oci::PlatformMatcher& selector) {
  auto data = fetcher.ManifestData(ctx, {oci::MediaTypeDockerSchema1ManifestSigned, oci::MediaTypeDockerSchema1Manifest});
  // The manifest must be the one the root descriptor names.
  if (data.ok()) {
    // Storing the error in data lets the branch below log and return fetch and verification
    // failures alike.
    if (auto e = registry::VerifyDocument(desc, *data)) data = e;
  }
  if (!data.ok()) {
    log::Errorf("Image {} manifest desc {:+} fetch failed. Err {}", name, desc, data.error());
    return data.error();
  }
  auto img = DecodeSchemaV1(name, *data, selector);
  if (!img.ok()) return img.error();

  std::vector<registry::LayerResolver*> resolvers;
  // The pointers refer to elements of img->Layers, so that vector must not grow or go away while
  // the resolvers are in use.
  for (auto& l : img->Layers) resolvers.push_back(&l);
  ResolvedImage out;
  out.Layers = registry::ResolveLayers(ctx, resolvers, provider, LayerLookups);
  auto id = getImageID(img->Record);
  if (!id.ok()) return id.error();
  out.ID = *id;
  out.Config = img->Config;
  return out;
}

}  // namespace korvane::image
