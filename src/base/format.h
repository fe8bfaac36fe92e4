// Printf-style formatting with the verbs our log lines and error texts are
// written with, on {fmt}:
//   %v   a value in its default form: text as it is, integers in decimal,
//        true / false, lists as [a b], maps as map[k:v], records as {a b},
//        an empty optional or a null pointer as <nil>, a pointer to a record
//        as &{a b}
//   %+v  the same, records with their field names: {A:a B:b}
//   %s %d  as %v
//   %q   text quoted as Go's strconv.Quote quotes it
//   %x   integers in hexadecimal
//   %w   as %v; base::Errorf then wraps that error (base/error.h)
//   %%   a per cent sign
// A missing argument prints as %!v(MISSING), arguments left over as
// %!(EXTRA a, b).
//
// Sprintf translates the format into fmt's ("%+v" of the first argument
// becomes "{0:+v}") and lets fmt format the arguments. Each argument goes
// through the formatter of detail::GoArg<T> below, which prints the standard
// types in the forms above and hands every other type to its own
// fmt::formatter. A record describes its form with a formatter derived from
// StructFormatter whose format() writes the fields with Struct:
//
//   template <> struct fmt::formatter<korvane::oci::Layer> : korvane::base::StructFormatter {
//     format_context::iterator format(const korvane::oci::Layer& l, format_context& ctx) const {
//       return korvane::base::Struct(ctx.out(), plus).Field("Diff", l.Diff).Field("Blob", l.Blob).End();
//     }
//   };
//
// KORVANE_STRUCT_FORMATTER(T) declares such a formatter in a header; its
// format() is then defined beside the type's code.
//
// Only fmt/core.h is included here: the formatting itself is compiled once,
// in format.cpp and the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/core.h>

namespace korvane::base {

// Go's strconv.Quote.
std::string Quote(std::string_view s);

// A file mode in its symbolic form: -rwxr-xr-x, dtrwxrwxrwx, ugrwx------ ...
// (Go's os.FileMode bits: dir 1<<31, setuid 1<<23, setgid 1<<22, sticky
// 1<<20); %d prints the number.
struct FileMode {
  uint32_t bits = 0;
};
std::string FileModeString(uint32_t mode);

// One verb with its flag: %v, %+v, %q ...
struct GoSpec {
  char verb = 'v';
  bool plus = false;
};

// Base of the formatters of records: "{}" prints {a b}, "{:+}" {A:a B:b}.
struct StructFormatter {
  bool plus = false;
  constexpr fmt::format_parse_context::iterator parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    for (; it != ctx.end() && *it != '}'; ++it) {
      if (*it == '+') plus = true;
    }
    return it;
  }
};

// Declares the fmt formatter of record type T (use at global scope); define
// its format() with Struct in a .cpp file.
#define KORVANE_STRUCT_FORMATTER(T)                                          \
  template <>                                                               \
  struct fmt::formatter<T> : ::korvane::base::StructFormatter {             \
    format_context::iterator format(const T& v, format_context& ctx) const; \
  }

// Base of formatters that take no format spec (whatever is given is ignored).
struct PlainFormatter {
  constexpr fmt::format_parse_context::iterator parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
};

template <typename T>
fmt::appender FormatGo(fmt::appender out, const T& v, GoSpec spec);

// Writes one record: Struct(ctx.out(), plus).Field("A", a).Field("B", b).End().
// Field values print in their %v form (%+v when plus).
class Struct {
 public:
  Struct(fmt::appender out, bool plus) : out_(out), plus_(plus) { *out_++ = '{'; }
  template <typename T>
  Struct& Field(std::string_view name, const T& v) {
    if (!first_) *out_++ = ' ';
    first_ = false;
    if (plus_) out_ = fmt::format_to(out_, "{}:", name);
    out_ = FormatGo(out_, v, GoSpec{'v', plus_});
    return *this;
  }
  fmt::appender End() {
    *out_++ = '}';
    return out_;
  }

 private:
  fmt::appender out_;
  bool plus_;
  bool first_ = true;
};

namespace detail {

template <typename T>
struct GoArg {
  const T& v;
};

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The shortest text that reads back as v (%g), +Inf, -Inf, NaN.
fmt::appender AppendFloat(fmt::appender out, double v);

// Formats args (n of them, each a GoArg) by the Go format; *wrapIndex gets
// the index of the argument of the first %w (-1 when none).
std::string VSprintf(std::string_view format, fmt::format_args args, size_t n, int* wrapIndex);

}  // namespace detail

template <typename T>
fmt::appender FormatGo(fmt::appender out, const T& v, GoSpec spec) {
  if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    return FormatGo(out, std::string_view(v ? v : ""), spec);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    std::string_view s = v;
    if (spec.verb == 'q') return fmt::format_to(out, "{}", Quote(s));
    return fmt::format_to(out, "{}", s);
  } else if constexpr (std::is_same_v<T, bool>) {
    return fmt::format_to(out, "{}", v ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    using Wide = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
    if (spec.verb == 'x') return fmt::format_to(out, "{:x}", static_cast<Wide>(v));
    return fmt::format_to(out, "{}", static_cast<Wide>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return detail::AppendFloat(out, static_cast<double>(v));
  } else if constexpr (detail::IsVector<T>::value) {
    if (spec.verb != 'v' && spec.verb != 's' && spec.verb != 'd' && spec.verb != 'q') return out;
    *out++ = '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) *out++ = ' ';
      first = false;
      out = FormatGo(out, e, spec);
    }
    *out++ = ']';
    return out;
  } else if constexpr (detail::IsMap<T>::value) {
    out = fmt::format_to(out, "map[");
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) *out++ = ' ';
      first = false;
      out = FormatGo(out, key, spec);
      *out++ = ':';
      out = FormatGo(out, value, spec);
    }
    *out++ = ']';
    return out;
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!v) return fmt::format_to(out, "<nil>");
    return FormatGo(out, *v, spec);
  } else if constexpr (std::is_pointer_v<T>) {
    if (!v) return fmt::format_to(out, "<nil>");
    *out++ = '&';
    return FormatGo(out, *v, spec);
  } else if constexpr (std::is_same_v<T, FileMode>) {
    if (spec.verb == 'd') return fmt::format_to(out, "{}", v.bits);
    return fmt::format_to(out, "{}", FileModeString(v.bits));
  } else if constexpr (std::is_base_of_v<StructFormatter, fmt::formatter<T>>) {
    return spec.plus ? fmt::format_to(out, "{:+}", v) : fmt::format_to(out, "{}", v);
  } else {
    return fmt::format_to(out, "{}", v);
  }
}

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return detail::VSprintf(format, fmt::make_format_args(detail::GoArg<Args>{args}...), sizeof...(Args),
                          nullptr);
}

}  // namespace korvane::base

// Every argument of Sprintf: the format spec is the Go verb with its flag ("+v").
template <typename T>
struct fmt::formatter<korvane::base::detail::GoArg<T>> {
  korvane::base::GoSpec spec;
  constexpr format_parse_context::iterator parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    for (; it != ctx.end() && *it != '}'; ++it) {
      if (*it == '+') spec.plus = true;
      else spec.verb = *it;
    }
    return it;
  }
  format_context::iterator format(const korvane::base::detail::GoArg<T>& a, format_context& ctx) const {
    return korvane::base::FormatGo(ctx.out(), a.v, spec);
  }
};
