// The disc-image check on images authored by xorriso and chdman during the run, with boot executables made by
// the MIPS cross toolchain, and on hand-made damage.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/testing/testing.hpp"
#include "disc/chd/chd.hpp"
#include "disc/iso/tests/iso_builder.hpp"
#include "launcher/disc_jobs/disc_check.hpp"
#include "launcher/disc_jobs/tests/disc_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;
namespace df = disc_fixtures;
using launcher::IsoCheck;
using launcher::IsoProblem;

// Feeds authored, renamed, cut and damaged disc images to launcher::check_disc_image and compares
// the verdict: accepted or not, the reason, the digest, the translation flag and the edition.
// Discs builds the images, which the tests share through g, so those that need damage write copies
// into subfolders of its directory. md5_of_disc() works out the expected digest from the boot name
// and the executable, apart from any image. Size limits are tried on hand-built sparse images, and
// the closing tests call the BOOT2, edition and directory parsers directly on small inputs.
struct Discs {
  static std::vector<std::string> tools() { return df::kDiscTools; }
  Discs() {
    const fs::path d = dir.path();
    exe = df::make_executables(d / "exe");
    reference = df::make_game_disc(d, "reference.iso", "SCUS_912.04", exe.reference);
    translated = df::make_game_disc(d, "translated.iso", "SCUS_912.04", exe.translated);
    modified = df::make_game_disc(d, "modified.iso", "SCUS_912.04", exe.modified);
    // The executable is the reference one on purpose: the boot name alone has to mark this disc as
    // another edition.
    japan = df::make_game_disc(d, "japan.iso", "slpm_641.52", exe.reference);
    europe = df::make_game_disc(d, "europe.iso", "SCES_588.21", exe.reference);
    no_cnf = df::make_iso(d, "no_cnf.iso", {{"SCUS_912.04", exe.reference}});
    // Differs from an accepted line in the missing 2 alone; the device and the file name are right
    // and the executable is on the disc.
    ts::write_text(d / "boot1.cnf", "BOOT = cdrom0:\\SCUS_912.04;1\r\n");
    boot1 = df::make_iso(d, "boot1.iso", {{"SYSTEM.CNF", d / "boot1.cnf"}, {"SCUS_912.04", exe.reference}});
    ts::write_text(d / "cdrom1.cnf", "BOOT2 = cdrom1:\\SCUS_912.04;1\r\n");
    cdrom1 = df::make_iso(d, "cdrom1.iso", {{"SYSTEM.CNF", d / "cdrom1.cnf"}, {"SCUS_912.04", exe.reference}});
    // The comment line takes 2100 bytes and its line end 2, so the real configuration starts at
    // offset 2102, past the first 2048 bytes.
    ts::write_text(d / "late.cnf", std::string(2100, '#') + "\r\n" + df::system_cnf("SCUS_912.04"));
    late_boot = df::make_iso(d, "late.iso", {{"SYSTEM.CNF", d / "late.cnf"}, {"SCUS_912.04", exe.reference}});
    // The configuration names a boot file that is not put on this disc, which separates a missing
    // executable from a missing SYSTEM.CNF.
    ts::write_text(d / "missing.cnf", df::system_cnf("SCUS_912.04"));
    missing_exe = df::make_iso(d, "missing.iso", {{"SYSTEM.CNF", d / "missing.cnf"}});
    // The digest takes in the boot name as it is spelt, so the same executable under a lower-case
    // name gives another digest and counts as modified.
    lower_name = df::make_game_disc(d, "lower.iso", "scus_912.04", exe.reference);
    cd_chd = df::make_chd(reference, d / "reference-cd.chd", true);
    // Hunks of 2048 bytes hold one sector each, so a sector number is also a hunk number. The
    // damage test depends on this.
    raw_chd = df::make_chd(reference, d / "reference-raw.chd", false, "2048");
  }
  ts::TempDir dir;
  df::Executables exe;
  fs::path reference, translated, modified, japan, europe, no_cnf, boot1, cdrom1, late_boot, missing_exe;
  fs::path lower_name, cd_chd, raw_chd;
};

// Changes one byte in place; the file must exist and the offset lie inside it. XOR with a value
// other than zero makes the new byte differ from the old whatever that was.
void flip_byte(const fs::path& file, std::uint64_t at) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(at));
  char c = 0;
  f.get(c);
  // Reading moved the position on by one, so it is set back. A file stream also needs a seek
  // between a read and a write.
  f.seekp(static_cast<std::streamoff>(at));
  f.put(static_cast<char>(c ^ 0x5A));
}

// Damages the stored data of a CHD hunk.
void damage_hunk(const fs::path& chd, std::uint32_t hunk) {
  auto image = disc::open_chd(chd);
  ASSERT_TRUE(image) << image.error().text;
  const disc::ChdMapEntry& e = image->map.at(hunk);
  // A hunk may have no stored data of its own, and then there is nothing to damage at its offset.
  // The length also keeps the chosen middle byte inside the entry: length 5 gives byte 2.
  ASSERT_GT(e.length, 4u) << "hunk " << hunk << " has no data of its own (kind " << int(e.kind) << ")";
  flip_byte(chd, e.offset + e.length / 2);
}

class DiscCheck : public df::ImageSuite<Discs> {
 protected:
  static IsoCheck check(const fs::path& p) { return launcher::check_disc_image(p.string()); }
  // Joins the boot name and the executable's bytes with no separator and takes the MD5 of the
  // whole. For SCUS_912.04 the executable therefore starts at byte 11 of the hashed data.
  static std::string md5_of_disc(const std::string& boot, const fs::path& exe) {
    std::vector<std::uint8_t> bytes(boot.begin(), boot.end());
    auto e = ts::read_bytes(exe);
    bytes.insert(bytes.end(), e.begin(), e.end());
    return launcher::md5_hex(bytes);
  }
};

TEST_F(DiscCheck, TheReferenceDiscIsTheOneTheDigestNames) {
  // The built-in digest is the reference disc's: when the toolchain or the reference game changes, both move.
  EXPECT_EQ(md5_of_disc("SCUS_912.04", g->exe.reference), launcher::expected_boot_digest);
  IsoCheck c = check(g->reference);
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.reason, IsoProblem::none);
  EXPECT_EQ(c.hash, launcher::expected_boot_digest);
  EXPECT_FALSE(c.translation);
  EXPECT_EQ(c.edition, "");
  EXPECT_EQ(ts::read_bytes(g->reference).size() > 0, true);
}

TEST_F(DiscCheck, VerdictsOfAuthoredDiscs) {
  struct Case {
    const char* what;
    fs::path path;
    bool ok, translation;
    IsoProblem reason;
    std::string edition;
    // Says whether a digest is expected at all: the cases that read a whole executable have one,
    // even when it is then refused as modified.
    bool has_hash;
  };
  const fs::path d = g->dir.path();
  // The folder has the extension of an image, so it is refused for being a folder and not for its
  // name.
  fs::create_directories(d / "folder.iso");
  const Case cases[] = {
      {"translation: same code, other data", g->translated, true, true, IsoProblem::none, "", true},
      {"reference executable, boot name spelt in lower case", g->lower_name, false, false, IsoProblem::modified, "",
       true},
      {"changed code", g->modified, false, false, IsoProblem::modified, "", true},
      {"Japanese edition, lower-case boot name", g->japan, false, false, IsoProblem::other_edition, "Japan", false},
      {"European edition", g->europe, false, false, IsoProblem::other_edition, "Europe / Australia", false},
      {"no SYSTEM.CNF", g->no_cnf, false, false, IsoProblem::other_game, "", false},
      {"BOOT line without the 2", g->boot1, false, false, IsoProblem::other_game, "", false},
      {"cdrom1 device", g->cdrom1, false, false, IsoProblem::other_game, "", false},
      {"BOOT2 beyond the first 2048 bytes", g->late_boot, false, false, IsoProblem::other_game, "", false},
      {"boot file not on the disc", g->missing_exe, false, false, IsoProblem::no_executable, "", false},
      {"a folder", d / "folder.iso", false, false, IsoProblem::not_found, "", false},
      {"nothing there", d / "nothing.iso", false, false, IsoProblem::not_found, "", false},
      {"CD CHD", g->cd_chd, true, false, IsoProblem::none, "", true},
      {"raw CHD", g->raw_chd, true, false, IsoProblem::none, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IsoCheck r = check(c.path);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.translation, c.translation);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.edition, c.edition);
    EXPECT_EQ(!r.hash.empty(), c.has_hash);
  }
  // A translation is accepted although its digest is not the built-in one; the digest reported is
  // still that of its own executable.
  EXPECT_EQ(check(g->translated).hash, md5_of_disc("SCUS_912.04", g->exe.translated));
  // Reading through a CHD must give the very bytes of the ISO it was made from, so the digest is
  // the same.
  EXPECT_EQ(check(g->cd_chd).hash, launcher::expected_boot_digest);
}

TEST_F(DiscCheck, PathTextAndExtensionDecideTheKind) {
  const fs::path d = g->dir.path() / "kinds";
  fs::create_directories(d);
  // An ISO under a CHD name. The extension is matched without regard to case, so the file is
  // opened as a CHD and refused as one.
  fs::copy_file(g->reference, d / "disc.CHD");
  // A name that is nothing but .chd has no extension in std::filesystem terms, so the file is read
  // as an ISO. In disc.chd.bak the extension is .bak, with the same result.
  fs::copy_file(g->reference, d / ".chd");
  fs::copy_file(g->reference, d / "disc.chd.bak");
  // The reverse mix-up: contents are not sniffed, so a CHD named .iso is read as a plain image and
  // fails on its format.
  fs::copy_file(g->cd_chd, d / "image.iso");
  fs::copy_file(g->raw_chd, d / "upper.CHD");
  // Trimming covers U+3000, the ideographic space, as well as ASCII blanks, so this text counts as
  // empty and not as a missing file.
  EXPECT_EQ(launcher::check_disc_image(" \t\u3000").reason, IsoProblem::empty);
  EXPECT_EQ(launcher::check_disc_image("").reason, IsoProblem::empty);
  EXPECT_TRUE(launcher::check_disc_image("  " + g->reference.string() + "\n").ok);
  EXPECT_EQ(check(d / "disc.CHD").reason, IsoProblem::chd);
  EXPECT_TRUE(check(d / ".chd").ok);
  EXPECT_TRUE(check(d / "disc.chd.bak").ok);
  EXPECT_EQ(check(d / "image.iso").reason, IsoProblem::format);
  EXPECT_TRUE(check(d / "upper.CHD").ok);
}

TEST_F(DiscCheck, DamagedAndTruncatedImages) {
  const fs::path d = g->dir.path() / "damage";
  fs::create_directories(d);
  auto bytes = ts::read_bytes(g->reference);
  // The size is capped at the length of the image, so the copied range stays inside the bytes.
  auto cut = [&](const std::string& name, std::size_t size) {
    ts::write_bytes(d / name, std::vector<unsigned char>(bytes.begin(), bytes.begin() + std::min(size, bytes.size())));
    return d / name;
  };
  // Sector 16, which holds the volume descriptor, ends at 17 * 2048 = 34816, so this image is one
  // byte short of it.
  EXPECT_EQ(check(cut("short.iso", 34815)).reason, IsoProblem::format);
  const std::size_t exe_at = iso_test::find_record(bytes, "SCUS_912.04;1");
  ASSERT_NE(exe_at, std::string::npos);
  // In an ISO 9660 directory record the little-endian start sector is at offset 2. It is kept to
  // find the executable's hunk further down.
  const std::uint32_t extent = iso_test::get_le32(&bytes[exe_at + 2]);
  // Cut right after the root directory: SYSTEM.CNF and the executable lie beyond.
  const std::size_t root_at = 16 * 2048 + 156;
  // The root directory's own record lies at offset 156 of the volume descriptor, here byte 32924
  // of the image, with its start sector at the same offset 2.
  const std::uint32_t root_extent = iso_test::get_le32(&bytes[root_at + 2]);
  // With a root directory at sector 23 the image would be cut to 24 * 2048 = 49152 bytes.
  // SYSTEM.CNF is still listed but cannot be read, which gives the same answer as a disc without
  // one.
  EXPECT_EQ(check(cut("cut-root.iso", (root_extent + 1) * 2048)).reason, IsoProblem::other_game);

  auto bad_descriptor = bytes;
  // Byte 1 of the descriptor begins the CD001 signature.
  bad_descriptor[16 * 2048 + 1] = 'X';
  ts::write_bytes(d / "bad-pvd.iso", bad_descriptor);
  EXPECT_EQ(check(d / "bad-pvd.iso").reason, IsoProblem::format);

  ts::write_text(d / "text.chd", "this is not a CHD image at all, only text");
  EXPECT_EQ(check(d / "text.chd").reason, IsoProblem::chd);

  // A hunk that fails its check: while sector 16 is read, and while the executable is read (one sector a hunk).
  fs::copy_file(g->raw_chd, d / "pvd.chd");
  damage_hunk(d / "pvd.chd", 16);
  EXPECT_EQ(check(d / "pvd.chd").reason, IsoProblem::format);
  fs::copy_file(g->raw_chd, d / "exe.chd");
  // The executable's first sector number serves as the hunk number, as the copied CHD has one
  // sector in each hunk.
  damage_hunk(d / "exe.chd", extent);
  IsoCheck c = check(d / "exe.chd");
  EXPECT_EQ(c.reason, IsoProblem::no_executable);
  // A read that breaks off must not leave a digest of the part read so far.
  EXPECT_EQ(c.hash, "");
}

TEST_F(DiscCheck, ExecutableSizeLimits) {
  // Hand-made: the executable's root entry names a size and an extent; the image is sparse beyond its head.
  const fs::path d = g->dir.path() / "limits";
  fs::create_directories(d);
  auto make = [&](const std::string& name, std::uint32_t exe_size, std::uint64_t file_size) {
    // The head is sectors 0 to 19, with the descriptor in 16, the root directory in 18 and
    // SYSTEM.CNF in 19. The executable is declared at sector 20, the first one past the head, so
    // the file size alone decides how much of it exists.
    iso_test::Image image(20);
    const std::string cnf = df::system_cnf("SCUS_912.04");
    std::memcpy(image.sector(19), cnf.data(), cnf.size());
    const std::uint32_t root =
        image.directory(18, 18,
                        {iso_test::record("SYSTEM.CNF;1", 19, static_cast<std::uint32_t>(cnf.size()), false),
                         iso_test::record("SCUS_912.04;1", 20, exe_size, false)});
    image.descriptor(16, 20, 18, root);
    ts::write_bytes(d / name, image.bytes);
    // Growing the file fills it with zeros that normally take no disk space, so an image of over
    // 64 MiB costs little to make.
    fs::resize_file(d / name, file_size);
    return d / name;
  };
  // 64 MiB, the largest executable size the check accepts.
  constexpr std::uint32_t kMax = 67108864;
  // Exactly the limit is read whole (zeros: not the reference, so "modified" with a digest).
  IsoCheck at_limit = check(make("limit.iso", kMax, 20 * 2048 + std::uint64_t{kMax}));
  EXPECT_EQ(at_limit.reason, IsoProblem::modified);
  EXPECT_FALSE(at_limit.hash.empty());
  // The file is long enough for the extra byte, so the refusal comes from the limit and not from a
  // short read.
  EXPECT_EQ(check(make("over.iso", kMax + 1, 20 * 2048 + std::uint64_t{kMax} + 1)).reason, IsoProblem::no_executable);
  // The file ends at byte 40960, exactly where the executable should start.
  EXPECT_EQ(check(make("past-end.iso", 4096, 20 * 2048)).reason, IsoProblem::no_executable);
  // Sector 20 is there this time, so the declared size of zero is the sole reason for the refusal.
  EXPECT_EQ(check(make("empty-exe.iso", 0, 21 * 2048)).reason, IsoProblem::no_executable);
}

TEST(DiscCheckParts, Boot2Lines) {
  // The accepted rows show how loose the match is: any case, BOOT2 inside a longer word, bytes A0
  // and 85 as blanks, and any run of backslashes before the name, which ends at a semicolon or a
  // blank. The row with those bytes gives its length, 20, explicitly.
  struct Case {
    std::string text;
    std::optional<std::string> boot;
  } cases[] = {
      {"BOOT2 = cdrom0:\\SCUS_912.04;1\r\n", "SCUS_912.04"},
      {"boot2=CDROM0:SCUS_912.04", "SCUS_912.04"},
      {"VER=1\nXBOOT2\t=\tcdrom0:\\\\\\scus_912.04 rest", "scus_912.04"},
      {std::string("BOOT2\xA0=\x85 cdrom0:\\A.B", 20), "A.B"},
      {"BOOT = cdrom0:\\SCUS_912.04;1", std::nullopt},
      {"BOOT2 : cdrom0:\\SCUS_912.04", std::nullopt},
      {"BOOT2 = cdrom1:\\SCUS_912.04", std::nullopt},
      {"BOOT2 = cdrom0:\\;1", std::nullopt},
      {"BOOT2 = cdrom0", std::nullopt},
      // Only the first occurrence counts.
      {"BOOT2 x\nBOOT2 = cdrom0:\\SCUS_912.04", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(launcher::parse_boot2_line(c.text), c.boot) << c.text;
}

TEST(DiscCheckParts, EditionsAndDirectoryRecords) {
  // The prefix is recognised in either case, while the whole name must fit the pattern: one digit
  // too many gives no edition at all.
  EXPECT_EQ(launcher::other_edition_label("slpm_641.52"), "Japan");
  EXPECT_EQ(launcher::other_edition_label("SCED_599.73"), "Europe demo");
  EXPECT_EQ(launcher::other_edition_label("SCUS_912.04"), std::nullopt);
  EXPECT_EQ(launcher::other_edition_label("SLPM_641.521"), std::nullopt);

  iso_test::Image image(4);
  std::vector<std::vector<std::uint8_t>> records;
  // Enough records that the last ones start in the directory's second sector.
  for (int i = 0; i < 60; ++i)
    records.push_back(iso_test::record("FILE" + std::to_string(i) + ".BIN;1", 100 + i, i, false));
  records.push_back(iso_test::record("SYSTEM.CNF;1", 7, 99, false));
  const std::uint32_t size = image.directory(1, 1, records);
  // A record is 33 bytes plus its name, padded to an even length, so FILE3.BIN;1 takes 44 and
  // sixty files at least 2640 bytes. Should the list ever fit in one sector, the lookup of
  // SYSTEM.CNF would no longer test the crossing.
  ASSERT_GT(size, 2048u);
  std::span<const std::uint8_t> dir(image.sector(1), size);
  EXPECT_EQ(launcher::find_directory_entry(dir, "system.cnf"), (launcher::DirectoryEntry{7, 99}));
  // Entry 3 was recorded with start sector 100 + 3 and size 3, so the values show that the right
  // record was picked.
  EXPECT_EQ(launcher::find_directory_entry(dir, "FILE3.BIN"), (launcher::DirectoryEntry{103, 3}));
  // The version suffix is taken off the recorded name and not off the wanted one, so callers must
  // ask without it.
  EXPECT_EQ(launcher::find_directory_entry(dir, "FILE3.BIN;1"), std::nullopt);
  // The fixed fields take 33 bytes and a name at least one more, so 33 bytes cannot hold a record.
  EXPECT_EQ(launcher::find_directory_entry(dir.first(33), "SYSTEM.CNF"), std::nullopt);
  // A record whose identifier runs past the end.
  std::vector<std::uint8_t> cut(dir.begin(), dir.begin() + 40);
  // Byte 32 is the length of the identifier. It would now end at 33 + 200 = 233 in a buffer of 40
  // bytes, and the search has to stop there instead of reading on.
  cut[32] = 200;
  EXPECT_EQ(launcher::find_directory_entry(cut, "X"), std::nullopt);
}

}  // namespace
