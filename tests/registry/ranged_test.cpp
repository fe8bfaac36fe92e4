// The ranged stream over a scripted registry (a fake range opener), and the
// read-ahead budget that bounds what parts ahead of their reader hold.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "registry/ranged.h"

namespace korvane::registry {
namespace {

constexpr int64_t kPart = 1 << 20;

// A response body over a string, cut after `cutAfter` bytes with an
// unexpected EOF when set.
class StringBody : public httpc::Body {
 public:
  StringBody(std::string data, int64_t cutAfter, std::function<void()> onClose)
      : data_(std::move(data)), cutAfter_(cutAfter), onClose_(std::move(onClose)) {}
  ~StringBody() override { (void)Close(); }
  size_t Read(std::span<uint8_t> buf, base::Error* err) override {
    *err = base::Error();
    const size_t end = cutAfter_ >= 0 ? std::min(data_.size(), static_cast<size_t>(cutAfter_)) : data_.size();
    if (off_ >= end) {
      *err = cutAfter_ >= 0 && end < data_.size() ? base::ErrUnexpectedEOF() : base::EOF_();
      return 0;
    }
    const size_t n = std::min(buf.size(), std::min<size_t>(end - off_, 100000));
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    return n;
  }
  base::Error Close() override {
    if (onClose_) std::exchange(onClose_, nullptr)();
    return base::Error();
  }

 private:
  std::string data_;
  size_t off_ = 0;
  int64_t cutAfter_;
  std::function<void()> onClose_;
};

// A registry holding one blob. Records every request and how many of its
// answers are open at once.
class Registry {
 public:
  explicit Registry(int64_t size) {
    std::mt19937_64 r(size);
    Blob.resize(static_cast<size_t>(size));
    for (auto& c : Blob) c = static_cast<char>(r());
  }

  RangeOpener Opener() {
    return [this](const base::Context& ctx, int64_t off, int64_t end,
                  const FetchOptions& fo) -> base::Result<std::unique_ptr<httpc::Response>> {
      std::lock_guard lk(Mu);
      Requests.emplace_back(off, end);
      Options.push_back(fo);
      if (FailFrom >= 0 && off >= FailFrom) return base::New("connection refused");
      auto resp = std::make_unique<httpc::Response>();
      std::string data;
      if (NoRanges) {
        resp->Status = 200;
        data = Blob;
      } else {
        resp->Status = 206;
        data = Blob.substr(static_cast<size_t>(off), static_cast<size_t>(end - off)) + TooMuch;
      }
      // What the answer covers: the range, or the whole blob.
      const int64_t from = NoRanges ? 0 : off, to = NoRanges ? static_cast<int64_t>(Blob.size()) : end;
      int64_t cut = -1;
      if (CutAt >= 0 && from <= CutAt && CutAt < to) cut = CutAt - from;
      if (CutOnceAt >= 0 && from <= CutOnceAt && CutOnceAt < to) {
        cut = CutOnceAt - from;
        CutOnceAt = -1;
      }
      Open++;
      MostOpen = std::max(MostOpen, Open);
      resp->Body = std::make_unique<StringBody>(std::move(data), cut, [this] {
        std::lock_guard lk2(Mu);
        Open--;
      });
      return resp;
    };
  }

  std::string Blob;
  std::mutex Mu;
  std::vector<std::pair<int64_t, int64_t>> Requests;
  std::vector<FetchOptions> Options;  // of each request
  int Open = 0, MostOpen = 0;
  bool NoRanges = false;
  std::string TooMuch;      // appended to every ranged answer
  int64_t CutAt = -1;       // every answer covering this offset stops there
  int64_t CutOnceAt = -1;   // the first answer covering it stops there
  int64_t FailFrom = -1;    // requests from here on fail
};

oci::Descriptor Blob(const Registry& r) {
  oci::Descriptor d;
  d.MediaType = "application/vnd.oci.image.layer.v1.tar+gzip";
  d.Digest = "sha256:" + std::string(64, 'a');
  d.Size = static_cast<int64_t>(r.Blob.size());
  return d;
}

// Reads the stream to its end (or first error) in odd-sized reads.
base::Error ReadAll(base::Reader& r, std::string* out) {
  std::vector<uint8_t> buf(777777);
  for (;;) {
    base::Error e;
    const size_t n = r.Read(buf, &e);
    out->append(reinterpret_cast<char*>(buf.data()), n);
    if (e) return base::IsEOF(e) ? base::Error() : e;
  }
}

StreamOptions Options(std::shared_ptr<ReadAheadBudget> budget) {
  StreamOptions o;
  o.Order = Order{.Pull = 7, .Layer = 2, .Part = 0};
  o.PartSize = [] { return kPart; };
  o.Budget = std::move(budget);
  return o;
}

TEST(RangedStream, PartsArriveInOrderWhateverHappens) {
  struct Case {
    std::string Name;
    int64_t Size;
    std::function<void(Registry&)> Setup;
    bool Ok;
    std::string Err;          // part of the error
    size_t Requests;          // 0: not checked
  };
  const std::vector<Case> cases = {
      {"whole parts", 4 * kPart, [](Registry&) {}, true, "", 4},
      {"a short rest goes with the last part", 3 * kPart + 12345, [](Registry&) {}, true, "", 3},
      {"a long rest is a part of its own", 3 * kPart + kPart / 2, [](Registry&) {}, true, "", 4},
      {"no range support: one stream", 3 * kPart, [](Registry& r) { r.NoRanges = true; }, true, "", 1},
      {"a cut part is opened again from where it stopped", 3 * kPart,
       [](Registry& r) { r.CutOnceAt = kPart + 4321; }, true, "", 4},
      {"a cut without range support skips to where it stopped", 3 * kPart,
       [](Registry& r) {
         r.NoRanges = true;
         r.CutOnceAt = kPart + 4321;
       },
       true, "", 2},
      {"the same cut every time", 3 * kPart, [](Registry& r) { r.CutAt = 2 * kPart + 5; }, false,
       "unexpected EOF", 0},
      {"an answer longer than its range", 3 * kPart, [](Registry& r) { r.TooMuch = "x"; }, false,
       "runs past them", 0},
      {"a part that cannot be opened", 3 * kPart, [](Registry& r) { r.FailFrom = kPart; }, false,
       "connection refused", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Registry reg(c.Size);
    c.Setup(reg);
    auto budget = std::make_shared<ReadAheadBudget>(2 * kPart);
    auto s = NewRangedStream(base::Context::Background(), reg.Opener(), Blob(reg), Options(budget));
    ASSERT_TRUE(s.ok()) << s.error().Text();
    std::string got;
    base::Error err = ReadAll(**s, &got);
    if (c.Ok) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_TRUE(got == reg.Blob) << "got " << got.size() << " bytes of " << reg.Blob.size();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find(c.Err), std::string::npos) << err.Text();
    }
    if (c.Requests) {
      std::lock_guard lk(reg.Mu);
      EXPECT_EQ(reg.Requests.size(), c.Requests);
    }
    EXPECT_FALSE((*s)->Close());
    s->reset();
    EXPECT_EQ(budget->Free(), 2 * kPart) << "the whole budget given back";
    std::lock_guard lk(reg.Mu);
    EXPECT_LE(reg.MostOpen, 3) << "the part being read, and two ahead of it in the budget";
    EXPECT_EQ(reg.Open, 0) << "every answer closed";
    // Every request queues in the blob's order, part by part; part 0 goes
    // alone (it tells whether ranges are answered), the others side by
    // side; a part ahead of the reader may buffer its whole range, the
    // reader's own part only the default.
    ASSERT_FALSE(reg.Options.empty());
    EXPECT_EQ(reg.Options[0].Order.Part, 0);
    EXPECT_EQ(reg.Options[0].BufferLimit, 0u) << "the first part is the reader's";
    std::map<int64_t, std::pair<int64_t, int64_t>> firsts;  // part -> its first request's range
    for (size_t i = 0; i < reg.Requests.size(); i++) {
      const auto& [off, end] = reg.Requests[i];
      const FetchOptions& fo = reg.Options[i];
      EXPECT_EQ(fo.Order.Pull, 7);
      EXPECT_EQ(fo.Order.Layer, 2);
      EXPECT_TRUE(fo.BufferLimit == 0 || fo.BufferLimit == static_cast<size_t>(end - off)) << fo.BufferLimit;
      if (!firsts.count(fo.Order.Part)) firsts[fo.Order.Part] = {off, end};
    }
    if (c.Ok && !reg.NoRanges) {
      // The parts' first requests cover the blob, in the order of the parts.
      int64_t covered = 0;
      for (const auto& [part, range] : firsts) {
        EXPECT_EQ(range.first, covered) << "part " << part;
        covered = range.second;
      }
      EXPECT_EQ(covered, c.Size);
    }  }
}

// Parts ahead of the reader wait for budget: with none to spare, one part is
// open at a time, and a second stream gets what the first gives back.
TEST(RangedStream, PartsAheadWaitForTheBudget) {
  auto budget = std::make_shared<ReadAheadBudget>(0);
  Registry a(5 * kPart), b(3 * kPart);
  auto sa = NewRangedStream(base::Context::Background(), a.Opener(), Blob(a), Options(budget));
  auto sb = NewRangedStream(base::Context::Background(), b.Opener(), Blob(b), Options(budget));
  ASSERT_TRUE(sa.ok() && sb.ok());
  std::string gotA, gotB;
  std::thread other([&] { EXPECT_FALSE(ReadAll(**sb, &gotB)); });
  EXPECT_FALSE(ReadAll(**sa, &gotA));
  other.join();
  EXPECT_TRUE(gotA == a.Blob && gotB == b.Blob);
  for (Registry* r : {&a, &b}) {
    std::lock_guard lk(r->Mu);
    EXPECT_EQ(r->MostOpen, 1);
    for (const auto& fo : r->Options) EXPECT_EQ(fo.BufferLimit, 0u);
  }
  EXPECT_EQ(budget->Free(), 0);
}

// Closing a stream before its end stops the part requests and gives back
// the budget of every part, also while the opener waits for budget.
TEST(RangedStream, CloseStopsEverything) {
  Registry reg(10 * kPart);
  auto budget = std::make_shared<ReadAheadBudget>(kPart);
  auto s = NewRangedStream(base::Context::Background(), reg.Opener(), Blob(reg), Options(budget));
  ASSERT_TRUE(s.ok());
  std::vector<uint8_t> buf(1000);
  base::Error e;
  ASSERT_EQ((*s)->Read(buf, &e), 1000u);
  EXPECT_FALSE((*s)->Close());
  EXPECT_EQ(budget->Free(), kPart);
  std::lock_guard lk(reg.Mu);
  EXPECT_EQ(reg.Open, 0);
  EXPECT_LE(reg.Requests.size(), 2u);
}

}  // namespace
}  // namespace korvane::registry
