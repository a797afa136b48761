// The texture pack's download beside curl, and its extraction beside unzip, on one archive from one HTTPS
// server on 127.0.0.1. Usage: texture_bench WORK_FOLDER MIB [RUNS]
// The runs alternate (ours, curl -o /dev/null, curl -o FILE, unzip -q), RUNS of each (default 5), so a machine
// that is busy now and idle later weighs on every tool alike; the medians and their ratios are printed, and the
// memory that the installations added to the process.
//
// Our download must land on disk while curl -o /dev/null throws the body away, so curl -o FILE on the same disk
// is printed too. The server streams the archive from its file in 1 MiB pieces (it neither reads it whole per
// request nor keeps it in memory), so the process's peak memory is the installation's. It sends without
// delay (TCP_NODELAY, as web servers do): else its small metadata answer, written as headers and then body,
// waits for the client's delayed acknowledgement (40 ms), which only the installation asks for.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/file_handle.hpp"
#include "launcher/online/tests/https_server.hpp"
#include "launcher/online/texture_pack.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Wall time of a shell command in ms, or a negative value when it failed.
double run_ms(const std::string& command) {
  auto t0 = Clock::now();
  int rc = std::system(command.c_str());
  auto t1 = Clock::now();
  return rc == 0 ? ms(t0, t1) : -1;
}

std::string shell_word(const std::string& s) { return "'" + s + "'"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: texture_bench WORK_FOLDER MIB [RUNS]\n");
    return 2;
  }
  fs::path work = argv[1];
  long mib = std::atol(argv[2]);
  int runs = argc == 4 ? std::atoi(argv[3]) : 5;
  fs::path pack = work / "pack.zip";
  std::string make =
      "python3 -c \"import zipfile,os,sys\nz=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_STORED)\n"
      "for i in range(" +
      std::to_string(mib) +
      "): z.writestr('pack/replacements/t%04d.png' % i, os.urandom(1<<20))\n"
      "z.close()\" " +
      shell_word(pack.string());
  if (std::system(make.c_str()) != 0) return 1;
  auto served = common::File::open(pack, common::File::Mode::read);
  auto pack_size = served ? served->size() : std::unexpected(served.error());
  if (!pack_size) return 1;

  https_test::Server server(work / "server", {"textures.qor-pc.net"});
  server.http().Get("/qor-textures.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(*pack_size, "application/zip",
                             [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               std::vector<std::uint8_t> piece(std::min<std::size_t>(length, 1 << 20));
                               auto got = served->read_at(offset, piece);
                               return got && *got > 0 && sink.write(reinterpret_cast<const char*>(piece.data()), *got);
                             });
  });
  std::string meta = "{\"size\":" + std::to_string(*pack_size) + ",\"etag\":\"bench\",\"uploaded\":\"now\"}";
  server.http().Get(
      "/_meta", [&](const httplib::Request&, httplib::Response& res) { res.set_content(meta, "application/json"); });
  server.http().set_tcp_nodelay(true);
  server.start();
  auto settings = server.client();
  settings.total_timeout_seconds = 0;  // the launcher sets none
  auto urls = launcher::texture_pack_urls("https://textures.qor-pc.net");
  std::string curl = "curl -s --cacert " + shell_word(settings.ca_file) + " --connect-to '" + settings.connect_to[0] +
                     "' " + urls.archive + " -o ";
  fs::path curl_file = work / "curl.zip", unzipped = work / "unzipped";
  std::string unzip = "unzip -q -o " + shell_word(pack.string()) + " -d " + shell_word(unzipped.string());

  fs::create_directories(work / "install" / "game");
  std::string elf = (work / "install" / "game" / "x.elf").string();
  std::vector<double> download, first_byte, extract, curl_null, curl_disk, unzip_ms;
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  for (int run = 0; run < runs; ++run) {
    // Each run starts with the previous runs' writes on the disk, so their write-back does not slow it down.
    ::sync();
    Clock::time_point start = Clock::now(), body{}, downloaded{}, extracting{};
    auto result = launcher::install_texture_pack(elf, urls, settings, [&](const launcher::TexturePackProgress& p) {
      if (p.stage == "downloading" && body == Clock::time_point{}) body = Clock::now();
      if (p.stage == "downloading") downloaded = Clock::now();
      if (p.stage == "extracting" && extracting == Clock::time_point{}) extracting = Clock::now();
    });
    auto end = Clock::now();
    if (!result) {
      std::fprintf(stderr, "install failed: %s\n", result.error().text.c_str());
      return 1;
    }
    download.push_back(ms(start, downloaded));
    first_byte.push_back(ms(start, body));
    extract.push_back(ms(extracting, end));
    ::sync();
    curl_null.push_back(run_ms(curl + "/dev/null"));
    ::sync();
    curl_disk.push_back(run_ms(curl + shell_word(curl_file.string())));
    fs::remove(curl_file);
    ::sync();
    unzip_ms.push_back(run_ms(unzip));
    fs::remove_all(unzipped);
    if (curl_null.back() < 0 || curl_disk.back() < 0 || unzip_ms.back() < 0) {
      std::fprintf(stderr, "a peer tool failed\n");
      return 1;
    }
    std::printf(
        "run %d: download %.0f ms (%.0f ms to the archive's headers), curl -o /dev/null %.0f ms, curl -o FILE %.0f ms; "
        "extraction %.0f ms, "
        "unzip -q %.0f ms\n",
        run + 1, download.back(), first_byte.back(), curl_null.back(), curl_disk.back(), extract.back(),
        unzip_ms.back());
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  server.stop();

  double d = median(download), cn = median(curl_null), cd = median(curl_disk), x = median(extract),
         u = median(unzip_ms);
  auto mib_s = [&](double t) { return double(*pack_size) / (1 << 20) / (t / 1000); };
  std::printf("medians of %d runs, %ld MiB pack:\n", runs, mib);
  std::printf(
      "  download %.0f ms (%.0f MiB/s; %.0f ms to the archive's headers, with the metadata request); curl -o /dev/null "
      "%.0f ms (%.0f MiB/s): %.2fx its throughput "
      "(target at least 0.9x); curl -o FILE %.0f ms (%.0f MiB/s): %.2fx\n",
      d, mib_s(d), median(first_byte), cn, mib_s(cn), cn / d, cd, mib_s(cd), cd / d);
  std::printf("  extraction of %ld files %.0f ms, unzip -q %.0f ms: %.2fx its speed (target at least 0.8x)\n", mib, x,
              u, u / x);
  std::printf("  memory: the installations added %.1f MiB to the process (peak %.1f MiB; target under 64 MiB added)\n",
              (after.ru_maxrss - before.ru_maxrss) / 1024.0, after.ru_maxrss / 1024.0);
  return 0;
}
