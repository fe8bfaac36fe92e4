// Error values: immutable chain nodes with text, an optional cause and kind data.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/format.h"

namespace korvane::base {

class Error;

// What sort of failure an error is, decided where it starts (by its kind
// data) and turned into a wire code only by the API layer. Listed in the
// order in which they win when one chain holds several (ClassOf).
enum class ErrorClass {
  None,              // not classified
  Certificate,       // a request failed on a peer certificate that was refused
  Network,           // a request to a peer failed (or its URL is malformed)
  NoSpace,           // a system call or file operation found the disk full
  System,            // a system call or file operation failed otherwise
  Authorization,     // a peer refused the credentials
  InvalidReference,  // an image reference is malformed
  Unsupported,       // content in a format that is not understood
  NotFound,          // the image asked for does not exist
  InvalidArgument,   // a value given by the caller cannot be used
};

// Kind data attached to an error node (errno, URL error, certificate error...).
// Derive from it; As<T>() finds the first node in a chain whose kind is a T.
struct Kind {
  virtual ~Kind() = default;
  // The class of the error node self that carries this kind.
  virtual ErrorClass Class(const Error& self) const { return ErrorClass::None; }
};

struct ErrorNode {
  std::string Text;     // full text: message, ": ", cause text
  std::string Message;  // own message (equals Text for leaves)
  std::shared_ptr<const ErrorNode> Cause;
  bool AnswersCause = false;  // message wrapping: RootCause follows it
  std::shared_ptr<const base::Kind> Kind;
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // Full text of the error, "" for no error.
  const std::string& Text() const;
  // Immediate wrapped error (either wrapping form), or no error.
  Error Unwrap() const;
  // Wrapped error only if this node was made by message wrapping.
  Error Cause() const;
  const Kind* KindData() const { return node_ ? node_->Kind.get() : nullptr; }
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  // A leaf error with the given text and optional kind data.
  static Error New(std::string text, std::shared_ptr<const Kind> kind = nullptr);
  // Message wrapping: "msg: cause"; RootCause passes through it.
  static Error Wrap(std::string msg, const Error& cause,
                    std::shared_ptr<const Kind> kind = nullptr);
  // Format wrapping (Errorf with a Cause): the text is given whole; only
  // Unwrap reaches the cause.
  static Error WrapFormatted(std::string text, const Error& cause,
                             std::shared_ptr<const Kind> kind = nullptr);

 private:
  explicit Error(std::shared_ptr<const ErrorNode> n) : node_(std::move(n)) {}
  std::shared_ptr<const ErrorNode> node_;
};

// The error an Errorf wraps, as one of its arguments: Cause(err).
struct CauseArg {
  Error Err;
};
inline CauseArg Cause(Error err) { return CauseArg{std::move(err)}; }

namespace detail {
template <>
struct IsCause<CauseArg> : std::true_type {};
}  // namespace detail

}  // namespace korvane::base

// An error prints as its text; no error as <nil>.
template <>
struct fmt::formatter<korvane::base::Error> : korvane::base::PlainFormatter {
  format_context::iterator format(const korvane::base::Error& e, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", e ? std::string_view(e.Text()) : std::string_view("<nil>"));
  }
};
// A cause prints as its error does.
template <>
struct fmt::formatter<korvane::base::CauseArg> : fmt::formatter<korvane::base::Error> {
  format_context::iterator format(const korvane::base::CauseArg& c, format_context& ctx) const {
    return fmt::formatter<korvane::base::Error>::format(c.Err, ctx);
  }
};

namespace korvane::base {

inline Error New(std::string text) { return Error::New(std::move(text)); }
inline Error Wrap(const Error& cause, std::string msg) {
  return cause ? Error::Wrap(std::move(msg), cause) : Error();
}
// Message wrapping with a formatted message (base/format.h).
template <typename... Args>
Error Wrapf(const Error& cause, FormatString<Args...> format, const Args&... args) {
  return cause ? Error::Wrap(Sprintf(format, args...), cause) : Error();
}

// Errorf formats a text (base/format.h). A Cause(err) argument (at most one)
// prints err's text in its field and makes the result wrap err (generic
// unwrapping only); a cause that is no error prints as <nil> and wraps
// nothing. Without a cause the result is a leaf.
//   Errorf("failed to do request: {}", Cause(err))
template <typename... Args>
Error Errorf(FormatString<Args...> format, const Args&... args);

// True when err or anything it wraps is the very same error value as target.
bool Is(const Error& err, const Error& target);
// Innermost error reached through message-wrapping links.
Error RootCause(const Error& err);

// First kind data of type T in the chain (following every wrapping).
template <typename T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (auto* k = dynamic_cast<const T*>(e.KindData())) return k;
  }
  return nullptr;
}
// The error node in the chain that carries kind T.
template <typename T>
Error FindKind(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (dynamic_cast<const T*>(e.KindData())) return e;
  }
  return Error();
}

// The class of err: of the classes of its root cause and of everything that
// wraps, the one listed first in ErrorClass (None when none is classified).
ErrorClass ClassOf(const Error& err);

// Common kinds.
// Kind data that only classifies (the shared error values of the packages).
struct ClassKind : Kind {
  explicit ClassKind(ErrorClass c) : Cls(c) {}
  ErrorClass Class(const Error&) const override { return Cls; }
  ErrorClass Cls;
};
// A leaf error of class c.
Error Classified(std::string text, ErrorClass c);

struct ErrnoKind : Kind {
  explicit ErrnoKind(int e) : Errnum(e) {}
  int Errnum;
};
// A failed system call: "name: strerror". NoSpace when ENOSPC is in its
// chain, else System.
struct SyscallKind : Kind {
  explicit SyscallKind(std::string s) : Syscall(std::move(s)) {}
  ErrorClass Class(const Error& self) const override;
  std::string Syscall;
};
// An operation on a path: "op path: strerror". Classified as SyscallKind.
struct PathKind : Kind {
  PathKind(std::string o, std::string p) : Op(std::move(o)), Path(std::move(p)) {}
  ErrorClass Class(const Error& self) const override;
  std::string Op, Path;
};
struct NotFoundKind : Kind {};
struct AlreadyExistsKind : Kind {};

// Leaf error for an errno value, with strerror text.
Error Errno(int errnum);
Error SyscallError(const std::string& syscall, int errnum);
Error PathError(const std::string& op, const std::string& path, int errnum);
// errno anywhere in the chain, or 0.
int ErrnoOf(const Error& err);
bool IsNotFound(const Error& err);
bool IsAlreadyExists(const Error& err);
// Leaf or wrapping error of the not-found / already-exists kind.
Error NotFound(std::string text, const Error& wraps = Error());
Error AlreadyExists(std::string text, const Error& wraps = Error());

// Result<T>: a value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T v) : value_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  Result(Error e) : err_(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  template <typename U,
            typename = std::enable_if_t<std::is_convertible_v<U&&, T> &&
                                        !std::is_same_v<std::decay_t<U>, Error> &&
                                        !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& v) : value_(std::forward<U>(v)) {}  // NOLINT

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Error err_;
};

// ---- implementation of Errorf ----
namespace detail {
inline const Error* CauseOf(const CauseArg& c, const Error*) { return &c.Err; }
template <typename T>
const Error* CauseOf(const T&, const Error* found) {
  return found;
}
}  // namespace detail

template <typename... Args>
Error Errorf(FormatString<Args...> format, const Args&... args) {
  constexpr int kCauses = (0 + ... + static_cast<int>(detail::IsCause<Args>::value));
  static_assert(kCauses <= 1, "base::Errorf wraps one cause at most");
  std::string text = fmt::vformat(format.get(), fmt::make_format_args(detail::FormatArg<Args>{args}...));
  if constexpr (kCauses == 1) {
    const Error* cause = nullptr;
    ((cause = detail::CauseOf(args, cause)), ...);
    if (*cause) return Error::WrapFormatted(std::move(text), *cause);
  }
  return Error::New(std::move(text));
}

}  // namespace korvane::base

namespace korvane::base {
// Shared error value: an IP address or CIDR text that does not parse
// (InvalidArgument).
const Error& ErrInvalidIPAddrFormat();
}  // namespace korvane::base
