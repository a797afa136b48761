/*
 * Converts a CHD into an ISO beside it, or tells beforehand what such a conversion would produce
 * and need. Plan and job follow the same path: probe the CHD, measure the free space, accept an
 * ISO of the same stem if it passes the check, else choose an unused name. The job then extracts
 * to a staged file, checks it and renames it. Failures travel as a kind plus a detail text, and
 * the job closes with one event that carries the outcome.
 */
#include "launcher/install/chd_job.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "common/files.hpp"
#include "common/text.hpp"
#include "disc/chd/chd.hpp"
#include "disc/chd/chd_extract.hpp"
#include "launcher/settings/free_space.hpp"

namespace launcher {

namespace fs = std::filesystem;

namespace {

constexpr double kGiB = 1073741824.0;
// Extraction alone never reports 1.0; that value is sent once an accepted ISO stands under its
// final name.
constexpr double kProgressCap = 0.99;
constexpr double kProgressStep = 0.005;

bool exists_by_name(const fs::path& path) {
  std::error_code ec;
  // Looks at the name itself and does not follow a link, so a dangling link counts as taken.
  return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

// The ISO beside the CHD under the same stem, when it is a regular file that the check accepts.
std::optional<fs::path> accepted_same_name_iso(const fs::path& chd, const DiscReference& reference) {
  fs::path same = chd;
  same.replace_extension("iso");
  std::error_code ec;
  // The status follows links, so a link to a regular file is accepted too.
  if (!fs::is_regular_file(fs::status(same, ec)) || ec) return std::nullopt;
  if (!check_disc_image(common::path_to_utf8(same), reference).ok) return std::nullopt;
  return same;
}

fs::path parent_or_here(const fs::path& path) { return path.parent_path(); }

// Thins out the extractor's reports: an event goes out only when the fraction has risen by at
// least 0.005 since the last one, which keeps a run to about two hundred events. Reports that
// stand still or go back send nothing.
class Progress {
 public:
  explicit Progress(const EventSink& emit) : emit_(emit) {}
  void report(std::uint64_t done, std::uint64_t total) {
    // A total of 0 is divided as 1, so an empty total cannot give a NaN.
    const double fraction =
        std::min(static_cast<double>(done) / static_cast<double>(total == 0 ? 1 : total), kProgressCap);
    if (fraction - last_ < kProgressStep) return;
    last_ = fraction;
    emit_("iso-chd-progress", json::Value(fraction));
  }

 private:
  // Held by reference, so the sink must outlive this object; in the job both last until the job
  // function returns.
  const EventSink& emit_;
  double last_ = -1.0;  // so that the first report is always sent
};

// The outcome of a conversion. On success the path is set and the error is empty; on failure the
// error holds the kind. The validation is present when an image was checked and the result is
// worth showing, accepted or not.
struct Done {
  bool ok = false;
  std::string path;
  std::optional<IsoCheck> validation;
  std::optional<std::string> error;
  std::string detail;
};

Done failed(std::string_view kind, std::string detail, std::optional<IsoCheck> validation = std::nullopt) {
  return Done{false, "", std::move(validation), std::string(kind), std::move(detail)};
}

Done convert(const ChdJob& job, Progress& progress) {
  const fs::path chd = common::path_from_utf8(common::trim_white_space(job.chd));
  auto probe = disc::probe_chd(chd);
  if (!probe) return failed(chd_error_kind(probe.error()), probe.error());
  const std::uint64_t iso_bytes = probe->iso_bytes;
  const double needed = static_cast<double>(iso_bytes) / kGiB + chd_space_margin_gb;
  // Measured early but judged only after the search for an existing ISO, since reusing one writes
  // nothing and needs no space.
  const double free = free_space_gb(parent_or_here(chd), *job.space);

  if (auto same = accepted_same_name_iso(chd, job.reference)) {
    job.emit("iso-chd-progress", json::Value(1.0));
    const std::string text = common::path_to_utf8(*same);
    // The helper hands back just the path, so the check runs again here to fill the validation.
    return Done{true, text, check_disc_image(text, job.reference), std::nullopt, ""};
  }
  // If "X.iso" exists but failed the check, it is left alone and the output becomes "X (2).iso".
  const fs::path output = free_iso_output_path(chd);
  if (free < needed) return failed("space", fmt::format("{:.1f} GB needed next to the CHD", needed));

  // The extractor writes "X.iso.part.part" and moves it to "X.iso.part" once the digests matched; the job moves
  // that to "X.iso" only after the check accepted it, so no unchecked image ever carries the final name.
  const fs::path staged = common::part_path(output);
  disc::ChdExtractOptions options;
  options.processors = job.processors;
  options.report = [&](disc::ChdProgressPoint, std::uint64_t done, std::uint64_t total) {
    progress.report(done, total);
    // The cancel flag is handed to the extractor with every report, also those too small to send
    // an event.
    return job.cancel->load();
  };
  auto extracted = disc::extract_chd_to_iso(chd, staged, options);
  auto remove_staged = [&] {
    // Never the CHD itself: the extractor refuses an output that is its input, and so must this clean-up.
    if (common::same_file(staged, chd)) return;
    std::error_code ignored;
    fs::remove(staged, ignored);
  };
  if (!extracted) {
    remove_staged();
    return failed(chd_error_kind(extracted.error()), extracted.error());
  }
  const IsoCheck check = check_disc_image(common::path_to_utf8(staged), job.reference);
  if (!check.ok) {
    remove_staged();
    // The failed check travels along as the validation and explains the refusal, so the detail
    // stays empty.
    return failed("not-game", "", check);
  }
  const std::string output_text = common::path_to_utf8(output);
  // The name was free when it was chosen, but extraction takes long: a file that has appeared
  // there since is kept, and the job ends as a write failure.
  if (auto ec = common::rename_no_replace(staged, output)) {
    remove_staged();
    return failed("write", common::path_error_text(output_text, ec));
  }
  job.emit("iso-chd-progress", json::Value(1.0));
  return Done{true, output_text, check, std::nullopt, ""};
}

}  // namespace

json::Value chd_plan_json(const ChdPlan& plan) {
  return json::Object()
      .add("output", plan.output)
      .add("isoGb", plan.isoGb)
      .add("freeGb", plan.freeGb)
      .add("enoughSpace", plan.enoughSpace)
      .add("existing", plan.existing);
}

fs::path free_iso_output_path(const fs::path& chd) {
  const fs::path folder = chd.parent_path();
  std::string stem = chd.has_filename() ? common::utf8_lossy(common::path_to_utf8(chd.stem())) : "Qor Valen";
  fs::path candidate = folder / common::path_from_utf8(fmt::format("{}.iso", stem));
  // For "Game.chd" this tries "Game.iso", "Game (2).iso", "Game (3).iso" and so on. The answer
  // holds only for the moment; it reserves nothing.
  for (unsigned n = 2; exists_by_name(candidate); ++n)
    candidate = folder / common::path_from_utf8(fmt::format("{} ({}).iso", stem, n));
  return candidate;
}

std::expected<ChdPlan, std::string> plan_chd_conversion(const fs::path& chd, const platform::DiskSpace& space,
                                                        const DiscReference& reference) {
  auto probe = disc::probe_chd(chd);
  // Only the kind is passed on here, not the probe's own text.
  if (!probe) return std::unexpected(std::string(chd_error_kind(probe.error())));
  ChdPlan plan;
  plan.isoGb = static_cast<double>(probe->iso_bytes) / kGiB;
  plan.freeGb = free_space_gb(parent_or_here(chd), space);
  if (auto same = accepted_same_name_iso(chd, reference)) {
    plan.output = common::path_to_utf8(*same);
    // Reusing the ISO writes nothing, so this is true whatever the free space.
    plan.enoughSpace = true;
    plan.existing = true;
    return plan;
  }
  plan.output = common::path_to_utf8(free_iso_output_path(chd));
  plan.enoughSpace = plan.freeGb >= plan.isoGb + chd_space_margin_gb;
  return plan;
}

std::string_view chd_error_kind(std::string_view text) {
  // The tests run from specific to general, and the first match decides: a text with both
  // "damaged" and "parent" counts as damaged. Whatever matches none is taken as a write failure,
  // so a reworded library message can silently change its kind.
  if (text == "cancelled") return "cancelled";
  if (text.find("damaged") != std::string_view::npos) return "damaged";
  if (text.starts_with("not a CHD")) return "unreadable";
  if (text.find("not supported") != std::string_view::npos) return "unreadable";
  if (text.find("parent") != std::string_view::npos) return "unreadable";
  return "write";
}

void chd_to_iso_job(const ChdJob& job) {
  Progress progress(job.emit);
  Done done;
  try {
    done = convert(job, progress);
  } catch (const std::exception& e) {
    // Turning an exception into an ordinary failure lets the release and the closing event below
    // still take place.
    done = failed("write", e.what());
  }
  // Released before the closing event, so that whoever reacts to the event finds the job already
  // released.
  job.release();
  json::Object payload;
  payload.add("ok", done.ok).add("path", done.path);
  write_validation_field(payload, done.validation);
  // The error key is present on success too, as null.
  payload.add("error", done.error ? json::Value(*done.error) : json::Value(nullptr)).add("detail", done.detail);
  job.emit("iso-chd-done", json::Value(std::move(payload)));
}

}  // namespace launcher
