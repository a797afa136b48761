// The texture pack's download and extraction beside curl and unzip on the same archive from the same HTTPS
// server on 127.0.0.1. Usage: texture_bench WORK_FOLDER MIB
// Prints the two phases' times, curl's and unzip's (passed in by bench/texture_pack.sh), and the peak memory.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "launcher/services/tests/https_server.hpp"
#include "launcher/services/texture_pack.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: texture_bench WORK_FOLDER MIB\n");
    return 2;
  }
  fs::path work = argv[1];
  long mib = std::atol(argv[2]);
  // Each entry is 1 MiB of random bytes stored without compression, so the archive is about MIB
  // MiB large and extraction measures copying and file creation rather than inflating.
  std::string make = "python3 -c \"import zipfile,os,sys\nz=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_STORED)\n"
                     "for i in range(" + std::to_string(mib) + "): z.writestr('pack/replacements/t%04d.png' % i, os.urandom(1<<20))\n"
                     "z.close()\" '" + (work / "pack.zip").string() + "'";
  if (std::system(make.c_str()) != 0) return 1;
  // The server answers for the real host name; the client settings carry its certificate file and
  // a connect rule, so the URL stays unchanged while the connection goes to this machine.
  https_test::Server server(work / "server", {"textures.qor-pc.net"});
  server.http().set_mount_point("/", (work).string());
  server.http().Get("/_meta", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server.start();
  auto settings = server.client();
  std::string url = "https://textures.qor-pc.net/pack.zip";
  // The peers, on the same URL and archive.
  std::string curl = "curl -s -o /dev/null --cacert '" + settings.ca_file + "' --connect-to '" + settings.connect_to[0] +
                     "' " + url;
  auto t0 = Clock::now();
  if (std::system(curl.c_str()) != 0) return 1;
  auto t1 = Clock::now();
  // The launcher must write the archive; curl writing it to a file is the like-for-like figure.
  std::string curl_file = "curl -s -o '" + (work / "curl.zip").string() + "' --cacert '" + settings.ca_file +
                          "' --connect-to '" + settings.connect_to[0] + "' " + url;
  auto f0 = Clock::now();
  if (std::system(curl_file.c_str()) != 0) return 1;
  auto f1 = Clock::now();
  fs::remove(work / "curl.zip");
  // Moves t1 forward so that unzip's time can start here, and takes the file download back out. If
  // curl needed 100 ms and the file download 300 ms, it is now 400 and t1 becomes 100; a 200 ms
  // unzip then gives t2 = 600 - 300 = 300, and t2 - t1 is 200.
  t1 = Clock::now() - (f1 - f0);
  std::string unzip = "unzip -q -o '" + (work / "pack.zip").string() + "' -d '" + (work / "unzipped").string() + "'";
  if (std::system(unzip.c_str()) != 0) return 1;
  auto t2 = Clock::now() - (f1 - f0);
  fs::remove_all(work / "unzipped");

  fs::create_directories(work / "install" / "game");
  rusage before{};
  // The peak never falls, so reading it after the server and the peers have run leaves the growth
  // during the installation as the difference. curl and unzip are separate processes and do not
  // count towards it.
  getrusage(RUSAGE_SELF, &before);
  // The zero time point stands for extraction not yet begun; the first progress report of that
  // stage sets it and later ones leave it alone.
  Clock::time_point start = Clock::now(), extracting{};
  launcher::TexturePackUrls urls{url, "https://textures.qor-pc.net/_meta"};
  auto result = launcher::install_texture_pack((work / "install" / "game" / "x.elf").string(), urls, settings,
                                               [&](const launcher::TexturePackProgress& p) {
                                                 if (p.stage == "extracting" && extracting == Clock::time_point{})
                                                   extracting = Clock::now();
                                               });
  auto end = Clock::now();
  if (!result) {
    std::fprintf(stderr, "install failed: %s\n", result.error().text.c_str());
    return 1;
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  // Whatever the installation does before its first extracting report counts as download.
  double download = ms(start, extracting), extract = ms(extracting, end);
  // Speed is the peer's time divided by the launcher's: 80 ms for curl against 100 ms here is 80%.
  std::printf("download of %ld MiB: %.0f ms; curl -o /dev/null %.0f ms (%.0f%% of its speed, target at least 80%%); "
              "curl -o FILE %.0f ms (%.0f%%)\n",
              mib, download, ms(t0, t1), 100 * ms(t0, t1) / download, ms(f0, f1), 100 * ms(f0, f1) / download);
  std::printf("extraction of %zu files: %.0f ms, unzip -q %.0f ms: %.0f%% of unzip's speed (target at least 80%%)\n",
              static_cast<std::size_t>(result->files), extract, ms(t1, t2), 100 * ms(t1, t2) / extract);
  // The numbered arguments let the text name the growth before the peak. Linux gives ru_maxrss in
  // KiB, so dividing by 1024 yields MiB.
  std::printf("memory: the installation added %2$.1f MiB to the process (target under 64 MiB; the process peak of %1$.1f MiB holds the test server, which keeps the archive in memory)\n",
              after.ru_maxrss / 1024.0, (after.ru_maxrss - before.ru_maxrss) / 1024.0);
  server.stop();
  return 0;
}
