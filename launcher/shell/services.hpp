#pragma once
// What the shell asks of the installation and build subsystem, the game subsystem and the report, texture and
// update subsystem. Each is an interface that those subsystems implement; until one is built, its `Unbuilt`
// stand-in answers truthfully: nothing configured, nothing running, and "not built yet" wherever an
// operation would have to do work.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/settings/data_dirs.hpp"
#include "launcher/shell/records.hpp"

namespace platform {
class CredentialStore;
class Opener;
}  // namespace platform

namespace platform::webview {
class AppHandle;
}

namespace launcher {

struct AppState;

inline constexpr std::string_view not_built_text = "not built yet";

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
  virtual std::optional<std::filesystem::path> locate_install_script(const DataDirs& dirs) = 0;
  // Called with the installation-job lock held when a job is recorded: cancel it and kill its processes.
  virtual void installer_cancel() = 0;
};

// The background optimizer handle; it synchronises itself.
class OptimizerServices {
 public:
  virtual ~OptimizerServices() = default;
  // The optimizer's two callbacks, given by setup: a new snapshot after every change of its state, and the
  // compiled count after a successful run. Both are called with the optimizer's own lock released.
  virtual void connect(std::function<void(const OptimizerSnapshot&)> snapshot,
                       std::function<void(std::uint32_t)> compiled) = 0;
  virtual void set_script(const std::optional<std::filesystem::path>& script) = 0;
  virtual void configure(const std::string& destination, bool enabled, bool during_game, std::uint32_t compiled) = 0;
  virtual void spawn_watcher() = 0;
  virtual OptimizerSnapshot take_snapshot() = 0;
  virtual void kill_run() = 0;
};

// Starting, stopping and describing the game.
class GameServices {
 public:
  virtual ~GameServices() = default;
  // The shared game start (start command, direct start, second start).
  virtual std::expected<void, LaunchError> launch_game(const platform::webview::AppHandle& app, AppState& state) = 0;
  // Asks the game's windows to close and has the process ended 3 s later; returns at once.
  virtual void stop_game_process(std::uint32_t pid) = 0;
  virtual std::vector<GpuChoice> gpu_choices() = 0;
};

// The self-update loop.
class UpdateServices {
 public:
  virtual ~UpdateServices() = default;
  virtual void run_update_loop(const platform::webview::AppHandle& app) = 0;
  virtual void auto_install_step(const platform::webview::AppHandle& app) = 0;
};

class UnbuiltKit final : public KitServices {
 public:
  std::expected<void, std::string> ensure_kit(const std::filesystem::path&, const std::filesystem::path&,
                                              std::string_view) override {
    return std::unexpected(std::string(not_built_text));
  }
  std::vector<std::string> missing_kit_files(const std::filesystem::path&) override { return {}; }
  std::optional<std::filesystem::path> locate_install_script(const DataDirs&) override { return std::nullopt; }
  void installer_cancel() override {}
};

class UnbuiltOptimizer final : public OptimizerServices {
 public:
  void connect(std::function<void(const OptimizerSnapshot&)>, std::function<void(std::uint32_t)>) override {}
  void set_script(const std::optional<std::filesystem::path>&) override {}
  void configure(const std::string&, bool, bool, std::uint32_t) override {}
  void spawn_watcher() override {}
  OptimizerSnapshot take_snapshot() override { return OptimizerSnapshot{}; }
  void kill_run() override {}
};

class UnbuiltGame final : public GameServices {
 public:
  std::expected<void, LaunchError> launch_game(const platform::webview::AppHandle&, AppState&) override {
    return std::unexpected(launch_error_from(3, std::string(not_built_text)));
  }
  void stop_game_process(std::uint32_t) override {}
  // The fixed list of graphics preferences.
  std::vector<GpuChoice> gpu_choices() override {
    return {GpuChoice{"ahorro", "integrated", "", "", "", false},
            GpuChoice{"rendimiento", "dedicated", "", "", "", false}};
  }
};

class UnbuiltUpdates final : public UpdateServices {
 public:
  void run_update_loop(const platform::webview::AppHandle&) override {}
  void auto_install_step(const platform::webview::AppHandle&) override {}
};

// The services one launcher process uses; tests hand in fakes.
struct Services {
  std::shared_ptr<KitServices> kit = std::make_shared<UnbuiltKit>();
  std::shared_ptr<OptimizerServices> optimizer = std::make_shared<UnbuiltOptimizer>();
  std::shared_ptr<GameServices> game = std::make_shared<UnbuiltGame>();
  std::shared_ptr<UpdateServices> updates = std::make_shared<UnbuiltUpdates>();
  std::shared_ptr<platform::CredentialStore> credentials;  // the Secret Service unless a test gives another
  platform::Opener* opener = nullptr;                      // the desktop's default handler unless given
  std::function<bool()> shift_held;                        // whether Shift is down now
};

}  // namespace launcher
