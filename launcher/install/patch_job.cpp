/*
 * Applies an xdelta patch to a disc image and leaves a checked, patched ISO beside the original.
 * The job runs apply, which tests the patch header, picks a free output name, compares the free
 * space, writes a staged copy, checks it as a disc image and only then gives it its final name.
 * Progress goes out as events along the way, and a cancel is noticed between written windows.
 * Failures come back as a Done with an error kind and end in the same closing event as success.
 * Kinds are derived from the wording of the patch library's messages, so the two must stay in
 * step.
 */
#include "launcher/install/patch_job.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "common/files.hpp"
#include "common/text.hpp"
#include "disc/xdelta/vcdiff.hpp"
#include "disc/xdelta/xdelta_apply.hpp"
#include "launcher/settings/free_space.hpp"

namespace launcher {

namespace fs = std::filesystem;

namespace {

constexpr double kGiB = 1073741824.0;
// Keeps 1.0 for the moment when the checked copy has its final name.
constexpr double kProgressCap = 0.99;
constexpr double kProgressStep = 0.005;

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// The file name without the part from its last "." on; a name whose only "." is its first character is all stem.
std::string stem_text(const fs::path& path) {
  std::string name = common::utf8_lossy(common::path_to_utf8(path.filename()));
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// On success path and validation are set; on failure error and detail are, and path stays empty.
struct Done {
  bool ok = false;
  std::string path;
  std::optional<IsoCheck> validation;
  std::optional<PatchErrorKind> error;
  std::string detail;
};

Done failed(PatchErrorKind kind, std::string detail) { return Done{false, "", std::nullopt, kind, std::move(detail)}; }

Done apply(const PatchJob& job) {
  const std::string iso_text(common::trim_white_space(job.iso));
  const std::string patch_text(common::trim_white_space(job.patch));
  const fs::path iso = common::path_from_utf8(iso_text);
  const fs::path patch = common::path_from_utf8(patch_text);
  if (auto kind = check_patch_file(patch)) return failed(*kind, patch_text);

  std::error_code ec;
  std::uint64_t iso_size = fs::file_size(iso, ec);
  // file_size returns the largest value on error, and adding the margin to that would wrap around.
  // Zero stands for "unknown" and skips the space test below.
  if (ec) iso_size = 0;
  const fs::path output = patched_output_path(iso, patch);
  const fs::path folder = output.parent_path();
  // The estimate is the size of the input ISO plus a margin; the size of the patched result plays
  // no part.
  const double needed = static_cast<double>(iso_size + patch_space_margin_bytes) / kGiB;
  if (iso_size != 0 && needed > free_space_gb(folder, *job.space))
    return failed(PatchErrorKind::space,
                  fmt::format("{:.1f} GB needed in {}", needed, common::utf8_lossy(common::path_to_utf8(folder))));

  double last = -1.0;  // so that the first window always reports
  // Called with the bytes written so far, measured against the input's size, so a larger output
  // would pass 1 without the cap. For an input of 4,000,000,000 bytes, a report at 0.25 is
  // followed by the next one at least 20,000,000 bytes later. The returned text ends the patching
  // and must stay exactly "cancelled" for classify_patch_error.
  auto after_window = [&](std::uint64_t written) -> std::expected<void, std::string> {
    const double fraction =
        std::min(static_cast<double>(written) / static_cast<double>(std::max<std::uint64_t>(iso_size, 1)),
                 kProgressCap);
    if (fraction - last >= kProgressStep) {
      last = fraction;
      job.emit("iso-patch-progress", json::Value(fraction));
    }
    if (job.cancel->load()) return std::unexpected(std::string("cancelled"));
    return {};
  };
  // The library writes "X.iso.part.part" and moves it to "X.iso.part" when complete; the job gives it the final
  // name only after the check, so no unchecked copy ever carries it.
  const fs::path staged = common::part_path(output);
  auto applied = disc::apply_xdelta_patch(patch, iso, staged, after_window);
  auto remove_staged = [&] {
    // Never an input: the library refuses an output that is the base or the patch, and so must this clean-up.
    if (common::same_file(staged, iso) || common::same_file(staged, patch)) return;
    std::error_code ignored;
    fs::remove(staged, ignored);
  };
  if (!applied) {
    remove_staged();
    return failed(classify_patch_error(applied.error()), applied.error());
  }
  const std::string output_text = common::utf8_lossy(common::path_to_utf8(output));
  const IsoCheck check = check_disc_image(common::path_to_utf8(staged), job.reference);
  if (!check.ok) {
    remove_staged();
    return failed(PatchErrorKind::changes_code, iso_problem_text(check.reason));
  }
  // The name was free when it was chosen, but patching takes time; a file that has appeared there
  // since is kept, and the job fails instead.
  if (auto move = common::rename_no_replace(staged, output)) {
    remove_staged();
    return failed(PatchErrorKind::write, common::path_error_text(output_text, move));
  }
  job.emit("iso-patch-progress", json::Value(1.0));
  return Done{true, output_text, check, std::nullopt, ""};
}

}  // namespace

// The first match wins. "cancelled" must be the whole message, the others may stand anywhere in
// it, and an unknown text counts as a write error.
PatchErrorKind classify_patch_error(std::string_view message) {
  if (message == "cancelled") return PatchErrorKind::cancelled;
  if (contains(message, "secondary compression")) return PatchErrorKind::compressed;
  if (contains(message, "compresses its sections")) return PatchErrorKind::compressed;
  if (contains(message, "not an xdelta3")) return PatchErrorKind::not_xdelta;
  if (contains(message, "different ISO")) return PatchErrorKind::wrong_iso;
  if (contains(message, "damaged")) return PatchErrorKind::damaged;
  return PatchErrorKind::write;
}

std::optional<PatchErrorKind> check_patch_file(const fs::path& patch) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(patch, ec)) || ec) return PatchErrorKind::patch_unreadable;
  auto header = disc::check_patch_header(patch);
  if (header) return std::nullopt;
  PatchErrorKind kind = classify_patch_error(header.error());
  // Nothing has been written at this point, so the catch-all kind is turned into an unreadable
  // patch.
  return kind == PatchErrorKind::write ? PatchErrorKind::patch_unreadable : kind;
}

// The output is named after the patch and placed in the ISO's folder: "Game.iso" with
// "Hack.xdelta" gives "Hack.iso", or "Hack (2).iso" when that is taken.
fs::path patched_output_path(const fs::path& iso, const fs::path& patch) {
  const fs::path folder = iso.parent_path();
  std::string base(common::trim_white_space(stem_text(patch)));
  if (base.empty()) base = stem_text(iso) + " (patched)";
  const std::string iso_text = common::path_to_utf8(iso);
  auto taken = [&](const fs::path& candidate) {
    std::error_code ec;
    // Looks at the link itself, so a dangling link also counts as taken.
    if (fs::exists(fs::symlink_status(candidate, ec)) && !ec) return true;
    // The input's own name is refused in any ASCII letter case, even when the lookup above fails.
    return common::ascii_iequals(common::path_to_utf8(candidate), iso_text);
  };
  fs::path candidate = folder / common::path_from_utf8(fmt::format("{}.iso", base));
  for (unsigned n = 2; taken(candidate); ++n)
    candidate = folder / common::path_from_utf8(fmt::format("{} ({}).iso", base, n));
  return candidate;
}

void iso_patch_job(const PatchJob& job) {
  Done done;
  try {
    done = apply(job);
  } catch (const std::exception& e) {
    // An exception still leads to the closing event, so a listener is not left waiting.
    done = failed(PatchErrorKind::write, e.what());
  }
  // Comes before the closing event, so whoever reacts to that event finds the job already
  // released.
  job.release();
  json::Object payload;
  payload.add("ok", done.ok).add("path", done.path);
  write_validation_field(payload, done.validation);
  payload.add("error", patch_error_kind_json(done.error)).add("detail", done.detail);
  job.emit("iso-patch-done", json::Value(std::move(payload)));
}

}  // namespace launcher
