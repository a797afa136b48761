#pragma once
// Extraction of a disc image's files into a folder, and the record of the image's layout beside them, so that
// the image can be told apart from the files alone:
//   .disc_meta    every non-empty sector outside every file's extent, as (sector number: u32 LE, 2048 bytes)
//                 records in ascending order;
//   .disc_layout  "sectors N", "layer1 N", then "file FIRST SIZE PATH" per file sorted by first sector.
// Each file grows under its ".part" name and is moved over its final name once copied; nothing is written over
// the image itself, whatever its spelling. A file recorded in several extents (over 4 GiB) is written whole,
// its extents joined in order. An image whose entries take the run's own names (the layout records, or the
// temporary name of another file) is refused as damaged, and every output is checked against the image before
// the first file is written. The console tool's iso-extract and the launcher's jobs both run it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "disc/iso/iso.hpp"

namespace disc {

struct IsoExtractOptions {
  // Where the files go; none lists the image and writes nothing.
  std::optional<std::filesystem::path> output_folder;
  // The output folder as the user gave it, for messages ("" shows the files' paths alone).
  std::string output_display;
  // Full paths such as "DIR/FILE.EXT" in capitals (the full Unicode upper-case mapping); none selects every file.
  std::optional<std::vector<std::string>> only;
  // Writes .disc_meta and .disc_layout after the files (with an output folder only).
  bool layout = false;
  // Called with each entry of the listing, in list order, before it is extracted (may be empty).
  std::function<void(const IsoEntry&)> listed;
  // Called with each warning: a padding file cut short by the end of the image (may be empty).
  std::function<void(std::string_view)> warn;
  // Called after each file has been written with the files and bytes written so far (a job's progress); a
  // message stops the run with that text (a job's cancel). May be empty.
  std::function<std::expected<void, std::string>(std::uint64_t files, std::uint64_t bytes)> after_file;
};

struct IsoLayoutWritten {
  std::uint64_t files = 0;
  std::uint64_t metadata_sectors = 0;
  std::uint64_t layer1_offset = 0;
};

struct IsoExtracted {
  std::uint64_t files_written = 0;
  std::uint64_t bytes_written = 0;
  std::optional<IsoLayoutWritten> layout;  // when the layout was asked for
};

// Opens and lists the image, then extracts and records as the options say. A failure ends the run with its
// text; files written before it stay.
std::expected<IsoExtracted, std::string> extract_iso(const std::filesystem::path& image_path,
                                                     const IsoExtractOptions& options);

}  // namespace disc
