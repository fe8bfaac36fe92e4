/*
 * Builds complete HTTP/1.1 answers as strings and leaves the sending to the caller. A handler's
 * answer collects in BufferedWriter: headers can change until the first WriteHeader or Write fixes
 * them with the status, and Serialize then puts the parts together, taking the length from the
 * buffered body. The answers for refused heads and for a busy or stopping service are composed in
 * one step, without a writer, and ask the client to close.
 */
#include "api/response.h"

#include <strings.h>

#include <ctime>

#include "api/protocol/records.h"

namespace korvane::api {

const char* StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
  }
}

// The format ends in a literal GMT, so the time must be broken down as UTC, not local time.
std::string HttpDate() {
  char buf[64];
  std::time_t t = std::time(nullptr);
  struct tm tm;
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Names match without regard to case; a repeated name replaces the value but keeps the first
// spelling and place. Once the status is fixed, the call is ignored.
void BufferedWriter::SetHeader(const std::string& name, const std::string& value) {
  if (wroteHeader_) return;
  for (auto& [k, v] : headers_) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) {
      v = value;
      return;
    }
  }
  headers_.emplace_back(name, value);
}

// The first status wins: a 404 set after a Write leaves the 200 in place.
void BufferedWriter::WriteHeader(int status) {
  if (wroteHeader_) return;
  wroteHeader_ = true;
  status_ = status;
}

base::Error BufferedWriter::Write(const std::string& data) {
  if (!wroteHeader_) WriteHeader(200);
  body_ += data;
  return base::Error();
}

std::string BufferedWriter::Serialize(bool head, bool keepAlive) {
  bool hasType = false;
  for (const auto& [k, v] : headers_) {
    if (strcasecmp(k.c_str(), "Content-Type") == 0) hasType = true;
  }
  // The default type is stored in headers_, so a second call finds it and adds no duplicate. An
  // empty body, such as a redirect's, gets none.
  if (!hasType && !body_.empty()) headers_.emplace_back("Content-Type", "text/plain; charset=utf-8");
  std::string out = "HTTP/1.1 " + std::to_string(status_) + " " + StatusText(status_) + "\r\n";
  for (const auto& [k, v] : headers_) out += k + ": " + v + "\r\n";
  out += "Date: " + HttpDate() + "\r\n";
  // Counts the body even when head leaves it out, so HEAD reports the length GET would.
  out += "Content-Length: " + std::to_string(body_.size()) + "\r\n";
  if (!keepAlive) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head) out += body_;
  return out;
}

// The length covers the status prefix too: 413 with "request body too large" gives a text of 52
// bytes.
std::string HeadFailureAnswer(int status, const std::string& reason) {
  std::string text = std::to_string(status) + " " + StatusText(status) + ": " + reason;
  return "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\nConnection: close\r\n\r\n" + text;
}

// When stopping, why is ignored and Retry-After left out. The newline joins the body before its
// size is taken, so Content-Length includes it.
std::string BusyAnswer(const std::string& why, bool stopping) {
  const std::string msg = stopping ? "The service is stopping" : "The service is busy: " + why + ". Retry later";
  const std::string body = protocol::EncodeError(protocol::ErrorTypeSystem, msg) + "\n";
  return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "X-Content-Type-Options: nosniff\r\n" +
         std::string(stopping ? "" : "Retry-After: 1\r\n") + "Date: " + HttpDate() +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace korvane::api
