#pragma once
// Records described once: each record that the launcher writes for the web interface lists its members a single
// time, in a specialisation of Members<R>, and that list drives both its JSON writer (to_json) and the member
// table that the contract export gives the interface's own test (members_json). A member is written as its
// type's JsonForm: booleans, numbers and texts as themselves, floating point in its shortest form (".0" for
// integral values, null when not finite), an optional as null when empty, a list as an array, a pair as an
// array of two, a described record as its object; a member whose form is not its type's gives its own writer
// and type text.
//
//   QOR_DESCRIBE(SaveBackup, id, created, createdUnix, source, size);
//
// names the record and its members as the interface knows them (their own names, in declaration order). A
// record with a member of its own form writes the specialisation out:
//
//   template <> struct Members<UpdateStatus> {
//     static constexpr std::string_view name = "UpdateStatus";
//     static constexpr auto list = std::tuple{member("phase", &UpdateStatus::phase, phase_json, "string"), ...};
//   };
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace launcher {

// The member list of record R, and the name the interface knows it by.
template <class R>
struct Members;

template <class R>
concept Described = requires {
  Members<R>::name;
  Members<R>::list;
};

// How a value of type T is written and what the interface calls its type ("string", "number", "boolean",
// "T|null", "T[]", "[A,B]", a record's name). Enums written by name specialise it beside their names.
template <class T>
struct JsonForm;

template <class R>
requires Described<R> common::json::Value to_json(const R& record);

template <>
struct JsonForm<bool> {
  static common::json::Value write(bool v) { return v; }
  static std::string type() { return "boolean"; }
};

template <class T>
requires(std::is_arithmetic_v<T> && !std::same_as<T, bool> && !std::same_as<T, char>) struct JsonForm<T> {
  static common::json::Value write(T v) { return v; }
  static std::string type() { return "number"; }
};

template <>
struct JsonForm<std::string> {
  static common::json::Value write(const std::string& v) { return v; }
  static std::string type() { return "string"; }
};

template <>
struct JsonForm<std::string_view> {
  static common::json::Value write(std::string_view v) { return v; }
  static std::string type() { return "string"; }
};

template <class T>
struct JsonForm<std::optional<T>> {
  static common::json::Value write(const std::optional<T>& v) {
    return v ? JsonForm<T>::write(*v) : common::json::Value(nullptr);
  }
  static std::string type() { return JsonForm<T>::type() + "|null"; }
};

template <class T>
struct JsonForm<std::vector<T>> {
  static common::json::Value write(const std::vector<T>& v) {
    common::json::Array out;
    out.reserve(v.size());
    for (const T& item : v) out.push_back(JsonForm<T>::write(item));
    return out;
  }
  static std::string type() { return JsonForm<T>::type() + "[]"; }
};

template <class A, class B>
struct JsonForm<std::pair<A, B>> {
  static common::json::Value write(const std::pair<A, B>& v) {
    return common::json::Array{JsonForm<A>::write(v.first), JsonForm<B>::write(v.second)};
  }
  static std::string type() { return "[" + JsonForm<A>::type() + "," + JsonForm<B>::type() + "]"; }
};

template <class R>
requires Described<R>
struct JsonForm<R> {
  static common::json::Value write(const R& v) { return to_json(v); }
  static std::string type() { return std::string(Members<R>::name); }
};

// One member: its key, where it sits in the record, and (when its form is not its type's) its own writer and
// the interface's type text for what that writer gives.
template <class R, class T>
struct Member {
  std::string_view key;
  T R::*field;
  common::json::Value (*writer)(const T&) = nullptr;
  std::string_view type_text = {};

  common::json::Value write(const R& record) const {
    return writer ? writer(record.*field) : JsonForm<T>::write(record.*field);
  }
  std::string type() const { return writer ? std::string(type_text) : JsonForm<T>::type(); }
};

template <class R, class T>
constexpr Member<R, T> member(std::string_view key, T R::*field) {
  return {key, field};
}

template <class R, class T>
constexpr Member<R, T> member(std::string_view key, T R::*field, common::json::Value (*writer)(const T&),
                              std::string_view type) {
  return {key, field, writer, type};
}

// The record's object: its members in the order of its list.
template <class R>
requires Described<R> common::json::Value to_json(const R& record) {
  common::json::Object out;
  std::apply([&](const auto&... m) { (out.append(std::string(m.key), m.write(record)), ...); }, Members<R>::list);
  return out;
}

// The record's member table for the interface: key → type text, in the order of its list.
template <class R>
requires Described<R> common::json::Object members_json() {
  common::json::Object out;
  std::apply([&](const auto&... m) { (out.append(std::string(m.key), common::json::Value(m.type())), ...); },
             Members<R>::list);
  return out;
}

}  // namespace launcher

// QOR_DESCRIBE(R, m1, m2, ...): Members<R> under the record's own name, each member under its own name. It is
// used at namespace launcher's scope, after the record. The expansion rescans enough times for 27 members (a longer
// list does not build).
#define QOR_DESCRIBE(R, ...)                                                        \
  template <>                                                                       \
  struct Members<R> {                                                               \
    static constexpr std::string_view name = #R;                                    \
    static constexpr auto list = std::tuple{QOR_DESCRIBE_MEMBERS_(R, __VA_ARGS__)}; \
  }
#define QOR_DESCRIBE_PARENS_ ()
#define QOR_DESCRIBE_EXPAND_(...) QOR_DESCRIBE_EXPAND3_(QOR_DESCRIBE_EXPAND3_(QOR_DESCRIBE_EXPAND3_(__VA_ARGS__)))
#define QOR_DESCRIBE_EXPAND3_(...) QOR_DESCRIBE_EXPAND2_(QOR_DESCRIBE_EXPAND2_(QOR_DESCRIBE_EXPAND2_(__VA_ARGS__)))
#define QOR_DESCRIBE_EXPAND2_(...) QOR_DESCRIBE_EXPAND1_(QOR_DESCRIBE_EXPAND1_(QOR_DESCRIBE_EXPAND1_(__VA_ARGS__)))
#define QOR_DESCRIBE_EXPAND1_(...) __VA_ARGS__
#define QOR_DESCRIBE_MEMBERS_(R, ...) __VA_OPT__(QOR_DESCRIBE_EXPAND_(QOR_DESCRIBE_ONE_(R, __VA_ARGS__)))
#define QOR_DESCRIBE_ONE_(R, m, ...) \
  ::launcher::member(#m, &R::m) __VA_OPT__(, QOR_DESCRIBE_AGAIN_ QOR_DESCRIBE_PARENS_(R, __VA_ARGS__))
#define QOR_DESCRIBE_AGAIN_() QOR_DESCRIBE_ONE_
