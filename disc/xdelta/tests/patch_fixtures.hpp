#pragma once
// Test fixtures for patches: a small VCDIFF writer for patches that xdelta3 cannot or will not write (huge
// windows, broken fields), and ISO-like file pairs that differ in scattered places, inserts and deletions.
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace patch_fixtures {

using Bytes = std::vector<unsigned char>;

inline void put_varint(Bytes& out, std::uint64_t v) {
  unsigned char groups[10];
  int n = 0;
  do {
    groups[n++] = static_cast<unsigned char>(v & 0x7F);
    v >>= 7;
  } while (v != 0);
  while (n-- > 0) out.push_back(static_cast<unsigned char>(groups[n] | (n > 0 ? 0x80 : 0)));
}

inline Bytes varint(std::uint64_t v) {
  Bytes b;
  put_varint(b, v);
  return b;
}

inline std::uint32_t adler(const Bytes& bytes) {
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : bytes) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

// Instruction bytes of the default code table used by hand-made windows.
inline constexpr unsigned char kRun = 0;                                                          // RUN, size follows
inline constexpr unsigned char kAdd = 1;                                                          // ADD, size follows
inline constexpr unsigned char add_of(int size) { return static_cast<unsigned char>(1 + size); }  // 1..17
inline constexpr unsigned char copy_of(int mode) { return static_cast<unsigned char>(19 + 16 * mode); }  // size follows

struct Window {
  unsigned char indicator = 0;  // 0x01 base, 0x02 output; 0x04 is added when `checksum` is set
  std::uint64_t source_length = 0, source_position = 0;
  std::uint64_t target_length = 0;
  unsigned char delta_indicator = 0;
  Bytes data, instructions, addresses;
  std::optional<std::uint32_t> checksum;
  // Declared section lengths that differ from the bytes carried.
  std::optional<std::uint64_t> data_length, instruction_length, address_length;
  bool with_checksum_of_output = false;  // a checksum computed from `expected_output`
  Bytes expected_output;
};

inline Bytes header(unsigned char indicator = 0, const Bytes& application_header = {}) {
  Bytes out = {0xD6, 0xC3, 0xC4, 0x00, indicator};
  if (indicator & 0x04) {
    put_varint(out, application_header.size());
    out.insert(out.end(), application_header.begin(), application_header.end());
  }
  return out;
}

inline void put_window(Bytes& out, const Window& w) {
  std::optional<std::uint32_t> sum = w.checksum;
  if (w.with_checksum_of_output) sum = adler(w.expected_output);
  out.push_back(static_cast<unsigned char>(w.indicator | (sum ? 0x04 : 0)));
  if (w.indicator & 0x03) {
    put_varint(out, w.source_length);
    put_varint(out, w.source_position);
  }
  Bytes body;
  put_varint(body, w.target_length);
  body.push_back(w.delta_indicator);
  put_varint(body, w.data_length.value_or(w.data.size()));
  put_varint(body, w.instruction_length.value_or(w.instructions.size()));
  put_varint(body, w.address_length.value_or(w.addresses.size()));
  if (sum)
    for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<unsigned char>(*sum >> shift));
  body.insert(body.end(), w.data.begin(), w.data.end());
  body.insert(body.end(), w.instructions.begin(), w.instructions.end());
  body.insert(body.end(), w.addresses.begin(), w.addresses.end());
  put_varint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

inline Bytes patch(const std::vector<Window>& windows, unsigned char indicator = 0) {
  Bytes out = header(indicator);
  for (const auto& w : windows) put_window(out, w);
  return out;
}

// A window that ADDs `bytes` (with their checksum).
inline Window add_window(const std::string& bytes) {
  Window w;
  w.data.assign(bytes.begin(), bytes.end());
  w.target_length = bytes.size();
  w.instructions = {kAdd};
  put_varint(w.instructions, bytes.size());
  w.expected_output = w.data;
  w.with_checksum_of_output = true;
  return w;
}

// About `size` bytes shaped like a disc image: 2048-byte sectors with a header, directory-like text, runs of
// zeros and incompressible stretches.
inline Bytes iso_like(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out;
  out.reserve(size + 2048);
  for (std::size_t sector = 0; out.size() < size; ++sector) {
    Bytes s(2048, 0);
    std::string head = "SECTOR " + std::to_string(sector) + " GAME/DATA/FILE" + std::to_string(sector % 97) + ".BIN;1";
    std::copy(head.begin(), head.end(), s.begin());
    switch (rng() % 4) {
      case 0:  // mostly zeros
        break;
      case 1:  // text
        for (std::size_t i = 64; i < 2048; ++i) s[i] = static_cast<unsigned char>("qor valen level data "[i % 21]);
        break;
      default:  // noise
        for (std::size_t i = 64; i < 2048; ++i) s[i] = static_cast<unsigned char>(rng());
    }
    out.insert(out.end(), s.begin(), s.end());
  }
  out.resize(size);
  return out;
}

// The base with scattered byte edits, a few inserted and deleted stretches.
inline Bytes edited(const Bytes& base, unsigned seed, int edits = 300) {
  std::mt19937 rng(seed);
  Bytes out = base;
  for (int i = 0; i < edits; ++i) {
    std::size_t at = rng() % (out.size() - 16);
    std::size_t n = 1 + rng() % 12;
    for (std::size_t k = 0; k < n; ++k) out[at + k] = static_cast<unsigned char>(rng());
  }
  for (int i = 0; i < 4; ++i) {
    std::size_t at = rng() % out.size();
    Bytes insert(100 + rng() % 5000);
    for (auto& b : insert) b = static_cast<unsigned char>(rng());
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), insert.begin(), insert.end());
    std::size_t del = rng() % (out.size() - 20000);
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(del),
              out.begin() + static_cast<std::ptrdiff_t>(del + 100 + rng() % 8000));
  }
  // A moved block: part of the start copied near the end.
  std::size_t from = out.size() / 10, to = out.size() - out.size() / 8;
  std::copy(base.begin() + static_cast<std::ptrdiff_t>(from), base.begin() + static_cast<std::ptrdiff_t>(from + 30000),
            out.begin() + static_cast<std::ptrdiff_t>(to));
  return out;
}

}  // namespace patch_fixtures
