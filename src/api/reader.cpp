// The request reader wraps Boost.Beast's parser with a buffer body: the body
// is handed out in pieces through a small scratch buffer, so nothing is
// stored that the caller does not keep.
#include "api/reader.h"

#include <strings.h>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <exception>

#include "base/strings.h"

namespace korvane::api {

namespace http = boost::beast::http;

// Defined here and only forward-declared in the header, so that code including the header needs no
// Beast.
struct RequestReader::Parser {
  http::request_parser<http::buffer_body> Beast;
};

namespace {

// Unconsumed input the body phase may hold while a chunk header or trailer
// is incomplete; the parser takes everything else as it comes.
constexpr size_t kMaxPendingBodyInput = 64 * 1024;

}  // namespace

RequestReader::RequestReader(const ReadLimits& limits) : parser_(std::make_unique<Parser>()), limits_(limits) {
  parser_->Beast.header_limit(static_cast<std::uint32_t>(limits.MaxHeaderBytes));
  parser_->Beast.body_limit(limits.MaxBodyBytes);
}

// Defaulted here because unique_ptr must see the complete Parser to delete it; in the header it
// would not compile.
RequestReader::~RequestReader() = default;

// A failure is final: once failStatus_ is nonzero, ReadHead and ReadBody return Failed at once and
// leave their input alone.
RequestReader::Status RequestReader::Fail(int status, std::string reason) {
  failStatus_ = status;
  failReason_ = std::move(reason);
  return Status::Failed;
}

// Can be called again as bytes arrive. What the parser did not take stays at the front of in, so
// the caller appends to it. Once the head is done, further calls return Done and take nothing.
RequestReader::Status RequestReader::ReadHead(std::string& in) {
  if (failStatus_) return Status::Failed;
  auto& p = parser_->Beast;
  if (p.is_header_done()) return Status::Done;
  if (in.empty()) return Status::NeedMore;
  boost::system::error_code ec;
  size_t n = 0;
  try {
    n = p.put(boost::asio::buffer(in.data(), in.size()), ec);
  } catch (const std::exception& e) {
    // The field container refuses names and values it cannot hold.
    return Fail(431, e.what());
  }
  in.erase(0, n);
  headBytes_ += n;
  // The parser takes complete header lines as they come; the cap holds for
  // the whole head, taken and pending.
  if (headBytes_ + (p.is_header_done() ? 0 : in.size()) > limits_.MaxHeaderBytes) {
    // With a cap of 65536, 60000 bytes taken and 6000 pending make 66000 and fail. After the head
    // is done, pending bytes belong to the body and are not counted.
    return Fail(431, "request header too large");
  }
  // Running out of input is reported as an error code but is no failure, so it is sorted out
  // before the catch-all 400 below.
  if (ec == http::error::need_more) return Status::NeedMore;
  if (ec == http::error::header_limit) return Fail(431, "request header too large");
  if (ec == http::error::body_limit) return Fail(413, "request body too large");
  if (ec == http::error::bad_transfer_encoding) return Fail(501, "unsupported transfer encoding");
  if (ec) return Fail(400, ec.message());
  if (!p.is_header_done()) return Status::NeedMore;
  return CheckFraming();
}

// Runs once, when the head completes. head_ is filled only after the checks pass, so after a
// refusal it keeps its defaults.
RequestReader::Status RequestReader::CheckFraming() {
  const auto& msg = parser_->Beast.get();
  int transferEncodings = 0;
  bool contentLength = false;
  std::string te;
  for (const auto& f : msg) {
    if (f.name() == http::field::transfer_encoding) {
      ++transferEncodings;
      te = std::string(base::TrimSpace(std::string_view(f.value().data(), f.value().size())));
    } else if (f.name() == http::field::content_length) {
      contentLength = true;
    }
  }
  if (transferEncodings > 1) return Fail(400, "too many transfer encodings");
  if (transferEncodings == 1) {
    // The whole trimmed value is compared: "Chunked" passes, "gzip, chunked" gets 501.
    if (strcasecmp(te.c_str(), "chunked") != 0) return Fail(501, "unsupported transfer encoding: " + te);
    if (contentLength) return Fail(400, "both Transfer-Encoding and Content-Length");
  }
  if (msg.version() != 10 && msg.version() != 11) return Fail(505, "HTTP version not supported");

  head_.Method = std::string(msg.method_string());
  head_.Target = std::string(msg.target());
  head_.Version = msg.version();
  head_.Headers.clear();
  for (const auto& f : msg) head_.Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  head_.KeepAlive = parser_->Beast.keep_alive();
  head_.ExpectContinue =
      msg.version() >= 11 && strcasecmp(std::string(msg[http::field::expect]).c_str(), "100-continue") == 0;
  return Status::Done;
}

bool RequestReader::BodyDone() const { return parser_->Beast.is_done(); }

// A request without a body is done as soon as its head is, so this returns Done without needing
// input.
RequestReader::Status RequestReader::ReadBody(std::string& in, std::string* out) {
  if (failStatus_) return Status::Failed;
  auto& p = parser_->Beast;
  if (!p.is_header_done()) return Fail(400, "body read before the head");
  char scratch[16 * 1024];
  while (!p.is_done()) {
    if (in.empty()) return Status::NeedMore;
    auto& body = p.get().body();
    // The parser moves data forward and lowers size as it writes, so both are set anew on each
    // pass.
    body.data = scratch;
    body.size = sizeof scratch;
    body.more = true;
    boost::system::error_code ec;
    size_t n = 0;
    try {
      n = p.put(boost::asio::buffer(in.data(), in.size()), ec);
    } catch (const std::exception& e) {
      return Fail(400, e.what());
    }
    in.erase(0, n);
    // size now holds the room left: 6384 of 16384 means 10000 decoded bytes. They are delivered
    // before ec is looked at, so *out may hold part of a body that then fails.
    size_t got = sizeof scratch - body.size;
    bodyBytes_ += got;
    if (out && got) out->append(scratch, got);
    if (ec == http::error::need_buffer) continue;  // scratch full
    if (ec == http::error::body_limit) return Fail(413, "request body too large");
    if (ec && ec != http::error::need_more) return Fail(400, ec.message());
    if (p.is_done()) break;
    // No progress means an incomplete chunk header or trailer; feeding the same bytes again would
    // loop forever. Up to 65536 pending bytes wait for more, 65537 fail.
    if (n == 0 && got == 0) {
      if (in.size() > kMaxPendingBodyInput) return Fail(400, "chunk header too large");
      return Status::NeedMore;
    }
  }
  return Status::Done;
}

}  // namespace korvane::api
