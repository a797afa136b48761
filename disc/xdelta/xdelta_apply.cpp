#include "disc/xdelta/xdelta_apply.hpp"

#include <fmt/format.h>

#include <new>
#include <string_view>
#include <vector>

#include "common/files.hpp"
#include "disc/xdelta/vcdiff.hpp"

namespace disc {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotANewFile = "the output must be a new file, not the base disc or the patch";

struct Spelling {
  bool rooted = false;
  std::vector<std::string_view> parts;
  bool operator==(const Spelling&) const = default;
};

Spelling spelling(std::string_view path) {
  Spelling s;
  s.rooted = !path.empty() && (path.front() == '/' || path.front() == '\\');
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") s.parts.push_back(part);
    i = j + 1;
  }
  return s;
}

// True when writing `output` (or its .part) could overwrite or replace `input`: by spelling, or because both
// names lead to one file (links, "..", another spelling of the same folder).
bool output_hits(const fs::path& output, const fs::path& part, const fs::path& input) {
  const std::string in = common::path_to_utf8(input);
  if (same_path_spelling(common::path_to_utf8(output), in) || same_path_spelling(common::path_to_utf8(part), in))
    return true;
  return common::same_file(output, input) || common::same_file(part, input);
}

}  // namespace

bool same_path_spelling(std::string_view a, std::string_view b) { return spelling(a) == spelling(b); }

std::expected<void, std::string> flush_output(XdeltaFile& file) {
  if (auto ec = file.sync()) return std::unexpected(fmt::format("writing the output: {}", ec.message()));
  return {};
}

std::expected<XdeltaApplied, std::string> apply_xdelta_patch(const fs::path& patch, const fs::path& base,
                                                             const fs::path& output,
                                                             const AfterWindowStep& after_window) {
  const fs::path part = common::part_path(output);
  if (output_hits(output, part, base) || output_hits(output, part, patch))
    return std::unexpected(std::string(kNotANewFile));

  auto patch_file = XdeltaFile::open(patch, XdeltaFile::Mode::read);
  if (!patch_file) return std::unexpected(common::path_error_text(common::path_to_utf8(patch), patch_file.error()));
  auto base_file = XdeltaFile::open(base, XdeltaFile::Mode::read);
  if (!base_file) return std::unexpected(common::path_error_text(common::path_to_utf8(base), base_file.error()));
  auto out = XdeltaFile::open(part, XdeltaFile::Mode::read_write);
  if (!out) return std::unexpected(common::path_error_text(common::path_to_utf8(part), out.error()));

  // From here a failure removes the partial output; an earlier output of the final name is not touched.
  auto abandon = [&](std::string message) -> std::expected<XdeltaApplied, std::string> {
    out->close();
    std::error_code ignored;
    fs::remove(part, ignored);
    return std::unexpected(std::move(message));
  };

  XdeltaApplied totals;
  try {
    PatchStream stream(*patch_file, kPatchBufferApply);
    if (auto r = read_patch_header(stream); !r) return abandon(std::move(r.error()));
    const VcdiffCodeTable table = default_code_table();
    for (;;) {
      auto window = decode_next_window(stream, totals.windows, *base_file, *out, table);
      if (!window) return abandon(std::move(window.error()));
      if (!*window) break;
      const auto& bytes = **window;
      if (auto ec = out->write_at(totals.bytes_written, bytes))
        return abandon(fmt::format("writing the output: {}", ec.message()));
      out->writeback_hint(totals.bytes_written, bytes.size());
      totals.bytes_written += bytes.size();
      totals.windows += 1;
      window->reset();
      if (after_window)
        if (auto r = after_window(totals.bytes_written); !r) return abandon(std::move(r.error()));
    }
  } catch (const std::bad_alloc&) {
    return abandon(patch_damaged("it needs more memory than is available"));
  }
  if (auto r = flush_output(*out); !r) return abandon(std::move(r.error()));
  out->close();
  patch_file->close();
  base_file->close();

  // A complete result replaces the old output in one step; on failure it stays under its .part name.
  const std::string shown = common::path_to_utf8(output);
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(output, ec))) {
    if (!fs::remove(output, ec) && ec) return std::unexpected(common::path_error_text(shown, ec));
  }
  if (auto move = common::replace_file(part, output)) return std::unexpected(common::path_error_text(shown, move));
  return totals;
}

}  // namespace disc
