// The shell's side of the subsystems' host interfaces: each reaches AppState and the framework on behalf of a
// subsystem that must not know either.
#include "launcher/shell/hosts.hpp"

#include "launcher/shell/shell.hpp"
#include "platform/self_update/self_update.hpp"

namespace launcher {

namespace {

// Events and windows go through a weakly held application: the state that holds the subsystems is owned by
// the application, so a strong hold here would keep it alive forever.
class AppLink {
 public:
  explicit AppLink(const wv::AppHandle& app) : core_(app.core()) {}
  // Locked afresh at each use, so callers must expect nothing once the application is gone.
  std::optional<wv::AppHandle> app() const {
    if (auto core = core_.lock()) return wv::AppHandle(core);
    return std::nullopt;
  }
  void emit(std::string_view event, json::Value payload) const {
    // With the application gone the event is dropped without an error.
    if (auto a = app()) (void)a->emit(event, payload);
  }

 private:
  std::weak_ptr<wv::AppCore> core_;
};

// The state is held strongly and the application weakly. A game watcher that outlives the
// application can therefore still clear its records, while work on windows and events is skipped.
class ShellGameHost final : public GameHost {
 public:
  ShellGameHost(const wv::AppHandle& app, std::shared_ptr<AppState> state) : link_(app), state_(std::move(state)) {}

  const DataDirs& dirs() const override { return state_->dirs; }
  Settings update_settings(const std::function<void(Settings&)>& change) override {
    // The launcher:: prefix is needed here and in the similar methods below: without it the name
    // would find this member, which hides the free function.
    return launcher::update_settings(*state_, change);
  }
  std::optional<std::uint32_t> running_pid() override { return running_game_pid(*state_); }
  void record_running(std::uint32_t pid) override { record_running_game(*state_, pid); }
  void clear_running() override { clear_running_game(*state_); }
  OptimizerServices& optimizer() override { return state_->optimizer(); }
  // Having no credential store looks the same to the caller as having no password for this user:
  // both give none.
  std::optional<std::string> ra_password(std::string_view user) override {
    if (!state_->subsystems.credentials) return std::nullopt;
    return read_ra_credential(*state_->subsystems.credentials, user);
  }
  std::optional<std::uint32_t> refresh_rate_hz() override {
    auto app = link_.app();
    if (!app) return std::nullopt;
    return app->refresh_rate_hz();
  }
  void emit(std::string_view event, json::Value payload) override { link_.emit(event, std::move(payload)); }
  void settings_changed(const Settings& settings) override {
    if (auto app = link_.app()) emit_settings_changed(*app, settings);
  }

  void minimize_window() override {
    auto app = link_.app();
    if (!app) return;
    // The task may run after this method has returned, so it owns its handle and looks the window
    // up only then; a window closed in the meantime is simply passed over.
    app->run_on_main([a = *app] {
      if (auto window = main_webview_window(a)) (void)window->minimize();
    });
  }

  // Returns true if the run ended while the launcher was windowless, false if the launcher was
  // open. A windowless run that failed keeps its notice and brings up the window; one that ended
  // well stops the optimizer's run and exits with code 0. With the launcher open, its window is
  // only brought back to the front.
  bool finish_run(const RunFinished& finished) override {
    state_->started_directly.store(false);
    auto app = link_.app();
    // Read before show_main_window is called, since that clears the flag.
    if (state_->windowless.load()) {
      if (finished.failed) {
        // Kept first, so the notice is there when the new window's page asks for it, and kept even
        // if the application is gone.
        keep_pending_notice(*state_, RunOutcome{finished, std::nullopt});
        if (app) show_main_window(*app);
      } else {
        state_->optimizer().kill_run();
        if (app) app->exit(0);
      }
      return true;
    }
    if (app)
      app->run_on_main([a = *app] {
        // Unlike show_main_window, this never creates a window.
        if (auto window = main_webview_window(a)) {
          (void)window->unminimize();
          (void)window->set_focus();
        }
      });
    return false;
  }

 private:
  AppLink link_;
  std::shared_ptr<AppState> state_;
};

class ShellUpdateHost final : public UpdateHost {
 public:
  // The program's path is taken now: once an update has been renamed over it, the running process's own
  // link names the replaced file, not the new one.
  ShellUpdateHost(const wv::AppHandle& app, std::shared_ptr<AppState> state)
      : link_(app), state_(std::move(state)), executable_(launcher_executable()) {}

  const DataDirs& dirs() const override { return state_->dirs; }
  Settings settings_copy() override { return settings_snapshot(*state_); }
  UpdateStatus update_status_copy() override { return launcher::update_status_copy(*state_); }
  UpdateStatus change_update_status(const std::function<void(UpdateStatus&)>& change) override {
    return launcher::change_update_status(*state_, change);
  }
  void with_pending_update(const std::function<void(std::optional<PendingUpdate>&)>& use) override {
    launcher::with_pending_update(*state_, use);
  }
  std::optional<std::chrono::steady_clock::time_point> next_update_check() override {
    return launcher::next_update_check(*state_);
  }
  void set_next_update_check(std::chrono::steady_clock::time_point at) override {
    launcher::set_next_update_check(*state_, at);
  }
  bool update_busy() override { return state_->update_busy.load(); }
  // The exchange sets the flag and returns its old value in one step. If two threads call at once,
  // one sees false and gets true back, the other sees true and gets false; a separate load and
  // store could let both in. Whoever gets true must call release_update_busy, or later claims keep
  // failing.
  bool claim_update_busy() override { return !state_->update_busy.exchange(true); }
  void release_update_busy() override { state_->update_busy.store(false); }
  void set_update_installing(bool installing) override { state_->update_installing.store(installing); }
  ActivityFlags activity_flags() override { return launcher::activity_flags(*state_); }
  // None means either that the application is gone or that its configuration has no "updater"
  // entry. The value is copied, because the pointer leads into the application's configuration.
  std::optional<json::Value> updater_config() override {
    auto app = link_.app();
    if (!app) return std::nullopt;
    const json::Value* config = app->config().plugins.find("updater");
    return config ? std::optional<json::Value>(*config) : std::nullopt;
  }
  // Works on a copy, so the settings held in the state keep their own user agent.
  HttpSettings http() override { return launcher_user_agent(state_->subsystems.http); }
  std::filesystem::path executable() override { return executable_; }
  std::string restart() override {
    // The path is empty if the program link could not be read when this host was made.
    if (executable_.empty()) return "the launcher's program file is unknown";
    // The arguments are those kept at start-up, program path first, so an option such as --play is
    // passed on again.
    return platform::self_update::restart_program(executable_, process_arguments());
  }
  void emit(std::string_view event, json::Value payload) override { link_.emit(event, std::move(payload)); }

 private:
  AppLink link_;
  std::shared_ptr<AppState> state_;
  std::filesystem::path executable_;
};

class ShellInstallHost final : public InstallHost {
 public:
  ShellInstallHost(const wv::AppHandle& app, std::shared_ptr<AppState> state) : link_(app), state_(std::move(state)) {}

  const DataDirs& dirs() const override { return state_->dirs; }
  // Looked up again at each call, and empty if the program link cannot be read.
  std::filesystem::path launcher_folder() const override { return launcher_dir(); }
  bool installation_recorded() override { return launcher::installation_recorded(*state_); }
  void record_installation(InstallJob job) override { launcher::record_installation(*state_, std::move(job)); }
  void clear_installation() override { launcher::clear_installation(*state_); }
  void emit(std::string_view event, json::Value payload) override { link_.emit(event, std::move(payload)); }

 private:
  AppLink link_;
  std::shared_ptr<AppState> state_;
};

}  // namespace

std::shared_ptr<InstallHost> make_install_host(const wv::AppHandle& app, std::shared_ptr<AppState> state) {
  return std::make_shared<ShellInstallHost>(app, std::move(state));
}

EventSink make_event_sink(const wv::AppHandle& app) {
  // The sink carries its own link, so it can be copied and may outlive the application; its events
  // then go nowhere.
  return [link = AppLink(app)](std::string_view event, json::Value payload) { link.emit(event, std::move(payload)); };
}

// Each call makes a new host, but hosts given the same state share its records and flags.
std::shared_ptr<GameHost> make_game_host(const wv::AppHandle& app, std::shared_ptr<AppState> state) {
  return std::make_shared<ShellGameHost>(app, std::move(state));
}

// Make this host before an update is put in place, because its constructor fixes the path that
// restart will use.
std::shared_ptr<UpdateHost> make_update_host(const wv::AppHandle& app, std::shared_ptr<AppState> state) {
  return std::make_shared<ShellUpdateHost>(app, std::move(state));
}

}  // namespace launcher
