/*
 * Parses and formats RFC 3339 times, reads manifests, indexes and image configurations from JSON,
 * and finds the one manifest that fits a platform. FindManifest starts a ManifestWalker at the
 * root descriptor; at each step the walker fetches a document, checks its body against the media
 * type its descriptor claims, then parses it. An index leads on to its best entry, a manifest ends
 * the walk. The walker tells "nothing matched" apart from a failure by returning no error with
 * Found left empty, which FindManifest then turns into an error.
 */
#include "oci/manifest.h"

#include <algorithm>
#include <cstdio>

#include "oci/descriptor_json.h"

namespace korvane::oci {

namespace json = base::json;

// ---------------------------------------------------------------- times

namespace {

// Reads exactly n decimal digits at pos, so "07" gives 7 and a sign or space is refused. Running
// past the end of s returns false, and *out is written only on success.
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

// month has to be 1 to 12, as it indexes the table; ParseRFC3339 tests the month before it calls
// this. Century years are leap only when divisible by 400: February has 29 days in 2000 and 28 in
// 1900.
int DaysIn(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) return 29;
  return days[month - 1];
}

}  // namespace

base::Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&]() { return base::Errorf("parsing time {:q} as RFC 3339: invalid syntax", std::string(s)); };
  Time t;
  // 2006-01-02T15:04:05
  if (s.size() < 20) return bad();
  // The size check above guarantees these 19 fixed characters and at least one more for the zone,
  // so each index here and s[19] below is in range.
  if (!Digits(s, 0, 4, &t.Year) || s[4] != '-' || !Digits(s, 5, 2, &t.Month) || s[7] != '-' ||
      !Digits(s, 8, 2, &t.Day) || s[10] != 'T' || !Digits(s, 11, 2, &t.Hour) || s[13] != ':' ||
      !Digits(s, 14, 2, &t.Minute) || s[16] != ':' || !Digits(s, 17, 2, &t.Second))
    return bad();
  // Second 60 is refused, so a leap second does not parse.
  if (t.Month < 1 || t.Month > 12 || t.Day < 1 || t.Day > DaysIn(t.Year, t.Month) || t.Hour > 23 ||
      t.Minute > 59 || t.Second > 59)
    return base::Errorf("parsing time {:q}: field out of range", std::string(s));
  size_t i = 19;
  if (s[i] == '.') {
    ++i;
    size_t start = i;
    int ns = 0, n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are read but dropped, which truncates instead of rounding and keeps
      // ns within an int.
      if (n < 9) {
        ns = ns * 10 + (s[i] - '0');
        ++n;
      }
      ++i;
    }
    if (i == start) return bad();
    // Scales the fraction to nanoseconds: ".5" leaves ns = 5 and n = 1, and eight more rounds make
    // it 500000000.
    for (; n < 9; ++n) ns *= 10;
    t.Nanosecond = ns;
  }
  // A fraction may have used up the rest of the string, and a time without a zone is not accepted.
  if (i >= s.size()) return bad();
  if (s[i] == 'Z') {
    if (i + 1 != s.size()) return bad();
    return t;
  }
  if (s[i] != '+' && s[i] != '-') return bad();
  int hh, mm;
  // An offset is exactly six characters, such as +05:30. The size is compared first, so the
  // indexes after it are in range and trailing text is refused.
  if (s.size() != i + 6 || !Digits(s, i + 1, 2, &hh) || s[i + 3] != ':' || !Digits(s, i + 4, 2, &mm)) return bad();
  if (hh > 23 || mm > 59) return base::Errorf("parsing time {:q}: timezone offset out of range", std::string(s));
  // +05:30 gives (5 * 60 + 30) * 60 = 19800, and -05:30 gives -19800. The other fields stay in
  // local time; the offset is recorded beside them, not applied.
  t.OffsetSeconds = (hh * 60 + mm) * 60 * (s[i] == '-' ? -1 : 1);
  return t;
}

// Not the exact inverse of ParseRFC3339 on text: an offset of +00:00 comes back as Z, and trailing
// zeros of a fraction are lost.
std::string FormatRFC3339Nano(const Time& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.Year, t.Month, t.Day, t.Hour, t.Minute,
                t.Second);
  std::string out = buf;
  // The test for zero is also what lets the trimming loop stop at a digit: 500000000 becomes
  // ".500000000" and then ".5", while zero would be cut down to a bare dot.
  if (t.Nanosecond != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", t.Nanosecond);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (t.OffsetSeconds == 0) {
    out += 'Z';
  } else {
    // The sign is taken off before dividing so that hours and minutes are both positive: -19800
    // gives 19800, then 5 and 330 % 60 = 30, printed as -05:30.
    int off = t.OffsetSeconds < 0 ? -t.OffsetSeconds : t.OffsetSeconds;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.OffsetSeconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
    out += buf;
  }
  return out;
}

// ---------------------------------------------------------------- readers

namespace {

class RFC3339Target : public json::Target {
 public:
  explicit RFC3339Target(std::optional<Time>& out) : json::Target("time.Time", json::Name()), out_(out) {}
  void Reset() override { out_.reset(); }
  // The kinds other than string are overridden one by one so that they give the same fixed text.
  // Object and Array report it through typeErr and return nullptr, as there is nothing to read the
  // members into.
  base::Error Bool(bool) override { return NotString(); }
  base::Error Number(std::string_view) override { return NotString(); }
  base::Error String(std::string&& s) override {
    auto t = ParseRFC3339(s);
    // A time that does not parse leaves out_ as it was.
    if (!t.ok()) return t.error();
    out_ = *t;
    return base::Error();
  }
  std::unique_ptr<json::Members> Object(const json::Limits&, base::Error* typeErr) override {
    *typeErr = NotString();
    return nullptr;
  }
  std::unique_ptr<json::Elements> Array(const json::Limits&, base::Error* typeErr) override {
    *typeErr = NotString();
    return nullptr;
  }

 private:
  static base::Error NotString() { return base::New("Time.UnmarshalJSON: input is not a JSON string"); }
  std::optional<Time>& out_;
};

}  // namespace

std::unique_ptr<json::Target> TimeTarget(std::optional<Time>& out) { return std::make_unique<RFC3339Target>(out); }

namespace {

std::unique_ptr<json::Target> DescriptorList(std::vector<Descriptor>& out, std::string_view typeName,
                                             json::Name what) {
  return json::List<Descriptor>(out, typeName, what, [](Descriptor& d) { return DescriptorTarget(d, "v1.Descriptor"); });
}

// A whole document: an object (or null) read by describe into a T.
template <typename T, typename Describe>
base::Result<T> ReadDocument(std::string_view data, std::string_view typeName, std::string_view what,
                             std::string_view record, Describe describe) {
  // The target fills out by reference, so both live in this frame until reading ends. If reading
  // fails, the partly filled out is dropped and only the error is returned.
  T out;
  auto target = json::Object(out, {.Type = typeName, .What = what, .Record = record}, std::move(describe));
  if (auto e = json::Read(data, *target)) return e;
  return out;
}

}  // namespace

// Maps the members but does not judge them: neither the value of schemaVersion nor the media type
// is checked here. ReadChecked runs ValidateMediaType on the same bytes beforehand.
base::Result<Manifest> ParseManifest(std::string_view data) {
  return ReadDocument<Manifest>(data, "v1.Manifest", "Manifest", "Manifest", [](json::Fields& f, Manifest& m) {
    f.Add("schemaVersion", m.SchemaVersion);
    f.Add("mediaType", m.MediaType);
    f.Add("config", DescriptorTarget(m.Config, "v1.Descriptor"));
    f.Add("layers", DescriptorList(m.Layers, "[]Manifest.layers", "Manifest.layers"));
    f.Add("annotations", m.Annotations);
  });
}

// The entries keep the order of the document, which Walk uses to break ties between equally good
// platforms.
base::Result<Index> ParseIndex(std::string_view data) {
  return ReadDocument<Index>(data, "v1.Index", "Index", "Index", [](json::Fields& f, Index& idx) {
    f.Add("schemaVersion", idx.SchemaVersion);
    f.Add("mediaType", idx.MediaType);
    f.Add("manifests", DescriptorList(idx.Manifests, "[]Index.manifests", "Index.manifests"));
    f.Add("annotations", idx.Annotations);
  });
}

base::Result<Image> ParseImage(std::string_view data) {
  return ReadDocument<Image>(data, "v1.Image", "Image", "Image", [](json::Fields& f, Image& img) {
    f.Add("created", TimeTarget(img.Created));
    f.Add("author", img.Author);
    f.Add("architecture", img.Architecture);
    f.Add("os", img.OS);
    f.Add("variant", img.Variant);
    f.Add("config", ImageConfigTarget(img.Config));
    f.Add("rootfs", json::Object(img.RootFS, {.Type = "struct v1.RootFS", .What = "v1.RootFS", .Record = "RootFS"},
                                 [](json::Fields& rf, RootFS& r) { rf.Add("type", r.Type).Add("diff_ids", r.DiffIDs); }));
    // Each history entry gets an object target of its own, bound to that list element, and its
    // created time goes through the same TimeTarget as the image's.
    f.Add("history", json::List<History>(img.History, "[]v1.History", "v1.History", [](History& item) {
      return json::Object(item, {.Type = "struct v1.History", .What = "v1.History", .Record = "History"},
                          [](json::Fields& hf, History& h) {
                            hf.Add("created", TimeTarget(h.Created));
                            hf.Add("created_by", h.CreatedBy);
                            hf.Add("author", h.Author);
                            hf.Add("comment", h.Comment);
                            hf.Add("empty_layer", h.EmptyLayer);
                          });
    }));
  });
}

// Looks for contradictions only, not for required members: a body with no mediaType and none of
// the four marker members passes for either kind. Expecting an index, {"layers": null} is refused
// because the key is there. fsLayers is refused whatever mt is, and an mt outside the four known
// types gets no further check.
base::Error ValidateMediaType(std::string_view data, std::string_view mt) {
  // A member counts as present whatever its value, null included.
  struct Doc {
    std::string MediaType;
    bool FsLayers = false, Manifests = false, Config = false, Layers = false;
  };
  auto doc = ReadDocument<Doc>(data, "v1.Manifest", "Manifest", "", [](json::Fields& f, Doc& d) {
    f.Add("mediaType", d.MediaType);
    f.Add("fsLayers", json::Presence(&d.FsLayers));
    f.Add("manifests", json::Presence(&d.Manifests));
    f.Add("config", json::Presence(&d.Config));
    f.Add("layers", json::Presence(&d.Layers));
  });
  if (!doc.ok()) return doc.error();
  const std::string& docType = doc->MediaType;
  if (doc->FsLayers) return base::New("media-type: schema 1 not supported");
  if (mt == MediaTypeDockerSchema2Manifest || mt == MediaTypeImageManifest) {
    if (doc->Manifests || docType == MediaTypeDockerSchema2ManifestList || docType == MediaTypeImageIndex)
      return base::Errorf("media-type: expected manifest but found index ({})", std::string(mt));
  } else if (mt == MediaTypeDockerSchema2ManifestList || mt == MediaTypeImageIndex) {
    if (doc->Config || doc->Layers || docType == MediaTypeDockerSchema2Manifest ||
        docType == MediaTypeImageManifest)
      return base::Errorf("media-type: expected index but found manifest ({})", std::string(mt));
  }
  return base::Error();
}

// ---------------------------------------------------------------- walker

namespace {

// State of one search. The first four members are references to FindManifest's arguments, so a
// walker must not outlive that call.
struct ManifestWalker {
  const FetchFunc& Fetch;
  const Descriptor& Root;
  const PlatformMatcher& Matcher;
  const base::Error& ErrNotFound;
  std::vector<Manifest> Found;
  // Set once an index has been read; it only selects the wording of the final error.
  bool WasIndex = false;
  std::vector<std::string> Seen;  // digests of the documents read on the way down

  base::Result<std::string> ReadChecked(const Descriptor& desc) {
    auto data = Fetch(desc);
    if (!data.ok()) return data.error();
    if (auto e = ValidateMediaType(*data, desc.MediaType))
      return base::Errorf("manifest: invalid desc {}: {}", desc.Digest, base::Cause(e));
    return data;
  }

  base::Error Walk(const Descriptor& desc, int depth) {
    const auto& mt = desc.MediaType;
    // The walk takes a single path, so a digest met twice means the documents form a loop and not
    // that two branches share a child.
    if (std::find(Seen.begin(), Seen.end(), desc.Digest) != Seen.end())
      return base::Errorf("manifest: {} refers back to {}", Seen.back(), desc.Digest);
    Seen.push_back(desc.Digest);
    if (mt == MediaTypeDockerSchema2Manifest || mt == MediaTypeImageManifest) {
      auto data = ReadChecked(desc);
      if (!data.ok()) return data.error();
      auto m = ParseManifest(*data);
      if (!m.ok()) return m.error();
      // The root is accepted without a platform check, since the caller named it directly.
      // Manifests reached through an index have to match.
      if (desc.Digest != Root.Digest) {
        if (desc.Platform) {
          if (!Matcher.Match(*desc.Platform)) return base::Error();
        } else {
          // With no platform on the descriptor, the image configuration is the remaining source
          // for it, at the cost of one more fetch.
          auto cfg = Fetch(m->Config);
          if (!cfg.ok()) return cfg.error();
          auto img = ParseImage(*cfg);
          if (!img.ok()) return img.error();
          Platform p;
          p.OS = img->OS;
          p.Architecture = img->Architecture;
          if (!Matcher.Match(Normalize(p))) return base::Error();
        }
      }
      Found.push_back(std::move(*m));
      return base::Error();
    }
    if (mt == MediaTypeDockerSchema2ManifestList || mt == MediaTypeImageIndex) {
      auto data = ReadChecked(desc);
      if (!data.ok()) return data.error();
      auto idx = ParseIndex(*data);
      if (!idx.ok()) return idx.error();
      std::vector<Descriptor> kept;
      for (auto& d : idx->Manifests) {
        // An entry without a platform cannot be ruled out yet, so it is kept; if it is a manifest,
        // its configuration decides later.
        if (!d.Platform || Matcher.Match(*d.Platform)) kept.push_back(std::move(d));
      }
      // Entries with a platform go first, best match leading, and those without go last. Testing a
      // before b makes two entries without a platform equal, as a strict ordering requires. With B
      // better than A, [none, A, B] becomes [B, A, none]. The sort is stable, so among equals the
      // one listed first in the index wins.
      std::stable_sort(kept.begin(), kept.end(), [&](const Descriptor& a, const Descriptor& b) {
        if (!a.Platform) return false;
        if (!b.Platform) return true;
        return Matcher.Less(*a.Platform, *b.Platform);
      });
      WasIndex = true;
      if (kept.empty()) return base::Error();
      const std::string& next = kept.front().MediaType;
      // The root has depth 0. Only a further index counts against the limit; a manifest at the
      // same depth is still read, because it ends the recursion.
      if ((next == MediaTypeDockerSchema2ManifestList || next == MediaTypeImageIndex) && depth + 1 > kMaxIndexDepth)
        return base::Errorf("manifest: indexes nested deeper than {} at {}", static_cast<int64_t>(kMaxIndexDepth),
                            desc.Digest);
      // Only the front entry is followed, which is why Seen can be one path and Found holds at
      // most one manifest. kept lives in this frame, so the reference stays valid during the
      // recursion.
      return Walk(kept.front(), depth + 1);
    }
    return base::Errorf("unexpected media type {} for {}: {}", mt, desc.Digest, base::Cause(ErrNotFound));
  }
};

}  // namespace

base::Result<Manifest> FindManifest(const FetchFunc& fetch, const Descriptor& root, const PlatformMatcher& matcher,
                                    const base::Error& errNotFound) {
  // The values are given by position and must follow the order in which ManifestWalker declares
  // its members.
  ManifestWalker w{fetch, root, matcher, errNotFound, {}, false, {}};
  if (auto e = w.Walk(root, 0)) return e;
  // No error but nothing found means that no platform matched. Both texts carry errNotFound as
  // their cause, so the caller can recognize its own error.
  if (w.Found.empty()) {
    if (w.WasIndex) return base::Errorf("no match for platform in manifest {}: {}", root.Digest, base::Cause(errNotFound));
    return base::Errorf("manifest {}: {}", root.Digest, base::Cause(errNotFound));
  }
  return std::move(w.Found.front());
}

}  // namespace korvane::oci
