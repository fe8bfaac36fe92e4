// The pull of an image's layers.
//
//   layer:   Stat(chain ID) -- found: nothing to do
//            Prepare("extract-..." key) -> apply the blob (worker thread)
//            -> check it -> settle it on the layers below -> Commit(chain ID)
//
// Schema 2 layers outside a user namespace are unpacked side by side, a few
// at a time and started base first: each goes into an active snapshot of
// its own, prepared without a parent, straight into its content directory
// with overlay whiteouts, so it needs nothing of the layers below. The
// coordinating thread (the request's) commits strictly in chain order: a
// layer that finished early waits for the ones below it; then it is settled
// against them (layer::SettleLayer), and its commit record names the same
// parent a layer-by-layer pull would give it. One flush of the file system
// covers every layer committed in one go, before any of their records.
//
// Schema 1 layers, and every layer inside a user namespace (where the layer
// is written into a temporary mount of its records, which needs the layers
// below committed), go one at a time.
//
// Across pulls, the process unpacks only so many layers at once (a
// base::Limiter of the service's): a worker waits for a permit before it
// fetches anything, the pull that began first and its lower layers first.
//
// Failure: a layer that fails stops the layers above it at once (their
// contexts are cancelled and their workers joined); the layers below it go
// on and are committed, as a layer-by-layer pull would have left them. Every
// active snapshot of the pull is removed with all the files it holds (a
// layer that ran the disk out of inodes must not leave it full). The error
// is the lowest failed layer's.
#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "layer/settle.h"
#include "base/base64.h"
#include "base/log.h"
#include "base/random.h"
#include "base/url.h"
#include "image/impl.h"
#include "image/manager.h"
#include "image/pull.h"
#include "oci/digest.h"
#include "oci/manifest.h"
#include "registry/resolver.h"
#include "snapshots/store.h"

namespace korvane::image {

namespace {

// Layers unpacked at the same time. Each holds a few MiB of buffers and five
// threads; on two cores, or on a link that a few streams fill, more gain
// nothing.
constexpr size_t kLayersAtOnce = 4;
// Pulls in the order they started: their layers wait for the process's
// permits to unpack and their blobs for the registry's connections (the
// host's scheduler) in that order, lower layers first within a pull (every
// commit waits for them).
std::atomic<int64_t> gPulls{0};
// Key collisions need a random clash; a few tries are plenty.
constexpr int kMaxKeyTries = 16;

// Gives the memory of a finished pull back to the system: the blob buffers
// of its threads would otherwise stay with their malloc arenas.
struct TrimOnExit {
  ~TrimOnExit() { ::malloc_trim(0); }
};

// The unique part of a schema 2 extraction key: the nanoseconds of the
// current time within its second, "-", and 3 random bytes in URL-safe base64.
// The bytes only keep concurrent keys apart (a clash is retried): the
// process's pseudo-random source is enough.
std::string UniquePart() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1000000000;
  uint64_t r = base::RandomUint64();
  uint8_t b[3];
  for (auto& x : b) {
    x = static_cast<uint8_t>(r);
    r >>= 8;
  }
  std::string enc = base::Base64Encode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  for (auto& c : enc) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return std::to_string(ns) + "-" + enc;
}

// A non-negative 63-bit number of the process's pseudo-random source (the
// schema 1 extraction keys).
int64_t RandomInt63() { return static_cast<int64_t>(base::RandomUint64() >> 1); }

// What differs between the layer routines of the two manifest schemas: the
// extraction keys, the check of an unpacked layer and the error texts.
class LayerRoutine {
 public:
  LayerRoutine(bool schemaV1, DiffApplierFactory newApplier) : v1_(schemaV1), newApplier_(std::move(newApplier)) {}

  bool V1() const { return v1_; }
  std::string NewKey(const std::string& name) const {
    return v1_ ? base::Sprintf("extract-{} {}", RandomInt63(), name)
               : base::Sprintf("extract-{} {}", UniquePart(), name);
  }
  std::shared_ptr<DiffApplier> Applier(std::shared_ptr<registry::Provider> provider) const {
    return newApplier_(std::move(provider));
  }
  // A schema 2 layer must unpack to its diff ID; a schema 1 layer has none
  // (its applier checks the blob digest).
  base::Error Check(const oci::Layer& layer, const AppliedLayer& a) const {
    if (!v1_ && a.Diff.Digest != layer.Diff.Digest) {
      return base::Errorf("wrong diff id calculated on extraction {:q}", a.Diff.Digest);
    }
    return base::Error();
  }
  base::Error StatFailed(const std::string& name, const base::Error& err) const {
    return v1_ ? base::Wrapf(err, "failed to stat snapshot {}", name)
               : base::Errorf("failed to stat snapshot {}: {}", name, base::Cause(err));
  }
  base::Error PrepareFailed(const std::string& key, const base::Error& err) const {
    return v1_ ? base::Wrapf(err, "failed to prepare extraction snapshot {:q}", key)
               : base::Errorf("failed to prepare extraction snapshot {:q}: {}", key, base::Cause(err));
  }
  base::Error ExtractFailed(const oci::Layer& layer, const base::Error& err) const {
    return v1_ ? base::Wrapf(err, "failed to extract layer {}", layer.Diff.Digest)
               : base::Errorf("failed to extract layer {}: {}", layer.Diff.Digest, base::Cause(err));
  }
  base::Error CommitFailed(const std::string& key, const base::Error& err) const {
    return v1_ ? base::Wrapf(err, "failed to commit snapshot {}", key)
               : base::Errorf("failed to commit snapshot {}: {}", key, base::Cause(err));
  }
 private:
  bool v1_;
  DiffApplierFactory newApplier_;
};

class LayerPuller {
 public:
  LayerPuller(const base::Context& ctx, const std::string& image, const std::string& targetPath,
              const std::vector<oci::Layer>& layers, bool schemaV1, snapshots::Store& store,
              std::shared_ptr<registry::Provider> provider, const DiffApplierFactory& newApplier,
              base::Limiter* layersApplied)
      : ctx_(ctx),
        image_(image),
        targetPath_(targetPath),
        routine_(schemaV1, newApplier),
        store_(store),
        provider_(std::move(provider)),
        direct_(!MountsActiveSnapshots()),
        atOnce_(direct_ && !schemaV1 ? kLayersAtOnce : 1),
        layersApplied_(layersApplied),
        jobs_(layers.size()) {
    std::vector<std::string> chain;
    for (size_t i = 0; i < layers.size(); i++) {
      jobs_[i].Layer = &layers[i];
      jobs_[i].Ctx = ctx.WithCancel();
      jobs_[i].Parent = oci::ChainID(chain);
      chain.push_back(layers[i].Diff.Digest);
      jobs_[i].Name = oci::ChainID(chain);
    }
  }

  ~LayerPuller() { StopAll(); }

  base::Error Run() {
    const size_t n = jobs_.size();
    size_t next = 0;       // the next layer to start
    size_t committed = 0;  // the layers below this one are committed (or were there)
    size_t stop = n;       // the lowest layer that failed: it and those above are given up
    std::unique_lock lk(mu_);
    for (;;) {
      // A layer that fails stops the layers above it at once; those below
      // it go on and are committed, as a layer-by-layer pull would have.
      const size_t low = LowestFailed();
      if (low < stop) {
        stop = low;
        for (size_t k = low + 1; k < n; k++) jobs_[k].Ctx.Cancel();
      }
      size_t end = committed;
      while (end < stop && (jobs_[end].State == Phase::Applied || jobs_[end].State == Phase::Done)) end++;
      if (end > committed) {
        lk.unlock();
        committed = Commit(committed, end);
        lk.lock();
        continue;
      }
      if (committed >= stop) break;
      bool started = false;
      while (next < stop && running_ < atOnce_ && (atOnce_ > 1 || next == committed)) {
        lk.unlock();
        Start(next++);
        lk.lock();
        started = true;
      }
      if (!started) cv_.wait(lk);
    }
    lk.unlock();
    if (stop == n) return base::Error();
    return Fail(stop);
  }

 private:
  enum class Phase { Waiting, Running, Applied, Done, Failed };

  struct Job {
    const oci::Layer* Layer = nullptr;
    base::Context Ctx = base::Context::Background();  // the worker's; cancelled when a layer below fails
    std::string Name;    // chain ID up to this layer
    std::string Parent;  // chain ID of the layers below
    std::string Key;     // extraction key, once prepared
    std::string Dir;     // content directory
    bool Prepared = false;  // an active snapshot of this pull exists under key
    Phase State = Phase::Waiting;
    AppliedLayer Applied;
    base::Error Err;  // the layer's error when it failed
    std::thread Worker;
  };

  // With mu_ held.
  size_t LowestFailed() const {
    for (size_t i = 0; i < jobs_.size(); i++) {
      if (jobs_[i].State == Phase::Failed) return i;
    }
    return jobs_.size();
  }

  void SetFailed(size_t i, base::Error err) {
    std::lock_guard lk(mu_);
    jobs_[i].State = Phase::Failed;
    jobs_[i].Err = std::move(err);
  }

  // Stat, Prepare and the worker of layer i (the coordinator's thread).
  void Start(size_t i) {
    Job& j = jobs_[i];
    log::Infof("Apply image {} layer {} on disk path {}", image_, *j.Layer, targetPath_);
    auto st = store_.Stat(ctx_, j.Name);
    if (st) {
      auto dir = store_.ContentDir(ctx_, j.Name);
      if (!dir) return SetFailed(i, routine_.StatFailed(j.Name, dir.error()));
      std::lock_guard lk(mu_);
      j.Dir = *dir;
      j.State = Phase::Done;
      return;
    }
    if (!base::IsNotFound(st.error())) return SetFailed(i, routine_.StatFailed(j.Name, st.error()));

    // Side by side, a layer is prepared without a parent and stacked on it
    // when it is committed; one at a time, on its parent at once.
    const std::string parent = direct_ ? std::string() : j.Parent;
    base::Result<std::vector<mount::Mount>> mounts = base::Error();
    for (int attempt = 0;; attempt++) {
      j.Key = routine_.NewKey(j.Name);
      mounts = store_.Prepare(ctx_, j.Key, parent);
      if (mounts || !base::IsAlreadyExists(mounts.error()) || attempt + 1 >= kMaxKeyTries) break;
    }
    if (!mounts) return SetFailed(i, routine_.PrepareFailed(j.Key, mounts.error()));
    j.Prepared = true;
    auto dir = store_.ContentDir(ctx_, j.Key);
    if (!dir) return SetFailed(i, routine_.ExtractFailed(*j.Layer, dir.error()));
    j.Dir = *dir;
    ApplyTarget target;
    target.Fetch.Order = registry::Order{.Pull = pull_, .Layer = static_cast<int64_t>(i), .Part = 0};
    if (direct_) {
      target.UpperDir = j.Dir;
    } else {
      target.Mounts = std::move(*mounts);
    }

    std::lock_guard lk(mu_);
    j.State = Phase::Running;
    running_++;
    try {
      j.Worker = std::thread([this, i, target = std::move(target)] { Work(i, target); });
    } catch (const std::system_error& ex) {
      running_--;
      j.State = Phase::Failed;
      j.Err = routine_.ExtractFailed(*j.Layer, base::Errorf("layer pull: cannot start a thread: {}", ex.what()));
    }
  }

  // A worker: unpacks layer i and checks it.
  void Work(size_t i, const ApplyTarget& target) {
    Job& j = jobs_[i];
    base::Limiter::Permit permit;
    if (layersApplied_) permit = layersApplied_->Acquire(j.Ctx, {static_cast<uint64_t>(pull_), i});
    auto res = layersApplied_ && !permit ? base::Result<AppliedLayer>(j.Ctx.Err())
                                         : routine_.Applier(provider_)->Apply(j.Ctx, j.Layer->Blob, target);
    base::Error err = res ? routine_.Check(*j.Layer, *res) : routine_.ExtractFailed(*j.Layer, res.error());
    std::lock_guard lk(mu_);
    if (err) {
      j.State = Phase::Failed;
      j.Err = std::move(err);
    } else {
      j.State = Phase::Applied;
      j.Applied = std::move(*res);
    }
    running_--;
    cv_.notify_all();
  }

  // Settles and commits layers [from, to), all applied or there already, in
  // order, with one flush before the first record (the coordinator's
  // thread). Returns the end of what is committed: `to`, or the layer that
  // failed (marked so).
  size_t Commit(size_t from, size_t to) {
    std::vector<std::string> lowers;  // content directories below `from`, nearest first
    for (size_t k = from; k-- > 0;) lowers.push_back(jobs_[k].Dir);
    bool any = false;
    for (size_t i = from; i < to; i++) {
      Job& j = jobs_[i];
      if (j.State == Phase::Applied) {
        if (base::Error err = layer::SettleLayer(j.Dir, lowers, j.Applied.Fixups)) {
          SetFailed(i, routine_.ExtractFailed(*j.Layer, err));
          to = i;
          break;
        }
        any = true;
      }
      lowers.insert(lowers.begin(), j.Dir);
    }
    if (!any) return to;
    // The content reaches the disk before the records that say it is there.
    base::Error synced = store_.Sync();
    for (size_t i = from; i < to; i++) {
      Job& j = jobs_[i];
      if (j.State != Phase::Applied) continue;
      if (synced) {
        SetFailed(i, routine_.CommitFailed(j.Key, synced));
        return i;
      }
      snapshots::Store::CommitOptions o;
      o.Synced = true;
      if (direct_) o.Parent = j.Parent;
      base::Error err = store_.Commit(ctx_, j.Name, j.Key, o);
      if (err && base::IsAlreadyExists(err)) {
        // Someone else committed the same layer meanwhile.
        RemoveActive(j);
        auto dir = store_.ContentDir(ctx_, j.Name);
        if (!dir) {
          SetFailed(i, routine_.StatFailed(j.Name, dir.error()));
          return i;
        }
        j.Dir = *dir;
      } else if (err) {
        SetFailed(i, routine_.CommitFailed(j.Key, err));
        return i;
      }
      std::lock_guard lk(mu_);
      j.Prepared = false;
      j.State = Phase::Done;
    }
    return to;
  }

  void RemoveActive(Job& j) {
    if (!j.Prepared) return;
    j.Prepared = false;
    if (base::Error err = store_.Remove(ctx_, j.Key)) log::Warnf("extraction snapshot removal failed. Err {}", err);
  }

  void StopAll() {
    for (auto& j : jobs_) j.Ctx.Cancel();
    for (auto& j : jobs_) {
      if (j.Worker.joinable()) j.Worker.join();
    }
  }

  // Layer f failed, everything below it is committed: stops the layers
  // above it, removes what they left half done and logs the failure.
  base::Error Fail(size_t f) {
    StopAll();
    Job& failed = jobs_[f];
    if (failed.Prepared) {
      if (!base::IsAlreadyExists(failed.Err)) log::Infof("apply failure, attempting cleanup");
      RemoveActive(failed);
    }
    for (auto& j : jobs_) RemoveActive(j);  // those stopped because of it
    log::Errorf("Failed to apply image {} layer {}. Err {}", image_, *failed.Layer, failed.Err);
    return failed.Err;
  }

  const base::Context& ctx_;
  const std::string& image_;
  const std::string& targetPath_;
  const LayerRoutine routine_;
  snapshots::Store& store_;
  const std::shared_ptr<registry::Provider> provider_;
  const bool direct_;    // layers written straight into their content directories
  const size_t atOnce_;  // layers unpacked at the same time
  base::Limiter* const layersApplied_;  // the process's permits to unpack a layer (none: no bound)
  // This pull's place among the pulls: its layers wait for permits and its
  // blobs for connections in that order.
  const int64_t pull_ = gPulls.fetch_add(1);

  std::mutex mu_;  // guards the jobs' states, results and errors, and running_
  std::condition_variable cv_;
  std::vector<Job> jobs_;
  size_t running_ = 0;
};

}  // namespace

base::Error PullLayers(const base::Context& ctx, const std::string& image, const std::string& targetPath,
                       const std::vector<oci::Layer>& layers, bool schemaV1, snapshots::Store& store,
                       std::shared_ptr<registry::Provider> provider, const DiffApplierFactory& newApplier,
                       base::Limiter* layersApplied) {
  LayerPuller p(ctx, image, targetPath, layers, schemaV1, store, std::move(provider), newApplier, layersApplied);
  return p.Run();
}

base::Error ClientImpl::PullImageLayers(const base::Context& ctx, const std::string& targetPath,
                                        const std::vector<oci::Layer>& layers) {
  TrimOnExit trim;
  if (!resolver) return base::New("registry client has no resolver");
  const std::string shown = base::RedactReference(image);  // as log lines show it
  auto resolved = resolver->Resolve(ctx, image);
  if (!resolved) {
    const auto& err = resolved.error();
    log::Errorf("Failed to resolve image {}. Err {}", shown, err);
    if (base::Is(base::RootCause(err), registry::ErrNotFound())) return registry::ErrImageNotFound();
    return err;
  }
  const oci::Descriptor& desc = resolved->second;

  auto fp = registry::GetResolversFetcherAndProvider(ctx, image, *resolver);
  if (!fp) {
    log::Errorf("Failed to get image {} provider. Err {}", shown, fp.error());
    return fp.error();
  }
  std::shared_ptr<registry::Provider> provider = fp->second;

  // Active "extract-" snapshots found when the store opens belong to no
  // running pull (the store is held exclusively while a pull runs): they are
  // what a killed pull left behind, and can hold up to a layer's worth of
  // files (or every free inode of the disk). The store removes them as it
  // opens, before it needs room of its own.
  snapshots::OpenOptions storeOpts;
  storeOpts.RemoveActivePrefix = "extract-";
  auto opened = snapshots::Store::Open(ctx, targetPath, storeOpts);
  if (!opened) {
    log::Errorf("Failed to create new snapshotter for path {}. Err {}", targetPath, opened.error());
    return opened.error();
  }
  std::unique_ptr<snapshots::Store> store = std::move(*opened);

  // The schema follows what the registry says now, not the request's layers.
  const bool schemaV1 = oci::IsSchema1(desc.MediaType);

  // An image too deep for the kernel's mount options is refused before any
  // layer is fetched.
  if (base::Error err = CheckMountableDepth(*store, layers.size(), MountsActiveSnapshots())) {
    (void)store->Close();
    return err;
  }
  if (base::Error err = PullLayers(ctx, shown, targetPath, layers, schemaV1, *store, provider,
                                   schemaV1 ? deps.defaultV1DiffApplier : deps.defaultV2DiffApplier,
                                   deps.LayersApplied.get())) {
    (void)store->Close();
    return err;
  }

  std::vector<std::string> chain;
  chain.reserve(layers.size());
  for (const auto& layer : layers) chain.push_back(layer.Diff.Digest);
  base::Error err = saveMountInfoToDisk(ctx, image, oci::ChainID(chain), targetPath, *store);
  if (base::Error cerr = store->Close(); cerr && !err) err = cerr;
  return err;
}

}  // namespace korvane::image
