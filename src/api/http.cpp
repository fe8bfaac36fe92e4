/*
 * Helpers shared by handlers: header lookup that ignores case, a request body read at most once,
 * and a plain-text error answer.
 */
#include "api/http.h"

#include <strings.h>

namespace korvane::api {

std::string Request::Header(const std::string& name) const {
  for (const auto& [k, v] : Headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

base::Result<std::string> Request::ReadBody() const {
  if (!bodyRead_) {
    // Set before the reader runs, so a failed read is kept too and not tried again.
    bodyRead_ = true;
    if (BodyReader) body_ = BodyReader();
  }
  return body_;
}

const base::Error& ErrBodyTooLarge() {
  static const base::Error e = base::New("http: request body too large");
  return e;
}

void WriteError(ResponseWriter& w, const std::string& body, int status) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(body);
}

}  // namespace korvane::api
