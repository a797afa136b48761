/*
 * Maps case through ICU: both public functions give map_case a lambda, which it calls with
 * well-formed UTF-8, a sink that appends to the result, and a status to check afterwards.
 */
#include <unicode/casemap.h>
#include <unicode/errorcode.h>
#include <unicode/stringpiece.h>
#include <unicode/bytestream.h>

#include "common/text.hpp"

namespace common {

namespace {
template <typename F>
std::string map_case(std::string_view text, F f) {
  std::string valid = utf8_lossy(text);
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  f(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())), sink, status);
  // On failure the caller gets the unmapped text, with bad bytes already replaced, and not
  // whatever part the sink received.
  if (U_FAILURE(status)) return valid;
  return out;
}
}  // namespace

std::string to_upper_full(std::string_view text) {
  return map_case(text, [](icu::StringPiece s, icu::ByteSink& sink, UErrorCode& status) {
    icu::CaseMap::utf8ToUpper("", 0, s, sink, nullptr, status);
  });
}

std::string to_lower_full(std::string_view text) {
  return map_case(text, [](icu::StringPiece s, icu::ByteSink& sink, UErrorCode& status) {
    icu::CaseMap::utf8ToLower("", 0, s, sink, nullptr, status);
  });
}

}  // namespace common
