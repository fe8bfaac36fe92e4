/*
 * Keeps a name-sorted table of command-line flags and parses an argument list against it. Each
 * typed registration wraps a pointer to its variable in a FlagValue and goes through Var; Parse
 * then calls ParseOne until the flags end, and each value is written through that pointer at once.
 * Errors and help requests leave through Fail, which prints and may end the process. Flags have to
 * be registered before Parse, because an unknown name is an error.
 */
#include "base/flags.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fd.h"

namespace korvane::base {

namespace {

class StringValue : public FlagValue {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  Error Set(const std::string& t) override { *p_ = t; return Error(); }
  std::string String() const override { return *p_; }
  std::string TypeName() const override { return "string"; }
 private:
  std::string* p_;
};

class BoolValue : public FlagValue {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  Error Set(const std::string& t) override {
    auto r = ParseBool(t);
    if (!r.ok()) return r.error();
    *p_ = *r;
    return Error();
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBool() const override { return true; }
 private:
  bool* p_;
};

class IntValue : public FlagValue {
 public:
  explicit IntValue(int64_t* p) : p_(p) {}
  Error Set(const std::string& t) override {
    if (t.empty()) return New("parse error");
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    // Base 0 reads the radix from the prefix: "0x10" stores 16 and "010" stores 8.
    long long v = std::strtoll(t.c_str(), &end, 0);
    if (*end != '\0') return New("parse error");
    if (errno == ERANGE) return New("value out of range");
    *p_ = v;
    return Error();
  }
  std::string String() const override { return std::to_string(*p_); }
  std::string TypeName() const override { return "int"; }
 private:
  int64_t* p_;
};

}  // namespace

Result<bool> ParseBool(const std::string& t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") return false;
  return New("parse error");
}

const Error& FlagSet::ErrHelp() {
  // Is compares node identity, not text, so a help request is recognised only through this one
  // shared value.
  static const Error e = New("flag: help requested");
  return e;
}

FlagSet::FlagSet(std::string name, FlagErrorHandling handling)
    : name_(std::move(name)), handling_(handling) {}

std::string* FlagSet::String(const std::string& name, const std::string& def, const std::string& usage) {
  // The set owns the variable; the separate allocation keeps the returned pointer valid when the
  // vector grows.
  strings_.push_back(std::make_unique<std::string>(def));
  auto* p = strings_.back().get();
  Var(std::make_unique<StringValue>(p), name, usage);
  return p;
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  bools_.push_back(std::make_unique<bool>(def));
  auto* p = bools_.back().get();
  Var(std::make_unique<BoolValue>(p), name, usage);
  return p;
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, const std::string& usage) {
  ints_.push_back(std::make_unique<int64_t>(def));
  auto* p = ints_.back().get();
  Var(std::make_unique<IntValue>(p), name, usage);
  return p;
}

void FlagSet::StringVar(std::string* p, const std::string& name, const std::string& def, const std::string& usage) {
  *p = def;
  Var(std::make_unique<StringValue>(p), name, usage);
}

void FlagSet::BoolVar(bool* p, const std::string& name, bool def, const std::string& usage) {
  *p = def;
  Var(std::make_unique<BoolValue>(p), name, usage);
}

void FlagSet::Var(std::unique_ptr<FlagValue> value, const std::string& name, const std::string& usage) {
  Flag f;
  f.Name = name;
  f.Usage = usage;
  // Read back from the variable, which is why StringVar and BoolVar store the default before they
  // call Var.
  f.DefValue = value->String();
  f.Value = std::move(value);
  // A second registration under the same name replaces the first, whose variable is then no longer
  // written by parsing.
  flags_[name] = std::move(f);
}

void FlagSet::Print(const std::string& text) const {
  if (out_) {
    out_(text);
    return;
  }
  (void)base::WriteAll(2, text);
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    std::string type = f.Value->IsBool() ? "" : f.Value->TypeName();
    if (!type.empty()) line += " " + type;
    // Only a one-letter flag without a type name, such as "  -v", fits in four characters and
    // keeps its usage on the same line.
    if (line.size() <= 4) line += "\t";
    else line += "\n    \t";
    std::string usage = f.Usage;
    // The replacement is six characters long; stepping over it keeps the search from finding the
    // newline it just inserted.
    for (size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6) usage.replace(p, 1, "\n    \t");
    line += usage;
    bool zero = f.DefValue.empty() || f.DefValue == "false" || f.DefValue == "0";
    if (!zero) {
      if (type == "string") line += " (default " + Quote(f.DefValue) + ")";
      else line += " (default " + f.DefValue + ")";
    }
    out += line + "\n";
  }
  return out;
}

Error FlagSet::Fail(const Error& err) {
  if (!Is(err, ErrHelp())) Print(err.Text() + "\n");
  if (usage_) usage_();
  else {
    Print(name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n");
    PrintDefaults();
  }
  if (handling_ == FlagErrorHandling::Exit) std::exit(Is(err, ErrHelp()) ? 0 : 2);
  return err;
}

// Returns true after one flag is consumed and false where the flags end. In the false case *i is
// the first unread argument: past a "--", but still on a plain word or a lone "-".
Result<bool> FlagSet::ParseOne(size_t* i, const std::vector<std::string>& args) {
  if (*i >= args.size()) return false;
  const std::string& s = args[*i];
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags
      ++*i;
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') return Errorf("bad flag syntax: {}", s);
  ++*i;
  bool hasValue = false;
  std::string value;
  // Only the first "=" splits: "-env=A=B" gives the name "env" and the value "A=B".
  auto eq = name.find('=');
  if (eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name = name.substr(0, eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") return ErrHelp();
    return Errorf("flag provided but not defined: -{}", name);
  }
  FlagValue& v = *it->second.Value;
  // A boolean never takes the next argument: in "-v false" the flag becomes true and "false" ends
  // the flags as a plain argument.
  if (v.IsBool()) {
    if (hasValue) {
      if (Error e = v.Set(value)) return Errorf("invalid boolean value {:q} for -{}: {}", value, name, e);
    } else {
      if (Error e = v.Set("true")) return Errorf("invalid boolean flag {}: {}", name, e);
    }
  } else {
    if (!hasValue && *i < args.size()) {
      hasValue = true;
      value = args[(*i)++];
    }
    if (!hasValue) return Errorf("flag needs an argument: -{}", name);
    if (Error e = v.Set(value)) return Errorf("invalid value {:q} for flag -{}: {}", value, name, e);
  }
  set_[name] = true;
  return true;
}

// On an error, flags parsed earlier keep their new values and Args() is not updated.
Error FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  size_t i = 0;
  while (true) {
    auto r = ParseOne(&i, args);
    if (!r.ok()) return Fail(r.error());
    if (!*r) break;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return Error();
}

}  // namespace korvane::base
