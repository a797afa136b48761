#include "launcher/disc_jobs/chd_job.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "common/files.hpp"
#include "common/text.hpp"
#include "disc/chd/chd.hpp"
#include "disc/chd/chd_extract.hpp"
#include "launcher/disc_jobs/disc_job_output.hpp"
#include "launcher/settings/data_dirs.hpp"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// The output's name before ".iso": the CHD's stem, or the game's name for a path without a file name.
std::string output_stem(const fs::path& chd) {
  return chd.has_filename() ? common::path_text(chd.stem()) : "Qor Valen";
}

// The ISO beside the CHD under the same stem, when it is a regular file that the check accepts.
std::optional<fs::path> accepted_same_name_iso(const fs::path& chd, const DiscReference& reference) {
  fs::path same = chd;
  same.replace_extension("iso");
  if (!common::is_regular_file(same, common::Links::followed)) return std::nullopt;
  if (!check_disc_image(common::path_to_utf8(same), reference).ok) return std::nullopt;
  return same;
}

using Done = DiscJobDone;

Done failed(std::string_view kind, std::string detail, std::optional<IsoCheck> validation = std::nullopt) {
  return disc_job_failed(json::Value(std::string(kind)), std::move(detail), std::move(validation));
}

Done failed(const disc::ChdError& error) { return failed(chd_error_kind(error.kind), error.text); }

Done convert(const ChdJob& job, JobProgress& progress) {
  const fs::path chd = common::path_from_utf8(common::trim_white_space(job.chd));
  auto probe = disc::probe_chd(chd);
  if (!probe) return failed(probe.error());
  const double needed = static_cast<double>(probe->iso_bytes) / gib_bytes + chd_space_margin_gb;
  const double free = free_space_gb(common::path_to_utf8(chd.parent_path()), *job.space);

  if (auto same = accepted_same_name_iso(chd, job.reference)) {
    progress.finished();
    return disc_job_succeeded(*same, check_disc_image(common::path_to_utf8(*same), job.reference));
  }
  // Held until the job ends, so a patch job running meanwhile cannot choose the same name.
  const HeldOutputName held = hold_free_image_name(chd.parent_path(), output_stem(chd));
  const fs::path& output = held.path();
  if (free < needed) return failed("space", fmt::format("{:.1f} GB needed next to the CHD", needed));

  const fs::path staged = staged_image_path(output);
  disc::ChdExtractOptions options;
  options.processors = job.processors;
  options.report = [&](disc::ChdProgressPoint, std::uint64_t done, std::uint64_t total) {
    progress.report(done, total);
    return job.cancel->load();
  };
  auto extracted = disc::extract_chd_to_iso(chd, staged, options);
  if (!extracted) {
    remove_staged_image(staged, {chd});
    return failed(extracted.error());
  }
  PromotedImage promoted = promote_checked_image(staged, output, {chd}, job.reference);
  if (!promoted.check.ok) return failed("not-game", "", promoted.check);
  if (promoted.move_error) return failed("write", *promoted.move_error);
  progress.finished();
  return disc_job_succeeded(output, promoted.check);
}

}  // namespace

fs::path free_iso_output_path(const fs::path& chd) { return free_image_name(chd.parent_path(), output_stem(chd)); }

std::expected<ChdPlan, std::string> plan_chd_conversion(const fs::path& chd, const platform::DiskSpace& space,
                                                        const DiscReference& reference) {
  auto probe = disc::probe_chd(chd);
  if (!probe) return std::unexpected(std::string(chd_error_kind(probe.error().kind)));
  ChdPlan plan;
  plan.isoGb = static_cast<double>(probe->iso_bytes) / gib_bytes;
  plan.freeGb = free_space_gb(common::path_to_utf8(chd.parent_path()), space);
  if (auto same = accepted_same_name_iso(chd, reference)) {
    plan.output = common::path_text(*same);
    plan.enoughSpace = true;
    plan.existing = true;
    return plan;
  }
  plan.output = common::path_text(free_iso_output_path(chd));
  plan.enoughSpace = plan.freeGb >= plan.isoGb + chd_space_margin_gb;
  return plan;
}

// Every kind is listed and there is no default: a kind the disc library adds fails the build here until the
// wizard's kind for it is chosen.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
std::string_view chd_error_kind(disc::ChdError::Kind kind) {
  using Kind = disc::ChdError::Kind;
  switch (kind) {
    case Kind::cancelled: return "cancelled";
    case Kind::damaged: return "damaged";
    case Kind::not_chd:
    case Kind::unsupported:
    case Kind::needs_parent: return "unreadable";
    // A CHD that holds no disc to make an ISO of, and a file the system cannot open or read, are reported as
    // the conversion's other failures, with the library's text as their detail.
    case Kind::no_iso:
    case Kind::read:
    case Kind::write:
    case Kind::system: return "write";
  }
  return "write";  // not reached: the switch returns for every kind
}
#pragma GCC diagnostic pop

void chd_to_iso_job(const ChdJob& job) {
  JobProgress progress(job.emit, "iso-chd-progress");
  job.emit("iso-chd-done", run_disc_job(job.release, "write", [&] { return convert(job, progress); }));
}

}  // namespace launcher
