// Test stand-in for PowerShell, put first on PATH by the tests. It takes exactly the call that runs a kit
// script:
//   pwsh -NoProfile -ExecutionPolicy Bypass -Command "<preamble> & '<script>' <arguments>; <exit-code tail>"
// parses the command text the way PowerShell would for this form (single-quoted literals in which a doubled
// quote character stands for one, bare tokens without any character PowerShell gives a meaning), and replaces
// itself with bash running the script with the parsed arguments, so the script's exit code is the process's.
// Anything else is refused with exit code 90 and a message on standard error, so a quoting fault in the
// launcher fails a test instead of passing by accident.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view preamble =
    "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; $global:LASTEXITCODE=0; & ";
constexpr std::string_view tail = "; if (-not $?) { exit 1 }; exit $LASTEXITCODE";

[[noreturn]] void refuse(const std::string& why) {
  std::fprintf(stderr, "pwsh stand-in: %s\n", why.c_str());
  std::exit(90);
}

// The length of a single-quote character at text[i] (U+0027, U+2018..U+201B), or 0.
std::size_t quote_at(std::string_view text, std::size_t i) {
  if (i >= text.size()) return 0;
  if (text[i] == '\'') return 1;
  if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
      static_cast<unsigned char>(text[i + 1]) == 0x80) {
    unsigned char c = static_cast<unsigned char>(text[i + 2]);
    if (c >= 0x98 && c <= 0x9B) return 3;
  }
  return 0;
}

// A literal starting at text[i] (a quote character); i ends after its closing quote.
std::string literal(std::string_view text, std::size_t& i) {
  std::size_t q = quote_at(text, i);
  if (!q) refuse("expected a quoted literal");
  i += q;
  std::string out;
  for (;;) {
    if (i >= text.size()) refuse("unterminated literal");
    if (std::size_t a = quote_at(text, i)) {
      if (std::size_t b = quote_at(text, i + a)) {
        out.append(text.substr(i, a));  // a doubled quote stands for its first character
        i += a + b;
        continue;
      }
      i += a;
      return out;
    }
    out += text[i++];
  }
}

bool bare_token_char(unsigned char c) {
  if (c >= 0x80) return false;  // keep bare tokens plain ASCII: the launcher quotes everything else
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == ':' || c == '/' || c == '\\' || c == '+';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 || std::strcmp(argv[1], "-NoProfile") != 0 || std::strcmp(argv[2], "-ExecutionPolicy") != 0 ||
      std::strcmp(argv[3], "Bypass") != 0 || std::strcmp(argv[4], "-Command") != 0)
    refuse("unexpected argument form");
  std::string_view text(argv[5]);
  if (!text.starts_with(preamble)) refuse("missing UTF-8 console preamble");
  std::size_t i = preamble.size();
  std::string script = literal(text, i);
  std::vector<std::string> args;
  for (;;) {
    if (text.substr(i) == tail) break;
    if (i >= text.size() || text[i] != ' ')
      refuse("expected a space or the exit-code tail at offset " + std::to_string(i));
    ++i;
    if (text.substr(i, 1) == ";") {
      if (text.substr(i - 1) != std::string(" ") + std::string(tail)) refuse("unexpected text before the tail");
      break;
    }
    if (quote_at(text, i)) {
      args.push_back(literal(text, i));
    } else {
      std::size_t start = i;
      while (i < text.size() && bare_token_char(static_cast<unsigned char>(text[i]))) ++i;
      if (i == start) refuse("unexpected character at offset " + std::to_string(i));
      args.emplace_back(text.substr(start, i - start));
    }
  }
  std::vector<char*> bash_argv;
  std::string bash = "bash";
  bash_argv.push_back(bash.data());
  bash_argv.push_back(script.data());
  for (std::string& a : args) bash_argv.push_back(a.data());
  bash_argv.push_back(nullptr);
  ::execvp("bash", bash_argv.data());
  std::perror("pwsh stand-in: bash");
  return 1;
}
