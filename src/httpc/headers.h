// The header list of a request or a response.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace korvane::httpc {

// Ordered, multi-valued header list (names compared without regard to case).
class Headers {
 public:
  void Add(std::string name, std::string value) { h_.emplace_back(std::move(name), std::move(value)); }
  void Set(const std::string& name, std::string value);
  void Del(const std::string& name);
  // First value or "".
  std::string Get(const std::string& name) const;
  std::vector<std::string> Values(const std::string& name) const;
  bool Has(const std::string& name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return h_; }

 private:
  std::vector<std::pair<std::string, std::string>> h_;
};

}  // namespace korvane::httpc
