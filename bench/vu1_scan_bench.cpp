// Scans VU1 image files with the generators' image scan on a given number of reader threads and prints the
// bytes read per second, beside the floor: the same files only read (opened, sized, read into one buffer,
// closed, as the scan reads them) on the same number of threads, over the same contiguous shares. The two
// alternate over several rounds and the medians are printed, with a digest of the scan's result so that two
// builds can be checked to find the same blocks. With --make DIR N it first writes N synthetic images that
// look like microcode: runs of instruction pairs with branches, E-bit ends and zero gaps, routines repeated
// across images.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/file_handle.hpp"
#include "generators/hashes.hpp"
#include "generators/vu1/vu1_scan.hpp"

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

static double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The floor: every file of each share opened, sized, read and closed on the share's own thread.
static double read_only(const std::vector<gen::Vu1ImageFile>& inputs, std::size_t threads) {
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> readers;
    const std::size_t per = inputs.size() / threads, extra = inputs.size() % threads;
    for (std::size_t t = 0; t < threads; ++t) {
      const std::size_t begin = t * per + std::min(t, extra), count = per + (t < extra ? 1 : 0);
      readers.emplace_back([&inputs, begin, count] {
        std::vector<std::uint8_t> image(16384);
        for (std::size_t n = begin; n < begin + count; ++n) {
          auto file = common::File::open(inputs[n].path, common::File::Mode::read);
          if (!file || !file->size() || !file->read_at(0, image)) std::abort();
          file->close();
        }
      });
    }
  }
  return seconds_since(start);
}

static double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--make") == 0) {
    make_images(argv[2], std::atoi(argv[3]));
    return 0;
  }
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: vu1_scan_bench DIR THREADS [ROUNDS] | --make DIR N\n");
    return 2;
  }
  std::vector<gen::Vu1ImageFile> inputs;
  for (const auto& e : fs::directory_iterator(argv[1]))
    inputs.push_back({.path = e.path(), .input_index = 0, .path_text = e.path().string()});
  std::sort(inputs.begin(), inputs.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  const auto threads = static_cast<std::size_t>(std::max(1, std::atoi(argv[2])));
  const int rounds = argc == 4 ? std::max(1, std::atoi(argv[3])) : 5;
  std::vector<double> scans, floors;
  std::size_t blocks = 0;
  std::string digest;
  for (int r = 0; r < rounds; ++r) {
    floors.push_back(read_only(inputs, threads));
    const auto start = std::chrono::steady_clock::now();
    const auto result = gen::scan_vu1_images(inputs, {}, threads);
    scans.push_back(seconds_since(start));
    if (!result) {
      std::fprintf(stderr, "%s\n", result.error().c_str());
      return 1;
    }
    if (r > 0) continue;
    // Every block with where it was found, in key order.
    std::vector<std::pair<std::uint64_t, const gen::Vu1BlockRecord*>> sorted;
    for (const auto& [key, record] : *result) sorted.emplace_back(key, &record);
    std::sort(sorted.begin(), sorted.end());
    std::string all;
    for (const auto& [key, record] : sorted) {
      const std::uint64_t fields[] = {key, record->head, record->input_index, record->words.size()};
      all.append(reinterpret_cast<const char*>(fields), sizeof fields);
      all.append(reinterpret_cast<const char*>(record->words.data()), 4 * record->words.size());
      all += record->path_text;
    }
    blocks = sorted.size();
    digest = gen::blake2b64_hex(std::string_view(all));
  }
  const double bytes = 16384.0 * static_cast<double>(inputs.size());
  const double scan = median(scans), floor = median(floors);
  std::printf(
      "%zu images, %zu threads (median of %d alternating runs): scan %.3f s, %.2f GB/s; read only %.3f s, "
      "%.2f GB/s; scan takes %.2fx the floor; %zu blocks, result %s\n",
      inputs.size(), threads, rounds, scan, bytes / scan / 1e9, floor, bytes / floor / 1e9, scan / floor, blocks,
      digest.c_str());
  return 0;
}
