#include <cstdlib>
#include <system_error>

#include "common/files.hpp"
#include "platform/desktop/shell_open.hpp"

namespace platform {
namespace {

// user-dirs.dirs holds a few lines; anything far larger is not that file.
constexpr std::uint64_t max_user_dirs_bytes = 1u << 20;

bool has_control(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// String values of a desktop entry escape backslashes (and would escape line ends, refused here).
std::string entry_string(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else
      out += c;
  }
  return out;
}

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

// XDG_DESKTOP_DIR of the user's user-dirs.dirs ("$HOME/Desktop" or an absolute path in double quotes).
std::optional<std::filesystem::path> user_desktop_dir(const std::filesystem::path& home) {
  std::filesystem::path config = env_path("XDG_CONFIG_HOME").value_or(home / ".config");
  // Read only as a regular file: a pipe under the name is never waited on.
  auto text = common::read_text_file(config / "user-dirs.dirs", max_user_dirs_bytes);
  std::string_view rest = text ? std::string_view(*text) : std::string_view();
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    const std::string line(rest.substr(0, lf));
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    constexpr std::string_view key = "XDG_DESKTOP_DIR=\"";
    if (!line.starts_with(key) || line.size() < key.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(key.size(), line.size() - key.size() - 1);
    if (value.starts_with("$HOME/")) return home / value.substr(6);
    if (!value.empty() && value.front() == '/') return std::filesystem::path(value);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> shortcut_folder(bool desktop) {
  auto home = env_path("HOME");
  if (desktop) {
    if (!home) return std::nullopt;
    return user_desktop_dir(*home).value_or(*home / "Desktop");
  }
  if (auto data = env_path("XDG_DATA_HOME")) return *data / "applications";
  if (!home) return std::nullopt;
  return *home / ".local" / "share" / "applications";
}

std::expected<std::string, std::string> desktop_exec_value(std::string_view program) {
  if (program.empty()) return std::unexpected("the program path is empty");
  if (has_control(program)) return std::unexpected("the program path holds control characters");
  // Inside a quoted argument the Exec rules escape " ` $ \ with a backslash, and a literal % is %%; the
  // string rules of the file then double every backslash once more.
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return entry_string(quoted);
}

std::expected<std::filesystem::path, std::string> write_desktop_entry(const std::filesystem::path& folder,
                                                                      std::string_view name,
                                                                      const std::filesystem::path& program,
                                                                      const std::filesystem::path& work_dir) {
  std::string program_text = common::path_to_utf8(program);
  std::string dir_text = common::path_to_utf8(work_dir);
  if (!program.is_absolute()) return std::unexpected("the program path is not absolute");
  auto exec = desktop_exec_value(program_text);
  if (!exec) return std::unexpected(exec.error());
  if (has_control(name) || has_control(dir_text)) return std::unexpected("a shortcut text holds control characters");
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + entry_string(name) + "\nExec=" + *exec +
                     "\nPath=" + entry_string(dir_text) + "\nTerminal=false\n";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(common::path_error_text(common::path_to_utf8(folder), ec));
  std::filesystem::path file = folder / common::path_from_utf8(std::string(name) + ".desktop");
  std::filesystem::path temp = folder / common::path_from_utf8(std::string(name) + ".desktop.tmp");
  if (auto write_error = common::write_file_atomic(file, text, temp))
    return std::unexpected(common::path_error_text(common::path_to_utf8(file), write_error));
  // Desktops run only entries marked executable from the desktop folder.
  std::filesystem::permissions(
      file,
      std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec | std::filesystem::perms::others_exec,
      std::filesystem::perm_options::add, ec);
  return file;
}

}  // namespace platform
