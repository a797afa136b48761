/*
 * Decodes a run of bare FLAC frames into interleaved 16-bit stereo. For each frame,
 * decode_flac_samples() reads the header, has FlacFrameDecoder rebuild both channels in the 64-bit
 * buffers, then undoes the stereo decorrelation while writing bytes. Both classes share one
 * FlacBitReader, whose position may run past the end without an immediate error. Decoding
 * therefore relies on checks at set points, and a fault is passed through fail() so that running
 * out of data takes precedence over whatever the zero bits read there seemed to say.
 */
#include "disc/chd/flac.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace disc {

namespace {

// Also the length of each channel buffer. A 16-bit block size field holds the size minus one, so
// it reaches exactly 65536; only the caller's code0_block_size can exceed this.
constexpr std::uint32_t max_block = 65536;
constexpr std::uint32_t max_unary = 1u << 20;

// Decoding hands faults around as plain values; the text is built only when a public call returns
// its error.
enum class Fault {
  none,
  ends,
  unary,
  sync,
  sample_size,
  number,
  sample_rate,
  stereo,
  block_big,
  padding,
  wastes,
  reserved_type,
  predictor_long,
  precision,
  shift,
  coding,
  partition,
};

// type matters only to reserved_type. none and ends both leave the switch for the text at the
// bottom.
std::string fault_text(Fault fault, unsigned type) {
  switch (fault) {
    case Fault::none:
    case Fault::ends: break;
    case Fault::unary: return "a FLAC unary code never ends";
    case Fault::sync: return "a FLAC frame does not start with its sync code";
    case Fault::sample_size: return "a FLAC frame uses a reserved sample size";
    case Fault::number: return "a FLAC frame number is malformed";
    case Fault::sample_rate: return "a FLAC frame uses an invalid sample rate";
    case Fault::stereo: return "a CHD FLAC frame must be stereo";
    case Fault::block_big: return "a FLAC block is too big";
    case Fault::padding: return "a FLAC subframe starts with a set padding bit";
    case Fault::wastes: return "a FLAC subframe wastes every bit";
    case Fault::reserved_type: return fmt::format("a FLAC subframe has the reserved type {}", type);
    case Fault::predictor_long: return "a FLAC predictor is longer than its block";
    case Fault::precision: return "a FLAC predictor has an invalid precision";
    case Fault::shift: return "a FLAC predictor has a negative shift";
    case Fault::coding: return "a FLAC residual uses a reserved coding";
    case Fault::partition: return "a FLAC residual partition does not fit its block";
  }
  return "the FLAC data ends inside a frame";
}

const char* const ends_text = "the FLAC data ends inside a frame";

}  // namespace

// ---- bit reader ------------------------------------------------------------------------------------------

// The next 64 bits from the current position, zero bits past the end. At least 57 of them are real positions
// (the position's offset within its byte is at most 7).
inline std::uint64_t FlacBitReader::window() const {
  const std::uint64_t byte = pos_ >> 3;
  std::uint64_t w;
  // The quick path needs eight whole bytes. The stream is most significant bit first, so a
  // little-endian load has to be swapped.
  if (byte + 8 <= size_) {
    std::memcpy(&w, data_ + byte, 8);
    if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
  } else {
    w = 0;
    // Near the end the window is built byte by byte, with zeros in place of the bytes that do not
    // exist.
    for (std::uint64_t i = 0; i < 8; ++i) w = (w << 8) | (byte + i < size_ ? data_[byte + i] : 0u);
  }
  // Drops the bits of the first byte already used: at position 13 the load starts at byte 1 and
  // shifts out 5 bits, leaving 59 stream bits on top.
  return w << (pos_ & 7);
}

inline std::uint64_t FlacBitReader::take(unsigned n) {
  // Without this the shift below would be by 64, which is undefined.
  if (n == 0) return 0;
  const std::uint64_t w = window();
  pos_ += n;
  return w >> (64 - n);
}

inline std::int64_t FlacBitReader::take_signed(unsigned n) {
  if (n == 0) return 0;
  const std::uint64_t w = window();
  pos_ += n;
  // The arithmetic shift copies the sign bit down: the 4 bits 1110 become -2.
  return static_cast<std::int64_t>(w) >> (64 - n);
}

inline std::uint32_t FlacBitReader::take_unary() {
  const std::uint64_t start = pos_;
  const std::uint64_t end = static_cast<std::uint64_t>(size_) * 8;
  std::uint64_t count = 0;
  for (;;) {
    if (pos_ >= end) {
      // One past the end is enough to make overrun() true; the 0 returned is then only a filler.
      pos_ = end + 1;
      return 0;
    }
    const std::uint64_t w = window();
    // The low pos_ & 7 bits of the window were shifted in as zeros and are not stream bits, so
    // they must not be counted as part of the run.
    const unsigned valid = 64 - static_cast<unsigned>(pos_ & 7);
    if (w != 0) {
      // Bits past the end read as zero, so a set bit always lies inside the data.
      const unsigned zeros = static_cast<unsigned>(std::countl_zero(w));
      count += zeros;
      if (count > max_unary) break;
      // Skips the zeros and the 1 that ends them: 0001 returns 3 and moves on by 4 bits.
      pos_ += zeros + 1;
      return static_cast<std::uint32_t>(count);
    }
    count += valid;
    pos_ += valid;
    if (count > max_unary) break;
  }
  // The run is longer than allowed; it counts as never ending only when its first 2^20 + 1 zeros are all real
  // bits, else the data ended first. Either way later reads find the position past the end and stop at once.
  if (start + max_unary < end) unary_runaway_ = true;
  pos_ = end + 1;
  return 0;
}

std::expected<std::uint32_t, std::string> FlacBitReader::read_unsigned(unsigned n) {
  // The clamp keeps the shift in take() valid and the result within 32 bits.
  const std::uint64_t v = take(std::min(n, 32u));
  if (overrun()) return std::unexpected(std::string(ends_text));
  return static_cast<std::uint32_t>(v);
}

std::expected<std::int32_t, std::string> FlacBitReader::read_signed(unsigned n) {
  const std::int64_t v = take_signed(std::min(n, 32u));
  if (overrun()) return std::unexpected(std::string(ends_text));
  return static_cast<std::int32_t>(v);
}

std::expected<std::uint32_t, std::string> FlacBitReader::read_unary() {
  const std::uint32_t v = take_unary();
  if (unary_runaway_) return std::unexpected(fault_text(Fault::unary, 0));
  if (overrun()) return std::unexpected(std::string(ends_text));
  return v;
}

std::expected<std::uint32_t, std::string> FlacBitReader::read_rice_parameter(bool five_bits) {
  return read_unsigned(five_bits ? 5 : 4);
}

// ---- frames ----------------------------------------------------------------------------------------------

namespace {

using U = std::uint64_t;
using S = std::int64_t;

}  // namespace

// Subframe decoding. It reads without checking each read; before it reports a fault it asks the reader whether
// a read already ran past the end (or a unary run ran away), which a bit-by-bit reading would have met first.
class FlacFrameDecoder {
 public:
  explicit FlacFrameDecoder(FlacBitReader& r) : r_(r) {}

  Fault fail(Fault f) const {
    // Tested before overrun(), because a runaway also moves the position past the end and would
    // otherwise be reported as missing data.
    if (r_.unary_runaway_) return Fault::unary;
    if (r_.overrun()) return Fault::ends;
    return f;
  }
  Fault check() const { return fail(Fault::none); }

  // Fills x[order] up to x[block - 1] with residuals and leaves the first order samples, which the
  // caller has already read, alone. The restore step then turns the residuals into samples in
  // place.
  Fault residual(U* x, std::uint32_t block, unsigned order) {
    const unsigned method = static_cast<unsigned>(r_.take(2));
    if (method >= 2) return fail(Fault::coding);
    const unsigned param_bits = method == 0 ? 4 : 5;
    const unsigned escape = method == 0 ? 15 : 31;
    const unsigned partition_order = static_cast<unsigned>(r_.take(4));
    const std::uint32_t parts = 1u << partition_order;
    // The first partition gives up order of its places to those leading samples, so it must be at
    // least that long. With block 4096 and partition order 3 there are 8 partitions of 512; a
    // predictor of order 8 leaves 504 residuals in the first.
    if (block % parts != 0 || block / parts < order) return fail(Fault::partition);
    const std::uint32_t per_part = block / parts;
    U* out = x + order;
    for (std::uint32_t j = 0; j < parts; ++j) {
      const std::uint32_t count = j == 0 ? per_part - order : per_part;
      const unsigned k = static_cast<unsigned>(r_.take(param_bits));
      // The highest parameter value means the partition is not Rice coded: a 5-bit width follows,
      // then plain signed numbers. A width of 0 makes them all zero.
      if (k == escape) {
        const unsigned width = static_cast<unsigned>(r_.take(5));
        for (std::uint32_t i = 0; i < count; ++i) out[i] = static_cast<U>(r_.take_signed(width));
      } else {
        rice(out, count, k);
      }
      out += count;
      // Stops truncated data here, not after as many as 32768 partitions of zero bits.
      if (r_.overrun()) return check();
    }
    return check();
  }

  // Rice codes of parameter k, zig-zag mapped. Codes are taken from one 64-bit window for as long as they lie
  // wholly inside its 57 real bits; a code longer than that goes through the plain reads.
  void rice(U* out, std::uint32_t count, unsigned k) {
    std::uint32_t i = 0;
    while (i < count) {
      U w = r_.window();
      unsigned used = 0;
      for (; i < count; ++i) {
        // An empty window counts as 64 zeros, which makes the code too long for the test below and
        // sends it to the plain reads.
        const unsigned zeros = w != 0 ? static_cast<unsigned>(std::countl_zero(w)) : 64u;
        const unsigned length = zeros + 1 + k;
        if (used + length > 57) break;
        // k = 0 has no low bits and would need a shift by 64. The other shift stays below 64
        // because the whole code fits in 57 bits.
        const U low = k != 0 ? (w << (zeros + 1)) >> (64 - k) : 0;
        const U v = (static_cast<U>(zeros) << k) | low;
        // Even values map to 0, 1, 2 and so on, odd ones to -1, -2, -3. With k = 2 the bits 00101
        // give two zeros and low bits 01, so v = 2 * 4 + 1 = 9 and the residual is -5.
        out[i] = (v >> 1) ^ (U{0} - (v & 1));
        w <<= length;
        used += length;
      }
      r_.pos_ += used;
      // Nothing fitted even in a fresh window, so this code is read separately. Without this step
      // the outer loop would never advance.
      if (used == 0 && i < count) {
        const U q = r_.take_unary();
        const U v = (q << k) | r_.take(k);
        out[i++] = (v >> 1) ^ (U{0} - (v & 1));
      }
    }
  }

  // Writes block samples to x. bits is the channel's sample width, including the extra bit of a
  // side channel.
  Fault subframe(U* x, std::uint32_t block, unsigned bits, unsigned& type_out) {
    if (r_.take(1) != 0) return fail(Fault::padding);
    const unsigned type = static_cast<unsigned>(r_.take(6));
    unsigned wasted = 0;
    if (r_.take(1) != 0) {
      const std::uint64_t w = std::uint64_t{r_.take_unary()} + 1;
      // A failed unary read returns 0, which would pass for one wasted bit, so it is checked
      // before w is used.
      if (Fault f = check(); f != Fault::none) return f;
      if (w >= bits) return Fault::wastes;
      wasted = static_cast<unsigned>(w);
    }
    const unsigned width = bits - wasted;
    if (type == 0) {
      const U v = static_cast<U>(r_.take_signed(width));
      std::fill(x, x + block, v);
    } else if (type == 1) {
      for (std::uint32_t t = 0; t < block; ++t) x[t] = static_cast<U>(r_.take_signed(width));
    } else if (type >= 8 && type <= 12) {
      // Types 8 to 12 are the fixed predictors of order 0 to 4; types from 32 up are linear
      // predictors of order 1 to 32.
      const unsigned order = type - 8;
      if (block < order) return fail(Fault::predictor_long);
      for (unsigned t = 0; t < order; ++t) x[t] = static_cast<U>(r_.take_signed(width));
      if (Fault f = residual(x, block, order); f != Fault::none) return f;
      restore_fixed(x, block, order);
    } else if (type >= 32) {
      const unsigned order = type - 31;
      if (block < order) return fail(Fault::predictor_long);
      for (unsigned t = 0; t < order; ++t) x[t] = static_cast<U>(r_.take_signed(width));
      const unsigned precision_code = static_cast<unsigned>(r_.take(4));
      if (precision_code == 15) return fail(Fault::precision);
      const S shift = r_.take_signed(5);
      if (shift < 0) return fail(Fault::shift);
      // The 6-bit type is at most 63, so order is at most 63 - 31 = 32 and the array cannot
      // overflow.
      U coef[32];
      for (unsigned j = 0; j < order; ++j) coef[j] = static_cast<U>(r_.take_signed(precision_code + 1));
      if (Fault f = residual(x, block, order); f != Fault::none) return f;
      restore_lpc(x, block, order, coef, static_cast<unsigned>(shift));
    } else {
      // Kept for the error text, which names the type.
      type_out = type;
      return fail(Fault::reserved_type);
    }
    if (Fault f = check(); f != Fault::none) return f;
    // Undone last, since the predictors and their residuals work on the narrowed samples.
    if (wasted != 0)
      for (std::uint32_t t = 0; t < block; ++t) x[t] <<= wasted;
    return Fault::none;
  }

  // Adds the prediction to each residual, going forward because every sample depends on restored
  // ones before it. For order 2, samples 10 and 12 with a residual of 1 give 1 + 24 - 10 = 15. At
  // order 0 the residuals already are the samples.
  static void restore_fixed(U* x, std::uint32_t block, unsigned order) {
    switch (order) {
      case 0: break;
      case 1:
        for (std::uint32_t t = 1; t < block; ++t) x[t] += x[t - 1];
        break;
      case 2:
        for (std::uint32_t t = 2; t < block; ++t) x[t] += 2 * x[t - 1] - x[t - 2];
        break;
      case 3:
        for (std::uint32_t t = 3; t < block; ++t) x[t] += 3 * x[t - 1] - 3 * x[t - 2] + x[t - 3];
        break;
      default:
        for (std::uint32_t t = 4; t < block; ++t) x[t] += 4 * x[t - 1] - 6 * x[t - 2] + 4 * x[t - 3] - x[t - 4];
        break;
    }
  }

  // x[t] += (c0 x[t-1] + ... + c(o-1) x[t-o]) >> shift, the sum formed in 64 bits (wrapping).
  template <unsigned Order>
  static void restore_lpc_order(U* x, std::uint32_t block, const U* coef, unsigned shift) {
    for (std::uint32_t t = Order; t < block; ++t) {
      U sum = 0;
      for (unsigned j = 0; j < Order; ++j) sum += coef[j] * x[t - 1 - j];
      // The sum is made signed so that the shift keeps its sign and rounds down: -3 >> 1 is -2. An
      // unsigned shift would turn a negative prediction into a huge positive one.
      x[t] += static_cast<U>(static_cast<S>(sum) >> shift);
    }
  }

  using LpcRestore = void (*)(U*, std::uint32_t, const U*, unsigned);

  // One loop per order from 1 to 32, each with its inner sum unrolled.
  template <std::size_t... Orders>
  static constexpr std::array<LpcRestore, sizeof...(Orders)> lpc_table(std::index_sequence<Orders...>) {
    return {&restore_lpc_order<static_cast<unsigned>(Orders) + 1>...};
  }

  static void restore_lpc(U* x, std::uint32_t block, unsigned order, const U* coef, unsigned shift) {
    static constexpr std::array<LpcRestore, 32> table = lpc_table(std::make_index_sequence<32>{});
    // order must be 1 to 32, which the type test in subframe() ensures.
    table[order - 1](x, block, coef, shift);
  }

 private:
  FlacBitReader& r_;
};

namespace {

// Byte order is a template parameter, so it is chosen once per frame and not for every sample.
template <bool BigEndian>
inline void put_pair(std::uint8_t* o, U left, U right) {
  if constexpr (BigEndian) {
    o[0] = static_cast<std::uint8_t>(left >> 8);
    o[1] = static_cast<std::uint8_t>(left);
    o[2] = static_cast<std::uint8_t>(right >> 8);
    o[3] = static_cast<std::uint8_t>(right);
  } else {
    o[0] = static_cast<std::uint8_t>(left);
    o[1] = static_cast<std::uint8_t>(left >> 8);
    o[2] = static_cast<std::uint8_t>(right);
    o[3] = static_cast<std::uint8_t>(right >> 8);
  }
}

// Only the low 16 bits of each sample are written, so plain wrapping arithmetic gives the same bytes as the
// signed forms (the mid/side halving included: bits 1 to 16 of a sum do not depend on how it is shifted).
template <bool BigEndian>
void write_pairs(std::uint8_t* o, const U* s0, const U* s1, std::size_t count, unsigned assignment) {
  // 1 is left and right, 8 left and side, 9 side and right, and the default is 10, mid and side;
  // the caller has refused other values. Side is left minus right.
  switch (assignment) {
    case 1:
      for (std::size_t t = 0; t < count; ++t, o += 4) put_pair<BigEndian>(o, s0[t], s1[t]);
      break;
    case 8:
      for (std::size_t t = 0; t < count; ++t, o += 4) put_pair<BigEndian>(o, s0[t], s0[t] - s1[t]);
      break;
    case 9:
      for (std::size_t t = 0; t < count; ++t, o += 4) put_pair<BigEndian>(o, s0[t] + s1[t], s1[t]);
      break;
    default:
      for (std::size_t t = 0; t < count; ++t, o += 4) {
        // Halving the sum for mid lost its lowest bit, which equals the lowest bit of side. Left 5
        // and right 2 are stored as mid 3 and side 3: 2 * 3 + 1 = 7, then (7 + 3) / 2 = 5 and (7 -
        // 3) / 2 = 2.
        const U mid = 2 * s0[t] + (s1[t] & 1);
        put_pair<BigEndian>(o, (mid + s1[t]) >> 1, (mid - s1[t]) >> 1);
      }
      break;
  }
}

// Indexed by the frame's sample size code. Code 0 refers to STREAMINFO, which is absent here, so
// it is taken as 16 bits; the 0 at index 3 is never used because that code is refused first.
constexpr unsigned sample_bits[8] = {16, 8, 12, 0, 16, 20, 24, 32};

}  // namespace

// The buffers start uninitialised: a subframe that succeeds has written every sample of its block
// before any is output.
FlacDecoder::FlacDecoder()
    : channel_{std::make_unique_for_overwrite<std::uint64_t[]>(max_block),
               std::make_unique_for_overwrite<std::uint64_t[]>(max_block)} {}

std::expected<std::size_t, std::string> FlacDecoder::decode_flac_samples(std::span<const std::uint8_t> input,
                                                                         std::uint32_t code0_block_size,
                                                                         std::size_t pairs, bool big_endian,
                                                                         std::span<std::uint8_t> output) {
  // Dividing the size avoids the overflow that pairs * 4 could have.
  if (output.size() / 4 < pairs) return std::unexpected(std::string("the FLAC output buffer is too small"));
  FlacBitReader r(input);
  FlacFrameDecoder d(r);
  unsigned reserved_type = 0;
  auto error = [&](Fault f) { return std::unexpected(fault_text(f, reserved_type)); };

  std::size_t done = 0;
  while (done < pairs) {
    if (r.take(14) != 0x3FFE) return error(d.fail(Fault::sync));
    r.take(2);  // reserved bit, blocking strategy
    const unsigned block_code = static_cast<unsigned>(r.take(4));
    const unsigned rate_code = static_cast<unsigned>(r.take(4));
    const unsigned assignment = static_cast<unsigned>(r.take(4));
    const unsigned size_code = static_cast<unsigned>(r.take(3));
    r.take(1);
    if (size_code == 3) return error(d.fail(Fault::sample_size));

    const unsigned first = static_cast<unsigned>(r.take(8));
    // The frame number is coded like UTF-8: no leading ones means a single byte, two or more give
    // the total byte count. 0xC5 has two, so one byte of the form 10xxxxxx must follow. The number
    // itself is not kept.
    const unsigned lead = static_cast<unsigned>(std::countl_one(static_cast<std::uint8_t>(first)));
    if (lead == 1 || first == 0xFF) return error(d.fail(Fault::number));
    for (unsigned i = 1; i < lead; ++i)
      if ((r.take(8) & 0xC0) != 0x80) return error(d.fail(Fault::number));

    // Codes 2 to 5 double from 576 and codes 8 to 15 from 256: code 3 is 1152 and code 12 is 4096.
    // Codes 6 and 7 read their size here, which must come before the sample rate bytes because the
    // header stores them in that order.
    std::uint64_t block;
    if (block_code == 0)
      block = code0_block_size;
    else if (block_code == 1)
      block = 192;
    else if (block_code <= 5)
      block = 576u << (block_code - 2);
    else if (block_code == 6)
      block = r.take(8) + 1;
    else if (block_code == 7)
      block = r.take(16) + 1;
    else
      block = 256u << (block_code - 8);

    if (rate_code == 12)
      r.take(8);
    else if (rate_code == 13 || rate_code == 14)
      r.take(16);
    else if (rate_code == 15)
      return error(d.fail(Fault::sample_rate));
    r.take(8);  // CRC-8, not checked

    if (assignment != 1 && assignment != 8 && assignment != 9 && assignment != 10) return error(d.fail(Fault::stereo));
    // Has to precede the subframes, which write block samples into buffers of max_block.
    if (block > max_block) return error(d.fail(Fault::block_big));
    const auto b = static_cast<std::uint32_t>(block);
    const unsigned bits = sample_bits[size_code];

    U* s0 = channel_[0].get();
    U* s1 = channel_[1].get();
    // The side channel is read one bit wider, as the difference of two 16-bit samples can need 17
    // bits: 32767 - (-32768) = 65535.
    if (Fault f = d.subframe(s0, b, bits + (assignment == 9 ? 1 : 0), reserved_type); f != Fault::none) return error(f);
    if (Fault f = d.subframe(s1, b, bits + (assignment == 8 || assignment == 10 ? 1 : 0), reserved_type);
        f != Fault::none)
      return error(f);

    // The last frame may hold more than is still wanted. It is decoded whole, so that the position
    // ends up behind it, but only the missing pairs are written.
    const std::size_t count = std::min<std::size_t>(b, pairs - done);
    std::uint8_t* o = output.data() + 4 * done;
    if (big_endian)
      write_pairs<true>(o, s0, s1, count, assignment);
    else
      write_pairs<false>(o, s0, s1, count, assignment);
    done += count;

    // Subframes can end inside a byte, and the padding up to the next boundary is skipped:
    // position 83 becomes 88.
    r.pos_ = (r.pos_ + 7) & ~std::uint64_t{7};
    r.take(16);  // CRC-16, not checked
    // Catches data that stops within the padding or the CRC. By then this frame's pairs are in
    // output, so after an error its content must not be used.
    if (r.overrun()) return error(Fault::ends);
  }
  // Exact, since every frame ends on a byte boundary; with pairs = 0 no frame is read and the
  // result is 0.
  return static_cast<std::size_t>(r.pos_ / 8);
}

}  // namespace disc
