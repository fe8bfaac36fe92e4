// The wording of JSON syntax errors. nlohmann's reader finds a syntax error
// but words it in its own terms; the service's texts name the byte that is
// refused and where the grammar stood ("invalid character 'x' after object
// key", "unexpected end of JSON input", "invalid UTF-8 in string literal").
// jsonread.cpp hands the text over at the error, with where its last valid
// token ended; this scanner reads on from there to the byte it refuses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane::base::json {

inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Where the text is in its grammar after the last value event.
enum class After { Start, ObjectOpen, Key, Member, ArrayOpen, Element, Top };

// Where a syntax error was found.
struct SyntaxErrorAt {
  std::string_view Text;       // the whole JSON text
  size_t From = 0;             // where the last valid token ended
  After State = After::Start;  // the grammar's state there
};

// The text of the syntax error the scan from at.From finds; "" when it finds
// none (the caller then keeps nlohmann's own words).
std::string SyntaxErrorText(const SyntaxErrorAt& at);

}  // namespace korvane::base::json
