#include "generators/generators.hpp"

// The generators are not written yet. Each operation refuses with a clear error (exit code 2), never a
// made-up success.
namespace gen {

namespace {
const char* const kNotBuilt = "not built yet";
}

common::CommandOutcome vu1_manifest_apply(const fs::path&, const fs::path&, const fs::path&) {
  return common::error_text(kNotBuilt);
}
common::CommandOutcome vu1_manifest_verify(const fs::path&, const fs::path&, const fs::path&) {
  return common::error_text(kNotBuilt);
}
common::CommandOutcome vu1_manifest_extend(const fs::path&, const fs::path&, const fs::path&, const fs::path&) {
  return common::error_text(kNotBuilt);
}
common::CommandOutcome vu1_programs_apply(const fs::path&, const fs::path&, const fs::path&) {
  return common::error_text(kNotBuilt);
}
common::CommandOutcome vu1_programs_report(const fs::path&, const fs::path&) { return common::error_text(kNotBuilt); }
std::expected<std::string, std::string> vu1n_gen(const Vu1nGenOptions&) { return std::unexpected(kNotBuilt); }

}  // namespace gen
