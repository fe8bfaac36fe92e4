// The layer appliers: a layer blob is streamed from the registry through
// the one-pass layer apply of package archive, straight into a snapshot's
// content directory (with overlay whiteouts; what depends on the layers
// below is settled by the pull when it stacks the snapshot), or, inside a
// user namespace, into a temporary mount of the snapshot's records.
// Schema 2: the media type decides the decoding and the diff ID is
// computed while applying. Schema 1: the content decides, and the blob's
// own digest is checked since no diff ID exists.
#include <chrono>
#include <cstdio>

#include "layer/archive.h"
#include "base/fs.h"
#include "base/log.h"
#include "image/pull.h"
#include "oci/digest.h"
#include "oci/manifest.h"

namespace korvane::image {

namespace {

// The file system is flushed every this many decoded bytes while a layer is
// written, so that most of a layer is on the disk already when its commit
// flushes (see layer::ApplyOptions::FlushEvery).
constexpr int64_t kFlushEvery = 32 << 20;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// The per-layer progress lines (every ~10 s while it runs, one when done)
// and the early flushes.
layer::ApplyOptions ForPull(layer::ApplyOptions opts, const std::string& digest,
                              std::chrono::steady_clock::time_point start) {
  opts.FlushEvery = kFlushEvery;
  opts.Progress = [digest, start](int64_t compressed, int64_t decoded) {
    double s = Seconds(std::chrono::steady_clock::now() - start);
    log::Infof("Applying layer {}: {} bytes compressed, {} bytes uncompressed so far in {} s", digest, compressed,
               decoded, Fixed(s, 0));
  };
  return opts;
}

void LogApplied(const std::string& digest, const layer::ApplyResult& r,
                std::chrono::steady_clock::time_point start) {
  double s = Seconds(std::chrono::steady_clock::now() - start);
  double mbs = s > 0 ? static_cast<double>(r.CompressedBytes) / 1e6 / s : 0;
  log::Infof("Applied layer {}: {} bytes compressed, {} bytes uncompressed in {} s ({} MB/s)", digest,
             r.CompressedBytes, r.DecodedBytes, Fixed(s, 2), Fixed(mbs, 1));
}

// Applies the stream to the target: straight into its upper directory, or
// into a temporary mount of its records.
base::Result<layer::ApplyResult> ApplyTo(const base::Context& ctx, base::Reader& src, layer::Decoding decoding,
                                           const ApplyTarget& target, layer::ApplyOptions o,
                                           const std::string& digest) {
  const auto start = std::chrono::steady_clock::now();
  base::Result<layer::ApplyResult> res = base::Error();
  if (!target.UpperDir.empty()) {
    o.OverlayWhiteouts = true;
    res = layer::ApplyLayer(ctx, src, decoding, target.UpperDir, ForPull(std::move(o), digest, start));
  } else {
    base::Error merr = mount::WithTempMount(ctx, target.Mounts, [&](const std::string& root) {
      res = layer::ApplyLayer(ctx, src, decoding, root, ForPull(o, digest, start));
      return res.error();
    });
    if (merr) res = merr;  // the callback's error comes wrapped with the mount point
  }
  if (res) LogApplied(digest, *res, start);
  return res;
}

// Passes a blob on and digests every byte of it.
class DigestingReader : public base::Reader {
 public:
  DigestingReader(base::Reader& src, oci::Digester& digester) : src_(src), digester_(digester) {}
  size_t Read(std::span<uint8_t> buf, base::Error* err) override {
    size_t n = src_.Read(buf, err);
    digester_.Update(buf.first(n));
    return n;
  }

 private:
  base::Reader& src_;
  oci::Digester& digester_;
};

class FSDiffApplier : public DiffApplier {
 public:
  explicit FSDiffApplier(std::shared_ptr<registry::Provider> provider) : provider_(std::move(provider)) {}

  base::Result<AppliedLayer> Apply(const base::Context& ctx, const oci::Descriptor& desc,
                                   const ApplyTarget& target) override {
    auto decoding = layer::DecodingForMediaType(desc.MediaType);
    if (!decoding) return base::Errorf("failed to get stream processor for {}: {}", desc.MediaType, base::Cause(decoding.error()));
    auto stream = provider_->Stream(ctx, desc, target.Fetch);
    if (!stream) return base::Errorf("failed to get reader from content store: {}", base::Cause(stream.error()));
    std::unique_ptr<base::ReadCloser> reader = std::move(*stream);
    auto res = ApplyTo(ctx, *reader, *decoding, target, {}, desc.Digest);
    base::Error cerr = reader->Close();
    if (!res) return res.error();
    if (cerr) return cerr;
    AppliedLayer out;
    out.Diff.MediaType = oci::MediaTypeImageLayer;
    out.Diff.Digest = res->DiffID;
    out.Diff.Size = res->DecodedBytes;
    out.Fixups = std::move(res->Fixups);
    return out;
  }

 private:
  std::shared_ptr<registry::Provider> provider_;
};

}  // namespace

std::shared_ptr<DiffApplier> NewFSDiffApplier(std::shared_ptr<registry::Provider> provider) {
  return std::make_shared<FSDiffApplier>(std::move(provider));
}

std::shared_ptr<DiffApplier> newV1FSDiffApplier(std::shared_ptr<registry::Provider> provider) {
  return std::make_shared<v1FSDiffApplier>(std::move(provider));
}

base::Result<AppliedLayer> v1FSDiffApplier::Apply(const base::Context& ctx, const oci::Descriptor& desc,
                                                  const ApplyTarget& target) {
  // The blob digest is the layer's only check: one that cannot be computed
  // here refuses the layer before anything is fetched; it is never trusted.
  auto digester = oci::Digester::For(desc.Digest);
  if (!digester) return base::Errorf("cannot verify blob digest {:q}: {}", desc.Digest, base::Cause(digester.error()));
  auto stream = provider->Stream(ctx, desc, target.Fetch);
  if (!stream) return base::Wrap(stream.error(), "failed to get reader from content provider");
  std::unique_ptr<base::ReadCloser> reader = std::move(*stream);
  DigestingReader blob(*reader, **digester);
  // The apply reads the blob to its end, so the digest covers all of it.
  auto res = ApplyTo(ctx, blob, layer::Decoding::Detect, target, {}, desc.Digest);
  base::Error cerr = reader->Close();
  if (!res) return res.error();
  if (std::string got = (*digester)->Digest(); got != desc.Digest) {
    return base::Errorf("blob digest mismatch: expected {}, got {}", desc.Digest, got);
  }
  if (cerr) return cerr;
  AppliedLayer out;
  out.Fixups = std::move(res->Fixups);
  return out;
}

bool MountsActiveSnapshots() { return base::InUserNamespace(); }


}  // namespace korvane::image
