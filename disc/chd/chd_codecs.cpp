/*
 * Turns one compressed hunk into exactly output.size() bytes, with the decoder chosen by codec
 * tag. decode_general_hunk gives the whole input to a single decoder, while decode_cd_hunk decodes
 * sector data and subcode as two streams into a scratch area and then interleaves them into
 * frames. Both use the same per-format decoders, whose contexts live in ChdCodecState::Impl and
 * are set up by the first hunk that needs them, so one state serves one call at a time. After an
 * error the output may already hold part of the hunk.
 */
#include "disc/chd/chd_codecs.hpp"

#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#ifdef QOR_HAVE_LIBDEFLATE
#include <libdeflate.h>
#else
#include <zlib.h>
#endif

#include "disc/chd/cd_sector.hpp"
#include "disc/chd/chd.hpp"
#include "disc/chd/chd_bits.hpp"
#include "disc/chd/flac.hpp"

namespace disc {

struct ChdCodecState::Impl {
  ZSTD_DCtx* zstd = nullptr;
#ifdef QOR_HAVE_LIBDEFLATE
  libdeflate_decompressor* inflater = nullptr;
#else
  // Holds a value only once inflateInit2 has succeeded, so the destructor calls inflateEnd only on
  // an initialised stream.
  std::optional<z_stream> inflater;
#endif
  // liblzma can set up a new decoder on a used stream, so lzma_end is due once, in the destructor,
  // and not after each hunk.
  std::optional<lzma_stream> lzma;
  std::unique_ptr<FlacDecoder> flac;
  HuffmanDecoder small_tree, main_tree;
  // Sector data of all frames first, then their subcode. It grows to the largest hunk seen and
  // never shrinks.
  std::vector<std::uint8_t> cd_scratch;

  ~Impl() {
    if (zstd) ZSTD_freeDCtx(zstd);
#ifdef QOR_HAVE_LIBDEFLATE
    if (inflater) libdeflate_free_decompressor(inflater);
#else
    if (inflater) inflateEnd(&*inflater);
#endif
    if (lzma) lzma_end(&*lzma);
  }
};

ChdCodecState::ChdCodecState() : impl_(std::make_unique<Impl>()) {}
ChdCodecState::~ChdCodecState() = default;
ChdCodecState::ChdCodecState(ChdCodecState&&) noexcept = default;
ChdCodecState& ChdCodecState::operator=(ChdCodecState&&) noexcept = default;
// A moved-from state holds a null pointer, so it must be assigned again before anything decodes
// with it.
ChdCodecState::Impl& ChdCodecState::impl() { return *impl_; }

namespace {

std::unexpected<std::string> damaged(std::string_view detail) { return std::unexpected(chd_damaged(detail)); }

}  // namespace

// Rounds up to the nearest 2^k or 3 × 2^k from 4096 on. For 18816 bytes, 16384 is too small and 3
// << 13 = 24576 fits, so 24576 is returned.
std::uint32_t chd_lzma_dictionary_size(std::uint32_t s) {
  if (s <= 4096) return 4096;
  // 50331648 is 3 << 24, the largest size the loop has to find, so the return after the loop is
  // not reached in practice.
  if (s > 50331648) return 67108864;
  for (unsigned n = 11; n < 26; ++n) {
    if ((2u << n) >= s) return 2u << n;
    if ((3u << n) >= s) return 3u << n;
  }
  return 67108864;
}

// The halving drops remainders: 4704 pairs become 2352, then 1176. Counts up to 2048 come back
// unchanged.
std::uint32_t chd_flac_block_size(std::uint64_t pairs) {
  while (pairs > 2048) pairs /= 2;
  return static_cast<std::uint32_t>(pairs);
}

namespace {

std::expected<void, std::string> decode_deflate_hunk(ChdCodecState& state, std::span<const std::uint8_t> input,
                                                     std::span<std::uint8_t> output) {
  auto& s = state.impl();
#ifdef QOR_HAVE_LIBDEFLATE
  if (!s.inflater) {
    s.inflater = libdeflate_alloc_decompressor();
    if (!s.inflater) return damaged("a deflate hunk does not decode");
  }
  std::size_t written = 0;
  auto r =
      libdeflate_deflate_decompress(s.inflater, input.data(), input.size(), output.data(), output.size(), &written);
  // Because `written` is passed, libdeflate reports a stream that ends early as a success, so the
  // count has to be compared as well.
  if (r == LIBDEFLATE_SHORT_OUTPUT || (r == LIBDEFLATE_SUCCESS && written < output.size()))
    return damaged("a deflate hunk is short");
  if (r != LIBDEFLATE_SUCCESS) return damaged("a deflate hunk does not decode");
  return {};
#else
  // The first hunk allocates the stream; later ones only reset it, which keeps its memory and its
  // raw deflate setting.
  if (!s.inflater) {
    s.inflater.emplace();
    std::memset(&*s.inflater, 0, sizeof(z_stream));
    // Negative window bits select raw deflate: hunks carry no zlib header and no checksum trailer.
    if (inflateInit2(&*s.inflater, -MAX_WBITS) != Z_OK) {
      s.inflater.reset();
      return damaged("a deflate hunk does not decode");
    }
  } else if (inflateReset(&*s.inflater) != Z_OK) {
    return damaged("a deflate hunk does not decode");
  }
  z_stream& z = *s.inflater;
  // zlib counts in 32-bit units; a hunk is at most 16 MiB, and longer input is never needed.
  z.next_in = const_cast<Bytef*>(input.data());
  z.avail_in = static_cast<uInt>(std::min<std::size_t>(input.size(), 0xFFFFFFFFu));
  z.next_out = output.data();
  z.avail_out = static_cast<uInt>(output.size());
  // Input and output are both complete, so one call must reach the end of the stream. A stream
  // with more data than the output holds stops with another code and is refused below.
  int r = inflate(&z, Z_FINISH);
  if (r == Z_STREAM_END) {
    if (z.avail_out != 0) return damaged("a deflate hunk is short");
    return {};
  }
  return damaged("a deflate hunk does not decode");
#endif
}

std::expected<void, std::string> decode_lzma_hunk(ChdCodecState& state, std::span<const std::uint8_t> input,
                                                  std::span<std::uint8_t> output) {
  auto& s = state.impl();
  if (!s.lzma) s.lzma.emplace(lzma_stream(LZMA_STREAM_INIT));
  // The hunk is a bare LZMA1 stream without a header, so the decoder must be told the parameters.
  // The dictionary size follows from the output size, which for a CD hunk is that of the sector
  // data alone.
  lzma_options_lzma options{};
  options.dict_size = chd_lzma_dictionary_size(static_cast<std::uint32_t>(output.size()));
  options.lc = 3;
  options.lp = 0;
  options.pb = 2;
  // The mode, nice length and match finder matter only to an encoder; the decoder works from the
  // dictionary size and lc, lp and pb.
  options.mode = LZMA_MODE_NORMAL;
  options.nice_len = 64;
  options.mf = LZMA_MF_BT4;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream& z = *s.lzma;
  if (lzma_raw_decoder(&z, filters) != LZMA_OK) return damaged("an LZMA hunk has bad parameters");
  z.next_in = input.data();
  z.avail_in = input.size();
  z.next_out = output.data();
  z.avail_out = output.size();
  // The stream has no end marker: decoding stops when the output is full.
  while (z.avail_out > 0) {
    // Once the input is used up the action changes to LZMA_FINISH. If calls then make no progress,
    // liblzma answers LZMA_BUF_ERROR, which keeps a cut hunk from looping for ever.
    lzma_ret r = lzma_code(&z, z.avail_in > 0 ? LZMA_RUN : LZMA_FINISH);
    if (r == LZMA_STREAM_END) break;
    if (r == LZMA_BUF_ERROR) return damaged("an LZMA hunk is short");
    if (r != LZMA_OK) return damaged("an LZMA hunk does not decode");
  }
  if (z.avail_out != 0) return damaged("an LZMA hunk is short");
  return {};
}

std::expected<void, std::string> decode_zstd_hunk(ChdCodecState& state, std::span<const std::uint8_t> input,
                                                  std::span<std::uint8_t> output) {
  auto& s = state.impl();
  if (!s.zstd) {
    s.zstd = ZSTD_createDCtx();
    if (!s.zstd) return damaged("a zstd hunk does not decode");
  }
  std::size_t r = ZSTD_decompressDCtx(s.zstd, output.data(), output.size(), input.data(), input.size());
  if (ZSTD_isError(r)) return damaged("a zstd hunk does not decode");
  // zstd itself fails when the content is larger than the output, but content that is smaller
  // counts as success there and needs this check.
  if (r < output.size()) return damaged("a zstd hunk is short");
  return {};
}

// Works in three stages: 3-bit lengths build a small tree of 24 symbols, that tree decodes the
// run-length coded lengths of the 256 byte values, and the main tree built from those decodes the
// data.
std::expected<void, std::string> decode_huffman_hunk(ChdCodecState& state, std::span<const std::uint8_t> input,
                                                     std::span<std::uint8_t> output) {
  auto& s = state.impl();
  ChdBitReader bits(input);
  std::uint8_t small_lengths[24] = {};
  small_lengths[0] = static_cast<std::uint8_t>(bits.read(3));
  // Symbols from 1 up to start - 1 are not stored and keep length 0. A stored 4 gives start 5, so
  // symbols 1 to 4 are skipped.
  unsigned start = bits.read(3) + 1;
  bool seen_seven = false;
  for (unsigned i = 1; i < 24; ++i) {
    if (i < start || seen_seven) continue;
    unsigned v = bits.read(3);
    // A 7 ends the list and is not a length; the remaining symbols keep length 0 and take no bits.
    if (v == 7) seen_seven = true;
    small_lengths[i] = static_cast<std::uint8_t>(v == 7 ? 0 : v);
  }
  if (auto r = s.small_tree.build(small_lengths, 6); !r) return std::unexpected(r.error());
  std::uint8_t lengths[256] = {};
  std::uint8_t last = 0;
  for (unsigned i = 0; i < 256;) {
    std::uint32_t sym = s.small_tree.decode(bits);
    if (sym != 0) {
      last = static_cast<std::uint8_t>(sym - 1);
      lengths[i++] = last;
      continue;
    }
    // Symbol 0 repeats the last length, 2 to 8 times directly. Three set bits give 9, which adds
    // another byte: a following 20 makes 29 repeats. A run beyond the 256 lengths is cut off, and
    // a run before any length repeats 0.
    unsigned count = bits.read(3) + 2;
    if (count == 9) count = 9 + bits.read(8);
    for (unsigned k = 0; k < count && i < 256; ++k) lengths[i++] = last;
  }
  if (auto r = s.main_tree.build(lengths, 16); !r) return std::unexpected(r.error());
  // The reader supplies zero bits after the end of the input, so a cut tree can still build and
  // shows only in the position.
  if (bits.bytes_consumed() > input.size()) return damaged("a Huffman tree is cut");
  // Codes are at most 16 bits and a 64-bit load holds at least 57 fresh bits: three symbols per load while
  // eight input bytes remain, then one at a time through the bounds-checked reader.
  const std::uint32_t* table = s.main_tree.table();
  const unsigned table_bits = s.main_tree.table_bits();
  const std::uint8_t* in = input.data();
  std::uint64_t pos = bits.position();
  std::size_t i = 0;
  const std::size_t n = output.size();
  while (i + 3 <= n && (pos >> 3) + 8 <= input.size()) {
    std::uint64_t w;
    std::memcpy(&w, in + (pos >> 3), 8);
    if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
    // Shifts out the bits of the first byte that are already used, so the next code starts at the
    // top bit. Position 13 loads from byte 1 and shifts by 5.
    w <<= (pos & 7);
    for (int k = 0; k < 3; ++k) {
      // An entry holds symbol × 32 + code length: 2085 is symbol 65 with a 5-bit code.
      const std::uint32_t e = table[w >> (64 - table_bits)];
      output[i++] = static_cast<std::uint8_t>(e >> 5);
      w <<= (e & 31);
      pos += e & 31;
    }
  }
  // The fast loop tracked its own position, so the reader must catch up before it decodes the
  // remaining symbols.
  bits.set_position(pos);
  for (; i < n; ++i) output[i] = static_cast<std::uint8_t>(s.main_tree.decode(bits));
  if (bits.bytes_consumed() > input.size()) return damaged("a Huffman hunk is cut");
  return {};
}

FlacDecoder& flac_decoder(ChdCodecState::Impl& s) {
  if (!s.flac) s.flac = std::make_unique<FlacDecoder>();
  return *s.flac;
}

std::expected<void, std::string> decode_flac_hunk(ChdCodecState& state, std::span<const std::uint8_t> input,
                                                  std::span<std::uint8_t> output) {
  // The first byte gives the byte order of the samples to write, and the FLAC frames start right
  // after it.
  if (input.empty() || (input[0] != 'L' && input[0] != 'B')) return damaged("a FLAC hunk has no byte order");
  bool big_endian = input[0] == 'B';
  std::uint64_t pairs = output.size() / 4;
  auto used = flac_decoder(state.impl())
                  .decode_flac_samples(input.subspan(1), chd_flac_block_size(pairs), pairs, big_endian, output);
  if (!used) return damaged(used.error());
  // A hunk that is not whole sample pairs: clear the bytes after the last pair rather than leave bytes of an
  // earlier hunk there.
  std::fill(output.begin() + pairs * 4, output.end(), std::uint8_t(0));
  return {};
}

}  // namespace

std::expected<void, std::string> decode_general_hunk(std::uint32_t tag, ChdCodecState& state,
                                                     std::span<const std::uint8_t> input,
                                                     std::span<std::uint8_t> output) {
  switch (tag) {
    case chd_codec_zlib: return decode_deflate_hunk(state, input, output);
    case chd_codec_lzma: return decode_lzma_hunk(state, input, output);
    case chd_codec_huff: return decode_huffman_hunk(state, input, output);
    case chd_codec_flac: return decode_flac_hunk(state, input, output);
    case chd_codec_zstd: return decode_zstd_hunk(state, input, output);
    default: return damaged("a hunk uses a missing codec");
  }
}

// Except for cdfl, the input is a bitmap with one bit per frame, the length of the sector stream,
// that stream, and then the subcode stream. cdfl has neither bitmap nor length: its subcode starts
// where the FLAC frames end.
std::expected<void, std::string> decode_cd_hunk(std::uint32_t tag, ChdCodecState& state,
                                                std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
  auto& s = state.impl();
  const std::size_t frames = output.size() / cd_frame_bytes;
  const std::size_t sector_bytes = frames * cd_sector_bytes;
  const std::size_t subcode_bytes = frames * cd_subcode_bytes;
  if (s.cd_scratch.size() < output.size()) s.cd_scratch.resize(output.size());
  std::span<std::uint8_t> sectors(s.cd_scratch.data(), sector_bytes);
  std::span<std::uint8_t> subcode(s.cd_scratch.data() + sector_bytes, subcode_bytes);
  std::span<const std::uint8_t> ecc_bitmap;

  if (tag == chd_codec_cdfl) {
    // 588 pairs of 4 bytes make the 2352 bytes of one sector.
    std::uint64_t pairs = std::uint64_t(frames) * 588;
    auto used = flac_decoder(s).decode_flac_samples(input, chd_flac_block_size(pairs), pairs, true, sectors);
    if (!used) return damaged(used.error());
    // Must come before the subspan below, which is undefined for an offset past the end.
    if (*used > input.size()) return damaged("a CD FLAC hunk is cut");
    if (auto r = decode_deflate_hunk(state, input.subspan(*used), subcode); !r) return r;
  } else {
    const std::size_t bitmap_bytes = (frames + 7) / 8;
    // The length field takes 2 bytes for hunks below 64 KiB and 3 otherwise: 26 frames are 63648
    // bytes and use 2, 27 frames are 66096 and use 3.
    const std::size_t header = bitmap_bytes + (output.size() < 65536 ? 2 : 3);
    if (input.size() < header) return damaged("a CD hunk is cut");
    std::size_t base = 0;
    for (std::size_t i = bitmap_bytes; i < header; ++i) base = base << 8 | input[i];
    // The check above ensures that this subtraction cannot wrap, and adding the untrusted length
    // to anything is avoided.
    if (input.size() - header < base) return damaged("a CD hunk is cut");
    auto base_input = input.subspan(header, base);
    auto rest = input.subspan(header + base);
    if (tag == chd_codec_cdzl) {
      if (auto r = decode_deflate_hunk(state, base_input, sectors); !r) return r;
      if (auto r = decode_deflate_hunk(state, rest, subcode); !r) return r;
    } else if (tag == chd_codec_cdlz) {
      if (auto r = decode_lzma_hunk(state, base_input, sectors); !r) return r;
      // The subcode is deflate here too; only cdzs packs both parts with its own codec.
      if (auto r = decode_deflate_hunk(state, rest, subcode); !r) return r;
    } else if (tag == chd_codec_cdzs) {
      if (auto r = decode_zstd_hunk(state, base_input, sectors); !r) return r;
      if (auto r = decode_zstd_hunk(state, rest, subcode); !r) return r;
    } else {
      return damaged("a hunk uses a missing codec");
    }
    ecc_bitmap = input.first(bitmap_bytes);
  }

  for (std::size_t i = 0; i < frames; ++i) {
    std::uint8_t* frame = output.data() + i * cd_frame_bytes;
    std::memcpy(frame, sectors.data() + i * cd_sector_bytes, cd_sector_bytes);
    std::memcpy(frame + cd_sector_bytes, subcode.data() + i * cd_subcode_bytes, cd_subcode_bytes);
    // Bits count from the lowest: frame 10 is bit 2 of byte 1. For cdfl the bitmap is empty and no
    // sector is rebuilt.
    if (!ecc_bitmap.empty() && (ecc_bitmap[i / 8] >> (i % 8) & 1))
      rebuild_cd_sector(std::span<std::uint8_t, cd_sector_bytes>(frame, cd_sector_bytes));
  }
  // A hunk that is not whole frames (only possible without CD tracks): the codec writes nothing after the last
  // frame, so clear the tail rather than leave bytes of an earlier hunk there.
  std::fill(output.begin() + frames * cd_frame_bytes, output.end(), std::uint8_t(0));
  return {};
}

}  // namespace disc
