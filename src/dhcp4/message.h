// DHCPv4 messages (RFC 2131) and their options (RFC 2132): the record, the
// wire codec, typed option accessors and the one-line summary of the debug
// trace.
//
// Encoding writes the options in ascending order of code with the relay
// agent information (82) last, splits values longer than 255 bytes over
// several options of the same code (RFC 3396), ends with the End option and
// pads the message to the 300 bytes BOOTP relays expect. Decoding accepts
// what a server may send: pad options, repeated codes (joined in order),
// options carried in the file and sname fields when option 52 says so, and
// a missing End option; it refuses anything that runs past the buffer.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace korvane::dhcp4 {

using IPv4 = std::array<uint8_t, 4>;
using Bytes = std::vector<uint8_t>;

std::string IPv4String(const IPv4& ip);
// Dotted quad only; nullopt for anything else.
std::optional<IPv4> ParseIPv4(std::string_view text);
bool IsZero(const IPv4& ip);
// Two lower-case hexadecimal digits per byte, separated by ":" (02:00:00:0a:1b:2c).
std::string HWAddrString(std::span<const uint8_t> b);

enum OpCode : uint8_t { BootRequest = 1, BootReply = 2 };

enum MessageType : uint8_t {
  MessageTypeNone = 0,
  MessageTypeDiscover = 1,
  MessageTypeOffer = 2,
  MessageTypeRequest = 3,
  MessageTypeDecline = 4,
  MessageTypeAck = 5,
  MessageTypeNak = 6,
  MessageTypeRelease = 7,
  MessageTypeInform = 8,
};
std::string MessageTypeName(uint8_t t);

// Option codes this system reads or writes.
enum OptionCode : uint8_t {
  OptionPad = 0,
  OptionSubnetMask = 1,
  OptionRouter = 3,
  OptionDomainNameServer = 6,
  OptionHostName = 12,
  OptionDomainName = 15,
  OptionBroadcastAddress = 28,
  OptionNTPServers = 42,
  OptionRequestedIPAddress = 50,
  OptionIPAddressLeaseTime = 51,
  OptionOverload = 52,
  OptionDHCPMessageType = 53,
  OptionServerIdentifier = 54,
  OptionParameterRequestList = 55,
  OptionMessage = 56,
  OptionMaximumDHCPMessageSize = 57,
  OptionRenewTimeValue = 58,
  OptionRebindingTimeValue = 59,
  OptionClassIdentifier = 60,
  OptionClientIdentifier = 61,
  OptionRelayAgentInformation = 82,
  OptionDNSDomainSearchList = 119,
  OptionEnd = 255,
};

// Options by code. A code appears once; its value is the concatenation of
// every instance in the message.
class Options {
 public:
  void Set(uint8_t code, Bytes value) { opts_[code] = std::move(value); }
  void Del(uint8_t code) { opts_.erase(code); }
  bool Has(uint8_t code) const { return opts_.count(code) > 0; }
  const Bytes* Get(uint8_t code) const;
  const std::map<uint8_t, Bytes>& All() const { return opts_; }
  bool empty() const { return opts_.empty(); }

  // Wire form without the End option.
  Bytes Encode() const;
  // Appends the options found in data to these ones. Stops at End.
  base::Error Decode(std::span<const uint8_t> data);

 private:
  std::map<uint8_t, Bytes> opts_;
};

struct Message {
  uint8_t OpCode = BootRequest;
  uint8_t HWType = 1;  // Ethernet
  uint8_t HopCount = 0;
  uint32_t TransactionID = 0;
  uint16_t NumSeconds = 0;
  uint16_t Flags = 0;
  IPv4 ClientIPAddr{};
  IPv4 YourIPAddr{};
  IPv4 ServerIPAddr{};
  IPv4 GatewayIPAddr{};
  Bytes ClientHWAddr;  // hlen bytes, at most 16
  std::string ServerHostName;  // up to 64 bytes (NUL-terminated when shorter)
  std::string BootFileName;    // up to 128 bytes
  Options Opts;

  static constexpr uint16_t kBroadcastFlag = 0x8000;

  uint8_t Type() const;  // MessageTypeNone when option 53 is absent or malformed
  bool IsBroadcast() const { return (Flags & kBroadcastFlag) != 0; }

  // Typed accessors: nullopt when the option is absent or has the wrong size.
  std::optional<IPv4> SubnetMask() const;
  std::optional<IPv4> ServerIdentifier() const;
  std::optional<IPv4> RequestedIPAddress() const;
  std::optional<uint32_t> IPAddressLeaseTime() const;
  std::optional<std::vector<IPv4>> Routers() const;
  std::optional<std::vector<IPv4>> DNSServers() const;
  std::optional<std::vector<IPv4>> NTPServers() const;
  // Option 56 as text.
  std::optional<std::string> ServerMessage() const;
  // Option 119 (RFC 3397: RFC 1035 names with compression). nullopt when
  // absent; an error when present but malformed.
  std::optional<base::Result<std::vector<std::string>>> DomainSearch() const;

  Bytes ToBytes() const;
  static base::Result<Message> FromBytes(std::span<const uint8_t> data);

  // One line for the debug trace; outside text is escaped.
  std::string Summary() const;
};

// %v / %+v form of a message (field names with %+v).
void GoPrint(std::string& out, const Message& m, const base::FmtSpec& spec);

// Option value helpers.
Bytes U32Bytes(uint32_t v);
Bytes U16Bytes(uint16_t v);
Bytes IPBytes(const IPv4& ip);

// Prefix length of a contiguous, non-zero mask; nullopt otherwise.
std::optional<int> MaskPrefixLength(const IPv4& mask);

// RFC 1035 names as option 119 carries them (compression pointers allowed,
// only towards earlier bytes).
base::Result<std::vector<std::string>> DecodeDomainSearch(std::span<const uint8_t> data);
Bytes EncodeDomainSearch(const std::vector<std::string>& names);

}  // namespace korvane::dhcp4
