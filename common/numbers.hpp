#pragma once
// Strict number parsing: the whole text must match, no white space, no locale. An optional "+" may lead; a
// "0x"/"0X" prefix selects hexadecimal where the caller allows it, and the hex form takes bare hexadecimal digits
// (no prefix); overflow is refused.
#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace common {

enum class NumberForm { decimal, decimal_or_hex, hex };

template <std::unsigned_integral T>
std::optional<T> parse_unsigned(std::string_view text, NumberForm form = NumberForm::decimal) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int base = form == NumberForm::hex ? 16 : 10;
  if (form == NumberForm::decimal_or_hex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    bool digit = (c >= '0' && c <= '9') || (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!digit) return std::nullopt;
  }
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <std::signed_integral T>
std::optional<T> parse_signed(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  using U = std::make_unsigned_t<T>;
  auto magnitude = parse_unsigned<U>(text);
  if (!magnitude) return std::nullopt;
  const U limit = negative ? U(std::numeric_limits<T>::max()) + 1u : U(std::numeric_limits<T>::max());
  if (*magnitude > limit) return std::nullopt;
  if (negative) return static_cast<T>(U(0) - *magnitude);
  return static_cast<T>(*magnitude);
}

// Converts a decimal text that its caller has already checked against its grammar (optional "-", digits with an
// optional fraction and exponent), locale-free. A magnitude beyond a double gives an infinity, one too small
// gives zero, both with the text's sign; none when the text does not convert whole.
std::optional<double> decimal_to_double(std::string_view text);

}  // namespace common
