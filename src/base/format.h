// Formatting of our log lines and error texts, on {fmt}, with formats that
// are checked when the code compiles:
//
//   base::Sprintf("layer {} of {}: {:q}", i, n, name)
//
// Each {} takes the next argument in turn (a field names no argument), and
// there are as many fields as arguments. {{ and }} print a brace, everything
// else prints as it stands. A field prints its value in its default form:
//   text as it is, integers in decimal, true / false, floats in the fewest
//   digits that read back (+Inf, -Inf, NaN), lists as [a b], maps as
//   map[k:v], records as {a b}, an empty optional or a null pointer as <nil>,
//   a pointer to a record as &{a b}, a FileMode as -rwxr-xr-x, an error as
//   its text (<nil> for no error)
// A spec after the colon asks for another form; a value takes only the specs
// that mean something for it:
//   {:+}  records with their field names, {A:a B:b} (a record, or a list,
//         map, optional or pointer that holds records)
//   {:q}  text quoted with escapes, as Quote does (text, or lists of it)
//   {:x}  integers in hexadecimal
//   {:d}  a FileMode as its number
// A format with more or fewer fields than arguments, or a spec the value
// does not take, does not compile. base::Errorf (base/error.h) takes one
// more kind of argument, the error it wraps: base::Cause(err).
//
// Each argument goes through the formatter of detail::FormatArg<T> below: its
// parse() checks the spec against T (detail::TakesSpec) and its format()
// prints the value with FormatValue, which prints the standard types in the
// forms above and hands every other type to its own fmt::formatter. A record
// describes its form with a formatter derived from StructFormatter whose
// format() writes the fields with Struct:
//
//   template <> struct fmt::formatter<korvane::oci::Layer> : korvane::base::StructFormatter {
//     format_context::iterator format(const korvane::oci::Layer& l, format_context& ctx) const {
//       return korvane::base::Struct(ctx.out(), Plus).Field("Diff", l.Diff).Field("Blob", l.Blob).End();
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

// Text in double quotes, escaped so that the log line and error texts stay
// one printable line: \" \\ \n \t ..., \xff for a byte that is no UTF-8,
// \u2028 for a rune that does not print.
std::string Quote(std::string_view s);

// A file mode in its symbolic form: -rwxr-xr-x, dtrwxrwxrwx, ugrwx------ ...
// The bits are those of the file modes the service exchanges (permission
// bits, and dir 1<<31, setuid 1<<23, setgid 1<<22, sticky 1<<20, not the
// kernel's); {:d} prints the number.
struct FileMode {
  uint32_t Bits = 0;
};
std::string FileModeString(uint32_t mode);

// How a value prints: 'v' its default form, 'q' quoted, 'x' in hexadecimal,
// 'd' a FileMode's number; Plus: records with their field names.
struct ValueSpec {
  char Verb = 'v';
  bool Plus = false;
};

// Base of the formatters of records: "{}" prints {a b}, "{:+}" {A:a B:b};
// any other spec is an error.
struct StructFormatter {
  bool Plus = false;
  constexpr fmt::format_parse_context::iterator parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '+') {
      Plus = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') ctx.on_error("a record takes no format spec but +");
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

// Base of formatters that take no format spec (any spec is an error).
struct PlainFormatter {
  constexpr fmt::format_parse_context::iterator parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it != '}') ctx.on_error("this value takes no format spec");
    return it;
  }
};

template <typename T>
fmt::appender FormatValue(fmt::appender out, const T& v, ValueSpec spec);

// Writes one record: Struct(ctx.out(), Plus).Field("A", a).Field("B", b).End().
// Field values print in their default form ({:+} when plus).
class Struct {
 public:
  Struct(fmt::appender out, bool plus) : out_(out), plus_(plus) { *out_++ = '{'; }
  template <typename T>
  Struct& Field(std::string_view name, const T& v) {
    if (!first_) *out_++ = ' ';
    first_ = false;
    if (plus_) out_ = fmt::format_to(out_, "{}:", name);
    out_ = FormatValue(out_, v, ValueSpec{'v', plus_});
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
struct FormatArg {
  const T& Value;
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

// Whether a value of type T takes spec (the forms FormatValue prints T in).
template <typename T>
constexpr bool TakesSpec(ValueSpec spec) {
  const bool plain = !spec.Plus;
  if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*> ||
                std::is_convertible_v<const T&, std::string_view>) {
    return plain && (spec.Verb == 'v' || spec.Verb == 'q');
  } else if constexpr (std::is_same_v<T, bool> || std::is_floating_point_v<T>) {
    return plain && spec.Verb == 'v';
  } else if constexpr (std::is_integral_v<T>) {
    return plain && (spec.Verb == 'v' || spec.Verb == 'x');
  } else if constexpr (IsVector<T>::value) {
    return spec.Verb != 'x' && TakesSpec<typename T::value_type>(spec);  // FormatValue prints no list in hex
  } else if constexpr (IsOptional<T>::value) {
    return TakesSpec<typename T::value_type>(spec);
  } else if constexpr (IsMap<T>::value) {
    // {:+} where either side holds records; any other spec where both take it.
    if (spec.Plus) return TakesSpec<typename T::key_type>(spec) || TakesSpec<typename T::mapped_type>(spec);
    return TakesSpec<typename T::key_type>(spec) && TakesSpec<typename T::mapped_type>(spec);
  } else if constexpr (std::is_pointer_v<T>) {
    return TakesSpec<std::remove_cv_t<std::remove_pointer_t<T>>>(spec);
  } else if constexpr (std::is_same_v<T, FileMode>) {
    return plain && (spec.Verb == 'v' || spec.Verb == 'd');
  } else if constexpr (std::is_base_of_v<StructFormatter, fmt::formatter<T>>) {
    return spec.Verb == 'v';
  } else {
    return plain && spec.Verb == 'v';
  }
}

// Marks the arguments that are causes (base::Cause in base/error.h): only
// base::Errorf takes one.
template <typename T>
struct IsCause : std::false_type {};

// Not constexpr: calling them in a format checked at compile time is the
// compile error (their names say what is wrong).
inline void FormatFieldsNameNoArgument() {}
inline void FormatFieldsAndArgumentsDifferInNumber() {}

// The fields of a format fmt has checked: "{{" and "}}" are no fields.
constexpr size_t CountFields(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '}') {
      ++i;  // "}}"
    } else if (s[i] == '{') {
      if (s[i + 1] == '{') {
        ++i;
        continue;
      }
      if (s[i + 1] != '}' && s[i + 1] != ':') FormatFieldsNameNoArgument();
      ++n;
      while (s[i] != '}') ++i;
    }
  }
  return n;
}

// A format for args of types Args, checked when it is built from a literal
// (consteval): by fmt, as checked_ is built (every field has an argument,
// every spec is taken by its argument's FormatArg formatter), and for fields as
// many as arguments. checked_ is a member, built in the initializer list,
// because clang 14 refuses fmt's consteval constructor called in the body;
// its text cannot be read back in a constant expression, hence text_.
template <typename... Args>
class CheckedFormat {
 public:
  template <typename S, typename = std::enable_if_t<std::is_convertible_v<const S&, std::string_view>>>
  consteval CheckedFormat(const S& text) : checked_(text), text_(text) {  // NOLINT(google-explicit-constructor)
    if (CountFields(std::string_view(text_.data(), text_.size())) != sizeof...(Args)) {
      FormatFieldsAndArgumentsDifferInNumber();
    }
  }
  constexpr fmt::string_view get() const { return text_; }

 private:
  fmt::format_string<FormatArg<Args>...> checked_;
  fmt::string_view text_;
};

}  // namespace detail

// The format parameter of the formatting functions: a literal, checked
// against the types of the arguments that follow it (deduced from them only).
template <typename... Args>
using FormatString = detail::CheckedFormat<std::type_identity_t<Args>...>;

template <typename T>
fmt::appender FormatValue(fmt::appender out, const T& v, ValueSpec spec) {
  if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    return FormatValue(out, std::string_view(v ? v : ""), spec);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    std::string_view s = v;
    if (spec.Verb == 'q') return fmt::format_to(out, "{}", Quote(s));
    return fmt::format_to(out, "{}", s);
  } else if constexpr (std::is_same_v<T, bool>) {
    return fmt::format_to(out, "{}", v ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    using Wide = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
    if (spec.Verb == 'x') return fmt::format_to(out, "{:x}", static_cast<Wide>(v));
    return fmt::format_to(out, "{}", static_cast<Wide>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return detail::AppendFloat(out, static_cast<double>(v));
  } else if constexpr (detail::IsVector<T>::value) {
    if (spec.Verb != 'v' && spec.Verb != 's' && spec.Verb != 'd' && spec.Verb != 'q') return out;
    *out++ = '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) *out++ = ' ';
      first = false;
      out = FormatValue(out, e, spec);
    }
    *out++ = ']';
    return out;
  } else if constexpr (detail::IsMap<T>::value) {
    out = fmt::format_to(out, "map[");
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) *out++ = ' ';
      first = false;
      out = FormatValue(out, key, spec);
      *out++ = ':';
      out = FormatValue(out, value, spec);
    }
    *out++ = ']';
    return out;
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!v) return fmt::format_to(out, "<nil>");
    return FormatValue(out, *v, spec);
  } else if constexpr (std::is_pointer_v<T>) {
    if (!v) return fmt::format_to(out, "<nil>");
    *out++ = '&';
    return FormatValue(out, *v, spec);
  } else if constexpr (std::is_same_v<T, FileMode>) {
    if (spec.Verb == 'd') return fmt::format_to(out, "{}", v.Bits);
    return fmt::format_to(out, "{}", FileModeString(v.Bits));
  } else if constexpr (std::is_base_of_v<StructFormatter, fmt::formatter<T>>) {
    return spec.Plus ? fmt::format_to(out, "{:+}", v) : fmt::format_to(out, "{}", v);
  } else {
    return fmt::format_to(out, "{}", v);
  }
}

template <typename... Args>
std::string Sprintf(FormatString<Args...> format, const Args&... args) {
  static_assert((!detail::IsCause<Args>::value && ...), "a cause is an argument of base::Errorf only");
  return fmt::vformat(format.get(), fmt::make_format_args(detail::FormatArg<Args>{args}...));
}

}  // namespace korvane::base

// Every argument of Sprintf: the spec is empty or one of + q x d, and one
// that T takes.
template <typename T>
struct fmt::formatter<korvane::base::detail::FormatArg<T>> {
  constexpr format_parse_context::iterator parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it == ctx.end() || *it == '}') return it;
    const char c = *it++;
    if (c == '+') {
      spec_.Plus = true;
    } else if (c == 'q' || c == 'x' || c == 'd') {
      spec_.Verb = c;
    } else {
      ctx.on_error("a format spec is one of + q x d");
    }
    if (it != ctx.end() && *it != '}') ctx.on_error("a format spec is one of + q x d");
    if (!korvane::base::detail::TakesSpec<T>(spec_)) ctx.on_error("the argument does not take this format spec");
    return it;
  }
  format_context::iterator format(const korvane::base::detail::FormatArg<T>& a, format_context& ctx) const {
    return korvane::base::FormatValue(ctx.out(), a.Value, spec_);
  }
 private:
  korvane::base::ValueSpec spec_;
};
