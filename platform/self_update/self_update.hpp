#pragma once
// The framework's self-updater: reads an update manifest, downloads the package it names, verifies the
// package's minisign signature with the configured public key and only then puts it in place of the program
// (written to "<program>.new", flushed, renamed over the program), and starts the program again.
//
// The manifest ("latest.json") is a JSON object: `version` (a strict semantic version), optional `notes` and
// `pub_date`, and `platforms`, an object from a target name such as "linux-x86_64" to {`url`, `signature`},
// where the signature is the Base64 of the whole minisign signature file. A manifest whose version is not newer
// than the running one, or whose package lies at an address the caller does not allow, is refused.
//
// The updater has no HTTP client of its own: the caller hands in `Fetch`, its HTTPS client with the caller's
// peer checks, redirect rules and stall limit. The manifest request is bounded by the configured time-out as a
// whole; the package download only in its connection (a large package may take long, but the client ends a
// stalled one). All operations block the calling thread; none keeps state between calls.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace platform::self_update {

struct FetchError {
  enum class Kind {
    client,  // connection, time-out, TLS, a broken transfer
    status,  // an answer with a failure status
    other,
  };
  Kind kind = Kind::other;
  std::string text;
};

struct FetchRequest {
  std::string url;
  std::chrono::seconds timeout{0};          // the whole exchange; 0: none
  std::chrono::seconds connect_timeout{0};  // establishing the connection; 0: the client's own
};

// GET request.url: `start` gets the announced length (or none) once the answer's headers are in, `chunk` every
// piece of the body (false stops the transfer).
using Fetch = std::function<std::expected<void, FetchError>(
    const FetchRequest& request, const std::function<void(std::optional<std::uint64_t>)>& start,
    const std::function<bool(std::span<const std::uint8_t>)>& chunk)>;

// The target name of this build in manifests, e.g. "linux-x86_64".
std::string_view update_target();

struct UpdaterOptions {
  std::string current_version;
  std::string pubkey;  // the Base64 of a minisign public-key file
  std::vector<std::string> endpoints;
  std::chrono::seconds timeout{20};
  std::string target = std::string(update_target());
  Fetch fetch;
  // Addresses the package may be downloaded from.
  std::function<bool(std::string_view)> allow_url;
};

// Endpoints and key from the updater plugin's configuration ({"endpoints": [...], "pubkey": "..."}).
std::expected<UpdaterOptions, std::string> updater_options_from_config(const common::json::Value* config);

// What a check found: everything the download and the installation need.
struct Update {
  std::string version;
  std::string url;
  std::string signature;  // the minisign signature file's text
  std::string pubkey;
  std::chrono::seconds timeout{20};
  Fetch fetch;
};

struct DownloadError {
  FetchError::Kind kind = FetchError::Kind::other;
  std::string text;
};

// Packages larger than this are refused before and during the download.
inline constexpr std::uint64_t max_package_bytes = 512ull << 20;
inline constexpr std::uint64_t max_manifest_bytes = 1u << 20;

class SelfUpdater {
 public:
  // Refuses options without an endpoint, a fetch function or a current version that parses.
  static std::expected<SelfUpdater, std::string> build(UpdaterOptions options);

  // Reads the first endpoint's manifest: an update, none (nothing for this target), or an error text.
  std::expected<std::optional<Update>, std::string> check() const;

 private:
  explicit SelfUpdater(UpdaterOptions options) : options_(std::move(options)) {}
  UpdaterOptions options_;
};

// The manifest's answer for one target (exposed for tests of the manifest rules).
std::expected<std::optional<Update>, std::string> read_update_manifest(std::string_view text,
                                                                       const UpdaterOptions& options);

// Downloads the package; `progress` gets every chunk's length and the announced total (or none).
std::expected<std::vector<std::uint8_t>, DownloadError> download_update(
    const Update& update, const std::function<void(std::size_t, std::optional<std::uint64_t>)>& progress);

// Verifies the package's signature, then writes it to "<program>.new", flushes it and renames it over the
// program. Nothing is written when the signature does not verify; a failure after that leaves the old program.
std::expected<void, std::string> install_update(const Update& update, std::span<const std::uint8_t> package,
                                                const std::filesystem::path& program);

// Starts the program in place of this process with these arguments; returns only on failure, with its text.
std::string restart_program(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace platform::self_update
