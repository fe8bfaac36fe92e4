// Layer descriptor resolution over an in-memory provider that records every
// read, so the offsets and sizes logic can be checked exactly. The same
// paths run against the registry in resolve_e2e_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/verify.h"
#include "registry/layer_resolver.h"
#include "oci/manifest.h"

namespace korvane::registry {
namespace {

// One ReadAt request as it was asked for, not as it was served: Off may be negative, and Len is
// the size of the caller's buffer even when fewer bytes come back.
struct ReadCall {
  int64_t Off;
  size_t Len;
};

// Mu guards Opens and Reads, since ResolveLayers calls in from several worker threads. The tests
// fill Blobs before resolution starts and look at the counters once it is over.
struct MemProvider : Provider {
  std::map<std::string, std::string> Blobs;  // digest -> bytes
  // Matters only for a descriptor of size -1: the reader then reports size -1 instead of the
  // stored blob's length. Opening and the bytes themselves are unaffected.
  bool HeadFails = false;
  std::mutex Mu;
  // Counts failed opens too, so a test can tell a layer that was tried in vain from one that was
  // never looked up.
  int Opens = 0;
  std::map<std::string, std::vector<ReadCall>> Reads;

  // Holds its own copy of the bytes, so reading needs no lock; Mu is taken only to record the
  // call. P is a plain pointer, so the provider must outlive its readers.
  struct Reader : base::ReaderAtCloser {
    MemProvider* P;
    std::string Digest;
    std::string Data;
    int64_t Length;
    size_t ReadAt(std::span<uint8_t> buf, int64_t off, base::Error* err) override {
      {
        // Recorded before the offset is checked, so a refused read is counted as well. A 3-byte
        // blob whose trailer is wanted shows up as offset -1, length 4.
        std::lock_guard<std::mutex> l(P->Mu);
        P->Reads[Digest].push_back({off, buf.size()});
      }
      *err = base::Error();
      if (off < 0) {
        *err = base::Wrapf(base::New("negative offset"), "Failed to seek to offset {}", off);
        return 0;
      }
      // An offset at or past the end leaves nothing to read, and testing for it first keeps the
      // unsigned subtraction from wrapping.
      size_t avail = off >= static_cast<int64_t>(Data.size()) ? 0 : Data.size() - static_cast<size_t>(off);
      size_t n = std::min(avail, buf.size());
      if (n) std::memcpy(buf.data(), Data.data() + off, n);
      // EOF is reported only for a short read. Four bytes at offset 396 of a 400-byte blob fill
      // the buffer and give no error, although they reach the end.
      if (n < buf.size()) *err = base::EOF_();
      return n;
    }
    int64_t Size() const override { return Length; }
    base::Error Close() override { return base::Error(); }
  };

  base::Result<std::unique_ptr<base::ReaderAtCloser>> ReaderAt(const base::Context&,
                                                               const oci::Descriptor& desc) override {
    std::lock_guard<std::mutex> l(Mu);
    ++Opens;
    auto it = Blobs.find(desc.Digest);
    if (it == Blobs.end()) return base::New("content " + desc.Digest + " not found");
    auto r = std::make_unique<Reader>();
    r->P = this;
    r->Digest = desc.Digest;
    r->Data = it->second;
    // A size given in the descriptor wins, even if the stored bytes differ in length. Only -1 asks
    // for the real length, which is the part HeadFails can make unknown.
    r->Length = desc.Size != -1 ? desc.Size : (HeadFails ? -1 : static_cast<int64_t>(it->second.size()));
    return std::unique_ptr<base::ReaderAtCloser>(std::move(r));
  }
};

// Captures log lines for the lifetime of the object.
struct LogCapture {
  std::mutex Mu;
  std::vector<std::string> Lines;
  LogCapture() {
    log::SetLevel(log::Level::Debug);
    // The sink keeps a pointer to this object and may run on worker threads, hence the lock.
    // Declare the capture before a LayerResolution, so that it is destroyed after it.
    log::SetSink([this](std::string_view l) {
      std::lock_guard<std::mutex> g(Mu);
      Lines.emplace_back(l);
    });
  }
  ~LogCapture() { log::SetSink(nullptr); }
  int Count(const std::string& needle) {
    std::lock_guard<std::mutex> g(Mu);
    return static_cast<int>(std::count_if(Lines.begin(), Lines.end(),
                                          [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
  }
};

// A blob that ends with the four little-endian bytes of trailer.
std::string GzipLike(size_t size, uint32_t trailer) {
  // Only the first three bytes and the trailer mean anything; there is no real compressed stream
  // between them. The size must be at least 4, and at least 7 to keep the two apart, as in the
  // 7-byte case below.
  std::string b(size, 'x');
  b[0] = '\x1f';
  b[1] = '\x8b';
  b[2] = '\x08';
  // Lowest byte first: 1000 is 0x3E8 and is stored as E8 03 00 00.
  for (int i = 0; i < 4; ++i) b[size - 4 + i] = static_cast<char>((trailer >> (8 * i)) & 0xFF);
  return b;
}

oci::Descriptor Blob(const std::string& mt, const std::string& digest, int64_t size) {
  oci::Descriptor d;
  d.MediaType = mt;
  d.Digest = digest;
  d.Size = size;
  return d;
}
// The default of -1 means the uncompressed size is not known yet, which is what gives the resolver
// work to do.
oci::Descriptor Diff(const std::string& digest, int64_t size = -1) {
  return Blob("application/vnd.docker.image.rootfs.diff.tar", digest, size);
}

const char* kGzip = oci::MediaTypeDockerSchema2LayerGzip;
const char* kOciGzip = oci::MediaTypeImageLayerGzip;
const char* kTar = oci::MediaTypeDockerSchema2Layer;

// A trailer below the blob size is not believed; the expected size is then 1.4 times the blob size
// with the fraction dropped: 400 gives 560, 5000 gives 7000, 3 gives 4. A trailer equal to the
// blob size is kept, so the 400/400 case pins the boundary.
TEST(LayerResolver, GzipTrailerAndAdjustment) {
  struct Case {
    std::string Mt;
    size_t BlobSize;
    uint32_t Trailer;
    int64_t WantDiff;
    bool Adjusted;
  } cases[] = {
      {kOciGzip, 400, 1000, 1000, false},
      {kGzip, 400, 300, 560, true},
      {kGzip, 400, 400, 400, false},
      // 4 GiB + 100 bytes uncompressed: the trailer holds 100.
      {"application/vnd.oci.image.layer.nondistributable.v1.tar+gzip", 5000, 100, 7000, true},
      {"application/vnd.docker.image.rootfs.foreign.diff.tar.gzip", 7, 0xFFFFFFFFu, 0xFFFFFFFFll, false},
      // Too short for a trailer: the seek to a negative offset fails.
      {kGzip, 3, 0, 4, true},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    MemProvider p;
    // GzipLike cannot write a trailer into fewer than four bytes, so the 3-byte blob is plain
    // filler.
    std::string blob = c.BlobSize >= 4 ? GzipLike(c.BlobSize, c.Trailer) : std::string(c.BlobSize, '\x1f');
    p.Blobs["sha256:b"] = blob;
    LayerResolver l(Blob(c.Mt, "sha256:b", static_cast<int64_t>(c.BlobSize)), Diff("sha256:d"));
    base::Error err = l.Resolve(base::Context::Background(), p);
    // Only the 3-byte blob makes Resolve fail, yet the next check still expects an estimated size:
    // a failed read does not leave the diff size at -1.
    EXPECT_EQ(err.ok(), c.BlobSize >= 4) << c.BlobSize;
    EXPECT_EQ(l.diffDesc.Size, c.WantDiff) << c.Mt << " " << c.BlobSize;
    EXPECT_EQ(l.diffDesc.MediaType, kTar);
    EXPECT_EQ(l.diffDesc.Digest, "sha256:d");
    EXPECT_EQ(l.blobDesc.MediaType, c.Mt);
    EXPECT_EQ(logs.Count("less than blob size"), c.Adjusted ? 1 : 0);
    // Exactly one read: the last four bytes.
    ASSERT_EQ(p.Reads["sha256:b"].size(), 1u);
    EXPECT_EQ(p.Reads["sha256:b"][0].Off, static_cast<int64_t>(c.BlobSize) - 4);
    EXPECT_EQ(p.Reads["sha256:b"][0].Len, 4u);
  }
}

TEST(LayerResolver, AdjustmentLogLine) {
  LogCapture logs;
  MemProvider p;
  p.Blobs["sha256:b"] = GzipLike(400, 300);
  LayerResolver l(Blob(kGzip, "sha256:b", 400), Diff("sha256:d"));
  ASSERT_TRUE(l.Resolve(base::Context::Background(), p).ok());
  // Matches the whole message, including how the descriptor is printed, so a change to that format
  // fails here as well as a change to the wording.
  EXPECT_EQ(logs.Count("msg=\"Image layer {application/vnd.docker.image.rootfs.diff.tar.gzip sha256:b 400 [] map[] [] "
                       "<nil> } diff size 300 less than blob size 400. Adjust diff size.\""),
            1)
      << (logs.Lines.empty() ? "" : logs.Lines.back());
}

// An uncompressed layer's diff size is its blob size. An unsupported type is an error but still
// leaves the estimate behind: 400 times 1.4 is 560.
TEST(LayerResolver, UncompressedAndUnsupported) {
  struct Case {
    std::string Mt;
    int64_t WantDiff;
    bool Ok;
  } cases[] = {
      {"application/vnd.oci.image.layer.v1.tar", 400, true},
      {"application/vnd.docker.image.rootfs.diff.tar", 400, true},
      {"application/vnd.docker.image.rootfs.foreign.diff.tar", 400, true},
      {"application/vnd.oci.image.layer.nondistributable.v1.tar", 400, true},
      {"application/vnd.oci.image.layer.v1.tar+zstd", 560, false},
      {"application/octet-stream", 560, false},
  };
  for (const auto& c : cases) {
    MemProvider p;
    p.Blobs["sha256:b"] = std::string(400, 'a');
    LayerResolver l(Blob(c.Mt, "sha256:b", 400), Diff("sha256:d"));
    base::Error err = l.Resolve(base::Context::Background(), p);
    EXPECT_EQ(err.ok(), c.Ok) << c.Mt;
    if (!c.Ok) {
      EXPECT_EQ(err.Text(), "Unsupported mediatype " + c.Mt + ": Unsupported or corrupted container image data format");
      // The text above carries the media type in front, so the cause has to be unwrapped before it
      // can be compared with the fixed error value.
      EXPECT_TRUE(base::RootCause(err).SameAs(ErrUnsupportedImageFormat()));
    }
    EXPECT_EQ(l.diffDesc.Size, c.WantDiff) << c.Mt;
    EXPECT_EQ(l.diffDesc.MediaType, kTar);
    // This works because nothing here indexes Reads before: operator[] would insert an empty entry
    // for the digest.
    EXPECT_TRUE(p.Reads.empty()) << c.Mt;  // no byte of the layer is read
  }
}

TEST(LayerResolver, SchemaOneBlobSniffing) {
  // Labelled gzip like any compressed stream; their last four bytes are 0.
  std::string zstdFrame = "\x28\xb5\x2f\xfd" + std::string(56, 'z') + std::string(4, '\0');
  // 4 + 56 + 4 = 64 bytes. The zero trailer is below 64, so the size is estimated: 64 times 1.4 is
  // 89.6, cut to 89.
  std::string skippable = std::string("\x5a\x2a\x4d\x18", 4) + std::string(56, 's') + std::string(4, '\0');
  std::string gzip = GzipLike(1000, 5000);
  struct Case {
    std::string Name, Blob;
    bool HeadFails;
    std::string WantBlobType;
    int64_t WantBlobSize, WantDiffSize;
    // Two reads are the ten leading bytes and then the trailer; one means the leading bytes did
    // not look compressed; none means the blob was too short or its size unknown.
    size_t WantReads;
  } cases[] = {
      {"gzip", gzip, false, kGzip, 1000, 5000, 2},
      {"tar", std::string(1000, 't'), false, kTar, 1000, 1000, 1},
      {"zstd", zstdFrame, false, kGzip, 64, 89, 2},
      {"skippable zstd", skippable, false, kGzip, 64, 89, 2},
      {"short", "\x1f\x8b\x08", false, kTar, 3, 3, 0},
      {"head fails", gzip, true, kTar, -1, -1, 0},
  };
  for (const auto& c : cases) {
    MemProvider p;
    p.HeadFails = c.HeadFails;
    p.Blobs["sha256:b"] = c.Blob;
    // No media type and no size, with one digest for both blob and diff: the resolver has to learn
    // type and size from the provider.
    LayerResolver l(Blob("", "sha256:b", -1), Diff("sha256:b"));
    // Even an unknown size is no failure here: the layer is taken as a plain tar and both sizes
    // stay -1.
    EXPECT_TRUE(l.Resolve(base::Context::Background(), p).ok()) << c.Name;
    EXPECT_EQ(l.blobDesc.MediaType, c.WantBlobType) << c.Name;
    EXPECT_EQ(l.blobDesc.Size, c.WantBlobSize) << c.Name;
    EXPECT_EQ(l.diffDesc.Size, c.WantDiffSize) << c.Name;
    EXPECT_EQ(l.diffDesc.Digest, "sha256:b") << c.Name;
    EXPECT_EQ(p.Reads["sha256:b"].size(), c.WantReads) << c.Name;
    if (c.WantReads > 0) {
      EXPECT_EQ(p.Reads["sha256:b"][0].Off, 0);
      EXPECT_EQ(p.Reads["sha256:b"][0].Len, 10u);
    }
  }
}

// The provider is empty, so any look-up would fail and be counted. A known diff size stops the
// resolver before that, even though the blob's own type and size are still unknown.
TEST(LayerResolver, KnownDiffSizeIsLeftAlone) {
  MemProvider p;
  LayerResolver l(Blob("", "sha256:b", -1), Diff("sha256:b", 77));
  EXPECT_TRUE(l.Resolve(base::Context::Background(), p).ok());
  EXPECT_EQ(p.Opens, 0);
  EXPECT_EQ(l.blobDesc.Size, -1);
  EXPECT_EQ(l.blobDesc.MediaType, "");
  EXPECT_EQ(l.diffDesc.Size, 77);
}

TEST(LayerResolver, OpenFailureKeepsDescriptors) {
  LogCapture logs;
  MemProvider p;  // has no blobs
  LayerResolver l(Blob(kGzip, "sha256:b", 400), Diff("sha256:d"));
  auto before = l.Get();
  std::vector<LayerResolver*> layers{&l};
  // The provider lives on the stack, so the shared pointer gets a deleter that does nothing; p has
  // to outlive every copy of it.
  auto out = ResolveLayers(base::Context::Background(), layers, std::shared_ptr<Provider>(&p, [](Provider*) {}));
  ASSERT_EQ(out.size(), 1u);
  // Unlike a failed trailer read, a failed open gives no estimate: the size stays -1, and the
  // failure shows only as a warning in the log.
  EXPECT_EQ(out[0].Diff.Size, -1);
  EXPECT_EQ(out[0].Diff.MediaType, before.Diff.MediaType);
  EXPECT_EQ(out[0].Blob.Size, 400);
  EXPECT_EQ(logs.Count("level=warning msg=\"Error resolving layer "), 1);
}

TEST(ResolveLayers, EmptyListStartsNothing) {
  auto p = std::make_shared<MemProvider>();
  auto out = ResolveLayers(base::Context::Background(), {}, p);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(p->Opens, 0);
}

TEST(ResolveLayers, OpenFailureKeepsLayers) {
  LogCapture logs;
  LayerResolver a(Blob(kGzip, "sha256:a", 400), Diff("sha256:da"));
  LayerResolver b(Blob(kGzip, "sha256:b", 500), Diff("sha256:db"));
  std::vector<LayerResolver*> layers{&a, &b};
  auto p = std::make_shared<MemProvider>();  // holds no blob: every open fails
  auto out = ResolveLayers(base::Context::Background(), layers, p);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Blob.Digest, "sha256:a");
  EXPECT_EQ(out[1].Blob.Digest, "sha256:b");
  EXPECT_EQ(out[1].Diff.Size, -1);
  EXPECT_EQ(out[1].Diff.MediaType, kTar);
  EXPECT_EQ(logs.Count("Error resolving layer"), 2);
  // Both layers were tried, so the first failure did not stop the second.
  EXPECT_EQ(p->Opens, 2);
}

// More layers than workers: kMaxLayerWorkers run at once, all through the one
// provider of the request; layer 0 is held until every other layer is done,
// so results arrive out of order, and the output is still in input order.
TEST(ResolveLayers, BoundedWorkersOneProviderOrderKept) {
  constexpr int kWorkers = static_cast<int>(kMaxLayerWorkers);
  // Two more than the workers, so some layers must wait for a free one. The test needs at least
  // two workers: layer 0 occupies one until all the others are done.
  constexpr int kLayers = kWorkers + 2;
  struct GatedProvider : MemProvider {
    // Gm guards the gate's own counters and is separate from the base's Mu, which the base
    // ReaderAt takes itself.
    std::mutex Gm;
    std::condition_variable Cv;
    int InFlight = 0, MaxInFlight = 0, Finished = 0;
    bool ReleaseFirst = false;

    base::Result<std::unique_ptr<base::ReaderAtCloser>> ReaderAt(const base::Context& ctx,
                                                                 const oci::Descriptor& desc) override {
      std::unique_lock<std::mutex> l(Gm);
      ++InFlight;
      MaxInFlight = std::max(MaxInFlight, InFlight);
      Cv.notify_all();
      // Hold every job until all workers are busy (or all that remain).
      Cv.wait(l, [&] { return InFlight + Finished >= kWorkers; });
      // With 4 workers and 6 layers, the first four wait for each other, layer 0 stays, and the
      // other five pass. Moving a job from InFlight to Finished keeps the sum, so the first gate
      // stays open for late arrivals.
      if (desc.Digest == "sha256:0") Cv.wait(l, [&] { return ReleaseFirst; });
      --InFlight;
      ++Finished;
      // The last of the other layers opens the gate for layer 0; the notify below wakes it.
      if (Finished == kLayers - 1) ReleaseFirst = true;
      Cv.notify_all();
      // Released before the real open, so that the gate does not make the opens run one after
      // another.
      l.unlock();
      return MemProvider::ReaderAt(ctx, desc);
    }
  };
  auto p = std::make_shared<GatedProvider>();
  std::vector<std::unique_ptr<LayerResolver>> owned;
  std::vector<LayerResolver*> layers;
  std::vector<std::string> diffs;
  for (int i = 0; i < kLayers; ++i) {
    std::string d = "sha256:" + std::to_string(i);
    // Each layer gets its own trailer, above the blob size of 100 so that it is taken as it is. A
    // result in the wrong place then shows a wrong size.
    p->Blobs[d] = GzipLike(100, 1000 + i);
    // The diff digest is left empty here and handed to Wait later.
    owned.push_back(std::make_unique<LayerResolver>(Blob(kGzip, d, 100), Diff("")));
    layers.push_back(owned.back().get());
    diffs.push_back("sha256:diff" + std::to_string(i));
  }
  LogCapture logs;
  LayerResolution resolution(base::Context::Background(), layers, p);
  auto out = resolution.Wait(&diffs);
  ASSERT_EQ(out.size(), static_cast<size_t>(kLayers));
  for (int i = 0; i < kLayers; ++i) {
    EXPECT_EQ(out[i].Blob.Digest, "sha256:" + std::to_string(i));
    EXPECT_EQ(out[i].Diff.Digest, diffs[i]);  // supplied at the end, in the result lines too
    EXPECT_EQ(out[i].Diff.Size, 1000 + i);
  }
  // The text searched for includes the start of the supplied digest, so a line logged with an
  // empty one would not count.
  EXPECT_EQ(logs.Count("Resolved layer result {resolvedLayer:{Diff:{MediaType:" + std::string(kTar) +
                       " Digest:sha256:diff"),
            kLayers);
  // The gate cannot open with fewer than kWorkers jobs inside, so what this really checks is that
  // there were never more.
  EXPECT_EQ(p->MaxInFlight, kWorkers);
  EXPECT_EQ(p->Opens, kLayers);
}

// A worker whose layer throws: the other layers finish, the exception reaches
// the caller's thread (whose connection task fails the request) and never
// std::terminate.
TEST(ResolveLayers, ExceptionInAWorkerReachesTheCaller) {
  struct ThrowingProvider : MemProvider {
    base::Result<std::unique_ptr<base::ReaderAtCloser>> ReaderAt(const base::Context& ctx,
                                                                 const oci::Descriptor& desc) override {
      // Thrown before the base is called, so no lock is held and the open is not counted.
      if (desc.Digest == "sha256:bad") verify::Cond(false, "layer {} is bad", desc.Digest);
      return MemProvider::ReaderAt(ctx, desc);
    }
  };
  auto p = std::make_shared<ThrowingProvider>();
  std::vector<std::unique_ptr<LayerResolver>> owned;
  std::vector<LayerResolver*> layers;
  for (const char* d : {"sha256:a", "sha256:bad", "sha256:c"}) {
    p->Blobs[d] = GzipLike(100, 1000);
    owned.push_back(std::make_unique<LayerResolver>(Blob(kGzip, d, 100), Diff("")));
    layers.push_back(owned.back().get());
  }
  LogCapture logs;
  try {
    (void)ResolveLayers(base::Context::Background(), layers, p);
    ADD_FAILURE() << "no exception";
  } catch (const verify::AssertionFailure& e) {
    EXPECT_STREQ(e.what(), "layer sha256:bad is bad");
  }
  // There is no returned list after an exception, so the resolvers are read directly. Both must be
  // finished by the time the exception arrives.
  EXPECT_EQ(owned[0]->diffDesc.Size, 1000);
  EXPECT_EQ(owned[2]->diffDesc.Size, 1000);
  EXPECT_EQ(logs.Count("level=error msg=\"Resolving layer {" + std::string(kGzip) + " sha256:bad 100 "), 1);
  EXPECT_EQ(logs.Count("ended abruptly. Err layer sha256:bad is bad\""), 1);
}

// Cancelling ends the look-ups that wait on the registry; every layer is
// still answered with what it has.
TEST(ResolveLayers, CancelEndsWaitingWorkers) {
  // Never opens anything: each call waits until its context is done and then returns the context's
  // error. Waiting is atomic because the test thread polls it while the workers count up.
  struct StallingProvider : MemProvider {
    std::atomic<int> Waiting{0};
    base::Result<std::unique_ptr<base::ReaderAtCloser>> ReaderAt(const base::Context& ctx,
                                                                 const oci::Descriptor&) override {
      ++Waiting;
      while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return ctx.Err();
    }
  };
  auto p = std::make_shared<StallingProvider>();
  LayerResolver a(Blob(kGzip, "sha256:a", 400), Diff("sha256:da"));
  LayerResolver b(Blob(kGzip, "sha256:b", 500), Diff("sha256:db"));
  LogCapture logs;
  // The workers start here, not in Wait. The loop below lets both reach the provider, so that the
  // cancel hits look-ups already under way.
  LayerResolution resolution(base::Context::Background(), {&a, &b}, p);
  while (p->Waiting.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Has to come before Wait, which would otherwise block for good: these look-ups end only when
  // the context does.
  resolution.Cancel();
  auto out = resolution.Wait();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Diff.Size, -1);
  EXPECT_EQ(out[1].Blob.Size, 500);
  EXPECT_EQ(logs.Count("level=warning msg=\"Error resolving layer"), 2);
  EXPECT_EQ(logs.Count("context canceled"), 4);  // each layer's error line and its warning
}

}  // namespace
}  // namespace korvane::registry
