#pragma once
// A game host for the launch tests: the launcher state the game subsystem reaches, recorded events, and a fake
// optimizer; a game folder whose program is the game stand-in.
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/poisonable.hpp"
#include "common/testing/testing.hpp"
#include "disc/elfcheck/elfcheck.hpp"
#include "launcher/game/launch.hpp"
#include "launcher/settings/install_layout.hpp"

namespace game_test {

namespace fs = std::filesystem;
namespace json = common::json;

// Most calls do nothing or answer false. A test steers it through profiling, instrumented and
// captures, and checks prepared and running_calls afterwards.
class FakeOptimizer final : public launcher::OptimizerServices {
 public:
  void connect(fs::path, std::function<void(const launcher::OptimizerSnapshot&)>,
               std::function<void(std::uint32_t)>) override {}
  void set_script(const std::optional<fs::path>&) override {}
  void configure(const std::string&, bool, bool, std::uint32_t) override {}
  void set_game_folder(const std::string&) override {}
  void spawn_watcher() override {}
  void optimize_now() override {}
  bool start_rebuild() override { return false; }
  bool start_profile() override { return false; }
  bool cancel_profile() override { return false; }
  launcher::OptimizerSnapshot take_snapshot() override {
    launcher::OptimizerSnapshot s;
    s.profiling = profiling;
    return s;
  }
  void kill_run() override {}
  void before_game_start() override { ++prepared; }
  fs::path captures_dir() override { return captures; }
  void set_game_running(bool running) override {
    // A test that reads running_calls while calls can still arrive has to hold this mutex too.
    std::lock_guard lock(mutex);
    running_calls.push_back(running);
  }
  bool is_instrumented_executable(std::string_view) override { return instrumented; }

  bool profiling = false, instrumented = false;
  int prepared = 0;
  fs::path captures;
  std::mutex mutex;
  std::vector<bool> running_calls;
};

struct Event {
  std::string name;
  std::string payload;  // compact JSON
};

class FakeHost final : public launcher::GameHost {
 public:
  FakeHost(launcher::DataDirs dirs, launcher::Settings settings)
      : dirs_(std::move(dirs)), settings_(std::move(settings)) {}

  const launcher::DataDirs& dirs() const override { return dirs_; }
  launcher::Settings update_settings(const std::function<void(launcher::Settings&)>& change) override {
    // The change runs under the settings lock, and the returned copy is made before that lock is
    // let go.
    auto s = settings_.lock();
    change(*s);
    return *s;
  }
  std::optional<std::uint32_t> running_pid() override { return *running_.lock(); }
  void record_running(std::uint32_t pid) override { *running_.lock() = pid; }
  void clear_running() override { running_.lock()->reset(); }
  launcher::OptimizerServices& optimizer() override { return optimizer_; }
  std::optional<std::string> ra_password(std::string_view user) override {
    // The hook runs before the lookup, so a password it adds is found by this same call; an
    // unknown user gives nullopt.
    if (during_build) during_build();
    auto found = passwords.find(std::string(user));
    return found == passwords.end() ? std::nullopt : std::optional(found->second);
  }
  std::optional<std::uint32_t> refresh_rate_hz() override { return hz; }
  void emit(std::string_view event, json::Value payload) override { record(std::string(event), json::write(payload)); }
  void settings_changed(const launcher::Settings& s) override {
    record("settings-changed", launcher::settings_json(s));
  }
  void minimize_window() override { record("minimized", "null"); }
  bool finish_run(const launcher::RunFinished& finished) override {
    record("finish-run", json::write(launcher::run_finished_json(finished)));
    // The event is recorded first, so wait_for("finish-run") can return while the hook still
    // blocks here. windowless is read after the hook, which can therefore still set it.
    if (hold_finish) hold_finish();
    return windowless;
  }

  // Waits (at most 20 s, a safety net) until the event has been seen count times; its last payload.
  std::optional<std::string> wait_for(std::string_view name, std::size_t count = 1) {
    std::unique_lock lock(mutex_);
    auto seen = [&] {
      return std::count_if(events_.begin(), events_.end(), [&](const Event& e) { return e.name == name; });
    };
    // The condition is tested before sleeping, so an event already recorded returns at once.
    // Counting starts with the host's creation: the second finish-run on one host needs count 2.
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return static_cast<std::size_t>(seen()) >= count; }))
      return std::nullopt;
    // Searching from the back gives the newest payload, not the count-th: with count 1 and two
    // matching events it is the second's.
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
      if (it->name == name) return it->payload;
    return std::nullopt;
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const Event& e : events_) out.push_back(e.name);
    return out;
  }

  // The records behind the actions, for the tests to look at and change.
  common::Poisonable<launcher::Settings>& settings() { return settings_; }
  common::Poisonable<std::optional<std::uint32_t>>& running_game() { return running_; }

  std::map<std::string, std::string> passwords;
  std::optional<std::uint32_t> hz;
  bool windowless = false;
  std::function<void()> during_build;
  std::function<void()> hold_finish;  // runs inside finish_run, on the watcher's thread
  FakeOptimizer optimizer_;

 private:
  void record(std::string name, std::string payload) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::move(name), std::move(payload)});
    }
    // Notified after the lock is released, so a woken waiter can take it; waiters may want
    // different names, hence notify_all.
    changed_.notify_all();
  }
  launcher::DataDirs dirs_;
  common::Poisonable<launcher::Settings> settings_;
  common::Poisonable<std::optional<std::uint32_t>> running_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// An installed game: the stand-in as its program, an ELF that passes the identity check, and the data folder
// with the stand-in's behaviour.
struct Install {
  // Declaration order matters: dirs and root are built from tmp, elf and exe from root.
  testing_support::TempDir tmp;
  launcher::DataDirs dirs{tmp / "data", tmp / "cache"};
  fs::path root = tmp / "install";
  fs::path elf = root / "game" / "SCUS_912.04";
  fs::path exe = root / "qor-2005.exe";

  Install() {
    fs::create_directories(root / "game");
    fs::create_directories(dirs.data);
    std::vector<unsigned char> bytes = {0x7f, 'E', 'L', 'F', 1, 1, 1, 0};
    // XOR cancels itself: if the header words fold to h, the appended word is h ^ reference, and
    // the whole file folds to h ^ h ^ reference = reference.
    std::uint32_t word =
        disc::elf_word_xor(std::span<const std::uint8_t>(bytes.data(), bytes.size())) ^ launcher::reference_elf_word;
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(word >> (8 * i)));
    testing_support::write_bytes(elf, bytes);
    fs::copy_file(QOR_FAKE_GAME, exe);
  }
  launcher::Settings settings() const {
    launcher::Settings s = launcher::default_settings();
    s.elf = elf.string();
    s.executable = exe.string();
    s.minimizeOnPlay = false;
    return s;
  }
  void behave(const std::string& steps) const { testing_support::write_text(dirs.data / "behaviour.txt", steps); }
  std::shared_ptr<FakeHost> host(const launcher::Settings& s) const { return std::make_shared<FakeHost>(dirs, s); }
  std::shared_ptr<FakeHost> host() const { return host(settings()); }
};

// NAME=value lines of the stand-in's "env" step.
inline std::map<std::string, std::string> read_env(const fs::path& file) {
  std::map<std::string, std::string> out;
  std::string text = testing_support::read_text(file);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    // Splitting at the first '=' keeps later ones in the value: "ARG=x ARGC=2" is stored under ARG
    // as "x ARGC=2".
    std::size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    // For a last line without a newline, npos + 1 would wrap to 0 and start the text over.
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

}  // namespace game_test
