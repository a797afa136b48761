// The shell on the headless framework: start-up, direct and second start, window and run events, the
// command table and the shell's own commands.
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "harness.hpp"
#include "launcher/shell/startup_log.hpp"

namespace shell_test {
namespace {

using launcher::DispatchKind;

// The set of names catches duplicates: insert answers false for a name already there, and the
// message then prints it. The fixed count catches a command lost or added by accident, so a
// deliberate change of the table has to change 59 here as well.
TEST(CommandTable, FiftyNineCommandsEachOnce) {
  std::set<std::string_view> names;
  for (const auto& e : launcher::command_table()) EXPECT_TRUE(names.insert(e.name).second) << e.name;
  EXPECT_EQ(names.size(), 59u);
}

// Each kind runs its body where it says: the main thread, an async worker, or the blocking pool.
TEST(CommandTable, KindsRunWhereTheySay) {
  testing_support::TempDir tmp;
  wv::Builder builder;
  // The same body is registered under all three kinds and answers only where it finds itself, so a
  // difference between the answers can come only from the dispatch kind.
  auto probe = [](const wv::Call& call) -> wv::CommandResult {
    return json::Object().add("main", call.app().on_main_thread()).add("blocking", call.app().on_blocking_pool());
  };
  launcher::register_command(builder, {"on_main", DispatchKind::main_thread, probe});
  launcher::register_command(builder, {"on_worker", DispatchKind::async, probe});
  launcher::register_command(builder, {"on_blocking", DispatchKind::blocking, probe});
  launcher::register_command(builder,
                             {"blocking_error", DispatchKind::blocking, [](const wv::Call&) -> wv::CommandResult {
                                return std::unexpected(json::Value(json::Object().add("key", "x")));
                              }});
  auto context = launcher::app::build_app_context();
  ASSERT_TRUE(context.has_value());
  std::shared_ptr<wv::HeadlessControl> control;
  auto app = builder.build_headless(std::move(*context), control);
  ASSERT_TRUE(app.has_value()) << app.error();
  // Answers are compared as written JSON, so the order of the members counts as well as their
  // values.
  auto where = [&](const char* name) { return json::write(*control->invoke("main", name, json::Object())); };
  EXPECT_EQ(where("on_main"), R"({"ok":true,"value":{"main":true,"blocking":false}})");
  // An async worker is neither the main thread nor part of the blocking pool, hence false for
  // both.
  EXPECT_EQ(where("on_worker"), R"({"ok":true,"value":{"main":false,"blocking":false}})");
  EXPECT_EQ(where("on_blocking"), R"({"ok":true,"value":{"main":false,"blocking":true}})");
  // An error object of a body on the blocking pool reaches the page unchanged.
  EXPECT_EQ(where("blocking_error"), R"({"ok":false,"error":{"key":"x"}})");
}

TEST(Dispatch, FrameworkTextsForUnknownNamesAndBadArguments) {
  Launcher l;
  l.start();
  // Command names are matched with their case: "Bootstrap" is unknown, while "bootstrap" is found
  // and gets as far as its missing locale. The expected texts come from the framework's own
  // functions, so these checks follow its wording.
  EXPECT_EQ(l.error("Bootstrap"), wv::unknown_command_text("Bootstrap"));
  EXPECT_EQ(l.error("bootstrap"), wv::missing_argument_text("bootstrap", "locale"));
  EXPECT_EQ(l.error("detect_paths", json::Object().add("force", "yes")),
            wv::invalid_argument_text("detect_paths", "force", "expected a boolean"));
  EXPECT_EQ(l.error("ra_save_credential", json::Object().add("user", "p")),
            wv::missing_argument_text("ra_save_credential", "password"));
  // The missing field lies one level down, inside the object passed as "arguments", so the message
  // has to name both the argument and the field. With "arguments" absent altogether, as for
  // install_complete below, the plain missing-argument text is due.
  std::string e = l.error("install_start", json::Object().add("arguments", json::Object().add("iso", "a")));
  EXPECT_NE(e.find("command install_start: invalid argument arguments: missing field `destination`"), std::string::npos)
      << e;
  EXPECT_EQ(l.error("install_complete"), wv::missing_argument_text("install_complete", "arguments"));
  // Elements are counted from zero: 1 at index 0 is accepted, and -2 at index 1 is the one named
  // in the text.
  EXPECT_EQ(l.error("save_art", json::Object().add("points", json::Array{json::Value(1), json::Value(-2)})),
            wv::invalid_argument_text("save_art", "points", "element 1 is not a non-negative integer of 16 bits"));
}

// A start on an empty data folder has to create what later code relies on, and nothing more: the
// cache folder is not made yet, and kit.log is absent because no kit files were restored.
TEST(Startup, FreshDataFolderGetsLogsIconAndSettingsAndTheWindow) {
  Launcher l;
  l.start();
  EXPECT_TRUE(fs::is_directory(l.data / "logs"));
  auto icon = testing_support::read_bytes(l.data / "icon.png");
  // A PNG file begins with the byte 0x89 followed by the letters "PNG", so bytes 1 to 3 are
  // compared. The size is asserted first because the iterators below would otherwise run past the
  // end of a short file.
  ASSERT_GT(icon.size(), 8u);
  EXPECT_EQ(std::string(icon.begin() + 1, icon.begin() + 4), "PNG");
  EXPECT_TRUE(fs::is_regular_file(l.data / "settings.json"));
  EXPECT_FALSE(fs::exists(l.data / "cache"));
  EXPECT_FALSE(fs::exists(l.data / "logs" / "kit.log"));
  auto window = l.control->window("main");
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->config.width, 1440);
  EXPECT_EQ(window->config.height, 1000);
  EXPECT_FALSE(window->config.decorations);
  // The extra parentheses keep the commas inside the braces from being taken as separators of the
  // macro's arguments.
  EXPECT_EQ(window->config.background, (wv::Rgba{0x1a, 0x11, 0x0b, 0xff}));
}

// Both files are planted before start(), as only the start-up decides whether to create or keep
// them. An unreadable settings file keeps its text on disk while the launcher runs on the default
// settings in memory.
TEST(Startup, ExistingIconStaysAndCorruptSettingsAreNotOverwritten) {
  Launcher l;
  fs::create_directories(l.data);
  testing_support::write_text(l.data / "icon.png", "mine");
  testing_support::write_text(l.data / "settings.json", "{not json");
  l.start();
  EXPECT_EQ(testing_support::read_text(l.data / "icon.png"), "mine");
  EXPECT_EQ(testing_support::read_text(l.data / "settings.json"), "{not json");
  EXPECT_EQ(launcher::settings_snapshot(l.state()), launcher::default_settings());
}

TEST(Startup, RestoredKitFilesAreLoggedWithTheirNamesBeforeTheRefresh) {
  Launcher l;
  fs::create_directories(l.tmp / "resources" / "kit");
  fs::create_directories(l.data / "kit");
  testing_support::write_text(l.data / "kit" / ".kit-version", "0.4.0");
  // The names set here are the ones the log must repeat, in this order and joined by a comma, with
  // their count in front. The whole file is compared, so one extra line in kit.log fails the test.
  l.kit->missing = {"bin/discwright.exe", "install.ps1"};
  l.start();
  EXPECT_EQ(testing_support::read_text(l.data / "logs" / "kit.log"),
            "[kit] restored 2 missing files: bin/discwright.exe, install.ps1\n");
}

TEST(Startup, UpdateLoopRunsUnlessTheVariableIsSetToSomething) {
  // Being set is not enough to turn the loop off: "1" does, while an empty value counts as unset
  // and the loop runs. The variable has to be in place before start(), which decides whether the
  // loop is started.
  for (const char* value : {"1", ""}) {
    Launcher l;
    ::setenv("QOR_LAUNCHER_NO_UPDATE_CHECK", value, 1);
    l.start();
    // Once the launcher is gone and nobody else holds the update services, an update thread it started has
    // ended: its loop has run by then, or it was never started.
    l.app.reset();
    EXPECT_TRUE(testing_support::wait_until([&] { return testing_support::last_holder(l.updates); },
                                            "the update thread's end"));
    // *value is the first character: '1' is true and expects 0 loops, while the empty string gives
    // the terminating zero and expects 1.
    EXPECT_EQ(l.updates->loops.load(), *value ? 0 : 1) << "QOR_LAUNCHER_NO_UPDATE_CHECK=" << value;
  }
}

TEST(StartupLog, KeepsTheLast200LinesAndRewritesCrLf) {
  testing_support::TempDir tmp;
  launcher::DataDirs dirs{tmp.path(), tmp / "cache"};
  fs::create_directories(tmp / "logs");
  std::string text;
  for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + "\r\n";
  testing_support::write_text(tmp / "logs" / "launcher-startup.log", text);
  launcher::append_startup_log(dirs, "new");
  std::string out = testing_support::read_text(tmp / "logs" / "launcher-startup.log");
  EXPECT_EQ(out.find('\r'), std::string::npos);
  EXPECT_EQ(out.substr(0, 7), "line 1\n");
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 200);
  EXPECT_TRUE(out.ends_with("line 199\nnew\n"));
}

// Eight threads with 20 lines each give 160, below the limit of 200, so trimming cannot explain a
// missing line: a lower count means that two appends overwrote each other. The logs folder is not
// created here, so append_startup_log has to make it.
TEST(StartupLog, AppendsFromSeveralThreadsAtOnceKeepEveryLine) {
  testing_support::TempDir tmp;
  launcher::DataDirs dirs{tmp.path(), tmp / "cache"};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) launcher::append_startup_log(dirs, fmt::format("thread {} line {}", t, i));
    });
  for (auto& t : threads) t.join();
  std::string out = testing_support::read_text(tmp / "logs" / "launcher-startup.log");
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 160);
  for (int t = 0; t < 8; ++t) EXPECT_NE(out.find(fmt::format("thread {} line 19\n", t)), std::string::npos);
}

// A direct start is asked for by --play in either case or by skip. Shift vetoes both, and
// --launcher or --wizard vetoes --play. Arguments are matched whole, so "--plays" means nothing.
TEST(DirectStart, Decision) {
  struct Case {
    std::vector<std::string> args;
    bool skip, shift, want;
  } cases[] = {
      {{"x", "--play"}, false, false, true},
      {{"x", "--PLAY"}, false, false, true},
      {{"x", "--play"}, false, true, false},
      {{"x", "--play", "--launcher"}, false, false, false},
      {{"x", "--play", "--wizard"}, false, false, false},
      {{"x"}, true, false, true},
      {{"x"}, true, true, false},
      {{"x", "--plays"}, false, false, false},
      {{"--play"}, false, false, false},  // the program path never counts
  };
  for (const Case& c : cases) EXPECT_EQ(launcher::wants_direct_start(c.args, c.skip, c.shift), c.want) << c.args.back();
}

// The settings describe a ready install except for the executable, which points to a file that
// does not exist. The start must name exactly that gap in the log, leave the game alone and fall
// back to the window.
TEST(DirectStart, NotReadyLogsTheGapAndOpensTheWindow) {
  Launcher l;
  launcher::Settings s = ready_install(l.tmp / "install");
  s.executable = (l.tmp / "install" / "missing.exe").string();
  // The settings have to be on disk before start(), which reads them to decide on the direct
  // start.
  l.write_settings(s);
  l.start({"qor_launcher", "--play"});
  EXPECT_NE(l.startup_log().find("direct start: not ready (executable), opening the launcher"), std::string::npos);
  EXPECT_TRUE(l.control->window("main").has_value());
  EXPECT_EQ(l.game->launches, 0);
  // The failed attempt has used up --play, so the page is told false. Otherwise it would take the
  // request as still open; compare the test with shift held, where nothing was tried and play
  // stays true.
  json::Value info = l.value("bootstrap", json::Object().add("locale", "en"));
  EXPECT_EQ(json::write(*info.find("arguments")), R"({"play":false,"wizard":false})");
}

TEST(DirectStart, ReadyInstallStartsTheGameWithoutAWindow) {
  Launcher l;
  l.write_settings(ready_install(l.tmp / "install"));
  l.start({"qor_launcher", "--play"});
  EXPECT_EQ(l.game->launches, 1);
  EXPECT_FALSE(l.control->window("main").has_value());
  // The two flags record different things: windowless holds only while there is no window and is
  // taken back once one is created, as the later tests check, while started_directly tells how the
  // game was started.
  EXPECT_TRUE(l.state().windowless.load());
  EXPECT_TRUE(l.state().started_directly.load());
  EXPECT_NE(l.startup_log().find("direct start: game opened "), std::string::npos);

  // The last window gone while that game runs: the exit is held and the launcher stays without a window.
  wv::RunEvent exit{wv::RunEvent::Kind::exit_requested, std::nullopt};
  launcher::on_run_event(l.handle(), exit);
  EXPECT_TRUE(exit.prevented);
  // An exit that carries a code, even 0, was asked for on purpose and goes through although the
  // game is still running. It needs a fresh event, since prevented is already set on the first.
  wv::RunEvent coded{wv::RunEvent::Kind::exit_requested, 0};
  launcher::on_run_event(l.handle(), coded);
  EXPECT_FALSE(coded.prevented);

  // A second start with --play while the game runs does nothing.
  l.second_start({"qor_launcher", "--play"});
  EXPECT_EQ(l.game->launches, 1);
  EXPECT_FALSE(l.control->window("main").has_value());
}

// A failed direct start has no page to tell yet. The error therefore waits in the launcher until
// the first bootstrap takes it; the second bootstrap finds null, so the same failure is not shown
// twice.
TEST(DirectStart, FailedStartBecomesTheNoticeOfTheFirstBootstrapOnly) {
  Launcher l;
  l.write_settings(ready_install(l.tmp / "install"));
  // The game start fails.
  l.game->fail = launcher::launch_error_from(3, "not built yet");
  l.start({"qor_launcher", "--play"});
  // windowless has to be taken back when the window opens after all, or closing that window could
  // be treated like the windowless case, where the exit is held.
  EXPECT_FALSE(l.state().windowless.load());
  ASSERT_TRUE(l.control->window("main").has_value());
  // The locale sent by the page also ends up as the language in the settings it gets back. The
  // error code decides the key: 3 gives errorArranque here, and the tests below get errorElf from
  // 1 and errorExecutable from 0.
  json::Value first = l.value("bootstrap", json::Object().add("locale", "pt-BR"));
  EXPECT_EQ(json::write(*first.find("notice")),
            R"({"finished":null,"launchError":{"key":"errorArranque","detail":"not built yet"}})");
  EXPECT_EQ(json::write(*first.find("arguments")), R"({"play":false,"wizard":false})");
  EXPECT_EQ(*first.find("settings")->find("language"), json::Value("pt-BR"));
  EXPECT_EQ(json::write(*first.find("display")), R"({"widthPx":1920,"heightPx":1080,"hz":60})");
  EXPECT_EQ(*first.find("platform"), json::Value("windows"));
  EXPECT_EQ(*first.find("version"), json::Value("0.4.0"));
  json::Value second = l.value("bootstrap", json::Object().add("locale", "en"));
  EXPECT_TRUE(second.find("notice")->is_null());
}

// With shift held no direct start is tried, so --play is still unused and is handed on to the
// page. "--WIZARD" is recognised in upper case too.
TEST(DirectStart, ShiftHeldKeepsPlayForTheInterface) {
  Launcher l;
  l.write_settings(ready_install(l.tmp / "install"));
  l.shift = true;
  l.start({"qor_launcher", "--play", "--WIZARD"});
  EXPECT_EQ(l.game->launches, 0);
  json::Value info = l.value("bootstrap", json::Object().add("locale", "e"));
  EXPECT_EQ(json::write(*info.find("arguments")), R"({"play":true,"wizard":true})");
}

// With a page already open the failure goes out as a start-notice event with the same payload a
// bootstrap notice has. It must not be kept as well, so the bootstrap at the end finds no notice.
TEST(SecondStart, FailedStartWithAWindowIsSentAsStartNotice) {
  Launcher l;
  l.write_settings(ready_install(l.tmp / "install"));
  l.start();
  l.game->fail = launcher::launch_error_from(1, "/x/SCUS_912.04");
  // Events from the start-up are dropped, so what is found below comes from the second start. The
  // pump then delivers what that start has queued for the page.
  l.control->clear_emits();
  l.second_start({"qor_launcher", "--play"});
  l.control->pump();
  bool seen = false;
  for (const auto& e : l.control->emits())
    if (e.event == "start-notice") {
      seen = true;
      EXPECT_EQ(json::write(e.payload),
                R"({"finished":null,"launchError":{"key":"errorElf","detail":"/x/SCUS_912.04"}})");
    }
  EXPECT_TRUE(seen);
  EXPECT_TRUE(l.value("bootstrap", json::Object().add("locale", "en")).find("notice")->is_null());
}

// The game of the first start must count as ended, because a second start with --play does nothing
// while it runs. The new attempt then fails, creates the window and leaves its error for that
// window's bootstrap.
TEST(SecondStart, FailedStartWithoutAWindowCreatesItAndLeavesTheNotice) {
  Launcher l;
  l.write_settings(ready_install(l.tmp / "install"));
  l.start({"qor_launcher", "--play"});
  ASSERT_FALSE(l.control->window("main").has_value());
  {
    // The lock is held only for this block: the second start looks at the same value and needs the
    // lock itself.
    auto running = l.state().running_game.lock();
    running->reset();  // the directly started game has ended
  }
  l.game->fail = launcher::launch_error_from(0, "/x/qor-2005.exe");
  l.control->clear_emits();
  l.second_start({"qor_launcher", "--play"});
  ASSERT_TRUE(l.control->window("main").has_value());
  EXPECT_FALSE(l.state().windowless.load());
  // The new page cannot be listening yet, so an event sent now would be lost; the notice has to
  // travel through bootstrap alone.
  for (const auto& e : l.control->emits()) EXPECT_NE(e.event, "start-notice");
  json::Value info = l.value("bootstrap", json::Object().add("locale", "en"));
  EXPECT_EQ(json::write(*info.find("notice")),
            R"({"finished":null,"launchError":{"key":"errorExecutable","detail":"/x/qor-2005.exe"}})");
}

// Both threads may find that there is no window and try to create it. Exactly one may do so, and
// the other has to make do with the window it then finds. The game still counts as running, but
// --launcher asks for the window regardless.
TEST(SecondStart, TwoAtOnceWithoutAWindowCreateItOnce) {
  Launcher l;
  l.write_settings(ready_install(l.tmp / "install"));
  l.start({"qor_launcher", "--play"});
  ASSERT_FALSE(l.control->window("main").has_value());
  std::atomic<int> done{0};
  std::vector<std::thread> seconds;
  for (int i = 0; i < 2; ++i)
    seconds.emplace_back([&] {
      launcher::second_instance_thread(l.handle(), {"qor_launcher", "--launcher"});
      ++done;
    });
  // The main thread keeps working until both have finished and joins them only then. Joining first
  // would block it while the threads may still need it for the window.
  l.run_until([&] { return done.load() == 2; });
  for (auto& t : seconds) t.join();
  EXPECT_TRUE(l.control->window("main").has_value());
  // The window's existence alone would not reveal a second, failed attempt, so the log is searched
  // for the line a failed creation leaves.
  EXPECT_EQ(l.startup_log().find("could not be created"), std::string::npos) << l.startup_log();
}

// A close during a download is refused and the page is told through close-blocked with a null
// payload, so it can ask the user. force_close then skips that question, and it has to stop the
// running work before the window goes.
TEST(WindowEvents, CloseRefusedWhileATextureDownloadRunsThenForced) {
  Launcher l;
  l.start();
  l.state().texture_download_running = true;
  l.control->clear_emits();
  EXPECT_FALSE(l.control->request_close("main"));
  l.control->pump();
  EXPECT_TRUE(l.control->window("main").has_value());
  bool blocked = false;
  for (const auto& e : l.control->emits()) blocked |= e.event == "close-blocked" && e.payload.is_null();
  EXPECT_TRUE(blocked);
  {
    // An install job is put in place so that force_close has something to cancel; the kit must
    // then see exactly one cancel. The optimizer may be killed more than once on the way out, so
    // for it only a minimum is checked.
    auto job = l.state().install_job.lock();
    *job = launcher::InstallJob{};
  }
  l.value("force_close");
  l.control->pump();
  EXPECT_FALSE(l.control->window("main").has_value());
  EXPECT_GE(l.optimizer->kills, 1);
  EXPECT_EQ(l.kit->cancels, 1);
}

// A running profiling blocks the close just as a download does. The same request succeeds once
// profiling is over, so the refusal leaves nothing behind that would keep the window open.
TEST(WindowEvents, ProfilingRefusesTheCloseAPlainCloseProceeds) {
  Launcher l;
  l.start();
  l.optimizer->profiling = true;
  EXPECT_FALSE(l.control->request_close("main"));
  l.optimizer->profiling = false;
  EXPECT_TRUE(l.control->request_close("main"));
}

TEST(InlineCommands, PatchSettings) {
  Launcher l;
  l.start();
  // The file's text is kept to show that a refused patch writes nothing: it must be identical
  // afterwards, not merely load to equal settings.
  std::string before = testing_support::read_text(l.data / "settings.json");
  EXPECT_EQ(l.error("patch_settings", json::Object().add("patch", json::Array{})), "the patch must be an object");
  EXPECT_EQ(testing_support::read_text(l.data / "settings.json"), before);
  // The optimizer is also configured outside this command, so the counter is compared with its
  // value at this point. A change of language must leave it alone, while optimizeDuringGame must
  // raise it by one.
  int configured = l.optimizer->configured;
  l.value("patch_settings", json::Object().add("patch", json::Object().add("language", "en")));
  EXPECT_EQ(l.optimizer->configured, configured);
  json::Value s =
      l.value("patch_settings", json::Object().add("patch", json::Object().add("optimizeDuringGame", true)));
  EXPECT_EQ(l.optimizer->configured, configured + 1);
  EXPECT_EQ(*s.find("optimizeDuringGame"), json::Value(true));
  EXPECT_FALSE(l.error("patch_settings", json::Object().add("patch", json::Object().add("widthPx", "wide"))).empty());
  // Off first and then on, so that the second patch is a real change of autoUpdate. That change
  // triggers one update step, which may run on another thread, hence the wait before the count is
  // checked.
  l.value("patch_settings", json::Object().add("patch", json::Object().add("autoUpdate", false)));
  l.value("patch_settings", json::Object().add("patch", json::Object().add("autoUpdate", true)));
  l.run_until([&] { return l.updates->steps.load() > 0; });
  EXPECT_EQ(l.updates->steps.load(), 1);
  // Patches are merged: neither the refused widthPx nor the later autoUpdate changes may undo the
  // earlier ones, in memory here and on disk below.
  EXPECT_EQ(launcher::settings_snapshot(l.state()).optimizeDuringGame, true);
  EXPECT_EQ(launcher::load_settings(l.data / "settings.json").language, "en");
}

// The start-up installs the callback that the optimizer uses to report its count; the test calls
// it directly. The count must be in the file already when the page hears of it, and the event
// carries the complete settings, not only the changed member.
TEST(Events, OptimizerCompiledCountIsSavedThenAnnounced) {
  Launcher l;
  l.start();
  l.control->clear_emits();
  ASSERT_TRUE(l.optimizer->compiled);
  l.optimizer->compiled(7);
  l.control->pump();
  EXPECT_EQ(launcher::load_settings(l.data / "settings.json").optimizationCompiled, 7u);
  // Exactly one event is expected, so the list was cleared after the start and the index below is
  // valid only because of the assertion on the size.
  auto emits = l.control->emits();
  ASSERT_EQ(emits.size(), 1u);
  EXPECT_EQ(emits[0].event, "settings-changed");
  EXPECT_EQ(json::write(emits[0].payload), launcher::settings_json(launcher::settings_snapshot(l.state())));
}

TEST(InlineCommands, MemoryCardStopGameAndState) {
  Launcher l;
  l.start();
  EXPECT_EQ(l.value("memory_card_file", json::Object().add("elf", "")), json::Value(""));
  // Without a running game stop_game still succeeds with null, and the game service is not asked
  // to stop anything.
  EXPECT_TRUE(l.value("stop_game").is_null());
  EXPECT_TRUE(l.game->stopped.empty());
  EXPECT_EQ(l.value("is_game_running"), json::Value(false));
  {
    // The guard ends with the block, before the commands below take the same lock.
    auto running = l.state().running_game.lock();
    *running = 77;
  }
  EXPECT_TRUE(l.value("stop_game").is_null());
  EXPECT_EQ(l.game->stopped, std::vector<std::uint32_t>{77});
  // stop_game passes the id on but does not clear running_game, so the game still counts as
  // running right after the call.
  EXPECT_EQ(l.value("is_game_running"), json::Value(true));
  EXPECT_EQ(json::write(l.value("update_state")),
            R"({"phase":"idle","mode":"manual","version":"","pageUrl":"","done":0,"total":0,"error":""})");
}

TEST(StatusCommands, StartupReadyRoundsAndGameStatusReportsReadiness) {
  Launcher l;
  l.write_settings(ready_install(l.tmp / "install"));
  l.start();
  // Times are rounded, not cut off: 812.6 becomes 813 and 95.2 becomes 95. The log check begins in
  // the middle of the line because the time before it differs from run to run.
  EXPECT_TRUE(l.value("startup_ready", json::Object().add("scriptMs", 812.6).add("bootMs", 95.2)).is_null());
  std::string log = l.startup_log();
  EXPECT_NE(log.find(" ms, page script at 813 ms, first calls 95 ms)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[startup] "), std::string::npos);
  EXPECT_EQ(l.error("startup_ready", json::Object().add("scriptMs", 1)),
            wv::missing_argument_text("startup_ready", "bootMs"));
  json::Value status = l.value("game_status");
  EXPECT_EQ(*status.find("ready"), json::Value(true));
  EXPECT_EQ(json::write(*status.find("executable")), R"({"exists":true,"executable":true})");
  // The executable now names a directory, created just below. Something exists at that path, but
  // only a regular file counts, so exists is false and the install is no longer ready.
  l.value("patch_settings",
          json::Object().add("patch", json::Object().add("executable", (l.tmp / "install").string() + "/dir.exe")));
  fs::create_directories(l.tmp / "install" / "dir.exe");
  status = l.value("game_status");
  EXPECT_EQ(json::write(*status.find("executable")), R"({"exists":false,"executable":false})");
  EXPECT_EQ(*status.find("ready"), json::Value(false));
}

// The store keeps one credential under one target, so saving a second user replaces the first.
// User names are compared without surrounding spaces and without regard to case, while the
// password is kept exactly, spaces included.
TEST(Credentials, RetroAchievementsStoreRules) {
  platform::MemoryCredentialStore store;
  using launcher::read_ra_credential;
  using launcher::write_ra_credential;
  EXPECT_TRUE(write_ra_credential(store, "Player", " pass word "));
  // An empty password or a blank user is refused, and a refusal leaves the stored entry untouched:
  // the read below still finds the first password.
  EXPECT_FALSE(write_ra_credential(store, "Player", ""));
  EXPECT_FALSE(write_ra_credential(store, "   ", "x"));
  EXPECT_EQ(read_ra_credential(store, "  player "), " pass word ");
  EXPECT_EQ(store.read(launcher::ra_credential_target)->user, "Player");
  EXPECT_FALSE(read_ra_credential(store, "other").has_value());
  EXPECT_FALSE(read_ra_credential(store, "").has_value());
  EXPECT_TRUE(write_ra_credential(store, "Second", "pw2"));
  EXPECT_FALSE(read_ra_credential(store, "Player").has_value());
  EXPECT_EQ(read_ra_credential(store, "SECOND"), "pw2");
  // The answer tells whether there was something to remove, so the second call gives false.
  EXPECT_TRUE(launcher::clear_ra_credential(store));
  EXPECT_FALSE(launcher::clear_ra_credential(store));
}

// The password may go into the credential store and nowhere else: the page learns only whether one
// is stored. The events sent and the files under the data folder, logs and settings included, are
// searched for it.
TEST(Credentials, CommandsNeverAnswerThePassword) {
  Launcher l;
  l.start();
  l.control->clear_emits();
  EXPECT_EQ(l.value("ra_save_credential", json::Object().add("user", "Player").add("password", "s3cret-pw")),
            json::Value(true));
  EXPECT_EQ(l.value("ra_has_credential", json::Object().add("user", "player")), json::Value(true));
  // This shows that the password really arrived in the store; without it the searches below would
  // also pass if the command had dropped it.
  EXPECT_EQ(l.credentials->read(launcher::ra_credential_target)->secret, "s3cret-pw");
  for (const auto& e : l.control->emits()) EXPECT_EQ(json::write(e.payload).find("s3cret"), std::string::npos);
  for (const auto& f : fs::recursive_directory_iterator(l.data)) {
    if (f.is_regular_file()) {
      EXPECT_EQ(testing_support::read_text(f.path()).find("s3cret"), std::string::npos) << f.path();
    }
  }
  EXPECT_EQ(l.value("ra_clear_credential"), json::Value(true));
  EXPECT_EQ(l.value("ra_has_credential", json::Object().add("user", "player")), json::Value(false));
}

TEST(ShellCommands, OpenDirectoryOpensOnlyAbsoluteLocalPaths) {
  Launcher l;
  l.start();
  fs::path cwd = fs::current_path();
  fs::current_path(l.tmp.path());
  for (const char* bad : {"https://x", "relative/folder", ""})
    EXPECT_TRUE(l.value("open_directory", json::Object().add("path", bad)).is_null());
  fs::current_path(cwd);
  EXPECT_TRUE(l.opener.opened.empty());
  EXPECT_FALSE(fs::exists(l.tmp / "https:"));
  EXPECT_FALSE(fs::exists(l.tmp / "relative"));

  // A missing folder is created before it is opened. Its name needs escaping in the file URL: the
  // space becomes %20 and the semicolon %3B. For a file, as in the next call, the folder that
  // holds it is opened instead.
  fs::path fresh = l.tmp / "new folder" / "a;b";
  l.value("open_directory", json::Object().add("path", fresh.string()));
  EXPECT_TRUE(fs::is_directory(fresh));
  testing_support::write_text(l.tmp / "file.txt", "x");
  l.value("open_directory", json::Object().add("path", (l.tmp / "file.txt").string()));
  ASSERT_EQ(l.opener.opened.size(), 2u);
  EXPECT_EQ(l.opener.opened[0], "file://" + l.tmp.path().string() + "/new%20folder/a%3Bb");
  EXPECT_EQ(l.opener.opened[1], "file://" + l.tmp.path().string());

  // The game log before any run: the logs folder opens.
  l.value("open_log");
  EXPECT_EQ(l.opener.opened.back(), "file://" + (l.data / "logs").string());
  EXPECT_EQ(l.value("open_textures_folder"), json::Value(false));
}

TEST(ShellCommands, TexturesFolderIsCreatedAndOpened) {
  Launcher l;
  l.write_settings(ready_install(l.tmp / "install"));
  l.start();
  // The nested replacements folder is created as well, but the one opened is its parent, textures.
  EXPECT_EQ(l.value("open_textures_folder"), json::Value(true));
  EXPECT_TRUE(fs::is_directory(l.tmp / "install" / "textures" / "replacements"));
  EXPECT_EQ(l.opener.opened.back(), "file://" + (l.tmp / "install" / "textures").string());
}

TEST(ShellCommands, DesktopEntryQuotesTheProgramPath) {
  testing_support::TempDir tmp;
  auto exec = platform::desktop_exec_value("/opt/it's \"q\" $HOME\\x 100%/qor_launcher");
  ASSERT_TRUE(exec.has_value());
  // Two rounds of escaping meet here. Inside the quotes a backslash goes before a quote, a dollar
  // sign and a backslash; then the string rules of desktop entries double each backslash. So $
  // becomes \\$ and a single backslash becomes four. A percent sign is doubled, as it would
  // otherwise start a field code, and the apostrophe needs nothing.
  EXPECT_EQ(*exec, R"("/opt/it's \\"q\\" \\$HOME\\\\x 100%%/qor_launcher")");
  // A line feed would end the Exec line and let the rest count as a key of its own, so such a path
  // gets no value at all.
  EXPECT_FALSE(platform::desktop_exec_value("/opt/a\nExec=evil").has_value());
  ::setenv("XDG_DATA_HOME", (tmp / "share").c_str(), 1);
  fs::path exe = tmp / "it's here" / "qor_launcher";
  ASSERT_TRUE(launcher::make_shortcut(exe, false).has_value());
  // The second call must replace the entry: the count of files below has to stay at 1.
  ASSERT_TRUE(launcher::make_shortcut(exe, false).has_value());
  fs::path entry = tmp / "share" / "applications" / "Qor Valen - PC Launcher.desktop";
  std::string text = testing_support::read_text(entry);
  EXPECT_NE(text.find("Exec=\"" + exe.string() + "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Name=Qor Valen - PC Launcher\n"), std::string::npos);
  int entries = 0;
  for (const auto& f : fs::directory_iterator(tmp / "share" / "applications")) entries += f.is_regular_file();
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(launcher::launcher_user_agent({"other"}).user_agent,
            "qor-launcher/" + std::string(common::product::version));

  ::setenv("HOME", (tmp / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1);
  fs::create_directories(tmp / "config");
  // The desktop folder can have a localised name, which is read from this file, with $HOME
  // replaced from the environment. The variables therefore have to be set before shortcut_folder
  // is called.
  testing_support::write_text(tmp / "config" / "user-dirs.dirs",
                              "# user dirs\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  EXPECT_EQ(platform::shortcut_folder(true), tmp / "home" / "Schreibtisch");
  ASSERT_TRUE(launcher::make_shortcut(exe, true).has_value());
  EXPECT_TRUE(fs::is_regular_file(tmp / "home" / "Schreibtisch" / "Qor Valen - PC Launcher.desktop"));
}

// The save commands find the card beside the ELF the page sends and answer the services' texts.
TEST(SaveCommands, CardFromTheElfAndTheServicesTexts) {
  Launcher l;
  l.start();
  auto elf = [](const std::string& e) { return json::Object().add("elf", e); };
  // The page may send an empty ELF path while no game is set up. Listing commands then answer an
  // empty list, while a backup, which needs a card, fails with a text.
  EXPECT_EQ(json::write(l.value("card_slots", elf(""))), "[]");
  EXPECT_EQ(json::write(l.value("save_backups", elf(""))), "[]");
  EXPECT_EQ(l.error("backup_card_now", elf("")), "there is no memory card");
  fs::create_directories(l.tmp / "game");
  std::string game_elf = (l.tmp / "game" / "SCUS_912.04").string();
  EXPECT_EQ(json::write(l.value("card_slots", elf(game_elf))), "[]");
  EXPECT_EQ(l.error("save_backup_slots", json::Object().add("elf", game_elf).add("id", "../../x")), "");
  // The slot number is checked before the ELF matters: the path is empty here, yet the error is
  // about slot 4.
  EXPECT_EQ(l.error("load_save_slot", json::Object().add("elf", "").add("index", 4)), "there is no slot 4");
  // The request file is written beside the ELF whether or not a game runs. The answer tells the
  // page which it was: false here, and true below once running_game is set.
  EXPECT_EQ(json::write(l.value("load_save_slot", json::Object().add("elf", game_elf).add("index", 2))), "false");
  EXPECT_TRUE(fs::exists(l.tmp / "game" / "load-request"));
  {
    auto running = l.state().running_game.lock();
    *running = 77;
  }
  // No backup with this id exists, but the running game is the reason given, so that check comes
  // first. Restoring would replace the card under a game that is using it.
  EXPECT_EQ(l.error("restore_save_backup", json::Object().add("elf", game_elf).add("id", "20260101-000000")),
            "the game is running");
  EXPECT_EQ(json::write(l.value("load_save_slot", json::Object().add("elf", game_elf).add("index", 1))), "true");
  EXPECT_EQ(json::write(l.value("save_art", json::Object().add("points", json::Array{}))),
            R"({"places":{},"difficulties":[],"thumbnails":{}})");
}

// A game controller that the test operates: slot 0 is connected and holds whatever is in buttons,
// and the other slots answer that nothing is connected. buttons is atomic because the capture
// reads it on another thread while the test changes it.
class HeldButtons final : public platform::Gamepads {
 public:
  std::atomic<std::uint16_t> buttons{0};
  std::optional<platform::GamepadState> state(unsigned slot) override {
    if (slot != 0) return std::nullopt;
    return platform::GamepadState{buttons.load()};
  }
};

// Only one capture may be active. gamepad_stop holds the flag of the current one: a new
// gamepad_begin sets the old flag and puts its own in place, and a cancel or a failed begin leaves
// it empty.
TEST(ControllerCommands, CaptureReplacesTheRunningOneAndReportsOnce) {
  Launcher l;
  l.start();
  EXPECT_EQ(json::write(l.value("gamepad_begin")), "false");  // no game-controller support
  EXPECT_EQ(l.emitted("gamepad-failed"), (std::vector<std::string>{R"({"reason":"unsupported"})"}));
  EXPECT_FALSE(l.state().gamepad_stop.lock()->has_value());

  auto pads = std::make_shared<HeldButtons>();
  l.gamepads = pads;
  EXPECT_EQ(json::write(l.value("gamepad_begin")), "true");
  // The first star reaches through the guard and the second through the optional. The copy shares
  // the flag with the first capture and stays valid after the second begin has replaced it in the
  // state.
  launcher::CancelFlag first = **l.state().gamepad_stop.lock();
  EXPECT_EQ(json::write(l.value("gamepad_begin")), "true");
  EXPECT_TRUE(first->load());  // the first capture was told to stop
  // The button goes down only after the first capture was told to stop, so a report from it would
  // show up as a second entry in the list compared below.
  pads->buttons = platform::pad_back;
  l.run_until([&] { return !l.emitted("gamepad-captured").empty(); }, "the capture's report");
  // The first capture has ended once its flag is held here only: it would have reported by then.
  EXPECT_TRUE(
      testing_support::wait_until([&] { return testing_support::last_holder(first); }, "the first capture's end"));
  EXPECT_EQ(l.emitted("gamepad-captured"), (std::vector<std::string>{R"({"binding":"13","label":"Back / Select"})"}));
  EXPECT_EQ(json::write(l.value("gamepad_cancel")), "null");
  EXPECT_FALSE(l.state().gamepad_stop.lock()->has_value());
  EXPECT_EQ(json::write(l.value("gamepad_cancel")), "null");
}

// The probe file tells the game that live input is wanted: it exists with "1" while the probe is
// active and is removed when it is switched off. The devices file is read at each call, so the
// answer changes from null as soon as the file is there.
TEST(ControllerCommands, PadFilesAndTheProbe) {
  Launcher l;
  l.start();
  EXPECT_EQ(json::write(l.value("pad_devices")), "null");
  EXPECT_EQ(json::write(l.value("pad_live")), "null");
  fs::path probe = l.data / "pads" / "probe";
  EXPECT_EQ(json::write(l.value("pad_probe", json::Object().add("active", true))), "null");
  EXPECT_EQ(testing_support::read_text(probe), "1");
  testing_support::write_text(l.data / "pads" / "devices.json", R"({"choice":"absent"})");
  auto devices = l.value("pad_devices");
  EXPECT_EQ(*devices.find("choice"), json::Value("absent"));
  EXPECT_EQ(json::write(l.value("pad_probe", json::Object().add("active", false))), "null");
  EXPECT_FALSE(fs::exists(probe));
}

// The files the game writes and the launcher reads may be anything by the time they are read: a named pipe
// in their place gives the command's empty answer at once, on the main thread as on a worker.
TEST(ControllerCommands, PipesInPlaceOfTheGamesFilesAnswerAtOnce) {
  Launcher l;
  l.start();
  const std::string game_elf = (l.tmp / "game" / "SCUS_912.04").string();
  struct Case {
    std::string command;
    json::Value args;
    fs::path pipe;
    std::string answer;
  };
  const Case cases[] = {
      {"pad_live", json::Object(), l.data / "pads" / "live.json", "null"},
      {"pad_devices", json::Object(), l.data / "pads" / "devices.json", "null"},
      {"card_slots", json::Object().add("elf", game_elf), l.tmp / "game" / "Mcd001.ps2", "[]"},
  };
  for (const Case& c : cases) {
    // Opening a named pipe for reading normally waits until somebody opens it for writing, and
    // nobody does here. The pipe belongs to one round of the loop, so each case starts with its
    // own.
    testing_support::Fifo fifo(c.pipe);
    std::string answer;
    EXPECT_TRUE(fifo.answers_without_help([&] { answer = json::write(l.value(c.command, c.args)); })) << c.command;
    EXPECT_EQ(answer, c.answer) << c.command;
  }
}

TEST(Locks, APoisonedSettingsLockStopsTheProgram) {
  // The "threadsafe" style runs the test program anew for the child process instead of going on
  // after a plain fork, which matters because the statement starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Throwing while the guard is alive poisons the settings lock, and the next one to take it must
  // end the program instead of working with half-changed settings. The thread is joined first, so
  // the lock is surely poisoned when the snapshot asks for it.
  EXPECT_DEATH(
      {
        launcher::AppState state(launcher::DataDirs{"/nonexistent", "/nonexistent/cache"}, launcher::default_settings(),
                                 launcher::Subsystems{});
        std::thread failing([&] {
          try {
            // The exception has to leave the guard's scope but not the thread: uncaught, it would
            // end the program by itself, and the death would say nothing about the lock.
            auto guard = state.settings.lock();
            throw std::runtime_error("failed while holding the lock");
          } catch (const std::runtime_error&) {}
        });
        failing.join();
        (void)launcher::settings_snapshot(state);
      },
      "poisoned");
}

}  // namespace
}  // namespace shell_test
