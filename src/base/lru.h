// A process-wide cache of shared objects by key that keeps the objects no
// caller holds for later callers, up to its owner's rule: the idle entries go
// the longest unused first, while the rule says so (too many of them, or
// unused too long). The HTTP transports (one per client settings) and the
// registry hosts' schedulers are kept this way.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvane::base {

template <typename T>
class SharedLru {
 public:
  using Clock = std::chrono::steady_clock;
  // Whether the longest unused idle entry goes: its object, when it was last
  // asked for, and how many idle entries there are (itself included).
  using DropRule = std::function<bool(const T& value, Clock::time_point lastAsked, size_t idle)>;

  explicit SharedLru(DropRule drop) : drop_(std::move(drop)) {}

  // The object under key, made by make() when there is none; then the idle
  // entries that the rule drops go (destroyed after the lock is released).
  template <typename Make>
  std::shared_ptr<T> Get(const std::string& key, Make&& make) {
    std::vector<std::shared_ptr<T>> dropped;  // declared first: destroyed outside the lock
    std::lock_guard lk(mu_);
    const auto now = Clock::now();
    auto it = entries_.find(key);
    if (it == entries_.end()) it = entries_.emplace(key, Entry{make(), now}).first;
    it->second.LastAsked = now;
    std::shared_ptr<T> got = it->second.Value;
    for (;;) {
      auto victim = entries_.end();
      size_t idle = 0;
      for (auto i = entries_.begin(); i != entries_.end(); ++i) {
        if (i->second.Value.use_count() > 1) continue;  // a caller holds it
        idle++;
        if (victim == entries_.end() || i->second.LastAsked < victim->second.LastAsked) victim = i;
      }
      if (victim == entries_.end() || !drop_(*victim->second.Value, victim->second.LastAsked, idle)) break;
      dropped.push_back(std::move(victim->second.Value));
      entries_.erase(victim);
    }
    return got;
  }

 private:
  struct Entry {
    std::shared_ptr<T> Value;
    Clock::time_point LastAsked;
  };

  const DropRule drop_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

}  // namespace korvane::base
