/*
 * Obtains and gives back a DHCPv4 lease over a Conn. Request builds a DISCOVER, takes the first
 * fitting OFFER and passes it to RequestFromOffer, which sends the REQUEST and turns the ACK into
 * a Lease or the NAK into an error. Both exchanges go through SendAndRead, which owns
 * retransmission, time limits and the filtering of received packets, while the callers supply only
 * the test for a fitting answer. Release stands apart: it sends one message and reads nothing.
 */
#include "net/dhcp4/client.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "base/fd.h"
#include "net/dhcp4/packet.h"
#include "net/link/netlink.h"

namespace korvane::net::dhcp4 {

namespace {

// Longest server message (option 56) quoted in a NAK failure.
constexpr size_t kMaxNakMessage = 255;

const uint8_t kRequestedParams[] = {OptionSubnetMask, OptionRouter, OptionDomainName, OptionDomainNameServer};
// Goes out through U16Bytes as the two bytes 0x05 0xDC.
constexpr uint16_t kMaxMessageSize = 1500;

// A transaction id from the kernel's random source, not the process's
// pseudo-random one: an answer is taken only when it carries the id, so an id
// a third party on the link could predict would let it slip in a lease.
base::Result<uint32_t> RandomXID() {
  uint32_t v = 0;
  ssize_t n;
  // A signal may interrupt the call before it has delivered anything; only that case is tried
  // again.
  do {
    n = ::getrandom(&v, sizeof v, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::SyscallError("getrandom", errno);
  if (n != sizeof v) return base::New("getrandom: short read");
  return v;
}

// Called after AddCommon in both message builders, so the caller's options are the last to be set.
void AddExtra(Message& m, const Options& extra) {
  for (const auto& [code, v] : extra.All()) m.Opts.Set(code, v);
}

void AddCommon(Message& m) {
  m.Opts.Set(OptionParameterRequestList, Bytes(std::begin(kRequestedParams), std::end(kRequestedParams)));
  m.Opts.Set(OptionMaximumDHCPMessageSize, U16Bytes(kMaxMessageSize));
}

// Server text made safe for one log line.
std::string Printable(const std::string& s) {
  std::string out;
  for (char c : s.substr(0, kMaxNakMessage)) {
    // Where char is signed, bytes from 0x80 up are negative and would count as control characters.
    // The cast lets them pass unchanged, while a newline in "a\nb" becomes "a?b".
    auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7f) ? '?' : c;
  }
  return out;
}

}  // namespace

std::function<void(const std::string&, const Message&)> StderrTrace() {
  return [](const std::string& what, const Message& m) {
    std::time_t t = std::time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    // The stamp takes 19 characters and a NUL, so it fits.
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    std::string line = "[dhcpv4] " + std::string(stamp) + " " + what + ": " + m.Summary() + "\n";
    (void)base::WriteAll(2, line);
  };
}

const base::Error& Client::ErrNoMatchingResponse() {
  static const base::Error e = base::New("no matching response packet received");
  return e;
}

// The clock is held by reference and must outlive the client. Retransmissions counts the first
// transmission too, so the lower bound of 1 means one send without a repeat.
Client::Client(std::unique_ptr<Conn> conn, Clock& clock, Bytes hwaddr, Settings settings)
    : conn_(std::move(conn)), clock_(clock), hwaddr_(std::move(hwaddr)), settings_(std::move(settings)) {
  if (settings_.Retransmissions < 1) settings_.Retransmissions = 1;
  if (!settings_.NewXID) settings_.NewXID = RandomXID;
}

Client::~Client() { (void)Close(); }

base::Result<std::unique_ptr<Client>> Client::New(const std::string& ifName, Settings settings, Clock& clock) {
  auto rec = link::LinkByName(ifName);
  if (!rec.ok()) return base::Errorf("unable to get interface information: {}", base::Cause(rec.error()));
  // NewDiscovery announces hardware type 1, Ethernet, whose addresses have six bytes, so a link
  // with another address length is refused before a socket is opened.
  if (rec->HardwareAddr.size() != 6)
    return base::Errorf("unable to get interface information: {}",
                        base::Cause(base::Errorf("interface {} has no Ethernet hardware address", ifName)));
  auto conn = NewRawConn(*rec, clock);
  if (!conn.ok()) return base::Errorf("unable to open a broadcasting socket: {}", base::Cause(conn.error()));
  return std::make_unique<Client>(std::move(*conn), clock, rec->HardwareAddr, std::move(settings));
}

// conn_ stays set, so after an explicit Close the destructor calls Conn::Close a second time; a
// Conn has to accept that.
base::Error Client::Close() {
  if (!conn_) return base::Error();
  return conn_->Close();
}

base::Error Client::Send(const Message& msg, const base::IP& src, const base::IP& dst, const std::string& traceWhat) {
  // Traced before transmission, so a message whose send then fails still appears in the trace.
  if (settings_.Trace) settings_.Trace(traceWhat, msg);
  Bytes payload = msg.ToBytes();
  Bytes packet = BuildUDP4(src, dst, kClientPort, kServerPort, payload);
  return conn_->Send(packet);
}

base::Result<Message> Client::SendAndRead(const base::Context& ctx, std::optional<TimePoint> deadline,
                                          const Message& msg, const base::IP& dst,
                                          const std::function<bool(const Message&)>& match) {
  enum class State { Sending, Waiting, Matched, Exhausted };
  // The context is asked before the deadline, so a cancellation is reported as such even when both
  // have happened.
  auto stopped = [&]() -> base::Error {
    if (auto err = ctx.Err()) return err;
    if (deadline && clock_.Now() >= *deadline) return base::Context::DeadlineExceeded();
    return base::Error();
  };

  // With the default FirstWait of 5 s and 3 transmissions, the message goes out at 0, 5 and 15 s
  // and the exchange gives up at 35 s, after waits of 5, 10 and 20 s. Repeats carry the same
  // transaction id, so a late answer to an earlier copy still matches.
  State state = State::Sending;
  int sent = 0;
  Duration wait = settings_.FirstWait;
  TimePoint waitEnd{};
  Message answer;
  conn_->Drain();  // answers to earlier exchanges
  while (true) {
    switch (state) {
      case State::Sending: {
        if (auto err = stopped()) return err;
        // The wait counts from the start of the transmission.
        TimePoint sentAt = clock_.Now();
        if (auto err = Send(msg, base::IP::V4(0, 0, 0, 0), dst, "sent message")) return err;
        ++sent;
        waitEnd = sentAt + wait;
        wait *= 2;
        state = State::Waiting;
        break;
      }
      case State::Waiting: {
        if (auto err = stopped()) return err;
        TimePoint now = clock_.Now();
        if (now >= waitEnd) {
          state = sent < settings_.Retransmissions ? State::Sending : State::Exhausted;
          break;
        }
        // Receive gets the nearer of the two limits. When it returns empty, the next pass decides
        // which one was reached: stopped() reports the deadline, the waitEnd test moves on to
        // Sending or Exhausted.
        TimePoint until = waitEnd;
        if (deadline) until = std::min(until, *deadline);
        auto pkt = conn_->Receive(until, ctx);
        if (!pkt.ok()) return pkt.error();
        if (!*pkt) break;
        auto udp = ParseUDP4(**pkt);
        // A packet that does not fit is dropped without touching waitEnd, so unrelated traffic
        // cannot lengthen the wait.
        if (!udp.ok() || udp->DstPort != kClientPort) break;
        auto m = Message::FromBytes(udp->Payload);
        if (!m.ok() || m->OpCode != BootReply || m->TransactionID != msg.TransactionID) break;
        if (settings_.Trace) settings_.Trace("received message", *m);
        if (match(*m)) {
          answer = std::move(*m);
          state = State::Matched;
        }
        break;
      }
      case State::Matched:
        return answer;
      case State::Exhausted:
        return ErrNoMatchingResponse();
    }
  }
}

base::Result<Message> Client::NewDiscovery(const Options& extra) {
  auto xid = settings_.NewXID();
  if (!xid.ok()) return xid.error();
  Message m;
  m.OpCode = BootRequest;
  m.HWType = 1;
  m.TransactionID = *xid;
  // The client has no address yet and could miss a unicast reply, so it asks servers to broadcast.
  m.Flags = Message::kBroadcastFlag;
  m.ClientHWAddr = hwaddr_;
  m.Opts.Set(OptionDHCPMessageType, {MessageTypeDiscover});
  AddCommon(m);
  AddExtra(m, extra);
  return m;
}

Message Client::NewRequestFromOffer(const Message& offer, const Options& extra) {
  Message m;
  m.OpCode = BootRequest;
  m.HWType = offer.HWType;
  // The REQUEST continues the OFFER's transaction, and SendAndRead will accept only answers with
  // this id. The offered address moves from the YourIPAddr field into the requested-address
  // option.
  m.TransactionID = offer.TransactionID;
  m.Flags = offer.Flags;
  m.ClientHWAddr = offer.ClientHWAddr;
  m.ClientIPAddr = offer.ClientIPAddr;
  m.Opts.Set(OptionDHCPMessageType, {MessageTypeRequest});
  m.Opts.Set(OptionRequestedIPAddress, IPBytes(offer.YourIPAddr));
  if (const Bytes* sid = offer.Opts.Get(OptionServerIdentifier)) m.Opts.Set(OptionServerIdentifier, *sid);
  AddCommon(m);
  AddExtra(m, extra);
  return m;
}

base::Result<Lease> Client::RequestFromOffer(const base::Context& ctx, std::optional<TimePoint> deadline,
                                             const Message& offer, const Options& extra) {
  auto serverID = offer.ServerIdentifier();
  if (!serverID) return base::Errorf("unable to create a request: {}", base::Cause(base::New("offer has no server identifier")));
  Message request = NewRequestFromOffer(offer, extra);
  auto answer = SendAndRead(ctx, deadline, request, kBroadcastIP, [&](const Message& m) {
    uint8_t t = m.Type();
    // Both sides are optionals and serverID is known to be set, so an answer without a server
    // identifier compares unequal and is skipped.
    return (t == MessageTypeAck || t == MessageTypeNak) && m.ServerIdentifier() == serverID;
  });
  if (!answer.ok()) return base::Errorf("got an error while processing the request: {}", base::Cause(answer.error()));
  if (answer->Type() == MessageTypeNak) {
    auto text = answer->ServerMessage();
    if (text && !text->empty()) return base::Errorf("server rejected request with Nak (msg: {})", Printable(*text));
    return base::New("server rejected request with Nak");
  }
  // CreationTime is wall-clock time, unlike the deadline, which is measured on clock_.
  return Lease{offer, std::move(*answer), std::chrono::system_clock::now()};
}

base::Result<Lease> Client::Request(const base::Context& ctx, std::optional<TimePoint> deadline,
                                    const Options& extra) {
  auto discover = NewDiscovery(extra);
  if (!discover.ok()) {
    return base::Errorf("unable to receive an offer: {}",
                        base::Cause(base::Errorf("unable to create a discovery request: {}", base::Cause(discover.error()))));
  }
  auto offer = SendAndRead(ctx, deadline, *discover, kBroadcastIP, [](const Message& m) {
    // Requiring the identifier here means the check at the start of RequestFromOffer holds for
    // this offer; an OFFER without one is passed over and the wait goes on.
    return m.Type() == MessageTypeOffer && m.ServerIdentifier().has_value();
  });
  if (!offer.ok()) {
    return base::Errorf("unable to receive an offer: {}",
                        base::Cause(base::Errorf("got an error while the discovery request: {}", base::Cause(offer.error()))));
  }
  // The deadline is a point in time, so both exchanges share it; the retransmission count and
  // first wait start afresh for the REQUEST.
  return RequestFromOffer(ctx, deadline, *offer, extra);
}

base::Error Client::Release(const Lease* lease) {
  if (!lease) return base::New("lease is nil");
  auto serverID = lease->ACK.ServerIdentifier();
  if (!serverID) return base::Errorf("fail to create release request,{}", base::Cause(base::New("ACK has no server identifier")));
  // A release belongs to no earlier exchange, so it gets its own transaction id.
  auto xid = settings_.NewXID();
  if (!xid.ok()) return base::Errorf("fail to create release request,{}", base::Cause(xid.error()));
  Message m;
  m.OpCode = BootRequest;
  m.HWType = lease->ACK.HWType;
  m.TransactionID = *xid;
  m.Flags = 0;  // unicast
  m.ClientIPAddr = lease->ACK.YourIPAddr;
  m.ClientHWAddr = lease->ACK.ClientHWAddr;
  m.Opts.Set(OptionDHCPMessageType, {MessageTypeRelease});
  m.Opts.Set(OptionServerIdentifier, IPBytes(*serverID));
  // Sent from the leased address: the server's kernel drops unicast
  // datagrams from 0.0.0.0 as martians before its DHCP server sees them.
  return Send(m, m.ClientIPAddr, *serverID, "sent message:");
}

}  // namespace korvane::net::dhcp4
