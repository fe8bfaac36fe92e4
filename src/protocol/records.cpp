/*
 * Turns protocol records into JSON and back, and prints them in Go style. The decoders parse the
 * whole body into a json::Value, accept an object or null, and then look fields up by name; the
 * encoders write the fields in a fixed order through one JsonWriter. The flags layersSet and
 * ipCidrSet carry the difference between null and an empty list through both directions. The
 * GoPrint overloads call on one another for nested records and mask passwords, while image
 * references and proxy URLs go through redaction helpers.
 */
#include "protocol/records.h"

#include "base/jsonread.h"
#include "base/jsonw.h"
#include "base/url.h"
#include "base/verify.h"
#include "oci/descriptor_json.h"

namespace korvane::protocol {

namespace json = base::json;
using base::JsonWriter;
using json::Field;

// Type 3 with the message "no space" gives "ErrorType(3) no space".
std::string Error::Text() const { return base::Sprintf("ErrorType(%d) %s", static_cast<int64_t>(Type), Msg); }

// Attaches an ErrorKind made from this record, so the type travels with the error and need not be
// parsed back out of the text.
base::Error Error::AsError() const { return base::Error::New(Text(), std::make_shared<ErrorKind>(*this)); }

std::string EncodeError(ErrorType type, const std::string& msg) {
  JsonWriter w;
  w.BeginObject().Key("type").Int(type).Key("msg").String(msg).EndObject();
  std::string out = w.Take();
  // Even an empty message yields braces and both keys, so empty output can only mean that the
  // writer failed.
  verify::Cond(!out.empty(), "failed to encode error record");
  return out;
}

// Has no separate way to report failure: a body that cannot be decoded comes back as
// ErrorTypeUnknown with the reason in the message.
std::pair<ErrorType, std::string> DecodeError(const std::string& body) {
  auto fail = [](const base::Error& e) {
    return std::make_pair(ErrorTypeUnknown, base::Sprintf("Failed to unmarshal error response. Err %v", e));
  };
  auto v = json::Parse(body);
  if (!v.ok()) return fail(v.error());
  // Null does not count as a failure: it gives ErrorTypeUnsupportedImage without a message,
  // whereas a number or a list gives ErrorTypeUnknown.
  if (v->is_null()) return {ErrorTypeUnsupportedImage, ""};
  if (!v->is_object()) return fail(json::TypeError(*v, "protocol.Error", "Error"));
  int64_t type = 0;
  std::string msg;
  if (auto e = json::ReadInt64(Field(*v, "type"), type, "Error.type")) return fail(e);
  if (auto e = json::ReadString(Field(*v, "msg"), msg, "Error.msg")) return fail(e);
  return {static_cast<ErrorType>(type), msg};
}

namespace {

// Lets null through as well as an object, so callers must test for null before they look up
// fields.
base::Error ParseObject(const std::string& body, json::Value& out, const char* what) {
  auto v = json::Parse(body);
  if (!v.ok()) return v.error();
  out = std::move(*v);
  if (!out.is_null() && !out.is_object()) return json::TypeError(out, what, what);
  return base::Error();
}

// Records in set, if given, whether a list was there, then fills a local list and moves it to out
// at the end. An error in any layer leaves out unchanged, though set has been written by then.
base::Error ReadLayers(const json::Value* v, std::vector<Layer>& out, bool* set) {
  bool present;
  if (auto e = json::ExpectArray(v, "protocol.Layer", &present)) return e;
  if (set) *set = present;
  if (!present) return base::Error();
  std::vector<Layer> layers;
  for (const auto& l : *v) {
    bool obj;
    if (auto e = json::ExpectObject(&l, "protocol.Layer", &obj)) return e;
    Layer layer;
    // An element that is no object but passes the check still adds a default layer, so later
    // layers keep their positions.
    if (obj) {
      if (auto e = oci::ReadDescriptor(Field(l, "Diff"), layer.Diff)) return e;
      if (auto e = oci::ReadDescriptor(Field(l, "Blob"), layer.Blob)) return e;
    }
    layers.push_back(std::move(layer));
  }
  out = std::move(layers);
  return base::Error();
}

// Writes members only: the caller opens and closes the object, which puts the transport fields on
// the same level as the record's own. A missing ProxyConfig becomes null, not an object of empty
// strings.
void WriteTransport(JsonWriter& w, const TransportConfig& t) {
  w.Key("Auth").BeginObject().Key("UserName").String(t.Auth.UserName).Key("Password").String(t.Auth.Password).EndObject();
  w.Key("PlainHTTP").Bool(t.PlainHTTP);
  w.Key("InsecureSkipVerify").Bool(t.InsecureSkipVerify);
  w.Key("RootCAs").String(t.RootCAs);
  w.Key("ProxyConfig");
  if (t.ProxyConfig) {
    w.BeginObject()
        .Key("HTTPProxy").String(t.ProxyConfig->HTTPProxy)
        .Key("HTTPSProxy").String(t.ProxyConfig->HTTPSProxy)
        .Key("NoProxy").String(t.ProxyConfig->NoProxy)
        .Key("CGI").Bool(t.ProxyConfig->CGI)
        .EndObject();
  } else {
    w.Null();
  }
}

// Null is written only for an empty list that was not marked as set. An empty list with set gives
// [], and a filled list is written even when set is false.
void WriteLayers(JsonWriter& w, const std::vector<Layer>& layers, bool set) {
  if (!set && layers.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& l : layers) {
    w.BeginObject().Key("Diff");
    oci::WriteDescriptor(w, l.Diff);
    w.Key("Blob");
    oci::WriteDescriptor(w, l.Blob);
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

// A null body succeeds and leaves out untouched. Fields are read in turn, so an error in "Config"
// leaves the layers and ID already stored.
base::Error Decode(const std::string& body, ResolvedImageData& out) {
  json::Value v;
  if (auto e = ParseObject(body, v, "protocol.ResolvedImageData")) return e;
  if (v.is_null()) return base::Error();
  if (auto e = ReadLayers(Field(v, "Layers"), out.Layers, &out.layersSet)) return e;
  if (auto e = json::ReadString(Field(v, "ID"), out.ID, "ResolvedImageData.ID")) return e;
  return oci::ReadImageConfig(Field(v, "Config"), out.Config);
}

base::Error Decode(const std::string& body, NetConfigResult& out) {
  json::Value v;
  if (auto e = ParseObject(body, v, "protocol.NetConfigResult")) return e;
  if (v.is_null()) return base::Error();
  const auto* l = Field(v, "IPCidr");
  // Noted before the list is read, because the list alone cannot tell the cases apart: [] gives
  // true, null or a missing key gives false.
  out.ipCidrSet = l && l->is_array();
  return json::ReadStringList(l, out.IPCidr, "NetConfigResult.IPCidr");
}

std::string Encode(const ResolvedImageData& r) {
  JsonWriter w;
  w.BeginObject().Key("Layers");
  WriteLayers(w, r.Layers, r.layersSet);
  w.Key("ID").String(r.ID);
  w.Key("Config");
  oci::WriteImageConfig(w, r.Config);
  w.EndObject();
  return w.Take();
}

std::string Encode(const NetConfigResult& r) {
  JsonWriter w;
  w.BeginObject().Key("IPCidr");
  // Same rule as in WriteLayers, so a decoded null is encoded as null again and [] as [].
  if (!r.ipCidrSet && r.IPCidr.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& s : r.IPCidr) w.String(s);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

std::string Encode(const ImageResolveSpec& r) {
  JsonWriter w;
  w.BeginObject();
  WriteTransport(w, r);
  w.Key("Image").String(r.Image);
  w.EndObject();
  return w.Take();
}

std::string Encode(const ImagePullSpec& r) {
  JsonWriter w;
  w.BeginObject();
  WriteTransport(w, r);
  w.Key("Image").String(r.Image);
  w.Key("TargetPath").String(r.TargetPath);
  w.Key("Layers");
  // Passing true makes an empty list come out as [] and never as null, since this record keeps no
  // flag for it.
  WriteLayers(w, r.Layers, true);
  w.EndObject();
  return w.Take();
}

std::string Encode(const std::vector<Layer>& layers) {
  JsonWriter w;
  WriteLayers(w, layers, true);
  return w.Take();
}

// A set password prints as "xxxxx" and an empty one as empty, so the output shows whether there
// was one but not its value or length.
void GoPrint(std::string& out, const Credentials& c, const base::FmtSpec& spec) {
  base::GoStruct(out, spec).Field("UserName", c.UserName).Field("Password", c.Password.empty() ? "" : "xxxxx").End();
}

// Auth goes through the Credentials overload, which does the masking. ProxyConfig is handed over
// as a pointer, null when absent.
void GoPrint(std::string& out, const TransportConfig& t, const base::FmtSpec& spec) {
  base::GoStruct(out, spec)
      .Field("Auth", t.Auth)
      .Field("PlainHTTP", t.PlainHTTP)
      .Field("InsecureSkipVerify", t.InsecureSkipVerify)
      .Field("RootCAs", t.RootCAs)
      .Field("ProxyConfig", t.ProxyConfig ? &*t.ProxyConfig : nullptr)
      .End();
}

// The cast picks the overload for the base record; passing r itself would select this one again.
void GoPrint(std::string& out, const ImageResolveSpec& r, const base::FmtSpec& spec) {
  base::GoStruct(out, spec)
      .Field("TransportConfig", static_cast<const TransportConfig&>(r))
      .Field("Image", base::RedactReference(r.Image))
      .End();
}

void GoPrint(std::string& out, const ImagePullSpec& r, const base::FmtSpec& spec) {
  base::GoStruct(out, spec)
      .Field("TransportConfig", static_cast<const TransportConfig&>(r))
      .Field("Image", base::RedactReference(r.Image))
      .Field("TargetPath", r.TargetPath)
      .Field("Layers", r.Layers)
      .End();
}

void GoPrint(std::string& out, const Layer& l, const base::FmtSpec& spec) {
  base::GoStruct(out, spec).Field("Diff", l.Diff).Field("Blob", l.Blob).End();
}

// The flag layersSet is not printed, so null and an empty list look the same here.
void GoPrint(std::string& out, const ResolvedImageData& r, const base::FmtSpec& spec) {
  base::GoStruct(out, spec).Field("Layers", r.Layers).Field("ID", r.ID).Field("Config", r.Config).End();
}

// Perm is wrapped in FileMode to be printed as a file mode and not as a plain integer.
void GoPrint(std::string& out, const DiskMountInfo& d, const base::FmtSpec& spec) {
  base::GoStruct(out, spec)
      .Field("Device", d.Device)
      .Field("MountPath", d.MountPath)
      .Field("Perm", base::FileMode{d.Perm})
      .Field("MountFlags", d.MountFlags)
      .Field("FSType", d.FSType)
      .Field("MkfsOptions", d.MkfsOptions)
      .End();
}

void GoPrint(std::string& out, const IPConfig& c, const base::FmtSpec& spec) {
  base::GoStruct(out, spec)
      .Field("IPCidr", c.IPCidr)
      .Field("DefaultGateway", c.DefaultGateway)
      .Field("Mode", c.Mode)
      .End();
}

void GoPrint(std::string& out, const NetConfigSpec& n, const base::FmtSpec& spec) {
  base::GoStruct(out, spec)
      .Field("DNSServers", n.DNSServers)
      .Field("DNSSearchDomains", n.DNSSearchDomains)
      .Field("IfaceMapping", n.IfaceMapping)
      .End();
}

void GoPrint(std::string& out, const NetConfigResult& n, const base::FmtSpec& spec) {
  base::GoStruct(out, spec).Field("IPCidr", n.IPCidr).End();
}

// Proxy URLs can carry a user name and password, so both pass through RedactURL; NoProxy is
// printed as it stands.
void GoPrint(std::string& out, const ProxyConfig& p, const base::FmtSpec& spec) {
  base::GoStruct(out, spec)
      .Field("HTTPProxy", base::RedactURL(p.HTTPProxy))
      .Field("HTTPSProxy", base::RedactURL(p.HTTPSProxy))
      .Field("NoProxy", p.NoProxy)
      .Field("CGI", p.CGI)
      .End();
}

}  // namespace korvane::protocol
