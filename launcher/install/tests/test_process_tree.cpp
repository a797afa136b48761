#include <signal.h>
#include <sys/wait.h>

#include <sstream>

#include <gtest/gtest.h>

#include "launcher/install/process_tree.hpp"
#include "launcher/install/script_runner.hpp"
#include "launcher/install/tests/fixtures.hpp"

namespace {

using namespace install_test;

// bash running the script in the folder.
platform::ProcessOptions bash_in(const fs::path& script, const fs::path& folder) {
  platform::ProcessOptions o;
  o.program = "bash";
  o.arguments = {script.string()};
  o.working_folder = folder;
  return o;
}

TEST(ProcessTree, WalkFindsDeeperDescendantsAndSurvivesSelfParents) {
  std::vector<platform::ProcessEntry> list = {
      {.pid = 5, .parent = 1}, {.pid = 9, .parent = 7}, {.pid = 7, .parent = 5},
      {.pid = 8, .parent = 5}, {.pid = 3, .parent = 3}, {.pid = 4, .parent = 9},
  };
  EXPECT_EQ(launcher::process_tree_of(list, 5), (std::vector<std::uint32_t>{5, 7, 8, 9, 4}));
  EXPECT_EQ(launcher::process_tree_of(list, 3), (std::vector<std::uint32_t>{3}));
}

// A script that starts a tree of 20 processes (children, grandchildren, one in a session of its own) and
// records their ids.
const char* tree_script = R"(
spawn() { # depth
  if [ "$1" -gt 0 ]; then
    ( spawn $(($1 - 1)) ) &
    ( spawn $(($1 - 1)) ) &
  fi
  echo $BASHPID >> "$PWD/pids"
  while true; do sleep 1; done
}
( spawn 2 ) &   # 7 processes
( spawn 2 ) &   # 7 more
( spawn 1 ) &   # 3 more
setsid bash -c 'echo $$ >> "$PWD/pids"; while true; do sleep 1; done' &
( echo $BASHPID >> "$PWD/pids"; exec sleep 300 ) &
echo $BASHPID >> "$PWD/pids"
wait
)";

std::vector<pid_t> read_pids(const fs::path& file) {
  std::istringstream in(testing_support::read_text(file));
  std::vector<pid_t> pids;
  for (pid_t p; in >> p;) pids.push_back(p);
  return pids;
}

TEST(ProcessTree, KillEndsATreeOfTwentyAndLeavesNoZombie) {
  testing_support::TempDir tmp;
  fs::path script = tmp / "install.ps1";
  write_script(script, tree_script);
  auto root = platform::start_process(bash_in(script, tmp.path()));
  ASSERT_TRUE(root.has_value()) << root.error();
  ASSERT_TRUE(testing_support::wait_until(
      [&] { return fs::exists(tmp / "pids") && read_pids(tmp / "pids").size() == 20; }, "the tree's 20 processes"));
  std::vector<pid_t> pids = read_pids(tmp / "pids");
  auto cpu = launcher::process_tree_cpu_time(root->pid());
  EXPECT_TRUE(cpu.has_value());

  launcher::kill_process_tree(root->pid());
  auto status = root->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->signalled);
  for (pid_t p : pids) {
    if (static_cast<std::uint32_t>(p) == root->pid()) continue;
    EXPECT_TRUE(testing_support::wait_until([&] { return process_gone(p); }, "the end of " + std::to_string(p)));
  }
  std::uint32_t root_pid = root->pid();
  root->release();
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(root_pid)));
  // The loops' unrecorded sleep children were killed with the group and handed to this process as their
  // parents died; once they are collected nothing of the tree is left.
  EXPECT_TRUE(testing_support::wait_until(
      [&] {
        reap_orphans();
        return !launcher::process_tree_cpu_time(root_pid).has_value();
      },
      "the tree's end"));
  // The root is collected now: a second kill of its id finds nothing of the tree and signals nobody.
  launcher::kill_process_tree(root_pid);
}

TEST(ProcessTree, CpuTimeCountsGrandchildren) {
  testing_support::TempDir tmp;
  fs::path script = tmp / "busy.sh";
  // The grandchild burns CPU; its parent only waits.
  write_script(script,
               "( ( end=$((SECONDS+3)); while [ $SECONDS -lt $end ]; do :; done ) & wait ) &\n"
               "echo $! > \"$PWD/child\"\nwait\n");
  auto root = platform::start_process(bash_in(script, tmp.path()));
  ASSERT_TRUE(root.has_value());
  EXPECT_TRUE(testing_support::wait_until(
      [&] {
        auto t = launcher::process_tree_cpu_time(root->pid());
        return t && *t >= std::chrono::milliseconds(200);
      },
      "200 ms of CPU time"));
  launcher::kill_process_tree(root->pid());
  (void)root->wait();
  root->release();
  EXPECT_EQ(launcher::process_tree_cpu_time(4'000'000'000u), std::nullopt);
  launcher::kill_process_tree(4'000'000'000u);  // no such process: nothing happens
}

TEST(ProcessTree, CpuTimeOfAnEndedRootCountsWhatItsGroupStillRuns) {
  testing_support::TempDir tmp;
  fs::path script = tmp / "spawn.sh";
  write_script(script, "( sleep 30 ) &\necho $! > \"$PWD/child\"\nexit 0\n");
  auto root = platform::start_process(bash_in(script, tmp.path()));
  ASSERT_TRUE(root.has_value());
  ASSERT_TRUE(root->wait().has_value());  // ended, not yet collected
  ASSERT_TRUE(testing_support::wait_until([&] { return fs::exists(tmp / "child"); }, "the child's pid file"));
  EXPECT_TRUE(launcher::process_tree_cpu_time(root->pid()).has_value());
  launcher::kill_process_tree(root->pid());
  pid_t child = std::stoi(testing_support::read_text(tmp / "child"));
  EXPECT_TRUE(testing_support::wait_until([&] { return process_gone(child); }, "the child's end"));
  root->release();
}

}  // namespace
