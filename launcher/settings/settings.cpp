/*
 * Converts the settings record to and from JSON through one table that pairs each key with a
 * pointer to its member. Reading starts from the defaults and overwrites the fields it finds,
 * whether the source is file text, an array or an object in memory, and every value passes through
 * store_value. Writing walks the same table, so its order is the order of the output. Patches take
 * both routes: the record is written to an object, merged, read back and checked, and only then
 * assigned. Loading answers any failure with the defaults, whereas saving and patching report
 * theirs.
 */
#include "launcher/settings/settings.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <new>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/text.hpp"

namespace launcher {

namespace json = common::json;

namespace {

// The key is the member's own name turned into text, so the two cannot drift apart. Renaming a
// member therefore renames its key, and a value saved under the old key is then skipped as
// unknown.
#define QOR_FIELD(name) \
  SettingsField { #name, &Settings::name }

// The position of an entry is its index in the array form, so moving one changes what an existing
// array means. A member of Settings left out here is neither read nor written. The count must
// match the list: with too few entries the array would still compile, ending in an element with an
// empty key and a null member pointer.
const std::array<SettingsField, 59> fields = {
    QOR_FIELD(language),
    QOR_FIELD(gpu),
    QOR_FIELD(displayMode),
    QOR_FIELD(widthPx),
    QOR_FIELD(heightPx),
    QOR_FIELD(aspectMode),
    QOR_FIELD(widescreen),
    QOR_FIELD(stretch),
    QOR_FIELD(filter),
    QOR_FIELD(sharpness),
    QOR_FIELD(fxaa),
    QOR_FIELD(brightness),
    QOR_FIELD(contrast),
    QOR_FIELD(gamma),
    QOR_FIELD(saturation),
    QOR_FIELD(progressive480p),
    QOR_FIELD(internalResolution),
    QOR_FIELD(fpsLimit),
    QOR_FIELD(vsync),
    QOR_FIELD(showFps),
    QOR_FIELD(showGpu),
    QOR_FIELD(showCpu),
    QOR_FIELD(showRam),
    QOR_FIELD(earlyFinish),
    QOR_FIELD(fxShadows),
    QOR_FIELD(fxAdditive),
    QOR_FIELD(fxFilter),
    QOR_FIELD(elf),
    QOR_FIELD(iso),
    QOR_FIELD(executable),
    QOR_FIELD(skipVideos),
    QOR_FIELD(fastBoot),
    QOR_FIELD(customTextures),
    QOR_FIELD(asyncTextures),
    QOR_FIELD(settingsVersion),
    QOR_FIELD(dmc5Controls),
    QOR_FIELD(padButtons),
    QOR_FIELD(padMap),
    QOR_FIELD(padDevice),
    QOR_FIELD(padDeviceName),
    QOR_FIELD(padSdlMap),
    QOR_FIELD(cancelAnimations),
    QOR_FIELD(escQuits),
    QOR_FIELD(minimizeOnPlay),
    QOR_FIELD(skipLauncher),
    QOR_FIELD(secondsPlayed),
    QOR_FIELD(lastSession),
    QOR_FIELD(keys),
    QOR_FIELD(cheats),
    QOR_FIELD(cheatsShortcut),
    QOR_FIELD(retroAchievementsEnabled),
    QOR_FIELD(retroAchievementsUser),
    QOR_FIELD(retroAchievementsHardcore),
    QOR_FIELD(retroAchievementsNotifications),
    QOR_FIELD(optimizationDestination),
    QOR_FIELD(optimizationEnabled),
    QOR_FIELD(optimizeDuringGame),
    QOR_FIELD(optimizationCompiled),
    QOR_FIELD(autoUpdate),
};

#undef QOR_FIELD

// Stores a JSON value in a field when it is of the field's exact type and range.
std::expected<void, std::string> store_value(Settings& s, const SettingsMember& member, const json::Value& v) {
  // The visit supplies the member pointer with its real type, so the reading function is chosen at
  // compile time. The field is assigned only after a successful read; a refused value leaves it
  // untouched.
  return std::visit(
      [&](auto ptr) -> std::expected<void, std::string> {
        using T = std::remove_reference_t<decltype(s.*ptr)>;
        // Begins as an error because expected has to hold something before the branch for T fills
        // it.
        std::expected<T, std::string> read = std::unexpected(std::string());
        if constexpr (std::is_same_v<T, std::string>) {
          read = json::read_string(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          read = json::read_bool(v);
        } else if constexpr (std::is_same_v<T, double>) {
          read = json::read_double(v);
        } else {
          // The name is handed to the integer reader along with the type. Whatever is neither i32
          // nor u32 is called u64 here, so a new integer type in SettingsMember needs its own
          // case.
          constexpr std::string_view name = std::is_same_v<T, std::int32_t>    ? "i32"
                                            : std::is_same_v<T, std::uint32_t> ? "u32"
                                                                               : "u64";
          read = json::read_integer<T>(v, name);
        }
        if (!read) return std::unexpected(std::move(read.error()));
        s.*ptr = std::move(*read);
        return {};
      },
      member);
}

// The pointer must come from this table, as those of find_settings_field do, and must not be null.
// For the entry of displayMode the difference is 2.
std::size_t field_index(const SettingsField* f) { return static_cast<std::size_t>(f - fields.data()); }

json::Value field_value(const Settings& s, const SettingsMember& member) {
  return std::visit([&](auto ptr) { return json::Value(s.*ptr); }, member);
}

// Elements are matched by position alone, and a short array is accepted: ["en","auto"] sets
// language and gpu and leaves the other fields at their defaults. Unlike parse_settings_object,
// this consumes the closing bracket itself.
std::expected<Settings, std::string> parse_settings_array(json::Reader& reader) {
  Settings s = default_settings();
  if (reader.consume(']')) return s;
  for (std::size_t i = 0;; ++i) {
    // A comma was read: another element must follow, and there is no room for one after the last field.
    if (i == fields.size())
      return std::unexpected(reader.error_at(reader.peek() == ']' ? "trailing comma" : "more elements than settings"));
    reader.skip_ws();
    // Taken after the white space, so that a refused value is reported where it starts and not
    // where the reader stands after it.
    std::size_t at = reader.offset();
    auto value = reader.read_value();
    if (!value) return std::unexpected(std::move(value.error()));
    if (auto r = store_value(s, fields[i].member, *value); !r) return std::unexpected(reader.error_at(r.error(), at));
    if (reader.consume(']')) return s;
    if (auto r = reader.expect(',', "',' or ']'"); !r) return std::unexpected(std::move(r.error()));
  }
}

}  // namespace

Settings load_settings_text(std::string_view text) {
  // Checked over the whole text before any parsing, so one bad byte anywhere gives the defaults.
  if (!common::is_valid_utf8(text)) return default_settings();
  json::Reader reader(text);
  auto first = reader.peek();
  if (!first) return default_settings();
  // Stays an error when the text starts with neither a brace nor a bracket, which leads to the
  // defaults below.
  std::expected<Settings, std::string> read = std::unexpected(std::string());
  if (*first == '{') {
    if (!reader.enter('{')) return default_settings();
    read = parse_settings_object(reader);
    // The object parser stops in front of the closing brace, so it is consumed here; the array
    // branch has no such step.
    if (read && !reader.expect('}', "'}'")) return default_settings();
  } else if (*first == '[') {
    if (!reader.enter('[')) return default_settings();
    read = parse_settings_array(reader);
  }
  // A complete record is still thrown away if finish fails after it.
  if (!read || !reader.finish()) return default_settings();
  return *read;
}

std::span<const SettingsField> settings_fields() { return fields; }

// Compares exactly, so "GPU" does not find gpu. The result points into the table, which is what
// field_index relies on; null means an unknown key.
const SettingsField* find_settings_field(std::string_view key) {
  for (const SettingsField& f : fields)
    if (f.key == key) return &f;
  return nullptr;
}

Settings default_settings() { return Settings{}; }

std::expected<Settings, std::string> parse_settings_object(json::Reader& reader) {
  Settings s = default_settings();
  // One bit per table entry. Unknown keys have no entry, which is why their repetition goes
  // unnoticed.
  std::bitset<fields.size()> seen;
  if (reader.peek() == '}') return s;
  while (true) {
    reader.skip_ws();
    std::size_t key_at = reader.offset();
    auto key = reader.read_string();
    if (!key) return std::unexpected(std::move(key.error()));
    const SettingsField* field = find_settings_field(*key);
    // Tested before the colon and the value are read, so a repeated key is reported at the key
    // even when its second value is malformed.
    if (field && seen[field_index(field)])
      return std::unexpected(reader.error_at(fmt::format("duplicate field `{}`", *key), key_at));
    if (auto r = reader.expect(':', "':'"); !r) return std::unexpected(std::move(r.error()));
    if (!field) {
      if (auto r = reader.skip_value(); !r) return std::unexpected(std::move(r.error()));
    } else {
      reader.skip_ws();
      std::size_t value_at = reader.offset();
      auto value = reader.read_value();
      if (!value) return std::unexpected(std::move(value.error()));
      if (auto r = store_value(s, field->member, *value); !r)
        return std::unexpected(reader.error_at(r.error(), value_at));
      seen.set(field_index(field));
    }
    if (reader.peek() == '}') return s;
    if (auto r = reader.expect(',', "',' or '}'"); !r) return std::unexpected(std::move(r.error()));
    // After a comma another key has to follow; without this test the loop would try to read the
    // brace as a string and give a less helpful message.
    if (reader.peek() == '}') return std::unexpected(reader.error_at("trailing comma"));
  }
}

std::expected<Settings, std::string> settings_from_json_map(const json::Object& object) {
  Settings s = default_settings();
  std::bitset<fields.size()> seen;
  // The first refused member ends the reading, so the order of the object decides which error is
  // returned. apply_settings_patch sorts its object for that reason.
  for (const json::Member& m : object) {
    const SettingsField* field = find_settings_field(m.key);
    if (!field) continue;
    if (seen[field_index(field)]) return std::unexpected(fmt::format("duplicate field `{}`", m.key));
    if (auto r = store_value(s, field->member, m.value); !r) return std::unexpected(std::move(r.error()));
    seen.set(field_index(field));
  }
  return s;
}

json::Object settings_object(const Settings& settings) {
  json::Object object;
  for (const SettingsField& f : fields) object.append(std::string(f.key), field_value(settings, f.member));
  return object;
}

void settings_json(const Settings& settings, std::string& out) {
  json::write_to(out, json::Value(settings_object(settings)));
}

std::string settings_json(const Settings& settings) {
  std::string out;
  settings_json(settings, out);
  return out;
}

// apply_settings_patch measures this same text against the size limit, so it has to stay exactly
// what save_settings writes.
std::string settings_file_text(const Settings& settings) {
  return json::write(json::Value(settings_object(settings)), {.layout = json::Layout::pretty});
}

Settings load_settings(const std::filesystem::path& path) {
  // Both reading and parsing can allocate a lot for a large file; running out of memory is
  // answered like an unreadable file.
  try {
    auto text = common::read_text_file(path, settings_file_limit);
    if (!text) return default_settings();
    return load_settings_text(*text);
  } catch (const std::bad_alloc&) {
    return default_settings();
  }
}

std::filesystem::path settings_temp_path(const std::filesystem::path& path) {
  std::filesystem::path temp = path;
  // Replaces the last extension, so settings.json gives settings.json.tmp in the same folder.
  temp.replace_extension("json.tmp");
  return temp;
}

std::expected<void, std::error_code> save_settings(const Settings& settings, const std::filesystem::path& path) {
  std::error_code ec;
  // A bare file name has no parent, hence no folder to create.
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec);
  }
  std::string text = settings_file_text(settings);
  if (auto write_error = common::write_stored_file(path, text, settings_temp_path(path)))
    return std::unexpected(write_error);
  return {};
}

bool patch_touches_optimizer(const json::Object& patch) {
  for (const json::Member& m : patch.members())
    if (m.key.starts_with("optimiz")) return true;
  return false;
}

// The record is assigned only in the last step, so each earlier return leaves it as it was.
// Unknown keys in the patch are merged too, but the reading back skips them.
std::expected<void, std::string> apply_settings_patch(Settings& settings, json::Object patch) {
  json::Object merged = settings_object(settings);
  // Only the values are moved out. The keys stay in the patch, because the NUL check below still
  // asks which ones it contained.
  for (json::Member& m : patch) merged.set(m.key, std::move(m.value));
  // Read back in byte order of the keys, so that of several refused keys the first in that order is named.
  std::vector<const json::Member*> order;
  // These pointers lead into merged, which must not gain or lose members while order is in use.
  for (const json::Member& m : merged) order.push_back(&m);
  // With bad values for both widthPx and gpu, the message concerns gpu, because "gpu" sorts first.
  std::stable_sort(order.begin(), order.end(), [](const json::Member* a, const json::Member* b) {
    return std::string_view(a->key) < std::string_view(b->key);
  });
  json::Object sorted;
  // Copies the values, since the NUL check reads them again through order.
  for (const json::Member* m : order) sorted.append(m->key, m->value);
  auto read = settings_from_json_map(sorted);
  if (!read) return std::unexpected(std::move(read.error()));
  // A record whose file the next start could not read back would be lost whole: the defaults would be loaded
  // and saved over every setting.
  if (const std::size_t size = settings_file_text(*read).size(); size > settings_file_limit)
    return std::unexpected(fmt::format(
        "the settings would take {} bytes, more than the {} bytes the launcher reads back; nothing was changed", size,
        settings_file_limit));
  // Every text field ends up in the game's environment, on its command line or as a path the launcher runs;
  // a NUL there would silently cut the value short.
  for (const json::Member* m : order) {
    const SettingsField* field = find_settings_field(m->key);
    const std::string* text = m->value.if_string();
    // Only keys named by this patch are tested, so a NUL already in the record does not block a
    // change to another field.
    if (field && text && patch.contains(m->key) && text->find('\0') != std::string::npos)
      return std::unexpected(
          fmt::format("invalid value: string containing U+0000, expected a string without "
                      "NUL for `{}`",
                      m->key));
  }
  settings = std::move(*read);
  return {};
}

void store_optimization_compiled(const SettingsStore& store, const SettingsChangedSink& changed, std::uint32_t count) {
  Settings copy;
  // with_locked must be set and must run the change before it returns, or copy would still hold
  // the defaults. The sink may be empty.
  store.with_locked([&](Settings& s) {
    s.optimizationCompiled = count;
    (void)save_settings(s, store.file);  // a failed save keeps the count in memory for the next one
    // Copied under the lock, so the sink gets one consistent record and can run without holding
    // the lock.
    copy = s;
  });
  if (changed) changed(copy);
}

}  // namespace launcher
