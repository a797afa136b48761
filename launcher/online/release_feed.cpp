/*
 * Finds out whether a newer release exists and holds the checks that go with updating.
 * find_newer_release runs the main path: fetch the list, parse its JSON into release records, pick
 * the highest published version and compare it with the current one. The other public functions
 * stand apart from that path: they judge the kind of installation, the updater key and the
 * addresses that may be used, and write the update log. Nothing is kept between calls, and fetch
 * and parse failures come back as text.
 */
#include "launcher/online/release_feed.hpp"

#include <chrono>

#include <fmt/format.h>

#include "common/bytes.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "platform/self_update/minisign.hpp"

namespace launcher {

namespace json = common::json;
namespace fs = std::filesystem;

namespace {

// What opens the comment line of a minisign public-key file.
constexpr std::string_view minisign_comment_prefix = "untrusted comment:";
static_assert(minisign_comment_prefix.size() == 18);

// A JSON null is refused like any other value that is not a string; nothing is converted or
// replaced by a default.
std::expected<std::string, std::string> text_field(const json::Value& v) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string"));
  return *v.if_string();
}

std::expected<bool, std::string> bool_field(const json::Value& v) {
  if (!v.is_bool()) return std::unexpected(json::invalid_type(v, "a boolean"));
  return *v.if_bool();
}

// Unknown keys are skipped and absent ones leave the member at its default, but a known key with
// the wrong type fails the asset.
std::expected<GithubAsset, std::string> read_asset(const json::Value& v) {
  const json::Object* o = v.if_object();
  if (!o) return std::unexpected(json::invalid_type(v, "struct GithubAsset"));
  GithubAsset a;
  for (const json::Member& m : o->members()) {
    std::string* target = m.key == "name"                   ? &a.name
                          : m.key == "browser_download_url" ? &a.browser_download_url
                                                            : nullptr;
    if (!target) continue;
    auto t = text_field(m.value);
    if (!t) return std::unexpected(t.error());
    *target = std::move(*t);
  }
  return a;
}

// Follows the same rules as read_asset. One bad asset fails the release, and through
// parse_release_list the whole list.
std::expected<GithubRelease, std::string> read_release(const json::Value& v) {
  const json::Object* o = v.if_object();
  if (!o) return std::unexpected(json::invalid_type(v, "struct GithubRelease"));
  GithubRelease r;
  for (const json::Member& m : o->members()) {
    if (m.key == "tag_name" || m.key == "html_url") {
      auto t = text_field(m.value);
      if (!t) return std::unexpected(t.error());
      (m.key == "tag_name" ? r.tag_name : r.html_url) = std::move(*t);
    } else if (m.key == "draft" || m.key == "prerelease") {
      auto b = bool_field(m.value);
      if (!b) return std::unexpected(b.error());
      (m.key == "draft" ? r.draft : r.prerelease) = *b;
    } else if (m.key == "assets") {
      const json::Array* list = m.value.if_array();
      if (!list) return std::unexpected(json::invalid_type(m.value, "a sequence"));
      for (const json::Value& item : *list) {
        auto a = read_asset(item);
        if (!a) return std::unexpected(a.error());
        r.assets.push_back(std::move(*a));
      }
    }
  }
  return r;
}

}  // namespace

std::string release_list_url() {
  // Only this single page is requested, so at most 30 releases are ever considered.
  return fmt::format("https://{}/repos/{}/releases?per_page=30", release_api_host, release_repository);
}

// All or nothing: either each entry is read or an error comes back. An empty array is a valid list
// with no releases.
std::expected<std::vector<GithubRelease>, std::string> parse_release_list(std::string_view text) {
  try {
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected(parsed.error());
    const json::Array* list = parsed->if_array();
    if (!list) return std::unexpected(json::invalid_type(*parsed, "a sequence"));
    std::vector<GithubRelease> out;
    for (const json::Value& item : *list) {
      auto r = read_release(item);
      if (!r) return std::unexpected(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected("out of memory");
  }
}

namespace {

// GET with the API's Accept header, 20 s for the whole exchange; the error texts say which step failed.
std::expected<std::vector<GithubRelease>, std::string> fetch_release_list(const std::string& url, HttpSettings http) {
  // http is this function's own copy, so the time limit and the extra header do not reach the
  // caller's settings.
  http.total_timeout_seconds = release_request_seconds;
  http.headers.push_back("Accept: application/vnd.github+json");
  // Becomes true once a final answer below status 400 has arrived. A 404 or a failed connection
  // therefore reads "could not be fetched", while a break in the body or an answer over the size
  // limit reads "could not be read".
  bool started = false;
  auto got = http_get_text(url, http, max_release_list_bytes, [&](const HttpStart&) {
    started = true;
    return true;
  });
  if (!got)
    return std::unexpected(
        (started ? "the release list could not be read: " : "the release list could not be fetched: ") +
        got.error().text);
  const std::string& body = got->body;
  // Checked before parsing so that bad encoding gets its own message instead of a JSON error.
  if (!common::is_valid_utf8(body))
    return std::unexpected("the release list could not be read: the answer is not UTF-8");
  auto list = parse_release_list(body);
  if (!list) return std::unexpected("unexpected release list: " + list.error());
  return list;
}

}  // namespace

std::optional<SemVer> parse_release_tag(std::string_view tag) {
  // The prefix is required, and what follows it must be a full semantic version; tags of another
  // form give none, and pick_newest_release passes over them.
  if (!tag.starts_with(release_tag_prefix)) return std::nullopt;
  return platform::self_update::parse_semver(tag.substr(release_tag_prefix.size()));
}

namespace {

// A release without a "latest.json" asset is still a candidate, only with manifestUrl unset, so
// callers must test for it. The name must match exactly, and the first match is used.
std::optional<ReleaseCandidate> to_release_candidate(const GithubRelease& release) {
  auto version = parse_release_tag(release.tag_name);
  if (!version) return std::nullopt;
  ReleaseCandidate c{std::move(*version), release.html_url, std::nullopt};
  for (const GithubAsset& a : release.assets)
    if (a.name == "latest.json") {
      c.manifestUrl = a.browser_download_url;
      break;
    }
  return c;
}

}  // namespace

std::optional<ReleaseCandidate> pick_newest_release(const std::vector<GithubRelease>& releases) {
  std::optional<ReleaseCandidate> best;
  for (const GithubRelease& r : releases) {
    if (r.draft || r.prerelease) continue;
    auto c = to_release_candidate(r);
    if (!c) continue;
    // The version decides, not the position in the list: 1.2.0, 1.3.0, 1.2.5 gives 1.3.0. Because
    // of >=, the later of two equal versions replaces the earlier.
    if (!best || c->version >= best->version) best = std::move(c);
  }
  return best;
}

bool is_newer_version(const SemVer& version, std::string_view current) {
  // When the current version does not parse, the answer is false, so no release is offered against
  // an unknown version. An equal version is not newer either.
  auto now = platform::self_update::parse_semver(current);
  return now && version > *now;
}

std::expected<std::optional<ReleaseCandidate>, std::string> find_newer_release(const std::string& url,
                                                                               std::string_view current,
                                                                               const HttpSettings& http) {
  auto list = fetch_release_list(url, http);
  if (!list) return std::unexpected(list.error());
  auto best = pick_newest_release(*list);
  // Success with an empty optional means there is nothing newer, which callers must keep apart
  // from the error case. Running 1.3.0 with 1.3.0 as the best release ends here.
  if (!best || !is_newer_version(best->version, current)) return std::optional<ReleaseCandidate>();
  return best;
}

bool is_portable_install(const fs::path& executable) {
  // An executable path that is unknown or has no folder counts as portable, because there is no
  // place to look for the uninstaller that marks an installed copy.
  if (executable.empty() || !executable.has_parent_path()) return true;
  return !common::is_regular_file(executable.parent_path() / "uninstall.exe", common::Links::followed);
}

// The key is expected as the base64 of a whole minisign public-key file, comment line included.
// Only that shape is judged; the key on the second line is not decoded here.
bool is_usable_updater_key(std::string_view key) {
  std::string_view trimmed = common::trim_white_space(key);
  if (trimmed.empty() || trimmed == "REPLACE_WITH_THE_UPDATER_PUBLIC_KEY") return false;
  auto decoded = platform::self_update::decode_base64(trimmed);
  if (!decoded || !common::is_valid_utf8(*decoded)) return false;
  if (!decoded->starts_with(minisign_comment_prefix)) return false;
  // If the text is a 30-byte comment line and its line feed, lf is 30 and the size 31, so 31 < 31
  // fails and the key is refused.
  std::size_t lf = decoded->find('\n');
  // A second line exists when something follows the first line feed.
  return lf != std::string::npos && lf + 1 < decoded->size();
}

bool is_allowed_update_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return false;
  // Browsers read "\" as "/" and drop tabs and line breaks, curl does neither: with any of them the host a
  // browser opens is not the host checked here. Only plain host names are compared; anything a reader might
  // decode or map first (percent escapes, other scripts) is refused.
  for (char c : url)
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  std::string_view rest = url.substr(scheme.size());
  // The authority ends at the first slash, question mark or hash, or at the end of the text when
  // there is none.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The set has no "@", ":" or capital letters, so addresses with user information, a port or an
  // upper-case host are refused before any name is compared.
  if (authority.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") != std::string_view::npos) return false;
  if (authority == release_api_host || authority == release_web_host) return true;
  // Accepts subdomains of the content domain but not the domain itself. For a domain of 10
  // characters, "a." before it makes 12, and index 12 - 10 - 1 = 1 is the dot. With "xy" directly
  // before it the length is also 12, but index 1 is "y", so it is refused. The length test also
  // keeps the index in range.
  return authority.size() > release_content_domain.size() + 1 && authority.ends_with(release_content_domain) &&
         authority[authority.size() - release_content_domain.size() - 1] == '.';
}

namespace {

// Backslashes, control characters and the Unicode line separators as escapes ("\\", "\n", "\x1b", "\u2028").
std::string escape_log_text(std::string_view text) {
  // Keeps a message on one line of the log, so its text cannot look like a further entry. Doubling
  // the backslash keeps the result unambiguous: a typed backslash and "n" come out as three
  // characters, a real line feed as two.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      // In UTF-8 this character is the two bytes c2 85, so the second is skipped as well. The
      // bounds tests here and below let a sequence cut off at the end of the text pass through
      // unchanged.
      out += "\\u0085";  // next line
      ++i;
    } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";  // line, paragraph separator
      i += 2;
    } else {
      // Other bytes are copied as they are, so the rest of the UTF-8 text stays readable.
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

// Logging is best effort: the folder is created through the error_code overload and the result of
// the append is dropped, so a log that cannot be written does not stop the update.
void append_update_log(const fs::path& log, std::string_view message) {
  std::error_code ec;
  fs::create_directories(log.parent_path(), ec);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 would give a negative count; it is logged as 0. An entry made 12
  // seconds after the epoch begins with "[12] ".
  long long seconds = now.count() < 0 ? 0 : static_cast<long long>(now.count());
  std::string line = fmt::format("[{}] {}\n", seconds, escape_log_text(message));
  (void)common::append_to_file(log, line);
}

}  // namespace launcher
