/*
 * Opens blobs and manifests by digest over HTTP, either as a seekable stream (Fetch) or as one
 * ranged GET (FetchRange). Both check the digest, collect the hosts that allow pulling and go
 * through OpenFrom, which picks where to ask and leaves sending the request and judging the answer
 * to OpenRequest. Fetch itself sends nothing: it hands that path as a callback to HTTPReadSeeker,
 * which calls it on the first Read, after a Seek elsewhere and when a connection broke off. The
 * stream's offset ties these together, as each opening asks for the content from there. A stream
 * has no lock, so it must be used by one task at a time.
 */
#include "registry/fetcher.h"

#include <algorithm>

#include "base/io.h"
#include "base/jsonread.h"
#include "base/log.h"
#include "base/strings.h"
#include "oci/manifest.h"
#include "registry/auth.h"
#include "base/url.h"

namespace korvane::registry {

namespace {

const base::Error& ErrInvalidArgument() {
  static const base::Error e = base::New("invalid argument");
  return e;
}
const base::Error& ErrUnavailable() {
  static const base::Error e = base::New("unavailable");
  return e;
}

// "BLOB_UNKNOWN" -> "blob unknown"
std::string ErrorCodeText(std::string_view code) {
  std::string text = base::ToLower(code);
  std::replace(text.begin(), text.end(), '_', ' ');
  return text;
}

// The registry's error document ({"errors":[{"code":..,"message":..}]}) as text, or "".
std::string RegistryErrors(httpc::Response& resp) {
  std::string body;
  uint8_t buf[8192];
  // The text only enriches an error message, so it is read up to about 64 KiB and a read error
  // simply ends it.
  while (body.size() < 65536) {
    base::Error e;
    size_t n = resp.Body->Read(buf, &e);
    body.append(reinterpret_cast<const char*>(buf), n);
    if (e) break;
  }
  // Values of other types than these are passed over.
  struct RegistryError {
    std::string Code, Message;
  };
  struct Doc {
    std::vector<RegistryError> Errors;
  } doc;
  auto target = base::json::Object(doc, {.Type = "struct errorsDoc", .What = "errorsDoc"}, [](base::json::Fields& f, Doc& d) {
    f.Add("errors", base::json::List<RegistryError>(d.Errors, "[]errcode.Error", "errors", [](RegistryError& e) {
      return base::json::Object(e, {.Type = "struct errcode.Error", .What = "errors"}, [](base::json::Fields& fields, RegistryError& re) {
        fields.Add("code", re.Code).Add("message", re.Message);
      });
    }));
  });
  base::Error typeErr;
  // Only a document that cannot be read at all gives up here. What lands in typeErr is ignored, so
  // one field of an odd type does not cost the rest of the message.
  if (base::json::Read(body, *target, {}, &typeErr)) return "";
  if (doc.Errors.empty()) return "";
  // A code BLOB_UNKNOWN with the message "gone" becomes "blob unknown: gone". A single error is
  // returned like that; several follow one per line under a heading.
  auto one = [](const RegistryError& e) { return ErrorCodeText(e.Code) + ": " + e.Message; };
  if (doc.Errors.size() == 1) return one(doc.Errors[0]);
  std::string msg = "errors:\n";
  for (const auto& e : doc.Errors) msg += one(e) + "\n";
  return msg;
}

// An open response body or nothing (content already at its end).
struct Source {
  std::unique_ptr<httpc::Response> Resp;  // null: empty content
};

using OpenFunc = std::function<base::Result<Source>(int64_t offset)>;

// end < 0: from offset to the end of the content (skipping to offset when
// the registry ignores the range). end >= 0: exactly [offset, end), and a
// 200 answer (the whole content) is handed back as it is.
base::Result<Source> OpenRequest(const base::Context& ctx, HostRequest& req, const std::string& mediaType,
                                 int64_t offset, int64_t end = -1) {
  // The wildcard after the wanted type lets a server answer that labels the content differently.
  req.Headers.Set("Accept", mediaType.empty() ? std::string("*/*") : mediaType + ", */*");
  if (end >= 0) {
    // The header's last position is inclusive while end is exclusive: offset 0 and end 100 ask for
    // bytes=0-99.
    req.Headers.Set("Range", base::Sprintf("bytes={}-{}", offset, end - 1));
  } else if (offset > 0) {
    req.Headers.Set("Range", base::Sprintf("bytes={}-", offset));
  }
  auto respR = DoWithRetries(ctx, req);
  if (!respR) return respR.error();
  auto resp = std::move(*respR);
  // Anything above 299 is a failure, including a redirect status that gets this far.
  if (resp->Status > 299) {
    base::Error err;
    // The wrapped ErrNotFound is what OpenFrom tests for with IsNotFound, so it must stay in the
    // chain.
    if (resp->Status == 404) {
      err = base::Errorf("content at {} not found: {}", base::RedactURL(req.URL()), base::Cause(ErrNotFound()));
    } else if (std::string msg = RegistryErrors(*resp); !msg.empty()) {
      err = base::Errorf("unexpected status code {}: {} - Server message: {}", base::RedactURL(req.URL()),
                         resp->StatusText, msg);
    } else {
      err = base::Errorf("unexpected status code {}: {}", base::RedactURL(req.URL()), resp->StatusText);
    }
    CloseBody(*resp);
    return err;
  }
  if (end >= 0) {
    // The body then begins at byte 0, not at offset, so whoever asked for the range has to look at
    // the status before using it.
    if (resp->Status == 200) return Source{std::move(resp)};
    std::string cr = resp->Headers.Get("Content-Range");
    // The range must match at both ends: for offset 0 and end 100 the header has to begin with
    // "bytes 0-99/". A shorter range is refused too, while the total after the slash is not looked
    // at.
    if (resp->Status != 206 || cr.rfind(base::Sprintf("bytes {}-{}/", offset, end - 1), 0) != 0) {
      CloseBody(*resp);
      // What arrived is not what was asked for: the transfer failed.
      return base::Error::New(base::Sprintf("unhandled content range in response: asked for bytes={}-{}, got {} {:q}",
                                            offset, end - 1, resp->Status, cr),
                              std::make_shared<base::ClassKind>(base::ErrorClass::Network));
    }
    return Source{std::move(resp)};
  }
  if (offset > 0) {
    std::string cr = resp->Headers.Get("Content-Range");
    if (!cr.empty()) {
      // The dash in the prefix is needed, or an answer starting at 5001 would pass for one
      // starting at 500.
      if (cr.rfind(base::Sprintf("bytes {}-", offset), 0) != 0) {
        CloseBody(*resp);
        return base::Errorf("unhandled content range in response: {}", cr);
      }
    } else {
      // The registry ignored the range: skip to the offset.
      std::vector<uint8_t> buf(32768);
      int64_t skipped = 0;
      while (skipped < offset) {
        base::Error e;
        // Never asks for more than is left to skip, as bytes beyond the offset belong to the
        // caller and could not be put back. For an offset of 40000, a full first read of 32768
        // leaves 7232 to ask for.
        size_t want = static_cast<size_t>(std::min<int64_t>(offset - skipped, static_cast<int64_t>(buf.size())));
        size_t n = resp->Body->Read(std::span<uint8_t>(buf.data(), want), &e);
        skipped += static_cast<int64_t>(n);
        if (e) {
          CloseBody(*resp);
          if (base::IsEOF(e)) break;
          return base::Errorf("failed to discard to offset: {}", base::Cause(e));
        }
      }
      // The content ended before the offset was reached.
      if (skipped != offset) {
        CloseBody(*resp);
        return base::New("unable to discard to offset");
      }
    }
  }
  return Source{std::move(resp)};
}

// A seekable stream over ranged GETs; the first Read opens it.
class HTTPReadSeeker : public base::ReadSeekCloser {
 public:
  // A size of -1 means unknown. Nothing is opened here, so a missing blob shows up only at the
  // first Read.
  HTTPReadSeeker(int64_t size, OpenFunc open) : size_(size), open_(std::move(open)) {}
  ~HTTPReadSeeker() override { (void)Close(); }

  size_t Read(std::span<uint8_t> buf, base::Error* err) override {
    *err = base::Error();
    if (closed_) {
      *err = base::EOF_();
      return 0;
    }
    if (auto e = OpenIfNeeded(); e) {
      *err = e;
      return 0;
    }
    // Opened without a response: OpenIfNeeded found the offset at or past the known size, so the
    // end is reported without a request.
    if (!src_.Resp) {
      *err = base::EOF_();
      return 0;
    }
    base::Error e;
    size_t n = src_.Resp->Body->Read(buf, &e);
    // Advanced before the error is handled, because a broken connection may still have delivered
    // bytes, and the next opening has to start after them.
    offset_ += static_cast<int64_t>(n);
    // Only broken reads in a row count towards the limit; any bytes, or a read without error,
    // start the count again.
    if (n > 0 || !e) errsWithNoProgress_ = 0;
    if (e && base::Is(e, base::ErrUnexpectedEOF())) {
      // The connection ended early: open again from where we are.
      if (n == 0 && ++errsWithNoProgress_ > kMaxRetry) {
        // Every connection ends before the content does: a failed transfer
        // (a network error), never to be taken for content that ends here.
        *err = httpc::URLError(httpc::URLErrorOp("GET"), src_.Resp->Request.URL, base::New(e.Text()));
        return n;
      }
      // The offset survives this, so the reopening continues exactly after the last byte
      // delivered.
      CloseSource();
      // The request that resumes fails with its own cause (a refused
      // authorization, a status, the transport's error).
      *err = OpenIfNeeded();
      // This can return 0 bytes with no error after a successful reopening. Callers have to read
      // on and take only EOF for the end.
      return n;
    }
    *err = e;
    return n;
  }

  // Only moves the position; the request waits for the next Read. The offset is not checked
  // against the size, and one beyond a known size makes Read report EOF.
  base::Result<int64_t> Seek(int64_t offset) override {
    if (closed_) return base::Errorf("Fetcher.Seek: closed: {}", base::Cause(ErrUnavailable()));
    if (offset < 0) return base::Errorf("Fetcher.Seek: negative offset: {}", base::Cause(ErrInvalidArgument()));
    // Seeking to the current position keeps the open connection, which spares a request.
    if (offset != offset_) {
      CloseSource();
      offset_ = offset;
    }
    return offset_;
  }

  // May be called repeatedly, as the destructor does after an explicit Close; later calls do
  // nothing. Afterwards Read reports EOF and Seek fails.
  base::Error Close() override {
    if (closed_) return base::Error();
    closed_ = true;
    opened_ = false;
    if (src_.Resp && src_.Resp->Body) {
      auto err = src_.Resp->Body->Close();
      src_.Resp.reset();
      return err;
    }
    return base::Error();
  }

 private:
  // Three broken reads without a byte are each followed by a reopening; the fourth in a row is
  // returned as an error.
  static constexpr int kMaxRetry = 3;

  // Lets go of the connection but leaves the stream usable, unlike Close. A failure to close is
  // only logged, since the response is being abandoned anyway.
  void CloseSource() {
    if (opened_ && src_.Resp && src_.Resp->Body) {
      if (auto err = src_.Resp->Body->Close(); err) log::Debugf("httpReadSeeker: failed to close response: {}", err);
    }
    src_.Resp.reset();
    opened_ = false;
  }

  base::Error OpenIfNeeded() {
    if (opened_) return base::Error();
    // With an unknown size only the server can tell where the content ends, so a request is made
    // at any offset.
    if (size_ == -1 || offset_ < size_) {
      auto s = open_(offset_);
      if (!s) return base::Errorf("httpReadSeeker: failed open: {}", base::Cause(s.error()));
      src_ = std::move(*s);
    } else {
      src_ = Source{};  // at the end: nothing to fetch
    }
    // Set only on success: after a failed opening the next Read tries again.
    opened_ = true;
    return base::Error();
  }

  int64_t size_;
  // Position of the next byte to hand out, kept across reopenings.
  int64_t offset_ = 0;
  OpenFunc open_;
  Source src_;
  bool opened_ = false;
  bool closed_ = false;
  int errsWithNoProgress_ = 0;
};

class DockerFetcher : public Fetcher {
 public:
  explicit DockerFetcher(RefBase refBase) : base_(std::make_shared<RefBase>(std::move(refBase))) {}

  base::Result<std::unique_ptr<base::ReadSeekCloser>> Fetch(const base::Context& ctx, const oci::Descriptor& desc,
                                                           const FetchOptions& fo) override {
    // The digest becomes part of the request path: only a digest may.
    if (auto e = ValidateDigest(desc.Digest)) return base::Errorf("invalid digest {:q}: {}", desc.Digest, base::Cause(e));
    auto hosts = PullHosts();
    if (hosts.empty()) return base::Errorf("no pull hosts: {}", base::Cause(ErrNotFound()));
    // The callback captures this shared pointer and copies of the rest, not the fetcher itself, so
    // a stream may outlive the fetcher that made it.
    auto refBase = base_;
    OpenFunc open = [ctx, refBase, hosts, desc, fo](int64_t offset) {
      return OpenFrom(ctx, *refBase, hosts, desc, offset, -1, fo);
    };
    return std::unique_ptr<base::ReadSeekCloser>(std::make_unique<HTTPReadSeeker>(desc.Size, std::move(open)));
  }

  base::Result<std::unique_ptr<httpc::Response>> FetchRange(const base::Context& ctx, const oci::Descriptor& desc,
                                                            int64_t offset, int64_t end, const FetchOptions& fo) override {
    if (auto e = ValidateDigest(desc.Digest)) return base::Errorf("invalid digest {:q}: {}", desc.Digest, base::Cause(e));
    // Besides refusing empty ranges such as 5 to 5, this keeps a negative end away from
    // OpenRequest, where it would mean "to the end of the content".
    if (offset < 0 || end <= offset) return base::Errorf("invalid range {}-{}: {}", offset, end, base::Cause(ErrInvalidArgument()));
    auto hosts = PullHosts();
    if (hosts.empty()) return base::Errorf("no pull hosts: {}", base::Cause(ErrNotFound()));
    auto s = OpenFrom(ctx, *base_, hosts, desc, offset, end, fo);
    if (!s) return s.error();
    return std::move(s->Resp);
  }

 private:
  // Keeps the configured order, which is the order in which OpenFrom tries the hosts.
  std::vector<RegistryHostConfig> PullHosts() const {
    std::vector<RegistryHostConfig> hosts;
    for (const auto& h : base_->Hosts) {
      if (h.Capabilities & HostCapabilityPull) hosts.push_back(h);
    }
    return hosts;
  }

  // Opens the content at offset (up to end, see openRequest): the
  // descriptor's own URLs first, then the registry's hosts.
  static base::Result<Source> OpenFrom(const base::Context& ctx, const RefBase& refBase,
                                       const std::vector<RegistryHostConfig>& hosts, const oci::Descriptor& desc,
                                       int64_t offset, int64_t end, const FetchOptions& fo) {
    // The descriptor's own URLs first. They get no authorization: what
    // was learnt for the registry is not sent elsewhere.
    for (const auto& u : desc.URLs) {
      auto parts = base::SplitURL(u);
      // A URL that cannot be used is skipped, not treated as a failure, as the registry's hosts
      // remain.
      if (!parts) {
        log::Debugf("failed to parse {:q}", base::RedactURL(u));
        continue;
      }
      if (parts->Scheme != "http" && parts->Scheme != "https") {
        log::Debugf("non-http(s) alternative url is unsupported");
        continue;
      }
      HostRequest req;
      req.Method = "GET";
      // Relies on hosts not being empty, which both callers check first.
      req.Host.Client = hosts.front().Client;
      req.Host.Host = parts->HostPort();
      req.Host.Scheme = parts->Scheme;
      req.Host.Path = parts->Path;
      req.Host.Capabilities = HostCapabilityPull;
      req.Path = parts->Path + (parts->Query.empty() ? "" : "?" + parts->Query);
      req.Headers.Set("User-Agent", kUserAgent);
      req.Order = fo.Order;
      req.BufferLimit = fo.BufferLimit;
      auto s = OpenRequest(ctx, req, desc.MediaType, offset, end);
      if (!s) {
        // Only "not found" moves on to the next source. Any other failure at one of these URLs
        // ends the attempt without asking the registry.
        if (base::IsNotFound(s.error())) continue;
        return s.error();
      }
      return s;
    }
    const bool manifest = oci::IsManifestOrIndex(desc.MediaType);
    base::Error firstErr;
    for (const auto& host : hosts) {
      HostRequest req = NewHostRequest(refBase, host, "GET", {manifest ? "manifests" : "blobs", desc.Digest});
      req.Order = fo.Order;
      req.BufferLimit = fo.BufferLimit;
      auto s = OpenRequest(ctx, req, desc.MediaType, offset, end);
      if (!s) {
        // Unlike above, any failure leads on to the next host. If all fail, the error of the first
        // one tried is reported.
        if (!firstErr) firstErr = s.error();
        continue;
      }
      return s;
    }
    // Blobs get a message naming digest and type, and it still wraps ErrNotFound so that callers
    // can test for it.
    if (!manifest && base::IsNotFound(firstErr)) {
      firstErr = base::Errorf("could not fetch content descriptor {} ({}) from remote: {}", desc.Digest,
                              desc.MediaType, base::Cause(ErrNotFound()));
    }
    return firstErr;
  }

  std::shared_ptr<RefBase> base_;
};

}  // namespace

// The fallback for fetchers that do not override it; DockerFetcher does.
base::Result<std::unique_ptr<httpc::Response>> Fetcher::FetchRange(const base::Context&, const oci::Descriptor&,
                                                                 int64_t, int64_t, const FetchOptions&) {
  return base::Errorf("ranged fetch: {}", base::Cause(ErrNotImplemented()));
}

std::shared_ptr<Fetcher> NewDockerFetcher(RefBase refBase) {
  return std::make_shared<DockerFetcher>(std::move(refBase));
}

}  // namespace korvane::registry
