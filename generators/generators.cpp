#include "generators/generators.hpp"

// The generators that are not written yet. Each refuses with a clear error (exit code 2), never a made-up
// success.
namespace gen {

namespace {
const char* const kNotBuilt = "not built yet";
}

std::expected<std::string, std::string> vu1n_gen(const Vu1nGenOptions&) { return std::unexpected(kNotBuilt); }

}  // namespace gen
