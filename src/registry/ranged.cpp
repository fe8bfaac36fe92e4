// A blob read once, in order, from several ranged GETs at once.
//
//   opener thread:  part 0, 1, 2, ... : take a connection slot (lowest
//                   priority value first), send "Range: bytes=a-b", queue
//                   the response (its body stays open and unread)
//   Read (caller):  reads the first queued part to its end, gives its slot
//                   back, goes on with the next one
//
// At most kWindow parts of one blob are open at a time, so a part ahead of
// the reader holds only what the HTTP client buffers before it pauses the
// transfer (and what the kernel's socket buffer takes): out-of-order data
// costs no more than that, and TCP's flow control holds the sender back.
// The first part decides: a registry that answers it with 200 (no range
// support) sends the whole blob in that one answer, which is then read as
// a single stream.
//
// A part cut short is opened again from where it stopped (as often as each
// try brings new bytes, kMaxRetry times without); a part that brings more
// than its range is an error. The caller's context ends everything; Close
// stops the opener (its requests have a context of their own) and joins it.
#include "registry/ranged.h"

#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "base/log.h"

namespace korvane::registry {

// ---- slots ----

FetchSlots::FetchSlots(int n) : free_(n) {}

bool FetchSlots::Acquire(const base::Context& ctx, int64_t priority) {
  std::unique_lock lk(mu_);
  const auto me = std::make_pair(priority, seq_++);
  waiting_.insert(me);
  if (!cv_.wait(lk, ctx.Token(), [&] { return free_ > 0 && *waiting_.begin() == me; }) || ctx.Done()) {
    waiting_.erase(me);
    cv_.notify_all();
    return false;
  }
  waiting_.erase(me);
  free_--;
  cv_.notify_all();
  return true;
}

void FetchSlots::Release() {
  {
    std::lock_guard lk(mu_);
    free_++;
  }
  cv_.notify_all();
}

int FetchSlots::Free() const {
  std::lock_guard lk(mu_);
  return free_;
}

int FetchSlots::Waiting() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(waiting_.size());
}

// ---- the ranged stream ----

namespace {

constexpr int64_t kPartSize = 8 << 20;
// Parts of one blob open at once.
constexpr size_t kWindow = 4;
// Tries without a byte of progress before a cut part fails the blob.
constexpr int kMaxRetry = 3;

class rangedStream final : public base::ReadCloser {
 public:
  rangedStream(const base::Context& ctx, RangeOpener openRange, const oci::Descriptor& desc,
               const StreamOptions& opts)
      : ctx_(ctx), openCtx_(ctx.WithCancel()), openRange_(std::move(openRange)), desc_(desc), opts_(opts) {
    parts_ = (desc.Size + kPartSize - 1) / kPartSize;
  }

  ~rangedStream() override { (void)Close(); }

  base::Error Start() {
    try {
      opener_ = std::thread([this] { openParts(); });
    } catch (const std::system_error& ex) {
      return base::Errorf("ranged read: cannot start a thread: %s", ex.what());
    }
    return base::Error();
  }

  size_t Read(std::span<uint8_t> buf, base::Error* err) override {
    *err = base::Error();
    if (buf.empty()) return 0;
    for (;;) {
      if (sticky_) {
        *err = sticky_;
        return 0;
      }
      if (!cur_) {
        // A whole-blob answer is the last part: taking it sets next_ to
        // parts_ (whole_ alone may be set before it is taken).
        if (next_ >= parts_) {
          *err = base::EOF_();
          return 0;
        }
        if (base::Error e = takePart()) {
          sticky_ = e;
          continue;
        }
      }
      Part& p = *cur_;
      if (p.pos == p.end) {
        // The range is read: its answer must end here.
        uint8_t extra[1];
        base::Error e;
        if (p.resp->body->Read(extra, &e) > 0) {
          sticky_ = base::Errorf("ranged read: the answer for bytes %d-%d of %s runs past them", p.off, p.end - 1,
                                 desc_.Digest);
          continue;
        }
        finishPart();
        continue;
      }
      const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), p.end - p.pos));
      base::Error e;
      const size_t n = p.resp->body->Read(buf.first(want), &e);
      p.pos += static_cast<int64_t>(n);
      if (n > 0) p.fruitless = 0;
      if (e && !(base::IsEOF(e) && p.pos == p.end)) {
        if (base::Error ctxErr = ctx_.Err()) {
          sticky_ = ctxErr;
        } else if (base::IsEOF(e) || base::Is(e, base::ErrUnexpectedEOF()) || base::ErrnoOf(e) == ECONNRESET) {
          // Cut short: open the rest of the part again.
          if (base::Error re = reopen(p, e)) sticky_ = re;
        } else {
          sticky_ = e;
        }
      }
      if (n > 0) return n;
    }
  }

  base::Error Close() override {
    if (closed_) return base::Error();
    closed_ = true;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    openCtx_.Cancel();
    cv_.notify_all();
    if (opener_.joinable()) opener_.join();
    if (cur_) closePart(*cur_);
    cur_.reset();
    for (auto& p : queue_) closePart(p);
    queue_.clear();
    return base::Error();
  }

 private:
  struct Part {
    int64_t off = 0, end = 0;  // [off, end) of the blob
    int64_t pos = 0;           // next byte to read
    std::unique_ptr<httpc::Response> resp;
    std::string url;    // of the last request for it
    bool slot = false;  // holds a slot of opts_.slots
    int fruitless = 0;  // reopens without progress
    base::Error err;    // the opener's failure instead of a part
  };

  // The opener: parts in order, at most kWindow open at once.
  void openParts() {
    for (int64_t k = 0; k < parts_; k++) {
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stopping_ || open_ < kWindow; });
        if (stopping_) return;
        open_++;
      }
      Part p;
      p.off = k * kPartSize;
      p.end = std::min(desc_.Size, p.off + kPartSize);
      p.pos = p.off;
      if (!opts_.slots->Acquire(openCtx_, opts_.priority)) {
        p.err = openCtx_.Err();
      } else {
        p.slot = true;
        auto resp = openRange_(openCtx_, p.off, p.end);
        if (!resp) {
          p.err = base::Errorf("ranged read: failed open: %w", resp.error());
        } else {
          p.resp = std::move(*resp);
          p.url = p.resp->request.url;
          if (p.resp->status == 200) {
            if (k != 0) {
              p.err = base::Errorf("ranged read: bytes %d-%d of %s answered with the whole blob", p.off, p.end - 1,
                                   desc_.Digest);
            } else {
              // No range support: this one answer is the whole blob.
              p.end = desc_.Size;
              whole_ = true;
            }
          }
        }
      }
      const bool last = p.err || whole_;
      {
        std::lock_guard lk(mu_);
        queue_.push_back(std::move(p));
      }
      cv_.notify_all();
      if (last) return;
    }
  }

  // The next part in order, waiting for the opener.
  base::Error takePart() {
    std::unique_lock lk(mu_);
    if (!cv_.wait(lk, ctx_.Token(), [&] { return !queue_.empty(); })) return ctx_.Err();
    cur_ = std::make_unique<Part>(std::move(queue_.front()));
    queue_.pop_front();
    next_++;
    lk.unlock();
    if (cur_->err) return cur_->err;
    if (whole_) next_ = parts_;
    return base::Error();
  }

  void finishPart() {
    closePart(*cur_);
    cur_.reset();
    {
      std::lock_guard lk(mu_);
      open_--;
    }
    cv_.notify_all();
  }

  void closePart(Part& p) {
    if (p.resp && p.resp->body) (void)p.resp->body->Close();
    p.resp.reset();
    if (p.slot) opts_.slots->Release();
    p.slot = false;
  }

  // Opens the rest of a part that was cut short (cut: the read's error).
  base::Error reopen(Part& p, const base::Error& cut) {
    if (++p.fruitless > kMaxRetry) {
      // Every answer ends before its range does: a failed transfer (a
      // network error), never content that ends there.
      const base::Error why = base::IsEOF(cut) ? base::ErrUnexpectedEOF() : cut;
      return base::Errorf("ranged read: bytes %d-%d of %s: %w", p.pos, p.end - 1, desc_.Digest,
                          httpc::URLError(httpc::URLErrorOp("GET"), p.url, base::New(why.Text())));
    }
    if (p.resp && p.resp->body) (void)p.resp->body->Close();
    p.resp.reset();
    log::Debugf("ranged read: bytes %d-%d of %s cut short, opening them again", p.pos, p.end - 1, desc_.Digest);
    auto resp = openRange_(ctx_, p.pos, p.end);
    if (!resp) return base::Errorf("ranged read: failed open: %w", resp.error());
    p.resp = std::move(*resp);
    p.url = p.resp->request.url;
    if (p.resp->status == 200) {
      // The registry stopped answering ranges: skip to where we are.
      if (base::Error e = discard(*p.resp, p.pos)) return e;
    }
    return base::Error();
  }

  static base::Error discard(httpc::Response& resp, int64_t n) {
    std::vector<uint8_t> buf(32768);
    int64_t skipped = 0;
    while (skipped < n) {
      base::Error e;
      const size_t want = static_cast<size_t>(std::min<int64_t>(n - skipped, static_cast<int64_t>(buf.size())));
      skipped += static_cast<int64_t>(resp.body->Read(std::span<uint8_t>(buf.data(), want), &e));
      if (e && skipped < n) return base::Errorf("failed to discard to offset: %w", e);
    }
    return base::Error();
  }

  const base::Context ctx_;
  const base::Context openCtx_;  // the opener's requests: cancelled by Close
  const RangeOpener openRange_;
  const oci::Descriptor desc_;
  const StreamOptions opts_;
  int64_t parts_ = 0;

  std::thread opener_;
  std::mutex mu_;  // guards queue_, open_, stopping_
  std::condition_variable_any cv_;
  std::deque<Part> queue_;
  size_t open_ = 0;  // parts opened and not yet read to their end
  bool stopping_ = false;
  std::atomic<bool> whole_{false};

  // The reader's own.
  std::unique_ptr<Part> cur_;
  int64_t next_ = 0;  // parts taken so far
  base::Error sticky_;
  bool closed_ = false;
};

// A stream that holds one slot until it is closed.
class slotStream final : public base::ReadCloser {
 public:
  slotStream(std::unique_ptr<base::ReadCloser> inner, std::shared_ptr<FetchSlots> slots)
      : inner_(std::move(inner)), slots_(std::move(slots)) {}
  ~slotStream() override { (void)Close(); }
  size_t Read(std::span<uint8_t> buf, base::Error* err) override { return inner_->Read(buf, err); }
  base::Error Close() override {
    if (!slots_) return base::Error();
    base::Error err = inner_->Close();
    slots_->Release();
    slots_.reset();
    return err;
  }

 private:
  std::unique_ptr<base::ReadCloser> inner_;
  std::shared_ptr<FetchSlots> slots_;
};

}  // namespace

bool UsesRangedParts(const oci::Descriptor& desc) { return desc.Size >= 2 * kPartSize && desc.URLs.empty(); }

base::Result<std::unique_ptr<base::ReadCloser>> NewRangedStream(const base::Context& ctx, RangeOpener openRange,
                                                                const oci::Descriptor& desc,
                                                                const StreamOptions& opts) {
  auto s = std::make_unique<rangedStream>(ctx, std::move(openRange), desc, opts);
  if (base::Error err = s->Start()) return err;
  return std::unique_ptr<base::ReadCloser>(std::move(s));
}

base::Result<std::unique_ptr<base::ReadCloser>> HoldSlot(const base::Context& ctx, const StreamOptions& opts,
                                                         const std::function<base::Result<std::unique_ptr<base::ReadCloser>>()>& open) {
  if (!opts.slots) return open();
  if (!opts.slots->Acquire(ctx, opts.priority)) return ctx.Err();
  auto s = open();
  if (!s) {
    opts.slots->Release();
    return s.error();
  }
  return std::unique_ptr<base::ReadCloser>(std::make_unique<slotStream>(std::move(*s), opts.slots));
}

}  // namespace korvane::registry
