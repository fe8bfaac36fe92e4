// A blob read once, in order, from several ranged GETs at once.
//
//   openers:        take the next part, 0, 1, 2, ... (its size from
//                   opts.PartSize); the part the reader needs next goes at
//                   once, the two after it as soon as the read-ahead budget
//                   grants their whole range, a part beyond those once the
//                   reader has also had to wait for bytes since the last
//                   part went ahead (the link, not the reader, sets the
//                   pace); then the request (it queues for
//                   a connection of the host in its order), and the response
//                   (its body open, arriving into the transfer's buffer)
//                   joins the parts ready, by number
//   Read (caller):  reads the parts in order, each to its end, gives its
//                   budget back, goes on with the next one
//
// An opener has one request out at a time and waits a round trip for its
// answer's head, so one opener could not keep a link full whose parts last
// only a few round trips: part 0 is opened alone (its answer tells whether
// the registry answers ranges at all), then kOpeners open side by side.
//
// A part ahead of the reader may take its whole range into memory: that is
// what the budget bounds, process-wide. The part the reader is on keeps the
// transfer's small default buffer, and TCP's flow control holds its sender
// back. The first part decides: a registry that answers it with 200 (no
// range support) sends the whole blob in that one answer, which is then read
// as a single stream.
//
// A part cut short is opened again from where it stopped (as often as each
// try brings new bytes, kMaxRetry times without); a part that brings more
// than its range is an error. The caller's context ends everything; Close
// stops the opener (its requests have a context of their own) and joins it.
#include "registry/ranged.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"

namespace korvane::registry {

// ---- the read-ahead budget ----

std::shared_ptr<ReadAheadBudget> ReadAheadBudget::Process() {
  static const auto budget = std::make_shared<ReadAheadBudget>(kReadAheadBytes);
  return budget;
}

int64_t ReadAheadBudget::Take(std::stop_token stop, const Claim& claim) {
  std::unique_lock lk(mu_);
  const auto me = std::make_tuple(claim.Order, seq_++, &claim);
  claims_.insert(me);
  for (;;) {
    if (stop.stop_requested() || claim.Unneeded()) {
      claims_.erase(me);
      gen_++;
      cv_.notify_all();
      return stop.stop_requested() ? -1 : 0;
    }
    // The first claim in order that can go now; claims that wait for their
    // reader, or for room, let the ones after them by.
    const Claim* first = nullptr;
    for (const auto& [order, seq, c] : claims_) {
      if (!c->Unneeded() && c->Wanted() && Fits(*c)) {
        first = c;
        break;
      }
    }
    if (first == &claim) break;
    const uint64_t seen = gen_;
    cv_.wait(lk, stop, [&] { return gen_ != seen; });
  }
  claims_.erase(me);
  claim.Granted();
  free_ -= claim.Bytes;
  taken_ += claim.Bytes;
  gen_++;
  cv_.notify_all();
  return claim.Bytes;
}

void ReadAheadBudget::Give(int64_t n) {
  if (n <= 0) return;
  {
    std::lock_guard lk(mu_);
    free_ += n;
    taken_ -= n;
    gen_++;
  }
  cv_.notify_all();
}

void ReadAheadBudget::Poke() {
  {
    std::lock_guard lk(mu_);
    gen_++;
  }
  cv_.notify_all();
}

int64_t ReadAheadBudget::Free() const {
  std::lock_guard lk(mu_);
  return free_;
}

// ---- the ranged stream ----

namespace {

// Tries without a byte of progress before a cut part fails the blob.
constexpr int kMaxRetry = 3;
// Requests for parts of one blob out at once, waiting for their heads.
constexpr int kOpeners = 4;
// Parts after the reader's that go ahead whenever the budget has room, so
// that it never waits a round trip between parts; further ones only while
// it waits for bytes.
constexpr int64_t kAlwaysAhead = 2;

class RangedStream final : public base::ReadCloser {
 public:
  RangedStream(const base::Context& ctx, RangeOpener openRange, const oci::Descriptor& desc,
               const StreamOptions& opts)
      : ctx_(ctx),
        openCtx_(ctx.WithCancel()),
        openRange_(std::move(openRange)),
        desc_(desc),
        opts_(opts),
        budget_(opts.Budget ? opts.Budget : ReadAheadBudget::Process()) {}

  ~RangedStream() override { (void)Close(); }

  base::Error Start() {
    try {
      openers_.emplace_back([this] { OpenParts(); });
    } catch (const std::system_error& ex) {
      return base::Errorf("ranged read: cannot start a thread: {}", ex.what());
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
        if (end_) {
          *err = base::EOF_();
          return 0;
        }
        if (base::Error e = TakePart()) {
          sticky_ = e;
          continue;
        }
      }
      Part& p = *cur_;
      if (p.Pos == p.End) {
        // The range is read: its answer must end here.
        uint8_t extra[1];
        base::Error e;
        if (p.Resp->Body->Read(extra, &e) > 0) {
          sticky_ = base::Errorf("ranged read: the answer for bytes {}-{} of {} runs past them", p.Off, p.End - 1,
                                 desc_.Digest);
          continue;
        }
        FinishPart();
        continue;
      }
      const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), p.End - p.Pos));
      if (p.Resp->Body->Buffered() == 0 && !starved_.exchange(true)) budget_->Poke();
      base::Error e;
      const size_t n = p.Resp->Body->Read(buf.first(want), &e);
      p.Pos += static_cast<int64_t>(n);
      if (n > 0) p.Fruitless = 0;
      if (e && !(base::IsEOF(e) && p.Pos == p.End)) {
        if (base::Error ctxErr = ctx_.Err()) {
          sticky_ = ctxErr;
        } else if (base::IsEOF(e) || base::Is(e, base::ErrUnexpectedEOF()) || base::ErrnoOf(e) == ECONNRESET) {
          // Cut short: open the rest of the part again.
          if (base::Error re = Reopen(p, e)) sticky_ = re;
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
    budget_->Poke();
    // No opener is added once stopping_ is set.
    for (auto& t : openers_) t.join();
    if (cur_) ClosePart(*cur_);
    cur_.reset();
    for (auto& [k, p] : ready_) ClosePart(p);
    ready_.clear();
    return base::Error();
  }

 private:
  struct Part {
    int64_t Index = 0;
    int64_t Off = 0, End = 0;  // [off, end) of the blob
    int64_t Pos = 0;           // next byte to read
    int64_t Reserved = 0;      // bytes of the read-ahead budget it holds
    std::unique_ptr<httpc::Response> Resp;
    std::string Url;    // of the last request for it
    int Fruitless = 0;  // reopens without progress
    base::Error Err;    // the opener's failure instead of a part
  };

  FetchOptions PartFetchOptions(int64_t part, size_t bufferLimit) const {
    FetchOptions fo;
    fo.Order = opts_.Order;
    fo.Order.Part = part;
    fo.BufferLimit = bufferLimit;
    return fo;
  }

  // An opener: the next part not taken by another, until the last. The
  // part the reader needs next goes at once, the ones beyond it as the
  // budget allows.
  void OpenParts() {
    for (;;) {
      Part p;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stopping_ || assigned_ || open_ < static_cast<size_t>(kMaxHostConnections); });
        if (stopping_ || assigned_) return;
        const int64_t size = opts_.PartSize ? std::max<int64_t>(opts_.PartSize(), 1) : kDefaultPartSize;
        p.Index = nextIndex_++;
        p.Off = nextOff_;
        // A rest shorter than half a part goes with this one.
        p.End = desc_.Size - p.Off < size + size / 2 ? desc_.Size : p.Off + size;
        p.Pos = p.Off;
        nextOff_ = p.End;
        if (p.End == desc_.Size) {
          assigned_ = true;
          parts_ = p.Index + 1;
        }
        open_++;
      }
      const int64_t k = p.Index;
      const auto t0 = std::chrono::steady_clock::now();
      // Ahead of the reader only while it waits for bytes.
      ReadAheadBudget::Claim claim{
          .Order = PartFetchOptions(k, 0).Order,
          .Bytes = p.End - p.Off,
          .Unneeded = [&] { return finished_.load() >= k || stopping_.load(); },
          .Wanted = [&] { return k <= finished_.load() + kAlwaysAhead || starved_.load(); },
          .Granted = [&] {
            if (k > finished_.load() + kAlwaysAhead) starved_ = false;
          },
      };
      const int64_t reserved = budget_->Take(openCtx_.Token(), claim);
      if (reserved < 0 || stopping_) {
        budget_->Give(reserved);
        return;
      }
      p.Reserved = reserved;
      const auto t1 = std::chrono::steady_clock::now();
      auto resp = openRange_(openCtx_, p.Off, p.End, PartFetchOptions(k, static_cast<size_t>(reserved)));
      log::Tracef("ranged read: part {} of {} ({} bytes, {}): {} ms for budget, {} ms for its head", k,
                  desc_.Digest.substr(7, 12), p.End - p.Off, reserved > 0 ? "ahead" : "next", 
                  static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count()),
                  static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t1).count()));
      bool whole = false;
      if (!resp) {
        p.Err = base::Errorf("ranged read: failed open: {}", base::Cause(resp.error()));
      } else {
        p.Resp = std::move(*resp);
        p.Url = p.Resp->Request.URL;
        if (p.Resp->Status == 200) {
          if (k != 0) {
            p.Err = base::Errorf("ranged read: bytes {}-{} of {} answered with the whole blob", p.Off, p.End - 1,
                                 desc_.Digest);
          } else {
            // No range support: this one answer is the whole blob.
            p.End = desc_.Size;
            whole = true;
          }
        }
      }
      {
        std::lock_guard lk(mu_);
        if (p.Err || whole) {
          // Nothing is opened after a failed part, or after the whole blob.
          assigned_ = true;
          parts_ = k + 1;
        }
        ready_.emplace(k, std::move(p));
        // Part 0 tells that ranges are answered: the others join in.
        if (k == 0 && !assigned_ && !stopping_) StartOpeners();
      }
      cv_.notify_all();
    }
  }

  // With mu_ held.
  void StartOpeners() {
    for (int i = 1; i < kOpeners; i++) {
      try {
        openers_.emplace_back([this] { OpenParts(); });
      } catch (const std::system_error& ex) {
        log::Warnf("ranged read: {} parts of {} at a time, not {}: {}", i, desc_.Digest, kOpeners, ex.what());
        return;
      }
    }
  }

  // The next part in order, waiting for the openers.
  base::Error TakePart() {
    std::unique_lock lk(mu_);
    const auto t0 = std::chrono::steady_clock::now();
    if (!cv_.wait(lk, ctx_.Token(), [&] { return ready_.count(next_) > 0; })) return ctx_.Err();
    log::Tracef("ranged read: part {} of {} taken after {} ms", next_, desc_.Digest.substr(7, 12),
                static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()));
    auto it = ready_.find(next_);
    cur_ = std::make_unique<Part>(std::move(it->second));
    ready_.erase(it);
    next_++;
    lk.unlock();
    return cur_->Err;
  }

  void FinishPart() {
    const int64_t k = cur_->Index;
    ClosePart(*cur_);
    cur_.reset();
    bool end;
    {
      std::lock_guard lk(mu_);
      open_--;
      end = parts_ > 0 && k + 1 >= parts_;
    }
    end_ = end;
    finished_ = k + 1;
    cv_.notify_all();
    budget_->Poke();  // the next part is the reader's now: it needs no budget
  }

  void ClosePart(Part& p) {
    if (p.Resp && p.Resp->Body) (void)p.Resp->Body->Close();
    p.Resp.reset();
    budget_->Give(p.Reserved);
    p.Reserved = 0;
  }

  // Opens the rest of a part that was cut short (cut: the read's error).
  base::Error Reopen(Part& p, const base::Error& cut) {
    if (++p.Fruitless > kMaxRetry) {
      // Every answer ends before its range does: a failed transfer (a
      // network error), never content that ends there.
      const base::Error why = base::IsEOF(cut) ? base::ErrUnexpectedEOF() : cut;
      return base::Errorf("ranged read: bytes {}-{} of {}: {}", p.Pos, p.End - 1, desc_.Digest,
                          base::Cause(httpc::URLError(httpc::URLErrorOp("GET"), p.Url, base::New(why.Text()))));
    }
    if (p.Resp && p.Resp->Body) (void)p.Resp->Body->Close();
    p.Resp.reset();
    log::Debugf("ranged read: bytes {}-{} of {} cut short, opening them again", p.Pos, p.End - 1, desc_.Digest);
    auto resp = openRange_(ctx_, p.Pos, p.End, PartFetchOptions(p.Index, 0));
    if (!resp) return base::Errorf("ranged read: failed open: {}", base::Cause(resp.error()));
    p.Resp = std::move(*resp);
    p.Url = p.Resp->Request.URL;
    if (p.Resp->Status == 200) {
      // The registry stopped answering ranges: skip to where we are.
      if (base::Error e = Discard(*p.Resp, p.Pos)) return e;
    }
    return base::Error();
  }

  static base::Error Discard(httpc::Response& resp, int64_t n) {
    std::vector<uint8_t> buf(32768);
    int64_t skipped = 0;
    while (skipped < n) {
      base::Error e;
      const size_t want = static_cast<size_t>(std::min<int64_t>(n - skipped, static_cast<int64_t>(buf.size())));
      skipped += static_cast<int64_t>(resp.Body->Read(std::span<uint8_t>(buf.data(), want), &e));
      if (e && skipped < n) return base::Errorf("failed to discard to offset: {}", base::Cause(e));
    }
    return base::Error();
  }

  const base::Context ctx_;
  const base::Context openCtx_;  // the opener's requests: cancelled by Close
  const RangeOpener openRange_;
  const oci::Descriptor desc_;
  const StreamOptions opts_;
  const std::shared_ptr<ReadAheadBudget> budget_;

  std::mutex mu_;  // guards what follows, up to the atomics
  std::vector<std::thread> openers_;
  std::condition_variable_any cv_;
  std::map<int64_t, Part> ready_;  // opened parts not yet taken, by number
  int64_t nextIndex_ = 0;          // the next part to open
  int64_t nextOff_ = 0;            // where it starts
  bool assigned_ = false;          // no part is left to open
  int64_t parts_ = 0;              // parts in all, once assigned_ (0 before)
  size_t open_ = 0;                // parts opened and not yet read to their end
  // Read by the budget's waits (under the budget's lock).
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> finished_{0};  // parts read to their end
  // The reader found no bytes waiting since a part last went ahead.
  std::atomic<bool> starved_{false};

  // The reader's own.
  std::unique_ptr<Part> cur_;
  int64_t next_ = 0;  // the part it reads next
  bool end_ = false;
  base::Error sticky_;
  bool closed_ = false;
};

}  // namespace

bool UsesRangedParts(const oci::Descriptor& desc, int64_t partSize) {
  return desc.Size >= 2 * partSize && desc.URLs.empty();
}

base::Result<std::unique_ptr<base::ReadCloser>> NewRangedStream(const base::Context& ctx, RangeOpener openRange,
                                                                const oci::Descriptor& desc,
                                                                const StreamOptions& opts) {
  auto s = std::make_unique<RangedStream>(ctx, std::move(openRange), desc, opts);
  if (base::Error err = s->Start()) return err;
  return std::unique_ptr<base::ReadCloser>(std::move(s));
}

}  // namespace korvane::registry
