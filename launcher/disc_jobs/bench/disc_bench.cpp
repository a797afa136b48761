// Times the launcher's disc-image work on inputs that bench/disc_jobs.sh makes: the check of an image, the CHD
// job (with the time its progress reports cost) and the image search over a folder tree.
//   disc_bench check IMAGE RUNS                 best wall time of the check, and its verdict
//   disc_bench chd-job CHD DIGEST               seconds of one conversion; DIGEST is the accepted disc's MD5
//   disc_bench search HOME                      seconds of one search with HOME as the profile, no drives
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/json.hpp"
#include "launcher/disc_jobs/chd_job.hpp"
#include "launcher/disc_jobs/disc_check.hpp"
#include "launcher/disc_jobs/disc_search.hpp"
#include "platform/fake/fakes.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int check(const std::string& image, int runs) {
  double best = 1e9;
  launcher::IsoCheck verdict;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    verdict = launcher::check_disc_image(image);
    best = std::min(best, seconds_since(start));
  }
  std::printf("%.3f ms %s\n", best * 1000, common::json::write(launcher::iso_check_json(verdict)).c_str());
  return 0;
}

int chd_job(const std::string& chd, const std::string& digest) {
  launcher::ChdJob job;
  job.chd = chd;
  job.cancel = std::make_shared<std::atomic<bool>>(false);
  job.reference.boot_digest = digest;
  job.release = [] {};
  double in_events = 0;
  int events = 0;
  std::string done;
  // Each event is serialised as the application's emit would before it hands the text over.
  job.emit = [&](std::string_view name, common::json::Value payload) {
    auto start = Clock::now();
    std::string text = common::json::write(payload);
    ++events;
    if (name == "iso-chd-done") done = text;
    in_events += seconds_since(start);
  };
  auto start = Clock::now();
  launcher::chd_to_iso_job(job);
  const double total = seconds_since(start);
  std::printf("%.3f s, %d events costing %.3f ms (%.4f%% of the time)\n%s\n", total, events, in_events * 1000,
              100 * in_events / total, done.c_str());
  return done.find("\"ok\":true") != std::string::npos ? 0 : 1;
}

int search(const fs::path& home) {
  platform::fake::FakeKnownFolders folders;
  folders.folders[platform::KnownFolder::Profile] = home;
  folders.folders[platform::KnownFolder::Downloads] = home / "Downloads";
  folders.folders[platform::KnownFolder::Desktop] = home / "Desktop";
  folders.folders[platform::KnownFolder::Documents] = home / "Documents";
  launcher::DiscSearchOptions options;
  options.folders = &folders;
  options.drives = std::vector<fs::path>{};
  auto start = Clock::now();
  auto found = launcher::search_disc_images(options);
  std::printf("%.3f s %s\n", seconds_since(start), found ? found->c_str() : "(none)");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "check" && argc == 4) return check(argv[2], std::atoi(argv[3]));
  if (mode == "chd-job" && argc == 4) return chd_job(argv[2], argv[3]);
  if (mode == "search" && argc == 3) return search(argv[2]);
  std::fprintf(stderr, "usage: disc_bench check IMAGE RUNS | chd-job CHD DIGEST | search HOME\n");
  return 2;
}
