/*
 * Rebuilds a disc image by decoding a patch one window at a time and appending each result to a
 * part file, which takes the output name only at the end. The decoder gets the base disc and the
 * part file as sources, so a window must be written before the next is decoded. Failures come back
 * as an error with a kind and a text, and the running totals become the result.
 */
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

using Kind = XdeltaError::Kind;

std::unexpected<XdeltaError> fail(Kind kind, std::string text) {
  return std::unexpected(XdeltaError{kind, std::move(text)});
}

}  // namespace

std::expected<XdeltaApplied, XdeltaError> apply_xdelta_patch(const fs::path& patch, const fs::path& base,
                                                             const fs::path& output,
                                                             const AfterWindowStep& after_window) {
  const fs::path part = common::part_path(output);
  // Checked before the part file is created, because creating it could overwrite one of the
  // inputs.
  if (common::output_hits_input(output, part, base) || common::output_hits_input(output, part, patch))
    return fail(Kind::write, std::string(kNotANewFile));

  auto patch_file = common::open_regular_file(patch);
  if (!patch_file) return fail(Kind::read, common::path_error_text(common::path_to_utf8(patch), patch_file.error()));
  auto base_file = common::open_regular_file(base);
  if (!base_file) return fail(Kind::read, common::path_error_text(common::path_to_utf8(base), base_file.error()));
  // From here a failure removes the partial output; an earlier output of the final name is not touched.
  auto out = common::AtomicOutput::create(output, part);
  if (!out) return fail(Kind::write, common::path_error_text(common::path_to_utf8(out.error().path), out.error()));
  // Refers to the file inside `out`, so it sees each write and must not outlive `out`.
  const XdeltaFile& written = out->file();
  const auto write_failed = [&](const std::error_code& ec) {
    return fail(Kind::write,
                fmt::format("writing the output: {}", common::path_error_text(common::path_to_utf8(part), ec)));
  };

  XdeltaApplied totals;
  try {
    PatchStream stream(*patch_file, kPatchBufferApply);
    if (auto r = read_patch_header(stream); !r) return std::unexpected(std::move(r.error()));
    const VcdiffCodeTable table = default_code_table();
    for (;;) {
      // The window count lets the decoder tell a patch that has ended from one that holds no
      // window.
      auto window = decode_next_window(stream, totals.windows, *base_file, written, table);
      if (!window) return std::unexpected(std::move(window.error()));
      if (!*window) break;
      const auto& bytes = **window;
      if (auto ec = out->write(bytes)) return write_failed(ec);
      // The hint needs the window's start, so it comes before the total grows: windows of 100 and
      // 50 bytes give (0, 100), then (100, 50), and a total of 150.
      written.writeback_hint(totals.bytes_written, bytes.size());
      totals.bytes_written += bytes.size();
      totals.windows += 1;
      // Frees the window's memory before the caller's step runs; `bytes` dangles from here on.
      window->reset();
      if (after_window)
        if (auto r = after_window(totals.bytes_written); !r) return std::unexpected(std::move(r.error()));
    }
  } catch (const std::bad_alloc&) {
    return fail(Kind::damaged, patch_damaged("it needs more memory than is available"));
  }
  // The data is flushed before the move, since the commit below does not sync it.
  if (auto ec = written.sync()) return write_failed(ec);
  patch_file->close();
  base_file->close();

  // A complete result replaces the old output in one step; on failure it stays under its .part name. Only a
  // regular file is replaced: a folder, a link, a device or a pipe that appeared meanwhile is refused.
  const std::string shown = common::path_to_utf8(output);
  if (auto move = out->commit_unsynced_keep_on_failure())
    return fail(Kind::write, common::path_error_text(shown, move));
  return totals;
}

}  // namespace disc
