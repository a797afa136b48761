#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "launcher/shell/shell.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  int code = launcher::run(std::move(args), launcher::make_real_subsystems());
  // Detached threads (update loop, optimizer watcher) live until the process ends; end it without running
  // static destructors under them.
  std::fflush(nullptr);
  std::_Exit(code);
}
