// Shared pieces of the registry client tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/log.h"
#include "httpc/client.h"
#include "registry/resolver.h"
#include "testbed/testbed.h"

namespace korvane::testing {

// Sets up what the registry tests share: a skip guard, an HTTP client, resolver options,
// credentials and capture of log output. NewHTTPClient feeds Options, whose result the tests hand
// to a resolver. The macro returns from the function it stands in, so it has to come before any
// use of the test bed.
#define REQUIRE_TESTBED()                                                              \
  do {                                                                                 \
    if (!::korvane::testbed::Available()) GTEST_SKIP() << "registry test bed not up"; \
  } while (0)

inline std::shared_ptr<httpc::Client> NewHTTPClient(bool insecure = false, std::string caPEM = "") {
  httpc::TransportOptions o;
  o.InsecureSkipVerify = insecure;
  if (!caPEM.empty()) o.RootCAsPEM = caPEM;
  return httpc::Client::New(o);
}

// Client, authorizer and scheme go in twice, as plain fields and inside Hosts, and the two must
// agree.
inline registry::ResolverOptions Options(std::shared_ptr<httpc::Client> client,
                                        std::shared_ptr<registry::Authorizer> authorizer, bool plainHTTP) {
  registry::ResolverOptions o;
  o.Client = client;
  o.Authorizer = authorizer;
  o.PlainHTTP = plainHTTP;
  o.Hosts = registry::ConfigureDefaultRegistries(client, authorizer, plainHTTP);
  return o;
}

// Gives the same pair for any host, ignoring the argument.
inline registry::CredentialsFunc Creds(std::string user, std::string password) {
  return [user, password](const std::string&) -> base::Result<std::pair<std::string, std::string>> {
    return std::make_pair(user, password);
  };
}

// "<host>/<repository:tag>" for a test bed host key and image key.
inline std::string Ref(const std::string& hostKey, const std::string& imageKey) {
  return testbed::Get(hostKey) + "/" + testbed::Get(imageKey);
}

inline std::string ReadAllOf(base::Reader& r) {
  auto all = base::ReadAll(r);
  EXPECT_TRUE(all.ok()) << all.error().Text();
  return all.ok() ? *all : std::string();
}

// Log lines written while the object lives.
class LogCapture {
 public:
  // The sink and level are global, so two captures must not overlap in time.
  LogCapture() {
    prev_ = log::GetLevel();
    log::SetLevel(log::Level::Debug);
    log::SetSink([this](std::string_view l) {
      std::lock_guard<std::mutex> lk(mu_);
      lines_.emplace_back(l);
    });
  }
  // The sink is removed first because it points at this object.
  ~LogCapture() {
    log::SetSink(nullptr);
    log::SetLevel(prev_);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }
  int Count(const std::string& needle) {
    int n = 0;
    // Counts matching lines, not occurrences: a line containing the text twice adds one.
    for (const auto& l : Lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  log::Level prev_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace korvane::testing
