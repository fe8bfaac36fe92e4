// Stream interfaces of the content path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace korvane::base {

// End of stream: returned by Read/ReadAt when no more bytes follow.
const Error& EOF_();
// A stream ended before the expected number of bytes.
const Error& ErrUnexpectedEOF();
inline bool IsEOF(const Error& e) { return Is(e, EOF_()); }

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
};

// Closes c when the scope ends, whichever way it ends; the close error is
// dropped (the scope's own result already says what went wrong).
class CloseOnExit {
 public:
  explicit CloseOnExit(Closer& c) : c_(c) {}
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;
  ~CloseOnExit() { (void)c_.Close(); }

 private:
  Closer& c_;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes. Returns the count; at the end of the
  // stream returns 0 with EOF_(). A count > 0 may come with an error.
  virtual size_t Read(std::span<uint8_t> buf, Error* err) = 0;
};

class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual size_t ReadAt(std::span<uint8_t> buf, int64_t off, Error* err) = 0;
};

class Seeker {
 public:
  virtual ~Seeker() = default;
  // Absolute seek only (whence = start).
  virtual Result<int64_t> Seek(int64_t offset) = 0;
};

class ReadCloser : public Reader, public Closer {};
class ReadSeekCloser : public Reader, public Seeker, public Closer {};

// Reader-at with a size, closed after use (the content provider's reader).
class ReaderAtCloser : public ReaderAt, public Closer {
 public:
  virtual int64_t Size() const = 0;
};

// Reads until buf is full or an error; returns the count.
size_t ReadFull(Reader& r, std::span<uint8_t> buf, Error* err);
// Reads the whole stream.
Result<std::string> ReadAll(Reader& r);

}  // namespace korvane::base
