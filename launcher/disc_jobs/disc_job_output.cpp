/*
 * Carries a disc job's image from the choice of a name to the done payload. A process-wide,
 * mutex-guarded list of held names keeps jobs that run at once apart: a name is chosen and entered
 * under one lock, and leaves the list when its holder is destroyed. The image is written under a
 * staged path, checked there, and renamed only if accepted, so the hold has to outlive the
 * promotion. A wrapper around the job's body turns its standard exceptions into failures and calls
 * the release callback before the payload is built.
 */
#include "launcher/disc_jobs/disc_job_output.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>

#include "common/files.hpp"

namespace launcher {

namespace fs = std::filesystem;

namespace {
constexpr double kProgressCap = 0.99;
constexpr double kProgressStep = 0.005;

// The names the running jobs hold, each spelt as hold_key gives it.
struct HeldNames {
  std::mutex mutex;
  std::set<fs::path> names;
};

// A function-local static is built on first use, and the language makes that safe when two job
// threads arrive together.
HeldNames& held_names() {
  static HeldNames held;
  return held;
}

// One spelling per file: the folder resolved (links, "..", repeated separators), the name as chosen.
fs::path hold_key(const fs::path& path) {
  // weakly_canonical accepts a path whose last part does not exist yet, which is the usual case
  // for a new output. If it fails, the purely lexical form still gives a usable key, though links
  // stay unresolved.
  std::error_code ec;
  fs::path key = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : key;
}

// Runs with the hold list locked.
fs::path first_free_name(const std::set<fs::path>& held, const fs::path& folder, std::string_view base,
                         const ExtraTaken& extra_taken) {
  // The disk alone is not enough: a running job's output has no file under its final name until
  // promotion. A dangling link counts as taken, because links are not followed. extra_taken runs
  // under the lock, so it must not choose or hold a name itself.
  auto taken = [&](const fs::path& candidate) {
    return common::path_exists(candidate, common::Links::not_followed) || held.contains(hold_key(candidate)) ||
           (extra_taken && extra_taken(candidate));
  };
  fs::path candidate = folder / common::path_from_utf8(fmt::format("{}.iso", base));
  for (unsigned n = 2; taken(candidate); ++n)
    candidate = folder / common::path_from_utf8(fmt::format("{} ({}).iso", base, n));
  return candidate;
}

}  // namespace

HeldOutputName::HeldOutputName(HeldOutputName&& other) noexcept
    : path_(std::move(other.path_)), key_(std::move(other.key_)) {
  // An empty key marks the source as holding nothing, so its destructor cannot free the name that
  // now belongs to this object.
  other.key_.clear();
}

HeldOutputName& HeldOutputName::operator=(HeldOutputName&& other) noexcept {
  if (this != &other) {
    // The name held so far is given up first; overwriting key_ would leave it in the list for
    // good.
    release();
    path_ = std::move(other.path_);
    key_ = std::move(other.key_);
    other.key_.clear();
  }
  return *this;
}

HeldOutputName::~HeldOutputName() { release(); }

void HeldOutputName::release() {
  if (key_.empty()) return;
  HeldNames& held = held_names();
  std::lock_guard lock(held.mutex);
  held.names.erase(key_);
  key_.clear();
}

fs::path free_image_name(const fs::path& folder, std::string_view base, const ExtraTaken& extra_taken) {
  HeldNames& held = held_names();
  std::lock_guard lock(held.mutex);
  return first_free_name(held.names, folder, base, extra_taken);
}

HeldOutputName hold_free_image_name(const fs::path& folder, std::string_view base, const ExtraTaken& extra_taken) {
  HeldNames& held = held_names();
  std::lock_guard lock(held.mutex);
  HeldOutputName out;
  out.path_ = first_free_name(held.names, folder, base, extra_taken);
  out.key_ = hold_key(out.path_);
  held.names.insert(out.key_);
  return out;
}

void JobProgress::report(std::uint64_t done, std::uint64_t total) {
  const double fraction =
      std::min(static_cast<double>(done) / static_cast<double>(total == 0 ? 1 : total), kProgressCap);
  // With last_ starting at -1, even a first fraction of 0 passes. After 0.500 is sent, 0.503 is
  // dropped and 0.506 goes out. Once the capped 0.99 is sent, later calls send nothing.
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
  PromotedImage result{check_disc_image(common::path_to_utf8(staged), reference), std::nullopt};
  if (!result.check.ok) {
    remove_staged_image(staged, inputs);
    return result;
  }
  // The hold binds only jobs in this process, so another program may have created the output
  // since; the rename then fails instead of replacing it. check.ok stays true in that case, so
  // callers must test move_error as well.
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
  write_validation_field(payload, validation);
  payload.add("error", std::move(error)).add("detail", detail);
  return json::Value(std::move(payload));
}

DiscJobDone disc_job_succeeded(const fs::path& image, IsoCheck check) {
  return DiscJobDone{true, common::path_text(image), std::move(check), nullptr, ""};
}

DiscJobDone disc_job_failed(json::Value kind, std::string detail, std::optional<IsoCheck> validation) {
  return DiscJobDone{false, "", std::move(validation), std::move(kind), std::move(detail)};
}

json::Value run_disc_job(const std::function<void()>& release, const json::Value& write_kind,
                         const std::function<DiscJobDone()>& body) {
  DiscJobDone done;
  try {
    done = body();
  } catch (const std::exception& e) {
    done = disc_job_failed(write_kind, e.what());
  }
  // Runs after success and failure alike, and before the caller can send the event, so the slot is
  // already free when the done event arrives.
  release();
  return job_done_json(done.ok, done.path, done.validation, std::move(done.error), done.detail);
}

}  // namespace launcher
