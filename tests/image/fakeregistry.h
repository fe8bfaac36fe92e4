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
  std::string mediaType = {};
  std::string body = {};
  std::string digestHeader = {};  // Docker-Content-Digest ("": the body's)
  bool stall = false;        // answer nothing (with stallAfter: after that many body bytes)
  size_t stallAfter = std::string::npos;
  bool endless = false;  // no length; the body never ends
  // Last say over each answer for this path (the request, the answer made
  // so far), for what the fields above cannot tell.
  std::function<void(const MiniRequest&, MiniResponse&)> answer = {};
};

class FakeRegistry {
 public:
  FakeRegistry() : server_([this](const MiniRequest& r) { return Answer(r); }) {}

  std::string Host() const { return server_.Host(); }
  MiniServer& server() { return server_; }

  // Stores a blob; returns its digest.
  std::string Blob(const std::string& body, Doc extra = {}) {
    std::string d = oci::FromBytes(body);
    extra.body = body;
    Put("/v2/x/blobs/" + d, extra);
    return d;
  }
  // Stores a manifest or index under its digest and the given tags.
  std::string Manifest(const std::string& mediaType, const std::string& body, std::vector<std::string> tags = {},
                       Doc extra = {}) {
    std::string d = oci::FromBytes(body);
    extra.mediaType = mediaType;
    extra.body = body;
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
    for (const auto& r : server_.Requests()) n += r.method == method && r.path == path;
    return n;
  }

 private:
  MiniResponse Answer(const MiniRequest& r) {
    MiniResponse out;
    Doc doc;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = docs_.find(r.path);
      if (it == docs_.end()) {
        out.status = 404;
        out.reason = "Not Found";
        out.body = R"({"errors":[{"code":"MANIFEST_UNKNOWN","message":"unknown"}]})";
        return out;
      }
      doc = it->second;
    }
    if (!doc.mediaType.empty()) out.headers.emplace_back("Content-Type", doc.mediaType);
    out.headers.emplace_back("Docker-Content-Digest",
                             doc.digestHeader.empty() ? oci::FromBytes(doc.body) : doc.digestHeader);
    out.body = doc.body;
    std::string range = r.Header("range");
    if (!range.empty() && !doc.endless && !doc.stall) {
      size_t from = std::min<size_t>(std::stoul(range.substr(6)), doc.body.size());
      out.status = 206;
      out.reason = "Partial Content";
      out.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                    std::to_string(doc.body.size() - 1) + "/" +
                                                    std::to_string(doc.body.size()));
      out.body = doc.body.substr(from);
    }
    out.stall = doc.stall;
    out.truncateAt = doc.stallAfter;
    if (doc.endless) {
      out.endless = true;
      out.contentLength = false;
    }
    if (doc.answer) doc.answer(r, out);
    return out;
  }

  std::mutex mu_;
  std::map<std::string, Doc> docs_;
  MiniServer server_;
};

}  // namespace korvane::testing
