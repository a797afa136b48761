// The command table: the checks every command passes before its body and the readers of its arguments, the
// rows that each domain's command file adds (launcher/shell/commands/), the table written as data, and the
// registration with the framework.
#include "launcher/shell/commands/commands.hpp"

namespace launcher {

namespace {

using Result = wv::CommandResult;

// The order of these calls is the order of the rows in command_table(), in its JSON form and at
// registration.
std::vector<CommandEntry> make_table() {
  CommandTable t;
  add_shell_commands(t);
  add_game_commands(t);
  add_save_commands(t);
  add_report_commands(t);
  add_texture_commands(t);
  add_pad_commands(t);
  add_disc_commands(t);
  add_install_commands(t);
  add_optimizer_commands(t);
  add_update_commands(t);
  return t;
}

}  // namespace

// The window is checked first, so a call from a closed window gets that error before the state is
// looked up. Commands that can do without a window pass false.
std::expected<std::shared_ptr<AppState>, std::string> command_state(const wv::Call& call, bool needs_window) {
  if (needs_window && !call.window()) return std::unexpected(std::string("the window is gone"));
  return call.app().state<AppState>();
}

// The tests are made at compile time, so each instantiation keeps one branch and its return type
// has to fit that reader alone. The plain kinds use the call's own typed readers; the last two
// kinds parse a structure.
template <Arg T>
std::expected<ArgumentValue<T>, std::string> take_argument(const wv::Call& call, std::string_view key) {
  if constexpr (T == Arg::text) return call.arg_string(key);
  if constexpr (T == Arg::boolean) return call.arg_bool(key);
  if constexpr (T == Arg::number) return call.arg_number(key);
  if constexpr (T == Arg::u64) return call.arg_u64(key);
  if constexpr (T == Arg::u16_list) return call.arg_u16_list(key);
  // The JSON is handed on without a check of its shape; only a failure to fetch the argument is
  // reported here.
  if constexpr (T == Arg::patch) {
    auto v = call.arg(key);
    if (!v) return std::unexpected(v.error());
    return **v;
  }
  if constexpr (T == Arg::install_arguments || T == Arg::complete_arguments) {
    auto v = call.arg(key);
    if (!v) return std::unexpected(v.error());
    // The two readers give different types. Since the unused branch is discarded, the lambda's
    // deduced type is that of the one reader kept.
    auto read = [&] {
      if constexpr (T == Arg::install_arguments)
        return read_install_arguments(**v);
      else
        return read_complete_arguments(**v);
    }();
    // The reader's error knows only the content, so the command and the key are added here. A
    // failed fetch has already returned its own error above.
    if (!read) return std::unexpected(wv::invalid_argument_text(call.command, key, read.error()));
    return *read;
  }
}

// The template's body is in this source file, so other files link against these instantiations. A
// new Arg kind needs a line here, a branch in take_argument and a name in argument_type_name.
template std::expected<ArgumentValue<Arg::text>, std::string> take_argument<Arg::text>(const wv::Call&,
                                                                                       std::string_view);
template std::expected<ArgumentValue<Arg::boolean>, std::string> take_argument<Arg::boolean>(const wv::Call&,
                                                                                             std::string_view);
template std::expected<ArgumentValue<Arg::number>, std::string> take_argument<Arg::number>(const wv::Call&,
                                                                                           std::string_view);
template std::expected<ArgumentValue<Arg::u64>, std::string> take_argument<Arg::u64>(const wv::Call&, std::string_view);
template std::expected<ArgumentValue<Arg::u16_list>, std::string> take_argument<Arg::u16_list>(const wv::Call&,
                                                                                               std::string_view);
template std::expected<ArgumentValue<Arg::patch>, std::string> take_argument<Arg::patch>(const wv::Call&,
                                                                                         std::string_view);
template std::expected<ArgumentValue<Arg::install_arguments>, std::string> take_argument<Arg::install_arguments>(
    const wv::Call&, std::string_view);
template std::expected<ArgumentValue<Arg::complete_arguments>, std::string> take_argument<Arg::complete_arguments>(
    const wv::Call&, std::string_view);

// Built on the first call; the language makes that initialisation safe between threads. The table
// is const and lives on in static storage, so references to its rows stay valid after the call.
const std::vector<CommandEntry>& command_table() {
  static const std::vector<CommandEntry> table = make_table();
  return table;
}

namespace {

std::string_view kind_name(DispatchKind kind) {
  switch (kind) {
    case DispatchKind::main_thread: return "main_thread";
    case DispatchKind::async: return "async";
    case DispatchKind::blocking: return "blocking";
  }
  // Reached only by a value outside the enumeration, since every enumerator returns above.
  return "async";
}

std::string_view argument_type_name(Arg type) {
  switch (type) {
    case Arg::text: return "text";
    case Arg::boolean: return "boolean";
    case Arg::number: return "number";
    case Arg::u64: return "u64";
    case Arg::u16_list: return "u16_list";
    case Arg::patch: return "patch";
    case Arg::install_arguments: return "install_arguments";
    case Arg::complete_arguments: return "complete_arguments";
  }
  return "text";
}

}  // namespace

// Rows keep the table's order and arguments the order in which they are checked. A rule with key
// "path" and type Arg::text becomes {"key": "path", "type": "text"}; a command without arguments
// gets an empty array.
json::Value command_table_json() {
  json::Array out;
  for (const CommandEntry& e : command_table()) {
    json::Array args;
    for (const ArgumentRule& rule : e.args)
      args.push_back(json::Object().add("key", rule.key).add("type", argument_type_name(rule.type)));
    out.push_back(json::Object()
                      .add("name", e.name)
                      .add("kind", kind_name(e.kind))
                      .add("arguments", std::move(args))
                      .add("answer", e.answer));
  }
  return out;
}

// The framework is told of two kinds only: main_thread becomes sync, while async and blocking both
// become async and differ in the wrapper below.
void register_command(wv::Builder& builder, const CommandEntry& e) {
  switch (e.kind) {
    case DispatchKind::main_thread: builder.command(std::string(e.name), wv::CommandKind::sync, e.handler); return;
    case DispatchKind::async: builder.command(std::string(e.name), wv::CommandKind::async, e.handler); return;
    case DispatchKind::blocking:
      // The async worker hands the whole body to the blocking pool and waits, so work that waits on disks or
      // the network never holds one of the few async workers.
      builder.command(std::string(e.name), wv::CommandKind::async, [handler = e.handler](const wv::Call& call) {
        // A failure to begin with, so a body that never ran cannot pass for a success.
        Result result = fail("the command did not run");
        // The handler's answer, good or bad, travels through result, and the null returned to the
        // pool is only a filler. Capturing by reference is sound because run_blocking returns
        // after the body is done.
        auto ran = call.app().run_blocking([&]() -> json::Value {
          result = handler(call);
          return nullptr;
        });
        // This is the pool's own failure; an error from the handler is already in result and goes
        // out unchanged.
        if (!ran) return fail(ran.error());
        return result;
      });
      return;
  }
}

void register_commands(wv::Builder& builder) {
  for (const CommandEntry& e : command_table()) register_command(builder, e);
}

}  // namespace launcher
