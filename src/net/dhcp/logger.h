// The DHCP package's own leveled file logger: a thin adapter over glog with
// the nine command-line flags of the DHCP log (log_dir, log_link,
// logbuflevel, v, vmodule, log_backtrace_at, logtostderr, alsologtostderr,
// stderrthreshold).
//
// Files are created when the first line is written: one per severity in
// log_dir, else in $TMPDIR, else in /tmp. The flags take effect with that
// first line; a directory where no file can be created is reported once on
// standard error ("log: cannot create log: ...") and the lines then go to
// standard error instead of being lost.
#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/format.h"

namespace korvane::base {
class FlagSet;
}

namespace korvane::net::dhcp {

// Registers the DHCP log's flags on fs (the service's command line).
void RegisterLogFlags(base::FlagSet& fs);
// Writes buffered lines to their files.
void FlushLogs();

namespace dlog {

enum class Severity { Info = 0, Warning = 1, Error = 2 };

void Write(Severity severity, const std::source_location& where, const std::string& msg);

// A format (base/format.h, checked against Args when the code compiles)
// that remembers where it was written (for the line's file:line and
// log_backtrace_at).
template <typename... Args>
struct BasicFormat {
  template <typename S, typename = std::enable_if_t<std::is_convertible_v<const S&, std::string_view>>>
  consteval BasicFormat(const S& text, std::source_location where = std::source_location::current())  // NOLINT
      : Text(text), Where(where) {}
  base::FormatString<Args...> Text;
  std::source_location Where;
};
template <typename... Args>
using Format = BasicFormat<std::type_identity_t<Args>...>;

template <typename... Args>
void Infof(Format<Args...> f, const Args&... args) {
  Write(Severity::Info, f.Where, base::Sprintf(f.Text, args...));
}
template <typename... Args>
void Errorf(Format<Args...> f, const Args&... args) {
  Write(Severity::Error, f.Where, base::Sprintf(f.Text, args...));
}

}  // namespace dlog
}  // namespace korvane::net::dhcp
