// Whole documents from the registry: bounded, and checked against the
// descriptor that named them before anything trusts them.
#include <algorithm>

#include "registry/content.h"
#include "oci/digest.h"
#include "oci/manifest.h"
#include "registry/schema1_signature.h"

namespace korvane::registry {

namespace {

base::Error Refused(const oci::Descriptor& desc, const base::Error& why) {
  return base::Wrap(ErrUnsupportedImageFormat(),
                    base::Sprintf("Image content {} ({}) refused. Err {}", desc.Digest, desc.MediaType, why));
}

base::Error TooLarge(const oci::Descriptor& desc, int64_t limit) {
  return Refused(desc, base::Errorf("larger than the {} bytes allowed", limit));
}

}  // namespace

base::Error VerifyDocument(const oci::Descriptor& desc, std::string_view data) {
  if (desc.Size >= 0 && static_cast<int64_t>(data.size()) != desc.Size) {
    return Refused(desc, base::Errorf("{} bytes where the descriptor says {}", static_cast<int64_t>(data.size()),
                                      desc.Size));
  }
  base::Error err = oci::VerifyDigest(desc.Digest, data);
  if (err && base::Is(err, oci::ErrDigestMismatch()) && desc.MediaType == oci::MediaTypeDockerSchema1ManifestSigned) {
    // Signed schema 1: the digest is that of the payload without signatures.
    if (auto payload = registry::StripSchema1Signature(data); payload.ok()) {
      if (!oci::VerifyDigest(desc.Digest, *payload)) err = base::Error();
    }
  }
  return err ? Refused(desc, err) : base::Error();
}

base::Result<std::string> ReadDocument(const base::Context& ctx, Provider& provider, const oci::Descriptor& desc,
                                       int64_t limit) {
  // The digest names the URL: a malformed one never leaves the process.
  if (auto e = oci::ValidateDigest(desc.Digest)) return Refused(desc, e);
  if (desc.Size > limit) return TooLarge(desc, limit);
  if (static_cast<int64_t>(desc.Data.size()) == desc.Size && !oci::VerifyDigest(desc.Digest, desc.Data)) {
    return desc.Data;
  }
  auto opened = provider.ReaderAt(ctx, desc);
  if (!opened.ok()) return opened.error();
  std::unique_ptr<base::ReaderAtCloser> reader = std::move(*opened);
  base::CloseOnExit closeOnReturn(*reader);

  // The size the reader knows (the descriptor's, or a HEAD's when that was
  // -1); unknown: read to the end, but never past the limit. The buffer
  // grows with what arrives, not with what was claimed.
  const int64_t size = reader->Size();
  if (size > limit) return TooLarge(desc, limit);
  const int64_t want = size >= 0 ? size : limit + 1;
  constexpr int64_t kChunk = 1 << 20;
  std::string out;
  while (static_cast<int64_t>(out.size()) < want) {
    const size_t have = out.size();
    const size_t n = static_cast<size_t>(std::min<int64_t>(want - static_cast<int64_t>(have), kChunk));
    out.resize(have + n);
    base::Error err;
    size_t got = reader->ReadAt(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()) + have, n),
                                static_cast<int64_t>(have), &err);
    out.resize(have + got);
    if (err) {
      if (!base::IsEOF(err)) return err;
      if (size >= 0 && static_cast<int64_t>(out.size()) != size) return base::ErrUnexpectedEOF();
      break;
    }
  }
  if (static_cast<int64_t>(out.size()) > limit) return TooLarge(desc, limit);
  if (auto e = VerifyDocument(desc, out)) return e;
  return out;
}

}  // namespace korvane::registry
