/*
 * Pins which folder entries count as captures and which addresses come out of ELF section headers.
 * The name rule is tested alone first, then through capture_bin_paths with a scripted callback,
 * and last with a real directory iterator, so a failure shows which layer broke.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "common/testing/testing.hpp"
#include "generators/generator_inputs.hpp"

using testing_support::TempDir;

TEST(CaptureBinPaths, ExtensionRule) {
  struct Case {
    const char* name;
    bool bin;
  };
  // The suffix counts only in lower case and after at least one character: "..bin" passes with "."
  // before it, ".bin" has nothing before it and fails.
  const Case cases[] = {
      {"x.bin", true}, {"a.b.bin", true}, {"..bin", true}, {"x.BIN", false}, {"x.bin.tmp", false},
      {"xbin", false}, {".bin", false},   {"..", false},   {".", false},     {"x.Bin", false},
      {"x.bi", false}, {"x.binn", false}, {"bin", false},  {"x.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(gen::has_bin_extension(c.name), c.bin) << c.name;
}

TEST(CaptureBinPaths, SkipsEntriesTheListingCannotDeliver) {
  std::deque<gen::ListingEntry> entries = {
      gen::ListingEntry(gen::fs::path("/d/a.bin")),
      std::unexpected(std::make_error_code(std::errc::permission_denied)),
      gen::ListingEntry(gen::fs::path("/d/b.txt")),
      gen::ListingEntry(gen::fs::path("/d/c.bin")),
  };
  // An empty optional ends the listing, while an error entry must only be passed over; if it ended
  // the loop, c.bin would be lost.
  const auto paths = gen::capture_bin_paths([&]() -> std::optional<gen::ListingEntry> {
    if (entries.empty()) return std::nullopt;
    auto e = entries.front();
    entries.pop_front();
    return e;
  });
  EXPECT_EQ(paths, (std::vector<gen::fs::path>{"/d/a.bin", "/d/c.bin"}));
}

TEST(CaptureBinPaths, RealFolderKeepsFoldersNamedBin) {
  TempDir dir;
  for (const char* name : {"x.bin", "x.BIN", "x.bin.tmp", "xbin", ".bin", "y.bin"})
    testing_support::write_text(dir / name, "");
  gen::fs::create_directory(dir / "sub.bin");
  auto paths = gen::capture_bin_paths(gen::fs::directory_iterator(dir.path()));
  // Directory iteration has no fixed order.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<gen::fs::path>{dir / "sub.bin", dir / "x.bin", dir / "y.bin"}));
}

TEST(SectionAddresses, CopiesAddrInOrder) {
  EXPECT_TRUE(gen::section_addresses({}).empty());
  // Neither a zero address nor an unset type drops a header.
  const common::Elf32SectionHeader sections[] = {
      {.type = 1, .addr = 0x100}, {.addr = 0}, {.type = 9, .addr = 0xFFFFFFFF}};
  EXPECT_EQ(gen::section_addresses(sections), (std::vector<std::uint32_t>{0x100, 0, 0xFFFFFFFF}));
}
