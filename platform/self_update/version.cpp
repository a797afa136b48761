/*
 * Parses strict semantic versions, writes them back as text and puts them in order. Parsing cuts
 * the text into three numbers, pre-release identifiers and build identifiers, and gives nothing
 * when a part breaks the rules. The order looks at the numbers first, then the pre-release, then
 * the build metadata, and both identifier lists go through the same comparison.
 */
#include "platform/self_update/version.hpp"

#include <algorithm>
#include <tuple>

#include "common/text.hpp"

namespace platform::self_update {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// A number without leading zeros that fits 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
  // "0" passes, "01" does not.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before it can happen. With v = 1844674407370955161 a next digit 5 gives
    // the largest 64-bit value and passes; for 6 the limit drops to ...160 and the number is
    // refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Identifiers compared as pre-releases are: numeric ones numerically and before alphanumeric ones, the others
// by their bytes; a shorter list that is a prefix of a longer one orders first.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = all_digits(a[i]), bn = all_digits(b[i]);
    // Compared as text because identifiers, unlike the three numbers, may exceed 64 bits. Without
    // leading zeros the longer one is larger: "2" comes before "11".
    if (an && bn) {
      // Equal-length digit strings compare as numbers; leading zeros only occur in build metadata.
      std::string_view x = a[i], y = b[i];
      while (x.size() > 1 && x[0] == '0') x.remove_prefix(1);
      while (y.size() > 1 && y[0] == '0') y.remove_prefix(1);
      if (x.size() != y.size()) return x.size() <=> y.size();
      if (auto c = x.compare(y); c != 0) return c <=> 0;
      continue;
    }
    if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
    if (auto c = a[i].compare(b[i]); c != 0) return c <=> 0;
  }
  return a.size() <=> b.size();
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  std::string_view pre, build;
  // The flags tell "0.4.0-" from "0.4.0": a separator with nothing after it must be refused.
  bool has_pre = false, has_build = false;
  // The plus is sought first because build metadata may contain dashes: in "1.0.0+a-b" the dash
  // starts no pre-release.
  if (std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  auto parts = common::split_at(core, '.');
  if (parts.size() != 3) return std::nullopt;
  auto major = number(parts[0]), minor = number(parts[1]), patch = number(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (has_pre) {
    for (std::string_view id : common::split_at(pre, '.')) {
      if (!identifier_chars(id)) return std::nullopt;
      // Only pre-releases refuse leading zeros; "1.0.0+007" is accepted.
      if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  if (has_build) {
    for (std::string_view id : common::split_at(build, '.')) {
      if (!identifier_chars(id)) return std::nullopt;
      v.build.emplace_back(id);
    }
  }
  return v;
}

std::string SemVer::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  // The first identifier gets the dash and the others a dot; an empty list adds nothing.
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
  for (std::size_t i = 0; i < build.size(); ++i) out += (i == 0 ? "+" : ".") + build[i];
  return out;
}

std::strong_ordering SemVer::operator<=>(const SemVer& o) const {
  if (auto c = std::tie(major, minor, patch) <=> std::tie(o.major, o.minor, o.patch); c != 0) return c;
  // A pre-release orders before the release itself.
  if (pre.empty() != o.pre.empty()) return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_identifiers(pre, o.pre); c != 0) return c;
  // Build metadata last: with it after without it.
  if (build.empty() != o.build.empty())
    return build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  // The standard ignores build metadata when ordering; here it decides between otherwise equal
  // versions, so 0.4.0+1 comes after 0.4.0.
  return compare_identifiers(build, o.build);
}

}  // namespace platform::self_update
