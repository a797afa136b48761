#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/testing/testing.hpp"
#include "platform/desktop/shell_open.hpp"

namespace {

namespace fs = std::filesystem;

TEST(FileUri, OnlyAbsoluteLocalPaths) {
  EXPECT_EQ(platform::file_uri_for("/home/p/My Games/a#b?c%d").value(), "file:///home/p/My%20Games/a%23b%3Fc%25d");
  EXPECT_EQ(platform::file_uri_for("/").value(), "file:///");
  for (std::string_view bad : {"", "https://x", "relative", "./x", "file:///etc", "~/x", "C:\\Games"})
    EXPECT_FALSE(platform::file_uri_for(bad).has_value()) << bad;
  EXPECT_FALSE(platform::file_uri_for(std::string_view("/a\0b", 4)).has_value());
}

// The real default-handler launch, with a desktop whose folder and web handlers are test programs that
// record what they were given. Run in a child process so GIO reads this desktop from its first use.
TEST(SystemOpener, OpensFoldersAsFileUrisAndNeverWebAddresses) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testing_support::TempDir tmp;
        fs::path apps = tmp / "data" / "applications";
        fs::create_directories(apps);
        fs::create_directories(tmp / "config");
        fs::create_directories(tmp / "target dir");
        auto handler = [&](const std::string& name, const fs::path& record) {
          testing_support::write_text(apps / (name + ".desktop"), "[Desktop Entry]\nType=Application\nName=" + name +
                                                                      "\nExec=/bin/sh -c 'printf %%s \"$1\" > " +
                                                                      record.string() + "' sh %u\n");
        };
        handler("folders", tmp / "folder.txt");
        handler("browser", tmp / "browser.txt");
        testing_support::write_text(tmp / "config" / "mimeapps.list",
                                    "[Default Applications]\ninode/directory=folders.desktop\n"
                                    "x-scheme-handler/https=browser.desktop\nx-scheme-handler/http=browser.desktop\n");
        ::setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (tmp / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (tmp / "config").c_str(), 1);
        // The handlers GIO starts are handed to this process when their parents end, so that the moment
        // every one has ended can be seen: by then each has written what it records.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        int failures = 0;
        if (platform::system_opener().open_path("https://x").has_value()) failures |= 1;
        if (platform::system_opener().open_path("relative/dir").has_value()) failures |= 2;
        if (!platform::system_opener().open_path((tmp / "target dir").string()).has_value()) failures |= 4;
        if (!testing_support::wait_until(
                [] {
                  pid_t ended;
                  while ((ended = ::waitpid(-1, nullptr, WNOHANG)) > 0) {}
                  return ended < 0 && errno == ECHILD;
                },
                "the handlers' end"))
          failures |= 32;
        // The handler receives the folder itself (GIO may hand a local file:// URI over as its path).
        std::string got = testing_support::read_text(tmp / "folder.txt");
        std::string path = (tmp / "target dir").string();
        if (got != path && got != "file://" + path.replace(path.find(' '), 1, "%20")) failures |= 8;
        if (fs::exists(tmp / "browser.txt")) failures |= 16;
        std::error_code ec;
        fs::remove_all(tmp.path(), ec);
        std::_Exit(failures);
      },
      ::testing::ExitedWithCode(0), "");
}

// The desktop folder of a shortcut comes from user-dirs.dirs; a pipe in that file's place is not waited on.
TEST(Shortcut, APipeForTheUserFoldersFileIsNotWaitedOn) {
  testing_support::TempDir tmp;
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", (tmp / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1);
  testing_support::Fifo fifo(tmp / "config" / "user-dirs.dirs");
  std::optional<std::filesystem::path> folder;
  EXPECT_TRUE(fifo.answers_without_help([&] { folder = platform::shortcut_folder(true); }, std::chrono::seconds(5)));
  EXPECT_EQ(folder, tmp / "home" / "Desktop");
  ::setenv("HOME", saved.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
