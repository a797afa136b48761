/*
 * Finds a newer release, downloads it, puts it in the program's place and starts it.
 * SelfUpdater::build checks the options, and check fetches the manifest, which
 * read_update_manifest turns into an Update. That Update goes to download_update and then, with
 * the downloaded bytes, to install_update, which is where the package's signature is checked, so
 * the bytes must not be used before that. restart_program comes last and does not return when it
 * succeeds.
 */
#include "platform/self_update/self_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include <fmt/format.h>

#include "common/bytes.hpp"
#include "common/files.hpp"
#include "platform/self_update/minisign.hpp"
#include "platform/self_update/version.hpp"

namespace platform::self_update {

namespace json = common::json;
namespace fs = std::filesystem;

namespace {

// 64 MiB, the most that is reserved on an announced length alone; a larger package makes the
// buffer grow as bytes arrive.
constexpr std::uint64_t initial_package_buffer = 64u << 20;

// A missing member and one that is not text both give null, so callers handle them as one case.
// The pointer leads into the parsed JSON and must not outlive it.
const std::string* text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? m->if_string() : nullptr;
}

// Writes all bytes to fd; false with errno set otherwise.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  // write may take only part of the bytes: if it takes 4 of 10, the next round offers the other 6.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal arrived before anything was written, so the same range is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// The choice is made when the program is compiled; other processors still build and get
// "linux-unknown".
std::string_view update_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

// Fills in only the endpoints and the public key; the caller must still add the fetch function and
// running version that build demands. A missing endpoint list passes here as an empty one and is
// refused by build.
std::expected<UpdaterOptions, std::string> updater_options_from_config(const json::Value* config) {
  if (!config || !config->is_object()) return std::unexpected("the updater is not configured");
  UpdaterOptions o;
  if (const json::Value* list = config->find("endpoints")) {
    const json::Array* array = list->if_array();
    if (!array) return std::unexpected("the updater's endpoints are not a list");
    for (const json::Value& e : *array) {
      if (!e.if_string()) return std::unexpected("an updater endpoint is not a text");
      o.endpoints.push_back(*e.if_string());
    }
  }
  if (const std::string* key = text_member(*config, "pubkey")) o.pubkey = *key;
  return o;
}

std::expected<SelfUpdater, std::string> SelfUpdater::build(UpdaterOptions options) {
  if (options.endpoints.empty()) return std::unexpected("the updater has no endpoint");
  for (const std::string& e : options.endpoints)
    if (!e.starts_with("https://")) return std::unexpected("the updater endpoint is not an https address: " + e);
  if (!options.fetch) return std::unexpected("the updater has no HTTP client");
  if (!parse_semver(options.current_version))
    return std::unexpected("the running version is not a semantic version: " + options.current_version);
  return SelfUpdater(std::move(options));
}

// Has three outcomes: an error for a manifest that cannot be used, an empty optional when it has
// no entry for this target, and otherwise a filled Update. The version is judged before the
// platforms, so a manifest that is not newer is an error even if it lacks this target.
std::expected<std::optional<Update>, std::string> read_update_manifest(std::string_view text,
                                                                       const UpdaterOptions& options) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected("the manifest is not valid JSON: " + parsed.error());
  if (!parsed->is_object()) return std::unexpected("the manifest is not a JSON object");
  const std::string* version_text = text_member(*parsed, "version");
  if (!version_text) return std::unexpected("the manifest has no version");
  auto version = parse_semver(*version_text);
  if (!version) return std::unexpected("the manifest's version is not a semantic version: " + *version_text);
  auto current = parse_semver(options.current_version);
  if (!current) return std::unexpected("the running version is not a semantic version: " + options.current_version);
  // An old or repeated manifest (a replayed or stale file) must never take the program back.
  if (!(*version > *current))
    return std::unexpected(
        fmt::format("the manifest offers {}, which is not newer than {}", version->text(), current->text()));
  const json::Value* platforms = parsed->find("platforms");
  if (!platforms || !platforms->is_object()) return std::unexpected("the manifest has no platforms");
  const json::Value* entry = platforms->find(options.target);
  if (!entry) return std::optional<Update>();
  const std::string* url = text_member(*entry, "url");
  const std::string* signature = text_member(*entry, "signature");
  if (!url || !signature) return std::unexpected("the manifest's entry for " + options.target + " is incomplete");
  // Without an allow_url function the https prefix is the only condition on the address.
  if (!url->starts_with("https://") || (options.allow_url && !options.allow_url(*url)))
    return std::unexpected("refusing to download the package from " + *url);
  // The manifest wraps the whole signature file in Base64, and that file has Base64 lines of its
  // own. Only the outer layer is removed here; verify_minisign decodes the inner ones.
  auto signature_file = decode_base64(*signature);
  if (!signature_file) return std::unexpected("the manifest's signature is not valid Base64");
  // The Update takes along the key, timeout and fetch function, so downloading and installing need
  // nothing more from the SelfUpdater.
  Update u;
  u.version = version->text();
  u.url = *url;
  u.signature = std::move(*signature_file);
  u.pubkey = options.pubkey;
  u.timeout = options.timeout;
  u.fetch = options.fetch;
  return std::optional<Update>(std::move(u));
}

std::expected<std::optional<Update>, std::string> SelfUpdater::check() const {
  try {
    std::string body;
    bool too_long = false;
    // Taking the first endpoint relies on build having refused an empty list.
    auto fetched = options_.fetch(FetchRequest{options_.endpoints.front(), options_.timeout, options_.timeout}, nullptr,
                                  [&](std::span<const std::uint8_t> chunk) {
                                    if (common::append_within(body, chunk, max_manifest_bytes)) return true;
                                    too_long = true;
                                    return false;
                                  });
    // This test comes before the one on fetched, because stopping the transfer from the callback
    // can also show up as a failed fetch, and the size is the more useful reason.
    if (too_long) return std::unexpected(fmt::format("the manifest is larger than {} bytes", max_manifest_bytes));
    if (!fetched) return std::unexpected("the manifest could not be fetched: " + fetched.error().text);
    return read_update_manifest(body, options_);
  } catch (const std::bad_alloc&) {
    return std::unexpected("out of memory while reading the manifest");
  }
}

std::expected<std::vector<std::uint8_t>, DownloadError> download_update(
    const Update& update, const std::function<void(std::size_t, std::optional<std::uint64_t>)>& progress) {
  if (!update.fetch) return std::unexpected(DownloadError{FetchError::Kind::other, "the updater has no HTTP client"});
  try {
    std::vector<std::uint8_t> bytes;
    std::optional<std::uint64_t> total;
    bool too_large = false;
    auto fetched = update.fetch(
        FetchRequest{update.url, std::chrono::seconds(0), update.timeout},
        [&](std::optional<std::uint64_t> announced) {
          // Kept for later: the announced length limits the chunks, is passed to progress and is
          // compared with the final size.
          total = announced;
          // The announced length is the server's word: it sizes at most a modest first buffer.
          if (announced) bytes.reserve(static_cast<std::size_t>(std::min(*announced, initial_package_buffer)));
        },
        [&](std::span<const std::uint8_t> chunk) {
          // A body past its announced length, or past the limit, is cut off here.
          if (!common::append_within(bytes, chunk, total ? std::min(*total, max_package_bytes) : max_package_bytes)) {
            too_large = true;
            return false;
          }
          // Progress receives the size of this chunk, not the sum so far, so the receiver has to
          // add the sizes up.
          if (progress) progress(chunk.size(), total);
          return true;
        });
    // The callback's own reason again goes first. An announced length above max_package_bytes
    // means the fixed limit was hit; otherwise the body outgrew its announcement or, with none,
    // the fixed limit.
    if (too_large)
      return std::unexpected(DownloadError{FetchError::Kind::other,
                                           total && *total > max_package_bytes
                                               ? fmt::format("the package is larger than {} bytes", max_package_bytes)
                                               : std::string("the package is larger than announced")});
    if (!fetched) return std::unexpected(DownloadError{fetched.error().kind, fetched.error().text});
    // Catches a transfer that ended early without an error. When no length was announced there is
    // nothing to compare, and a shortened package fails the signature check in install_update
    // instead.
    if (total && bytes.size() != *total)
      return std::unexpected(DownloadError{FetchError::Kind::client,
                                           fmt::format("the download ended at {} of {} bytes", bytes.size(), *total)});
    return bytes;
  } catch (const std::bad_alloc&) {
    return std::unexpected(DownloadError{FetchError::Kind::other, "out of memory while downloading the package"});
  }
}

std::expected<void, std::string> install_update(const Update& update, std::span<const std::uint8_t> package,
                                                const fs::path& program) {
  // The configured key is a whole public-key file wrapped in Base64, so it is decoded once here
  // and its key line again in parse_minisign_key.
  auto key_file = decode_base64(update.pubkey);
  if (!key_file) return std::unexpected("the updater public key is not valid Base64");
  auto key = parse_minisign_key(*key_file);
  if (!key) return std::unexpected(key.error());
  // The signature is checked before the first change on disk, so a refused package leaves the
  // installed program as it was.
  if (auto verified = verify_minisign(*key, update.signature, package); !verified)
    return std::unexpected(verified.error());
  if (program.empty()) return std::unexpected("the launcher's program file is unknown");

  std::error_code ec;
  // Renaming onto a link would replace the link itself and leave the real program old, so the path
  // is resolved first.
  fs::path target = fs::canonical(program, ec);  // a link to the program: replace what it points at
  if (ec) return std::unexpected("the program file cannot be found: " + common::os_error_text(ec));
  struct stat old {};
  if (::stat(target.c_str(), &old) != 0 || !S_ISREG(old.st_mode))
    return std::unexpected("the program file is not a regular file: " + target.string());
  // The new file sits beside the old one because rename cannot cross file systems: /opt/app/run
  // gets /opt/app/run.new.
  fs::path fresh = target;
  fresh += ".new";
  // A leftover of an earlier attempt (or anything planted there) is replaced, never written through.
  ::unlink(fresh.c_str());
  // O_EXCL makes the open fail if the name has reappeared since the unlink. The mask 07777 keeps
  // the old file's permission bits and drops its file-type bits.
  int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, old.st_mode & 07777);
  if (fd < 0)
    return std::unexpected("the new program could not be created: " + common::os_error_text(common::errno_error()));
  auto fail = [&](std::string what) -> std::expected<void, std::string> {
    // The error text is built first, since close and unlink may overwrite errno.
    std::string text = what + ": " + common::os_error_text(common::errno_error());
    if (fd >= 0) ::close(fd);
    ::unlink(fresh.c_str());
    return std::unexpected(text);
  };
  if (!write_all(fd, package)) return fail("the new program could not be written");
  // The process's umask may have removed bits at creation: 0775 under umask 022 becomes 0755, and
  // this call restores 0775.
  if (::fchmod(fd, old.st_mode & 07777) != 0) return fail("the new program could not be made executable");
  // The contents must be on disk before the rename, or a crash could leave the program's name on
  // an incomplete file.
  if (::fsync(fd) != 0) return fail("the new program could not be flushed");
  if (::close(fd) != 0) {
    // Linux gives the descriptor up even when close reports an error. Clearing fd stops fail from
    // closing the same number again, which another thread might have been handed by then.
    fd = -1;
    return fail("the new program could not be closed");
  }
  fd = -1;
  // The name switches from old to new in one step, so there is no moment without a program file.
  // The running process keeps its old file, which stays in existence until it is no longer used.
  if (::rename(fresh.c_str(), target.c_str()) != 0) return fail("the new program could not replace the old one");
  // The rename itself reaches the disk with its folder.
  if (int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  // A folder that cannot be opened or flushed does not fail the update, because the new program is
  // already in place.
  return {};
}

// Replaces the running process image, keeping the process id, and returns only when that fails.
// args is a full argument list whose first entry gives way to the program's path: {"old", "--x"}
// starts program with "--x".
std::string restart_program(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string first = program.string();
  argv.push_back(first.data());
  // With no entries or just one there is nothing to pass on, and the size test keeps begin() + 1
  // from stepping past the end of an empty list.
  std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  // argv holds bare pointers into first and rest, so neither may change between here and execv.
  for (std::string& a : rest) argv.push_back(a.data());
  // execv finds the end of the list by this null pointer.
  argv.push_back(nullptr);
  ::execv(first.c_str(), argv.data());
  return "the launcher could not be started again: " + common::os_error_text(common::errno_error());
}

}  // namespace platform::self_update
