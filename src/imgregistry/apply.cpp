// Layer appliers and the layer-apply routines of the pull.
//
// A layer goes: Stat of its chain ID (present: nothing to do) -> Prepare of
// an active snapshot under a fresh "extract-" key on the parent chain ID ->
// the applier streams the blob from the registry through the one-pass layer
// apply of package archive into the snapshot -> Commit under the chain ID
// (the store flushes the file system before it writes the commit record).
// Schema 2: the diff ID computed while applying must equal the layer's Diff
// digest. Schema 1: no diff ID exists; the blob digest is checked instead.
// Either way a failure removes the active snapshot with every file the layer
// wrote (a layer that ran the disk out of inodes must not leave it full); one
// that a killed pull left is removed when the next pull opens the store.
#include <sys/random.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>

#include "archive/archive.h"
#include "base/base64.h"
#include "base/log.h"
#include "imgregistry/pull.h"
#include "oci/digest.h"
#include "snapshots/store.h"

namespace korvane::imgregistry {

DiffApplierFactory defaultV1DiffApplier = newV1FSDiffApplier;
DiffApplierFactory defaultV2DiffApplier = newFSDiffApplier;

namespace {

constexpr const char* kLayerTarMediaType = "application/vnd.oci.image.layer.v1.tar";
// Key collisions need a random clash; a few tries are plenty.
constexpr int kMaxKeyTries = 16;
// The file system is flushed every this many decoded bytes while a layer is
// written, so that most of a layer is on the disk already when its commit
// flushes (see archive::ApplyOptions::flushEvery).
constexpr int64_t kFlushEvery = 32 << 20;

std::mutex gRngMu;
std::mt19937_64& rng() {
  static std::mt19937_64 r(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
  return r;
}

bool runningInUserNS() {
  static const bool inUserNS = [] {
    FILE* f = std::fopen("/proc/self/uid_map", "re");
    if (f == nullptr) return false;
    long long a = -1, b = -1, c = -1;
    int n = std::fscanf(f, "%lld %lld %lld", &a, &b, &c);
    std::fclose(f);
    return !(n == 3 && a == 0 && b == 0 && c == 4294967295LL);
  }();
  return inUserNS;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// The per-layer progress lines (every ~10 s while it runs, one when done)
// and the early flushes.
archive::ApplyOptions forPull(archive::ApplyOptions opts, const std::string& digest,
                              std::chrono::steady_clock::time_point start) {
  opts.flushEvery = kFlushEvery;
  opts.progress = [digest, start](int64_t compressed, int64_t decoded) {
    double s = seconds(std::chrono::steady_clock::now() - start);
    log::Infof("Applying layer %s: %d bytes compressed, %d bytes uncompressed so far in %s s", digest, compressed,
               decoded, fixed(s, 0));
  };
  return opts;
}

void logApplied(const std::string& digest, const archive::ApplyResult& r,
                std::chrono::steady_clock::time_point start) {
  double s = seconds(std::chrono::steady_clock::now() - start);
  double mbs = s > 0 ? static_cast<double>(r.compressedBytes) / 1e6 / s : 0;
  log::Infof("Applied layer %s: %d bytes compressed, %d bytes uncompressed in %s s (%s MB/s)", digest,
             r.compressedBytes, r.decodedBytes, fixed(s, 2), fixed(mbs, 1));
}

// Runs the apply options (none are passed by this program).
base::Error runOpts(const base::Context& ctx, const oci::Descriptor& desc, const std::vector<ApplyOpt>& opts) {
  ApplyConfig cfg;
  for (const auto& o : opts) {
    if (base::Error err = o(ctx, desc, cfg)) return base::Wrap(err, "failed to apply config opt");
  }
  return base::Error();
}

class fsDiffApplier : public DiffApplier {
 public:
  explicit fsDiffApplier(std::shared_ptr<content::Provider> provider) : provider_(std::move(provider)) {}

  base::Result<oci::Descriptor> Apply(const base::Context& ctx, const oci::Descriptor& desc,
                                      const std::vector<mount::Mount>& mounts,
                                      const std::vector<ApplyOpt>& opts) override {
    if (base::Error err = runOpts(ctx, desc, opts)) return err;
    auto ra = provider_->ReaderAt(ctx, desc);
    if (!ra) return base::Errorf("failed to get reader from content store: %w", ra.error());
    std::unique_ptr<base::ReaderAtCloser> reader = std::move(*ra);
    auto decoding = archive::DecodingForMediaType(desc.MediaType);
    if (!decoding) {
      (void)reader->Close();
      return base::Errorf("failed to get stream processor for %s: %w", desc.MediaType, decoding.error());
    }
    contentReader rd(*reader);
    const auto start = std::chrono::steady_clock::now();
    base::Result<archive::ApplyResult> res = base::Error();
    std::string upper;
    std::vector<std::string> lowers;
    if (!runningInUserNS() && overlayDirs(mounts, &upper, &lowers)) {
      archive::ApplyOptions o;
      o.overlayWhiteouts = true;
      o.parents = std::move(lowers);
      res = archive::ApplyLayer(ctx, rd, *decoding, upper, forPull(std::move(o), desc.Digest, start));
    } else {
      base::Error merr = mount::WithTempMount(ctx, mounts, [&](const std::string& root) {
        res = archive::ApplyLayer(ctx, rd, *decoding, root, forPull({}, desc.Digest, start));
        return res.error();
      });
      if (merr) res = merr;  // the callback's error comes wrapped with the mount point
    }
    base::Error cerr = reader->Close();
    if (!res) return res.error();
    if (cerr) return cerr;
    logApplied(desc.Digest, *res, start);
    oci::Descriptor out;
    out.MediaType = kLayerTarMediaType;
    out.Digest = res->diffID;
    out.Size = res->decodedBytes;
    return out;
  }

 private:
  // The upper and lower directories of a single overlay record.
  static bool overlayDirs(const std::vector<mount::Mount>& mounts, std::string* upper,
                          std::vector<std::string>* lowers) {
    if (mounts.size() != 1 || mounts[0].Type != "overlay") return false;
    for (const auto& o : mounts[0].Options) {
      if (o.rfind("upperdir=", 0) == 0) {
        *upper = o.substr(9);
      } else if (o.rfind("lowerdir=", 0) == 0) {
        std::string l = o.substr(9);
        size_t pos = 0;
        while (pos <= l.size()) {
          size_t c = l.find(':', pos);
          if (c == std::string::npos) c = l.size();
          if (c > pos) lowers->push_back(l.substr(pos, c - pos));
          pos = c + 1;
        }
      }
    }
    return !upper->empty();
  }

  std::shared_ptr<content::Provider> provider_;
};

// Passes a blob on and digests every byte of it.
class digestingReader : public base::Reader {
 public:
  digestingReader(base::Reader& src, oci::Digester& digester) : src_(src), digester_(digester) {}
  size_t Read(std::span<uint8_t> buf, base::Error* err) override {
    size_t n = src_.Read(buf, err);
    digester_.Update(buf.first(n));
    return n;
  }

 private:
  base::Reader& src_;
  oci::Digester& digester_;
};

// The unique part of a schema 2 extraction key: the nanoseconds of the
// current time within its second, "-", and 3 random bytes in URL-safe base64.
std::string uniquePart() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1000000000;
  uint8_t b[3];
  if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
    uint64_t r = static_cast<uint64_t>(rngInt63());
    for (auto& x : b) {
      x = static_cast<uint8_t>(r);
      r >>= 8;
    }
  }
  std::string enc = base::Base64Encode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  for (auto& c : enc) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return std::to_string(ns) + "-" + enc;
}

// An active snapshot on parent under a key from newKey; a key that is taken
// already is replaced by a new one, kMaxKeyTries keys at most. key: the last
// key tried.
base::Result<std::vector<mount::Mount>> prepareExtraction(const base::Context& ctx, snapshots::Store& store,
                                                          const std::string& parent,
                                                          const std::function<std::string()>& newKey,
                                                          std::string* key) {
  for (int attempt = 0;; attempt++) {
    *key = newKey();
    auto m = store.Prepare(ctx, *key, parent);
    if (m || !base::IsAlreadyExists(m.error()) || attempt + 1 >= kMaxKeyTries) return m;
  }
}

// Removes the active snapshot of a layer that failed with err.
void cleanUpExtraction(const base::Context& ctx, snapshots::Store& store, const std::string& key,
                       const base::Error& err) {
  if (!base::IsAlreadyExists(err)) log::Infof("apply failure, attempting cleanup");
  if (base::Error rerr = store.Remove(ctx, key)) log::Warnf("extraction snapshot removal failed. Err %v", rerr);
}

}  // namespace

bool mountsActiveSnapshots(bool schemaV1) { return schemaV1 || runningInUserNS(); }

int64_t rngInt63() {
  std::lock_guard<std::mutex> g(gRngMu);
  return static_cast<int64_t>(rng()() >> 1);
}

size_t contentReader::Read(std::span<uint8_t> buf, base::Error* err) {
  size_t n = reader.ReadAt(buf, off, err);
  off += static_cast<int64_t>(n);
  return n;
}

std::shared_ptr<DiffApplier> newFSDiffApplier(std::shared_ptr<content::Provider> provider) {
  return std::make_shared<fsDiffApplier>(std::move(provider));
}

std::shared_ptr<DiffApplier> newV1FSDiffApplier(std::shared_ptr<content::Provider> provider) {
  return std::make_shared<v1FSDiffApplier>(std::move(provider));
}

base::Result<oci::Descriptor> v1FSDiffApplier::Apply(const base::Context& ctx, const oci::Descriptor& desc,
                                                     const std::vector<mount::Mount>& mounts,
                                                     const std::vector<ApplyOpt>& opts) {
  if (base::Error err = runOpts(ctx, desc, opts)) return err;
  // The blob digest is the layer's only check: one that cannot be computed
  // here refuses the layer before anything is fetched; it is never trusted.
  auto digester = oci::Digester::For(desc.Digest);
  if (!digester) return base::Errorf("cannot verify blob digest %q: %w", desc.Digest, digester.error());
  base::Error err = mount::WithTempMount(ctx, mounts, [&](const std::string& root) -> base::Error {
    auto ra = provider->ReaderAt(ctx, desc);
    if (!ra) return base::Wrap(ra.error(), "failed to get reader from content provider");
    std::unique_ptr<base::ReaderAtCloser> reader = std::move(*ra);
    contentReader rd(*reader);
    digestingReader blob(rd, **digester);
    const auto start = std::chrono::steady_clock::now();
    // The apply reads the blob to its end, so the digest covers all of it.
    auto res = archive::ApplyLayer(ctx, blob, archive::Decoding::Detect, root, forPull({}, desc.Digest, start));
    base::Error cerr = reader->Close();
    if (!res) return res.error();
    if (std::string got = (*digester)->Digest(); got != desc.Digest) {
      return base::Errorf("blob digest mismatch: expected %s, got %s", desc.Digest, got);
    }
    if (cerr) return cerr;
    logApplied(desc.Digest, *res, start);
    return base::Error();
  });
  if (err) return err;
  return oci::Descriptor{};
}

base::Result<bool> applyLayerSchemaV1(const base::Context& ctx, const protocol::Layer& layer,
                                      const std::vector<std::string>& chain, snapshots::Store& store,
                                      std::shared_ptr<content::Provider> provider) {
  const std::string parent = oci::ChainID(chain);
  std::vector<std::string> full = chain;
  full.push_back(layer.Diff.Digest);
  const std::string name = oci::ChainID(full);

  auto st = store.Stat(ctx, name);
  if (st) return false;
  if (!base::IsNotFound(st.error())) return base::Wrapf(st.error(), "failed to stat snapshot %s", name);

  std::string key;
  auto mounts = prepareExtraction(ctx, store, parent, [&] { return base::Sprintf("extract-%d %s", rngInt63(), name); },
                                  &key);
  if (!mounts) return base::Wrapf(mounts.error(), "failed to prepare extraction snapshot %q", key);

  auto applier = defaultV1DiffApplier(std::move(provider));
  auto applied = applier->Apply(ctx, layer.Blob, *mounts, {});
  base::Error err;
  if (!applied) {
    err = base::Wrapf(applied.error(), "failed to extract layer %s", layer.Diff.Digest);
  } else if (base::Error cerr = store.Commit(ctx, name, key)) {
    err = base::Wrapf(cerr, "failed to commit snapshot %s", key);
  }
  if (!err) return true;
  cleanUpExtraction(ctx, store, key, err);
  return err;
}

base::Result<bool> applyLayerSchemaV2(const base::Context& ctx, const protocol::Layer& layer,
                                      const std::vector<std::string>& chain, snapshots::Store& store,
                                      std::shared_ptr<content::Provider> provider) {
  std::vector<std::string> full = chain;
  full.push_back(layer.Diff.Digest);
  const std::string name = oci::ChainID(full);

  auto st = store.Stat(ctx, name);
  if (st) return false;
  if (!base::IsNotFound(st.error())) return base::Errorf("failed to stat snapshot %s: %w", name, st.error());

  const std::string parent = oci::ChainID(chain);
  std::string key;
  auto mounts = prepareExtraction(ctx, store, parent, [&] { return base::Sprintf("extract-%s %s", uniquePart(), name); },
                                  &key);
  if (!mounts) return base::Errorf("failed to prepare extraction snapshot %q: %w", key, mounts.error());

  base::Error err;
  auto applier = defaultV2DiffApplier(std::move(provider));
  auto diff = applier->Apply(ctx, layer.Blob, *mounts, {});
  if (!diff) {
    err = base::Errorf("failed to extract layer %s: %w", layer.Diff.Digest, diff.error());
  } else if (diff->Digest != layer.Diff.Digest) {
    err = base::Errorf("wrong diff id calculated on extraction %q", diff->Digest);
  } else if (base::Error cerr = store.Commit(ctx, name, key)) {
    err = base::Errorf("failed to commit snapshot %s: %w", key, cerr);
  }
  if (!err) return true;

  cleanUpExtraction(ctx, store, key, err);
  // Someone else committed the same layer meanwhile.
  if (base::IsAlreadyExists(err)) return false;
  return err;
}

}  // namespace korvane::imgregistry
