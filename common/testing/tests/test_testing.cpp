// The shared test helpers' own rules: a test that needs a program nobody here wrote is skipped where the
// program is missing, but fails in CI, where the set-up has installed it; waiting ends when the condition
// holds, or fails naming it.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/testing.hpp"

namespace ts = testing_support;

namespace {

constexpr const char* absent = "qor-no-such-program";

// Sets CI for the scope and puts back what was there.
class CiVariable {
 public:
  explicit CiVariable(const char* value) {
    if (const char* old = std::getenv("CI")) old_ = old;
    if (value)
      ::setenv("CI", value, 1);
    else
      ::unsetenv("CI");
  }
  ~CiVariable() {
    if (old_)
      ::setenv("CI", old_->c_str(), 1);
    else
      ::unsetenv("CI");
  }
  CiVariable(const CiVariable&) = delete;
  CiVariable& operator=(const CiVariable&) = delete;

 private:
  std::optional<std::string> old_;
};

void test_needing(const char* program, bool& reached_the_end) {
  QOR_REQUIRE_PROGRAMS("sh", program);
  reached_the_end = true;
}

struct Outcome {
  std::vector<testing::TestPartResult::Type> results;
  std::string message;
  bool reached_the_end = false;
};

Outcome run_test_needing(const char* program, const char* ci) {
  CiVariable scoped(ci);
  testing::TestPartResultArray results;
  Outcome outcome;
  {
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    test_needing(program, outcome.reached_the_end);
  }
  for (int i = 0; i < results.size(); ++i) {
    outcome.results.push_back(results.GetTestPartResult(i).type());
    outcome.message += results.GetTestPartResult(i).message();
  }
  return outcome;
}

}  // namespace

TEST(MissingTool, SkipsOutsideCiAndFailsInCi) {
  using Type = testing::TestPartResult::Type;
  const std::string reason = std::string(absent) + " is not installed";
  const std::string in_ci = reason + "; in CI (CI=true) every tool the set-up installs must be here";
  struct Case {
    const char* ci;
    const char* program;
    std::vector<Type> results;
    std::string message;
  } cases[] = {
      {nullptr, "sh", {}, ""},
      {"true", "sh", {}, ""},
      {nullptr, absent, {Type::kSkip}, reason},
      {"", absent, {Type::kSkip}, reason},
      {"false", absent, {Type::kSkip}, reason},
      {"true", absent, {Type::kFatalFailure}, in_ci},
      {"1", absent, {Type::kFatalFailure}, in_ci},
  };
  for (const auto& c : cases) {
    const Outcome got = run_test_needing(c.program, c.ci);  // before the trace, which would join its texts
    SCOPED_TRACE(std::string("CI=") + (c.ci ? c.ci : "(unset)") + ", " + c.program);
    EXPECT_EQ(got.results, c.results);
    // A failure's text is gtest's own "Failed" line, then ours.
    if (c.message.empty())
      EXPECT_EQ(got.message, "");
    else
      EXPECT_TRUE(got.message.ends_with(c.message)) << got.message;
    EXPECT_EQ(got.reached_the_end, c.results.empty());
  }
}

TEST(MissingTool, NamesEveryMissingProgram) {
  EXPECT_EQ(ts::missing_programs({"sh", "env"}), "");
  EXPECT_EQ(ts::missing_programs({absent, "sh", "qor-other-missing"}),
            std::string(absent) + ", qor-other-missing are not installed");
}

// Waiting for a condition: success as soon as it holds, however late; a failure that names what was awaited
// when it never does.
TEST(WaitUntil, SucceedsWhenTheConditionComesAndNamesItWhenItNeverDoes) {
  EXPECT_TRUE(ts::wait_until([] { return true; }, "nothing"));
  std::atomic<bool> set{false};
  int asked = 0;
  std::thread setter;
  auto result = ts::wait_until(
      [&] {
        // The flag is set only after the second answer, a no, so the helper has to ask again.
        const bool answer = set.load();
        if (++asked == 2) setter = std::thread([&] { set = true; });
        return answer;
      },
      "the flag");
  setter.join();
  EXPECT_TRUE(result);
  EXPECT_GE(asked, 3);
  const auto never = ts::wait_until([] { return false; }, "a flag nobody sets", std::chrono::milliseconds(10));
  EXPECT_FALSE(never);
  EXPECT_EQ(std::string(never.message()), "gave up waiting for a flag nobody sets after 0 s");
}

TEST(LastHolder, TrueOnceEveryOtherCopyIsGone) {
  auto held = std::make_shared<int>(7);
  std::atomic<bool> may_end{false};
  std::thread worker([copy = held, &may_end] {
    while (!may_end.load()) std::this_thread::yield();
  });
  EXPECT_FALSE(ts::last_holder(held));
  may_end = true;
  worker.join();  // the thread's copy goes with it
  EXPECT_TRUE(ts::last_holder(held));
}
