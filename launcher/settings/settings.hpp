#pragma once
// The launcher's settings record: its fields and defaults, its JSON forms (compact text for the interface,
// the pretty settings.json file, the array form older files may hold), and every change made to it as a whole
// (patches from the interface, the optimizer's compiled count).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "common/json.hpp"

namespace launcher {

struct Settings {
  std::string language;
  std::string gpu = "auto";
  std::string displayMode = "fullscreen";
  std::int32_t widthPx = 1280;
  std::int32_t heightPx = 800;
  std::string aspectMode;
  bool widescreen = true;
  bool stretch = false;
  std::string filter = "bilinear";
  double sharpness = 0.8;
  bool fxaa = true;
  std::int32_t brightness = 50;
  std::int32_t contrast = 50;
  std::int32_t gamma = 50;
  std::int32_t saturation = 50;
  bool progressive480p = true;
  std::string internalResolution = "2";
  std::int32_t fpsLimit = 60;
  bool vsync = false;
  bool showFps = false;
  bool showGpu = false;
  bool showCpu = false;
  bool showRam = false;
  bool earlyFinish = true;
  bool fxShadows = true;
  bool fxAdditive = true;
  bool fxFilter = true;
  std::string elf;
  std::string iso;
  std::string executable;
  bool skipVideos = true;
  bool fastBoot = false;
  bool customTextures = false;
  bool asyncTextures = true;
  std::uint32_t settingsVersion = 0;
  bool dmc5Controls = false;
  std::string padButtons;
  std::string padMap;
  std::string padDevice;
  std::string padDeviceName;
  std::string padSdlMap;
  bool cancelAnimations = true;
  bool escQuits = false;
  bool minimizeOnPlay = true;
  bool skipLauncher = false;
  std::uint64_t secondsPlayed = 0;
  std::uint64_t lastSession = 0;
  std::string keys;
  std::string cheats;
  std::string cheatsShortcut;
  bool retroAchievementsEnabled = false;
  std::string retroAchievementsUser;
  bool retroAchievementsHardcore = false;
  bool retroAchievementsNotifications = true;
  std::string optimizationDestination;
  bool optimizationEnabled = true;
  bool optimizeDuringGame = false;
  std::uint32_t optimizationCompiled = 0;
  bool autoUpdate = false;

  bool operator==(const Settings&) const = default;
};

// The current content version that upgrade_settings brings a record to.
inline constexpr std::uint32_t current_settings_version = 14;

// One field of the record: its JSON key and where it lives.
using SettingsMember = std::variant<std::string Settings::*, bool Settings::*, std::int32_t Settings::*,
                                    std::uint32_t Settings::*, std::uint64_t Settings::*, double Settings::*>;
struct SettingsField {
  std::string_view key;
  SettingsMember member;
};
// The 59 fields in key order (the order of every written form and of the array form).
std::span<const SettingsField> settings_fields();
const SettingsField* find_settings_field(std::string_view key);

Settings default_settings();

// Reads the members of an object whose opening brace the reader has just consumed; stops before the closing
// brace, which the caller checks. Keys byte for byte, unknown keys skipped (any number of times), a known key
// given twice refused, each value of its field's exact JSON type and range.
std::expected<Settings, std::string> parse_settings_object(common::json::Reader& reader);
// The same rules applied to an in-memory object, visited in the object's order. Errors are the message alone.
std::expected<Settings, std::string> settings_from_json_map(const common::json::Object& object);

// The record as a JSON object in key order.
common::json::Object settings_object(const Settings& settings);
// Appends the compact JSON text of the record.
void settings_json(const Settings& settings, std::string& out);
std::string settings_json(const Settings& settings);
// The settings.json text: pretty layout, key order, no final line feed.
std::string settings_file_text(const Settings& settings);

// The largest settings.json that load_settings reads; a larger file is certainly not ours and reading it would
// only cost memory. A patch whose record would be saved larger is refused, so what is saved is read back.
inline constexpr std::uint64_t settings_file_limit = 16u << 20;

// Reads settings.json. Never fails and never writes: a missing, unreadable or malformed file gives the
// defaults.
Settings load_settings(const std::filesystem::path& path);
// The same reading over the file's text.
Settings load_settings_text(std::string_view text);
// Writes the whole record through "<name>.json.tmp" (flushed to disk), then renames it over the file. A
// settings.json that is a link to a regular file is written through: the file it leads to is replaced, beside
// it, and the link stays.
std::expected<void, std::error_code> save_settings(const Settings& settings, const std::filesystem::path& path);
// The temporary name save_settings writes first.
std::filesystem::path settings_temp_path(const std::filesystem::path& path);

// Merges a patch (key -> new value) into the record, all or nothing; on failure the record is unchanged and
// the reader's message is returned. Strings of the fields that become paths, commands or environment values
// must not hold U+0000, and the record's file text must stay within settings_file_limit.
std::expected<void, std::string> apply_settings_patch(Settings& settings, common::json::Object patch);
// Whether a patch changes what the optimizer is configured from: any key starting "optimiz" (the
// optimization... and optimize... fields), whether or not the merge takes it.
bool patch_touches_optimizer(const common::json::Object& patch);

// Where a settings change goes once it is made: the shared record, its lock and its file belong to the shell,
// which hands them in.
struct SettingsStore {
  // Runs the change under the settings lock, with the record.
  std::function<void(const std::function<void(Settings&)>&)> with_locked;
  std::filesystem::path file;
};
// Called with a copy of the whole record after it changed (the shell emits "settings-changed" from it).
using SettingsChangedSink = std::function<void(const Settings&)>;

// Stores the optimizer's compiled-capture count, saves the file (a failure is ignored) and, after the lock is
// released, hands a copy of the record to the sink.
void store_optimization_compiled(const SettingsStore& store, const SettingsChangedSink& changed, std::uint32_t count);

// ---- Screen-dependent defaults and upgrades ----

// Migrates an older record to version 14, then fixes the language and an empty aspect mode.
void upgrade_settings(Settings& settings, bool portuguese, std::uint32_t width, std::uint32_t height);
// Puts the game options back to their defaults for the screen, leaving paths, counters, bindings,
// RetroAchievements, optimizer and update choices alone.
void apply_game_option_defaults(Settings& settings, std::uint32_t width, std::uint32_t height);

// ---- Options changed inside the game ----

// Folds the game's ingame-state.json text into the record; true when at least one key was taken.
bool merge_ingame_state(Settings& settings, std::string_view text);
// Reads the file, merges it and deletes it (an unreadable file is left for later); true when a key was taken.
bool sync_ingame_state(Settings& settings, const std::filesystem::path& path);

}  // namespace launcher
