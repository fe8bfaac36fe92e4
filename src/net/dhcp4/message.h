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
#include "base/netaddr.h"

namespace korvane::net::dhcp4 {

using Bytes = std::vector<uint8_t>;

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
  // IPv4 addresses; one that is not (an empty one) goes out as 0.0.0.0.
  base::IP ClientIPAddr = base::IP::V4(0, 0, 0, 0);
  base::IP YourIPAddr = base::IP::V4(0, 0, 0, 0);
  base::IP ServerIPAddr = base::IP::V4(0, 0, 0, 0);
  base::IP GatewayIPAddr = base::IP::V4(0, 0, 0, 0);
  Bytes ClientHWAddr;  // hlen bytes, at most 16
  std::string ServerHostName;  // up to 64 bytes (NUL-terminated when shorter)
  std::string BootFileName;    // up to 128 bytes
  Options Opts;

  static constexpr uint16_t kBroadcastFlag = 0x8000;

  uint8_t Type() const;  // MessageTypeNone when option 53 is absent or malformed
  bool IsBroadcast() const { return (Flags & kBroadcastFlag) != 0; }

  // Typed accessors: nullopt when the option is absent or has the wrong size.
  std::optional<base::IPMask> SubnetMask() const;
  std::optional<base::IP> ServerIdentifier() const;
  std::optional<base::IP> RequestedIPAddress() const;
  std::optional<uint32_t> IPAddressLeaseTime() const;
  std::optional<std::vector<base::IP>> Routers() const;
  std::optional<std::vector<base::IP>> DNSServers() const;
  std::optional<std::vector<base::IP>> NTPServers() const;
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

// Option value helpers.
Bytes U32Bytes(uint32_t v);
Bytes U16Bytes(uint16_t v);
// The 4 bytes of an IPv4 address (0.0.0.0 for one that is not).
Bytes IPBytes(const base::IP& ip);

// Prefix length of a contiguous, non-zero mask; nullopt otherwise.
std::optional<int> MaskPrefixLength(const base::IPMask& mask);

// RFC 1035 names as option 119 carries them (compression pointers allowed,
// only towards earlier bytes).
base::Result<std::vector<std::string>> DecodeDomainSearch(std::span<const uint8_t> data);
Bytes EncodeDomainSearch(const std::vector<std::string>& names);

}  // namespace korvane::net::dhcp4

// {} / {:+} form of a message (field names with {:+}).
KORVANE_STRUCT_FORMATTER(korvane::net::dhcp4::Message);
