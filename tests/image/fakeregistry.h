// A registry of the test's own for repository "x" on a MiniServer: documents
// by path, ranges on blobs, Docker-Content-Digest on every answer, and
// whatever misbehaviour a test scripts per path.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "oci/digest.h"
#include "registry/miniserver.h"

namespace korvane::testing {

// A descriptor as JSON.
inline std::string Desc(const std::string& mediaType, const std::string& digest, int64_t size, bool platform = false) {
  std::string s = R"({"mediaType":")" + mediaType + R"(","digest":")" + digest + R"(","size":)" + std::to_string(size);
  if (platform) s += R"(,"platform":{"architecture":"amd64","os":"linux"})";
  return s + "}";
}

// What the registry does with one path.
struct Doc {
  std::string MediaType = {};
  std::string Body = {};
  std::string DigestHeader = {};  // Docker-Content-Digest ("": the body's)
  bool Stall = false;        // answer nothing (with stallAfter: after that many body bytes)
  size_t StallAfter = std::string::npos;
  bool Endless = false;  // no length; the body never ends
  // Last say over each answer for this path (the request, the answer made
  // so far), for what the fields above cannot tell.
  std::function<void(const MiniRequest&, MiniResponse&)> Answer = {};
};

class FakeRegistry {
 public:
  FakeRegistry() : server_([this](const MiniRequest& r) { return Answer(r); }) {}

  std::string Host() const { return server_.Host(); }
  MiniServer& Server() { return server_; }

  // Stores a blob; returns its digest.
  std::string Blob(const std::string& body, Doc extra = {}) {
    std::string d = oci::FromBytes(body);
    extra.Body = body;
    Put("/v2/x/blobs/" + d, extra);
    return d;
  }
  // Stores a manifest or index under its digest and the given tags.
  std::string Manifest(const std::string& mediaType, const std::string& body, std::vector<std::string> tags = {},
                       Doc extra = {}) {
    std::string d = oci::FromBytes(body);
    extra.MediaType = mediaType;
    extra.Body = body;
    tags.push_back(d);
    for (const auto& t : tags) Put("/v2/x/manifests/" + t, extra);
    return d;
  }
  void Put(const std::string& path, const Doc& doc) {
    std::lock_guard<std::mutex> lk(mu_);
    docs_[path] = doc;
  }
  int Count(const std::string& method, const std::string& path) {
    int n = 0;
    for (const auto& r : server_.Requests()) n += r.Method == method && r.Path == path;
    return n;
  }

 private:
  MiniResponse Answer(const MiniRequest& r) {
    MiniResponse out;
    Doc doc;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = docs_.find(r.Path);
      if (it == docs_.end()) {
        out.Status = 404;
        out.Reason = "Not Found";
        out.Body = R"({"errors":[{"code":"MANIFEST_UNKNOWN","message":"unknown"}]})";
        return out;
      }
      doc = it->second;
    }
    if (!doc.MediaType.empty()) out.Headers.emplace_back("Content-Type", doc.MediaType);
    out.Headers.emplace_back("Docker-Content-Digest",
                             doc.DigestHeader.empty() ? oci::FromBytes(doc.Body) : doc.DigestHeader);
    out.Body = doc.Body;
    std::string range = r.Header("range");
    if (!range.empty() && !doc.Endless && !doc.Stall) {
      size_t from = std::min<size_t>(std::stoul(range.substr(6)), doc.Body.size());
      out.Status = 206;
      out.Reason = "Partial Content";
      out.Headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                    std::to_string(doc.Body.size() - 1) + "/" +
                                                    std::to_string(doc.Body.size()));
      out.Body = doc.Body.substr(from);
    }
    out.Stall = doc.Stall;
    out.TruncateAt = doc.StallAfter;
    if (doc.Endless) {
      out.Endless = true;
      out.ContentLength = false;
    }
    if (doc.Answer) doc.Answer(r, out);
    return out;
  }

  std::mutex mu_;
  std::map<std::string, Doc> docs_;
  MiniServer server_;
};

}  // namespace korvane::testing
