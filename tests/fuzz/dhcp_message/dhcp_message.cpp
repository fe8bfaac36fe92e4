// The DHCP client's reading of frames from the link: IPv4/UDP framing, the
// DHCPv4 message, its typed options and the domain search list.
//
// Promises checked: a parsed datagram lies inside the packet; a message that
// decodes encodes to bytes that decode to the same message; the summary of
// the debug trace stays on one line; decoded search names stay within the
// DNS name length.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "net/dhcp4/message.h"
#include "net/dhcp4/packet.h"

using namespace korvane::net::dhcp4;

namespace {

bool Same(const Message& a, const Message& b) {
  return a.OpCode == b.OpCode && a.HWType == b.HWType && a.HopCount == b.HopCount &&
         a.TransactionID == b.TransactionID && a.NumSeconds == b.NumSeconds && a.Flags == b.Flags &&
         a.ClientIPAddr == b.ClientIPAddr && a.YourIPAddr == b.YourIPAddr && a.ServerIPAddr == b.ServerIPAddr &&
         a.GatewayIPAddr == b.GatewayIPAddr && a.ClientHWAddr == b.ClientHWAddr &&
         a.ServerHostName == b.ServerHostName && a.BootFileName == b.BootFileName && a.Opts.All() == b.Opts.All();
}

void CheckMessage(std::span<const uint8_t> data) {
  auto m = Message::FromBytes(data);
  if (!m.ok()) return;
  (void)m->Type();
  (void)m->SubnetMask();
  (void)m->ServerIdentifier();
  (void)m->IPAddressLeaseTime();
  (void)m->Routers();
  (void)m->DNSServers();
  (void)m->NTPServers();
  (void)m->ServerMessage();
  if (auto search = m->DomainSearch(); search && search->ok()) {
    for (const auto& name : **search)
      if (name.size() > 255) std::abort();
  }
  if (m->Summary().find('\n') != std::string::npos) std::abort();
  (void)korvane::base::Sprintf("{:+}", *m);

  Bytes again = m->ToBytes();
  auto back = Message::FromBytes(again);
  if (!back.ok() || !Same(*m, *back)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (auto udp = ParseUDP4(in); udp.ok()) {
    if (udp->Payload.data() < data || udp->Payload.data() + udp->Payload.size() > data + size) std::abort();
    CheckMessage(udp->Payload);
  }
  CheckMessage(in);
  (void)DecodeDomainSearch(in);
  return 0;
}
