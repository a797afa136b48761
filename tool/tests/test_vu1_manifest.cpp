// End-to-end tests of `discwright vu1-manifest` and `vu1-programs` on a MIPS executable built by the cross
// toolchain, with captures made from its bytes and from bytes it does not hold.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/testing/testing.hpp"
#include "generators/hashes.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using testing_support::read_bytes;
using testing_support::read_text;
using testing_support::run_discwright;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::write_bytes;
using testing_support::write_text;

constexpr std::size_t IMAGE = 16384;
constexpr int MICRO_WORDS = 256;  // 8-byte words of "microcode" in .rodata
constexpr int PROG0_WORDS = 40, PROG1_WORDS = 12;

// Gives the same word for the same index and salt, so source text, captures and searches agree
// without a stored table. The seeds of the three salts used do not overlap: 1000 to 1255, 8919 to
// 8958 and 16838 to 16849.
std::uint64_t micro_word(int i, unsigned salt = 0) {
  std::mt19937_64 random(1000 + i + 7919 * salt);
  return random() | 1;  // never zero
}

std::string words_source(const char* label, int count, unsigned salt) {
  std::string s = fmt::format("        .balign 16\n{}:\n", label);
  for (int i = 0; i < count; ++i) {
    const std::uint64_t w = micro_word(i, salt);
    // The low half goes first because the assembler runs with -EL: 0x1122334455667788 becomes
    // 0x55667788, 0x11223344 and lies in the file as 88 77 66 55 44 33 22 11, the order put_word
    // produces.
    s += fmt::format("        .word 0x{:08x}, 0x{:08x}\n", static_cast<std::uint32_t>(w),
                     static_cast<std::uint32_t>(w >> 32));
  }
  return s;
}

// A game with VU1 microcode in .rodata and two declared VU1 programs (.DVP.overlay sections and their table).
std::string game_source() {
  // Each table row ends with the program's address, filled in by the linker, and its place in VU
  // memory: 0x100 and 0x2000, the vu= values the report must print.
  return "        .set noreorder\n"
         "        .text\n"
         "        .globl _start\n"
         "_start: jr $ra\n"
         "        nop\n"
         "        .section .rodata\n" +
         words_source("micro", MICRO_WORDS, 0) + "        .section .DVP.overlay_a,\"ax\"\n" +
         words_source("prog0", PROG0_WORDS, 1) + "        .section .DVP.overlay_b,\"ax\"\n" +
         words_source("prog1", PROG1_WORDS, 2) +
         "        .section .DVP.ovlytab,\"a\"\n"
         "        .word 0, prog0, 0x100\n"
         "        .word 0, prog1, 0x2000\n";
}

// Stores the lowest byte first. Nothing checks the bounds, so b must already hold at least at + 8
// bytes.
void put_word(Bytes& b, std::size_t at, std::uint64_t w) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<unsigned char>(w >> (8 * i));
}

// Returns the first match as an offset in the file, not a load address, or npos. Unaligned matches
// count too, hence the separate alignment check in SetUp.
std::size_t find_word(const Bytes& elf, std::uint64_t w) {
  Bytes needle(8);
  put_word(needle, 0, w);
  const auto at = std::search(elf.begin(), elf.end(), needle.begin(), needle.end());
  return at == elf.end() ? std::string::npos : static_cast<std::size_t>(at - elf.begin());
}

std::string digest(const Bytes& elf, std::size_t offset, std::size_t length) {
  return gen::blake2b64_hex(std::span<const std::uint8_t>(elf.data() + offset, length));
}
// The name depends on the content alone, so the tests can predict it and equal images share one
// file.
std::string image_name(const Bytes& image) {
  return gen::content_hash_name(gen::content_hash64(std::span<const std::uint8_t>(image.data(), image.size())));
}

// A fatal assertion in SetUp keeps the test body from running, so the tests can use the three
// offsets without checking them again.
class Vu1Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    QOR_REQUIRE_PROGRAMS("mipsel-linux-gnu-as", "mipsel-linux-gnu-ld");
    write_text(dir / "game.s", game_source());
    testing_support::sh(
        "mipsel-linux-gnu-as -EL -o game.o game.s && mipsel-linux-gnu-ld -EL -e _start -Ttext 0x100000 "
        "-o game.elf game.o",
        {.cwd = dir.path()});
    elf = read_bytes(dir / "game.elf");
    // The linker decides where the sections land, so the offsets are searched for. Finding the
    // first word is enough, since the words of a run follow each other without gaps.
    micro = find_word(elf, micro_word(0));
    prog0 = find_word(elf, micro_word(0, 1));
    prog1 = find_word(elf, micro_word(0, 2));
    ASSERT_NE(micro, std::string::npos);
    ASSERT_EQ(micro % 8, 0u);
    ASSERT_NE(prog0, std::string::npos);
    ASSERT_NE(prog1, std::string::npos);
    identity = fmt::format("{} {}", elf.size(), digest(elf, 0, elf.size()));

    // Capture A: two runs of the microcode; B: the same plus a word the ELF lacks; C: a copy of A.
    capture_a.assign(IMAGE, 0);
    // Words 0 to 99 fill bytes 0 to 799, and words 150 to 199 fill 400 bytes from 0x1000. The
    // words skipped between them make two pieces necessary.
    for (int i = 0; i < 100; ++i) put_word(capture_a, 8 * i, micro_word(i));
    for (int i = 150; i < 200; ++i) put_word(capture_a, 0x1000 + 8 * (i - 150), micro_word(i));
    capture_b = capture_a;
    put_word(capture_b, 0x3000, 0xDEADBEEF0BADF00Dull);
    fs::create_directory(dir / "caps");
    write_bytes(dir / "caps" / "a.bin", capture_a);
    write_bytes(dir / "caps" / "b.bin", capture_b);
    write_bytes(dir / "caps" / "c.bin", capture_a);
    // Foreign files: another extension, other sizes.
    write_text(dir / "caps" / "notes.txt", "not a capture");
    write_bytes(dir / "caps" / "x.BIN", capture_b);
    // One byte below and one above the image size. Verify must still count 3 captures in this
    // folder, so x.BIN also shows that the case of the extension matters.
    write_bytes(dir / "caps" / "short.bin", Bytes(IMAGE - 1, 1));
    write_bytes(dir / "caps" / "long.bin", Bytes(IMAGE + 1, 1));
  }

  RunResult dw(const std::vector<std::string>& args) { return run_discwright(args, {.cwd = dir.path()}); }

  // A manifest with one image of the microcode's first 16 bytes, its piece listed twice.
  std::string old_manifest() const {
    const std::string r = fmt::format("R {:x} 16 {}\n", micro, digest(elf, micro, 16));
    // The image uses both copies, piece 0 at 0 and piece 1 at 0x10, so removing the duplicate
    // forces a renumbering of the second reference.
    return "V 1\n# made by hand\nE " + identity + "\n" + r + r + "I 0:0 10:1\n";
  }

  TempDir dir;
  Bytes elf, capture_a, capture_b;
  std::size_t micro = 0, prog0 = 0, prog1 = 0;
  std::string identity;
};

// Sets the time two days back so that a rewrite would show. It returns the time read back from the
// file, as the file system may store it less precisely.
fs::file_time_type age(const fs::path& p) {
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(p, old);
  return fs::last_write_time(p);
}

}  // namespace

TEST_F(Vu1Commands, ExtendThenApplyRebuildsCapturesFromTheElfAlone) {
  write_text(dir / "vu1.manifest", old_manifest());
  // a.bin and c.bin are equal and count once, which with b.bin gives 2. Only the former can be
  // rebuilt, because b.bin holds a word with no source in the ELF.
  auto r = dw({"vu1-manifest", "extend", "game.elf", "vu1.manifest", "caps", "out/new.manifest"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "captures not already covered: 2; rebuilt from ELF: 1; duplicate pieces removed: 1; "
            "manifest pieces: 3\n");
  EXPECT_EQ(r.err, "");
  const std::string written = read_text(dir / "out" / "new.manifest");
  // The old image now names piece 0 twice. The new one takes 800 bytes at 0 from piece 1 and 400
  // bytes at 0x1000 from piece 2; the hand-written comment line is not kept.
  EXPECT_EQ(written, fmt::format("V 1\nE {}\nR {:x} 16 {}\nR {:x} 800 {}\nR {:x} 400 {}\nI 0:0 10:0\nI 0:1 1000:2\n",
                                 identity, micro, digest(elf, micro, 16), micro, digest(elf, micro, 800),
                                 micro + 8 * 150, digest(elf, micro + 8 * 150, 400)));

  // Apply, with the captures out of the way: the images come from the ELF.
  fs::rename(dir / "caps", dir / "caps.away");
  r = dw({"vu1-manifest", "apply", "game.elf", "out/new.manifest", "images"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "images written: 2; already existed: 0; described in the manifest: 2\n");
  const fs::path rebuilt = dir / "images" / ("vu1_" + image_name(capture_a) + ".bin");
  EXPECT_EQ(read_bytes(rebuilt), capture_a);

  // A second apply leaves every image as it is.
  const auto stamp = age(rebuilt);
  r = dw({"vu1-manifest", "apply", "game.elf", "out/new.manifest", "images"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "images written: 0; already existed: 2; described in the manifest: 2\n");
  EXPECT_EQ(fs::last_write_time(rebuilt), stamp);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "images"), fs::directory_iterator()), 2);
  fs::rename(dir / "caps.away", dir / "caps");

  // Verify: A and its copy are rebuilt, B is not; one manifest image (the hand-made one) has no capture.
  r = dw({"vu1-manifest", "verify", "game.elf", "out/new.manifest", "caps"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "ELF identity: matches; captures: 3; rebuilt identical: 2 (66.7 %); extra in the manifest: 1\n");

  // Extending into the manifest itself (another spelling): read whole first, then rewritten byte for byte.
  fs::create_directory(dir / "out" / "sub");
  r = dw({"vu1-manifest", "extend", "game.elf", "out/new.manifest", "caps", "out/sub/../new.manifest"});
  // a.bin and its copy are covered by now, so only b.bin remains; nothing new can be rebuilt,
  // hence exit code 1.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            "captures not already covered: 1; rebuilt from ELF: 0; duplicate pieces removed: 0; "
            "manifest pieces: 3\n");
  EXPECT_EQ(read_text(dir / "out" / "new.manifest"), written);
  EXPECT_FALSE(fs::exists(dir / "out" / "new.manifest.part"));
}

TEST_F(Vu1Commands, VerifyAndApplyReportWhatDoesNotMatch) {
  // Piece 1 has a wrong digest, piece 2 reaches past the ELF, counts at the 64-bit limit; no E record.
  write_text(dir / "m", fmt::format("R {:x} 16 {}\nR {:x} 16 0123456789abcdef\nR 0 18446744073709551615 {}\n"
                                    "I 0:0\nI 0:1\nI 0:2\nI ffffffffffffffff:0\nI 0:18446744073709551615\nI\n",
                                    micro, digest(elf, micro, 16), micro, digest(elf, 0, 16)));
  auto r = dw({"vu1-manifest", "apply", "game.elf", "m", "out"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "[manifest] 4 images discarded: their pieces do not match this ELF\n");
  EXPECT_EQ(r.out, "images written: 2; already existed: 0; described in the manifest: 6\n");

  fs::create_directory(dir / "empty");
  r = dw({"vu1-manifest", "verify", "game.elf", "m", "empty"});
  EXPECT_EQ(r.exit_code, 0);
  // Without captures the share is 0.0 % rather than a division by zero, and both usable images
  // count as extra.
  EXPECT_EQ(r.out, "ELF identity: no data; captures: 0; rebuilt identical: 0 (0.0 %); extra in the manifest: 2\n");

  // Another ELF: the identity differs, so apply warns and uses the pieces that still match.
  write_text(dir / "m2", "E 12 0000000000000000\nI\n");
  r = dw({"vu1-manifest", "apply", "game.elf", "m2", "out"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "[manifest] this ELF is not the one the manifest describes; only the matching pieces are used\n");
  EXPECT_EQ(r.out, "images written: 0; already existed: 1; described in the manifest: 1\n");
  r = dw({"vu1-manifest", "verify", "game.elf", "m2", "caps"});
  EXPECT_EQ(r.out, "ELF identity: different; captures: 3; rebuilt identical: 0 (0.0 %); extra in the manifest: 1\n");
}

TEST_F(Vu1Commands, BadInputGivesItsMessageAndWritesNothing) {
  write_text(dir / "ok.manifest", old_manifest());
  write_text(dir / "bad.manifest", "V 1\n\nR 10 16\n");  // no digest: refused by all but vu1-programs
  write_text(dir / "bad2.manifest", "V 1\n\nR 10 1x\n");
  write_text(dir / "other.manifest", "E 1 0000000000000000\n");
  // There is no R record, so piece numbers 5 and 6 point to nothing and both images are invalid.
  write_text(dir / "invalid.manifest", "I 0:5\nI 0:6\n");
  // Sparse files far larger than any manifest or game ELF: refused by their size, never read.
  write_text(dir / "huge.manifest", "");
  fs::resize_file(dir / "huge.manifest", 65ull << 20);
  write_text(dir / "huge.elf", "");
  fs::resize_file(dir / "huge.elf", 257ull << 20);
  fs::create_directory(dir / "folder.bin");
  fs::create_directory(dir / "caps2");
  fs::create_directory(dir / "caps2" / "dir.bin");
  const Bytes elf_before = elf;

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The cases share one directory, so the checks after the loop cover them all. Output below
  // game.elf fails because a file cannot have children, and ./game.elf must be recognised as the
  // input in another spelling.
  const Case cases[] = {
      {{"vu1-manifest", "apply", "missing.elf", "ok.manifest", "out"},
       "[manifest] missing.elf: No such file or directory (os error 2)"},
      {{"vu1-manifest", "apply", "folder.bin", "ok.manifest", "out"},
       "[manifest] folder.bin: Is a directory (os error 21)"},
      {{"vu1-manifest", "apply", "game.elf", "nothing", "out"},
       "[manifest] nothing: No such file or directory (os error 2)"},
      {{"vu1-manifest", "verify", "game.elf", "bad.manifest", "caps"}, "[manifest] line 3: bad R line"},
      {{"vu1-manifest", "verify", "game.elf", "huge.manifest", "caps"},
       "[manifest] huge.manifest: File too large (os error 27)"},
      {{"vu1-manifest", "apply", "huge.elf", "ok.manifest", "out"},
       "[manifest] huge.elf: File too large (os error 27)"},
      {{"vu1-manifest", "verify", "game.elf", "ok.manifest", "nocaps"},
       "[manifest] nocaps: No such file or directory (os error 2)"},
      {{"vu1-manifest", "verify", "game.elf", "ok.manifest", "caps2"},
       "[manifest] caps2/dir.bin: Is a directory (os error 21)"},
      {{"vu1-manifest", "extend", "game.elf", "other.manifest", "caps", "out.manifest"},
       "[manifest] refusing to extend: this ELF does not match the manifest identity"},
      {{"vu1-manifest", "extend", "game.elf", "invalid.manifest", "caps", "out.manifest"},
       "[manifest] refusing to extend: 2 existing images are invalid"},
      {{"vu1-manifest", "extend", "game.elf", "ok.manifest", "caps", "./game.elf"},
       "[manifest] refusing to extend: ./game.elf is the ELF itself"},
      {{"vu1-manifest", "extend", "game.elf", "ok.manifest", "caps2", "out.manifest"},
       "[manifest] caps2/dir.bin: Is a directory (os error 21)"},
      {{"vu1-manifest", "apply", "game.elf", "ok.manifest", "game.elf/sub"},
       "[manifest] game.elf/sub: Not a directory (os error 20)"},
      {{"vu1-programs", "apply", "game.elf", "ok.manifest", "game.elf/sub"},
       "[manifest] game.elf/sub: Not a directory (os error 20)"},
      {{"vu1-programs", "report", "missing.elf", "ok.manifest"},
       "[manifest] missing.elf: No such file or directory (os error 2)"},
      {{"vu1-programs", "apply", "game.elf", "bad2.manifest", "out"}, "[manifest] line 3: bad R line"},
  };
  for (const auto& c : cases) {
    const auto r = dw(c.args);
    // Exit code 2 sets refused input apart from the 1 that extend and verify give for an
    // incomplete result.
    EXPECT_EQ(r.exit_code, 2) << c.args[1] << " " << c.args[2] << " " << c.args[3];
    // A path the tool joined shows the system's separator: "\\" on Windows.
    std::string err = r.err;
    std::replace(err.begin(), err.end(), '\\', '/');
    EXPECT_EQ(err, c.err + "\n") << c.args[1] << " " << c.args[3];
    EXPECT_EQ(r.out, "");
  }
  // Inputs must be read and checked before an output is created, or a refused run would leave one
  // behind.
  EXPECT_FALSE(fs::exists(dir / "out"));
  EXPECT_FALSE(fs::exists(dir / "out.manifest"));
  EXPECT_EQ(read_bytes(dir / "game.elf"), elf_before);
}

TEST_F(Vu1Commands, ProgramsReportAndStaticImages) {
  // prog0 is covered from its 16th byte for 64 bytes; prog1 not at all.
  write_text(dir / "m", fmt::format("R {:x} 64 ignored\n", prog0 + 16));
  auto r = dw({"vu1-programs", "report", "game.elf", "m"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::size_t size0 = 8 * PROG0_WORDS, size1 = 8 * PROG1_WORDS;
  // prog0 has 320 bytes with 64 covered, which leaves 256; all 96 bytes of prog1 are unseen.
  // Together that is 352 of 416 bytes, or 84.6 %.
  EXPECT_EQ(r.out, fmt::format("prog00 vu=0x00100 elf=0x{:X} {:5} B  unseen {:5} B\n"
                               "prog01 vu=0x02000 elf=0x{:X} {:5} B  unseen {:5} B\n"
                               "declared {} B, unseen in any capture {} B ({:.1f} %)\n",
                               prog0, size0, size0 - 64, prog1, size1, size1, size0 + size1, size0 + size1 - 64,
                               100.0 * double(size0 + size1 - 64) / double(size0 + size1)));

  r = dw({"vu1-programs", "apply", "game.elf", "m", "static"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "static images: 2 (written 2) of 2 declared programs\n");
  Bytes image0(IMAGE, 0), image1(IMAGE, 0);
  // A static image holds the unseen bytes at the program's VU address and zeros elsewhere. The
  // piece covers bytes 16 to 79 of prog0, so bytes 0 to 15 and 80 to 319 are copied, each keeping
  // its distance from 0x100.
  std::memcpy(image0.data() + 0x100, elf.data() + prog0, 16);
  std::memcpy(image0.data() + 0x100 + 80, elf.data() + prog0 + 80, size0 - 80);
  std::memcpy(image1.data() + 0x2000, elf.data() + prog1, size1);
  EXPECT_EQ(read_bytes(dir / "static" / ("vu1s_" + image_name(image0) + ".bin")), image0);
  EXPECT_EQ(read_bytes(dir / "static" / ("vu1s_" + image_name(image1) + ".bin")), image1);
  r = dw({"vu1-programs", "apply", "game.elf", "m", "static"});
  EXPECT_EQ(r.out, "static images: 2 (written 0) of 2 declared programs\n");

  // Everything covered: no static image, exit 1.
  write_text(dir / "all", fmt::format("R {:x} {}\nR {:x} {} x\n", prog0, size0, prog1, size1));
  r = dw({"vu1-programs", "apply", "game.elf", "all", "static2"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "static images: 0 (written 0) of 2 declared programs\n");

  // A file that is no ELF declares nothing.
  write_bytes(dir / "noise", testing_support::random_bytes(4096, 5));
  r = dw({"vu1-programs", "report", "noise", "m"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "declared 0 B, unseen in any capture 0 B (0.0 %)\n");
  // Having no declared programs is no failure, so the exit code is 0, while declared programs that
  // yield no image give 1 as above.
  r = dw({"vu1-programs", "apply", "noise", "m", "static3"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "static images: 0 (written 0) of 0 declared programs\n");
}
