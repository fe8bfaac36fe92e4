/*
 * Copies fields between the wire records and the types of the image, disk and net packages,
 * checking nothing and keeping no state. Request records are read by const reference and copied;
 * results are taken by value and moved into the answer record.
 */
#include "api/convert.h"

#include <utility>

namespace korvane::api {

image::RegistryAccess RegistryAccessOf(const protocol::TransportConfig& t) {
  image::RegistryAccess a;
  a.UserName = t.Auth.UserName;
  a.Password = t.Auth.Password;
  a.PlainHTTP = t.PlainHTTP;
  a.InsecureSkipVerify = t.InsecureSkipVerify;
  a.RootCAs = t.RootCAs;
  // Without a proxy record, Proxy stays as RegistryAccess sets it by default.
  if (t.ProxyConfig) {
    const protocol::ProxyConfig& p = *t.ProxyConfig;
    a.Proxy = image::ProxySettings{p.HTTPProxy, p.HTTPSProxy, p.NoProxy, p.CGI};
  }
  return a;
}

protocol::ResolvedImageData ResolvedImageDataOf(image::ResolvedImage r) {
  protocol::ResolvedImageData out;
  out.Layers = std::move(r.Layers);
  out.LayersSet = true;
  out.ID = std::move(r.ID);
  out.Config = std::move(r.Config);
  return out;
}

std::vector<disk::MountRequest> MountRequestsOf(const std::vector<protocol::DiskMountInfo>& disks) {
  std::vector<disk::MountRequest> out;
  out.reserve(disks.size());
  // Filled by position, so this order has to follow the members of disk::MountRequest.
  for (const auto& d : disks) out.push_back({d.Device, d.MountPath, d.Perm, d.MountFlags, d.FSType, d.MkfsOptions});
  return out;
}

std::vector<net::IfaceSetting> IfaceSettingsOf(const std::vector<protocol::IPConfig>& mapping) {
  std::vector<net::IfaceSetting> out;
  out.reserve(mapping.size());
  for (const auto& c : mapping) {
    // An unknown mode ends as Static here, not as an error.
    out.push_back(net::IfaceSetting{c.IPCidr, c.DefaultGateway,
                                    c.Mode == protocol::ModeDHCP ? net::AddressMode::DHCP : net::AddressMode::Static});
  }
  return out;
}

protocol::NetConfigResult NetConfigResultOf(std::vector<std::string> cidrs) {
  protocol::NetConfigResult out;
  out.IPCidr = std::move(cidrs);
  out.IPCidrSet = true;
  return out;
}

}  // namespace korvane::api
