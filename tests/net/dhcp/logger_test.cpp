// The DHCP log's flags, run through a small program that has them: where the
// files go, what reaches standard error, malformed values, and the service's
// usage text listing them.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/netns.h"

namespace {

using korvane::testing::ReadFile;
using korvane::testing::Sh;
using korvane::testing::ShOut;

// How one run of the helper ended. Status stays -1 unless the run exited normally, so a crash
// cannot pass for exit code 0 or 2.
struct Outcome {
  int Status = -1;
  std::string Err;
};

// Gives each test a fresh directory under /tmp and the helper's path from LOG_HELPER. Log files,
// links and captured standard error all live in that directory, so tests do not see each other's
// output and one rm clears everything.
class LogFlags : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char d[] = "/tmp/kvlog.XXXXXX";
    ASSERT_TRUE(mkdtemp(d));
    dir_ = d;
    helper_ = std::string(std::getenv("LOG_HELPER"));
  }
  void TearDown() override { Sh("rm -rf " + dir_); }

  // Runs the helper with env and args; standard error kept.
  Outcome Helper(const std::string& env, const std::string& args) {
    std::string errPath = dir_ + "/stderr";
    Outcome r;
    // env drops an inherited TMPDIR before it applies the assignments in `env`, so only a test
    // that passes TMPDIR has one. The shell splits `args` into words: "-log_dir /x" arrives as two
    // arguments.
    int rc = std::system(("env -u TMPDIR " + env + " " + helper_ + " " + args + " 2>" + errPath + " >/dev/null").c_str());
    // system() returns a wait status, not the exit code, so it has to be decoded before it is
    // compared with 0 or 2.
    r.Status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.Err = ReadFile(errPath);
    return r;
  }
  // Regular log files of dir by severity (INFO, WARNING, ERROR), contents joined.
  std::map<std::string, std::string> Files(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const char* sev : {"INFO", "WARNING", "ERROR"}) {
      // -type f leaves out symbolic links, so a log reachable through a link is not read a second
      // time.
      std::string names = ShOut("find " + dir + " -maxdepth 1 -type f -name '*.log." + sev + ".*'");
      std::string all;
      size_t start = 0;
      // Takes one path per line, with or without a final newline. For "a\nb" the first pass reads
      // "a" and moves start to 2; the second finds no newline, substr clips the huge length to
      // "b", and start becomes 3, which ends the loop.
      while (start < names.size()) {
        size_t nl = names.find('\n', start);
        all += ReadFile(names.substr(start, nl - start));
        start = nl == std::string::npos ? names.size() : nl + 1;
      }
      // A severity without files gets no key, so an empty map means that no log file exists at
      // all, while an empty file still shows up.
      if (!names.empty()) out[sev] = all;
    }
    return out;
  }
  static bool Has(const std::string& s, const std::string& needle) { return s.find(needle) != std::string::npos; }

  std::string dir_, helper_;
};

TEST_F(LogFlags, WhereLinesGo) {
  const std::string tmp = "TMPDIR=" + dir_ + "/tmp";
  Sh("mkdir -p " + dir_ + "/tmp " + dir_ + "/logs " + dir_ + "/links");
  // An empty FilesIn means no files are expected; the loop then skips the per-file checks and
  // InfoInFile and ErrorInFile are not read.
  struct Case {
    const char* Name;
    std::string Env, Args, FilesIn;
    bool InfoInFile, ErrorInFile, InfoOnStderr, ErrorOnStderr;
  } cases[] = {
      {"defaults: files in TMPDIR, errors also on stderr", tmp, "", dir_ + "/tmp", true, true, false, true},
      {"log_dir wins over TMPDIR", tmp, "-log_dir " + dir_ + "/logs", dir_ + "/logs", true, true, false, true},
      {"logtostderr: no files", tmp, "-logtostderr", "", false, false, true, true},
      {"alsologtostderr", tmp, "--alsologtostderr=true", dir_ + "/tmp", true, true, true, true},
      {"stderrthreshold by name", tmp, "-stderrthreshold=info", dir_ + "/tmp", true, true, true, true},
      {"stderrthreshold by number", tmp, "-stderrthreshold 3", dir_ + "/tmp", true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Removes the previous case's files but keeps both directories; leftovers would satisfy the
    // checks of a case that wrote nothing.
    Sh("rm -rf " + dir_ + "/tmp/* " + dir_ + "/logs/*");
    Outcome r = Helper(c.Env, c.Args);
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(Has(r.Err, "] hello info 1"), c.InfoOnStderr) << r.Err;
    EXPECT_EQ(Has(r.Err, "] hello error 2"), c.ErrorOnStderr) << r.Err;
    if (c.FilesIn.empty()) {
      EXPECT_TRUE(Files(dir_ + "/tmp").empty());
      continue;
    }
    // operator[] below yields an empty string for a missing severity, so a missing file shows up
    // as a failed match. The positive ERROR check matters for that reason: the negative one after
    // it would also hold for a file that does not exist.
    auto files = Files(c.FilesIn);
    // One file per severity; a file holds its severity and the ones above.
    EXPECT_EQ(Has(files["INFO"], "hello info 1"), c.InfoInFile);
    EXPECT_EQ(Has(files["INFO"], "hello error 2"), c.ErrorInFile);
    EXPECT_TRUE(Has(files["ERROR"], "hello error 2"));
    EXPECT_FALSE(Has(files["ERROR"], "hello info 1"));
    // Lines carry the calling file and line.
    EXPECT_TRUE(Has(files["INFO"], "log_helper.cpp:")) << files["INFO"];
  }

  // log_link: links to the files in another directory.
  Outcome r = Helper(tmp, "-log_link " + dir_ + "/links");
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(ShOut("find " + dir_ + "/links -type l"), "");
}

// The && chain reaches ls only if the mount and the helper both succeeded, so a failure in either
// leaves no listing and both name checks fail.
TEST_F(LogFlags, FallsBackToSlashTmpAndReportsAnUnusableDirectory) {
  // /tmp of a private mount namespace, so the real one stays untouched. The
  // helper is held open first: the build may itself live under /tmp.
  std::string out = ShOut("unshare -m sh -c 'exec 3<" + helper_ +
                          " && mount -t tmpfs t /tmp && env -u TMPDIR /proc/self/fd/3 2>/dev/null && ls /tmp'");
  EXPECT_TRUE(Has(out, ".log.INFO.")) << out;
  EXPECT_TRUE(Has(out, ".log.ERROR.")) << out;

  Outcome r = Helper("", "-log_dir " + dir_ + "/missing");
  ASSERT_EQ(r.Status, 0);
  EXPECT_TRUE(Has(r.Err, "log: cannot create log: open " + dir_ + "/missing: No such file or directory\n")) << r.Err;
  // The lines are not lost: they go to standard error instead.
  EXPECT_TRUE(Has(r.Err, "hello info 1")) << r.Err;
  EXPECT_TRUE(Has(r.Err, "hello error 2")) << r.Err;
}

TEST_F(LogFlags, BacktraceAtALineAndMalformedValues) {
  // The helper reports where its own calls stand, so edits to its source do not break this test.
  // atoi stops at the space: "21 22" gives 21, the info call. Empty output gives 0, which the next
  // check rejects.
  std::string lines = ShOut("LOG_HELPER_LINES=1 " + helper_);
  int info = std::atoi(lines.c_str());
  ASSERT_GT(info, 0) << lines;
  Outcome r = Helper("", "-logtostderr -log_backtrace_at=log_helper.cpp:" + std::to_string(info));
  ASSERT_EQ(r.Status, 0);
  auto infoAt = r.Err.find("hello info 1");
  auto errAt = r.Err.find("hello error 2");
  ASSERT_NE(infoAt, std::string::npos);
  ASSERT_NE(errAt, std::string::npos);
  // Looks only between the two messages, so an indented line printed after the error message would
  // not count.
  EXPECT_TRUE(Has(r.Err.substr(infoAt, errAt - infoAt), "\n    ")) << "a stack trace after the info line:\n" << r.Err;

  for (const char* bad : {"-stderrthreshold=LOUD", "-vmodule=nolevel", "-log_backtrace_at=nofile", "-v=high",
                          "-logbuflevel=x", "-logtostderr=maybe"}) {
    Outcome b = Helper("", bad);
    // The helper parses its flags with Exit handling before it logs, so a malformed value ends it
    // with 2 and neither "hello" line appears.
    EXPECT_EQ(b.Status, 2) << bad;
    EXPECT_FALSE(Has(b.Err, "hello")) << bad;
  }
  for (const char* good : {"-v=2", "-vmodule=dhcp=2,lease*=1", "-logbuflevel=-1"}) {
    Outcome g = Helper("TMPDIR=" + dir_, std::string(good) + " -logtostderr");
    EXPECT_EQ(g.Status, 0) << good << g.Err;
  }
}

TEST(ServiceUsage, ListsTheDhcpLogFlags) {
  const char* bin = std::getenv("KORVANE_BIN");
  ASSERT_NE(bin, nullptr);
  // Merges both streams, so the usage text is found whichever one it is printed to.
  std::string out = ShOut(std::string(bin) + " -h 2>&1");
  const char* want[] = {
      "  -log_dir string\n    \tIf non-empty, write log files in this directory\n",
      "  -log_link string\n    \tIf non-empty, add symbolic links in this directory to the log files\n",
      "  -logbuflevel int\n    \tBuffer log messages logged at this level or lower (-1 means don't buffer; 0 means "
      "buffer INFO only; ...). Has limited applicability on non-prod platforms.\n",
      "  -v value\n    \tlog level for V logs\n",
      "  -vmodule value\n    \tcomma-separated list of pattern=N settings for file-filtered logging\n",
      "  -log_backtrace_at value\n    \twhen logging hits line file:N, emit a stack trace\n",
      "  -logtostderr\n    \tlog to standard error instead of files\n",
      "  -alsologtostderr\n    \tlog to standard error as well as files\n",
      "  -stderrthreshold value\n    \tlogs at or above this threshold go to stderr (default ERROR)\n",
      "  -loglevel string\n",
  };
  for (const char* w : want) EXPECT_NE(out.find(w), std::string::npos) << w << "\nin:\n" << out;
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(out.rfind("Available subcommand: client\nDefault flags:\n", 0), 0u) << out;
  EXPECT_LT(out.find("-alsologtostderr"), out.find("-livedebug")) << "alphabetical";

  // The service accepts them on its command line (malformed ones end it with 2).
  int rc = std::system((std::string(bin) + " -stderrthreshold=LOUD >/dev/null 2>&1").c_str());
  EXPECT_EQ(WEXITSTATUS(rc), 2);
}

}  // namespace
