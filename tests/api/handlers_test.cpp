// The API handlers over a real Unix socket, in process, wired as the service
// wires them (app::ServiceParts), with the registry client and the
// traceroute replaced through its seams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/verify.h"
#include "app/wiring.h"
#include "common/service.h"
#include "httpc/client.h"
#include "image/client.h"
#include "net/net.h"
#include "api/listener.h"
#include "api/server.h"

namespace korvane {
namespace {

namespace protocol = api::protocol;

using testing::Answer;
using testing::HttpRequest;

// Log lines without their timestamp: `level=info msg="..."`.
class LogCapture {
 public:
  LogCapture() {
    // The sink can run on the server's threads while the test thread reads, so both sides take
    // mu_.
    log::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> g(mu_);
      std::string l(line);
      auto p = l.find(" level=");
      // Keeps the text from "level=" on and drops the final newline. For "T level=info\n", p is 1
      // and the size 13, so substr(2, 10) gives "level=info".
      lines_.push_back(l.substr(p + 1, l.size() - p - 2));
    });
  }
  // The sink holds a pointer to this object, so it must be uninstalled before the members go.
  ~LogCapture() { log::SetSink(nullptr); }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(mu_);
    // Emptying the list as it is read makes each call return just the lines logged since the
    // previous one.
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Replaces the registry client: the one error given at construction decides both calls, and an
// empty error means success.
class FakeClient : public image::Client {
 public:
  explicit FakeClient(base::Error err) : err_(std::move(err)) {}
  base::Error PullImageLayers(const base::Context&, const std::string&, const std::vector<oci::Layer>&) override {
    return err_;
  }
  base::Result<image::ResolvedImage> ResolveImage(const base::Context&) override {
    if (err_) return err_;
    image::ResolvedImage d;
    d.ID = "sha256:" + std::string(64, 'a');
    // The value holds <, > and & so that the resolve test can see how the answer escapes them.
    d.Config.Env = {"A=<b>&c"};
    return d;
  }

 private:
  base::Error err_;
};

class HandlersTest : public ::testing::Test {
 protected:
  // The order matters: unshare moves only the calling thread, and threads started later inherit
  // its namespaces, so the server must start last. A failed ASSERT returns from here and leaves
  // the later steps undone.
  static void SetUpTestSuite() {
    // The network handlers act on the interfaces, the resolver file and the
    // TCP settings of the namespace they run in: give this process (whose
    // server threads start below) a network namespace with only a loopback
    // interface and a resolver file of its own.
    ASSERT_EQ(unshare(CLONE_NEWNET | CLONE_NEWNS), 0) << strerror(errno);
    // Without private propagation, the bind mount below could spread from this mount namespace to
    // the one it was copied from.
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    dir_ = new std::string(std::filesystem::temp_directory_path() / ("korvane-handlers-" + std::to_string(getpid())));
    std::filesystem::create_directories(*dir_);
    std::string resolv = *dir_ + "/resolv.conf";
    // A bind mount needs an existing source, so an empty file is created and its descriptor closed
    // at once.
    close(open(resolv.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    // Reached only when the namespaces and the bind mount are in place; the network configuration
    // test refuses to go on without it.
    isolated_ = true;
    sock_ = new std::string(*dir_ + "/s.sock");
    auto fd = api::ListenUnix(*sock_);
    ASSERT_TRUE(fd.ok()) << fd.error().Text();
    // The service's wiring, with the traceroute recorded instead of run and
    // the registry client the test's.
    parts_ = new app::ServiceParts(app::Seams{
        .DoTraceroute = [](const std::string& dst) { traced_->Add(dst); },
        .NewClient = [](const image::RegistryAccess& t, const std::string& ref) { return newClient_(t, ref); },
    });
    server_ = new api::Server(parts_->Handler());
    // The closure owns the listener until Serve takes it over; it is mutable because moving out of
    // a capture changes it.
    serving_ = new std::thread([listener = std::move(*fd)]() mutable { (void)server_->Serve(std::move(listener)); });
  }
  static void TearDownTestSuite() {
    // Close makes Serve return, so it has to come before the join, which would otherwise wait
    // forever.
    server_->Close();
    serving_->join();
    std::filesystem::remove_all(*dir_);
  }
  void SetUp() override {
    log::SetLevel(log::Level::Debug);
    // Restores the real client factory, because newClient_ is static and a substitute from an
    // earlier test would otherwise stay in force.
    newClient_ = [](const image::RegistryAccess& t, const std::string& ref) {
      return image::newDefaultClient(t, ref, image::Deps{});
    };
    traced_->Clear();
  }
  void TearDown() override {
    // The environment belongs to the whole process, so a value left by one test would reach the
    // next.
    unsetenv("DEBUG_TRACEROUTE");
  }
  // Installs a factory that gives every request a fresh FakeClient with this error. Despite the
  // name, an empty error makes the requests succeed. Call it before Post, since the handler picks
  // up newClient_ while it serves the request.
  void FailWith(base::Error err) {
    newClient_ = [err](const image::RegistryAccess&, const std::string&) {
      return std::make_shared<FakeClient>(err);
    };
  }
  Answer Post(const std::string& path, const std::string& body) { return HttpRequest(*sock_, "POST", path, body); }
  std::vector<std::string> Traced() { return traced_->Got(); }

  // The destinations DoTraceroute was given.
  class Recorder {
   public:
    void Add(const std::string& d) {
      std::lock_guard<std::mutex> g(mu_);
      got_.push_back(d);
    }
    std::vector<std::string> Got() {
      std::lock_guard<std::mutex> g(mu_);
      // Returns a copy made under the lock, so the caller can inspect it while handlers go on
      // adding.
      return got_;
    }
    void Clear() {
      std::lock_guard<std::mutex> g(mu_);
      got_.clear();
    }

   private:
    std::mutex mu_;
    std::vector<std::string> got_;
  };

  static bool isolated_;
  static std::string* dir_;
  static std::string* sock_;
  static Recorder* traced_;
  static app::ServiceParts* parts_;
  // What the service's NewClient calls: the service's client factory, or the
  // substitute a test puts in its place.
  static image::ClientFactory newClient_;
  static api::Server* server_;
  static std::thread* serving_;
  LogCapture logs_;
};
bool HandlersTest::isolated_ = false;
std::string* HandlersTest::dir_;
std::string* HandlersTest::sock_;
// Allocated during static initialisation, so it exists before SetUp clears it and before the
// traceroute seam writes to it.
HandlersTest::Recorder* HandlersTest::traced_ = new HandlersTest::Recorder;
app::ServiceParts* HandlersTest::parts_;
image::ClientFactory HandlersTest::newClient_;
api::Server* HandlersTest::server_;
std::thread* HandlersTest::serving_;

// Checks a failure answer whole. The content type is plain text even where the body is JSON, and
// body must include the trailing newline.
void ExpectErrorAnswer(const Answer& a, int status, const std::string& body) {
  EXPECT_EQ(a.Status, status);
  EXPECT_EQ(a.Headers.at("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.Headers.at("x-content-type-options"), "nosniff");
  EXPECT_EQ(a.Body, body);
}

TEST_F(HandlersTest, ResolveSuccessAnswersRecordWithHtmlEscapes) {
  FailWith(base::Error());
  // The field is spelt "image" here and "Image" in other tests; both have to be accepted.
  Answer a = Post("/image/resolve", R"({"image":"127.0.0.1:5000/a/b:v1"})");
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Headers.at("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.Body, R"({"Layers":[],"ID":"sha256:)" + std::string(64, 'a') +
                        R"(","Config":{"Env":["A=\u003cb\u003e\u0026c"]}})");
  EXPECT_EQ(logs_.Take(), (std::vector<std::string>{
                              R"(level=info msg="Received request to resolve image 127.0.0.1:5000/a/b:v1")",
                              R"(level=info msg="Successfully resolved image 127.0.0.1:5000/a/b:v1")"}));
}

TEST_F(HandlersTest, BodyDecodingFailuresAnswerCode7WithTheRouteMessage) {
  struct Case {
    const char* Path;
    const char* Body;
    const char* Prefix;
  };
  // Each body has the wrong shape for its route: nothing at all, a list for an object, an object
  // for a list, numbers for strings, and an object for the inner list. The resolve route alone
  // adds no wording of its own before the shared message.
  const Case cases[] = {
      {"/image/resolve", "", "Invalid HTTP request data.: "},
      {"/image/pulllayers", "[1]", "Image pull request failed. Err Invalid HTTP request data.: "},
      {"/disk/mount", R"({"Device":"/dev/x"})", "Disks mount request failed. Err Invalid HTTP request data.: "},
      {"/disk/unmount", R"([1,2])", "Disks unmount request failed. Err Invalid HTTP request data.: "},
      {"/net/configure", R"({"IfaceMapping":{}})", "network configure request failed. Err Invalid HTTP request data.: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    Answer a = Post(c.Path, c.Body);
    EXPECT_EQ(a.Status, 400);
    auto [type, msg] = protocol::DecodeError(a.Body);
    EXPECT_EQ(type, protocol::ErrorTypeInvalidArgument);
    EXPECT_EQ(msg.rfind(c.Prefix, 0), 0u) << msg;
    // Something must follow the prefix, namely the decoder's own reason; its wording is left open.
    EXPECT_GT(msg.size(), std::string(c.Prefix).size());
    EXPECT_EQ(a.Body.back(), '\n');
    EXPECT_TRUE(logs_.Take().empty()) << "decoding failures log nothing";
  }
}

// Builds the error as nested layers, a lookup failure inside a URL error inside a wrapper, so that
// the handler has to look below the outermost layer to see a network failure. Tests call it again
// to get the expected text.
base::Error UrlError() {
  return base::Wrap(httpc::URLError("Head", "https://reg.invalid/v2/a/manifests/v1",
                                    base::New("dial tcp: lookup reg.invalid: no such host")),
                    "failed to resolve");
}

TEST_F(HandlersTest, NetworkFailureRunsTracerouteBeforeAnswering) {
  FailWith(UrlError());
  Answer a = Post("/image/resolve", R"({"Image":"127.0.0.1:5000/a/b:v1"})");
  ExpectErrorAnswer(a, 400, protocol::EncodeError(protocol::ErrorTypeNetwork, UrlError().Text()) + "\n");
  // The host is passed without port, path or tag. Reading the recorder straight after Post, with
  // no waiting, is what shows that the traceroute came before the answer.
  EXPECT_EQ(Traced(), std::vector<std::string>{"127.0.0.1"});
  auto lines = logs_.Take();
  // The three lines are the request, the failure and the traceroute, in that order.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "level=error msg=" + base::Quote("Failed to resolve image 127.0.0.1:5000/a/b:v1. Err " + UrlError().Text()));
  EXPECT_EQ(lines[2], R"(level=info msg="Traceroute to destination address 127.0.0.1")");
}

TEST_F(HandlersTest, TracerouteSwitch) {
  struct Case {
    const char* Env;  // nullptr: unset
    bool Traced;
  };
  // Only the exact lower-case "false" turns tracing off; "FALSE" and "0" leave it on. The server
  // is already running when the variable changes, so the cases pass only if it is read anew for
  // requests.
  for (Case c : {Case{nullptr, true}, Case{"FALSE", true}, Case{"false", false}, Case{"0", true}}) {
    SCOPED_TRACE(c.Env ? c.Env : "(unset)");
    if (c.Env) setenv("DEBUG_TRACEROUTE", c.Env, 1);
    else unsetenv("DEBUG_TRACEROUTE");
    // SetUp clears the recorder once per test, not once per case, so without this the counts would
    // add up.
    traced_->Clear();
    FailWith(UrlError());
    Answer a = Post("/image/pulllayers", R"({"Image":"127.0.0.1:5000/a/b:v1","TargetPath":"/x"})");
    EXPECT_EQ(a.Status, 400);
    EXPECT_EQ(Traced().size(), c.Traced ? 1u : 0u);
    logs_.Take();
  }
}

TEST_F(HandlersTest, NonNetworkCodesNeverTrace) {
  // A plain error with no URL error inside is not classed as a network failure, so the traceroute
  // must not run.
  FailWith(base::New("something else"));
  Answer a = Post("/image/resolve", R"({"Image":"127.0.0.1:5000/a/b:v1"})");
  EXPECT_EQ(a.Status, 400);
  EXPECT_TRUE(Traced().empty());
  logs_.Take();
}

TEST_F(HandlersTest, HostlessReferenceLogsHostnameFailureAndSkipsTraceroute) {
  FailWith(UrlError());
  // The error is a network failure, which would normally trace, but "busybox:latest" names no host
  // to trace to. The third log line then reports that instead of a destination, and the client
  // still gets its 400.
  Answer a = Post("/image/resolve", R"({"Image":"busybox:latest"})");
  EXPECT_EQ(a.Status, 400);
  EXPECT_TRUE(Traced().empty());
  auto lines = logs_.Take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].rfind(R"(level=error msg="Failed to get hostname from image ref busybox:latest. Err )", 0), 0u)
      << lines[2];
}

// A password in an image reference, whatever it holds, never reaches a log
// line: the real client refuses the reference (code 5, nothing contacted),
// and the request and error lines show it without its password.
TEST_F(HandlersTest, PasswordsInReferencesAreNeverLogged) {
  // The passwords contain /, # and @, where a simple split would cut too early: stopping at the
  // first @ of "SECRET@PW77@" would leave PW77 in the text. No FailWith here, so the real client
  // handles the references.
  for (const std::string ref : {"kvuser:SECRETPW77@127.0.0.1:5761/x/y:t", "kvuser:SECRET/PW77@127.0.0.1:5761/x/y:t",
                                "kvuser:SECRET#PW77@127.0.0.1:5761/x/y:t", "kvuser:SECRET@PW77@127.0.0.1:5761/x/y:t"}) {
    for (const std::string route : {"/image/resolve", "/image/pulllayers"}) {
      SCOPED_TRACE(route + " " + ref);
      Answer a = Post(route, R"({"Image":")" + ref + R"(","TargetPath":"/nonexistent/t","PlainHTTP":true})");
      EXPECT_EQ(a.Status, 400);
      EXPECT_NE(a.Body.find(R"("type":5)"), std::string::npos) << a.Body;
      auto lines = logs_.Take();
      ASSERT_FALSE(lines.empty());
      // The request line is logged first and must keep user, host and path, with the password
      // replaced by a fixed mask that does not show its length.
      EXPECT_NE(lines[0].find("image kvuser:xxxxx@127.0.0.1:5761/x/y:t"), std::string::npos) << lines[0];
      for (const auto& l : lines) {
        // The halves are searched for separately, so that a leak of only the part before or after
        // the separator is caught too.
        EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
        EXPECT_EQ(l.find("PW77"), std::string::npos) << l;
      }
    }
  }
  EXPECT_TRUE(Traced().empty());
}

TEST_F(HandlersTest, PullSuccessAnswersEmptyBody) {
  FailWith(base::Error());
  Answer a = Post("/image/pulllayers", R"({"Image":"h/a:b","TargetPath":"/t","Layers":[]})");
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Body, "");
  // With nothing in the body, the header must be absent altogether, not merely empty.
  EXPECT_EQ(a.Headers.count("content-type"), 0u);
  EXPECT_EQ(logs_.Take(), (std::vector<std::string>{R"(level=info msg="Received request to pull image h/a:b layers.")",
                                                   R"(level=info msg="Successfully pulled image h/a:b layers.")"}));
}

TEST_F(HandlersTest, EmptyDiskListsSucceedAfterBothLogLines) {
  Answer a = Post("/disk/mount", "[]");
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Body, "");
  // A null body counts as an empty list: it succeeds and is logged as [] just like the first
  // request.
  Answer b = Post("/disk/unmount", "null");
  EXPECT_EQ(b.Status, 200);
  EXPECT_EQ(logs_.Take(), (std::vector<std::string>{
                              R"(level=info msg="Received request to mount disks. Request []")",
                              R"(level=info msg="Successfully mounted disks.")",
                              R"(level=info msg="Received request to unmount disks. Request []")",
                              R"(level=info msg="Successfully unmounted disks.")"}));
}

TEST_F(HandlersTest, DiskAndNetworkFailureForms) {
  // Unsupported type on a device that exists: code 7 with the root cause's text alone.
  Answer a = Post("/disk/mount", R"([{"Device":"/dev/null","MountPath":"/nonexistent/m","Perm":493,"FSType":"xfs"},
                                     {"Device":"/dev/null","MountPath":"/never","FSType":"ext4"}])");
  // The "Given fsType xfs: " context appears in the log line but not in the answer.
  ExpectErrorAnswer(a, 400, R"({"type":7,"msg":"Unsupported Filesystem Type"})" "\n");
  EXPECT_EQ(logs_.Take(),
            (std::vector<std::string>{
                R"(level=info msg="Received request to mount disks. Request [{Device:/dev/null MountPath:/nonexistent/m Perm:-rwxr-xr-x MountFlags:0 FSType:xfs MkfsOptions:[]} {Device:/dev/null MountPath:/never Perm:---------- MountFlags:0 FSType:ext4 MkfsOptions:[]}]")",
                R"(level=error msg="Failed to format/mount disk {/dev/null /nonexistent/m -rwxr-xr-x 0 xfs []}. Err Given fsType xfs: Unsupported Filesystem Type")"}));

  // A missing path: code 8 with the full text.
  Answer u = Post("/disk/unmount", R"(["/nonexistent-korvane-path"])");
  EXPECT_EQ(u.Status, 400);
  auto [type, msg] = protocol::DecodeError(u.Body);
  EXPECT_EQ(type, protocol::ErrorTypeSystem);
  // Only the start is compared, because the rest is the system's own error text.
  EXPECT_EQ(msg.rfind("Unmount system call failed for mountPath /nonexistent-korvane-path: ", 0), 0u) << msg;
  auto lines = logs_.Take();
  ASSERT_EQ(lines.size(), 2u);
  // The decoded message is reused here, which shows that the log and the answer carry the same
  // text.
  EXPECT_EQ(lines[1], "level=error msg=" + base::Quote("Failed to unmount directory /nonexistent-korvane-path. Err " + msg));

  // Network configuration is refused (no interface to configure in this
  // namespace) and nothing is recorded.
  ASSERT_TRUE(isolated_) << "never configure the machine's own network";
  // One interface is requested while the namespace has only loopback, so the count check refuses
  // the request.
  Answer n = Post("/net/configure", R"({"DNSServers":["192.0.2.53"],"IfaceMapping":[{"IPCidr":"192.0.2.5/24","Mode":1}]})");
  EXPECT_EQ(n.Status, 400);
  EXPECT_EQ(protocol::DecodeError(n.Body),
            std::make_pair(protocol::ErrorTypeInvalidArgument,
                           std::string("Interface count is less than specified interface config count")));
  // The request also named a DNS server; the list must still be empty, so a refused configuration
  // leaves no part of itself behind.
  EXPECT_TRUE(parts_->Network().GetSysDNSServers().empty());
  lines = logs_.Take();
  // Other lines may come between the request and the failure, so only the first and the last are
  // compared.
  ASSERT_GE(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], R"(level=info msg="Received request to configure network. Config: {DNSServers:[192.0.2.53] DNSSearchDomains:[] IfaceMapping:[{IPCidr:192.0.2.5/24 DefaultGateway: Mode:1}]}")");
  EXPECT_EQ(lines.back(),
            R"(level=error msg="Failed to apply network configuration. Err Interface count is less than specified interface config count")");
}

TEST_F(HandlersTest, ShutdownIgnoresItsBody) {
  // The body is deliberately invalid JSON: a handler that decoded it would answer 400.
  Answer a = Post("/net/shutdown", "this is { not json");
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Body, "");
  EXPECT_EQ(logs_.Take(), (std::vector<std::string>{R"(level=info msg="Received request to shutdown network.")",
                                                   R"(level=info msg="Successfully shutdown network.")"}));
}

TEST_F(HandlersTest, AssertionFailureInHandlerClosesOnlyThatConnection) {
  newClient_ = [](const image::RegistryAccess&, const std::string&) -> std::shared_ptr<image::Client> {
    protocol::EncodeError(protocol::ErrorTypeUnknown, "");  // fine
    // The failing check runs inside the handler, on a server thread, while it asks for a client.
    verify::Cond(false, "disk {} missing", "sdb");
    return nullptr;
  };
  Answer a = Post("/image/resolve", R"({"Image":"h/a:b"})");
  EXPECT_EQ(a.Raw, "") << "no answer at all";
  FailWith(base::Error());
  // A second request on the same server shows that the failure did not end the process or the
  // accept loop.
  Answer b = Post("/image/resolve", R"({"Image":"h/a:b"})");
  EXPECT_EQ(b.Status, 200) << "the service keeps serving";
  logs_.Take();
}

}  // namespace
}  // namespace korvane
