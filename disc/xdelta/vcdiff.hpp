#pragma once
// Decoder of xdelta3 patches: VCDIFF delta files (RFC 3284) in the plain form that `xdelta3 -S none` writes,
// with xdelta3's two extensions (an application header and an Adler-32 checksum per target window). One
// window is decoded at a time; COPY bytes of the base disc are read where they lie, never as a whole segment.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "disc/xdelta/file_io.hpp"
#include "disc/xdelta/xdelta_error.hpp"

namespace disc {

// Limits of what one patch may ask for.
inline constexpr std::uint64_t kMaxApplicationHeader = 1048576;         // 1 MiB
inline constexpr std::uint64_t kMaxSourceSegment = 4294967296;          // 4 GiB
inline constexpr std::uint64_t kMaxTargetWindow = 268435456;            // 256 MiB
inline constexpr std::size_t kPatchBufferApply = std::size_t{1} << 20;  // read buffer while applying
inline constexpr std::size_t kPatchBufferHeader = 8192;                 // read buffer of a header check

// "the patch is damaged or is not an xdelta3/VCDIFF file ({})"
std::string patch_damaged(std::string_view detail);

// The patch read strictly front to back behind a buffer.
class PatchStream {
 public:
  PatchStream(XdeltaFile& file, std::size_t buffer_size);
  // One byte; none at the end of the file.
  std::expected<std::optional<std::uint8_t>, std::error_code> next();
  // Up to `size` bytes; fewer only at the end of the file.
  std::expected<std::size_t, std::error_code> read(std::uint8_t* out, std::size_t size);
  // The bytes left in the file when that is known (a regular file), else none.
  std::optional<std::uint64_t> remaining() const;
  // The bytes taken from the stream so far.
  std::uint64_t position() const { return consumed_ - (end_ - pos_); }

 private:
  XdeltaFile& file_;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0, end_ = 0;
  std::optional<std::uint64_t> file_size_;
  std::uint64_t consumed_ = 0;  // bytes taken from the file into the buffer
  std::error_code refill();
};

// An entry of the instruction code table: two half-instructions.
enum class VcdiffOp : std::uint8_t { noop = 0, add = 1, run = 2, copy = 3 };
struct VcdiffHalf {
  VcdiffOp type = VcdiffOp::noop;
  std::uint8_t mode = 0;
  std::uint8_t size = 0;  // 0: the size follows in the instruction section
};
struct VcdiffCode {
  VcdiffHalf first, second;
};
using VcdiffCodeTable = std::array<VcdiffCode, 256>;

// The default code table of RFC 3284 (the only one accepted).
VcdiffCodeTable default_code_table();

// The header of one window as read from the patch.
struct VcdiffWindow {
  std::uint8_t indicator = 0;  // 0x01 source from the base disc, 0x02 from the output, 0x04 checksum
  std::uint64_t source_length = 0;
  std::uint64_t source_position = 0;
  std::uint64_t delta_length = 0;
  std::uint64_t target_length = 0;
  std::uint8_t delta_indicator = 0;
  std::uint64_t data_length = 0;
  std::uint64_t instruction_length = 0;
  std::uint64_t address_length = 0;
  std::optional<std::uint32_t> checksum;
};

// Reads the file header; the stream is left at the first window.
std::expected<void, XdeltaError> read_patch_header(PatchStream& stream);
// Opens a patch and checks its file header alone (windows are not looked at).
std::expected<void, XdeltaError> check_patch_header(const std::filesystem::path& patch);

// Where a window's COPY instructions find the bytes before the target: a range of the base disc or of the
// output written so far. Bytes are read from the file as the copies ask for them.
struct SourceSegment {
  const XdeltaFile* file = nullptr;
  std::uint64_t position = 0;
  std::uint64_t length = 0;
  std::string_view name = "base disc";  // or "output"
};

// What went wrong in a window's instructions. `decoding` is false for a failure to read the source file.
struct WindowFault {
  std::string message;
  bool decoding = true;
};

// Decodes the next window: none when the patch has ended after at least one window, else the window's
// bytes. `output` holds the windows written so far (the caller appends this window's bytes to it).
std::expected<std::optional<std::vector<std::uint8_t>>, XdeltaError> decode_next_window(PatchStream& stream,
                                                                                        std::uint64_t windows_so_far,
                                                                                        const XdeltaFile& base,
                                                                                        const XdeltaFile& output,
                                                                                        const VcdiffCodeTable& table);

// Adler-32 (RFC 1950) of a block, continuing from `adler` (1 for a fresh sum).
std::uint32_t adler32(std::span<const std::uint8_t> bytes, std::uint32_t adler = 1);

}  // namespace disc
