/*
 * Converts text between UTF-8 and UTF-16, checks it, and trims, splits and compares it. The loops
 * over UTF-8 share one decoder, decode_utf8, and move on by the length it reports, which is at
 * least 1 even for bad bytes, so they always finish. Trimming and splitting return views into the
 * caller's text, which must outlive them; the conversions return strings of their own.
 */
#include "common/text.hpp"

#include <cstdint>
#include <cstring>

namespace common {

namespace {
// The length of the run of ASCII bytes at the front, found eight bytes at a time: most text the programs
// check is ASCII, and decoding it one character at a time would cost a call per byte.
std::size_t ascii_prefix(std::string_view bytes) {
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    // The mask tests the top bit of all eight bytes at once, whatever the byte order. A hit says
    // only that the block holds a non-ASCII byte; the loop below finds which one, and also covers
    // a tail shorter than eight bytes.
    if (word & 0x8080808080808080ull) break;
  }
  while (i < bytes.size() && static_cast<std::uint8_t>(bytes[i]) < 0x80) ++i;
  return i;
}
}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The index must be below the size, since the first byte is read unchecked. Each continuation byte
// adds six bits: E2 82 AC starts with 0x2, then gives 0x82, then 0x20AC.
Utf8Decoded decode_utf8(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t cp;
  std::uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // A smaller second byte would encode a value below U+0800, which has a shorter form; the F0
    // case below does the same for U+10000.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no encoded surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0xFFFD, 1, false};
  }
  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k) {
    if (i + len >= s.size()) return {0xFFFD, len, false};
    const auto b = static_cast<std::uint8_t>(s[i + len]);
    // The refused byte is not counted in the length, so the caller decodes it afresh: E2 82 41
    // gives U+FFFD with length 2, then the letter A.
    if (b < lo || b > hi) return {0xFFFD, len, false};
    // The narrowed range holds for the second byte only.
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    ++len;
  }
  return {cp, len, true};
}

void append_utf16(std::u16string& out, char32_t cp) {
  if (cp >= 0x10000) {
    // U+1F600 leaves 0xF600, whose upper ten bits give D83D and lower ten DE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

std::string utf16_to_utf8(std::u16string_view text, LoneSurrogate lone) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (char32_t{text[i + 1]} - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF && lone == LoneSurrogate::replace) {
      append_utf8(out, 0xFFFD);
    } else {
      // With LoneSurrogate::keep, an unpaired surrogate lands here too.
      append_utf8(out, u);
    }
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  // Enough for any input: no sequence yields more units than it has bytes.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Decoded d = decode_utf8(text, i);
    append_utf16(out, d.cp);
    i += d.length;
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  const std::size_t ascii = ascii_prefix(bytes);
  if (ascii == bytes.size()) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  out.append(bytes.substr(0, ascii));
  for (std::size_t i = ascii; i < bytes.size();) {
    const Utf8Decoded d = decode_utf8(bytes, i);
    if (d.valid)
      out.append(bytes.substr(i, d.length));
    else
      out += "\xEF\xBF\xBD";
    i += d.length;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    i += ascii_prefix(bytes.substr(i));
    // Without this, text ending in ASCII would be decoded past its end.
    if (i == bytes.size()) break;
    const Utf8Decoded d = decode_utf8(bytes, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Decoded d = decode_utf8(text, begin);
    if (!is_white_space(d.cp)) break;
    begin += d.length;
  }
  // The end moves only after a character that is not white space, so inner spaces survive: " a b "
  // ends with begin 1 and end 4. Text of white space alone leaves both equal and gives an empty
  // view.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    const Utf8Decoded d = decode_utf8(text, i);
    i += d.length;
    if (!is_white_space(d.cp)) end = i;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::string_view> WhiteSpaceTokens::next() {
  std::size_t start = std::string_view::npos;
  while (position_ < text_.size()) {
    const std::size_t at = position_;
    const Utf8Decoded d = decode_utf8(text_, at);
    position_ += d.length;
    if (!is_white_space(d.cp)) {
      if (start == std::string_view::npos) start = at;
    } else if (start != std::string_view::npos) {
      // The position is already past the white space that ended the token, so the next call starts
      // behind it.
      return text_.substr(start, at - start);
    }
  }
  if (start == std::string_view::npos) return std::nullopt;
  return text_.substr(start);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> tokens;
  WhiteSpaceTokens split(text);
  while (auto token = split.next()) tokens.push_back(*token);
  return tokens;
}

std::optional<std::string_view> take_line(std::string_view& text) {
  if (text.empty()) return std::nullopt;
  const std::size_t end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  // Emptying the text after an unterminated line makes the next call return none. A carriage
  // return stays in the line, unlike in split_lines.
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  return line;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // Without a line feed, a trailing carriage return is kept.
    if (lf == std::string_view::npos) {
      lines.push_back(line);
      break;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(lf + 1);
  }
  return lines;
}

void split_at(std::string_view text, char separator, std::vector<std::string_view>& pieces) {
  pieces.clear();
  for (;;) {
    const std::size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    // Testing after the push keeps the last piece even when empty: "a," gives "a" and "".
    if (at == std::string_view::npos) return;
    text.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> split_at(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  split_at(text, separator, pieces);
  return pieces;
}

// Bytes of multi-byte UTF-8 sequences fall outside A to Z, so they pass unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Folding never changes the length, so unequal sizes cannot match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace common
