// Feeds arbitrary bytes to the VCDIFF decoder as a patch against a small fixed base disc. Any input must end
// in a patch or an error text, without crashes and without allocations driven by declared sizes alone.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "disc/xdelta/vcdiff.hpp"

namespace {

disc::XdeltaFile memory_file(const char* name, const std::uint8_t* data, std::size_t size) {
  int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) __builtin_trap();
  std::size_t done = 0;
  while (done < size) {
    ssize_t put = ::write(fd, data + done, size - done);
    if (put <= 0) __builtin_trap();
    done += static_cast<std::size_t>(put);
  }
  ::lseek(fd, 0, SEEK_SET);
  return disc::XdeltaFile::adopt(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::uint8_t> base_bytes = [] {
    std::vector<std::uint8_t> b(65536);
    std::uint32_t x = 12345;
    for (auto& v : b) v = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
    return b;
  }();
  static disc::XdeltaFile base = memory_file("base", base_bytes.data(), base_bytes.size());
  static const disc::VcdiffCodeTable table = disc::default_code_table();

  disc::XdeltaFile patch = memory_file("patch", data, size);
  disc::XdeltaFile output = memory_file("output", nullptr, 0);
  disc::PatchStream stream(patch, 4096);
  if (!disc::read_patch_header(stream)) return 0;
  std::uint64_t windows = 0, written = 0;
  // Stop long before the output could exhaust memory: a few bytes can declare many large windows.
  while (written < (std::uint64_t{64} << 20)) {
    auto window = disc::decode_next_window(stream, windows, base, output, table);
    if (!window || !*window) break;
    if (output.write_at(written, **window)) break;
    written += (*window)->size();
    ++windows;
  }
  return 0;
}
