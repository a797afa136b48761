#pragma once
// Windows executables for the build-folder tests: real ones from the mingw-w64 cross compiler, with or without
// the profile-counter sections of an instrumented build, and hand-made headers for the edge cases.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/testing.hpp"

namespace install_test {

inline bool in_ci() {
  const char* value = std::getenv("CI");
  return value && std::strcmp(value, "true") == 0;
}

inline constexpr const char* mingw_gcc = "x86_64-w64-mingw32-gcc";

// Compiles a tiny program; section names the data section its counters go to (none: a plain program).
inline std::filesystem::path cross_compile_exe(const std::filesystem::path& folder, const std::string& name,
                                               const std::string& section) {
  std::filesystem::create_directories(folder);
  std::filesystem::path source = folder / (name + ".c");
  std::string attribute = section.empty() ? "" : "__attribute__((section(\"" + section + "\"))) ";
  testing_support::write_text(source, attribute +
                                          "volatile int counters[4] = {1, 2, 3, 4};\n"
                                          "int main(void) { return counters[0] - 1; }\n");
  std::filesystem::path exe = folder / (name + ".exe");
  auto r = testing_support::run({mingw_gcc, "-O0", "-o", exe.string(), source.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return exe;
}

// A PE header with the given section names; optional_size places the section table.
inline std::vector<unsigned char> pe_headers(const std::vector<std::string>& sections,
                                             std::uint16_t optional_size = 240) {
  const std::size_t pe = 128;
  std::vector<unsigned char> b(pe + 24 + optional_size + 40 * sections.size(), 0);
  b[0] = 'M';
  b[1] = 'Z';
  b[60] = static_cast<unsigned char>(pe);
  std::memcpy(&b[pe], "PE\0\0", 4);
  b[pe + 6] = static_cast<unsigned char>(sections.size());
  b[pe + 20] = static_cast<unsigned char>(optional_size & 0xff);
  b[pe + 21] = static_cast<unsigned char>(optional_size >> 8);
  for (std::size_t i = 0; i < sections.size(); ++i)
    std::memcpy(&b[pe + 24 + optional_size + 40 * i], sections[i].data(), std::min<std::size_t>(8, sections[i].size()));
  return b;
}

}  // namespace install_test

#define REQUIRE_MINGW()                                                                     \
  do {                                                                                      \
    if (!testing_support::have_program(install_test::mingw_gcc)) {                          \
      if (install_test::in_ci()) FAIL() << install_test::mingw_gcc << " is required in CI"; \
      GTEST_SKIP() << install_test::mingw_gcc << " is not installed";                       \
    }                                                                                       \
  } while (false)
