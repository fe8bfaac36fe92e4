// Assertions that end the current connection task.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "base/format.h"

namespace korvane::verify {

// Raised by Cond; only the connection task catches it.
class AssertionFailure : public std::exception {
 public:
  explicit AssertionFailure(std::string msg) : msg_(std::move(msg)) {}
  const char* what() const noexcept override { return msg_.c_str(); }

 private:
  std::string msg_;
};

// Runs before an assertion failure is raised; does nothing by default.
// Replaceable: whoever must write something out before a task ends sets it
// (tests/base checks that Cond calls it).
extern std::function<void()> flush;

[[noreturn]] void Fail(std::string msg);

namespace detail {
template <typename T>
std::string AsText(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else {
    return base::Sprintf("{}", v);
  }
}
}  // namespace detail

// Fails with "assertion violated", with the text of what (a text as it
// stands, any other value as base::Sprintf prints it), or with a message
// formatted from a format and its arguments (base/format.h).
inline void Cond(bool ok) {
  if (!ok) Fail("assertion violated");
}
template <typename T>
void Cond(bool ok, const T& what) {
  if (!ok) Fail(detail::AsText(what));
}
template <typename First, typename... Rest>
void Cond(bool ok, base::FormatString<First, Rest...> format, const First& first, const Rest&... rest) {
  if (!ok) Fail(base::Sprintf(format, first, rest...));
}

}  // namespace korvane::verify
