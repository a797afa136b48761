/*
 * Turns a local path or an https address into a checked URI and hands it to GIO, which starts the
 * desktop's default handler for it. Each check returns either the URI or an error text, and
 * launch_default passes such an error on without calling GIO. The recording opener runs the same
 * checks but stores the URI instead of starting a program.
 */
#include <gio/gio.h>

#include "platform/desktop/shell_open.hpp"

namespace platform {

std::expected<std::string, std::string> file_uri_for(std::string_view path) {
  if (path.empty()) return std::unexpected("the path is empty");
  // The text goes to GLib as a C string, which would end at the NUL: "/a\0b" would quietly become
  // the URI of "/a".
  if (path.find('\0') != std::string_view::npos) return std::unexpected("the path holds a NUL character");
  if (path.front() != '/') return std::unexpected("not an absolute local path: " + std::string(path));
  std::string text(path);
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(text.c_str(), nullptr, &error);
  if (!uri) {
    // The message is copied before g_error_free releases the memory it lives in.
    std::string message = error ? error->message : "cannot make a file address";
    if (error) g_error_free(error);
    return std::unexpected(message);
  }
  std::string out(uri);
  g_free(uri);
  return out;
}

namespace {

// Only https addresses without control characters or spaces reach the desktop's handler.
std::expected<std::string, std::string> web_page_address(std::string_view url) {
  if (!url.starts_with("https://")) return std::unexpected("not an https address: " + std::string(url));
  // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and count as
  // control characters.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
      return std::unexpected("the address holds a space or control character");
  return std::string(url);
}

}  // namespace

namespace {

// Starts the desktop's default handler of a checked address.
std::expected<void, std::string> launch_default(const std::expected<std::string, std::string>& uri) {
  if (!uri) return std::unexpected(uri.error());
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri->c_str(), nullptr, &error)) {
    std::string message = error ? error->message : "no program opens " + *uri;
    if (error) g_error_free(error);
    return std::unexpected(message);
  }
  return {};
}

class GioOpener final : public Opener {
 public:
  std::expected<void, std::string> open_path(std::string_view path) override {
    return launch_default(file_uri_for(path));
  }
  std::expected<void, std::string> open_web_page(std::string_view url) override {
    return launch_default(web_page_address(url));
  }
};

}  // namespace

Opener& system_opener() {
  static GioOpener opener;
  return opener;
}

std::expected<void, std::string> RecordingOpener::open_web_page(std::string_view url) {
  auto checked = web_page_address(url);
  if (!checked) return std::unexpected(checked.error());
  // The simulated failure comes after the check, so a refused address gives the same error with or
  // without it.
  if (fail) return std::unexpected("the browser could not be started");
  opened.push_back(*checked);
  return {};
}

std::expected<void, std::string> RecordingOpener::open_path(std::string_view path) {
  auto uri = file_uri_for(path);
  if (!uri) return std::unexpected(uri.error());
  if (fail) return std::unexpected("the file browser could not be started");
  opened.push_back(*uri);
  return {};
}

}  // namespace platform
