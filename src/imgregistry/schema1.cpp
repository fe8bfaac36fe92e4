/*
 * Decodes schema 1 manifests, where a layer's blob sum is matched by position with a history entry
 * whose V1Compatibility string is itself a JSON document. getImageInfo fetches the manifest,
 * checks it against the root descriptor and hands it to decodeSchemaV1, which turns the entries
 * into an image record and a list of layers. The layers are then resolved through the provider.
 * The image ID is a digest of the record as schemaV1ImageJSON writes it, so the exact bytes of
 * that output matter.
 */
#include "base/jsonread.h"
#include "base/jsonw.h"
#include "base/log.h"
#include "imgregistry/manager.h"
#include "oci/descriptor_json.h"
#include "oci/digest.h"

namespace korvane::imgregistry {

namespace json = base::json;

namespace {

struct fsLayer {
  std::string BlobSum;
};
struct history {
  std::string V1Compatibility;
};
// FSLayers[i] and History[i] describe the same layer; decodeSchemaV1 refuses lists of unequal
// length.
struct schemaV1Manifest {
  std::vector<fsLayer> FSLayers;
  std::vector<history> History;
};

void GoPrint(std::string& out, const fsLayer& l, const base::FmtSpec& spec) {
  base::GoStruct(out, spec).Field("BlobSum", l.BlobSum).End();
}
void GoPrint(std::string& out, const history& h, const base::FmtSpec& spec) {
  base::GoStruct(out, spec).Field("V1Compatibility", h.V1Compatibility).End();
}
void GoPrint(std::string& out, const schemaV1Manifest& m, const base::FmtSpec& spec) {
  base::GoStruct(out, spec).Field("FSLayers", m.FSLayers).Field("History", m.History).End();
}

// The decoded "v1Compatibility" document; optionals tell absent from zero.
struct schemaV1History {
  std::string Author;
  std::optional<oci::Time> Created;
  std::string Comment;
  std::optional<bool> ThrowAway;
  std::optional<int64_t> Size;
  std::optional<std::string> Architecture;
  std::optional<std::string> OS;
  oci::ImageConfig Config;
};

// If ExpectObject finds no object but reports no error, m stays empty, and decodeSchemaV1 then
// refuses it for its empty history.
base::Error parseManifest(const std::string& data, schemaV1Manifest& m) {
  auto doc = json::Parse(data);
  if (!doc.ok()) return doc.error();
  bool present;
  if (auto e = json::ExpectObject(&*doc, "schema1.Manifest", &present)) return e;
  if (!present) return base::Error();
  const auto* layers = json::Field(*doc, "fsLayers");
  if (auto e = json::ExpectArray(layers, "schema1.FSLayer", &present)) return e;
  if (present) {
    for (const auto& l : *layers) {
      fsLayer f;
      bool obj;
      if (auto e = json::ExpectObject(&l, "schema1.FSLayer", &obj)) return e;
      if (obj) {
        if (auto e = json::ReadString(json::Field(l, "blobSum"), f.BlobSum, "FSLayer.blobSum")) return e;
      }
      // An element without an object still adds an empty entry, so later layers keep the positions
      // that pair them with their history.
      m.FSLayers.push_back(std::move(f));
    }
  }
  const auto* hist = json::Field(*doc, "history");
  if (auto e = json::ExpectArray(hist, "schema1.History", &present)) return e;
  if (present) {
    for (const auto& h : *hist) {
      history r;
      bool obj;
      if (auto e = json::ExpectObject(&h, "schema1.History", &obj)) return e;
      if (obj) {
        if (auto e = json::ReadString(json::Field(h, "v1Compatibility"), r.V1Compatibility,
                                      "History.v1Compatibility"))
          return e;
      }
      m.History.push_back(std::move(r));
    }
  }
  return base::Error();
}

// The value is assigned only after read succeeds, so an absent, null or unreadable value leaves
// out as it was.
template <typename T, typename ReadFn>
base::Error readOptional(const json::Value* v, std::optional<T>& out, ReadFn read, std::string_view what) {
  if (!v || v->is_null()) return base::Error();
  T value{};
  if (auto e = read(v, value, what)) return e;
  out = std::move(value);
  return base::Error();
}

base::Error parseHistory(const std::string& data, schemaV1History& h) {
  auto doc = json::Parse(data);
  if (!doc.ok()) return doc.error();
  bool present;
  if (auto e = json::ExpectObject(&*doc, "schema1.v1History", &present)) return e;
  if (!present) return base::Error();
  const auto& v = *doc;
  if (auto e = json::ReadString(json::Field(v, "author"), h.Author, "author")) return e;
  const auto* created = json::Field(v, "created");
  if (created && !created->is_null()) {
    if (!created->is_string()) return base::New("Time.UnmarshalJSON: input is not a JSON string");
    auto t = oci::ParseRFC3339(created->get<std::string>());
    if (!t.ok()) return t.error();
    h.Created = *t;
  }
  if (auto e = json::ReadString(json::Field(v, "comment"), h.Comment, "comment")) return e;
  if (auto e = readOptional(json::Field(v, "throwaway"), h.ThrowAway, json::ReadBool, "throwaway")) return e;
  if (auto e = readOptional(json::Field(v, "Size"), h.Size, json::ReadInt64, "Size")) return e;
  if (auto e = readOptional(json::Field(v, "architecture"), h.Architecture, json::ReadString, "architecture"))
    return e;
  if (auto e = readOptional(json::Field(v, "os"), h.OS, json::ReadString, "os")) return e;
  if (auto e = oci::ReadImageConfig(json::Field(v, "config"), h.Config)) return e;
  return base::Error();
}

// Wrapping the sentinel lets ProtocolError recognise the failure with base::Is, while msg carries
// the detail.
base::Error unsupported(const std::string& msg) { return base::Wrap(content::ErrUnsupportedImageFormat(), msg); }

}  // namespace

// Each V1Compatibility entry is parsed before it can be skipped, so one malformed entry refuses
// the whole image, even if its layer would have been dropped.
base::Result<schemaV1Image> decodeSchemaV1(const std::string& name, const std::string& data,
                                           const oci::PlatformMatcher& selector) {
  schemaV1Manifest m;
  if (auto e = parseManifest(data, m))
    return unsupported(base::Sprintf("Image manifest data could not be unmarshalled. Err %v", e));
  if (m.History.empty()) return unsupported("Invalid V1 image manifest format. Manifest history empty");
  if (m.History.size() != m.FSLayers.size()) return unsupported("Length of history not equal to number of layers");
  log::Debugf("Image %s v1 manifest data %+v", name, m);

  auto compatErr = [](const base::Error& e) {
    return unsupported(base::Sprintf("Image manifest V1Compatibility could not be unmarshalled. Err %v", e));
  };
  // Entry 0 supplies the image's config even when the loop below skips its layer.
  schemaV1History newest;
  if (auto e = parseHistory(m.History[0].V1Compatibility, newest)) return compatErr(e);

  schemaV1Image out;
  out.config = newest.Config;
  out.record.Config = newest.Config;
  out.record.RootFS.Type = "layers";

  // Schema 1 lists the newest layer first, so walking backwards puts the base layer first in the
  // result. The test comes before the decrement: three entries give j = 2, 1, 0, and the unsigned
  // index is not used after it wraps.
  for (size_t j = m.History.size(); j-- > 0;) {
    schemaV1History h;
    if (auto e = parseHistory(m.History[j].V1Compatibility, h)) return compatErr(e);
    // The platform is tested only when an entry names both architecture and OS; an entry that
    // lacks either one is kept.
    if (h.Architecture && h.OS) {
      oci::Platform p;
      p.Architecture = *h.Architecture;
      p.OS = *h.OS;
      if (!selector.Match(p)) continue;
    }
    // An explicit throwaway flag outweighs the size: false with Size 0 keeps the layer, while Size
    // 0 without a flag drops it. With neither field present the layer is kept.
    bool empty = h.ThrowAway ? *h.ThrowAway : (h.Size && *h.Size == 0);
    if (empty) continue;

    // Skipped entries never get this far, so History, DiffIDs and layers stay equal in length and
    // order.
    oci::History rec;
    rec.Author = h.Author;
    rec.Comment = h.Comment;
    rec.Created = h.Created.value_or(oci::Time{});
    out.record.History.push_back(std::move(rec));

    // Schema 1 has no diff IDs, so the blob digest takes that place in the record and in the diff
    // descriptor, from whose digest PullImageLayers builds its chain.
    const std::string& blobSum = m.FSLayers[j].BlobSum;
    out.record.RootFS.DiffIDs.push_back(blobSum);
    oci::Descriptor blob;
    blob.Digest = blobSum;
    // -1 stands for an unknown size, as the manifest gives none for the compressed blob.
    blob.Size = -1;
    oci::Descriptor diff;
    diff.MediaType = oci::MediaTypeDockerSchema2Layer;
    diff.Digest = blobSum;
    diff.Size = h.Size.value_or(-1);
    out.layers.emplace_back(std::move(blob), std::move(diff));
  }
  return out;
}

// getImageID hashes these bytes, so changing the key order, the writer's argument or the empty
// architecture and os would give the same image a different ID.
std::string schemaV1ImageJSON(const oci::Image& image) {
  base::JsonWriter w("   ");
  w.BeginObject();
  w.Key("architecture").String("");
  w.Key("os").String("");
  w.Key("config");
  oci::WriteImageConfig(w, image.Config);
  w.Key("rootfs").BeginObject();
  w.Key("type").String(image.RootFS.Type);
  w.Key("diff_ids");
  // If no layer was kept, diff_ids is written as null rather than an empty array, and history is
  // left out altogether.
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
      // created is written even when the time is unset, as the zero time, whereas an empty author
      // or comment is omitted.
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

// Schema 1 has no config blob whose digest could name the image, so the ID is computed from the
// JSON built here.
base::Result<std::string> schemaV1ImageMgr::getImageID(const oci::Image& image) {
  return oci::FromBytes(schemaV1ImageJSON(image));
}

base::Result<protocol::ResolvedImageData> schemaV1ImageMgr::getImageInfo(const base::Context& ctx,
                                                                         const std::string& name,
                                                                         const content::FetcherEx& fetcher,
                                                                         std::shared_ptr<content::Provider> provider,
                                                                         const oci::Descriptor& desc,
                                                                         const oci::PlatformMatcher& selector) {
  auto data = fetcher.ManifestData(ctx, {oci::MediaTypeDockerSchema1ManifestSigned, oci::MediaTypeDockerSchema1Manifest});
  // The manifest must be the one the root descriptor names.
  if (data.ok()) {
    // A failed check replaces data with its error, so a fetch failure and a mismatch are logged
    // and returned by the same block below.
    if (auto e = content::VerifyDocument(desc, *data)) data = e;
  }
  if (!data.ok()) {
    log::Errorf("Image %s manifest desc %+v fetch failed. Err %v", name, desc, data.error());
    return data.error();
  }
  auto img = decodeSchemaV1(name, *data, selector);
  if (!img.ok()) return img.error();

  // These pointers refer to elements of img->layers, so that vector must not grow or go away
  // before ResolveLayers returns.
  std::vector<content::LayerResolver*> resolvers;
  for (auto& l : img->layers) resolvers.push_back(&l);
  protocol::ResolvedImageData out;
  out.Layers = content::ResolveLayers(ctx, resolvers, provider);
  out.layersSet = true;
  auto id = getImageID(img->record);
  if (!id.ok()) return id.error();
  out.ID = *id;
  out.Config = img->config;
  return out;
}

}  // namespace korvane::imgregistry
