/*
 * Turns the protocol records into JSON and back, and into printable text. Encoders write straight
 * into a JsonWriter, and the transport and layer parts shared by several records have one helper
 * each. The decoders here read what the service answers, including its error body; request bodies
 * are decoded in decode.cpp, whose key names must agree with the encoders here. The two outputs
 * differ on purpose: JSON carries credentials as they are, while the formatters at the end mask
 * them.
 */
#include "api/protocol/records.h"

#include "base/jsonread.h"
#include "base/jsonw.h"
#include "base/url.h"
#include "base/verify.h"
#include "oci/descriptor_json.h"

namespace korvane::api::protocol {

namespace json = base::json;
using base::JsonWriter;

// The cast makes the type print as its number: ErrorTypeNetwork with "timeout" gives "ErrorType(2)
// timeout".
std::string Error::Text() const { return base::Sprintf("ErrorType({}) {}", static_cast<int64_t>(Type), Msg); }

// The error value carries a copy of the whole record besides its text, so the type can be
// recovered without parsing the message.
base::Error Error::AsError() const { return base::Error::New(Text(), std::make_shared<ErrorKind>(*this)); }

// The type travels as a number, for example {"type":2,"msg":"timeout"}; renumbering ErrorType
// would therefore change the wire format.
std::string EncodeError(ErrorType type, const std::string& msg) {
  JsonWriter w;
  w.BeginObject().Key("type").Int(type).Key("msg").String(msg).EndObject();
  std::string out = w.Take();
  verify::Cond(!out.empty(), "failed to encode error record");
  return out;
}

// Has no failure result of its own: a body that cannot be read becomes ErrorTypeUnknown, with the
// decoding error as its message.
std::pair<ErrorType, std::string> DecodeError(const std::string& body) {
  auto fail = [](const base::Error& e) {
    return std::make_pair(ErrorTypeUnknown, base::Sprintf("Failed to unmarshal error response. Err {}", e));
  };
  struct Record {
    int64_t Type = 0;
    std::string Msg;
  } rec;
  // Tells an object apart from another value that Read accepts. Without it the two would look
  // alike, as rec keeps its zero defaults either way.
  bool isObject = false;
  auto target = json::Object(
      rec, {.Type = "protocol.Error", .What = "Error", .Record = "Error"},
      [](json::Fields& f, Record& r) { f.Add("type", r.Type).Add("msg", r.Msg); }, &isObject);
  if (auto e = json::Read(body, *target)) return fail(e);
  if (!isObject) return {ErrorTypeUnsupportedImage, ""};
  // The number is not checked against the enumerators. A type such as 42 passes through unchanged,
  // which the enum's fixed int64_t base allows, so a switch over the result needs a path for other
  // values.
  return {static_cast<ErrorType>(rec.Type), rec.Msg};
}

namespace {

// Writes its keys into an object the caller has already opened, in the order AddTransport lists
// them. The password goes out in full, so the result must not be logged; use the formatters for
// that.
void WriteTransport(JsonWriter& w, const TransportConfig& t) {
  w.Key("Auth").BeginObject().Key("UserName").String(t.Auth.UserName).Key("Password").String(t.Auth.Password).EndObject();
  w.Key("PlainHTTP").Bool(t.PlainHTTP);
  w.Key("InsecureSkipVerify").Bool(t.InsecureSkipVerify);
  w.Key("RootCAs").String(t.RootCAs);
  w.Key("ProxyConfig");
  // An absent proxy is written as null and the key stays, which differs from an object whose
  // strings are all empty.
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

// Null means the list was never filled. With set false, an empty list gives null, but one holding
// two layers is still written as an array; with set true, an empty list gives [].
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

base::Error Decode(const std::string& body, ResolvedImageData& out) {
  auto target = json::Object(out, {.Type = "protocol.ResolvedImageData", .What = "protocol.ResolvedImageData", .Record = "ResolvedImageData"},
                             [](json::Fields& f, ResolvedImageData& r) {
                               // The list target also receives LayersSet, the flag Encode later
                               // uses to choose between null and [].
                               f.Add("Layers", json::List<Layer>(
                                                   r.Layers, "[]protocol.Layer", "protocol.Layer",
                                                   [](Layer& l) {
                                                     return json::Object(l, {.Type = "struct protocol.Layer", .What = "protocol.Layer", .Record = "Layer"}, [](json::Fields& f, Layer& l) {
                                                                           f.Add("Diff", oci::DescriptorTarget(l.Diff, "v1.Descriptor"));
                                                                           f.Add("Blob", oci::DescriptorTarget(l.Blob, "v1.Descriptor"));
                                                                         });
                                                   },
                                                   &r.LayersSet));
                               f.Add("ID", r.ID);
                               f.Add("Config", oci::ImageConfigTarget(r.Config));
                             });
  // No limits are passed, so the request cap of kMaxRequestListEntries is not what bounds an
  // answer's lists.
  return json::Read(body, *target);
}

base::Error Decode(const std::string& body, NetConfigResult& out) {
  auto target = json::Object(out, {.Type = "protocol.NetConfigResult", .What = "protocol.NetConfigResult", .Record = "NetConfigResult"},
                             [](json::Fields& f, NetConfigResult& r) { f.Add("IPCidr", r.IPCidr, &r.IPCidrSet); });
  return json::Read(body, *target);
}

std::string Encode(const ResolvedImageData& r) {
  JsonWriter w;
  w.BeginObject().Key("Layers");
  WriteLayers(w, r.Layers, r.LayersSet);
  w.Key("ID").String(r.ID);
  w.Key("Config");
  oci::WriteImageConfig(w, r.Config);
  w.EndObject();
  return w.Take();
}

std::string Encode(const NetConfigResult& r) {
  JsonWriter w;
  w.BeginObject().Key("IPCidr");
  // Same rule as WriteLayers: null only if the flag is unset and the list is empty. Entries added
  // without setting the flag are still written.
  if (!r.IPCidrSet && r.IPCidr.empty()) {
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
  // The request record has no flag for an unfilled list, so an empty one is always sent as [] and
  // never as null.
  WriteLayers(w, r.Layers, true);
  w.EndObject();
  return w.Take();
}

std::string Encode(const std::vector<Layer>& layers) {
  JsonWriter w;
  WriteLayers(w, layers, true);
  return w.Take();
}

}  // namespace korvane::api::protocol

// ---- {} / {:+} forms

namespace base = korvane::base;
using base::Struct;
using namespace korvane::api::protocol;

// An empty password prints as empty, so a log shows whether one was given but neither its text nor
// its length.
auto fmt::formatter<Credentials>::format(const Credentials& c, format_context& ctx) const
    -> format_context::iterator {
  return Struct(ctx.out(), Plus).Field("UserName", c.UserName).Field("Password", c.Password.empty() ? "" : "xxxxx").End();
}

auto fmt::formatter<TransportConfig>::format(const TransportConfig& t, format_context& ctx) const
    -> format_context::iterator {
  // Auth is printed through the Credentials formatter, which masks the password for every record
  // containing this one. An absent proxy is passed as a null pointer.
  return Struct(ctx.out(), Plus)
      .Field("Auth", t.Auth)
      .Field("PlainHTTP", t.PlainHTTP)
      .Field("InsecureSkipVerify", t.InsecureSkipVerify)
      .Field("RootCAs", t.RootCAs)
      .Field("ProxyConfig", t.ProxyConfig ? &*t.ProxyConfig : nullptr)
      .End();
}

auto fmt::formatter<ImageResolveSpec>::format(const ImageResolveSpec& r, format_context& ctx) const
    -> format_context::iterator {
  // The cast selects the base part's own formatter. Printed text therefore nests these fields
  // under TransportConfig, while the JSON form keeps them flat.
  return Struct(ctx.out(), Plus)
      .Field("TransportConfig", static_cast<const TransportConfig&>(r))
      .Field("Image", base::RedactReference(r.Image))
      .End();
}

auto fmt::formatter<ImagePullSpec>::format(const ImagePullSpec& r, format_context& ctx) const
    -> format_context::iterator {
  return Struct(ctx.out(), Plus)
      .Field("TransportConfig", static_cast<const TransportConfig&>(r))
      .Field("Image", base::RedactReference(r.Image))
      .Field("TargetPath", r.TargetPath)
      .Field("Layers", r.Layers)
      .End();
}

auto fmt::formatter<IPConfig>::format(const IPConfig& c, format_context& ctx) const
    -> format_context::iterator {
  return Struct(ctx.out(), Plus)
      .Field("IPCidr", c.IPCidr)
      .Field("DefaultGateway", c.DefaultGateway)
      .Field("Mode", c.Mode)
      .End();
}

auto fmt::formatter<NetConfigSpec>::format(const NetConfigSpec& n, format_context& ctx) const
    -> format_context::iterator {
  return Struct(ctx.out(), Plus)
      .Field("DNSServers", n.DNSServers)
      .Field("DNSSearchDomains", n.DNSSearchDomains)
      .Field("IfaceMapping", n.IfaceMapping)
      .End();
}

// IPCidrSet is not printed, so this text does not tell an unfilled list from an empty one.
auto fmt::formatter<NetConfigResult>::format(const NetConfigResult& n, format_context& ctx) const
    -> format_context::iterator {
  return Struct(ctx.out(), Plus).Field("IPCidr", n.IPCidr).End();
}

// Proxy URLs can hold a user name and password, so both pass through RedactURL; NoProxy is printed
// as it stands.
auto fmt::formatter<ProxyConfig>::format(const ProxyConfig& p, format_context& ctx) const
    -> format_context::iterator {
  return Struct(ctx.out(), Plus)
      .Field("HTTPProxy", base::RedactURL(p.HTTPProxy))
      .Field("HTTPSProxy", base::RedactURL(p.HTTPSProxy))
      .Field("NoProxy", p.NoProxy)
      .Field("CGI", p.CGI)
      .End();
}
