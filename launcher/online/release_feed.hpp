#pragma once
// The release feed: the launcher's releases as the release service's REST API lists them, the choice of the
// newest usable release, and the rules shared by the update check and the release-page command (which
// addresses may be read or opened, whether the configured updater key is usable, whether this copy is
// portable), plus update.log, the append-only record of what the updates did.
//
// The feed is outside input: at most 10 MiB are read, a key given twice in one object refuses the whole list,
// and only addresses on the release service's own hosts over https pass `is_allowed_update_url` (plain host
// names only, and no character that a browser and the HTTP client would read differently).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/online/http_client.hpp"
#include "platform/self_update/version.hpp"

namespace launcher {

using platform::self_update::SemVer;

// The release service and the launcher's release repository (build settings).
inline constexpr std::string_view release_api_host = "api.github.com";
inline constexpr std::string_view release_web_host = "github.com";
inline constexpr std::string_view release_content_domain = "githubusercontent.com";
inline constexpr std::string_view release_repository = "qor-pc/qor-launcher";
inline constexpr std::string_view release_tag_prefix = "launcher-v";
inline constexpr std::uint64_t max_release_list_bytes = 10ull << 20;
inline constexpr long release_request_seconds = 20;

struct GithubAsset {
  std::string name;
  std::string browser_download_url;
};

struct GithubRelease {
  std::string tag_name;
  std::string html_url;
  bool draft = false;
  bool prerelease = false;
  std::vector<GithubAsset> assets;
};

struct ReleaseCandidate {
  SemVer version;
  std::string pageUrl;
  std::optional<std::string> manifestUrl;  // the asset named exactly "latest.json"
};

// "https://api.github.com/repos/<repository>/releases?per_page=30"
std::string release_list_url();

std::expected<std::vector<GithubRelease>, std::string> parse_release_list(std::string_view text);
std::optional<SemVer> parse_release_tag(std::string_view tag);
// Drafts and pre-releases skipped; the greatest version wins, a later equal one replacing an earlier one.
std::optional<ReleaseCandidate> pick_newest_release(const std::vector<GithubRelease>& releases);
bool is_newer_version(const SemVer& version, std::string_view current);
std::expected<std::optional<ReleaseCandidate>, std::string> find_newer_release(const std::string& url,
                                                                               std::string_view current,
                                                                               const HttpSettings& http);

// True when no uninstaller lies beside the executable (or the executable is unknown).
bool is_portable_install(const std::filesystem::path& executable);
// The configured key has the form of a minisign public-key file (Base64, comment line, key line).
bool is_usable_updater_key(std::string_view key);
bool is_allowed_update_url(std::string_view url);

// Appends "[<unix seconds>] <message>\n" to the log, creating its folder; failures are ignored. The message is
// written with backslashes, control characters and the Unicode line separators as escapes ("\\", "\n", "\x1b",
// "\u2028"), since its fields come from the feed and the manifest: one message is always one line.
void append_update_log(const std::filesystem::path& log, std::string_view message);

}  // namespace launcher
