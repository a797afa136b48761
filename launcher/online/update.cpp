/*
 * Finds newer releases, prepares the one offered and installs it when nothing else in the launcher
 * is active. A loop checks at intervals, and each check turns what it found into a mode, a pending
 * update and a status for the interface. An installation claims the busy flag and goes on in a
 * detached thread, which takes the pending update, downloads it, looks at the other activities
 * once more, installs and restarts. Status, pending update and flags are shared between loop and
 * thread and are reached only through the host.
 */
#include "launcher/online/update.hpp"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/product.hpp"

namespace launcher {

namespace su = platform::self_update;

namespace {

// Defined further down, beside the code they serve.
su::Fetch https_fetch(HttpSettings http);
void update_install_thread(UpdateHost& host, UpdateClock& clock);

// The real clock. Its sleep answers true each time, so a loop running on it does not end by
// itself; a clock that answers false ends the loop.
class SystemClock final : public UpdateClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  bool sleep(std::chrono::milliseconds d) override {
    std::this_thread::sleep_for(d);
    return true;
  }
};

std::string_view mode_log_name(UpdateMode m) {
  switch (m) {
    case UpdateMode::automatic: return "Automatic";
    case UpdateMode::portable: return "Portable";
    case UpdateMode::manual: return "Manual";
  }
  return "Manual";
}

// The phases that only the installation thread leaves.
bool installation_under_way(const UpdateStatus& s) {
  return s.phase == static_cast<std::uint8_t>(UpdatePhase::downloading) ||
         s.phase == static_cast<std::uint8_t>(UpdatePhase::installing);
}

// The launcher's client for everything the updater fetches: every address, redirect targets included, must be
// one of the release service's own.
HttpSettings update_http(UpdateHost& host) {
  HttpSettings http = host.http();
  http.allow_url = [](std::string_view url) { return is_allowed_update_url(url); };
  return http;
}

void log_line(UpdateHost& host, std::string_view message) { append_update_log(update_log_file(host.dirs()), message); }

// Changes the status under its lock, then sends the copy once the lock is released.
template <typename F>
void change_status(UpdateHost& host, F&& change) {
  UpdateStatus copy = host.change_update_status(change);
  host.emit("update-state", update_status_json(copy));
}

// Moves the update out and leaves none behind. The reset is needed because an optional that was
// moved from still counts as holding a value.
std::optional<PendingUpdate> take_pending(UpdateHost& host) {
  std::optional<PendingUpdate> out;
  host.with_pending_update([&](std::optional<PendingUpdate>& pending) {
    out = std::move(pending);
    pending.reset();
  });
  return out;
}

void put_pending(UpdateHost& host, std::optional<PendingUpdate> update) {
  host.with_pending_update([&](std::optional<PendingUpdate>& pending) { pending = std::move(update); });
}

// An empty text stands for no configuration, no key, or a key that is not a string.
std::string config_pubkey(const std::optional<json::Value>& config) {
  if (!config) return "";
  const json::Value* key = config->find("pubkey");
  return key && key->if_string() ? *key->if_string() : std::string();
}

// The automatic preparation: the update the manifest offers, none when it offers nothing, or the failure.
std::expected<std::optional<su::Update>, std::string> prepare_update(UpdateHost& host, const std::string& manifest,
                                                                     const std::optional<json::Value>& config) {
  // The address is checked before any request is made. In the result the outer layer carries a
  // failure and the inner one an answer without an offer, which the caller logs differently.
  if (!is_allowed_update_url(manifest)) return std::unexpected("refusing to read the manifest from " + manifest);
  if (auto parsed = check_absolute_url(manifest); !parsed)
    return std::unexpected("bad manifest address: " + parsed.error());
  auto options = su::updater_options_from_config(config ? &*config : nullptr);
  if (!options) return std::unexpected(options.error());
  // Whatever endpoints the configuration brought are replaced, so the updater asks only for the
  // manifest of the release that was found.
  options->endpoints = {manifest};
  options->timeout = std::chrono::seconds(release_request_seconds);
  options->current_version = std::string(common::product::version);
  options->fetch = https_fetch(update_http(host));
  options->allow_url = [](std::string_view url) { return is_allowed_update_url(url); };
  auto updater = su::SelfUpdater::build(std::move(*options));
  if (!updater) return std::unexpected(updater.error());
  return updater->check();
}

// Puts the update back without its bytes, so another try downloads afresh. It does so before the
// status changes, so that the error is not announced with nothing pending. auto_install_step
// passes over the error phase while start_update_install accepts it, so a failed version waits for
// an explicit start.
void update_install_failed(UpdateHost& host, const su::Update& update, std::string_view message) {
  log_line(host, fmt::format("update to {} failed: {}", update.version, message));
  put_pending(host, PendingUpdate{update, std::nullopt});
  std::string text(message);
  change_status(host, [&](UpdateStatus& s) {
    s.phase = static_cast<std::uint8_t>(UpdatePhase::error);
    s.error = text;
  });
}

std::expected<std::vector<std::uint8_t>, su::DownloadError> download_update(UpdateHost& host, UpdateClock& clock,
                                                                            const su::Update& update) {
  // The callback gets the length of one chunk, so the sum is kept here. Reports are spaced by
  // update_progress_interval, and a total of 0 stands for unknown.
  std::uint64_t received = 0;
  auto last_report = clock.now();
  return su::download_update(update, [&](std::size_t length, std::optional<std::uint64_t> total) {
    received += length;
    auto now = clock.now();
    if (now - last_report < update_progress_interval) return;
    last_report = now;
    change_status(host, [&](UpdateStatus& s) {
      s.done = received;
      s.total = total.value_or(0);
    });
  });
}

}  // namespace

// The order decides which activity is named when several run: with game and optimizer both set,
// the answer is "game".
std::optional<std::string_view> first_activity(const ActivityFlags& f) {
  if (f.game) return "game";
  if (f.installation) return "installation";
  if (f.optimizer) return "optimizer";
  if (f.texturePack) return "texturePack";
  return std::nullopt;
}

std::string busy_text(std::string_view activity) { return "busy:" + std::string(activity); }

std::shared_ptr<UpdateClock> system_update_clock() { return std::make_shared<SystemClock>(); }

std::filesystem::path update_log_file(const DataDirs& dirs) { return logs_dir(dirs) / "update.log"; }

namespace {

// The launcher's HTTPS client as the self-updater's fetch function.
su::Fetch https_fetch(HttpSettings http) {
  return
      [http](const su::FetchRequest& request, const std::function<void(std::optional<std::uint64_t>)>& start,
             const std::function<bool(std::span<const std::uint8_t>)>& chunk) -> std::expected<void, su::FetchError> {
        // Each request works on its own copy of the settings, so its timeouts do not carry over to
        // the next one.
        HttpSettings s = http;
        s.total_timeout_seconds = static_cast<long>(request.timeout.count());
        // Without a positive connect timeout in the request, the launcher's own setting stays in
        // force.
        if (request.connect_timeout.count() > 0)
          s.connect_timeout_seconds = static_cast<long>(request.connect_timeout.count());
        auto got = http_get(request.url, s,
                            HttpHandlers{[&](const HttpStart& started) {
                                           if (start) start(started.content_length);
                                           return true;
                                         },
                                         chunk});
        if (got) return {};
        // The kind decides about retries: the installation thread tries again after client and
        // status errors, but not after others.
        su::FetchError::Kind kind = got.error().kind == HttpError::Kind::client   ? su::FetchError::Kind::client
                                    : got.error().kind == HttpError::Kind::status ? su::FetchError::Kind::status
                                                                                  : su::FetchError::Kind::other;
        return std::unexpected(su::FetchError{kind, got.error().text});
      };
}

}  // namespace

// The answer tells the loop how soon to check again: false only when the release list could not be
// read. Finding nothing newer counts as success, and so does a busy update, for which no request
// is made.
bool check_for_update(UpdateHost& host) {
  if (host.update_busy()) return true;
  auto found = find_newer_release(release_list_url(), common::product::version, update_http(host));
  if (!found) {
    log_line(host, "check failed: " + found.error());
    return false;
  }
  if (!*found) {
    (void)take_pending(host);
    // An installation may have begun while the request ran, so its phase is tested inside the
    // change itself and left alone.
    change_status(host, [](UpdateStatus& s) {
      if (!installation_under_way(s)) s = UpdateStatus{};
    });
    return true;
  }
  const ReleaseCandidate& candidate = **found;
  std::string version = candidate.version.text();
  std::optional<json::Value> config = host.updater_config();
  UpdateMode mode = UpdateMode::manual;
  // A portable installation is recognised first and needs no manifest. Automatic mode needs both a
  // usable key and a manifest address; without either one the release is still announced, as
  // manual.
  if (is_portable_install(host.executable())) {
    mode = UpdateMode::portable;
  } else if (is_usable_updater_key(config_pubkey(config)) && candidate.manifestUrl) {
    mode = UpdateMode::automatic;
  } else {
    log_line(host,
             fmt::format("{} is available but cannot be installed in place: {}", version,
                         candidate.manifestUrl ? "no usable updater public key" : "the release has no latest.json"));
  }

  std::optional<su::Update> prepared;
  if (mode == UpdateMode::automatic) {
    auto update = prepare_update(host, *candidate.manifestUrl, config);
    if (!update) {
      log_line(host, fmt::format("the manifest of {} could not be used: {}", version, update.error()));
      // A manifest that fails lowers the mode but not the result of the check, so the release is
      // still shown.
      mode = UpdateMode::manual;
    } else if (!*update) {
      log_line(host, fmt::format("the manifest of {} offers nothing for this system", version));
      mode = UpdateMode::manual;
    } else {
      prepared = std::move(**update);
      // The manifest's version replaces that of the release, as it names what would be installed.
      version = prepared->version;
    }
  }

  host.with_pending_update([&](std::optional<PendingUpdate>& pending) {
    // A pending update of the same version stays as it is, because it may hold bytes downloaded by
    // a run that had to wait; replacing it would fetch them again.
    if (!prepared) {
      pending.reset();
    } else if (!(pending.has_value() && pending->update.version == prepared->version)) {
      pending = PendingUpdate{std::move(*prepared), std::nullopt};
    }
  });
  log_line(host, fmt::format("{} is available (mode {})", version, mode_log_name(mode)));
  change_status(host, [&](UpdateStatus& s) {
    if (installation_under_way(s)) return;  // a check that began before the installation thread
    // A version that failed keeps its error and only its mode is renewed. Set back to available,
    // it would be installed again by the loop in each pass while autoUpdate is on.
    if (s.phase == static_cast<std::uint8_t>(UpdatePhase::error) && s.version == version) {
      s.mode = static_cast<std::uint8_t>(mode);
      return;
    }
    s = UpdateStatus{static_cast<std::uint8_t>(UpdatePhase::available),
                     static_cast<std::uint8_t>(mode),
                     version,
                     candidate.pageUrl,
                     0,
                     0,
                     ""};
  });
  return true;
}

void run_update_loop(const std::shared_ptr<UpdateHost>& host, const std::shared_ptr<UpdateClock>& clock) {
  if (!clock->sleep(update_loop_start_delay)) return;
  for (;;) {
    // Without a stored time a check is due at once. While an update is busy the time is not moved,
    // so a due check waits for a later pass.
    auto next = host->next_update_check();
    bool due = !next || clock->now() >= *next;
    if (due && !host->update_busy()) {
      bool ok = check_for_update(*host);
      host->set_next_update_check(clock->now() + (ok ? update_check_interval : update_retry_interval));
    }
    // Runs in each pass and not only after a check, so an update held back by a running game is
    // tried again soon after the game ends.
    auto_install_step(host, clock);
    if (!clock->sleep(update_loop_pass)) return;
  }
}

void auto_install_step(const std::shared_ptr<UpdateHost>& host, const std::shared_ptr<UpdateClock>& clock) {
  if (!host->settings_copy().autoUpdate) return;
  UpdateStatus s = host->update_status_copy();
  if (s.phase == static_cast<std::uint8_t>(UpdatePhase::available) &&
      s.mode == static_cast<std::uint8_t>(UpdateMode::automatic))
    (void)start_update_install(host, clock);  // a refusal is tried again in the next pass
}

// Success means only that the thread has started; the outcome arrives through the status. The busy
// flag is claimed last, so the refusals before it have nothing to undo.
std::expected<void, std::string> start_update_install(const std::shared_ptr<UpdateHost>& host,
                                                      const std::shared_ptr<UpdateClock>& clock) {
  UpdateStatus s = host->update_status_copy();
  bool installable = s.mode == static_cast<std::uint8_t>(UpdateMode::automatic) &&
                     (s.phase == static_cast<std::uint8_t>(UpdatePhase::available) ||
                      s.phase == static_cast<std::uint8_t>(UpdatePhase::error));
  if (!installable) return std::unexpected("notAvailable");
  bool pending = false;
  host->with_pending_update([&](std::optional<PendingUpdate>& held) { pending = held.has_value(); });
  if (!pending) return std::unexpected("notAvailable");
  if (auto busy = first_activity(host->activity_flags())) return std::unexpected(busy_text(*busy));
  if (!host->claim_update_busy()) return std::unexpected(busy_text("update"));
  try {
    std::thread([host, clock] { update_install_thread(*host, *clock); }).detach();
  } catch (const std::system_error&) {
    host->release_update_busy();  // or no installation could ever start again
    return std::unexpected("the update installation could not be started");
  }
  return {};
}

namespace {

// The installation thread's body (started by start_update_install once it has claimed the busy flag).
void update_install_thread(UpdateHost& host, UpdateClock& clock) {
  // Clears both flags on every way out, early returns included. It is declared before pending and
  // therefore destroyed after it.
  struct Release {
    UpdateHost& host;
    ~Release() {
      host.set_update_installing(false);
      host.release_update_busy();
    }
  } release{host};

  // The update now belongs to this thread, so each later exit that leaves it uninstalled has to
  // put it back, or a new start would find nothing pending.
  std::optional<PendingUpdate> pending = take_pending(host);
  if (!pending) return;
  su::Update& update = pending->update;
  // Bytes kept from a run that had to wait are used as they are, without a download.
  if (!pending->bytes) {
    for (int attempt = 0;; ++attempt) {
      change_status(host, [](UpdateStatus& s) {
        s.phase = static_cast<std::uint8_t>(UpdatePhase::downloading);
        s.error.clear();
        s.done = s.total = 0;
      });
      auto bytes = download_update(host, clock, update);
      if (bytes) {
        pending->bytes = std::move(*bytes);
        break;
      }
      bool network =
          bytes.error().kind == su::FetchError::Kind::client || bytes.error().kind == su::FetchError::Kind::status;
      // Three attempts at most: the first failure waits 3 s, the second 10 s, and the third ends
      // the installation.
      if (network && attempt < 2) {
        int delay = attempt == 0 ? 3 : 10;
        log_line(host, fmt::format("download of {} failed ({}); trying again in {} s", update.version,
                                   bytes.error().text, delay));
        (void)clock.sleep(std::chrono::seconds(delay));
        continue;
      }
      update_install_failed(host, update, bytes.error().text);
      return;
    }
  }

  // Claimed before the last look at the activities: a game start or a texture installation that begins from
  // here on sees the flag and refuses, and one that began before is seen here.
  host.set_update_installing(true);
  if (auto busy = first_activity(host.activity_flags())) {
    // Dropped here and not left to the destructor, so the flag is already clear when the status
    // goes back to available.
    host.set_update_installing(false);
    log_line(host, fmt::format("update to {} downloaded; waiting for {}", update.version, *busy));
    // update refers into pending, so the move comes after its last use. The bytes go back as well,
    // for the next start.
    put_pending(host, std::move(pending));
    change_status(host, [](UpdateStatus& s) {
      s.phase = static_cast<std::uint8_t>(UpdatePhase::available);
      s.error.clear();
    });
    return;
  }
  change_status(host, [](UpdateStatus& s) {
    s.phase = static_cast<std::uint8_t>(UpdatePhase::installing);
    // Spaced reports may have left done short of the total, so it is set to complete.
    s.done = s.total;
  });
  log_line(host, fmt::format("installing {}", update.version));
  auto installed = su::install_update(update, *pending->bytes, host.executable());
  if (!installed) {
    update_install_failed(host, update, installed.error());
    return;
  }
  std::string failure = host.restart();  // returns only when the restart failed
  update_install_failed(host, update, failure);
}

}  // namespace

}  // namespace launcher
