// FetcherEx: URLs, ManifestData, Head and the challenge retry.
#include <gtest/gtest.h>

#include "registry/content.h"
#include "oci/digest.h"
#include "registry/helpers.h"
#include "registry/miniserver.h"

namespace korvane::registry {
namespace {

using testing::MiniRequest;
using testing::MiniResponse;
using testing::MiniServer;

// Checks the URLs, error values and HTTP traffic of a fetcher made from a reference string. Tests
// build it either through a resolver's Fetcher call or through FetcherFor, which keeps the fetcher
// half of the pair that GetResolversFetcherAndProvider returns. Where a peer is needed, it is the
// test bed, whose request log is cleared before and taken after the calls under test, or an
// in-process MiniServer with scripted statuses. Tests against the bed are skipped when it is not
// up. Plain HTTP is the default because both kinds of peer are reached over http.
std::shared_ptr<ResolverEx> NewPlainResolverEx(std::shared_ptr<registry::Authorizer> authorizer = nullptr,
                                               bool plainHTTP = true) {
  auto client = testing::NewHTTPClient();
  return NewResolverEx(
      std::make_shared<registry::ResolverOptions>(testing::Options(client, std::move(authorizer), plainHTTP)));
}

// A failure to resolve is recorded but does not end the test; the caller then gets null. The
// resolver is a temporary that this function does not keep, so the fetcher has to work without the
// caller holding it.
std::shared_ptr<FetcherEx> FetcherFor(const std::string& ref, std::shared_ptr<registry::Authorizer> a = nullptr) {
  auto fp = GetResolversFetcherAndProvider(base::Context::Background(), ref, *NewPlainResolverEx(std::move(a)));
  EXPECT_TRUE(fp.ok()) << fp.error().Text();
  return fp.ok() ? fp->first : nullptr;
}

TEST(FetcherExTest, URLs) {
  const std::string d = "sha256:" + std::string(64, 'e');
  // The rows differ in how the reference names its object. With a tag and a digest the digest
  // wins, so host/ns/repo:tag@sha256:... asks for manifests/sha256:... and the tag is dropped.
  // With neither, the manifest URL stops at "manifests" without a trailing slash. The name
  // docker.io is replaced by registry-1.docker.io in the URLs, while the prefix holds no host at
  // all.
  struct Case {
    std::string Ref;
    bool PlainHTTP;
    std::string Prefix, ManifestURL, BlobURL;
  } cases[] = {
      {"host:5000/ns/sub/repo:tag", false, "ns/sub/repo", "https://host:5000/v2/ns/sub/repo/manifests/tag",
       "https://host:5000/v2/ns/sub/repo/blobs/" + d},
      {"host/ns/repo:tag@" + d, true, "ns/repo", "http://host/v2/ns/repo/manifests/" + d,
       "http://host/v2/ns/repo/blobs/" + d},
      {"host/ns/repo@" + d, false, "ns/repo", "https://host/v2/ns/repo/manifests/" + d,
       "https://host/v2/ns/repo/blobs/" + d},
      {"host/ns/repo", false, "ns/repo", "https://host/v2/ns/repo/manifests", "https://host/v2/ns/repo/blobs/" + d},
      {"docker.io/library/busybox:1", false, "library/busybox",
       "https://registry-1.docker.io/v2/library/busybox/manifests/1",
       "https://registry-1.docker.io/v2/library/busybox/blobs/" + d},
  };
  oci::Descriptor desc;
  // The digest is the only field set, so the blob URL has to come from the reference and the
  // digest alone.
  desc.Digest = d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Ref);
    // Each row needs its own resolver, because the choice between http and https is fixed in the
    // options it is built from.
    auto r = NewPlainResolverEx(nullptr, c.PlainHTTP);
    auto f = r->Fetcher(base::Context::Background(), c.Ref);
    ASSERT_TRUE(f.ok()) << f.error().Text();
    EXPECT_EQ((*f)->getImagePrefix(), c.Prefix);
    EXPECT_EQ((*f)->getV2ManifestURL(), c.ManifestURL);
    EXPECT_EQ((*f)->getV2BlobURL(desc), c.BlobURL);
  }
}

TEST(FetcherExTest, FetcherErrors) {
  auto r = NewPlainResolverEx();
  // A reference carrying a scheme is refused as invalid; the scheme is not stripped. The next case
  // is different: "/repo:tag" has an empty host part and gets an error of its own.
  auto bad = r->Fetcher(base::Context::Background(), "http://host/repo:tag");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().SameAs(registry::ErrInvalid()));
  auto noHost = GetResolversFetcherAndProvider(base::Context::Background(), "/repo:tag", *r);
  ASSERT_FALSE(noHost.ok());
  EXPECT_TRUE(noHost.error().SameAs(registry::ErrHostnameRequired()));

  // A host mapping that reports "not found" becomes ErrImageNotFound.
  auto opts = std::make_shared<registry::ResolverOptions>();
  opts->HostMapping = [](const std::string& host) -> base::Result<std::string> {
    return base::NotFound("no mirror for " + host);
  };
  auto mapped = GetResolversFetcherAndProvider(base::Context::Background(), "host/repo:tag", *NewResolverEx(opts));
  ASSERT_FALSE(mapped.ok());
  EXPECT_TRUE(mapped.error().SameAs(ErrImageNotFound()));
  // The exact text shows that the mapping's own "no mirror for" message does not reach the caller.
  EXPECT_EQ(mapped.error().Text(), "Image not found");
}

TEST(FetcherExTest, ManifestDataByTagAndDigest) {
  REQUIRE_TESTBED();
  // The order matters: the Accept lines in the log are compared with this list element by element.
  const std::vector<std::string> v2Types = {"application/vnd.docker.distribution.manifest.v2+json",
                                            "application/vnd.oci.image.manifest.v1+json"};
  const std::string host = testbed::Get("COUNT_HOST");
  struct Case {
    std::string Ref, WantPath;
  } cases[] = {
      {host + "/test/docker:v1", "/v2/test/docker/manifests/v1"},
      {host + "/test/docker:v1@" + testbed::Get("IMG_DOCKER_DIGEST"),
       "/v2/test/docker/manifests/" + testbed::Get("IMG_DOCKER_DIGEST")},
      {host + "/test/docker@" + testbed::Get("IMG_DOCKER_DIGEST"),
       "/v2/test/docker/manifests/" + testbed::Get("IMG_DOCKER_DIGEST")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Ref);
    auto f = FetcherFor(c.Ref);
    // Clearing after the fetcher exists leaves only what ManifestData sends, so the size check
    // below counts that one call.
    testbed::ClearCountLog();
    auto data = f->ManifestData(base::Context::Background(), v2Types);
    ASSERT_TRUE(data.ok()) << data.error().Text();
    // All three references name the same image, so the hash of the returned bytes must be the same
    // digest in each row.
    EXPECT_EQ(oci::FromBytes(*data), testbed::Get("IMG_DOCKER_DIGEST"));
    auto log = testbed::TakeCountLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].Method, "GET");
    EXPECT_EQ(log[0].Path, c.WantPath);
    EXPECT_EQ(log[0].Accept, v2Types);  // one Accept line per media type, in order
  }

  // Three types, three lines; none, none.
  auto f = FetcherFor(host + "/test/schema1:v1");
  const std::vector<std::string> three = {"application/vnd.docker.distribution.manifest.v1+prettyjws",
                                          "application/vnd.docker.distribution.manifest.v1+json", "a/b"};
  ASSERT_TRUE(f->ManifestData(base::Context::Background(), three).ok());
  ASSERT_TRUE(f->ManifestData(base::Context::Background(), {}).ok());
  // Both calls are taken at once, in the order they were made. Nothing has cleared the log since
  // the loop, so a size of 2 also relies on each TakeCountLog there having emptied it.
  auto log = testbed::TakeCountLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].Accept, three);
  EXPECT_TRUE(log[1].Accept.empty());

  // Missing: not-found kind, wrapping the platform's not-found error.
  auto missing = FetcherFor(host + "/" + testbed::Get("IMG_MISSING"));
  auto got = missing->ManifestData(base::Context::Background(), v2Types);
  ASSERT_FALSE(got.ok());
  // "not found" appears twice because the message ends with the text of the error it wraps.
  EXPECT_EQ(got.error().Text(), "content at http://" + host + "/v2/test/oci/manifests/does-not-exist not found: not found");
  EXPECT_TRUE(base::IsNotFound(got.error()));
  // IsNotFound tests the kind of error through the wrapping, while RootCause must unwrap down to
  // the registry's own value.
  EXPECT_TRUE(base::RootCause(got.error()).SameAs(registry::ErrNotFound()));
}

TEST(FetcherExTest, ManifestDataThroughBasicAuth) {
  REQUIRE_TESTBED();
  auto client = testing::NewHTTPClient();
  auto authorizer = registry::NewDockerAuthorizer(
      client, testing::Creds(testbed::Get("AUTH_USER"), testbed::Get("AUTH_PASSWORD")));
  auto f = FetcherFor(testing::Ref("COUNT_BASIC_HOST", "IMG_OCI"), authorizer);
  // This host writes to a log of its own, which has to be named both here and when the log is
  // taken.
  testbed::ClearCountLog("COUNT_BASIC_LOG");
  auto data = f->ManifestData(base::Context::Background(), {"application/vnd.oci.image.manifest.v1+json"});
  ASSERT_TRUE(data.ok()) << data.error().Text();
  EXPECT_EQ(oci::FromBytes(*data), testbed::Get("IMG_OCI_DIGEST"));
  auto log = testbed::TakeCountLog("COUNT_BASIC_LOG");
  // The first request is refused and the second carries credentials. A third entry would mean an
  // extra round trip for the same manifest.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].Status, 401);
  EXPECT_TRUE(log[1].Auth);
}

TEST(FetcherExTest, Head) {
  REQUIRE_TESTBED();
  auto f = FetcherFor(testing::Ref("COUNT_HOST", "IMG_OCI"));
  oci::Descriptor config;
  // No media type is set, and the request is expected at the blobs endpoint.
  config.Digest = testbed::Get("IMG_OCI_CONFIG");
  testbed::ClearCountLog();
  auto resp = f->Head(base::Context::Background(), config);
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ((*resp)->Status, 200);
  EXPECT_GT((*resp)->ContentLength, 0);
  auto log = testbed::TakeCountLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Method, "HEAD");
  EXPECT_EQ(log[0].Path, "/v2/test/oci/blobs/" + config.Digest);

  // Only 200 is success.
  for (int status : {204, 206, 404}) {
    SCOPED_TRACE(status);
    // The handler reads status by reference. The server lives inside the loop body, so its
    // destructor joins the serving threads before status takes its next value.
    MiniServer server([&](const MiniRequest&) {
      MiniResponse r;
      r.Status = status;
      r.Reason = "X";
      return r;
    });
    auto mf = FetcherFor(server.Host() + "/a/b:v1");
    auto got = mf->Head(base::Context::Background(), config);
    ASSERT_FALSE(got.ok());
    // 204 and 206 fail just as 404 does, although they are 2xx codes. The message holds the number
    // only, not the reason "X".
    EXPECT_EQ(got.error().Text(), "Unexpected http code " + std::to_string(status) +
                                      " for HEAD request. URL http://" + server.Host() + "/v2/a/b/blobs/" +
                                      config.Digest);
  }
}

// Counts what it is handed and always accepts.
class CountingAuthorizer : public registry::Authorizer {
 public:
  // Runs once per request sent, the first one included, so its counter can be compared with the
  // server's request count.
  base::Error Authorize(const base::Context&, httpc::Request& req) override {
    ++AuthorizeCalls;
    req.Headers.Set("Authorization", "Bearer t");
    return base::Error();
  }
  base::Error AddResponses(const base::Context&, const std::vector<const httpc::Response*>& rs) override {
    // Records the length of the list at each call, which shows whether earlier responses are
    // passed along again.
    Sizes.push_back(rs.size());
    for (const auto* r : rs) EXPECT_EQ(r->Status, 401);
    return Refuse;
  }
  int AuthorizeCalls = 0;
  std::vector<size_t> Sizes;
  // Default-constructed it means no error, so the challenge is accepted; a test sets it before
  // fetching to have the challenge refused.
  base::Error Refuse;
};

TEST(FetcherExTest, ChallengeRetry) {
  // The realm in the challenge is never contacted, since CountingAuthorizer does no network work
  // and just accepts.
  MiniServer always401([](const MiniRequest&) {
    MiniResponse r;
    r.Status = 401;
    r.Reason = "Unauthorized";
    r.Headers = {{"WWW-Authenticate", "Bearer realm=\"http://127.0.0.1:1/token\""}};
    return r;
  });
  const std::string ref = always401.Host() + "/ns/repo:v1";

  {
    auto auth = std::make_shared<CountingAuthorizer>();
    testing::LogCapture logs;
    auto got = FetcherFor(ref, auth)->ManifestData(base::Context::Background(), {"a/b"});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(),
              "unexpected status code http://" + always401.Host() + "/v2/ns/repo/manifests/v1: 401 Unauthorized");
    EXPECT_EQ(always401.Requests().size(), 5u);
    EXPECT_EQ(auth->AuthorizeCalls, 5);
    // The list of 401 responses grows by one each round. Request 1 gives a list of 1, request 2 a
    // list of 2, and so on up to 5. The fifth 401 is still handed over, so there are five
    // AddResponses calls and five log lines although only four retries are sent.
    EXPECT_EQ(auth->Sizes, (std::vector<size_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(logs.Count("Retry fetch request with response to challenge."), 5);
  }
  {
    // The server is shared by the three blocks, so its record must be emptied for the count to
    // cover this block alone.
    always401.Clear();
    auto auth = std::make_shared<CountingAuthorizer>();
    oci::Descriptor d;
    d.Digest = "sha256:" + std::string(64, '2');
    auto got = FetcherFor(ref, auth)->Head(base::Context::Background(), d);
    ASSERT_FALSE(got.ok());
    // Head stops after the same five requests but reports the last status in its own wording.
    EXPECT_EQ(got.error().Text(), "Unexpected http code 401 for HEAD request. URL http://" + always401.Host() +
                                      "/v2/ns/repo/blobs/" + d.Digest);
    EXPECT_EQ(always401.Requests().size(), 5u);
  }
  {
    // A refused challenge ends at once with the authorizer's error.
    always401.Clear();
    auto auth = std::make_shared<CountingAuthorizer>();
    auth->Refuse = base::New("refused");
    auto got = FetcherFor(ref, auth)->ManifestData(base::Context::Background(), {});
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().SameAs(auth->Refuse));
    EXPECT_EQ(always401.Requests().size(), 1u);
  }

  // 401 then 200: the 200 is the answer; the authorizer saw one response.
  int n = 0;
  // The first 401 has no WWW-Authenticate header and still reaches the authorizer, whose
  // acceptance alone leads to the retry. The second answer keeps the default status of 200.
  MiniServer once([&](const MiniRequest&) {
    MiniResponse r;
    if (n++ == 0) {
      r.Status = 401;
      r.Reason = "Unauthorized";
      return r;
    }
    r.Body = "{\"x\":1}";
    return r;
  });
  auto auth = std::make_shared<CountingAuthorizer>();
  auto got = FetcherFor(once.Host() + "/ns/repo:v1", auth)->ManifestData(base::Context::Background(), {});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, "{\"x\":1}");
  // The braces make a list holding the single value 1, not a vector of length one filled with
  // zero.
  EXPECT_EQ(auth->Sizes, std::vector<size_t>{1});
}

TEST(FetcherExTest, CancelledContextWinsOverTransportError) {
  auto ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  // Nothing listens on port 1.
  auto got = FetcherFor("127.0.0.1:1/ns/repo:v1")->ManifestData(ctx, {});
  ASSERT_FALSE(got.ok());
  // Connecting would fail as well, but the caller must see the cancellation and not the connection
  // error.
  EXPECT_TRUE(got.error().SameAs(base::Context::Canceled())) << got.error().Text();
}

}  // namespace
}  // namespace korvane::registry
