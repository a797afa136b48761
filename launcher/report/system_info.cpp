/*
 * Collects the facts about the computer and the account that a report shows or has to hide.
 * collect_system_info asks the environment, the user database, /proc, /sys and a few system calls,
 * and one source that fails does not stop the others. Most facts have a fallback or are simply
 * left unset. linux_name and windows_name work purely on the texts passed to them, so the wording
 * of a system's name is kept apart from where its parts are read.
 */
#include "launcher/report/system_info.hpp"

#include <pwd.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/text.hpp"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// A file that cannot be read gives the same empty text as an empty one, so callers only have to
// test for emptiness.
std::string read_small_text(const fs::path& p) {
  auto t = common::read_text_file(p, 1 << 20);
  return t ? *t : std::string();
}

std::string trimmed(std::string_view s) { return std::string(common::trim_white_space(s)); }

// The first variable whose value is valid text and not blank; kept as it is.
std::optional<std::string> first_variable(std::initializer_list<const char*> names) {
  // The order of the names is the order of preference: a blank USERNAME is passed over and USER is
  // tried next.
  for (const char* n : names) {
    const char* v = std::getenv(n);
    if (!v || !common::is_valid_utf8(v) || common::trim_white_space(v).empty()) continue;
    return std::string(v);
  }
  return std::nullopt;
}

// The account's name and home folder from the user database. Reports are exported on the blocking pool, two
// at a time if the page asks twice: getpwuid's shared buffer would be written by one while the other reads.
struct Account {
  std::string name, home;
};
std::optional<Account> current_account() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no suggestion, and 16384 bytes is the starting size then.
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit. The buffer doubles until it reaches 1 MiB, which from
    // 16384 bytes takes six rounds, and after that the lookup gives up.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // A return code of zero with no entry found means the user is not in the database, so both
    // conditions are needed.
    if (rc != 0 || !found) return std::nullopt;
    // The entry's pointers lead into the local buffer, so the texts are copied into strings before
    // it goes away.
    return Account{found->pw_name ? found->pw_name : "", found->pw_dir ? found->pw_dir : ""};
  }
}

// Translates the PCI vendor ids of three common makers and returns any other id unchanged. That
// result still points into the caller's text and must not outlive it.
std::string_view vendor_name(std::string_view id) {
  if (id == "0x10de") return "NVIDIA";
  if (id == "0x1002") return "AMD";
  if (id == "0x8086") return "Intel";
  return id;
}

}  // namespace

std::string windows_name(std::string_view product, std::string_view display_version, std::string_view build_text) {
  std::string_view b = common::trim_white_space(build_text);
  // from_chars does not accept a leading plus sign, so it is removed first.
  if (b.starts_with('+')) b.remove_prefix(1);
  std::optional<std::uint32_t> build;
  if (!b.empty() && b.find_first_not_of("0123456789") == std::string_view::npos) {
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), n);
    // A number too large for 32 bits passes the digit check but fails here, which leaves the build
    // unknown instead of wrapped.
    if (ec == std::errc() && end == b.data() + b.size()) build = n;
  }
  std::string base(product);
  // Windows 11 starts at build 22000 but may still carry a product name that says Windows 10. With
  // no display version, "Windows 10 Pro" and "22000" give "Windows 11 Pro (build 22000)".
  if (build && *build >= 22000)
    if (std::size_t at = base.find("Windows 10"); at != std::string::npos) base.replace(at, 10, "Windows 11");
  std::string out = trimmed(base);
  if (std::string v = trimmed(display_version); !v.empty()) out += " " + v;
  if (build && *build != 0) out += fmt::format(" (build {})", *build);
  return out;
}

// Without a PRETTY_NAME the result is empty even when the kernel is known. If the key appears more
// than once, the last line decides.
std::optional<std::string> linux_name(std::string_view os_release, std::string_view kernel) {
  std::string pretty;
  std::size_t at = 0;
  while (at < os_release.size()) {
    std::size_t end = os_release.find('\n', at);
    std::string_view line = os_release.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? os_release.size() : end + 1;
    if (!line.starts_with("PRETTY_NAME=")) continue;
    line.remove_prefix(12);
    // Removes one pair of matching quotes. The size check keeps a lone quote character from
    // counting as both ends, which would make the length below wrap around.
    if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') && line.back() == line.front())
      line = line.substr(1, line.size() - 2);
    pretty = trimmed(line);
  }
  if (pretty.empty()) return std::nullopt;
  if (std::string k = trimmed(kernel); !k.empty()) pretty += fmt::format(" (kernel {})", k);
  return pretty;
}

namespace {

// The display adapters of a /sys/class/drm folder: each card's PCI device with its driver.
std::vector<AdapterInfo> read_display_adapters(const fs::path& drm) {
  std::vector<fs::path> cards;
  // The error code keeps a missing or unreadable folder from throwing. The loop ends and the cards
  // found so far are used.
  std::error_code ec;
  for (fs::directory_iterator it(drm, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // card0, card1: the devices, not their connectors (card0-HDMI-A-1).
    if (name.size() > 4 && name.starts_with("card") && name.find_first_not_of("0123456789", 4) == std::string::npos)
      cards.push_back(it->path());
  }
  // Directory order is unspecified, so sorting keeps the list the same between reports. The order
  // is that of text: card10 comes before card2.
  std::sort(cards.begin(), cards.end());
  std::vector<AdapterInfo> out;
  for (const fs::path& card : cards) {
    fs::path device = card / "device";
    std::string vendor = trimmed(read_small_text(device / "vendor"));
    std::string product = trimmed(read_small_text(device / "device"));
    // A card with neither id has nothing to identify it by and is left out.
    if (vendor.empty() && product.empty()) continue;
    std::error_code link_ec;
    // The link's target ends in the driver's name. If it cannot be read the name is empty, and the
    // general label below takes its place.
    std::string driver = fs::read_symlink(device / "driver", link_ec).filename().string();
    AdapterInfo a;
    a.provider = std::string(vendor_name(vendor));
    a.name = fmt::format("{} {}:{}", driver.empty() ? "display adapter" : driver, vendor, product);
    if (!driver.empty()) a.driverVersion = trimmed(read_small_text(fs::path("/sys/module") / driver / "version"));
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

SystemInfo collect_system_info() {
  SystemInfo s;
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  if (cores > 0) s.logicalCores = static_cast<std::uint32_t>(cores);
  // Looked up once, since it backs up both the user name and the home folder when the environment
  // lacks them.
  const std::optional<Account> account = current_account();
  s.userName = first_variable({"USERNAME", "USER", "LOGNAME"});
  if (!s.userName && account && !account->name.empty()) s.userName = account->name;
  s.computerName = first_variable({"COMPUTERNAME", "HOSTNAME"});
  if (!s.computerName) {
    std::string h = trimmed(read_small_text("/etc/hostname"));
    if (h.empty()) {
      char buffer[256] = {};
      // One byte is held back from the zeroed buffer, so a host name that gets cut still ends in a
      // terminator.
      if (gethostname(buffer, sizeof buffer - 1) == 0) h = trimmed(buffer);
    }
    if (!h.empty()) s.computerName = h;
  }
  if (const char* home = std::getenv("HOME"); home && *home)
    s.profileFolder = fs::path(home);
  else if (account && !account->home.empty())
    s.profileFolder = fs::path(account->home);
  std::error_code ec;
  s.tempFolder = fs::temp_directory_path(ec);
  if (ec) s.tempFolder = "/tmp";
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) s.launcherFolder = exe.parent_path();
  utsname u{};
  s.os = linux_name(read_small_text("/etc/os-release"), uname(&u) == 0 ? u.release : "");
  std::string cpuinfo = read_small_text("/proc/cpuinfo");
  // Runs at most once: /proc/cpuinfo repeats the model for each logical processor, and the first
  // is enough.
  for (std::size_t at = cpuinfo.find("model name"); at != std::string::npos;) {
    std::size_t colon = cpuinfo.find(':', at), end = cpuinfo.find('\n', at);
    // The colon must come before the line's end, or the value would be taken from a later line.
    if (colon != std::string::npos && colon < end) {
      std::string name = trimmed(std::string_view(cpuinfo).substr(colon + 1, end - colon - 1));
      if (!name.empty()) s.cpu = name;
    }
    break;
  }
  struct sysinfo info {};
  // totalram counts units of mem_unit bytes. Widening it first avoids overflow where long has 32
  // bits: 4194304 units of 4096 bytes shift down to 16384 MiB.
  if (sysinfo(&info) == 0) s.ramMb = (std::uint64_t{info.totalram} * info.mem_unit) >> 20;
  s.adapters = read_display_adapters("/sys/class/drm");
  return s;
}

}  // namespace launcher
