// Decoding of the request records, straight from the body into the records
// with the JSON reader (base/jsonread.h): nothing but the records themselves
// is built, and a list longer than kMaxRequestListEntries stops the reading
// at its first extra entry.
#include "base/jsonread.h"
#include "oci/descriptor_json.h"
#include "api/protocol/records.h"

namespace korvane::api::protocol {

namespace {

namespace json = base::json;
using json::Fields;

// Applied to request bodies only: a list of 4096 entries is read, and the 4097th ends the reading
// with an error. The answer records decoded in records.cpp do not pass this limit.
constexpr json::Limits kRequestLimits{kMaxRequestListEntries};

// The transport fields, first in both image requests, in this order.
void AddTransport(Fields& f, TransportConfig& t) {
  // Targets are bound to the caller's record by reference, so the record must stay in place until
  // the read is over. The key names here must match those WriteTransport emits in records.cpp, or
  // the client's requests lose these fields.
  f.Add("Auth", json::Object(t.Auth, {.Type = "struct protocol.Credentials", .What = "Auth", .Record = "Credentials"},
                             [](Fields& f, Credentials& c) { f.Add("UserName", c.UserName).Add("Password", c.Password); }));
  f.Add("PlainHTTP", t.PlainHTTP);
  f.Add("InsecureSkipVerify", t.InsecureSkipVerify);
  f.Add("RootCAs", t.RootCAs);
  // The member is optional, but the callback works on a plain ProxyConfig. WriteTransport sends
  // null when there is none, so this field has to cope with both an object and null.
  f.Add("ProxyConfig", json::Object(t.ProxyConfig, {.Type = "struct httpproxy.Config", .What = "ProxyConfig", .Record = "ProxyConfig"},
                                    [](Fields& f, ProxyConfig& p) {
                                      f.Add("HTTPProxy", p.HTTPProxy)
                                          .Add("HTTPSProxy", p.HTTPSProxy)
                                          .Add("NoProxy", p.NoProxy)
                                          .Add("CGI", p.CGI);
                                    }));
}

// Element factory for json::List: given one Layer of the list, it returns the target that fills
// that very element. What is the plural field name "Layers", whereas Record names the single
// element.
std::unique_ptr<json::Target> LayerTarget(Layer& l) {
  return json::Object(l, {.Type = "struct protocol.Layer", .What = "Layers", .Record = "Layer"}, [](Fields& f, Layer& l) {
    // Both descriptors pass the extra "platform" argument, which the client's decoding of the same
    // Layer type in records.cpp leaves out. Keep the two calls alike, since Diff and Blob have the
    // same form.
    f.Add("Diff", oci::DescriptorTarget(l.Diff, "Descriptor", "platform"));
    f.Add("Blob", oci::DescriptorTarget(l.Blob, "Descriptor", "platform"));
  });
}

// A request body: exactly one value read into target, syntax and limit
// errors before type errors.
base::Error DecodeBody(const std::string& body, std::unique_ptr<json::Target> target) {
  // Each request overload below ends here, so the list limit cannot be forgotten for one of them.
  // The target is owned by this call and is gone when it returns; only the record it was bound to
  // remains.
  return json::Read(body, *target, kRequestLimits);
}

}  // namespace

base::Error Decode(const std::string& body, ImageResolveSpec& out) {
  return DecodeBody(body, json::Object(out, {.Type = "protocol.ImageResolveSpec", .What = "protocol.ImageResolveSpec", .Record = "ImageResolveSpec"}, [](Fields& f, ImageResolveSpec& r) {
                                         // The record derives from TransportConfig, so its base
                                         // part is filled from the same JSON object. The keys lie
                                         // flat beside Image, as in
                                         // {"Auth":{...},"PlainHTTP":false,"Image":"x"}, with no
                                         // "TransportConfig" level.
                                         AddTransport(f, r);
                                         f.Add("Image", r.Image);
                                       }));
}

base::Error Decode(const std::string& body, ImagePullSpec& out) {
  return DecodeBody(body, json::Object(out, {.Type = "protocol.ImagePullSpec", .What = "protocol.ImagePullSpec", .Record = "ImagePullSpec"},
                                       [](Fields& f, ImagePullSpec& r) {
                                         AddTransport(f, r);
                                         f.Add("Image", r.Image);
                                         f.Add("TargetPath", r.TargetPath);
                                         // The list is named by its record and field,
                                         // {"ImagePullSpec", "Layers"}, because it sits inside an
                                         // object; the top-level lists below pass one plain name
                                         // instead.
                                         f.Add("Layers", json::List<Layer>(r.Layers, "[]protocol.Layer",
                                                                           {"ImagePullSpec", "Layers"}, LayerTarget));
                                       }));
}

// The body is a bare JSON array, not an object holding one, so the list itself is the outermost
// target. The outer lambda makes a target for one entry, and the inner one names that entry's
// fields.
base::Error Decode(const std::string& body, std::vector<DiskMountInfo>& out) {
  return DecodeBody(body, json::List<DiskMountInfo>(out, "[]protocol.DiskMountInfo", "[]protocol.DiskMountInfo",
                                                    [](DiskMountInfo& d) {
                                                      return json::Object(d, {.Type = "struct protocol.DiskMountInfo", .What = "DiskMountInfo", .Record = "DiskMountInfo"},
                                                                          [](Fields& f, DiskMountInfo& d) {
                                                                            // The member types decide how each value is read:
                                                                            // Perm is an unsigned 32-bit number, MountFlags a
                                                                            // signed 64-bit one, and MkfsOptions a nested list
                                                                            // to which the 4096-entry limit applies as well.
                                                                            f.Add("Device", d.Device)
                                                                                .Add("MountPath", d.MountPath)
                                                                                .Add("Perm", d.Perm)
                                                                                .Add("MountFlags", d.MountFlags)
                                                                                .Add("FSType", d.FSType)
                                                                                .Add("MkfsOptions", d.MkfsOptions);
                                                                          });
                                                    }));
}

// A bare array of strings such as ["/a","/b"]. It has no fields to name, so the vector is bound
// directly without an Object target.
base::Error Decode(const std::string& body, std::vector<std::string>& out) {
  return DecodeBody(body, json::Into(out, "[]string"));
}

base::Error Decode(const std::string& body, NetConfigSpec& out) {
  // Mode is read as its underlying int64_t, so a successful decode does not prove that it is
  // ModeDHCP (0) or ModeStatic (1).
  auto ipConfig = [](IPConfig& c) {
    return json::Object(c, {.Type = "struct protocol.IPConfig", .What = "IPConfig", .Record = "IPConfig"}, [](Fields& f, IPConfig& c) {
      f.Add("IPCidr", c.IPCidr).Add("DefaultGateway", c.DefaultGateway).Add("Mode", c.Mode);
    });
  };
  return DecodeBody(body, json::Object(out, {.Type = "protocol.NetConfigSpec", .What = "protocol.NetConfigSpec", .Record = "NetConfigSpec"},
                                       [ipConfig](Fields& f, NetConfigSpec& n) {
                                         f.Add("DNSServers", n.DNSServers);
                                         f.Add("DNSSearchDomains", n.DNSSearchDomains);
                                         f.Add("IfaceMapping",
                                               json::List<IPConfig>(n.IfaceMapping, "[]protocol.IPConfig",
                                                                    {"NetConfigSpec", "IfaceMapping"}, ipConfig));
                                       }));
}

}  // namespace korvane::api::protocol
