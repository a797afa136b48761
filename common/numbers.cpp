/*
 * Converts decimal text to a double with the locale-free std::from_chars. That call leaves its
 * output untouched when the number is out of range, so the size of the number is then worked out
 * from the text to choose between infinity and zero.
 */
#include "common/numbers.hpp"

#include <algorithm>
#include <limits>

namespace common {

namespace {

// The power of ten just above the first significant digit (1.5e3 -> 4, 0.05 -> -1): out of range, it tells an
// overflow from an underflow.
long long magnitude_of(std::string_view s) {
  const std::size_t e = s.find_first_of("eE");
  const std::string_view mantissa = s.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = s.substr(e + 1);
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    // The cap keeps a very long exponent from overflowing: the next step reaches at most
    // 10,000,000,009, which long long holds.
    for (char c : digits) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000LL);
    if (negative) exponent = -exponent;
  }
  const std::size_t point = mantissa.find('.');
  long long position = static_cast<long long>(point == std::string_view::npos ? mantissa.size() : point);
  for (char c : mantissa) {
    if (c == '.') continue;
    // Zeros before this digit have each lowered position: 0.001e400 starts at 1, drops to -2 and
    // gives 398, an overflow.
    if (c != '0') return position + exponent;
    --position;
  }
  return std::numeric_limits<long long>::min();  // all zeros
}

}  // namespace

std::optional<double> decimal_to_double(std::string_view text) {
  double value = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  auto [end, ec] = std::from_chars(first, last, value);
  if (ec == std::errc::result_out_of_range) {
    std::string_view digits = text;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (negative) digits.remove_prefix(1);
    value = magnitude_of(digits) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -value : value;
  }
  // Unread characters at the end refuse the whole text.
  if (ec != std::errc{} || end != last) return std::nullopt;
  return value;
}

}  // namespace common
