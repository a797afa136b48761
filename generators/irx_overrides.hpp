#pragma once
#include <string_view>

namespace gen {
// The built-in IRX overrides list that iop-gen uses when no "--overrides" file is named.
extern const std::string_view DEFAULT_IRX_OVERRIDES;
}  // namespace gen
