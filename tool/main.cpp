#include "tool/commands.hpp"

int main(int argc, char** argv) { return tool::run_command_line(argc, argv); }
