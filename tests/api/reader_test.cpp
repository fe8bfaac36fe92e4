// The request reader on plain bytes (framing, limits, pieces of any size),
// the server's limit values, and its connection loop when out of threads.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <thread>

#include "common/service.h"
#include "api/listener.h"
#include "api/reader.h"
#include "api/server.h"

namespace korvane::api {
namespace {

using Status = RequestReader::Status;

struct Outcome {
  Status head = Status::NeedMore;
  Status body = Status::NeedMore;
  int failStatus = 0;
  std::string body_;
  std::string left;  // input after the request
};

// Feeds text in pieces of the given size.
Outcome Read(const std::string& text, size_t piece, ReadLimits limits = {1024, 64}) {
  RequestReader r(limits);
  Outcome o;
  std::string in;
  size_t fed = 0;
  auto feed = [&] {
    if (fed >= text.size()) return false;
    size_t n = std::min(piece, text.size() - fed);
    in.append(text, fed, n);
    fed += n;
    return true;
  };
  while ((o.head = r.ReadHead(in)) == Status::NeedMore && feed()) {
  }
  if (o.head == Status::Done) {
    while ((o.body = r.ReadBody(in, &o.body_)) == Status::NeedMore && feed()) {
    }
  }
  o.failStatus = r.FailStatus();
  o.left = in + text.substr(fed);
  return o;
}

TEST(RequestReader, FramingAndLimits) {
  const std::string next = "GET /next HTTP/1.1\r\n\r\n";
  struct Case {
    const char* name;
    std::string text;
    int failStatus;         // 0: the request reads to its end; -1: any failure
    std::string body;       // when read
    bool leavesNext;        // the following request stays unread
  } cases[] = {
      {"content length", "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello" + next, 0, "hello", true},
      {"no body", "POST /a HTTP/1.1\r\n\r\n" + next, 0, "", true},
      {"chunked", "POST /a HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\n" + next,
       0, "abcde", true},
      // A transfer coding the server does not speak would leave the body's
      // bytes to be read as the next request: refused.
      {"gzip", "POST /a HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n" + next, 501, "", false},
      {"identity", "POST /a HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n" + next, 501, "", false},
      {"xchunked", "POST /a HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n\r\n" + next, 501, "", false},
      {"chunked then identity", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + next, 501, "",
       false},
      {"gzip then chunked", "POST /a HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + next, 501, "",
       false},
      {"two lines", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       501, "", false},
      {"with content length", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n",
       400, "", false},
      {"two lengths", "POST /a HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400, "", false},
      {"absurd length", "POST /a HTTP/1.1\r\nContent-Length: 9223372036854775807\r\n\r\n", 413, "", false},
      {"length past the limit", "POST /a HTTP/1.1\r\nContent-Length: 65\r\n\r\n", 413, "", false},
      {"chunks past the limit",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'a') + "\r\n1\r\nb\r\n0\r\n\r\n",
       413, "", false},
      {"long header line", "GET / HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n", 431, "", false},
      {"many header lines", "GET / HTTP/1.1\r\n" + [] {
         std::string s;
         for (int i = 0; i < 100; ++i) s += "X-" + std::to_string(i) + ": abcdefgh\r\n";
         return s;
       }() + "\r\n",
       431, "", false},
      {"bad chunk size", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400, "", false},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", -1, "", false},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{7}, size_t{1000}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      Outcome o = Read(c.text, piece);
      if (c.failStatus < 0) {
        EXPECT_NE(o.failStatus, 0);
      } else {
        EXPECT_EQ(o.failStatus, c.failStatus);
      }
      if (c.failStatus == 0) {
        EXPECT_EQ(o.body, Status::Done);
        EXPECT_EQ(o.body_, c.body);
      }
      if (c.leavesNext) {
        EXPECT_EQ(o.left, next);
      }
    }
  }
}

TEST(RequestReader, HeadFieldsAndBodyDropped) {
  RequestReader r(ReadLimits{});
  std::string in =
      "POST /image/resolve?x=1 HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nConnection: close\r\nContent-Length: 3\r\n\r\n";
  ASSERT_EQ(r.ReadHead(in), Status::Done);
  EXPECT_EQ(r.Head().Method, "POST");
  EXPECT_EQ(r.Head().Target, "/image/resolve?x=1");
  EXPECT_TRUE(r.Head().ExpectContinue);
  EXPECT_FALSE(r.Head().KeepAlive);
  EXPECT_EQ(r.Head().Headers.size(), 4u);
  EXPECT_FALSE(r.BodyDone());
  in = "abc";
  EXPECT_EQ(r.ReadBody(in, nullptr), Status::Done) << "dropped, not kept";
  EXPECT_EQ(r.BodyBytes(), 3u);
  EXPECT_TRUE(in.empty());
}

TEST(Limits, ServiceValuesAndOverrides) {
  Limits l;
  EXPECT_EQ(l.HeaderTimeout, std::chrono::seconds(1));
  EXPECT_EQ(l.BodyTimeout, std::chrono::seconds(30));
  EXPECT_EQ(l.IdleTimeout, std::chrono::minutes(3));
  EXPECT_EQ(l.WriteTimeout, std::chrono::seconds(30));
  EXPECT_EQ(l.MaxHeaderBytes, 64u * 1024);
  EXPECT_EQ(l.MaxBodyBytes, 32u << 20);
  EXPECT_EQ(l.MaxConns, 4096u);
  EXPECT_EQ(l.MaxBufferedBytes, 16u << 20);
  EXPECT_EQ(l.StopGrace, std::chrono::seconds(5));
  ASSERT_EQ(l.Lanes.size(), 1u);
  EXPECT_EQ(l.Lanes[0].Name, "all");
  EXPECT_TRUE(l.Lanes[0].Paths.empty());
  EXPECT_EQ(ReadLimits().MaxHeaderBytes, l.MaxHeaderBytes);
  EXPECT_EQ(ReadLimits().MaxBodyBytes, l.MaxBodyBytes);

  l.Lanes.push_back(Lane{"resolve", {"/image/resolve"}, 8, 2048});
  ASSERT_FALSE(ParseLimits("bodyTimeout=250,idleTimeout=100,maxConns=4,maxBodyBytes=1024,stopGrace=300,"
                           "maxBufferedBytes=5000,resolve.workers=2,resolve.queue=0,all.queue=9", l));
  EXPECT_EQ(l.BodyTimeout, std::chrono::milliseconds(250));
  EXPECT_EQ(l.IdleTimeout, std::chrono::milliseconds(100));
  EXPECT_EQ(l.MaxConns, 4u);
  EXPECT_EQ(l.MaxBodyBytes, 1024u);
  EXPECT_EQ(l.StopGrace, std::chrono::milliseconds(300));
  EXPECT_EQ(l.MaxBufferedBytes, 5000u);
  EXPECT_EQ(l.Lanes[1].Workers, 2u);
  EXPECT_EQ(l.Lanes[1].Queue, 0u) << "a lane may refuse whatever finds its threads busy";
  EXPECT_EQ(l.Lanes[0].Queue, 9u);
  EXPECT_EQ(l.Lanes[0].Workers, 16u);
  for (const char* bad : {"bodyTimeout", "nosuch=1", "maxConns=0", "bodyTimeout=-1", "bodyTimeout=1x",
                          "resolve.workers=0", "pull.workers=1", "resolve.threads=1", "resolve=1", ".workers=1",
                          "bodyTimeout=1,resolve.workers=0"}) {
    Limits before = l;
    EXPECT_TRUE(ParseLimits(bad, l)) << bad;
    EXPECT_EQ(l.BodyTimeout, before.BodyTimeout) << bad;
    EXPECT_EQ(l.MaxConns, before.MaxConns) << bad;
    EXPECT_EQ(l.Lanes[1].Workers, before.Lanes[1].Workers) << bad;
  }
}


// (setresuid interrupts the poll of the child's other thread: retried.)
bool waitByte(int fd) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  while ((rc = ::poll(&p, 1, 60000)) < 0 && errno == EINTR) {
  }
  char b;
  return rc == 1 && ::read(fd, &b, 1) == 1;
}

// Out of threads (a process limit): a request that gets no thread is
// answered 503 with the wire's error record, and the server serves the next
// ones once threads can be had again. The server runs in a child under a
// user id of its own whose task limit leaves no thread for a request until
// the test raises it.
TEST(Server, NoThreadForARequestIsAnswered503AndServingGoesOn) {
  const uid_t uid = 60000 + static_cast<uid_t>(::getpid() % 20000);
  char tmpl[] = "/tmp/korvane-srv-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, sock = dir + "/s.sock";
  ASSERT_EQ(::chown(dir.c_str(), uid, uid), 0);
  int ready[2], raise[2], raised[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(raise, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(raised, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Started before the limit: raises it when the test says so.
    std::thread([&] {
      if (!waitByte(raise[0])) ::_exit(3);
      const rlimit more{64, 64};
      if (::setrlimit(RLIMIT_NPROC, &more) != 0) ::_exit(3);
      (void)!::write(raised[1], "r", 1);
    }).detach();
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
    auto lfd = ListenUnix(sock);
    if (!lfd.ok()) ::_exit(2);
    Server srv([](ResponseWriter& w, const Request&) { (void)w.Write("served"); });
    // This process (its thread runs the server's loop) and the thread
    // above: nothing more.
    const rlimit two{2, 64};
    if (::setrlimit(RLIMIT_NPROC, &two) != 0) ::_exit(2);
    (void)!::write(ready[1], "r", 1);
    (void)srv.Serve(std::move(*lfd));
    ::_exit(4);
  }
  if (!waitByte(ready[0])) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    FAIL() << "the server did not start: status " << status;
  }
  const testing::Answer first = testing::HttpRequest(sock, "GET", "/", "");
  EXPECT_EQ(first.status, 503) << first.raw;
  EXPECT_EQ(first.body, "{\"type\":8,\"msg\":\"The service is busy: no thread for the request. Retry later\"}\n");
  EXPECT_EQ(first.headers.at("retry-after"), "1");
  ASSERT_EQ(::write(raise[1], "r", 1), 1);
  ASSERT_TRUE(waitByte(raised[0]));
  const testing::Answer second = testing::HttpRequest(sock, "GET", "/", "");
  EXPECT_EQ(second.status, 200) << second.raw;
  EXPECT_EQ(second.body, "served") << second.raw;
  // Still serving: it ends by the test's signal, not by itself.
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  for (int fd : {ready[0], ready[1], raise[0], raise[1], raised[0], raised[1]}) ::close(fd);
  ::unlink(sock.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace korvane::api
