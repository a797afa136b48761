/*
 * Checks the JSON library from text to values and back: the parser's grammar, limits and error
 * positions, the number accessors, the writer's layouts, the object operations, the pull reader
 * and the typed reads. Many tests send a text through `parse` and then `write`, so a fault in
 * either one shows up as a different text. Numbers keep the spelling they were read with, which
 * decides how they are written, compared and converted to integers. Failures come back as results
 * with a message or as empty optionals, and many cases sit right at a limit and one step past it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "common/json.hpp"

using namespace common::json;

namespace {
// Prints the text quoted and escaped, so that control characters and broken UTF-8 can be read in a
// failure message.
std::string show(std::string_view s) { return ::testing::PrintToString(std::string(s)); }
}  // namespace

// Texts that the grammar allows, each with the compact form the writer gives back.
TEST(JsonReader, AcceptsTheGrammar) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"null", "null"},
      {"true", "true"},
      {"false", "false"},
      {"0", "0"},
      {"-0", "-0"},
      {"-0.0", "-0.0"},
      {"1280.0", "1280.0"},
      {"1.28e3", "1.28e3"},
      {"1E+2", "1E+2"},
      {"1e-2", "1e-2"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"\"\"", "\"\""},
      {"\"a\\\"b\\\\c\\/d\"", "\"a\\\"b\\\\c/d\""},
      {"\"\\b\\f\\n\\r\\t\"", "\"\\b\\f\\n\\r\\t\""},
      {"\"\\u0041\\u00e9\\u00E9\"", "\"A\xC3\xA9\xC3\xA9\""},
      {"\"\\u0000\"", "\"\\u0000\""},
      {"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
      {"\"\xF0\x9F\x98\x80 \xE2\x82\xAC \x7F\"", "\"\xF0\x9F\x98\x80 \xE2\x82\xAC \x7F\""},
      {"[]", "[]"},
      {"{}", "{}"},
      {" \t\r\n[ 1 , [ ] , { } ]\n ", "[1,[],{}]"},
      {"{\"b\":1,\"a\":[true,null]}", "{\"b\":1,\"a\":[true,null]}"},
      {"{\"\":0}", "{\"\":0}"},
  };
  for (auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_TRUE(v) << show(c.in) << ": " << v.error();
    EXPECT_EQ(write(*v), c.out) << show(c.in);
  }
}

TEST(JsonReader, RefusesWhatTheGrammarDoesNot) {
  // These are C strings, which end at their first NUL, so the texts with a NUL inside are tested
  // after the loop with an explicit length.
  const char* cases[] = {
      "",
      " ",
      "nul",
      "NULL",
      "True",
      "nan",
      "Infinity",
      "-Infinity",
      "undefined",
      "01",
      "-",
      "+1",
      "1.",
      ".5",
      "1.e3",
      "1e",
      "1e+",
      "0x10",
      "- 1",
      "--1",
      "1.0.0",
      "'a'",
      "\"abc",
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\u12g4\"",
      "\"\\U0041\"",
      "\"a\nb\"",
      "\"\t\"",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud800\\u0041\"",
      "\"\\ud800x\"",
      "\"\xC3\"",
      "\"\xC0\xAF\"",
      "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\xFF\"",
      "\"\x80\"",
      "\xEF\xBB\xBF{}",  // byte-order mark
      "[",
      "[1",
      "[1,",
      "[1,]",
      "[,1]",
      "[1 2]",
      "]",
      "{",
      "{\"a\"",
      "{\"a\":",
      "{\"a\":1",
      "{\"a\":1,}",
      "{,}",
      "{\"a\" 1}",
      "{a:1}",
      "{1:1}",
      "{\"a\":1 \"b\":2}",
      "{} x",
      "1 2",
      "[] []",
      "null,",
      "{}\x0b",
      "{}\xC2\xA0",
  };
  for (const char* in : cases) {
    auto v = parse(in);
    EXPECT_FALSE(v) << show(in);
  }
  // An embedded NUL is a raw control character.
  EXPECT_FALSE(parse(std::string("\"a\0b\"", 5)));
  // The NUL after the closing brace counts as a third character of the text. It is neither white
  // space nor the end, so it is refused like other trailing characters.
  EXPECT_FALSE(parse(std::string("{}\0", 3)));
}

TEST(JsonReader, ErrorsCarryLineAndColumn) {
  struct Case {
    std::string in, error;
  } cases[] = {
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected ':', found '2' at line 3 column 7"},
      {"[1,\n]", "expected a value, found ']' at line 2 column 1"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"\xC3\xA9\":1,\"\xC3\xA9\":2}", "duplicate key \"\xC3\xA9\" at line 1 column 8"},
      {"{} x", "trailing characters after the JSON value at line 1 column 4"},
      {"", "unexpected end of text, expected a value at line 1 column 1"},
  };
  for (auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_FALSE(v) << show(c.in);
    // Columns start at 1 and count characters, not bytes: in the duplicate key case the second
    // key's quote is the 8th character but the 9th byte, since the first key takes two bytes. The
    // trailing comma is reported at the bracket after it, column 8, and not at the comma in column
    // 7.
    EXPECT_EQ(v.error(), c.error) << show(c.in);
  }
}

TEST(JsonReader, DuplicateKeyPolicies) {
  const char* text = "{\"a\":1,\"b\":2,\"a\":3}";
  EXPECT_FALSE(parse(text));
  auto last = parse(text, {.duplicates = DuplicateKeys::last_wins});
  ASSERT_TRUE(last);
  EXPECT_EQ(write(*last), "{\"a\":3,\"b\":2}");  // the first place, the last value

  // Duplicates far apart in a large object are found as well.
  std::string big = "{";
  // The text is left open after a comma, so each use below adds one last member and the closing
  // brace.
  for (int i = 0; i < 100; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  EXPECT_TRUE(parse(big + "\"new\":0}"));
  EXPECT_FALSE(parse(big + "\"k3\":0}"));
  auto merged = parse(big + "\"k3\":0}", {.duplicates = DuplicateKeys::last_wins});
  ASSERT_TRUE(merged);
  // The repeated `k3` replaces the earlier member instead of being added, so the count stays at
  // 100 and the value is 0 rather than 3.
  EXPECT_EQ(merged->if_object()->size(), 100u);
  EXPECT_EQ(merged->find("k3")->as_integer<int>(), 0);
  // Keys are compared after escapes are resolved.
  EXPECT_FALSE(parse("{\"gpu\":1,\"\\u0067pu\":2}"));
}

TEST(JsonReader, NestingLimit) {
  // Depth 2 gives `[[]]`, so the argument is the number of arrays open at the innermost point.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(128)));
  // The default limit is inclusive: 128 levels pass and the 129th is refused.
  auto deep = parse(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().find("nesting too deep"), std::string::npos);
  EXPECT_FALSE(parse(nested(100000)));  // refused, not a stack overflow
  EXPECT_TRUE(parse(nested(3), {.max_depth = 3}));
  // Objects and arrays count towards the same limit: array, object, array makes three levels
  // against a limit of 2.
  EXPECT_FALSE(parse("[{\"a\":[]}]", {.max_depth = 2}));
}

TEST(JsonNumber, IntegerAccessorsFollowTheLexeme) {
  // The result of `from_lexeme` is dereferenced unchecked, so this helper and those like it below
  // take only texts that are valid JSON numbers. An empty result then always comes from the
  // conversion.
  auto integer = [](std::string_view text) { return Number::from_lexeme(text)->as<std::int32_t>(); };
  EXPECT_EQ(integer("0"), 0);
  EXPECT_EQ(integer("-1"), -1);
  EXPECT_EQ(integer("2147483647"), 2147483647);
  EXPECT_EQ(integer("-2147483648"), std::numeric_limits<std::int32_t>::min());
  // The first two are one past either end of the range. The others are refused for their spelling:
  // `1e3` equals 1000, but a fraction, an exponent or a negative zero does not count as an
  // integer.
  for (const char* refused : {"2147483648", "-2147483649", "-0", "1280.0", "1.28e3", "1e3", "0.0", "1E2"})
    EXPECT_EQ(integer(refused), std::nullopt) << refused;

  auto u32 = [](std::string_view text) { return Number::from_lexeme(text)->as<std::uint32_t>(); };
  EXPECT_EQ(u32("4294967295"), 4294967295u);
  EXPECT_EQ(u32("4294967296"), std::nullopt);
  // A negative number is refused rather than wrapped round to 4294967295.
  EXPECT_EQ(u32("-1"), std::nullopt);
  auto u64 = [](std::string_view text) { return Number::from_lexeme(text)->as<std::uint64_t>(); };
  EXPECT_EQ(u64("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(u64("18446744073709551616"), std::nullopt);
  EXPECT_EQ(u64("99999999999999999999999"), std::nullopt);
  auto i64 = [](std::string_view text) { return Number::from_lexeme(text)->as<std::int64_t>(); };
  // The lowest value has a magnitude of 9223372036854775808, one more than the highest value, so
  // its digits do not fit the type before the sign is applied.
  EXPECT_EQ(i64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(i64("9223372036854775808"), std::nullopt);

  EXPECT_EQ(Number::from_lexeme("01"), std::nullopt);
  // The whole text has to be the number; even a blank after it is refused.
  EXPECT_EQ(Number::from_lexeme("1 "), std::nullopt);
  EXPECT_EQ(Number::from_lexeme(""), std::nullopt);
}

TEST(JsonNumber, Doubles) {
  auto d = [](std::string_view text) { return Number::from_lexeme(text)->as_double(); };
  EXPECT_EQ(d("1"), 1.0);
  EXPECT_EQ(d("0.8"), 0.8);
  EXPECT_EQ(d("-2.5e-3"), -0.0025);
  EXPECT_EQ(d("1e308"), 1e308);
  // Too large for a double gives no value instead of infinity, whereas too small, as in `1e-400`
  // below, is accepted as zero.
  EXPECT_EQ(d("1e309"), std::nullopt);
  EXPECT_EQ(d("-1e400"), std::nullopt);
  // The exponent alone would fit, but the digits bring the value to about 1.2e313, so the check
  // has to look at the complete number.
  EXPECT_EQ(d("123456789e305"), std::nullopt);
  EXPECT_EQ(d("1e-400"), 0.0);
  EXPECT_EQ(d("0.000001e-400"), 0.0);
  // Negative zero compares equal to zero, so `EXPECT_EQ` could not tell whether the sign survived.
  EXPECT_TRUE(std::signbit(*d("-1e-400")));
  EXPECT_TRUE(std::signbit(*d("-0")));

  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0.8, "0.8"},
      {0.05, "0.05"},
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1280.0, "1280.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
      {-1.5, "-1.5"},
  };
  for (auto& c : cases) {
    // The text has just enough digits to give the same double again: 0.8 needs one, while 0.1 +
    // 0.2 needs seventeen. A whole number keeps its `.0`, so it does not turn into an integer when
    // read back.
    EXPECT_EQ(double_text(c.in), c.out);
    auto back = parse(c.out);
    ASSERT_TRUE(back) << c.out;
    // This comparison also holds between 0.0 and -0.0; the sign of zero is pinned by the text
    // comparison above.
    EXPECT_EQ(back->as_double(), c.in) << c.out;
  }
  // JSON has no spelling for NaN or infinity, so both end up as null, NaN in the text and infinity
  // already when the value is built.
  EXPECT_EQ(double_text(std::nan("")), "null");
  EXPECT_TRUE(Value(std::numeric_limits<double>::infinity()).is_null());
}

TEST(JsonWriter, EscapesControlsOnlyAndKeepsUtf8) {
  // Built one character at a time because the first character is NUL, which would end a C string
  // at once.
  std::string all_controls;
  for (int c = 0; c < 0x20; ++c) all_controls += static_cast<char>(c);
  EXPECT_EQ(write(Value(all_controls)),
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
            "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d"
            "\\u001e\\u001f\"");
  // The slash, byte 0x7F and U+2028 (the last three bytes) stay raw, as JSON requires escapes only
  // for the quote, the backslash and controls below 0x20.
  EXPECT_EQ(write(Value("q\"b\\s/\x7F\xC3\xA9\xE2\x80\xA8")), "\"q\\\"b\\\\s/\x7F\xC3\xA9\xE2\x80\xA8\"");
  // Bytes that are not UTF-8 never leave the writer raw, so what it writes always reads back.
  EXPECT_EQ(write(Value("a\xFF")), "\"a\xEF\xBF\xBD\"");
  // An overlong form and an encoded surrogate, both of which the parser refuses when raw, so this
  // passes only if the writer replaced them.
  EXPECT_TRUE(parse(write(Value("\xC0\xAF\xED\xA0\x80"))));
}

TEST(JsonWriter, LayoutsAndKeyOrder) {
  Value v = Object()
                .add("z", 1)
                .add("a", Array{Value(true), Value(nullptr), Value(Array{}), Value(Object{})})
                .add("m", Object().add("k", "v"))
                .add("\xC3\xA9", 0.5)
                .add("B", -7);
  // Members come out in the order they were added, not sorted.
  EXPECT_EQ(write(v), "{\"z\":1,\"a\":[true,null,[],{}],\"m\":{\"k\":\"v\"},\"\xC3\xA9\":0.5,\"B\":-7}");
  // Each level is indented by two spaces, but an empty array or object stays on one line.
  EXPECT_EQ(write(v, {.layout = Layout::pretty}),
            "{\n"
            "  \"z\": 1,\n"
            "  \"a\": [\n"
            "    true,\n"
            "    null,\n"
            "    [],\n"
            "    {}\n"
            "  ],\n"
            "  \"m\": {\n"
            "    \"k\": \"v\"\n"
            "  },\n"
            "  \"\xC3\xA9\": 0.5,\n"
            "  \"B\": -7\n"
            "}");
  // Byte order: upper case before lower case, non-ASCII (high bytes) last; nested objects sorted too.
  Value nested = Object().add("y", Object().add("b", 1).add("a", 2)).add("x", 0);
  // The keys start with bytes 0x42, 0x61, 0x6D, 0x7A and 0xC3. The bytes have to compare as
  // unsigned: as signed values 0xC3 would be negative and sort first.
  EXPECT_EQ(write(v, {.keys = KeyOrder::bytes}),
            "{\"B\":-7,\"a\":[true,null,[],{}],\"m\":{\"k\":\"v\"},\"z\":1,\"\xC3\xA9\":0.5}");
  EXPECT_EQ(write(nested, {.keys = KeyOrder::bytes}), "{\"x\":0,\"y\":{\"a\":2,\"b\":1}}");
}

TEST(JsonValue, BuildsLooksUpAndComparesInOrder) {
  Object o;
  o.set("a", 1);
  o.set("b", "x");
  o.set("a", 2);  // keeps its place
  EXPECT_EQ(write(Value(o)), "{\"a\":2,\"b\":\"x\"}");
  EXPECT_EQ(o.find("a")->as_integer<int>(), 2);
  // Keys match by exact case, and a missing key gives a null pointer rather than an error.
  EXPECT_EQ(o.find("A"), nullptr);
  EXPECT_TRUE(o.erase("a"));
  // The second call finds nothing left to remove and says so by its result.
  EXPECT_FALSE(o.erase("a"));
  // The largest 64-bit value comes back exactly, which a detour through a double would not allow.
  EXPECT_EQ(Value(std::uint64_t{18446744073709551615u}).as_integer<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(Value(-5).as_integer<std::uint32_t>(), std::nullopt);
  EXPECT_EQ(Value("5").as_integer<int>(), std::nullopt);
  EXPECT_EQ(Value(true).as_bool(), true);
  // Equality includes the order of members, so the same pairs in another order make a different
  // value.
  EXPECT_NE(*parse("{\"a\":1,\"b\":2}"), *parse("{\"b\":2,\"a\":1}"));
  // Numbers that are equal in value still differ when their spelling does, in line with `1.0` not
  // being read as an integer.
  EXPECT_NE(*parse("1"), *parse("1.0"));
}

TEST(JsonReader, PullReaderForTypedRecords) {
  // The reader keeps its place, so record readers can mix their own rules with whole values.
  Reader r(" { \"k\" : [1, {\"x\": null}] , \"s\": \"t\" } ");
  // From here on the caller walks the object itself and has to take each key, colon, comma and
  // closing brace in the order of the text.
  ASSERT_TRUE(r.enter('{'));
  EXPECT_EQ(r.read_string().value(), "k");
  ASSERT_TRUE(r.expect(':', "':'"));
  // Passes over the whole array, including the object nested in it, and stops before the comma
  // that `consume` takes next.
  ASSERT_TRUE(r.skip_value());
  EXPECT_TRUE(r.consume(','));
  EXPECT_EQ(r.read_string().value(), "s");
  ASSERT_TRUE(r.expect(':', "':'"));
  EXPECT_EQ(r.read_value().value(), Value("t"));
  ASSERT_TRUE(r.expect('}', "'}'"));
  // Pairs with `enter`, once the closing brace has been taken.
  r.leave();
  // Succeeds with a blank still left at the end of the text, so trailing white space is allowed
  // here as in `parse`.
  EXPECT_TRUE(r.finish());

  Reader bad("{\"k\": [1,]}");
  ASSERT_TRUE(bad.enter('{'));
  ASSERT_TRUE(bad.read_string());
  ASSERT_TRUE(bad.expect(':', "':'"));
  // Skipping still checks the grammar: the bracket after the comma, the 10th character, is
  // reported just as a full read would report it.
  auto skipped = bad.skip_value();
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error(), "expected a value, found ']' at line 1 column 10");
}

TEST(JsonTypedReads, ExactTypesOnly) {
  auto v = [](const char* text) { return *parse(text); };
  EXPECT_EQ(read_string(v("\"x\"")), "x");
  EXPECT_EQ(read_string(v("null")).error(), "invalid type: null, expected a string");
  EXPECT_EQ(read_bool(v("true")), true);
  // The message quotes the number as it was spelled, and there is no conversion between numbers
  // and booleans in this read.
  EXPECT_EQ(read_bool(v("1")).error(), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(read_bool(v("\"true\"")).error(), "invalid type: string \"true\", expected a boolean");
  // An integer is accepted where a double is wanted; the reverse is refused below, even for `7.0`.
  EXPECT_EQ(read_double(v("1")), 1.0);
  // The wording separates two failures: "invalid value" is the right kind of value outside the
  // range, "invalid type" is another kind altogether.
  EXPECT_EQ(read_double(v("1e999")).error(), "invalid value: number `1e999`, expected f64");
  EXPECT_EQ(read_double(v("[]")).error(), "invalid type: sequence, expected f64");
  // The second argument is the type name that the error messages show after "expected".
  EXPECT_EQ(read_integer<std::int32_t>(v("-7"), "i32"), -7);
  EXPECT_EQ(read_integer<std::int32_t>(v("7.0"), "i32").error(), "invalid type: floating point `7.0`, expected i32");
  EXPECT_EQ(read_integer<std::int32_t>(v("-0"), "i32").error(), "invalid type: floating point `-0`, expected i32");
  // `-1` is an integer by its spelling, so this is a range failure, unlike `-0` above, which
  // counts as floating point.
  EXPECT_EQ(read_integer<std::uint32_t>(v("-1"), "u32").error(), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(read_integer<std::uint8_t>(v("{}"), "u8").error(), "invalid type: map, expected u8");
}
