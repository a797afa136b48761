#pragma once
// Decoder for the FLAC frames that CHD hunks carry ("flac" hunks and the sector area of "cdfl" hunks): a bare
// run of two-channel frames, without the stream marker, metadata blocks or STREAMINFO, decoded straight into
// interleaved 16-bit stereo samples in the byte order the caller asks for.
//
// Use: keep one FlacDecoder per reader (it owns two 64 Ki-sample channel buffers, allocated once) and call
// decode_flac_samples for each hunk. Frame checksums are not verified; damaged data that passes the frame checks
// decodes to some samples (all arithmetic wraps, nothing is undefined) and is caught by the hunk's CRC.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace disc {

// Most-significant-bit-first reader over a byte span. Every operation fails with "the FLAC data ends inside
// a frame" when it would read past the last byte.
class FlacBitReader {
 public:
  explicit FlacBitReader(std::span<const std::uint8_t> bytes) : data_(bytes.data()), size_(bytes.size()) {}

  // n from 0 to 32.
  std::expected<std::uint32_t, std::string> read_unsigned(unsigned n);
  // Two's complement of n bits, n from 0 to 32 (n = 0 reads 0).
  std::expected<std::int32_t, std::string> read_signed(unsigned n);
  // The count of 0 bits before the next 1 bit, the 1 consumed. More than 2^20 zeros: "a FLAC unary code never
  // ends".
  std::expected<std::uint32_t, std::string> read_unary();
  // 4 bits, or 5 bits for the second Rice coding method.
  std::expected<std::uint32_t, std::string> read_rice_parameter(bool five_bits);

  std::uint64_t bit_position() const { return pos_; }

 private:
  friend class FlacDecoder;
  friend class FlacFrameDecoder;
  // Unchecked forms used by the decoder: past the end they read zero bits and leave the position beyond the
  // end, which overrun() reports; the decoder checks it before it acts on anything it read.
  std::uint64_t window() const;
  std::uint64_t take(unsigned n);        // n from 0 to 56
  std::int64_t take_signed(unsigned n);  // n from 0 to 56
  std::uint32_t take_unary();
  bool overrun() const { return pos_ > size_ * 8; }

  const std::uint8_t* data_;
  std::size_t size_;
  std::uint64_t pos_ = 0;
  bool unary_runaway_ = false;  // a unary run of more than 2^20 zeros inside the data
};

class FlacDecoder {
 public:
  FlacDecoder();

  // Decodes frames from the start of `input` until `pairs` sample pairs are written to `output` (4 bytes per
  // pair: left then right, 16 bits each, little- or big-endian). `code0_block_size` is the block size of
  // frames whose block size code is 0. Returns the whole bytes used, up to and including the CRC-16 of the
  // frame that completed the pairs, or the error text.
  std::expected<std::size_t, std::string> decode_flac_samples(std::span<const std::uint8_t> input,
                                                              std::uint32_t code0_block_size, std::size_t pairs,
                                                              bool big_endian, std::span<std::uint8_t> output);

 private:
  // Samples as two's complement bit patterns: all prediction and decorrelation arithmetic wraps modulo 2^64.
  std::unique_ptr<std::uint64_t[]> channel_[2];
};

}  // namespace disc
