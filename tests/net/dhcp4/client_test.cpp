// The client's exchanges on a fake clock and a scripted link: what it sends
// when, which answers it takes, and how each exchange ends.
#include <gtest/gtest.h>

#include "net/dhcp4/client.h"
#include "net/dhcp4/fake.h"

namespace korvane::net::dhcp4 {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeConn;
using testing::Reply;
using testing::Script;
using testing::Sent;
using testing::ServerPacket;

// Runs the client against a scripted link on a clock that moves only when the link delivers a
// packet or reaches a deadline, so minutes of retransmission take no real time. Fixture wires the
// pieces together: a sent message is recorded in Conn->Outgoing and handed to the script, whose
// replies are queued by arrival time, and the client's next receive moves the clock to the
// earliest reply or to its own deadline. Tests then compare send times, elapsed time, trace lines
// and error texts exactly. Most scripts build their replies with Answer, which echoes the
// identifying fields of the message being answered.
const Bytes kMAC = {2, 0, 0, 0x0a, 0x1b, 0x2c};
const base::IP kServer = base::IP::V4(10, 0, 0, 1);
const base::IP kOffered = base::IP::V4(10, 0, 0, 77);

// Sets no message type: the tests only use it as the source of the transaction id, flags and
// hardware address that Answer copies.
Message Discover(uint32_t xid, uint16_t flags = 0) {
  Message m;
  m.TransactionID = xid;
  m.Flags = flags;
  m.ClientHWAddr = kMAC;
  return m;
}

// A server's answer to m of the given type.
Message Answer(const Message& m, uint8_t type, base::IP serverID = kServer) {
  Message a;
  a.OpCode = BootReply;
  a.TransactionID = m.TransactionID;
  a.Flags = m.Flags;
  a.ClientHWAddr = m.ClientHWAddr;
  // The address, mask and lease time go into every type built here, so tests that need a different
  // shape edit the result.
  a.YourIPAddr = kOffered;
  a.Opts.Set(OptionDHCPMessageType, {type});
  a.Opts.Set(OptionServerIdentifier, IPBytes(serverID));
  a.Opts.Set(OptionSubnetMask, {255, 255, 255, 0});
  a.Opts.Set(OptionIPAddressLeaseTime, U32Bytes(600));
  return a;
}

// Answers the n-th (1-based) message of each type after `delay`; 0 = never.
Script Server(int discoverN, int requestN, Duration delay = 10ms) {
  // Shared because copies of a std::function copy the lambda: all copies must advance the same
  // counters, and a lambda's own by-value captures are const.
  auto seen = std::make_shared<std::map<uint8_t, int>>();
  return [=](const Sent& s) -> std::vector<Reply> {
    uint8_t t = s.Msg.Type();
    // The first message makes n equal 1, so a setting of 0 never matches. Only the chosen message
    // is answered: with discoverN 3, the first, second and fourth DISCOVER stay silent.
    int n = ++(*seen)[t];
    if (t == MessageTypeDiscover && n == discoverN) return {{delay, ServerPacket(Answer(s.Msg, MessageTypeOffer))}};
    if (t == MessageTypeRequest && n == requestN) return {{delay, ServerPacket(Answer(s.Msg, MessageTypeAck))}};
    return {};
  };
}

// The client's callbacks capture this, so the fixture has to stay where it was built. Clock is
// declared before Client and therefore outlives the connection that refers to it.
struct Fixture {
  explicit Fixture(Script script) {
    auto c = std::make_unique<FakeConn>(Clock, std::move(script));
    // Taken before ownership moves to the client; the pointer is valid only while Client exists.
    Conn = c.get();
    Settings s;
    // Six sends, with waits that double from 5 s: they leave at 0, 5, 15, 35, 75 and 155 s, and
    // the last wait of 160 s ends at 315 s.
    s.Retransmissions = 6;
    s.Trace = [this](const std::string& what, const Message& m) { Trace.push_back(what + " " + MessageTypeName(m.Type())); };
    // Predictable ids: the first exchange gets 0x1000 and the next new id is 0x1001.
    s.NewXID = [this]() -> base::Result<uint32_t> { return NextXID++; };
    Client = std::make_unique<dhcp4::Client>(std::move(c), Clock, kMAC, s);
  }
  // Times are cut to whole seconds, which hides the 10 ms reply delay: a REQUEST sent at 0.01 s
  // counts as 0.
  std::vector<int64_t> SentSeconds(uint8_t type) const {
    std::vector<int64_t> out;
    for (const auto& s : Conn->Outgoing)
      if (s.Msg.Type() == type) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(s.At).count());
    return out;
  }
  int64_t Elapsed() { return std::chrono::duration_cast<std::chrono::seconds>(Clock.Now() - Clock.Start()).count(); }

  FakeClock Clock;
  FakeConn* Conn;
  std::unique_ptr<dhcp4::Client> Client;
  std::vector<std::string> Trace;
  uint32_t NextXID = 0x1000;
};

Options Extra() {
  Options o;
  o.Set(OptionIPAddressLeaseTime, U32Bytes(3600));
  o.Set(OptionClientIdentifier, Bytes{'0', '2'});
  return o;
}

TEST(Exchange, RetransmissionScheduleAndOutcome) {
  struct Case {
    const char* Name;
    // Which message of each type gets an answer; 0 means none does.
    int DiscoverN, RequestN;
    std::vector<int64_t> Discovers, Requests;
    // Whole seconds on the fake clock. With an offer but no ack, the REQUESTs start at 0.01 s and
    // give up at 315.01 s, which counts as 315.
    int64_t EndsAt;
    const char* Error;  // nullptr = lease obtained
  } cases[] = {
      {"answered at once", 1, 1, {0}, {0}, 0, nullptr},
      {"offer to the third discover", 3, 1, {0, 5, 15}, {15}, 15, nullptr},
      {"ack to the sixth request", 1, 6, {0}, {0, 5, 15, 35, 75, 155}, 155, nullptr},
      {"silent server", 0, 0, {0, 5, 15, 35, 75, 155}, {}, 315,
       "unable to receive an offer: got an error while the discovery request: no matching response packet received"},
      {"offer but no ack", 1, 0, {0}, {0, 5, 15, 35, 75, 155}, 315,
       "got an error while processing the request: no matching response packet received"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new fixture for each case restarts the clock, the message counters and the transaction
    // ids.
    Fixture f(Server(c.DiscoverN, c.RequestN));
    auto lease = f.Client->Request(base::Context::Background(), std::nullopt, Extra());
    EXPECT_EQ(f.SentSeconds(MessageTypeDiscover), c.Discovers);
    EXPECT_EQ(f.SentSeconds(MessageTypeRequest), c.Requests);
    EXPECT_EQ(f.Elapsed(), c.EndsAt);
    if (c.Error) {
      ASSERT_FALSE(lease.ok());
      EXPECT_EQ(lease.error().Text(), c.Error);
      // The cause must stay recognizable under the added text, so callers need not compare
      // strings.
      EXPECT_TRUE(base::Is(lease.error(), Client::ErrNoMatchingResponse()));
      continue;
    }
    ASSERT_TRUE(lease.ok()) << lease.error().Text();
    EXPECT_EQ(lease->Offer.Type(), MessageTypeOffer);
    EXPECT_EQ(lease->ACK.Type(), MessageTypeAck);
    EXPECT_EQ(lease->ACK.YourIPAddr, kOffered);
  }
}

TEST(Exchange, MessagesCarryTheFixedFieldsAndOptions) {
  Fixture f(Server(1, 1));
  auto lease = f.Client->Request(base::Context::Background(), std::nullopt, Extra());
  ASSERT_TRUE(lease.ok()) << lease.error().Text();
  ASSERT_EQ(f.Conn->Outgoing.size(), 2u);
  // These references point into the vector, so nothing may be sent while they are in use.
  const Sent& d = f.Conn->Outgoing[0];
  const Sent& r = f.Conn->Outgoing[1];
  for (const Sent* s : {&d, &r}) {
    EXPECT_EQ(s->Src, base::IP::V4(0, 0, 0, 0));
    EXPECT_EQ(s->Dst, kBroadcastIP);
    EXPECT_EQ(s->SrcPort, 68);
    EXPECT_EQ(s->DstPort, 67);
    EXPECT_EQ(s->Msg.OpCode, BootRequest);
    EXPECT_EQ(s->Msg.ClientHWAddr, kMAC);
    // Compared as a sequence, so the order of the requested codes is checked too: subnet mask,
    // router, domain name, DNS servers.
    EXPECT_EQ(*s->Msg.Opts.Get(OptionParameterRequestList), (Bytes{1, 3, 15, 6}));
    // 0x05dc is 1500, in network byte order.
    EXPECT_EQ(*s->Msg.Opts.Get(OptionMaximumDHCPMessageSize), (Bytes{0x05, 0xdc}));
    EXPECT_EQ(*s->Msg.Opts.Get(OptionIPAddressLeaseTime), U32Bytes(3600));
    EXPECT_EQ(*s->Msg.Opts.Get(OptionClientIdentifier), (Bytes{'0', '2'}));
  }
  EXPECT_EQ(d.Msg.Type(), MessageTypeDiscover);
  EXPECT_EQ(d.Msg.TransactionID, 0x1000u);
  EXPECT_TRUE(d.Msg.IsBroadcast());
  // The address and server identifier are known only from an OFFER, so they appear first in the
  // REQUEST.
  EXPECT_FALSE(d.Msg.Opts.Has(OptionRequestedIPAddress));
  EXPECT_FALSE(d.Msg.Opts.Has(OptionServerIdentifier));
  // The REQUEST is the reply form of the OFFER.
  EXPECT_EQ(r.Msg.Type(), MessageTypeRequest);
  // Same id as the DISCOVER: one exchange draws a single id.
  EXPECT_EQ(r.Msg.TransactionID, 0x1000u);
  EXPECT_TRUE(r.Msg.IsBroadcast());
  EXPECT_EQ(r.Msg.RequestedIPAddress(), kOffered);
  EXPECT_EQ(r.Msg.ServerIdentifier(), kServer);
  EXPECT_EQ(f.Trace, (std::vector<std::string>{"sent message DISCOVER", "received message OFFER",
                                                "sent message REQUEST", "received message ACK"}));
}

TEST(Exchange, SkipsAnswersThatDoNotMatch) {
  // Before the real OFFER at 7 s the server sends everything that must be skipped.
  Script script = [](const Sent& s) -> std::vector<Reply> {
    std::vector<Reply> out;
    // Only the first DISCOVER gets replies; the retransmission at 5 s gets none, so the OFFER at 7
    // s can only be the late answer to the first.
    if (s.Msg.Type() == MessageTypeDiscover && s.At == 0s) {
      Message wrongXID = Answer(s.Msg, MessageTypeOffer);
      // Flips the lowest bit, so 0x1000 becomes 0x1001 and everything else still matches.
      wrongXID.TransactionID ^= 1;
      Message request = Answer(s.Msg, MessageTypeOffer);
      request.OpCode = BootRequest;
      Message noServerID = Answer(s.Msg, MessageTypeOffer);
      noServerID.Opts.Del(OptionServerIdentifier);
      // A valid OFFER in every respect but its destination port, which is the server's.
      Bytes toServerPort = BuildUDP4(kServer, kBroadcastIP, 67, 67, Answer(s.Msg, MessageTypeOffer).ToBytes());
      // The IPv4 and UDP framing is valid here; only the payload is not a DHCP message.
      Bytes garbage = BuildUDP4(kServer, kBroadcastIP, 67, 68, Bytes(100, 0xee));
      out = {{1s, ServerPacket(wrongXID)},
             {2s, ServerPacket(Answer(s.Msg, MessageTypeAck))},
             {2s, ServerPacket(request)},
             {3s, ServerPacket(noServerID)},
             {4s, toServerPort},
             {4s, garbage},
             {4s, Bytes(7, 1)},
             {7s, ServerPacket(Answer(s.Msg, MessageTypeOffer))}};  // answers the first DISCOVER late
    }
    // The REQUEST leaves at 7 s, so the two mismatches arrive at 8 s and the accepted ACK at 9 s.
    if (s.Msg.Type() == MessageTypeRequest) {
      out = {{1s, ServerPacket(Answer(s.Msg, MessageTypeAck, base::IP::V4(10, 0, 0, 9)))},  // another server
             {1s, ServerPacket(Answer(s.Msg, MessageTypeOffer))},
             {2s, ServerPacket(Answer(s.Msg, MessageTypeAck))}};
    }
    return out;
  };
  Fixture f(script);
  auto lease = f.Client->Request(base::Context::Background(), std::nullopt, Extra());
  ASSERT_TRUE(lease.ok()) << lease.error().Text();
  // The skipped packets, the last at 4 s, neither end nor extend the first wait: the
  // retransmission still leaves at 5 s.
  EXPECT_EQ(f.SentSeconds(MessageTypeDiscover), (std::vector<int64_t>{0, 5}));
  EXPECT_EQ(f.SentSeconds(MessageTypeRequest), (std::vector<int64_t>{7}));
  EXPECT_EQ(f.Elapsed(), 9);
  EXPECT_EQ(lease->ACK.ServerIdentifier(), kServer);
}

TEST(Exchange, NakEndsTheRequest) {
  struct {
    // nullopt leaves the message option out of the NAK altogether.
    std::optional<std::string> Text;
    // The last case shows that server text is cleaned before it enters the error: the newline
    // becomes a question mark.
    const char* Want;
  } cases[] = {
      {std::nullopt, "server rejected request with Nak"},
      {"", "server rejected request with Nak"},
      {"wrong network", "server rejected request with Nak (msg: wrong network)"},
      {"two\nlines", "server rejected request with Nak (msg: two?lines)"},
  };
  for (const auto& c : cases) {
    Fixture f([&](const Sent& s) -> std::vector<Reply> {
      if (s.Msg.Type() == MessageTypeDiscover) return {{0s, ServerPacket(Answer(s.Msg, MessageTypeOffer))}};
      Message nak = Answer(s.Msg, MessageTypeNak);
      if (c.Text) nak.Opts.Set(OptionMessage, Bytes(c.Text->begin(), c.Text->end()));
      return {{1s, ServerPacket(nak)}};
    });
    auto lease = f.Client->Request(base::Context::Background(), std::nullopt, Extra());
    ASSERT_FALSE(lease.ok());
    EXPECT_EQ(lease.error().Text(), c.Want);
    // The OFFER arrives at once and the NAK 1 s later. A client that kept waiting would retransmit
    // and end much later.
    EXPECT_EQ(f.Elapsed(), 1);
  }
}

TEST(Exchange, DeadlineAndCancellationEndTheWait) {
  Message offer = Answer(Discover(42), MessageTypeOffer);
  {
    Fixture f(Server(0, 0));
    // The deadline falls inside the second wait: sends at 0 and 5 s, the third would be due at 15
    // s, and the clock stops at 12 s.
    auto r = f.Client->RequestFromOffer(base::Context::Background(), f.Clock.Now() + 12s, offer, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "got an error while processing the request: context deadline exceeded");
    EXPECT_EQ(f.SentSeconds(MessageTypeRequest), (std::vector<int64_t>{0, 5}));
    EXPECT_EQ(f.Elapsed(), 12);
  }
  {
    Fixture f(Server(0, 0));
    auto ctx = base::Context::Background().WithCancel();
    // Cancelled before the call, so the client must notice it before sending anything.
    ctx.Cancel();
    auto r = f.Client->RequestFromOffer(ctx, std::nullopt, offer, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "got an error while processing the request: context canceled");
    EXPECT_TRUE(f.Conn->Outgoing.empty());
  }
  {
    Fixture f(Server(1, 1));
    // FakeConn returns this before it decodes or records the packet, so the failure comes from the
    // link itself.
    f.Conn->SendError = base::New("network is down");
    auto r = f.Client->Request(base::Context::Background(), std::nullopt, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "unable to receive an offer: got an error while the discovery request: network is down");
  }
  {
    Fixture f(Server(1, 1));
    // Edits a copy, leaving the offer shared by these blocks intact.
    Message bare = offer;
    bare.Opts.Del(OptionServerIdentifier);
    auto r = f.Client->RequestFromOffer(base::Context::Background(), std::nullopt, bare, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "unable to create a request: offer has no server identifier");
  }
}

TEST(Exchange, RenewalRequestFromStoredOfferCarriesOnlyTheGivenExtras) {
  Fixture f(Server(1, 1));
  Message offer = Answer(Discover(42, Message::kBroadcastFlag), MessageTypeOffer);
  Options extra;
  extra.Set(OptionClientIdentifier, Bytes{'x'});
  auto r = f.Client->RequestFromOffer(base::Context::Background(), std::nullopt, offer, extra);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // One message only: starting from an offer skips the DISCOVER.
  ASSERT_EQ(f.Conn->Outgoing.size(), 1u);
  const Message& m = f.Conn->Outgoing[0].Msg;
  // Taken from the stored offer, not drawn from NewXID.
  EXPECT_EQ(m.TransactionID, 42u);
  // The offer holds a lease time of 600 s, yet the REQUEST must not copy it: only the caller's
  // extras add that option.
  EXPECT_FALSE(m.Opts.Has(OptionIPAddressLeaseTime));
  EXPECT_EQ(*m.Opts.Get(OptionClientIdentifier), Bytes{'x'});
  EXPECT_EQ(r->Offer.TransactionID, 42u);
}

TEST(Release, OneUnicastMessageToTheServerIdentifier) {
  Fixture f(Server(1, 1));
  auto lease = f.Client->Request(base::Context::Background(), std::nullopt, Extra());
  ASSERT_TRUE(lease.ok());
  // Drops the lines of the first exchange, so the comparison below sees the release alone.
  f.Trace.clear();
  auto before = f.Clock.Now();
  // An Error converts to true when it holds a failure, so false means the release was sent.
  ASSERT_FALSE(f.Client->Release(&*lease));
  EXPECT_EQ(f.Clock.Now(), before) << "no answer is awaited";
  // DISCOVER and REQUEST came first; the RELEASE is the third.
  ASSERT_EQ(f.Conn->Outgoing.size(), 3u);
  const Sent& s = f.Conn->Outgoing[2];
  EXPECT_EQ(s.Dst, kServer);
  EXPECT_EQ(s.Src, kOffered) << "from the leased address";
  EXPECT_EQ(s.Msg.Type(), MessageTypeRelease);
  EXPECT_EQ(s.Msg.ClientIPAddr, kOffered);
  EXPECT_EQ(s.Msg.ClientHWAddr, kMAC);
  // The exchange before it used the broadcast flag, which must not carry over to a unicast
  // message.
  EXPECT_FALSE(s.Msg.IsBroadcast());
  EXPECT_EQ(s.Msg.ServerIdentifier(), kServer);
  EXPECT_EQ(s.Msg.TransactionID, 0x1001u) << "a new transaction id";
  EXPECT_EQ(f.Trace, std::vector<std::string>{"sent message: RELEASE"});

  EXPECT_EQ(f.Client->Release(nullptr).Text(), "lease is nil");
  Lease noID = *lease;
  // The OFFER in this lease keeps its server identifier, so the error shows that Release reads it
  // from the ACK alone.
  noID.ACK.Opts.Del(OptionServerIdentifier);
  EXPECT_EQ(f.Client->Release(&noID).Text(), "fail to create release request,ACK has no server identifier");
}

}  // namespace
}  // namespace korvane::net::dhcp4
