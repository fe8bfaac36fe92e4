// The request reader on plain bytes (framing, limits, pieces of any size).
#include <gtest/gtest.h>

#include <string>

#include "api/reader.h"

namespace korvane::api {
namespace {

using Status = RequestReader::Status;

struct Outcome {
  Status Head = Status::NeedMore;
  Status Body = Status::NeedMore;
  int FailStatus = 0;
  std::string body_;
  std::string Left;  // input after the request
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
  while ((o.Head = r.ReadHead(in)) == Status::NeedMore && feed()) {
  }
  if (o.Head == Status::Done) {
    while ((o.Body = r.ReadBody(in, &o.body_)) == Status::NeedMore && feed()) {
    }
  }
  o.FailStatus = r.FailStatus();
  o.Left = in + text.substr(fed);
  return o;
}

TEST(RequestReader, FramingAndLimits) {
  const std::string next = "GET /next HTTP/1.1\r\n\r\n";
  struct Case {
    const char* Name;
    std::string Text;
    int FailStatus;         // 0: the request reads to its end; -1: any failure
    std::string Body;       // when read
    bool LeavesNext;        // the following request stays unread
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
      SCOPED_TRACE(std::string(c.Name) + ", pieces of " + std::to_string(piece));
      Outcome o = Read(c.Text, piece);
      if (c.FailStatus < 0) {
        EXPECT_NE(o.FailStatus, 0);
      } else {
        EXPECT_EQ(o.FailStatus, c.FailStatus);
      }
      if (c.FailStatus == 0) {
        EXPECT_EQ(o.Body, Status::Done);
        EXPECT_EQ(o.body_, c.Body);
      }
      if (c.LeavesNext) {
        EXPECT_EQ(o.Left, next);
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

}  // namespace
}  // namespace korvane::api
