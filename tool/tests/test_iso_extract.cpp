// discwright iso-extract end to end, on images made by xorriso in the test's own folder and on copies of them
// damaged by hand.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <sstream>

#include "common/testing/testing.hpp"
#include "disc/iso/tests/iso_builder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Each line carries the length reached so far, so no two lines are equal. The final resize cuts
// the last line to give exactly n bytes.
std::string text_like(std::size_t n) {
  std::string s;
  while (s.size() < n) s += "the quick brown fox jumps over the lazy dog " + std::to_string(s.size()) + "\n";
  s.resize(n);
  return s;
}

// One test's private folder with helpers that take names relative to it. Sources, images and
// output folders live side by side in it, so a test must give them different names.
struct Fixture {
  TempDir dir;
  std::map<std::string, std::string> files;

  // Adds files to a source folder and leaves what is already there. Keys are paths with forward
  // slashes, and the parent folders are made as needed.
  void put(const std::string& folder, const std::map<std::string, std::string>& tree) {
    for (const auto& [path, content] : tree) {
      fs::create_directories((dir / folder / path).parent_path());
      write_text(dir / folder / path, content);
    }
  }
  // Builds the image `iso` from folder `src` with xorriso.
  std::vector<std::uint8_t> image(const std::string& src, const std::string& iso, int level = 2) {
    // The names go into a shell command unquoted, so they must hold no spaces or shell characters.
    // The program runs in the test folder, which keeps them relative.
    sh("xorriso -as mkisofs -quiet -iso-level " + std::to_string(level) + " -o " + iso + " " + src + " 2>/dev/null",
       {.cwd = dir.path()});
    // Returns the image as bytes, so that a test can damage a copy in memory and store it with
    // write_image under another name.
    return read_bytes(dir / iso);
  }
  // Running inside the test folder makes the messages show short relative names, which the tests
  // can compare exactly.
  RunResult tool(const std::vector<std::string>& args) { return run_discwright(args, {.cwd = dir.path()}); }
  std::string read(const std::string& rel) { return read_text(dir / rel); }
  bool exists(const std::string& rel) { return fs::exists(dir / rel); }
  void write_image(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    write_bytes(dir / name, {bytes.begin(), bytes.end()});
  }
};

// Five named files and 120 numbered ones, chosen for their edges: nested folders, empty files, and
// sizes below and above one 2048-byte sector. A directory record takes 33 bytes plus the name, so
// the records of MANY need over 5000 bytes and its directory spans several sectors.
std::map<std::string, std::string> standard_tree() {
  std::map<std::string, std::string> files = {
      {"SYSTEM.CNF", "BOOT2 = cdrom0:\\SLUS_000.00;1\r\nVER = 1.00\r\n"},
      {"DATA/SOUND.BIN", random_string(100000, 1)},
      {"DATA/EMPTY.DAT", ""},
      {"DATA/TEXT.TXT", text_like(5000)},
      {"DATA/A/B/DEEP.TXT", "deep\n"},
  };
  for (int i = 0; i < 120; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "MANY/F%03d.BIN", i);
    // Sizes grow from 0 for F000 to 3451 for F119, and F071 with 2059 bytes is the first to need a
    // second sector. The index also moves the seed, so the contents differ.
    files[name] = random_string(static_cast<std::size_t>(i) * 29, 50 + static_cast<unsigned>(i));
  }
  return files;
}

struct Line {
  std::uint64_t sector, size;
  std::string path;
};

// Reads the rows of --list by column: the sector in columns 0 to 7, the size in 9 to 20 and the
// path from 22 on. Slicing by column instead of by word keeps a path with spaces whole.
std::vector<Line> parse_list(const std::string& out) {
  std::vector<Line> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    EXPECT_GE(line.size(), 23u) << line;
    // The expectation above only records a failure. Without this skip, substr would throw on a
    // line shorter than its start column.
    if (line.size() < 23) continue;
    lines.push_back({std::stoull(line.substr(0, 8)), std::stoull(line.substr(9, 12)), line.substr(22)});
  }
  return lines;
}

// The files under a folder, except the layout files.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    // The generic form uses forward slashes on every system, so the keys match those of the source
    // trees.
    auto rel = fs::relative(e.path(), root).generic_string();
    if (rel == ".disc_meta" || rel == ".disc_layout") continue;
    files[rel] = read_text(e.path());
  }
  return files;
}

// Rebuilds the image from the extracted files, .disc_layout and .disc_meta; with sound layout files it is the
// original image byte for byte.
std::vector<std::uint8_t> rebuild(const fs::path& out) {
  std::istringstream layout(read_text(out / ".disc_layout"));
  std::string word;
  std::uint64_t sectors = 0, layer1 = 0;
  // The header is two labelled numbers, "sectors N" and "layer1 M". The labels are read into word
  // and dropped.
  layout >> word >> sectors >> word >> layer1;
  // Starting from zeros matters: a sector that neither a file nor .disc_meta fills was empty in
  // the original, and stays so here.
  std::vector<std::uint8_t> image(sectors * 2048, 0);
  std::uint64_t sector = 0, size = 0;
  std::string path;
  // Reads "file SECTOR SIZE PATH". The path is the rest of the line, so it may hold spaces, and
  // getline leaves the separating blank in front of it, which the erase removes.
  while (layout >> word >> sector >> size && std::getline(layout, path)) {
    path.erase(0, 1);
    auto data = read_text(out / path);
    EXPECT_EQ(data.size(), size) << path;
    // A file that would run past the end is left out instead of writing outside the buffer; the
    // comparison with the original image then shows the difference.
    if (sector * 2048 + data.size() <= image.size()) std::copy(data.begin(), data.end(), image.begin() + sector * 2048);
  }
  auto meta = read_bytes(out / ".disc_meta");
  // Each record is 2052 bytes: a 4-byte little-endian sector number, then the 2048 bytes of that
  // sector.
  EXPECT_EQ(meta.size() % 2052, 0u);
  std::uint32_t previous = 0;
  for (std::size_t at = 0; at + 2052 <= meta.size(); at += 2052) {
    const std::uint32_t s = iso_test::get_le32(&meta[at]);
    // Strictly rising numbers also rule out duplicates. The first record is exempt because
    // previous starts at 0 and sector 0 is a valid number.
    EXPECT_TRUE(at == 0 || s > previous) << "sectors out of order";
    previous = s;
    // A count of 2048 zero bytes means the whole sector is empty, and such a sector should have
    // been left to the zero fill.
    EXPECT_NE(std::count(meta.begin() + at + 4, meta.begin() + at + 2052, 0), 2048) << "an empty sector kept";
    if ((s + 1) * 2048ull <= image.size())
      std::copy(meta.begin() + at + 4, meta.begin() + at + 2052, image.begin() + s * 2048);
  }
  return image;
}

// Requires xorriso before each test, since all of them build at least one image with it.
class IsoExtract : public ::testing::Test {
 protected:
  void SetUp() override { QOR_REQUIRE_PROGRAMS("xorriso"); }
};

TEST_F(IsoExtract, UsageAndImageAlone) {
  Fixture f;
  const std::string usage = f.tool({"--help"}).out;
  ASSERT_TRUE(usage.starts_with("usage:\n"));
  // Each case ends up without an image: in the last one --only takes x.iso as its value, so no
  // operand is left.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"iso-extract"}, {"iso-extract", "--list", "--layout"}, {"iso-extract", "--only", "x.iso"}}) {
    auto r = f.tool(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, usage);
    EXPECT_EQ(r.out, "");
  }
  f.put("src", standard_tree());
  auto bytes = f.image("src", "disc.iso");
  // The volume descriptor starts at byte 16 * 2048 = 32768, so this copy ends 32 bytes into it.
  // The start of the descriptor is there, but its sector is incomplete.
  f.write_image("short.iso", {bytes.begin(), bytes.begin() + 32800});
  auto alone = f.tool({"iso-extract", "disc.iso"});
  EXPECT_EQ(alone.exit_code, 0);
  EXPECT_EQ(alone.out + alone.err, "");
  // --layout without OUTDIR does nothing either.
  EXPECT_EQ(f.tool({"iso-extract", "disc.iso", "--layout"}).exit_code, 0);
  EXPECT_FALSE(f.exists(".disc_meta"));
  EXPECT_FALSE(f.exists(".disc_layout"));

  // At 40000 bytes the file reaches past the descriptor sector, which ends at 34816, so it is
  // refused for its content and not for its length.
  write_text(f.dir / "plain.bin", std::string(40000, 'x'));
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"plain.bin", "[iso-extract] not ISO9660\n"},
      {"short.iso", "[iso-extract] " + iso_test::damaged("the volume descriptor is cut") + "\n"},
      {"missing.iso", "[iso-extract] missing.iso: No such file or directory\n"},
      {"src", ""},  // the system's text for a folder differs between systems
  };
  for (const auto& [image, err] : failures) {
    auto r = f.tool({"iso-extract", image});
    EXPECT_EQ(r.exit_code, 1) << image;
    if (!err.empty()) {
      EXPECT_EQ(r.err, err);
    }
    // The prefix and line feed take 15 characters, so a size over 16 proves that some message
    // stands between them, even where its wording is not compared.
    EXPECT_TRUE(r.err.starts_with("[iso-extract] ") && r.err.ends_with("\n") && r.err.size() > 16) << r.err;
  }
}

TEST_F(IsoExtract, ListsAndExtractsEveryFile) {
  Fixture f;
  auto files = standard_tree();
  f.put("src", files);
  f.image("src", "disc.iso");

  auto listed = f.tool({"iso-extract", "disc.iso", "--list"});
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_EQ(listed.err, "");
  auto lines = parse_list(listed.out);
  ASSERT_EQ(lines.size(), files.size());
  // The lookup throws on a path that was never put into the image, so an invented name fails the
  // test too.
  for (const auto& l : lines) EXPECT_EQ(files.at(l.path).size(), l.size) << l.path;
  char first[128];
  // Formats the first row again with its exact widths, because parse_list would accept other
  // padding within the columns.
  std::snprintf(first, sizeof first, "%8llu %12llu %s\n", static_cast<unsigned long long>(lines[0].sector),
                static_cast<unsigned long long>(lines[0].size), lines[0].path.c_str());
  EXPECT_TRUE(listed.out.starts_with(first)) << listed.out;
  // The two entries are the source folder and the image.
  EXPECT_EQ(std::distance(fs::directory_iterator(f.dir.path()), fs::directory_iterator()), 2) << "nothing extracted";

  auto both = f.tool({"iso-extract", "disc.iso", "out", "--list"});
  EXPECT_EQ(both.exit_code, 0);
  EXPECT_EQ(both.out, listed.out);
  EXPECT_EQ(tree_of(f.dir / "out"), files);

  // A second run replaces what is there.
  write_text(f.dir / "out/SYSTEM.CNF", "stale");
  EXPECT_EQ(f.tool({"iso-extract", "disc.iso", "out"}).exit_code, 0);
  EXPECT_EQ(tree_of(f.dir / "out"), files);
}

TEST_F(IsoExtract, OnlyMatchesFullPathsInCapitals) {
  Fixture f;
  auto files = standard_tree();
  files["STRASSE.TXT"] = "street\n";
  f.put("src", files);
  f.image("src", "disc.iso");
  // Names are split at commas and compared in capitals; empty items and names without a match are
  // passed over. The expected lists are in sorted order, because tree_of returns a map.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"system.cnf", {"SYSTEM.CNF"}},
      {"SOUND.BIN", {}},  // a bare name does not reach into folders
      {"data/sound.bin,Data/A/b/deep.txt,,NOPE", {"DATA/A/B/DEEP.TXT", "DATA/SOUND.BIN"}},
      {"\xC5\xBFystem.cnf", {"SYSTEM.CNF"}},  // U+017F LATIN SMALL LETTER LONG S is S in capitals
      {"stra\xC3\x9F"
       "e.txt",
       {"STRASSE.TXT"}},  // and the sharp s is SS
  };
  int n = 0;
  for (const auto& [only, expected] : cases) {
    SCOPED_TRACE(only);
    const std::string out = "out" + std::to_string(n++);
    // The output folder exists beforehand here; the run into a missing one comes at the end of the
    // test.
    fs::create_directories(f.dir / out);
    auto r = f.tool({"iso-extract", "disc.iso", out, "--only", only, "--list", "--layout"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The listing comes before the layout summary on the same stream, so everything from the last
    // "layout:" on is cut off before parsing.
    EXPECT_EQ(parse_list(r.out.substr(0, r.out.rfind("layout:"))).size(), files.size()) << "--list lists all";
    std::vector<std::string> got;
    for (const auto& [path, content] : tree_of(f.dir / out)) {
      got.push_back(path);
      EXPECT_EQ(content, files.at(path));
    }
    EXPECT_EQ(got, expected);
    // The layout records every file whatever --only selected.
    auto layout = read_text(f.dir / out / ".disc_layout");
    // The two extra lines are the "sectors" and "layer1" headers.
    EXPECT_EQ(static_cast<std::size_t>(std::count(layout.begin(), layout.end(), '\n')), files.size() + 2);
  }
  // A trailing --only has no value and is ignored.
  auto r = f.tool({"iso-extract", "disc.iso", "all", "--only"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(tree_of(f.dir / "all"), files);
  // An only list that matches nothing, into a folder that does not exist: the folder is made for the layout.
  auto none = f.tool({"iso-extract", "disc.iso", "absent", "--only", "NOPE", "--layout"});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.err, "");
  EXPECT_TRUE(none.out.starts_with("layout: " + std::to_string(files.size()) + " files, ")) << none.out;
  EXPECT_TRUE(read_text(f.dir / "absent" / ".disc_layout").starts_with("sectors "));
}

TEST_F(IsoExtract, LayoutRecordsWhatTheFilesDoNot) {
  Fixture f;
  auto files = standard_tree();
  f.put("src", files);
  auto bytes = f.image("src", "disc.iso", 3);

  auto r = f.tool({"iso-extract", "disc.iso", "out", "--layout"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto layout = f.read("out/.disc_layout");
  const std::uint64_t sectors = bytes.size() / 2048;
  EXPECT_TRUE(layout.starts_with("sectors " + std::to_string(sectors) + "\nlayer1 0\nfile ")) << layout;
  // File lines in ascending sector order; the empty file claims no sector.
  std::istringstream in(layout.substr(layout.find("file ")));
  std::uint64_t last = 0, sector, size;
  std::string word, path;
  std::size_t count = 0;
  // Reading the path as one word is enough here, as no name in the standard tree holds a space.
  while (in >> word >> sector >> size >> path) {
    // Equal sectors are allowed, since an empty file takes up no space and can share its number
    // with a neighbour.
    EXPECT_GE(sector, last);
    last = sector;
    EXPECT_EQ(files.at(path).size(), size);
    ++count;
  }
  EXPECT_EQ(count, files.size());
  EXPECT_NE(layout.find(" 0 DATA/EMPTY.DAT\n"), std::string::npos);

  auto meta = read_bytes(f.dir / "out/.disc_meta");
  const std::size_t kept = meta.size() / 2052;
  EXPECT_EQ(r.out, "layout: " + std::to_string(files.size()) + " files, " + std::to_string(kept) +
                       " metadata sectors, layer1=0\n");
  EXPECT_EQ(iso_test::get_le32(&meta[0]), 16u) << "xorriso leaves sectors 0-15 empty; the descriptor comes first";
  // The strongest check of the test: files, layout and metadata together must give back each byte
  // of the image.
  EXPECT_EQ(rebuild(f.dir / "out"), bytes);
  for (const auto& e : fs::recursive_directory_iterator(f.dir / "out"))
    EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();

  // A system area with data in it is kept.
  bytes[5 * 2048 + 7] = 0x42;
  f.write_image("sys.iso", bytes);
  ASSERT_EQ(f.tool({"iso-extract", "sys.iso", "sys", "--layout"}).exit_code, 0);
  auto meta2 = read_bytes(f.dir / "sys/.disc_meta");
  EXPECT_EQ(iso_test::get_le32(&meta2[0]), 5u);
  EXPECT_EQ(rebuild(f.dir / "sys"), bytes);
}

TEST_F(IsoExtract, DualLayerImage) {
  Fixture f;
  auto first = standard_tree();
  std::map<std::string, std::string> second = {{"LAYER1/BIG.BIN", random_string(300000, 77)},
                                               {"LAYER1/NOTE.TXT", "on the second layer\n"}};
  f.put("l0", first);
  f.put("l1", second);
  auto a = f.image("l0", "a.iso");
  auto b = f.image("l1", "b.iso");
  // Offset 80 of the primary volume descriptor in sector 16 holds the volume's size in sectors. It
  // must equal the file's size, so that the second layer starts exactly at sector v.
  const std::uint32_t v = iso_test::get_le32(&a[16 * 2048 + 80]);
  ASSERT_EQ(a.size(), v * 2048ull);
  // The second image is added without its 16 system sectors, so its descriptor lands at v and its
  // own sector s at v - 16 + s. That is why the tool must report layer1 as v - 16, the amount to
  // add to the second volume's sector numbers.
  a.insert(a.end(), b.begin() + 16 * 2048, b.end());
  f.write_image("dual.iso", a);

  auto r = f.tool({"iso-extract", "dual.iso", "out", "--layout", "--list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto lines = parse_list(r.out.substr(0, r.out.rfind("layout:")));
  ASSERT_EQ(lines.size(), first.size() + 2);
  EXPECT_EQ(lines[lines.size() - 2].path, "LAYER1/BIG.BIN");
  // Shows that the listed sectors count from the start of the whole image and not from the start
  // of the second volume.
  EXPECT_GE(lines.back().sector, v);
  auto all = first;
  // The two trees share no path, so the merged map holds every file of both layers.
  all.insert(second.begin(), second.end());
  EXPECT_EQ(tree_of(f.dir / "out"), all);
  EXPECT_TRUE(
      f.read("out/.disc_layout")
          .starts_with("sectors " + std::to_string(a.size() / 2048) + "\nlayer1 " + std::to_string(v - 16) + "\n"));
  EXPECT_TRUE(r.out.ends_with("metadata sectors, layer1=" + std::to_string(v - 16) + "\n"));
  EXPECT_EQ(rebuild(f.dir / "out"), a);
}

TEST_F(IsoExtract, CutFiles) {
  Fixture f;
  f.put("src", {{"A.BIN", "small"}, {"GAME.BIN", random_string(50000, 3)}});
  f.put("pad", {{"A.BIN", "small"}, {"DUMMY.DAT", random_string(50000, 4)}});
  // The same cut is made twice. A cut GAME.BIN is an error, while a cut DUMMY.DAT counts as
  // padding and gives only a warning.
  for (const std::string name : {"src", "pad"}) {
    auto bytes = f.image(name, name + ".iso");
    auto lines = parse_list(f.tool({"iso-extract", name + ".iso", "--list"}).out);
    ASSERT_EQ(lines.size(), 2u);
    // Picks the file that lies further back, so that the cut leaves the small one whole. The
    // assertion after it guards that assumption about the order in the image.
    const Line& big = lines[0].sector > lines[1].sector ? lines[0] : lines[1];
    ASSERT_NE(big.path, "A.BIN");
    // The image ends 10000 bytes into the big file.
    bytes.resize(big.sector * 2048 + 10000);
    f.write_image(name + "-cut.iso", bytes);
    auto r = f.tool({"iso-extract", name + "-cut.iso", name + "-out"});
    const std::string cut = big.path + " is cut: 10000 of 50000 bytes in the image";
    if (name == "src") {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, "[iso-extract] " + iso_test::damaged(cut) + "\n");
      // The run ends, but the bytes that exist were written under the file's name.
      EXPECT_EQ(fs::file_size(f.dir / "src-out/GAME.BIN"), 10000u);
      EXPECT_FALSE(f.exists("src-out/GAME.BIN.part"));
    } else {
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.err, "[iso-extract] warning: " + cut + " (a padding file, not needed)\n");
      EXPECT_EQ(fs::file_size(f.dir / "pad-out/DUMMY.DAT"), 10000u);
    }
    // In both runs the complete file is extracted, also where the run ends with an error.
    EXPECT_EQ(f.read(name + "-out/A.BIN"), "small");
  }
}

TEST_F(IsoExtract, DamagedDirectories) {
  Fixture f;
  f.put("src", standard_tree());
  const auto bytes = f.image("src", "disc.iso", 1);
  // These are byte offsets of directory records within the image. They stay valid for each case
  // because the damage overwrites bytes in place and never moves any.
  const std::size_t cnf = iso_test::find_record(bytes, "SYSTEM.CNF;1");
  const std::size_t data = iso_test::find_record(bytes, "DATA");
  const std::size_t a = iso_test::find_record(bytes, "A");
  ASSERT_NE(cnf, std::string::npos);
  ASSERT_NE(data, std::string::npos);
  ASSERT_NE(a, std::string::npos);

  struct Case {
    std::string name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    int exit_code;
    std::string err;
  };
  // Offsets within a record: 2 is the start sector, 10 the data length, 32 the name length and 33
  // the name. So cnf + 33 + 6 is the dot in SYSTEM.CNF. The root's own record sits at offset 156
  // of the volume descriptor.
  const std::vector<Case> cases = {
      {"colon", [&](auto& b) { b[cnf + 33 + 6] = ':'; }, 1, iso_test::damaged("invalid file name \"SYSTEM:CNF\"")},
      {"line feed", [&](auto& b) { b[cnf + 33 + 6] = '\n'; }, 1,
       iso_test::damaged("invalid file name \"SYSTEM\\nCNF\"")},
      {"escape", [&](auto& b) { b[cnf + 33] = 0x1b; }, 1, iso_test::damaged("invalid file name \"\\u{1b}YSTEM.CNF\"")},
      {"dotdot",
       [&](auto& b) {
         // Shortens the name length from 4 to 2 and overwrites the first two letters, which turns
         // DATA into "..", a name that would lead out of the output folder.
         b[data + 32] = 2;
         b[data + 33] = '.';
         b[data + 34] = '.';
       },
       1, iso_test::damaged("invalid file name \"..\"")},
      {"loop",  // DATA/A names DATA's own extent
       [&](auto& b) { std::copy(b.begin() + data + 2, b.begin() + data + 6, b.begin() + a + 2); }, 1,
       iso_test::damaged("a directory contains itself at DATA/A")},
      {"record past its directory",  // the root ends inside SYSTEM.CNF's record: the file is not listed
       [&](auto& b) { iso_test::put_le32(&b[16 * 2048 + 156 + 10], static_cast<std::uint32_t>(cnf % 2048 + 10)); }, 0,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case damages a fresh copy, so the faults do not add up.
    auto damaged_bytes = bytes;
    c.damage(damaged_bytes);
    f.write_image("bad.iso", damaged_bytes);
    // Clears the previous output, so that a folder found afterwards can only come from this run.
    fs::remove_all(f.dir / "out");
    auto r = f.tool({"iso-extract", "bad.iso", "out"});
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.err, c.err.empty() ? "" : "[iso-extract] " + c.err + "\n");
    if (c.exit_code != 0) {
      EXPECT_FALSE(f.exists("out")) << "nothing is written from a refused listing";
    }
  }
  // These two checks look at the output of the last case in the table, so the shortened root
  // directory must stay last. Its DATA record comes before the cut and is still extracted, while
  // SYSTEM.CNF is gone.
  EXPECT_FALSE(f.exists("out/SYSTEM.CNF"));
  EXPECT_TRUE(f.exists("out/DATA/SOUND.BIN"));
}

TEST_F(IsoExtract, NeverWritesOverTheImage) {
  Fixture f;
  // The image holds a file with the image's own name, so extracting into the current folder would
  // aim that file at the image being read.
  f.put("src", {{"DISC.ISO", "a file that has the image's name"}, {"OTHER.BIN", "x"}});
  auto bytes = f.image("src", "DISC.ISO");
  auto r = f.tool({"iso-extract", "DISC.ISO", "."});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "[iso-extract] ./DISC.ISO is the disc image itself; extract to another folder\n");
  // Compares the content as well, since a refusal that came after the file was opened for writing
  // would already have emptied it.
  EXPECT_EQ(read_bytes(f.dir / "DISC.ISO"), std::vector<unsigned char>(bytes.begin(), bytes.end()));

  // A folder where a file must go, and a file where a folder must go.
  fs::create_directories(f.dir / "out/OTHER.BIN");
  // The --only list leaves OTHER.BIN as the single file to write, so the failure comes from the
  // folder standing in its place.
  EXPECT_EQ(f.tool({"iso-extract", "DISC.ISO", "out", "--only", "other.bin"}).exit_code, 1);
  write_text(f.dir / "blocked", "");
  auto blocked = f.tool({"iso-extract", "DISC.ISO", "blocked"});
  EXPECT_EQ(blocked.exit_code, 1);
  EXPECT_TRUE(blocked.err.starts_with("[iso-extract] ")) << blocked.err;
}

}  // namespace
