#pragma once
// Semantic versions as the self-updater and the release feed compare them: MAJOR.MINOR.PATCH, an optional
// pre-release after "-" and optional build metadata after "+", parsed strictly (no "v", no spaces, no missing
// part, no leading zeros in numbers). Ordered by the usual precedence and then by build metadata, so a version
// with build metadata orders after the same version without it.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::self_update {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers after "-"
  std::vector<std::string> build;  // dot-separated identifiers after "+"

  // The canonical text, e.g. "0.5.0-beta.1+win".
  std::string text() const;
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

std::optional<SemVer> parse_semver(std::string_view text);

}  // namespace platform::self_update
