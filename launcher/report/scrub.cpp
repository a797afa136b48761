/*
 * Replaces known folders and names in report texts with placeholders. build_scrub_rules turns the
 * settings and system facts into rules through add_path_rule and add_name_rule, which turn away
 * texts too short or too unusual to match reliably. add_rule stores each one as folded characters
 * and keeps the list in the order it must be tried. scrub_text then walks a text once and takes
 * the first rule that match_at accepts at each position, so the order of the list decides which
 * placeholder wins. redact_env_value puts a check of the variable's name in front of that.
 */
#include "launcher/report/scrub.hpp"

#include <unicode/uchar.h>

#include <algorithm>

#include "common/files.hpp"
#include "common/text.hpp"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// Turns invalid bytes into U+FFFD and always advances by at least one byte, so malformed text
// cannot stall the loop.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    common::Utf8Decoded d = common::decode_utf8(text, i);
    out.push_back(d.valid ? d.cp : U'\uFFFD');
    i += d.length ? d.length : 1;
  }
  return out;
}

// Maps one character to exactly one character, which lets a pattern be compared unit by unit.
// ASCII and Latin-1 are handled without a library call: U+00C9 becomes U+00E9, while U+00D7, the
// multiplication sign, has no lower case and is skipped.
char32_t fold(char32_t c) {
  if (c < 0x80) return (c >= U'A' && c <= U'Z') ? c + 32 : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c >= 0x100) return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
  return c;
}

bool is_separator(char32_t c) { return c == U'/' || c == U'\\'; }

bool alphanumeric(char32_t c) {
  if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9')) return true;
  // U+00AA is the first alphabetic character beyond ASCII and U+00B2 the first numeric one, so the
  // two limits spare lookups that could only fail.
  if (c >= 0xAA && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  if (c >= 0xB2) {
    int8_t t = u_charType(static_cast<UChar32>(c));
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
  }
  return false;
}

void add_rule(ScrubRules& rules, const std::vector<char32_t>& text, std::string_view placeholder, bool path) {
  ScrubRule rule;
  rule.placeholder = std::string(placeholder);
  // The length counts the characters of the text as given, before runs of separators are joined,
  // so it can exceed the size of the pattern.
  rule.length = text.size();
  rule.path = path;
  for (char32_t c : text) {
    if (is_separator(c)) {
      if (rule.pattern.empty() || rule.pattern.back() != separator_unit) rule.pattern.push_back(separator_unit);
    } else {
      rule.pattern.push_back(fold(c));
    }
  }
  rules.push_back(std::move(rule));
  // Folders come before names, so a user name inside the home folder's path does not break up the
  // path first. The sort is stable: of two rules with equal length, the one added earlier is tried
  // first.
  std::stable_sort(rules.begin(), rules.end(), [](const ScrubRule& a, const ScrubRule& b) {
    if (a.path != b.path) return a.path;
    return a.length > b.length;
  });
}

// The text as UTF-8 that is known valid (invalid bytes were replaced before), walked character by character.
struct Utf8Text {
  std::string_view bytes;
  char32_t at(std::size_t i, std::size_t& next) const {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {  // most log text
      next = i + 1;
      return static_cast<unsigned char>(bytes[i]);
    }
    common::Utf8Decoded d = common::decode_utf8(bytes, i);
    next = i + std::max<std::size_t>(d.length, 1);
    return d.cp;
  }
  // The character that ends just before byte i.
  char32_t before(std::size_t i) const {
    // Steps back over UTF-8 continuation bytes to the start of the character. The caller must
    // ensure that i is above zero.
    std::size_t start = i - 1;
    while (start > 0 && (static_cast<unsigned char>(bytes[start]) & 0xC0) == 0x80) --start;
    std::size_t ignored;
    return at(start, ignored);
  }
};

// The byte where the rule's match at i ends, or 0 when it does not match there.
std::size_t match_at(const ScrubRule& rule, const Utf8Text& text, std::size_t i) {
  // An underscore continues a folder name but ends a plain name: a rule for /home/player leaves
  // /home/player_old alone, while a name rule for player matches inside player_old.
  auto boundary = [&](char32_t c) { return !alphanumeric(c) && !(rule.path && c == U'_'); };
  if (i > 0 && !boundary(text.before(i))) return 0;
  std::size_t at = i, next = 0;
  for (char32_t unit : rule.pattern) {
    if (at >= text.bytes.size()) return 0;
    char32_t c = text.at(at, next);
    if (unit == separator_unit) {
      if (!is_separator(c)) return 0;
      while (at < text.bytes.size() && is_separator(text.bytes[at])) ++at;  // separators are single bytes
    } else {
      if (fold(c) != unit) return 0;
      at = next;
    }
  }
  // The character after the match must be a boundary too, or /home/player would also match the
  // start of /home/player2.
  if (at < text.bytes.size() && !boundary(text.at(at, next))) return 0;
  return at;
}

// Drops a trailing "\\?\" (in either slash or a mix) from what was written so far.
void drop_extended_prefix(std::string& out) {
  // Scans backwards over the last separators, a question mark and the separators before it. With
  // "open \\?\" already written, only "open " is left. With fewer than two separators before the
  // question mark the text stays as it is.
  std::size_t n = out.size(), k = n;
  while (k > 0 && is_separator(static_cast<unsigned char>(out[k - 1]))) --k;
  if (k == n || k == 0 || out[k - 1] != '?') return;
  std::size_t q = k - 1, j = q;
  while (j > 0 && is_separator(static_cast<unsigned char>(out[j - 1]))) --j;
  if (q - j >= 2) out.erase(j);
}

std::string parent_text(std::string_view setting) {
  if (setting.empty()) return "";
  fs::path p = common::path_from_utf8(setting);
  // A root is its own parent, and a bare file name has none. Both give an empty text, which
  // add_path_rule then ignores.
  if (!p.has_parent_path() || p.parent_path() == p) return "";
  return common::path_text(p.parent_path());
}

}  // namespace

void add_path_rule(ScrubRules& rules, std::string_view raw, std::string_view placeholder) {
  // The text scrub_text searches has its invalid bytes replaced in the same way, so a folder with
  // a malformed name can still match.
  std::string valid = common::utf8_lossy(raw);
  std::string_view text = common::trim_white_space(valid);
  // The extended prefix is left out of the pattern so that one rule matches the path with or
  // without it. scrub_text removes the prefix from the output when it is there.
  if (text.size() > 3 && (text.starts_with("\\\\?\\") || text.starts_with("//?/"))) text.remove_prefix(4);
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
  if (text.size() == 2 && text[1] == ':') return;
  std::vector<char32_t> cps = code_points(text);
  // Three characters or fewer would match too much unrelated text. "/me" is refused and "/tmp" is
  // accepted.
  if (cps.size() <= 3) return;
  add_rule(rules, cps, placeholder, true);
}

void add_name_rule(ScrubRules& rules, std::string_view raw, std::string_view placeholder) {
  std::string valid = common::utf8_lossy(raw);
  std::vector<char32_t> cps = code_points(common::trim_white_space(valid));
  // A name of one or two characters would replace ordinary words throughout the logs.
  if (cps.size() < 3) return;
  for (char32_t c : cps)
    if (!alphanumeric(c) && c != U' ' && c != U'-' && c != U'.' && c != U'_') return;
  add_rule(rules, cps, placeholder, false);
}

// The order of these calls matters only between rules of equal length. If the install and data
// folders are the same, <INSTALL> is used because it was added first.
ScrubRules build_scrub_rules(const DataDirs& dirs, const Settings& s, const SystemInfo& system) {
  ScrubRules rules;
  add_path_rule(rules, s.optimizationDestination, "<INSTALL>");
  add_path_rule(rules, common::path_text(dirs.data), "<DATA>");
  add_path_rule(rules, common::path_text(system.tempFolder), "<TEMP>");
  add_path_rule(rules, parent_text(s.iso), "<ISO_DIR>");
  add_path_rule(rules, parent_text(s.elf), "<GAME>");
  add_path_rule(rules, parent_text(s.executable), "<RUNNER>");
  if (system.profileFolder) add_path_rule(rules, common::path_text(*system.profileFolder), "<HOME>");
  if (system.launcherFolder) add_path_rule(rules, common::path_text(*system.launcherFolder), "<LAUNCHER>");
  if (system.userName) add_name_rule(rules, *system.userName, "<USER>");
  if (system.computerName) add_name_rule(rules, *system.computerName, "<PC>");
  add_name_rule(rules, s.retroAchievementsUser, "<RA_USER>");
  return rules;
}

std::string scrub_text(const ScrubRules& rules, std::string_view raw) {
  if (rules.empty()) return std::string(raw);
  // Matching works on characters of valid text; the output is built as UTF-8 without a wide copy, so several
  // MiB of logs cost about their own size.
  std::string valid = common::is_valid_utf8(raw) ? std::string() : common::utf8_lossy(raw);
  // An empty valid means raw was already valid UTF-8, and the walk then reads raw directly without
  // a copy.
  Utf8Text text{valid.empty() ? raw : std::string_view(valid)};
  std::string out;
  out.reserve(text.bytes.size());
  for (std::size_t i = 0; i < text.bytes.size();) {
    std::size_t next = 0;
    char32_t c = text.at(i, next);
    const ScrubRule* hit = nullptr;
    std::size_t end = 0;
    // With a rule for /home/player as <HOME>, "open /home//Player/log" becomes "open <HOME>/log".
    for (const ScrubRule& r : rules) {
      // The first unit decides cheaply whether the rule is walked at all.
      char32_t first = r.pattern.front();
      if (first == separator_unit ? !is_separator(c) : fold(c) != first) continue;
      if ((end = match_at(r, text, i)) != 0) {
        hit = &r;
        break;
      }
    }
    if (!hit) {
      out.append(text.bytes.substr(i, next - i));
      i = next;
      continue;
    }
    if (hit->path) drop_extended_prefix(out);
    out += hit->placeholder;
    // Continues after the matched text, so an inserted placeholder is never searched itself.
    i = end;
  }
  return out;
}

std::string redact_env_value(const ScrubRules& rules, std::string_view name, std::string_view value) {
  // Raising only ASCII letters is enough, since the words looked for are plain ASCII. The name is
  // judged before the value is looked at.
  std::string upper;
  for (char c : name) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  if (upper == "PC_RA_USERNAME" || upper.find("PASSWORD") != std::string::npos ||
      upper.find("TOKEN") != std::string::npos || upper.find("SECRET") != std::string::npos ||
      upper.find("CREDENTIAL") != std::string::npos)
    return "<redacted>";
  return scrub_text(rules, value);
}

}  // namespace launcher
