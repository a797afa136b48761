// iso-extract: lists the files of a disc image, copies them into a folder and, on request, records the image's
// layout (.disc_layout, .disc_meta) beside them, so that the image can be told apart from the files alone.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.hpp"
#include "common/text.hpp"
#include "disc/iso/image_file.hpp"
#include "disc/iso/iso.hpp"
#include "tool/commands.hpp"

namespace tool {

namespace {

namespace fs = std::filesystem;
using disc::ISO_SECTOR_BYTES;
using disc::IsoEntry;

struct IsoExtractOptions {
  std::string image;                              // as typed
  std::optional<std::string> output_folder;       // as typed
  std::optional<std::vector<std::string>> only;   // upper-cased full paths
  bool list = false;
  bool layout = false;
};

void write_error_line(std::string_view text) {
  std::fflush(stdout);  // keep the order of the two streams as the user sees it
  std::string line = fmt::format("[iso-extract] {}\n", text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::vector<std::string> split_commas(std::string_view text) {
  std::vector<std::string> pieces;
  for (;;) {
    auto comma = text.find(',');
    pieces.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return pieces;
}

std::optional<IsoExtractOptions> read_options(std::span<const std::string> args) {
  auto positional = positional_arguments(args);
  if (positional.empty()) return std::nullopt;
  IsoExtractOptions options;
  options.image = std::string(positional[0]);
  if (positional.size() > 1) options.output_folder = std::string(positional[1]);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--list") options.list = true;
    if (args[i] == "--layout") options.layout = true;
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--only") continue;
    if (i + 1 < args.size()) options.only = split_commas(common::to_upper_full(args[i + 1]));
    break;
  }
  return options;
}

// The error of an output name that is the image itself (a hard link, a link, or the same name spelt otherwise):
// writing it would destroy the input while it is being read.
std::optional<std::string> refuse_image_itself(const fs::path& path, const std::string& display,
                                               const std::optional<common::FileIdentity>& image_id) {
  if (!image_id) return std::nullopt;
  auto id = common::file_identity(path);
  if (id && *id == *image_id) return fmt::format("{} is the disc image itself; extract to another folder", display);
  return std::nullopt;
}

bool is_padding_file(std::string_view path) {
  auto slash = path.rfind('/');
  std::string last = common::to_upper_full(slash == std::string_view::npos ? path : path.substr(slash + 1));
  return last.starts_with("DUMMY");
}

class Extractor {
 public:
  Extractor(disc::ImageFile& image, const IsoExtractOptions& options)
      : image_(image), options_(options), image_id_(image.identity()),
        root_(common::path_from_utf8(*options.output_folder)) {}

  // Extracts one entry; a failure text ends the run.
  std::optional<std::string> extract(const IsoEntry& entry) {
    fs::path output = root_;
    std::string_view rest = entry.path;
    for (;;) {
      auto slash = rest.find('/');
      output /= common::path_from_utf8(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    const std::string display =
        options_.output_folder->empty() ? entry.path : fmt::format("{}/{}", *options_.output_folder, entry.path);
    const fs::path parent = output.parent_path();
    if (!parent.empty() && parent != last_parent_) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) return ec.message();
      last_parent_ = parent;
    }
    const fs::path temp = common::part_path(output);
    if (auto refused = refuse_image_itself(output, display, image_id_)) return refused;
    if (auto refused = refuse_image_itself(temp, display + ".part", image_id_)) return refused;

    // Written under the temporary name and moved over the final one once the copy is over, so a reader never
    // sees a file that is still growing; a copy that fails midway leaves only the discarded temporary.
    auto out = common::AtomicOutput::create(output, temp);
    if (!out) return out.error().message();
    auto copied = image_.copy_to(entry.first_sector * ISO_SECTOR_BYTES, entry.size, *out);
    if (!copied) return copied.error().message();
    if (auto ec = out->commit_unsynced()) return ec.message();
    if (*copied < entry.size) {
      // The bytes the image still holds stay on disk under the file's name, whether the run goes on or not.
      std::string cut = fmt::format("{} is cut: {} of {} bytes in the image", entry.path, *copied, entry.size);
      if (!is_padding_file(entry.path)) return disc::disc_damaged_error(cut).text;
      write_error_line(fmt::format("warning: {} (a padding file, not needed)", cut));
    }
    return std::nullopt;
  }

 private:
  disc::ImageFile& image_;
  const IsoExtractOptions& options_;
  std::optional<common::FileIdentity> image_id_;
  fs::path root_;
  fs::path last_parent_;
};

// Sectors scanned for the layout are read in runs of this many, not one by one.
constexpr std::uint64_t META_RUN_SECTORS = 512;

std::expected<void, std::string> write_disc_layout(disc::ImageFile& image, const std::vector<IsoEntry>& entries,
                                                   std::uint64_t layer1_offset, const std::string& output_folder) {
  auto length = image.size();
  if (!length) return std::unexpected(length.error().message());
  const std::uint64_t sector_count = *length / ISO_SECTOR_BYTES;

  struct Extent {
    std::uint64_t first, end;
  };
  std::vector<Extent> extents;
  extents.reserve(entries.size() + 1);
  for (const auto& e : entries)
    extents.push_back({e.first_sector, e.first_sector + (e.size + ISO_SECTOR_BYTES - 1) / ISO_SECTOR_BYTES});
  std::sort(extents.begin(), extents.end(),
            [](const Extent& a, const Extent& b) { return a.first != b.first ? a.first < b.first : a.end < b.end; });
  extents.push_back({sector_count, sector_count});

  const fs::path root = common::path_from_utf8(output_folder);
  const auto image_id = image.identity();
  const fs::path meta_path = root / ".disc_meta";
  const fs::path layout_path = root / ".disc_layout";
  for (const auto& p : {meta_path, common::part_path(meta_path), layout_path, common::part_path(layout_path)})
    if (auto refused = refuse_image_itself(p, common::path_to_utf8(p), image_id)) return std::unexpected(*refused);

  // The kept sectors stream into the temporary file as they are found, never gathered in memory.
  auto meta = common::AtomicOutput::create(meta_path, common::part_path(meta_path));
  if (!meta) return std::unexpected(meta.error().message());
  std::vector<std::uint8_t> run(static_cast<std::size_t>(META_RUN_SECTORS * ISO_SECTOR_BYTES));
  std::vector<std::uint8_t> pending;
  constexpr std::size_t RECORD = 4 + ISO_SECTOR_BYTES;
  constexpr std::size_t PENDING_LIMIT = 256 * RECORD;
  pending.reserve(PENDING_LIMIT + RECORD);
  static const std::uint8_t zero_sector[ISO_SECTOR_BYTES] = {};
  std::uint64_t kept = 0;

  auto scan = [&](std::uint64_t from, std::uint64_t to) -> std::expected<void, std::string> {
    while (from < to) {
      const std::uint64_t count = std::min(to - from, META_RUN_SECTORS);
      const std::size_t bytes = static_cast<std::size_t>(count * ISO_SECTOR_BYTES);
      auto n = image.read_at(from * ISO_SECTOR_BYTES, std::span(run.data(), bytes));
      if (!n) return std::unexpected(n.error().message());
      if (*n < bytes) std::memset(run.data() + *n, 0, bytes - *n);  // the image shrank while being read
      for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t* sector = run.data() + i * ISO_SECTOR_BYTES;
        if (std::memcmp(sector, zero_sector, ISO_SECTOR_BYTES) == 0) continue;
        const auto number = static_cast<std::uint32_t>(from + i);
        const std::uint8_t head[4] = {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
                                      static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 24)};
        pending.insert(pending.end(), head, head + 4);
        pending.insert(pending.end(), sector, sector + ISO_SECTOR_BYTES);
        ++kept;
        if (pending.size() >= PENDING_LIMIT) {
          if (auto ec = meta->write(pending)) return std::unexpected(ec.message());
          pending.clear();
        }
      }
      from += count;
    }
    return {};
  };

  std::uint64_t s = 0;
  for (const auto& extent : extents) {
    const std::uint64_t gap_end = std::min(extent.first, sector_count);
    if (s < gap_end) {
      if (auto r = scan(s, gap_end); !r) return r;
      s = gap_end;
    }
    s = std::max(s, extent.end);
  }
  if (!pending.empty())
    if (auto ec = meta->write(pending)) return std::unexpected(ec.message());
  if (auto ec = meta->commit()) return std::unexpected(ec.message());

  std::vector<const IsoEntry*> sorted;
  sorted.reserve(entries.size());
  for (const auto& e : entries) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const IsoEntry* a, const IsoEntry* b) { return a->first_sector < b->first_sector; });
  std::string text = fmt::format("sectors {}\nlayer1 {}\n", sector_count, layer1_offset);
  for (const IsoEntry* e : sorted) text += fmt::format("file {} {} {}\n", e->first_sector, e->size, e->path);
  if (auto ec = common::write_file_atomic(layout_path, text, common::part_path(layout_path)))
    return std::unexpected(ec.message());

  std::string summary =
      fmt::format("layout: {} files, {} metadata sectors, layer1={}\n", entries.size(), kept, layer1_offset);
  std::fwrite(summary.data(), 1, summary.size(), stdout);
  std::fflush(stdout);
  return {};
}

int run_iso_extract(const IsoExtractOptions& options) {
  auto image = disc::ImageFile::open(common::path_from_utf8(options.image));
  if (!image) {
    write_error_line(image.error().message());
    return 1;
  }
  auto listing = disc::list_iso_entries(*image);
  if (!listing) {
    write_error_line(listing.error().text);
    return 1;
  }

  std::optional<Extractor> extractor;
  if (options.output_folder) extractor.emplace(*image, options);
  for (const IsoEntry& entry : listing->entries) {
    if (options.list) {
      std::string line = fmt::format("{:>8} {:>12} {}\n", entry.first_sector, entry.size, entry.path);
      std::fwrite(line.data(), 1, line.size(), stdout);
    }
    if (!extractor) continue;
    if (options.only) {
      const std::string upper = common::to_upper_full(entry.path);
      if (std::find(options.only->begin(), options.only->end(), upper) == options.only->end()) continue;
    }
    if (auto failure = extractor->extract(entry)) {
      write_error_line(*failure);
      return 1;
    }
  }
  std::fflush(stdout);

  if (options.output_folder && options.layout) {
    if (auto r = write_disc_layout(*image, listing->entries, listing->layer1_offset, *options.output_folder); !r) {
      write_error_line(r.error());
      return 1;
    }
  }
  return 0;
}

}  // namespace

CommandOutcome iso_extract_command(std::span<const std::string> args) {
  auto options = read_options(args);
  if (!options) return common::error_text(std::string(usage_text()));
  try {
    return common::exit_code(run_iso_extract(*options));
  } catch (const std::bad_alloc&) {
    write_error_line(disc::disc_damaged_error("the listing does not fit in memory").text);
    return common::exit_code(1);
  } catch (const std::exception& e) {
    write_error_line(e.what());
    return common::exit_code(1);
  }
}

}  // namespace tool
