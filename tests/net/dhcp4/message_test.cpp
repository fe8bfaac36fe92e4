// DHCPv4 codec and IPv4/UDP framing: what goes on the wire byte for byte and
// what is refused when it comes back malformed.
#include <gtest/gtest.h>

#include "net/dhcp4/message.h"
#include "net/dhcp4/packet.h"

namespace korvane::net::dhcp4 {
namespace {

// Checks the codec in both directions: options, whole messages, domain search lists and UDP
// packets are built and compared with literal bytes, then decoded again. The refusal tests start
// from a valid input, spoil one thing and look for a word in the error text, so that the intended
// check is seen to reject it. Most byte strings come from a small helper that narrows each int to
// one byte. The tests share no state and can run in any order.
Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}


TEST(Options, EncodeAscendingRelayLastLongSplitEmptyKept) {
  Options o;
  // Code 82 is set first but must be written last, even after the higher code 119.
  o.Set(OptionRelayAgentInformation, B({1, 2, 3}));
  o.Set(OptionClientIdentifier, B({'a'}));
  o.Set(OptionDHCPMessageType, B({MessageTypeDiscover}));
  // One option's length byte holds at most 255, so 300 bytes become two instances of code 119,
  // with 255 and 45 bytes.
  o.Set(OptionDNSDomainSearchList, Bytes(300, 7));
  o.Set(OptionHostName, {});
  // Encode orders by code: 12 comes before 53.
  Bytes got = o.Encode();
  // Code 12 keeps its place with length 0. No End option is expected, because Encode writes only
  // the options and ToBytes adds the terminator.
  Bytes expect = B({12, 0, 53, 1, 1, 61, 1, 'a', 119, 255});
  expect.insert(expect.end(), 255, 7);
  expect.push_back(119);
  expect.push_back(45);
  expect.insert(expect.end(), 45, 7);
  for (int x : {82, 3, 1, 2, 3}) expect.push_back(static_cast<uint8_t>(x));
  EXPECT_EQ(got, expect);

  // Decoding joins the split value again.
  Options back;
  ASSERT_FALSE(back.Decode(got));
  // Equality means that the 255 and 45 byte parts became one 300 byte value and that the empty
  // option survived.
  EXPECT_EQ(back.All(), o.All());
}

TEST(Message, WireLayoutPaddingAndRoundTrip) {
  Message m;
  m.TransactionID = 0xdeadbeef;
  m.Flags = Message::kBroadcastFlag;
  m.ClientHWAddr = B({2, 0, 0, 0x0a, 0x1b, 0x2c});
  m.YourIPAddr = base::IP::V4(10, 0, 0, 5);
  m.Opts.Set(OptionDHCPMessageType, B({MessageTypeDiscover}));
  Bytes w = m.ToBytes();
  // The fixed header and cookie take 240 bytes, the type option 3 and End 1: 244, so 56 bytes of
  // padding follow.
  ASSERT_EQ(w.size(), 300u) << "padded to the BOOTP minimum";
  // Operation, hardware type, address length and hops, then the transaction id, two zero bytes of
  // elapsed seconds, and the flags, all in network byte order.
  EXPECT_EQ(Bytes(w.begin(), w.begin() + 12), B({1, 1, 6, 0, 0xde, 0xad, 0xbe, 0xef, 0, 0, 0x80, 0}));
  // Offset 16 is the "your address" field; the hardware address starts at 28.
  EXPECT_EQ(Bytes(w.begin() + 16, w.begin() + 20), B({10, 0, 0, 5}));
  EXPECT_EQ(Bytes(w.begin() + 28, w.begin() + 34), m.ClientHWAddr);
  // The magic cookie sits at 236, so the first option starts at 240.
  EXPECT_EQ(Bytes(w.begin() + 236, w.begin() + 243), B({99, 130, 83, 99, 53, 1, 1}));
  EXPECT_EQ(w[243], 255) << "End option";

  auto back = Message::FromBytes(w);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->TransactionID, 0xdeadbeefu);
  EXPECT_EQ(back->ClientHWAddr, m.ClientHWAddr);
  EXPECT_EQ(back->Type(), MessageTypeDiscover);
  EXPECT_TRUE(back->IsBroadcast());
  // The padding after End must not show up as options.
  EXPECT_EQ(back->Opts.All(), m.Opts.All());
}

TEST(Message, DecodesRepeatedAndOverloadedOptions) {
  Message m;
  m.OpCode = BootReply;
  Bytes w = m.ToBytes();
  // Keeps the fixed header and cookie and cuts off everything after them, so the options can be
  // written by hand.
  w.resize(240);
  // Two DNS instances joined; option 52 = 3: file and sname hold options too.
  for (int x : {6, 4, 1, 1, 1, 1, 52, 1, 3, 6, 4, 2, 2, 2, 2, 255}) w.push_back(static_cast<uint8_t>(x));
  // The boot file field starts at offset 108; it gets a subnet mask option and its own End.
  const Bytes file = B({1, 4, 255, 255, 255, 0, 255});
  std::copy(file.begin(), file.end(), w.begin() + 108);
  // The server name field starts at offset 44. Its two leading zeros are Pad bytes to skip, and
  // the lease time 0x0e10 is 3600 s.
  const Bytes sname = B({0, 0, 51, 4, 0, 0, 0x0e, 0x10, 255});
  std::copy(sname.begin(), sname.end(), w.begin() + 44);
  auto got = Message::FromBytes(w);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // The two instances of option 6 are joined in order before they are read as addresses.
  EXPECT_EQ(got->DNSServers(), (std::vector<base::IP>{base::IP::V4(1, 1, 1, 1), base::IP::V4(2, 2, 2, 2)}));
  EXPECT_EQ(got->SubnetMask(), base::IPMask::CIDR(24, 32));
  EXPECT_EQ(got->IPAddressLeaseTime(), 3600u);
  // A field that carries options must not also be reported as a name.
  EXPECT_TRUE(got->BootFileName.empty());
  EXPECT_TRUE(got->ServerHostName.empty());
}

TEST(Message, RefusesMalformed) {
  Message m;
  m.Opts.Set(OptionDHCPMessageType, B({MessageTypeOffer}));
  const Bytes good = m.ToBytes();
  // In the last case option 52 = 1 makes the 128-byte file field hold options. Its zeros are Pads
  // up to byte 126, where code 6 with length 9 takes the last two bytes and leaves no room for a
  // value.
  struct Case {
    const char* Name;
    std::function<Bytes()> Make;
    // Part of the error text, which tells apart checks that would otherwise all look like a plain
    // failure.
    const char* Want;
  } cases[] = {
      {"short", [&] { return Bytes(good.begin(), good.begin() + 239); }, "too short"},
      {"bad cookie", [&] { Bytes b = good; b[236] = 0; return b; }, "magic cookie"},
      {"hlen over 16", [&] { Bytes b = good; b[2] = 17; return b; }, "hardware address length"},
      {"option past end", [&] { Bytes b(good.begin(), good.begin() + 240); b.push_back(1); b.push_back(4); b.push_back(255); return b; }, "exceeds"},
      {"option without length", [&] { Bytes b(good.begin(), good.begin() + 240); b.push_back(6); return b; }, "missing length"},
      {"overloaded file runs past its field",
       [&] { Bytes b(good.begin(), good.begin() + 240); for (int x : {52, 1, 1, 255}) b.push_back(uint8_t(x)); b[108 + 126] = 6; b[108 + 127] = 9; return b; },
       "file field"},
  };
  for (const auto& c : cases) {
    auto r = Message::FromBytes(c.Make());
    ASSERT_FALSE(r.ok()) << c.Name;
    EXPECT_NE(r.error().Text().find(c.Want), std::string::npos) << c.Name << ": " << r.error().Text();
  }
}

TEST(Message, TypedAccessorsIgnoreWrongSizes) {
  Message m;
  m.Opts.Set(OptionSubnetMask, B({255, 255, 255}));
  // Five bytes hold one whole address and a stray byte. The accessor gives nothing rather than the
  // part that fits.
  m.Opts.Set(OptionRouter, B({10, 0, 0, 1, 10}));
  m.Opts.Set(OptionIPAddressLeaseTime, B({0, 0, 1}));
  m.Opts.Set(OptionDHCPMessageType, B({5, 5}));
  EXPECT_FALSE(m.SubnetMask());
  EXPECT_FALSE(m.Routers());
  EXPECT_FALSE(m.IPAddressLeaseTime());
  // A two-byte type counts as no type, although its first byte alone would be valid.
  EXPECT_EQ(m.Type(), MessageTypeNone);
}

TEST(Message, SummaryIsOneEscapedLine) {
  Message m;
  m.OpCode = BootReply;
  m.Opts.Set(OptionDHCPMessageType, B({MessageTypeNak}));
  // A newline and a quote: unescaped, the first would split the summary line and the second would
  // end the quoted text early.
  m.Opts.Set(OptionMessage, B({'b', 'a', 'd', '\n', 'x', '"'}));
  m.Opts.Set(OptionClientIdentifier, B({'0', '2'}));
  std::string s = m.Summary();
  EXPECT_EQ(s.find('\n'), std::string::npos) << s;
  EXPECT_NE(s.find("DHCP Message Type: NAK"), std::string::npos) << s;
  EXPECT_NE(s.find(R"(Message: "bad\nx\"")"), std::string::npos) << s;
  std::string v = base::Sprintf("{:+}", m);
  EXPECT_NE(v.find("OpCode:BootReply"), std::string::npos) << v;
  // The identifier's bytes are the characters 0 and 2, so they are shown as quoted text.
  EXPECT_NE(v.find("Client identifier:\"02\""), std::string::npos) << v;
}

TEST(DomainSearch, CompressionAndHostileInput) {
  // RFC 3397's example: eng.apple.com, marketing.apple.com (pointer to apple.com).
  Bytes ex = B({3, 'e', 'n', 'g', 5, 'a', 'p', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0,
                9, 'm', 'a', 'r', 'k', 'e', 't', 'i', 'n', 'g', 0xc0, 4});
  // The pointer's offset 4 counts from the start of the option: bytes 0 to 3 hold "eng", and the
  // label "apple" starts at 4.
  auto names = DecodeDomainSearch(ex);
  ASSERT_TRUE(names.ok()) << names.error().Text();
  EXPECT_EQ(*names, (std::vector<std::string>{"eng.apple.com", "marketing.apple.com"}));
  EXPECT_EQ(*DecodeDomainSearch(EncodeDomainSearch({"a.example", "b.example"})),
            (std::vector<std::string>{"a.example", "b.example"}));
  // Empty input is an empty list, not an error.
  EXPECT_TRUE(DecodeDomainSearch({})->empty());

  // Following a pointer that does not lead strictly backwards could loop forever, so such input
  // has to be refused.
  const Bytes bad[] = {
      B({0xc0, 0}),                   // points at itself
      B({1, 'a', 0xc0, 2}),           // points forward into its own name
      B({1, 'a', 0, 0xc0, 3}),        // points at itself after a good name
      B({5, 'a', 'b'}),               // label past the end
      B({1, 'a'}),                    // no root label
      B({0x40, 0}),                   // reserved label type
      B({0xc0}),                      // truncated pointer
  };
  for (const auto& b : bad) EXPECT_FALSE(DecodeDomainSearch(b).ok()) << ::testing::PrintToString(b);
}

TEST(Mask, PrefixLength) {
  struct {
    std::array<uint8_t, 4> Mask;
    std::optional<int> Want;
  } cases[] = {
      {{255, 255, 255, 0}, 24}, {{255, 255, 255, 255}, 32}, {{128, 0, 0, 0}, 1}, {{255, 255, 254, 0}, 23},
      {{0, 0, 0, 0}, std::nullopt}, {{255, 0, 255, 0}, std::nullopt}, {{255, 255, 255, 1}, std::nullopt},
  };
  for (const auto& c : cases) {
    base::IPMask mask = base::IPMask::FromBytes(c.Mask.data(), 4);
    EXPECT_EQ(MaskPrefixLength(mask), c.Want) << mask.String();
  }
}

TEST(Packet, BuildsCheckedIPv4UDPAndParsesItBack) {
  // An odd length, so the UDP checksum also has to handle a last byte without a partner.
  Bytes payload = B({1, 2, 3, 4, 5});
  Bytes p = BuildUDP4(base::IP::V4(0, 0, 0, 0), base::IP::V4(255, 255, 255, 255), 68, 67, payload);
  ASSERT_EQ(p.size(), 20u + 8u + 5u);
  // Version 4 with a header of 5 words, which is 20 bytes.
  EXPECT_EQ(p[0], 0x45);
  EXPECT_EQ(p[8], 64) << "time to live";
  EXPECT_EQ(p[9], 17);
  // Summing a header together with its stored checksum gives zero when the two agree.
  EXPECT_EQ(InternetChecksum({p.data(), 20}), 0) << "header checksum";
  // UDP checksum over the pseudo header verifies to zero.
  uint32_t pseudo = 0xffff + 0xffff + 17 + 13;
  // The seed stands for the pseudo header: the zero source adds nothing, the broadcast destination
  // adds 0xffff twice, then come protocol 17 and UDP length 13, which is 8 + 5.
  EXPECT_EQ(InternetChecksum({p.data() + 20, 13}, pseudo), 0);
  auto d = ParseUDP4(p);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ(d->SrcPort, 68);
  EXPECT_EQ(d->DstPort, 67);
  EXPECT_EQ(Bytes(d->Payload.begin(), d->Payload.end()), payload);

  // Each spoiled packet but the first keeps a valid header checksum, so the
  // check named is the one that refuses it.
  struct {
    const char* Name;
    std::function<void(Bytes&)> Spoil;
    const char* Want;
  } cases[] = {
      {"header checksum", [](Bytes& b) { b[12] ^= 1; }, "checksum"},
      {"version", [](Bytes& b) { b[0] = 0x65; }, "not an IPv4"},
      {"header length", [](Bytes& b) { b[0] = 0x44; }, "header length"},
      {"fragment", [](Bytes& b) { b[6] = 0x20; }, "fragment"},
      {"protocol", [](Bytes& b) { b[9] = 6; }, "not a UDP"},
      {"total length past end", [](Bytes& b) { b[3] = 200; }, "total length"},
      {"udp length past end", [](Bytes& b) { b[25] = 100; }, "UDP length"},
      {"truncated", [](Bytes& b) { b.resize(10); }, "too short"},
  };
  for (const auto& c : cases) {
    // Spoils a copy, so each case starts from the valid packet.
    Bytes b = p;
    c.Spoil(b);
    // The checksum case must keep its mismatch, and the packet cut to 10 bytes has no full header
    // to sum.
    if (std::string(c.Name) != "header checksum" && b.size() >= 20) {
      // The field must be zero while the sum is taken, or the old checksum would be counted in the
      // new one.
      b[10] = b[11] = 0;
      uint16_t sum = InternetChecksum({b.data(), 20});
      b[10] = uint8_t(sum >> 8);
      b[11] = uint8_t(sum);
    }
    auto r = ParseUDP4(b);
    ASSERT_FALSE(r.ok()) << c.Name;
    EXPECT_NE(r.error().Text().find(c.Want), std::string::npos) << c.Name << ": " << r.error().Text();
  }
}

}  // namespace
}  // namespace korvane::net::dhcp4
