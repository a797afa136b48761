#pragma once
// The installer: runs the kit's install.ps1 through PowerShell with the disc image and the destination, turns
// every output line into live progress ("install-progress"), keeps the output in logs/install.log and ends
// each run with exactly one "install-done" carrying its `InstallOutcome`. At most one runs at a time (the
// host's installation-job slot); cancelling kills the script's whole process tree.
//
// Threads of one run: the caller (launch, cancel), two pumps feeding the `InstallLogSink`, the job thread
// (waits, reports, empties the slot) and a ticker that measures the tree's CPU load once a second. Lock
// orders: sink, then log, then progress; control, then progress; the slot alone, or slot then control (cancel).
// Progress events are sent at most every `progress_interval` from the lines, once a second from the ticker
// and once more right before "install-done", so a script that prints a million lines does not send a million
// events.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "launcher/install/install_records.hpp"
#include "launcher/core/install_interfaces.hpp"
#include "platform/disk_space.hpp"

namespace launcher {

namespace fs = std::filesystem;

inline constexpr std::chrono::milliseconds progress_interval{50};
inline constexpr std::size_t install_recent_lines = 6;

struct InstallRequest {
  fs::path script;
  std::string iso;
  std::string destination;
  fs::path log;
  bool installTools = false;
  std::uint8_t vu1MemoryLimitGb = 0;
};

// install.ps1 of the kit folder when it is a regular file, else of the launcher folder or one of its five
// parents, nearest first.
std::optional<fs::path> find_install_script(const fs::path& kit, const fs::path& launcher_folder);
// Whether path lies inside folder, compared by whole components.
bool path_inside(const fs::path& path, const fs::path& folder);

// The destination as the script gets it: trimmed, with the platform's own separators.
std::string script_destination(std::string_view destination);
// The installation folder a destination names: the script's form of it, when that is a full path; otherwise
// the text that says why it names none. Whatever records or fills an installation goes by this, so nothing is
// ever written relative to the launcher's working folder.
std::expected<std::string, std::string> installation_folder(std::string_view destination);
// Where an installation folder stands or will go: the nearest of it and its parents that exists (links
// followed), which must be a folder; otherwise "The installation folder is a file: {}" with what stands in the
// way (a file, a pipe, a device). Nothing is opened, so nothing can wait.
std::expected<fs::path, std::string> nearest_existing_folder(const fs::path& folder);
// windows: -Iso '<iso>' -Destination '<destination>' -NoPause -Vu1MemoryLimitGB <4..8> [-InstallTools], values
// quoted for PowerShell; otherwise the plain iso, "--destination" and the destination.
std::vector<std::string> install_script_args(const InstallRequest& request, const std::string& destination,
                                             bool windows);

// The game ELF and the game executable the installation must leave in the destination.
std::pair<std::string, std::string> expected_install_files(const std::string& destination);

void installer_feed_line(InstallProgress& progress, std::string_view line);
std::string install_failure_text(const InstallProgress& progress, bool wait_ok, std::int32_t exit_code);

// Starts the installation; the failure texts are the user's: "an installation is already running",
// "install.ps1 was not found next to the launcher.", "Could not start PowerShell: {}".
std::expected<void, std::string> launch_installer(const std::shared_ptr<InstallHost>& host,
                                                  const InstallArguments& arguments, const platform::DiskSpace& space);
// With the slot's lock held: marks the run cancelled and kills its process tree.
void installer_cancel(const InstallJob& job);

// The kit and installer services of the launcher.
class InstallKit final : public KitServices {
 public:
  // space: how the free space of a destination is measured.
  explicit InstallKit(const platform::DiskSpace& space = platform::system_disk_space()) : space_(space) {}
  std::expected<void, std::string> ensure_kit(const fs::path& shipped, const fs::path& installed,
                                              std::string_view version) override;
  std::vector<std::string> missing_kit_files(const fs::path& kit) override;
  std::optional<fs::path> locate_install_script(const DataDirs& dirs, const fs::path& launcher_folder) override;
  std::expected<void, std::string> launch_installer(const std::shared_ptr<InstallHost>& host,
                                                    const InstallArguments& arguments) override;
  void installer_cancel(const InstallJob& job) override;

 private:
  const platform::DiskSpace& space_;
};

}  // namespace launcher
