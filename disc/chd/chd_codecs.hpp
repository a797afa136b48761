#pragma once
// Hunk codecs of CHD images: the general codecs (zlib, lzma, huff, flac, zstd) and the CD codecs (cdzl, cdlz,
// cdzs, cdfl), which split a hunk of 2448-byte frames into sector data and subcode. Every decode works on one
// whole hunk and succeeds only when it fills the output exactly; every error text is a "damaged" text.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace disc {

// Decoder state one reader keeps between hunks (never shared between threads): contexts that are costly to
// set up and the CD scratch area. Everything is created on first use.
class ChdCodecState {
 public:
  ChdCodecState();
  ~ChdCodecState();
  ChdCodecState(const ChdCodecState&) = delete;
  ChdCodecState& operator=(const ChdCodecState&) = delete;
  ChdCodecState(ChdCodecState&&) noexcept;
  ChdCodecState& operator=(ChdCodecState&&) noexcept;

  struct Impl;
  Impl& impl();

 private:
  std::unique_ptr<Impl> impl_;
};

std::expected<void, std::string> decode_general_hunk(std::uint32_t tag, ChdCodecState& state,
                                                     std::span<const std::uint8_t> input,
                                                     std::span<std::uint8_t> output);
std::expected<void, std::string> decode_cd_hunk(std::uint32_t tag, ChdCodecState& state,
                                                std::span<const std::uint8_t> input, std::span<std::uint8_t> output);

// The LZMA dictionary size the format implies for an expected output size.
std::uint32_t chd_lzma_dictionary_size(std::uint32_t expected_bytes);
// FLAC block size for frames that leave it to the caller: pairs halved until at most 2048.
std::uint32_t chd_flac_block_size(std::uint64_t pairs);

}  // namespace disc
