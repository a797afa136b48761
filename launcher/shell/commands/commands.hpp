#pragma once
// What the shell's command files share: the table each adds its rows to, one row with its answer type and
// body, the typed arguments a body takes, the failure answer, and the calling window's display. Each domain's
// file holds its commands' bodies beside the subsystem calls they make and adds its rows; the dispatcher puts
// the table together.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "launcher/shell/shell.hpp"

namespace launcher {

using CommandTable = std::vector<CommandEntry>;

// ---- A body's arguments ----

// An argument's key as a template parameter: `Text<"path">`.
template <std::size_t N>
struct ArgumentKey {
  char text[N]{};
  constexpr ArgumentKey(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT: a literal becomes a key
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// The value each argument type is taken as, in the order of Arg's enumerators.
using ArgumentValues = std::tuple<std::string, bool, double, std::uint64_t, std::vector<std::uint16_t>, json::Value,
                                  InstallArguments, CompleteArguments>;
static_assert(std::tuple_size_v<ArgumentValues> == static_cast<std::size_t>(Arg::complete_arguments) + 1);
template <Arg T>
using ArgumentValue = std::tuple_element_t<static_cast<std::size_t>(T), ArgumentValues>;

// One argument of the call, read by its key as its type; a missing or ill-typed one gives the framework's
// error text, as the page hears it.
template <Arg T>
std::expected<ArgumentValue<T>, std::string> take_argument(const wv::Call& call, std::string_view key);

// A body's parameter: the argument under its key, already taken and checked. The row's argument rules are
// read from the body's parameters, so each key is written once, where the body uses it.
template <ArgumentKey Key, Arg Type>
struct Argument {
  static constexpr ArgumentRule rule{Key.view(), Type};
  ArgumentValue<Type> value;
  const ArgumentValue<Type>& operator*() const { return value; }
  const ArgumentValue<Type>* operator->() const { return &value; }
};

template <ArgumentKey Key>
using Text = Argument<Key, Arg::text>;
template <ArgumentKey Key>
using Flag = Argument<Key, Arg::boolean>;
template <ArgumentKey Key>
using Number = Argument<Key, Arg::number>;
template <ArgumentKey Key>
using Count = Argument<Key, Arg::u64>;
template <ArgumentKey Key>
using U16List = Argument<Key, Arg::u16_list>;
template <ArgumentKey Key>
using Patch = Argument<Key, Arg::patch>;
template <ArgumentKey Key>
using InstallArgs = Argument<Key, Arg::install_arguments>;
template <ArgumentKey Key>
using CompleteArgs = Argument<Key, Arg::complete_arguments>;

template <class T>
inline constexpr bool is_argument = false;
template <ArgumentKey Key, Arg Type>
inline constexpr bool is_argument<Argument<Key, Type>> = true;

// What a body sees of its call: the application and the calling window. The arguments come as the body's
// own parameters only; a body cannot read one by a key its signature does not declare.
class Caller {
 public:
  explicit Caller(const wv::Call& call) : call_(call) {}
  wv::AppHandle app() const { return call_.app(); }
  std::optional<wv::Window> window() const { return call_.window(); }

 private:
  const wv::Call& call_;
};

// ---- Rows ----

// A command's body: it gets, in this order, the caller, AppState, then each argument as its parameter, and
// runs only once the window (where it needs one), AppState and every argument have passed their checks.
template <class... A>
using CommandBody = wv::CommandResult (*)(const Caller&, AppState&, A...);

inline wv::CommandResult fail(std::string text) { return std::unexpected(json::Value(std::move(text))); }

// The checks before the arguments: the calling window where the command needs one, then AppState.
std::expected<std::shared_ptr<AppState>, std::string> command_state(const wv::Call& call, bool needs_window);

namespace detail {

constexpr bool distinct_keys(std::initializer_list<ArgumentRule> rules) {
  for (auto a = rules.begin(); a != rules.end(); ++a)
    for (auto b = a + 1; b != rules.end(); ++b)
      if (a->key == b->key) return false;
  return true;
}

// Takes each argument in the order of the body's parameters; the first that fails gives its error.
template <class... A, std::size_t... I>
std::optional<std::string> take_all(const wv::Call& call, std::tuple<A...>& taken, std::index_sequence<I...>) {
  std::optional<std::string> error;
  [[maybe_unused]] auto take_one = [&](auto& into) {
    using Into = std::remove_cvref_t<decltype(into)>;
    auto read = take_argument<Into::rule.type>(call, Into::rule.key);
    if (!read) {
      error = std::move(read.error());
      return false;
    }
    into.value = std::move(*read);
    return true;
  };
  (void)(take_one(std::get<I>(taken)) && ...);
  return error;
}

}  // namespace detail

// One row: the command's name, where it runs, its answer's type as the interface names it, and its body. The
// first failed check is answered with the framework's text, and the body does not run.
template <class... A>
CommandEntry entry(std::string_view name, DispatchKind kind, std::string_view answer, CommandBody<A...> body,
                   bool needs_window = false) {
  static_assert((is_argument<std::remove_cvref_t<A>> && ...), "a body's parameters after AppState are Arguments");
  static_assert(detail::distinct_keys({std::remove_cvref_t<A>::rule...}), "a key is taken twice");
  wv::CommandHandler handler = [body, needs_window](const wv::Call& call) -> wv::CommandResult {
    auto state = command_state(call, needs_window);
    if (!state) return fail(state.error());
    std::tuple<std::remove_cvref_t<A>...> taken;
    if (auto error = detail::take_all(call, taken, std::index_sequence_for<A...>{})) return fail(*error);
    return std::apply([&](auto&... a) { return body(Caller(call), **state, std::move(a)...); }, taken);
  };
  return CommandEntry{name, kind, std::move(handler), {std::remove_cvref_t<A>::rule...}, answer};
}

// ---- Shared by the bodies ----

// The size of the calling window's monitor; 1920 x 1080 when it is unknown.
struct Display {
  std::uint32_t width = 1920, height = 1080;
};
Display calling_display(const Caller& call);

// Each domain's rows.
void add_shell_commands(CommandTable& table);
void add_game_commands(CommandTable& table);
void add_save_commands(CommandTable& table);
void add_report_commands(CommandTable& table);
void add_texture_commands(CommandTable& table);
void add_pad_commands(CommandTable& table);
void add_disc_commands(CommandTable& table);
void add_install_commands(CommandTable& table);
void add_optimizer_commands(CommandTable& table);
void add_update_commands(CommandTable& table);

}  // namespace launcher
