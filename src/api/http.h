// The HTTP server's view of a request and an answer, free of the parser's
// headers so that handlers and tests include little.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace korvane::api {

class Request {
 public:
  std::string Method;
  std::string Target;  // as sent: path and query
  std::string Path;    // Target without query
  std::string Query;   // after '?', without it
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string RemoteAddr;
  // Cancelled once the client has gone away (its connection closed or
  // reset while the handler runs) or the server is closed.
  base::Context Ctx;

  std::string Header(const std::string& name) const;
  // Reads the whole body (once); later calls return the same bytes. A body
  // past the server's limit fails with ErrBodyTooLarge.
  base::Result<std::string> ReadBody() const;

  // Set by the server: reads the rest of the body.
  std::function<base::Result<std::string>()> BodyReader;

 private:
  mutable bool bodyRead_ = false;
  mutable base::Result<std::string> body_{std::string()};
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual void SetHeader(const std::string& name, const std::string& value) = 0;
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes (sending the header with 200 first if not yet sent).
  virtual base::Error Write(const std::string& data) = 0;
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// The read error of a body larger than the server takes.
const base::Error& ErrBodyTooLarge();

// Error answer: text/plain, nosniff, status, body.
void WriteError(ResponseWriter& w, const std::string& body, int status);

}  // namespace korvane::api
