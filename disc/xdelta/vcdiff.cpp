/*
 * Decodes VCDIFF patches one window at a time, turning patch bytes and a source segment into
 * target bytes held in memory. The header is read first; the window decoder is then called
 * repeatedly on the same stream, each call starting where the last one stopped, until it returns
 * an empty optional. A window's three sections are loaded whole, and the instruction loop walks
 * each with its own cursor. A window may copy from earlier output, so the caller has to write each
 * result out before asking for the next. Failures travel as values, including running out of
 * memory.
 */
#include "disc/xdelta/vcdiff.hpp"

#include <fmt/format.h>

#include "common/files.hpp"
#include "disc/xdelta/vcdiff_stream.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace disc {

namespace {

// Used for two outcomes of window 1: a checksum mismatch, where it stands alone, and instructions
// that do not decode, where the detail follows it.
constexpr std::string_view kFirstWindowMismatch =
    "the patch does not match this disc (first window): it was made for a different ISO. Use the original USA "
    "disc (SCUS-91204) it was made from";
constexpr std::string_view kPastBaseDisc =
    "the patch reads past the end of the base disc: it was made for a different ISO";

using Kind = XdeltaError::Kind;

std::unexpected<XdeltaError> fail(Kind kind, std::string text) {
  return std::unexpected(XdeltaError{kind, std::move(text)});
}
std::unexpected<XdeltaError> damaged(std::string_view detail) { return fail(Kind::damaged, patch_damaged(detail)); }
// The true marks a fault in the patch's own bytes. SourceReader builds its faults with false, and
// decode_next_window picks the error kind from that flag.
std::unexpected<WindowFault> fault(std::string_view detail) {
  return std::unexpected(WindowFault{patch_damaged(detail), true});
}
std::unexpected<XdeltaError> reading_patch(const std::error_code& ec) {
  return fail(Kind::read, fmt::format("reading the patch: {}", ec.message()));
}

}  // namespace

// Adds the full sentence around a detail. Text from read_section_varint has already been through
// here and must not be wrapped again.
std::string patch_damaged(std::string_view detail) {
  return fmt::format("the patch is damaged or is not an xdelta3/VCDIFF file ({})", detail);
}

// ---- patch stream ----

PatchStream::PatchStream(XdeltaFile& file, std::size_t buffer_size) : file_(file), buffer_(buffer_size) {
  // The size stays unset for a pipe or when it cannot be read; remaining() then answers "unknown"
  // and sections are read in chunks instead.
  if (file_.is_regular())
    if (auto size = file_.size()) file_size_ = *size;
}

// Drops whatever is buffered, so it may be called only when pos_ == end_. Success with end_ == 0
// means end of file. consumed_ counts bytes taken from the file, including those still waiting in
// the buffer.
std::error_code PatchStream::refill() {
  pos_ = end_ = 0;
  auto got = file_.read(buffer_);
  if (!got) return got.error();
  end_ = *got;
  consumed_ += *got;
  return {};
}

// Has three outcomes: an error, an empty optional at end of file, or a byte.
std::expected<std::optional<std::uint8_t>, std::error_code> PatchStream::next() {
  if (pos_ == end_) {
    if (auto ec = refill()) return std::unexpected(ec);
    if (end_ == 0) return std::optional<std::uint8_t>{};
  }
  return std::optional<std::uint8_t>{buffer_[pos_++]};
}

// Loops over partial reads, so a count below `size` means the file ended, not that more may
// follow.
std::expected<std::size_t, std::error_code> PatchStream::read(std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // The file is touched only once the buffer is drained; reading directly while bytes were still
    // buffered would return them out of order.
    if (pos_ == end_) {
      // Large reads bypass the buffer.
      if (size - done >= buffer_.size()) {
        auto got = file_.read(std::span(out + done, size - done));
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;
        // refill() is not involved on this path, so the count that remaining() relies on is kept
        // up here.
        consumed_ += *got;
        done += *got;
        continue;
      }
      if (auto ec = refill()) return std::unexpected(ec);
      if (end_ == 0) break;
    }
    const std::size_t take = std::min(size - done, end_ - pos_);
    std::memcpy(out + done, buffer_.data() + pos_, take);
    pos_ += take;
    done += take;
  }
  return done;
}

// Adds the unread part of the file to the unread part of the buffer. With a 1000-byte file, 300
// bytes consumed and 100 of those still buffered, it gives 700 + 100 = 800. A file that grew past
// its recorded size counts as unknown, which also keeps the subtraction from wrapping.
std::optional<std::uint64_t> PatchStream::remaining() const {
  if (!file_size_ || *file_size_ < consumed_) return std::nullopt;
  return *file_size_ - consumed_ + (end_ - pos_);
}

// ---- readers of the patch stream ----

namespace {

// Keeps the end of the patch apart from an error, because an end between two windows is normal.
// read_patch_byte is the variant for places where it is damage.
std::expected<std::optional<std::uint8_t>, XdeltaError> next_patch_byte(PatchStream& stream) {
  auto byte = stream.next();
  if (!byte) return reading_patch(byte.error());
  return *byte;
}

std::expected<std::uint8_t, XdeltaError> read_patch_byte(PatchStream& stream, std::string_view name) {
  auto byte = next_patch_byte(stream);
  if (!byte) return std::unexpected(std::move(byte.error()));
  if (!*byte) return damaged(fmt::format("it ends inside {}", name));
  return **byte;
}

// Reads seven bits per byte, highest group first, with the top bit set on every byte but the last:
// 0x81 0x00 gives (1 << 7) | 0 = 128. Leading 0x80 bytes add nothing and are accepted up to the
// ten-byte limit.
std::expected<std::uint64_t, XdeltaError> read_patch_varint(PatchStream& stream, std::string_view name) {
  std::uint64_t value = 0;
  std::uint8_t first = 0;
  for (int i = 0; i < 10; ++i) {
    auto byte = read_patch_byte(stream, name);
    if (!byte) return std::unexpected(std::move(byte.error()));
    if (i == 0) first = *byte;
    if (i == 9) {
      // Ten groups of seven bits carry 70 bits: the first may hold only the top bit of 64.
      if ((first & 0x7F) > 1) return damaged(fmt::format("{} overflows", name));
      if (*byte & 0x80) return damaged(fmt::format("{} is too long", name));
    }
    value = (value << 7) | (*byte & 0x7F);
    if (!(*byte & 0x80)) return value;
  }
  return value;  // not reached: the tenth byte always returns above
}

std::expected<std::vector<std::uint8_t>, XdeltaError> read_patch_section(PatchStream& stream, std::uint64_t length,
                                                                         std::string_view name) {
  std::vector<std::uint8_t> bytes;
  // Allocate by what the file can still deliver, never by the declared length alone.
  constexpr std::uint64_t kChunk = std::uint64_t{4} << 20;
  // With an unknown remainder at most one chunk is reserved up front.
  std::uint64_t expect = std::min(length, stream.remaining().value_or(kChunk));
  bytes.reserve(static_cast<std::size_t>(expect));
  while (bytes.size() < length) {
    const std::size_t have = bytes.size();
    // The request grows with what has already arrived, so a false length cannot claim much more
    // memory than the stream has backed. A 20 MiB section is read as 4, 4, 8 and 4 MiB.
    const std::uint64_t want = std::min<std::uint64_t>(length - have, std::max<std::uint64_t>(kChunk, have));
    bytes.resize(have + static_cast<std::size_t>(want));
    auto got = stream.read(bytes.data() + have, static_cast<std::size_t>(want));
    if (!got) return reading_patch(got.error());
    if (*got < want) return damaged(fmt::format("it ends inside the {} section", name));
  }
  return bytes;
}

}  // namespace

// In-memory counterpart of read_patch_varint, with the same encoding and limits. `position` moves
// past the value only on success, and the error text is complete as returned.
std::expected<std::uint64_t, std::string> read_section_varint(std::span<const std::uint8_t> section,
                                                              std::size_t& position, std::string_view name) {
  std::uint64_t value = 0;
  std::size_t at = position;
  for (int i = 0; i < 10; ++i, ++at) {
    if (at >= section.size()) return std::unexpected(patch_damaged(fmt::format("the {} section ends early", name)));
    const std::uint8_t byte = section[at];
    if (i == 9) {
      // `position` has not moved yet, so it still indexes the first byte of this value.
      if ((section[position] & 0x7F) > 1)
        return std::unexpected(patch_damaged(fmt::format("a value in the {} section overflows", name)));
      if (byte & 0x80)
        return std::unexpected(patch_damaged(fmt::format("a value in the {} section is too long", name)));
    }
    value = (value << 7) | (byte & 0x7F);
    if (!(byte & 0x80)) {
      position = at + 1;
      return value;
    }
  }
  return value;  // not reached
}

// ---- code table ----

VcdiffCodeTable default_code_table() {
  // The index into the table is the opcode, so the order of the loops is part of the format. They
  // fill 1 RUN, 18 ADD, 9 * 16 = 144 COPY, 72 and 12 ADD+COPY, and 9 COPY+ADD entries, 256 in
  // total. Adding or moving an entry would shift the meaning of the ones after it.
  VcdiffCodeTable table{};
  auto half = [](VcdiffOp type, int size, int mode) {
    return VcdiffHalf{type, static_cast<std::uint8_t>(mode), static_cast<std::uint8_t>(size)};
  };
  std::size_t i = 0;
  // A size of 0 in the table means that the real size follows in the instruction section.
  table[i++] = {half(VcdiffOp::run, 0, 0), {}};
  for (int size = 0; size <= 17; ++size) table[i++] = {half(VcdiffOp::add, size, 0), {}};
  for (int mode = 0; mode <= 8; ++mode) {
    // Each mode takes 16 opcodes, the first with an explicit size, so mode m starts at 19 + 16 *
    // m. Opcode 52, for example, is a COPY of 4 bytes in mode 2: 19 + 32 + 1.
    table[i++] = {half(VcdiffOp::copy, 0, mode), {}};
    for (int size = 4; size <= 18; ++size) table[i++] = {half(VcdiffOp::copy, size, mode), {}};
  }
  // Opcodes 163 to 234. The innermost loop is the copy size, so 163, 164 and 165 add one byte and
  // then copy 4, 5 or 6.
  for (int mode = 0; mode <= 5; ++mode)
    for (int add = 1; add <= 4; ++add)
      for (int copy = 4; copy <= 6; ++copy)
        table[i++] = {half(VcdiffOp::add, add, 0), half(VcdiffOp::copy, copy, mode)};
  // Opcodes 235 to 246: modes 6 to 8 are paired with a copy size of 4 only.
  for (int mode = 6; mode <= 8; ++mode)
    for (int add = 1; add <= 4; ++add) table[i++] = {half(VcdiffOp::add, add, 0), half(VcdiffOp::copy, 4, mode)};
  // Opcodes 247 to 255 are the pairs that copy first and add afterwards.
  for (int mode = 0; mode <= 8; ++mode) table[i++] = {half(VcdiffOp::copy, 4, mode), half(VcdiffOp::add, 1, 0)};
  return table;
}

// ---- file header ----

std::expected<void, XdeltaError> read_patch_header(PatchStream& stream) {
  std::uint8_t magic[4];
  auto got = stream.read(magic, 4);
  if (!got || *got < 4) return damaged("it is shorter than its header");
  if (magic[0] != 0xD6 || magic[1] != 0xC3 || magic[2] != 0xC4)
    return fail(Kind::not_xdelta, "this is not an xdelta3/VCDIFF patch (wrong signature)");
  // The format has one version, 0; xdelta3 writes it. Another value is not this format.
  if (magic[3] != 0x00) return damaged(fmt::format("its version byte is 0x{:02x}, not 0x00", magic[3]));
  auto indicator = read_patch_byte(stream, "the header");
  if (!indicator) return std::unexpected(std::move(indicator.error()));
  // Tested before the application header is read, so a patch with flags 0x05 is refused for its
  // compression whatever that header holds.
  if (*indicator & 0x01)
    return fail(Kind::compressed,
                "the patch uses secondary compression, which is not supported: rebuild it with `xdelta3 -S none -e -s "
                "<original.iso> <translated.iso> <patch.xdelta>`");
  if (*indicator & 0x02)
    return fail(Kind::unsupported,
                "the patch uses a custom code table, which is not supported: rebuild it with xdelta3");
  if (*indicator & 0x04) {
    auto length = read_patch_varint(stream, "the application header length");
    if (!length) return std::unexpected(std::move(length.error()));
    if (*length > kMaxApplicationHeader) return damaged("the application header is too large");
    // The content is not used, but it has to be read to bring the stream to the first window.
    auto bytes = read_patch_section(stream, *length, "application header");
    if (!bytes) return std::unexpected(std::move(bytes.error()));
  }
  return {};
}

// Looks at the header alone, so success says nothing about the windows behind it.
std::expected<void, XdeltaError> check_patch_header(const std::filesystem::path& patch) {
  auto file = common::open_regular_file(patch);
  if (!file) return fail(Kind::read, common::path_error_text(common::path_to_utf8(patch), file.error()));
  // Both the stream's buffer and an application header can run out of memory here.
  try {
    PatchStream stream(*file, kPatchBufferHeader);
    return read_patch_header(stream);
  } catch (const std::bad_alloc&) {
    return damaged("it needs more memory than is available");
  }
}

// ---- one window ----

std::uint32_t adler32(std::span<const std::uint8_t> bytes, std::uint32_t adler) {
  // The largest prime below 65536, the modulus that Adler-32 is defined with.
  constexpr std::uint32_t kBase = 65521;
  constexpr std::size_t kRun = 5552;  // the longest run whose sums cannot overflow 32 bits
  // Both sums are unpacked from `adler`, so a result can be passed back in to continue over more
  // bytes. From a start of 1, the single byte 0x61 gives a = 98 and b = 98, packed as 0x00620062.
  std::uint32_t a = adler & 0xFFFF, b = adler >> 16;
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    std::size_t n = std::min(left, kRun);
    left -= n;
    // Unrolled form of the plain loop below, which finishes the last seven or fewer bytes of a
    // run. Each byte must enter a before a is added to b.
    while (n >= 8) {
      a += p[0];
      b += a;
      a += p[1];
      b += a;
      a += p[2];
      b += a;
      a += p[3];
      b += a;
      a += p[4];
      b += a;
      a += p[5];
      b += a;
      a += p[6];
      b += a;
      a += p[7];
      b += a;
      p += 8;
      n -= 8;
    }
    while (n-- > 0) {
      a += *p++;
      b += a;
    }
    // Reducing once per run and not per byte is enough, because both sums start the next run below
    // kBase.
    a %= kBase;
    b %= kBase;
  }
  return (b << 16) | a;
}

namespace {

// Reads source bytes for COPY instructions: long copies straight into the target, short ones through a small
// cache so that a window of many short copies does not cost a system call each.
class SourceReader {
 public:
  // Only a reference is kept, so the segment must outlive the reader.
  explicit SourceReader(const SourceSegment& segment) : segment_(segment) {}

  // Appends `size` bytes of the segment from `offset` (offset + size lies inside the segment).
  std::expected<void, WindowFault> append(std::uint64_t offset, std::uint64_t size, std::vector<std::uint8_t>& out) {
    if (size == 0) return {};
    const std::size_t have = out.size();
    if (size >= kDirect) {
      out.resize(have + static_cast<std::size_t>(size));
      return read(segment_.position + offset, out.data() + have, static_cast<std::size_t>(size));
    }
    // An empty cache always misses, since size is above zero here. After a copy of 50 bytes at
    // offset 100 in a 5 MiB segment, one at offset 200 is served from memory, while one at offset
    // 50 loads again.
    if (offset < cache_start_ || offset + size > cache_start_ + cache_.size()) {
      // Loads from `offset` onward, clipped to the end of the segment. A cached copy is shorter
      // than kDirect, which is below kCache, so it fits in what is loaded.
      const std::uint64_t length = std::min<std::uint64_t>(kCache, segment_.length - offset);
      cache_.resize(static_cast<std::size_t>(length));
      cache_start_ = offset;
      if (auto r = read(segment_.position + offset, cache_.data(), cache_.size()); !r) {
        // cache_start_ and the size were already changed, so without this a later hit could return
        // bytes that were never read.
        cache_.clear();
        return r;
      }
    }
    const std::uint8_t* from = cache_.data() + (offset - cache_start_);
    out.insert(out.end(), from, from + size);
    return {};
  }

 private:
  static constexpr std::uint64_t kDirect = 128 * 1024;
  static constexpr std::uint64_t kCache = 1024 * 1024;
  const SourceSegment& segment_;
  std::vector<std::uint8_t> cache_;
  std::uint64_t cache_start_ = 0;

  // `at` is a position in the file, not in the segment. Both failures carry false, because the
  // source could not be read and the patch is not to blame.
  std::expected<void, WindowFault> read(std::uint64_t at, std::uint8_t* to, std::size_t size) {
    auto got = segment_.file->read_at(at, std::span(to, size));
    if (!got)
      return std::unexpected(
          WindowFault{fmt::format("reading the {}: {}", segment_.name, got.error().message()), false});
    if (*got < size)
      // The file shrank after its size was checked.
      return std::unexpected(WindowFault{
          fmt::format("reading the {}: {}", segment_.name, std::make_error_code(std::errc::io_error).message()),
          false});
    return {};
  }
};

// Appends `size` bytes that start `distance` bytes before the end of `out`; the copy may overlap what it
// produces, which repeats the last `distance` bytes.
void append_from_self(std::vector<std::uint8_t>& out, std::size_t distance, std::size_t size) {
  // `distance` must be at least 1 and at most out.size(): zero would repeat bytes that do not
  // exist yet, and more would start before the buffer.
  const std::size_t start = out.size() - distance;
  out.resize(out.size() + size);
  // Taken after the resize, which may move the storage.
  std::uint8_t* base = out.data();
  std::size_t done = 0;
  while (done < size) {
    // The bytes repeat with period `distance`; copying from the start of the period by a multiple of it lets
    // each step take twice as much as the one before.
    const std::size_t step = std::min(size - done, distance + done);
    // A step is never longer than the gap between the two places, so memcpy's ban on overlap
    // holds. With distance 3 and size 10 the steps are 3, 6 and 1 bytes.
    std::memcpy(base + start + distance + done, base + start, step);
    done += step;
  }
}

// Runs one window's instructions, appending the produced bytes to `target` (empty on entry); at most
// `declared` bytes are produced.
std::expected<void, WindowFault> decode_window(const VcdiffCodeTable& table, const SourceSegment& source,
                                               std::span<const std::uint8_t> data,
                                               std::span<const std::uint8_t> instructions,
                                               std::span<const std::uint8_t> addresses,
                                               std::vector<std::uint8_t>& target, std::uint64_t declared) {
  // COPY addresses run over the source segment and the target as one range: 0 to s - 1 is the
  // source, and s + n is byte n of this window's output.
  const std::uint64_t s = source.length;
  // The last four COPY addresses, overwritten in turn. Both address caches start at zero for each
  // window, so windows do not depend on each other's addresses.
  std::uint64_t near[4] = {0, 0, 0, 0};
  std::size_t next_slot = 0;
  // Three blocks of 256 slots, one block for each of the modes 6 to 8.
  std::vector<std::uint64_t> same(768, 0);
  std::size_t data_pos = 0, inst_pos = 0, addr_pos = 0;
  // Lives for the whole window so that its copies share one cache.
  SourceReader reader(source);

  while (inst_pos < instructions.size()) {
    const VcdiffCode& code = table[instructions[inst_pos++]];
    // The first half must finish before the second, which may take its size from the following
    // instruction bytes or copy what the first produced.
    for (const VcdiffHalf* half : {&code.first, &code.second}) {
      if (half->type == VcdiffOp::noop) continue;
      std::uint64_t size = half->size;
      if (size == 0) {
        auto v = read_section_varint(instructions, inst_pos, "instruction");
        if (!v) return std::unexpected(WindowFault{std::move(v.error()), true});
        size = *v;
      }
      // Keeps target.size() <= declared after each half, so this subtraction cannot wrap. Adding a
      // huge size to target.size() instead could. It also bounds the size before the casts and
      // insertions below.
      if (size > declared - target.size()) return fault("a window produces more bytes than it declares");
      switch (half->type) {
        case VcdiffOp::add:
          if (size > data.size() - data_pos) return fault("the data section ends early");
          target.insert(target.end(), data.begin() + static_cast<std::ptrdiff_t>(data_pos),
                        data.begin() + static_cast<std::ptrdiff_t>(data_pos + size));
          data_pos += static_cast<std::size_t>(size);
          break;
        case VcdiffOp::run:
          // A RUN takes exactly one data byte, whatever its size.
          if (data_pos >= data.size()) return fault("the data section ends early");
          target.insert(target.end(), static_cast<std::size_t>(size), data[data_pos]);
          ++data_pos;
          break;
        case VcdiffOp::copy: {
          // The address that the next produced byte will have; the copy's start must lie below it.
          const std::uint64_t here = s + target.size();
          std::uint64_t address = 0;
          const int mode = half->mode;
          // Modes 0 to 5 store a number: the address itself, the distance back from here, or an
          // offset to add to one of the four near slots.
          if (mode <= 5) {
            auto v = read_section_varint(addresses, addr_pos, "address");
            if (!v) return std::unexpected(WindowFault{std::move(v.error()), true});
            if (mode == 0) {
              address = *v;
            } else if (mode == 1) {
              if (*v > here) return fault("a copy points before the window");
              address = here - *v;
            } else {
              address = near[mode - 2] + *v;
            }
          } else {
            if (addr_pos >= addresses.size()) return fault("the address section ends early");
            // Modes 6 to 8 store one byte that picks a slot. Mode 7 with byte 0x10 reads slot 256
            // + 16 = 272, which holds the latest address whose remainder by 768 is 272.
            address = same[static_cast<std::size_t>(mode - 6) * 256 + addresses[addr_pos++]];
          }
          // Both caches take every COPY address, whatever its mode, because later addresses are
          // encoded against the same history. Skipping one would make them resolve wrongly.
          near[next_slot] = address;
          next_slot = (next_slot + 1) % 4;
          same[static_cast<std::size_t>(address % 768)] = address;
          if (address >= here) return fault("a copy points past the bytes produced so far");

          std::uint64_t left = size;
          // A copy may start in the source and run on into the target. With s = 100, 20 bytes
          // produced, address 95 and size 10, five bytes come from the source; address is then 100
          // and the other five repeat the start of the target, at distance 25. A window without a
          // source has s = 0 and does not reach the reader.
          if (address < s) {
            const std::uint64_t take = std::min(left, s - address);
            if (auto r = reader.append(address, take, target); !r) return r;
            left -= take;
            address += take;
          }
          if (left > 0) {
            // address - s lies inside the bytes produced so far (checked above, or the source part just ended).
            const std::size_t distance = target.size() - static_cast<std::size_t>(address - s);
            append_from_self(target, distance, static_cast<std::size_t>(left));
          }
          break;
        }
        case VcdiffOp::noop: break;
      }
    }
  }
  return {};
}

}  // namespace

// An error may leave the stream in the middle of a window, so decoding cannot go on after one. The
// try spans the whole body, so an allocation failure in any section or in the target is returned
// as an error.
std::expected<std::optional<std::vector<std::uint8_t>>, XdeltaError> decode_next_window(
    PatchStream& stream, std::uint64_t windows_so_far, const XdeltaFile& base, const XdeltaFile& output,
    const VcdiffCodeTable& table) try {
  using Result = std::optional<std::vector<std::uint8_t>>;
  // The patch may end only here, on a window boundary; an end in any later field is damage.
  auto first = next_patch_byte(stream);
  if (!first) return std::unexpected(std::move(first.error()));
  if (!*first) {
    if (windows_so_far == 0) return damaged("it has no windows");
    return Result{};
  }
  const std::uint64_t number = windows_so_far + 1;
  VcdiffWindow w;
  w.indicator = **first;
  // Bits 0x01 and 0x02 choose the base or the output as source and exclude each other; 0x04
  // announces a checksum.
  if (w.indicator > 7 || (w.indicator & 0x03) == 0x03)
    return damaged(fmt::format("window {} has an unknown indicator 0x{:02x}", number, w.indicator));

// Returns from the enclosing function on failure, so it fits only where the return type can carry
// an XdeltaError.
#define QOR_READ(field, reader, name)                               \
  do {                                                              \
    auto value_ = reader(stream, name);                             \
    if (!value_) return std::unexpected(std::move(value_.error())); \
    field = *value_;                                                \
  } while (0)

  if (w.indicator & 0x03) {
    QOR_READ(w.source_length, read_patch_varint, "a source segment length");
    QOR_READ(w.source_position, read_patch_varint, "a source segment position");
    if (w.source_length > kMaxSourceSegment)
      return damaged(fmt::format("window {} reads a {}-byte segment", number, w.source_length));
  }
  QOR_READ(w.delta_length, read_patch_varint, "a window length");
  // The delta encoding runs from the target window length to the end of the address section (the checksum
  // counted in, as xdelta3 writes it); checked against what the window holds once its sections are read.
  const std::uint64_t delta_start = stream.position();
  QOR_READ(w.target_length, read_patch_varint, "a target window length");
  if (w.target_length > kMaxTargetWindow)
    return damaged(fmt::format("window {} declares {} bytes", number, w.target_length));
  QOR_READ(w.delta_indicator, read_patch_byte, "a window");
  // The header flag covers the patch as a whole; this byte marks compressed sections in a single
  // window.
  if (w.delta_indicator != 0)
    return fail(Kind::compressed,
                "the patch compresses its sections (xdelta3 secondary compression), which is not supported: rebuild it "
                "with `xdelta3 -S none`");
  QOR_READ(w.data_length, read_patch_varint, "a data section length");
  QOR_READ(w.instruction_length, read_patch_varint, "an instruction section length");
  QOR_READ(w.address_length, read_patch_varint, "an address section length");
#undef QOR_READ
  // The checksum sits between the lengths and the sections, highest byte first, so it has to be
  // read at this point.
  if (w.indicator & 0x04) {
    std::uint8_t sum[4];
    auto got = stream.read(sum, 4);
    if (!got) return reading_patch(got.error());
    if (*got < 4) return damaged("it ends inside a window checksum");
    w.checksum = (std::uint32_t{sum[0]} << 24) | (std::uint32_t{sum[1]} << 16) | (std::uint32_t{sum[2]} << 8) |
                 std::uint32_t{sum[3]};
  }
  // Ties the section lengths to the window size before they are loaded: a window of 16384 bytes
  // allows 33792 for each section.
  const std::uint64_t bound = 2 * w.target_length + 1024;
  if (w.data_length > bound || w.instruction_length > bound || w.address_length > bound)
    return damaged(fmt::format("window {} has oversized sections", number));

  auto data = read_patch_section(stream, w.data_length, "data");
  if (!data) return std::unexpected(std::move(data.error()));
  auto instructions = read_patch_section(stream, w.instruction_length, "instruction");
  if (!instructions) return std::unexpected(std::move(instructions.error()));
  auto addresses = read_patch_section(stream, w.address_length, "address");
  if (!addresses) return std::unexpected(std::move(addresses.error()));
  // Counts from just after the window length field to the end of the addresses. A mismatch means
  // that the lengths disagree and the next window would be read from the wrong place.
  const std::uint64_t delta_held = stream.position() - delta_start;
  if (w.delta_length != delta_held)
    return damaged(fmt::format("window {} declares a delta encoding of {} bytes but holds {}", number, w.delta_length,
                               delta_held));

  SourceSegment source;
  if (w.indicator & 0x03) {
    const bool from_base = (w.indicator & 0x01) != 0;
    source.file = from_base ? &base : &output;
    source.name = from_base ? "base disc" : "output";
    source.position = w.source_position;
    source.length = w.source_length;
    // Asked again for each window, because the output grows between calls.
    auto size = source.file->size();
    if (!size) return fail(Kind::read, fmt::format("reading the {}: {}", source.name, size.error().message()));
    // Written without adding position and length, which could wrap. For a 1000-byte file, length
    // 400 and position 700 fail because 700 > 600; testing the length first keeps the subtraction
    // valid.
    if (w.source_length > *size || w.source_position > *size - w.source_length) {
      if (from_base) return fail(Kind::wrong_base, std::string(kPastBaseDisc));
      return damaged("a window copies from output that was not written yet");
    }
  }

  std::vector<std::uint8_t> target;
  // Room for the whole window once it is known to be sensible; larger windows grow as bytes are produced.
  target.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(w.target_length, std::uint64_t{64} << 20)));
  if (auto r = decode_window(table, source, *data, *instructions, *addresses, target, w.target_length); !r) {
    // Instructions that do not decode are damage (the wrapped text says so), after the first window's mismatch
    // text when it is the first; a source that cannot be read is a read failure.
    const Kind kind = r.error().decoding ? Kind::damaged : Kind::read;
    if (number == 1 && r.error().decoding)
      return fail(kind, fmt::format("{}; {}", kFirstWindowMismatch, r.error().message));
    return fail(kind, std::move(r.error().message));
  }
  // decode_window already stops a window that would produce too much, so with this test the size
  // is exact.
  if (target.size() < w.target_length)
    return damaged(fmt::format("window {} produced {} of {} bytes", number, target.size(), w.target_length));
  // The checksum covers the produced bytes, so it also notices a wrong source whose instructions
  // decode without a fault. A window that carries none is accepted on its size alone.
  if (w.checksum && adler32(target) != *w.checksum) {
    if (number == 1) return fail(Kind::wrong_base, std::string(kFirstWindowMismatch));
    // A mismatch cannot tell a damaged patch from a wrong base, so the text names both.
    return fail(Kind::wrong_base,
                fmt::format("window {} does not decode: the patch is damaged or was made for a different ISO", number));
  }
  return Result{std::move(target)};
} catch (const std::bad_alloc&) {
  return damaged("it needs more memory than is available");
}

}  // namespace disc
