// Times a session report export over 50 MiB of logs (cut to their budgets) and prints the peak memory beside
// twice the sum of the budgets. Usage: report_bench WORK_FOLDER
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "launcher/report/report.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: report_bench WORK_FOLDER\n");
    return 2;
  }
  fs::path work = argv[1];
  fs::create_directories(work / "data" / "logs");
  // The names match those the export looks for, so the files are picked up. 20 + 20 + 4 + 2 + 2 +
  // 2 makes the 50 MiB, and each file is larger than its budget, so each one goes through the cut.
  struct Log {
    const char* name;
    std::size_t mib;
  } logs[] = {{"last.log", 20},    {"previous.log", 20}, {"install.log", 4},
              {"optimize.log", 2}, {"update.log", 2},    {"kit.log", 2}};
  std::string line = "[1767225600] building module 0123 of 4096: /home/player/games/qor/build/src/module.cpp ok\n";
  for (const Log& l : logs) {
    std::ofstream out(work / "data" / "logs" / l.name, std::ios::binary);
    // The shift turns MiB into bytes. Whole lines are written, so a file can end a little past its
    // size, by less than one line.
    for (std::size_t written = 0; written < l.mib << 20; written += line.size()) out << line;
  }
  launcher::ReportContext context;
  context.dataDirs = launcher::DataDirs{work / "data", work / "cache"};
  context.settings = launcher::default_settings();
  context.launcherVersion = "bench";
  launcher::SystemInfo system = launcher::collect_system_info();
  // ru_maxrss is a high-water mark that never falls, so the difference of two readings shows only
  // how far the export raised the peak.
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  auto t0 = std::chrono::steady_clock::now();
  auto exported = launcher::export_report(context, system, launcher::launcher_environment());
  auto t1 = std::chrono::steady_clock::now();
  if (!exported) {
    std::fprintf(stderr, "export failed: %s\n", exported.error().c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Kept by hand in step with report_logs in report.cpp: the sum is 12, which makes the printed
  // target 24 MiB.
  double budgets_mib = 4 + 4 + 1 + 1 + 1 + 1;
  std::printf(
      "export of 50 MiB of logs: %.0f ms (target under 1000 ms); peak memory %.1f MiB, %.1f MiB more than "
      "before the export (target under %.0f MiB)\n",
      std::chrono::duration<double, std::milli>(t1 - t0).count(), usage.ru_maxrss / 1024.0,
      (usage.ru_maxrss - before.ru_maxrss) / 1024.0, 2 * budgets_mib);
  return 0;
}
