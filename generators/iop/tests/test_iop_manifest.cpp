// iop.manifest records, module identifiers, finding module files, and the IRX overrides list.
#include <gtest/gtest.h>

#include "common/testing/testing.hpp"
#include "generators/iop/iop_manifest.hpp"
#include "generators/iop/irx_overrides.hpp"

namespace {

using gen::parse_iop_manifest;
namespace fs = std::filesystem;

TEST(IopManifest, ReadsRecords) {
  // The text mixes CRLF and LF, tabs, blank lines, a comment and stray spaces. Both V lines are
  // accepted, one with a plus sign and an extra field, but only M lines produce entries, hence
  // two.
  const auto entries = parse_iop_manifest(
      "# modules\r\n\n  V +1 extra\nM SIO2MAN.IRX 5a300 +1f00 FFFFFFFFFFFFFFFF\r\n\tM\tmc2_d.irx\tA0000\t0\t0  \nV 1");
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].file_name, "SIO2MAN.IRX");
  EXPECT_EQ((*entries)[0].base, 0x5a300u);
  EXPECT_EQ((*entries)[0].text_size, 0x1f00u);
  // Sixteen F digits are the largest value that fits 64 bits, so the full hash range must parse.
  EXPECT_EQ((*entries)[0].text_hash, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ((*entries)[1].base, 0xA0000u);
}

TEST(IopManifest, Errors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"M A.IRX 1000 100", "iop.manifest:1: expected `M FILE BASE SIZE HASH`"},
      {"\n# c\nM A.IRX 0x1000 100 5", "iop.manifest:3: bad number 0x1000"},
      {"M A.IRX 1000 - 5", "iop.manifest:1: bad number -"},
      {"M A.IRX 1000 + 5", "iop.manifest:1: bad number +"},
      {"M A.IRX 1000 10 10000000000000000", "iop.manifest:1: bad number 10000000000000000"},
      {"M A.IRX 100000000 10 zz", "iop.manifest:1: base too big"},
      {"M SIO2MAN.IRX 1 1 1\nM sio2man.irx 2 2 2", "iop.manifest:2: sio2man.irx is listed twice"},
      {"M a_b.irx 1 1 1\nM a-b.irx 2 2 2", "iop.manifest:2: a-b.irx is listed twice"},
      {"MM A 1 1 1", "iop.manifest:1: unknown record MM"},
      {"X", "iop.manifest:1: unknown record X"},
      {"v 1", "iop.manifest:1: unknown record v"},
      {"V", "iop.manifest:1: unsupported version"},
      {"V 2", "iop.manifest:1: unsupported version"},
  };
  for (const auto& [text, message] : cases) {
    const auto parsed = parse_iop_manifest(text);
    // An unexpected success ends the whole test here, before error() is read from a result that
    // holds none.
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), message) << text;
  }
}

TEST(IopManifest, ModuleIdents) {
  EXPECT_EQ(gen::iop_module_ident("MC2_D.IRX"), "mc2_d_irx");
  EXPECT_EQ(gen::iop_module_ident("../x"), "___x");
  EXPECT_EQ(gen::iop_module_ident("Ä b\"c"), "__b_c");  // one "_" per character, not per byte
  // Conversion accepts an empty name, but the check below rejects the empty result, so a converted
  // name still has to be checked.
  EXPECT_EQ(gen::iop_module_ident(""), "");
  for (const char* good : {"mc2_d_irx", "_", "a9"}) EXPECT_TRUE(gen::is_iop_module_ident(good)) << good;
  for (const char* bad : {"", "../x", "a\"b", "A", "a.b", "a b", "a/b"})
    EXPECT_FALSE(gen::is_iop_module_ident(bad)) << bad;
}

TEST(IopManifest, FindsModuleFilesIgnoringCase) {
  testing_support::TempDir game;
  fs::create_directories(game / "IOP_MOD" / "SUB.IRX");  // a folder never matches
  testing_support::write_text(game / "IOP_MOD" / "sio2man.IRX", "x");
  // The result keeps the spelling on disk, not the one asked for.
  EXPECT_EQ(gen::find_iop_module_file(game.path(), "SIO2MAN.IRX"), game / "IOP_MOD" / "sio2man.IRX");
  EXPECT_EQ(gen::find_iop_module_file(game.path(), "SUB.IRX"), std::nullopt);
  // A name one letter short finds nothing: the whole name has to match, not a prefix.
  EXPECT_EQ(gen::find_iop_module_file(game.path(), "SIO2MAN.IR"), std::nullopt);
  // Written only now, because the first lookup above needs the file in IOP_MOD to be the sole
  // match.
  testing_support::write_text(game / "Sio2Man.irx", "y");  // the game folder is searched first
  EXPECT_EQ(gen::find_iop_module_file(game.path(), "SIO2MAN.IRX"), game / "Sio2Man.irx");
}

TEST(IrxOverrides, ParsesRowsAndIgnoresTheRest) {
  // Rows without a usable offset are skipped rather than reported, and leave no key behind: a
  // minus sign, a missing offset, a # that cuts the offset off, or a value over 64 bits. Leading
  // zeros do not count against that limit, so the long 978 is kept. Unicode spaces separate fields
  // too.
  const auto parsed = gen::parse_irx_overrides(
      "mc2_d_irx 0c8c read_page # comment\r\nmc2_d_irx 0c8c\nmc2_d_irx +c8c\nmc2_d_irx 0x0c8c\nmc2_d_irx -c8c\n"
      "mc2_d_irx\nmc2_d_irx#x 0c8c\nMC2_D_IRX 10\u3000x\nlibsd_irx\u20031560 bus\n sio2d_irx\t0000000000000000978\n"
      "big 10000000000000000\n");
  // Repeated offsets merge in the set, and names keep their case, so MC2_D_IRX and mc2_d_irx are
  // separate keys.
  const gen::IrxOverrides expected = {
      {"MC2_D_IRX", {0x10}}, {"libsd_irx", {0x1560}}, {"mc2_d_irx", {0xc8c}}, {"sio2d_irx", {0x978}}};
  EXPECT_EQ(parsed, expected);
}

TEST(IrxOverrides, BuiltInList) {
  const auto parsed = gen::parse_irx_overrides(gen::DEFAULT_IRX_OVERRIDES);
  // These counts pin the built-in list, so adding or removing an offset there means updating them
  // here.
  ASSERT_EQ(parsed.size(), 4u);
  EXPECT_EQ(parsed.at("libsd_irx").size(), 16u);
  EXPECT_EQ(parsed.at("mc2_d_irx").size(), 7u);
  EXPECT_EQ(parsed.at("sio2d_irx").size(), 2u);
  // Offset 0 is a real entry, not a sign for none.
  EXPECT_EQ(parsed.at("sio2man_irx"), (std::set<std::uint64_t>{0, 0x14}));
}

}  // namespace
