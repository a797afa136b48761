// The texture pack's commands: its folder, what the server offers beside what is installed, and the
// installation on a thread of its own.
#include <system_error>
#include <thread>

#include "common/files.hpp"
#include "launcher/online/texture_pack.hpp"
#include "launcher/settings/install_layout.hpp"
#include "launcher/shell/commands/commands.hpp"
#include "launcher/shell/hosts.hpp"

namespace launcher {

namespace {

using Result = wv::CommandResult;

Result open_textures_folder(const Caller&, AppState& state) {
  Settings s = settings_snapshot(state);
  auto textures = textures_dir(s.elf);
  auto replacements = replacements_dir(s.elf);
  if (!textures || !replacements) return json::Value(false);
  std::error_code ec;
  std::filesystem::create_directories(*replacements, ec);
  return json::Value(open_with_explorer(state, common::path_to_utf8(*textures)).has_value());
}

Result texture_pack_info(const Caller&, AppState& state) {
  Settings s = settings_snapshot(state);
  TexturePackUrls urls = texture_pack_urls(state.subsystems.texture_server);
  HttpSettings http = launcher_user_agent(state.subsystems.http);
  std::optional<PackMeta> meta;
  if (auto fetched = fetch_pack_meta(urls, http)) meta = *fetched;
  return json::Object().add("meta", pack_meta_json(meta)).add("status", pack_status_json(read_pack_status(s.elf)));
}

Result texture_pack_install(const Caller& call, AppState& state) {
  std::string elf = settings_snapshot(state).elf;
  if (state.texture_download_running.exchange(true)) return fail("a texture download is already running");
  // The flag is set before this look, and the update sets its own before it looks at the flag: one of the
  // two always sees the other.
  if (state.update_installing.load()) {
    state.texture_download_running.store(false);
    return fail(std::string(update_installing_text));
  }
  TexturePackUrls urls = texture_pack_urls(state.subsystems.texture_server);
  HttpSettings http = launcher_user_agent(state.subsystems.http);
  EventSink emit = make_event_sink(call.app());
  auto shared = call.app().state<AppState>();
  if (!shared) {
    state.texture_download_running.store(false);
    return fail(shared.error());
  }
  try {
    std::thread([elf, urls, http, emit, owner = *shared] {
      auto outcome = install_texture_pack(elf, urls, http, [&](const TexturePackProgress& p) {
        emit("texture-pack-progress", texture_pack_progress_json(p));
      });
      owner->texture_download_running.store(false);  // before the page hears that it is over
      emit("texture-pack-done", texture_pack_done_json(outcome));
    }).detach();
  } catch (const std::system_error&) {
    state.texture_download_running.store(false);
    return fail("the texture download could not be started");
  }
  return json::Value(nullptr);
}

}  // namespace

void add_texture_commands(CommandTable& t) {
  using K = DispatchKind;
  t.push_back(entry("open_textures_folder", K::async, "boolean", open_textures_folder));
  t.push_back(entry("texture_pack_info", K::blocking, "TexturePackInfo", texture_pack_info));
  t.push_back(entry("texture_pack_install", K::main_thread, "null", texture_pack_install));
}

}  // namespace launcher
