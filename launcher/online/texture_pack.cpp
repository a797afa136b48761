/*
 * Installs a pack of replacement textures beside the game and reports what is installed. An
 * installation reads the server's metadata, downloads the archive, extracts it and records the
 * result in pack.json; the status query reads that record first and counts files only when it is
 * of no use. Extraction opens the archive twice: the first pass only plans, so that the size
 * checks can refuse early, and the second writes into a fresh folder that is renamed into place.
 * Extraction and the cleanup that starts the next installation share the leftover names, so both
 * must agree on them.
 */
#include "launcher/online/texture_pack.hpp"

#include <zip.h>

#include <array>
#include <chrono>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "common/chunk_writer.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "launcher/settings/data_dirs.hpp"
#include "launcher/settings/install_layout.hpp"

namespace launcher {

namespace fs = std::filesystem;
namespace json = common::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t max_meta_bytes = 10 * 1024 * 1024;
constexpr std::string_view replacements_name = "replacements";
// Both leftover folders lie beside the live one, so the swap is a pair of renames within one
// folder and not a copy of the whole pack.
constexpr std::string_view new_name = ".replacements-new";
constexpr std::string_view old_name = ".replacements-old";
constexpr std::string_view archive_name = ".qor-textures.zip";
constexpr auto report_every = std::chrono::milliseconds(200);
// The download fills the first 0.8 of the overall progress and extraction the other 0.2, so both
// stages run on one scale.
constexpr double download_share = 0.8;
// Textures are PNG and block-compressed DDS, which deflate shrinks little; uncompressed DDS shrinks more. What
// the files may declare is bounded by this many times the archive's size (the size the server announced, which
// the download matched): room for real packs, far below the thousandfold of a zip bomb.
constexpr std::uint64_t max_expansion = 32;

TexturePackError error(TexturePackError::Kind kind, std::string text) {
  return TexturePackError{kind, std::move(text)};
}
TexturePackError unreachable(std::string_view what) {
  return error(TexturePackError::Kind::unreachable, fmt::format("could not reach the texture server: {}", what));
}
TexturePackError http_status(long status) {
  return error(TexturePackError::Kind::http_status, fmt::format("the texture server answered with HTTP {}", status));
}
TexturePackError bad_archive(std::string_view what) {
  return error(TexturePackError::Kind::bad_archive, fmt::format("the downloaded archive is not a valid ZIP: {}", what));
}
TexturePackError write_failed(std::string_view what) {
  return error(TexturePackError::Kind::write_failed, fmt::format("writing the textures failed: {}", what));
}
TexturePackError write_failed(const std::error_code& ec) { return write_failed(common::os_error_text(ec)); }
// needed_gb counts units of 2^30 bytes, as both callers compute it, and is the whole amount
// wanted, not the amount missing.
TexturePackError not_enough_space(const fs::path& textures, double needed_gb) {
  return error(TexturePackError::Kind::not_enough_space,
               fmt::format("not enough free space in {}: the pack needs about {:.1f} GB",
                           common::path_to_utf8(textures), needed_gb));
}

// The extension rule of the pack: exactly "png" or "dds" after the last dot, any ASCII case; a name whose only
// dot is its first character has none.
bool is_texture_name(std::string_view name) {
  // Only the last dot counts: "a.b.DDS" passes, "a.png.bak" does not, and ".png" has its dot at
  // position 0 and is refused.
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  return ext.size() == 3 && (common::ascii_iequals(ext, "png") || common::ascii_iequals(ext, "dds"));
}

// A missing path is no error here, so callers need not test for it first. Other errors are
// dropped, since a leftover that stays must not replace the outcome being reported.
void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// ---- Reading the archive ----

struct ZipArchive {
  zip_t* handle = nullptr;
  // zip_discard closes without writing anything back and frees the source that the handle took
  // over. Each handle needs exactly one owner, so pass this struct by reference.
  ~ZipArchive() {
    if (handle) zip_discard(handle);
  }
};

// Fills out.handle only on success; after a failure it stays null and the destructor has nothing
// to do.
std::expected<void, TexturePackError> open_texture_archive(const fs::path& path, ZipArchive& out) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* source = zip_source_file_create(path.c_str(), 0, -1, &ze);
  if (!source) {
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return std::unexpected(write_failed(text));
  }
  // The reader's consistency checks (each local header against the central directory) run before it looks
  // for names given twice, which it then refuses with "exists". Two entries of one name are allowed (the later
  // one replaces the earlier), so that refusal alone opens the archive again without the name check; every
  // other consistency check has passed by then.
  out.handle = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &ze);
  if (!out.handle && zip_error_code_zip(&ze) == ZIP_ER_EXISTS) {
    // The error object still holds the first refusal, so it is released and set up again before
    // the second open uses it.
    zip_error_fini(&ze);
    zip_error_init(&ze);
    out.handle = zip_open_from_source(source, ZIP_RDONLY, &ze);  // a failed open leaves the source to us
  }
  if (!out.handle) {
    // The text belongs to the error object and is copied before zip_error_fini frees it. After a
    // failed open the source is still ours to free; after a good one it belongs to the archive.
    std::string text = zip_error_strerror(&ze);
    zip_source_free(source);
    zip_error_fini(&ze);
    return std::unexpected(bad_archive(text));
  }
  zip_error_fini(&ze);
  return {};
}

// One file to write. The index found in the planning pass is used again on the second opening, so
// the archive file must not change between the two.
struct PlannedEntry {
  zip_uint64_t index;
  std::string name;                // as the archive names it
  std::vector<std::string> parts;  // the relative destination, plain names only
  std::uint64_t size;              // what the archive declares
};

// The entry's path as plain components; none for names the pack never writes (absolute names, drive prefixes,
// "." and "..", NUL, empty components other than a trailing separator).
std::optional<std::vector<std::string>> safe_components(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The loop runs one step past the end, where the end acts as a last separator. "a/b.png" is cut
  // at i = 1 and i = 7, giving "a" and "b.png".
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != '/' && name[i] != '\\') continue;
    std::string_view part = name.substr(start, i - start);
    start = i + 1;
    if (part.empty()) {
      // An empty part at i == 0 means a leading separator or an empty name.
      if (parts.empty() && i == 0) return std::nullopt;  // an absolute name
      continue;
    }
    // A colon is refused anywhere in a component, which covers "C:" as well as "C:x.png", and one
    // such component refuses the whole name.
    if (part == "." || part == ".." || part.find(':') != std::string_view::npos) return std::nullopt;
    parts.emplace_back(part);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// Answers true for more than links: an entry with any recorded Unix file type except regular file,
// such as a device, is left out too.
bool is_link(zip_t* z, zip_uint64_t index) {
  zip_uint8_t os = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(z, index, 0, &os, &attributes) != 0) return false;
  if (os != ZIP_OPSYS_UNIX) return false;
  // Unix writers keep the file mode in the high 16 bits, and 0170000 masks its type. 0120777 gives
  // 0120000, a symbolic link; 0100644 gives 0100000, a regular file; 0 means that no type was
  // recorded, and the entry passes.
  std::uint32_t mode = attributes >> 16;
  return (mode & 0170000) == 0120000 || ((mode & 0170000) != 0 && (mode & 0170000) != 0100000);
}

// Works in two rounds, because whether a common top folder can be dropped is known only when all
// candidates are collected. Unsuitable entries are passed over silently; only a failed stat
// refuses the archive. The plan keeps the archive's order, on which the rule for repeated names
// rests.
std::expected<std::vector<PlannedEntry>, TexturePackError> plan_extraction(zip_t* z) {
  std::vector<PlannedEntry> candidates;
  zip_int64_t count = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0)
      return std::unexpected(bad_archive(zip_strerror(z)));
    if (!(st.valid & ZIP_STAT_NAME) || !st.name) continue;
    std::string_view name = st.name;
    // A trailing separator marks a folder entry. Folders are made later from the paths of their
    // files, so nothing is lost.
    if (name.ends_with('/') || name.ends_with('\\')) continue;
    if (is_link(z, static_cast<zip_uint64_t>(i))) continue;
    auto parts = safe_components(name);
    if (!parts || !is_texture_name(parts->back())) continue;
    bool junk = false;
    // macOS side files can carry a texture extension: "__MACOSX/a/._x.png" passes the name test
    // and is dropped only here.
    for (const std::string& p : *parts)
      if (common::ascii_iequals(p, ".DS_Store") || common::ascii_iequals(p, "__MACOSX")) junk = true;
    if (junk) continue;
    // An entry without a recorded size is planned with 0 bytes, so the first byte it yields is
    // refused as too many.
    candidates.push_back(PlannedEntry{static_cast<zip_uint64_t>(i), std::string(name), std::move(*parts),
                                      (st.valid & ZIP_STAT_SIZE) ? st.size : 0});
  }
  // Stays true only if all candidates lie in the same first folder, compared with exact case.
  // "Pack/a/x.png" and "Pack/y.dds" become "a/x.png" and "y.dds"; with a "z.png" at the root as
  // well, nothing is dropped.
  bool shared_top = !candidates.empty();
  for (const PlannedEntry& c : candidates)
    if (c.parts.size() < 2 || c.parts[0] != candidates[0].parts[0]) shared_top = false;
  std::vector<PlannedEntry> plan;
  for (PlannedEntry& c : candidates) {
    // A component named like the live folder goes before the shared top folder, and everything up
    // to it is cut: "Pack/Replacements/ID/x.png" becomes "ID/x.png", since the destination already
    // is that folder.
    auto at = std::find_if(c.parts.begin(), c.parts.end(),
                           [](const std::string& p) { return common::ascii_iequals(p, replacements_name); });
    if (at != c.parts.end()) {
      if (at + 1 == c.parts.end()) continue;
      c.parts.erase(c.parts.begin(), at + 1);
    } else if (shared_top) {
      c.parts.erase(c.parts.begin());
    }
    if (c.parts.empty()) continue;
    plan.push_back(std::move(c));
  }
  return plan;
}

// Copies one entry into a new file through an 8 KiB buffer; the zip reader checks the data's CRC-32 as it
// goes. Answers the bytes written.
std::expected<std::uint64_t, TexturePackError> extract_entry(zip_t* z, const PlannedEntry& e, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (ec) return std::unexpected(write_failed(ec));
  zip_file_t* in = zip_fopen_index(z, e.index, 0);
  if (!in) return std::unexpected(bad_archive(zip_strerror(z)));
  // From here on each early return has to close the entry reader itself, as no destructor does it.
  auto out = common::File::open(to, common::File::Mode::read_write);
  if (!out) {
    zip_fclose(in);
    return std::unexpected(write_failed(out.error()));
  }
  std::array<std::uint8_t, 8192> buffer;
  // Never passes e.size, because the check in the loop comes before the write; this keeps e.size -
  // written from wrapping around.
  std::uint64_t written = 0;  // also the write position
  for (;;) {
    zip_int64_t n = zip_fread(in, buffer.data(), buffer.size());
    if (n < 0) {
      std::string text = zip_file_strerror(in);
      zip_fclose(in);
      return std::unexpected(bad_archive(text));
    }
    if (n == 0) break;
    // The declared size is what the space and size checks counted: data past it is damage, not more texture.
    if (static_cast<std::uint64_t>(n) > e.size - written) {
      zip_fclose(in);
      return std::unexpected(bad_archive(fmt::format("{} holds more than the {} bytes it declares", e.name, e.size)));
    }
    if (auto w = out->write_at(written, std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n))); w) {
      zip_fclose(in);
      return std::unexpected(bad_archive(common::os_error_text(w)));
    }
    written += static_cast<std::uint64_t>(n);
  }
  if (zip_fclose(in) != 0) return std::unexpected(bad_archive(zip_strerror(z)));
  if (written != e.size)
    return std::unexpected(
        bad_archive(fmt::format("{} ends after {} of the {} bytes it declares", e.name, written, e.size)));
  return written;
}

// Bytes set the pace: 1 GiB of 4 GiB gives 0.8 + 0.2 * 0.25 = 0.85. If the planned sizes add up to
// 0, the count of files is used instead.
double extract_overall(std::uint64_t files, std::uint64_t planned_files, std::uint64_t bytes,
                       std::uint64_t planned_bytes) {
  double ratio = planned_bytes ? double(bytes) / double(planned_bytes)
                               : (planned_files ? double(files) / double(planned_files) : 0.0);
  return download_share + (1 - download_share) * std::min(ratio, 1.0);
}

json::Value pack_status_value(const PackStatus& s) { return pack_status_json(s); }

// Reads strictly: an unreadable file, a repeated key, a missing field or a wrong type gives
// nothing, so the caller counts files and never shows half a record.
std::optional<PackStatus> read_pack_json(const fs::path& file) {
  auto text = common::read_text_file(file, 1 << 20);
  if (!text) return std::nullopt;
  auto v = json::parse(*text, {json::DuplicateKeys::refuse});
  if (!v) return std::nullopt;
  PackStatus s;
  // Finds a field by key in an object, or by position in an array of exactly five values in the
  // member order of PackStatus.
  auto field = [&](std::size_t i, std::string_view key) -> const json::Value* {
    if (const json::Object* o = v->if_object()) return o->find(key);
    if (const json::Array* a = v->if_array()) return i < a->size() && a->size() == 5 ? &(*a)[i] : nullptr;
    return nullptr;
  };
  const json::Value *installed = field(0, "installed"), *files = field(1, "files"), *bytes = field(2, "bytes"),
                    *etag = field(3, "etag"), *uploaded = field(4, "uploaded");
  if (!installed || !installed->if_bool() || !files || !bytes || !etag || !etag->if_string() || !uploaded ||
      !uploaded->if_string())
    return std::nullopt;
  auto f = files->as_integer<std::uint64_t>();
  auto b = bytes->as_integer<std::uint64_t>();
  if (!f || !b) return std::nullopt;
  return PackStatus{*installed->if_bool(), *f, *b, *etag->if_string(), *uploaded->if_string()};
}

}  // namespace

// Both network kinds share one code, and only the message tells them apart. The switch has no
// default, so a compiler can warn about a kind added later; the last return serves values outside
// the enumeration.
std::string_view TexturePackError::code() const {
  switch (kind) {
    case Kind::no_game_folder: return "noGame";
    case Kind::game_folder_missing: return "noFolder";
    case Kind::not_enough_space: return "noSpace";
    case Kind::unreachable:
    case Kind::http_status: return "network";
    case Kind::bad_archive: return "archive";
    case Kind::write_failed: return "io";
  }
  return "io";
}

// The paths are appended with their own slash, so the origin must not end in one.
TexturePackUrls texture_pack_urls(std::string_view origin) {
  return TexturePackUrls{std::string(origin) + "/qor-textures.zip", std::string(origin) + "/_meta"};
}

// Accepts an object, or an array of exactly three values in the order size, etag, uploaded. Other
// keys of an object are ignored, while a repeated key is refused so that no value has to be picked
// from two.
std::expected<PackMeta, std::string> parse_pack_meta(std::string_view text) {
  auto v = json::parse(text, {json::DuplicateKeys::refuse});
  if (!v) return std::unexpected(v.error());
  const json::Value *size = nullptr, *etag = nullptr, *uploaded = nullptr;
  if (const json::Object* o = v->if_object()) {
    size = o->find("size");
    etag = o->find("etag");
    uploaded = o->find("uploaded");
  } else if (const json::Array* a = v->if_array(); a && a->size() == 3) {
    size = &(*a)[0];
    etag = &(*a)[1];
    uploaded = &(*a)[2];
  } else {
    return std::unexpected(std::string("expected an object"));
  }
  if (!size) return std::unexpected(std::string("missing field `size`"));
  if (!etag) return std::unexpected(std::string("missing field `etag`"));
  if (!uploaded) return std::unexpected(std::string("missing field `uploaded`"));
  auto n = size->as_integer<std::uint64_t>();
  if (!n) return std::unexpected(std::string("`size` is not an unsigned integer"));
  if (!etag->if_string() || !uploaded->if_string())
    return std::unexpected(std::string("`etag` and `uploaded` must be strings"));
  return PackMeta{*n, *etag->if_string(), *uploaded->if_string()};
}

// Metadata that arrives but cannot be read counts as unreachable, so each failure of this function
// has the code "network".
std::expected<PackMeta, TexturePackError> fetch_pack_meta(const TexturePackUrls& urls, const HttpSettings& http) {
  auto got = http_get_text(urls.meta, http, max_meta_bytes);
  if (!got) return std::unexpected(unreachable(got.error().text));
  if (got->status < 200 || got->status > 299) return std::unexpected(http_status(got->status));
  auto meta = parse_pack_meta(got->body);
  if (!meta) return std::unexpected(unreachable(fmt::format("unexpected metadata: {}", meta.error())));
  return *meta;
}

// The stored record is used only while it says installed and the folder still exists. A counted
// status has empty etag and uploaded, and a single texture file makes it installed.
PackStatus read_pack_status(std::string_view elf) {
  auto textures = textures_dir(elf);
  if (!textures) return {};
  fs::path replacements = *textures / replacements_name;
  std::error_code ec;
  if (auto stored = read_pack_json(*textures / "pack.json");
      stored && stored->installed && common::is_directory(replacements, common::Links::followed))
    return *stored;
  PackStatus counted;
  // A list of folders still to visit replaces recursion. A folder that cannot be opened is left
  // out, and the rest is still counted.
  std::vector<fs::path> folders{replacements};
  while (!folders.empty()) {
    fs::path folder = std::move(folders.back());
    folders.pop_back();
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code st_ec;
      // symlink_status looks at the link itself, so a link to a parent folder cannot send the walk
      // round in circles.
      fs::file_status st = it->symlink_status(st_ec);
      if (st_ec || fs::is_symlink(st)) continue;
      if (fs::is_directory(st)) {
        folders.push_back(it->path());
      } else if (fs::is_regular_file(st) && is_texture_name(it->path().filename().string())) {
        std::uint64_t size = it->file_size(st_ec);
        if (st_ec) continue;
        ++counted.files;
        counted.bytes += size;
      }
    }
  }
  counted.installed = counted.files > 0;
  return counted;
}

// Answers the files and bytes written. The live folder is untouched until the swap, so a failure
// before it costs only the fresh folder. Deleting the archive is left to the caller.
std::expected<std::pair<std::uint64_t, std::uint64_t>, TexturePackError> extract_texture_pack(
    const fs::path& archive, const fs::path& textures, const TexturePackProgressSink& progress,
    const platform::DiskSpace& space) {
  std::vector<PlannedEntry> plan;
  {
    // This scope closes the archive before the size checks. The plan holds copies of the names and
    // so outlives the handle.
    ZipArchive z;
    if (auto opened = open_texture_archive(archive, z); !opened) return std::unexpected(opened.error());
    auto planned = plan_extraction(z.handle);
    if (!planned) return std::unexpected(planned.error());
    plan = std::move(*planned);
  }
  if (plan.empty()) return std::unexpected(bad_archive("no PNG or DDS files found inside"));
  std::uint64_t planned_files = plan.size(), planned_bytes = 0;
  // The sum stops at the largest value instead of wrapping, since a wrapped and therefore small
  // sum would pass both checks below.
  for (const PlannedEntry& e : plan)
    planned_bytes = e.size > UINT64_MAX - planned_bytes ? UINT64_MAX : planned_bytes + e.size;
  // Sizes are the archive's word and every entry stops at its own, so these two checks bound what is written.
  std::error_code size_ec;
  std::uint64_t archive_bytes = fs::file_size(archive, size_ec);
  if (size_ec) return std::unexpected(write_failed(size_ec));
  // The first half keeps the product from overflowing. A 100 MiB archive may declare up to 3200
  // MiB.
  if (archive_bytes <= UINT64_MAX / max_expansion && planned_bytes > archive_bytes * max_expansion)
    return std::unexpected(bad_archive(fmt::format("its files declare {} bytes, more than {} times its own {} bytes",
                                                   planned_bytes, max_expansion, archive_bytes)));
  // The old pack keeps its room on the disk until the new one is in place, so the full size must
  // be free and the files to be replaced are not credited.
  double needed = double(planned_bytes) / double(1ull << 30);
  if (planned_bytes > 0 && needed > free_space_gb(common::path_to_utf8(textures), space))
    return std::unexpected(not_enough_space(textures, needed));
  progress({"extracting", 0, planned_files, download_share});

  fs::path fresh = textures / new_name, old = textures / old_name, current = textures / replacements_name;
  // A fresh folder left by an interrupted run may hold other files, which the swap would carry
  // into the live pack.
  remove_tree(fresh);
  std::error_code ec;
  fs::create_directories(fresh, ec);
  if (ec) return std::unexpected(write_failed(ec));
  std::uint64_t files = 0, bytes = 0;
  {
    ZipArchive z;
    auto failed = [&](TexturePackError e) {
      remove_tree(fresh);
      return std::unexpected(std::move(e));
    };
    if (auto opened = open_texture_archive(archive, z); !opened) return failed(opened.error());
    auto last = Clock::now();
    for (const PlannedEntry& e : plan) {
      fs::path to = fresh;
      for (const std::string& p : e.parts) to /= common::path_from_utf8(p);
      auto written = extract_entry(z.handle, e, to);
      if (!written) return failed(written.error());
      ++files;
      bytes += *written;
      if (Clock::now() - last >= report_every) {
        last = Clock::now();
        progress({"extracting", files, planned_files, extract_overall(files, planned_files, bytes, planned_bytes)});
      }
    }
  }
  // The swap: the old pack waits under its leftover name until the new one is in place.
  remove_tree(old);
  bool moved_old = false;
  // A rename cannot replace a folder that has files in it, so the live folder has to move aside
  // first. On a first installation there is none, and nothing to roll back either.
  if (common::path_exists(current, common::Links::followed)) {
    fs::rename(current, old, ec);
    if (ec) {
      remove_tree(fresh);
      return std::unexpected(write_failed(ec));
    }
    moved_old = true;
  }
  fs::rename(fresh, current, ec);
  if (ec) {
    // The rollback has an error code of its own, so that ec still holds the reason of the failed
    // swap for the message.
    std::error_code ignored;
    if (moved_old) fs::rename(old, current, ignored);
    remove_tree(fresh);
    return std::unexpected(write_failed(ec));
  }
  // The swap already counts as done here: an old folder that cannot be deleted does not change the
  // answer, and the next installation tries to remove it again.
  remove_tree(old);
  progress({"extracting", files, planned_files, extract_overall(files, planned_files, bytes, planned_bytes)});
  return std::pair{files, bytes};
}

// Folder, metadata and space are checked before leftovers are touched or the archive is requested,
// so a refusal there changes nothing except that the textures folder may have been created.
std::expected<PackStatus, TexturePackError> install_texture_pack(std::string_view elf, const TexturePackUrls& urls,
                                                                 const HttpSettings& http,
                                                                 const TexturePackProgressSink& progress,
                                                                 const platform::DiskSpace& space) {
  auto textures_opt = textures_dir(elf);
  if (!textures_opt)
    return std::unexpected(error(TexturePackError::Kind::no_game_folder,
                                 "this installation has no game folder, so the textures have nowhere to go"));
  const fs::path textures = *textures_opt;
  std::error_code ec;
  if (!common::is_directory(textures, common::Links::followed)) {
    // The textures folder may be created but its parent must exist: otherwise the game is not
    // there, and the result would be a folder tree holding only textures.
    if (!textures.has_parent_path() || !common::is_directory(textures.parent_path(), common::Links::followed))
      return std::unexpected(
          error(TexturePackError::Kind::game_folder_missing,
                fmt::format("the game installation folder does not exist: {}", common::path_to_utf8(textures))));
    fs::create_directories(textures, ec);
    if (ec) return std::unexpected(write_failed(ec));
  }
  // Metadata is a help and not a condition. Without it the early space check is skipped, the total
  // can come only from the response, and etag and uploaded are stored empty.
  std::optional<PackMeta> meta;
  if (auto fetched = fetch_pack_meta(urls, http)) meta = *fetched;
  if (meta) {
    // The archive and the extracted files are on the disk together, and the files are taken to be
    // about as large as the archive: 3 GiB asks for 6.0. Extraction checks again with the declared
    // sizes.
    double needed = 2.0 * double(meta->size) / double(1ull << 30);
    double available = free_space_gb(common::path_to_utf8(textures), space);
    if (needed > 0 && needed > available) return std::unexpected(not_enough_space(textures, needed));
  }
  // Leftovers of an interrupted run: an old pack caught mid-swap comes back first.
  fs::path current = textures / replacements_name, old = textures / old_name, archive = textures / archive_name;
  // An old folder without a live one means that the run ended between the two renames. This must
  // come before the cleanup below, which deletes the old folder.
  if (!common::path_exists(current, common::Links::followed) && common::is_directory(old, common::Links::followed))
    fs::rename(old, current, ec);
  remove_tree(textures / new_name);
  remove_tree(old);
  fs::remove(archive, ec);

  // Holds an error until the start handler has opened the file, which tells the code after the
  // transfer whether there is a file to close.
  std::expected<common::File, std::error_code> out = std::unexpected(std::error_code());
  // The handlers can only answer false to stop the transfer, so they leave the reason here.
  std::optional<TexturePackError> failure;
  std::uint64_t total = 0, done = 0;
  auto last = Clock::now();
  // A total of 0 means that the size is unknown; the progress then stays at 0 instead of dividing
  // by it.
  auto overall = [&] { return total ? download_share * std::min(double(done) / double(total), 1.0) : 0.0; };
  // The archive goes to the file in 128 KiB pieces written by a thread of its own, so that copying into the
  // file overlaps with receiving and decrypting the next bytes; 16 pieces (2 MiB) at most are held, enough to
  // ride out a slow write. Larger writes cost the system more per byte (a 1 MiB write took several times the
  // time of eight 128 KiB ones here), and smaller ones more calls.
  constexpr std::size_t piece_bytes = 128 * 1024, pieces = 16;
  // The write position, moved only by the writer's callback, which relies on the pieces coming in
  // the order they were received. It can lag behind done, which counts what has arrived.
  std::uint64_t flushed = 0;
  common::ChunkWriter writer(
      [&](std::span<const std::uint8_t> piece) {
        std::error_code w = out->write_at(flushed, piece);
        flushed += piece.size();
        return w;
      },
      piece_bytes, pieces);
  // An error in the last pieces can show up after the last chunk was accepted, so the writer is
  // finished and its result checked before the archive is read.
  auto flush = [&]() -> bool {
    if (auto w = writer.finish(); w) {
      failure = write_failed(w);
      return false;
    }
    return true;
  };
  auto status =
      http_get(urls.archive, http,
               HttpHandlers{[&](const HttpStart& start) {
                              if (start.status < 200 || start.status > 299) {
                                failure = http_status(start.status);
                                return false;
                              }
                              // The announced length goes before the size in the metadata. If
                              // neither is known, total is 0 and both length checks are skipped.
                              total = start.content_length.value_or(meta ? meta->size : 0);
                              out = common::File::open(archive, common::File::Mode::read_write);
                              if (!out) {
                                failure = write_failed(out.error());
                                return false;
                              }
                              try {
                                writer.start();
                              } catch (const std::system_error&) {
                                // The pieces are then written between reads, on this thread.
                              }
                              progress({"downloading", 0, total, 0});
                              return true;
                            },
                            [&](std::span<const std::uint8_t> chunk) {
                              done += chunk.size();
                              // A body that runs past what was announced is not the pack: stop at once.
                              if (total && done > total) {
                                failure = unreachable(fmt::format("the download ended at {} of {} bytes", done, total));
                                return false;
                              }
                              if (auto w = writer.write(chunk); w) {
                                failure = write_failed(w);
                                return false;
                              }
                              if (Clock::now() - last >= report_every) {
                                last = Clock::now();
                                progress({"downloading", done, total, overall()});
                              }
                              return true;
                            }});
  // A download that did not end well leaves no archive behind.
  auto download_failed = [&](TexturePackError e) {
    (void)writer.finish();
    // The writer is finished first because its callback still writes through this file.
    if (out) out->close();
    std::error_code ignored;
    fs::remove(archive, ignored);
    return std::unexpected(std::move(e));
  };
  // The reason left by a handler is looked at first, as it says more than the client's report of a
  // stopped transfer.
  if (failure) return download_failed(*failure);
  if (!status) return download_failed(unreachable(status.error().text));
  if (!out) return download_failed(write_failed(out.error()));
  if (!flush()) return download_failed(*failure);
  out->close();
  // The handler stops a body that is too long; this catches one that is too short, such as 90 of
  // 100 bytes.
  if (total && done != total)
    return download_failed(unreachable(fmt::format("the download ended at {} of {} bytes", done, total)));
  progress({"downloading", done, total, overall()});

  auto extracted = extract_texture_pack(archive, textures, progress, space);
  // The archive is removed whether or not extraction succeeded, so its result is looked at only
  // afterwards.
  fs::remove(archive, ec);
  if (!extracted) return std::unexpected(extracted.error());
  PackStatus installed{true, extracted->first, extracted->second, meta ? meta->etag : "", meta ? meta->uploaded : ""};
  // Written after the swap, so that the record describes files already in place. If writing fails,
  // the caller gets an error while the new textures stay.
  if (auto w = common::write_stored_file(textures / "pack.json",
                                         json::write(pack_status_value(installed), {json::Layout::pretty}),
                                         textures / "pack.json.tmp"))
    return std::unexpected(write_failed(w));
  return installed;
}

json::Value pack_meta_json(const std::optional<PackMeta>& meta) {
  return JsonForm<std::optional<PackMeta>>::write(meta);
}

json::Value texture_pack_progress_json(const TexturePackProgress& p) { return to_json(p); }

// Both outcomes carry the same four keys, with null where one does not apply, so a reader never
// meets a missing key.
json::Value texture_pack_done_json(const std::expected<PackStatus, TexturePackError>& outcome) {
  if (outcome)
    return json::Object()
        .add("ok", true)
        .add("status", pack_status_json(*outcome))
        .add("error", nullptr)
        .add("code", nullptr);
  return json::Object()
      .add("ok", false)
      .add("status", nullptr)
      .add("error", outcome.error().text)
      .add("code", outcome.error().code());
}

}  // namespace launcher
