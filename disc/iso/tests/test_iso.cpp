// The ISO 9660 reader on images made by xorriso during the run, and on hand-made damage.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <tuple>

#include <sys/stat.h>
#include <unistd.h>

#include "common/testing/testing.hpp"
#include "disc/image/image_file.hpp"
#include "disc/iso/iso.hpp"
#include "disc/iso/tests/iso_builder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using disc::IsoEntry;
using disc::MemoryImage;
using iso_test::record;

// A source tree with nested folders, an empty file and a folder of many files (a directory of several sectors).
std::map<std::string, std::string> make_tree(const fs::path& root, bool long_names, unsigned seed) {
  std::map<std::string, std::string> files = {
      {"SYSTEM.CNF", "BOOT2 = cdrom0:\\SLUS_000.00;1\r\nVER = 1.00\r\n"},
      {"DATA/SOUND.BIN", random_string(100000, seed)},
      {"DATA/EMPTY.DAT", ""},
      {"DATA/A/B/C/D/DEEP.TXT", "deep\n"},
  };
  for (int i = 0; i < 200; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "MANY/F%03d.BIN", i);
    files[name] = random_string(static_cast<std::size_t>(i) * 37, seed * 1000 + static_cast<unsigned>(i));
  }
  if (long_names) files["DATA/A_LONGER_NAME_THAN_8.TXT"] = "long\n";
  for (const auto& [path, content] : files) {
    fs::create_directories((root / path).parent_path());
    write_text(root / path, content);
  }
  return files;
}

std::vector<std::uint8_t> xorriso_image(const fs::path& src, const fs::path& iso, int level) {
  sh("xorriso -as mkisofs -quiet -iso-level " + std::to_string(level) + " -o '" + iso.string() + "' '" + src.string() +
     "' 2>/dev/null");
  return read_bytes(iso);
}

disc::IsoListing list_ok(const std::vector<std::uint8_t>& bytes) {
  MemoryImage image(bytes);
  auto listing = disc::list_iso_entries(image);
  EXPECT_TRUE(listing) << listing.error().text;
  return listing ? *listing : disc::IsoListing{};
}

std::string list_error(const std::vector<std::uint8_t>& bytes) {
  MemoryImage image(bytes);
  auto listing = disc::list_iso_entries(image);
  EXPECT_FALSE(listing);
  return listing ? std::string("(listed)") : listing.error().text;
}

// Every listed file has the source's bytes at its sector, and the listing names exactly the source's files.
void expect_matches(const std::vector<std::uint8_t>& bytes, const std::vector<IsoEntry>& entries,
                    const std::map<std::string, std::string>& files) {
  MemoryImage image(bytes);
  std::map<std::string, std::string> seen;
  for (const auto& e : entries) {
    auto data = disc::read_image_at(image, e.first_sector * 2048, e.size);
    ASSERT_TRUE(data);
    seen[e.path] = std::string(data->begin(), data->end());
  }
  EXPECT_EQ(seen.size(), entries.size()) << "a path is listed twice";
  EXPECT_EQ(seen, files);
}

TEST(IsoReader, ListsXorrisoImagesOfEveryLevel) {
  QOR_REQUIRE_PROGRAMS("xorriso");
  for (int level : {1, 2, 3}) {
    SCOPED_TRACE("level " + std::to_string(level));
    TempDir dir;
    auto files = make_tree(dir / "src", level > 1, static_cast<unsigned>(level));
    auto bytes = xorriso_image(dir / "src", dir / "disc.iso", level);
    auto listing = list_ok(bytes);
    EXPECT_EQ(listing.layer1_offset, 0u);
    expect_matches(bytes, listing.entries, files);
    // Depth first in directory order: DATA's subtree comes before its later records, MANY after DATA.
    std::vector<std::string> paths;
    for (const auto& e : listing.entries) paths.push_back(e.path);
    auto at = [&](const std::string& p) { return std::find(paths.begin(), paths.end(), p) - paths.begin(); };
    EXPECT_LT(at("DATA/A/B/C/D/DEEP.TXT"), at("DATA/EMPTY.DAT"));
    EXPECT_LT(at("DATA/SOUND.BIN"), at("MANY/F000.BIN"));
    EXPECT_EQ(paths.back(), "SYSTEM.CNF");
    for (const auto& e : listing.entries)
      if (e.path == "DATA/EMPTY.DAT") {
        EXPECT_EQ(e.size, 0u);
      }
  }
}

// A PS2 dual-layer image: the first layer's volume, then the second layer from its sector 16 on, so that the
// second descriptor lies at the first layer's volume space size V and its sector 0 at V - 16.
TEST(IsoReader, ListsBothLayersOfADualLayerImage) {
  QOR_REQUIRE_PROGRAMS("xorriso");
  TempDir dir;
  auto files0 = make_tree(dir / "l0", false, 7);
  fs::create_directories(dir / "l1/SECOND");
  write_text(dir / "l1/SECOND/TAIL.BIN", random_string(70000, 9));
  write_text(dir / "l1/SYSTEM.CNF", "second layer copy\n");
  auto a = xorriso_image(dir / "l0", dir / "a.iso", 2);
  auto b = xorriso_image(dir / "l1", dir / "b.iso", 2);
  const std::uint32_t v = iso_test::get_le32(&a[16 * 2048 + 80]);
  ASSERT_EQ(a.size(), std::size_t{v} * 2048);
  std::vector<std::uint8_t> dual = a;
  dual.insert(dual.end(), b.begin() + 16 * 2048, b.end());

  auto listing = list_ok(dual);
  EXPECT_EQ(listing.layer1_offset, v - 16);
  ASSERT_EQ(listing.entries.size(), files0.size() + 2);
  std::vector<IsoEntry> first(listing.entries.begin(), listing.entries.end() - 2);
  expect_matches(dual, first, files0);
  // The second layer's files come last, with their sectors moved by V - 16, and the name both layers hold is
  // listed twice.
  const auto& tail = listing.entries[listing.entries.size() - 2];
  const auto& cnf = listing.entries.back();
  EXPECT_EQ(tail.path, "SECOND/TAIL.BIN");
  EXPECT_EQ(cnf.path, "SYSTEM.CNF");
  EXPECT_GE(tail.first_sector, v);
  expect_matches(dual, {tail, cnf},
                 {{"SECOND/TAIL.BIN", random_string(70000, 9)}, {"SYSTEM.CNF", "second layer copy\n"}});
  auto alone = list_ok(a);
  EXPECT_EQ(alone.layer1_offset, 0u);
  EXPECT_EQ(alone.entries.size(), files0.size());
}

TEST(IsoReader, TruncatedImages) {
  QOR_REQUIRE_PROGRAMS("xorriso");
  TempDir dir;
  make_tree(dir / "src", false, 3);
  auto bytes = xorriso_image(dir / "src", dir / "disc.iso", 1);
  auto cut = [&](std::size_t n) { return std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + n); };
  EXPECT_EQ(list_error({}), "not ISO9660");
  EXPECT_EQ(list_error(cut(32773)), "not ISO9660");
  EXPECT_EQ(list_error(cut(32774)), iso_test::damaged("the volume descriptor is cut"));
  EXPECT_EQ(list_error(cut(32957)), iso_test::damaged("the volume descriptor is cut"));
  // Cut before the directories: what remains is listed, without an error.
  EXPECT_TRUE(list_ok(cut(32958)).entries.empty());
  // Cut inside the file data: the listing is whole; the files' bytes come out short.
  auto whole = list_ok(bytes);
  auto most = list_ok(cut(bytes.size() - 4096));
  EXPECT_EQ(most.entries, whole.entries);

  std::vector<std::uint8_t> other(40000, 0);
  std::memcpy(&other[32769], "CD002", 5);
  EXPECT_EQ(list_error(other), "not ISO9660");
}

// A small hand-made image: root at sector 20, volume space size 40 unless told otherwise.
struct Hand {
  iso_test::Image image{40};
  Hand() { image.descriptor(16, 40, 20, 2048); }
  void root(const std::vector<std::vector<std::uint8_t>>& records) {
    auto size = image.directory(20, 20, records);
    iso_test::put_le32(image.sector(16) + 156 + 10, size);
  }
};

TEST(IsoReader, NamesAreDecodedAndChecked) {
  {
    Hand h;
    h.root({record("SYSTEM.CNF;1", 30, 5, false), record("CAF\xE9.BIN;1", 31, 0, false)});
    auto listing = list_ok(h.image.bytes);
    ASSERT_EQ(listing.entries.size(), 2u);
    EXPECT_EQ(listing.entries[0], (IsoEntry{"SYSTEM.CNF", 30, 5}));
    EXPECT_EQ(listing.entries[1].path, "CAF\xEF\xBF\xBD.BIN");
  }
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"A:B;1", "\"A:B\""},
      {std::string("A\0B", 3), "\"A\\0B\""},
      {";1", "\"\""},
      {"..", "\"..\""},
      {".", "\".\""},
      {"A/B", "\"A/B\""},
      {"A\\B", "\"A\\\\B\""},
      {"Q\"\t\r\n:", "\"Q\\\"\\t\\r\\n:\""},
      {"X\x1f\x7f:", "\"X\\u{1f}\\u{7f}:\""},
      // Control characters alone: a line feed would forge a line of .disc_layout, an escape a terminal sequence.
      {"A\nfile 0 999 EVIL;1", "\"A\\nfile 0 999 EVIL\""},
      {"\x1b[31mRED", "\"\\u{1b}[31mRED\""},
      {"DEL\x7f", "\"DEL\\u{7f}\""},
  };
  for (const auto& [id, shown] : refused) {
    SCOPED_TRACE(shown);
    Hand h;
    h.root({record("GOOD.BIN;1", 30, 5, false), record(id, 31, 1, false)});
    EXPECT_EQ(list_error(h.image.bytes), iso_test::damaged("invalid file name " + shown));
  }
  // An identifier that does not fit its record is empty, and so refused.
  Hand h;
  auto r = record("LONG.BIN", 30, 1, false);
  r[32] = 200;
  h.root({r});
  EXPECT_EQ(list_error(h.image.bytes), iso_test::damaged("invalid file name \"\""));
}

TEST(IsoReader, ZeroLengthByteSkipsToTheNextSectorAndCutRecordsEndTheirDirectory) {
  Hand h;
  auto size = h.image.directory(22, 20, {record("A.BIN", 30, 1, false)});
  // After A.BIN: a zero byte, then a record in the same sector that must not be seen, then one in the next.
  std::uint8_t* sec = h.image.sector(22);
  std::size_t end = 34 + 34 + 38;  // ".", ".." and A.BIN
  auto hidden = record("HIDDEN.BIN", 31, 1, false);
  std::memcpy(sec + end + 1, hidden.data(), hidden.size());
  auto next = record("NEXT.BIN", 32, 1, false);
  std::memcpy(h.image.sector(23), next.data(), next.size());
  size = 2 * 2048;
  // The sub-directory C declares 88 bytes, and its third record runs past them.
  h.image.directory(24, 20, {record("OVER.BIN", 33, 1, false)});
  h.root({record("B", 22, size, true), record("C", 24, 88, true), record("Z.BIN", 34, 7, false)});
  auto listing = list_ok(h.image.bytes);
  std::vector<std::string> paths;
  for (const auto& e : listing.entries) paths.push_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"B/A.BIN", "B/NEXT.BIN", "Z.BIN"}));
}

TEST(IsoReader, DepthLimitAndLoops) {
  // A chain of directories D1/D2/... with a file at the bottom.
  auto chain = [](int levels) {
    iso_test::Image image(64);
    image.descriptor(16, 64, 20, 2048);
    std::string path;
    for (int d = 0; d <= levels; ++d) {
      std::vector<std::vector<std::uint8_t>> records;
      if (d < levels) {
        records.push_back(record("D" + std::to_string(d + 1), static_cast<std::uint32_t>(21 + d), 2048, true));
      } else {
        records.push_back(record("BOTTOM.BIN;1", 10, 3, false));
      }
      image.directory(static_cast<std::size_t>(20 + d), static_cast<std::uint32_t>(d == 0 ? 20 : 19 + d), records);
    }
    return image.bytes;
  };
  auto ok = list_ok(chain(32));
  ASSERT_EQ(ok.entries.size(), 1u);
  EXPECT_TRUE(ok.entries[0].path.ends_with("D31/D32/BOTTOM.BIN"));
  std::string deep;
  for (int d = 1; d <= 33; ++d) deep += (d > 1 ? "/D" : "D") + std::to_string(d);
  EXPECT_EQ(list_error(chain(33)), iso_test::damaged("directories nested deeper than 32 levels at " + deep));

  // A directory that names the root again.
  Hand loop;
  loop.image.directory(22, 20, {record("BACK", 20, 2048, true)});
  loop.root({record("SUB", 22, 2048, true)});
  EXPECT_EQ(list_error(loop.image.bytes), iso_test::damaged("a directory contains itself at SUB/BACK"));

  // No cycle, but every directory names the next one many times over: 60^6 walks without a bound.
  iso_test::Image fan(64);
  fan.descriptor(16, 64, 20, 2048);
  for (int d = 0; d < 6; ++d) {
    std::vector<std::vector<std::uint8_t>> records;
    for (int i = 0; i < 60; ++i)
      records.push_back(record("N" + std::to_string(i), static_cast<std::uint32_t>(30 + 4 * (d + 1)), 8192, true));
    fan.directory(static_cast<std::size_t>(d == 0 ? 20 : 30 + 4 * d), 20, records);
  }
  fan.directory(54, 20, {record("LEAF.BIN", 10, 1, false)});
  auto text = list_error(fan.bytes);
  EXPECT_NE(text.find("over and over"), std::string::npos) << text;
}

TEST(IsoReader, SizesFromTheImageNeverOutgrowIt) {
  // The root claims 4 GiB; only what the image holds is read.
  Hand h;
  h.root({record("A.BIN;1", 30, 0xFFFFFFFFu, false), record("FAR", 0xFFFFFF00u, 0xFFFFFFFFu, true)});
  iso_test::put_le32(h.image.sector(16) + 156 + 10, 0xFFFFFFFFu);
  auto listing = list_ok(h.image.bytes);
  ASSERT_EQ(listing.entries.size(), 1u);
  EXPECT_EQ(listing.entries[0], (IsoEntry{"A.BIN", 30, 0xFFFFFFFFu}));
  MemoryImage image(h.image.bytes);
  auto data = disc::read_image_at(image, 30 * 2048, 0xFFFFFFFFu);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->size(), 10u * 2048);
}

TEST(IsoReader, SecondDescriptor) {
  // Volume space size past the end: single layer.
  Hand far;
  far.image.descriptor(16, 1000, 20, 2048);
  far.root({record("A.BIN", 30, 1, false)});
  EXPECT_EQ(list_ok(far.image.bytes).layer1_offset, 0u);

  // A second descriptor at V = 30 whose root (its sector 4) lies at image sector 30 - 16 + 4 = 18.
  Hand two;
  two.image.descriptor(16, 30, 20, 2048);
  two.root({record("A.BIN", 25, 1, false)});
  two.image.descriptor(30, 30, 4, 2048);
  two.image.directory(18, 4, {record("B.BIN", 10, 2, false)});
  auto listing = list_ok(two.image.bytes);
  EXPECT_EQ(listing.layer1_offset, 14u);
  EXPECT_EQ(listing.entries, (std::vector<IsoEntry>{{"A.BIN", 25, 1}, {"B.BIN", 24, 2}}));

  auto cut = std::vector<std::uint8_t>(two.image.bytes.begin(), two.image.bytes.begin() + 30 * 2048 + 100);
  EXPECT_EQ(list_error(cut), iso_test::damaged("the second layer's volume descriptor is cut"));
}

TEST(IsoReader, ReadsAnOpenFile) {
  TempDir dir;
  Hand h;
  h.root({record("A.BIN;1", 30, 5, false)});
  std::memcpy(h.image.sector(30), "hello", 5);
  write_bytes(dir / "x.iso", {h.image.bytes.begin(), h.image.bytes.end()});
  auto file = disc::ImageFile::open(dir / "x.iso");
  ASSERT_TRUE(file);
  auto listing = disc::list_iso_entries(*file);
  ASSERT_TRUE(listing);
  auto bytes = disc::read_image_at(*file, 30 * 2048, 5);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "hello");
  EXPECT_FALSE(disc::ImageFile::open(dir / "missing.iso"));
  EXPECT_FALSE(disc::ImageFile::open(dir.path()));
}

}  // namespace

namespace {

// A directory of more than 1 MiB: parsed through more than one window, with records near every window edge.
TEST(IsoReader, LargeDirectoryIsListedWhole) {
  const std::size_t dir_sectors = 800;
  iso_test::Image image(20 + dir_sectors + 1);
  image.descriptor(16, static_cast<std::uint32_t>(20 + dir_sectors + 1), 20, 0);
  std::vector<std::vector<std::uint8_t>> records;
  std::vector<std::string> names;
  for (std::size_t i = 0; names.size() < 24000; ++i) {
    // Names of varying length so that records end at every offset of a sector.
    std::string name = "F" + std::to_string(i) + std::string(i % 23, 'X') + ".BIN";
    names.push_back(name);
    records.push_back(record(name + ";1", 10, static_cast<std::uint32_t>(i), false));
  }
  const std::uint32_t size = image.directory(20, 20, records);
  ASSERT_LE(size, dir_sectors * 2048);
  ASSERT_GT(size, 1u << 20);
  iso_test::put_le32(image.sector(16) + 156 + 10, size);
  auto listing = list_ok(image.bytes);
  ASSERT_EQ(listing.entries.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    ASSERT_EQ(listing.entries[i].path, names[i]);
    ASSERT_EQ(listing.entries[i].size, i);
  }
}

// The copy into an output file stops at the end of the image and writes where it is told to, on a disk
// folder and on tmpfs alike.
TEST(IsoReader, CopiesRangesIntoOutputs) {
  std::vector<fs::path> folders = {fs::temp_directory_path()};
  if (fs::is_directory("/dev/shm")) folders.push_back("/dev/shm");
  TempDir out_dir;
  const std::string content = random_string(3 * 1024 * 1024 + 123, 5);
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder.string());
    const fs::path image_path = folder / ("qor-iso-copy-" + std::to_string(::getpid()) + ".img");
    write_text(image_path, content);
    auto image = disc::ImageFile::open(image_path);
    ASSERT_TRUE(image);
    for (auto [offset, count, expected] :
         std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>>{{0, content.size(), content.size()},
                                                                              {4096, 2 * 1024 * 1024, 2 * 1024 * 1024},
                                                                              {content.size() - 100, 5000, 100},
                                                                              {content.size() + 1, 10, 0}}) {
      auto out = common::AtomicOutput::create(out_dir / "x.bin", out_dir / "x.bin.part");
      ASSERT_TRUE(out);
      auto copied = image->copy_to(offset, count, *out, 7);
      ASSERT_TRUE(copied);
      EXPECT_EQ(*copied, expected);
      ASSERT_FALSE(out->commit_unsynced());
      const auto from = std::min<std::uint64_t>(offset, content.size());
      const std::string written = read_text(out_dir / "x.bin");
      EXPECT_EQ(written.substr(std::min<std::size_t>(7, written.size())), content.substr(from, expected));
    }
    fs::remove(image_path);
  }
}

// The holes of a sparse image stay holes in the copy, and a copy that ends in a hole has its full length.
TEST(IsoReader, CopyKeepsTheHolesOfASparseImage) {
  TempDir dir;
  const fs::path image_path = dir / "sparse.img";
  const std::uint64_t length = std::uint64_t{64} << 20;
  const std::string head = random_string(5000, 8), middle = random_string(70000, 9);
  {
    std::ofstream f(image_path, std::ios::binary);
    f.write(head.data(), static_cast<std::streamsize>(head.size()));
    f.seekp(20 << 20);
    f.write(middle.data(), static_cast<std::streamsize>(middle.size()));
  }
  fs::resize_file(image_path, length);
  auto image = disc::ImageFile::open(image_path);
  ASSERT_TRUE(image);
  auto out = common::AtomicOutput::create(dir / "x.bin", dir / "x.bin.part");
  ASSERT_TRUE(out);
  auto copied = image->copy_to(100, length - 100, *out);
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, length - 100);
  ASSERT_FALSE(out->commit_unsynced());
  EXPECT_EQ(fs::file_size(dir / "x.bin"), length - 100);
  std::string expected(static_cast<std::size_t>(length - 100), '\0');
  expected.replace(0, head.size() - 100, head.substr(100));
  expected.replace((20 << 20) - 100, middle.size(), middle);
  EXPECT_TRUE(read_text(dir / "x.bin") == expected);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "x.bin").c_str(), &st), 0);
  EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, std::uint64_t{4} << 20);
}

// A file over 4 GiB is recorded in several extents, all but the last flagged "more to come" (0x80): one entry
// of the whole size, its extents in record order. A chain broken off is refused.
TEST(IsoReader, JoinsTheExtentsOfAFileRecordedInPieces) {
  auto piece = [](std::string_view id, std::uint32_t extent, std::uint32_t size, bool more) {
    auto r = record(id, extent, size, false);
    if (more) r[25] |= 0x80;
    return r;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> records;
    std::string error;  // empty: listed
  };
  const std::vector<Case> cases = {
      {"joined",
       {piece("BIG.BIN;1", 30, 4096, true), piece("BIG.BIN;1", 32, 4096, true), piece("BIG.BIN;1", 34, 100, false),
        piece("SMALL.BIN;1", 36, 10, false)},
       ""},
      {"last piece missing",
       {piece("BIG.BIN;1", 30, 4096, true)},
       iso_test::damaged("the extents of BIG.BIN are broken off (a file over 4 GiB recorded in pieces)")},
      {"another name between",
       {piece("BIG.BIN;1", 30, 4096, true), piece("OTHER.BIN;1", 32, 10, false)},
       iso_test::damaged("the extents of BIG.BIN are broken off (a file over 4 GiB recorded in pieces)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    iso_test::Image image(40);
    const std::uint32_t size = image.directory(20, 20, c.records);
    image.descriptor(16, 40, 20, size);
    if (!c.error.empty()) {
      EXPECT_EQ(list_error(image.bytes), c.error);
      continue;
    }
    auto listing = list_ok(image.bytes);
    ASSERT_EQ(listing.entries.size(), 2u);
    const IsoEntry& big = listing.entries[0];
    EXPECT_EQ(big.path, "BIG.BIN");
    EXPECT_EQ(big.first_sector, 30u);
    EXPECT_EQ(big.size, 4096u * 2 + 100);
    EXPECT_EQ(big.extents, (std::vector<disc::IsoExtent>{{30, 4096}, {32, 4096}, {34, 100}}));
    EXPECT_TRUE(disc::iso_entry_is_contiguous(big));
    EXPECT_EQ(listing.entries[1], (IsoEntry{"SMALL.BIN", 36, 10, {}}));
    EXPECT_EQ(disc::iso_entry_extents(listing.entries[1]), (std::vector<disc::IsoExtent>{{36, 10}}));
  }
  IsoEntry apart{"X", 30, 200, {{30, 100}, {40, 100}}};
  EXPECT_FALSE(disc::iso_entry_is_contiguous(apart));
  IsoEntry odd{"X", 30, 200, {{30, 100}, {31, 100}}};  // a piece that does not fill its last sector
  EXPECT_FALSE(disc::iso_entry_is_contiguous(odd));
}

}  // namespace
