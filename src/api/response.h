// The bytes of the server's answers: the one a handler writes, buffered and
// sent whole with its length, and the fixed ones the loop sends itself.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "api/http.h"

namespace korvane::api {

// The reason phrase of the statuses the service answers with.
const char* StatusText(int status);
// The current time as an HTTP Date header value.
std::string HttpDate();

// Buffers one answer and makes it, with a Content-Length, once the handler is done.
class BufferedWriter : public ResponseWriter {
 public:
  void SetHeader(const std::string& name, const std::string& value) override;
  void WriteHeader(int status) override;
  base::Error Write(const std::string& data) override;
  // The whole answer; head leaves the body out (a HEAD request), without
  // keepAlive it asks the client to close.
  std::string Serialize(bool head, bool keepAlive);

 private:
  bool wroteHeader_ = false;
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
};

// The answer to a head the reader refused (status and reason from it).
std::string HeadFailureAnswer(int status, const std::string& reason);
// The 503 answer with the wire's error record: the service is stopping, or
// busy for why.
std::string BusyAnswer(const std::string& why, bool stopping);

}  // namespace korvane::api
