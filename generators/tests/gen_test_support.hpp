#pragma once
// Helpers shared by the generator tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/testing/testing.hpp"

namespace gen_tests {

// True when the program is present. A missing one skips the test on a developer's machine and fails it in CI,
// where every test peer must be installed.
inline bool ci() {
  const char* value = std::getenv("CI");
  return value && std::strcmp(value, "true") == 0;
}

#define GEN_REQUIRE_PROGRAM(name)                                                   \
  do {                                                                              \
    if (!testing_support::have_program(name)) {                                     \
      if (gen_tests::ci()) FAIL() << name << " is required in CI but is missing";   \
      GTEST_SKIP() << name << " is not installed";                                  \
    }                                                                               \
  } while (false)

}  // namespace gen_tests
