/*
 * Turns descriptors, platforms and image configs into JSON, reads them back, and prints them as
 * text. The writers emit straight into a JsonWriter and leave out optional members that are empty;
 * the targets map the same JSON keys onto fields of a caller's struct, which they fill in place.
 * WriteDescriptor and DescriptorTarget are two halves of one format, as are WriteImageConfig and
 * ImageConfigTarget, so a new field has to go into both halves and into the matching formatter at
 * the end.
 */
#include "oci/descriptor.h"

#include "oci/descriptor_json.h"

#include "base/base64.h"
#include "base/url.h"

namespace korvane::oci {

using base::JsonWriter;
namespace json = base::json;

// architecture and os are written even when empty, the other three keys only when they hold
// something, so a default Platform gives {"architecture":"","os":""}. Key order follows the order
// of the calls; changing it changes the bytes, and with them any digest taken over the document.
void WritePlatform(JsonWriter& w, const Platform& p) {
  w.BeginObject();
  w.Key("architecture").String(p.Architecture);
  w.Key("os").String(p.OS);
  if (!p.OSVersion.empty()) w.Key("os.version").String(p.OSVersion);
  if (!p.OSFeatures.empty()) {
    w.Key("os.features").BeginArray();
    for (const auto& f : p.OSFeatures) w.String(f);
    w.EndArray();
  }
  if (!p.Variant.empty()) w.Key("variant").String(p.Variant);
  w.EndObject();
}

// mediaType, digest and size are written whatever they hold, a size of 0 included. Annotations
// come out sorted by key because they sit in a std::map, so their insertion order does not affect
// the output.
void WriteDescriptor(JsonWriter& w, const Descriptor& d) {
  w.BeginObject();
  w.Key("mediaType").String(d.MediaType);
  w.Key("digest").String(d.Digest);
  w.Key("size").Int(d.Size);
  if (!d.URLs.empty()) {
    w.Key("urls").BeginArray();
    for (const auto& u : d.URLs) w.String(u);
    w.EndArray();
  }
  if (!d.Annotations.empty()) {
    w.Key("annotations").BeginObject();
    for (const auto& [k, v] : d.Annotations) w.Key(k).String(v);
    w.EndObject();
  }
  // The field holds raw bytes, so the two bytes "hi" are written as "aGk=".
  if (!d.Data.empty()) w.Key("data").String(base::Base64Encode(d.Data));
  // Whether the optional is set decides here, not its content: a platform that is set but blank
  // still gets its object.
  if (d.Platform) {
    w.Key("platform");
    WritePlatform(w, *d.Platform);
  }
  if (!d.ArtifactType.empty()) w.Key("artifactType").String(d.ArtifactType);
  w.EndObject();
}

namespace {
void WriteList(JsonWriter& w, const char* key, const std::vector<std::string>& l) {
  if (l.empty()) return;
  w.Key(key).BeginArray();
  for (const auto& s : l) w.String(s);
  w.EndArray();
}
// Writes a set as an object whose values are empty objects: the key 80/tcp becomes {"80/tcp":{}}.
// Membership is what counts; the bool is not looked at, so a key mapped to false is written too.
void WriteKeySet(JsonWriter& w, const char* key, const std::map<std::string, bool>& m) {
  if (m.empty()) return;
  w.Key(key).BeginObject();
  for (const auto& [k, v] : m) w.Key(k).BeginObject().EndObject();
  w.EndObject();
}
}  // namespace

// An empty list is left out whether or not its EnvSet, EntrypointSet or CmdSet flag is on, so the
// difference between an empty list and an absent one does not survive writing.
void WriteImageConfig(JsonWriter& w, const ImageConfig& c) {
  w.BeginObject();
  if (!c.User.empty()) w.Key("User").String(c.User);
  WriteKeySet(w, "ExposedPorts", c.ExposedPorts);
  WriteList(w, "Env", c.Env);
  WriteList(w, "Entrypoint", c.Entrypoint);
  WriteList(w, "Cmd", c.Cmd);
  WriteKeySet(w, "Volumes", c.Volumes);
  if (!c.WorkingDir.empty()) w.Key("WorkingDir").String(c.WorkingDir);
  if (!c.Labels.empty()) {
    w.Key("Labels").BeginObject();
    for (const auto& [k, v] : c.Labels) w.Key(k).String(v);
    w.EndObject();
  }
  if (!c.StopSignal.empty()) w.Key("StopSignal").String(c.StopSignal);
  if (c.ArgsEscaped) w.Key("ArgsEscaped").Bool(true);
  w.EndObject();
}

namespace {

// Base64 text of raw bytes.
class DataTarget : public json::Target {
 public:
  // out is kept by reference and has to outlive the target.
  DataTarget(std::string& out, json::Name what) : json::Target("string", what), out_(out) {}
  void Reset() override { out_.clear(); }
  base::Error String(std::string&& s) override {
    // An empty string succeeds without decoding and leaves out_ alone; emptying it is Reset's job.
    // A decoding error leaves out_ alone too, since the assignment comes after the check.
    if (s.empty()) return base::Error();
    auto raw = base::Base64Decode(s);
    if (!raw.ok()) return raw.error();
    out_ = std::move(*raw);
    return base::Error();
  }

 private:
  std::string& out_;
};

}  // namespace

// platformWhat is captured as a view, not as a copy of its text, so the characters behind it must
// live until the callback has run; a string literal meets this.
std::unique_ptr<json::Target> DescriptorTarget(Descriptor& out, std::string_view what, std::string_view platformWhat) {
  const json::ObjectNames names{.Type = "struct v1.Descriptor", .What = what, .Record = "Descriptor"};
  return json::Object(out, names, [platformWhat](json::Fields& f, Descriptor& d) {
    f.Add("mediaType", d.MediaType);
    f.Add("digest", d.Digest);
    f.Add("size", d.Size);
    f.Add("urls", d.URLs);
    f.Add("annotations", d.Annotations);
    f.Add("data", std::make_unique<DataTarget>(d.Data, json::Name("Descriptor", "data")));
    f.Add("platform", json::Object(d.Platform, {.Type = "struct v1.Platform", .What = platformWhat, .Record = "Platform"},
                                   [](json::Fields& pf, Platform& p) {
                                     pf.Add("architecture", p.Architecture)
                                         .Add("os", p.OS)
                                         .Add("os.version", p.OSVersion)
                                         .Add("os.features", p.OSFeatures)
                                         .Add("variant", p.Variant);
                                   }));
    f.Add("artifactType", d.ArtifactType);
  });
}

std::unique_ptr<json::Target> ImageConfigTarget(ImageConfig& out) {
  const json::ObjectNames names{.Type = "struct v1.ImageConfig", .What = "v1.ImageConfig", .Record = "ImageConfig"};
  return json::Object(out, names, [](json::Fields& f, ImageConfig& c) {
    f.Add("User", c.User);
    f.Add("ExposedPorts", json::KeySet(c.ExposedPorts, {"ImageConfig", "ExposedPorts"}));
    // These three lists carry a flag because the vector alone cannot tell "Cmd": [] from a missing
    // Cmd.
    f.Add("Env", c.Env, &c.EnvSet);
    f.Add("Entrypoint", c.Entrypoint, &c.EntrypointSet);
    f.Add("Cmd", c.Cmd, &c.CmdSet);
    f.Add("Volumes", json::KeySet(c.Volumes, {"ImageConfig", "Volumes"}));
    f.Add("WorkingDir", c.WorkingDir);
    f.Add("Labels", c.Labels);
    f.Add("StopSignal", c.StopSignal);
    f.Add("ArgsEscaped", c.ArgsEscaped);
  });
}

}  // namespace korvane::oci

// ---- {} / {:+} forms

namespace {

using korvane::base::FormatValue;
using korvane::base::ValueSpec;

// []byte prints as its decimal bytes.
struct Bytes {
  const std::string& Value;
};
// A platform is held by pointer: &{...} or <nil>.
struct PlatformPtr {
  const std::optional<korvane::oci::Platform>& Value;
};
// A set of keys (ExposedPorts, Volumes) prints as map[k:{} ...].
struct KeySet {
  const std::map<std::string, bool>& Value;
};

}  // namespace

// The specializations for the wrapper types have to be declared before the Descriptor and
// ImageConfig formatters below use them.
template <>
struct fmt::formatter<Bytes> : korvane::base::PlainFormatter {
  format_context::iterator format(const Bytes& b, format_context& ctx) const {
    auto out = ctx.out();
    *out++ = '[';
    for (size_t i = 0; i < b.Value.size(); ++i) {
      if (i) *out++ = ' ';
      // The cast makes fmt print a number where a plain char would print as a character, and keeps
      // bytes above 127 positive: "hi" gives [104 105], and the byte 0xff gives 255.
      out = fmt::format_to(out, "{}", static_cast<unsigned char>(b.Value[i]));
    }
    *out++ = ']';
    return out;
  }
};

template <>
struct fmt::formatter<PlatformPtr> : korvane::base::StructFormatter {
  format_context::iterator format(const PlatformPtr& p, format_context& ctx) const {
    if (!p.Value) return fmt::format_to(ctx.out(), "<nil>");
    auto out = ctx.out();
    *out++ = '&';
    // Plus is passed on so the platform behind the & follows the flag this formatter was given.
    return FormatValue(out, *p.Value, ValueSpec{'v', Plus});
  }
};

template <>
struct fmt::formatter<KeySet> : korvane::base::PlainFormatter {
  format_context::iterator format(const KeySet& k, format_context& ctx) const {
    auto out = fmt::format_to(ctx.out(), "map[");
    bool first = true;
    // Keys come in string order, so 443/tcp stands before 80/tcp. The doubled braces below are
    // fmt's escape for a literal {}.
    for (const auto& [key, v] : k.Value) {
      if (!first) *out++ = ' ';
      first = false;
      out = fmt::format_to(out, "{}:{{}}", key);
    }
    *out++ = ']';
    return out;
  }
};

namespace oci = korvane::oci;
using korvane::base::Struct;

auto fmt::formatter<oci::Platform>::format(const oci::Platform& p, format_context& ctx) const
    -> format_context::iterator {
  return Struct(ctx.out(), Plus)
      .Field("Architecture", p.Architecture)
      .Field("OS", p.OS)
      .Field("OSVersion", p.OSVersion)
      .Field("OSFeatures", p.OSFeatures)
      .Field("Variant", p.Variant)
      .End();
}

auto fmt::formatter<oci::Descriptor>::format(const oci::Descriptor& d, format_context& ctx) const
    -> format_context::iterator {
  // A URL may carry user information: printed without its password.
  std::vector<std::string> urls;
  urls.reserve(d.URLs.size());
  for (const auto& u : d.URLs) urls.push_back(korvane::base::RedactURL(u));
  return Struct(ctx.out(), Plus)
      .Field("MediaType", d.MediaType)
      .Field("Digest", d.Digest)
      .Field("Size", d.Size)
      .Field("URLs", urls)
      .Field("Annotations", d.Annotations)
      .Field("Data", Bytes{d.Data})
      .Field("Platform", PlatformPtr{d.Platform})
      .Field("ArtifactType", d.ArtifactType)
      .End();
}

auto fmt::formatter<oci::Layer>::format(const oci::Layer& l, format_context& ctx) const -> format_context::iterator {
  return Struct(ctx.out(), Plus).Field("Diff", l.Diff).Field("Blob", l.Blob).End();
}

auto fmt::formatter<oci::ImageConfig>::format(const oci::ImageConfig& c, format_context& ctx) const
    -> format_context::iterator {
  // The three Set flags are not printed, so an absent list and an empty one look alike in this
  // text.
  return Struct(ctx.out(), Plus)
      .Field("User", c.User)
      .Field("ExposedPorts", KeySet{c.ExposedPorts})
      .Field("Env", c.Env)
      .Field("Entrypoint", c.Entrypoint)
      .Field("Cmd", c.Cmd)
      .Field("Volumes", KeySet{c.Volumes})
      .Field("WorkingDir", c.WorkingDir)
      .Field("Labels", c.Labels)
      .Field("StopSignal", c.StopSignal)
      .Field("ArgsEscaped", c.ArgsEscaped)
      .End();
}
