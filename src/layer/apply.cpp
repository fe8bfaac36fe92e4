// The one-pass layer apply.
//
//   src --fetch--> [compressed ring] --inflate--> [decoded ring] --+--> SHA-256 (diff ID)
//                                                                  +--> libarchive -> entry writer
//
// Each arrow is a thread of its own; the rings hold a few fixed buffers, so
// memory stays bounded whatever the layer's size, and every stage reads its
// input in place (the inflater reads the fetched chunk, libarchive and the
// hasher read the same decoded chunk). An uncompressed blob goes from the
// fetcher straight into the decoded ring. The hasher reads the decoded
// stream to its end; the tar side stops at the end-of-archive marker (or at
// the stream's end, when the marker is missing) and detaches.
// Back-pressure: a full ring blocks its producer, so the slowest stage sets
// the pace and the others sleep instead of buffering.
//
// With ApplyOptions::FlushEvery, one more thread flushes the file system
// under the root each time that many more decoded bytes have gone by.
//
// Failure: the first error of any stage is kept and every ring is aborted,
// which wakes every thread; all are joined before ApplyLayer returns. The
// calling thread only supervises: it polls the context for cancellation and
// reports progress.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "layer/archive.h"
#include "layer/decoder.h"
#include "layer/entry_writer.h"
#include "layer/ring.h"
#include "layer/tar.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/sha256.h"

namespace korvane::layer {

namespace {

constexpr size_t kCompressedSlots = 4;
constexpr size_t kCompressedSlot = 256 * 1024;
constexpr size_t kDecodedSlots = 4;
constexpr size_t kDecodedSlot = 256 * 1024;
constexpr auto kProgressEvery = std::chrono::seconds(10);

enum Consumer { kTar = 0, kHash = 1 };

const base::Error& ErrAborted() {
  static const base::Error e = base::New("layer apply aborted");
  return e;
}

class Pipeline {
 public:
  Pipeline(const base::Context& ctx, base::Reader& src, Compression c, std::vector<uint8_t> head, bool srcDone,
           EntryWriter& writer, const ApplyOptions& opts, int rootFd)
      : ctx_(ctx),
        src_(src),
        c_(c),
        head_(std::move(head)),
        srcDone_(srcDone),
        writer_(writer),
        opts_(opts),
        rootFd_(rootFd),
        compressed_(kCompressedSlots, kCompressedSlot, 1),
        decoded_(kDecodedSlots, kDecodedSlot, 2) {}

  base::Result<ApplyResult> Run() {
    const bool inflate = c_ != Compression::Uncompressed;
    std::vector<std::thread> threads;
    Start(threads, [this, inflate] { Fetch(inflate ? compressed_ : decoded_); });
    if (inflate) Start(threads, [this] { this->Inflate(); });
    Start(threads, [this] { Hash(); });
    Start(threads, [this] { WriteEntries(); });
    std::thread flusher;
    if (opts_.FlushEvery > 0 && rootFd_ >= 0) {
      try {
        flusher = std::thread([this] { FlushLoop(); });
      } catch (const std::system_error&) {
        // No thread to spare: the flush before the commit does it all.
      }
    }

    // Cancelling the context stops every stage at once (fail aborts the rings
    // they block on); the wait below wakes when the last stage ends.
    base::Context::Callback onDone = ctx_.OnDone([this] { Fail(ctx_.Err()); });
    auto nextProgress = std::chrono::steady_clock::now() + kProgressEvery;
    {
      std::unique_lock lk(mu_);
      while (running_ > 0) {
        if (opts_.Progress) {
          doneCv_.wait_until(lk, nextProgress);
        } else {
          doneCv_.wait(lk);
        }
        if (running_ == 0) break;
        if (opts_.Progress && std::chrono::steady_clock::now() >= nextProgress) {
          nextProgress += kProgressEvery;
          lk.unlock();
          opts_.Progress(compressedBytes_.load(), decodedBytes_.load());
          lk.lock();
        }
      }
    }
    for (auto& t : threads) t.join();
    if (flusher.joinable()) {
      {
        std::lock_guard lk(mu_);
        stopFlush_ = true;
      }
      doneCv_.notify_all();
      flusher.join();
    }
    if (err_) return err_;
    ApplyResult r;
    r.DiffID = diffID_;
    r.DecodedBytes = decodedBytes_.load();
    r.CompressedBytes = compressedBytes_.load();
    r.Compression = c_;
    return r;
  }

 private:
  template <typename F>
  void Start(std::vector<std::thread>& threads, F body) {
    {
      std::lock_guard lk(mu_);
      ++running_;
    }
    // Out of threads: the stages already started are stopped and joined.
    try {
      Spawn(threads, body);
    } catch (const std::exception& ex) {
      {
        std::lock_guard lk(mu_);
        --running_;
      }
      Fail(base::Errorf("layer apply: cannot start a thread: {}", ex.what()));
    }
  }

  template <typename F>
  void Spawn(std::vector<std::thread>& threads, F body) {
    threads.emplace_back([this, body] {
      try {
        body();
      } catch (const std::exception& ex) {
        Fail(base::Errorf("layer apply: {}", ex.what()));
      }
      {
        std::lock_guard lk(mu_);
        --running_;
      }
      doneCv_.notify_all();
    });
  }

  // Early flushes; an error here is left to the flush before the commit
  // (each open file description sees a writeback error once).
  void FlushLoop() {
    int64_t flushed = 0;
    std::unique_lock lk(mu_);
    while (!stopFlush_) {
      if (decodedBytes_.load() - flushed < opts_.FlushEvery) {
        doneCv_.wait(lk);
        continue;
      }
      flushed = decodedBytes_.load();
      lk.unlock();
      (void)::syncfs(rootFd_);
      lk.lock();
    }
  }

  // Keeps the first error and stops every stage.
  void Fail(const base::Error& err) {
    if (base::Is(err, ErrAborted())) return;
    {
      std::lock_guard lk(mu_);
      if (err_) return;
      err_ = err;
    }
    compressed_.Abort(ErrAborted());
    decoded_.Abort(ErrAborted());
    doneCv_.notify_all();
  }

  void Fetch(ChunkRing& out) {
    bool first = true;
    while (true) {
      std::span<uint8_t> slot = out.Acquire();
      if (slot.empty()) return;  // aborted
      size_t n = 0;
      if (first) {
        if (!head_.empty()) std::memcpy(slot.data(), head_.data(), head_.size());
        n = head_.size();
        compressedBytes_ += static_cast<int64_t>(n);
        first = false;
      }
      while (n < slot.size() && !srcDone_) {
        if (ctx_.Done()) return Fail(ctx_.Err());
        base::Error err;
        const size_t got = src_.Read(slot.subspan(n), &err);
        n += got;
        compressedBytes_ += static_cast<int64_t>(got);
        if (err) {
          if (!base::IsEOF(err)) return Fail(err);
          srcDone_ = true;
        }
      }
      if (n > 0) out.Commit(n);
      if (srcDone_) {
        out.Finish();
        return;
      }
    }
  }

  void Inflate() {
    auto dec = NewDecoder(c_);
    std::span<const uint8_t> in;
    bool inputDone = false;
    std::span<uint8_t> slot;
    size_t made = 0;
    while (true) {
      if (slot.empty()) {
        slot = decoded_.Acquire();
        if (slot.empty()) return;  // aborted
        made = 0;
      }
      std::span<uint8_t> rest = slot.subspan(made);
      const size_t inBefore = in.size();
      if (base::Error err = dec->Decode(&in, &rest)) return Fail(err);
      const size_t produced = slot.size() - made - rest.size();
      made += produced;
      if (made == slot.size()) {
        decoded_.Commit(made);
        slot = {};
        continue;
      }
      if (produced > 0 || in.size() != inBefore) continue;
      if (!in.empty()) return Fail(base::Errorf("{}: decoder made no progress", CompressionName(c_)));
      if (inputDone) {
        if (!dec->Complete()) return Fail(TruncatedStream(c_));
        if (made > 0) decoded_.Commit(made);
        decoded_.Finish();
        return;
      }
      base::Error err;
      in = compressed_.Next(0, &err);
      if (err) return Fail(err);
      if (in.empty()) inputDone = true;
    }
  }

  void Hash() {
    base::Sha256 digest;
    int64_t announced = 0;
    while (true) {
      base::Error err;
      auto chunk = decoded_.Next(kHash, &err);
      if (err) return Fail(err);
      if (chunk.empty()) break;
      digest.Update(chunk);
      const int64_t total = decodedBytes_ += static_cast<int64_t>(chunk.size());
      if (opts_.FlushEvery > 0 && total - announced >= opts_.FlushEvery) {
        // Wakes the flusher (under the lock, so that it cannot miss this).
        announced = total;
        std::lock_guard lk(mu_);
        doneCv_.notify_all();
      }
    }
    diffID_ = digest.Digest();
  }

  class RingSource final : public ChunkSource {
   public:
    explicit RingSource(ChunkRing& ring) : ring_(ring) {}
    std::span<const uint8_t> Next(base::Error* err) override { return ring_.Next(kTar, err); }

   private:
    ChunkRing& ring_;
  };

  void WriteEntries() {
    RingSource src(decoded_);
    base::Error err = ApplyTar(src, writer_);
    if (!err) err = writer_.Finish();
    decoded_.Detach(kTar);  // the hasher reads on to the end alone
    if (err) Fail(err);
  }

  const base::Context& ctx_;
  base::Reader& src_;
  const Compression c_;
  const std::vector<uint8_t> head_;
  bool srcDone_;  // fetch thread only, once started
  EntryWriter& writer_;
  const ApplyOptions& opts_;
  const int rootFd_;  // for the early flushes; -1: none

  ChunkRing compressed_;
  ChunkRing decoded_;

  std::atomic<int64_t> compressedBytes_{0};
  std::atomic<int64_t> decodedBytes_{0};
  std::string diffID_;            // hash thread, read after join

  std::mutex mu_;
  std::condition_variable doneCv_;
  int running_ = 0;
  bool stopFlush_ = false;
  base::Error err_;
};

}  // namespace

base::Result<ApplyResult> ApplyLayer(const base::Context& ctx, base::Reader& src, Decoding decoding,
                                     const std::string& root, const ApplyOptions& opts) {
  if (base::Error err = ctx.Err()) return err;
  WriterOptions wo;
  wo.OverlayWhiteouts = opts.OverlayWhiteouts;
  auto writer = EntryWriter::Open(root, wo);
  if (!writer.ok()) return writer.error();

  // The first bytes decide the decoding; they are handed on as the start of
  // the stream.
  std::vector<uint8_t> head;
  bool srcDone = false;
  Compression c = Compression::Uncompressed;
  if (decoding == Decoding::Detect) {
    head.resize(4);
    base::Error err;
    const size_t n = base::ReadFull(src, head, &err);
    head.resize(n);
    if (err) {
      if (!base::IsEOF(err) && !base::Is(err, base::ErrUnexpectedEOF())) return err;
      srcDone = true;
    }
    c = DetectCompression(head);
  }
  base::UniqueFd rootFd;
  if (opts.FlushEvery > 0) rootFd.reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Pipeline p(ctx, src, c, std::move(head), srcDone, **writer, opts, rootFd.get());
  auto res = p.Run();
  if (res) res->Fixups = (*writer)->TakeFixups();
  return res;
}

}  // namespace korvane::layer
