// Command-line flags with the usual single-dash conventions: -name value,
// -name=value, --name, boolean -name / -name=false, parsing stops at the
// first argument that is not a flag (or after "--").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace korvane::base {

class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual Error Set(const std::string& text) = 0;
  virtual std::string String() const = 0;
  virtual bool IsBool() const { return false; }
  virtual std::string TypeName() const { return "value"; }
};

enum class FlagErrorHandling { Continue, Exit };

class FlagSet {
 public:
  FlagSet(std::string name, FlagErrorHandling handling);

  std::string* String(const std::string& name, const std::string& def, const std::string& usage);
  bool* Bool(const std::string& name, bool def, const std::string& usage);
  int64_t* Int(const std::string& name, int64_t def, const std::string& usage);
  // Bind existing variables (set to def now).
  void StringVar(std::string* p, const std::string& name, const std::string& def, const std::string& usage);
  void BoolVar(bool* p, const std::string& name, bool def, const std::string& usage);
  void Var(std::unique_ptr<FlagValue> value, const std::string& name, const std::string& usage);

  // Returns the error also printed to the output; ErrHelp() on -h/-help.
  // With Exit handling: exit 0 on help, exit 2 on any other error.
  Error Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return rest_; }
  bool Parsed() const { return parsed_; }
  bool WasSet(const std::string& name) const { return set_.count(name) > 0; }

  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  // Where usage and errors go; defaults to standard error.
  void SetOutput(std::function<void(const std::string&)> out) { out_ = std::move(out); }
  void Print(const std::string& text) const;
  // The flag list, sorted by name, in the conventional two-line form.
  std::string Defaults() const;
  void PrintDefaults() const { Print(Defaults()); }
  const std::string& Name() const { return name_; }

  static const Error& ErrHelp();

 private:
  struct Flag {
    std::string Name, Usage, DefValue;
    std::unique_ptr<FlagValue> Value;
  };
  Error Fail(const Error& err);
  Result<bool> ParseOne(size_t* i, const std::vector<std::string>& args);

  std::string name_;
  FlagErrorHandling handling_;
  std::map<std::string, Flag> flags_;
  std::map<std::string, bool> set_;
  std::vector<std::string> rest_;
  std::function<void()> usage_;
  std::function<void(const std::string&)> out_;
  bool parsed_ = false;
  std::vector<std::unique_ptr<std::string>> strings_;
  std::vector<std::unique_ptr<bool>> bools_;
  std::vector<std::unique_ptr<int64_t>> ints_;
};

Result<bool> ParseBool(const std::string& text);

}  // namespace korvane::base
