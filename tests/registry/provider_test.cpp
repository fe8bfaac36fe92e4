// RegistryProvider and bufferedReaderAt: the requests that reads cost,
// counted at the counting proxy in front of the plain registry.
#include <gtest/gtest.h>

#include "registry/content.h"
#include "oci/digest.h"
#include "registry/helpers.h"

namespace korvane::registry {
namespace {

// Measures which requests reads through a provider's ReaderAt cause. SetUp takes the provider half
// of the resolved pair, describes one layer in layer_ and downloads it into whole_, the copy later
// reads are compared with. It then clears the log, so a test starts with no requests counted.
// Tests open readers with Open, read through ReadAndCheck and compare the drained log with the
// list they expect.
class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TESTBED();
    auto client = testing::NewHTTPClient();
    auto r = NewResolverEx(std::make_shared<registry::ResolverOptions>(testing::Options(client, nullptr, true)));
    auto fp = GetResolversFetcherAndProvider(base::Context::Background(), testing::Ref("COUNT_HOST", "IMG_OCI"), *r);
    ASSERT_TRUE(fp.ok()) << fp.error().Text();
    provider_ = fp->second;
    // Layer 2 of the base image: about 65 KiB, two buffers' worth.
    layer_.MediaType = testbed::GetList("IMG_OCI_LAYER_TYPES")[1];
    layer_.Digest = testbed::GetList("IMG_OCI_LAYERS")[1];
    layer_.Size = std::stoll(testbed::GetList("IMG_OCI_LAYER_SIZES")[1]);
    ASSERT_GT(layer_.Size, 2 * 32768);
    whole_ = Whole();
    testbed::ClearCountLog();
  }

  // Needs provider_ and layer_ to be set already. One read of exactly the layer's size must fill
  // the buffer without reporting end of file, and the digest check matters because later
  // comparisons rest on these bytes.
  std::string Whole() {
    auto r = provider_->ReaderAt(base::Context::Background(), layer_);
    EXPECT_TRUE(r.ok());
    std::string out(static_cast<size_t>(layer_.Size), '\0');
    base::Error err;
    size_t n = (*r)->ReadAt(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()), 0, &err);
    EXPECT_EQ(n, out.size());
    EXPECT_FALSE(err) << err.Text();
    EXPECT_FALSE((*r)->Close());
    EXPECT_EQ(oci::FromBytes(out), layer_.Digest);
    return out;
  }

  // The size replaces the one in the descriptor, so a test can claim a known, zero or unknown (-1)
  // size for the same blob.
  std::unique_ptr<base::ReaderAtCloser> Open(int64_t size) {
    oci::Descriptor d = layer_;
    d.Size = size;
    auto r = provider_->ReaderAt(base::Context::Background(), d);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? std::move(*r) : nullptr;
  }

  // Reads n bytes at off, checks them against the blob, returns the error.
  base::Error ReadAndCheck(base::ReaderAtCloser& r, int64_t off, size_t n, size_t wantCount) {
    std::string buf(n, '\0');
    base::Error err;
    size_t got = r.ReadAt(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), n), off, &err);
    EXPECT_EQ(got, wantCount);
    // Offsets outside the blob are not compared: -1 would turn into a huge index, and substr
    // throws when it starts past the end.
    if (got <= n && off >= 0 && static_cast<size_t>(off) <= whole_.size()) {
      EXPECT_EQ(buf.substr(0, got), whole_.substr(static_cast<size_t>(off), got));
    }
    return err;
  }

  // Method and Range of each request since the last call.
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    // A request without a range ends in a blank, which is why the expected lists contain "GET "
    // and "HEAD ".
    for (const auto& r : testbed::TakeCountLog()) out.push_back(r.Method + " " + r.Range);
    return out;
  }

  std::shared_ptr<Provider> provider_;
  oci::Descriptor layer_;
  std::string whole_;
};

TEST_F(ProviderTest, ReadPatternsAndTheirRequests) {
  const int64_t size = layer_.Size;
  const std::string tail = "bytes=" + std::to_string(size - 4) + "-";
  struct Read {
    int64_t Off;
    size_t N;
  };
  // What counts is whether a read starts where the previous one stopped. Reads of 10, 10 and 40000
  // bytes from 0 are contiguous, so one response serves them all. Reading 100 to 109 leaves the
  // stream at 110, so asking for 100 again opens a second response. A zero-length read at 500
  // moves the position there, and the read that follows then adds no further request.
  struct Case {
    std::string Name;
    std::vector<Read> Reads;
    std::vector<std::string> Want;
  } cases[] = {
      {"adjacent reads share one response", {{0, 10}, {10, 10}, {20, 40000}}, {"GET "}},
      {"tail after head, then head again", {{0, 10}, {size - 4, 4}, {0, 10}}, {"GET ", "GET " + tail, "GET "}},
      {"first read at the tail opens there", {{size - 4, 4}}, {"GET " + tail}},
      {"same range twice seeks back", {{100, 10}, {100, 10}}, {"GET bytes=100-", "GET bytes=100-"}},
      {"forward jump is a ranged request", {{0, 10}, {60000, 10}}, {"GET ", "GET bytes=60000-"}},
      {"zero-length read at the current offset costs nothing", {{0, 0}, {0, 10}}, {"GET "}},
      {"zero-length read elsewhere moves the stream", {{0, 10}, {500, 0}, {500, 10}}, {"GET ", "GET bytes=500-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto r = Open(size);
    ASSERT_TRUE(r);
    // Even the reads ending exactly at the last byte must return without an error.
    for (const auto& rd : c.Reads) EXPECT_FALSE(ReadAndCheck(*r, rd.Off, rd.N, rd.N));
    EXPECT_FALSE(r->Close());
    EXPECT_EQ(Requests(), c.Want);
  }
}

TEST_F(ProviderTest, ReadAcrossTheEnd) {
  auto r = Open(layer_.Size);
  // Asks for 100 bytes where 50 remain, so it gets those 50 together with end of file.
  base::Error err = ReadAndCheck(*r, layer_.Size - 50, 100, 50);
  EXPECT_TRUE(base::IsEOF(err)) << err.Text();
  // currOff is now the size: a zero-length read there needs nothing.
  EXPECT_FALSE(ReadAndCheck(*r, layer_.Size, 0, 0));
  EXPECT_EQ(r->Size(), layer_.Size);
  EXPECT_FALSE(r->Close());
  // One request covers both reads, the empty one at the end included.
  EXPECT_EQ(Requests(), std::vector<std::string>{"GET bytes=" + std::to_string(layer_.Size - 50) + "-"});
}

TEST_F(ProviderTest, NegativeOffset) {
  auto r = Open(layer_.Size);
  base::Error err = ReadAndCheck(*r, -1, 10, 0);
  // The stream's own message is kept and prefixed with the offset asked for.
  EXPECT_EQ(err.Text(), "Failed to seek to offset -1: Fetcher.Seek: negative offset: invalid argument");
  // The reader is still usable at offset 0.
  EXPECT_FALSE(ReadAndCheck(*r, 0, 10, 10));
  EXPECT_FALSE(r->Close());
  EXPECT_EQ(Requests(), std::vector<std::string>{"GET "});
}

TEST_F(ProviderTest, SizeFromDescriptorOrOneHead) {
  // Zero counts as a known size: it is reported as given, without a HEAD, although the blob is
  // larger.
  auto known = Open(0);
  EXPECT_EQ(known->Size(), 0);
  EXPECT_FALSE(known->Close());
  EXPECT_TRUE(Requests().empty());

  // A size of -1 makes the provider ask the registry, at the cost of one HEAD.
  auto unknown = Open(-1);
  EXPECT_EQ(unknown->Size(), layer_.Size);
  EXPECT_EQ(Requests(), std::vector<std::string>{"HEAD "});
  // Reading past the end does not change the size found at opening.
  EXPECT_TRUE(base::IsEOF(ReadAndCheck(*unknown, layer_.Size - 1, 10, 1)));
  EXPECT_EQ(unknown->Size(), layer_.Size);
  EXPECT_FALSE(unknown->Close());

  // HEAD fails: a warning, and size -1.
  testing::LogCapture logs;
  oci::Descriptor missing;
  missing.Digest = "sha256:" + std::string(64, '3');
  missing.Size = -1;
  auto r = provider_->ReaderAt(base::Context::Background(), missing);
  // The failed HEAD does not fail the call; the caller still gets a reader.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->Size(), -1);
  EXPECT_FALSE((*r)->Close());
  auto lines = logs.Lines();
  ASSERT_EQ(logs.Count("Fetcher Head request failed for &{"), 1);
  // The warning has to carry the full text of the error from Head, with status and URL.
  EXPECT_EQ(logs.Count("Err Unexpected http code 404 for HEAD request. URL http://" + testbed::Get("COUNT_HOST") +
                       "/v2/test/oci/blobs/" + missing.Digest),
            1);
}

}  // namespace
}  // namespace korvane::registry
