#include <cstdio>

#include "tool/commands.hpp"

namespace tool {

int run_command_line(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return run_command_line(args);
}

int run_command_line(std::span<const std::string>) {
  std::fputs("not built yet\n", stderr);
  return 2;
}

std::vector<std::string_view> positional_arguments(std::span<const std::string> args) {
  std::vector<std::string_view> out;
  for (const auto& a : args) out.push_back(a);
  return out;
}

}  // namespace tool
