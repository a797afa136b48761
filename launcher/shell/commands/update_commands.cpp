// The self-update's commands: its state, the installation, and the release page opened.
#include "launcher/online/release_feed.hpp"
#include "launcher/shell/commands/commands.hpp"
#include "launcher/shell/hosts.hpp"
#include "platform/desktop/shell_open.hpp"

namespace launcher {

namespace {

using Result = wv::CommandResult;

Result update_state(const Caller&, AppState& state) { return update_status_json(update_status_copy(state)); }

// Null means that the installation has started, not that it is done; its progress is read through
// update_state. A refused start comes back as the error's text.
Result update_install(const Caller& call, AppState& state) {
  auto shared = call.app().state<AppState>();
  if (!shared) return fail(shared.error());
  auto started = state.subsystems.updates->start_update_install(make_update_host(call.app(), *shared));
  if (!started) return fail(started.error());
  return json::Value(nullptr);
}

Result update_open_release(const Caller&, AppState& state) {
  // The address comes from the update status and not from the page, and it must still pass the
  // allowed-address check before it reaches the desktop.
  std::string page = update_status_copy(state).pageUrl;
  if (!is_allowed_update_url(page)) return json::Value(false);
  // An opener set in the subsystems takes precedence over the system's own.
  platform::Opener& opener = state.subsystems.opener ? *state.subsystems.opener : platform::system_opener();
  // False stands for a refused address as well as for a page that could not be opened.
  return json::Value(opener.open_web_page(page).has_value());
}

}  // namespace

void add_update_commands(CommandTable& t) {
  using K = DispatchKind;
  t.push_back(entry("update_state", K::main_thread, "UpdateStatus", update_state));
  t.push_back(entry("update_install", K::main_thread, "null", update_install));
  t.push_back(entry("update_open_release", K::main_thread, "boolean", update_open_release));
}

}  // namespace launcher
