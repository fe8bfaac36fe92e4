// URL splitting, redaction, path cleaning and escaping (base/url.h): the
// texts that reach a registry or a log line.
#include "base/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvane::base {
namespace {

TEST(URL, SplitsEveryPart) {
  struct Case {
    const char* Url;
    const char* Scheme;
    const char* User;
    const char* Password;
    bool HasUser, HasPassword;
    const char* Host;
    const char* Port;
    const char* Path;
    const char* Query;
    const char* Rest;
    const char* HostPort;
    const char* PortOrDefault;
  };
  const Case cases[] = {
      // The scheme is lower-cased, the host and the user information stay as
      // written (percent-encoding included), the fragment is in rest only.
      {"HTTPS://us%20er:p%40ss@Registry.Example:5000/v2/x?y=1&z#frag", "https", "us%20er", "p%40ss", true, true,
       "Registry.Example", "5000", "/v2/x", "y=1&z", "/v2/x?y=1&z#frag", "Registry.Example:5000", "5000"},
      {"http://[::1]:8080/p", "http", "", "", false, false, "::1", "8080", "/p", "", "/p", "[::1]:8080", "8080"},
      {"http://[fe80::1]", "http", "", "", false, false, "fe80::1", "", "", "", "", "[fe80::1]", "80"},
      {"https://h", "https", "", "", false, false, "h", "", "", "", "", "h", "443"},
      {"https://h?q", "https", "", "", false, false, "h", "", "", "q", "?q", "h", "443"},
      {"ftp://h#f?x", "ftp", "", "", false, false, "h", "", "", "", "#f?x", "h", ""},
      // The last '@' of the authority ends the user information; the first
      // ':' in it starts the password.
      {"http://a@b:c:d@h/", "http", "a@b", "c:d", true, true, "h", "", "/", "", "/", "h", "80"},
      {"http://user@h", "http", "user", "", true, false, "h", "", "", "", "", "h", "80"},
      {"http://h:/x", "http", "", "", false, false, "h", "", "/x", "", "/x", "h", "80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Url);
    auto u = SplitURL(c.Url);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->Scheme, c.Scheme);
    EXPECT_EQ(u->User, c.User);
    EXPECT_EQ(u->Password, c.Password);
    EXPECT_EQ(u->HasUser, c.HasUser);
    EXPECT_EQ(u->HasPassword, c.HasPassword);
    EXPECT_EQ(u->Host, c.Host);
    EXPECT_EQ(u->Port, c.Port);
    EXPECT_EQ(u->Path, c.Path);
    EXPECT_EQ(u->Query, c.Query);
    EXPECT_EQ(u->Rest, c.Rest);
    EXPECT_EQ(u->HostPort(), c.HostPort);
    EXPECT_EQ(u->PortOrDefault(), c.PortOrDefault);
  }
}

TEST(URL, RefusesWhatIsNoURL) {
  for (const char* url : {"h/x", "://h", "1http://h", "ht tp://h", "http:/h", "http://", "http:///path",
                          "http://user@/p", "http://[::1", "http://[::1]x", "http://[::1]:8a", "http://h:8x",
                          "http://h:1:2", "http://h\tx/", "http://h x", "http://h\x01/", "http://h:-1"}) {
    EXPECT_FALSE(SplitURL(url).has_value()) << url;
  }
}

TEST(URL, RedactsPasswordsOnly) {
  const std::string digest = "sha256:" + std::string(64, 'a');
  // URLs: the user information ends at the authority's last '@'.
  const std::pair<std::string, std::string> urls[] = {
      {"https://user:secret@host/p", "https://user:xxxxx@host/p"},
      {"https://us:er:pw@h@host:5000/p?q#f", "https://us:xxxxx@host:5000/p?q#f"},
      {"https://user@host/p", "https://user@host/p"},
      {"https://host/a:b@c", "https://host/a:b@c"},  // an '@' past the authority is no user information
      {"user:pa:ss@host/repo:tag", "user:xxxxx@host/repo:tag"},
      {"user:pw@host/repo@" + digest, "user:xxxxx@host/repo@" + digest},
  };
  for (const auto& [in, want] : urls) EXPECT_EQ(RedactURL(in), want) << in;
  // References: the password may hold '/', '?', '#' and '@'; an '@' that
  // introduces a digest at the end is no user information.
  const std::pair<std::string, std::string> refs[] = {
      {"user:secret@host/repo:tag", "user:xxxxx@host/repo:tag"},
      {"user:p/w?#@x@host/repo", "user:xxxxx@host/repo"},
      {"host:5000/repo@" + digest, "host:5000/repo@" + digest},
      {"[::1]:5000/repo@" + digest, "[::1]:5000/repo@" + digest},
      {"user:pw@host/repo@" + digest, "user:xxxxx@host/repo@" + digest},
      {"user:pw@host/repo@sha256:abc", "user:xxxxx@sha256:abc"},  // no digest: the last @ ends it
      {"user@host/repo", "user@host/repo"},
      {"host/repo:tag", "host/repo:tag"},
  };
  for (const auto& [in, want] : refs) EXPECT_EQ(RedactReference(in), want) << in;
}

TEST(URL, CleansAndJoinsPaths) {
  const std::pair<const char*, const char*> clean[] = {
      {"", "."},          {"/", "/"},           {"a//b/./c/", "a/b/c"}, {"/../a", "/a"},
      {"../a/../../b", "../../b"}, {"a/..", "."}, {"/a/b/../../..", "/"}, {"./", "."},
      {"a/b/../../../c", "../c"},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(CleanPath(in), want) << in;
  EXPECT_EQ(JoinPath({"", "a/", "", "../b"}), "b");
  EXPECT_EQ(JoinPath({"/v2", "repo", "blobs"}), "/v2/repo/blobs");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"a", "../.."}), "..");
}

TEST(URL, PercentEncodesInUpperCaseHex) {
  const std::pair<std::string, std::string> path[] = {
      {"/v2/a b/c%d?e#f", "/v2/a%20b/c%25d%3Fe%23f"},
      {"/a:b@c+d$e&f,g;h=i", "/a:b@c+d$e&f,g;h=i"},  // path characters stay
      {"\xC3\xA9~._-", "%C3%A9~._-"},
      {std::string("a\0b\xff", 4), "a%00b%FF"},
  };
  for (const auto& [in, want] : path) EXPECT_EQ(EscapePath(in), want) << in;
  const std::pair<std::string, std::string> query[] = {
      {"a b&c=d/e", "a+b%26c%3Dd%2Fe"},
      {"scope=repository:x/y:pull", "scope%3Drepository%3Ax%2Fy%3Apull"},
      {"100%+", "100%25%2B"},
      {"\xC3\xA9~", "%C3%A9~"},
  };
  for (const auto& [in, want] : query) EXPECT_EQ(QueryEscape(in), want) << in;
}

}  // namespace
}  // namespace korvane::base
