// The server's request reader over a byte stream: requests one after the
// other on one connection, the input cut into pieces at the positions the
// first bytes choose (as reads from a socket would deliver it). Whatever
// comes in, the reader must keep its limits: no body beyond the body limit,
// no head beyond the header limit, and a failure is one of the statuses the
// server answers with.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using korvane::api::ReadLimits;
  using korvane::api::RequestReader;
  if (size < 2) return 0;
  // Small limits, so that the fuzzer reaches them.
  const ReadLimits limits{1024, 4096};
  const size_t piece = 1 + data[0] % 64;
  const bool keepBody = data[1] & 1;
  std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);

  std::string in;
  size_t fed = 0;
  auto feed = [&]() {
    if (fed >= rest.size()) return false;
    size_t n = std::min(piece, rest.size() - fed);
    in.append(rest, fed, n);
    fed += n;
    return true;
  };
  for (int requests = 0; requests < 16; ++requests) {
    RequestReader r(limits);
    RequestReader::Status st;
    while ((st = r.ReadHead(in)) == RequestReader::Status::NeedMore) {
      if (!feed()) return 0;
    }
    if (st == RequestReader::Status::Failed) {
      int s = r.FailStatus();
      if (s != 400 && s != 413 && s != 431 && s != 501 && s != 505) std::abort();
      return 0;
    }
    size_t headBytes = r.Head().Method.size() + r.Head().Target.size();
    for (const auto& [k, v] : r.Head().Headers) headBytes += k.size() + v.size();
    if (headBytes > limits.MaxHeaderBytes) std::abort();
    std::string body;
    while ((st = r.ReadBody(in, keepBody ? &body : nullptr)) == RequestReader::Status::NeedMore) {
      if (!feed()) return 0;
      if (in.size() > 64 * 1024 + piece) std::abort();  // pending input stays bounded
    }
    if (r.BodyBytes() > limits.MaxBodyBytes) std::abort();
    if (keepBody && body.size() != r.BodyBytes()) std::abort();
    if (st == RequestReader::Status::Failed) {
      int s = r.FailStatus();
      if (s != 400 && s != 413) std::abort();
      return 0;
    }
    if (!r.Head().KeepAlive) return 0;
  }
  return 0;
}
