#pragma once
// The optional texture pack: its server (archive and metadata), the installed pack beside the game
// (textures/replacements with textures/pack.json), and its download and installation. An installation downloads
// into a named leftover, extracts the archive's PNG and DDS files into a fresh folder and swaps that folder in
// with a rollback, so a failure or a kill at any point leaves the previous pack usable and only leftovers that
// the next installation cleans up or restores.
//
// Archive entries are untrusted: names are split on "/" and "\", and absolute names, drive prefixes, ".", "..",
// NUL and links are never written; only regular files with the extension png or dds are. The sizes the archive
// declares are checked before anything is written (their sum against the free space, and against a bound of
// many times the archive's own size, which stops zip bombs), and each entry is written only up to its declared
// size: more or fewer bytes than declared is damage. Two entries of one name are both written, the later one
// replacing the earlier.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "launcher/core/records.hpp"
#include "launcher/online/http_client.hpp"
#include "platform/disk_space.hpp"

namespace launcher {

struct PackStatus {
  bool installed = false;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::string etag;
  std::string uploaded;
  bool operator==(const PackStatus&) const = default;
};
QOR_DESCRIBE(PackStatus, installed, files, bytes, etag, uploaded);

inline json::Value pack_status_json(const PackStatus& s) { return to_json(s); }

struct PackMeta {
  std::uint64_t size = 0;
  std::string etag;
  std::string uploaded;
  bool operator==(const PackMeta&) const = default;
};

QOR_DESCRIBE(PackMeta, size, etag, uploaded);

struct TexturePackUrls {
  std::string archive;
  std::string meta;
};

struct TexturePackError {
  enum class Kind {
    no_game_folder,
    game_folder_missing,
    not_enough_space,
    unreachable,
    http_status,
    bad_archive,
    write_failed
  };
  Kind kind = Kind::write_failed;
  std::string text;  // the whole message
  // "noGame", "noFolder", "noSpace", "network", "archive", "io": what the interface receives.
  std::string_view code() const;
};

struct TexturePackProgress {
  std::string_view stage;  // "downloading" or "extracting"
  std::uint64_t done = 0, total = 0;
  double overall = 0;
};

QOR_DESCRIBE(TexturePackProgress, stage, done, total, overall);
using TexturePackProgressSink = std::function<void(const TexturePackProgress&)>;

// The server's base address is a setting; the two resources at its root are fixed.
inline constexpr std::string_view texture_server_origin = "https://textures.qor-pc.net";
TexturePackUrls texture_pack_urls(std::string_view origin = texture_server_origin);

std::expected<PackMeta, TexturePackError> fetch_pack_meta(const TexturePackUrls& urls, const HttpSettings& http);
std::expected<PackMeta, std::string> parse_pack_meta(std::string_view text);
PackStatus read_pack_status(std::string_view elf);

std::expected<PackStatus, TexturePackError> install_texture_pack(
    std::string_view elf, const TexturePackUrls& urls, const HttpSettings& http,
    const TexturePackProgressSink& progress, const platform::DiskSpace& space = platform::system_disk_space());
// Extracts the archive's textures into textures/replacements (through .replacements-new and the swap).
std::expected<std::pair<std::uint64_t, std::uint64_t>, TexturePackError> extract_texture_pack(
    const std::filesystem::path& archive, const std::filesystem::path& textures,
    const TexturePackProgressSink& progress, const platform::DiskSpace& space = platform::system_disk_space());

common::json::Value pack_meta_json(const std::optional<PackMeta>& meta);
common::json::Value texture_pack_progress_json(const TexturePackProgress& p);
// {ok, status, error, code}
common::json::Value texture_pack_done_json(const std::expected<PackStatus, TexturePackError>& outcome);

}  // namespace launcher
