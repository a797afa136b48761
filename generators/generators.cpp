#include "generators/generators.hpp"

// The generators that are not written yet. Each refuses with a clear error (exit code 2), never a made-up
// success.
namespace gen {

namespace {
const char* const kNotBuilt = "not built yet";
}

common::CommandOutcome iop_manifest_apply(const fs::path&, const fs::path&, const fs::path&) {
  return common::error_text(kNotBuilt);
}
common::CommandOutcome iop_manifest_verify(const fs::path&, const fs::path&, const fs::path&) {
  return common::error_text(kNotBuilt);
}
std::optional<std::string> iop_gen(const fs::path&, const fs::path&, const std::string&) { return kNotBuilt; }

}  // namespace gen
