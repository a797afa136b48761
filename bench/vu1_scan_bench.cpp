// Scans VU1 image files with the generators' image scan on a given number of reader threads and prints the
// bytes read per second. With --make DIR N it first writes N synthetic images that look like microcode: runs
// of instruction pairs with branches, E-bit ends and zero gaps, routines repeated across images.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "generators/vu1_scan.hpp"

namespace fs = std::filesystem;

static void make_images(const fs::path& dir, int count) {
  fs::create_directories(dir);
  std::mt19937 random(3);
  std::vector<std::uint32_t> routines;
  for (int i = 0; i < 4096; ++i) routines.push_back(random() | 1);
  for (int n = 0; n < count; ++n) {
    std::vector<std::uint32_t> words(4096, 0);
    for (std::size_t p = 2 * (random() % 32); p + 2 <= words.size();) {
      const std::size_t length = 2 * (1 + random() % 40);
      const std::size_t from = 2 * (random() % 1900);
      for (std::size_t i = 0; i < length && p + i + 1 < words.size(); i += 2) {
        words[p + i] = routines[from + i] & 0xBFFFFFFF;  // lower words: some are branches
        words[p + i + 1] = routines[from + i + 1] & 0x47FFFFFF;
      }
      if (p + length < words.size()) words[p + length - 1] |= 1u << 30;  // E bit at the run's end
      p += length + 2 * (random() % 6);
    }
    std::ofstream(dir / ("vu1_" + std::to_string(n) + ".bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(words.data()), 16384);
  }
}

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--make") == 0) {
    make_images(argv[2], std::atoi(argv[3]));
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: vu1_scan_bench DIR THREADS | --make DIR N\n");
    return 2;
  }
  std::vector<gen::Vu1ImageFile> inputs;
  for (const auto& e : fs::directory_iterator(argv[1]))
    inputs.push_back({.path = e.path(), .input_index = 0, .path_text = e.path().string()});
  std::sort(inputs.begin(), inputs.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  const auto threads = static_cast<std::size_t>(std::atoi(argv[2]));
  const auto start = std::chrono::steady_clock::now();
  const auto blocks = gen::scan_vu1_images(inputs, {}, threads);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!blocks) {
    std::fprintf(stderr, "%s\n", blocks.error().c_str());
    return 1;
  }
  const double bytes = 16384.0 * static_cast<double>(inputs.size());
  std::printf("%zu images, %zu threads: %.3f s, %.2f GB/s, %zu blocks\n", inputs.size(), threads, seconds,
              bytes / seconds / 1e9, blocks->size());
  return 0;
}
