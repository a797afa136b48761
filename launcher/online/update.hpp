#pragma once
// The launcher's self-update: the update check against the release feed, the background loop (a check about
// every six hours, half an hour after a failed one, and the automatic installation when `autoUpdate` is on),
// and the installation thread (download with two retries after network failures, the package held while the
// launcher is busy, then the framework's self-updater verifies and installs it and the launcher restarts).
//
// Every change of the status reaches the page as `update-state`, sent after the status lock is released.
// Time comes from an `UpdateClock`, so tests run the loop's cadence and the retry pauses without waiting.
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "launcher/online/release_feed.hpp"
#include "launcher/online/update_interfaces.hpp"

namespace launcher {

enum class UpdatePhase : std::uint8_t { idle = 0, available = 1, downloading = 2, installing = 3, error = 4 };
enum class UpdateMode : std::uint8_t { automatic = 0, portable = 1, manual = 2 };

class UpdateClock {
 public:
  virtual ~UpdateClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Waits d; false ends the update loop (only test clocks answer false).
  virtual bool sleep(std::chrono::milliseconds d) = 0;
};
std::shared_ptr<UpdateClock> system_update_clock();

inline constexpr std::chrono::seconds update_loop_start_delay{8};
inline constexpr std::chrono::seconds update_loop_pass{20};
inline constexpr std::chrono::seconds update_check_interval{21600};
inline constexpr std::chrono::seconds update_retry_interval{1800};
inline constexpr std::chrono::milliseconds update_progress_interval{120};

std::filesystem::path update_log_file(const DataDirs& dirs);

// One check; false only when the release list could not be fetched, read or parsed.
bool check_for_update(UpdateHost& host);

void run_update_loop(const std::shared_ptr<UpdateHost>& host, const std::shared_ptr<UpdateClock>& clock);
void auto_install_step(const std::shared_ptr<UpdateHost>& host, const std::shared_ptr<UpdateClock>& clock);
std::expected<void, std::string> start_update_install(const std::shared_ptr<UpdateHost>& host,
                                                      const std::shared_ptr<UpdateClock>& clock);

// The real update services (the shell builds them once, at start-up).
class SelfUpdates final : public UpdateServices {
 public:
  explicit SelfUpdates(std::shared_ptr<UpdateClock> clock = system_update_clock()) : clock_(std::move(clock)) {}
  void run_update_loop(const std::shared_ptr<UpdateHost>& host) override { launcher::run_update_loop(host, clock_); }
  void auto_install_step(const std::shared_ptr<UpdateHost>& host) override {
    launcher::auto_install_step(host, clock_);
  }
  std::expected<void, std::string> start_update_install(const std::shared_ptr<UpdateHost>& host) override {
    return launcher::start_update_install(host, clock_);
  }

 private:
  std::shared_ptr<UpdateClock> clock_;
};

}  // namespace launcher
