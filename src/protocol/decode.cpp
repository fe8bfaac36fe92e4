// Decoding of the request records, straight from the body into the records
// with the pull reader: nothing but the records themselves is built, and a
// list longer than kMaxRequestListEntries stops the reading at its first
// extra entry.
#include "base/base64.h"
#include "base/jsonpull.h"
#include "protocol/records.h"

namespace korvane::protocol {

namespace {

namespace json = base::json;
using json::FieldMatcher;
using json::Pull;

// Reads the members of an open object; read(i) reads the value of field i
// (after resetting the field: a later key may replace an earlier one) and
// returns its type error.
template <typename F>
base::Error ReadMembers(Pull& p, FieldMatcher& m, F&& read) {
  // Keys may come in any order and case. An unknown key's value still has to be skipped, or the
  // next NextKey would start in the middle of it.
  std::string key;
  while (p.NextKey(key)) {
    int i = m.Match(key);
    if (i < 0) {
      p.Skip();
      continue;
    }
    // The type error is filed under the field's index instead of being returned, so the members
    // after a mistyped one are still read and a later syntax error can still be found.
    m.SetError(i, read(i));
  }
  // A failed reader gives no error here: its own error stays in p, and DecodeBody picks it up from
  // there.
  return p.Failed() ? base::Error() : m.FirstError();
}

// A list of records: null leaves out as it was; each element read by read.
template <typename T, typename F>
base::Error ReadList(Pull& p, std::vector<T>& out, std::string_view goType, std::string_view what, F&& read) {
  // Two kinds of error run side by side: typeErr keeps the first type error and lets reading go
  // on, while a failure of p ends the loop and is reported by DecodeBody.
  base::Error typeErr;
  if (!json::OpenArray(p, goType, what, &typeErr)) return typeErr;
  std::vector<T> list;
  while (p.NextElement()) {
    // Checked before the element is read, so a list of exactly kMaxRequestListEntries passes and
    // one more entry fails without being decoded or stored.
    if (list.size() >= kMaxRequestListEntries) {
      p.Fail(json::TooManyItems(what, kMaxRequestListEntries));
      return base::Error();
    }
    T item;
    base::Error e = read(item);
    if (e && !typeErr) typeErr = e;
    list.push_back(std::move(item));
  }
  if (p.Failed() || typeErr) return typeErr;
  // Reached only when each element was read without error. Until then the elements sit in a local
  // list, so a failing list leaves out as it was.
  out = std::move(list);
  return base::Error();
}

// Applies the request list limit to plain string lists, as ReadList does to lists of records.
base::Error ReadStrings(Pull& p, std::vector<std::string>& out, std::string_view what) {
  return json::ReadStrings(p, out, kMaxRequestListEntries, what);
}

// The index handed to the lambda is the position in the FieldMatcher list, so 0 is UserName and 1
// is Password. The readers below rely on the same link: reordering the names means reordering the
// cases.
base::Error ReadCredentials(Pull& p, Credentials& c) {
  base::Error typeErr;
  if (!json::OpenObject(p, "struct protocol.Credentials", "Auth", &typeErr)) return typeErr;
  FieldMatcher m("Credentials", {"UserName", "Password"});
  return ReadMembers(p, m, [&](int i) {
    std::string& s = i == 0 ? c.UserName : c.Password;
    s.clear();
    return json::Read(p, s, m.What(i));
  });
}

base::Error ReadProxyConfig(Pull& p, std::optional<ProxyConfig>& out) {
  base::Error typeErr;
  if (!json::OpenObject(p, "struct httpproxy.Config", "ProxyConfig", &typeErr)) return typeErr;
  // Filled only once an object has been opened; otherwise out stays empty, as the caller's reset
  // left it. An empty object {} therefore gives a ProxyConfig with default values, which differs
  // from having none.
  ProxyConfig& pc = out.emplace();
  FieldMatcher m("ProxyConfig", {"HTTPProxy", "HTTPSProxy", "NoProxy", "CGI"});
  return ReadMembers(p, m, [&](int i) {
    switch (i) {
      case 0: pc.HTTPProxy.clear(); return json::Read(p, pc.HTTPProxy, m.What(i));
      case 1: pc.HTTPSProxy.clear(); return json::Read(p, pc.HTTPSProxy, m.What(i));
      case 2: pc.NoProxy.clear(); return json::Read(p, pc.NoProxy, m.What(i));
      default: pc.CGI = false; return json::Read(p, pc.CGI, m.What(i));
    }
  });
}

// Works like ReadProxyConfig: the caller resets out first, and the platform comes into being only
// when an object is opened.
base::Error ReadPlatform(Pull& p, std::optional<oci::Platform>& out) {
  base::Error typeErr;
  if (!json::OpenObject(p, "struct v1.Platform", "platform", &typeErr)) return typeErr;
  oci::Platform& pl = out.emplace();
  FieldMatcher m("Platform", {"architecture", "os", "os.version", "os.features", "variant"});
  return ReadMembers(p, m, [&](int i) {
    switch (i) {
      case 0: pl.Architecture.clear(); return json::Read(p, pl.Architecture, m.What(i));
      case 1: pl.OS.clear(); return json::Read(p, pl.OS, m.What(i));
      case 2: pl.OSVersion.clear(); return json::Read(p, pl.OSVersion, m.What(i));
      case 3: pl.OSFeatures.clear(); return ReadStrings(p, pl.OSFeatures, m.What(i));
      default: pl.Variant.clear(); return json::Read(p, pl.Variant, m.What(i));
    }
  });
}

// Resets just the fields whose keys occur, so the caller must pass a fresh descriptor if nothing
// old may remain.
base::Error ReadDescriptor(Pull& p, oci::Descriptor& d) {
  base::Error typeErr;
  if (!json::OpenObject(p, "struct v1.Descriptor", "Descriptor", &typeErr)) return typeErr;
  FieldMatcher m("Descriptor",
                 {"mediaType", "digest", "size", "urls", "annotations", "data", "platform", "artifactType"});
  return ReadMembers(p, m, [&](int i) -> base::Error {
    switch (i) {
      case 0: d.MediaType.clear(); return json::Read(p, d.MediaType, m.What(i));
      case 1: d.Digest.clear(); return json::Read(p, d.Digest, m.What(i));
      case 2: d.Size = 0; return json::Read(p, d.Size, m.What(i));
      case 3: d.URLs.clear(); return ReadStrings(p, d.URLs, m.What(i));
      case 4: d.Annotations.clear(); return json::ReadStringMap(p, d.Annotations, kMaxRequestListEntries, m.What(i));
      // The text goes into a local string first, because Data holds the decoded bytes: "aGk=" is
      // stored as the two bytes "hi". Data was cleared before, so it stays empty when the text is
      // empty, has the wrong type or is not valid base64.
      case 5: {
        d.Data.clear();
        std::string data64;
        if (auto e = json::Read(p, data64, m.What(i))) return e;
        if (data64.empty()) return base::Error();
        auto raw = base::Base64Decode(data64);
        if (!raw.ok()) return raw.error();
        d.Data = std::move(*raw);
        return base::Error();
      }
      // The reset is needed because ReadPlatform does not touch the field unless it finds an
      // object; without it a repeated key could leave the earlier platform in place.
      case 6: d.Platform.reset(); return ReadPlatform(p, d.Platform);
      default: d.ArtifactType.clear(); return json::Read(p, d.ArtifactType, m.What(i));
    }
  });
}

base::Error ReadLayer(Pull& p, Layer& l) {
  base::Error typeErr;
  if (!json::OpenObject(p, "struct protocol.Layer", "Layers", &typeErr)) return typeErr;
  FieldMatcher m("Layer", {"Diff", "Blob"});
  return ReadMembers(p, m, [&](int i) {
    oci::Descriptor& d = i == 0 ? l.Diff : l.Blob;
    // The whole descriptor is replaced, not merged: with "Diff":{"size":5} followed by "Diff":{},
    // the result is a default descriptor and not one that still has size 5.
    d = oci::Descriptor();
    return ReadDescriptor(p, d);
  });
}

// Fields shared by the resolve and pull records: the transport fields
// first, then the record's own, in this order.
constexpr std::string_view kTransportFields[] = {"Auth", "PlainHTTP", "InsecureSkipVerify", "RootCAs", "ProxyConfig"};

// Takes indexes 0 to 4 in the order of kTransportFields. The last case is the default, so callers
// must keep their own fields' indexes away from here, or they would be read as ProxyConfig.
base::Error ReadTransportField(Pull& p, TransportConfig& t, int i, const FieldMatcher& m) {
  switch (i) {
    case 0: t.Auth = Credentials(); return ReadCredentials(p, t.Auth);
    case 1: t.PlainHTTP = false; return json::Read(p, t.PlainHTTP, m.What(i));
    case 2: t.InsecureSkipVerify = false; return json::Read(p, t.InsecureSkipVerify, m.What(i));
    case 3: t.RootCAs.clear(); return json::Read(p, t.RootCAs, m.What(i));
    default: t.ProxyConfig.reset(); return ReadProxyConfig(p, t.ProxyConfig);
  }
}

// Decodes body as exactly one value with read; syntax and limit errors come
// before type errors.
template <typename F>
base::Error DecodeBody(const std::string& body, F&& read) {
  // Finish has to run before Failed is asked, since it is what checks that nothing follows the
  // value. A body with both a mistyped field and broken syntax further on is thus reported as a
  // syntax error.
  Pull p(body);
  base::Error typeErr = read(p);
  p.Finish();
  if (p.Failed()) return p.Err();
  return typeErr;
}

}  // namespace

// Fields the body does not name keep what out held before, and after an error out may be partly
// filled, so callers should start with a fresh record and use it only on success.
base::Error Decode(const std::string& body, ImageResolveSpec& out) {
  return DecodeBody(body, [&](Pull& p) {
    base::Error typeErr;
    if (!json::OpenObject(p, "protocol.ImageResolveSpec", "protocol.ImageResolveSpec", &typeErr)) return typeErr;
    FieldMatcher m("ImageResolveSpec", {kTransportFields[0], kTransportFields[1], kTransportFields[2],
                                        kTransportFields[3], kTransportFields[4], "Image"});
    return ReadMembers(p, m, [&](int i) {
      // The five transport names come first in the matcher, which makes Image index 5. A further
      // transport field would shift this bound and the case numbers in the ImagePullSpec overload.
      if (i < 5) return ReadTransportField(p, out, i, m);
      out.Image.clear();
      return json::Read(p, out.Image, m.What(i));
    });
  });
}

// Same scheme as for ImageResolveSpec, with three fields of its own at indexes 5 to 7; the default
// case passes 0 to 4 on to ReadTransportField.
base::Error Decode(const std::string& body, ImagePullSpec& out) {
  return DecodeBody(body, [&](Pull& p) {
    base::Error typeErr;
    if (!json::OpenObject(p, "protocol.ImagePullSpec", "protocol.ImagePullSpec", &typeErr)) return typeErr;
    FieldMatcher m("ImagePullSpec", {kTransportFields[0], kTransportFields[1], kTransportFields[2],
                                     kTransportFields[3], kTransportFields[4], "Image", "TargetPath", "Layers"});
    return ReadMembers(p, m, [&](int i) {
      switch (i) {
        case 5: out.Image.clear(); return json::Read(p, out.Image, m.What(i));
        case 6: out.TargetPath.clear(); return json::Read(p, out.TargetPath, m.What(i));
        case 7:
          // ReadList does not touch its target on failure or null, so the list is emptied first;
          // otherwise a repeated "Layers" key could leave the earlier layers behind.
          out.Layers.clear();
          return ReadList(p, out.Layers, "[]protocol.Layer", m.What(i), [&](Layer& l) { return ReadLayer(p, l); });
        default: return ReadTransportField(p, out, i, m);
      }
    });
  });
}

// The body is itself the list, without an object around it. Entries are collected by ReadList, so
// out is replaced as a whole or, on an error, not changed at all.
base::Error Decode(const std::string& body, std::vector<DiskMountInfo>& out) {
  return DecodeBody(body, [&](Pull& p) {
    return ReadList(p, out, "[]protocol.DiskMountInfo", "[]protocol.DiskMountInfo", [&](DiskMountInfo& d) {
      base::Error typeErr;
      if (!json::OpenObject(p, "struct protocol.DiskMountInfo", "DiskMountInfo", &typeErr)) return typeErr;
      // Made anew for each element, so field errors of one entry do not carry over to the next.
      FieldMatcher m("DiskMountInfo", {"Device", "MountPath", "Perm", "MountFlags", "FSType", "MkfsOptions"});
      return ReadMembers(p, m, [&](int i) {
        switch (i) {
          case 0: d.Device.clear(); return json::Read(p, d.Device, m.What(i));
          case 1: d.MountPath.clear(); return json::Read(p, d.MountPath, m.What(i));
          case 2: d.Perm = 0; return json::Read(p, d.Perm, m.What(i));
          case 3: d.MountFlags = 0; return json::Read(p, d.MountFlags, m.What(i));
          case 4: d.FSType.clear(); return json::Read(p, d.FSType, m.What(i));
          default: d.MkfsOptions.clear(); return ReadStrings(p, d.MkfsOptions, m.What(i));
        }
      });
    });
  });
}

base::Error Decode(const std::string& body, std::vector<std::string>& out) {
  return DecodeBody(body, [&](Pull& p) { return ReadStrings(p, out, "[]string"); });
}

// Two levels of records: the outer matcher m serves the spec, and each IfaceMapping entry has its
// own matcher cm with index j. Errors of an entry go up through ReadList and are filed under the
// outer field.
base::Error Decode(const std::string& body, NetConfigSpec& out) {
  return DecodeBody(body, [&](Pull& p) {
    base::Error typeErr;
    if (!json::OpenObject(p, "protocol.NetConfigSpec", "protocol.NetConfigSpec", &typeErr)) return typeErr;
    FieldMatcher m("NetConfigSpec", {"DNSServers", "DNSSearchDomains", "IfaceMapping"});
    return ReadMembers(p, m, [&](int i) {
      switch (i) {
        case 0: out.DNSServers.clear(); return ReadStrings(p, out.DNSServers, m.What(i));
        case 1: out.DNSSearchDomains.clear(); return ReadStrings(p, out.DNSSearchDomains, m.What(i));
        default:
          out.IfaceMapping.clear();
          return ReadList(p, out.IfaceMapping, "[]protocol.IPConfig", m.What(i), [&](IPConfig& c) {
            base::Error typeErr;
            if (!json::OpenObject(p, "struct protocol.IPConfig", "IPConfig", &typeErr)) return typeErr;
            FieldMatcher cm("IPConfig", {"IPCidr", "DefaultGateway", "Mode"});
            return ReadMembers(p, cm, [&](int j) {
              switch (j) {
                case 0: c.IPCidr.clear(); return json::Read(p, c.IPCidr, cm.What(j));
                case 1: c.DefaultGateway.clear(); return json::Read(p, c.DefaultGateway, cm.What(j));
                // Resets to ModeDHCP, which is then the mode that stands if the read stores
                // nothing.
                default: c.Mode = ModeDHCP; return json::Read(p, c.Mode, cm.What(j));
              }
            });
          });
      }
    });
  });
}

}  // namespace korvane::protocol
