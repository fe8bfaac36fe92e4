/*
 * Builds errors as chains of shared nodes and answers questions about them. An error without a
 * node means success, and it also ends each walk along a chain. Unwrap follows any cause, while
 * Cause follows only those attached by Wrap; Is uses the first walk, RootCause the second, and
 * ClassOf both in turn. A failed system call becomes two nodes: an outer one with the full text
 * and an inner one whose kind carries the errno.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace korvane::base {

namespace {
const std::string kEmpty;
}

const std::string& Error::Text() const { return node_ ? node_->Text : kEmpty; }

Error Error::Unwrap() const {
  if (!node_ || !node_->Cause) return Error();
  return Error(node_->Cause);
}

Error Error::Cause() const {
  if (!node_ || !node_->Cause || !node_->AnswersCause) return Error();
  return Error(node_->Cause);
}

Error Error::New(std::string text, std::shared_ptr<const Kind> kind) {
  auto n = std::make_shared<ErrorNode>();
  // Copied before text is moved from on the next line; the order matters.
  n->Message = text;
  n->Text = std::move(text);
  n->Kind = std::move(kind);
  return Error(std::move(n));
}

Error Error::Wrap(std::string msg, const Error& cause, std::shared_ptr<const Kind> kind) {
  auto n = std::make_shared<ErrorNode>();
  // Wrapping "EOF" with "read" gives the text "read: EOF"; with an empty cause the message stands
  // alone.
  n->Text = cause ? msg + ": " + cause.Text() : msg;
  n->Message = std::move(msg);
  n->Cause = cause.node_;
  n->AnswersCause = true;
  n->Kind = std::move(kind);
  return Error(std::move(n));
}

// The text is taken as complete, so the caller must have worked the cause's words into it.
// RootCause stops at such an error, though Unwrap still reaches the cause.
Error Error::WrapFormatted(std::string text, const Error& cause, std::shared_ptr<const Kind> kind) {
  auto n = std::make_shared<ErrorNode>();
  n->Message = text;
  n->Text = std::move(text);
  n->Cause = cause.node_;
  n->AnswersCause = false;
  n->Kind = std::move(kind);
  return Error(std::move(n));
}

bool Is(const Error& err, const Error& target) {
  // An empty target matches only an empty err.
  if (!target) return !err;
  for (Error e = err; e; e = e.Unwrap()) {
    if (e.SameAs(target)) return true;
  }
  return false;
}

Error RootCause(const Error& err) {
  Error e = err;
  while (true) {
    Error c = e.Cause();
    if (!c) return e;
    e = c;
  }
}

ErrorClass ClassOf(const Error& err) {
  ErrorClass best = ErrorClass::None;
  // Layers added by Wrap are skipped, so their kinds have no say. From the root cause on, the
  // lowest class other than None wins, which makes the order of the ErrorClass enumerators
  // significant.
  for (Error e = RootCause(err); e; e = e.Unwrap()) {
    const Kind* k = e.KindData();
    if (!k) continue;
    const ErrorClass c = k->Class(e);
    if (c != ErrorClass::None && (best == ErrorClass::None || c < best)) best = c;
  }
  return best;
}

Error Classified(std::string text, ErrorClass c) {
  return Error::New(std::move(text), std::make_shared<ClassKind>(c));
}

namespace {
ErrorClass SystemClass(const Error& self) {
  // An error without an errno yields 0 from ErrnoOf and so counts as System.
  return ErrnoOf(self) == ENOSPC ? ErrorClass::NoSpace : ErrorClass::System;
}
}  // namespace

ErrorClass SyscallKind::Class(const Error& self) const { return SystemClass(self); }
ErrorClass PathKind::Class(const Error& self) const { return SystemClass(self); }

Error Errno(int errnum) {
  return Error::New(std::strerror(errnum), std::make_shared<ErrnoKind>(errnum));
}

Error SyscallError(const std::string& syscall, int errnum) {
  return Error::WrapFormatted(syscall + ": " + std::strerror(errnum), Errno(errnum),
                              std::make_shared<SyscallKind>(syscall));
}

Error PathError(const std::string& op, const std::string& path, int errnum) {
  // The errno's own error goes in as the cause, which lets ErrnoOf recover the number from the
  // chain instead of the text.
  return Error::WrapFormatted(op + " " + path + ": " + std::strerror(errnum), Errno(errnum),
                              std::make_shared<PathKind>(op, path));
}

int ErrnoOf(const Error& err) {
  const auto* k = As<ErrnoKind>(err);
  return k ? k->Errnum : 0;
}

bool IsNotFound(const Error& err) { return As<NotFoundKind>(err) != nullptr; }
bool IsAlreadyExists(const Error& err) { return As<AlreadyExistsKind>(err) != nullptr; }

Error NotFound(std::string text, const Error& wraps) {
  auto k = std::make_shared<NotFoundKind>();
  // The text is used as given; wraps adds only a cause to the chain, not words.
  if (wraps) return Error::WrapFormatted(std::move(text), wraps, k);
  return Error::New(std::move(text), k);
}

Error AlreadyExists(std::string text, const Error& wraps) {
  auto k = std::make_shared<AlreadyExistsKind>();
  if (wraps) return Error::WrapFormatted(std::move(text), wraps, k);
  return Error::New(std::move(text), k);
}

}  // namespace korvane::base

namespace korvane::base {
const Error& ErrInvalidIPAddrFormat() {
  // Built once, on the first call; callers share this one error.
  static const Error e = Classified("Invalid ip address format", ErrorClass::InvalidArgument);
  return e;
}
}  // namespace korvane::base
