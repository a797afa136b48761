#pragma once
// Text helpers: the one UTF-8 and UTF-16 decoder and encoder of both programs (bad bytes become U+FFFD),
// Unicode White_Space trimming, full case mapping (ß -> SS), and ASCII-only comparisons for names that the
// system matches case-insensitively.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Decodes bytes as UTF-8; every maximal ill-formed subsequence becomes U+FFFD (as WHATWG / ICU do).
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Unicode White_Space property.
bool is_white_space(char32_t cp);
// Removes leading and trailing White_Space; the text must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);
// The tokens of a text split at runs of White_Space (none at either end); the text must be valid UTF-8.
std::vector<std::string_view> split_white_space(std::string_view text);
// The same tokens one at a time, for texts whose token count should not decide an allocation.
class WhiteSpaceTokens {
 public:
  explicit WhiteSpaceTokens(std::string_view text) : text_(text) {}
  // The next token; none at the end.
  std::optional<std::string_view> next();

 private:
  std::string_view text_;
  std::size_t position_ = 0;
};

// The next line of a text (up to its line feed, which is dropped) and moves text past it; none when the text is
// used up. A final line without a line feed counts; an empty text has no line.
std::optional<std::string_view> take_line(std::string_view& text);
// The lines of a text, each without its line feed and the one carriage return right before it (a carriage
// return elsewhere stays); a final line feed ends the last line and starts none, and an empty text has none.
std::vector<std::string_view> split_lines(std::string_view text);

// The pieces of a text between the occurrences of a separator: n separators give n + 1 pieces, empty ones
// included ("a,,b" gives "a", "", "b"; an empty text gives one empty piece).
std::vector<std::string_view> split_at(std::string_view text, char separator);
// The same into a list the caller keeps (cleared first), for loops over many lines.
void split_at(std::string_view text, char separator, std::vector<std::string_view>& pieces);

// Full Unicode case mapping (root locale); input invalid as UTF-8 is decoded lossily first.
std::string to_upper_full(std::string_view text);
std::string to_lower_full(std::string_view text);

// ASCII case folding only; other bytes are compared as they are.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// One code point decoded from UTF-8 at text[at]. Bytes that are not well-formed give U+FFFD with `valid` false
// and `length` the maximal ill-formed subsequence (at least 1), which is where decoding goes on.
struct Utf8Decoded {
  char32_t cp = 0;
  std::size_t length = 0;
  bool valid = false;
};
Utf8Decoded decode_utf8(std::string_view text, std::size_t at);

// Appends the UTF-8 form of a code point (a surrogate code point gets its three-byte form, which is not valid
// UTF-8).
void append_utf8(std::string& out, char32_t cp);
// Appends the UTF-16 form of a scalar value: one unit, or a surrogate pair above U+FFFF.
void append_utf16(std::u16string& out, char32_t cp);

// What becomes of a UTF-16 surrogate without its partner.
enum class LoneSurrogate {
  replace,  // U+FFFD
  keep,     // its three-byte form, which is not valid UTF-8, so that a check of the result refuses it
};
std::string utf16_to_utf8(std::u16string_view text, LoneSurrogate lone = LoneSurrogate::replace);
// UTF-8 (decoded lossily) to UTF-16.
std::u16string utf8_to_utf16(std::string_view text);

}  // namespace common
