// The RetroAchievements credential in a real Secret Service: a private session bus with gnome-keyring,
// whose login keyring is created and unlocked with a known password.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.hpp"

namespace shell_test {
namespace {

// The inner and trailing spaces matter: the stored password is compared whole, so trimming it as
// the user name is trimmed would fail the test.
constexpr const char* password = "Pa55-w0rd with spaces ";

// Starts a program with the input on its standard input and its output discarded, without waiting
// for it. The caller owns the returned process and must reap it; -1 means that none was started.
pid_t spawn_with_input(const std::vector<std::string>& argv, const std::string& input) {
  int fds[2];
  // With close-on-exec both pipe ends vanish from the child at execvp, while the dup2 copy on
  // descriptor 0 stays. A write end left open in the child would keep it from ever seeing end of
  // input.
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[0], 0);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails. _exit leaves without running the exit handlers copied from
    // the test process.
    _exit(127);
  }
  close(fds[0]);
  if (!input.empty()) (void)!write(fds[1], input.data(), input.size());
  // Closing the last write end gives the reader its end of input, which marks where the password
  // stops.
  close(fds[1]);
  return pid;
}

// One bus and one keyring serve the whole suite through static members. A failed suite setup
// leaves its reason in skip_reason, and SetUp acts on it before each test.
class SecretService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing_support::have_program("dbus-daemon") || !testing_support::have_program("gnome-keyring-daemon")) {
      skip_reason = "dbus-daemon or gnome-keyring-daemon is not installed";
      return;
    }
    tmp = new testing_support::TempDir();
    fs::create_directories(*tmp / "home");
    fs::create_directories(*tmp / "runtime");
    // The XDG rules ask for a runtime folder that only its owner can enter.
    fs::permissions(*tmp / "runtime", fs::perms::owner_all);
    ::setenv("HOME", (*tmp / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (*tmp / "home" / "share").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (*tmp / "runtime").c_str(), 1);
    ::unsetenv("DISPLAY");
    // Both prints go to standard output, the address on the first line and the process number on
    // the second. With --fork the command returns once the bus runs by itself.
    auto bus = testing_support::run({"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"});
    std::istringstream lines(bus.out);
    std::string address, pid;
    std::getline(lines, address);
    std::getline(lines, pid);
    if (bus.exit_code != 0 || address.empty()) {
      skip_reason = "no private D-Bus session: " + bus.err;
      return;
    }
    bus_pid = std::stoi(pid);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // Staying in the foreground keeps the daemon a direct child, so the teardown can signal it and
    // wait for it.
    keyring_pid = spawn_with_input({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                                   "keyring-password");
    // A started process doesn't yet serve requests, so the bus is asked until the secrets name has
    // an owner.
    auto serving = testing_support::wait_until(
        [] {
          auto owner = testing_support::run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                             "string:org.freedesktop.secrets"});
          return owner.out.find("boolean true") != std::string::npos;
        },
        "gnome-keyring on the private bus");
    if (!serving) skip_reason = "gnome-keyring did not come up on the private bus";
  }

  static void TearDownTestSuite() {
    // The check matters: the unset value is -1, and kill with -1 signals every process the user
    // may signal.
    if (keyring_pid > 0) {
      kill(keyring_pid, SIGTERM);
      waitpid(keyring_pid, nullptr, 0);
    }
    // Not waited for, since the bus detached itself and is no child of this process.
    if (bus_pid > 0) kill(bus_pid, SIGTERM);
    delete tmp;
    tmp = nullptr;
  }

  void SetUp() override {
    QOR_REQUIRE_PROGRAMS("dbus-daemon", "gnome-keyring-daemon");
    if (!skip_reason.empty()) QOR_MISSING_TOOL(skip_reason);
  }

  // Reads through a separate program, so a store that merely remembered what it wrote would not
  // pass.
  static std::string lookup() {
    return testing_support::run({"secret-tool", "lookup", "target", "PC/QorValen/RetroAchievements"}).out;
  }

  static inline testing_support::TempDir* tmp = nullptr;
  static inline std::string skip_reason;
  static inline pid_t bus_pid = -1, keyring_pid = -1;
};

// An error ends the walk and counts as not found. Only regular files are read, because opening a
// pipe or socket could hang or fail.
bool tree_holds(const fs::path& root, std::string_view needle) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec) && testing_support::read_text(it->path()).find(needle) != std::string::npos)
      return true;
  }
  return false;
}

TEST_F(SecretService, PasswordLivesInTheKeyringOnly) {
  Launcher l;
  l.credentials.reset();
  l.start();
  // The launcher's own store: the Secret Service of the session.
  auto store = platform::make_secret_service_store();
  l.state().subsystems.credentials = std::shared_ptr<platform::CredentialStore>(std::move(store));
  // The check of the emitted events below then covers just those from the saving onward.
  l.control->clear_emits();

  EXPECT_EQ(l.value("ra_save_credential", json::Object().add("user", " Player ").add("password", password)),
            json::Value(true));
  EXPECT_EQ(lookup(), password);
  // Saved as " Player " and found as "  player ": blanks around the name and its case don't count.
  EXPECT_EQ(l.value("ra_has_credential", json::Object().add("user", "  player ")), json::Value(true));
  EXPECT_EQ(launcher::read_ra_credential(*l.state().subsystems.credentials, "PLAYER"), password);
  EXPECT_EQ(l.value("ra_has_credential", json::Object().add("user", "other")), json::Value(false));

  // Another user name replaces the one credential.
  EXPECT_EQ(l.value("ra_save_credential", json::Object().add("user", "Second").add("password", "pw2")),
            json::Value(true));
  auto all = testing_support::run({"secret-tool", "search", "--all", "target", "PC/QorValen/RetroAchievements"});
  // Counts the bracket that opens each found item, in both output streams. A second save that
  // added an item would give 2.
  EXPECT_EQ(std::count(all.err.begin(), all.err.end(), '[') + std::count(all.out.begin(), all.out.end(), '['), 1)
      << all.out << all.err;
  EXPECT_EQ(lookup(), "pw2");

  EXPECT_FALSE(tree_holds(*tmp / "home", password));
  EXPECT_FALSE(tree_holds(l.tmp.path(), password));
  // Looks for the opening characters alone, so a cut-off password would be noticed too.
  for (const auto& e : l.control->emits()) EXPECT_EQ(json::write(e.payload).find("Pa55"), std::string::npos);

  EXPECT_EQ(l.value("ra_clear_credential"), json::Value(true));
  // The second clear finds nothing left and answers false, without an error.
  EXPECT_EQ(l.value("ra_clear_credential"), json::Value(false));
  EXPECT_EQ(lookup(), "");
}

TEST(SecretServiceMissing, StoreAnswersNoneAndWritesNoFile) {
  // This style runs the test binary anew for the child, so the changed environment never reaches
  // the other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 0 only if the write reports failure, the read finds nothing and no file
  // holds the secret. It removes its folder by hand because _Exit runs no destructors.
  EXPECT_EXIT(
      {
        testing_support::TempDir tmp;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
        ::unsetenv("DISPLAY");
        ::setenv("HOME", tmp.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (tmp / "share").c_str(), 1);
        auto store = platform::make_secret_service_store();
        bool wrote = store->write("PC/QorValen/RetroAchievements", {"Player", "plain-secret"});
        bool found = store->read("PC/QorValen/RetroAchievements").has_value();
        bool files = tree_holds(tmp.path(), "plain-secret");
        std::error_code ec;
        fs::remove_all(tmp.path(), ec);
        std::_Exit(wrote || found || files ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace shell_test
