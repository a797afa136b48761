#pragma once
// JSON values, a strict reader and a byte-exact writer.
//
// Numbers keep the text they were read from (or written as), so a reader can tell 1280 from 1280.0, 1.28e3 or
// -0, and a value read and written again keeps its digits. Objects keep their members in insertion order and
// can be looked up by key. The reader accepts exactly RFC 8259 text in valid UTF-8 (no byte-order mark, no
// trailing text), with a nesting limit and a duplicate-key policy; its errors carry the line and column. The
// writer has a compact layout and a two-space pretty layout without a final line feed, escapes control
// characters as lower-case \u00xx (\b \t \n \f \r in their short forms) and writes every other character as
// raw UTF-8.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace common::json {

class Value;
struct Member;

// A number as its JSON text. Only lexemes that match the JSON number grammar are ever stored.
struct Number {
  std::string lexeme;
  bool operator==(const Number&) const = default;

  // True when the lexeme is an integer literal: no fraction, no exponent and not "-0".
  bool is_integer_literal() const;
  // The integer when the lexeme is an integer literal whose value fits in T.
  template <std::integral T>
  std::optional<T> as() const;
  // The nearest double; none when the magnitude is beyond the range of a double (tiny values become 0).
  std::optional<double> as_double() const;

  static Number from(std::int64_t value);
  static Number from(std::uint64_t value);
  // Shortest text that reads back as the same double, with ".0" when it would otherwise look like an
  // integer (0.8, 1.0, 1e+300). Not finite: none (JSON has no form for it).
  static std::optional<Number> from(double value);
  // The lexeme when it matches the JSON number grammar.
  static std::optional<Number> from_lexeme(std::string_view lexeme);
};

using Array = std::vector<Value>;

// Members in insertion order; lookup by key (byte for byte).
class Object {
 public:
  Object();
  Object(std::initializer_list<Member> members);
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  ~Object();

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Sets the member's value, appending it when the key is new (an existing key keeps its place).
  Value& set(std::string key, Value value);
  // Appends a member without looking for an earlier one with the same key (used by builders and readers
  // that have already checked).
  Value& append(std::string key, Value value);
  // Builder form for records written in a fixed key order: Object().add("a", 1).add("b", "x").
  Object& add(std::string key, Value value) &;
  Object&& add(std::string key, Value value) &&;
  bool erase(std::string_view key);

  std::size_t size() const;
  bool empty() const;
  std::vector<Member>::const_iterator begin() const;
  std::vector<Member>::const_iterator end() const;
  std::vector<Member>::iterator begin();
  std::vector<Member>::iterator end();
  const std::vector<Member>& members() const;

  bool operator==(const Object& other) const;

 private:
  std::vector<Member> members_;
};

enum class Kind { null, boolean, number, string, array, object };

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T n)
      : v_(std::is_signed_v<T> ? Number::from(static_cast<std::int64_t>(n))
                               : Number::from(static_cast<std::uint64_t>(n))) {}
  // A double that is not finite becomes null.
  Value(double d);
  Value(Number n) : v_(std::move(n)) {}
  Value(const char* s) : v_(std::string(s)) {}
  // Any other pointer would silently become a boolean.
  template <class T>
  Value(const T*) = delete;
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_number() const { return kind() == Kind::number; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // Typed access: null pointer / none when the value is of another kind.
  const bool* if_bool() const { return std::get_if<bool>(&v_); }
  const Number* if_number() const { return std::get_if<Number>(&v_); }
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  const Array* if_array() const { return std::get_if<Array>(&v_); }
  const Object* if_object() const { return std::get_if<Object>(&v_); }
  std::string* if_string() { return std::get_if<std::string>(&v_); }
  Array* if_array() { return std::get_if<Array>(&v_); }
  Object* if_object() { return std::get_if<Object>(&v_); }

  // An integer of type T when this is a number whose lexeme is an integer literal that fits.
  template <std::integral T>
  std::optional<T> as_integer() const {
    const Number* n = if_number();
    return n ? n->as<T>() : std::nullopt;
  }
  std::optional<double> as_double() const {
    const Number* n = if_number();
    return n ? n->as_double() : std::nullopt;
  }
  std::optional<bool> as_bool() const {
    const bool* b = if_bool();
    return b ? std::optional<bool>(*b) : std::nullopt;
  }
  // The member of an object; null pointer when this is no object or has no such member.
  const Value* find(std::string_view key) const {
    const Object* o = if_object();
    return o ? o->find(key) : nullptr;
  }

  bool operator==(const Value& other) const = default;

 private:
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

// ---- Reading ----

enum class DuplicateKeys {
  refuse,     // a key given twice in one object fails the read
  last_wins,  // the later value replaces the earlier one, which keeps its place
};

struct ParseOptions {
  DuplicateKeys duplicates = DuplicateKeys::refuse;
  // Arrays and objects nested deeper than this fail the read (the top-level container is depth 1).
  std::size_t max_depth = 128;
};

// Parses one complete JSON text. Errors read like "expected ',' or '}' at line 3 column 7".
std::expected<Value, std::string> parse(std::string_view text, const ParseOptions& options = {});

// A pull reader over one JSON text, for readers with their own rules (typed records, array forms, keys that
// may repeat only when unknown). Every read skips JSON white space first. Errors are finished texts with the
// position where the problem was found.
class Reader {
 public:
  explicit Reader(std::string_view text, ParseOptions options = {}) : text_(text), options_(options) {}

  void skip_ws();
  // The next character after white space; none at the end of the text.
  std::optional<char> peek();
  // Consumes c (after white space) when it is next.
  bool consume(char c);
  // Requires c (after white space); the error names what was expected.
  std::expected<void, std::string> expect(char c, std::string_view what);
  // Requires "{" or "[" and counts one nesting level; leave() undoes the count after the closing bracket.
  std::expected<void, std::string> enter(char open);
  void leave() {
    if (depth_ > 0) --depth_;
  }

  std::expected<std::string, std::string> read_string();
  std::expected<Value, std::string> read_value();
  // Reads one complete value and drops it (it must still be well-formed and within the nesting limit).
  std::expected<void, std::string> skip_value();
  // Requires that only white space is left.
  std::expected<void, std::string> finish();

  // Position for error texts: the byte offset of the next unread character, after white space.
  std::size_t offset() const { return pos_; }
  std::string error_at(std::string_view message) const { return error_at(message, pos_); }
  std::string error_at(std::string_view message, std::size_t offset) const;

 private:
  std::string_view text_;
  ParseOptions options_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;

  std::expected<Value, std::string> read_value_at_depth();
  std::expected<Number, std::string> read_number();
  std::expected<void, std::string> read_literal(std::string_view word);
  std::expected<void, std::string> read_string_into(std::string& out);
};

// ---- Typed reads for strict record readers ----

// "invalid type: {what the value is}, expected {expected}", the value shown as null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence or map.
std::string invalid_type(const Value& value, std::string_view expected);

// The exact-type reads of the stored records: a string is only a string, a boolean only true or false, an
// integer only an integer literal within T's range (not 1.0, 1e3 or -0), a double any number within range.
std::expected<std::string, std::string> read_string(const Value& value);
std::expected<bool, std::string> read_bool(const Value& value);
std::expected<double, std::string> read_double(const Value& value);
template <std::integral T>
std::expected<T, std::string> read_integer(const Value& value, std::string_view type_name);

// ---- Writing ----

enum class Layout {
  compact,  // no white space between tokens
  pretty,   // two-space indent, one member or element per line, ": " after keys, no final line feed
};
enum class KeyOrder { insertion, bytes };

struct WriteOptions {
  Layout layout = Layout::compact;
  KeyOrder keys = KeyOrder::insertion;
};

std::string write(const Value& value, const WriteOptions& options = {});
void write_to(std::string& out, const Value& value, const WriteOptions& options = {});
// Appends s as a quoted JSON string. Bytes that are not valid UTF-8 are written as U+FFFD so the output
// always reads back.
void write_string(std::string& out, std::string_view s);
// The text of a double as the writer puts it (shortest round trip, ".0" for integral values); "null" when
// not finite.
std::string double_text(double value);

// ---- Inline definitions ----

template <std::integral T>
std::optional<T> Number::as() const {
  if (!is_integer_literal()) return std::nullopt;
  std::string_view digits = lexeme;
  bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  if constexpr (std::is_same_v<T, bool>) {
    return std::nullopt;
  } else {
    using U = std::make_unsigned_t<T>;
    U magnitude = 0;
    for (char c : digits) {
      U d = static_cast<U>(c - '0');
      if (magnitude > (std::numeric_limits<U>::max() - d) / 10) return std::nullopt;
      magnitude = static_cast<U>(magnitude * 10 + d);
    }
    if constexpr (std::is_signed_v<T>) {
      U limit = negative ? static_cast<U>(static_cast<U>(std::numeric_limits<T>::max()) + 1u)
                         : static_cast<U>(std::numeric_limits<T>::max());
      if (magnitude > limit) return std::nullopt;
      return negative ? static_cast<T>(static_cast<U>(U(0) - magnitude)) : static_cast<T>(magnitude);
    } else {
      if (negative) return std::nullopt;  // "-0" is no integer literal, so any minus means negative
      return static_cast<T>(magnitude);
    }
  }
}

template <std::integral T>
std::expected<T, std::string> read_integer(const Value& value, std::string_view type_name) {
  const Number* n = value.if_number();
  if (!n || !n->is_integer_literal()) return std::unexpected(invalid_type(value, type_name));
  auto v = n->as<T>();
  if (!v) return std::unexpected("invalid value: integer `" + n->lexeme + "`, expected " + std::string(type_name));
  return *v;
}

inline Object::Object() = default;
inline Object::Object(const Object&) = default;
inline Object::Object(Object&&) noexcept = default;
inline Object& Object::operator=(const Object&) = default;
inline Object& Object::operator=(Object&&) noexcept = default;
inline Object::~Object() = default;
inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline const std::vector<Member>& Object::members() const { return members_; }
inline Object::Object(std::initializer_list<Member> members) {
  for (const Member& m : members) set(m.key, m.value);
}
inline Object& Object::add(std::string key, Value value) & {
  append(std::move(key), std::move(value));
  return *this;
}
inline Object&& Object::add(std::string key, Value value) && {
  append(std::move(key), std::move(value));
  return std::move(*this);
}
inline std::vector<Member>::const_iterator Object::begin() const { return members_.begin(); }
inline std::vector<Member>::const_iterator Object::end() const { return members_.end(); }
inline std::vector<Member>::iterator Object::begin() { return members_.begin(); }
inline std::vector<Member>::iterator Object::end() { return members_.end(); }
inline bool Object::operator==(const Object& other) const { return members_ == other.members_; }

}  // namespace common::json
