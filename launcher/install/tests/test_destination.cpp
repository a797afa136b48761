#include <gtest/gtest.h>

#include "launcher/install/destination.hpp"
#include "launcher/install/tests/fixtures.hpp"

namespace {

using namespace install_test;

TEST(Wizard, DestinationVerdicts) {
  EXPECT_EQ(launcher::check_destination("   "), (launcher::DestinationCheck{false, "empty", 0}));
  // Paths are bytes here and the kit's tools take UTF-8: a letter outside ASCII is a letter like any other,
  // a control character is not.
  EXPECT_NE(launcher::check_destination("/tmp/caf\u00e9").reason, std::optional<std::string>("characters"));
  EXPECT_EQ(launcher::check_destination("/tmp/a\nb"), (launcher::DestinationCheck{false, "characters", 0}));
  EXPECT_EQ(launcher::check_destination("/tmp/a\x7f"), (launcher::DestinationCheck{false, "characters", 0}));
  EXPECT_EQ(launcher::check_destination("/tmp/\xff"), (launcher::DestinationCheck{false, "characters", 0}));
  auto tmp = launcher::check_destination(" /tmp/not/yet/there ");
  EXPECT_GT(tmp.freeGb, 0);
  EXPECT_EQ(tmp.ok, tmp.freeGb >= 20);
  EXPECT_EQ(tmp.reason, tmp.ok ? std::nullopt : std::optional<std::string>("space"));
  EXPECT_EQ(json::write(launcher::destination_check_json({false, "empty", 0})),
            R"({"ok":false,"reason":"empty","freeGb":0.0})");
}

}  // namespace
