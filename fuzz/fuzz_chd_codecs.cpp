// Feeds arbitrary bytes to the CHD hunk codecs directly, without a CHD around them: the first byte picks the
// codec and the hunk size, the rest is the compressed hunk. Any input must end in a filled hunk or a "damaged"
// text; the decoder state is kept between inputs, as a reader keeps it between hunks.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "disc/chd/chd.hpp"
#include "disc/chd/chd_codecs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::array<std::uint32_t, 9> codecs = {
      disc::chd_codec_zlib, disc::chd_codec_lzma, disc::chd_codec_huff, disc::chd_codec_flac, disc::chd_codec_zstd,
      disc::chd_codec_cdzl, disc::chd_codec_cdlz, disc::chd_codec_cdzs, disc::chd_codec_cdfl};
  // Whole CD frames (one, eight, and past the 64 KiB line where the CD header's length field grows), and a
  // size that is not: the general codecs take any hunk size.
  static constexpr std::array<std::size_t, 4> hunk_sizes = {2448, 8 * 2448, 4096, 27 * 2448};
  static disc::ChdCodecState state;
  static std::vector<std::uint8_t> hunk;

  const std::uint32_t tag = codecs[(data[0] & 0x0F) % codecs.size()];
  hunk.assign(hunk_sizes[data[0] >> 6], 0);
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  auto decoded = disc::is_cd_chd_codec(tag) ? disc::decode_cd_hunk(tag, state, input, hunk)
                                            : disc::decode_general_hunk(tag, state, input, hunk);
  if (!decoded && decoded.error().rfind(disc::chd_damaged(""), 0) != 0) __builtin_trap();
  return 0;
}
