/*
 * Checks the patch reader and applier against patches built byte by byte, and checks what a run
 * leaves on disk. The window tables go through apply_bytes(), which writes patch and base into a
 * fresh folder, applies the patch and returns the output or the error text. Refusals are compared
 * word for word, with kFirst and damaged() supplying the shared wording, so a reworded message
 * must be changed here too. Many cases reuse the Window of the case before with a few fields
 * altered, so the order of statements inside a block matters.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/testing/testing.hpp"
#include "disc/xdelta/tests/patch_fixtures.hpp"
#include "disc/xdelta/vcdiff.hpp"
#include "disc/xdelta/vcdiff_stream.hpp"
#include "disc/xdelta/xdelta_apply.hpp"

namespace fs = std::filesystem;
using namespace patch_fixtures;
using testing_support::read_bytes;
using testing_support::TempDir;
using testing_support::write_bytes;

namespace {

// Expected when the first window fails to decode, since a wrong base disc shows up there. A
// decoding error appends "; " and its detail, while a checksum mismatch gives this text alone.
const std::string kFirst =
    "the patch does not match this disc (first window): it was made for a different ISO. Use the original USA "
    "disc (SCUS-91204) it was made from";

std::string damaged(const std::string& detail) {
  return "the patch is damaged or is not an xdelta3/VCDIFF file (" + detail + ")";
}

struct Applied {
  bool ok = false;
  std::string error;
  Bytes output;
  std::uint64_t windows = 0;
};

// Applies a patch given as bytes to a base given as bytes, in a fresh folder.
Applied apply_bytes(const Bytes& patch_bytes, const Bytes& base = Bytes(64, 'b')) {
  TempDir dir;
  write_bytes(dir / "p.xd", patch_bytes);
  write_bytes(dir / "base.iso", base);
  auto r = disc::apply_xdelta_patch(dir / "p.xd", dir / "base.iso", dir / "out.iso", {});
  Applied a;
  // The temporary output must be gone after success and failure alike. The folder starts without
  // an output, so a failed run must not leave one either.
  EXPECT_FALSE(fs::exists(dir / "out.iso.part"));
  if (!r) {
    a.error = r.error().text;
    EXPECT_FALSE(fs::exists(dir / "out.iso"));
    return a;
  }
  a.ok = true;
  a.windows = r->windows;
  a.output = read_bytes(dir / "out.iso");
  EXPECT_EQ(r->bytes_written, a.output.size());
  return a;
}

std::string header_check(const Bytes& bytes) {
  TempDir dir;
  write_bytes(dir / "p.xd", bytes);
  auto r = disc::check_patch_header(dir / "p.xd");
  return r ? "ok" : r.error().text;
}

std::optional<disc::XdeltaError::Kind> header_kind(const Bytes& bytes) {
  TempDir dir;
  write_bytes(dir / "p.xd", bytes);
  auto r = disc::check_patch_header(dir / "p.xd");
  if (r) return std::nullopt;
  return r.error().kind;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(VcdiffHeader, CasesGiveTheirTexts) {
  const std::string secondary =
      "the patch uses secondary compression, which is not supported: rebuild it with `xdelta3 -S none -e -s "
      "<original.iso> <translated.iso> <patch.xdelta>`";
  using Kind = disc::XdeltaError::Kind;
  struct Case {
    Bytes bytes;
    std::string expected;
    Kind kind = Kind::damaged;  // of a refusal
  };
  // The short cases pin the order of the checks. Four bytes with version 0x01 are refused for the
  // version before the missing indicator is noticed. Indicators 0x03 and 0x05 give the compression
  // text because bit 0x01 outranks the code table (0x02) and the application header (0x04), whose
  // length is absent in the 0x05 case. An application header of 1048576 bytes is the largest
  // accepted.
  const std::vector<Case> cases = {
      {{0xD6, 0xC3, 0xC4, 0x00}, damaged("it ends inside the header")},
      {{0xD6, 0xC3, 0xC4}, damaged("it is shorter than its header")},
      {{}, damaged("it is shorter than its header")},
      {{0xD6, 0xC3, 0xC5, 0x00, 0x00}, "this is not an xdelta3/VCDIFF patch (wrong signature)", Kind::not_xdelta},
      {{0xD6, 0xC3, 0xC4, 0x42, 0x00}, damaged("its version byte is 0x42, not 0x00")},
      {{0xD6, 0xC3, 0xC4, 0x01}, damaged("its version byte is 0x01, not 0x00")},
      {{0xD6, 0xC3, 0xC4, 0x00, 0x03}, secondary, Kind::compressed},
      {{0xD6, 0xC3, 0xC4, 0x00, 0x05}, secondary, Kind::compressed},
      {{0xD6, 0xC3, 0xC4, 0x00, 0x02},
       "the patch uses a custom code table, which is not supported: rebuild it with xdelta3",
       Kind::unsupported},
      {{0xD6, 0xC3, 0xC4, 0x00, 0xF8}, "ok"},  // unknown high bits are ignored
      {cat(header(0x04, Bytes(1048576, 'a')), {}), "ok"},
      {cat(header(0x04, Bytes(1048577, 'a')), {}), damaged("the application header is too large")},
      {{0xD6, 0xC3, 0xC4, 0x00, 0x04, 0x05, 'a'}, damaged("it ends inside the application header section")},
      {{0xD6, 0xC3, 0xC4, 0x00, 0x04, 0x85}, damaged("it ends inside the application header length")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(header_check(c.bytes), c.expected);
    if (c.expected != "ok") {
      EXPECT_EQ(header_kind(c.bytes), c.kind) << c.expected;
    }
  }

  TempDir dir;
  // A patch that cannot be opened is reported by its path and the system's message, not as
  // damaged.
  EXPECT_EQ(disc::check_patch_header(dir / "missing.xd").error().text,
            (dir / "missing.xd").string() + ": No such file or directory");
  // A header without windows passes the check but does not apply.
  EXPECT_EQ(apply_bytes(header(0)).error, damaged("it has no windows"));
}

TEST(VcdiffIntegers, TenByteLimits) {
  struct Case {
    Bytes bytes;
    std::string expected;  // "ok:<value>" or the error
  };
  // Each byte carries seven bits, highest group first, and bit 0x80 says that another byte
  // follows. Here a group of 1 stands above nine groups of zeros, giving 2^63; a first group of 2
  // would give 2^64, which does not fit.
  Bytes top = {0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00};
  Bytes overflow = top;
  overflow[0] = 0x82;
  Bytes too_long = top;
  // The tenth byte still announces another one, so the value is refused for its length, not for
  // ending early.
  too_long[9] = 0x80;
  const std::vector<Case> cases = {
      {top, "ok:9223372036854775808"}, {overflow, "overflows"}, {too_long, "is too long"},
      {{0x80, 0x80}, "ends early"},    {{0x7F}, "ok:127"},      {{0x81, 0x00}, "ok:128"},
  };
  for (const auto& c : cases) {
    std::size_t pos = 0;
    auto r = disc::read_section_varint(c.bytes, pos, "address");
    if (c.expected.starts_with("ok:")) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ("ok:" + std::to_string(*r), c.expected);
      EXPECT_EQ(pos, c.bytes.size());
    } else {
      ASSERT_FALSE(r);
      const std::string detail = c.expected == "ends early" ? "the address section ends early"
                                                            : "a value in the address section " + c.expected;
      EXPECT_EQ(r.error(), damaged(detail));
    }
  }
  // The same limits on the patch stream, through a window's target length.
  auto window_with_length = [](const Bytes& length) {
    Bytes p = header(0);
    // A plain window indicator and a delta length of 5 come before the target length. That delta
    // length does not match what follows, but the target length is refused first.
    p.insert(p.end(), {0x00, 0x05});
    p.insert(p.end(), length.begin(), length.end());
    return p;
  };
  EXPECT_EQ(apply_bytes(window_with_length(overflow)).error, damaged("a target window length overflows"));
  EXPECT_EQ(apply_bytes(window_with_length(too_long)).error, damaged("a target window length is too long"));
  // This value is a valid integer, so it gets past the integer reader and is stopped by the window
  // size limit instead.
  EXPECT_EQ(apply_bytes(window_with_length(top)).error, damaged("window 1 declares 9223372036854775808 bytes"));
  EXPECT_EQ(apply_bytes(window_with_length({0x80})).error, damaged("it ends inside a target window length"));
}

TEST(VcdiffWindows, DamagedAndLimitCasesGiveTheirTexts) {
  struct Case {
    std::string name;
    Bytes patch;
    std::string expected;
  };
  auto one = [](Window w) { return patch({w}); };
  std::vector<Case> cases;
  {
    Window w = add_window("x");
    // put_window() would add segment fields for an indicator with bit 0x01 or 0x02. The window is
    // therefore built with 0x08, and the byte at offset 5, just after the header, is overwritten
    // with 0x0b.
    w.indicator = 0x08;
    w.with_checksum_of_output = false;
    cases.push_back({"indicator 0x0b", one(w), ""});
    cases.back().patch[5] = 0x0b;
    cases.back().expected = damaged("window 1 has an unknown indicator 0x0b");
  }
  {
    Window w = add_window("x");
    Window bad = add_window("y");
    bad.indicator = 0x03;
    bad.with_checksum_of_output = false;
    cases.push_back({"indicator 0x03 in window 2", patch({w, bad}), damaged("window 2 has an unknown indicator 0x03")});
  }
  {
    // A segment of 4294967296 bytes is the largest accepted, so it fails only against the 64-byte
    // base. Position 60 plus 10 ends at 70, past that base. UINT64_MAX plus 1 wraps to 0, so a
    // check that simply added the two would let it through.
    Window w;
    w.indicator = 0x01;
    w.source_length = 4294967297;
    cases.push_back({"segment above 4 GiB", one(w), damaged("window 1 reads a 4294967297-byte segment")});
    w.source_length = 4294967296;
    cases.push_back({"segment of 4 GiB beyond the base", one(w),
                     "the patch reads past the end of the base disc: it was made for a different ISO"});
    w.source_length = 10;
    w.source_position = 60;
    cases.push_back({"segment across the base's end", one(w),
                     "the patch reads past the end of the base disc: it was made for a different ISO"});
    w.source_length = 1;
    w.source_position = UINT64_MAX;
    cases.push_back({"segment position that wraps", one(w),
                     "the patch reads past the end of the base disc: it was made for a different ISO"});
  }
  {
    Window w;
    // One byte above the limit of 2^28. At the limit itself the window is accepted, and having no
    // instructions it produces nothing.
    w.target_length = 268435457;
    cases.push_back({"window above 256 MiB", one(w), damaged("window 1 declares 268435457 bytes")});
    w.target_length = 268435456;  // accepted, then found short
    cases.push_back({"window of 256 MiB", one(w), damaged("window 1 produced 0 of 268435456 bytes")});
  }
  {
    // The delta encoding length counts the bytes from the target window length to the end of the address
    // section, the checksum included: one more or one fewer than the window holds is damage.
    const Bytes good = one(add_window("hello"));  // header (5 bytes), indicator, then the delta length
    // For "hello" this is 16: five one-byte fields, four checksum bytes, five data bytes and two
    // instruction bytes. The length and both altered values stay below 128, so each fits the
    // single byte at offset 6.
    const unsigned held = good[6];
    for (const unsigned declared : {held + 1, held - 1}) {
      Bytes p = good;
      p[6] = static_cast<unsigned char>(declared);
      cases.push_back(
          {"delta length " + std::to_string(declared), p,
           damaged(fmt::format("window 1 declares a delta encoding of {} bytes but holds {}", declared, held))});
    }
  }
  {
    Window w = add_window("x");
    w.delta_indicator = 1;
    cases.push_back({"compressed sections", one(w),
                     "the patch compresses its sections (xdelta3 secondary compression), which is not supported: "
                     "rebuild it with `xdelta3 -S none`"});
  }
  {
    Window w;  // empty window: bound 1024
    // A section may hold 2 x target length + 1024 bytes. The data here is really carried, but the
    // address and instruction lengths below are only declared, so the refusal has to come from the
    // declared number.
    w.data = Bytes(1025, 'd');
    cases.push_back({"oversized data", one(w), damaged("window 1 has oversized sections")});
    w.data = {};
    w.address_length = 1025;
    cases.push_back({"oversized addresses", one(w), damaged("window 1 has oversized sections")});
    w.address_length = std::nullopt;
    w.instruction_length = UINT64_MAX;
    cases.push_back({"absurd instruction length", one(w), damaged("window 1 has oversized sections")});
  }
  {
    Window w;
    // The data length below is 536871936, exactly the bound for this target, so the size check
    // passes and the missing bytes are what gets reported.
    w.target_length = 268435456;
    w.data_length = 2 * 268435456ull + 1024;  // accepted bound, far more than the file holds
    cases.push_back({"section longer than the file", one(w), damaged("it ends inside the data section")});
  }
  {
    // The address section is empty, so the last byte of the patch is the size that follows the ADD
    // instruction.
    Bytes p = one(add_window("hello"));
    p.resize(p.size() - 1);
    cases.push_back({"cut inside the instructions", p, damaged("it ends inside the instruction section")});
    Bytes q = header(0);
    // Indicator with a checksum, delta length, target length, delta indicator and three section
    // lengths, then only two of the four checksum bytes.
    q.insert(q.end(), {0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    cases.push_back({"cut inside the checksum", q, damaged("it ends inside a window checksum")});
    Bytes r = header(0);
    r.insert(r.end(), {0x00, 0x00, 0x01});
    cases.push_back({"cut before the delta indicator", r, damaged("it ends inside a window")});
  }
  {
    Window w;  // a copy of what does not exist yet
    w.target_length = 4;
    // With no segment and nothing produced, the current position is 0, so address 0 already points
    // at a byte that does not exist.
    w.instructions = {copy_of(0), 4};
    w.addresses = varint(0);
    cases.push_back({"copy past what was produced", one(w),
                     kFirst + "; " + damaged("a copy points past the bytes produced so far")});
    // The same fault in a later window comes without kFirst, because the first window has already
    // decoded.
    Window later = w;
    cases.push_back({"the same in window 2", patch({add_window("x"), later}),
                     damaged("a copy points past the bytes produced so far")});
    // Mode 1 counts back from the current position: 0 - 1 falls before the window.
    w.instructions = {copy_of(1), 4};
    w.addresses = varint(1);
    cases.push_back({"copy before the window", one(w), kFirst + "; " + damaged("a copy points before the window")});
    // Mode 6 needs one byte from the address section and mode 0, in the next case, an integer;
    // both find it empty.
    w.instructions = {copy_of(6), 4};
    w.addresses = {};
    cases.push_back(
        {"same-block copy without a byte", one(w), kFirst + "; " + damaged("the address section ends early")});
    w.instructions = {copy_of(0), 4};
    cases.push_back({"copy without an address", one(w), kFirst + "; " + damaged("the address section ends early")});
    w.instructions = {copy_of(2), 4};
    w.addresses = varint(UINT64_MAX);  // near slot 0 + this wraps to UINT64_MAX
    cases.push_back(
        {"near copy that wraps", one(w), kFirst + "; " + damaged("a copy points past the bytes produced so far")});
  }
  {
    Window w;
    w.target_length = 1;
    w.data = {'a', 'b'};
    w.instructions = {add_of(2)};
    cases.push_back(
        {"more than declared", one(w), kFirst + "; " + damaged("a window produces more bytes than it declares")});
    // The room grows to 10 bytes so that the cases below fail for other reasons. An ADD of 3 finds
    // two data bytes, a RUN finds no byte to repeat, a size with a first group of 2 reaches 2^64,
    // and the last ADD leaves the window at 1 of 10 bytes.
    w.target_length = 10;
    w.instructions = {kAdd};
    put_varint(w.instructions, UINT64_MAX);  // a size whose sum with the length wraps
    cases.push_back(
        {"size that wraps", one(w), kFirst + "; " + damaged("a window produces more bytes than it declares")});
    w.instructions = {add_of(3)};
    cases.push_back({"add beyond the data", one(w), kFirst + "; " + damaged("the data section ends early")});
    w.data = {};
    w.instructions = {kRun, 3};
    cases.push_back({"run without data", one(w), kFirst + "; " + damaged("the data section ends early")});
    w.data = {'a'};
    w.instructions = {kAdd, 0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00};
    cases.push_back({"instruction size that overflows", one(w),
                     kFirst + "; " + damaged("a value in the instruction section overflows")});
    w.instructions = {kAdd, 0x81};
    cases.push_back({"instruction size cut", one(w), kFirst + "; " + damaged("the instruction section ends early")});
    w.instructions = {add_of(1)};
    cases.push_back({"fewer than declared", one(w), damaged("window 1 produced 1 of 10 bytes")});
  }
  {
    Window w = add_window("abc");
    // Replaces the right checksum with a wrong one. The same window is then used as the first and
    // as the third, since a later mismatch names its window instead of giving kFirst.
    w.checksum = 1234;
    w.with_checksum_of_output = false;
    cases.push_back({"bad checksum in window 1", one(w), kFirst});
    cases.push_back({"bad checksum in window 3", patch({add_window("x"), add_window("y"), w}),
                     "window 3 does not decode: the patch is damaged or was made for a different ISO"});
    Window empty;
    // The Adler-32 of no bytes is 1, so 0 is a mismatch even though the window produces nothing.
    empty.checksum = 0;
    cases.push_back({"empty window whose checksum is not 1", one(empty), kFirst});
  }
  {
    Window w;
    w.indicator = 0x02;  // from the output written so far: one byte more than there is
    w.source_length = 2;
    w.target_length = 0;
    cases.push_back({"segment beyond the output", patch({add_window("a"), w}),
                     damaged("a window copies from output that was not written yet")});
  }
  for (const auto& c : cases) EXPECT_EQ(apply_bytes(c.patch).error, c.expected) << c.name;
}

TEST(VcdiffWindows, InstructionSemantics) {
  struct Case {
    std::string name;
    std::vector<Window> windows;
    std::string expected;
  };
  std::vector<Case> cases;
  {
    Window w;  // RUN of size 0 still takes its byte; ADD of size 0 takes none
    // After the RUN of 0 has taken 'A', the ADD gets 'B'. After the ADD of 0 it gets 'A', and the
    // unused 'B' is accepted.
    w.data = {'A', 'B'};
    w.instructions = {kRun, 0, add_of(1)};
    w.target_length = 1;
    cases.push_back({"run of 0", {w}, "B"});
    w.instructions = {kAdd, 0, add_of(1)};
    cases.push_back({"add of 0", {w}, "A"});
  }
  {
    Window w;  // a copy one byte back repeats that byte
    w.data = {'X'};
    // After the ADD the position is 1, and mode 1 with address 1 points at byte 0. Nine of the ten
    // bytes to copy do not exist when the copy starts, so it must read what it has just written; a
    // plain block move would give wrong bytes.
    w.instructions = {add_of(1), copy_of(1), 10};
    w.addresses = varint(1);
    w.target_length = 11;
    w.expected_output = Bytes(11, 'X');
    w.with_checksum_of_output = true;
    cases.push_back({"overlapping copy", {w}, std::string(11, 'X')});
    w.data = {'a', 'b', 'c'};
    // The position is 3 and the address 3 bytes back, so the copy starts at 0 and repeats "abc"
    // for another 100 bytes.
    w.instructions = {add_of(3), copy_of(1), 100};
    w.addresses = varint(3);
    w.target_length = 103;
    w.with_checksum_of_output = false;
    std::string abc;
    for (int i = 0; i < 103; ++i) abc += "abc"[i % 3];
    cases.push_back({"period of three", {w}, abc});
  }
  {
    Window w;  // from the base disc, then on into the bytes being produced
    w.indicator = 0x01;
    w.source_length = 4;
    w.source_position = 2;  // "2345"
    // Addresses 0 to 3 are the segment "2345", and 4 onward is the window's own output. The first
    // copy covers 0 to 9: "2345", then "234523" from what it is producing. The second starts at 2
    // and takes "45", then "23".
    w.instructions = {copy_of(0), 10, copy_of(0), 4};
    put_varint(w.addresses, 0);
    put_varint(w.addresses, 2);  // "45" then the first produced bytes
    w.target_length = 14;
    cases.push_back({"base then self",
                     {w},
                     "2345234523"
                     "4523"});
    Window near = w;  // near and same caches
    // Each copy stores its address in the caches. The second lands on address 2 and so fills
    // same[2], which the third reads through its single byte. Were the cache not updated, same[2]
    // would still be 0 and the output would end in "2345".
    near.instructions = {copy_of(0), 4, copy_of(2), 4, copy_of(6), 4};
    near.addresses = varint(0);
    put_varint(near.addresses, 2);  // near[0] (0) + 2
    near.addresses.push_back(2);    // same[2] = 2
    near.target_length = 12;
    cases.push_back({"near and same addresses",
                     {near},
                     "2345"
                     "4523"
                     "4523"});
  }
  {
    Window from_output;  // a segment of the output that ends exactly at its end
    from_output.indicator = 0x02;
    from_output.source_length = 4;
    from_output.instructions = {copy_of(0), 4};
    from_output.addresses = varint(0);
    from_output.target_length = 4;
    from_output.expected_output = {'a', 'b', 'c', 'd'};
    from_output.with_checksum_of_output = true;
    cases.push_back({"copy from the output", {add_window("abcd"), from_output}, "abcdabcd"});
    Window empty;
    empty.checksum = 1;
    cases.push_back({"empty window with checksum 1", {empty}, ""});
    // The target length is 0, so the bound is 1024. No instruction uses these bytes, and leftover
    // section bytes are not an error.
    Window bound;  // sections of exactly 2 x target + 1024 bytes are accepted
    bound.data = Bytes(1024, 'd');
    bound.addresses = Bytes(1024, 'a');
    cases.push_back({"sections at their bound", {bound}, ""});
  }
  for (auto& c : cases) {
    Bytes base;
    for (char ch : std::string("0123456789")) base.push_back(static_cast<unsigned char>(ch));
    auto r = apply_bytes(patch(c.windows), base);
    ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
    EXPECT_EQ(std::string(r.output.begin(), r.output.end()), c.expected) << c.name;
    EXPECT_EQ(r.windows, c.windows.size());
  }
}

TEST(VcdiffWindows, LargeSourceCopyReadsOnlyWhatItCopies) {
  // A 4 GiB segment of a sparse base: the copy reads its 16 bytes, not the segment.
  TempDir dir;
  {
    Bytes tail = {'e', 'n', 'd', '!'};
    write_bytes(dir / "base.iso", {});
    // Extending the file fills it with zeros that need no disk space where sparse files are
    // supported. The four bytes appended next bring the base to exactly 4294967296 bytes, the
    // largest segment accepted.
    fs::resize_file(dir / "base.iso", 4294967296ull - 4);
    FILE* f = std::fopen((dir / "base.iso").c_str(), "ab");
    std::fwrite(tail.data(), 1, tail.size(), f);
    std::fclose(f);
  }
  Window w;
  w.indicator = 0x01;
  w.source_length = 4294967296ull;
  w.instructions = {copy_of(0), 8};
  // The copy starts eight bytes before the end of the base, so it takes four zeros and then the
  // four tail bytes.
  put_varint(w.addresses, 4294967296ull - 8);
  w.target_length = 8;
  write_bytes(dir / "p.xd", patch({w}));
  auto r = disc::apply_xdelta_patch(dir / "p.xd", dir / "base.iso", dir / "out.iso", {});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(read_bytes(dir / "out.iso"), (Bytes{0, 0, 0, 0, 'e', 'n', 'd', '!'}));
}

TEST(XdeltaApply, RefusesAnOutputThatIsAnInput) {
  TempDir dir;
  write_bytes(dir / "game.iso", Bytes(100, 'g'));
  write_bytes(dir / "game.iso.part", Bytes(100, 'p'));
  write_bytes(dir / "p.xd", patch({add_window("new")}));
  fs::create_hard_link(dir / "game.iso", dir / "link.iso");
  const std::string refusal = "the output must be a new file, not the base disc or the patch";
  struct Case {
    fs::path patch, base, output;
  };
  const fs::path d = dir.path();
  // Both names and file identity count. The second case is refused because a backslash is taken as
  // a separator in the comparison, and the hard link because it leads to the base under another
  // name. The fifth has an output that differs from the base, but its temporary file would
  // overwrite the base.
  const std::vector<Case> cases = {
      {d / "p.xd", d / "game.iso", fs::path(d.string() + "//./game.iso")},
      {d / "p.xd", d / "game.iso", fs::path(d.string() + "\\game.iso")},
      {d / "p.xd", d / "game.iso", d / "sub" / ".." / "game.iso"},  // same file by identity
      {d / "p.xd", d / "game.iso", d / "link.iso"},                 // a hard link of the base
      {d / "p.xd", d / "game.iso.part", d / "game.iso"},            // the .part would be the base
      {d / "p.xd", d / "game.iso", d / "p.xd"},
      {d / "p.xd", d / "game.iso", d / "p"},  // p.part is not the patch, but check the names: allowed below
  };
  // The path through `sub/..` resolves to the base only if `sub` exists, so it is created before
  // the runs.
  fs::create_directory(d / "sub");
  // Stops before the last case, which must succeed and runs after the inputs have been checked.
  for (std::size_t i = 0; i + 1 < cases.size(); ++i) {
    auto r = disc::apply_xdelta_patch(cases[i].patch, cases[i].base, cases[i].output, {});
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().text, refusal) << i;
  }
  EXPECT_EQ(read_bytes(d / "game.iso"), Bytes(100, 'g'));
  // This name is also where a run writing game.iso puts its temporary output, so a refusal must
  // come before that file is opened or removed.
  EXPECT_EQ(read_bytes(d / "game.iso.part"), Bytes(100, 'p'));
  EXPECT_TRUE(disc::apply_xdelta_patch(cases.back().patch, cases.back().base, cases.back().output, {}));
}

TEST(XdeltaApply, FailureKeepsThePreviousOutputAndRemovesThePart) {
  TempDir dir;
  write_bytes(dir / "base.iso", Bytes(100, 'b'));
  write_bytes(dir / "out.iso", {'o', 'l', 'd'});
  // The first window is good, so the failure comes when "one" has already been decoded and there
  // is partial work to discard.
  Window bad = add_window("two");
  bad.checksum = 7;
  bad.with_checksum_of_output = false;
  write_bytes(dir / "p.xd", patch({add_window("one"), bad}));
  auto r = disc::apply_xdelta_patch(dir / "p.xd", dir / "base.iso", dir / "out.iso", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(read_bytes(dir / "out.iso"), (Bytes{'o', 'l', 'd'}));
  EXPECT_FALSE(fs::exists(dir / "out.iso.part"));

  // A stop asked for by the step after a window ends the same way, with its own message.
  write_bytes(dir / "p2.xd", patch({add_window("one"), add_window("two")}));
  std::vector<std::uint64_t> seen;
  // The step receives the total written so far: 3 after "one" and 6 after "two". Stopping at 6
  // shows that it also runs after the last window, while the old output can still be kept.
  auto stop = [&](std::uint64_t written) -> std::expected<void, disc::XdeltaError> {
    seen.push_back(written);
    if (written >= 6) return std::unexpected(disc::XdeltaError{disc::XdeltaError::Kind::cancelled, "cancelled"});
    return {};
  };
  r = disc::apply_xdelta_patch(dir / "p2.xd", dir / "base.iso", dir / "out.iso", stop);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "cancelled");
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{3, 6}));
  EXPECT_EQ(read_bytes(dir / "out.iso"), (Bytes{'o', 'l', 'd'}));
  EXPECT_FALSE(fs::exists(dir / "out.iso.part"));

  // Success replaces the old output.
  r = disc::apply_xdelta_patch(dir / "p2.xd", dir / "base.iso", dir / "out.iso", {});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->windows, 2u);
  EXPECT_EQ(read_bytes(dir / "out.iso"), (Bytes{'o', 'n', 'e', 't', 'w', 'o'}));
}

TEST(XdeltaApply, AFolderThatTakesTheOutputNameMeanwhileKeepsTheResultInThePart) {
  TempDir dir;
  write_bytes(dir / "base.iso", Bytes(100, 'b'));
  write_bytes(dir / "p.xd", patch({add_window("one"), add_window("two")}));
  auto taken = [&](std::uint64_t written) -> std::expected<void, disc::XdeltaError> {
    // At 6 bytes all windows are written but the result does not have its final name yet. Unlike
    // after a failed or cancelled run, the part is complete here, so it is kept.
    if (written == 6) fs::create_directory(dir / "out.iso");  // an empty one, which a rename would replace
    return {};
  };
  auto r = disc::apply_xdelta_patch(dir / "p.xd", dir / "base.iso", dir / "out.iso", taken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, (dir / "out.iso").string() +
                                ": exists and is not a regular file (a folder, a link, a device or a pipe), so it is "
                                "not replaced");
  EXPECT_TRUE(fs::is_directory(dir / "out.iso"));
  EXPECT_EQ(read_bytes(dir / "out.iso.part"), (Bytes{'o', 'n', 'e', 't', 'w', 'o'}));
}

TEST(XdeltaApply, MissingFilesAreNamed) {
  TempDir dir;
  write_bytes(dir / "p.xd", patch({add_window("x")}));
  write_bytes(dir / "base.iso", {});
  struct Case {
    // `named` is the path that the error must give. In the last case it is the part file, because
    // that is what the run tries to create in the missing folder.
    fs::path patch, base, output, named;
  } cases[] = {
      {dir / "none.xd", dir / "none.iso", dir / "out.iso", dir / "none.xd"},  // the patch is named first
      {dir / "p.xd", dir / "none.iso", dir / "out.iso", dir / "none.iso"},
      {dir / "p.xd", dir / "base.iso", dir / "no" / "out.iso", dir / "no" / "out.iso.part"},
  };
  for (const Case& c : cases) {
    auto r = disc::apply_xdelta_patch(c.patch, c.base, c.output, {});
    ASSERT_FALSE(r) << c.named;
    EXPECT_EQ(r.error().text, c.named.string() + ": No such file or directory");
  }
}

TEST(VcdiffCodeTable, MatchesTheDefaultTable) {
  const auto t = disc::default_code_table();
  using disc::VcdiffOp;
  using Half = disc::VcdiffHalf;
  constexpr Half noop{};
  // The first and last entry of each run of the table, whole: RUN, ADD sizes 0 to 17, COPY sizes 0 and 4 to
  // 18 for modes 0 to 8, ADD+COPY pairs for modes 0 to 5 and 6 to 8, COPY+ADD.
  struct Case {
    // The positions follow from the run lengths. Single COPY entries take 16 per mode from 19, so
    // mode 8 ends at 19 + 16 x 8 + 15 = 162. The pairs for modes 0 to 5 take 6 x 4 x 3 = 72
    // entries, 163 to 234.
    int entry;
    Half first, second;
  } cases[] = {
      {0, {VcdiffOp::run, 0, 0}, noop},
      {1, {VcdiffOp::add, 0, 0}, noop},
      {18, {VcdiffOp::add, 0, 17}, noop},
      {19, {VcdiffOp::copy, 0, 0}, noop},
      {20, {VcdiffOp::copy, 0, 4}, noop},
      {162, {VcdiffOp::copy, 8, 18}, noop},
      {163, {VcdiffOp::add, 0, 1}, {VcdiffOp::copy, 0, 4}},
      {234, {VcdiffOp::add, 0, 4}, {VcdiffOp::copy, 5, 6}},
      {235, {VcdiffOp::add, 0, 1}, {VcdiffOp::copy, 6, 4}},
      {246, {VcdiffOp::add, 0, 4}, {VcdiffOp::copy, 8, 4}},
      {247, {VcdiffOp::copy, 0, 4}, {VcdiffOp::add, 0, 1}},
      {255, {VcdiffOp::copy, 8, 4}, {VcdiffOp::add, 0, 1}},
  };
  auto text = [](const Half& h) {
    return fmt::format("{}/{}/{}", static_cast<int>(h.type), static_cast<int>(h.mode), static_cast<int>(h.size));
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(t[c.entry].first), text(c.first)) << "entry " << c.entry;
    EXPECT_EQ(text(t[c.entry].second), text(c.second)) << "entry " << c.entry;
  }
  EXPECT_EQ(disc::adler32({}), 1u);
  const Bytes wiki = {'W', 'i', 'k', 'i', 'p', 'e', 'd', 'i', 'a'};
  EXPECT_EQ(disc::adler32(wiki), 0x11E60398u);
  Bytes big(1 << 20);
  // The shifted term moves the pattern by one every 512 bytes, so blocks differ. The fixture's
  // adler() reduces after each byte, which makes it a plain reference for an implementation that
  // reduces less often.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 7 + (i >> 9));
  EXPECT_EQ(disc::adler32(big), adler(big));
}

TEST(XdeltaApply, PartPathNames) {
  // A path ending in ".." or "/" gets a file named ".part" inside that folder. Appending to the
  // text would turn "iso/.." into "iso/...part", an ordinary name in another folder.
  const std::pair<fs::path, fs::path> cases[] = {{"game.iso", "game.iso.part"},
                                                 {"iso/game.iso", "iso/game.iso.part"},
                                                 {"iso/..", "iso/../.part"},
                                                 {"/", "/.part"}};
  for (const auto& [output, part] : cases) EXPECT_EQ(common::part_path(output), part) << output;
}

// An address-space limit cannot be combined with the sanitizers' shadow memory (and clang builds here are
// sanitizer builds).
#if !defined(__SANITIZE_ADDRESS__) && !defined(__has_feature)
#define QOR_CAN_LIMIT_MEMORY 1
#endif

#ifdef QOR_CAN_LIMIT_MEMORY
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

namespace {
// Runs in the child process of the test below and reports through its exit code. The first field
// of statm is the size of the address space in pages; the limit is that size in bytes plus
// 33554432.
[[noreturn]] void apply_under_limit(const fs::path& dir) {
  std::ifstream statm("/proc/self/statm");
  unsigned long pages = 0;
  statm >> pages;
  const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (32u << 20);
  rlimit rl{limit, limit};
  ::setrlimit(RLIMIT_AS, &rl);
  auto r = disc::apply_xdelta_patch(dir / "p.xd", dir / "base.iso", dir / "out.iso", {});
  // Only the expected refusal gives 0; another error or a success gives 1, and an allocation
  // failure that escapes ends the process before this line. _Exit leaves at once, without running
  // destructors or exit handlers.
  std::_Exit(!r && r.error().text == damaged("it ends inside the data section") ? 0 : 1);
}
}  // namespace

TEST(VcdiffWindows, DeclaredSizesDoNotDriveAllocations) {
  // Under an address-space limit of what the process holds plus 32 MiB, a tiny patch that declares a 4 GiB
  // segment, a 256 MiB window and 512 MiB sections still ends with its text.
  TempDir dir;
  write_bytes(dir / "base.iso", {});
  fs::resize_file(dir / "base.iso", 4294967296ull);
  // Each declared size is exactly at its limit and the base is large enough for the segment, so no
  // size check refuses the patch. Only 100 data bytes follow, so the reader must find the end of
  // the file without first reserving the declared sizes.
  Window w;
  w.indicator = 0x01;
  w.source_length = 4294967296ull;
  w.target_length = 268435456;
  w.data_length = 2 * 268435456ull + 1024;
  w.instruction_length = w.data_length;
  w.data = Bytes(100, 'd');
  write_bytes(dir / "p.xd", patch({w}));
  // EXPECT_EXIT runs the call in a child process, so the lowered limit does not stay in force for
  // the tests that follow.
  EXPECT_EXIT(apply_under_limit(dir.path()), ::testing::ExitedWithCode(0), "");
}
#endif
