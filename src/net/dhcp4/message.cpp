/*
 * Converts DHCPv4 messages between their wire form and the Message struct, and renders them as
 * text. FromBytes reads the fixed header, lets Options::Decode fill the option map and then folds
 * in options carried by the file and sname fields; ToBytes writes header, cookie and
 * Options::Encode's output. The typed getters interpret the raw option bytes on demand and treat a
 * wrong length like a missing option. The text forms share OptionValueString, which falls back to
 * hex.
 */
#include "net/dhcp4/message.h"

#include <algorithm>
#include <cstring>

#include "base/strings.h"

namespace korvane::net::dhcp4 {

namespace {

constexpr uint8_t kMagicCookie[4] = {99, 130, 83, 99};
// The file field starts at byte 108 and holds 128 bytes, so the header ends at 236; the cookie
// takes the next four bytes and the options start at 240.
constexpr size_t kFixedLen = 236;      // op .. file
constexpr size_t kMinMessageLen = 300;  // BOOTP minimum, relays drop shorter ones

// Network byte order, and the caller must have checked that four bytes exist. Widening before the
// shift keeps a high first byte out of int's sign bit.
uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
base::IP GetIP(const uint8_t* p) { return base::IP::FromBytes(p, 4); }
// The header fields have a fixed width, so an address that is not IPv4 is written as four zero
// bytes instead of failing.
void PutIP(uint8_t* p, const base::IP& ip) {
  if (auto v4 = ip.To4()) std::memcpy(p, v4->data(), 4);
  else std::memset(p, 0, 4);
}
// A message's address as text: 0.0.0.0 for one that is not IPv4, as it goes out.
std::string IPString(const base::IP& ip) { return ip.To4() ? ip.String() : "0.0.0.0"; }

// A NUL-terminated field of fixed size.
std::string FixedString(const uint8_t* p, size_t n) {
  // A field filled to its last byte has no NUL; the bound n then ends the text.
  size_t len = 0;
  while (len < n && p[len] != 0) ++len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

std::optional<base::IP> OneIP(const Bytes* v) {
  if (!v || v->size() != 4) return std::nullopt;
  return GetIP(v->data());
}

std::optional<std::vector<base::IP>> IPList(const Bytes* v) {
  // A length that is not a multiple of four discards the whole list rather than keeping the part
  // that fits: 8 bytes give two addresses, 7 give none.
  if (!v || v->empty() || v->size() % 4 != 0) return std::nullopt;
  std::vector<base::IP> out;
  for (size_t i = 0; i < v->size(); i += 4) out.push_back(GetIP(v->data() + i));
  return out;
}

// Each name is distinct, and the fallback includes the code. The formatter at the end uses these
// names as map keys, so two codes sharing one would hide an option.
std::string OptionName(uint8_t code) {
  switch (code) {
    case OptionSubnetMask: return "Subnet Mask";
    case OptionRouter: return "Router";
    case OptionDomainNameServer: return "Domain Name Server";
    case OptionHostName: return "Host Name";
    case OptionDomainName: return "Domain Name";
    case OptionBroadcastAddress: return "Broadcast Address";
    case OptionNTPServers: return "NTP Servers";
    case OptionRequestedIPAddress: return "Requested IP Address";
    case OptionIPAddressLeaseTime: return "IP Addresses Lease Time";
    case OptionOverload: return "Option Overload";
    case OptionDHCPMessageType: return "DHCP Message Type";
    case OptionServerIdentifier: return "Server Identifier";
    case OptionParameterRequestList: return "Parameter Request List";
    case OptionMessage: return "Message";
    case OptionMaximumDHCPMessageSize: return "Maximum DHCP Message Size";
    case OptionRenewTimeValue: return "Renew Time Value";
    case OptionRebindingTimeValue: return "Rebinding Time Value";
    case OptionClassIdentifier: return "Class Identifier";
    case OptionClientIdentifier: return "Client identifier";
    case OptionRelayAgentInformation: return "Relay Agent Information";
    case OptionDNSDomainSearchList: return "DNS Domain Search List";
    default: return "unknown (" + std::to_string(code) + ")";
  }
}

std::string IPListString(const std::vector<base::IP>& ips) {
  std::string s;
  for (size_t i = 0; i < ips.size(); ++i) {
    if (i) s += ", ";
    s += IPString(ips[i]);
  }
  return s;
}

// The value of one option in readable form; outside text is quoted.
std::string OptionValueString(uint8_t code, const Bytes& v) {
  // A case that cannot read the value breaks out to the hex form below, so a three-byte subnet
  // mask is shown as its raw bytes instead of being misread.
  switch (code) {
    case OptionSubnetMask:
    case OptionRequestedIPAddress:
    case OptionServerIdentifier:
    case OptionBroadcastAddress:
      if (v.size() == 4) return IPString(GetIP(v.data()));
      break;
    case OptionRouter:
    case OptionDomainNameServer:
    case OptionNTPServers:
      if (auto l = IPList(&v)) return IPListString(*l);
      break;
    case OptionIPAddressLeaseTime:
    case OptionRenewTimeValue:
    case OptionRebindingTimeValue:
      if (v.size() == 4) return std::to_string(Get32(v.data())) + "s";
      break;
    case OptionMaximumDHCPMessageSize:
      if (v.size() == 2) return std::to_string(Get16(v.data()));
      break;
    case OptionDHCPMessageType:
      if (v.size() == 1) return MessageTypeName(v[0]);
      break;
    case OptionParameterRequestList: {
      std::string s;
      for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
      return s;
    }
    case OptionHostName:
    case OptionDomainName:
    case OptionMessage:
    case OptionClassIdentifier:
    case OptionClientIdentifier:
      return base::Quote(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
    case OptionDNSDomainSearchList: {
      auto names = DecodeDomainSearch(v);
      if (!names.ok()) break;
      std::string s;
      for (size_t i = 0; i < names->size(); ++i) s += (i ? " " : "") + base::Quote((*names)[i]);
      return s;
    }
    default:
      break;
  }
  std::string s = "0x";
  base::AppendHex(s, v.data(), v.size());
  return s;
}

}  // namespace

std::string MessageTypeName(uint8_t t) {
  switch (t) {
    case MessageTypeDiscover: return "DISCOVER";
    case MessageTypeOffer: return "OFFER";
    case MessageTypeRequest: return "REQUEST";
    case MessageTypeDecline: return "DECLINE";
    case MessageTypeAck: return "ACK";
    case MessageTypeNak: return "NAK";
    case MessageTypeRelease: return "RELEASE";
    case MessageTypeInform: return "INFORM";
    default: return "UNKNOWN (" + std::to_string(t) + ")";
  }
}

// ---- options ----

const Bytes* Options::Get(uint8_t code) const {
  // The pointer refers to the stored value itself and is valid only while that entry exists; null
  // means the option is absent, while an empty value gives a non-null pointer.
  auto it = opts_.find(code);
  return it == opts_.end() ? nullptr : &it->second;
}

Bytes Options::Encode() const {
  Bytes out;
  auto put = [&out](uint8_t code, const Bytes& v) {
    if (v.empty()) {
      out.push_back(code);
      out.push_back(0);
      return;
    }
    // The length field is one byte, so a longer value is split into several options with the same
    // code: 300 bytes go out as 255 and 45, and Decode joins them again.
    for (size_t off = 0; off < v.size(); off += 255) {
      size_t n = std::min<size_t>(255, v.size() - off);
      out.push_back(code);
      out.push_back(static_cast<uint8_t>(n));
      out.insert(out.end(), v.begin() + static_cast<std::ptrdiff_t>(off),
                 v.begin() + static_cast<std::ptrdiff_t>(off + n));
    }
  };
  for (const auto& [code, v] : opts_) {
    // Pad and End are single bytes without a length, so writing them as ordinary options would
    // break the encoding; ToBytes adds the End itself. Relay agent information is held back
    // because it has to be the last option.
    if (code == OptionPad || code == OptionEnd || code == OptionRelayAgentInformation) continue;
    put(code, v);
  }
  if (auto* relay = Get(OptionRelayAgentInformation)) put(OptionRelayAgentInformation, *relay);
  return out;
}

// Values are appended to what the map already holds, both within one call and across calls, which
// lets FromBytes continue an option from the main area in the file or sname field. Data that stops
// without an End is accepted. After an error, the options read so far remain in the map.
base::Error Options::Decode(std::span<const uint8_t> data) {
  size_t i = 0;
  while (i < data.size()) {
    uint8_t code = data[i++];
    if (code == OptionPad) continue;
    if (code == OptionEnd) return base::Error();
    if (i >= data.size()) return base::Errorf("option {}: missing length", int(code));
    size_t len = data[i++];
    // i is at most data.size() here, so the subtraction cannot wrap; the length is checked before
    // any value byte is read.
    if (len > data.size() - i) return base::Errorf("option {}: length {} exceeds the remaining {} bytes", int(code), len,
                                                   data.size() - i);
    // The entry is created even for length 0, so an empty option counts as present.
    Bytes& v = opts_[code];
    v.insert(v.end(), data.begin() + static_cast<std::ptrdiff_t>(i),
             data.begin() + static_cast<std::ptrdiff_t>(i + len));
    i += len;
  }
  return base::Error();
}

// ---- message ----

uint8_t Message::Type() const {
  const Bytes* v = Opts.Get(OptionDHCPMessageType);
  // MessageTypeNone stands for a missing or badly sized type, so the client's tests for OFFER, ACK
  // or NAK do not match it.
  if (!v || v->size() != 1) return MessageTypeNone;
  return (*v)[0];
}

std::optional<base::IPMask> Message::SubnetMask() const {
  const Bytes* v = Opts.Get(OptionSubnetMask);
  if (!v || v->size() != 4) return std::nullopt;
  return base::IPMask::FromBytes(v->data(), 4);
}
std::optional<base::IP> Message::ServerIdentifier() const { return OneIP(Opts.Get(OptionServerIdentifier)); }
std::optional<base::IP> Message::RequestedIPAddress() const { return OneIP(Opts.Get(OptionRequestedIPAddress)); }
std::optional<std::vector<base::IP>> Message::Routers() const { return IPList(Opts.Get(OptionRouter)); }
std::optional<std::vector<base::IP>> Message::DNSServers() const { return IPList(Opts.Get(OptionDomainNameServer)); }
std::optional<std::vector<base::IP>> Message::NTPServers() const { return IPList(Opts.Get(OptionNTPServers)); }

std::optional<uint32_t> Message::IPAddressLeaseTime() const {
  const Bytes* v = Opts.Get(OptionIPAddressLeaseTime);
  if (!v || v->size() != 4) return std::nullopt;
  return Get32(v->data());
}

std::optional<std::string> Message::ServerMessage() const {
  const Bytes* v = Opts.Get(OptionMessage);
  if (!v) return std::nullopt;
  return std::string(v->begin(), v->end());
}

// Two layers of result: nullopt when the option is absent, an error inside when it is present but
// cannot be decoded.
std::optional<base::Result<std::vector<std::string>>> Message::DomainSearch() const {
  const Bytes* v = Opts.Get(OptionDNSDomainSearchList);
  if (!v) return std::nullopt;
  return DecodeDomainSearch(*v);
}

Bytes Message::ToBytes() const {
  Bytes opts = Opts.Encode();
  Bytes out;
  out.reserve(std::max(kMinMessageLen, kFixedLen + 4 + opts.size() + 1));
  out.resize(kFixedLen, 0);
  // p points into out's buffer, so the header must be complete before the cookie and options are
  // appended, as growth may move the buffer.
  uint8_t* p = out.data();
  p[0] = OpCode;
  p[1] = HWType;
  // The hardware address field holds 16 bytes. A longer address is cut, and the length byte states
  // the cut size so that it agrees with the copy below.
  p[2] = static_cast<uint8_t>(std::min<size_t>(ClientHWAddr.size(), 16));
  p[3] = HopCount;
  p[4] = uint8_t(TransactionID >> 24);
  p[5] = uint8_t(TransactionID >> 16);
  p[6] = uint8_t(TransactionID >> 8);
  p[7] = uint8_t(TransactionID);
  p[8] = uint8_t(NumSeconds >> 8);
  p[9] = uint8_t(NumSeconds);
  p[10] = uint8_t(Flags >> 8);
  p[11] = uint8_t(Flags);
  PutIP(p + 12, ClientIPAddr);
  PutIP(p + 16, YourIPAddr);
  PutIP(p + 20, ServerIPAddr);
  PutIP(p + 24, GatewayIPAddr);
  if (p[2] > 0) std::memcpy(p + 28, ClientHWAddr.data(), p[2]);
  // Names are cut to the field size; one that fills it has no NUL, which FixedString accepts on
  // the way back.
  std::memcpy(p + 44, ServerHostName.data(), std::min<size_t>(ServerHostName.size(), 64));
  std::memcpy(p + 108, BootFileName.data(), std::min<size_t>(BootFileName.size(), 128));
  for (uint8_t c : kMagicCookie) out.push_back(c);
  out.insert(out.end(), opts.begin(), opts.end());
  out.push_back(OptionEnd);
  // With 20 bytes of options the message has 236 + 4 + 20 + 1 = 261 bytes, so 39 zeros follow.
  // They come after the End option and do not affect decoding.
  if (out.size() < kMinMessageLen) out.resize(kMinMessageLen, 0);
  return out;
}

base::Result<Message> Message::FromBytes(std::span<const uint8_t> data) {
  // This single check covers every fixed offset read below, including the cookie at 236 and the
  // file and sname fields.
  if (data.size() < kFixedLen + 4) return base::Errorf("DHCPv4 message too short: {} bytes", data.size());
  const uint8_t* p = data.data();
  Message m;
  m.OpCode = p[0];
  m.HWType = p[1];
  uint8_t hlen = p[2];
  // More than 16 bytes would run from the address field at 28 into the server name at 44.
  if (hlen > 16) return base::Errorf("invalid hardware address length {}", int(hlen));
  m.HopCount = p[3];
  m.TransactionID = Get32(p + 4);
  m.NumSeconds = Get16(p + 8);
  m.Flags = Get16(p + 10);
  m.ClientIPAddr = GetIP(p + 12);
  m.YourIPAddr = GetIP(p + 16);
  m.ServerIPAddr = GetIP(p + 20);
  m.GatewayIPAddr = GetIP(p + 24);
  m.ClientHWAddr.assign(p + 28, p + 28 + hlen);
  if (std::memcmp(p + kFixedLen, kMagicCookie, 4) != 0) return base::New("malformed DHCP packet: bad magic cookie");
  if (auto err = m.Opts.Decode(data.subspan(kFixedLen + 4))) return base::Errorf("malformed options: {}", base::Cause(err));
  // Option overload: the file and sname fields hold further options.
  uint8_t overload = 0;
  if (const Bytes* v = m.Opts.Get(OptionOverload); v && v->size() == 1) overload = (*v)[0];
  // Bit 1 marks the file field and bit 2 the sname field, so 3 means both. File comes first
  // because Decode appends, and a split option would otherwise be joined in the wrong order.
  if (overload & 1) {
    if (auto err = m.Opts.Decode(data.subspan(108, 128))) return base::Errorf("malformed options in file field: {}", base::Cause(err));
  } else {
    m.BootFileName = FixedString(p + 108, 128);
  }
  if (overload & 2) {
    if (auto err = m.Opts.Decode(data.subspan(44, 64))) return base::Errorf("malformed options in sname field: {}", base::Cause(err));
  } else {
    m.ServerHostName = FixedString(p + 44, 64);
  }
  // The extra options are now in the map, and ToBytes writes them in the main area. A leftover
  // overload option would tell the receiver to parse the two name fields as options.
  m.Opts.Del(OptionOverload);
  return m;
}

std::string Message::Summary() const {
  std::string s = "DHCPv4 Message {opcode: ";
  s += OpCode == BootRequest ? "BootRequest" : OpCode == BootReply ? "BootReply" : std::to_string(OpCode);
  s += ", hwtype: " + std::to_string(HWType);
  s += ", hopcount: " + std::to_string(HopCount);
  char xid[16];
  // "0x", eight digits and a NUL take 11 of the 16 bytes.
  std::snprintf(xid, sizeof xid, "0x%08x", TransactionID);
  s += ", transaction ID: " + std::string(xid);
  s += ", num seconds: " + std::to_string(NumSeconds);
  s += std::string(", flags: ") + (IsBroadcast() ? "Broadcast" : "Unicast");
  s += ", client IP: " + IPString(ClientIPAddr);
  s += ", your IP: " + IPString(YourIPAddr);
  s += ", server IP: " + IPString(ServerIPAddr);
  s += ", gateway IP: " + IPString(GatewayIPAddr);
  s += ", client MAC: " + base::HardwareAddrString(ClientHWAddr);
  s += ", server hostname: " + base::Quote(ServerHostName);
  s += ", bootfile name: " + base::Quote(BootFileName);
  s += ", options: [";
  bool first = true;
  for (const auto& [code, v] : Opts.All()) {
    if (!first) s += ", ";
    first = false;
    s += OptionName(code) + ": " + OptionValueString(code, v);
  }
  s += "]}";
  return s;
}

// ---- helpers ----

Bytes U32Bytes(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
// Most significant byte first: 1500 becomes 0x05 0xDC.
Bytes U16Bytes(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
Bytes IPBytes(const base::IP& ip) {
  Bytes b(4, 0);
  PutIP(b.data(), ip);
  return b;
}

std::optional<int> MaskPrefixLength(const base::IPMask& mask) {
  int ones = mask.Ones();
  if (ones <= 0) return std::nullopt;
  return ones;
}

// Reads names of length-prefixed labels, where a pointer may replace the rest of a name. Take 3
// "com" 0 in bytes 0 to 4 and 1 "a" 0xC0 0x00 in bytes 5 to 8: the first name is "com"; the second
// reads "a", jumps to 0 and becomes "a.com". Reading resumes at byte 9, after the pointer, which
// here is the end. One malformed name fails the whole list.
base::Result<std::vector<std::string>> DecodeDomainSearch(std::span<const uint8_t> data) {
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos < data.size()) {
    std::string name;
    size_t p = pos;
    size_t end = 0;  // where the next name starts, set at the first pointer or at the root
    size_t limit = p;  // pointers may only go to bytes before the name that uses them
    bool jumped = false;
    while (true) {
      if (p >= data.size()) return base::New("domain search list: name runs past the option");
      uint8_t len = data[p];
      if ((len & 0xc0) == 0xc0) {
        if (p + 1 >= data.size()) return base::New("domain search list: truncated pointer");
        // The low 14 bits are an offset from the start of the option: 0xC1 0x05 gives 1 * 256 + 5
        // = 261.
        size_t target = size_t(len & 0x3f) << 8 | data[p + 1];
        if (!jumped) end = p + 2;
        // Each target must lie below the previous one, so the jumps run out and a pointer loop is
        // impossible.
        if (target >= limit) return base::New("domain search list: pointer does not point backwards");
        limit = target;
        p = target;
        jumped = true;
        continue;
      }
      // Only one of the two top bits is set, which is neither a pointer nor a plain length.
      if (len & 0xc0) return base::New("domain search list: invalid label type");
      if (len == 0) {
        // After a jump, end already marks the byte behind the first pointer and must not be moved
        // to the root of the name that was jumped to.
        if (!jumped) end = p + 1;
        break;
      }
      if (p + 1 + len > data.size()) return base::New("domain search list: label runs past the option");
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(data.data() + p + 1), len);
      // Checked after every label, since pointers can make a name longer than the data holding it;
      // the count includes the dots.
      if (name.size() > 255) return base::New("domain search list: name too long");
      p += 1 + len;
    }
    names.push_back(std::move(name));
    pos = end;
  }
  return names;
}

// Writes each name in full, without pointers: "a.com" becomes 1 "a" 3 "com" 0, seven bytes. The
// loop ends when start reaches the end of the text, so "com." and "com" encode alike.
Bytes EncodeDomainSearch(const std::vector<std::string>& names) {
  Bytes out;
  for (const auto& n : names) {
    size_t start = 0;
    while (start < n.size()) {
      size_t dot = n.find('.', start);
      if (dot == std::string::npos) dot = n.size();
      // A plain length byte has its two top bits clear, so 63 is the highest it can state; from a
      // label of 70 bytes the first 63 are written.
      size_t len = std::min<size_t>(dot - start, 63);
      out.push_back(static_cast<uint8_t>(len));
      out.insert(out.end(), n.begin() + static_cast<std::ptrdiff_t>(start),
                 n.begin() + static_cast<std::ptrdiff_t>(start + len));
      start = dot + 1;
    }
    out.push_back(0);
  }
  return out;
}

}  // namespace korvane::net::dhcp4

namespace dhcp4 = korvane::net::dhcp4;

auto fmt::formatter<dhcp4::Message>::format(const dhcp4::Message& m, format_context& ctx) const
    -> format_context::iterator {
  using namespace dhcp4;
  char xid[16];
  std::snprintf(xid, sizeof xid, "0x%08x", m.TransactionID);
  // Keyed by name, so options are listed alphabetically here, whereas Summary follows the order of
  // the option map.
  std::map<std::string, std::string> opts;
  for (const auto& [code, v] : m.Opts.All()) opts[OptionName(code)] = OptionValueString(code, v);
  return korvane::base::Struct(ctx.out(), Plus)
      .Field("OpCode", m.OpCode == BootRequest ? "BootRequest" : m.OpCode == BootReply ? "BootReply" : "Unknown")
      .Field("HWType", m.HWType)
      .Field("HopCount", m.HopCount)
      .Field("TransactionID", std::string(xid))
      .Field("NumSeconds", m.NumSeconds)
      .Field("Flags", m.Flags)
      .Field("ClientIPAddr", IPString(m.ClientIPAddr))
      .Field("YourIPAddr", IPString(m.YourIPAddr))
      .Field("ServerIPAddr", IPString(m.ServerIPAddr))
      .Field("GatewayIPAddr", IPString(m.GatewayIPAddr))
      .Field("ClientHWAddr", korvane::base::HardwareAddrString(m.ClientHWAddr))
      .Field("ServerHostName", korvane::base::Quote(m.ServerHostName))
      .Field("BootFileName", korvane::base::Quote(m.BootFileName))
      .Field("Options", opts)
      .End();
}
