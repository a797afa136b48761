#pragma once
// Fake kits and the PowerShell stand-in for the installation tests. A fake kit's install.ps1 is a bash script
// (the stand-in runs it with bash) that speaks the install protocol.
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/json.hpp"
#include "common/testing/testing.hpp"

namespace install_test {

namespace fs = std::filesystem;
namespace json = common::json;

// Puts the stand-in first on PATH once, before any test starts a thread, and makes this process the reaper
// of orphaned descendants so that tests can collect what a killed tree leaves behind.
inline const bool path_ready = [] {
  std::string path = QOR_FAKE_PWSH_DIR;
  if (const char* old = std::getenv("PATH")) path += std::string(":") + old;
  ::setenv("PATH", path.c_str(), 1);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  return true;
}();

inline void write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  testing_support::write_text(path, "#!/bin/bash\n" + body);
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

// Writes a file, making its folders first.
inline void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  testing_support::write_text(path, text);
}
inline void put(const fs::path& path, const std::vector<unsigned char>& bytes) {
  fs::create_directories(path.parent_path());
  testing_support::write_bytes(path, bytes);
}

// Whether the process is gone: collected, or never ours and no longer listed.
inline bool process_gone(pid_t pid) {
  siginfo_t info{};
  (void)::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
  return !fs::exists("/proc/" + std::to_string(pid));
}

// Collects every ended process that was handed to this reaper (only while the test holds no unreleased
// process of its own).
inline void reap_orphans() {
  siginfo_t info{};
  while (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) info = siginfo_t{};
}

}  // namespace install_test
