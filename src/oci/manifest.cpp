#include "oci/manifest.h"

#include <algorithm>
#include <cstdio>

#include "oci/descriptor_json.h"

namespace korvane::oci {

namespace json = base::json;

// ---------------------------------------------------------------- times

namespace {

bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

int DaysIn(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) return 29;
  return days[month - 1];
}

}  // namespace

base::Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&]() { return base::Errorf("parsing time %q as RFC 3339: invalid syntax", std::string(s)); };
  Time t;
  // 2006-01-02T15:04:05
  if (s.size() < 20) return bad();
  if (!Digits(s, 0, 4, &t.Year) || s[4] != '-' || !Digits(s, 5, 2, &t.Month) || s[7] != '-' ||
      !Digits(s, 8, 2, &t.Day) || s[10] != 'T' || !Digits(s, 11, 2, &t.Hour) || s[13] != ':' ||
      !Digits(s, 14, 2, &t.Minute) || s[16] != ':' || !Digits(s, 17, 2, &t.Second))
    return bad();
  if (t.Month < 1 || t.Month > 12 || t.Day < 1 || t.Day > DaysIn(t.Year, t.Month) || t.Hour > 23 ||
      t.Minute > 59 || t.Second > 59)
    return base::Errorf("parsing time %q: field out of range", std::string(s));
  size_t i = 19;
  if (s[i] == '.') {
    ++i;
    size_t start = i;
    int ns = 0, n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (n < 9) {
        ns = ns * 10 + (s[i] - '0');
        ++n;
      }
      ++i;
    }
    if (i == start) return bad();
    for (; n < 9; ++n) ns *= 10;
    t.Nanosecond = ns;
  }
  if (i >= s.size()) return bad();
  if (s[i] == 'Z') {
    if (i + 1 != s.size()) return bad();
    return t;
  }
  if (s[i] != '+' && s[i] != '-') return bad();
  int hh, mm;
  if (s.size() != i + 6 || !Digits(s, i + 1, 2, &hh) || s[i + 3] != ':' || !Digits(s, i + 4, 2, &mm)) return bad();
  if (hh > 23 || mm > 59) return base::Errorf("parsing time %q: timezone offset out of range", std::string(s));
  t.OffsetSeconds = (hh * 60 + mm) * 60 * (s[i] == '-' ? -1 : 1);
  return t;
}

std::string FormatRFC3339Nano(const Time& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.Year, t.Month, t.Day, t.Hour, t.Minute,
                t.Second);
  std::string out = buf;
  if (t.Nanosecond != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", t.Nanosecond);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (t.OffsetSeconds == 0) {
    out += 'Z';
  } else {
    int off = t.OffsetSeconds < 0 ? -t.OffsetSeconds : t.OffsetSeconds;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.OffsetSeconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
    out += buf;
  }
  return out;
}

// ---------------------------------------------------------------- readers

namespace {

base::Error ReadTime(const json::Value* v, std::optional<Time>& out, std::string_view what) {
  if (!v || v->is_null()) return base::Error();
  if (!v->is_string()) return base::New("Time.UnmarshalJSON: input is not a JSON string");
  auto t = ParseRFC3339(v->get<std::string>());
  if (!t.ok()) return t.error();
  out = *t;
  return base::Error();
}

base::Error ReadDescriptorList(const json::Value* v, std::vector<Descriptor>& out, std::string_view what) {
  bool present;
  if (auto e = json::ExpectArray(v, what, &present)) return e;
  out.clear();
  if (!present) return base::Error();
  for (const auto& e : *v) {
    Descriptor d;
    if (auto err = ReadDescriptor(&e, d)) return err;
    out.push_back(std::move(d));
  }
  return base::Error();
}

base::Result<json::Value> ParseObjectDoc(std::string_view data, std::string_view what) {
  auto doc = json::Parse(data);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object() && !doc->is_null()) return json::TypeError(*doc, std::string("v1.") + std::string(what), what);
  return doc;
}

}  // namespace

base::Result<Manifest> ParseManifest(std::string_view data) {
  auto doc = ParseObjectDoc(data, "Manifest");
  if (!doc.ok()) return doc.error();
  Manifest m;
  const auto& v = *doc;
  if (auto e = json::ReadInt64(json::Field(v, "schemaVersion"), m.SchemaVersion, "Manifest.schemaVersion")) return e;
  if (auto e = json::ReadString(json::Field(v, "mediaType"), m.MediaType, "Manifest.mediaType")) return e;
  if (auto e = ReadDescriptor(json::Field(v, "config"), m.Config)) return e;
  if (auto e = ReadDescriptorList(json::Field(v, "layers"), m.Layers, "Manifest.layers")) return e;
  if (auto e = json::ReadStringMap(json::Field(v, "annotations"), m.Annotations, "Manifest.annotations")) return e;
  return m;
}

base::Result<Index> ParseIndex(std::string_view data) {
  auto doc = ParseObjectDoc(data, "Index");
  if (!doc.ok()) return doc.error();
  Index idx;
  const auto& v = *doc;
  if (auto e = json::ReadInt64(json::Field(v, "schemaVersion"), idx.SchemaVersion, "Index.schemaVersion")) return e;
  if (auto e = json::ReadString(json::Field(v, "mediaType"), idx.MediaType, "Index.mediaType")) return e;
  if (auto e = ReadDescriptorList(json::Field(v, "manifests"), idx.Manifests, "Index.manifests")) return e;
  if (auto e = json::ReadStringMap(json::Field(v, "annotations"), idx.Annotations, "Index.annotations")) return e;
  return idx;
}

base::Result<Image> ParseImage(std::string_view data) {
  auto doc = ParseObjectDoc(data, "Image");
  if (!doc.ok()) return doc.error();
  Image img;
  const auto& v = *doc;
  if (auto e = ReadTime(json::Field(v, "created"), img.Created, "Image.created")) return e;
  if (auto e = json::ReadString(json::Field(v, "author"), img.Author, "Image.author")) return e;
  if (auto e = json::ReadString(json::Field(v, "architecture"), img.Architecture, "Image.architecture")) return e;
  if (auto e = json::ReadString(json::Field(v, "os"), img.OS, "Image.os")) return e;
  if (auto e = json::ReadString(json::Field(v, "variant"), img.Variant, "Image.variant")) return e;
  if (auto e = ReadImageConfig(json::Field(v, "config"), img.Config)) return e;
  bool present;
  const auto* rootfs = json::Field(v, "rootfs");
  if (auto e = json::ExpectObject(rootfs, "v1.RootFS", &present)) return e;
  if (present) {
    if (auto e = json::ReadString(json::Field(*rootfs, "type"), img.RootFS.Type, "RootFS.type")) return e;
    if (auto e = json::ReadStringList(json::Field(*rootfs, "diff_ids"), img.RootFS.DiffIDs, "RootFS.diff_ids"))
      return e;
  }
  const auto* history = json::Field(v, "history");
  if (auto e = json::ExpectArray(history, "v1.History", &present)) return e;
  if (present) {
    for (const auto& h : *history) {
      History rec;
      bool obj;
      if (auto e = json::ExpectObject(&h, "v1.History", &obj)) return e;
      if (obj) {
        if (auto e = ReadTime(json::Field(h, "created"), rec.Created, "History.created")) return e;
        if (auto e = json::ReadString(json::Field(h, "created_by"), rec.CreatedBy, "History.created_by")) return e;
        if (auto e = json::ReadString(json::Field(h, "author"), rec.Author, "History.author")) return e;
        if (auto e = json::ReadString(json::Field(h, "comment"), rec.Comment, "History.comment")) return e;
        if (auto e = json::ReadBool(json::Field(h, "empty_layer"), rec.EmptyLayer, "History.empty_layer")) return e;
      }
      img.History.push_back(std::move(rec));
    }
  }
  return img;
}

base::Error ValidateMediaType(std::string_view data, std::string_view mt) {
  auto doc = ParseObjectDoc(data, "Manifest");
  if (!doc.ok()) return doc.error();
  const auto& v = *doc;
  std::string docType;
  if (auto e = json::ReadString(json::Field(v, "mediaType"), docType, "mediaType")) return e;
  // A member counts as present whatever its value, null included.
  auto has = [&](std::string_view key) { return json::Field(v, key) != nullptr; };
  if (has("fsLayers")) return base::New("media-type: schema 1 not supported");
  if (mt == MediaTypeDockerSchema2Manifest || mt == MediaTypeImageManifest) {
    if (has("manifests") || docType == MediaTypeDockerSchema2ManifestList || docType == MediaTypeImageIndex)
      return base::Errorf("media-type: expected manifest but found index (%s)", std::string(mt));
  } else if (mt == MediaTypeDockerSchema2ManifestList || mt == MediaTypeImageIndex) {
    if (has("config") || has("layers") || docType == MediaTypeDockerSchema2Manifest ||
        docType == MediaTypeImageManifest)
      return base::Errorf("media-type: expected index but found manifest (%s)", std::string(mt));
  }
  return base::Error();
}

// ---------------------------------------------------------------- walker

namespace {

struct manifestWalker {
  const FetchFunc& fetch;
  const Descriptor& root;
  const PlatformMatcher& matcher;
  const base::Error& errNotFound;
  std::vector<Manifest> found;
  bool wasIndex = false;
  std::vector<std::string> seen;  // digests of the documents read on the way down

  base::Result<std::string> readChecked(const Descriptor& desc) {
    auto data = fetch(desc);
    if (!data.ok()) return data.error();
    if (auto e = ValidateMediaType(*data, desc.MediaType))
      return base::Errorf("manifest: invalid desc %s: %w", desc.Digest, e);
    return data;
  }

  base::Error walk(const Descriptor& desc, int depth) {
    const auto& mt = desc.MediaType;
    if (std::find(seen.begin(), seen.end(), desc.Digest) != seen.end())
      return base::Errorf("manifest: %s refers back to %s", seen.back(), desc.Digest);
    seen.push_back(desc.Digest);
    if (mt == MediaTypeDockerSchema2Manifest || mt == MediaTypeImageManifest) {
      auto data = readChecked(desc);
      if (!data.ok()) return data.error();
      auto m = ParseManifest(*data);
      if (!m.ok()) return m.error();
      if (desc.Digest != root.Digest) {
        if (desc.Platform) {
          if (!matcher.Match(*desc.Platform)) return base::Error();
        } else {
          auto cfg = fetch(m->Config);
          if (!cfg.ok()) return cfg.error();
          auto img = ParseImage(*cfg);
          if (!img.ok()) return img.error();
          Platform p;
          p.OS = img->OS;
          p.Architecture = img->Architecture;
          if (!matcher.Match(Normalize(p))) return base::Error();
        }
      }
      found.push_back(std::move(*m));
      return base::Error();
    }
    if (mt == MediaTypeDockerSchema2ManifestList || mt == MediaTypeImageIndex) {
      auto data = readChecked(desc);
      if (!data.ok()) return data.error();
      auto idx = ParseIndex(*data);
      if (!idx.ok()) return idx.error();
      std::vector<Descriptor> kept;
      for (auto& d : idx->Manifests) {
        if (!d.Platform || matcher.Match(*d.Platform)) kept.push_back(std::move(d));
      }
      std::stable_sort(kept.begin(), kept.end(), [&](const Descriptor& a, const Descriptor& b) {
        if (!a.Platform) return false;
        if (!b.Platform) return true;
        return matcher.Less(*a.Platform, *b.Platform);
      });
      wasIndex = true;
      if (kept.empty()) return base::Error();
      const std::string& next = kept.front().MediaType;
      if ((next == MediaTypeDockerSchema2ManifestList || next == MediaTypeImageIndex) && depth + 1 > kMaxIndexDepth)
        return base::Errorf("manifest: indexes nested deeper than %d at %s", static_cast<int64_t>(kMaxIndexDepth),
                            desc.Digest);
      return walk(kept.front(), depth + 1);
    }
    return base::Errorf("unexpected media type %v for %v: %w", mt, desc.Digest, errNotFound);
  }
};

}  // namespace

base::Result<Manifest> FindManifest(const FetchFunc& fetch, const Descriptor& root, const PlatformMatcher& matcher,
                                    const base::Error& errNotFound) {
  manifestWalker w{fetch, root, matcher, errNotFound, {}, false, {}};
  if (auto e = w.walk(root, 0)) return e;
  if (w.found.empty()) {
    if (w.wasIndex) return base::Errorf("no match for platform in manifest %v: %w", root.Digest, errNotFound);
    return base::Errorf("manifest %v: %w", root.Digest, errNotFound);
  }
  return std::move(w.found.front());
}

}  // namespace korvane::oci
