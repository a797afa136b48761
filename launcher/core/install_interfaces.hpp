#pragma once
// What the launcher asks of the installation and build subsystem: the build kit and its installer job, and the
// background optimizer. Each is an interface so the shell can hold it without knowing its implementation and
// tests can hand in fakes; `UnbuiltKit` answers truthfully: nothing found, and "not built yet" wherever an
// operation would have to do work.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/poisonable.hpp"
#include "launcher/core/records.hpp"

namespace launcher {

// The launcher's data folders (settings subsystem); the interfaces only pass them on.
struct DataDirs;

// The cancel mark of one installation, shared by its job slot and its job thread.
struct InstallControl {
  std::mutex mutex;
  bool cancelled = false;
};

// What the installation-job slot holds while an installation runs: its cancel mark and the id of its script
// process, which stays reserved for that process until the job thread has emptied the slot.
struct InstallJob {
  std::shared_ptr<InstallControl> control = std::make_shared<InstallControl>();
  std::uint32_t pid = 0;
};
using InstallSlot = common::Poisonable<std::optional<InstallJob>>;

// What the installer needs of the launcher that runs it; the shell implements it over its shared state. The
// installer's threads keep a share of it until the job has reported.
class InstallHost {
 public:
  virtual ~InstallHost() = default;
  virtual const DataDirs& dirs() const = 0;
  // The folder of the running launcher executable; empty when unknown.
  virtual std::filesystem::path launcher_folder() const = 0;
  // The installation-job slot, each action under its lock: whether a job is recorded, the job once its script
  // runs, and the slot emptied when the job has ended.
  virtual bool installation_recorded() = 0;
  virtual void record_installation(InstallJob job) = 0;
  virtual void clear_installation() = 0;
  // Hands an event to every web view; the outcome is not reported.
  virtual void emit(std::string_view event, json::Value payload) = 0;
};

// The build kit, the install script and the installer job.
class KitServices {
 public:
  virtual ~KitServices() = default;
  // Copies the shipped kit over the installed one unless it is current.
  virtual std::expected<void, std::string> ensure_kit(const std::filesystem::path& shipped,
                                                      const std::filesystem::path& installed,
                                                      std::string_view version) = 0;
  // Kit-relative names of the required kit files missing in a kit folder, in kit-table order.
  virtual std::vector<std::string> missing_kit_files(const std::filesystem::path& kit) = 0;
  // install.ps1 of the data folder's kit, else the first one beside the launcher or up to five folders above.
  virtual std::optional<std::filesystem::path> locate_install_script(const DataDirs& dirs,
                                                                     const std::filesystem::path& launcher_folder) = 0;
  // Starts the installer job, or answers why not.
  virtual std::expected<void, std::string> launch_installer(const std::shared_ptr<InstallHost>& host,
                                                            const InstallArguments& arguments) = 0;
  // Called with the installation-job lock held when a job is recorded: cancel it and kill its processes.
  virtual void installer_cancel(const InstallJob& job) = 0;
};

// The background optimizer handle; it synchronises itself, and none of its operations waits for a build.
class OptimizerServices {
 public:
  virtual ~OptimizerServices() = default;
  // The run log, and the optimizer's two callbacks, given by setup: a new snapshot after every change of its
  // state, and the compiled count after a successful run. Both are called with the optimizer's own lock
  // released, so they may call back into it.
  virtual void connect(std::filesystem::path log, std::function<void(const OptimizerSnapshot&)> snapshot,
                       std::function<void(std::uint32_t)> compiled) = 0;
  virtual void set_script(const std::optional<std::filesystem::path>& script) = 0;
  virtual void configure(const std::string& destination, bool enabled, bool during_game, std::uint32_t compiled) = 0;
  // Points the optimizer at a freshly installed game: configured, its captures counted as compiled.
  virtual void set_game_folder(const std::string& folder) = 0;
  virtual void spawn_watcher() = 0;
  virtual OptimizerSnapshot take_snapshot() = 0;
  // Starts an optimize run when the optimizer allows one; nothing otherwise.
  virtual void optimize_now() = 0;
  // Each answers whether it started a run.
  virtual bool start_rebuild() = 0;
  virtual bool start_profile() = 0;
  // Whether a running profile run is being stopped.
  virtual bool cancel_profile() = 0;
  virtual void kill_run() = 0;
  // Before a game start: refreshes the active executable copy and stops or defers its own runs.
  virtual void before_game_start() = 0;
  // The folder the game writes VU1 captures into; empty when the optimizer is not configured.
  virtual std::filesystem::path captures_dir() = 0;
  // Records that the game runs (after a start) or has ended (from the game's watcher).
  virtual void set_game_running(bool running) = 0;
  // Whether the executable is an instrumented (profile-training) build; false when it cannot be read.
  virtual bool is_instrumented_executable(std::string_view executable) = 0;
};

class UnbuiltKit final : public KitServices {
 public:
  std::expected<void, std::string> ensure_kit(const std::filesystem::path&, const std::filesystem::path&,
                                              std::string_view) override {
    return std::unexpected(std::string(not_built_text));
  }
  std::vector<std::string> missing_kit_files(const std::filesystem::path&) override { return {}; }
  std::optional<std::filesystem::path> locate_install_script(const DataDirs&, const std::filesystem::path&) override {
    return std::nullopt;
  }
  std::expected<void, std::string> launch_installer(const std::shared_ptr<InstallHost>&,
                                                    const InstallArguments&) override {
    return std::unexpected(std::string(not_built_text));
  }
  void installer_cancel(const InstallJob&) override {}
};

}  // namespace launcher
