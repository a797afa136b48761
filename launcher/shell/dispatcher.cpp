// The command table: the checks every command passes before its body, the rows that each domain's command
// file adds (launcher/shell/commands/), the table written as data, and the registration with the framework.
#include "launcher/shell/commands/commands.hpp"

namespace launcher {

namespace {

using Result = wv::CommandResult;

std::expected<void, std::string> check_argument(const wv::Call& call, const ArgumentRule& rule) {
  auto done = [](const auto& r) -> std::expected<void, std::string> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  switch (rule.type) {
    case Arg::text: return done(call.arg_string(rule.key));
    case Arg::boolean: return done(call.arg_bool(rule.key));
    case Arg::number: return done(call.arg_number(rule.key));
    case Arg::u64: return done(call.arg_u64(rule.key));
    case Arg::u16_list: return done(call.arg_u16_list(rule.key));
    case Arg::patch: return done(call.arg(rule.key));
    case Arg::install_arguments:
    case Arg::complete_arguments: {
      auto v = call.arg(rule.key);
      if (!v) return std::unexpected(v.error());
      std::string reason;
      if (rule.type == Arg::install_arguments) {
        if (auto read = read_install_arguments(**v); !read) reason = read.error();
      } else if (auto read = read_complete_arguments(**v); !read) {
        reason = read.error();
      }
      if (!reason.empty()) return std::unexpected(wv::invalid_argument_text(call.command, rule.key, reason));
      return {};
    }
  }
  return {};
}

wv::CommandHandler wrap(std::vector<ArgumentRule> args, bool needs_window, CommandBody body) {
  return [args = std::move(args), needs_window, body = std::move(body)](const wv::Call& call) -> Result {
    if (needs_window && !call.window()) return fail("the window is gone");
    auto state = call.app().state<AppState>();
    if (!state) return fail(state.error());
    for (const ArgumentRule& rule : args)
      if (auto ok = check_argument(call, rule); !ok) return fail(ok.error());
    return body(call, **state);
  };
}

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

CommandEntry entry(std::string_view name, DispatchKind kind, std::vector<ArgumentRule> args, CommandBody body,
                   bool needs_window) {
  wv::CommandHandler handler = wrap(args, needs_window, std::move(body));
  return CommandEntry{name, kind, std::move(handler), std::move(args)};
}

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

json::Value command_table_json() {
  json::Array out;
  for (const CommandEntry& e : command_table()) {
    json::Array args;
    for (const ArgumentRule& rule : e.args)
      args.push_back(json::Object().add("key", rule.key).add("type", argument_type_name(rule.type)));
    out.push_back(json::Object().add("name", e.name).add("kind", kind_name(e.kind)).add("arguments", std::move(args)));
  }
  return out;
}

void register_command(wv::Builder& builder, const CommandEntry& e) {
  switch (e.kind) {
    case DispatchKind::main_thread: builder.command(std::string(e.name), wv::CommandKind::sync, e.handler); return;
    case DispatchKind::async: builder.command(std::string(e.name), wv::CommandKind::async, e.handler); return;
    case DispatchKind::blocking:
      // The async worker hands the whole body to the blocking pool and waits, so work that waits on disks or
      // the network never holds one of the few async workers.
      builder.command(std::string(e.name), wv::CommandKind::async, [handler = e.handler](const wv::Call& call) {
        Result result = fail("the command did not run");
        auto ran = call.app().run_blocking([&]() -> json::Value {
          result = handler(call);
          return nullptr;
        });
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
