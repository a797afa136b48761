#pragma once
// Opening a local folder or file with the desktop's default handler, and the desktop shortcut of a program.
// Only absolute local paths are opened, always as file:// URIs and never through a shell, so a text such as
// "https://x" or "; rm -rf ~" can never start a browser or a command.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The file:// URI of an absolute local path (percent-encoded); an error for anything else: an empty or
// relative path, a web address, a path holding NUL.
std::expected<std::string, std::string> file_uri_for(std::string_view path);

class Opener {
 public:
  virtual ~Opener() = default;
  // Starts the default handler of the path's file:// URI and returns without waiting for it.
  virtual std::expected<void, std::string> open_path(std::string_view path) = 0;
  // Opens an https address in the user's browser; any other address is refused. The caller decides which
  // addresses are allowed at all.
  virtual std::expected<void, std::string> open_web_page(std::string_view url) = 0;
};

// GIO's default-handler launch (g_app_info_launch_default_for_uri).
Opener& system_opener();

// Records what it was asked to open (tests).
class RecordingOpener final : public Opener {
 public:
  std::expected<void, std::string> open_path(std::string_view path) override;
  std::expected<void, std::string> open_web_page(std::string_view url) override;
  std::vector<std::string> opened;  // the URIs
  bool fail = false;
};

// Where shortcuts go: the user's desktop folder, or the applications menu folder
// ($XDG_DATA_HOME/applications); none when the home folder is unknown.
std::optional<std::filesystem::path> shortcut_folder(bool desktop);

// The Exec value of a desktop entry that runs program with no arguments: quoted and escaped so that the
// program path reaches the launcher of the desktop unchanged. Error when the path holds control characters.
std::expected<std::string, std::string> desktop_exec_value(std::string_view program);

// Writes "<folder>/<name>.desktop" (through a temporary file) for program, with working folder work_dir.
std::expected<std::filesystem::path, std::string> write_desktop_entry(const std::filesystem::path& folder,
                                                                      std::string_view name,
                                                                      const std::filesystem::path& program,
                                                                      const std::filesystem::path& work_dir);

}  // namespace platform
