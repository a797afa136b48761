/*
 * Starts real bash processes to check how start_process applies environment, working folder and
 * stream targets, and what the returned object reports as the child runs, ends or is killed. Each
 * test builds its options, mostly with bash(), and adds streams before the start. Piped output is
 * taken once and read to its end before wait, and the process id stays reserved until release.
 */
#include <gtest/gtest.h>

#include "common/testing/testing.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;

platform::ProcessOptions bash(std::string script) {
  platform::ProcessOptions o;
  o.program = "bash";
  o.arguments = {"-c", std::move(script)};
  return o;
}

// A read of zero bytes ends the loop, which happens at the end of the output or after an
// interrupt.
std::string read_all(platform::PipeReader& r) {
  std::string out;
  std::uint8_t buffer[512];
  while (std::size_t n = r.read(buffer)) out.append(reinterpret_cast<const char*>(buffer), n);
  return out;
}

TEST(Process, EnvironmentFolderFilesAndStatus) {
  testing_support::TempDir tmp;
  // ${HOME-unset} prints "unset" only if HOME is missing, so an empty HOME would not pass.
  auto o = bash("echo \"$QOR_PROBE|${HOME-unset}|$PWD\"; echo err >&2; exit 5");
  o.environment = platform::environment_with({"QOR_PROBE=a b"}, {"HOME"});
  o.working_folder = tmp.path();
  o.output = platform::StreamTarget::pipe();
  o.error = platform::StreamTarget::truncate(tmp / "err.log");
  auto p = platform::start_process(o);
  ASSERT_TRUE(p.has_value()) << p.error();
  auto out = p->take_output();
  ASSERT_TRUE(out);
  EXPECT_EQ(read_all(*out), "a b|unset|" + tmp.path().string() + "\n");
  EXPECT_EQ(p->wait(), (platform::ExitStatus{5, false}));
  // The status is kept, so asking again gives the same answer.
  EXPECT_EQ(p->try_wait(), (platform::ExitStatus{5, false}));
  EXPECT_EQ(testing_support::read_text(tmp / "err.log"), "err\n");
  EXPECT_EQ(std::getenv("QOR_PROBE"), nullptr) << "the launcher's own environment stays as it was";
  // The process stays reserved until it is released.
  std::uint32_t pid = p->pid();
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(pid)));
  p->release();
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

TEST(Process, KillTerminateAndOwnGroup) {
  auto p = platform::start_process(bash("sleep 60"));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->try_wait(), std::nullopt);
  auto list = platform::list_processes();
  ASSERT_TRUE(list.has_value());
  bool own_group = false;
  // A group equal to the process id means the child leads its own group.
  for (const auto& e : *list) own_group |= e.pid == p->pid() && e.group == p->pid();
  EXPECT_TRUE(own_group);
  p->terminate();
  // An end by signal is reported as 128 plus the signal number: 143 for SIGTERM here, 137 for
  // SIGKILL below.
  EXPECT_EQ(p->wait(), (platform::ExitStatus{128 + 15, true}));
  auto q = platform::start_process(bash("sleep 60"));
  ASSERT_TRUE(q.has_value());
  q->kill();
  EXPECT_EQ(q->wait(), (platform::ExitStatus{128 + 9, true}));
}

TEST(Process, MissingProgramAndAppendedOutput) {
  testing_support::TempDir tmp;
  platform::ProcessOptions missing;
  missing.program = "qor-no-such-program";
  // A program that cannot be found fails the start itself, not as an exit status of a child.
  auto r = platform::start_process(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No such file or directory");
  for (int i = 0; i < 2; ++i) {
    auto o = bash("echo line");
    o.output = platform::StreamTarget::append(tmp / "out.log");
    auto p = platform::start_process(o);
    ASSERT_TRUE(p.has_value());
    (void)p->wait();
  }
  EXPECT_EQ(testing_support::read_text(tmp / "out.log"), "line\nline\n");
}

TEST(Process, InterruptedReaderHandsOutWhatWaitsThenStops) {
  testing_support::TempDir tmp;
  // The mark is made once the line is in the pipe (echo returns when the pipe holds it).
  auto o = bash("echo ready; : > '" + (tmp / "written").string() + "'; exec sleep 60");
  o.output = platform::StreamTarget::pipe();
  auto p = platform::start_process(o);
  ASSERT_TRUE(p.has_value());
  auto out = p->take_output();
  ASSERT_TRUE(testing_support::wait_until([&] { return fs::exists(tmp / "written"); }, "the line in the pipe"));
  out->interrupt();
  EXPECT_EQ(read_all(*out), "ready\n");
  p->kill();
  (void)p->wait();
}

}  // namespace
