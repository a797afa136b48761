// End-to-end tests of what the writing commands do with the names they write: an output name or temporary
// name that holds something other than a regular file, an output whose temporary name is one of the inputs,
// and a write that meets the file-size limit. The fixtures are small hand-made images and patches.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/testing/testing.hpp"
#include "disc/chd/tests/chd_test_writer.hpp"
#include "disc/iso/tests/iso_builder.hpp"
#include "disc/xdelta/tests/patch_fixtures.hpp"
#include "generators/hashes.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using testing_support::read_bytes;
using testing_support::read_text;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::write_bytes;
using testing_support::write_text;

const std::string kNotReplaced =
    ": exists and is not a regular file (a folder, a link, a device or a pipe), so it is not replaced\n";
const std::string kNotRemoved =
    ": exists and is neither a file nor a link (a folder, a device or a pipe), so it is not removed to make room "
    "for the temporary file\n";

// The Windows build under Wine sees the links, pipes and devices of this file system through Wine's own
// mapping, which is not what a Windows system would show it: those cases are for this system's build.
bool posix_build() { return std::getenv("QOR_DISCWRIGHT") == nullptr; }

// A name made into something that is not a regular file; false when this system or user cannot make it.
using Maker = std::function<bool(const fs::path&)>;
struct Kind {
  std::string name;
  Maker make;
  fs::file_type type;  // what lstat must still find afterwards
};

std::vector<Kind> special_kinds(const fs::path& dir) {
  std::vector<Kind> kinds = {
      {"an empty folder", [](const fs::path& p) { return fs::create_directory(p); }, fs::file_type::directory},
      {"a folder", [](const fs::path& p) { return fs::create_directories(p / "x"); }, fs::file_type::directory},
  };
  if (!posix_build()) return kinds;
  const fs::path victim = dir / "victim";
  kinds.push_back({"a link to a file",
                   [victim](const fs::path& p) {
                     fs::create_symlink(victim, p);
                     return true;
                   },
                   fs::file_type::symlink});
  kinds.push_back({"a dangling link",
                   [dir](const fs::path& p) {
                     fs::create_symlink(dir / "nowhere", p);
                     return true;
                   },
                   fs::file_type::symlink});
  kinds.push_back({"a pipe", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0644) == 0; }, fs::file_type::fifo});
  // The null device's numbers: a device node in the test's own folder, never the system's /dev/null.
  kinds.push_back({"a device", [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; },
                   fs::file_type::character});
  return kinds;
}

class WritingCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(dir / "victim", "the victim");
    // xdelta-apply: a base and a patch whose output is one window of added bytes.
    write_bytes(dir / "base.iso", testing_support::random_bytes(4096, 1));
    write_bytes(dir / "p.xd", patch_fixtures::patch({patch_fixtures::add_window("patched output")}));
    // chd-extract: an image of three hunks.
    chd_test::Image chd;
    chd.codecs[0] = disc::chd_codec_zstd;
    chd.raw = chd_test::Bytes(3 * 4096, 0x5A);
    chd.hunks = chd_test::zstd_hunks(chd);
    const auto chd_bytes = chd_test::build(chd);
    write_bytes(dir / "small.chd", Bytes(chd_bytes.begin(), chd_bytes.end()));
    // iso-extract: a disc with one file A.BIN of 20000 bytes at sector 30.
    iso_test::Image iso(50);
    const std::uint32_t root = iso.directory(20, 20, {iso_test::record("A.BIN;1", 30, 20000, false)});
    iso.descriptor(16, 50, 20, root);
    for (std::size_t i = 0; i < 20000; ++i) iso.bytes[30 * 2048 + i] = static_cast<std::uint8_t>(i * 7);
    write_bytes(dir / "disc.iso", Bytes(iso.bytes.begin(), iso.bytes.end()));
    // vu1-manifest extend: any file serves as the ELF of a manifest without records.
    write_text(dir / "game.elf", "not much of a game");
    write_text(dir / "m.txt", "V 1\n");
    fs::create_directory(dir / "caps");
  }
  RunResult dw(const std::vector<std::string>& args) {
    return testing_support::run_discwright(args, {.cwd = dir.path()});
  }

  // Each writing command with its output name.
  using Args = std::vector<std::string>;
  struct Command {
    std::string tag;
    std::function<std::vector<std::string>(const std::string& out)> args;
    int exit_code;               // of a refusal
    bool follows_links = false;  // writes through a link named as its output, on purpose
  };
  std::vector<Command> commands() const {
    return {
        {"[xdelta] ",
         [](const std::string& o) {
           return Args{"xdelta-apply", "p.xd", "base.iso", o};
         },
         1},
        {"[chd] ",
         [](const std::string& o) {
           return Args{"chd-extract", "small.chd", o};
         },
         1},
        {"[manifest] ",
         [](const std::string& o) { return Args{"vu1-manifest", "extend", "game.elf", "m.txt", "caps", o}; }, 2, true},
    };
  }

  TempDir dir;
};

TEST_F(WritingCommands, AnOutputThatIsNotARegularFileIsNeverReplaced) {
  for (const Kind& kind : special_kinds(dir.path())) {
    for (const Command& c : commands()) {
      SCOPED_TRACE(c.tag + kind.name);
      if (c.follows_links && kind.type == fs::file_type::symlink) continue;
      fs::remove_all(dir / "out");
      if (!kind.make(dir / "out")) continue;  // a device node needs a privileged user
      const auto r = dw(c.args("out"));
      EXPECT_EQ(r.exit_code, c.exit_code);
      EXPECT_EQ(r.err, c.tag + "out" + kNotReplaced);
      EXPECT_EQ(fs::symlink_status(dir / "out").type(), kind.type);
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "out.part")));
    }
    // iso-extract: the name of a file of the disc, inside the output folder.
    SCOPED_TRACE("iso-extract " + kind.name);
    fs::remove_all(dir / "x");
    fs::create_directory(dir / "x");
    if (!kind.make(dir / "x" / "A.BIN")) continue;
    const auto r = dw({"iso-extract", "disc.iso", "x", "--layout"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "[iso-extract] x/A.BIN" + kNotReplaced);
    EXPECT_EQ(fs::symlink_status(dir / "x" / "A.BIN").type(), kind.type);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "x" / "A.BIN.part")));
  }
  EXPECT_EQ(read_text(dir / "victim"), "the victim");
  if (!posix_build()) return;
  // vu1-manifest extend writes through a link named as its output: the manifest it points to is replaced.
  write_text(dir / "linked.txt", "V 1\n# old\n");
  fs::remove_all(dir / "out");
  fs::create_symlink("linked.txt", dir / "out");
  const auto r = dw({"vu1-manifest", "extend", "game.elf", "m.txt", "caps", "out"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(fs::is_symlink(dir / "out"));
  EXPECT_TRUE(read_text(dir / "linked.txt").starts_with("V 1\nE ")) << read_text(dir / "linked.txt");
}

TEST_F(WritingCommands, ALeftoverTemporaryFileOrLinkIsReplacedAnythingElseIsNamed) {
  for (const Command& c : commands()) {
    SCOPED_TRACE(c.tag);
    // A file left by a run that was killed: the new run starts it afresh.
    fs::remove_all(dir / "out");
    write_text(dir / "out.part", std::string(100000, 'L'));
    auto r = dw(c.args("out"));
    EXPECT_TRUE(r.exit_code == 0 || (c.tag == "[manifest] " && r.exit_code == 1)) << r.err;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "out")));
    EXPECT_LT(fs::file_size(dir / "out"), 100000u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "out.part")));
    if (posix_build()) {
      // A link under the temporary name is removed, never written through.
      fs::remove_all(dir / "out");
      fs::create_symlink(dir / "victim", dir / "out.part");
      r = dw(c.args("out"));
      EXPECT_TRUE(r.exit_code == 0 || (c.tag == "[manifest] " && r.exit_code == 1)) << r.err;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "out")));
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "out.part")));
    }
    // Anything else was not made by a run of ours: it stays, and the message names it.
    for (const Kind& kind : special_kinds(dir.path())) {
      if (kind.type == fs::file_type::symlink) continue;
      fs::remove_all(dir / "out");
      fs::remove_all(dir / "out.part");
      if (!kind.make(dir / "out.part")) continue;
      r = dw(c.args("out"));
      EXPECT_EQ(r.exit_code, c.exit_code) << kind.name;
      EXPECT_EQ(r.err, c.tag + "out.part" + kNotRemoved) << kind.name;
      EXPECT_EQ(fs::symlink_status(dir / "out.part").type(), kind.type) << kind.name;
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "out"))) << kind.name;
    }
    fs::remove_all(dir / "out.part");
  }
  EXPECT_EQ(read_text(dir / "victim"), "the victim");
}

TEST_F(WritingCommands, ATemporaryNameThatIsAnInputIsRefusedBeforeAnythingIsTouched) {
  // extend: OUT may be the manifest itself, but OUT's temporary name is the ELF or the manifest.
  fs::copy_file(dir / "game.elf", dir / "game.part");
  fs::copy_file(dir / "m.txt", dir / "m.part");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string empty_image =
      "vu1_" + gen::content_hash_name(gen::content_hash64(std::vector<std::uint8_t>(16384, 0))) + ".bin";
  fs::create_directory(dir / "apply");
  fs::copy_file(dir / "game.elf", dir / "apply" / (empty_image + ".part"));
  write_text(dir / "one-image.txt", "I\n");
  fs::create_directory(dir / "dumps");
  write_text(dir / "dumps" / "modules.txt", "");
  fs::create_directory(dir / "gen");
  write_text(dir / "gen" / "iopn_registry.cpp.part", "# no overrides\n");
  fs::create_directory(dir / "iop");
  write_text(dir / "iop" / "modules.txt.part", "V 1\n");
  fs::create_directory(dir / "images");
  write_bytes(dir / "images" / "a.bin", Bytes(16384, 0));
  write_text(dir / "heads.txt", "100\n");
  const Case cases[] = {
      {{"vu1-manifest", "extend", "game.part", "m.txt", "caps", "game"},
       "[manifest] game: its temporary name game.part is the input game.part"},
      {{"vu1-manifest", "extend", "game.elf", "m.part", "caps", "m"},
       "[manifest] m: its temporary name m.part is the input m.part"},
      {{"vu1-manifest", "extend", "game.elf", "m.txt", "caps", "caps"}, "[manifest] caps: is also the input caps"},
      {{"vu1-manifest", "apply", "apply/" + empty_image + ".part", "one-image.txt", "apply"},
       fmt::format("[manifest] apply/{0}: its temporary name apply/{0}.part is the input apply/{0}.part", empty_image)},
      {{"iop-gen", "dumps", "gen", "--overrides", "gen/iopn_registry.cpp.part"},
       "gen/iopn_registry.cpp: its temporary name gen/iopn_registry.cpp.part is the input gen/iopn_registry.cpp.part"},
      {{"iop-manifest", "apply", "dumps", "iop/modules.txt.part", "iop"},
       "iop/modules.txt: its temporary name iop/modules.txt.part is the input iop/modules.txt.part"},
      {{"vu1n-gen", "vu1n", "images", "--heads", "heads.txt", "--cache", "heads.txt"},
       "heads.txt: is also the input heads.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const auto r = dw(c.args);
    EXPECT_EQ(r.exit_code, 2);
    std::string err = r.err;
    std::replace(err.begin(), err.end(), '\\', '/');  // a path the tool joined shows the system's separator
    EXPECT_EQ(err, c.err + "\n");
  }
  EXPECT_EQ(read_text(dir / "game.part"), "not much of a game");
  EXPECT_EQ(read_text(dir / "m.part"), "V 1\n");
  EXPECT_EQ(read_text(dir / "apply" / (empty_image + ".part")), "not much of a game");
  EXPECT_EQ(read_text(dir / "gen" / "iopn_registry.cpp.part"), "# no overrides\n");
  EXPECT_EQ(read_text(dir / "iop" / "modules.txt.part"), "V 1\n");
  EXPECT_EQ(read_text(dir / "heads.txt"), "100\n");
  EXPECT_TRUE(fs::is_directory(dir / "caps"));
  // The manifest itself may be the output: it is read whole before it is written.
  const auto r = dw({"vu1-manifest", "extend", "game.elf", "m.txt", "caps", "m.txt"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(read_text(dir / "m.txt").starts_with("V 1\n")) << read_text(dir / "m.txt");
}

TEST_F(WritingCommands, IsoExtractNamesThePathOfEachFailure) {
  // A disc whose root holds a file and a folder of one name, in either order.
  for (const bool file_first : {true, false}) {
    SCOPED_TRACE(file_first);
    iso_test::Image iso(40);
    iso.directory(22, 20, {iso_test::record("B;1", 30, 5, false)});
    std::vector<std::vector<std::uint8_t>> records = {iso_test::record("A;1", 30, 5, false),
                                                      iso_test::record("A", 22, 2048, true)};
    if (!file_first) std::swap(records[0], records[1]);
    const std::uint32_t root = iso.directory(20, 20, records);
    iso.descriptor(16, 40, 20, root);
    write_bytes(dir / "twice.iso", Bytes(iso.bytes.begin(), iso.bytes.end()));
    fs::remove_all(dir / "t");
    const auto r = dw({"iso-extract", "twice.iso", "t"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, file_first ? "[iso-extract] t/A: Not a directory\n" : "[iso-extract] t/A" + kNotReplaced);
  }
  // An image that cannot be read, and an output folder that is a file.
  auto r = dw({"iso-extract", "none.iso", "t"});
  EXPECT_EQ(r.err, "[iso-extract] none.iso: No such file or directory\n");
  r = dw({"iso-extract", "disc.iso", "victim"});
  EXPECT_EQ(r.err, "[iso-extract] victim: Not a directory\n");
  // An empty disc with --layout: the folder is made for the layout files.
  iso_test::Image empty(20);
  empty.descriptor(16, 20, 18, empty.directory(18, 18, {}));
  write_bytes(dir / "empty.iso", Bytes(empty.bytes.begin(), empty.bytes.end()));
  r = dw({"iso-extract", "empty.iso", "e", "--layout"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "layout: 0 files, 2 metadata sectors, layer1=0\n");
  EXPECT_EQ(read_text(dir / "e" / ".disc_layout"), "sectors 20\nlayer1 0\n");
}

// Every input a command reads may be a named pipe by the time it is read, or a link to one: each command
// refuses it at once in its usual form ("{path}: not a regular file") instead of waiting for a writer.
TEST_F(WritingCommands, ANamedPipeAsAnInputIsRefusedAtOnce) {
  if (!posix_build()) GTEST_SKIP() << "named pipes are this system's";
  struct Case {
    std::function<std::vector<std::string>(const std::string& input)> args;
    int exit_code;
    std::string tag;
  };
  const Case cases[] = {
      {[](const std::string& i) {
         return Args{"chd-info", i};
       },
       1, "[chd] "},
      {[](const std::string& i) {
         return Args{"chd-extract", i, "out.iso"};
       },
       1, "[chd] "},
      {[](const std::string& i) {
         return Args{"xdelta-apply", i, "base.iso", "out.iso"};
       },
       1, "[xdelta] "},
      {[](const std::string& i) {
         return Args{"xdelta-apply", "p.xd", i, "out.iso"};
       },
       1, "[xdelta] "},
      {[](const std::string& i) {
         return Args{"iso-extract", i};
       },
       1, "[iso-extract] "},
      {[](const std::string& i) {
         return Args{"iso-extract", i, "x", "--layout"};
       },
       1, "[iso-extract] "},
      {[](const std::string& i) {
         return Args{"mc-check", i};
       },
       2, ""},
      {[](const std::string& i) {
         return Args{"verify-elf", i};
       },
       1, "[qor-elf] "},
  };
  const testing_support::Fifo fifo(dir / "pipe");
  fs::create_symlink("pipe", dir / "to-pipe");
  for (const std::string input : {"pipe", "to-pipe"}) {
    for (const Case& c : cases) {
      const auto args = c.args(input);
      SCOPED_TRACE(args[0] + " " + input);
      RunResult r;
      EXPECT_TRUE(fifo.answers_without_help([&] { r = dw(args); }, std::chrono::seconds(5)));
      EXPECT_EQ(r.exit_code, c.exit_code);
      EXPECT_EQ(r.err, c.tag + input + ": not a regular file\n");
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "out.iso.part")));
      EXPECT_FALSE(fs::exists(dir / "x"));
    }
  }
}

// An empty output names no file: the command is a usage error before any work, and no ".part" appears in
// the current folder.
TEST_F(WritingCommands, AnEmptyOutputIsAUsageError) {
  const std::string usage = dw({"--help"}).out;
  for (const auto& args : {Args{"chd-extract", "small.chd", ""}, Args{"xdelta-apply", "p.xd", "base.iso", ""},
                           Args{"iso-extract", "disc.iso", ""}, Args{"iso-extract", "disc.iso", "", "--layout"}}) {
    SCOPED_TRACE(args[0]);
    const auto r = dw(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, usage);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / ".part")));
    EXPECT_FALSE(fs::exists(dir / "A.BIN"));
  }
}

// An image whose entries take the names the extraction writes for itself (the layout records, or the
// temporary name of another file) is refused as damaged before anything is written, naming the entry.
TEST_F(WritingCommands, IsoExtractRefusesEntriesThatTakeItsOwnNames) {
  struct Case {
    std::vector<std::string> names;  // the root's files, in record order
    std::string refused;             // the entry named in the refusal
  };
  const Case cases[] = {
      {{".disc_layout", "A.BIN"}, ".disc_layout"},
      {{"A.BIN", ".disc_meta"}, ".disc_meta"},
      {{"Q.part", "Q"}, "Q.part"},
      {{"Q", "Q.PART"}, "Q.PART"},
      {{".disc_meta.part", "A.BIN"}, ".disc_meta.part"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    iso_test::Image iso(40);
    std::vector<std::vector<std::uint8_t>> records;
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      records.push_back(iso_test::record(c.names[i] + ";1", static_cast<std::uint32_t>(30 + i), 5, false));
      std::copy_n("file", 4, iso.bytes.begin() + static_cast<std::ptrdiff_t>((30 + i) * 2048));
    }
    iso.descriptor(16, 40, 20, iso.directory(20, 20, records));
    write_bytes(dir / "own.iso", Bytes(iso.bytes.begin(), iso.bytes.end()));
    fs::remove_all(dir / "o");
    for (const auto& args : {Args{"iso-extract", "own.iso", "o"}, Args{"iso-extract", "own.iso", "o", "--layout"}}) {
      const auto r = dw(args);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, "[iso-extract] the disc image is damaged or is not a PS2 game disc (invalid file name \"" +
                           c.refused + "\"); make the ISO again from the original disc\n");
      EXPECT_FALSE(fs::exists(dir / "o")) << "nothing is written";
    }
    // Listing alone writes nothing and still lists it.
    const auto listed = dw({"iso-extract", "own.iso", "--list"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
  }
}

// An image that lies where the extraction would write (under one of its files' names inside the output
// folder, or under a layout record's name with --layout) is refused before the first file is written.
TEST_F(WritingCommands, IsoExtractRefusesAnImageInsideItsOutputBeforeAnyWrite) {
  const auto image_with = [&](const fs::path& at, const std::string& name) {
    iso_test::Image iso(40);
    const std::uint32_t root =
        iso.directory(20, 20, {iso_test::record("A.BIN;1", 30, 5, false), iso_test::record(name + ";1", 31, 5, false)});
    iso.descriptor(16, 40, 20, root);
    fs::create_directories(dir / at.parent_path());
    write_bytes(dir / at, Bytes(iso.bytes.begin(), iso.bytes.end()));
  };
  image_with("o1/RAND.BIN", "RAND.BIN");
  image_with("o2/.disc_meta", "B.BIN");
  image_with("o3/.disc_layout", "B.BIN");
  struct Case {
    Args args;
    std::string err;
    std::string folder;
  };
  const Case cases[] = {
      {{"iso-extract", "o1/RAND.BIN", "o1"}, "o1/RAND.BIN is the disc image itself; extract to another folder", "o1"},
      {{"iso-extract", "o2/.disc_meta", "o2", "--layout"},
       "o2/.disc_meta is the disc image itself; extract to another folder",
       "o2"},
      {{"iso-extract", "o3/.disc_layout", "o3", "--layout"},
       "o3/.disc_layout is the disc image itself; extract to another folder",
       "o3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const auto bytes = read_bytes(dir / c.args[1]);
    const auto r = dw(c.args);
    EXPECT_EQ(r.exit_code, 1);
    std::string err = r.err;
    std::replace(err.begin(), err.end(), '\\', '/');  // a path the tool joined shows the system's separator
    EXPECT_EQ(err, "[iso-extract] " + c.err + "\n");
    EXPECT_EQ(read_bytes(dir / c.args[1]), bytes);
    EXPECT_FALSE(fs::exists(dir / c.folder / "A.BIN")) << "nothing is written before the refusal";
  }
  // Without the layout, a disc image named like a layout record is an ordinary neighbour.
  const auto r = dw({"iso-extract", "o2/.disc_meta", "o2"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir / "o2/A.BIN"));
}

TEST_F(WritingCommands, AWriteBeyondTheFileSizeLimitIsReportedAndCleanedUp) {
  if (!posix_build()) GTEST_SKIP() << "the file-size limit is this system's";
  // The limit (8 KiB) is below what each command writes: the write fails with EFBIG instead of the process
  // being killed, and the usual failure path names the file, removes the temporary file and exits.
  patch_fixtures::Window run;
  run.data = {'Q'};
  run.instructions = {patch_fixtures::kRun};
  patch_fixtures::put_varint(run.instructions, 65536);
  run.target_length = 65536;
  write_bytes(dir / "big.xd", patch_fixtures::patch({run}));
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {{"xdelta-apply", "big.xd", "base.iso", "out.iso"},
       1,
       "[xdelta] writing the output: out.iso.part: File too large",
       {"out.iso", "out.iso.part"}},
      {{"chd-extract", "small.chd", "out.iso"},
       1,
       "[chd] writing the ISO: out.iso.part: File too large",
       {"out.iso", "out.iso.part"}},
      {{"iso-extract", "disc.iso", "x"}, 1, "[iso-extract] x/A.BIN.part: File too large", {"x/A.BIN", "x/A.BIN.part"}},
      {{"mc-format", "card.ps2"}, 2, "card.ps2: File too large", {"card.ps2", "card.ps2.tmp"}},
  };
  const std::string tool = std::string(QOR_BINARY_DIR) + "/tool/discwright";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv = {"bash", "-c", "ulimit -f 8 && exec \"$0\" \"$@\"", tool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = testing_support::run(argv, {.cwd = dir.path()});
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.err, c.err + "\n");
    for (const auto& name : c.absent) EXPECT_FALSE(fs::exists(dir / name)) << name;
  }
  // The next run without the limit is not hindered by anything the failed one left.
  const auto r = dw({"mc-format", "card.ps2"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
