// The contract between the launcher and its web interface, written out for the interface's own test: the
// command table as data; for each record the launcher sends, examples written by its real writer (or
// answered by the real command); and the member tables of the records whose members are described once. With
// QOR_CONTRACT_OUT set (the CTest step qor_contract_export) the file goes there; launcher/web/tests/contract.test.ts
// compares it with the interface's command and record tables.
#include <cstdlib>
#include <regex>
#include <set>

#include "harness.hpp"
#include "launcher/game/gamepad_capture.hpp"
#include "launcher/game/pad_files.hpp"
#include "launcher/game/save_records.hpp"
#include "launcher/game/save_art.hpp"
#include "launcher/disc_jobs/chd_job.hpp"
#include "launcher/disc_jobs/disc_job_output.hpp"
#include "launcher/install/install_records.hpp"
#include "launcher/online/texture_pack.hpp"
#include "launcher/online/update_status.hpp"
#include "launcher/shell/commands/commands.hpp"

namespace shell_test {
namespace {

// A body sees its arguments only as its parameters: what it gets of the call cannot read one by a key.
template <class C>
concept reads_by_key = requires(const C& c) {
  c.arg("path");
}
|| requires(const C& c) { c.arg_string("path"); };
static_assert(reads_by_key<wv::Call>);
static_assert(!reads_by_key<launcher::Caller>);
static_assert(!std::is_convertible_v<const launcher::Caller&, const wv::Call&>);

json::Value first_of(const json::Value& list) { return list.if_array()->at(0); }

json::Value activity_of(const launcher::BuildActivity& a) {
  json::Object holder;
  launcher::write_activity_field(holder, a);
  return *holder.find("activity");
}

// The argument records are read, never written: their examples are what the readers accept, as an object and
// as the array of its values in key order (so a key the reader no longer takes, or takes in another place,
// fails here).
json::Value accepted_arguments(json::Object example, const auto& read) {
  json::Array values;
  for (const json::Member& m : example.members()) values.push_back(m.value);
  EXPECT_TRUE(read(json::Value(example)).has_value()) << json::write(json::Value(example));
  EXPECT_TRUE(read(json::Value(values)).has_value()) << json::write(json::Value(values));
  return example;
}

// Each record by the interface's name, with one or more examples: defaults, and where a member is sometimes
// null, an example with it filled.
json::Object written_records() {
  using namespace launcher;
  RunFinished finished{.code = 1, .failed = true, .seconds = 3, .summary = "s", .failureKind = "failureOpenGl"};
  IsoCheck refused;
  refused.reason = IsoProblem::modified;
  InstallOutcome failed;
  failed.failureKind = FailureKind::download;
  BuildActivity busy;
  busy.recentLines = {"line"};
  SaveArt art{.places = {{1, "p"}}, .difficulties = {"d"}, .thumbnails = {{1, "t"}}};
  LiveState live;
  live.devices.push_back(LiveDevice{.index = 0, .guid = "g", .buttons = {1}, .hats = {{0, 1}}, .axes = {{0, -5}}});
  PadDeviceList pads;
  pads.devices.emplace_back();
  auto list = [](std::initializer_list<json::Value> examples) { return json::Array(examples); };
  return json::Object()
      .add("LaunchError", list({launch_error_json({})}))
      .add("RunFinished", list({run_finished_json({}), run_finished_json(finished)}))
      .add("RunOutcome", list({run_outcome_json({}), run_outcome_json({finished, LaunchError{"errorElf", "x"}})}))
      .add("IsoCheck", list({iso_check_json({}), iso_check_json(refused)}))
      .add("SaveBackup", list({save_backup_json({})}))
      .add("SaveSlot", list({first_of(save_slots_json({SaveSlot{}}))}))
      .add("PackStatus", list({pack_status_json({})}))
      .add("BuildActivity", list({activity_of({}), activity_of(busy)}))
      .add("OptimizerSnapshot", list({optimizer_snapshot_json({})}))
      .add("GpuChoice", list({first_of(gpu_choices_json({GpuChoice{}}))}))
      .add("UpdateStatus", list({update_status_json({})}))
      .add("StartupArguments", list({startup_arguments_json({})}))
      .add("InstallProgress", list({install_progress_json({})}))
      .add("InstallOutcome", list({install_outcome_json({}), install_outcome_json(failed)}))
      .add("WizardEnvironment", list({wizard_environment_json({})}))
      .add("DestinationCheck", list({destination_check_json({}), destination_check_json({.reason = "space"})}))
      .add("RebuildState", list({rebuild_state_json({})}))
      .add("Settings", list({settings_object(default_settings())}))
      .add("PackMeta", list({pack_meta_json(PackMeta{})}))
      .add("TexturePackProgress", list({texture_pack_progress_json({})}))
      .add("TexturePackDone",
           list({texture_pack_done_json(PackStatus{}), texture_pack_done_json(std::unexpected(TexturePackError{}))}))
      .add("ChdPlan", list({chd_plan_json({})}))
      .add("JobDone", list({job_done_json(false, "", std::nullopt, nullptr, ""),
                            job_done_json(true, "p", IsoCheck{}, json::Value("not-xdelta"), "d")}))
      .add("SaveArt", list({save_art_json({}), save_art_json(art)}))
      .add("PadDeviceList", list({pad_device_list_json(pads)}))
      .add("PadDevice", list({first_of(*pad_device_list_json(pads).find("devices"))}))
      .add("LiveState", list({live_state_json(live)}))
      .add("LiveDevice", list({first_of(*live_state_json(live).find("devices"))}))
      .add("InstallArguments", list({accepted_arguments(json::Object()
                                                            .add("iso", "")
                                                            .add("destination", "")
                                                            .add("installTools", false)
                                                            .add("vu1MemoryLimitGb", 0),
                                                        read_install_arguments)}))
      .add("CompleteArguments",
           list({accepted_arguments(json::Object().add("destination", "").add("elf", "").add("executable", ""),
                                    read_complete_arguments)}));
}

// The member tables of the records described once on this side (launcher/core/describe.hpp), by the
// interface's names; the interface's own tables must equal them.
template <class... R>
json::Object member_tables() {
  json::Object out;
  (out.append(std::string(launcher::Members<R>::name), launcher::members_json<R>()), ...);
  return out;
}

json::Object described_records() {
  using namespace launcher;
  return member_tables<LaunchError, RunFinished, RunOutcome, IsoCheck, SaveBackup, SaveSlot, PackStatus, BuildActivity,
                       OptimizerSnapshot, GpuChoice, UpdateStatus, StartupArguments, InstallProgress, InstallOutcome,
                       WizardEnvironment, DestinationCheck, RebuildState, PackMeta, TexturePackProgress, ChdPlan,
                       PadDevice, PadDeviceList, LiveDevice, LiveState>();
}

// One pad holding its left shoulder button.
class HeldShoulder final : public platform::Gamepads {
 public:
  std::optional<platform::GamepadState> state(unsigned slot) override {
    if (slot != 0) return std::nullopt;
    return platform::GamepadState{platform::pad_left_shoulder};
  }
};

// The records that only a command's body or a job puts together, as they are answered or sent.
void add_answered_records(json::Object& records) {
  Launcher l;
  l.texture_server = "https://127.0.0.1:1";  // nothing listens: the answer has no server metadata
  l.start();
  records.add("BootstrapInfo", json::Array{l.value("bootstrap", json::Object().add("locale", "en"))});
  records.add("GameStatus", json::Array{l.value("game_status")});
  records.add("TexturePackInfo", json::Array{l.value("texture_pack_info")});
  records.add("WizardInfo", json::Array{l.value("wizard_info")});
  EXPECT_EQ(json::write(l.value("gamepad_begin")), "false");  // no game-controller support: it says so
  std::vector<std::string> failed = l.emitted("gamepad-failed");
  ASSERT_EQ(failed.size(), 1u);
  records.add("GamepadFailed", json::Array{*json::parse(failed[0])});
  json::Array captured;
  launcher::gamepad_capture_thread(
      std::make_shared<HeldShoulder>(), std::make_shared<std::atomic<bool>>(false),
      [&](std::string_view, json::Value payload) { captured.push_back(std::move(payload)); },
      std::chrono::milliseconds(1));
  records.add("GamepadCaptured", std::move(captured));
}

// The names of the events the launcher sends, as its sources spell them: every event is sent with a literal
// name, either to an emitter ("emit(", "emit_json(") or to a job's progress reporter.
json::Array emitted_event_names() {
  static const std::regex sent(R"re(\b(?:emit|emit_json)\(\s*"([a-z]+(?:-[a-z]+)*)")re");
  static const std::regex progress(R"re(\bJobProgress\s+\w+\([^,()]+,\s*"([a-z]+(?:-[a-z]+)*)"\))re");
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(QOR_SOURCE_DIR) / "launcher")) {
    const fs::path& p = entry.path();
    if (p.extension() != ".cpp" || p.string().find("/tests/") != std::string::npos) continue;
    std::string text = testing_support::read_text(p);
    for (const std::regex* pattern : {&sent, &progress})
      for (std::sregex_iterator m(text.begin(), text.end(), *pattern), end; m != end; ++m) names.insert((*m)[1]);
  }
  json::Array out;
  for (const std::string& name : names) out.emplace_back(name);
  return out;
}

TEST(Contract, WrittenForTheInterface) {
  json::Object records = written_records();
  add_answered_records(records);
  json::Array events = emitted_event_names();
  EXPECT_GE(events.size(), 19u);  // the sources were found
  json::Value contract = json::Object()
                             .add("commands", launcher::command_table_json())
                             .add("events", std::move(events))
                             .add("records", records)
                             .add("members", described_records());

  testing_support::TempDir tmp;
  const char* out = std::getenv("QOR_CONTRACT_OUT");
  fs::path file = out && *out ? fs::path(out) : tmp / "contract.json";
  fs::create_directories(file.parent_path());
  testing_support::write_text(file, json::write(contract));
  auto back = json::parse(testing_support::read_text(file));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->find("commands")->if_array()->size(), launcher::command_table().size());
}

// The exported arguments are the ones the dispatcher checks: a call without arguments is refused for the
// first exported key.
TEST(Contract, ExportedArgumentsAreTheCheckedOnes) {
  Launcher l;
  l.start();
  std::set<std::string> names;
  json::Value table = launcher::command_table_json();
  for (const json::Value& command : *table.if_array()) {
    std::string name = *command.find("name")->if_string();
    EXPECT_TRUE(names.insert(name).second) << name;
    const json::Array& args = *command.find("arguments")->if_array();
    if (!args.empty()) {
      EXPECT_EQ(l.error(name), wv::missing_argument_text(name, *args[0].find("key")->if_string()));
    }
  }
  EXPECT_EQ(names.size(), launcher::command_table().size());
}

}  // namespace
}  // namespace shell_test
