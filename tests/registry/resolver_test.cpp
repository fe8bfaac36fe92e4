// The resolver against the registry test bed and a few hand-made servers.
#include <gtest/gtest.h>

#include <thread>

#include "registry/auth.h"
#include "oci/digest.h"
#include "registry/schema1_signature.h"
#include "registry/reference.h"
#include "registry/helpers.h"
#include "registry/miniserver.h"
#include "registry/resolver.h"

namespace korvane::registry {
namespace {

using testing::MiniRequest;
using testing::MiniResponse;
using testing::MiniServer;

// Drives the resolver, the authorizer and the schema 1 signature stripper against the test bed's
// registries and against MiniServer handlers with scripted answers. PlainResolver gives a resolver
// that speaks plain HTTP, and ManifestBytes fetches a manifest without the resolver, to supply
// expected sizes and bodies. Many tests clear a request log, run one step and take the log, so
// that the number and order of requests are checked along with the result. The Accept line is
// compared as one exact string, so even a new order of its media types shows as a failure.
constexpr const char* kResolveAccept =
    "application/vnd.docker.distribution.manifest.v2+json, "
    "application/vnd.docker.distribution.manifest.list.v2+json, "
    "application/vnd.oci.image.manifest.v1+json, application/vnd.oci.image.index.v1+json, */*";

// Without an argument the authorizer is null and requests go out with no authorization. The final
// true selects plain HTTP; the TLS tests below pass false in its place.
std::shared_ptr<Resolver> PlainResolver(std::shared_ptr<Authorizer> authorizer = nullptr) {
  auto client = testing::NewHTTPClient();
  return NewResolver(testing::Options(client, authorizer, true));
}

// Manifest bytes as the registry serves them.
std::string ManifestBytes(const std::string& repoTag, const std::string& accept) {
  auto client = testing::NewHTTPClient();
  // Splits at the first colon, so the argument must be a repository and tag without a host:
  // "test/oci:v1" gives "test/oci" and "v1". A port in front would be taken for the tag.
  std::string repo = repoTag.substr(0, repoTag.find(':'));
  std::string tag = repoTag.substr(repoTag.find(':') + 1);
  httpc::Request req;
  req.URL = "http://" + testbed::Get("PLAIN_HOST") + "/v2/" + repo + "/manifests/" + tag;
  req.Headers.Add("Accept", accept);
  auto resp = client->Do(req);
  EXPECT_TRUE(resp.ok());
  // ASSERT cannot be used in a function that returns a value, so the failure is recorded by EXPECT
  // and the function leaves by hand before the missing response is touched.
  if (!resp.ok()) return "";
  std::string body = testing::ReadAllOf(*(*resp)->Body);
  (void)(*resp)->Body->Close();
  return body;
}

TEST(ResolverTest, ResolvesEveryManifestKindByTagAndDigest) {
  REQUIRE_TESTBED();
  auto resolver = PlainResolver();
  for (std::string key : {"IMG_OCI", "IMG_DOCKER", "IMG_SCHEMA1", "IMG_MULTI_AMD64_386", "IMG_MULTIDOCKER_AMD64_386"}) {
    SCOPED_TRACE(key);
    const std::string digest = testbed::Get(key + "_DIGEST");
    const std::string mediaType = testbed::Get(key + "_MEDIATYPE");
    const std::string repoTag = testbed::Get(key);
    const std::string repo = repoTag.substr(0, repoTag.find(':'));
    // The expected size comes from a GET made outside the resolver, and made before the log is
    // cleared, so it cannot be counted among the resolver's own requests.
    const size_t size = ManifestBytes(repoTag, mediaType).size();
    for (const std::string& ref : {testbed::Get("COUNT_HOST") + "/" + repoTag,
                                   testbed::Get("COUNT_HOST") + "/" + repo + "@" + digest,
                                   testbed::Get("COUNT_HOST") + "/" + repoTag + "@" + digest}) {
      SCOPED_TRACE(ref);
      // Cleared for each reference, so the log taken below holds the requests of this one resolve.
      testbed::ClearCountLog();
      auto got = resolver->Resolve(base::Context::Background(), ref);
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(got->first, ref);
      EXPECT_EQ(got->second.Digest, digest);
      EXPECT_EQ(got->second.MediaType, mediaType);
      EXPECT_EQ(got->second.Size, static_cast<int64_t>(size));

      // One HEAD with the resolve Accept line; the registry sends digest and
      // length, so no GET.
      auto log = testbed::TakeCountLog();
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].Method, "HEAD");
      const bool byDigest = ref.find('@') != std::string::npos;
      // A digest wins over a tag: for a reference with both, the path names the digest and the tag
      // is not sent. For a tag alone, substr skips the repository and the colon, so "test/oci:v1"
      // leaves "v1".
      EXPECT_EQ(log[0].Path, "/v2/" + repo + "/manifests/" + (byDigest ? digest : repoTag.substr(repo.size() + 1)));
      EXPECT_EQ(log[0].Accept, std::vector<std::string>{kResolveAccept});
    }
  }
}

// A digest in a reference does not say what it names. The resolver asks the manifest endpoint
// first and, when that has nothing, the blob endpoint with the same digest. An image's config
// serves as the blob here.
TEST(ResolverTest, DigestOfABlobFallsThroughToTheBlobEndpoint) {
  REQUIRE_TESTBED();
  const std::string config = testbed::Get("IMG_OCI_CONFIG");
  testbed::ClearCountLog();
  auto got = PlainResolver()->Resolve(base::Context::Background(), testbed::Get("COUNT_HOST") + "/test/oci@" + config);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->second.Digest, config);
  auto log = testbed::TakeCountLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].Path, "/v2/test/oci/manifests/" + config);
  // Only the lack of success matters for the second request to follow; the exact status the
  // registry picks is left open.
  EXPECT_NE(log[0].Status, 200);
  EXPECT_EQ(log[1].Path, "/v2/test/oci/blobs/" + config);
  EXPECT_EQ(log[1].Status, 200);
}

TEST(ResolverTest, ResolveErrors) {
  REQUIRE_TESTBED();
  auto resolver = PlainResolver();
  const std::string host = testbed::Get("PLAIN_HOST");

  auto missing = resolver->Resolve(base::Context::Background(), host + "/" + testbed::Get("IMG_MISSING"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), host + "/test/oci:does-not-exist: not found");
  // The error text carries the reference in front, so this error is matched with Is, which looks
  // through the wrapping, and not with SameAs as the two errors below are.
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound()));
  EXPECT_TRUE(base::IsNotFound(missing.error()));

  auto noObject = resolver->Resolve(base::Context::Background(), host + "/test/oci");
  ASSERT_FALSE(noObject.ok());
  EXPECT_TRUE(noObject.error().SameAs(ErrObjectRequired()));

  // The algorithm is a known one, but "abc" has 3 characters where a sha256 digest has 64, so the
  // length is what is refused.
  auto badDigest = resolver->Resolve(base::Context::Background(), host + "/test/oci@sha256:abc");
  ASSERT_FALSE(badDigest.ok());
  EXPECT_TRUE(badDigest.error().SameAs(ErrDigestInvalidLength()));

  // With no '/' in the reference, "test" is the host and "v1" stands where a port is expected, so
  // this fails as a URL error before any registry is named.
  auto noHost = resolver->Resolve(base::Context::Background(), "test:v1");
  ASSERT_FALSE(noHost.ok());
  EXPECT_NE(base::As<httpc::URLErrorKind>(noHost.error()), nullptr);
}

// A registry that tells neither digest nor length on HEAD: the manifest is
// fetched and digested; a signed schema 1 manifest served as text/plain is
// digested without its signature.
TEST(ResolverTest, GetFallbackDigestsTheBodyAndStripsSchema1Signatures) {
  REQUIRE_TESTBED();
  struct Case {
    std::string Key, ContentType, WantMediaType;
  } cases[] = {
      {"IMG_SCHEMA1", "text/plain; charset=utf-8", "application/vnd.docker.distribution.manifest.v1+prettyjws"},
      {"IMG_OCI", "application/vnd.oci.image.manifest.v1+json", "application/vnd.oci.image.manifest.v1+json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Key);
    const std::string body = ManifestBytes(testbed::Get(c.Key), testbed::Get(c.Key + "_MEDIATYPE"));
    ASSERT_FALSE(body.empty());
    MiniServer server([&](const MiniRequest&) {
      MiniResponse r;
      r.Headers = {{"Content-Type", c.ContentType}};
      r.Body = body;
      // Leaves the length out of the answer. The handler sets no digest header either, so the HEAD
      // tells the resolver neither value and it has to send the GET.
      r.ContentLength = false;
      return r;
    });
    auto got = PlainResolver()->Resolve(base::Context::Background(), server.Host() + "/" + testbed::Get(c.Key));
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->second.Digest, testbed::Get(c.Key + "_DIGEST"));
    EXPECT_EQ(got->second.MediaType, c.WantMediaType);
    // The size counts the bytes as served, signatures included, although for schema 1 the digest
    // covers only the payload inside them. The two fields therefore describe different byte ranges
    // in that row.
    EXPECT_EQ(got->second.Size, static_cast<int64_t>(body.size()));
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].Method, "HEAD");
    EXPECT_EQ(reqs[1].Method, "GET");
    EXPECT_EQ(reqs[1].Header("accept"), kResolveAccept);
    EXPECT_EQ(reqs[1].Header("user-agent"), "korvane/0.1");
  }
  // The schema 1 digest is that of the signed payload, not of the bytes.
  const std::string s1 = ManifestBytes(testbed::Get("IMG_SCHEMA1"), testbed::Get("IMG_SCHEMA1_MEDIATYPE"));
  // Guards the comparison below: if the digest of the raw bytes were already the expected one,
  // stripping the signature would prove nothing.
  EXPECT_NE(oci::FromBytes(s1), testbed::Get("IMG_SCHEMA1_DIGEST"));
  auto payload = StripSchema1Signature(s1);
  ASSERT_TRUE(payload.ok()) << payload.error().Text();
  EXPECT_EQ(oci::FromBytes(*payload), testbed::Get("IMG_SCHEMA1_DIGEST"));
}

// The GET that stands in for a HEAD without digest must succeed too: an
// error page is not digested as the manifest.
TEST(ResolverTest, GetFallbackChecksItsStatus) {
  MiniServer server([](const MiniRequest& req) {
    MiniResponse r;
    if (req.Method == "GET") {
      r.Status = 500;
      r.Reason = "Internal Server Error";
      r.Body = "oops";
    }
    // Set after the branch, so the error page is labelled as a manifest too. Its status is then
    // the only sign that "oops" must not be digested.
    r.Headers = {{"Content-Type", "application/vnd.oci.image.manifest.v1+json"}};
    // The HEAD answer comes without length and digest, which sends the resolver on to the GET; the
    // GET announces its length as usual.
    r.ContentLength = req.Method == "GET";
    return r;
  });
  auto got = PlainResolver()->Resolve(base::Context::Background(), server.Host() + "/a/b:v1");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "unexpected status from GET request to http://" + server.Host() +
                                    "/v2/a/b/manifests/v1: 500 Internal Server Error");
}

// Each document must end in an error and not in a cut at an impossible position: no signature
// list, an empty one, a protected header that is not base64, a length outside the document, and
// text that is not JSON. Which error comes back is not checked.
TEST(ResolverTest, StripSchema1SignatureRejectsBadDocuments) {
  for (std::string doc : {std::string("{}"), std::string(R"({"signatures":[]})"),
                          std::string(R"({"signatures":[{"protected":"!!"}]})"),
                          // formatLength beyond the document
                          std::string(R"({"signatures":[{"protected":"eyJmb3JtYXRMZW5ndGgiOjEwMDAsImZvcm1hdFRhaWwiOiIifQ"}]})"),
                          // negative formatLength
                          std::string(R"({"signatures":[{"protected":"eyJmb3JtYXRMZW5ndGgiOi0xLCJmb3JtYXRUYWlsIjoiIn0"}]})"),
                          std::string("not json")}) {
    SCOPED_TRACE(doc);
    EXPECT_FALSE(StripSchema1Signature(doc).ok());
  }
}

// The limit is inclusive: a manifest of exactly kMaxManifestSize bytes resolves and one byte more
// is refused.
TEST(ResolverTest, ManifestSizeCap) {
  struct Case {
    int64_t Size;
    bool Ok;
  } cases[] = {{kMaxManifestSize, true}, {kMaxManifestSize + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Size);
    MiniServer server([&](const MiniRequest&) {
      MiniResponse r;
      // The size is only announced in the header, so no body that large is ever made. The digest
      // header completes the answer, and the resolver can decide from the HEAD alone.
      r.Headers = {{"Content-Type", "application/vnd.oci.image.manifest.v1+json"},
                   {"Docker-Content-Digest", "sha256:" + std::string(64, 'b')},
                   {"Content-Length", std::to_string(c.Size)}};
      return r;
    });
    const std::string ref = server.Host() + "/big/manifest:v1";
    auto got = PlainResolver()->Resolve(base::Context::Background(), ref);
    ASSERT_EQ(got.ok(), c.Ok);
    if (!c.Ok) {
      EXPECT_EQ(got.error().Text(),
                "rejecting " + std::to_string(c.Size) + " byte manifest for " + ref + ": not found");
      // The refusal also counts as not found, so a caller that tests with IsNotFound treats an
      // oversized manifest like a missing one.
      EXPECT_TRUE(base::IsNotFound(got.error()));
    } else {
      EXPECT_EQ(got->second.Size, c.Size);
    }
  }
}

// Throttling and time-out answers repeat the same method, while a 405 to HEAD switches to GET. The
// methods are compared as a list, so an extra or missing try fails as well.
TEST(ResolverTest, ResendsAfterThrottlingAndMethodNotAllowed) {
  const std::string digest = "sha256:" + std::string(64, 'c');
  auto ok = [&] {
    MiniResponse r;
    r.Headers = {{"Content-Type", "application/vnd.oci.image.manifest.v1+json"}, {"Docker-Content-Digest", digest}};
    r.Body = "{}";
    return r;
  };
  struct Case {
    std::string Name;
    std::vector<int> Statuses;  // answers before the success, in order
    std::vector<std::string> WantMethods;
  } cases[] = {
      {"429 then ok", {429}, {"HEAD", "HEAD"}},
      {"408 twice then ok", {408, 408}, {"HEAD", "HEAD", "HEAD"}},
      {"405 to HEAD -> GET", {405}, {"HEAD", "GET"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    size_t n = 0;
    MiniServer server([&](const MiniRequest&) {
      // Each request uses up one scripted status, whatever its method, and once they are spent the
      // rest succeed. With {408, 408} the third request gets the manifest answer, hence three
      // HEADs.
      if (n < c.Statuses.size()) {
        MiniResponse r;
        r.Status = c.Statuses[n++];
        r.Reason = "Nope";
        return r;
      }
      return ok();
    });
    auto got = PlainResolver()->Resolve(base::Context::Background(), server.Host() + "/a/b:v1");
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->second.Digest, digest);
    std::vector<std::string> methods;
    for (const auto& r : server.Requests()) methods.push_back(r.Method);
    EXPECT_EQ(methods, c.WantMethods);
  }

  // A registry that keeps throttling is asked again until the client's stall
  // time-out is spent; then the resolve fails as a network error that says so.
  MiniServer busy([](const MiniRequest&) {
    MiniResponse r;
    r.Status = 429;
    r.Reason = "Too Many Requests";
    return r;
  });
  const std::string ref = busy.Host() + "/a/b:v1";
  httpc::TransportOptions o;
  // Short enough to keep the test quick, yet long enough for the second try that is demanded
  // below.
  o.StallTimeout = std::chrono::seconds(2);
  auto got = NewResolver(testing::Options(httpc::Client::New(o), nullptr, true))
                 ->Resolve(base::Context::Background(), ref);
  ASSERT_FALSE(got.ok());
  EXPECT_GE(busy.Requests().size(), 2u);
  // The number of tries is taken from the server's own record, so the message must agree with the
  // requests that arrived. The time spent varies from run to run, so the expected text stops
  // before it and only the prefix is compared.
  const std::string want = "failed to do request: Head \"http://" + busy.Host() +
                           "/v2/a/b/manifests/v1\": 429 Too Many Requests, still after " +
                           std::to_string(busy.Requests().size()) + " tries in ";
  EXPECT_EQ(got.error().Text().substr(0, want.size()), want);
  EXPECT_EQ(base::ClassOf(got.error()), base::ErrorClass::Network);
}

// ---- authorization ----

TEST(AuthorizerTest, BasicCredentials) {
  REQUIRE_TESTBED();
  const std::string ref = testing::Ref("COUNT_BASIC_HOST", "IMG_OCI");
  const std::string password = testbed::Get("AUTH_PASSWORD");
  auto client = testing::NewHTTPClient();

  {
    auto authorizer = NewDockerAuthorizer(client, testing::Creds(testbed::Get("AUTH_USER"), password));
    auto resolver = NewResolver(testing::Options(client, authorizer, true));
    testbed::ClearCountLog("COUNT_BASIC_LOG");
    auto got = resolver->Resolve(base::Context::Background(), ref);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->second.Digest, testbed::Get("IMG_OCI_DIGEST"));
    auto log = testbed::TakeCountLog("COUNT_BASIC_LOG");
    ASSERT_EQ(log.size(), 2u);
    // The first request goes out bare, because the authorizer learns the scheme from the challenge
    // in the 401; the same request is then sent again with credentials.
    EXPECT_FALSE(log[0].Auth);
    EXPECT_EQ(log[0].Status, 401);
    EXPECT_TRUE(log[1].Auth);
    EXPECT_EQ(log[1].Status, 200);
    // What was learnt is used at once next time.
    ASSERT_TRUE(resolver->Resolve(base::Context::Background(), ref).ok());
    // Taking the log also empties it: the two entries of the first resolve are gone, and the
    // single one expected here belongs to the second.
    log = testbed::TakeCountLog("COUNT_BASIC_LOG");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].Auth);
  }

  struct Case {
    std::string User, Password, WantInText;
  } cases[] = {
      {testbed::Get("AUTH_USER"), "wrong-" + password, "authorization failed: basic auth credentials rejected"},
      {"", "", "authorization failed: no basic auth credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.WantInText);
    // A new authorizer for each row, so that nothing learnt with the right password above can help
    // a row that must fail.
    auto authorizer = NewDockerAuthorizer(client, testing::Creds(c.User, c.Password));
    testbed::ClearCountLog("COUNT_BASIC_LOG");
    auto got = NewResolver(testing::Options(client, authorizer, true))->Resolve(base::Context::Background(), ref);
    ASSERT_FALSE(got.ok());
    const std::string text = got.error().Text();
    EXPECT_TRUE(base::Is(got.error(), ErrAuthorizationFailed())) << text;
    EXPECT_EQ(text.rfind("pull access denied, repository does not exist or may require authorization: ", 0), 0u)
        << text;
    EXPECT_NE(text.find(c.WantInText), std::string::npos) << text;
    // The wrong password of the first row is "wrong-" plus the real one, so this search would find
    // either of them in the message.
    EXPECT_EQ(text.find(password), std::string::npos) << text;
    // One bare request and at most one with credentials. A third would mean that rejected
    // credentials were sent again.
    EXPECT_LE(testbed::TakeCountLog("COUNT_BASIC_LOG").size(), 2u);
  }
}

TEST(AuthorizerTest, BearerTokens) {
  REQUIRE_TESTBED();
  const std::string password = testbed::Get("AUTH_PASSWORD");
  auto client = testing::NewHTTPClient();
  const std::string host = testbed::Get("COUNT_TOKEN_HOST");

  // With credentials: one token request for the repository's pull scope,
  // then the token is reused by the same authorizer.
  {
    auto authorizer = NewDockerAuthorizer(client, testing::Creds(testbed::Get("AUTH_USER"), password));
    auto resolver = NewResolver(testing::Options(client, authorizer, true));
    testbed::ClearTokenLog();
    testbed::ClearCountLog("COUNT_TOKEN_LOG");
    // Two resolves of one reference through the same authorizer: the token fetched for the first
    // must serve the second, which is why one token request is expected for both.
    for (int i = 0; i < 2; ++i) {
      auto got = resolver->Resolve(base::Context::Background(), host + "/" + testbed::Get("IMG_DOCKER"));
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(got->second.Digest, testbed::Get("IMG_DOCKER_DIGEST"));
    }
    auto tokens = testbed::TakeTokenLog();
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].Method, "GET");
    EXPECT_EQ(tokens[0].User, testbed::Get("AUTH_USER"));
    // The scope is percent-encoded in the query: %3A is ':' and %2F is '/', so this reads
    // repository:test/docker:pull.
    EXPECT_NE(tokens[0].Query.find("scope=repository%3Atest%2Fdocker%3Apull"), std::string::npos) << tokens[0].Query;
    EXPECT_NE(tokens[0].Query.find("service=" + testbed::Get("TOKEN_SERVICE")), std::string::npos);
    auto count = testbed::TakeCountLog("COUNT_TOKEN_LOG");
    ASSERT_EQ(count.size(), 3u);  // 401, then two authorized HEADs
    EXPECT_FALSE(count[0].Auth);
    EXPECT_TRUE(count[1].Auth);
    EXPECT_TRUE(count[2].Auth);
  }

  // Anonymous: a token for public repositories only.
  {
    auto authorizer = NewDockerAuthorizer(client, testing::Creds("", ""));
    auto resolver = NewResolver(testing::Options(client, authorizer, true));
    testbed::ClearTokenLog();
    auto pub = resolver->Resolve(base::Context::Background(), host + "/" + testbed::Get("IMG_PUBLIC_OCI"));
    ASSERT_TRUE(pub.ok()) << pub.error().Text();
    auto tokens = testbed::TakeTokenLog();
    ASSERT_EQ(tokens.size(), 1u);
    // Without credentials a token is still asked for, but the token request itself carries no
    // authorization.
    EXPECT_FALSE(tokens[0].Auth);
    EXPECT_EQ(tokens[0].User, "");

    // Goes through the authorizer that already holds a token for the public repository; that token
    // must not open this one.
    auto priv = resolver->Resolve(base::Context::Background(), host + "/" + testbed::Get("IMG_OCI"));
    ASSERT_FALSE(priv.ok());
    EXPECT_TRUE(base::Is(priv.error(), ErrAuthorizationFailed())) << priv.error().Text();
    EXPECT_NE(priv.error().Text().find("pull access denied"), std::string::npos);
  }

  // Wrong password: the token server refuses; the password shows nowhere.
  {
    auto authorizer = NewDockerAuthorizer(client, testing::Creds(testbed::Get("AUTH_USER"), "bad-" + password));
    auto got = NewResolver(testing::Options(client, authorizer, true))
                   ->Resolve(base::Context::Background(), host + "/" + testbed::Get("IMG_OCI"));
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), ErrAuthorizationFailed())) << got.error().Text();
    // The password sent is "bad-" plus the real one, so looking for the real one covers both.
    EXPECT_EQ(got.error().Text().find(password), std::string::npos) << got.error().Text();
  }
}

// A registry that refuses every token: the second refusal of a fresh token
// ends the request instead of looping.
TEST(AuthorizerTest, TokenRefusedAgainFails) {
  int tokenRequests = 0;
  // Declared empty and filled afterwards because the handler puts server->Host() into its
  // challenge. It captures the pointer by reference, so it sees the finished server once requests
  // arrive.
  std::unique_ptr<MiniServer> server;
  server = std::make_unique<MiniServer>([&](const MiniRequest& req) {
    MiniResponse r;
    if (req.Path.rfind("/token", 0) == 0) {
      ++tokenRequests;
      // The tokens are numbered, so the list of authorization headers below shows which token each
      // request carried and whether a refused one was used again.
      r.Body = R"({"token":"secret-token-)" + std::to_string(tokenRequests) + R"(","expires_in":300})";
      return r;
    }
    r.Status = 401;
    r.Reason = "Unauthorized";
    r.Headers = {{"WWW-Authenticate", "Bearer realm=\"http://" + server->Host() + "/token\",service=\"mini\""}};
    return r;
  });
  auto client = testing::NewHTTPClient();
  auto authorizer = NewDockerAuthorizer(client, testing::Creds("", ""));
  auto got = NewResolver(testing::Options(client, authorizer, true))
                 ->Resolve(base::Context::Background(), server->Host() + "/ns/repo:v1");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), ErrAuthorizationFailed())) << got.error().Text();
  EXPECT_EQ(got.error().Text().find("secret-token"), std::string::npos);
  // One token for the first challenge and one more after that token is refused. The refusal of the
  // second ends the request.
  EXPECT_EQ(tokenRequests, 2);
  std::vector<std::string> auths;
  for (const auto& r : server->Requests()) {
    // Keeps only the requests to the registry. Those for tokens reach the same server and would
    // otherwise be mixed into the list.
    if (r.Path.rfind("/v2/", 0) == 0) auths.push_back(r.Header("authorization"));
  }
  EXPECT_EQ(auths, (std::vector<std::string>{"", "Bearer secret-token-1", "Bearer secret-token-2"}));
  // The token request names the repository's pull scope.
  for (const auto& r : server->Requests()) {
    if (r.Path.rfind("/token", 0) == 0) {
      // The challenge names no scope, so this one has to come from the path of the refused
      // request: /v2/ns/repo/manifests/v1 gives repository:ns/repo:pull.
      EXPECT_EQ(r.Path, "/token?scope=repository%3Ans%2Frepo%3Apull&service=mini");
    }
  }
}

// Two of the three headers are kept, as Negotiate is passed over. Schemes come back in lower case,
// a value may stand with or without quotes, and inside quotes a backslash escape is resolved, so
// \"x\" gives "x" with its quotes.
TEST(AuthorizerTest, ParsesChallenges) {
  httpc::Headers h;
  h.Add("WWW-Authenticate", R"(Bearer realm="https://auth.example/token",service="reg \"x\"",scope="repository:a/b:pull")");
  h.Add("WWW-Authenticate", "Basic realm=korvane");
  h.Add("WWW-Authenticate", "Negotiate abc");
  auto cs = ParseAuthHeader(h);
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].Scheme, "bearer");
  EXPECT_EQ(cs[0].Params["realm"], "https://auth.example/token");
  EXPECT_EQ(cs[0].Params["service"], "reg \"x\"");
  EXPECT_EQ(cs[0].Params["scope"], "repository:a/b:pull");
  EXPECT_EQ(cs[1].Scheme, "basic");
  EXPECT_EQ(cs[1].Params["realm"], "korvane");

  // The repository is all that lies between "/v2/" and "/manifests/" or "/blobs/", so it may hold
  // slashes of its own. A URL that names no repository gives an empty scope.
  EXPECT_EQ(RepositoryScopeOf("http://h:1/v2/ns/sub/repo/manifests/v1"), "repository:ns/sub/repo:pull");
  EXPECT_EQ(RepositoryScopeOf("https://h/v2/r/blobs/sha256:00"), "repository:r:pull");
  EXPECT_EQ(RepositoryScopeOf("https://h/v2/"), "");
}

// Credentials are not sent in clear to a plain HTTP realm named by a
// registry that was reached over HTTPS.
TEST(AuthorizerTest, NoCredentialsToPlainRealmOfTLSRegistry) {
  MiniServer realm([](const MiniRequest&) {
    MiniResponse r;
    r.Body = R"({"token":"t"})";
    return r;
  });
  for (bool withCreds : {true, false}) {
    SCOPED_TRACE(withCreds);
    auto authorizer = NewDockerAuthorizer(testing::NewHTTPClient(),
                                          withCreds ? testing::Creds("user", "pw") : testing::Creds("", ""));
    // The challenge is made by hand, so no HTTPS registry has to run. Names under .invalid never
    // resolve, and the token realm is the only server that could be reached.
    httpc::Response challenge;
    challenge.Status = 401;
    challenge.Request.Method = "HEAD";
    challenge.Request.URL = "https://registry.invalid/v2/ns/repo/manifests/v1";
    challenge.URL = challenge.Request.URL;
    challenge.Headers.Add("WWW-Authenticate", "Bearer realm=\"http://" + realm.Host() + "/token\",service=\"s\"");
    // Must come before Authorize, which acts on the challenge taken in here. It reports no error
    // even when credentials are set: the refusal comes only when a token is needed.
    ASSERT_FALSE(authorizer->AddResponses(base::Context::Background(), {&challenge}));
    httpc::Request req;
    req.URL = challenge.Request.URL;
    base::Error err = authorizer->Authorize(base::Context::Background(), req);
    if (withCreds) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find("refusing to send credentials to plain HTTP token realm"), std::string::npos);
      // The refusal has to come before the realm is contacted. An error after the request would be
      // too late, as the credentials would already have crossed the network.
      EXPECT_TRUE(realm.Requests().empty());
    } else {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(req.Headers.Get("Authorization"), "Bearer t");
      // Without credentials there is nothing to protect, so the plain realm is asked once, with no
      // authorization header, and its token ends up on the request.
      ASSERT_EQ(realm.Requests().size(), 1u);
      EXPECT_EQ(realm.Requests()[0].Header("authorization"), "");
    }
  }
}

// Layer workers share one authorizer: concurrent requests for the same
// repository all succeed and fetch one token.
TEST(AuthorizerTest, ConcurrentUse) {
  REQUIRE_TESTBED();
  auto client = testing::NewHTTPClient();
  auto authorizer =
      NewDockerAuthorizer(client, testing::Creds(testbed::Get("AUTH_USER"), testbed::Get("AUTH_PASSWORD")));
  auto resolver = NewResolver(testing::Options(client, authorizer, true));
  const std::string ref = testing::Ref("TOKEN_HOST", "IMG_TEN");
  // Learn the host's challenge through another repository: the workers then
  // all need a token for a scope nobody has fetched yet.
  ASSERT_TRUE(resolver->Resolve(base::Context::Background(), testing::Ref("TOKEN_HOST", "IMG_OCI")).ok());
  testbed::ClearTokenLog();
  auto fetcher = resolver->Fetcher(base::Context::Background(), ref);
  ASSERT_TRUE(fetcher.ok());
  std::vector<std::string> layers;
  {
    std::string v = testbed::Get("IMG_TEN_LAYERS");
    // Splits at commas: "a,b" gives "a" and "b". The last piece has no comma after it, so it is
    // added before the loop ends; a list of one works the same way.
    for (size_t start = 0;;) {
      size_t c = v.find(',', start);
      layers.push_back(v.substr(start, c == std::string::npos ? std::string::npos : c - start));
      if (c == std::string::npos) break;
      start = c + 1;
    }
  }
  // Sized before the threads start, so it never grows while they run. Each worker writes only its
  // own element, which needs no lock.
  std::vector<std::string> got(layers.size());
  std::vector<std::thread> workers;
  for (size_t i = 0; i < layers.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs;
    // the rest is shared by reference and outlives the join below.
    workers.emplace_back([&, i] {
      oci::Descriptor d;
      d.Digest = layers[i];
      // The list gives digests only, so there is no real size to pass.
      d.Size = -1;
      auto s = (*fetcher)->Fetch(base::Context::Background(), d);
      // A failed fetch leaves an empty string in its place, which the comparison after the join
      // reports together with its position.
      if (!s.ok()) return;
      auto all = base::ReadAll(**s);
      if (all.ok()) got[i] = oci::FromBytes(*all);
      (void)(*s)->Close();
    });
  }
  for (auto& w : workers) w.join();
  // Each entry is the digest of the bytes actually read, so equality shows that every layer
  // arrived whole and in the place of the worker that asked for it.
  EXPECT_EQ(got, layers);
  EXPECT_EQ(testbed::TakeTokenLog().size(), 1u);
}

// ---- transport: TLS trust and schemes ----

TEST(ResolverTest, TLSVerification) {
  REQUIRE_TESTBED();
  const std::string ca = testbed::ReadFileOf("CA_CERT");
  struct Case {
    std::string HostKey;
    bool Insecure;
    bool WithCA;
    // An int and not the enum, so that -1 can stand for success beside the certificate error
    // types.
    int WantCert;  // -1: success
  } cases[] = {
      {"TLS_HOST", false, true, -1},
      {"TLS_HOST", false, false, static_cast<int>(httpc::CertErrorType::UnknownAuthority)},
      {"WRONGHOST_HOST", false, true, static_cast<int>(httpc::CertErrorType::HostnameMismatch)},
      {"SELFSIGNED_HOST", false, true, static_cast<int>(httpc::CertErrorType::UnknownAuthority)},
      {"WRONGHOST_HOST", true, false, -1},
      {"SELFSIGNED_HOST", true, false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.HostKey + (c.Insecure ? " insecure" : "") + (c.WithCA ? " with CA" : ""));
    auto client = testing::NewHTTPClient(c.Insecure, c.WithCA ? ca : "");
    auto resolver = NewResolver(testing::Options(client, nullptr, false));
    auto got = resolver->Resolve(base::Context::Background(), testing::Ref(c.HostKey, "IMG_OCI"));
    if (c.WantCert < 0) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(got->second.Digest, testbed::Get("IMG_OCI_DIGEST"));
      continue;
    }
    ASSERT_FALSE(got.ok());
    // The same error must yield both kinds: a URL error, for callers that ask whether the request
    // failed, and the certificate error below, which tells why.
    EXPECT_NE(base::As<httpc::URLErrorKind>(got.error()), nullptr) << got.error().Text();
    const auto* cert = base::As<httpc::CertErrorKind>(got.error());
    ASSERT_NE(cert, nullptr) << got.error().Text();
    // The reason matters as much as the failure. With the CA given, the wrong host name fails on
    // the name because the issuer is trusted, while the self-signed server still fails on its
    // issuer.
    EXPECT_EQ(static_cast<int>(cert->Type), c.WantCert) << got.error().Text();
  }
}

TEST(ResolverTest, SchemesAreNeverChanged) {
  REQUIRE_TESTBED();
  // Verification is off, so a certificate cannot be the reason for either failure below; only the
  // mismatch of schemes is left.
  auto client = testing::NewHTTPClient(true);
  // HTTPS to a plain HTTP registry fails; it is never retried over HTTP.
  testbed::ClearCountLog();
  auto https = NewResolver(testing::Options(client, nullptr, false))
                   ->Resolve(base::Context::Background(), testing::Ref("COUNT_HOST", "IMG_OCI"));
  ASSERT_FALSE(https.ok());
  EXPECT_NE(base::As<httpc::URLErrorKind>(https.error()), nullptr) << https.error().Text();
  EXPECT_NE(https.error().Text().find("https://" + testbed::Get("COUNT_HOST")), std::string::npos);
  // rfind with position 0 gives 0 only for a path that begins with "/v2/". Such an entry would
  // mean a readable HTTP request for the registry got through; an empty log or another kind of
  // entry is accepted.
  for (const auto& r : testbed::TakeCountLog()) EXPECT_NE(r.Path.rfind("/v2/", 0), 0u) << r.Path;

  // Plain HTTP to a TLS registry fails too; never upgraded.
  auto plain = NewResolver(testing::Options(client, nullptr, true))
                   ->Resolve(base::Context::Background(), testing::Ref("TLS_HOST", "IMG_OCI"));
  ASSERT_FALSE(plain.ok());
  // The quoted address still has the http scheme, so the failure comes from the plain request and
  // not from a later attempt over TLS.
  EXPECT_NE(plain.error().Text().find("http://" + testbed::Get("TLS_HOST")), std::string::npos) << plain.error().Text();
}

}  // namespace
}  // namespace korvane::registry
