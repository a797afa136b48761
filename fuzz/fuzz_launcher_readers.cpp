// The launcher's readers of what the game, the player, an old install or a server leaves for it, over
// arbitrary input: the first byte picks the reader, the rest is the file or the value. Text readers: the
// settings file, the game's in-game state, the old Launcher.conf, the pad and key values, the kit scripts'
// build output, the game log, the last-session record, the release list, the texture pack's metadata and the
// game's pad files (read from a file rewritten per input, as they are read from the data folder only). Binary:
// the save art's archives. Every reader must read, refuse or fall back, never crash; what reads and has a
// written form must read back the same from it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_handle.hpp"
#include "launcher/game/game_log.hpp"
#include "launcher/game/key_bindings.hpp"
#include "launcher/game/pad_files.hpp"
#include "launcher/game/pad_values.hpp"
#include "launcher/game/save_art.hpp"
#include "launcher/game/session_record.hpp"
#include "launcher/install/build_progress.hpp"
#include "launcher/online/release_feed.hpp"
#include "launcher/online/texture_pack.hpp"
#include "launcher/settings/legacy.hpp"
#include "launcher/settings/settings.hpp"

namespace {

namespace fs = std::filesystem;

// The text's lines, without their line feeds.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

void settings_file(std::string_view text) {
  const launcher::Settings read = launcher::load_settings_text(text);
  if (launcher::load_settings_text(launcher::settings_file_text(read)) != read) __builtin_trap();
}

void ingame_state(std::string_view text) {
  launcher::Settings settings = launcher::default_settings();
  if (launcher::merge_ingame_state(settings, text) &&
      launcher::load_settings_text(launcher::settings_file_text(settings)) != settings)
    __builtin_trap();
}

void launcher_conf(std::string_view text) {
  const launcher::LegacyMap map = launcher::parse_legacy_conf(text);
  const launcher::Settings settings = launcher::settings_from_legacy_map(map);
  if (launcher::load_settings_text(launcher::settings_file_text(settings)) != settings) __builtin_trap();
}

void pad_values(std::string_view text) {
  (void)launcher::pad_map_check(text);
  (void)launcher::cheats_shortcut_check(text);
  (void)launcher::parse_sdl_source(text);
  const auto parts = lines_of(text);
  if (parts.size() >= 3) (void)launcher::sdl_mapping_string(parts[0], parts[1], parts[2]);
}

void key_values(std::string_view text) {
  const launcher::KeyBindings bindings = launcher::key_bindings(text);
  for (const auto& codes : bindings.codes)
    if (codes.size() > 2) __builtin_trap();
  (void)launcher::format_pc_keys(bindings);
}

void build_output(std::string_view text) {
  launcher::BuildActivity activity = launcher::fresh_activity(1000);
  std::uint64_t now = 1000;
  for (std::string_view line : lines_of(text)) {
    launcher::update_activity(activity, line, ++now);
    (void)launcher::install_stage_of(line);
    (void)launcher::parse_step_counter(line);
  }
  if (activity.recentLines.size() > launcher::activity_lines) __builtin_trap();
  (void)launcher::classify_install_error(text);
}

void game_log(std::string_view text) {
  (void)launcher::classify_game_failure(text, false, 0);
  (void)launcher::classify_game_failure(text, true, static_cast<std::int32_t>(0xC0000135));
  (void)launcher::summarize_game_log(text);
  (void)launcher::split_log_lines(text);
}

void last_session(std::string_view text) {
  if (auto record = launcher::parse_last_session(text)) {
    auto again = launcher::parse_last_session(launcher::last_session_text(*record));
    if (!again || *again != *record) __builtin_trap();
  }
}

void release_list(std::string_view text) {
  if (auto releases = launcher::parse_release_list(text)) (void)launcher::pick_newest_release(*releases);
  (void)launcher::parse_release_tag(text);
}

// The pad files are read only from a path: one file per process, rewritten per input.
const fs::path& pad_file() {
  static const fs::path path = [] {
    std::string pattern = (fs::temp_directory_path() / "qor-fuzz-pads-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) __builtin_trap();
    static const std::string folder = pattern;
    std::atexit([] { fs::remove_all(folder); });
    return fs::path(pattern) / "devices.json";
  }();
  return path;
}

void pad_files(std::string_view text) {
  // A private folder of this process's own: the file is rewritten in place, through the common file handle.
  auto file = common::File::open(pad_file(), common::File::Mode::read_write);
  if (!file || file->write_at(0, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())))
    __builtin_trap();
  file->close();
  (void)launcher::read_pad_devices(pad_file());
  (void)launcher::read_pad_live(pad_file());
}

// Two archives: the next two bytes give the first one's length.
void save_art(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) return;
  const std::size_t split = std::min<std::size_t>(bytes[0] | std::size_t{bytes[1]} << 8, bytes.size() - 2);
  const auto base = bytes.subspan(2, split);
  const auto rest = bytes.subspan(2 + split);
  static const std::vector<std::uint16_t> points = {0, 1, 2, 3, 12, 40, 255, 65535};
  (void)launcher::save_art_json(launcher::decode_save_art(base, rest, points));
  (void)launcher::decode_save_art(base, std::nullopt, points);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 12) {
    case 0: settings_file(text); break;
    case 1: ingame_state(text); break;
    case 2: launcher_conf(text); break;
    case 3: pad_values(text); break;
    case 4: key_values(text); break;
    case 5: build_output(text); break;
    case 6: game_log(text); break;
    case 7: last_session(text); break;
    case 8: release_list(text); break;
    case 9: (void)launcher::parse_pack_meta(text); break;
    case 10: pad_files(text); break;
    default: save_art(bytes); break;
  }
  return 0;
}
