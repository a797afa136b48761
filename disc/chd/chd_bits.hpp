#pragma once
// Internals of the CHD reader shared by the map decoder (chd.cpp) and the Huffman hunk codec (chd_codecs.cpp):
// the format's bit reader and canonical Huffman decoder. Not part of the disc library's interface.
#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace disc {

// Most-significant-bit-first bit reader. Reading past the end yields zero bits; `bytes_consumed` (a partly
// read byte counting whole) tells the caller whether it went too far.
class ChdBitReader {
 public:
  explicit ChdBitReader(std::span<const std::uint8_t> bytes) : data_(bytes.data()), size_(bytes.size()) {}
  // n from 0 to 32.
  std::uint32_t read(unsigned n) {
    if (n == 0) return 0;
    std::uint32_t v = static_cast<std::uint32_t>(peek(n));
    pos_ += n;
    return v;
  }
  // The next n bits (n from 1 to 32) without consuming them.
  std::uint64_t peek(unsigned n) const {
    std::uint64_t byte = pos_ >> 3;
    unsigned shift = unsigned(pos_ & 7);
    std::uint64_t window = 0;
    if (byte + 8 <= size_) {
      std::memcpy(&window, data_ + byte, 8);
      if constexpr (std::endian::native == std::endian::little) window = std::byteswap(window);
    } else {
      for (int i = 0; i < 8; ++i) window = window << 8 | (byte + i < size_ ? data_[byte + i] : 0);
    }
    // 64 - shift >= 57 bits are valid, enough for n <= 32.
    return (window << shift) >> (64 - n);
  }
  void skip(unsigned n) { pos_ += n; }
  std::uint64_t position() const { return pos_; }
  void set_position(std::uint64_t pos) { pos_ = pos; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  std::uint64_t bytes_consumed() const { return (pos_ + 7) / 8; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::uint64_t pos_ = 0;
};

// Canonical Huffman decoder of the CHD format. `build` can be called again to reuse the table.
class HuffmanDecoder {
 public:
  std::expected<void, std::string> build(std::span<const std::uint8_t> code_lengths, unsigned max_bits);
  std::uint32_t decode(ChdBitReader& bits) const {
    std::uint32_t entry = lookup_[bits.peek(max_bits_)];
    bits.skip(entry & 31);
    return entry >> 5;
  }
  // The table for callers that decode several symbols per bit load: indexed by the next table_bits() bits,
  // each entry symbol × 32 + code length.
  unsigned table_bits() const { return max_bits_; }
  const std::uint32_t* table() const { return lookup_.data(); }

 private:
  unsigned max_bits_ = 0;
  std::vector<std::uint32_t> lookup_;
};

}  // namespace disc
