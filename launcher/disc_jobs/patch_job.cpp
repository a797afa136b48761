#include "launcher/disc_jobs/patch_job.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "common/files.hpp"
#include "common/text.hpp"
#include "disc/xdelta/vcdiff.hpp"
#include "disc/xdelta/xdelta_apply.hpp"
#include "launcher/disc_jobs/disc_job_output.hpp"
#include "launcher/settings/data_dirs.hpp"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// The file name without the part from its last "." on; a name whose only "." is its first character is all stem.
std::string stem_text(const fs::path& path) {
  std::string name = common::path_text(path.filename());
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// The output's name before ".iso": the patch's stem, or the ISO's stem with " (patched)" when that is blank.
std::string output_base(const fs::path& iso, const fs::path& patch) {
  std::string base(common::trim_white_space(stem_text(patch)));
  return base.empty() ? stem_text(iso) + " (patched)" : base;
}

// A name spelt as the ISO (ignoring letter case) is taken: the copy never replaces the player's image.
ExtraTaken not_the_iso(const fs::path& iso) {
  return [iso_text = common::path_to_utf8(iso)](const fs::path& candidate) {
    return common::ascii_iequals(common::path_to_utf8(candidate), iso_text);
  };
}

using Done = DiscJobDone;

Done failed(PatchErrorKind kind, std::string detail) {
  return disc_job_failed(patch_error_kind_json(kind), std::move(detail));
}

Done apply(const PatchJob& job) {
  const std::string iso_text(common::trim_white_space(job.iso));
  const std::string patch_text(common::trim_white_space(job.patch));
  const fs::path iso = common::path_from_utf8(iso_text);
  const fs::path patch = common::path_from_utf8(patch_text);
  if (auto kind = check_patch_file(patch)) return failed(*kind, patch_text);

  std::error_code ec;
  std::uint64_t iso_size = fs::file_size(iso, ec);
  if (ec) iso_size = 0;
  // Held until the job ends, so a CHD conversion running meanwhile cannot choose the same name.
  const HeldOutputName held = hold_free_image_name(iso.parent_path(), output_base(iso, patch), not_the_iso(iso));
  const fs::path& output = held.path();
  const fs::path folder = output.parent_path();
  const double needed = static_cast<double>(iso_size + patch_space_margin_bytes) / gib_bytes;
  if (iso_size != 0 && needed > free_space_gb(common::path_to_utf8(folder), *job.space))
    return failed(PatchErrorKind::space, fmt::format("{:.1f} GB needed in {}", needed, common::path_text(folder)));

  JobProgress progress(job.emit, "iso-patch-progress");
  auto after_window = [&](std::uint64_t written) -> std::expected<void, disc::XdeltaError> {
    progress.report(written, std::max<std::uint64_t>(iso_size, 1));
    if (job.cancel->load()) return std::unexpected(disc::XdeltaError{disc::XdeltaError::Kind::cancelled, "cancelled"});
    return {};
  };
  const fs::path staged = staged_image_path(output);
  auto applied = disc::apply_xdelta_patch(patch, iso, staged, after_window);
  if (!applied) {
    remove_staged_image(staged, {iso, patch});
    return failed(classify_patch_error(applied.error().kind), applied.error().text);
  }
  PromotedImage promoted = promote_checked_image(staged, output, {iso, patch}, job.reference);
  if (!promoted.check.ok) return failed(PatchErrorKind::changes_code, iso_problem_text(promoted.check.reason));
  if (promoted.move_error) return failed(PatchErrorKind::write, *promoted.move_error);
  progress.finished();
  return disc_job_succeeded(output, promoted.check);
}

}  // namespace

// Every kind is listed and there is no default: a kind the disc library adds fails the build here until the
// wizard's kind for it is chosen.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
PatchErrorKind classify_patch_error(disc::XdeltaError::Kind kind) {
  using Kind = disc::XdeltaError::Kind;
  switch (kind) {
    case Kind::cancelled: return PatchErrorKind::cancelled;
    case Kind::compressed: return PatchErrorKind::compressed;
    case Kind::not_xdelta:
    // The decoder's damage text reads "damaged or is not an xdelta3/VCDIFF file": a patch whose header or
    // windows do not decode is offered to the player as a file that is not an xdelta3 patch.
    case Kind::damaged: return PatchErrorKind::not_xdelta;
    case Kind::wrong_base: return PatchErrorKind::wrong_iso;
    case Kind::unsupported:
    case Kind::read:
    case Kind::write: return PatchErrorKind::write;
  }
  return PatchErrorKind::write;  // not reached: the switch returns for every kind
}
#pragma GCC diagnostic pop

std::optional<PatchErrorKind> check_patch_file(const fs::path& patch) {
  if (!common::is_regular_file(patch, common::Links::followed)) return PatchErrorKind::patch_unreadable;
  auto header = disc::check_patch_header(patch);
  if (header) return std::nullopt;
  PatchErrorKind kind = classify_patch_error(header.error().kind);
  return kind == PatchErrorKind::write ? PatchErrorKind::patch_unreadable : kind;
}

fs::path patched_output_path(const fs::path& iso, const fs::path& patch) {
  return free_image_name(iso.parent_path(), output_base(iso, patch), not_the_iso(iso));
}

void iso_patch_job(const PatchJob& job) {
  job.emit("iso-patch-done",
           run_disc_job(job.release, patch_error_kind_json(PatchErrorKind::write), [&] { return apply(job); }));
}

}  // namespace launcher
