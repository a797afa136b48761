// Checks of the Windows implementations behind common/ and platform/ (text case mapping without ICU, file
// identity, atomic outputs, moves, wide file names, processor count), run under Wine by the Windows test stage.
// It prints one line per failed check and exits 1 when any failed.
#include <windows.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "common/tests/case_mapping_cases.hpp"
#include "common/text.hpp"
#include "common/cpu.hpp"

namespace {

int failures = 0;

void check(bool ok, const char* what, int line) {
  if (!ok) {
    std::fprintf(stderr, "FAILED line %d: %s\n", line, what);
    ++failures;
  }
}
#define CHECK(x) check(static_cast<bool>(x), #x, __LINE__)

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string read_all(const common::fs::path& path) {
  auto bytes = common::read_file(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<unreadable>");
}

void case_mapping() {
  using common::to_lower_full;
  using common::to_upper_full;
  for (const auto& c : common::test_cases::CASE_MAPPING_CASES) {
    check(to_upper_full(c.in) == c.upper, c.in, __LINE__);
    check(to_lower_full(c.in) == c.lower, c.in, __LINE__);
  }
}

void files(const common::fs::path& dir) {
  namespace fs = common::fs;
  using namespace common;

  // Wide names survive the round trip through UTF-8.
  const fs::path wide = dir / path_from_utf8("\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80.txt");
  CHECK(!write_file_atomic(wide, std::string_view("x"), part_path(wide)));
  CHECK(read_all(wide) == "x");
  bool listed = false;
  for (const auto& entry : fs::directory_iterator(dir))
    listed |= path_to_utf8(entry.path().filename()) == "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80.txt";
  CHECK(listed);

  // Identity, not spelling.
  const fs::path a = dir / "a";
  CHECK(!write_file_atomic(a, std::string_view("abc"), dir / "a.tmp"));
  fs::create_directory(dir / "sub");
  std::error_code ec;
  fs::create_hard_link(a, dir / "b", ec);
  CHECK(!ec);
  CHECK(same_file(a, dir / "sub" / ".." / "a"));
  CHECK(same_file(a, dir / "b"));
  CHECK(same_file(a, dir / "A"));  // names are case-insensitive here
  CHECK(!same_file(a, wide));
  CHECK(!same_file(a, dir / "missing"));
  CHECK(file_identity(dir).has_value());

  // Errors read as on other systems.
  auto missing = read_file(dir / "missing");
  CHECK(!missing && missing.error() == std::make_error_code(std::errc::no_such_file_or_directory));
  CHECK(!missing && path_error_text("missing", missing.error()) == "missing: No such file or directory");
  auto folder = read_file(dir / "sub");
  CHECK(!folder && folder.error() == std::make_error_code(std::errc::is_a_directory));
  auto big = read_file(a, 2);
  CHECK(!big && big.error() == std::make_error_code(std::errc::file_too_large));
  CHECK(read_all(a) == "abc");

  // Moves.
  CHECK(!write_file_atomic(dir / "t", std::string_view("1"), dir / "t.tmp"));
  CHECK(!write_file_atomic(dir / "exists", std::string_view("2"), dir / "exists.tmp"));
  CHECK(rename_no_replace(dir / "t", dir / "exists") == std::make_error_code(std::errc::file_exists));
  CHECK(read_all(dir / "exists") == "2");
  CHECK(!rename_no_replace(dir / "t", dir / "fresh"));
  CHECK(read_all(dir / "fresh") == "1");
  CHECK(!replace_file(dir / "fresh", dir / "exists"));
  CHECK(read_all(dir / "exists") == "1");
  CHECK(!fs::exists(dir / "fresh"));
  CHECK(!sync_file(dir / "exists"));
  CHECK(replace_file(dir / "exists", dir / "sub"));  // a folder is never replaced
  CHECK(fs::is_directory(dir / "sub"));

  // Atomic outputs: positioned writes from several threads, commit over an existing file, discard.
  {
    auto out = AtomicOutput::create(dir / "out.bin", dir / "out.bin.part");
    CHECK(out.has_value());
    if (out) {
      std::vector<std::thread> writers;
      for (int t = 0; t < 4; ++t)
        writers.emplace_back([&out, t] {
          std::string block(4096, static_cast<char>('a' + t));
          for (int k = t; k < 64; k += 4) (void)out->write_at(std::uint64_t(k) * 4096, bytes_of(block));
        });
      for (auto& w : writers) w.join();
      CHECK(fs::exists(dir / "out.bin.part"));
      CHECK(!out->commit());
    }
  }
  const std::string written = read_all(dir / "out.bin");
  CHECK(written.size() == 64 * 4096);
  bool blocks_ok = written.size() == 64 * 4096;
  for (std::size_t k = 0; blocks_ok && k < 64; ++k)
    blocks_ok = written.find_first_not_of(static_cast<char>('a' + k % 4), k * 4096) >= (k + 1) * 4096;
  CHECK(blocks_ok);
  CHECK(!fs::exists(dir / "out.bin.part"));
  {
    auto out = AtomicOutput::create(dir / "out.bin", dir / "out.bin.part");
    CHECK(out && !out->write(bytes_of("new")) && out->written() == 3);
  }  // dropped without commit
  CHECK(!fs::exists(dir / "out.bin.part"));
  CHECK(read_all(dir / "out.bin").size() == 64 * 4096);
  {
    auto out = AtomicOutput::create(dir / "out.bin", dir / "out.bin.part");
    CHECK(out && !out->write(bytes_of("new")) && !out->write(bytes_of("er")) && !out->commit_unsynced());
  }
  CHECK(read_all(dir / "out.bin") == "newer");
}

// Runs the console tool with a wide command line and returns its exit code (-1 when it cannot be started).
int run_tool(const std::wstring& exe, const std::wstring& arguments) {
  std::wstring command_line = L"\"" + exe + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE null = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr);
  startup.hStdInput = startup.hStdOutput = startup.hStdError = null;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
    ::CloseHandle(null);
    return -1;
  }
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  ::CloseHandle(null);
  return static_cast<int>(code);
}

// The tool's wide entry: arguments arrive as UTF-16; a lone surrogate cannot name a file and is a usage error
// (exit 2), while any valid name, outside the BMP too, reaches the sub-command (a missing CHD: exit 1).
void wide_arguments(const std::wstring& exe) {
  CHECK(run_tool(exe, L"chd-info missing-\U0001F600.chd") == 1);
  CHECK(run_tool(exe, std::wstring(L"chd-info missing-") + wchar_t(0xD800) + L".chd") == 2);
  CHECK(run_tool(exe, L"\"chd-info\" \"a b\" c") == 2);  // quoting splits as the C runtime does: 3 arguments
  CHECK(run_tool(exe, L"--help") == 0);
}

}  // namespace

// With the path of discwright.exe as its argument it also checks the tool's wide command line.
int wmain(int argc, wchar_t** argv) {
  if (argc > 1) wide_arguments(argv[1]);

  case_mapping();

  wchar_t temp[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
  const common::fs::path dir =
      common::fs::path(std::wstring(temp, n)) / ("qor-selftest-" + std::to_string(::GetCurrentProcessId()));
  std::error_code ec;
  common::fs::remove_all(dir, ec);
  common::fs::create_directories(dir);
  files(dir);
  common::fs::remove_all(dir, ec);

  CHECK(common::processor_count() >= 1);

  std::printf("win32 selftest: %s\n", failures == 0 ? "all checks passed" : "FAILED");
  return failures == 0 ? 0 : 1;
}
