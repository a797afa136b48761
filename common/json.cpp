/*
 * Turns JSON text into a tree of Value objects and back, and gives typed reads that word their own
 * type errors. Reader walks the text with one cursor, pos_: peek skips white space and leaves the
 * cursor on the next character, and read_value_at_depth picks the branch by that character and
 * recurses for arrays and objects. Numbers stay as the text they were written in until as_double
 * converts them, so reading and writing does not round them. Failures come back as std::expected
 * messages, which Reader completes with a line and column. A caller that drives Reader itself ends
 * with finish, as parse does, to refuse text after the value.
 */
#include "common/json.hpp"

#include "common/numbers.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <new>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "common/text.hpp"

namespace common::json {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Length of the JSON number at the start of s; 0 when s does not start with one.
std::size_t number_length(std::string_view s) {
  // Follows the grammar strictly: an optional minus, an integer part, then an optional fraction
  // and exponent. For "-12.5e3" the index stops at 3, then 5, then 7, the length returned.
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return 0;
  // A leading zero ends the integer part, so "01" gives length 1 and the caller must look at what
  // follows: read_number refuses the digit, from_lexeme sees that the lengths differ.
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < s.size() && is_digit(s[i])) ++i;
  } else {
    return 0;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    // A point needs a digit after it. "1." yields 0 for the whole text instead of falling back to
    // the length of "1".
    if (i >= s.size() || !is_digit(s[i])) return 0;
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !is_digit(s[i])) return 0;
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  return i;
}

// Returns -1 for a character that is not a hexadecimal digit; read_hex4 tests for that before it
// adds the digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence (of a non-ASCII scalar value) at the start of s; 0 when ill-formed.
std::size_t utf8_sequence_length(std::string_view s) {
  const Utf8Decoded d = decode_utf8(s, 0);
  return d.valid ? d.length : 0;
}

std::string describe(char c) {
  // The cast keeps bytes from 0x80 up positive, so they print as two digits such as 0xc3. A space
  // also falls outside the quoted range and shows as "byte 0x20".
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x21 && u < 0x7F) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02x}", u);
}

}  // namespace

// ---- Number ----

bool Number::is_integer_literal() const {
  // "-0" has neither point nor exponent, yet an integer cannot hold its sign, so it counts as
  // floating point.
  if (lexeme == "-0") return false;
  return lexeme.find_first_of(".eE") == std::string::npos;
}

std::optional<double> Number::as_double() const {
  auto value = decimal_to_double(lexeme);
  // A literal too large for a double, such as 1e999, is well formed but has no finite value; it
  // gives nullopt here while the lexeme stays usable.
  if (!value || std::isinf(*value)) return std::nullopt;
  return value;
}

Number Number::from(std::int64_t value) { return Number{fmt::format("{}", value)}; }
Number Number::from(std::uint64_t value) { return Number{fmt::format("{}", value)}; }

std::optional<Number> Number::from(double value) {
  // JSON has no spelling for NaN or infinity.
  if (!std::isfinite(value)) return std::nullopt;
  char buffer[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same double,
  // which fits well within the buffer.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, ec == std::errc{} ? end : buffer);
  // Keeps a double recognisable as one: 1.0 comes out of to_chars as "1" and becomes "1.0", while
  // "1e+30" already fails is_integer_literal and stays as it is.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return Number{std::move(text)};
}

std::optional<Number> Number::from_lexeme(std::string_view lexeme) {
  // The number must fill the whole lexeme, so " 1", "1 " and "01" are refused.
  if (lexeme.empty() || number_length(lexeme) != lexeme.size()) return std::nullopt;
  return Number{std::string(lexeme)};
}

// ---- Object ----

const Value* Object::find(std::string_view key) const {
  // A linear search in insertion order. If append has stored a key twice, the first one is found.
  for (const Member& m : members_)
    if (m.key == key) return &m.value;
  return nullptr;
}

Value* Object::find(std::string_view key) {
  for (Member& m : members_)
    if (m.key == key) return &m.value;
  return nullptr;
}

Value& Object::set(std::string key, Value value) {
  // An existing key keeps its position and gets the new value; a new key goes to the end.
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  return append(std::move(key), std::move(value));
}

Value& Object::append(std::string key, Value value) {
  // No check for duplicates: callers that need unique keys use set, or check first as the object
  // reader does. The returned reference points into members_, so do not keep it across later
  // changes to the object.
  members_.push_back(Member{std::move(key), std::move(value)});
  return members_.back().value;
}

bool Object::erase(std::string_view key) {
  auto it = std::find_if(members_.begin(), members_.end(), [&](const Member& m) { return m.key == key; });
  if (it == members_.end()) return false;
  // Removes the first match and keeps the order of the rest. A second member with the same key
  // would stay and be found next.
  members_.erase(it);
  return true;
}

// ---- Value ----

Value::Value(double d) {
  // For NaN or infinity there is no Number, and v_ keeps its initial state.
  if (auto n = Number::from(d)) v_ = std::move(*n);
}

// ---- Reader ----

void Reader::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

std::optional<char> Reader::peek() {
  // Moves pos_ even though nothing is consumed. Callers rely on this: after a successful peek,
  // pos_ stands exactly on the returned character.
  skip_ws();
  if (pos_ >= text_.size()) return std::nullopt;
  return text_[pos_];
}

bool Reader::consume(char c) {
  // At the end of the text peek is empty, which compares unequal to any character, so this returns
  // false.
  if (peek() == c) {
    ++pos_;
    return true;
  }
  return false;
}

std::string Reader::error_at(std::string_view message, std::size_t offset) const {
  offset = std::min(offset, text_.size());
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    auto c = static_cast<unsigned char>(text_[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;  // columns count characters, not bytes
    }
  }
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::expected<void, std::string> Reader::expect(char c, std::string_view what) {
  auto next = peek();
  if (next == c) {
    ++pos_;
    return {};
  }
  if (!next) return std::unexpected(error_at(fmt::format("unexpected end of text, expected {}", what)));
  return std::unexpected(error_at(fmt::format("expected {}, found {}", what, describe(*next))));
}

std::expected<void, std::string> Reader::enter(char open) {
  if (auto r = expect(open, open == '{' ? "'{'" : "'['"); !r) return r;
  // expect has already stepped over the bracket, so pos_ - 1 makes the message point at it. With
  // max_depth 2, "[[1]]" passes and a third open bracket is refused. Each successful enter is
  // paired with leave once the closing bracket is read; error returns skip that.
  if (depth_ >= options_.max_depth) return std::unexpected(error_at("nesting too deep", pos_ - 1));
  ++depth_;
  return {};
}

std::expected<void, std::string> Reader::finish() {
  skip_ws();
  if (pos_ < text_.size()) return std::unexpected(error_at("trailing characters after the JSON value"));
  return {};
}

std::expected<std::string, std::string> Reader::read_string() {
  auto next = peek();
  // read_string_into steps over one character unseen, so the quotation mark must be confirmed here
  // first.
  if (next != '"') {
    if (!next) return std::unexpected(error_at("unexpected end of text, expected a string"));
    return std::unexpected(error_at(fmt::format("expected a string, found {}", describe(*next))));
  }
  std::string out;
  if (auto r = read_string_into(out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// pos_ stands on the opening quotation mark.
std::expected<void, std::string> Reader::read_string_into(std::string& out) {
  ++pos_;
  auto read_hex4 = [&]() -> std::optional<unsigned> {
    // pos_ never exceeds the size, so the subtraction cannot wrap. pos_ moves only after all four
    // digits have proved valid.
    if (text_.size() - pos_ < 4) return std::nullopt;
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex_value(text_[pos_ + i]);
      if (h < 0) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(h);
    }
    pos_ += 4;
    return v;
  };
  while (true) {
    // Copy the run of plain ASCII characters in one go.
    std::size_t run = pos_;
    while (run < text_.size()) {
      auto c = static_cast<unsigned char>(text_[run]);
      // Stops at whatever needs a decision: the end of the string, an escape, a control character
      // or the start of a multi-byte sequence.
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run;
    }
    out.append(text_.substr(pos_, run - pos_));
    pos_ = run;
    if (pos_ >= text_.size()) return std::unexpected(error_at("unexpected end of text inside a string"));
    auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c < 0x20) return std::unexpected(error_at("control character inside a string"));
    if (c >= 0x80) {
      // Validates one sequence at a time and copies its bytes unchanged; the loop then returns to
      // the fast run.
      std::size_t n = utf8_sequence_length(text_.substr(pos_));
      if (n == 0) return std::unexpected(error_at("invalid UTF-8"));
      out.append(text_.substr(pos_, n));
      pos_ += n;
      continue;
    }
    // A backslash.
    std::size_t escape_start = pos_;
    // escape_start keeps the place of the backslash, so errors in the escape point there and not
    // at the middle of it.
    ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(error_at("unexpected end of text inside a string"));
    char e = text_[pos_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto unit = read_hex4();
        if (!unit) return std::unexpected(error_at("invalid \\u escape", escape_start));
        char32_t cp = *unit;
        // A low surrogate may only come second in a pair, where the branch below consumes it; met
        // here it stands alone.
        if (cp >= 0xDC00 && cp <= 0xDFFF)
          return std::unexpected(error_at("unpaired surrogate in \\u escape", escape_start));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (text_.size() - pos_ < 2 || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
            return std::unexpected(error_at("unpaired surrogate in \\u escape", escape_start));
          pos_ += 2;
          auto low = read_hex4();
          if (!low || *low < 0xDC00 || *low > 0xDFFF)
            return std::unexpected(error_at("unpaired surrogate in \\u escape", escape_start));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default: return std::unexpected(error_at("invalid escape in a string", escape_start));
    }
  }
}

std::expected<Number, std::string> Reader::read_number() {
  // Skips no white space: the caller must have put pos_ on the minus or first digit, which peek
  // does.
  std::size_t n = number_length(text_.substr(pos_));
  if (n == 0) return std::unexpected(error_at("malformed number"));
  // A number must end at a delimiter: "01", "1.", "-" and "1x" are malformed, not a number and more text.
  if (pos_ + n < text_.size()) {
    char after = text_[pos_ + n];
    if (is_digit(after) || after == '.' || after == 'e' || after == 'E' || after == '-' || after == '+')
      return std::unexpected(error_at("malformed number"));
  }
  Number number{std::string(text_.substr(pos_, n))};
  pos_ += n;
  return number;
}

std::expected<void, std::string> Reader::read_literal(std::string_view word) {
  // Near the end substr gives a shorter piece, so "tru" simply compares unequal. What follows the
  // word is not checked here: in "truex" the x is refused by the next expect or by finish.
  if (text_.substr(pos_, word.size()) != word) return std::unexpected(error_at("expected a value"));
  pos_ += word.size();
  return {};
}

std::expected<Value, std::string> Reader::read_value() {
  try {
    // The nested reads call read_value_at_depth directly, so this one handler covers the whole
    // tree and turns exhausted memory into an ordinary error.
    return read_value_at_depth();
  } catch (const std::bad_alloc&) {
    return std::unexpected(error_at("out of memory"));
  }
}

std::expected<void, std::string> Reader::skip_value() {
  // Builds the value and drops it, so a skipped value meets the same syntax, depth and duplicate
  // rules as one that is kept.
  auto v = read_value();
  if (!v) return std::unexpected(std::move(v.error()));
  return {};
}

std::expected<Value, std::string> Reader::read_value_at_depth() {
  auto next = peek();
  if (!next) return std::unexpected(error_at("unexpected end of text, expected a value"));
  switch (*next) {
    case '"': {
      std::string s;
      if (auto r = read_string_into(s); !r) return std::unexpected(std::move(r.error()));
      return Value(std::move(s));
    }
    case 't':
      if (auto r = read_literal("true"); !r) return std::unexpected(std::move(r.error()));
      return Value(true);
    case 'f':
      if (auto r = read_literal("false"); !r) return std::unexpected(std::move(r.error()));
      return Value(false);
    case 'n':
      if (auto r = read_literal("null"); !r) return std::unexpected(std::move(r.error()));
      return Value(nullptr);
    case '[': {
      if (auto r = enter('['); !r) return std::unexpected(std::move(r.error()));
      Array items;
      // Tested before the loop because an empty array is valid, while a "]" after a comma is not:
      // there the next read reports "expected a value, found ']'".
      if (!consume(']')) {
        while (true) {
          auto item = read_value_at_depth();
          if (!item) return item;
          items.push_back(std::move(*item));
          if (consume(']')) break;
          if (auto r = expect(',', "',' or ']'"); !r) return std::unexpected(std::move(r.error()));
        }
      }
      leave();
      return Value(std::move(items));
    }
    case '{': {
      if (auto r = enter('{'); !r) return std::unexpected(std::move(r.error()));
      Object members;
      // Large objects get an index so that duplicate checks stay linear.
      std::unordered_map<std::string, std::size_t> index;
      if (!consume('}')) {
        while (true) {
          // White space is skipped first so that a duplicate-key error points at the key's
          // quotation mark, not at the gap before it.
          std::size_t key_offset = (skip_ws(), pos_);
          auto key = read_string();
          if (!key) return std::unexpected(std::move(key.error()));
          if (auto r = expect(':', "':'"); !r) return std::unexpected(std::move(r.error()));
          std::optional<std::size_t> earlier;
          // Up to 16 members a plain scan does the lookup. The key that follows the sixteenth
          // member finds the index empty and fills it from the members so far, so an empty index
          // means "not built yet".
          if (members.size() < 16) {
            for (std::size_t i = 0; i < members.size(); ++i)
              if (members.members()[i].key == *key) earlier = i;
          } else {
            if (index.empty())
              for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members.members()[i].key, i);
            if (auto it = index.find(*key); it != index.end()) earlier = it->second;
          }
          // Checked before the value is read, so a refused duplicate costs no parsing of its
          // value.
          if (earlier && options_.duplicates == DuplicateKeys::refuse)
            return std::unexpected(error_at(fmt::format("duplicate key \"{}\"", utf8_lossy(*key)), key_offset));
          auto value = read_value_at_depth();
          if (!value) return value;
          // When duplicates are allowed, the last value wins in the first position:
          // {"a":1,"b":2,"a":3} becomes a = 3, b = 2.
          if (earlier) {
            (members.begin() + static_cast<std::ptrdiff_t>(*earlier))->value = std::move(*value);
          } else {
            // Must come before append: the key is copied here and moved away below, and size() is
            // still the position the new member is about to take.
            if (!index.empty()) index.emplace(*key, members.size());
            members.append(std::move(*key), std::move(*value));
          }
          if (consume('}')) break;
          if (auto r = expect(',', "',' or '}'"); !r) return std::unexpected(std::move(r.error()));
          // Without this test read_string would refuse the brace as "expected a string", which
          // hides the real mistake.
          if (peek() == '}') return std::unexpected(error_at("trailing comma"));
        }
      }
      leave();
      return Value(std::move(members));
    }
    default:
      if (*next == '-' || is_digit(*next)) {
        auto number = read_number();
        if (!number) return std::unexpected(std::move(number.error()));
        return Value(std::move(*number));
      }
      // Separates broken bytes from a well-formed character in the wrong place; the latter is
      // reported by its first byte, such as 0xc3.
      if (static_cast<unsigned char>(*next) >= 0x80 && utf8_sequence_length(text_.substr(pos_)) == 0)
        return std::unexpected(error_at("invalid UTF-8"));
      return std::unexpected(error_at(fmt::format("expected a value, found {}", describe(*next))));
  }
}

std::expected<Value, std::string> parse(std::string_view text, const ParseOptions& options) {
  Reader reader(text, options);
  auto value = reader.read_value();
  if (!value) return value;
  // Turns text such as "1 2" into an error; read_value alone stops after the first value.
  if (auto r = reader.finish(); !r) return std::unexpected(std::move(r.error()));
  return value;
}

// ---- Typed reads ----

namespace {

// What a value is, for messages: null, boolean `true`, integer `5`, floating point `1.5`, string "x", sequence,
// map.
std::string describe_value(const Value& v) {
  // Each branch dereferences the accessor that matches its kind, so the pointer is not null.
  switch (v.kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return fmt::format("boolean `{}`", *v.if_bool() ? "true" : "false");
    case Kind::number: {
      const Number& n = *v.if_number();
      return fmt::format("{} `{}`", n.is_integer_literal() ? "integer" : "floating point", n.lexeme);
    }
    case Kind::string: {
      std::string quoted = "string ";
      // Goes through the writer, so quotation marks and line breaks inside the string appear
      // escaped in the message.
      write_string(quoted, *v.if_string());
      return quoted;
    }
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "value";
}

}  // namespace

std::string invalid_type(const Value& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_value(value), expected);
}

std::expected<std::string, std::string> read_string(const Value& value) {
  if (const std::string* s = value.if_string()) return *s;
  return std::unexpected(invalid_type(value, "a string"));
}

std::expected<bool, std::string> read_bool(const Value& value) {
  if (const bool* b = value.if_bool()) return *b;
  return std::unexpected(invalid_type(value, "a boolean"));
}

std::expected<double, std::string> read_double(const Value& value) {
  const Number* n = value.if_number();
  // Integer literals are accepted too: 5 reads as 5.0. A string such as "5" is not converted.
  if (!n) return std::unexpected(invalid_type(value, "f64"));
  auto d = n->as_double();
  if (!d) return std::unexpected(fmt::format("invalid value: number `{}`, expected f64", n->lexeme));
  return *d;
}

// ---- Writer ----

namespace {

void write_valid_string(std::string& out, std::string_view s) {
  out += '"';
  // run marks the first byte not yet copied. For a"b the quotation mark at index 1 flushes "a",
  // sets run to 2 and adds the escape; the "b" follows after the loop.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    const char* escape = nullptr;
    switch (c) {
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      case '\b': escape = "\\b"; break;
      case '\f': escape = "\\f"; break;
      case '\n': escape = "\\n"; break;
      case '\r': escape = "\\r"; break;
      case '\t': escape = "\\t"; break;
      default: break;
    }
    if (!escape && c >= 0x20) continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    if (escape) {
      out += escape;
    } else {
      out += fmt::format("\\u{:04x}", c);
    }
  }
  out.append(s.substr(run));
  out += '"';
}

void newline(std::string& out, std::size_t depth) {
  out += '\n';
  out.append(depth * 2, ' ');
}

// depth is the level of the value itself: its members are indented at depth + 1 and its closing
// bracket at depth.
void write_value(std::string& out, const Value& v, const WriteOptions& options, std::size_t depth) {
  const bool pretty = options.layout == Layout::pretty;
  switch (v.kind()) {
    case Kind::null: out += "null"; break;
    case Kind::boolean: out += *v.if_bool() ? "true" : "false"; break;
    // The stored text is written verbatim, so 1.50 stays 1.50.
    case Kind::number: out += v.if_number()->lexeme; break;
    case Kind::string: write_string(out, *v.if_string()); break;
    case Kind::array: {
      const Array& a = *v.if_array();
      out += '[';
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i) out += ',';
        if (pretty) newline(out, depth + 1);
        write_value(out, a[i], options, depth + 1);
      }
      // An empty array stays "[]" in the pretty layout too.
      if (pretty && !a.empty()) newline(out, depth);
      out += ']';
      break;
    }
    case Kind::object: {
      const Object& o = *v.if_object();
      // Pointers are sorted instead of members, so the const object keeps its own order and no
      // value is copied.
      std::vector<const Member*> order;
      order.reserve(o.size());
      for (const Member& m : o) order.push_back(&m);
      if (options.keys == KeyOrder::bytes)
        std::stable_sort(order.begin(), order.end(), [](const Member* a, const Member* b) {
          return std::string_view(a->key) < std::string_view(b->key);  // char_traits compares as unsigned
        });
      out += '{';
      for (std::size_t i = 0; i < order.size(); ++i) {
        if (i) out += ',';
        if (pretty) newline(out, depth + 1);
        write_string(out, order[i]->key);
        out += pretty ? ": " : ":";
        write_value(out, order[i]->value, options, depth + 1);
      }
      if (pretty && !order.empty()) newline(out, depth);
      out += '}';
      break;
    }
  }
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
  // write_valid_string does no UTF-8 check of its own, so ill-formed input is passed through
  // utf8_lossy first. Valid strings avoid that extra copy.
  if (is_valid_utf8(s)) {
    write_valid_string(out, s);
  } else {
    write_valid_string(out, utf8_lossy(s));
  }
}

std::string double_text(double value) {
  auto n = Number::from(value);
  // Follows Number::from: 2.0 gives "2.0", NaN and the infinities give "null".
  return n ? n->lexeme : std::string("null");
}

void write_to(std::string& out, const Value& value, const WriteOptions& options) {
  // Appends to out without clearing it, so a caller can build a longer text around the value.
  write_value(out, value, options, 0);
}

std::string write(const Value& value, const WriteOptions& options) {
  std::string out;
  write_to(out, value, options);
  return out;
}

}  // namespace common::json
