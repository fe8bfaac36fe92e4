// Reading one request off a connection's byte stream: the HTTP/1.1 parser
// with the server's size limits and framing rules. It knows nothing of
// sockets or time, so tests and the fuzzer drive it with plain bytes.
//
// Framing rules, so that no two readers of the same bytes can disagree about
// where a request ends: a Transfer-Encoding other than one "chunked" is
// refused with 501, several Transfer-Encoding lines or one beside a
// Content-Length with 400; a head past the header limit gives 431, a
// Content-Length past the body limit (or a chunked body growing past it)
// gives 413. After a failure the connection is answered and closed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::api {

struct ReadLimits {
  size_t MaxHeaderBytes = 64 * 1024;           // request line and all header lines
  uint64_t MaxBodyBytes = uint64_t{32} << 20;  // decoded body
};

struct RequestHead {
  std::string Method;
  std::string Target;
  unsigned Version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::vector<std::pair<std::string, std::string>> Headers;
  bool KeepAlive = true;
  bool ExpectContinue = false;  // HTTP/1.1 "Expect: 100-continue"
};

class RequestReader {
 public:
  enum class Status { NeedMore, Done, Failed };

  explicit RequestReader(const ReadLimits& limits);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Feeds in (bytes used are erased from its front) until the head is
  // complete. Bytes after the head stay in in.
  Status ReadHead(std::string& in);
  const RequestHead& Head() const { return head_; }

  // After the head: feeds in, appending the decoded body to *out (nullptr:
  // the bytes are dropped). Done once the whole body was read; bytes of a
  // following request stay in in.
  Status ReadBody(std::string& in, std::string* out);
  bool BodyDone() const;
  // Body bytes delivered so far.
  uint64_t BodyBytes() const { return bodyBytes_; }
  // Head bytes taken so far.
  uint64_t HeadBytes() const { return headBytes_; }

  // After Failed: the status to answer (400, 413, 431, 501 or 505) and why.
  int FailStatus() const { return failStatus_; }
  const std::string& FailReason() const { return failReason_; }

 private:
  Status Fail(int status, std::string reason);
  Status CheckFraming();

  struct Parser;
  std::unique_ptr<Parser> parser_;
  ReadLimits limits_;
  RequestHead head_;
  uint64_t headBytes_ = 0;
  uint64_t bodyBytes_ = 0;
  int failStatus_ = 0;
  std::string failReason_;
};

}  // namespace korvane::api
