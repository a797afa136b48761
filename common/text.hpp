#pragma once
// Text helpers: UTF-8 decoding that replaces bad bytes with U+FFFD, Unicode White_Space trimming, full case
// mapping (ß -> SS), and ASCII-only comparisons for names that the system matches case-insensitively.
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

// Full Unicode case mapping (root locale); input invalid as UTF-8 is decoded lossily first.
std::string to_upper_full(std::string_view text);
std::string to_lower_full(std::string_view text);

// ASCII case folding only; other bytes are compared as they are.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t cp);

}  // namespace common
