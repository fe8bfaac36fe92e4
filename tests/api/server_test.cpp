// The server's connection loop when out of threads.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "common/service.h"
#include "api/listener.h"
#include "api/server.h"

namespace korvane::api {
namespace {

// (setresuid interrupts the poll of the child's other thread: retried.)
bool WaitByte(int fd) {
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
      if (!WaitByte(raise[0])) ::_exit(3);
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
  if (!WaitByte(ready[0])) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    FAIL() << "the server did not start: status " << status;
  }
  const testing::Answer first = testing::HttpRequest(sock, "GET", "/", "");
  EXPECT_EQ(first.Status, 503) << first.Raw;
  EXPECT_EQ(first.Body, "{\"type\":8,\"msg\":\"The service is busy: no thread for the request. Retry later\"}\n");
  EXPECT_EQ(first.Headers.at("retry-after"), "1");
  ASSERT_EQ(::write(raise[1], "r", 1), 1);
  ASSERT_TRUE(WaitByte(raised[0]));
  const testing::Answer second = testing::HttpRequest(sock, "GET", "/", "");
  EXPECT_EQ(second.Status, 200) << second.Raw;
  EXPECT_EQ(second.Body, "served") << second.Raw;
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
