/*
 * Holds the closing steps for jobs that write a disc image: thinned-out progress events, a staged
 * file name, promotion of the staged image to its final name, and the JSON of the outcome. A
 * staged image is checked first and renamed only if accepted; on either failure it is removed.
 */
#include "launcher/install/disc_job_output.hpp"

#include <algorithm>
#include <system_error>

#include "common/files.hpp"

namespace launcher {

namespace fs = std::filesystem;

namespace {
constexpr double kProgressCap = 0.99;
constexpr double kProgressStep = 0.005;
}  // namespace

void JobProgress::report(std::uint64_t done, std::uint64_t total) {
  const double fraction =
      std::min(static_cast<double>(done) / static_cast<double>(total == 0 ? 1 : total), kProgressCap);
  // A rise from 0.500 to 0.504 sends nothing; one to 0.506 does.
  if (fraction - last_ < kProgressStep) return;
  last_ = fraction;
  emit_(event_, json::Value(fraction));
}

fs::path staged_image_path(const fs::path& output) { return common::part_path(output); }

void remove_staged_image(const fs::path& staged, std::initializer_list<fs::path> inputs) {
  for (const fs::path& input : inputs)
    if (common::same_file(staged, input)) return;
  std::error_code ignored;
  fs::remove(staged, ignored);
}

PromotedImage promote_checked_image(const fs::path& staged, const fs::path& output,
                                    std::initializer_list<fs::path> inputs, const DiscReference& reference) {
  // A caller must look at both fields: the check can be ok while the move error is set, and then
  // there is no output from this job.
  PromotedImage result{check_disc_image(common::path_to_utf8(staged), reference), std::nullopt};
  if (!result.check.ok) {
    remove_staged_image(staged, inputs);
    return result;
  }
  // An existing output is not overwritten; it makes the move fail.
  if (auto ec = common::rename_no_replace(staged, output)) {
    remove_staged_image(staged, inputs);
    result.move_error = common::path_error_text(common::path_to_utf8(output), ec);
  }
  return result;
}

json::Value job_done_json(bool ok, const std::string& path, const std::optional<IsoCheck>& validation,
                          json::Value error, const std::string& detail) {
  json::Object payload;
  payload.add("ok", ok).add("path", path);
  // Written between path and error, so this call's place fixes the key order.
  write_validation_field(payload, validation);
  payload.add("error", std::move(error)).add("detail", detail);
  return json::Value(std::move(payload));
}

}  // namespace launcher
