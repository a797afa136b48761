#pragma once
// What a console sub-command hands back to the command line: an exit code, or a one-line error text that the
// command line prints on standard error with exit code 2.
#include <string>
#include <variant>

namespace common {

using CommandOutcome = std::variant<int, std::string>;

inline CommandOutcome exit_code(int code) { return CommandOutcome{std::in_place_index<0>, code}; }
inline CommandOutcome error_text(std::string text) { return CommandOutcome{std::in_place_index<1>, std::move(text)}; }

}  // namespace common
