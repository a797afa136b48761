/*
 * Gathers what the setup wizard shows before an installation and returns it as one JSON object.
 * wizard_info finds the install script, passes it to probe_environment, and adds the missing kit
 * files, the manifest flag and a proposed folder. The probe searches PATH first, then lets the
 * tools of a complete kit override what it found. Nothing is kept between calls: PATH is read and
 * the tools are asked again each time.
 */
#include "launcher/wizard/wizard_probe.hpp"

#include <cstdlib>

#include "common/files.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "launcher/install/destination.hpp"
#include "launcher/install/installer.hpp"
#include "launcher/install/kit.hpp"
#include "launcher/install/script_runner.hpp"
#include "launcher/settings/install_layout.hpp"
#include "platform/known_folders.hpp"
#include "common/cpu.hpp"

namespace launcher {

namespace {

constexpr std::string_view manifest = "Vellmoor/games/scus-91204/vu1.manifest";
#ifdef _WIN32
constexpr std::string_view fallback_destination = "C:/QorValen-PC";
#else
constexpr std::string_view fallback_destination = "/tmp/QorValen-PC";
#endif

#ifdef _WIN32
constexpr char path_list_separator = ';';
constexpr std::string_view tool_suffix = ".exe";
#else
constexpr char path_list_separator = ':';
constexpr std::string_view tool_suffix = "";
#endif

std::vector<fs::path> path_folders() {
  std::vector<fs::path> out;
  const char* path = std::getenv("PATH");
  if (!path) return out;
  std::string_view rest(path);
  for (;;) {
    std::size_t sep = rest.find(path_list_separator);
    // When no separator is left, sep is npos and substr takes the whole rest. Empty entries are
    // skipped: "/a::/b" gives /a and /b, which also keeps the current folder, the POSIX meaning of
    // an empty entry, out of the search.
    std::string_view one = rest.substr(0, sep);
    if (!one.empty()) out.emplace_back(std::string(one));
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  return out;
}

std::optional<TimedOutput> ask_version(const fs::path& program) {
  platform::ProcessOptions o;
  o.program = program.string();
  o.arguments = {"--version"};
  return run_with_timeout(o, tool_query_limit);
}

// The first folder of PATH holding name (or name with .exe, .cmd, .bat) as a regular file.
std::optional<fs::path> find_on_path(std::string_view name) {
  for (const fs::path& folder : path_folders())
    for (std::string_view ending : {"", ".exe", ".cmd", ".bat"}) {
      fs::path candidate = folder / (std::string(name) + std::string(ending));
      if (common::is_regular_file(candidate, common::Links::followed)) return candidate;
    }
  return std::nullopt;
}

// A C++ compiler that answers.
bool have_compiler() {
  // Only the first match of each name is asked; if it fails, the next name gets its turn. Three
  // names that all run into the 8-second limit take about 24 seconds.
  for (const char* name : {"c++", "g++", "clang++"})
    if (auto found = find_on_path(name))
      if (auto answer = ask_version(*found); answer && answer->success) return true;
  return false;
}

}  // namespace

// Takes the last word of the first line as the version. "cmake version 3.31.6-msvc6\r\n" becomes
// "3.31.6-msvc6", then major 3 and minor 31, which passes. An empty last word has no dot and is
// refused.
bool cmake_version_ok(std::string_view output) {
  std::string_view line = output.substr(0, output.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::size_t space = line.rfind(' ');
  std::string_view last = space == std::string_view::npos ? line : line.substr(space + 1);
  // version is a view into this string, so the string has to live until the numbers are read.
  std::string valid = common::utf8_lossy(last);
  std::string_view version = common::trim_white_space(valid);
  std::size_t dot = version.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view minor_text = version.substr(dot + 1);
  minor_text = minor_text.substr(0, minor_text.find('.'));
  // Demands plain digits in both parts, so "3.21-rc1" is refused: without a second dot the minor
  // part is "21-rc1".
  auto digits = [](std::string_view t) {
    return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(version.substr(0, dot)) || !digits(minor_text)) return false;
  auto major = common::parse_unsigned<std::uint32_t>(version.substr(0, dot));
  auto minor = common::parse_unsigned<std::uint32_t>(minor_text);
  if (!major || !minor) return false;
  return *major > 3 || (*major == 3 && *minor >= 21);
}

namespace {

bool cmake_is_usable(const fs::path& cmake) {
  // The file checks come first, so no process is started for PATH folders that have no cmake.
  if (!common::is_regular_file(cmake, common::Links::followed)) return false;
#ifdef _WIN32
  if (!common::is_regular_file(cmake.parent_path() / "cmcldeps.exe", common::Links::followed)) return false;
#endif
  auto answer = ask_version(cmake);
  return answer && answer->success && cmake_version_ok(answer->output);
}

bool has_kit_tools(const fs::path& script) {
  fs::path bin = script.parent_path() / "bin";
  // A script path without a folder would turn bin into a path relative to the current folder, so
  // it counts as having no tools.
  if (script.parent_path().empty()) return false;
  return common::is_regular_file(bin / ("vrxgen" + std::string(tool_suffix)), common::Links::followed) &&
         common::is_regular_file(bin / ("discwright" + std::string(tool_suffix)), common::Links::followed);
}

std::vector<std::string> missing_cpu_features() {
  if (common::processor_has_sse41()) return {};
  return {"SSE4.1"};
}

bool has_vu1_manifest(const fs::path& script) {
  // The manifest is looked for relative to the script's folder, and a symbolic link there counts
  // without its target being checked.
  return common::path_exists(script.parent_path() / common::path_from_utf8(manifest), common::Links::not_followed);
}

}  // namespace

WizardEnvironment probe_environment(const std::optional<fs::path>& script) {
  WizardEnvironment e;
  e.cpuMissing = missing_cpu_features();
  e.vs = have_compiler();
  // CMake is asked only when a compiler answered; otherwise cmakeUnusable keeps its initial value.
  if (e.vs) {
    e.cmakeUnusable = true;
    // Every PATH folder is tried until one fits, so an old cmake in an early folder does not hide
    // a newer one further on.
    for (const fs::path& folder : path_folders())
      if (cmake_is_usable(folder / ("cmake" + std::string(tool_suffix)))) {
        e.cmakeUnusable = false;
        break;
      }
  }
  e.git = find_on_path("git").has_value();
  e.installer = script.has_value();
  e.portableToolchain = script && has_kit_tools(*script);
  // Has to follow the PATH search, whose results it replaces: a machine with no compiler still
  // reports vs as true when the kit brings its tools. The processor check is not affected.
  if (e.portableToolchain) {
    e.vs = true;
    e.cmakeUnusable = false;
    e.git = true;
  }
  return e;
}

namespace {

// The folder the wizard proposes: the profile's, when the wizard's own rules on the text take it; else a
// stand-in that they always take (where the profile's name cannot be handed to the kit's tools).
std::string default_destination() {
  const platform::KnownFolders& folders = platform::system_known_folders();
  std::vector<std::string> candidates = {common::path_text(default_install_root(folders))};
#ifndef _WIN32
  candidates.push_back(common::path_text(folders.temp_folder() / "QorValen-PC"));
#endif
  // The order is the preference: the first candidate whose text passes wins, and the fixed path is
  // used only when none does.
  for (const std::string& candidate : candidates)
    if (destination_text_ok(candidate)) return candidate;
  return std::string(fallback_destination);
}

}  // namespace

json::Value wizard_info(const DataDirs& dirs, const fs::path& launcher_folder) {
  fs::path kit = kit_dir(dirs);
  auto script = find_install_script(kit, launcher_folder);
  WizardEnvironment environment = probe_environment(script);
  // A script found outside the data folder's kit leaves this list alone, since the files of that
  // kit are then not the ones in use.
  if (!script || path_inside(*script, kit)) environment.kitMissing = missing_kit_files(kit);
  return json::Object()
      .add("environment", wizard_environment_json(environment))
      .add("hasManifest", script.has_value() && has_vu1_manifest(*script))
      .add("defaultDestination", default_destination());
}

}  // namespace launcher
