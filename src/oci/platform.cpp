/*
 * Builds the matcher that decides which platforms are accepted and which is preferred. Only turns
 * one requested platform into a list in order of preference, and the matcher judges a candidate by
 * its position there. Both sides pass through Normalize, so "x86_64" and "amd64" compare equal.
 */
#include "oci/platform.h"

#include <algorithm>

#include "base/strings.h"

namespace korvane::oci {

namespace {
class OrderedMatcher : public PlatformMatcher {
 public:
  explicit OrderedMatcher(std::vector<Platform> accepted) : accepted_(std::move(accepted)) {}

  bool Match(const Platform& p) const override { return Rank(p) < accepted_.size(); }

  bool Less(const Platform& a, const Platform& b) const override { return Rank(a) < Rank(b); }

 private:
  // Position of the equal entry, or the list's size when there is none, so unaccepted platforms
  // sort last.
  size_t Rank(const Platform& p) const {
    Platform n = Normalize(p);
    for (size_t i = 0; i < accepted_.size(); ++i) {
      const auto& a = accepted_[i];
      if (a.OS == n.OS && a.Architecture == n.Architecture && a.Variant == n.Variant) return i;
    }
    return accepted_.size();
  }
  std::vector<Platform> accepted_;
};
}  // namespace

Platform Normalize(Platform p) {
  p.OS = base::ToLower(p.OS);
  if (p.OS.empty()) p.OS = "linux";
  p.Architecture = base::ToLower(p.Architecture);
  if (p.Architecture == "x86_64" || p.Architecture == "x86-64" || p.Architecture == "amd64") {
    p.Architecture = "amd64";
    if (p.Variant == "v1") p.Variant.clear();
  } else if (p.Architecture == "i386") {
    p.Architecture = "386";
  }
  return p;
}

std::shared_ptr<const PlatformMatcher> Only(const Platform& p) {
  Platform first = Normalize(p);
  std::vector<Platform> accepted{Platform{first.Architecture, first.OS, "", {}, first.Variant}};
  // For linux/amd64 the list is amd64 at rank 0, 386 at rank 1; amd64 with variant "v2" gets no
  // 386 entry.
  if (first.Architecture == "amd64" && first.Variant.empty()) {
    accepted.push_back(Platform{"386", first.OS, "", {}, ""});
  }
  return std::make_shared<OrderedMatcher>(std::move(accepted));
}

}  // namespace korvane::oci
