#include "disc/iso/iso_extract.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <new>

#include "common/files.hpp"
#include "common/text.hpp"
#include "disc/image/image_file.hpp"

namespace disc {

namespace {

namespace fs = std::filesystem;

// Sectors scanned for the layout are read in runs of this many, not one by one.
constexpr std::uint64_t META_RUN_SECTORS = 512;
// .disc_meta records are gathered up to this many before they are written.
constexpr std::size_t META_RECORD_BYTES = 4 + ISO_SECTOR_BYTES;
constexpr std::size_t META_PENDING_BYTES = 256 * META_RECORD_BYTES;

// The names of the layout records in the output folder; each is written under its temporary name first.
constexpr std::string_view META_NAME = ".disc_meta";
constexpr std::string_view LAYOUT_NAME = ".disc_layout";

// Refuses an output (or its temporary name) that is the image itself, by spelling or by identity: writing it
// would destroy the input while it is being read.
std::optional<std::string> refuse_image_itself(const fs::path& output, const std::string& display,
                                               const fs::path& image_path,
                                               const std::optional<common::FileIdentity>& image_id) {
  if (common::output_hits_input(output, common::part_path(output), image_path, image_id))
    return fmt::format("{} is the disc image itself; extract to another folder", display);
  return std::nullopt;
}

// "{path}: {system text}" for a failed file operation, the path as the operation was given it.
std::string path_failure(const fs::path& path, const std::error_code& error) {
  return common::path_error_text(common::path_to_utf8(path), error);
}
std::string path_failure(const common::PathError& error) { return path_failure(error.path, error); }

bool is_padding_file(std::string_view path) {
  auto slash = path.rfind('/');
  std::string last = common::to_upper_full(slash == std::string_view::npos ? path : path.substr(slash + 1));
  return last.starts_with("DUMMY");
}

// A "file" line of .disc_layout says where a file lies by its first sector and size; a file whose extents lie
// apart would be described as another file than the one written, so such an image has no layout.
std::optional<std::string> refuse_scattered_files(const IsoListing& listing) {
  for (const IsoEntry& e : listing.entries)
    if (!iso_entry_is_contiguous(e))
      return fmt::format(
          "{} is recorded in extents apart from each other, which .disc_layout cannot describe; "
          "extract the files without the layout",
          e.path);
  return std::nullopt;
}

// The run writes names of its own beside the image's files: the layout records, and the temporary name of every
// file it writes. An image entry under one of them would be overwritten by the layout, would stand for a layout
// that was never recorded, or would be removed as a leftover temporary file when the file it shadows is
// written; such an image is refused before anything is written, naming the entry. Names are compared without
// regard to ASCII letter case, as a file system that ignores case would compare them.
std::optional<std::string> refuse_own_names(const IsoListing& listing) {
  // Every name the image's files make in the output folder (the files and the folders above them), each with
  // the first entry that makes it, and whether it is a file.
  struct Made {
    const IsoEntry* entry;
    bool file;
  };
  std::map<std::string, Made> made;
  for (const IsoEntry& e : listing.entries) {
    const std::string lower = common::ascii_lower(e.path);
    for (auto slash = lower.find('/'); slash != std::string::npos; slash = lower.find('/', slash + 1))
      made.emplace(lower.substr(0, slash), Made{&e, false});
    made[lower] = Made{&e, true};
  }
  const std::string part = common::path_to_utf8(common::part_path("x")).substr(1);  // what part_path appends
  const auto own_output = [&](const std::string& name) {
    if (name == META_NAME || name == LAYOUT_NAME) return true;
    auto found = made.find(name);
    return found != made.end() && found->second.file;
  };
  for (const auto& [name, by] : made) {
    const bool temporary = name.ends_with(part) && own_output(name.substr(0, name.size() - part.size()));
    if (name == META_NAME || name == LAYOUT_NAME || temporary) return invalid_file_name_error(by.entry->path).text;
  }
  return std::nullopt;
}

class Extractor {
 public:
  Extractor(ImageFile& image, const fs::path& image_path, const IsoExtractOptions& options)
      : image_(image),
        image_path_(image_path),
        options_(options),
        image_id_(image.identity()),
        root_(*options.output_folder) {}

  // True when the options select the entry for extraction.
  bool selected(const IsoEntry& entry) const {
    if (!options_.only) return true;
    const std::string upper = common::to_upper_full(entry.path);
    return std::find(options_.only->begin(), options_.only->end(), upper) != options_.only->end();
  }

  // Refuses a run that would write over the image, before the first file is written: one of the selected
  // files, or with the layout one of its records, lands on the image itself.
  std::optional<std::string> refuse_outputs_over_image(const IsoListing& listing, bool layout) const {
    for (const IsoEntry& entry : listing.entries) {
      if (!selected(entry)) continue;
      if (auto refused = refuse_image_itself(output_of(entry), display_of(entry.path), image_path_, image_id_))
        return refused;
    }
    if (layout)
      for (std::string_view name : {META_NAME, LAYOUT_NAME}) {
        const fs::path p = root_ / std::string(name);
        if (auto refused = refuse_image_itself(p, common::path_to_utf8(p), image_path_, image_id_)) return refused;
      }
    return std::nullopt;
  }

  // Extracts one entry and adds the bytes written to `bytes`; a failure text ends the run. The run has made
  // sure beforehand that no output is the image (refuse_outputs_over_image).
  std::optional<std::string> extract(const IsoEntry& entry, std::uint64_t& bytes) {
    const fs::path output = output_of(entry);
    const std::string display = display_of(entry.path);
    // Failures name their path as the run's other messages do: the folder as the user gave it, then "/"
    // between the components of the entry's path, on every system. A run without a display names the paths
    // themselves.
    const auto failure = [&](const fs::path& path, std::string_view shown, const std::error_code& ec) {
      return options_.output_display.empty() ? path_failure(path, ec) : common::path_error_text(shown, ec);
    };
    const std::string temp_display = display + ".part";
    const fs::path parent = output.parent_path();
    if (!parent.empty() && parent != last_parent_) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) return failure(parent, std::string_view(display).substr(0, display.rfind('/')), ec);
      last_parent_ = parent;
    }

    // Written under the temporary name and moved over the final one once the copy is over, so a reader never
    // sees a file that is still growing; a copy that fails midway leaves only the discarded temporary.
    const fs::path temp = common::part_path(output);
    auto out = common::AtomicOutput::create(output, temp);
    if (!out) {
      const bool of_temp = out.error().path == temp;
      return failure(out.error().path, of_temp ? temp_display : display, out.error());
    }
    // The extents of a file recorded in pieces follow each other in the output, in record order.
    std::uint64_t copied = 0;
    for (const IsoExtent& extent : iso_entry_extents(entry)) {
      auto n = image_.copy_to(extent.first_sector * ISO_SECTOR_BYTES, extent.size, *out, copied);
      if (!n) return n.error().path == temp ? failure(temp, temp_display, n.error()) : path_failure(n.error());
      copied += *n;
      if (*n < extent.size) break;
    }
    if (auto ec = out->commit_unsynced()) return failure(output, display, ec);
    bytes += copied;
    if (copied < entry.size) {
      // The bytes the image still holds stay on disk under the file's name, whether the run goes on or not.
      std::string cut = fmt::format("{} is cut: {} of {} bytes in the image", entry.path, copied, entry.size);
      if (!is_padding_file(entry.path)) return disc_damaged_error(cut).text;
      if (options_.warn) options_.warn(fmt::format("warning: {} (a padding file, not needed)", cut));
    }
    return std::nullopt;
  }

 private:
  // The output folder followed by each "/"-separated component of the entry's path, as nested folders.
  fs::path output_of(const IsoEntry& entry) const {
    fs::path output = root_;
    std::string_view rest = entry.path;
    for (;;) {
      auto slash = rest.find('/');
      output /= common::path_from_utf8(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    return output;
  }
  std::string display_of(const std::string& path) const {
    return options_.output_display.empty() ? path : fmt::format("{}/{}", options_.output_display, path);
  }

  ImageFile& image_;
  const fs::path& image_path_;
  const IsoExtractOptions& options_;
  std::optional<common::FileIdentity> image_id_;
  fs::path root_;
  fs::path last_parent_;
};

// Writes .disc_meta and .disc_layout of a listed image into a folder (created when missing).
std::expected<IsoLayoutWritten, std::string> write_disc_layout(ImageFile& image, const IsoListing& listing,
                                                               const fs::path& output_folder) {
  if (auto refused = refuse_scattered_files(listing)) return std::unexpected(*refused);
  const std::vector<IsoEntry>& entries = listing.entries;
  const std::uint64_t sector_count = image.size() / ISO_SECTOR_BYTES;

  struct Span {
    std::uint64_t first, end;
  };
  std::vector<Span> spans;
  spans.reserve(entries.size() + 1);
  for (const auto& e : entries)
    for (const IsoExtent& x : iso_entry_extents(e))
      spans.push_back({x.first_sector, x.first_sector + (x.size + ISO_SECTOR_BYTES - 1) / ISO_SECTOR_BYTES});
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.first != b.first ? a.first < b.first : a.end < b.end; });
  spans.push_back({sector_count, sector_count});

  // The run refused records that land on the image before it wrote anything (refuse_outputs_over_image).
  const fs::path meta_path = output_folder / std::string(META_NAME);
  const fs::path layout_path = output_folder / std::string(LAYOUT_NAME);

  // The kept sectors stream into the temporary file as they are found, never gathered in memory.
  // An image whose listing selects no file leaves the folder uncreated so far; the layout still belongs in it.
  {
    std::error_code ec;
    fs::create_directories(output_folder, ec);
    if (ec) return std::unexpected(path_failure(output_folder, ec));
  }
  auto meta = common::AtomicOutput::create(meta_path, common::part_path(meta_path));
  if (!meta) return std::unexpected(path_failure(meta.error()));
  std::vector<std::uint8_t> run(static_cast<std::size_t>(META_RUN_SECTORS * ISO_SECTOR_BYTES));
  std::vector<std::uint8_t> pending;
  pending.reserve(META_PENDING_BYTES + META_RECORD_BYTES);
  static const std::uint8_t zero_sector[ISO_SECTOR_BYTES] = {};
  std::uint64_t kept = 0;

  auto scan = [&](std::uint64_t from, std::uint64_t to) -> std::expected<void, std::string> {
    while (from < to) {
      const std::uint64_t count = std::min(to - from, META_RUN_SECTORS);
      const std::size_t bytes = static_cast<std::size_t>(count * ISO_SECTOR_BYTES);
      auto n = image.read_at(from * ISO_SECTOR_BYTES, std::span(run.data(), bytes));
      if (!n) return std::unexpected(path_failure(image.path(), n.error()));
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
        if (pending.size() >= META_PENDING_BYTES) {
          if (auto ec = meta->write(pending)) return std::unexpected(path_failure(meta->temp_path(), ec));
          pending.clear();
        }
      }
      from += count;
    }
    return {};
  };

  std::uint64_t s = 0;
  for (const auto& span : spans) {
    const std::uint64_t gap_end = std::min(span.first, sector_count);
    if (s < gap_end) {
      if (auto r = scan(s, gap_end); !r) return std::unexpected(r.error());
      s = gap_end;
    }
    s = std::max(s, span.end);
  }
  if (!pending.empty())
    if (auto ec = meta->write(pending)) return std::unexpected(path_failure(meta->temp_path(), ec));
  if (auto ec = meta->commit()) return std::unexpected(path_failure(meta_path, ec));

  std::vector<const IsoEntry*> sorted;
  sorted.reserve(entries.size());
  for (const auto& e : entries) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const IsoEntry* a, const IsoEntry* b) { return a->first_sector < b->first_sector; });
  std::string text = fmt::format("sectors {}\nlayer1 {}\n", sector_count, listing.layer1_offset);
  for (const IsoEntry* e : sorted) text += fmt::format("file {} {} {}\n", e->first_sector, e->size, e->path);
  if (auto ec = common::write_file_atomic(layout_path, text, common::part_path(layout_path)))
    return std::unexpected(path_failure(ec));
  return IsoLayoutWritten{entries.size(), kept, listing.layer1_offset};
}

std::expected<IsoExtracted, std::string> run_extraction(const fs::path& image_path, const IsoExtractOptions& options) {
  auto image = ImageFile::open(image_path);
  if (!image) return std::unexpected(path_failure(image_path, image.error()));
  auto listing = list_iso_entries(*image);
  if (!listing) {
    if (listing.error().kind == IsoError::Kind::io)
      return std::unexpected(path_failure(image_path, listing.error().code));
    return std::unexpected(listing.error().text);
  }
  const bool layout = options.output_folder && options.layout;
  if (layout)
    if (auto refused = refuse_scattered_files(*listing)) return std::unexpected(*refused);

  IsoExtracted result;
  std::optional<Extractor> extractor;
  if (options.output_folder) {
    if (auto refused = refuse_own_names(*listing)) return std::unexpected(*refused);
    extractor.emplace(*image, image_path, options);
    if (auto refused = extractor->refuse_outputs_over_image(*listing, layout)) return std::unexpected(*refused);
  }
  for (const IsoEntry& entry : listing->entries) {
    if (options.listed) options.listed(entry);
    if (!extractor || !extractor->selected(entry)) continue;
    if (auto failure = extractor->extract(entry, result.bytes_written)) return std::unexpected(*failure);
    ++result.files_written;
    if (options.after_file)
      if (auto go_on = options.after_file(result.files_written, result.bytes_written); !go_on)
        return std::unexpected(std::move(go_on.error()));
  }
  if (layout) {
    auto written = write_disc_layout(*image, *listing, *options.output_folder);
    if (!written) return std::unexpected(written.error());
    result.layout = *written;
  }
  return result;
}

}  // namespace

std::expected<IsoExtracted, std::string> extract_iso(const fs::path& image_path, const IsoExtractOptions& options) {
  try {
    return run_extraction(image_path, options);
  } catch (const std::bad_alloc&) {
    return std::unexpected(disc_damaged_error("the listing does not fit in memory").text);
  }
}

}  // namespace disc
