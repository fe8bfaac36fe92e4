// The process-wide levelled logger. Lines go to standard error as
//   time="2026-03-01T09:15:02.047Z" level=info msg="..."
// or, on a terminal, in colour.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace korvane::log {

enum class Level { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

void SetLevel(Level level);
Level GetLevel();
inline bool Enabled(Level level) { return static_cast<int>(level) <= static_cast<int>(GetLevel()); }
// Accepts panic, fatal, error, warn, warning, info, debug, trace in any case.
base::Result<Level> ParseLevel(std::string_view text);
std::string_view LevelName(Level level);

// Colour form: nullopt = decide from isatty(2).
void SetTerminal(std::optional<bool> terminal);
// Replace where lines go (tests); nullptr restores standard error.
void SetSink(std::function<void(std::string_view)> sink);

// Writes one line. A fatal line ends the process with status 1; a panic line
// throws PanicError after writing.
void Write(Level level, std::string_view msg);

struct PanicError : std::exception {
  explicit PanicError(std::string m) : Message(std::move(m)) {}
  const char* what() const noexcept override { return Message.c_str(); }
  std::string Message;
};

// Formats a line as the non-terminal form would (no newline handling of sinks).
std::string FormatLine(Level level, std::string_view msg);
// The timestamp form: 2006-01-02T15:04:05.000Z07:00 in local time.
std::string Timestamp();
// Writes value bare or quoted by the logger's rule.
std::string QuoteValue(std::string_view v);

// One line at a level, formatted as base::Sprintf formats (base/format.h).
#define KORVANE_LOG_FN(Name, Lvl)                                             \
  template <typename... Args>                                                 \
  void Name(base::FormatString<Args...> format, const Args&... args) {        \
    if (Enabled(Lvl)) Write(Lvl, base::Sprintf(format, args...));             \
  }
KORVANE_LOG_FN(Tracef, Level::Trace)
KORVANE_LOG_FN(Debugf, Level::Debug)
KORVANE_LOG_FN(Infof, Level::Info)
KORVANE_LOG_FN(Warnf, Level::Warning)
KORVANE_LOG_FN(Errorf, Level::Error)
KORVANE_LOG_FN(Panicf, Level::Panic)
#undef KORVANE_LOG_FN

template <typename... Args>
[[noreturn]] void Fatalf(base::FormatString<Args...> format, const Args&... args) {
  Write(Level::Fatal, base::Sprintf(format, args...));
  std::abort();  // not reached: Write exits
}

}  // namespace korvane::log
