/*
 * Holds the two end-of-stream errors and the loops that drain a Reader into a fixed buffer or a
 * string.
 */
#include "base/io.h"

namespace korvane::base {

const Error& EOF_() {
  static const Error e = New("EOF");
  return e;
}

const Error& ErrUnexpectedEOF() {
  static const Error e = New("unexpected EOF");
  return e;
}

size_t ReadFull(Reader& r, std::span<uint8_t> buf, Error* err) {
  size_t total = 0;
  *err = Error();
  while (total < buf.size()) {
    Error e;
    size_t n = r.Read(buf.subspan(total), &e);
    total += n;
    if (e) {
      // The end is clean only before the first byte; a partly filled buffer is an unexpected end,
      // and a full one is success.
      if (IsEOF(e)) *err = total == 0 ? EOF_() : (total < buf.size() ? ErrUnexpectedEOF() : Error());
      else *err = e;
      return total;
    }
  }
  return total;
}

Result<std::string> ReadAll(Reader& r) {
  std::string out;
  uint8_t buf[32768];
  while (true) {
    Error e;
    size_t n = r.Read(buf, &e);
    // Append before looking at e, since the last bytes may arrive together with the error.
    out.append(reinterpret_cast<const char*>(buf), n);
    if (e) {
      if (IsEOF(e)) return out;
      return e;
    }
  }
}

}  // namespace korvane::base
