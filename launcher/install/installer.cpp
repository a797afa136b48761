/*
 * Starts install.ps1 as a separate process, follows its output and reports how it ended. A launch
 * checks the slot, the script and the destination, prepares the log and the shared run, and fills
 * the host's slot once the process has started. Each output line then goes to the log and into the
 * progress under its lock, while a ticker thread adds the CPU load to the same progress. When the
 * process ends, the job thread judges the cancel flag, the exit code, the files on disk and the
 * last lines, empties the slot and sends the result.
 */
#include "launcher/install/installer.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/text.hpp"
#include "launcher/install/build_progress.hpp"
#include "launcher/install/kit.hpp"
#include "launcher/install/process_tree.hpp"
#include "launcher/install/script_runner.hpp"
#include "launcher/install/destination.hpp"
#include "launcher/settings/data_dirs.hpp"

namespace launcher {

namespace {

// The launcher folder and this many folders above it are searched for a script.
constexpr int script_search_folders = 6;
// Typed like the request's field, because std::clamp needs one type for its three arguments.
constexpr std::uint8_t least_memory_gb = 4, most_memory_gb = 8;

#ifdef _WIN32
constexpr char native_separator = '\\';
#else
constexpr char native_separator = '/';
#endif

// A join that adds one separator when the left side does not end in one and keeps the right side as it is.
std::string join_text(std::string left, std::string_view right) {
  if (left.empty() || (left.back() != '/' && left.back() != '\\')) left += native_separator;
  left += right;
  return left;
}

// The run's shared records.
struct RunShared {
  std::shared_ptr<InstallHost> host;
  common::Poisonable<InstallProgress> progress;
  std::shared_ptr<InstallControl> control;
  // The job thread sets this without taking ticker_mutex, so it is atomic; the mutex serves the
  // timed wait alone.
  std::atomic<bool> finished{false};
  std::mutex ticker_mutex;
  std::condition_variable ticker_wake;
};

// Callers hold the progress lock during the call, so events leave in the order of the changes they
// show; the host's emit must not come back for that lock.
void emit_install_progress(InstallHost& host, const InstallProgress& progress) {
  host.emit("install-progress", install_progress_json(progress));
}

class InstallLogSink final : public LineSink {
 public:
  InstallLogSink(std::shared_ptr<RunLog> log, std::shared_ptr<RunShared> run)
      : log_(std::move(log)), run_(std::move(run)) {}

 protected:
  // Each line reaches the log and the progress, but an event goes out only when 50 ms have passed
  // since the last one from here: lines at 0, 20 and 60 ms give events at 0 and 60. The line at 20
  // ms is not lost, since the next event carries the whole progress.
  void accept_line(std::string_view line) override {
    log_->line(line);
    auto now = std::chrono::steady_clock::now();
    auto progress = run_->progress.lock();
    installer_feed_line(*progress, line);
    if (now - last_emit_ >= progress_interval) {
      last_emit_ = now;
      emit_install_progress(*run_->host, *progress);
    }
  }

 private:
  std::shared_ptr<RunLog> log_;
  std::shared_ptr<RunShared> run_;
  // Read and written while the progress lock is held.
  std::chrono::steady_clock::time_point last_emit_{};
};

// Measures load as the CPU time the process tree gained between two samples against the time that
// passed between them, so the first sample is taken before the loop and yields no event.
void install_progress_ticker(std::shared_ptr<RunShared> run, std::uint32_t pid) {
  auto previous = process_tree_cpu_time(pid);
  auto stamp = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::unique_lock lock(run->ticker_mutex);
      // The predicate ignores spurious wake-ups and ends the wait early once the script has
      // finished.
      run->ticker_wake.wait_for(lock, std::chrono::seconds(1), [&] { return run->finished.load(); });
    }
    auto cpu = process_tree_cpu_time(pid);
    auto now = std::chrono::steady_clock::now();
    double load = cpu_load_percent(previous, cpu, now > stamp ? now - stamp : std::chrono::nanoseconds(0));
    stamp = now;
    // Checked again after the sample, so that a load measured on an ended tree is not published.
    if (run->finished.load()) return;
    {
      auto progress = run->progress.lock();
      progress->activity.cpuPercent = load;
      // Below 5 percent the older time stays, which lets a reader tell how long the tree has been
      // quiet.
      if (load >= 5) progress->activity.lastBusyMs = unix_ms_now();
      emit_install_progress(*run->host, *progress);
    }
    previous = cpu;
  }
}

// Cancellation is judged first, because a killed script leaves an exit code that would otherwise
// read as a failure. An exit code of 0 is not enough for success: both expected files must also
// exist.
InstallOutcome install_outcome(const std::string& destination, bool wait_ok, std::int32_t exit_code, bool cancelled,
                               const InstallProgress& progress) {
  InstallOutcome o;
  if (cancelled) {
    o.cancelled = true;
    return o;
  }
  if (wait_ok && exit_code == 0) {
    auto [elf, exe] = expected_install_files(destination);
    if (common::is_regular_file(common::path_from_utf8(elf), common::Links::followed) &&
        common::is_regular_file(common::path_from_utf8(exe), common::Links::followed)) {
      o.ok = true;
      o.elf = elf;
      o.executable = exe;
    } else {
      o.error = fmt::format("The installation finished, but the expected files were not found:\n{}\n{}", elf, exe);
    }
    return o;
  }
  // The last error line is the best evidence; if it fits no class, the recent lines are tried from
  // the oldest on, and the first match wins.
  o.failureKind = classify_install_error(progress.lastError);
  for (std::size_t i = 0; !o.failureKind && i < progress.recentLines.size(); ++i)
    o.failureKind = classify_install_error(progress.recentLines[i]);
  o.error = install_failure_text(progress, wait_ok, exit_code);
  return o;
}

void install_job_thread(std::unique_ptr<ScriptRun> script_run, std::shared_ptr<RunShared> run, fs::path script,
                        std::string destination_received, std::string destination) {
  auto status = script_run->wait();
  // Set before the outcome is worked out, so the ticker stops while the final events are prepared.
  run->finished.store(true);
  run->ticker_wake.notify_all();
  InstallOutcome outcome;
  {
    // A cancel sets its flag under this mutex, so the outcome sees it either fully set or not yet.
    // The code 0 passed for a failed wait does not count as success, as wait_ok is false then.
    std::lock_guard control(run->control->mutex);
    auto progress = run->progress.lock();
    outcome =
        install_outcome(destination, status.has_value(), status ? status->code : 0, run->control->cancelled, *progress);
    emit_install_progress(*run->host, *progress);  // the lines since the last coalesced event
  }
  // Done after the control lock is released, since a cancel takes the slot before control and the
  // reverse order could deadlock. It also precedes install-done, so a listener can start the next
  // installation on that event.
  run->host->clear_installation();
  fs::path kit = kit_dir(run->host->dirs());
  // An incomplete kit explains a failure better than its output does, so this replaces whatever
  // class was found; a script from outside the kit is left out.
  if (!outcome.ok && !outcome.cancelled && path_inside(script, kit) && !missing_kit_files(kit).empty())
    outcome.failureKind = FailureKind::kit_file;
  if (outcome.ok && path_inside(script, kit))
    record_built_from_kit(kit, common::path_from_utf8(common::trim_white_space(destination_received)));
  run->host->emit("install-done", install_outcome_json(outcome));
  script_run->process().release();
}

}  // namespace

std::optional<fs::path> find_install_script(const fs::path& kit, const fs::path& launcher_folder) {
  if (common::is_regular_file(kit / "install.ps1", common::Links::followed)) return kit / "install.ps1";
  if (launcher_folder.empty()) return std::nullopt;
  fs::path folder = launcher_folder;
  // The first pass looks in the launcher folder itself, so six passes reach five parents.
  for (int i = 0; i < script_search_folders; ++i) {
    if (common::is_regular_file(folder / "install.ps1", common::Links::followed)) return folder / "install.ps1";
    fs::path parent = folder.parent_path();
    // A root is its own parent and a relative path runs out into an empty one; both end the climb.
    if (parent == folder || parent.empty()) break;
    folder = parent;
  }
  return std::nullopt;
}

// Compares text after normalizing, without resolving links: /kit/a lies inside /kit, /kit2/a does
// not, and /kit/../a becomes /a and does not either. The folder counts as inside itself.
bool path_inside(const fs::path& path, const fs::path& folder) {
  fs::path p = path.lexically_normal(), f = folder.lexically_normal();
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi) {
    if (fi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *fi) return false;
    ++pi;
  }
  return true;
}

// On Windows " D:/Games " becomes D:\Games; elsewhere the slashes stay as they are.
std::string script_destination(std::string_view destination) {
  std::string out(common::trim_white_space(common::utf8_lossy(destination)));
  if (native_separator == '\\') std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::expected<std::string, std::string> installation_folder(std::string_view destination) {
  std::string folder = script_destination(destination);
  // Tested before the full-path check, which an empty text would also fail, but with a less
  // helpful message.
  if (folder.empty()) return std::unexpected(std::string("Choose a folder for the installation."));
  if (!common::path_from_utf8(folder).is_absolute())
    return std::unexpected(fmt::format("The installation folder must be a full path: {}", folder));
  return folder;
}

std::expected<fs::path, std::string> nearest_existing_folder(const fs::path& folder) {
  using common::Links;
  fs::path existing = folder;
  while (!common::path_exists(existing, Links::followed) && existing.has_parent_path() &&
         existing.parent_path() != existing)
    existing = existing.parent_path();
  if (common::path_exists(existing, Links::followed) && !common::is_directory(existing, Links::followed))
    return std::unexpected(fmt::format("The installation folder is a file: {}", common::path_to_utf8(existing)));
  return existing;
}

std::vector<std::string> install_script_args(const InstallRequest& request, const std::string& destination,
                                             bool windows) {
  std::string iso(common::trim_white_space(common::utf8_lossy(request.iso)));
  if (!windows) return {iso, "--destination", destination};
  // A request of 0 becomes 4, 6 stays 6 and 12 becomes 8.
  std::uint8_t gb = std::clamp(request.vu1MemoryLimitGb, least_memory_gb, most_memory_gb);
  std::vector<std::string> args = {"-Iso",     powershell_quote(iso), "-Destination",    powershell_quote(destination),
                                   "-NoPause", "-Vu1MemoryLimitGB",   std::to_string(gb)};
  if (request.installTools) args.push_back("-InstallTools");
  return args;
}

// The launcher takes an installation as complete by these two paths, so they must match what the
// script builds.
std::pair<std::string, std::string> expected_install_files(const std::string& destination) {
  return {join_text(destination, "game/SCUS_912.04"),
          join_text(join_text(destination, "build/vrxRuntime"), "qor-2005.exe")};
}

// Folds one output line into the progress; the caller must hold the progress lock when the record
// is shared.
void installer_feed_line(InstallProgress& progress, std::string_view line) {
  if (line.size() >= 7 && line.starts_with("[error]")) {
    progress.lastError = std::string(common::trim_white_space(line.substr(7)));
  } else if (line.size() >= 4 && line.starts_with("==> ")) {
    if (auto stage = install_stage_of(line)) {
      // The stage never moves back: after stage 3 a heading of stage 1 leaves 3. The fraction is
      // still reset, as it belonged to the previous step.
      progress.stage = std::max(progress.stage, *stage);
      progress.stageProgress = -1.0;
    }
  }
  // A line without a counter keeps the last fraction.
  if (auto fraction = parse_step_counter(line)) progress.stageProgress = *fraction;
  progress.recentLines.emplace_back(line);
  // Each call adds one line, so dropping one is enough: the seventh line pushes out the first.
  if (progress.recentLines.size() > install_recent_lines) progress.recentLines.erase(progress.recentLines.begin());
  update_activity(progress.activity, line, unix_ms_now());
}

// Prefers the script's own error, then its recent lines, and names the exit code only when there
// was no output; a failed wait shows "?" for it.
std::string install_failure_text(const InstallProgress& progress, bool wait_ok, std::int32_t exit_code) {
  if (!progress.lastError.empty()) return progress.lastError;
  if (!progress.recentLines.empty()) return fmt::format("{}", fmt::join(progress.recentLines, "\n"));
  return fmt::format("The installer finished with exit code {}.", wait_ok ? std::to_string(exit_code) : "?");
}

std::expected<void, std::string> launch_installer(const std::shared_ptr<InstallHost>& host,
                                                  const InstallArguments& arguments, const platform::DiskSpace& space) {
  // Every refusal below returns before the slot is filled, so a failed launch leaves nothing to
  // clear.
  if (host->installation_recorded()) return std::unexpected(std::string("an installation is already running"));
  const DataDirs& dirs = host->dirs();
  auto script = find_install_script(kit_dir(dirs), host->launcher_folder());
  if (!script) return std::unexpected(std::string("install.ps1 was not found next to the launcher."));
  if (auto refused = destination_refusal(arguments.destination, space)) return std::unexpected(*refused);
  InstallRequest request{*script,
                         arguments.iso,
                         arguments.destination,
                         logs_dir(dirs) / "install.log",
                         arguments.installTools,
                         arguments.vu1MemoryLimitGb};
  std::string destination = script_destination(arguments.destination);
  std::vector<std::string> args = install_script_args(request, destination, true);

  std::error_code ec;
  fs::create_directories(request.log.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("Could not start PowerShell: {}", ec.message()));
  auto log = RunLog::create(request.log);
  if (!log) return std::unexpected(fmt::format("Could not start PowerShell: {}", log.error().message()));
  // A script found above the launcher folder runs with the launcher's rights: the log says which one ran.
  (*log)->line(fmt::format("[install] running {}", common::path_to_utf8(*script)));

  auto run = std::make_shared<RunShared>();
  run->host = host;
  run->control = std::make_shared<InstallControl>();
  {
    auto progress = run->progress.lock();
    // Must come before the start, because output lines can arrive as soon as the script runs.
    progress->activity = fresh_activity(unix_ms_now());
  }
  auto sink = std::make_shared<InstallLogSink>(std::move(*log), run);
  auto started = ScriptRun::start(script_command(*script, args, true), script->parent_path(), sink);
  if (!started) return std::unexpected(fmt::format("Could not start PowerShell: {}", started.error()));
  // Read now, since the run moves into the job thread below.
  std::uint32_t pid = (*started)->pid();
  // Recorded before the job thread exists: a script that ends at once could otherwise have its
  // slot cleared first and filled afterwards, blocking later launches.
  host->record_installation(InstallJob{run->control, pid});
  std::thread(install_job_thread, std::move(*started), run, *script, arguments.destination, destination).detach();
  std::thread(install_progress_ticker, run, pid).detach();
  return {};
}

void installer_cancel(const InstallJob& job) {
  if (job.control) {
    std::lock_guard lock(job.control->mutex);
    // Set before the kill; otherwise the job thread could see the script end and report a failure
    // instead of a cancellation.
    job.control->cancelled = true;
  }
  kill_process_tree(job.pid);
}

std::expected<void, std::string> InstallKit::ensure_kit(const fs::path& shipped, const fs::path& installed,
                                                        std::string_view version) {
  // The qualified name reaches the free function; the plain one would call this method again.
  // Whether anything was copied is dropped, and an error becomes its message.
  auto r = launcher::ensure_kit(shipped, installed, version);
  if (!r) return std::unexpected(r.error().message());
  return {};
}

std::vector<std::string> InstallKit::missing_kit_files(const fs::path& kit) { return launcher::missing_kit_files(kit); }

std::optional<fs::path> InstallKit::locate_install_script(const DataDirs& dirs, const fs::path& launcher_folder) {
  return find_install_script(kit_dir(dirs), launcher_folder);
}

std::expected<void, std::string> InstallKit::launch_installer(const std::shared_ptr<InstallHost>& host,
                                                              const InstallArguments& arguments) {
  // space_ is a reference, so the object given to the constructor must outlive this one.
  return launcher::launch_installer(host, arguments, space_);
}

void InstallKit::installer_cancel(const InstallJob& job) { launcher::installer_cancel(job); }

}  // namespace launcher
