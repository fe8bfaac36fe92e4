/*
 * Formats log lines and writes them to standard error or to a sink set in its place. Write is the
 * single way out: it picks the plain or coloured form under a mutex, sends the line, and only then
 * exits or throws for the two gravest levels. It does not check the level itself; callers do that
 * first.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <sys/time.h>

#include "base/fd.h"
#include "base/strings.h"

namespace korvane::log {

namespace {
// Atomic, so a level check takes no lock; gMu guards the terminal choice and the sink.
std::atomic<int> gLevel{static_cast<int>(Level::Info)};
std::mutex gMu;
std::optional<bool> gTerminal;
std::function<void(std::string_view)> gSink;

bool IsBareChar(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' ||
         c == '+';
}
}  // namespace

void SetLevel(Level level) { gLevel.store(static_cast<int>(level)); }
Level GetLevel() { return static_cast<Level>(gLevel.load()); }

base::Result<Level> ParseLevel(std::string_view text) {
  const std::string l = base::ToLower(text);
  if (l == "panic") return Level::Panic;
  if (l == "fatal") return Level::Fatal;
  if (l == "error") return Level::Error;
  if (l == "warn" || l == "warning") return Level::Warning;
  if (l == "info") return Level::Info;
  if (l == "debug") return Level::Debug;
  if (l == "trace") return Level::Trace;
  return base::Errorf("not a valid logrus Level: {:q}", std::string(text));
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

void SetTerminal(std::optional<bool> terminal) {
  std::lock_guard<std::mutex> g(gMu);
  gTerminal = terminal;
}

void SetSink(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> g(gMu);
  gSink = std::move(sink);
}

std::string Timestamp() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // Milliseconds are cut, not rounded: 47999 microseconds give .047.
  n += std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(tv.tv_usec / 1000));
  long off = tm.tm_gmtoff;
  if (off == 0) {
    std::snprintf(buf + n, sizeof buf - n, "Z");
  } else {
    char sign = off < 0 ? '-' : '+';
    // With the sign set apart, division and remainder both work on a positive offset: -12600
    // seconds gives -03:30.
    if (off < 0) off = -off;
    std::snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  }
  return buf;
}

std::string QuoteValue(std::string_view v) {
  // One character outside the bare set quotes the whole value, so the colons in a timestamp always
  // do. An empty value has none and stays bare.
  for (unsigned char c : v) {
    if (!IsBareChar(c)) return base::Quote(v);
  }
  return std::string(v);
}

std::string FormatLine(Level level, std::string_view msg) {
  std::string line = "time=";
  line += QuoteValue(Timestamp());
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  line += QuoteValue(msg);
  line += '\n';
  return line;
}

namespace {
std::string FormatColour(Level level, std::string_view msg) {
  int colour = 37;
  switch (level) {
    case Level::Panic: case Level::Fatal: case Level::Error: colour = 31; break;
    case Level::Warning: colour = 33; break;
    case Level::Info: colour = 36; break;
    default: colour = 37;
  }
  // Cut to four letters so that messages start in the same column: WARN, INFO, ERRO.
  std::string name = base::ToUpper(LevelName(level)).substr(0, 4);
  while (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  std::string m(msg);
  // Pads by bytes, not by characters shown; longer messages are not cut.
  if (m.size() < 44) m.append(44 - m.size(), ' ');
  char head[32];
  std::snprintf(head, sizeof head, "\x1b[%dm%s\x1b[0m", colour, name.c_str());
  return std::string(head) + "[" + Timestamp() + "] " + m + " \n";
}
}  // namespace

void Write(Level level, std::string_view msg) {
  {
    // Held while the sink runs, so lines from several threads do not mix. A sink must not log or
    // call SetSink itself, as the mutex is not recursive.
    std::lock_guard<std::mutex> g(gMu);
    if (gSink) {
      gSink(FormatLine(level, msg));
    } else {
      bool term = gTerminal.has_value() ? *gTerminal : isatty(2) == 1;
      std::string line = term ? FormatColour(level, msg) : FormatLine(level, msg);
      (void)base::WriteAll(2, line);
    }
  }
  // Both come after the lock is released, so code that catches the panic can log again. _exit runs
  // no destructors or atexit handlers.
  if (level == Level::Fatal) ::_exit(1);
  if (level == Level::Panic) throw PanicError(std::string(msg));
}

}  // namespace korvane::log
