// Times vu1n-gen's translation stage (translation and the rendering of each block's text) alone over the blocks of a
// block cache: vu1n_translate_bench CACHE THREADS. Prints the blocks, the seconds and the blocks per second.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "generators/vu1/vu1n_gen.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vu1n_translate_bench CACHE THREADS\n");
    return 2;
  }
  auto cache = gen::load_vu1n_cache(argv[1], gen::vu1n_heads_hash({}));
  if (!cache) {
    std::fprintf(stderr, "%s: no usable cache\n", argv[1]);
    return 1;
  }
  const std::map<std::uint64_t, gen::Vu1BlockRecord> ordered(cache->blocks.begin(), cache->blocks.end());
  std::vector<std::uint64_t> keys;
  std::vector<const gen::Vu1BlockRecord*> records;
  for (const auto& [key, record] : ordered) keys.push_back(key), records.push_back(&record);
  const auto threads = static_cast<std::size_t>(std::atoi(argv[2]));
  const auto start = std::chrono::steady_clock::now();
  const auto blocks = gen::translate_vu1_blocks(keys, records, threads);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!blocks) return 1;
  std::printf("%zu blocks on %zu threads: %.3f s, %.0f blocks/s\n", records.size(), threads, seconds,
              static_cast<double>(records.size()) / seconds);
  return 0;
}
