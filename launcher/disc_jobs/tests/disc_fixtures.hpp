#pragma once
// Disc images for the disc-image tests, made during the run: boot executables assembled by the MIPS cross
// toolchain (the reference game of the identity-check tests and its variants), ISO images authored by xorriso,
// and CHD images of them made by chdman.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/testing/testing.hpp"
#include "disc/elf/tests/mips_fixtures.hpp"
#include "disc/elfcheck/elfcheck.hpp"
#include "launcher/core/records.hpp"

namespace disc_fixtures {

namespace fs = std::filesystem;
namespace ts = testing_support;

// Skips without the tools, except in CI, where a missing tool is a failure.
inline bool have_tools(const std::vector<std::string>& tools, std::string* missing) {
  for (const auto& t : tools)
    if (!ts::have_program(t)) {
      *missing = t;
      return false;
    }
  return true;
}
#define REQUIRE_TOOLS(tools)                                                                                    \
  do {                                                                                                          \
    std::string missing_tool;                                                                                   \
    if (!disc_fixtures::have_tools(tools, &missing_tool)) QOR_MISSING_TOOL(missing_tool + " is not installed"); \
  } while (0)

inline const std::vector<std::string> kDiscTools{"xorriso", "chdman", "mipsel-linux-gnu-as", "mipsel-linux-gnu-ld"};

// A suite whose images are made once, by the constructor of `Data` (which names the tools it needs in
// `Data::tools()`), and shared by its tests as `g`. A suite's own set-up goes in `prepare`, which runs only
// when the images are there.
template <class Data>
class ImageSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string missing;
    if (have_tools(Data::tools(), &missing)) g = new Data;
  }
  static void TearDownTestSuite() {
    delete g;
    g = nullptr;
  }
  void SetUp() final {
    REQUIRE_TOOLS(Data::tools());
    ASSERT_NE(g, nullptr);
    prepare();
  }
  virtual void prepare() {}
  static inline Data* g = nullptr;
};

inline std::string system_cnf(const std::string& boot) {
  return "BOOT2 = cdrom0:\\" + boot + ";1\r\nVER = 1.00\r\nVMODE = NTSC\r\n";
}

// Boot executables: the reference (its XOR word made the known edition's), the same code with other data
// (a translation), and changed code.
struct Executables {
  fs::path reference, translated, modified;
};

inline Executables make_executables(const fs::path& dir) {
  fs::create_directories(dir);
  Executables e;
  e.reference = elf_fixtures::build_game(dir, "reference", elf_fixtures::game_source());
  elf_fixtures::append_xor_word(e.reference, disc::EXPECTED_ELF_WORD);
  e.translated = elf_fixtures::build_game(dir, "translated", elf_fixtures::game_source("REFERENCIA TRADUCIDA"));
  e.modified = elf_fixtures::build_game(dir, "modified", elf_fixtures::game_source("REFERENCE", true));
  return e;
}

// An ISO image of the given files (name on the disc -> file), plus a data file so the image has some body.
inline fs::path make_iso(const fs::path& dir, const std::string& name, const std::map<std::string, fs::path>& files,
                         std::size_t data_bytes = 100000) {
  const fs::path tree = dir / (name + ".tree");
  fs::create_directories(tree / "DATA");
  for (const auto& [disc_name, source] : files) fs::copy_file(source, tree / disc_name);
  ts::write_bytes(tree / "DATA" / "LEVEL.BIN", ts::random_bytes(data_bytes, 7));
  const fs::path iso = dir / name;
  ts::sh("xorriso -as mkisofs -quiet -o '" + iso.string() + "' '" + tree.string() + "' 2>/dev/null");
  fs::remove_all(tree);
  return iso;
}

// A disc with SYSTEM.CNF naming `boot` and the executable under that name.
inline fs::path make_game_disc(const fs::path& dir, const std::string& name, const std::string& boot,
                               const fs::path& executable, std::size_t data_bytes = 100000) {
  const fs::path cnf = dir / (name + ".cnf");
  ts::write_text(cnf, system_cnf(boot));
  return make_iso(dir, name, {{"SYSTEM.CNF", cnf}, {boot, executable}}, data_bytes);
}

// chdman createcd (a CD image of 2048-byte sectors) or createraw (a DVD-like image) of an ISO.
inline fs::path make_chd(const fs::path& iso, const fs::path& chd, bool cd, const std::string& hunk = "4096") {
  std::vector<std::string> args{"chdman", cd ? "createcd" : "createraw", "-i", iso.string(), "-o", chd.string(), "-f"};
  if (!cd) args.insert(args.end(), {"-us", "2048", "-hs", hunk});
  ts::RunResult r = ts::run(args);
  if (r.exit_code != 0) r = ts::run(args);  // chdman has been seen to end abnormally on a loaded machine
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return chd;
}

// The events a job sent, in order, from whichever thread sent them.
class EventLog {
 public:
  launcher::EventSink sink() {
    return [this](std::string_view name, common::json::Value payload) {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), std::move(payload)});
    };
  }
  std::vector<std::pair<std::string, common::json::Value>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<double> fractions(std::string_view name) const {
    std::vector<double> out;
    for (const auto& [n, v] : events())
      if (n == name) out.push_back(v.as_double().value_or(-100));
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  std::string last_json() const {
    auto e = events();
    return e.empty() ? "" : e.back().first + " " + common::json::write(e.back().second);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, common::json::Value>> events_;
};

// A job's events and the emptying of its slot: the slot must be emptied once, just before the one done event.
class JobRecorder {
 public:
  EventLog events;
  launcher::EventSink sink() { return events.sink(); }
  std::function<void()> release() {
    return [this] {
      ++released_;
      at_release_ = events.events().size();
    };
  }
  void clear() {
    events.clear();
    released_ = 0;
  }
  // The done event's payload, once the order of the job's end has been checked.
  common::json::Value done(std::string_view event) const {
    auto all = events.events();
    EXPECT_EQ(released_, 1);
    EXPECT_EQ(at_release_ + 1, all.size()) << "the slot is emptied just before the done event";
    if (all.empty()) return {};
    EXPECT_EQ(all.back().first, event);
    return all.back().second;
  }

 private:
  int released_ = 0;
  std::size_t at_release_ = 0;
};

// The names in a folder, sorted.
inline std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace disc_fixtures
