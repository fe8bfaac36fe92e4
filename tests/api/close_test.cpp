// Close owns the end of serving: it cancels the requests in flight and
// returns only once no handler runs any more, so that what the service does
// next (shutting the network down) never overlaps a request.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/service.h"
#include "api/listener.h"
#include "api/server.h"

namespace korvane::api {
namespace {

using namespace std::chrono_literals;

TEST(ServerClose, WaitsForTheHandlersThatRun) {
  char dir[] = "/tmp/kvclose.XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string sock = std::string(dir) + "/s.sock";
  auto fd = ListenUnix(sock);
  ASSERT_TRUE(fd.ok()) << fd.error().Text();

  std::mutex mu;
  std::condition_variable cv;
  bool started = false, cancelled = false, released = false;
  std::atomic<bool> handlerDone{false};
  Server srv([&](ResponseWriter& w, const Request& r) {
    std::unique_lock<std::mutex> l(mu);
    started = true;
    cv.notify_all();
    l.unlock();
    bool done = r.Ctx.WaitFor(60s);  // Close cancels the request's context first
    l.lock();
    cancelled = done;
    cv.notify_all();
    cv.wait(l, [&] { return released; });
    handlerDone = true;
    w.WriteHeader(200);
  });
  std::thread serving([&] { EXPECT_TRUE(base::Is(srv.Serve(std::move(*fd)), Server::ErrServerClosed())); });
  std::thread client([&] { (void)testing::HttpRequest(sock, "POST", "/x", ""); });
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return started; }));
  }

  std::atomic<bool> closed{false};
  bool handlerDoneAtClose = false;
  std::thread closer([&] {
    srv.Close();
    handlerDoneAtClose = handlerDone;
    closed = true;
  });
  {
    std::unique_lock<std::mutex> l(mu);
    EXPECT_TRUE(cv.wait_for(l, 60s, [&] { return cancelled; })) << "the running request is cancelled";
  }
  // A Close that did not wait would return now; give it the chance to.
  for (int i = 0; i < 200 && !closed; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(closed) << "Close returned while a handler ran";
  {
    std::lock_guard<std::mutex> g(mu);
    released = true;
  }
  cv.notify_all();
  closer.join();
  EXPECT_TRUE(handlerDoneAtClose);
  serving.join();
  client.join();
  EXPECT_EQ(srv.ActiveConnections(), 0u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvane::api
