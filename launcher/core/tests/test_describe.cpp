// The member list of a record drives both its JSON writer and its member table for the interface.
#include <cmath>
#include <gtest/gtest.h>

#include "launcher/core/describe.hpp"

namespace sample {

struct Inner {
  std::string label;
  bool operator==(const Inner&) const = default;
};

// Has one member for each shape under test: number, floating point, optional, list of records,
// list of pairs, optional record, and a number written through its own function.
struct Outer {
  std::int32_t count = 0;
  double ratio = 0;
  std::optional<std::string> note;
  std::vector<Inner> inners;
  std::vector<std::pair<std::uint32_t, std::int32_t>> pairs;
  std::optional<Inner> maybe;
  std::uint8_t level = 0;
  // Left out of the member list below on purpose: the second case sets it to "never", and the
  // expected JSON must not show it.
  std::string unlisted;
};

// Custom writer for `level`: 0 gives "low" and any other value "high", so the member leaves as a
// string although it is stored as a number.
inline common::json::Value level_name(const std::uint8_t& level) { return level ? "high" : "low"; }

}  // namespace sample

template <>
struct launcher::Members<sample::Inner> {
  // The type name used when another record refers to this one: it yields "Inner[]" and
  // "Inner|null" in the member table of Outer.
  static constexpr std::string_view name = "Inner";
  static constexpr auto list = std::tuple{member("label", &sample::Inner::label)};
};

template <>
struct launcher::Members<sample::Outer> {
  using O = sample::Outer;
  static constexpr std::string_view name = "Outer";
  // The order here is the key order of the JSON. `level` also passes its writer and the type text
  // "string", which the member table shows in place of "number".
  static constexpr auto list = std::tuple{member("count", &O::count),
                                          member("ratio", &O::ratio),
                                          member("note", &O::note),
                                          member("inners", &O::inners),
                                          member("pairs", &O::pairs),
                                          member("maybe", &O::maybe),
                                          member("level", &O::level, sample::level_name, "string")};
};

namespace {

using common::json::write;

TEST(Describe, WritesTheListedMembersInOrder) {
  struct Case {
    sample::Outer record;
    std::string json;
  };
  // Covers the defaults, every member filled, and a NaN ratio. The defaults show an integral
  // double keeping its ".0" and absent optionals as null; the filled case shows a pair as a
  // two-element array; NaN becomes null.
  const Case cases[] = {
      {{}, R"({"count":0,"ratio":0.0,"note":null,"inners":[],"pairs":[],"maybe":null,"level":"low"})"},
      {{-3, 0.25, "n", {{"a"}, {"b"}}, {{1, -2}}, sample::Inner{"m"}, 1, "never"},
       R"({"count":-3,"ratio":0.25,"note":"n","inners":[{"label":"a"},{"label":"b"}],"pairs":[[1,-2]],)"
       R"("maybe":{"label":"m"},"level":"high"})"},
      {{.ratio = std::nan("")},
       R"({"count":0,"ratio":null,"note":null,"inners":[],"pairs":[],"maybe":null,"level":"low"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(write(launcher::to_json(c.record)), c.json);
}

// Needs no record instance, since the table comes from the types alone. A nested record appears by
// name and is not expanded, so its own members are checked separately.
TEST(Describe, MemberTableInTheInterfacesNotation) {
  EXPECT_EQ(write(launcher::members_json<sample::Outer>()),
            R"({"count":"number","ratio":"number","note":"string|null","inners":"Inner[]",)"
            R"("pairs":"[number,number][]","maybe":"Inner|null","level":"string"})");
  EXPECT_EQ(write(launcher::members_json<sample::Inner>()), R"({"label":"string"})");
}

}  // namespace
