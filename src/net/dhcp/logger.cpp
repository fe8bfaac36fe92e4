/*
 * Collects the log's command-line values in one process-wide Settings object and hands them to
 * glog when the first line is written. RegisterLogFlags gives the flag set pointers into that
 * object; parsing fills it, and the checking flag types refuse bad text before it is stored. The
 * first Write runs Init once, which copies the values to glog, tests the log directory and keeps
 * the backtrace location. Flags must be parsed before anything is logged, since Settings is not
 * read again afterwards.
 */
#include "net/dhcp/logger.h"

#include <errno.h>
#include <execinfo.h>
#include <glog/logging.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/error.h"
#include "base/flags.h"

namespace korvane::net::dhcp {

namespace {

// Flag values; read once, when the first line is written.
struct Settings {
  std::string LogDir, LogLink, Vmodule, BacktraceAt;
  int LogBufLevel = 0;
  int V = 0;
  bool LogToStderr = false, AlsoLogToStderr = false;
  int StderrThreshold = 2;  // ERROR
};
// A function-local static, built on first use and kept until the process exits, so the pointers
// that RegisterLogFlags stores in the flags stay valid through parsing and logging.
Settings& GlobalSettings() {
  static Settings s;
  return s;
}

// The index is the severity number; SeverityFlag relies on that both to turn a name into a number
// and to print it back.
const char* kSeverityNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};

base::Result<int> ParseInt32(const std::string& t) {
  if (t.empty()) return base::New("parse error");
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would make
  // a good number fail.
  errno = 0;
  long long v = std::strtoll(t.c_str(), &end, 10);
  if (*end != '\0') return base::New("parse error");
  // long long is wider than the result: "3000000000" parses without ERANGE and is refused here
  // because it exceeds INT32_MAX.
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return base::New("value out of range");
  return static_cast<int>(v);
}

class IntFlag : public base::FlagValue {
 public:
  IntFlag(int* p, const char* type) : p_(p), type_(type) {}
  base::Error Set(const std::string& t) override {
    auto v = ParseInt32(t);
    // Refused text leaves the previous value in place.
    if (!v.ok()) return v.error();
    *p_ = *v;
    return base::Error();
  }
  std::string String() const override { return std::to_string(*p_); }
  std::string TypeName() const override { return type_; }

 private:
  int* p_;
  const char* type_;
};

// A severity by name (any letter case) or number.
class SeverityFlag : public base::FlagValue {
 public:
  explicit SeverityFlag(int* p) : p_(p) {}
  base::Error Set(const std::string& t) override {
    for (int i = 0; i < 4; ++i) {
      if (strcasecmp(t.c_str(), kSeverityNames[i]) == 0) {
        *p_ = i;
        return base::Error();
      }
    }
    // Reached when the text is none of the four names. The range 0 to 3 also keeps the array index
    // in String within bounds.
    auto v = ParseInt32(t);
    if (!v.ok() || *v < 0 || *v > 3) return base::Errorf("unknown severity {:q}", t);
    *p_ = *v;
    return base::Error();
  }
  std::string String() const override { return kSeverityNames[*p_]; }
  std::string TypeName() const override { return "value"; }

 private:
  int* p_;
};

// A text checked by a parser before it is kept.
class CheckedFlag : public base::FlagValue {
 public:
  CheckedFlag(std::string* p, base::Error (*check)(const std::string&)) : p_(p), check_(check) {}
  base::Error Set(const std::string& t) override {
    if (auto err = check_(t)) return err;
    *p_ = t;
    return base::Error();
  }
  std::string String() const override { return *p_; }
  std::string TypeName() const override { return "value"; }

 private:
  std::string* p_;
  base::Error (*check_)(const std::string&);
};

// "pattern=N,pattern=N".
base::Error CheckVModule(const std::string& t) {
  size_t start = 0;
  // start may equal t.size() so that the empty item after a trailing comma is still checked:
  // "a=1," moves start to 4, yields "" and is refused. Empty text skips the loop and passes.
  while (start <= t.size() && !t.empty()) {
    size_t comma = t.find(',', start);
    std::string item = t.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    auto eq = item.find('=');
    if (eq == std::string::npos || eq == 0 || !ParseInt32(item.substr(eq + 1)).ok())
      return base::Errorf("syntax error: expect comma-separated list of filename=N");
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return base::Error();
}

// "file:N" (or empty).
base::Error CheckTraceLocation(const std::string& t) {
  if (t.empty()) return base::Error();
  // The last colon separates the line number, so the file part may itself contain colons.
  auto colon = t.rfind(':');
  auto line = colon == std::string::npos ? base::Result<int>(base::New("no line")) : ParseInt32(t.substr(colon + 1));
  if (colon == std::string::npos || colon == 0 || !line.ok() || *line <= 0)
    return base::New("syntax error: expect file.go:234");
  return base::Error();
}

std::once_flag gInitOnce;
std::string gBacktraceFile;
unsigned gBacktraceLine = 0;

// The flags go to glog as they are; every glog setting they do not cover is
// fixed here so that no GLOG_* environment variable changes the log.
void Init() {
  const Settings& s = GlobalSettings();
  FLAGS_logtostderr = s.LogToStderr;
  FLAGS_alsologtostderr = s.AlsoLogToStderr;
  FLAGS_stderrthreshold = s.StderrThreshold;
  FLAGS_logbuflevel = s.LogBufLevel;
  FLAGS_v = s.V;
  FLAGS_vmodule = s.Vmodule;
  FLAGS_log_link = s.LogLink;
  FLAGS_minloglevel = 0;
  FLAGS_logtostdout = false;
  FLAGS_colorlogtostderr = false;
  FLAGS_log_prefix = true;

  std::string dir = s.LogDir;
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    dir = tmp && *tmp ? tmp : "/tmp";
  }
  FLAGS_log_dir = dir;
  // The directory is tested before glog starts. Any failure prints one line and turns on
  // logtostderr, so the first message already goes to standard error.
  if (!FLAGS_logtostderr) {
    struct stat st;
    int err = 0;
    if (::stat(dir.c_str(), &st) != 0) err = errno;
    else if (!S_ISDIR(st.st_mode)) err = ENOTDIR;
    else if (::access(dir.c_str(), W_OK | X_OK) != 0) err = errno;
    if (err != 0) {
      std::string line = "log: cannot create log: " + base::PathError("open", dir, err).Text() + "\n";
      (void)!::write(2, line.data(), line.size());
      FLAGS_logtostderr = true;
    }
  }

  if (!s.BacktraceAt.empty()) {
    auto colon = s.BacktraceAt.rfind(':');
    gBacktraceFile = s.BacktraceAt.substr(0, colon);
    gBacktraceLine = static_cast<unsigned>(std::atoi(s.BacktraceAt.c_str() + colon + 1));
  }
  if (!google::IsGoogleLoggingInitialized()) google::InitGoogleLogging(program_invocation_short_name);
}

std::string Basename(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out;
  char** names = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    out += "\n    ";
    out += names ? names[i] : "?";
  }
  // backtrace_symbols returns the pointers and their strings in one malloc block, so a single free
  // releases both; free also accepts the null of a failed call.
  std::free(names);
  return out;
}

}  // namespace

void RegisterLogFlags(base::FlagSet& fs) {
  Settings& s = GlobalSettings();
  fs.StringVar(&s.LogDir, "log_dir", "", "If non-empty, write log files in this directory");
  fs.StringVar(&s.LogLink, "log_link", "", "If non-empty, add symbolic links in this directory to the log files");
  fs.Var(std::make_unique<IntFlag>(&s.LogBufLevel, "int"), "logbuflevel",
         "Buffer log messages logged at this level or lower (-1 means don't buffer; 0 means buffer INFO only; ...). "
         "Has limited applicability on non-prod platforms.");
  fs.Var(std::make_unique<IntFlag>(&s.V, "value"), "v", "log level for V logs");
  fs.Var(std::make_unique<CheckedFlag>(&s.Vmodule, CheckVModule), "vmodule",
         "comma-separated list of pattern=N settings for file-filtered logging");
  fs.Var(std::make_unique<CheckedFlag>(&s.BacktraceAt, CheckTraceLocation), "log_backtrace_at",
         "when logging hits line file:N, emit a stack trace");
  fs.BoolVar(&s.LogToStderr, "logtostderr", false, "log to standard error instead of files");
  fs.BoolVar(&s.AlsoLogToStderr, "alsologtostderr", false, "log to standard error as well as files");
  fs.Var(std::make_unique<SeverityFlag>(&s.StderrThreshold), "stderrthreshold",
         "logs at or above this threshold go to stderr");
}

void FlushLogs() {
  // glog is initialised by the first Write, so an earlier call does nothing. INFO is the lowest
  // severity, which makes the flush cover the higher ones too.
  if (google::IsGoogleLoggingInitialized()) google::FlushLogFiles(google::GLOG_INFO);
}

namespace dlog {

void Write(Severity severity, const std::source_location& where, const std::string& msg) {
  // Concurrent first writers wait here until Init has finished. The backtrace variables are not
  // changed after that, so they are read below without a lock.
  std::call_once(gInitOnce, Init);
  std::string text = msg;
  if (gBacktraceLine != 0 && where.line() == gBacktraceLine && Basename(where.file_name()) == gBacktraceFile)
    text += StackTrace();
  // The temporary LogMessage emits the line from its destructor, at the end of this statement. The
  // Severity values 0 to 2 equal glog's INFO, WARNING and ERROR, which makes the cast valid.
  google::LogMessage(where.file_name(), static_cast<int>(where.line()), static_cast<google::LogSeverity>(severity))
          .stream()
      << text;
}

}  // namespace dlog
}  // namespace korvane::net::dhcp
