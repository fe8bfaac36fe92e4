#include "oci/descriptor.h"

#include "oci/descriptor_json.h"

#include "base/base64.h"
#include "base/url.h"

namespace korvane::oci {

using base::JsonWriter;
namespace json = base::json;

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
  if (!d.Data.empty()) w.Key("data").String(base::Base64Encode(d.Data));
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
void WriteKeySet(JsonWriter& w, const char* key, const std::map<std::string, bool>& m) {
  if (m.empty()) return;
  w.Key(key).BeginObject();
  for (const auto& [k, v] : m) w.Key(k).BeginObject().EndObject();
  w.EndObject();
}
}  // namespace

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

void GoPrint(std::string& out, const Platform& p, const base::FmtSpec& spec) {
  base::GoStruct(out, spec)
      .Field("Architecture", p.Architecture)
      .Field("OS", p.OS)
      .Field("OSVersion", p.OSVersion)
      .Field("OSFeatures", p.OSFeatures)
      .Field("Variant", p.Variant)
      .End();
}

namespace {
// []byte prints as its decimal bytes.
struct Bytes {
  const std::string& s;
};
void GoPrint(std::string& out, const Bytes& b, const base::FmtSpec& spec) {
  out += '[';
  for (size_t i = 0; i < b.s.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(static_cast<unsigned char>(b.s[i]));
  }
  out += ']';
}
struct PlatformPtr {
  const std::optional<Platform>& p;
};
void GoPrint(std::string& out, const PlatformPtr& p, const base::FmtSpec& spec) {
  if (!p.p) {
    out += "<nil>";
    return;
  }
  out += '&';
  GoPrint(out, *p.p, spec);
}
struct KeySet {
  const std::map<std::string, bool>& m;
};
void GoPrint(std::string& out, const KeySet& k, const base::FmtSpec&) {
  out += "map[";
  bool first = true;
  for (const auto& [key, v] : k.m) {
    if (!first) out += ' ';
    first = false;
    out += key + ":{}";
  }
  out += ']';
}
}  // namespace

void GoPrint(std::string& out, const Descriptor& d, const base::FmtSpec& spec) {
  // A URL may carry user information: printed without its password.
  std::vector<std::string> urls;
  urls.reserve(d.URLs.size());
  for (const auto& u : d.URLs) urls.push_back(base::RedactURL(u));
  base::GoStruct(out, spec)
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

void GoPrint(std::string& out, const ImageConfig& c, const base::FmtSpec& spec) {
  base::GoStruct(out, spec)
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

base::Error ReadPlatform(const json::Value* v, std::optional<Platform>& out) {
  bool present;
  if (auto e = json::ExpectObject(v, "v1.Platform", &present)) return e;
  if (!present) return base::Error();
  Platform p;
  if (auto e = json::ReadString(json::Field(*v, "architecture"), p.Architecture, "Platform.architecture")) return e;
  if (auto e = json::ReadString(json::Field(*v, "os"), p.OS, "Platform.os")) return e;
  if (auto e = json::ReadString(json::Field(*v, "os.version"), p.OSVersion, "Platform.os.version")) return e;
  if (auto e = json::ReadStringList(json::Field(*v, "os.features"), p.OSFeatures, "Platform.os.features")) return e;
  if (auto e = json::ReadString(json::Field(*v, "variant"), p.Variant, "Platform.variant")) return e;
  out = std::move(p);
  return base::Error();
}

base::Error ReadDescriptor(const json::Value* v, Descriptor& d) {
  bool present;
  if (auto e = json::ExpectObject(v, "v1.Descriptor", &present)) return e;
  if (!present) return base::Error();
  if (auto e = json::ReadString(json::Field(*v, "mediaType"), d.MediaType, "Descriptor.mediaType")) return e;
  if (auto e = json::ReadString(json::Field(*v, "digest"), d.Digest, "Descriptor.digest")) return e;
  if (auto e = json::ReadInt64(json::Field(*v, "size"), d.Size, "Descriptor.size")) return e;
  if (auto e = json::ReadStringList(json::Field(*v, "urls"), d.URLs, "Descriptor.urls")) return e;
  if (auto e = json::ReadStringMap(json::Field(*v, "annotations"), d.Annotations, "Descriptor.annotations")) return e;
  std::string data64;
  if (auto e = json::ReadString(json::Field(*v, "data"), data64, "Descriptor.data")) return e;
  if (!data64.empty()) {
    auto r = base::Base64Decode(data64);
    if (!r.ok()) return r.error();
    d.Data = *r;
  }
  if (auto e = ReadPlatform(json::Field(*v, "platform"), d.Platform)) return e;
  if (auto e = json::ReadString(json::Field(*v, "artifactType"), d.ArtifactType, "Descriptor.artifactType")) return e;
  return base::Error();
}

base::Error ReadImageConfig(const json::Value* v, ImageConfig& c) {
  bool present;
  if (auto e = json::ExpectObject(v, "v1.ImageConfig", &present)) return e;
  if (!present) return base::Error();
  if (auto e = json::ReadString(json::Field(*v, "User"), c.User, "ImageConfig.User")) return e;
  if (auto e = json::ReadKeySet(json::Field(*v, "ExposedPorts"), c.ExposedPorts, "ImageConfig.ExposedPorts")) return e;
  const auto* env = json::Field(*v, "Env");
  if (auto e = json::ReadStringList(env, c.Env, "ImageConfig.Env")) return e;
  c.envSet = env && env->is_array();
  const auto* ep = json::Field(*v, "Entrypoint");
  if (auto e = json::ReadStringList(ep, c.Entrypoint, "ImageConfig.Entrypoint")) return e;
  c.entrypointSet = ep && ep->is_array();
  const auto* cmd = json::Field(*v, "Cmd");
  if (auto e = json::ReadStringList(cmd, c.Cmd, "ImageConfig.Cmd")) return e;
  c.cmdSet = cmd && cmd->is_array();
  if (auto e = json::ReadKeySet(json::Field(*v, "Volumes"), c.Volumes, "ImageConfig.Volumes")) return e;
  if (auto e = json::ReadString(json::Field(*v, "WorkingDir"), c.WorkingDir, "ImageConfig.WorkingDir")) return e;
  if (auto e = json::ReadStringMap(json::Field(*v, "Labels"), c.Labels, "ImageConfig.Labels")) return e;
  if (auto e = json::ReadString(json::Field(*v, "StopSignal"), c.StopSignal, "ImageConfig.StopSignal")) return e;
  if (auto e = json::ReadBool(json::Field(*v, "ArgsEscaped"), c.ArgsEscaped, "ImageConfig.ArgsEscaped")) return e;
  return base::Error();
}

}  // namespace korvane::oci
