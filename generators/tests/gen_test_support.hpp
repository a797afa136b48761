#pragma once
// Helpers shared by the generator tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/testing/testing.hpp"

namespace gen_tests {

// A missing test peer skips the test on a developer's machine and fails it in CI.
#define GEN_REQUIRE_PROGRAM(name) QOR_REQUIRE_PROGRAMS(name)

}  // namespace gen_tests
