// The transport against local servers: streamed bodies, HEAD, redirects,
// request headers, errors, cancellation and concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "helpers.h"
#include "httpc/client.h"

namespace korvane::httpc {
namespace {

using testing::BodyOf;
using testing::Get;
using testing::PatternByte;
using testing::TestServer;

// Reads the whole body in `chunk`-sized reads and checks it against the
// /data pattern; returns the byte count.
uint64_t ReadPattern(Body& body, int seed, size_t chunk, base::Error* err) {
  std::vector<uint8_t> buf(chunk);
  uint64_t total = 0;
  for (;;) {
    size_t n = body.Read(buf, err);
    for (size_t i = 0; i < n; i++) {
      if (buf[i] != PatternByte(total + i, seed)) {
        *err = base::Errorf("byte {} differs", static_cast<int64_t>(total + i));
        return total;
      }
    }
    total += n;
    if (*err) {
      if (base::IsEOF(*err)) *err = base::Error();
      return total;
    }
  }
}

// "<connections> <bytes written> <aborted>" since the last call.
std::array<int64_t, 3> Stats(Client& c, const TestServer& srv) {
  auto r = Get(c, srv.URL("/stats"));
  EXPECT_TRUE(r.ok()) << r.error().Text();
  std::array<int64_t, 3> v{};
  if (!r.ok()) return v;
  std::istringstream in(BodyOf(**r));
  in >> v[0] >> v[1] >> v[2];
  return v;
}

TEST(Client, GetAndHead) {
  TestServer srv;
  auto c = Client::New({});
  auto r = Get(*c, srv.URL("/data?n=100000&seed=3"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)->Status, 200);
  EXPECT_EQ((*r)->StatusText, "200 OK");
  EXPECT_EQ((*r)->ContentLength, 100000);
  EXPECT_EQ((*r)->Headers.Get("content-type"), "application/octet-stream");
  EXPECT_EQ((*r)->URL, srv.URL("/data?n=100000&seed=3"));
  base::Error err;
  EXPECT_EQ(ReadPattern(*(*r)->Body, 3, 7, &err), 100000u);
  EXPECT_TRUE(err.ok()) << err.Text();
  // EOF stays EOF.
  uint8_t b[4];
  EXPECT_EQ((*r)->Body->Read(b, &err), 0u);
  EXPECT_TRUE(base::IsEOF(err));
  EXPECT_TRUE((*r)->Body->Close().ok());

  auto h = Get(*c, srv.URL("/data?n=123456"), {}, "HEAD");
  ASSERT_TRUE(h.ok()) << h.error().Text();
  EXPECT_EQ((*h)->Status, 200);
  EXPECT_EQ((*h)->ContentLength, 123456);
  EXPECT_EQ(BodyOf(**h), "");
}

TEST(Client, LengthAndStatusForms) {
  TestServer srv;
  auto c = Client::New({});
  struct Case {
    std::string Path;
    int Status;
    std::string StatusText;
    int64_t ContentLength;
    size_t BodySize;
  } cases[] = {
      {"/chunked?n=25000", 200, "200 OK", -1, 25000},
      {"/nolength?n=3000", 200, "200 OK", -1, 3000},
      {"/status?code=401", 401, "401 Unauthorized", 6, 6},
      {"/status?code=404", 404, "404 Not Found", 6, 6},
      {"/status?code=500", 500, "500 Internal Server Error", 6, 6},
      {"/data?n=0", 200, "200 OK", 0, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Path);
    auto r = Get(*c, srv.URL(tc.Path));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ((*r)->Status, tc.Status);
    EXPECT_EQ((*r)->StatusText, tc.StatusText);
    EXPECT_EQ((*r)->ContentLength, tc.ContentLength);
    if (tc.Path.rfind("/chunked", 0) == 0 || tc.Path.rfind("/nolength", 0) == 0) {
      base::Error err;
      EXPECT_EQ(ReadPattern(*(*r)->Body, 0, 4096, &err), tc.BodySize);
      EXPECT_TRUE(err.ok()) << err.Text();
    } else {
      EXPECT_EQ(BodyOf(**r).size(), tc.BodySize);
    }
  }
}

TEST(Client, SendsHeadersAndBodyAsGiven) {
  TestServer srv;
  auto c = Client::New({});
  Headers h;
  h.Add("Accept", "application/vnd.oci.image.manifest.v1+json");
  h.Add("Accept", "application/vnd.docker.distribution.manifest.v2+json");
  h.Add("Range", "bytes=10-");
  h.Add("X-Empty", "");
  auto r = Get(*c, srv.URL("/echo"), h);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  std::string echo = BodyOf(**r);
  EXPECT_NE(echo.find("Accept: application/vnd.oci.image.manifest.v1+json\n"
                      "Accept: application/vnd.docker.distribution.manifest.v2+json\n"),
            std::string::npos)
      << echo;
  EXPECT_NE(echo.find("Range: bytes=10-\n"), std::string::npos) << echo;
  EXPECT_NE(echo.find("X-Empty: \n"), std::string::npos) << echo;
  EXPECT_EQ(echo.find("User-Agent"), std::string::npos) << echo;

  // No Accept of curl's own when the request has none.
  r = Get(*c, srv.URL("/echo"));
  ASSERT_TRUE(r.ok());
  echo = BodyOf(**r);
  EXPECT_EQ(echo.find("Accept"), std::string::npos) << echo;

  Request post;
  post.Method = "POST";
  post.URL = srv.URL("/echo");
  post.Headers.Add("Content-Type", "application/x-www-form-urlencoded");
  post.Body = "grant_type=password&service=reg";
  r = c->Do(post);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  echo = BodyOf(**r);
  EXPECT_EQ(echo.rfind("POST /echo\n", 0), 0u) << echo;
  EXPECT_NE(echo.find("body=grant_type=password&service=reg"), std::string::npos) << echo;

  // Header injection is refused before anything is sent.
  Headers bad;
  bad.Add("X-Bad", "a\r\nInjected: yes");
  r = Get(*c, srv.URL("/echo"), bad);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("invalid header field"), std::string::npos) << r.error().Text();
}

TEST(Client, RedirectsKeepAuthorizationOnlyOnTheSameHost) {
  TestServer a, b;
  auto c = Client::New({});
  Headers h;
  h.Add("Authorization", "Bearer sekrit-token");
  struct Case {
    std::string Url;
    bool AuthExpected;
    std::string FinalURL;
  } cases[] = {
      {a.URL("/redirect?to=/echo"), true, a.URL("/echo")},
      {a.URL("/redirect?code=307&to=") + a.URL("/echo"), true, a.URL("/echo")},
      {a.URL("/redirect?to=") + b.URL("/echo"), false, b.URL("/echo")},
      {a.URL("/redirect?code=301&to=") + b.URL("/echo"), false, b.URL("/echo")},
      {a.URL("/redirect?code=308&to=") + b.URL("/echo"), false, b.URL("/echo")},
      // Same address, other name: still another host.
      {a.URL("/redirect?to=http://localhost:" + std::to_string(a.Port()) + "/echo"), false,
       "http://localhost:" + std::to_string(a.Port()) + "/echo"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Url);
    auto r = Get(*c, tc.Url, h);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ((*r)->Status, 200);
    EXPECT_EQ((*r)->URL, tc.FinalURL);
    std::string echo = BodyOf(**r);
    EXPECT_EQ(echo.rfind("GET /echo\n", 0), 0u) << echo;
    EXPECT_EQ(echo.find("Authorization: Bearer sekrit-token") != std::string::npos, tc.AuthExpected) << echo;
  }

  // HEAD stays HEAD through a redirect and reports the final length.
  auto r = Get(*c, a.URL("/redirect?to=") + b.URL("/data?n=777"), {}, "HEAD");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)->Status, 200);
  EXPECT_EQ((*r)->ContentLength, 777);
}

TEST(Client, RedirectLoopStops) {
  TestServer srv;
  auto c = Client::New({});
  auto r = Get(*c, srv.URL("/loop"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "Get \"" + srv.URL("/loop") + "\": stopped after 10 redirects");
}

TEST(Client, ErrorsAreURLErrors) {
  auto c = Client::New({});
  // Port 1 on loopback: nothing listens.
  auto r = Get(*c, "http://127.0.0.1:1/v2/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "Get \"http://127.0.0.1:1/v2/\": dial tcp 127.0.0.1:1: connect: connection refused");
  const auto* k = base::As<URLErrorKind>(r.error());
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->Op, "Get");
  EXPECT_EQ(k->URL, "http://127.0.0.1:1/v2/");
  EXPECT_EQ(base::ErrnoOf(r.error()), ECONNREFUSED);
  // Callers classify by the outermost cause: the URL error must be it.
  EXPECT_NE(base::As<URLErrorKind>(base::RootCause(base::Wrap(r.error(), "resolve"))), nullptr);
  EXPECT_EQ(base::As<CertErrorKind>(r.error()), nullptr);

  r = Get(*c, "http://127.0.0.1:1/v2/", {}, "HEAD");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind("Head \"http://127.0.0.1:1/v2/\": ", 0), 0u) << r.error().Text();

  r = Get(*c, "ftp://127.0.0.1/x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");

  // Passwords in URLs never reach error texts.
  r = Get(*c, "http://user:pa55word@127.0.0.1:1/v2/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().find("pa55word"), std::string::npos) << r.error().Text();
  EXPECT_NE(r.error().Text().find("user:xxxxx@127.0.0.1:1"), std::string::npos) << r.error().Text();

  // A failing proxy function fails the request with its error.
  TransportOptions o;
  o.Proxy = [](const std::string&) -> base::Result<std::string> { return base::New("no proxy for you"); };
  auto pc = Client::New(o);
  r = Get(*pc, "http://127.0.0.1:1/v2/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "Get \"http://127.0.0.1:1/v2/\": no proxy for you");
}

TEST(Client, ProxyConnectFailureIsNamed) {
  TransportOptions o;
  o.Proxy = [](const std::string&) -> base::Result<std::string> {
    return std::string("http://puser:ppass@127.0.0.1:1");
  };
  auto c = Client::New(o);
  auto r = Get(*c, "http://registry.invalid/v2/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "Get \"http://registry.invalid/v2/\": proxyconnect tcp: dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_EQ(r.error().Text().find("ppass"), std::string::npos);
}

TEST(Client, SchemeNeverChangesOnRedirect) {
  // Plain server redirecting to a TLS URL, and the other way round.
  std::string dir = testing::TempDir();
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                         "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                         dir + "/k.pem -out " + dir + "/c.pem 2>/dev/null")
                            .c_str()),
            0);
  TestServer plain, secure(dir + "/c.pem", dir + "/k.pem");
  TransportOptions o;
  o.RootCAsPEM = testing::ReadFile(dir + "/c.pem");
  auto c = Client::New(o);
  // Both servers work on their own scheme.
  auto r = Get(*c, secure.URL("/status?code=200", "https"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)->Status, 200);
  for (auto [from, to] : {std::pair{plain.URL("/redirect?to=") + secure.URL("/echo", "https"), std::string("https")},
                          std::pair{secure.URL("/redirect?to=", "https") + plain.URL("/echo"), std::string("http")}}) {
    SCOPED_TRACE(from);
    r = Get(*c, from);
    ASSERT_FALSE(r.ok()) << "followed to " << (*r)->URL;
    EXPECT_NE(base::As<URLErrorKind>(r.error()), nullptr);
    EXPECT_NE(r.error().Text().find("redirect refused"), std::string::npos) << r.error().Text();
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(Client, ContextCancellation) {
  TestServer srv;
  auto c = Client::New({});
  // Done before sending: the context's error, as a URL error.
  Request req;
  req.URL = srv.URL("/echo");
  req.Ctx = base::Context::Background().WithCancel();
  req.Ctx.Cancel();
  auto r = c->Do(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "Get \"" + req.URL + "\": context canceled");
  EXPECT_TRUE(base::Is(r.error(), base::Context::Canceled()));

  // Cancelled while waiting for the response head.
  req.URL = srv.URL("/stall");
  req.Ctx = base::Context::Background().WithCancel();
  std::thread canceller([ctx = req.Ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx.Cancel();
  });
  r = c->Do(req);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::Context::Canceled())) << r.error().Text();
  EXPECT_NE(base::As<URLErrorKind>(r.error()), nullptr);

  // Cancelled in the middle of the body: Read fails with the context's error.
  req.URL = srv.URL("/hang");
  req.Ctx = base::Context::Background().WithCancel();
  r = c->Do(req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  uint8_t buf[64];
  base::Error err;
  size_t got = base::ReadFull(*(*r)->Body, std::span<uint8_t>(buf, 10), &err);
  EXPECT_EQ(got, 10u);
  std::thread canceller2([ctx = req.Ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx.Cancel();
  });
  EXPECT_EQ((*r)->Body->Read(buf, &err), 0u);
  canceller2.join();
  EXPECT_TRUE(base::Is(err, base::Context::Canceled())) << err.Text();
  EXPECT_TRUE((*r)->Body->Close().ok());

  // The client still works afterwards.
  r = Get(*c, srv.URL("/status?code=204"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)->Status, 204);
}

// Transfers started from several threads run at the same time, each on a
// connection of its own, although they go to the same host: the server
// answers only once all of them are in flight.
TEST(Client, ConcurrentTransfersToOneHostRunInParallel) {
  TestServer srv;
  auto c = Client::New({});
  constexpr int kThreads = 11;
  std::vector<int> status(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      auto r = Get(*c, srv.URL("/barrier?n=" + std::to_string(kThreads)));
      status[t] = r.ok() ? (*r)->Status : -1;
      if (r.ok()) (void)(*r)->Body->Close();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(status, std::vector<int>(kThreads, 200));
}

// A peer that goes silent fails the request after the stall time-out, as a
// URL error: before the response headers, and in the middle of the body.
TEST(Client, StallTimeout) {
  TestServer srv;
  TransportOptions o;
  o.StallTimeout = std::chrono::seconds(1);
  auto c = Client::New(o);
  auto r = Get(*c, srv.URL("/stall"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "Get \"" + srv.URL("/stall") + "\": net/http: timeout awaiting response headers");
  EXPECT_NE(base::As<URLErrorKind>(r.error()), nullptr);

  r = Get(*c, srv.URL("/hang"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  uint8_t buf[64];
  base::Error err;
  EXPECT_EQ(base::ReadFull(*(*r)->Body, std::span<uint8_t>(buf, 10), &err), 10u);
  EXPECT_EQ((*r)->Body->Read(buf, &err), 0u);
  EXPECT_EQ(err.Text(), "Get \"" + srv.URL("/hang") + "\": net/http: timeout reading response body: no data for 1s");
  EXPECT_NE(base::As<URLErrorKind>(err), nullptr);
  // The transfer is given up: reading again gives the same error at once.
  EXPECT_EQ((*r)->Body->Read(buf, &err), 0u);
  EXPECT_NE(err.Text().find("no data for 1s"), std::string::npos);

  // Time the reader spends elsewhere, with the transfer held back, is not
  // the peer's silence.
  r = Get(*c, srv.URL("/data?seed=2&n=" + std::to_string(8 << 20)));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ((*r)->Body->Read(std::span<uint8_t>(buf, 1), &err), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  uint64_t rest = ReadPattern(*(*r)->Body, 2 + 7, 1 << 16, &err);
  EXPECT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(rest + 1, 8u << 20);
}

TEST(Client, UnixSocketDialFailure) {
  TransportOptions o;
  o.UnixSocketPath = "/nonexistent/korvane-test.sock";
  auto c = Client::New(o);
  Request req;
  req.Method = "POST";
  req.URL = "http://unix/image/resolve";
  req.Body = "{}";
  auto r = c->Do(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "Post \"http://unix/image/resolve\": dial unix /nonexistent/korvane-test.sock: connect: "
                              "no such file or directory");
}

TEST(Client, LargeBodyIsStreamedWithBoundedBuffering) {
  TestServer srv;
  auto c = Client::New({});
  (void)Stats(*c, srv);
  const int64_t size = 384ll << 20;
  auto r = Get(*c, srv.URL("/data?seed=5&n=" + std::to_string(size)));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)->ContentLength, size);
  uint8_t one;
  base::Error err;
  ASSERT_EQ((*r)->Body->Read(std::span<uint8_t>(&one, 1), &err), 1u);
  // Not reading: the server must be held back by flow control, not have its
  // data pulled into our memory.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto st = Stats(*c, srv);
  EXPECT_LT(st[1], 96ll << 20) << "bytes the server could write while the reader waited";
  uint64_t rest = ReadPattern(*(*r)->Body, 5 + 7, 1 << 20, &err);  // pattern shifted by one byte
  EXPECT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(rest + 1, static_cast<uint64_t>(size));
}

TEST(Client, CloseMidBodyAbortsOnlyThatTransfer) {
  TestServer srv;
  auto c = Client::New({});
  (void)Stats(*c, srv);
  auto r = Get(*c, srv.URL("/data?n=" + std::to_string(256 << 20)));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  std::vector<uint8_t> buf(1 << 20);
  base::Error err;
  ASSERT_EQ(base::ReadFull(*(*r)->Body, buf, &err), buf.size());
  EXPECT_TRUE((*r)->Body->Close().ok());
  EXPECT_EQ((*r)->Body->Read(buf, &err), 0u);
  EXPECT_FALSE(err.ok());
  // The server sees the connection go away.
  int64_t aborted = 0;
  for (int i = 0; i < 1200 && aborted == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    aborted += Stats(*c, srv)[2];
  }
  EXPECT_EQ(aborted, 1);
  // Dropping a response without Close is the same.
  {
    auto r2 = Get(*c, srv.URL("/data?n=" + std::to_string(64 << 20)));
    ASSERT_TRUE(r2.ok());
  }
  auto r3 = Get(*c, srv.URL("/data?n=10&seed=1"));
  ASSERT_TRUE(r3.ok()) << r3.error().Text();
  EXPECT_EQ(ReadPattern(*(*r3)->Body, 1, 3, &err), 10u);
}

TEST(Client, ConcurrentRequestsShareConnections) {
  TestServer srv;
  auto c = Client::New({});
  (void)Stats(*c, srv);
  constexpr int kThreads = 6, kPerThread = 8;
  std::atomic<int> failures{0};
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) {
        int seed = t * 10 + i;
        size_t n = 300000 + 1000 * i;
        auto r = Get(*c, srv.URL("/data?n=" + std::to_string(n) + "&seed=" + std::to_string(seed)));
        if (!r.ok()) {
          errors[t] = r.error().Text();
          failures++;
          continue;
        }
        base::Error err;
        uint64_t got = ReadPattern(*(*r)->Body, seed, 4096 + 1000 * t, &err);
        if (err || got != n) {
          errors[t] = "read " + std::to_string(got) + ": " + err.Text();
          failures++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << errors[0] << errors[1] << errors[2] << errors[3] << errors[4] << errors[5];
  auto st = Stats(*c, srv);
  EXPECT_LE(st[0], 11) << "connections opened for " << kThreads * kPerThread << " requests";
}

}  // namespace
}  // namespace korvane::httpc
