#include "tool/commands.hpp"

#include "common/text.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// UTF-16 to UTF-8. A lone surrogate keeps its three-byte form, which is not valid UTF-8, so the command line
// refuses the argument instead of naming a different file.
std::string to_utf8(const wchar_t* text) {
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  return common::utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(text)),
                               common::LoneSurrogate::keep);
}

}  // namespace

// The arguments come from the wide command line, so every file name the user can type reaches the tool. Output
// is the same bytes as on other systems: UTF-8 text with "\n" line ends (binary streams; a console is switched
// to UTF-8 for the run and switched back afterwards).
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(to_utf8(argv[i]));
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  const UINT code_page = ::GetConsoleOutputCP();
  if (code_page != 0) ::SetConsoleOutputCP(CP_UTF8);
  const int status = tool::run_command_line(args);
  std::fflush(stdout);
  std::fflush(stderr);
  if (code_page != 0) ::SetConsoleOutputCP(code_page);
  return status;
}

#else

#include <csignal>

int main(int argc, char** argv) {
  // A write past the file-size limit (ulimit -f) would kill the process without a word, leaving its temporary
  // file behind; ignored, the write fails with EFBIG and the command reports it and cleans up as after any
  // failed write.
  std::signal(SIGXFSZ, SIG_IGN);
  return tool::run_command_line(argc, argv);
}

#endif
