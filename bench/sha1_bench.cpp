// Streams one file through the library's SHA-1 in 1 MiB reads and prints the digest as sha1sum does. With
// --portable it uses the plain C++ compression instead of the processor's SHA instructions.
#include <cstdio>
#include <cstring>
#include <vector>

#include "disc/hash/sha1.hpp"
#include "disc/hash/sha1_engines.hpp"

int main(int argc, char** argv) {
  const bool portable = argc == 3 && std::strcmp(argv[1], "--portable") == 0;
  if (argc != 2 && !portable) {
    std::fprintf(stderr, "usage: sha1_bench [--portable] FILE\n");
    return 2;
  }
  const char* path = argv[argc - 1];
  std::FILE* f = std::fopen(path, "rb");
  if (!f) {
    std::perror(path);
    return 1;
  }
  const auto engine = portable ? disc::Sha1Engine::portable : disc::sha1_default_engine();
  std::vector<std::uint8_t> buffer(1 << 20);
  disc::Sha1 state;
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0;)
    disc::sha1_update_with(engine, state, std::span(buffer).first(n));
  const bool failed = std::ferror(f);
  std::fclose(f);
  if (failed) {
    std::perror(path);
    return 1;
  }
  std::printf("%s  %s\n", disc::lower_hex(disc::sha1_finish_with(engine, state)).c_str(), path);
  return 0;
}
