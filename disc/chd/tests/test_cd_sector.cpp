// CD sector rebuilding checked against the reference CHD tool: it recognises sectors whose sync and parity are
// correct, drops those bytes from the CHD and writes them back on extraction with its own code. (Mode 2 Form 1
// images are checked end to end with the console tool.)
#include "disc/chd/cd_sector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.hpp"
#include "common/testing/testing.hpp"

namespace {

namespace ts = testing_support;
using Bytes = std::vector<std::uint8_t>;
using Sector = std::span<std::uint8_t, disc::cd_sector_bytes>;

Sector sector_at(Bytes& bin, std::size_t i) {
  return Sector(bin.data() + i * disc::cd_sector_bytes, disc::cd_sector_bytes);
}

std::uint8_t bcd(unsigned v) { return static_cast<std::uint8_t>((v / 10) << 4 | (v % 10)); }

// EDC of a Mode 1 sector: CRC-32 (reflected polynomial 0xD8018001, no inversion) of bytes 0 to 2063.
std::uint32_t edc(const std::uint8_t* bytes, std::size_t n) {
  std::uint32_t crc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= bytes[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ ((crc & 1) ? 0xD8018001u : 0u);
  }
  return crc;
}

// The ISO's 2048-byte sectors as Mode 1 sectors of 2352 bytes: sync, header (address of LBA + 150 in BCD),
// data, EDC, zeros, and sync and parity from the code under test.
Bytes mode1_bin(const Bytes& iso) {
  const std::size_t count = iso.size() / 2048;
  Bytes bin(count * disc::cd_sector_bytes, 0);
  for (std::size_t i = 0; i < count; ++i) {
    Sector s = sector_at(bin, i);
    const unsigned frame = static_cast<unsigned>(i) + 150;
    s[12] = bcd(frame / 75 / 60);
    s[13] = bcd(frame / 75 % 60);
    s[14] = bcd(frame % 75);
    s[15] = 1;
    std::copy_n(iso.begin() + static_cast<std::ptrdiff_t>(i * 2048), 2048, s.begin() + 16);
    disc::write_cd_sync(s);
    const std::uint32_t e = edc(s.data(), 2064);
    common::store_le32(s, 2064, e);
    disc::rebuild_cd_sector(s);
  }
  return bin;
}

class CdSectorFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!ts::have_program("chdman") || !ts::have_program("xorriso")) return;
    dir_ = new ts::TempDir();
    const auto& d = dir_->path();
    std::filesystem::create_directory(d / "root");
    ts::sh("head -c 150000 /dev/urandom > root/noise.bin && seq 1 30000 > root/count.txt", {.cwd = d});
    ts::sh("xorriso -as mkisofs -quiet -o disc.iso root", {.cwd = d});
    iso_ = new Bytes(ts::read_bytes(d / "disc.iso"));
  }
  static void TearDownTestSuite() {
    delete iso_;
    delete dir_;
    iso_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!iso_) QOR_MISSING_TOOL("chdman or xorriso is not installed");
  }

  // Writes bin + cue, makes a cdzl CHD and extracts it again; returns the CHD's size.
  static std::uintmax_t chd_round_trip(const std::string& name, const Bytes& bin, Bytes* extracted) {
    const auto& d = dir_->path();
    ts::write_bytes(d / (name + ".bin"), bin);
    ts::write_text(d / (name + ".cue"),
                   "FILE \"" + name + ".bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n");
    ts::RunResult made =
        ts::run({"chdman", "createcd", "-f", "-c", "cdzl", "-i", name + ".cue", "-o", name + ".chd"}, {.cwd = d});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    ts::RunResult out = ts::run(
        {"chdman", "extractcd", "-f", "-i", name + ".chd", "-o", name + "-x.cue", "-ob", name + "-x.bin"}, {.cwd = d});
    EXPECT_EQ(out.exit_code, 0) << out.err;
    *extracted = ts::read_bytes(d / (name + "-x.bin"));
    return std::filesystem::file_size(d / (name + ".chd"));
  }

  static inline ts::TempDir* dir_ = nullptr;
  static inline Bytes* iso_ = nullptr;
};

TEST_F(CdSectorFixture, ReferenceToolAcceptsAndRestoresOurParity) {
  const Bytes good = mode1_bin(*iso_);
  const std::size_t count = good.size() / disc::cd_sector_bytes;
  // The same sectors with one Q byte wrong: the tool must keep their parity bytes in the CHD.
  Bytes bad = good;
  for (std::size_t i = 0; i < count; ++i) bad[i * disc::cd_sector_bytes + 2300] ^= 0x01;

  Bytes good_out, bad_out;
  const auto good_size = chd_round_trip("good", good, &good_out);
  const auto bad_size = chd_round_trip("bad", bad, &bad_out);
  EXPECT_TRUE(good_out == good);
  EXPECT_TRUE(bad_out == bad);
  // The tool drops the 288 bytes of sync and parity of every sector it accepts (they compress to some 190
  // bytes a sector when kept): the accepted image is much smaller.
  EXPECT_LT(good_size + 150 * count, bad_size) << good_size << " vs " << bad_size;
}

TEST_F(CdSectorFixture, BlankedSectorsOfTheExtractedImageAreRebuilt) {
  Bytes restored;
  chd_round_trip("img", mode1_bin(*iso_), &restored);
  const std::size_t count = restored.size() / disc::cd_sector_bytes;
  ASSERT_GT(count, 100u);
  Bytes work = restored;
  for (std::size_t i = 0; i < count; ++i) {
    Sector s = sector_at(work, i);
    std::fill(s.begin(), s.begin() + 12, 0);
    std::fill(s.begin() + 2076, s.end(), 0);
    disc::rebuild_cd_sector(s);
  }
  EXPECT_TRUE(work == restored);
  // A sector that already holds correct sync and parity is left unchanged.
  for (std::size_t i = 0; i < count; ++i) disc::rebuild_cd_sector(sector_at(work, i));
  EXPECT_TRUE(work == restored);
}

TEST(CdSector, ModeOneParityCoversTheHeaderModeTwoParityAZeroHeader) {
  // The same data under two addresses: a Mode 1 sector's parity changes with its header, a Mode 2 sector's
  // does not (it is computed over four zero bytes), and both keep their headers.
  auto rebuilt = [](std::uint8_t mode, std::uint8_t minute) {
    Bytes s(disc::cd_sector_bytes, 0x5A);
    s[12] = minute, s[13] = 0x02, s[14] = 0x16, s[15] = mode;
    disc::rebuild_cd_sector(sector_at(s, 0));
    return s;
  };
  const Bytes m1a = rebuilt(1, 0x00), m1b = rebuilt(1, 0x37), m2a = rebuilt(2, 0x00), m2b = rebuilt(2, 0x37);
  EXPECT_FALSE(std::equal(m1a.begin() + 2076, m1a.end(), m1b.begin() + 2076));
  EXPECT_TRUE(std::equal(m2a.begin() + 2076, m2a.end(), m2b.begin() + 2076));
  EXPECT_EQ(m2b[12], 0x37);
  EXPECT_EQ(m2b[15], 2);
  Bytes zero_header = m2b;
  std::fill_n(zero_header.begin() + 12, 4, 0);
  disc::write_cd_ecc_p(sector_at(zero_header, 0));
  disc::write_cd_ecc_q(sector_at(zero_header, 0));
  EXPECT_TRUE(std::equal(zero_header.begin() + 16, zero_header.end(), m2b.begin() + 16));
  const Bytes sync = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  EXPECT_TRUE(std::equal(sync.begin(), sync.end(), m1a.begin()));
  EXPECT_TRUE(std::equal(sync.begin(), sync.end(), m2a.begin()));
  // Any other mode byte is treated as Mode 1: its header enters the parity.
  Bytes odd(disc::cd_sector_bytes, 0x5A);
  disc::rebuild_cd_sector(sector_at(odd, 0));
  Bytes odd_by_hand(disc::cd_sector_bytes, 0x5A);
  disc::write_cd_ecc_p(sector_at(odd_by_hand, 0));
  disc::write_cd_ecc_q(sector_at(odd_by_hand, 0));
  EXPECT_TRUE(std::equal(odd.begin() + 12, odd.end(), odd_by_hand.begin() + 12));
  // A sector of zeros has zero parity.
  Bytes z(disc::cd_sector_bytes, 0);
  disc::write_cd_ecc_p(sector_at(z, 0));
  disc::write_cd_ecc_q(sector_at(z, 0));
  EXPECT_TRUE(std::all_of(z.begin(), z.end(), [](std::uint8_t v) { return v == 0; }));
}

TEST(CdSector, TablesAreBuiltOnceForAllThreads) {
  const disc::CdEccTables* seen[8] = {};
  std::vector<std::thread> threads;
  for (auto& p : seen) threads.emplace_back([&p] { p = &disc::cd_ecc_tables(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  const auto& t = disc::cd_ecc_tables();
  EXPECT_EQ(t.doubling[0x80], 0x1D);
  EXPECT_EQ(t.doubling[0x01], 0x02);
  for (unsigned i = 0; i < 256; ++i) EXPECT_EQ(t.division[t.doubling[i] ^ i], i);
}

}  // namespace
