#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "launcher/shell/shell.hpp"

int main(int argc, char** argv) {
  // A write past the file-size limit (ulimit -f) would kill the launcher without a word, leaving a temporary
  // file behind; ignored, the write fails with EFBIG and the save reports it and cleans up as after any
  // failed write.
#ifdef SIGXFSZ
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  std::vector<std::string> args(argv, argv + argc);
  int code = launcher::run(std::move(args), launcher::make_real_subsystems());
  // Detached threads (update loop, optimizer watcher) live until the process ends; end it without running
  // static destructors under them.
  std::fflush(nullptr);
  std::_Exit(code);
}
