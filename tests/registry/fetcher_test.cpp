// Content streams of the fetcher: lazy opening, ranged re-opening on seek,
// endpoint choice, and registries that ignore ranges or cut responses short.
#include <gtest/gtest.h>

#include "oci/digest.h"
#include "registry/schema1_signature.h"
#include "registry/helpers.h"
#include "registry/miniserver.h"
#include "registry/resolver.h"

namespace korvane::registry {
namespace {

using testing::MiniRequest;
using testing::MiniResponse;
using testing::MiniServer;

// Checks the stream that Fetch returns by comparing what Seek and Read deliver with the requests
// that reach the peer. Fetch contacts nobody; the first Read opens the response, and a Read after
// a Seek opens a new one at the chosen offset. Failures of the peer therefore show up in the error
// set by Read, not in the result of Fetch. Tests against the test bed count requests in its log,
// and those about misbehaving registries script a MiniServer.
std::shared_ptr<Fetcher> FetcherFor(const std::string& ref) {
  auto client = testing::NewHTTPClient();
  auto f = NewResolver(testing::Options(client, nullptr, true))->Fetcher(base::Context::Background(), ref);
  EXPECT_TRUE(f.ok()) << f.error().Text();
  return f.ok() ? *f : nullptr;
}

// Takes entry 1 of three parallel lists, so type, digest and size belong together only while the
// lists share one order. The values come from the test bed, so callers check that it is up first.
oci::Descriptor FirstLayer() {
  oci::Descriptor d;
  d.MediaType = testbed::GetList("IMG_OCI_LAYER_TYPES")[1];
  d.Digest = testbed::GetList("IMG_OCI_LAYERS")[1];
  d.Size = std::stoll(testbed::GetList("IMG_OCI_LAYER_SIZES")[1]);
  return d;
}

TEST(FetcherTest, StreamsOpenLazilyAndSeekWithRanges) {
  REQUIRE_TESTBED();
  auto fetcher = FetcherFor(testing::Ref("COUNT_HOST", "IMG_OCI"));
  const oci::Descriptor layer = FirstLayer();
  // Cleared after the fetcher is built, so that the emptiness check below concerns Fetch alone.
  testbed::ClearCountLog();

  auto stream = fetcher->Fetch(base::Context::Background(), layer);
  ASSERT_TRUE(stream.ok()) << stream.error().Text();
  EXPECT_TRUE(testbed::TakeCountLog().empty()) << "opening sends nothing";

  const std::string whole = testing::ReadAllOf(**stream);
  EXPECT_EQ(static_cast<int64_t>(whole.size()), layer.Size);
  EXPECT_EQ(oci::FromBytes(whole), layer.Digest);
  auto log = testbed::TakeCountLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Method, "GET");
  EXPECT_EQ(log[0].Path, "/v2/test/oci/blobs/" + layer.Digest);
  // A read from offset 0 sends no Range header at all, not "bytes=0-".
  EXPECT_EQ(log[0].Range, "");
  // The media type and the wildcard share one Accept line here, whereas ManifestData sends one
  // line per type.
  EXPECT_EQ(log[0].Accept, std::vector<std::string>{layer.MediaType + ", */*"});

  // Seeking backwards re-opens from the offset.
  auto pos = (*stream)->Seek(1000);
  ASSERT_TRUE(pos.ok());
  EXPECT_EQ(*pos, 1000);
  // The stream had already reached its end, so the Seek also has to make it readable again.
  EXPECT_EQ(testing::ReadAllOf(**stream), whole.substr(1000));
  log = testbed::TakeCountLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Range, "bytes=1000-");

  // At the end of known content: nothing to ask for.
  ASSERT_TRUE((*stream)->Seek(layer.Size).ok());
  base::Error err;
  uint8_t b[8];
  // The descriptor's size is enough to report the end, so no request is sent that a registry could
  // only refuse as out of range.
  EXPECT_EQ((*stream)->Read(b, &err), 0u);
  EXPECT_TRUE(base::IsEOF(err));
  EXPECT_TRUE(testbed::TakeCountLog().empty());

  // The stream stays open after a refused Seek; it is closed only below.
  auto neg = (*stream)->Seek(-1);
  ASSERT_FALSE(neg.ok());
  EXPECT_EQ(neg.error().Text(), "Fetcher.Seek: negative offset: invalid argument");

  EXPECT_FALSE((*stream)->Close());
  // After Close a Seek is an error, but a Read reports plain end of file with no bytes.
  EXPECT_FALSE((*stream)->Seek(0).ok());
  EXPECT_EQ((*stream)->Read(b, &err), 0u);
  EXPECT_TRUE(base::IsEOF(err));
}

TEST(FetcherTest, EndpointChoice) {
  REQUIRE_TESTBED();
  auto fetcher = FetcherFor(testing::Ref("COUNT_HOST", "IMG_OCI"));
  const oci::Descriptor layer = FirstLayer();

  // Manifest media types use the manifest endpoint.
  oci::Descriptor manifest;
  manifest.MediaType = testbed::Get("IMG_OCI_MEDIATYPE");
  manifest.Digest = testbed::Get("IMG_OCI_DIGEST");
  // The size is left unknown, so the end of the data has to come from the response itself.
  manifest.Size = -1;
  testbed::ClearCountLog();
  auto s = fetcher->Fetch(base::Context::Background(), manifest);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(oci::FromBytes(testing::ReadAllOf(**s)), manifest.Digest);
  auto log = testbed::TakeCountLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Path, "/v2/test/oci/manifests/" + manifest.Digest);

  // The descriptor's own URLs come first; a 404 there falls back to the registry.
  MiniServer elsewhere([](const MiniRequest&) {
    MiniResponse r;
    r.Status = 404;
    r.Reason = "Not Found";
    return r;
  });
  oci::Descriptor withURLs = layer;
  // The URLs are tried in order. The ftp entry is passed over, the second answers 404, and the
  // third delivers the blob. That one points at test/docker while the fetcher was made for
  // test/oci, so the logged path proves that the descriptor's URL was used and not the fetcher's
  // own endpoint.
  withURLs.URLs = {"ftp://nowhere/x", "http://" + elsewhere.Host() + "/some/blob?x=1",
                   "http://" + testbed::Get("COUNT_HOST") + "/v2/test/docker/blobs/" + layer.Digest};
  s = fetcher->Fetch(base::Context::Background(), withURLs);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(oci::FromBytes(testing::ReadAllOf(**s)), layer.Digest);
  ASSERT_EQ(elsewhere.Requests().size(), 1u);
  // The query string has to survive, so the path is compared with it included.
  EXPECT_EQ(elsewhere.Requests()[0].Path, "/some/blob?x=1");
  log = testbed::TakeCountLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Path, "/v2/test/docker/blobs/" + layer.Digest);

  // Missing blob.
  oci::Descriptor missing = layer;
  // The copy is made from layer, which lacks the extra URLs set above, so the registry's own
  // endpoint has to answer.
  missing.Digest = "sha256:" + std::string(64, '0');
  s = fetcher->Fetch(base::Context::Background(), missing);
  ASSERT_TRUE(s.ok());
  base::Error err;
  uint8_t b[8];
  // Fetch succeeded for a blob that does not exist; the first Read is what discovers it.
  EXPECT_EQ((*s)->Read(b, &err), 0u);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::IsNotFound(err)) << err.Text();
  EXPECT_NE(err.Text().find("could not fetch content descriptor " + missing.Digest), std::string::npos) << err.Text();
}

// Each byte moves 7 letters on from the last, and every 251 bytes the sequence shifts by one more.
// Index 0 gives 'a', 1 gives 'h', 250 gives 'i' and 251 gives 'q' (1757 + 1 = 1758, which is 16
// modulo 26). Data resumed a few bytes off therefore does not match. The whole pattern repeats
// after 26 * 251 = 6526 bytes.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// A registry that ignores Range: the bytes before the offset are skipped.
TEST(FetcherTest, RangeIgnoredSkipsBytes) {
  const std::string body = Pattern(100000);
  MiniServer server([&](const MiniRequest&) {
    MiniResponse r;
    // The status stays 200 and no Content-Range is sent, which is how the client can tell that its
    // range was ignored.
    r.Body = body;
    return r;
  });
  auto fetcher = FetcherFor(server.Host() + "/a/b:v1");
  oci::Descriptor d;
  d.Digest = oci::FromBytes(body);
  d.Size = static_cast<int64_t>(body.size());
  auto s = fetcher->Fetch(base::Context::Background(), d);
  ASSERT_TRUE(s.ok());
  // Seeking before any Read means nothing is opened at offset 0, so the only request already
  // carries the range.
  ASSERT_TRUE((*s)->Seek(70001).ok());
  // The client has to read and drop 70001 bytes and then return the remaining 29999.
  EXPECT_EQ(testing::ReadAllOf(**s), body.substr(70001));
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].Header("range"), "bytes=70001-");
  // With no media type in the descriptor only the wildcard is left.
  EXPECT_EQ(server.Requests()[0].Header("accept"), "*/*");
}

TEST(FetcherTest, WrongContentRangeIsAnError) {
  MiniServer server([](const MiniRequest&) {
    MiniResponse r;
    r.Status = 206;
    r.Reason = "Partial Content";
    // The client asks from offset 5 but is told the part starts at 0. Unlike a plain 200, a 206
    // with the wrong start is not repaired by skipping bytes.
    r.Headers = {{"Content-Range", "bytes 0-9/10"}};
    r.Body = "0123456789";
    return r;
  });
  oci::Descriptor d;
  d.Digest = "sha256:" + std::string(64, '1');
  d.Size = 10;
  auto s = FetcherFor(server.Host() + "/a/b:v1")->Fetch(base::Context::Background(), d);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->Seek(5).ok());
  base::Error err;
  uint8_t b[8];
  EXPECT_EQ((*s)->Read(b, &err), 0u);
  EXPECT_EQ(err.Text(), "httpReadSeeker: failed open: unhandled content range in response: bytes 0-9/10");
}

// A response cut short is continued with a ranged request from where it broke.
TEST(FetcherTest, ResumesAfterAnEarlyEndOfResponse) {
  const std::string body = Pattern(200000);
  MiniServer server([&](const MiniRequest& req) {
    MiniResponse r;
    std::string range = req.Header("range");
    if (range.empty()) {
      r.Body = body;
      // Content-Length still announces 200000 bytes, so the client can tell that the end at 50000
      // came too early.
      r.TruncateAt = 50000;
      return r;
    }
    // Drops the six characters of "bytes=" and lets stoul stop at the dash, so "bytes=50000-"
    // gives 50000. The reply then announces "bytes 50000-199999/200000".
    size_t from = std::stoul(range.substr(6));
    r.Status = 206;
    r.Reason = "Partial Content";
    r.Headers = {{"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
                                       std::to_string(body.size())}};
    r.Body = body.substr(from);
    return r;
  });
  oci::Descriptor d;
  d.Digest = oci::FromBytes(body);
  d.Size = static_cast<int64_t>(body.size());
  auto s = FetcherFor(server.Host() + "/a/b:v1")->Fetch(base::Context::Background(), d);
  ASSERT_TRUE(s.ok());
  // The reader sees one unbroken body; the break shows only in the request count.
  EXPECT_EQ(testing::ReadAllOf(**s), body);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Header("range"), "bytes=50000-");
}

}  // namespace
}  // namespace korvane::registry
