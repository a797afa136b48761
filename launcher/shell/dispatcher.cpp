// The command table and the shell's own commands. Every body gets, in this order, the calling window (where
// it needs one), AppState, then each argument by its key; the first failure is answered with the framework's
// text.
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/text.hpp"
#include "launcher/install/build_folder.hpp"
#include "launcher/install/installer.hpp"
#include "launcher/install/kit.hpp"
#include "launcher/install/wizard_probe.hpp"
#include "launcher/game/card_slots.hpp"
#include "launcher/game/gamepad_capture.hpp"
#include "launcher/game/pad_files.hpp"
#include "launcher/game/save_art.hpp"
#include "launcher/game/save_backups.hpp"
#include "launcher/game/session_record.hpp"
#include "launcher/services/release_feed.hpp"
#include "launcher/services/report.hpp"
#include "launcher/services/texture_pack.hpp"
#include "launcher/install/chd_job.hpp"
#include "launcher/install/disc_check.hpp"
#include "launcher/install/disc_search.hpp"
#include "launcher/install/patch_job.hpp"
#include "launcher/settings/install_layout.hpp"
#include "launcher/shell/hosts.hpp"
#include "launcher/shell/shell.hpp"
#include "launcher/shell/startup_log.hpp"
#include "platform/desktop/credentials.hpp"
#include "platform/desktop/shell_open.hpp"

namespace launcher {

namespace {

using Result = wv::CommandResult;

using Body = std::function<Result(const wv::Call&, AppState&)>;

Result fail(std::string text) { return std::unexpected(json::Value(std::move(text))); }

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

wv::CommandHandler wrap(std::vector<ArgumentRule> args, bool needs_window, Body body) {
  return [args = std::move(args), needs_window, body = std::move(body)](const wv::Call& call) -> Result {
    if (needs_window && !call.window()) return fail("the window is gone");
    auto state = call.app().state<AppState>();
    if (!state) return fail(state.error());
    for (const ArgumentRule& rule : args)
      if (auto ok = check_argument(call, rule); !ok) return fail(ok.error());
    return body(call, **state);
  };
}

// ---- Display ----

struct Display {
  std::uint32_t width = 1920, height = 1080;
};

Display calling_display(const wv::Call& call) {
  Display d;
  if (auto window = call.window())
    if (auto size = window->monitor_size(); size && size->width > 0 && size->height > 0) {
      d.width = size->width;
      d.height = size->height;
    }
  return d;
}

// ---- Inline commands ----

Result bootstrap(const wv::Call& call, AppState& state) {
  std::string locale = call.arg_string("locale").value();
  Display display = calling_display(call);
  std::uint32_t hz = current_refresh_rate(call.app());
  Settings copy;
  {
    auto settings = state.settings.lock();
    std::string lower = common::to_lower_full(locale);
    bool portuguese = lower.size() >= 2 && lower.starts_with("pt");
    upgrade_settings(*settings, portuguese, display.width, display.height);
    (void)save_settings(*settings, settings_file(state.dirs));
    copy = *settings;
  }
  std::vector<std::string> args = process_arguments();
  bool play = false, wizard = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (common::ascii_iequals(args[i], "--play")) play = true;
    if (common::ascii_iequals(args[i], "--wizard")) wizard = true;
  }
  play = play && !state.direct_start_taken.load();
  std::optional<RunOutcome> notice;
  {
    auto pending = state.pending_notice.lock();
    notice = std::move(*pending);
    pending->reset();
  }
  return json::Object()
      .add("settings", settings_object(copy))
      .add("version", std::string(common::product::version))
      .add("platform", "windows")
      .add("display", json::Object().add("widthPx", display.width).add("heightPx", display.height).add("hz", hz))
      .add("graphicsCards", gpu_choices_json(state.services.game->gpu_choices()))
      .add("dataDirectory", common::path_to_utf8(state.dirs.data))
      .add("arguments", startup_arguments_json(StartupArguments{play, wizard}))
      .add("launcherPath", common::path_to_utf8(launcher_executable()))
      .add("notice", notice ? run_outcome_json(*notice) : json::Value(nullptr));
}

Result patch_settings(const wv::Call& call, AppState& state) {
  const json::Value& patch = *call.arg("patch").value();
  const json::Object* object = patch.if_object();
  if (!object) return fail("the patch must be an object");
  bool optimizer_key = false;
  for (const json::Member& m : object->members())
    if (m.key.size() >= 7 && m.key.starts_with("optimiz")) optimizer_key = true;
  const json::Value* auto_update = object->find("autoUpdate");
  bool auto_update_on = auto_update && auto_update->if_bool() && *auto_update->if_bool();
  Settings copy;
  std::expected<void, std::string> merged;
  {
    auto settings = state.settings.lock();
    merged = apply_settings_patch(*settings, *object);
    (void)save_settings(*settings, settings_file(state.dirs));  // also after a refused merge
    copy = *settings;
  }
  if (!merged) return fail(merged.error());
  if (optimizer_key)
    state.optimizer().configure(copy.optimizationDestination, copy.optimizationEnabled, copy.optimizeDuringGame,
                                copy.optimizationCompiled);
  if (auto_update_on && copy.autoUpdate) {
    wv::AppHandle app = call.app();
    try {
      auto updates = state.services.updates;
      auto shared = app.state<AppState>();
      if (!shared) return fail(shared.error());
      std::thread([updates, host = make_update_host(app, *shared)] { updates->auto_install_step(host); }).detach();
    } catch (const std::system_error&) {
      std::fputs("unable to start the automatic update thread\n", stderr);
      std::abort();
    }
  }
  return json::Value(settings_object(copy));
}

Result reset_game_options(const wv::Call& call, AppState& state) {
  Display display = calling_display(call);
  auto settings = state.settings.lock();
  apply_game_option_defaults(*settings, display.width, display.height);
  (void)save_settings(*settings, settings_file(state.dirs));
  return json::Value(settings_object(*settings));
}

Result memory_card_file(const wv::Call& call, AppState&) {
  return json::Value(memory_card_path(call.arg_string("elf").value()));
}

Result stop_game(const wv::Call&, AppState& state) {
  auto running = state.running_game.lock();
  if (running->has_value()) state.services.game->stop_game_process(**running);
  return json::Value(nullptr);
}

// ---- Game and state reads ----

Result start_game(const wv::Call& call, AppState& state) {
  auto shared = call.app().state<AppState>();
  if (!shared) return fail(shared.error());
  auto started = launch_game_guarded(state, make_game_host(call.app(), *shared));
  if (!started) return std::unexpected(launch_error_json(started.error()));
  return json::Value(nullptr);
}

Result is_game_running(const wv::Call&, AppState& state) { return json::Value(game_recorded(state)); }

Result force_close(const wv::Call& call, AppState&) {
  if (auto window = call.window()) (void)window->destroy();
  return json::Value(nullptr);
}

Result report_mark(const wv::Call& call, AppState& state) {
  std::string text = call.arg_string("text").value();
  bool running = game_recorded(state);
  std::int64_t now = unix_seconds_now();
  auto stored = append_marker(state.dirs.data, text, now > 0 ? static_cast<std::uint64_t>(now) : 0, running);
  if (!stored) return fail(stored.error().message());
  return json::Value(stored->has_value());
}

Result optimizer_snapshot(const wv::Call&, AppState& state) {
  return optimizer_snapshot_json(state.optimizer().take_snapshot());
}

Result update_state(const wv::Call&, AppState& state) {
  UpdateStatus copy;
  {
    auto status = state.update_status.lock();
    copy = *status;
  }
  return update_status_json(copy);
}

Result update_install(const wv::Call& call, AppState& state) {
  auto shared = call.app().state<AppState>();
  if (!shared) return fail(shared.error());
  auto started = state.services.updates->start_update_install(make_update_host(call.app(), *shared));
  if (!started) return fail(started.error());
  return json::Value(nullptr);
}

Result update_open_release(const wv::Call&, AppState& state) {
  std::string page;
  {
    auto status = state.update_status.lock();
    page = status->pageUrl;
  }
  if (!is_allowed_update_url(page)) return json::Value(false);
  platform::Opener& opener = state.services.opener ? *state.services.opener : platform::system_opener();
  return json::Value(opener.open_web_page(page).has_value());
}

// ---- Status and path commands ----

Result game_status(const wv::Call&, AppState& state) {
  Settings s = settings_snapshot(state);
  GameElfCheck game = check_game_elf(s.elf, s.executable);
  GameDataLocation data = locate_game_data(s.elf, s.iso);
  ProgramFile exe = is_program_file(s.executable);
  return json::Object()
      .add("game", json::Object()
                       .add("exists", game.exists)
                       .add("valid", game.valid)
                       .add("modified", game.modified)
                       .add("crc", game.crc))
      .add("data", json::Object()
                       .add("ok", data.ok)
                       .add("iso", data.iso)
                       .add("extracted", data.extracted)
                       .add("chosenIsoMissing", data.chosenIsoMissing))
      .add("executable", json::Object().add("exists", exe.regular).add("executable", exe.program))
      .add("ready", data.ok && game.valid && exe.program);
}

Result detect_paths(const wv::Call& call, AppState& state) {
  bool force = call.arg_bool("force").value();
  DetectedPaths found = detect_game_paths(launcher_dir(), default_install_root());
  auto settings = state.settings.lock();
  if ((force || settings->elf.empty()) && !found.elf.empty()) settings->elf = found.elf;
  if ((force || settings->executable.empty()) && !found.executable.empty()) settings->executable = found.executable;
  (void)save_settings(*settings, settings_file(state.dirs));
  return json::Value(settings_object(*settings));
}

Result detected_iso(const wv::Call&, AppState&) {
  return json::Value(detect_game_paths(launcher_dir(), default_install_root()).iso);
}

std::string whole_number(double v) {
  double r = std::round(v) + 0.0;  // + 0.0 turns -0 into 0
  return fmt::format("{:.0f}", r);
}

Result startup_ready(const wv::Call& call, AppState& state) {
  double script_ms = call.arg_number("scriptMs").value();
  double boot_ms = call.arg_number("bootMs").value();
  std::uint64_t since_start = ms_since_process_start();
  std::int64_t now = unix_seconds_now();
  std::uint64_t setup = setup_duration_ms();
  append_startup_log(state.dirs, fmt::format("[startup] {} interface ready {} ms after start (setup {} ms, page "
                                             "script at {} ms, first calls {} ms)",
                                             now, since_start, setup, whole_number(script_ms), whole_number(boot_ms)));
  return json::Value(nullptr);
}

// ---- Shell services and folder commands ----

Result open_log(const wv::Call&, AppState& state) {
  std::error_code ec;
  std::filesystem::path log = game_log_file(state.dirs);
  (void)std::filesystem::status(log, ec);
  (void)open_with_explorer(state, common::path_to_utf8(ec ? logs_dir(state.dirs) : log));
  return json::Value(nullptr);
}

Result open_install_log(const wv::Call&, AppState& state) {
  (void)open_with_explorer(state, common::path_to_utf8(logs_dir(state.dirs) / "install.log"));
  return json::Value(nullptr);
}

Result open_optimizer_log(const wv::Call&, AppState& state) {
  (void)open_with_explorer(state, common::path_to_utf8(logs_dir(state.dirs) / "optimize.log"));
  return json::Value(nullptr);
}

Result open_directory(const wv::Call& call, AppState& state) {
  std::string text = call.arg_string("path").value();
  // Only absolute local paths: a page text is never created relative to the working folder nor handed to
  // the desktop as an address.
  if (!platform::file_uri_for(text)) return json::Value(nullptr);
  std::filesystem::path folder = open_target_folder(common::path_from_utf8(text));
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  (void)open_with_explorer(state, common::path_to_utf8(folder));
  return json::Value(nullptr);
}

Result open_textures_folder(const wv::Call&, AppState& state) {
  Settings s = settings_snapshot(state);
  auto textures = textures_dir(s.elf);
  auto replacements = replacements_dir(s.elf);
  if (!textures || !replacements) return json::Value(false);
  std::error_code ec;
  std::filesystem::create_directories(*replacements, ec);
  return json::Value(open_with_explorer(state, common::path_to_utf8(*textures)).has_value());
}

Result create_shortcut(const wv::Call& call, AppState&) {
  bool desktop = call.arg_bool("desktop").value();
  std::filesystem::path exe = launcher_executable();
  if (exe.empty()) return json::Value(false);
  return json::Value(make_shortcut(exe, desktop).has_value());
}

// ---- RetroAchievements credential ----

Result ra_has_credential(const wv::Call& call, AppState& state) {
  std::string user = call.arg_string("user").value();
  return json::Value(read_ra_credential(*state.services.credentials, user).has_value());
}

Result ra_save_credential(const wv::Call& call, AppState& state) {
  std::string user = call.arg_string("user").value();
  std::string password = call.arg_string("password").value();
  return json::Value(write_ra_credential(*state.services.credentials, user, password));
}

Result ra_clear_credential(const wv::Call&, AppState& state) {
  return json::Value(clear_ra_credential(*state.services.credentials));
}

// ---- Installation commands ----

Result wizard_info(const wv::Call&, AppState& state) { return launcher::wizard_info(state.dirs, launcher_dir()); }

Result validate_destination(const wv::Call& call, AppState&) {
  return destination_check_json(check_destination(call.arg_string("path").value()));
}

Result install_start(const wv::Call& call, AppState& state) {
  InstallArguments arguments = read_install_arguments(*call.arg("arguments").value()).value();
  auto shared = call.app().state<AppState>();
  if (!shared) return fail(shared.error());
  auto started = state.services.kit->launch_installer(make_install_host(call.app(), *shared), arguments);
  if (!started) return fail(started.error());
  return json::Value(nullptr);
}

Result install_cancel(const wv::Call&, AppState& state) {
  auto job = state.install_job.lock();
  if (job->has_value()) state.services.kit->installer_cancel(**job);
  return json::Value(nullptr);
}

Result install_complete(const wv::Call& call, AppState& state) {
  CompleteArguments arguments = read_complete_arguments(*call.arg("arguments").value()).value();
  // The folder as the installer used it; a blank or relative one names no installation, and the active copy
  // would land under the launcher's working folder.
  auto destination = installation_folder(arguments.destination);
  if (!destination) return fail(destination.error());
  arguments.destination = *destination;
  std::filesystem::path executable = prepare_active_executable(
      common::path_from_utf8(arguments.executable), common::path_from_utf8(arguments.destination));
  state.optimizer().set_game_folder(arguments.destination);
  std::uint32_t compiled = state.optimizer().take_snapshot().compiled;
  Settings copy;
  {
    auto settings = state.settings.lock();
    settings->optimizationDestination = arguments.destination;
    settings->optimizationCompiled = compiled;
    settings->elf = arguments.elf;
    settings->executable = common::path_to_utf8(executable);
    settings->iso.clear();
    (void)save_settings(*settings, settings_file(state.dirs));
    copy = *settings;
  }
  // Outside the settings lock: the optimizer's callbacks take it.
  state.optimizer().configure(copy.optimizationDestination, copy.optimizationEnabled, copy.optimizeDuringGame,
                              copy.optimizationCompiled);
  return json::Value(settings_object(copy));
}

// ---- Optimizer and rebuild commands ----

Result optimize_now(const wv::Call&, AppState& state) {
  state.optimizer().optimize_now();
  return json::Value(nullptr);
}

// The busy refusal first; the start happens after the locks are released, so the optimizer's own conditions
// catch what started in between.
Result start_when_idle(AppState& state, bool (OptimizerServices::*start)()) {
  if (auto busy = first_activity(activity_flags(state))) return fail(busy_text(*busy));
  if (!(state.optimizer().*start)()) return fail("notAvailable");
  return json::Value(nullptr);
}

Result rebuild_start(const wv::Call&, AppState& state) { return start_when_idle(state, &OptimizerServices::start_rebuild); }
Result profile_start(const wv::Call&, AppState& state) { return start_when_idle(state, &OptimizerServices::start_profile); }

Result profile_cancel(const wv::Call&, AppState& state) { return json::Value(state.optimizer().cancel_profile()); }

Result rebuild_state(const wv::Call&, AppState& state) {
  std::string destination(common::trim_white_space(settings_snapshot(state).optimizationDestination));
  if (destination.empty()) return rebuild_state_json(RebuildState{});
  return rebuild_state_json(announce_rebuild_once(
      state.dirs.data, compute_rebuild_state(kit_dir(state.dirs), common::path_from_utf8(destination))));
}

// ---- Saves ----

std::filesystem::path card_of(const wv::Call& call) {
  return common::path_from_utf8(memory_card_path(call.arg_string("elf").value()));
}

Result card_slots(const wv::Call& call, AppState&) {
  auto card = card_of(call);
  return save_slots_json(card.empty() ? std::vector<SaveSlot>{} : read_card_slots(card));
}

Result save_backups(const wv::Call& call, AppState&) {
  json::Array out;
  for (const SaveBackup& b : list_save_backups(card_of(call))) out.push_back(save_backup_json(b));
  return json::Value(std::move(out));
}

Result save_backup_slots(const wv::Call& call, AppState&) {
  return save_slots_json(backup_card_slots(card_of(call), call.arg_string("id").value()));
}

Result backup_card_now(const wv::Call& call, AppState&) {
  auto made = backup_card(card_of(call), "manual", unix_seconds_now());
  if (!made) return fail(made.error().text);
  return save_backup_json(*made);
}

Result restore_save_backup(const wv::Call& call, AppState& state) {
  bool running = game_recorded(state);
  auto restored = restore_card_backup(card_of(call), call.arg_string("id").value(), running, unix_seconds_now());
  if (!restored) return fail(restored.error().text);
  return json::Value(nullptr);
}

Result load_save_slot(const wv::Call& call, AppState& state) {
  auto written = write_load_request(card_of(call), call.arg_u64("index").value(), unix_seconds_now());
  if (!written) return fail(written.error().text);
  return json::Value(game_recorded(state));
}

Result save_art(const wv::Call& call, AppState& state) {
  Settings s = settings_snapshot(state);
  return save_art_json(load_save_art(s.elf, s.iso, call.arg_u16_list("points").value()));
}

// ---- Controllers ----

Result pad_devices(const wv::Call&, AppState& state) {
  auto list = read_pad_devices(pad_devices_file(state.dirs));
  return list ? pad_device_list_json(*list) : json::Value(nullptr);
}

Result pad_live(const wv::Call&, AppState& state) {
  auto live = read_pad_live(live_pads_file(state.dirs));
  return live ? live_state_json(*live) : json::Value(nullptr);
}

Result pad_probe(const wv::Call& call, AppState& state) {
  std::filesystem::path probe = pad_probe_file(state.dirs);
  std::error_code ec;
  if (call.arg_bool("active").value()) {
    std::filesystem::create_directories(probe.parent_path(), ec);
    if (!ec) (void)common::write_file_atomic(probe, std::string_view("1"), probe.parent_path() / "probe.tmp");
  } else {
    std::filesystem::remove(probe, ec);
  }
  return json::Value(nullptr);
}

Result gamepad_begin(const wv::Call& call, AppState& state) {
  EventSink emit = make_event_sink(call.app());
  std::shared_ptr<platform::Gamepads> pads = state.services.gamepads ? state.services.gamepads() : nullptr;
  if (!pads) {
    emit("gamepad-failed", json::Object().add("reason", "unsupported"));
    return json::Value(false);
  }
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    auto slot = state.gamepad_stop.lock();
    if (slot->has_value()) (**slot)->store(true);  // the earlier capture ends silently
    *slot = flag;
  }
  try {
    std::thread([pads, flag, emit] { gamepad_capture_thread(pads, flag, emit); }).detach();
  } catch (const std::system_error&) {
    // No capture runs; the slot holds a flag nobody reads, which the next begin or cancel replaces.
    return json::Value(false);
  }
  return json::Value(true);
}

Result gamepad_cancel(const wv::Call&, AppState& state) {
  auto slot = state.gamepad_stop.lock();
  if (slot->has_value()) (**slot)->store(true);
  slot->reset();
  return json::Value(nullptr);
}

// ---- Texture pack ----

Result texture_pack_info(const wv::Call&, AppState& state) {
  Settings s = settings_snapshot(state);
  TexturePackUrls urls = texture_pack_urls(state.services.texture_server);
  HttpSettings http = launcher_user_agent(state.services.http);
  std::optional<PackMeta> meta;
  if (auto fetched = fetch_pack_meta(urls, http)) meta = *fetched;
  return json::Object().add("meta", pack_meta_json(meta)).add("status", pack_status_json(read_pack_status(s.elf)));
}

Result texture_pack_install(const wv::Call& call, AppState& state) {
  std::string elf = settings_snapshot(state).elf;
  if (state.texture_download_running.exchange(true)) return fail("a texture download is already running");
  // The flag is set before this look, and the update sets its own before it looks at the flag: one of the
  // two always sees the other.
  if (state.update_installing.load()) {
    state.texture_download_running.store(false);
    return fail(std::string(update_installing_text));
  }
  TexturePackUrls urls = texture_pack_urls(state.services.texture_server);
  HttpSettings http = launcher_user_agent(state.services.http);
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

// ---- Session report ----

Result report_export(const wv::Call& call, AppState& state) {
  ReportContext context;
  context.settings = settings_snapshot(state);
  Display display = calling_display(call);
  context.widthPx = display.width;
  context.heightPx = display.height;
  context.hz = current_refresh_rate(call.app());
  context.dataDirs = state.dirs;
  context.optimizer = state.optimizer().take_snapshot();
  context.capturesFolder = state.optimizer().captures_dir();  // the game's QOR_VU1_CAPTURE
  context.partial = game_recorded(state);
  // The rest is gathered on this blocking-pool thread: the machine, the environment, the clock.
  context.launcherVersion = std::string(common::product::version);
  context.graphicsCards = state.services.game->gpu_choices();
  context.createdAt = static_cast<std::uint64_t>(unix_seconds_now());
  auto exported = export_report(context, collect_system_info(), launcher_environment());
  if (!exported) return fail(exported.error());
  (void)open_with_explorer(state, common::path_to_utf8(reports_dir(state.dirs)));
  return json::Value(exported->name);
}

// ---- Disc-image commands ----

// Claims a job slot for a new cancel flag; none when a job of that kind runs.
std::optional<CancelFlag> claim_slot(common::Poisonable<std::optional<CancelFlag>>& slot) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto held = slot.lock();
  if (held->has_value()) return std::nullopt;
  *held = flag;
  return flag;
}

void clear_slot(common::Poisonable<std::optional<CancelFlag>>& slot) {
  auto held = slot.lock();
  held->reset();
}

void cancel_slot(common::Poisonable<std::optional<CancelFlag>>& slot) {
  auto held = slot.lock();
  if (held->has_value()) (**held)->store(true);
}

// Starts a job thread; a thread that cannot start gives its slot back, or no job of its kind could run again.
Result start_job_thread(std::function<void()> body, const std::function<void()>& release) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    release();
    return fail(fmt::format("could not start the job: {}", e.code().message()));
  }
  return json::Value(nullptr);
}

Result validate_iso(const wv::Call& call, AppState&) {
  return iso_check_json(check_disc_image(call.arg_string("path").value()));
}

Result iso_patch_check(const wv::Call& call, AppState&) {
  std::string path = call.arg_string("path").value();
  return patch_error_kind_json(check_patch_file(common::path_from_utf8(common::trim_white_space(path))));
}

Result iso_chd_plan(const wv::Call& call, AppState&) {
  std::string path = call.arg_string("path").value();
  auto plan = plan_chd_conversion(common::path_from_utf8(common::trim_white_space(path)));
  if (!plan) return json::Value(nullptr);
  return chd_plan_json(*plan);
}

// Claims the job's slot and starts its thread with the new flag; "busy" while a job of that kind runs.
template <class Job>
Result start_disc_job(const wv::Call& call, common::Poisonable<std::optional<CancelFlag>> AppState::*slot, Job job,
                      void (*run)(const Job&)) {
  auto shared = call.app().state<AppState>();
  if (!shared) return fail(shared.error());
  std::shared_ptr<AppState> state = *shared;
  auto flag = claim_slot((*state).*slot);
  if (!flag) return fail("busy");
  job.cancel = *flag;
  job.emit = make_event_sink(call.app());
  auto release = [state, slot] { clear_slot((*state).*slot); };
  job.release = release;
  return start_job_thread([job = std::move(job), run] { run(job); }, release);
}

Result iso_patch_start(const wv::Call& call, AppState&) {
  PatchJob job;
  job.iso = call.arg_string("iso").value();
  job.patch = call.arg_string("patch").value();
  return start_disc_job(call, &AppState::iso_patch_cancel, std::move(job), iso_patch_job);
}

Result iso_chd_start(const wv::Call& call, AppState&) {
  ChdJob job;
  job.chd = call.arg_string("chd").value();
  return start_disc_job(call, &AppState::chd_cancel, std::move(job), chd_to_iso_job);
}

Result iso_patch_cancel(const wv::Call&, AppState& state) {
  cancel_slot(state.iso_patch_cancel);
  return json::Value(nullptr);
}

Result iso_chd_cancel(const wv::Call&, AppState& state) {
  cancel_slot(state.chd_cancel);
  return json::Value(nullptr);
}

Result find_iso(const wv::Call& call, AppState&) {
  auto shared = call.app().state<AppState>();
  if (!shared) return fail(shared.error());
  std::shared_ptr<AppState> state = *shared;
  if (state->iso_search_running.exchange(true)) return json::Value(nullptr);
  EventSink emit = make_event_sink(call.app());
  emit("iso-searching", json::Value(true));
  auto release = [state] { state->iso_search_running.store(false); };
  Result started = start_job_thread([emit, release] { find_iso_job(emit, release); }, release);
  if (!started) emit("iso-searching", json::Value(false));
  return json::Value(nullptr);
}

CommandEntry entry(std::string_view name, DispatchKind kind, std::vector<ArgumentRule> args, Body body,
                   bool needs_window = false) {
  wv::CommandHandler handler = wrap(args, needs_window, std::move(body));
  return CommandEntry{name, kind, std::move(handler), std::move(args)};
}

std::vector<CommandEntry> make_table() {
  using K = DispatchKind;
  const std::vector<ArgumentRule> none;
  const std::vector<ArgumentRule> elf{{"elf", Arg::text}};
  const std::vector<ArgumentRule> path{{"path", Arg::text}};
  std::vector<CommandEntry> t;
  t.push_back(entry("bootstrap", K::main_thread, {{"locale", Arg::text}}, bootstrap, true));
  t.push_back(entry("startup_ready", K::async, {{"scriptMs", Arg::number}, {"bootMs", Arg::number}}, startup_ready));
  t.push_back(entry("patch_settings", K::main_thread, {{"patch", Arg::patch}}, patch_settings));
  t.push_back(entry("reset_game_options", K::main_thread, none, reset_game_options, true));
  t.push_back(entry("game_status", K::async, none, game_status));
  t.push_back(entry("detect_paths", K::async, {{"force", Arg::boolean}}, detect_paths));
  t.push_back(entry("detected_iso", K::async, none, detected_iso));
  t.push_back(entry("memory_card_file", K::main_thread, elf, memory_card_file));
  t.push_back(entry("card_slots", K::async, elf, card_slots));
  t.push_back(entry("save_backups", K::async, elf, save_backups));
  t.push_back(entry("save_backup_slots", K::async, {{"elf", Arg::text}, {"id", Arg::text}}, save_backup_slots));
  t.push_back(entry("backup_card_now", K::async, elf, backup_card_now));
  t.push_back(entry("restore_save_backup", K::async, {{"elf", Arg::text}, {"id", Arg::text}}, restore_save_backup));
  t.push_back(entry("save_art", K::blocking, {{"points", Arg::u16_list}}, save_art));
  t.push_back(entry("load_save_slot", K::async, {{"elf", Arg::text}, {"index", Arg::u64}}, load_save_slot));
  t.push_back(entry("start_game", K::main_thread, none, start_game));
  t.push_back(entry("stop_game", K::main_thread, none, stop_game));
  t.push_back(entry("is_game_running", K::main_thread, none, is_game_running));
  t.push_back(entry("open_log", K::async, none, open_log));
  t.push_back(entry("open_install_log", K::async, none, open_install_log));
  t.push_back(entry("open_optimizer_log", K::async, none, open_optimizer_log));
  t.push_back(entry("report_export", K::blocking, none, report_export, true));
  t.push_back(entry("report_mark", K::main_thread, {{"text", Arg::text}}, report_mark));
  t.push_back(entry("open_directory", K::async, path, open_directory));
  t.push_back(entry("open_textures_folder", K::async, none, open_textures_folder));
  t.push_back(entry("texture_pack_info", K::blocking, none, texture_pack_info));
  t.push_back(entry("texture_pack_install", K::main_thread, none, texture_pack_install));
  t.push_back(entry("create_shortcut", K::async, {{"desktop", Arg::boolean}}, create_shortcut));
  t.push_back(entry("ra_has_credential", K::async, {{"user", Arg::text}}, ra_has_credential));
  t.push_back(entry("ra_save_credential", K::async, {{"user", Arg::text}, {"password", Arg::text}},
                    ra_save_credential));
  t.push_back(entry("ra_clear_credential", K::async, none, ra_clear_credential));
  t.push_back(entry("pad_devices", K::async, none, pad_devices));
  t.push_back(entry("pad_live", K::main_thread, none, pad_live));
  t.push_back(entry("pad_probe", K::main_thread, {{"active", Arg::boolean}}, pad_probe));
  t.push_back(entry("gamepad_begin", K::main_thread, none, gamepad_begin));
  t.push_back(entry("gamepad_cancel", K::main_thread, none, gamepad_cancel));
  t.push_back(entry("wizard_info", K::async, none, wizard_info));
  t.push_back(entry("validate_iso", K::async, path, validate_iso));
  t.push_back(entry("iso_patch_check", K::async, path, iso_patch_check));
  t.push_back(entry("iso_patch_start", K::main_thread, {{"iso", Arg::text}, {"patch", Arg::text}}, iso_patch_start));
  t.push_back(entry("iso_patch_cancel", K::main_thread, none, iso_patch_cancel));
  t.push_back(entry("iso_chd_plan", K::async, path, iso_chd_plan));
  t.push_back(entry("iso_chd_start", K::main_thread, {{"chd", Arg::text}}, iso_chd_start));
  t.push_back(entry("iso_chd_cancel", K::main_thread, none, iso_chd_cancel));
  t.push_back(entry("validate_destination", K::async, path, validate_destination));
  t.push_back(entry("find_iso", K::main_thread, none, find_iso));
  t.push_back(entry("install_start", K::main_thread, {{"arguments", Arg::install_arguments}}, install_start));
  t.push_back(entry("install_cancel", K::main_thread, none, install_cancel));
  t.push_back(entry("install_complete", K::main_thread, {{"arguments", Arg::complete_arguments}}, install_complete));
  t.push_back(entry("optimizer_snapshot", K::main_thread, none, optimizer_snapshot));
  t.push_back(entry("optimize_now", K::main_thread, none, optimize_now));
  t.push_back(entry("profile_start", K::main_thread, none, profile_start));
  t.push_back(entry("profile_cancel", K::main_thread, none, profile_cancel));
  t.push_back(entry("rebuild_state", K::async, none, rebuild_state));
  t.push_back(entry("rebuild_start", K::main_thread, none, rebuild_start));
  t.push_back(entry("update_state", K::main_thread, none, update_state));
  t.push_back(entry("update_install", K::main_thread, none, update_install));
  t.push_back(entry("update_open_release", K::main_thread, none, update_open_release));
  t.push_back(entry("force_close", K::main_thread, none, force_close));
  return t;
}

}  // namespace

std::uint32_t current_refresh_rate(const wv::AppHandle& app) {
  auto hz = app.refresh_rate_hz();
  return hz && *hz > 1 ? *hz : 60;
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
    case DispatchKind::main_thread:
      builder.command(std::string(e.name), wv::CommandKind::sync, e.handler);
      return;
    case DispatchKind::async:
      builder.command(std::string(e.name), wv::CommandKind::async, e.handler);
      return;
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
