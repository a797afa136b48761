#pragma once
// Facts about the machine and the account for a session report: processor, memory, operating system, display
// adapters, the user's and the computer's names and a few folders. Collected once per export; every member
// has its own fallback, so nothing here fails.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

struct AdapterInfo {
  std::string name;
  std::string driverVersion;
  std::string driverDate;
  std::string provider;
  bool operator==(const AdapterInfo&) const = default;
};

struct SystemInfo {
  std::optional<std::uint32_t> logicalCores;
  std::optional<std::uint64_t> ramMb;
  std::optional<std::string> os;
  std::optional<std::string> cpu;
  std::vector<AdapterInfo> adapters;
  std::optional<std::string> userName;
  std::optional<std::string> computerName;
  std::optional<std::filesystem::path> profileFolder;
  std::filesystem::path tempFolder;
  std::optional<std::filesystem::path> launcherFolder;
};

SystemInfo collect_system_info();

// The operating-system text of the Windows registry's product name, display version and build number
// ("Windows 11 Pro 23H2 (build 22631)"); builds from 22000 on are Windows 11 whatever the product name says.
std::string windows_name(std::string_view product, std::string_view display_version, std::string_view build);
// The same for this system: os-release's PRETTY_NAME with the kernel release ("Debian GNU/Linux 12 (bookworm)
// (kernel 6.1.0)"); none when os-release names nothing.
std::optional<std::string> linux_name(std::string_view os_release, std::string_view kernel_release);

}  // namespace launcher
