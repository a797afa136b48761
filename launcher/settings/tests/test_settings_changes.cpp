/*
 * Exercises the ways an existing settings record changes: the upgrade from an older version, the
 * reset of the game options, a JSON patch, a new optimizationCompiled count and the merge of
 * in-game state. Many tests are tables in which a record starts from the defaults, goes through
 * one call and is compared whole with an expected copy, so a stray change to another field fails
 * too. A patch stores its values as given or refuses them all, while an in-game merge rounds,
 * limits and filters what it takes. The size and store tests also save the record and load it
 * again, because what is accepted must be readable later.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/testing/testing.hpp"
#include "launcher/settings/settings.hpp"

using namespace launcher;
using testing_support::TempDir;
namespace json = common::json;
namespace fs = std::filesystem;

namespace {
// The text must be a JSON object. The check is an EXPECT because the fatal ASSERT macros can only
// be used in functions that return void.
json::Object patch_of(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return *v->if_object();
}
}  // namespace

// The upgrade starts from untouched defaults, so the expected record lists exactly what a first
// run changes: skipVideos, the two fields filled in from the system and the version.
TEST(SettingsUpgrade, DefaultsOnAFullHdScreen) {
  Settings s = default_settings();
  upgrade_settings(s, false, 1920, 1080);
  Settings expected = default_settings();
  expected.skipVideos = false;
  expected.language = "en";
  expected.aspectMode = "16:9";
  expected.settingsVersion = 14;
  EXPECT_EQ(s, expected);
}

// Steps run in order from the stored version up to 14, so an old record passes through the later
// ones too. From version 12, a limit of 144 reaches the last step and becomes 120. From version 11
// it is first put to 60, which the last step then leaves alone. Swapping those steps would change
// the result.
TEST(SettingsUpgrade, StepsByVersion) {
  struct Case {
    // The version stored in the record before the upgrade. Neighbouring numbers mark where a step
    // stops applying: optimizeDuringGame is reset from version 9 but kept from version 10.
    std::uint32_t version;
    void (*before)(Settings&);
    // Applied to a default record, not to the output of before. A field that before sets and after
    // leaves out is therefore expected back at its default, such as internalResolution from
    // version 2.
    void (*after)(Settings&);
  } cases[] = {
      {13, [](Settings& s) { s.fpsLimit = 90; }, [](Settings& s) { s.fpsLimit = 60; }},
      {13, [](Settings& s) { s.fpsLimit = 91; }, [](Settings& s) { s.fpsLimit = 120; }},
      {13, [](Settings& s) { s.fpsLimit = 144; }, [](Settings& s) { s.fpsLimit = 120; }},
      {13, [](Settings& s) { s.fpsLimit = -1; }, [](Settings& s) { s.fpsLimit = 60; }},
      {12, [](Settings& s) { s.showFps = true, s.fpsLimit = 144; },
       [](Settings& s) { s.showFps = s.showGpu = s.showCpu = s.showRam = true, s.fpsLimit = 120; }},
      {12, [](Settings& s) { s.showFps = false, s.showGpu = true; }, [](Settings& s) { s.showGpu = true; }},
      {11, [](Settings& s) { s.fpsLimit = 144; }, [](Settings& s) { s.fpsLimit = 60; }},
      {9, [](Settings& s) { s.optimizeDuringGame = true; }, [](Settings&) {}},
      {10, [](Settings& s) { s.optimizeDuringGame = true; }, [](Settings& s) { s.optimizeDuringGame = true; }},
      {6, [](Settings& s) { s.dmc5Controls = true, s.padButtons = "BAYX", s.skipVideos = true; },
       [](Settings& s) { s.skipVideos = true; }},
      {5, [](Settings& s) { s.skipVideos = true; }, [](Settings& s) { s.skipVideos = false; }},
      {2, [](Settings& s) { s.internalResolution = "4", s.fastBoot = true; },
       [](Settings& s) { s.fastBoot = true, s.skipVideos = false; }},
      {1, [](Settings& s) { s.fastBoot = true; }, [](Settings& s) { s.skipVideos = false; }},
  };
  for (auto& c : cases) {
    Settings s = default_settings();
    // Language and aspect are filled in whatever the version is. Giving both an accepted value
    // keeps that out of the comparison; 4:3 stays although the screen is 16:9.
    s.language = "en";
    s.aspectMode = "4:3";
    s.settingsVersion = c.version;
    c.before(s);
    Settings expected = default_settings();
    expected.language = "en";
    expected.aspectMode = "4:3";
    // Records up to version 5 lose skipVideos whatever it was. This runs before c.after, so a case
    // can still state its own value.
    if (c.version <= 5) expected.skipVideos = false;
    c.after(expected);
    expected.settingsVersion = 14;
    upgrade_settings(s, false, 1920, 1080);
    EXPECT_EQ(s, expected) << "version " << c.version;
  }
  // At version 14 or later no step runs and the number is not lowered, so a record from a newer
  // launcher keeps 20. The empty language and aspect are still filled in.
  for (std::uint32_t version : {14u, 20u}) {
    Settings s = default_settings();
    s.settingsVersion = version;
    s.fpsLimit = 144;
    s.fastBoot = true;
    upgrade_settings(s, true, 2560, 1080);
    EXPECT_EQ(s.settingsVersion, version);
    EXPECT_EQ(s.fpsLimit, 144);
    EXPECT_TRUE(s.fastBoot);
    EXPECT_EQ(s.language, "pt-BR");
    EXPECT_EQ(s.aspectMode, "21:9");
  }
}

// Language is compared exactly: EN, pt and pt-br are not accepted spellings and give way to the
// system language, while a valid en stays on a Portuguese system.
TEST(SettingsUpgrade, LanguageAndAspect) {
  struct Lang {
    const char* before;
    bool portuguese;
    const char* after;
  } langs[] = {
      {"EN", false, "en"}, {"EN", true, "pt-BR"},     {"pt", true, "pt-BR"}, {"pt-br", false, "en"},
      {"en", true, "en"},  {"pt-BR", false, "pt-BR"}, {"", true, "pt-BR"},
  };
  for (auto& l : langs) {
    Settings s = default_settings();
    // The current version keeps the numbered steps out, so only the language and aspect handling
    // is at work.
    s.settingsVersion = 14;
    s.language = l.before;
    upgrade_settings(s, l.portuguese, 1920, 1080);
    EXPECT_EQ(s.language, l.after) << l.before;
  }
  // Only an empty aspect is derived from the screen; 5:4 and even a single space count as chosen.
  // Screens between the named shapes are sorted by ratio: 1500x1000 is 1.5 and gives 16:10,
  // 1700x1000 is 1.7 and gives 16:9. A height of 0 must not divide by zero and ends as 32:9.
  struct Aspect {
    std::string before;
    std::uint32_t w, h;
    const char* after;
  } aspects[] = {
      {"", 2560, 1080, "21:9"}, {"", 5120, 1440, "32:9"},   {"", 1920, 1200, "16:10"}, {"", 1024, 768, "4:3"},
      {"", 1920, 0, "32:9"},    {"", 1500, 1000, "16:10"},  {"", 1700, 1000, "16:9"},  {"", 2200, 1000, "21:9"},
      {"", 3000, 1000, "32:9"}, {"5:4", 1920, 1080, "5:4"}, {" ", 1920, 1080, " "},
  };
  for (auto& a : aspects) {
    Settings s = default_settings();
    s.aspectMode = a.before;
    upgrade_settings(s, false, a.w, a.h);
    EXPECT_EQ(s.aspectMode, a.after) << a.w << "x" << a.h;
    // The screen decides the aspect but not the window size, which keeps its defaults.
    EXPECT_EQ(s.widthPx, 1280);
    EXPECT_EQ(s.heightPx, 800);
  }
}

// The height follows the shape of the screen, not its size: 16:9 and 32:9 give 720, while 16:10
// and 4:3 give 800. A 1280x1024 screen has a ratio of 1.25 and falls under 4:3.
TEST(SettingsGameOptionDefaults, FollowTheScreenAndKeepTheRest) {
  struct Case {
    std::uint32_t w, h;
    std::int32_t height;
    const char* aspect;
  } cases[] = {
      {1920, 1080, 720, "16:9"},
      {1920, 1200, 800, "16:10"},
      {1280, 1024, 800, "4:3"},
      {1920, 0, 720, "32:9"},
  };
  for (auto& c : cases) {
    Settings s = default_settings();
    s.earlyFinish = false;
    s.padSdlMap = "03000000,pad,a:b0";
    s.keys = "jump=Space";
    s.elf = "/g/game/SCUS_912.04";
    s.iso = "/g/x.iso";
    s.executable = "/g/run.exe";
    s.retroAchievementsEnabled = true;
    s.retroAchievementsUser = "me";
    s.padDevice = "0300abcd";
    s.padDeviceName = "Pad";
    s.brightness = 90;
    s.cheats = "god_mode";
    s.secondsPlayed = 99;
    s.language = "pt-BR";
    s.settingsVersion = 14;
    s.autoUpdate = true;
    // Copied before the reset, so every field not changed below must come through as it was. The
    // pad's device and name are cleared, but its SDL mapping stays.
    Settings expected = s;
    expected.padDevice = "";
    expected.padDeviceName = "";
    expected.brightness = 50;
    expected.cheats = "";
    expected.heightPx = c.height;
    expected.aspectMode = c.aspect;
    apply_game_option_defaults(s, c.w, c.h);
    EXPECT_EQ(s, expected) << c.w << "x" << c.h;
  }
}

// One bad value refuses the patch as a whole: a wrong vsync also keeps the valid fpsLimit out.
// Integer fields need an integer in the text, so 1280.0 and 1e3 are refused although they are
// whole numbers, while sharpness accepts a plain 1. The type is checked but not the sense, so a
// brightness of 500 is stored. Unknown keys are skipped whatever they hold.
TEST(SettingsPatch, MergesAllOrNothing) {
  Settings base = default_settings();
  base.fpsLimit = 60;
  struct Case {
    const char* patch;
    bool ok;
    // Null for a refused patch, where the record has to stay equal to base.
    void (*change)(Settings&);
  } cases[] = {
      {"{}", true, [](Settings&) {}},
      {"{\"fpsLimit\":120,\"vsync\":true}", true, [](Settings& s) { s.fpsLimit = 120, s.vsync = true; }},
      {"{\"fpsLimit\":120,\"vsync\":\"true\"}", false, nullptr},
      {"{\"widthPx\":1280.0}", false, nullptr},
      {"{\"widthPx\":1e3}", false, nullptr},
      {"{\"widthPx\":1920}", true, [](Settings& s) { s.widthPx = 1920; }},
      {"{\"sharpness\":1}", true, [](Settings& s) { s.sharpness = 1.0; }},
      {"{\"language\":null}", false, nullptr},
      {"{\"fxaa\":null}", false, nullptr},
      {"{\"secondsPlayed\":-1}", false, nullptr},
      {"{\"settingsVersion\":4294967296}", false, nullptr},
      {"{\"brightness\":500,\"fpsLimit\":-3}", true, [](Settings& s) { s.brightness = 500, s.fpsLimit = -3; }},
      {"{\"Language\":\"x\",\"extra\":[1,{\"a\":2}]}", true, [](Settings&) {}},
      {"{\"gpu\":{}}", false, nullptr},
      {"{\"gpu\":[\"auto\"]}", false, nullptr},
      {"{\"settingsVersion\":3,\"secondsPlayed\":7,\"lastSession\":8,\"optimizationCompiled\":9}", true,
       [](Settings& s) { s.settingsVersion = 3, s.secondsPlayed = 7, s.lastSession = 8, s.optimizationCompiled = 9; }},
      {"{\"internalResolution\":\"  anything  \"}", true, [](Settings& s) { s.internalResolution = "  anything  "; }},
      // NUL would cut a path, command or environment value short.
      {"{\"executable\":\"/bin/true\\u0000 --evil\"}", false, nullptr},
      {"{\"elf\":\"a\\u0000\"}", false, nullptr},
      {"{\"keys\":\"\\u0000\"}", false, nullptr},
  };
  for (auto& c : cases) {
    Settings s = base;
    auto r = apply_settings_patch(s, patch_of(c.patch));
    EXPECT_EQ(r.has_value(), c.ok) << c.patch;
    Settings expected = base;
    if (c.change) c.change(expected);
    EXPECT_EQ(s, expected) << c.patch;
  }
}

// The test is a case-sensitive prefix, optimiz, which optimizeDuringGame and optimizationEnabled
// share. It looks at keys alone, so a made-up key with that prefix counts too, and optimi is one
// letter short.
TEST(SettingsPatch, TouchesTheOptimizerByItsKeys) {
  struct Case {
    const char* patch;
    bool touches;
  } cases[] = {
      {"{}", false},
      {"{\"language\":\"en\",\"fpsLimit\":60}", false},
      {"{\"optimizeDuringGame\":true}", true},
      {"{\"language\":\"en\",\"optimizationEnabled\":false}", true},
      {"{\"optimizationDestination\":7}", true},  // a refused value still counts
      {"{\"optimiz\":1}", true},
      {"{\"optimi\":1,\"Optimize\":1,\"xoptimize\":1}", false},
  };
  for (const Case& c : cases) EXPECT_EQ(patch_touches_optimizer(patch_of(c.patch)), c.touches) << c.patch;
}

TEST(SettingsPatch, ErrorIsTheMessageOfTheFirstKeyInByteOrder) {
  Settings s = default_settings();
  // In byte order Zz comes first, but it is an unknown key and raises no error. Then fxaa comes
  // before widthPx, although widthPx is written first in the patch.
  auto r = apply_settings_patch(s, patch_of("{\"widthPx\":\"x\",\"fxaa\":2,\"Zz\":1}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid type: integer `2`, expected a boolean");
  // 4294967296 is one more than a u32 can hold. The message names the type, so it differs from the
  // one for a wrong kind of value.
  r = apply_settings_patch(s, patch_of("{\"settingsVersion\":4294967296}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid value: integer `4294967296`, expected u32");
  // A NUL already in the record (from an older file) does not block unrelated patches.
  s.keys = std::string("a\0b", 3);
  EXPECT_TRUE(apply_settings_patch(s, patch_of("{\"vsync\":true}")));
}

TEST(SettingsPatch, RefusesARecordLargerThanTheFileThatIsReadBack) {
  TempDir dir;
  Settings base = default_settings();
  base.secondsPlayed = 3600;
  // The longest cheats text that still fits: the limit minus everything else in the file. The old
  // cheats are added back because the new text replaces them. An x needs no JSON escape, so each
  // one adds exactly one byte.
  const std::size_t room = settings_file_limit - settings_file_text(base).size() + base.cheats.size();
  // Exactly at the limit, one byte over it, and 17 MiB, which is far over it.
  for (const std::size_t length : {room, room + 1, std::size_t{17} << 20}) {
    SCOPED_TRACE(length);
    Settings s = base;
    auto r = apply_settings_patch(s, patch_of("{\"cheats\":\"" + std::string(length, 'x') + "\"}"));
    if (length == room) {
      ASSERT_TRUE(r);
      ASSERT_TRUE(save_settings(s, dir / "settings.json"));
      EXPECT_EQ(load_settings(dir / "settings.json"), s);  // the largest record accepted reads back whole
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              fmt::format("the settings would take {} bytes, more than the {} bytes the launcher reads "
                          "back; nothing was changed",
                          settings_file_text(base).size() - base.cheats.size() + length, settings_file_limit));
    // The size is known only once the patch has been applied, so a refusal here must not leave the
    // new cheats in the record.
    EXPECT_EQ(s, base);
  }
}

TEST(SettingsFromMap, SameRulesAsTheText) {
  json::Object o;
  // append does not replace an earlier entry, so the object really holds widthPx twice. A repeated
  // known field is an error even when both values agree; a repeated unknown one is ignored.
  o.append("widthPx", 1920);
  o.append("widthPx", 1920);
  auto r = settings_from_json_map(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "duplicate field `widthPx`");
  json::Object extra;
  extra.append("x", 1);
  extra.append("x", 2);
  EXPECT_TRUE(settings_from_json_map(extra));
}

// The count goes into the shared record under the lock, then into the file, and then to the sink
// as a copy. Storing the same count twice tells the sink twice, so listeners cannot take a call as
// proof of a change.
TEST(StoreOptimizationCompiled, SavesAndTellsEveryTime) {
  TempDir dir;
  std::mutex lock;
  Settings shared = default_settings();
  bool locked_during_sink = false;
  // The store reaches the record only through this function, which holds the lock while the change
  // runs. It captures by reference, so lock and shared must outlive the store.
  SettingsStore store{[&](const std::function<void(Settings&)>& change) {
                        std::lock_guard guard(lock);
                        change(shared);
                      },
                      dir / "settings.json"};
  std::vector<Settings> told;
  SettingsChangedSink sink = [&](const Settings& copy) {
    if (!lock.try_lock()) {
      locked_during_sink = true;
    } else {
      // Released at once, or the next store call would wait for it forever.
      lock.unlock();
    }
    told.push_back(copy);
  };
  store_optimization_compiled(store, sink, 7);
  store_optimization_compiled(store, sink, 7);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1].optimizationCompiled, 7u);
  EXPECT_EQ(load_settings(dir / "settings.json").optimizationCompiled, 7u);
  EXPECT_FALSE(locked_during_sink);  // the event goes out after the lock is released

  // The file cannot be written: the count is still in the record and in the copy, the file keeps its content.
  fs::create_directory(dir / "settings.json.tmp");
  // A folder now has the name of the temporary file the save goes through, so the save fails. The
  // sink must be told all the same, because the record in memory has changed.
  store_optimization_compiled(store, sink, 9);
  EXPECT_EQ(shared.optimizationCompiled, 9u);
  EXPECT_EQ(told.back().optimizationCompiled, 9u);
  EXPECT_EQ(load_settings(dir / "settings.json").optimizationCompiled, 7u);
}

// Percent values are held to 0 to 100 and sharpness to 0 to 1 with two decimals; 0.125 becomes
// 0.13, so halves go up. fpsLimit becomes 60 up to 90 and 120 from 91. Choices such as filter must
// match a known value exactly. Text after the object spoils the whole input, but a final newline
// does not.
TEST(IngameMerge, KeysByTheirRules) {
  struct Case {
    const char* text;
    // Tells whether a value was accepted, not whether the record changed. The repeated showFps
    // ends at its default and still counts, and so does a cheats list that comes out empty.
    bool taken;
    void (*change)(Settings&);
  } cases[] = {
      {"{\"brightness\":150,\"contrast\":-4}", true, [](Settings& s) { s.brightness = 100, s.contrast = 0; }},
      {"{\"brightness\":50.0}", false, [](Settings&) {}},
      {"{\"gamma\":9223372036854775808}", false, [](Settings&) {}},
      {"{\"gamma\":-9223372036854775808}", true, [](Settings& s) { s.gamma = 0; }},
      {"{\"fpsLimit\":90}", true, [](Settings& s) { s.fpsLimit = 60; }},
      {"{\"fpsLimit\":91}", true, [](Settings& s) { s.fpsLimit = 120; }},
      {"{\"fpsLimit\":-1}", true, [](Settings& s) { s.fpsLimit = 60; }},
      {"{\"fpsLimit\":1e2}", false, [](Settings&) {}},
      {"{\"sharpness\":0.456}", true, [](Settings& s) { s.sharpness = 0.46; }},
      {"{\"sharpness\":0.125}", true, [](Settings& s) { s.sharpness = 0.13; }},
      {"{\"sharpness\":3}", true, [](Settings& s) { s.sharpness = 1.0; }},
      {"{\"sharpness\":-2}", true, [](Settings& s) { s.sharpness = 0.0; }},
      {"{\"sharpness\":1e999}", false, [](Settings&) {}},
      {"{\"internalResolution\":\"9\"}", false, [](Settings&) {}},
      {"{\"internalResolution\":\"10\"}", false, [](Settings&) {}},
      {"{\"internalResolution\":\"4\"}", true, [](Settings& s) { s.internalResolution = "4"; }},
      {"{\"internalResolution\":4}", false, [](Settings&) {}},
      {"{\"filter\":\"FSR\"}", false, [](Settings&) {}},
      {"{\"filter\":\"fsr\"}", true, [](Settings& s) { s.filter = "fsr"; }},
      {"{\"cheats\":\" max_orbs ,god_mode,nope,god_mode\"}", true, [](Settings& s) { s.cheats = "god_mode,max_orbs"; }},
      {"{\"cheats\":\"nope\"}", true, [](Settings& s) { s.cheats = ""; }},
      {"{\"showFps\":\"true\"}", false, [](Settings&) {}},
      {"{\"showFps\":true,\"vsync\":true,\"earlyFinish\":false,\"fxaa\":false}", true,
       [](Settings& s) { s.showFps = s.vsync = true, s.earlyFinish = s.fxaa = false; }},
      {"{\"showFps\":true,\"showFps\":false}", true, [](Settings&) {}},  // the last occurrence counts
      {"{}", false, [](Settings&) {}},
      {"[{\"showFps\":true}]", false, [](Settings&) {}},
      {"{\"showFps\":true} x", false, [](Settings&) {}},
      {"{\"showFps\":true}\n", true, [](Settings& s) { s.showFps = true; }},
  };
  for (auto& c : cases) {
    Settings s = default_settings();
    // Starts with a cheat that no case sends, which shows that a new list replaces the old one.
    // The list is also trimmed, rid of unknown and repeated names and put in a fixed order.
    s.cheats = "infinite_magic";
    Settings expected = s;
    c.change(expected);
    EXPECT_EQ(merge_ingame_state(s, c.text), c.taken) << c.text;
    EXPECT_EQ(s, expected) << c.text;
  }
  Settings hardcore = default_settings();
  hardcore.retroAchievementsEnabled = hardcore.retroAchievementsHardcore = true;
  hardcore.cheats = "max_orbs";
  // With hardcore achievements on, the cheats key is ignored while the rest of the same object is
  // still merged.
  EXPECT_TRUE(merge_ingame_state(hardcore, "{\"cheats\":\"god_mode\",\"vsync\":true}"));
  EXPECT_EQ(hardcore.cheats, "max_orbs");
  EXPECT_TRUE(hardcore.vsync);
}

TEST(IngameMerge, SyncReadsMergesAndDeletes) {
  TempDir dir;
  const fs::path file = dir / "ingame-state.json";
  Settings s = default_settings();
  EXPECT_FALSE(sync_ingame_state(s, file));  // missing: nothing to delete

  testing_support::write_text(file, "{\"vsync\":true}");
  // A state file is used once: it is merged and then deleted, so old values cannot overwrite later
  // changes on the next sync.
  EXPECT_TRUE(sync_ingame_state(s, file));
  EXPECT_TRUE(s.vsync);
  EXPECT_FALSE(fs::exists(file));

  testing_support::write_text(file, "[1]");  // unusable: deleted so it is not read again
  EXPECT_FALSE(sync_ingame_state(s, file));
  EXPECT_FALSE(fs::exists(file));

  testing_support::write_text(file, "{\"vsync\":false,\"x\":\"\xFF\"}");  // not UTF-8: left for a later try
  EXPECT_FALSE(sync_ingame_state(s, file));
  EXPECT_TRUE(fs::exists(file));
  // The vsync of false in the unreadable file was not merged, so the value from the first sync
  // remains.
  EXPECT_TRUE(s.vsync);
}

TEST(SettingsGameOptionDefaults, TouchExactlyTheGameOptions) {
  // Every field away from its default; afterwards the game options are back and the other 22 untouched.
  Settings changed;
  // Walks the field table, so a field added there is covered at once and has to be either reset or
  // listed in kept.
  for (const SettingsField& f : settings_fields()) {
    std::visit(
        [&](auto ptr) {
          using T = std::remove_reference_t<decltype(changed.*ptr)>;
          // Access through a member pointer gives a reference type, which T strips before the
          // comparison. The branches need if constexpr because text cannot be assigned to a number
          // or a flag.
          if constexpr (std::is_same_v<T, std::string>) {
            changed.*ptr = "changed";
          } else if constexpr (std::is_same_v<T, bool>) {
            // Flags need their own branch: adding 3 and casting back to bool gives true whatever
            // the flag was, so one that is true by default would not change.
            changed.*ptr = !(changed.*ptr);
          } else {
            changed.*ptr = static_cast<T>(changed.*ptr + 3);
          }
        },
        f.member);
  }
  const std::set<std::string_view> kept = {"language",
                                           "earlyFinish",
                                           "elf",
                                           "iso",
                                           "executable",
                                           "customTextures",
                                           "asyncTextures",
                                           "settingsVersion",
                                           "padSdlMap",
                                           "skipLauncher",
                                           "secondsPlayed",
                                           "lastSession",
                                           "keys",
                                           "retroAchievementsEnabled",
                                           "retroAchievementsUser",
                                           "retroAchievementsHardcore",
                                           "retroAchievementsNotifications",
                                           "optimizationDestination",
                                           "optimizationEnabled",
                                           "optimizeDuringGame",
                                           "optimizationCompiled",
                                           "autoUpdate"};
  // A name written twice would collapse in the set and show up here as a smaller count.
  ASSERT_EQ(kept.size(), 22u);
  Settings s = changed;
  apply_game_option_defaults(s, 1280, 1024);  // 4:3, so heightPx 800 as in the defaults
  const Settings d = default_settings();
  // As JSON objects, fields of different types can be compared in one loop by key.
  json::Object after = settings_object(s), before = settings_object(changed), defaults = settings_object(d);
  for (const SettingsField& f : settings_fields()) {
    // The aspect follows the screen, so it matches neither the changed nor the default record and
    // is checked on its own below.
    if (f.key == "aspectMode") continue;
    const json::Value& expected = kept.contains(f.key) ? *before.find(f.key) : *defaults.find(f.key);
    EXPECT_EQ(*after.find(f.key), expected) << f.key;
  }
  EXPECT_EQ(s.aspectMode, "4:3");
}
