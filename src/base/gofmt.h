// Printf-style formatting with the verbs our log lines and error texts use:
// %s %v %+v %d %q %w %x %%. Values print through GoPrint overloads found by
// argument-dependent lookup, so records define their own default form
// ({a b}) and field-named form ({A:a B:b}) next to their declaration.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korvane::base {

struct FmtSpec {
  char verb = 'v';
  bool plus = false;   // %+v: field names
  bool sharp = false;  // %#v (printed like %v)
};

class FmtArg {
 public:
  template <typename T>
  static FmtArg Of(const T& v) {
    FmtArg a;
    a.p_ = &v;
    a.fn_ = [](std::string& out, const void* p, const FmtSpec& s) {
      GoPrint(out, *static_cast<const T*>(p), s);
    };
    a.isError_ = IsErrorType<T>();
    return a;
  }
  void Print(std::string& out, const FmtSpec& s) const { fn_(out, p_, s); }
  const void* Ptr() const { return p_; }
  bool IsError() const { return isError_; }

 private:
  template <typename T>
  static constexpr bool IsErrorType();
  const void* p_ = nullptr;
  void (*fn_)(std::string&, const void*, const FmtSpec&) = nullptr;
  bool isError_ = false;
};

// Formats; returns the index of the argument consumed by %w in *wrapIndex (-1 if none).
std::string SprintfArgs(std::string_view format, const FmtArg* args, size_t n,
                        int* wrapIndex = nullptr);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return SprintfArgs(format, nullptr, 0);
  } else {
    const FmtArg arr[] = {FmtArg::Of(args)...};
    return SprintfArgs(format, arr, sizeof...(Args));
  }
}

// Go's strconv.Quote.
std::string Quote(std::string_view s);

// ---- GoPrint for standard types ----
void GoPrint(std::string& out, std::string_view s, const FmtSpec& spec);
inline void GoPrint(std::string& out, const std::string& s, const FmtSpec& spec) {
  GoPrint(out, std::string_view(s), spec);
}
inline void GoPrint(std::string& out, const char* s, const FmtSpec& spec) {
  GoPrint(out, std::string_view(s ? s : ""), spec);
}
template <size_t N>
void GoPrint(std::string& out, const char (&s)[N], const FmtSpec& spec) {
  GoPrint(out, std::string_view(s), spec);
}
void GoPrint(std::string& out, bool b, const FmtSpec& spec);
void GoPrintInt(std::string& out, int64_t v, const FmtSpec& spec);
void GoPrintUint(std::string& out, uint64_t v, const FmtSpec& spec);
void GoPrint(std::string& out, double v, const FmtSpec& spec);
template <typename T, typename std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
void GoPrint(std::string& out, T v, const FmtSpec& spec) {
  if constexpr (std::is_signed_v<T>) GoPrintInt(out, v, spec);
  else GoPrintUint(out, v, spec);
}
template <typename T>
void GoPrint(std::string& out, const std::vector<T>& v, const FmtSpec& spec) {
  if (spec.verb == 'q' || spec.verb == 's' || spec.verb == 'd' || spec.verb == 'v') {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      GoPrint(out, e, spec);
    }
    out += ']';
  }
}
template <typename K, typename V>
void GoPrint(std::string& out, const std::map<K, V>& m, const FmtSpec& spec) {
  out += "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    GoPrint(out, k, spec);
    out += ':';
    GoPrint(out, v, spec);
  }
  out += ']';
}
template <typename T>
void GoPrint(std::string& out, const std::optional<T>& o, const FmtSpec& spec) {
  if (!o) { out += "<nil>"; return; }
  GoPrint(out, *o, spec);
}
// A pointer to a record prints as "&" and the record; a null one as <nil>.
template <typename T>
void GoPrint(std::string& out, const T* p, const FmtSpec& spec) {
  if (!p) { out += "<nil>"; return; }
  out += '&';
  GoPrint(out, *p, spec);
}

// Helper for records: GoStruct(out, spec).Field("A", a).Field("B", b).End();
class GoStruct {
 public:
  GoStruct(std::string& out, const FmtSpec& spec) : out_(out), spec_(spec) { out_ += '{'; }
  template <typename T>
  GoStruct& Field(std::string_view name, const T& v) {
    if (!first_) out_ += ' ';
    first_ = false;
    if (spec_.plus) { out_ += name; out_ += ':'; }
    FmtSpec inner = spec_;
    inner.verb = 'v';
    GoPrint(out_, v, inner);
    return *this;
  }
  void End() { out_ += '}'; }

 private:
  std::string& out_;
  FmtSpec spec_;
  bool first_ = true;
};

// A file mode in its symbolic form: -rwxr-xr-x, dtrwxrwxrwx, ugrwx------ ...
// (Go's os.FileMode bits: dir 1<<31, setuid 1<<23, setgid 1<<22, sticky 1<<20).
struct FileMode {
  uint32_t bits = 0;
};
std::string FileModeString(uint32_t mode);
inline void GoPrint(std::string& out, const FileMode& m, const FmtSpec& spec) {
  if (spec.verb == 'd') GoPrintUint(out, m.bits, spec);
  else out += FileModeString(m.bits);
}

class Error;
template <typename T>
constexpr bool FmtArg::IsErrorType() {
  return std::is_same_v<T, Error>;
}

}  // namespace korvane::base
