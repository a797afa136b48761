#pragma once
// A launcher on the headless web-view framework with a fresh data folder and fake subsystems.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/testing.hpp"
#include "disc/elfcheck/elfcheck.hpp"
#include "launcher/app/app_config.hpp"
#include "launcher/game/gpu.hpp"
#include "launcher/settings/install_layout.hpp"
#include "launcher/settings/settings.hpp"
#include "launcher/shell/shell.hpp"
#include "platform/desktop/credentials.hpp"
#include "platform/desktop/gamepad.hpp"
#include "platform/desktop/shell_open.hpp"
#include "platform/webview/headless.hpp"

namespace shell_test {

namespace fs = std::filesystem;
namespace wv = platform::webview;
namespace json = common::json;
using launcher::AppState;

class FakeGame final : public launcher::GameServices {
 public:
  std::expected<void, launcher::LaunchError> launch_game(const std::shared_ptr<launcher::GameHost>& host) override {
    ++launches;
    if (during_launch) during_launch();
    if (fail) return std::unexpected(*fail);
    host->record_running(4242);
    return {};
  }
  void stop_game_process(std::uint32_t pid) override { stopped.push_back(pid); }
  std::vector<launcher::GpuChoice> gpu_choices() override { return launcher::gpu_choices(); }
  int launches = 0;
  std::function<void()> during_launch;
  std::optional<launcher::LaunchError> fail;
  std::vector<std::uint32_t> stopped;
};

class FakeOptimizer final : public launcher::OptimizerServices {
 public:
  void connect(fs::path, std::function<void(const launcher::OptimizerSnapshot&)>,
               std::function<void(std::uint32_t)> c) override {
    compiled = std::move(c);
  }
  void set_script(const std::optional<fs::path>&) override {}
  void configure(const std::string& destination, bool, bool, std::uint32_t) override {
    ++configured;
    configured_destination = destination;
  }
  void set_game_folder(const std::string& folder) override { game_folder = folder; }
  void spawn_watcher() override {}
  launcher::OptimizerSnapshot take_snapshot() override {
    launcher::OptimizerSnapshot s;
    s.profiling = profiling;
    s.compiling = compiling;
    s.compiled = compiled_count;
    return s;
  }
  void optimize_now() override { ++optimize_calls; }
  bool start_rebuild() override {
    ++rebuild_calls;
    return available;
  }
  bool start_profile() override {
    ++profile_calls;
    return available;
  }
  bool cancel_profile() override { return profiling; }
  void kill_run() override { ++kills; }
  void before_game_start() override { ++prepared; }
  fs::path captures_dir() override { return captures; }
  void set_game_running(bool running) override { game_running_calls.push_back(running); }
  bool is_instrumented_executable(std::string_view) override { return instrumented; }
  bool profiling = false, compiling = false, available = true, instrumented = false;
  std::uint32_t compiled_count = 0;
  int configured = 0, kills = 0, optimize_calls = 0, rebuild_calls = 0, profile_calls = 0, prepared = 0;
  std::string game_folder, configured_destination;
  fs::path captures;
  std::vector<bool> game_running_calls;
  std::function<void(std::uint32_t)> compiled;
};

class FakeKit final : public launcher::KitServices {
 public:
  std::expected<void, std::string> ensure_kit(const fs::path&, const fs::path&, std::string_view) override {
    refreshed = true;
    return {};
  }
  std::vector<std::string> missing_kit_files(const fs::path&) override {
    return refreshed ? std::vector<std::string>{} : missing;
  }
  std::optional<fs::path> locate_install_script(const launcher::DataDirs&, const fs::path&) override {
    return std::nullopt;
  }
  std::expected<void, std::string> launch_installer(const std::shared_ptr<launcher::InstallHost>& host,
                                                    const launcher::InstallArguments& arguments) override {
    launched.push_back(arguments);
    if (host->installation_recorded()) return std::unexpected(std::string("an installation is already running"));
    host->record_installation(launcher::InstallJob{});
    return {};
  }
  void installer_cancel(const launcher::InstallJob&) override { ++cancels; }
  std::vector<launcher::InstallArguments> launched;
  std::vector<std::string> missing;
  bool refreshed = false;
  int cancels = 0;
};

class FakeUpdates final : public launcher::UpdateServices {
 public:
  void run_update_loop(const std::shared_ptr<launcher::UpdateHost>&) override { ++loops; }
  void auto_install_step(const std::shared_ptr<launcher::UpdateHost>&) override { ++steps; }
  std::expected<void, std::string> start_update_install(const std::shared_ptr<launcher::UpdateHost>&) override {
    ++installs;
    return std::unexpected("notAvailable");
  }
  std::atomic<int> loops{0}, steps{0}, installs{0};
};

// A game ELF whose XOR word is the reference word, with an ISO beside it and a runtime executable.
inline launcher::Settings ready_install(const fs::path& root) {
  fs::create_directories(root / "game");
  std::vector<unsigned char> elf = {0x7f, 'E', 'L', 'F', 1, 1, 1, 0};
  std::uint32_t word =
      disc::elf_word_xor(std::span<const std::uint8_t>(elf.data(), elf.size())) ^ launcher::reference_elf_word;
  for (int i = 0; i < 4; ++i) elf.push_back(static_cast<unsigned char>(word >> (8 * i)));
  testing_support::write_bytes(root / "game" / "SCUS_912.04", elf);
  testing_support::write_text(root / "Qor Valen.iso", "iso");
  testing_support::write_text(root / "qor-2005.exe", "#!/bin/sh\nexit 0\n");
  launcher::Settings s = launcher::default_settings();
  s.elf = (root / "game" / "SCUS_912.04").string();
  s.executable = (root / "qor-2005.exe").string();
  return s;
}

struct Launcher {
  testing_support::TempDir tmp;
  fs::path data = tmp / "data";
  std::shared_ptr<FakeGame> game = std::make_shared<FakeGame>();
  std::shared_ptr<launcher::GameServices> real_game;  // the real game start in place of the fake, when set
  std::shared_ptr<FakeOptimizer> optimizer = std::make_shared<FakeOptimizer>();
  std::shared_ptr<FakeKit> kit = std::make_shared<FakeKit>();
  std::shared_ptr<launcher::KitServices> real_kit;  // used instead of the fake when set
  std::shared_ptr<FakeUpdates> updates = std::make_shared<FakeUpdates>();
  std::shared_ptr<launcher::UpdateServices> update_services;  // the real ones when a test sets them
  std::shared_ptr<platform::MemoryCredentialStore> credentials = std::make_shared<platform::MemoryCredentialStore>();
  platform::RecordingOpener opener;
  std::shared_ptr<platform::Gamepads> gamepads;  // none: the system has no game-controller support
  launcher::HttpSettings http;                   // test-only client settings (CA, connect-to)
  std::string texture_server = "https://textures.qor-pc.net";
  bool shift = false;
  std::shared_ptr<wv::HeadlessControl> control;
  std::optional<wv::App> app;

  Launcher() {
    ::setenv("QOR_LAUNCHER_DATA_DIR", data.c_str(), 1);
    ::setenv("QOR_LAUNCHER_NO_UPDATE_CHECK", "1", 1);
    ::setenv("QOR_RESOURCE_DIR", (tmp / "resources").c_str(), 1);
  }

  void write_settings(const launcher::Settings& s) {
    fs::create_directories(data);
    ASSERT_TRUE(launcher::save_settings(s, data / "settings.json").has_value());
  }

  void start(std::vector<std::string> args = {"qor_launcher"}) {
    launcher::set_process_arguments(args);
    launcher::Subsystems subsystems;
    subsystems.game = real_game ? real_game : std::shared_ptr<launcher::GameServices>(game);
    subsystems.optimizer = optimizer;
    subsystems.kit = real_kit ? real_kit : kit;
    subsystems.updates = update_services ? update_services : updates;
    subsystems.credentials = credentials;
    subsystems.opener = &opener;
    subsystems.shift_held = [this] { return shift; };
    subsystems.gamepads = [this] { return gamepads; };
    subsystems.http = http;
    subsystems.texture_server = texture_server;
    wv::Builder builder;
    launcher::configure_builder(builder, args, subsystems, false);
    auto context = launcher::app::build_app_context();
    ASSERT_TRUE(context.has_value());
    auto built = builder.build_headless(std::move(*context), control);
    ASSERT_TRUE(built.has_value()) << built.error();
    app.emplace(std::move(*built));
  }

  // Pumps the main queue until pred holds (work from other threads may arrive without waking the pump); fails
  // the test when it never does.
  void run_until(const std::function<bool()>& pred, std::string_view what = "the awaited event") {
    EXPECT_TRUE(testing_support::wait_until(
        [&] {
          control->pump();
          return pred();
        },
        what));
    control->pump();
  }

  wv::AppHandle handle() const { return app->handle(); }

  // A second start handed over with these arguments, run on its own thread as the listener does, while this
  // thread serves the main queue.
  void second_start(std::vector<std::string> args) {
    std::atomic<bool> done{false};
    std::thread second([&] {
      launcher::second_instance_thread(handle(), std::move(args));
      done = true;
    });
    run_until([&] { return done.load(); });
    second.join();
  }
  AppState& state() const { return **handle().state<AppState>(); }

  json::Value invoke(const std::string& command, json::Value args = json::Object()) {
    auto envelope = control->invoke("main", command, std::move(args));
    EXPECT_TRUE(envelope.has_value()) << command;
    return envelope ? *envelope : json::Value();
  }
  // The command's value; fails the test when it answered an error, or a value its row's answer type does not
  // allow.
  json::Value value(const std::string& command, json::Value args = json::Object()) {
    json::Value e = invoke(command, std::move(args));
    EXPECT_TRUE(e.find("ok") && *e.find("ok") == json::Value(true)) << command << ": " << json::write(e);
    const json::Value* v = e.find("value");
    if (v) {
      EXPECT_TRUE(answers_as_declared(command, *v)) << command << ": " << json::write(*v);
    }
    return v ? *v : json::Value();
  }
  // Whether a value has a JSON kind its command's declared answer names: "null", "string", "boolean", "number",
  // "X[]" an array, any other name a record (an object), with alternatives split by "|". The records' members
  // are the interface's contract test's to hold.
  static bool answers_as_declared(std::string_view command, const json::Value& v) {
    for (const launcher::CommandEntry& e : launcher::command_table()) {
      if (e.name != command) continue;
      for (std::string_view rest = e.answer; !rest.empty();) {
        std::string_view type = rest.substr(0, rest.find('|'));
        rest = type.size() < rest.size() ? rest.substr(type.size() + 1) : std::string_view();
        bool fits = type.ends_with("[]") ? v.is_array()
                    : type == "null"     ? v.is_null()
                    : type == "string"   ? v.is_string()
                    : type == "boolean"  ? v.is_bool()
                    : type == "number"   ? v.is_number()
                                         : v.is_object();
        if (fits) return true;
      }
      return false;
    }
    return true;  // not one of the table's: the framework's own
  }
  // The command's error as JSON text ("" when it succeeded).
  std::string error(const std::string& command, json::Value args = json::Object()) {
    json::Value e = invoke(command, std::move(args));
    const json::Value* v = e.find("error");
    return v ? (v->if_string() ? *v->if_string() : json::write(*v)) : "";
  }

  // The payloads of one event delivered so far, as JSON texts (events from other threads are pumped first).
  std::vector<std::string> emitted(const std::string& event) {
    control->pump();
    std::vector<std::string> out;
    for (const auto& e : control->emits())
      if (e.event == event) out.push_back(json::write(e.payload));
    return out;
  }

  std::string startup_log() const {
    std::ifstream in(data / "logs" / "launcher-startup.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

}  // namespace shell_test
