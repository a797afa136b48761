// The disc-image commands: the checks, the patch and the CHD conversion jobs (one of each kind at a time, each
// with its cancel flag in a job slot) and the search for the game's image.
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/text.hpp"
#include "launcher/disc_jobs/chd_job.hpp"
#include "launcher/disc_jobs/disc_check.hpp"
#include "launcher/disc_jobs/disc_search.hpp"
#include "launcher/disc_jobs/patch_job.hpp"
#include "launcher/shell/commands/commands.hpp"
#include "launcher/shell/hosts.hpp"

namespace launcher {

namespace {

using Result = wv::CommandResult;

// Claims a job slot for a new cancel flag; none when a job of that kind runs.
std::optional<CancelFlag> claim_slot(common::Poisonable<std::optional<CancelFlag>>& slot) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto held = slot.lock();
  if (held->has_value()) return std::nullopt;
  *held = flag;
  return flag;
}

void clear_slot(common::Poisonable<std::optional<CancelFlag>>& slot) {
  auto held = slot.lock();
  held->reset();
}

void cancel_slot(common::Poisonable<std::optional<CancelFlag>>& slot) {
  auto held = slot.lock();
  if (held->has_value()) (**held)->store(true);
}

// Starts a job thread; a thread that cannot start gives its slot back, or no job of its kind could run again.
Result start_job_thread(std::function<void()> body, const std::function<void()>& release) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    release();
    return fail(fmt::format("could not start the job: {}", e.code().message()));
  }
  return json::Value(nullptr);
}

Result validate_iso(const Caller&, AppState&, Text<"path"> path) { return iso_check_json(check_disc_image(*path)); }

Result iso_patch_check(const Caller&, AppState&, Text<"path"> path) {
  return patch_error_kind_json(check_patch_file(common::path_from_utf8(common::trim_white_space(*path))));
}

Result iso_chd_plan(const Caller&, AppState&, Text<"path"> path) {
  auto plan = plan_chd_conversion(common::path_from_utf8(common::trim_white_space(*path)));
  if (!plan) return json::Value(nullptr);
  return chd_plan_json(*plan);
}

// Claims the job's slot and starts its thread with the new flag; "busy" while a job of that kind runs.
template <class Job>
Result start_disc_job(const Caller& call, common::Poisonable<std::optional<CancelFlag>> AppState::*slot, Job job,
                      void (*run)(const Job&)) {
  auto shared = call.app().state<AppState>();
  if (!shared) return fail(shared.error());
  std::shared_ptr<AppState> state = *shared;
  auto flag = claim_slot((*state).*slot);
  if (!flag) return fail("busy");
  job.cancel = *flag;
  job.emit = make_event_sink(call.app());
  auto release = [state, slot] { clear_slot((*state).*slot); };
  job.release = release;
  return start_job_thread([job = std::move(job), run] { run(job); }, release);
}

Result iso_patch_start(const Caller& call, AppState&, Text<"iso"> iso, Text<"patch"> patch) {
  PatchJob job;
  job.iso = *iso;
  job.patch = *patch;
  return start_disc_job(call, &AppState::iso_patch_cancel, std::move(job), iso_patch_job);
}

Result iso_chd_start(const Caller& call, AppState&, Text<"chd"> chd) {
  ChdJob job;
  job.chd = *chd;
  return start_disc_job(call, &AppState::chd_cancel, std::move(job), chd_to_iso_job);
}

Result iso_patch_cancel(const Caller&, AppState& state) {
  cancel_slot(state.iso_patch_cancel);
  return json::Value(nullptr);
}

Result iso_chd_cancel(const Caller&, AppState& state) {
  cancel_slot(state.chd_cancel);
  return json::Value(nullptr);
}

Result find_iso(const Caller& call, AppState&) {
  auto shared = call.app().state<AppState>();
  if (!shared) return fail(shared.error());
  std::shared_ptr<AppState> state = *shared;
  if (state->iso_search_running.exchange(true)) return json::Value(nullptr);
  EventSink emit = make_event_sink(call.app());
  emit("iso-searching", json::Value(true));
  auto release = [state] { state->iso_search_running.store(false); };
  Result started = start_job_thread([emit, release] { find_iso_job(emit, release); }, release);
  if (!started) emit("iso-searching", json::Value(false));
  return json::Value(nullptr);
}

}  // namespace

void add_disc_commands(CommandTable& t) {
  using K = DispatchKind;
  t.push_back(entry("validate_iso", K::async, "IsoCheck", validate_iso));
  t.push_back(entry("iso_patch_check", K::async, "string|null", iso_patch_check));
  t.push_back(entry("iso_patch_start", K::main_thread, "null", iso_patch_start));
  t.push_back(entry("iso_patch_cancel", K::main_thread, "null", iso_patch_cancel));
  t.push_back(entry("iso_chd_plan", K::async, "ChdPlan|null", iso_chd_plan));
  t.push_back(entry("iso_chd_start", K::main_thread, "null", iso_chd_start));
  t.push_back(entry("iso_chd_cancel", K::main_thread, "null", iso_chd_cancel));
  t.push_back(entry("find_iso", K::main_thread, "null", find_iso));
}

}  // namespace launcher
